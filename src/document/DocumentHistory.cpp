// Undo and redo of single entries, batches, whole-text and compact steps,
// and the replay of edits recovered from a crash-recovery journal.

#include "document/DocumentHistory.h"

#include "document/DocumentEdits.h"
#include "document/DocumentEvents.h"
#include "document/DocumentIndexUpkeep.h"
#include "document/DocumentStorage.h"
#include "document/TavrinDocument.h"
#include "platform/ThreadChecks.h"
#include "storage/BackgroundRelease.h"
#include "storage/CompactionScheduler.h"

namespace tavrin::document {

using storage::LineIndexSnapshot;
using storage::PieceTable;
using storage::releaseInBackground;
using storage::Selection;
using storage::UndoEntry;

// Gives the entry's pieces only when they were recorded over the two buffers the table uses now.
// Null tells the caller to replay by bytes, because a piece names a place in a buffer and means
// nothing over another one.
const storage::UndoEntryPieces* DocumentHistory::replayPieces(const UndoEntry& entry) const {
    if (!entry.pieces || !entry.pieces->belongsTo(storage_.pieceTable()->originalBuffer.get(),
                                                  storage_.pieceTable()->appendBuffer.get()))
        return nullptr;
    return entry.pieces.get();
}

// Replays one edit in one of three ways: from bytes read out of the entry's held buffers, by
// putting recorded pieces back, or from the bytes stored in the entry. Only the first can fail,
// and it does so before the table is touched. An unheld entry must carry pieces, since they are
// dereferenced there.
bool DocumentHistory::replayEntry(const UndoEntry& entry, bool undo, const Progress& progress) {
    // Undo takes the inserted bytes out and puts the original ones back;
    // redo the other way round.
    const auto& leaving = undo ? entry.insertedBytes : entry.originalBytes;
    const auto& returning = undo ? entry.originalBytes : entry.insertedBytes;
    // Sizes are asked of the entry, not of `leaving` and `returning`, because the paths for an
    // unheld entry do not read those two.
    const uint64_t leavingSize = undo ? entry.insertedSize() : entry.originalSize();
    const uint64_t returningSize = undo ? entry.originalSize() : entry.insertedSize();
    // One offset serves both directions, as the text before it is the same either way. Where 2
    // bytes at 10 became 3, undo deletes 10 to 13 and inserts 2 bytes at 10; redo deletes 10 to 12
    // and inserts 3.
    const uint64_t at = entry.docOffsetAtEdit;
    if (entry.unheld && !replayPieces(entry)) {
        // The document maps another file since (it was saved): the bytes
        // that leave are read from it, the ones that return from the buffers
        // the entry holds.
        const auto returningBytes = heldBytes(*entry.pieces, undo);
        // The file under the buffers lost bytes on disk: nothing is changed.
        if (returningBytes.size() != returningSize) return false;
        // The leaving bytes are copied out as a temporary that lives until the call returns, so
        // they can still be read after the deletion inside it.
        replayEntryBytes(storage_.pieceTable()->snapshot().bytes({at, at + leavingSize}),
                         returningBytes, at, progress);
        return true;
    }
    // Must be read before the deletion below; afterwards that offset holds some other byte or
    // none.
    std::optional<uint8_t> lastRemoved;
    if (leavingSize > 0)
        lastRemoved = entry.unheld ? storage_.pieceTable()->snapshot().byte(at + leavingSize - 1)
                                   : std::optional(leaving.back());
    std::optional<PieceTable::EditResult> deletion;
    std::optional<PieceTable::EditResult> insertion;
    if (const auto* pieces = replayPieces(entry)) {
        if (leavingSize > 0) deletion = storage_.pieceTable()->deleteRange({at, at + leavingSize});
        // The returning bytes are put back from where they still lie.
        const auto& returningPieces = undo ? pieces->removed : pieces->inserted;
        const auto& leavingStarts = undo ? pieces->insertedLineStarts : pieces->removedLineStarts;
        const auto& returningStarts = undo ? pieces->removedLineStarts : pieces->insertedLineStarts;
        if (returningSize > 0) insertion = storage_.pieceTable()->insertPieces(returningPieces, at);
        // No removed bytes are passed here. The count of their recorded line starts, the last
        // removed byte and the returning line starts stand in for them, whereas replayEntryBytes
        // hands over the bytes themselves.
        edits_.propagateEdit(deletion, insertion, {}, static_cast<int64_t>(leavingStarts.size()),
                             false, lastRemoved, progress, &returningStarts);
        return true;
    }
    replayEntryBytes(leaving, returning, at, progress);
    return true;
}

// Deletes first, then inserts at the same offset. An empty side is skipped and its result stays
// unset, so propagateEdit is told of no deletion or no insertion. `leaving` is read after the
// deletion, so it must not depend on the table's current text.
void DocumentHistory::replayEntryBytes(std::span<const uint8_t> leaving,
                                       std::span<const uint8_t> returning, uint64_t at,
                                       const Progress& progress) {
    std::optional<PieceTable::EditResult> deletion;
    std::optional<PieceTable::EditResult> insertion;
    if (!leaving.empty()) deletion = storage_.pieceTable()->deleteRange({at, at + leaving.size()});
    if (!returning.empty()) insertion = storage_.pieceTable()->insert(returning, at);
    edits_.propagateEdit(deletion, insertion, leaving, 0, true, std::nullopt, progress);
}

// Reads the returning bytes through a temporary table over the buffers the entry holds, leaving
// the document's own table alone. The result can be shorter than the entry's recorded size, which
// replayEntry checks.
std::vector<uint8_t> DocumentHistory::heldBytes(const storage::UndoEntryPieces& pieces, bool undo) {
    const auto& returning = undo ? pieces.removed : pieces.inserted;
    storage::PieceTable source(pieces.heldOriginal, pieces.heldAppend);
    // Whatever text the table starts with over these buffers is taken out, so that the returning
    // pieces are its whole text.
    if (const uint64_t length = source.totalLength(); length > 0) source.deleteRange({0, length});
    if (!returning.empty()) source.insertPieces(returning, 0);
    const storage::PieceTableSnapshot text = source.snapshot();
    return text.bytes({0, text.totalLength});
}

// Replays a large batch as one pass over the table instead of edit by edit. It returns false only
// from the checks on the sites, before anything has changed, so the caller can simply put the
// entry back.
bool DocumentHistory::applyBulkLineEdits(const std::vector<UndoEntry>& subEdits, bool undo,
                                         const Progress& progress) {
    // Sub-edits are stored highest offset first; sites go lowest first.
    std::vector<PieceTable::BulkEditSite> sites;
    sites.reserve(subEdits.size());
    // Recorded offsets count in the text before the batch, which is what redo needs. Undo works on
    // the text after it, so each site moves by the growth of the sites below it. With 1 byte
    // turned into 3 at both 10 and 20, undo takes 10 to 13, the shift becomes 2, and the next site
    // is 22 to 25.
    int64_t shift = 0;
    for (auto it = subEdits.rbegin(); it != subEdits.rend(); ++it) {
        const UndoEntry& sub = *it;
        PieceTable::BulkEditSite site;
        if (undo) {
            const uint64_t start =
                static_cast<uint64_t>(static_cast<int64_t>(sub.docOffsetAtEdit) + shift);
            site.range = {start, start + sub.insertedBytes.size()};
            site.bytes = sub.originalBytes;
            shift += static_cast<int64_t>(sub.insertedBytes.size()) -
                     static_cast<int64_t>(sub.originalBytes.size());
        } else {
            site.range = {sub.docOffsetAtEdit, sub.docOffsetAtEdit + sub.originalBytes.size()};
            site.bytes = sub.insertedBytes;
        }
        sites.push_back(std::move(site));
    }
    // Sites must be ascending and must not overlap; one may begin exactly where the one before it
    // ends.
    for (size_t i = 0; i + 1 < sites.size(); ++i) {
        if (sites[i].range.upper > sites[i + 1].range.lower) return false;
    }
    if (!sites.empty() && sites.back().range.upper > storage_.pieceTable()->totalLength())
        return false;

    // The old line index has to be taken before the table changes, since the sites' line numbers
    // are looked up in it. If siteLines gives no result, the replay goes on with an empty list.
    const LineIndexSnapshot pre = edits_.preBulkSnapshot(sites.size(), progress);
    const auto lines = edits_.siteLines(sites, pre).value_or(std::vector<int64_t>{});
    const uint8_t t = storage_.terminatorByte();
    std::vector<int64_t> removedTerminators;
    removedTerminators.reserve(sites.size());
    // Walks the sub-edits in the same reversed order as above, so that each count has the index of
    // its site.
    for (auto it = subEdits.rbegin(); it != subEdits.rend(); ++it) {
        removedTerminators.push_back(countByte(undo ? it->insertedBytes : it->originalBytes, t));
    }
    // The text as it was, kept for bulkLineEdits, which runs after the table has already changed.
    const auto pieceSnapshot = storage_.pieceTable()->snapshot();
    auto result = storage_.pieceTable()->applyBulkEdit(sites);
    // When some sites were skipped, the per-site flags go to both the line report and the anchors,
    // so neither accounts for an edit that did not happen.
    const bool all = result.sitesApplied == static_cast<int64_t>(sites.size());
    auto edits = edits_.bulkLineEdits(lines, sites, removedTerminators,
                                      all ? std::nullopt : std::optional(result.siteApplied), pre,
                                      pieceSnapshot);
    // The index is restarted and the anchors are moved before any observer is told, so a listener
    // that reads them does not meet positions from the old text.
    edits_.restartIndex(progress);
    moveAnchorsThroughSites(anchors_, sites, all ? nullptr : &result.siteApplied);
    edits_.publishBulkLineEdits(edits);
    events_.notify(&DocumentEvents::onBulkEditApplied);
    return true;
}

// The store moves the entry to the other stack first, then the entry is replayed according to its
// kind. A refused replay moves it back, and a successful one ends in finishReplay. An empty result
// means there was nothing to replay or it was refused.
std::optional<Selection> DocumentHistory::undoOrRedo(bool undo, const Progress& progress) {
    if (doc_.isReadOnly()) return std::nullopt;
    if (doc_.isSaveInProgress()) {
        events_.notify(&DocumentEvents::onEditBlockedDuringSave);
        return std::nullopt;
    }
    const UndoEntry* moved = undo ? storage_.undoStore().undo() : storage_.undoStore().redo();
    if (!moved) return std::nullopt;
    // The entry stays where the store put it unless a failed bulk pass
    // moves it back, after which it is not read again.
    const UndoEntry& entry = *moved;
    // A refused replay puts the entry back where it was and says why.
    const auto refuseReplay = [&] {
        // After an undo the entry is on top of the redo stack, and the reverse after a redo. It
        // goes back before the notice is sent, so an observer asking for the next step finds it in
        // its old place.
        if (undo) {
            storage_.undoStore().returnRedoTopToUndo();
        } else {
            storage_.undoStore().returnUndoTopToRedo();
        }
        events_.notify(&DocumentEvents::onReplayRefused,
                       undo ? kUndoRefusedMessage : kRedoRefusedMessage);
    };

    if (entry.wholeText) {
        if (!replayWholeText(entry, undo, progress)) {
            refuseReplay();
            return std::nullopt;
        }
    } else if (entry.compactSites) {
        // The inverse is a temporary that lasts until the call returns. That is long enough, as
        // replayCompactSites keeps a pointer to it only while it runs.
        const bool replayed = undo ? replayCompactSites(entry.compactSites->inverse(), progress)
                                   : replayCompactSites(*entry.compactSites, progress);
        if (!replayed) {
            refuseReplay();
            return std::nullopt;
        }
    } else if (entry.isBatch) {
        // A batch without a list of sub-edits is treated as an empty one; being static, kNone
        // outlives the reference bound to it.
        static const std::vector<UndoEntry> kNone;
        const auto& subs = entry.batchSubEdits ? *entry.batchSubEdits : kNone;
        if (subs.size() >= kBulkUndoThreshold) {
            if (!applyBulkLineEdits(subs, undo, progress)) {
                refuseReplay();
                return std::nullopt;
            }
        } else if (undo) {
            // Undo goes through the stored order backwards, lowest offset first. If sites at 10
            // and 20 each grew by 2, the second now lies at 22; undoing the one at 10 brings it
            // back to its recorded 20.
            for (auto it = subs.rbegin(); it != subs.rend(); ++it) replayEntry(*it, true, progress);
        } else {
            // Redo keeps the stored order, highest offset first, so no edit moves the place of one
            // still to come.
            for (const auto& sub : subs) replayEntry(sub, false, progress);
        }
    } else if (!replayEntry(entry, undo, progress)) {
        refuseReplay();
        return std::nullopt;
    }
    return finishReplay(entry, undo);
}

// The common end of a replay done in one go and of a prepared one. It runs after the text and its
// events, so bookmarks are set by line numbers of the restored text, and onReplayApplied comes
// once they are in place.
Selection DocumentHistory::finishReplay(const UndoEntry& entry, bool undo) {
    storage_.noteLocalChange();

    const auto& lines = undo ? entry.bookmarkLinesBefore : entry.bookmarkLinesAfter;
    const auto& notes = undo ? entry.bookmarkNotesBefore : entry.bookmarkNotesAfter;
    // An entry without recorded lines leaves the bookmarks as the text edits left them; notes are
    // used only together with lines.
    if (lines) {
        if (notes) {
            bookmarkStore_.replace(*lines, *notes, true);
        } else {
            bookmarkStore_.setLines(*lines, true);
        }
    }
    events_.notify(&DocumentEvents::onReplayApplied);
    return undo ? entry.cursorBefore : entry.cursorAfter;
}

// Takes back the top entry of whatever kind, not only a batch. The selection returned is the one
// recorded before the edit.
std::optional<Selection> DocumentHistory::undoBatch(Progress progress) {
    TAVRIN_ASSERT_MAIN_THREAD();
    return undoOrRedo(true, indexUpkeep_.observed(std::move(progress)));
}

std::optional<Selection> DocumentHistory::redoBatch(Progress progress) {
    TAVRIN_ASSERT_MAIN_THREAD();
    return undoOrRedo(false, indexUpkeep_.observed(std::move(progress)));
}

// Adds bookmark states to the newest undo entry, for finishReplay to restore. The description is
// the only check that this is the entry the caller means, so call it before another edit can be
// recorded.
bool DocumentHistory::recordBookmarksOnLastUndo(std::string_view description,
                                                const BookmarkState& before,
                                                const BookmarkState& after) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (storage_.undoStore().undoStack.empty()) return false;
    UndoEntry& top = storage_.undoStore().undoStack.back();
    if (top.description != description) return false;
    top.bookmarkLinesBefore = before.lines;
    top.bookmarkNotesBefore = before.notes;
    top.bookmarkLinesAfter = after.lines;
    top.bookmarkNotesAfter = after.notes;
    return true;
}

// Applies the edits in order and stops at the first that does not fit, because each later offset
// counts on the ones before it. If the third of five fails, the result is {2, 3, 0}; {0, 0, 5}
// means that the document could not be edited at all.
ReplayResult DocumentHistory::replayRecoveredEdits(const std::vector<UndoEntry>& edits) {
    TAVRIN_ASSERT_MAIN_THREAD();
    const auto total = static_cast<int64_t>(edits.size());
    if (doc_.isReadOnly() || doc_.isSaveInProgress()) return {0, 0, total};
    edits_.beginRecoveryReplay();
    int64_t applied = 0;
    for (const auto& edit : edits) {
        const uint64_t removedEnd = edit.docOffsetAtEdit + edit.originalBytes.size();
        // Taken anew for each edit, as the one before changed the text. The length is tested
        // before the bytes are read, and the bytes to be removed must match the recorded ones.
        auto snapshot = storage_.pieceTable()->snapshot();
        if (snapshot.totalLength < removedEnd) break;
        if (!edit.originalBytes.empty() &&
            snapshot.bytes({edit.docOffsetAtEdit, removedEnd}) != edit.originalBytes) {
            break;
        }
        doc_.applyEdit({edit.docOffsetAtEdit, removedEnd}, edit.insertedBytes, edit.cursorBefore,
                       std::nullopt, [](const LineIndexSnapshot&) {});
        // An unchanged version means that applyEdit changed nothing, so the edit is not counted
        // and the replay ends.
        if (storage_.pieceTable()->version() == snapshot.version) break;
        ++applied;
    }
    // Each way out of the loop is a break, so this closes what beginRecoveryReplay opened; a
    // return inside the loop would skip it.
    edits_.endRecoveryReplay();
    return {applied, total - applied, 0};
}

void DocumentHistory::beginUndoBatch(std::string description, Selection cursorBefore) {
    TAVRIN_ASSERT_MAIN_THREAD();
    storage_.undoStore().beginBatch(std::move(description), cursorBefore);
}

bool DocumentHistory::endUndoBatch(Selection cursorAfter) {
    TAVRIN_ASSERT_MAIN_THREAD();
    return storage_.undoStore().endBatch(cursorAfter);
}

// The mark stays on the store until endTypedStep clears it, so the two calls must be paired around
// the typed edit.
void DocumentHistory::beginTypedStep(uint64_t typist) {
    TAVRIN_ASSERT_MAIN_THREAD();
    storage_.undoStore().typingStepOf = typist;
}

void DocumentHistory::endTypedStep() {
    TAVRIN_ASSERT_MAIN_THREAD();
    storage_.undoStore().typingStepOf.reset();
}

void DocumentHistory::breakTypingRun() {
    TAVRIN_ASSERT_MAIN_THREAD();
    storage_.undoStore().breakTypingRun();
}

// Fixes the cap at its present value for the operation about to run and returns that same number,
// so the caller and the store work with one limit.
int64_t DocumentHistory::prepareOperationUndoCap() {
    TAVRIN_ASSERT_MAIN_THREAD();
    storage_.undoStore().activeOperationCapBytes = storage_.undoStore().currentCapBytes();
    return storage_.undoStore().activeOperationCapBytes;
}

// Prepares and commits in a single call on the live table, unlike the three-step replay further
// down. A malformed list, or one reaching past the end of the text, is refused before any change.
bool DocumentHistory::replayCompactSites(const storage::CompactSites& sites,
                                         const Progress& progress) {
    if (!sites.isWellFormed()) return false;
    if (!sites.empty() &&
        sites.range(sites.size() - 1).upper > storage_.pieceTable()->totalLength())
        return false;
    // Local on purpose: its `sites` pointer owns nothing and is valid only as long as the caller's
    // argument.
    PreparedCompactEdits prepared;
    DocumentEdits::prepareCompactPass(edits_.compactEditBase(progress), sites, prepared);
    // The replayed sites, for the anchors (held by the caller meanwhile).
    prepared.sites = std::shared_ptr<const storage::CompactSites>(
        std::shared_ptr<const storage::CompactSites>(), &sites);
    return commitCompactReplayPass(prepared, progress);
}

// The commit shared by both compact replays. When commitCompactPass refuses, it returns before
// anchors, observers or compaction are touched. Otherwise the anchors move first and the observers
// hear afterwards.
bool DocumentHistory::commitCompactReplayPass(PreparedCompactEdits& prepared,
                                              const Progress& progress) {
    if (!edits_.commitCompactPass(prepared, false, progress)) return false;
    storage_.rearmCompaction();
    const auto& result = prepared.table.result;
    if (prepared.sites && result.sitesApplied > 0)
        moveAnchorsThroughSites(anchors_, *prepared.sites,
                                result.sitesApplied == static_cast<int64_t>(prepared.sites->size())
                                    ? nullptr
                                    : &result.siteApplied);
    edits_.publishBulkLineEdits(prepared.edits);
    events_.notify(&DocumentEvents::onBulkEditApplied);
    // Measured before the move, which may leave the vector without its storage. The same holds for
    // the shifts below.
    const size_t reportBytes = prepared.edits.capacity() * sizeof(BulkLineEdit);
    releaseInBackground(std::move(prepared.edits), reportBytes);
    const size_t shiftBytes = prepared.shifts.capacity() * sizeof(prepared.shifts[0]);
    releaseInBackground(std::move(prepared.shifts), shiftBytes);
    return true;
}

// Zero covers an empty stack as well as a top entry of another kind.
size_t DocumentHistory::compactReplaySites(bool undo) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    const auto& stack = undo ? storage_.undoStore().undoStack : storage_.undoStore().redoStack;
    if (stack.empty() || !stack.back().compactSites) return 0;
    return stack.back().compactSites->size();
}

// First of three steps: this one captures the base on the main thread, prepareCompactReplay
// computes from it, and commitCompactReplay applies the result. The entry stays on its stack
// meanwhile, and the replay shares ownership of its sites.
std::optional<CompactReplay> DocumentHistory::compactReplayBase(bool undo, Progress progress) {
    TAVRIN_ASSERT_MAIN_THREAD();
    const auto& stack = undo ? storage_.undoStore().undoStack : storage_.undoStore().redoStack;
    if (stack.empty() || !stack.back().compactSites) return std::nullopt;
    CompactReplay replay;
    replay.undo = undo;
    replay.entrySites = stack.back().compactSites;
    replay.base = edits_.compactEditBase(indexUpkeep_.observed(std::move(progress)));
    return replay;
}

// Works on the replay alone and reads nothing from the document, so it needs no main thread. An
// early return leaves `prepared` false, which the commit answers by refusing.
void DocumentHistory::prepareCompactReplay(CompactReplay& replay) {
    if (!replay.entrySites) return;
    // Undo replays the inverse: the entry's inserted bytes out, its removed
    // bytes back in.
    std::optional<storage::CompactSites> inverse;
    if (replay.undo) inverse = replay.entrySites->inverse();
    const storage::CompactSites& sites = inverse ? *inverse : *replay.entrySites;
    if (!sites.isWellFormed()) return;
    // Checked against the length of the captured text, not the live one; the commit later makes
    // sure that the two are the same version.
    if (!sites.empty() && sites.range(sites.size() - 1).upper > replay.base.pieces.totalLength)
        return;
    DocumentEdits::prepareCompactPass(replay.base, sites, replay.edits);
    // The replayed sites, for the anchors the commit moves.
    replay.edits.sites = inverse
                             ? std::make_shared<const storage::CompactSites>(std::move(*inverse))
                             : replay.entrySites;
    // For an undo, `sites` must not be read from here on: it refers to the inverse, whose contents
    // have just moved into the edits.
    replay.prepared = true;
    // As for the edit itself: the index's shifted starts are written out
    // here, for the commit to swap in.
    DocumentEdits::prepareLineShifts(replay.base, replay.edits);
}

// Applies a prepared replay if the document is still as it was captured. All checks come before
// the store is asked to move the entry, so a refusal there leaves both stacks alone.
ReplayOutcome DocumentHistory::commitCompactReplay(CompactReplay replay, Progress progress) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // The replay holds the base's piece list, which the commit replaces:
    // often its last hold, and millions of pieces take tens of milliseconds
    // to free. It goes to the background with an unused new list.
    const auto release = [&] {
        // The count is taken before the replay is moved away. Nothing may read `replay` after this
        // lambda has run, which is why it is called last on each way out.
        const size_t pieces = replay.base.pieces.pieceCount() +
                              (replay.edits.table.list ? replay.edits.table.list->pieceCount() : 0);
        releaseInBackground(std::move(replay),
                            pieces * (sizeof(storage::Piece) + sizeof(uint64_t)));
    };
    ReplayOutcome outcome;
    // When both hold, the event is still sent but the status says read-only.
    if (doc_.isReadOnly() || doc_.isSaveInProgress()) {
        if (doc_.isSaveInProgress()) events_.notify(&DocumentEvents::onEditBlockedDuringSave);
        outcome.status =
            doc_.isReadOnly() ? EditStatus::refusedReadOnly : EditStatus::refusedWhileSaving;
        release();
        return outcome;
    }
    const auto& stack =
        replay.undo ? storage_.undoStore().undoStack : storage_.undoStore().redoStack;
    // Compares which object it is, not its contents. The version test below is needed as well: the
    // same entry can be on top again after other changes, while the prepared piece list fits only
    // the text it was built from.
    const bool onTop = !stack.empty() && stack.back().compactSites == replay.entrySites;
    if (doc_.isTornDown() || !onTop ||
        storage_.pieceTable()->version() != replay.base.pieces.version) {
        outcome.status = EditStatus::refusedDocumentChanged;
        release();
        return outcome;
    }
    const UndoEntry* moved =
        replay.undo ? storage_.undoStore().undo() : storage_.undoStore().redo();
    if (!moved) {
        outcome.status = EditStatus::refusedDocumentChanged;
        release();
        return outcome;
    }
    if (!replay.prepared ||
        !commitCompactReplayPass(replay.edits, indexUpkeep_.observed(std::move(progress)))) {
        // As the replay on the main thread: the entry goes back and says why.
        if (replay.undo) {
            storage_.undoStore().returnRedoTopToUndo();
        } else {
            storage_.undoStore().returnUndoTopToRedo();
        }
        events_.notify(&DocumentEvents::onReplayRefused,
                       replay.undo ? kUndoRefusedMessage : kRedoRefusedMessage);
        release();
        return outcome;
    }
    // Must come before the release, since it still reads `replay.undo`.
    outcome.selection = finishReplay(*moved, replay.undo);
    release();
    return outcome;
}

// Replays a step that exchanged the whole text by swapping piece lists. If the document still uses
// the step's buffers, the old list is reused as it is; otherwise the text is copied first. A false
// return comes before the swap, so the document's text is unchanged.
bool DocumentHistory::replayWholeText(const storage::UndoEntry& entry, bool undo,
                                      const Progress& progress) {
    const storage::WholeTextSwap& swap = *entry.wholeText;
    const auto& leaving = undo ? swap.after : swap.before;
    const auto& returning = undo ? swap.before : swap.after;
    // Compares lengths only: a document that is not as long as the text about to leave is not in
    // the state this step expects.
    if (storage_.pieceTable()->totalLength() != storage::WholeTextSwap::length(leaving))
        return false;
    if (swap.original == storage_.pieceTable()->originalBuffer &&
        swap.append == storage_.pieceTable()->appendBuffer) {
        edits_.swapWholeText(returning, progress);
    } else {
        // The document maps another file since (it was saved): the text comes
        // back as a copy in the current append buffer, read from the buffers
        // the step holds.
        storage::PieceTable source(swap.original, swap.append);
        if (const uint64_t length = source.totalLength(); length > 0)
            source.deleteRange({0, length});
        if (!returning.empty()) source.insertPieces(returning, 0);
        const storage::PieceTableSnapshot text = source.snapshot();
        const auto& buffer = storage_.pieceTable()->appendBuffer;
        buffer->keepChunksInScratchFile();
        // Carries the read position from one call of the filler to the next. Asked for 4, 4 and 2
        // bytes of a 10-byte text, it reads 0 to 4, 4 to 8 and 8 to 10.
        uint64_t copied = 0;
        const storage::ByteRange stored = buffer->appendFilledBy(
            static_cast<size_t>(text.totalLength), [&](uint8_t* into, size_t size) {
                const size_t got = text.copyBytes({copied, copied + size}, into);
                copied += got;
                return got;
            });
        // Fewer bytes than expected means the held text could not be read or stored in full. No
        // piece refers to the partial copy, so the document does not show it.
        if (stored.count() != text.totalLength) return false;
        // The copy lies in one stretch, so one piece covers it; an empty text is an empty list,
        // not a piece of length zero.
        std::vector<storage::Piece> pieces;
        if (!stored.isEmpty())
            pieces.push_back({storage::PieceSource::append, stored.lower, stored.count()});
        edits_.swapWholeText(pieces, progress);
    }
    // Asked after the swap, so the anchors are given the length of the returned text.
    anchors_.wholeTextReplaced(storage_.pieceTable()->totalLength());
    events_.notify(&DocumentEvents::onBulkEditApplied);
    return true;
}

const storage::UndoStore& DocumentHistory::store() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return storage_.undoStore();
}

bool DocumentHistory::canUndo() const {
    return nextUndoStep() != nullptr;
}

bool DocumentHistory::canRedo() const {
    return nextRedoStep() != nullptr;
}

// Points at the entry inside the store's stack, so do not keep it across an edit, an undo or a
// redo.
const storage::UndoEntry* DocumentHistory::nextUndoStep() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return storage_.undoStore().undoStack.empty() ? nullptr
                                                  : &storage_.undoStore().undoStack.back();
}

const storage::UndoEntry* DocumentHistory::nextRedoStep() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return storage_.undoStore().redoStack.empty() ? nullptr
                                                  : &storage_.undoStore().redoStack.back();
}

// Empty when there is no step, but also when the step has no description; canUndo() tells the two
// apart.
std::string DocumentHistory::nextUndoName() const {
    const storage::UndoEntry* step = nextUndoStep();
    return step ? step->description : std::string();
}

std::string DocumentHistory::nextRedoName() const {
    const storage::UndoEntry* step = nextRedoStep();
    return step ? step->description : std::string();
}

}  // namespace tavrin::document
