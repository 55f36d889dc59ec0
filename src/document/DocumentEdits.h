#pragma once
// How a document's text changes: every edit, many-site edit, whole-text
// replacement, undo, redo and followed append goes through here, which
// changes the piece table, records the undo step and keeps the line index,
// the anchors and the observers in step with the change. The document's
// edit entries are these; its history and tail use the steps below them.
// The document owns it and hands it only to its parts. Main thread, except
// the preparations marked "any thread".

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "document/Anchors.h"
#include "document/BulkLineEdit.h"
#include "document/CompactEdits.h"
#include "document/EditOutcome.h"
#include "document/PreparedEdit.h"
#include "storage/InMemoryLineIndex.h"
#include "storage/PieceTable.h"
#include "storage/Selection.h"

namespace tavrin::document {

class DocumentEventSender;
class DocumentIndexUpkeep;
class DocumentStorage;
class TavrinDocument;

class DocumentEdits {
public:
    using Progress = storage::InMemoryLineIndex::Progress;
    using Selection = storage::Selection;
    using ByteRange = storage::ByteRange;

    // Over-budget removals are counted in chunks of this size.
    static constexpr uint64_t kCountChunkBytes = 8'388'608;
    // Many-site edits from this many sites coalesce first and walk line
    // starts in windows instead of searching each site.
    static constexpr size_t kBulkSiteWalkThreshold = 1'024;
    static constexpr int64_t kBulkLineWindow = 65'536;

    DocumentEdits(TavrinDocument& document, DocumentStorage& storage, DocumentEventSender& events,
                  AnchorRegistry& anchors, DocumentIndexUpkeep& indexUpkeep);
    DocumentEdits(const DocumentEdits&) = delete;
    DocumentEdits& operator=(const DocumentEdits&) = delete;

    // ---- The document's edit entries (TavrinDocument.h says what each does) ----
    EditOutcome applyEdit(ByteRange range, std::span<const uint8_t> replacement,
                          Selection cursorBefore, std::optional<UndoPreflight> undoPreflight,
                          Progress progress);
    EditOutcome applyPreparedEdit(PreparedEdit& edit, Selection cursorBefore, Progress progress);
    EditOutcome replaceTextWithStored(std::vector<storage::Piece> pieces, uint64_t baseVersion,
                                      const std::string& description, Selection cursorBefore,
                                      Progress progress);
    EditOutcome applyLineEdits(const std::vector<storage::PieceTable::BulkEditSite>& sites,
                               const std::string& description, Selection cursorBefore,
                               std::optional<UndoPreflight> undoPreflight, Progress progress);
    EditOutcome applyCompactEdits(storage::CompactSites sites, const std::string& description,
                                  Selection cursorBefore,
                                  std::optional<UndoPreflight> undoPreflight, Progress progress);
    CompactEditBase compactEditBase(Progress progress);
    // Any thread.
    static PreparedCompactEdits prepareCompactEdits(const CompactEditBase& base,
                                                    storage::CompactSites sites, bool keepRemoved);
    EditOutcome commitCompactEdits(PreparedCompactEdits prepared, const std::string& description,
                                   Selection cursorBefore,
                                   std::optional<UndoPreflight> undoPreflight, Progress progress);

    // ---- Steps of a change, for the document's history and tail ----
    // Keeps the line index, anchors and observers in step with one change
    // the piece table made.
    void propagateEdit(const std::optional<storage::PieceTable::EditResult>& deletion,
                       const std::optional<storage::PieceTable::EditResult>& insertion,
                       std::span<const uint8_t> removedBytes, int64_t removedTerminatorPrecount,
                       bool removedBytesCopied, std::optional<uint8_t> lastRemovedByte,
                       const Progress& progress,
                       const std::vector<uint64_t>* insertedRelativeStarts = nullptr);
    // Builds the line index again (a pending fold is dropped).
    void restartIndex(const Progress& progress);
    // The line index before a many-site edit (folded first when the sites
    // are many).
    storage::LineIndexSnapshot preBulkSnapshot(size_t siteCount, const Progress& progress);
    // The line of `snapshot` holding each site's start.
    std::optional<std::vector<int64_t>> siteLines(
        const std::vector<storage::PieceTable::BulkEditSite>& sites,
        const storage::LineIndexSnapshot& snapshot) const;
    // The bulk report in two halves: the line edits are worked out from the
    // pre-edit snapshots before the index changes (a fold or restart
    // rewrites the storage those snapshots share), then published.
    std::vector<BulkLineEdit> bulkLineEdits(
        const std::vector<int64_t>& lines,
        const std::vector<storage::PieceTable::BulkEditSite>& sites,
        const std::vector<int64_t>& removedTerminators,
        const std::optional<std::vector<bool>>& applied,
        const storage::LineIndexSnapshot& lineSnapshot,
        const storage::PieceTableSnapshot& pieceSnapshot) const;
    void publishBulkLineEdits(const std::vector<BulkLineEdit>& edits);
    // The sites' part of a compact preparation (any thread).
    static void prepareCompactPass(const CompactEditBase& base, const storage::CompactSites& sites,
                                   PreparedCompactEdits& into);
    // The line shifts of a prepared pass applied ahead to a copy of the
    // base's index entries (any thread), so that the commit swaps them in
    // instead of moving every line start on the main thread.
    static void prepareLineShifts(const CompactEditBase& base, PreparedCompactEdits& into);
    // The table and line index change of a prepared pass: false when the
    // table moved on since its base.
    bool commitCompactPass(PreparedCompactEdits& prepared, bool restartIndexAfter,
                           const Progress& progress);
    // Puts `pieces` in place of the whole text and builds the index again.
    void swapWholeText(std::span<const storage::Piece> pieces, const Progress& progress);

    // While edits recovered from a crash-recovery journal are replayed, an
    // edit the index build has not reached does not restart the build each
    // time: it is built again once, when the replay ends.
    void beginRecoveryReplay();
    void endRecoveryReplay();

private:
    // The refusal of an edit entry while the document takes no edits
    // (read-only, saving), or absent.
    std::optional<EditOutcome> refusedEdit(Selection cursorBefore);
    // The undo cap of one operation: the preflight's, or the store's own.
    void setUndoCap(const std::optional<UndoPreflight>& preflight, bool& tooLarge);
    // The last base line starting at or before a base offset.
    int64_t baseLineFor(uint64_t baseStart, const storage::LineIndexSnapshot& snapshot) const;

    TavrinDocument& document_;
    DocumentStorage& storage_;
    DocumentEventSender& events_;
    AnchorRegistry& anchors_;
    DocumentIndexUpkeep& indexUpkeep_;
    bool isReplayingRecovery_ = false;
    bool recoveryReplayNeedsRebuild_ = false;
};

// Counts one byte in a span.
int64_t countByte(std::span<const uint8_t> bytes, uint8_t byte);

// Moves the registered anchors through the sites a many-site edit applied
// (`applied` absent: all of them).
void moveAnchorsThroughSites(AnchorRegistry& anchors,
                             const std::vector<storage::PieceTable::BulkEditSite>& sites,
                             const std::vector<bool>* applied);
void moveAnchorsThroughSites(AnchorRegistry& anchors, const storage::CompactSites& sites,
                             const std::vector<bool>* applied);

// The line edit a single change makes of the numbering, as reported to line
// anchors that follow reports (bookmarks):
// `line` is the line holding `start` in `pre`.
lognav::LineEdit lineEditForChange(const storage::LineIndexSnapshot& pre, int64_t line,
                                   uint64_t start, uint64_t removedEnd, int64_t removedTerminators,
                                   int64_t insertedTerminators,
                                   std::optional<uint8_t> lastInsertedByte,
                                   std::optional<uint8_t> lastRemovedByte, uint8_t terminator);

}  // namespace tavrin::document
