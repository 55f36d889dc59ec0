// Undo and redo of single entries, batches, whole-text and compact steps,
// and the replay of edits recovered from a crash-recovery journal.

#include "document/DocumentHistory.h"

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

const storage::UndoEntryPieces* DocumentHistory::replayPieces(const UndoEntry& entry) const {
    if (!entry.pieces || !entry.pieces->belongsTo(doc_.pieceTable->originalBuffer.get(),
                                                  doc_.pieceTable->appendBuffer.get()))
        return nullptr;
    return entry.pieces.get();
}

bool DocumentHistory::replayEntry(const UndoEntry& entry, bool undo, const Progress& progress) {
    // Undo takes the inserted bytes out and puts the original ones back;
    // redo the other way round.
    const auto& leaving = undo ? entry.insertedBytes : entry.originalBytes;
    const auto& returning = undo ? entry.originalBytes : entry.insertedBytes;
    const uint64_t leavingSize = undo ? entry.insertedSize() : entry.originalSize();
    const uint64_t returningSize = undo ? entry.originalSize() : entry.insertedSize();
    const uint64_t at = entry.docOffsetAtEdit;
    if (entry.unheld && !replayPieces(entry)) {
        // The document maps another file since (it was saved): the bytes
        // that leave are read from it, the ones that return from the buffers
        // the entry holds.
        const auto returningBytes = heldBytes(*entry.pieces, undo);
        // The file under the buffers lost bytes on disk: nothing is changed.
        if (returningBytes.size() != returningSize) return false;
        replayEntryBytes(doc_.pieceTable->snapshot().bytes({at, at + leavingSize}), returningBytes,
                         at, progress);
        return true;
    }
    std::optional<uint8_t> lastRemoved;
    if (leavingSize > 0)
        lastRemoved = entry.unheld ? doc_.pieceTable->snapshot().byte(at + leavingSize - 1)
                                   : std::optional(leaving.back());
    std::optional<PieceTable::EditResult> deletion;
    std::optional<PieceTable::EditResult> insertion;
    if (const auto* pieces = replayPieces(entry)) {
        if (leavingSize > 0) deletion = doc_.pieceTable->deleteRange({at, at + leavingSize});
        // The returning bytes are put back from where they still lie.
        const auto& returningPieces = undo ? pieces->removed : pieces->inserted;
        const auto& leavingStarts = undo ? pieces->insertedLineStarts : pieces->removedLineStarts;
        const auto& returningStarts = undo ? pieces->removedLineStarts : pieces->insertedLineStarts;
        if (returningSize > 0) insertion = doc_.pieceTable->insertPieces(returningPieces, at);
        doc_.propagateEdit(deletion, insertion, {}, static_cast<int64_t>(leavingStarts.size()),
                           false, lastRemoved, progress, &returningStarts);
        return true;
    }
    replayEntryBytes(leaving, returning, at, progress);
    return true;
}

void DocumentHistory::replayEntryBytes(std::span<const uint8_t> leaving,
                                       std::span<const uint8_t> returning, uint64_t at,
                                       const Progress& progress) {
    std::optional<PieceTable::EditResult> deletion;
    std::optional<PieceTable::EditResult> insertion;
    if (!leaving.empty()) deletion = doc_.pieceTable->deleteRange({at, at + leaving.size()});
    if (!returning.empty()) insertion = doc_.pieceTable->insert(returning, at);
    doc_.propagateEdit(deletion, insertion, leaving, 0, true, std::nullopt, progress);
}

std::vector<uint8_t> DocumentHistory::heldBytes(const storage::UndoEntryPieces& pieces, bool undo) {
    const auto& returning = undo ? pieces.removed : pieces.inserted;
    storage::PieceTable source(pieces.heldOriginal, pieces.heldAppend);
    if (const uint64_t length = source.totalLength(); length > 0) source.deleteRange({0, length});
    if (!returning.empty()) source.insertPieces(returning, 0);
    const storage::PieceTableSnapshot text = source.snapshot();
    return text.bytes({0, text.totalLength});
}

bool DocumentHistory::applyBulkLineEdits(const std::vector<UndoEntry>& subEdits, bool undo,
                                         const Progress& progress) {
    // Sub-edits are stored highest offset first; sites go lowest first.
    std::vector<PieceTable::BulkEditSite> sites;
    sites.reserve(subEdits.size());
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
    for (size_t i = 0; i + 1 < sites.size(); ++i) {
        if (sites[i].range.upper > sites[i + 1].range.lower) return false;
    }
    if (!sites.empty() && sites.back().range.upper > doc_.pieceTable->totalLength()) return false;

    const LineIndexSnapshot pre = doc_.preBulkSnapshot(sites.size(), progress);
    const auto lines = doc_.siteLines(sites, pre).value_or(std::vector<int64_t>{});
    const uint8_t t = doc_.terminatorByte();
    std::vector<int64_t> removedTerminators;
    removedTerminators.reserve(sites.size());
    for (auto it = subEdits.rbegin(); it != subEdits.rend(); ++it) {
        removedTerminators.push_back(countByte(undo ? it->insertedBytes : it->originalBytes, t));
    }
    const auto pieceSnapshot = doc_.pieceTable->snapshot();
    auto result = doc_.pieceTable->applyBulkEdit(sites);
    const bool all = result.sitesApplied == static_cast<int64_t>(sites.size());
    auto edits = doc_.bulkLineEdits(lines, sites, removedTerminators,
                                    all ? std::nullopt : std::optional(result.siteApplied), pre,
                                    pieceSnapshot);
    doc_.restartIndex(progress);
    moveAnchorsThroughSites(*doc_.anchors_, sites, all ? nullptr : &result.siteApplied);
    doc_.publishBulkLineEdits(edits);
    doc_.events_.notify(&DocumentEvents::onBulkEditApplied);
    return true;
}

std::optional<Selection> DocumentHistory::undoOrRedo(bool undo, const Progress& progress) {
    if (doc_.modeIsReadOnly) return std::nullopt;
    if (doc_.isSaveInProgress_) {
        doc_.events_.notify(&DocumentEvents::onEditBlockedDuringSave);
        return std::nullopt;
    }
    const UndoEntry* moved = undo ? doc_.undoStore_->undo() : doc_.undoStore_->redo();
    if (!moved) return std::nullopt;
    // The entry stays where the store put it unless a failed bulk pass
    // moves it back, after which it is not read again.
    const UndoEntry& entry = *moved;
    // A refused replay puts the entry back where it was and says why.
    const auto refuseReplay = [&] {
        if (undo) {
            doc_.undoStore_->returnRedoTopToUndo();
        } else {
            doc_.undoStore_->returnUndoTopToRedo();
        }
        doc_.events_.notify(
            &DocumentEvents::onReplayRefused,
            undo ? TavrinDocument::kUndoRefusedMessage : TavrinDocument::kRedoRefusedMessage);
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
        static const std::vector<UndoEntry> kNone;
        const auto& subs = entry.batchSubEdits ? *entry.batchSubEdits : kNone;
        if (subs.size() >= TavrinDocument::kBulkUndoThreshold) {
            if (!applyBulkLineEdits(subs, undo, progress)) {
                refuseReplay();
                return std::nullopt;
            }
        } else if (undo) {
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

Selection DocumentHistory::finishReplay(const UndoEntry& entry, bool undo) {
    ++doc_.localEditGeneration_;

    const auto& lines = undo ? entry.bookmarkLinesBefore : entry.bookmarkLinesAfter;
    const auto& notes = undo ? entry.bookmarkNotesBefore : entry.bookmarkNotesAfter;
    if (lines) {
        if (notes) {
            doc_.bookmarkStore_->replace(*lines, *notes, true);
        } else {
            doc_.bookmarkStore_->setLines(*lines, true);
        }
    }
    doc_.events_.notify(&DocumentEvents::onReplayApplied);
    return undo ? entry.cursorBefore : entry.cursorAfter;
}

std::optional<Selection> DocumentHistory::undoBatch(Progress progress) {
    TAVRIN_ASSERT_MAIN_THREAD();
    return undoOrRedo(true, doc_.indexProgress(std::move(progress)));
}

std::optional<Selection> DocumentHistory::redoBatch(Progress progress) {
    TAVRIN_ASSERT_MAIN_THREAD();
    return undoOrRedo(false, doc_.indexProgress(std::move(progress)));
}

bool DocumentHistory::recordBookmarksOnLastUndo(std::string_view description,
                                                const TavrinDocument::BookmarkState& before,
                                                const TavrinDocument::BookmarkState& after) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (doc_.undoStore_->undoStack.empty()) return false;
    UndoEntry& top = doc_.undoStore_->undoStack.back();
    if (top.description != description) return false;
    top.bookmarkLinesBefore = before.lines;
    top.bookmarkNotesBefore = before.notes;
    top.bookmarkLinesAfter = after.lines;
    top.bookmarkNotesAfter = after.notes;
    return true;
}

ReplayResult DocumentHistory::replayRecoveredEdits(const std::vector<UndoEntry>& edits) {
    TAVRIN_ASSERT_MAIN_THREAD();
    const auto total = static_cast<int64_t>(edits.size());
    if (doc_.modeIsReadOnly || doc_.isSaveInProgress_) return {0, 0, total};
    doc_.isReplayingRecovery = true;
    int64_t applied = 0;
    for (const auto& edit : edits) {
        const uint64_t removedEnd = edit.docOffsetAtEdit + edit.originalBytes.size();
        auto snapshot = doc_.pieceTable->snapshot();
        if (snapshot.totalLength < removedEnd) break;
        if (!edit.originalBytes.empty() &&
            snapshot.bytes({edit.docOffsetAtEdit, removedEnd}) != edit.originalBytes) {
            break;
        }
        doc_.applyEdit({edit.docOffsetAtEdit, removedEnd}, edit.insertedBytes, edit.cursorBefore,
                       std::nullopt, [](const LineIndexSnapshot&) {});
        if (doc_.pieceTable->version() == snapshot.version) break;
        ++applied;
    }
    if (doc_.recoveryReplayNeedsRebuild) {
        doc_.recoveryReplayNeedsRebuild = false;
        doc_.lineIndex->restart(doc_.indexProgress({}));
    }
    doc_.isReplayingRecovery = false;
    return {applied, total - applied, 0};
}

void DocumentHistory::beginUndoBatch(std::string description, Selection cursorBefore) {
    TAVRIN_ASSERT_MAIN_THREAD();
    doc_.undoStore_->beginBatch(std::move(description), cursorBefore);
}

bool DocumentHistory::endUndoBatch(Selection cursorAfter) {
    TAVRIN_ASSERT_MAIN_THREAD();
    return doc_.undoStore_->endBatch(cursorAfter);
}

void DocumentHistory::beginTypedStep(uint64_t typist) {
    TAVRIN_ASSERT_MAIN_THREAD();
    doc_.undoStore_->typingStepOf = typist;
}

void DocumentHistory::endTypedStep() {
    TAVRIN_ASSERT_MAIN_THREAD();
    doc_.undoStore_->typingStepOf.reset();
}

void DocumentHistory::breakTypingRun() {
    TAVRIN_ASSERT_MAIN_THREAD();
    doc_.undoStore_->breakTypingRun();
}

int64_t DocumentHistory::prepareOperationUndoCap() {
    TAVRIN_ASSERT_MAIN_THREAD();
    doc_.undoStore_->activeOperationCapBytes = doc_.undoStore_->currentCapBytes();
    return doc_.undoStore_->activeOperationCapBytes;
}

void DocumentHistory::setUndoMemoryProvider(
    std::shared_ptr<const storage::AvailableMemoryProvider> provider) {
    TAVRIN_ASSERT_MAIN_THREAD();
    doc_.undoStore_->memoryProvider = std::move(provider);
}

bool DocumentHistory::replayCompactSites(const storage::CompactSites& sites,
                                         const Progress& progress) {
    if (!sites.isWellFormed()) return false;
    if (!sites.empty() && sites.range(sites.size() - 1).upper > doc_.pieceTable->totalLength())
        return false;
    TavrinDocument::PreparedCompactEdits prepared;
    TavrinDocument::prepareCompactPass(doc_.compactEditBase(progress), sites, prepared);
    // The replayed sites, for the anchors (held by the caller meanwhile).
    prepared.sites = std::shared_ptr<const storage::CompactSites>(
        std::shared_ptr<const storage::CompactSites>(), &sites);
    return commitCompactReplayPass(prepared, progress);
}

bool DocumentHistory::commitCompactReplayPass(TavrinDocument::PreparedCompactEdits& prepared,
                                              const Progress& progress) {
    if (!doc_.commitCompactPass(prepared, false, progress)) return false;
    if (doc_.compactionScheduler) doc_.compactionScheduler->rearmIdleTimer();
    const auto& result = prepared.table.result;
    if (prepared.sites && result.sitesApplied > 0)
        moveAnchorsThroughSites(*doc_.anchors_, *prepared.sites,
                                result.sitesApplied == static_cast<int64_t>(prepared.sites->size())
                                    ? nullptr
                                    : &result.siteApplied);
    doc_.publishBulkLineEdits(prepared.edits);
    doc_.events_.notify(&DocumentEvents::onBulkEditApplied);
    const size_t reportBytes = prepared.edits.capacity() * sizeof(BulkLineEdit);
    releaseInBackground(std::move(prepared.edits), reportBytes);
    const size_t shiftBytes = prepared.shifts.capacity() * sizeof(prepared.shifts[0]);
    releaseInBackground(std::move(prepared.shifts), shiftBytes);
    return true;
}

size_t DocumentHistory::compactReplaySites(bool undo) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    const auto& stack = undo ? doc_.undoStore_->undoStack : doc_.undoStore_->redoStack;
    if (stack.empty() || !stack.back().compactSites) return 0;
    return stack.back().compactSites->size();
}

std::optional<TavrinDocument::CompactReplay> DocumentHistory::compactReplayBase(bool undo,
                                                                                Progress progress) {
    TAVRIN_ASSERT_MAIN_THREAD();
    const auto& stack = undo ? doc_.undoStore_->undoStack : doc_.undoStore_->redoStack;
    if (stack.empty() || !stack.back().compactSites) return std::nullopt;
    TavrinDocument::CompactReplay replay;
    replay.undo = undo;
    replay.entrySites = stack.back().compactSites;
    replay.base = doc_.compactEditBase(doc_.indexProgress(std::move(progress)));
    return replay;
}

void DocumentHistory::prepareCompactReplay(TavrinDocument::CompactReplay& replay) {
    if (!replay.entrySites) return;
    // Undo replays the inverse: the entry's inserted bytes out, its removed
    // bytes back in.
    std::optional<storage::CompactSites> inverse;
    if (replay.undo) inverse = replay.entrySites->inverse();
    const storage::CompactSites& sites = inverse ? *inverse : *replay.entrySites;
    if (!sites.isWellFormed()) return;
    if (!sites.empty() && sites.range(sites.size() - 1).upper > replay.base.pieces.totalLength)
        return;
    TavrinDocument::prepareCompactPass(replay.base, sites, replay.edits);
    // The replayed sites, for the anchors the commit moves.
    replay.edits.sites = inverse
                             ? std::make_shared<const storage::CompactSites>(std::move(*inverse))
                             : replay.entrySites;
    replay.prepared = true;
    // As for the edit itself: the index's shifted starts are written out
    // here, for the commit to swap in.
    TavrinDocument::prepareLineShifts(replay.base, replay.edits);
}

TavrinDocument::ReplayOutcome DocumentHistory::commitCompactReplay(
    TavrinDocument::CompactReplay replay, Progress progress) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // The replay holds the base's piece list, which the commit replaces:
    // often its last hold, and millions of pieces take tens of milliseconds
    // to free. It goes to the background with an unused new list.
    const auto release = [&] {
        const size_t pieces = replay.base.pieces.pieceCount() +
                              (replay.edits.table.list ? replay.edits.table.list->pieceCount() : 0);
        releaseInBackground(std::move(replay),
                            pieces * (sizeof(storage::Piece) + sizeof(uint64_t)));
    };
    TavrinDocument::ReplayOutcome outcome;
    if (doc_.modeIsReadOnly || doc_.isSaveInProgress_) {
        if (doc_.isSaveInProgress_) doc_.events_.notify(&DocumentEvents::onEditBlockedDuringSave);
        outcome.status =
            doc_.modeIsReadOnly ? EditStatus::refusedReadOnly : EditStatus::refusedWhileSaving;
        release();
        return outcome;
    }
    const auto& stack = replay.undo ? doc_.undoStore_->undoStack : doc_.undoStore_->redoStack;
    const bool onTop = !stack.empty() && stack.back().compactSites == replay.entrySites;
    if (doc_.isTornDown_ || !onTop || doc_.pieceTable->version() != replay.base.pieces.version) {
        outcome.status = EditStatus::refusedDocumentChanged;
        release();
        return outcome;
    }
    const UndoEntry* moved = replay.undo ? doc_.undoStore_->undo() : doc_.undoStore_->redo();
    if (!moved) {
        outcome.status = EditStatus::refusedDocumentChanged;
        release();
        return outcome;
    }
    if (!replay.prepared ||
        !commitCompactReplayPass(replay.edits, doc_.indexProgress(std::move(progress)))) {
        // As the replay on the main thread: the entry goes back and says why.
        if (replay.undo) {
            doc_.undoStore_->returnRedoTopToUndo();
        } else {
            doc_.undoStore_->returnUndoTopToRedo();
        }
        doc_.events_.notify(&DocumentEvents::onReplayRefused,
                            replay.undo ? TavrinDocument::kUndoRefusedMessage
                                        : TavrinDocument::kRedoRefusedMessage);
        release();
        return outcome;
    }
    outcome.selection = finishReplay(*moved, replay.undo);
    release();
    return outcome;
}

bool DocumentHistory::replayWholeText(const storage::UndoEntry& entry, bool undo,
                                      const Progress& progress) {
    const storage::WholeTextSwap& swap = *entry.wholeText;
    const auto& leaving = undo ? swap.after : swap.before;
    const auto& returning = undo ? swap.before : swap.after;
    if (doc_.pieceTable->totalLength() != storage::WholeTextSwap::length(leaving)) return false;
    if (swap.original == doc_.pieceTable->originalBuffer &&
        swap.append == doc_.pieceTable->appendBuffer) {
        doc_.swapWholeText(returning, progress);
    } else {
        // The document maps another file since (it was saved): the text comes
        // back as a copy in the current append buffer, read from the buffers
        // the step holds.
        storage::PieceTable source(swap.original, swap.append);
        if (const uint64_t length = source.totalLength(); length > 0)
            source.deleteRange({0, length});
        if (!returning.empty()) source.insertPieces(returning, 0);
        const storage::PieceTableSnapshot text = source.snapshot();
        const auto& buffer = doc_.pieceTable->appendBuffer;
        buffer->keepChunksInScratchFile();
        uint64_t copied = 0;
        const storage::ByteRange stored = buffer->appendFilledBy(
            static_cast<size_t>(text.totalLength), [&](uint8_t* into, size_t size) {
                const size_t got = text.copyBytes({copied, copied + size}, into);
                copied += got;
                return got;
            });
        if (stored.count() != text.totalLength) return false;
        std::vector<storage::Piece> pieces;
        if (!stored.isEmpty())
            pieces.push_back({storage::PieceSource::append, stored.lower, stored.count()});
        doc_.swapWholeText(pieces, progress);
    }
    doc_.anchors_->wholeTextReplaced(doc_.pieceTable->totalLength());
    doc_.events_.notify(&DocumentEvents::onBulkEditApplied);
    return true;
}

const storage::UndoStore& DocumentHistory::store() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return *doc_.undoStore_;
}

bool DocumentHistory::canUndo() const {
    return nextUndoStep() != nullptr;
}

bool DocumentHistory::canRedo() const {
    return nextRedoStep() != nullptr;
}

const storage::UndoEntry* DocumentHistory::nextUndoStep() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return doc_.undoStore_->undoStack.empty() ? nullptr : &doc_.undoStore_->undoStack.back();
}

const storage::UndoEntry* DocumentHistory::nextRedoStep() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return doc_.undoStore_->redoStack.empty() ? nullptr : &doc_.undoStore_->redoStack.back();
}

std::string DocumentHistory::nextUndoName() const {
    const storage::UndoEntry* step = nextUndoStep();
    return step ? step->description : std::string();
}

std::string DocumentHistory::nextRedoName() const {
    const storage::UndoEntry* step = nextRedoStep();
    return step ? step->description : std::string();
}

}  // namespace tavrin::document
