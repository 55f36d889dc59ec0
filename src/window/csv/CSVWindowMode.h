#pragma once
// The editor window's CSV mode: the grid laid over the text panes, the
// record index kept in step with the document (background scans, in-place
// patches for edits inside one record, a half-second debounced rebuild for
// everything else), cell commits written back into the document's bytes,
// pending commits that wait for a rebuilt index, the header-row toggle, the
// status summary and the position label. The mode owns its features, each
// in window/csv/ under its own name: the table commands of the CSV menu
// (CSVTableCommands) and the writer of their results (CSVTableWriter), the
// rewrites (CSVRewrites), column edits (CSVColumnEdits), grid edits
// (CSVGridEdits), the row filters (CSVRowFilters), the panels (CSVPanels)
// and the selection statistics (CSVSelectionStatistics). Owned by the window
// controller; main thread only.

#include <QObject>
#include <QPointF>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "csv/CSVRecordIndex.h"
#include "csvcommands/CSVCommandFrame.h"
#include "csvui/GridCell.h"
#include "document/EditOutcome.h"
#include "platform/CancellationToken.h"
#include "platform/MainLoop.h"
#include "platform/ObserverList.h"
#include "platform/OwnerToken.h"
#include "platform/Queues.h"
#include "storage/Selection.h"
#include "window/ActionRegistry.h"
#include "window/WindowPorts.h"

namespace tavrin::csvui {
class CSVGridView;
}
namespace tavrin::storage {
class DocumentSnapshot;
}

namespace tavrin::window {

class CSVColumnEdits;
class CSVGridEdits;
class CSVGridRequests;
class CSVPanels;
class CSVRecordFollower;
class CSVRewrites;
class CSVRowFilters;
class CSVSelectionStatistics;
class CSVTableCommands;
class CSVTableWriter;

// What the CSV commands' validation reads of the window, once per item: the
// grid and its index (whether or not the grid shows), the index current
// (for editing also a document that takes edits), the grid's selection and
// row filter, the header row. Before CSV mode is made there is no grid, no
// index and a header row.
struct CSVMenuState {
    const WindowText* text = nullptr;
    const WindowViewModes* modes = nullptr;
    csvui::CSVGridView* grid = nullptr;
    const csv::CSVRecordIndex* index = nullptr;
    bool ready = false;
    bool editable = false;
    bool cellSelected = false;
    bool columnOrCell = false;
    bool unfiltered = true;
    bool hasHeader = true;
};

class CSVWindowMode final : public QObject, public WindowCSVTable {
    Q_OBJECT
public:
    // The mode reaches the window through its parts; `jobs` and `shell`
    // are for the mode's features.
    CSVWindowMode(WindowText& text, WindowMessages& messages, WindowJobs& jobs, WindowShell& shell,
                  WindowViewModes& modes);
    ~CSVWindowMode() override;

    static constexpr std::string_view kToggleHeaderRowAction = "csvToggleHeaderRow:";
    // Registers CSV Grid, First Row Is Header, the commands of the CSV
    // features (each judged by its feature) and the grid's fills. The mode
    // is made when first needed: the commands reach it through `modes`.
    static void registerActions(ActionRegistry& registry, const WindowText& text,
                                WindowViewModes& modes);
    // The window's state for the CSV commands (see CSVMenuState).
    static CSVMenuState menuState(const WindowText& text, const WindowViewModes& modes);
    // How much of a file's head is read to recognise a table.
    static constexpr uint64_t kSniffBytes = 102'400;
    // The CSV commands' guard: the grid shows, its index is complete, built
    // from the current content and parsed well enough; for editing also a
    // document that takes edits.
    bool indexIsCurrent(bool forEditing) const;

    struct PendingCellCommit {
        int64_t row = 0;
        int64_t column = 0;
        std::string text;
        // A digest of the record's bytes when the commit was recorded: after
        // a rebuild renumbers rows the commit lands only where those bytes
        // still are.
        std::optional<uint64_t> recordDigest;
        bool operator==(const PendingCellCommit&) const = default;
    };

    // ---- Mode ----
    void enter(bool automatic);
    // The window found a table to open as one: the record index scan starts
    // now, while the window is still being built and shown, so that its
    // first rows are ready (or nearly) when the posted entry lays out the
    // grid. Nothing starts unless the delimiter is plain from the file's
    // head; enter() then decides as before.
    void startBuildAhead();
    void exit();
    void toggle();
    void configureGrid();
    // Gives the grid the keys (unless its inline editor has them); nothing
    // unless the grid shows.
    void focusGrid();
    bool isActive() const;
    csvui::CSVGridView* grid() const override;

    // ---- Index ----
    void rebuildIndex();
    void scheduleReparse();
    void commitPendingCells();
    void indexBuildDidFinish(const std::shared_ptr<csv::CSVRecordIndex>& index);
    void indexProgress(const std::shared_ptr<csv::CSVRecordIndex>& index);
    // Every applied edit of the document (the window forwards it).
    void documentEdited();
    void documentReloaded();
    // Stops the record index build and waits for its thread (the window is
    // closing; nothing may run on past it).
    void windowWillClose();
    const std::shared_ptr<csv::CSVRecordIndex>& index() const override { return index_; }
    // Told each time the current index has published more records and when
    // it completes (a jump waiting for a record not indexed yet listens).
    platform::ObserverToken observeIndex(
        std::function<void(const csv::CSVRecordIndex&)> observer) override {
        return onIndexAdvanced_.add(std::move(observer));
    }
    // The thread the index scans run on (made with the first scan); tests
    // queue work there to hold the next scan back.
    platform::SerialQueue* buildQueue() const { return buildQueue_.get(); }
    std::optional<uint64_t> builtVersion() const { return builtVersion_; }

    // ---- Cells and rows ----
    void commitCellEdit(int64_t row, int64_t column, const std::string& text);
    void recordPendingCellCommit(int64_t row, int64_t column, const std::string& text);
    void discardPendingCellCommits(const std::string& reason);
    const std::vector<PendingCellCommit>& pendingCellCommits() const { return pendingCommits_; }
    // Appends one record of these values; patches the index only when it is
    // complete and current.
    bool appendRow(const std::vector<std::string>& values);
    // The last record is cut inside a quoted field (the file ends before the
    // closing quote): a record written after it would become part of that
    // field, so rows are not added below it, and it is not moved.
    bool lastRowQuoteUnclosed() const;
    static constexpr const char* kUnclosedLastRowMessage =
        "Row not added \u2014 the last row's quoted field is never closed";
    static constexpr const char* kUnclosedLastRowMoveMessage =
        "Rows not moved \u2014 the last row's quoted field is never closed";
    // Around the window's undo or redo: a step inside one record (no line
    // break, quote or delimiter in its bytes) is patched into the index in
    // place; anything else rebuilds it.
    void prepareUndoRedo(bool isUndo);
    void undoRedoApplied();
    // Undo or Redo of a column edit of a large table runs in the
    // background (CSVColumnEdits); true when it took the request.
    bool routeBackgroundReplay(bool isUndo);

    // ---- Header, status, label, statistics ----
    void setHasHeaderRow(bool hasHeader);
    void toggleHeaderRow() { setHasHeaderRow(!hasHeaderRow_); }
    bool hasHeaderRow() const override { return hasHeaderRow_; }
    std::optional<std::string> statusSummary() const;
    std::optional<std::string> announceParseStateChange(csv::CSVParseState state);
    void updatePositionLabel();
    std::string positionLabel() const { return positionLabel_; }
    // The statistics line of the last run ("" when none).
    std::string statisticsText() const;
    void updateEditability();
    // Which records the grid shows: the CSV row filters and the text
    // filter's rows (CSVRowFilters).
    CSVRowFilters& rowFilters() const { return *rowFilters_; }

    // One title per column: "3", or "3: name" from a header row (20 characters).
    std::vector<std::string> columnTitles() const override;
    // The cell editor, the filter panel and the value browser (CSVPanels).
    CSVPanels& panels() const { return *panels_; }

    // ---- Commands of the CSV menu ----
    // The table commands (Sort Rows, Delete Duplicates, Frequency Counts,
    // Filter Rows): CSVTableCommands.
    CSVTableCommands& tableCommands() const { return *tableCommands_; }
    // How a new table is handed over (in place or streamed to a new document).
    CSVTableWriter& tableWriter() const { return *tableWriter_; }
    // The guard every CSV command passes first.
    csvcommands::CSVGuardState guardState() const;
    bool commandGuard(bool forEditing) const;
    // The target column of a column command (a whole column, else the
    // selected cell's); none after saying why.
    std::optional<int64_t> selectedColumnForCommand();
    // The undo preflight of a whole-document replacement (the edit that
    // takes it keeps the cap for the operation).
    document::UndoPreflight undoPreflight();

    // ---- Whole-table rewrites (CSVRewrites) ----
    CSVRewrites& rewrites() const { return *rewrites_; }

    // ---- Grid edits, header and row commands, column view commands
    //      (CSVGridEdits) ----
    CSVGridEdits& gridEdits() const { return *gridEdits_; }

    // ---- Column edits (CSVColumnEdits) ----
    CSVColumnEdits& columnEdits() const { return *columnEdits_; }

    // ---- What the mode's features reach ----
    uint64_t currentVersion() const;
    // Replaces the whole text (of `length` bytes when the job's snapshot was
    // taken) through applyDocumentEdit, the caret at the start; a refusal is
    // shown under `title`.
    document::EditOutcome replaceWholeText(
        uint64_t length, std::span<const uint8_t> text, const std::string& title,
        std::optional<document::UndoPreflight> preflight = std::nullopt);
    // A rebuild scheduled for earlier edits is dropped (the caller reads
    // the structure again itself).
    void cancelScheduledReparse();
    // CSV mode on, an index and a grid.
    bool csvGuard() const;
    // The one way CSV mode edits the document: `edit` runs with the index
    // patch flag set when `patch` holds (the window's reaction to the edit
    // then leaves the record index alone). When it applied, `updateIndex`
    // brings the records and the grid up to date, the caret moves to `caret`
    // when given, and the text pane and the status line are updated once.
    document::EditOutcome applyDocumentEdit(
        bool patch, const std::function<document::EditOutcome()>& edit,
        const std::function<void(const document::EditOutcome&)>& updateIndex = {},
        std::optional<storage::Selection> caret = std::nullopt);
    // After an in-place patch: the index is current, the grid reads it again.
    void indexPatched();
    // Whether an edit may patch the record index in place: the index is
    // complete and built for the current text, no save runs and the grid
    // shows no row filter.
    bool alignedEditPossible() const;
    // Every row went: the empty grid keeps `columns` blank columns (as many
    // as the table had) and shows no header row.
    void tableEmptied(int64_t columns);
    // After an in-place patch elsewhere (the grid is brought up to date by
    // the caller): the index describes the current text.
    void markIndexCurrent();

    std::optional<csv::CSVDelimiter> delimiter() const override { return delimiter_; }
    // The table's delimiter changed with its text (a conversion applied in
    // place); the next rebuild reads with it.
    void setDelimiter(const csv::CSVDelimiter& delimiter);
    std::optional<int64_t> blankGridColumns;
    bool oldIndexValidForDisplay = false;
    bool expectAlignedEdit = false;
    std::optional<QPointF> pendingScrollRestore;
    std::optional<csvui::GridCell> pendingEditCell;
    std::optional<csv::CSVParseState> effectiveParseState;
    std::optional<csv::CSVParseState> pendingPromotionState;
    int64_t promotionStableCycles = 0;
    bool announcedInitialBuild = false;

    static constexpr double kReparseDelaySeconds = 0.5;

private:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void startBuild(const csv::CSVDelimiter& delimiter);
    // The delimiter the head of the file shows (a table's extension picks
    // the fallback); `sample` receives the head.
    std::optional<csv::CSVDelimiter> detectDelimiter(const storage::DocumentSnapshot& snapshot,
                                                     std::vector<uint8_t>& sample,
                                                     bool& csvExtension,
                                                     csv::CSVDelimiter& fallback) const;
    void resetParseAnnouncements();
    // Makes the grid (once) with its wiring and fonts.
    void makeGrid();
    // What the grid's first frame needs, made while the scan starts.
    void prepareFirstFrame(const std::vector<uint8_t>& head);
    void placeGrid();
    // The grid covers the text pane (or stops covering it): the text view
    // takes no keys and no edits, and the pane passes the focus on to the grid.
    void coverTextPane(bool covered);
    void showMessage(const std::string& text, bool persistent = false,
                     platform::MessageSeverity severity = platform::MessageSeverity::neutral);
    void showWarning(const std::string& text, bool persistent = false) {
        showMessage(text, persistent, platform::MessageSeverity::warning);
    }
    void showError(const std::string& text, bool persistent = false) {
        showMessage(text, persistent, platform::MessageSeverity::error);
    }
    uint8_t recordTerminator() const;
    std::optional<uint64_t> recordDigest(int64_t row) const;

    // The window around the mode: document, panes and status line, the
    // messages, the CSV mode switch, split pane, undo routing and minimap.
    WindowText& text_;
    WindowMessages& messages_;
    WindowViewModes& modes_;
    QPointer<csvui::CSVGridView> grid_;
    QPointer<QWidget> pane_;
    std::shared_ptr<csv::CSVRecordIndex> index_;
    std::optional<csv::CSVDelimiter> delimiter_;
    std::shared_ptr<platform::CancellationToken> buildCancellation_;
    // Declared after the token: destroyed first, after the token was set.
    std::unique_ptr<platform::SerialQueue> buildQueue_;
    std::optional<uint64_t> builtVersion_;
    // The head of the file startBuildAhead read, kept for the entry's first
    // frame (read and detected once); the entry takes it.
    std::vector<uint8_t> headAhead_;
    bool hasHeaderRow_ = true;
    std::vector<PendingCellCommit> pendingCommits_;
    std::optional<platform::TimerId> reparseTimer_;
    std::string positionLabel_;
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
    std::unique_ptr<CSVRowFilters> rowFilters_;
    std::unique_ptr<CSVSelectionStatistics> statistics_;
    std::unique_ptr<CSVGridEdits> gridEdits_;
    std::unique_ptr<CSVColumnEdits> columnEdits_;
    std::unique_ptr<CSVPanels> panels_;
    std::unique_ptr<CSVRewrites> rewrites_;
    std::unique_ptr<CSVTableWriter> tableWriter_;
    std::unique_ptr<CSVTableCommands> tableCommands_;
    // Moves the index's records through the edits the mode verified.
    std::unique_ptr<CSVRecordFollower> recordFollower_;
    // What the grid asks, answered by the features above.
    std::unique_ptr<CSVGridRequests> gridRequests_;
    platform::ObserverList<CSVWindowMode, const csv::CSVRecordIndex&> onIndexAdvanced_;
    platform::ObserverTokens gridObservers_;
    platform::OwnerToken alive_;
};

}  // namespace tavrin::window
