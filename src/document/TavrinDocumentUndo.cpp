// Undo and redo of single entries and batches, and the replay of edits
// recovered from a crash-recovery journal.

#include "document/TavrinDocument.h"
#include "platform/ThreadChecks.h"

namespace tavrin::document {

using storage::LineIndexSnapshot;
using storage::PieceTable;
using storage::UndoEntry;

// Gives the entry's pieces only while they point into the two buffers the piece table uses now,
// and null otherwise. A non-null result therefore means the pieces can be put back into the
// current table by reference; on null, replayEntry has to work with bytes.
const storage::UndoEntryPieces* TavrinDocument::replayPieces(const UndoEntry& entry) const {
    if (!entry.pieces ||
        !entry.pieces->belongsTo(pieceTable->originalBuffer.get(), pieceTable->appendBuffer.get()))
        return nullptr;
    return entry.pieces.get();
}

// Picks one of three ways to replay. Pieces that belong to the current buffers are put back by
// reference. An unheld entry whose pieces belong to other buffers has its returning bytes read
// from the buffers it holds. Any other entry is replayed from its own byte vectors. False is
// returned before anything was changed, so the caller can move the entry back.
bool TavrinDocument::replayEntry(const UndoEntry& entry, bool undo, const Progress& progress) {
    // Undo takes the inserted bytes out and puts the original ones back;
    // redo the other way round.
    const auto& leaving = undo ? entry.insertedBytes : entry.originalBytes;
    const auto& returning = undo ? entry.originalBytes : entry.insertedBytes;
    // The sizes are asked of the entry and not of the vectors above, because for an unheld entry
    // the code below never reads those vectors.
    const uint64_t leavingSize = undo ? entry.insertedSize() : entry.originalSize();
    const uint64_t returningSize = undo ? entry.originalSize() : entry.insertedSize();
    const uint64_t at = entry.docOffsetAtEdit;
    // An unheld entry must carry pieces: this branch dereferences them without a test of its own.
    if (entry.unheld && !replayPieces(entry)) {
        // The document maps another file since (it was saved): the bytes
        // that leave are read from it, the ones that return from the buffers
        // the entry holds.
        const auto returningBytes = heldBytes(*entry.pieces, undo);
        // The file under the buffers lost bytes on disk: nothing is changed.
        if (returningBytes.size() != returningSize) return false;
        // The leaving text is copied out of the snapshot before the call, since the deletion
        // inside takes it out of the table.
        replayEntryBytes(pieceTable->snapshot().bytes({at, at + leavingSize}), returningBytes, at,
                         progress);
        return true;
    }
    // Has to be read before the deletion below, while the last leaving byte is still in the table.
    // With 4 bytes leaving at offset 10, that is the byte at 13.
    std::optional<uint8_t> lastRemoved;
    if (leavingSize > 0)
        lastRemoved = entry.unheld ? pieceTable->snapshot().byte(at + leavingSize - 1)
                                   : std::optional(leaving.back());
    std::optional<PieceTable::EditResult> deletion;
    std::optional<PieceTable::EditResult> insertion;
    if (const auto* pieces = replayPieces(entry)) {
        if (leavingSize > 0) deletion = pieceTable->deleteRange({at, at + leavingSize});
        // The returning bytes are put back from where they still lie.
        const auto& returningPieces = undo ? pieces->removed : pieces->inserted;
        const auto& leavingStarts = undo ? pieces->insertedLineStarts : pieces->removedLineStarts;
        const auto& returningStarts = undo ? pieces->removedLineStarts : pieces->insertedLineStarts;
        if (returningSize > 0) insertion = pieceTable->insertPieces(returningPieces, at);
        // No leaving bytes are handed on here: their line starts were recorded with the pieces, so
        // the count comes from that list and the starts of the returning text go along as well.
        // Neither text has to be scanned in this function.
        propagateEdit(deletion, insertion, {}, static_cast<int64_t>(leavingStarts.size()), false,
                      lastRemoved, progress, &returningStarts);
        return true;
    }
    replayEntryBytes(leaving, returning, at, progress);
    return true;
}

// Replaces text at one offset by deleting first and inserting second, so both steps use the same
// offset. Replacing 3 bytes at 10 with 5 deletes {10, 13} and inserts 5 bytes at 10. An empty side
// makes no edit and is passed on as nullopt.
void TavrinDocument::replayEntryBytes(std::span<const uint8_t> leaving,
                                      std::span<const uint8_t> returning, uint64_t at,
                                      const Progress& progress) {
    std::optional<PieceTable::EditResult> deletion;
    std::optional<PieceTable::EditResult> insertion;
    if (!leaving.empty()) deletion = pieceTable->deleteRange({at, at + leaving.size()});
    if (!returning.empty()) insertion = pieceTable->insert(returning, at);
    propagateEdit(deletion, insertion, leaving, 0, true, std::nullopt, progress);
}

// Reads pieces whose buffers the document no longer uses, through a temporary piece table over
// those held buffers; the document's own table is not touched. The result can be shorter than the
// entry's size, which is why replayEntry compares the two before it edits.
std::vector<uint8_t> TavrinDocument::heldBytes(const storage::UndoEntryPieces& pieces, bool undo) {
    const auto& returning = undo ? pieces.removed : pieces.inserted;
    storage::PieceTable source(pieces.heldOriginal, pieces.heldAppend);
    // Whatever text the new table starts with is removed, so that the snapshot below contains the
    // inserted pieces and nothing else.
    if (const uint64_t length = source.totalLength(); length > 0) source.deleteRange({0, length});
    if (!returning.empty()) source.insertPieces(returning, 0);
    const storage::PieceTableSnapshot text = source.snapshot();
    return text.bytes({0, text.totalLength});
}

// Replays a large batch as one pass over the piece table, with a single index restart, where
// replayEntry would propagate every sub-edit separately. All checks that return false come before
// the table is edited.
bool TavrinDocument::applyBulkLineEdits(const std::vector<UndoEntry>& subEdits, bool undo,
                                        const Progress& progress) {
    // Sub-edits are stored highest offset first; sites go lowest first.
    std::vector<PieceTable::BulkEditSite> sites;
    sites.reserve(subEdits.size());
    // Undo needs the offsets as they are with all sub-edits applied, while each sub-edit recorded
    // its offset before the lower ones were made. The shift adds up the growth of the lower sites.
    // If 2 bytes at 10 became 5, and another edit lies at 50, the first site is {10, 15}, the
    // shift becomes 3 and the second site starts at 53. Redo starts from the text before the
    // batch, so its offsets fit as recorded.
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
    // Sites must ascend without overlapping; two that only touch are accepted. Given that order,
    // the last site reaches furthest, so testing its end against the text length covers the others
    // too.
    for (size_t i = 0; i + 1 < sites.size(); ++i) {
        if (sites[i].range.upper > sites[i + 1].range.lower) return false;
    }
    if (!sites.empty() && sites.back().range.upper > pieceTable->totalLength()) return false;

    // The index snapshot and the site lines describe the text before the edit, so they are taken
    // before applyBulkEdit, as is the piece snapshot below.
    const LineIndexSnapshot pre = preBulkSnapshot(sites.size(), progress);
    const auto lines = siteLines(sites, pre).value_or(std::vector<int64_t>{});
    const uint8_t t = terminatorByte();
    std::vector<int64_t> removedTerminators;
    removedTerminators.reserve(sites.size());
    // Walks in the same reversed order as the sites, so entry i here belongs to site i. The bytes
    // counted are the ones that leave: the inserted ones on undo, the original ones on redo.
    for (auto it = subEdits.rbegin(); it != subEdits.rend(); ++it) {
        removedTerminators.push_back(countByte(undo ? it->insertedBytes : it->originalBytes, t));
    }
    const auto pieceSnapshot = pieceTable->snapshot();
    auto result = pieceTable->applyBulkEdit(sites);
    // When every site was applied, the calls below get nullopt or nullptr in place of the per-site
    // flags; otherwise the flags tell them which sites took effect.
    const bool all = result.sitesApplied == static_cast<int64_t>(sites.size());
    auto edits =
        bulkLineEdits(lines, sites, removedTerminators,
                      all ? std::nullopt : std::optional(result.siteApplied), pre, pieceSnapshot);
    restartIndex(progress);
    moveAnchorsThroughSites(*anchors_, sites, all ? nullptr : &result.siteApplied);
    publishBulkLineEdits(edits);
    onBulkEditApplied.notify();
    return true;
}

// The store moves the entry to the other stack before the text is replayed, so each refusal
// reported here must move it back, or the stacks would no longer match the text. Nullopt means
// that nothing was replayed: read-only mode, a running save, no entry left, or a refusal.
std::optional<Selection> TavrinDocument::undoOrRedo(bool undo, const Progress& progress) {
    if (modeIsReadOnly) return std::nullopt;
    if (isSaveInProgress_) {
        onEditBlockedDuringSave.notify();
        return std::nullopt;
    }
    const UndoEntry* moved = undo ? undoStore_->undo() : undoStore_->redo();
    if (!moved) return std::nullopt;
    // The entry stays where the store put it unless a failed bulk pass
    // moves it back, after which it is not read again.
    const UndoEntry& entry = *moved;
    // A refused replay puts the entry back where it was and says why.
    const auto refuseReplay = [&] {
        if (undo) {
            undoStore_->returnRedoTopToUndo();
        } else {
            undoStore_->returnUndoTopToRedo();
        }
        onReplayRefused.notify(undo ? kUndoRefusedMessage : kRedoRefusedMessage);
    };

    if (entry.wholeText) {
        if (!replayWholeText(entry, undo, progress)) {
            refuseReplay();
            return std::nullopt;
        }
    } else if (entry.compactSites) {
        const bool replayed = undo ? replayCompactSites(entry.compactSites->inverse(), progress)
                                   : replayCompactSites(*entry.compactSites, progress);
        if (!replayed) {
            refuseReplay();
            return std::nullopt;
        }
    } else if (entry.isBatch) {
        // A batch without a sub-edit list counts as empty: no text changes, but finishReplay still
        // restores its bookmarks and returns its cursor.
        static const std::vector<UndoEntry> kNone;
        const auto& subs = entry.batchSubEdits ? *entry.batchSubEdits : kNone;
        if (subs.size() >= kBulkUndoThreshold) {
            if (!applyBulkLineEdits(subs, undo, progress)) {
                refuseReplay();
                return std::nullopt;
            }
        } else if (undo) {
            // Each offset is valid for the text as it stood when that sub-edit was made, so undo
            // runs from the last to the first and redo from the first to the last.
            for (auto it = subs.rbegin(); it != subs.rend(); ++it) replayEntry(*it, true, progress);
        } else {
            for (const auto& sub : subs) replayEntry(sub, false, progress);
        }
    } else if (!replayEntry(entry, undo, progress)) {
        refuseReplay();
        return std::nullopt;
    }
    return finishReplay(entry, undo);
}

// Runs only after the text was replayed. Bookmarks recorded with the entry then replace whatever
// the replay left, and they are in place before onReplayApplied tells the listeners. An entry
// without recorded lines leaves the bookmarks as the replay left them.
Selection TavrinDocument::finishReplay(const UndoEntry& entry, bool undo) {
    ++localEditGeneration_;

    const auto& lines = undo ? entry.bookmarkLinesBefore : entry.bookmarkLinesAfter;
    const auto& notes = undo ? entry.bookmarkNotesBefore : entry.bookmarkNotesAfter;
    if (lines) {
        if (notes) {
            bookmarkStore_->replace(*lines, *notes, true);
        } else {
            bookmarkStore_->setLines(*lines, true);
        }
    }
    onReplayApplied.notify();
    return undo ? entry.cursorBefore : entry.cursorAfter;
}

std::optional<Selection> TavrinDocument::undoBatch(Progress progress) {
    TAVRIN_ASSERT_MAIN_THREAD();
    return undoOrRedo(true, indexProgress(std::move(progress)));
}

std::optional<Selection> TavrinDocument::redoBatch(Progress progress) {
    TAVRIN_ASSERT_MAIN_THREAD();
    return undoOrRedo(false, indexProgress(std::move(progress)));
}

// Adds bookmark states to the newest undo entry, where finishReplay later finds them. The
// description must match, so that an operation which recorded no entry does not write its
// bookmarks into an older, differently described one. False means nothing was stored.
bool TavrinDocument::recordBookmarksOnLastUndo(std::string_view description,
                                               const BookmarkState& before,
                                               const BookmarkState& after) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (undoStore_->undoStack.empty()) return false;
    UndoEntry& top = undoStore_->undoStack.back();
    if (top.description != description) return false;
    top.bookmarkLinesBefore = before.lines;
    top.bookmarkNotesBefore = before.notes;
    top.bookmarkLinesAfter = after.lines;
    top.bookmarkNotesAfter = after.notes;
    return true;
}

// Applies recovered edits in order and stops at the first that does not fit, because later offsets
// build on the earlier edits. If the third of 5 fails, the result is {2, 3, 0}; a read-only or
// saving document gives {0, 0, 5} without trying any.
ReplayResult TavrinDocument::replayRecoveredEdits(const std::vector<UndoEntry>& edits) {
    TAVRIN_ASSERT_MAIN_THREAD();
    const auto total = static_cast<int64_t>(edits.size());
    if (modeIsReadOnly || isSaveInProgress_) return {0, 0, total};
    isReplayingRecovery = true;
    int64_t applied = 0;
    for (const auto& edit : edits) {
        const uint64_t removedEnd = edit.docOffsetAtEdit + edit.originalBytes.size();
        auto snapshot = pieceTable->snapshot();
        // The length is tested first, so the comparison below reads only inside the text. A pure
        // insertion has no original bytes to compare and is checked by length alone.
        if (snapshot.totalLength < removedEnd) break;
        if (!edit.originalBytes.empty() &&
            snapshot.bytes({edit.docOffsetAtEdit, removedEnd}) != edit.originalBytes) {
            break;
        }
        applyEdit({edit.docOffsetAtEdit, removedEnd}, edit.insertedBytes, edit.cursorBefore,
                  std::nullopt, [](const LineIndexSnapshot&) {});
        // An unchanged version shows that applyEdit did not alter the table, so the edit is not
        // counted and the replay ends.
        if (pieceTable->version() == snapshot.version) break;
        ++applied;
    }
    // One index restart after the loop serves all the edits, and the replay flag is cleared only
    // after it. The loop is left by break, never by return, so both steps are reached after a
    // partial replay too.
    if (recoveryReplayNeedsRebuild) {
        recoveryReplayNeedsRebuild = false;
        lineIndex->restart(indexProgress({}));
    }
    isReplayingRecovery = false;
    return {applied, total - applied, 0};
}

void TavrinDocument::beginUndoBatch(std::string description, Selection cursorBefore) {
    TAVRIN_ASSERT_MAIN_THREAD();
    undoStore_->beginBatch(std::move(description), cursorBefore);
}

bool TavrinDocument::endUndoBatch(Selection cursorAfter) {
    TAVRIN_ASSERT_MAIN_THREAD();
    return undoStore_->endBatch(cursorAfter);
}

// The typist stays set in the store until endTypedStep clears it, so the two calls belong in pairs
// around the edits of one step.
void TavrinDocument::beginTypedStep(uint64_t typist) {
    TAVRIN_ASSERT_MAIN_THREAD();
    undoStore_->typingStepOf = typist;
}

void TavrinDocument::endTypedStep() {
    TAVRIN_ASSERT_MAIN_THREAD();
    undoStore_->typingStepOf.reset();
}

void TavrinDocument::breakTypingRun() {
    TAVRIN_ASSERT_MAIN_THREAD();
    undoStore_->breakTypingRun();
}

// The cap is computed once and stored, so the caller's number and the one the store keeps for the
// operation are the same even if currentCapBytes would later give another.
int64_t TavrinDocument::prepareOperationUndoCap() {
    TAVRIN_ASSERT_MAIN_THREAD();
    undoStore_->activeOperationCapBytes = undoStore_->currentCapBytes();
    return undoStore_->activeOperationCapBytes;
}

void TavrinDocument::setUndoMemoryProvider(
    std::shared_ptr<const storage::AvailableMemoryProvider> provider) {
    TAVRIN_ASSERT_MAIN_THREAD();
    undoStore_->memoryProvider = std::move(provider);
}

}  // namespace tavrin::document
