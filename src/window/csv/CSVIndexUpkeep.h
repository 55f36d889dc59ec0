#pragma once
// The CSV table's record index kept in step with the document: the scan on
// a thread of its own, a rebuild half a second after edits that moved
// records, the in-place patches of edits the record follower verified (a
// cell's value, an appended row, an undo or redo step inside one record),
// and what the status line says of the table's structure as scans find it.
// Owned by the window's CSV mode; main thread only.

#include <QPointF>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "csv/CSVRecordIndex.h"
#include "platform/CancellationToken.h"
#include "platform/MainLoop.h"
#include "platform/ObserverList.h"
#include "platform/OwnerToken.h"
#include "platform/Queues.h"
#include "window/WindowPorts.h"

namespace tavrin::window {

class CSVRecordFollower;
class CSVWindowMode;

// What the status line says of the table's structure as scans find it: a
// structure that got worse is said at once, a better one once two scans in
// a row agree.
struct CSVStructureWatch {
    // The structure the window goes by, and a better one waiting to be
    // confirmed by the next scan.
    std::optional<csv::CSVParseState> effective;
    std::optional<csv::CSVParseState> pendingPromotion;
    int64_t promotionStableCycles = 0;
    // The first complete scan was reported.
    bool announcedInitialBuild = false;

    void reset() { *this = {}; }
    // The message for a scan that found `state`, when there is one to say.
    std::optional<std::string> announce(csv::CSVParseState state);
};

class CSVIndexUpkeep {
public:
    CSVIndexUpkeep(CSVWindowMode& mode, WindowText& text, WindowMessages& messages);
    ~CSVIndexUpkeep();
    CSVIndexUpkeep(const CSVIndexUpkeep&) = delete;
    CSVIndexUpkeep& operator=(const CSVIndexUpkeep&) = delete;

    static constexpr double kReparseDelaySeconds = 0.5;

    // ---- The index ----
    // The current index (none before the first scan) and the delimiter it
    // reads with.
    const std::shared_ptr<csv::CSVRecordIndex>& index() const { return index_; }
    const std::optional<csv::CSVDelimiter>& delimiter() const { return delimiter_; }
    // The table's delimiter changed with its text (a conversion applied in
    // place); the next rebuild reads with it.
    void setDelimiter(const csv::CSVDelimiter& delimiter);
    // The document version the index describes.
    std::optional<uint64_t> builtVersion() const { return builtVersion_; }
    // The index is complete and describes the document's current text.
    bool isCurrent() const;
    // The structure the index was found to have, as the window goes by it.
    csv::CSVParseState parseState() const;
    CSVStructureWatch& structure() { return structure_; }
    const CSVStructureWatch& structure() const { return structure_; }
    // The status line's summary of the table ("normal · 12 rows × 3 cols").
    std::optional<std::string> statusSummary() const;
    // Told each time the current index has published more records and when
    // it completes.
    platform::ObserverToken observe(std::function<void(const csv::CSVRecordIndex&)> observer) {
        return onIndexAdvanced_.add(std::move(observer));
    }

    // ---- Scans ----
    // Scans the document with `delimiter`.
    void startBuild(const csv::CSVDelimiter& delimiter);
    // Scans again with the table's delimiter; the grid keeps showing the old
    // index meanwhile when it still fits the text (oldIndexValidForDisplay).
    void rebuild();
    // A rebuild half a second from now, after a commit of the cells waiting
    // for one; or none (the caller reads the structure again itself).
    void scheduleReparse();
    void cancelScheduledReparse();
    // Whether the grid may keep showing the old index while the next scan
    // runs (the edit did not move records).
    void setOldIndexValidForDisplay(bool valid) { oldIndexValidForDisplay_ = valid; }
    // Every applied edit of the document (patched ones are left alone).
    void documentEdited();
    // The file changed on disk: the index describes no version of it.
    void forgetBuiltVersion() { builtVersion_.reset(); }
    // Stops the scan and waits for its thread (the window is closing).
    void stop();
    // The thread the index scans run on (made with the first scan); tests
    // queue work there to hold the next scan back.
    platform::SerialQueue* buildQueue() const { return buildQueue_.get(); }
    // A scan reported more records, or finished (a replaced scan's reports
    // are dropped).
    void indexProgress(const std::shared_ptr<csv::CSVRecordIndex>& index);
    void indexBuildDidFinish(const std::shared_ptr<csv::CSVRecordIndex>& index);

    // ---- Edits patched in place ----
    // Whether an edit may patch the index in place: it is complete and built
    // for the current text, no save runs and the grid shows no row filter.
    bool alignedEditPossible() const;
    // While set, the window's reaction to an edit leaves the index alone
    // (the edit patches it).
    bool expectsAlignedEdit() const { return expectAlignedEdit_; }
    void setExpectAlignedEdit(bool expect) { expectAlignedEdit_ = expect; }
    // Moves the index's records through the edits CSV mode verified.
    CSVRecordFollower& recordFollower() { return *recordFollower_; }
    // After an in-place patch elsewhere (the grid is brought up to date by
    // the caller): the index describes the current text, and the grid may
    // keep showing it while the next scan runs. markBuiltVersionCurrent
    // leaves the latter as it was (an appended row).
    void markCurrent();
    void markBuiltVersionCurrent() { builtVersion_ = currentVersion(); }
    // After an in-place patch: the index is current, the grid reads it again.
    void patched();
    // Around the window's undo or redo: a step inside one record (no line
    // break, quote or delimiter in its bytes) is patched into the index in
    // place; anything else rebuilds it.
    void prepareUndoRedo(bool isUndo);
    void undoRedoApplied();

private:
    uint64_t currentVersion() const;
    uint8_t recordTerminator() const;

    CSVWindowMode& mode_;
    WindowText& text_;
    WindowMessages& messages_;
    std::shared_ptr<csv::CSVRecordIndex> index_;
    std::optional<csv::CSVDelimiter> delimiter_;
    std::shared_ptr<platform::CancellationToken> buildCancellation_;
    // Declared after the token: destroyed first, after the token was set.
    std::unique_ptr<platform::SerialQueue> buildQueue_;
    std::optional<uint64_t> builtVersion_;
    std::optional<platform::TimerId> reparseTimer_;
    CSVStructureWatch structure_;
    bool oldIndexValidForDisplay_ = false;
    bool expectAlignedEdit_ = false;
    // Where the grid was scrolled when a rebuild emptied it.
    std::optional<QPointF> pendingScrollRestore_;
    // The step of undo or redo under way stays inside this record (the
    // record follower is armed for it); the grid's selection goes to the
    // cell at `offset`.
    struct AlignedUndo {
        int64_t row = 0;
        int64_t offset = 0;
    };
    std::optional<AlignedUndo> alignedUndo_;
    // The delimiter the undo or redo under way brings back.
    std::optional<csv::CSVDelimiter> stepDelimiter_;
    std::unique_ptr<CSVRecordFollower> recordFollower_;
    platform::ObserverList<CSVIndexUpkeep, const csv::CSVRecordIndex&> onIndexAdvanced_;
    platform::OwnerToken alive_;
};

}  // namespace tavrin::window
