// Replacements prepared on a worker: the bytes an edit removes and inserts,
// read and scanned off the main thread, for TavrinDocument::applyPreparedEdit.

#include "document/PreparedEdit.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <tuple>

#include "storage/HugePages.h"
#include "storage/TerminatorScanner.h"

namespace tavrin::document {

using storage::ByteRange;

namespace {

// A fresh vector of `count` bytes, its pages faulted in by several threads
// before `fill` fills it in parts (see storage::fillInParts): filling
// hundreds of megabytes on one thread mostly waits on the fresh pages.
// Returns the vector and how many bytes from its start were filled.
template <typename Fill>
std::pair<std::vector<uint8_t>, size_t> filledVector(size_t count, Fill&& fill) {
    std::vector<uint8_t> bytes;
    if (count == 0) return {std::move(bytes), 0};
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
    const auto parts = static_cast<size_t>((count + kPartBytes - 1) / kPartBytes);
    std::vector<std::vector<uint64_t>> starts(parts);
    std::mutex lock;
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
        if (snapshot.copyBytes({edit.range.lower + from, edit.range.lower + to}, buffer.get()) <
            size) {
            complete = false;
        } else {
            starts[part] = storage::terminatorStarts(buffer.get(), size, terminator);
            for (auto& start : starts[part]) start += from;
        }
        std::lock_guard hold(lock);
        spare.push_back(std::move(buffer));
    });
    const auto last = count > 0 ? snapshot.byte(edit.range.upper - 1) : std::nullopt;
    if (!complete || (count > 0 && !last)) {
        edit.removedPieces.clear();
        return false;
    }
    size_t total = 0;
    for (const auto& part : starts) total += part.size();
    edit.removedLineStarts.reserve(total);
    for (auto& part : starts) {
        edit.removedLineStarts.insert(edit.removedLineStarts.end(), part.begin(), part.end());
        std::vector<uint64_t>().swap(part);
    }
    edit.removedTerminators = static_cast<int64_t>(edit.removedLineStarts.size());
    edit.lastRemovedByte = last;
    edit.hasRemovedPieces = true;
    edit.unheld = true;
    return true;
}

}  // namespace

PreparedEdit PreparedEdit::make(const storage::PieceTableSnapshot& snapshot, uint64_t generation,
                                ByteRange range, std::string replacement, uint64_t unheldFrom) {
    PreparedEdit edit;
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
    std::fill(edit.removedBytes.begin() + static_cast<ptrdiff_t>(got), edit.removedBytes.end(),
              uint8_t{0});
    edit.removedLineStarts =
        storage::terminatorStarts(edit.removedBytes.data(), removed, terminator);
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
    if (!edit.hasRemovedPieces) {
        edit.removedPieces.clear();
        edit.removedLineStarts = {};
    }
    edit.insertedBytes =
        filledVector(replacement.size(), [&](uint8_t* data, size_t from, size_t to) {
            std::memcpy(data + from, replacement.data() + from, to - from);
            return to - from;
        }).first;
    edit.insert = storage::PreparedInsert::make(std::move(replacement), terminator);
    return edit;
}

size_t PreparedEdit::heldBytes() const {
    return removedBytes.capacity() + insertedBytes.capacity() + insert.bytes.capacity() +
           (insert.relativeLineStarts.capacity() + removedLineStarts.capacity()) *
               sizeof(uint64_t) +
           removedPieces.capacity() * sizeof(storage::Piece);
}

}  // namespace tavrin::document
