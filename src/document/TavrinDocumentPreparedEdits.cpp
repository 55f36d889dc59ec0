// Replacements prepared on a worker and spliced on the main thread.

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <tuple>

#include "document/TavrinDocument.h"
#include "platform/ThreadChecks.h"
#include "storage/HugePages.h"
#include "storage/TerminatorScanner.h"

namespace tavrin::document {

namespace {

// A fresh vector of `count` bytes, its pages faulted in by several threads
// before `fill` fills it in parts (see storage::fillInParts): filling
// hundreds of megabytes on one thread mostly waits on the fresh pages.
// Returns the vector and how many bytes from its start were filled.
template <typename Fill>
std::pair<std::vector<uint8_t>, size_t> filledVector(size_t count, Fill&& fill) {
    std::vector<uint8_t> bytes;
    // Nothing to reserve or fault in, so the caller gets an empty vector and a count of 0, which
    // equals the requested count and still reads as complete.
    if (count == 0) return {std::move(bytes), 0};
    // The order matters: reserving leaves the pages untouched, so the huge page advice can come
    // before the first write and populatePages can fault them in from several threads. The resize
    // then fits the reserved capacity, so it zeroes the bytes in place and the populated pages are
    // the ones that get filled.
    bytes.reserve(count);
    storage::adviseHugePages(bytes.data(), count);
    storage::populatePages(bytes.data(), count);
    bytes.resize(count);
    const size_t filled = storage::fillInParts(bytes.data(), count, fill);
    return {std::move(bytes), filled};
}

// The removed range's pieces and line starts for an edit that keeps no
// copy of its bytes: the range is read in parts on several threads into a
// few reused buffers and scanned for terminators. False when the range lies
// in too many pieces or a read came short (the edit then copies).
bool prepareUnheld(PreparedEdit& edit, const storage::PieceTableSnapshot& snapshot,
                   uint8_t terminator) {
    bool fits = true;
    // The limit is tested before each push, so the list never grows past kMaxUndoPieces. Each part
    // is stored as source buffer, offset in that buffer and byte count.
    snapshot.list->forEachPart(edit.range.lower, edit.range.upper,
                               [&](const storage::Piece& piece, uint64_t at, uint64_t count) {
                                   if (edit.removedPieces.size() >= PreparedEdit::kMaxUndoPieces) {
                                       fits = false;
                                       return false;
                                   }
                                   edit.removedPieces.push_back({piece.source, at, count});
                                   return true;
                               });
    if (!fits) {
        edit.removedPieces.clear();
        return false;
    }
    constexpr size_t kPartBytes = 1 << 20;
    const uint64_t count = edit.range.count();
    // Rounds up, so a shorter last part is counted too: 2,500,000 bytes give 3 parts, the last
    // running from 2,097,152 to 2,500,000. An empty range gives 0 parts.
    const auto parts = static_cast<size_t>((count + kPartBytes - 1) / kPartBytes);
    // One slot per part lets the workers store their results without the lock, and joining the
    // slots in part order keeps the starts ascending whichever part finishes first.
    std::vector<std::vector<uint64_t>> starts(parts);
    std::mutex lock;
    // Buffers handed back by finished parts. A new one is allocated only when none is spare, so
    // their number follows the parts running at once and not the size of the range.
    std::vector<std::unique_ptr<uint8_t[]>> spare;
    std::atomic<bool> complete{true};
    storage::forEachPartInParallel(parts, [&](size_t part) {
        std::unique_ptr<uint8_t[]> buffer;
        {
            std::lock_guard hold(lock);
            if (!spare.empty()) {
                buffer = std::move(spare.back());
                spare.pop_back();
            }
        }
        if (!buffer) buffer = std::make_unique_for_overwrite<uint8_t[]>(kPartBytes);
        const uint64_t from = part * kPartBytes;
        const uint64_t to = std::min<uint64_t>(count, from + kPartBytes);
        const auto size = static_cast<size_t>(to - from);
        // A short read only marks the whole attempt as failed. The other parts still run, and the
        // flag is looked at once they are done.
        if (snapshot.copyBytes({edit.range.lower + from, edit.range.lower + to}, buffer.get()) <
            size) {
            complete = false;
        } else {
            starts[part] = storage::terminatorStarts(buffer.get(), size, terminator);
            // The scanner counts from the start of the buffer, so the part's offset is added to
            // make the start relative to the removed range: 10 in the third part becomes
            // 2,097,162.
            for (auto& start : starts[part]) start += from;
        }
        std::lock_guard hold(lock);
        spare.push_back(std::move(buffer));
    });
    // Read separately, because the part buffers are reused and none of them is sure to hold the
    // end of the range. An empty range has no last byte, which is not a failure.
    const auto last = count > 0 ? snapshot.byte(edit.range.upper - 1) : std::nullopt;
    if (!complete || (count > 0 && !last)) {
        // The caller goes on with the same edit on the copying path, which appends to this list
        // again. Pieces left here would then be listed twice.
        edit.removedPieces.clear();
        return false;
    }
    size_t total = 0;
    for (const auto& part : starts) total += part.size();
    edit.removedLineStarts.reserve(total);
    for (auto& part : starts) {
        edit.removedLineStarts.insert(edit.removedLineStarts.end(), part.begin(), part.end());
        // Swapping with an empty vector frees each part's memory as soon as it is joined, so the
        // starts are not all held twice at the end.
        std::vector<uint64_t>().swap(part);
    }
    edit.removedTerminators = static_cast<int64_t>(edit.removedLineStarts.size());
    edit.lastRemovedByte = last;
    edit.hasRemovedPieces = true;
    edit.unheld = true;
    return true;
}

}  // namespace

// Builds all that applyPreparedEdit needs from a snapshot, without touching the live document.
// Version and generation are recorded so that the splice can tell whether the text has changed
// since. Large edits try to keep only pieces; the others, and those prepareUnheld turns down,
// carry copies of the removed and inserted bytes.
PreparedEdit PreparedEdit::make(const storage::PieceTableSnapshot& snapshot, uint64_t generation,
                                ByteRange range, std::string replacement, uint64_t unheldFrom) {
    PreparedEdit edit;
    // The upper end is clamped first and the lower end to it, so the range is never inverted. In a
    // text of 100 bytes, 90..150 becomes 90..100 and 120..150 becomes the empty range 100..100.
    const uint64_t upper = std::min(range.upper, snapshot.totalLength);
    edit.range = {std::min(range.lower, upper), upper};
    edit.version = snapshot.version;
    edit.generation = generation;
    const uint8_t terminator =
        snapshot.originalBuffer && snapshot.originalBuffer->lineEnding == storage::LineEnding::cr
            ? 0x0D
            : 0x0A;
    const auto removed = static_cast<size_t>(edit.range.count());
    edit.originalBuffer = snapshot.originalBuffer;
    edit.appendBuffer = snapshot.appendBuffer;
    // The limit itself still copies: with unheldFrom at 1000, removing 600 and inserting 400 bytes
    // is held, one byte more is not. The replacement is moved only after prepareUnheld succeeds,
    // so the copying path below still finds it intact.
    if (removed + replacement.size() > unheldFrom && snapshot.list &&
        prepareUnheld(edit, snapshot, terminator)) {
        edit.insert = storage::PreparedInsert::make(std::move(replacement), terminator);
        return edit;
    }
    // Where a read came short (bytes the file lost on disk): the bytes from
    // there on stay zero and the pieces are not kept.
    size_t got = 0;
    std::tie(edit.removedBytes,
             got) = filledVector(removed, [&](uint8_t* data, size_t from, size_t to) {
        return snapshot.copyBytes({edit.range.lower + from, edit.range.lower + to}, data + from);
    });
    const bool complete = got == removed;
    // Parts are filled independently, so one after the gap may have written real bytes. They are
    // zeroed as well, leaving one unbroken run of valid bytes up to `got`.
    std::fill(edit.removedBytes.begin() + static_cast<ptrdiff_t>(got), edit.removedBytes.end(),
              uint8_t{0});
    edit.removedLineStarts =
        storage::terminatorStarts(edit.removedBytes.data(), removed, terminator);
    // Counted before the line starts may be dropped below, since the splice needs the number even
    // when the edit keeps no pieces.
    edit.removedTerminators = static_cast<int64_t>(edit.removedLineStarts.size());
    if (removed > 0) edit.lastRemovedByte = edit.removedBytes.back();
    // Bytes the file lost on disk are not in the pieces any more.
    edit.hasRemovedPieces = complete;
    if (complete && snapshot.list) {
        snapshot.list->forEachPart(edit.range.lower, edit.range.upper,
                                   [&](const storage::Piece& piece, uint64_t at, uint64_t count) {
                                       if (edit.removedPieces.size() >= kMaxUndoPieces) {
                                           edit.hasRemovedPieces = false;
                                           return false;
                                       }
                                       edit.removedPieces.push_back({piece.source, at, count});
                                       return true;
                                   });
    }
    // A list cut off by the piece limit would describe only part of the range, so it is dropped
    // whole. Undo then has the copied bytes to work from.
    if (!edit.hasRemovedPieces) {
        edit.removedPieces.clear();
        edit.removedLineStarts = {};
    }
    // This copy goes into the undo entry, while the string itself becomes the insert. It has to be
    // taken before the string is moved away below.
    edit.insertedBytes =
        filledVector(replacement.size(), [&](uint8_t* data, size_t from, size_t to) {
            std::memcpy(data + from, replacement.data() + from, to - from);
            return to - from;
        }).first;
    edit.insert = storage::PreparedInsert::make(std::move(replacement), terminator);
    return edit;
}

// Sums capacities and not sizes, as reserved memory is occupied too. The original and append
// buffers the edit refers to are shared and not counted.
size_t PreparedEdit::heldBytes() const {
    return removedBytes.capacity() + insertedBytes.capacity() + insert.bytes.capacity() +
           (insert.relativeLineStarts.capacity() + removedLineStarts.capacity()) *
               sizeof(uint64_t) +
           removedPieces.capacity() * sizeof(storage::Piece);
}

// Splices a prepared edit on the main thread and records its undo step. Applying moves the vectors
// out of `edit`, so it can be used once; a refusal returns before any of them is touched.
EditOutcome TavrinDocument::applyPreparedEdit(PreparedEdit& edit, Selection cursorBefore,
                                              Progress progress) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (auto refused = refusedEdit(cursorBefore)) return *refused;
    // Both values are needed: a reload builds a new piece table, whose version could happen to
    // match the recorded one, but it also advances localEditGeneration_.
    if (pieceTable->version() != edit.version || localEditGeneration_ != edit.generation)
        return EditOutcome{cursorBefore.head, 0, true, false, EditStatus::refusedDocumentChanged};
    progress = indexProgress(std::move(progress));
    bool tooLarge = false;
    setUndoCap(std::nullopt, tooLarge);

    const ByteRange range = edit.range;
    const bool inserted = !edit.insert.bytes.empty();
    const uint64_t insertedCount = edit.insert.bytes.size();
    std::optional<storage::PieceTable::EditResult> deletion;
    std::optional<storage::PieceTable::EditResult> insertion;
    // Deleting first keeps range.lower valid as the insertion point; inserting first would shift
    // the bytes to be removed.
    if (!range.isEmpty()) deletion = pieceTable->deleteRange(range);
    if (inserted) insertion = pieceTable->insertPrepared(edit.insert, range.lower);
    // The removed bytes have left the table by now, so their terminator count and last byte come
    // from the preparation. The inserted line starts are passed by pointer and must not be moved
    // into the undo entry before this call.
    propagateEdit(deletion, insertion, {}, edit.removedTerminators, false, edit.lastRemovedByte,
                  progress, &edit.insert.relativeLineStarts);
    ++localEditGeneration_;

    const uint64_t caret = insertion  ? insertion->cursorByteOffset
                           : deletion ? deletion->cursorByteOffset
                                      : range.lower;
    const int64_t net =
        (deletion ? deletion->netByteDelta : 0) + (insertion ? insertion->netByteDelta : 0);

    storage::UndoEntry entry;
    entry.docOffsetAtEdit = range.lower;
    const bool removed = !range.isEmpty();
    // For an unheld edit both vectors are empty, and the entry gets the two byte counts through
    // `unheld` further down.
    entry.insertedBytes = std::move(edit.insertedBytes);
    entry.originalBytes = std::move(edit.removedBytes);
    entry.cursorBefore = cursorBefore;
    entry.cursorAfter = {caret, caret};
    if (edit.hasRemovedPieces) {
        // The bytes stay where they are (the removed ones in the snapshot's
        // buffers, the inserted ones adopted by the append buffer): undo and
        // redo put these pieces back.
        auto pieces = std::make_shared<storage::UndoEntryPieces>();
        pieces->original = edit.originalBuffer;
        pieces->append = edit.appendBuffer;
        pieces->removed = std::move(edit.removedPieces);
        pieces->removedLineStarts = std::move(edit.removedLineStarts);
        if (inserted) {
            pieces->inserted.push_back({storage::PieceSource::append, edit.insert.stored.lower,
                                        edit.insert.stored.count()});
        }
        pieces->insertedLineStarts = std::move(edit.insert.relativeLineStarts);
        if (edit.unheld) {
            // The pieces are the only copy of the bytes the entry has.
            entry.unheld = storage::UndoEntry::UnheldBytes{range.count(), insertedCount};
            pieces->heldOriginal = pieceTable->originalBuffer;
            pieces->heldAppend = pieceTable->appendBuffer;
        }
        entry.pieces = std::move(pieces);
    }
    entry.description = inserted && removed ? "Replace"
                        : inserted          ? "Insert"
                        : removed           ? "Delete"
                                            : "No-op";
    const bool undoable = undoStore_->record(std::move(entry));
    if (compactionScheduler) compactionScheduler->rearmIdleTimer();
    return {caret, net, undoable, true, EditStatus::applied};
}

}  // namespace tavrin::document

namespace tavrin::document {

// Makes the whole text a list of pieces whose bytes already lie in the append buffer, so no text
// is copied. The undo step keeps the piece lists from before and after the swap.
EditOutcome TavrinDocument::replaceTextWithStored(std::vector<storage::Piece> pieces,
                                                  uint64_t baseVersion,
                                                  const std::string& description,
                                                  Selection cursorBefore, Progress progress) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (auto refused = refusedEdit(cursorBefore)) return *refused;
    if (pieceTable->version() != baseVersion)
        return EditOutcome{cursorBefore.head, 0, true, false, EditStatus::refusedDocumentChanged};
    // Every piece is checked before anything changes, so a refusal leaves the text as it was. With
    // 500 bytes in the append buffer, a piece at 480 of length 20 passes and one of length 21 does
    // not.
    for (const storage::Piece& piece : pieces) {
        // Only bytes of this document's append buffer can stand in the text.
        if (piece.source != storage::PieceSource::append ||
            piece.offset + piece.length > pieceTable->appendBuffer->count())
            return EditOutcome{cursorBefore.head, 0, true, false,
                               EditStatus::refusedDocumentChanged};
    }
    progress = indexProgress(std::move(progress));
    // Taken before the swap, as it supplies both the piece list for undo and the old length for
    // the net change.
    const storage::PieceTableSnapshot before = pieceTable->snapshot();
    auto swap = std::make_shared<storage::WholeTextSwap>();
    swap->original = pieceTable->originalBuffer;
    swap->append = pieceTable->appendBuffer;
    swap->before = before.pieces();
    swap->after = std::move(pieces);
    swapWholeText(swap->after, progress);
    ++localEditGeneration_;

    const uint64_t length = pieceTable->totalLength();
    // The old caret may lie past the new end: a head of 900 in a text now 300 bytes long becomes
    // 300.
    const uint64_t caret = std::min(cursorBefore.head, length);
    storage::UndoEntry entry;
    entry.cursorBefore = cursorBefore;
    entry.cursorAfter = {caret, caret};
    entry.description = description;
    entry.wholeText = std::move(swap);
    const bool undoable = undoStore_->record(std::move(entry));
    // The step holds no bytes: the unsaved edits can no longer be patched
    // into the file or journalled.
    undoStore_->savePointInvalidated = true;
    if (compactionScheduler) compactionScheduler->rearmIdleTimer();
    anchors_->wholeTextReplaced(length);
    onBulkEditApplied.notify();
    // Both lengths are made signed before subtracting, so going from 900 to 300 bytes gives -600
    // and does not wrap around.
    return {caret, static_cast<int64_t>(length) - static_cast<int64_t>(before.totalLength),
            undoable, true, EditStatus::applied};
}

// Changes only the table and the line index; the generation, undo step and anchors are left to the
// caller. An empty old text or an empty piece list skips its step.
void TavrinDocument::swapWholeText(std::span<const storage::Piece> pieces,
                                   const Progress& progress) {
    if (const uint64_t length = pieceTable->totalLength(); length > 0)
        pieceTable->deleteRange({0, length});
    if (!pieces.empty()) pieceTable->insertPieces(pieces, 0);
    // The index is restarted after both steps, so it is built from the final text and not from the
    // empty one in between.
    restartIndex(progress);
}

}  // namespace tavrin::document
