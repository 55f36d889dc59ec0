/*
 * Keeps a sequence of pieces in chunks, with running length sums per chunk and per piece, so that
 * an offset is found by two binary searches. splice() builds a new list that shares the untouched
 * chunks with the old one, while spliceInPlace() changes a chunk directly when no other list holds
 * it. Each chunk's `holders` counts the lists containing it and decides between the two. Whatever
 * adds entries must finish with rebuildSums(), since new and shared entries arrive without valid
 * sums for their new place.
 */
#include "storage/PieceList.h"

#include <algorithm>
#include <atomic>

namespace tavrin::storage {

namespace {
std::shared_ptr<const PieceChunk> makeChunk(std::vector<Piece>::iterator first,
                                            std::vector<Piece>::iterator last) {
    auto chunk = std::make_shared<PieceChunk>();
    chunk->pieces.assign(first, last);
    chunk->ends.reserve(chunk->pieces.size());
    uint64_t sum = 0;
    for (const Piece& p : chunk->pieces) {
        sum += p.length;
        // Lengths 3, 5 and 2 give ends 3, 8 and 10.
        chunk->ends.push_back(sum);
    }
    // Counted here, so appendChunks() must not add to it; the list's destructor takes it off
    // again. Relaxed is enough while no other thread can see the chunk.
    chunk->holders.store(1, std::memory_order_relaxed);  // the list being built
    return chunk;
}
}  // namespace

PieceList::~PieceList() {
    // The release pairs with the acquire load in spliceInPlace(): this list's reads of the chunk
    // are finished before another list changes it.
    for (const Entry& e : entries_) e.chunk->holders.fetch_sub(1, std::memory_order_release);
}

void PieceList::shareChunks(std::vector<Entry>& into, std::vector<Entry>::const_iterator first,
                            std::vector<Entry>::const_iterator last) {
    for (auto it = first; it != last; ++it) {
        // Relaxed is enough because the source list holds the chunk throughout, so the count
        // cannot fall to 0 meanwhile. The copied entry still carries the source list's sums.
        it->chunk->holders.fetch_add(1, std::memory_order_relaxed);
        into.push_back(*it);
    }
}

void PieceList::appendChunks(std::vector<Entry>& into, std::vector<Piece>&& pieces) {
    // An empty piece would repeat its predecessor's end and could never be found by offset.
    // Dropping them also means no chunk is created without text.
    std::erase_if(pieces, [](const Piece& p) { return p.length == 0; });
    if (pieces.empty()) return;
    // A chunk may grow to twice kChunkPieces before it is cut, so small edits don't split it again
    // and again. One piece more than that gives two chunks of kChunkPieces and one of a single
    // piece.
    if (pieces.size() <= 2 * kChunkPieces) {
        into.push_back({makeChunk(pieces.begin(), pieces.end()), 0, 0});
        return;
    }
    for (size_t i = 0; i < pieces.size(); i += kChunkPieces) {
        auto last =
            pieces.begin() + static_cast<ptrdiff_t>(std::min(pieces.size(), i + kChunkPieces));
        into.push_back({makeChunk(pieces.begin() + static_cast<ptrdiff_t>(i), last), 0, 0});
    }
}

// Entries before `fromEntry` must already have correct sums, since the totals continue from the
// last of them.
void PieceList::rebuildSums(size_t fromEntry) {
    uint64_t end = fromEntry == 0 ? 0 : entries_[fromEntry - 1].end;
    uint64_t pieceEnd = fromEntry == 0 ? 0 : entries_[fromEntry - 1].pieceEnd;
    for (size_t i = fromEntry; i < entries_.size(); ++i) {
        end += entries_[i].chunk->length();
        pieceEnd += entries_[i].chunk->pieces.size();
        entries_[i].end = end;
        entries_[i].pieceEnd = pieceEnd;
    }
}

std::shared_ptr<const PieceList> PieceList::make(std::vector<Piece> pieces) {
    auto list = std::make_shared<PieceList>();
    appendChunks(list->entries_, std::move(pieces));
    list->rebuildSums(0);
    return list;
}

// An offset on a boundary belongs to what follows it. With chunk ends 10 and 25 and piece ends 4
// and 15 in the second chunk, d = 14 leads to that chunk at relative offset 4, then to its second
// piece, starting at 14. At or past the total length the result is one past the last chunk.
PieceList::Location PieceList::locate(uint64_t d) const {
    // First chunk whose end is greater than d, then the first piece in it
    // whose running end is greater than the chunk-relative offset.
    auto it = std::upper_bound(entries_.begin(), entries_.end(), d,
                               [](uint64_t value, const Entry& e) { return value < e.end; });
    if (it == entries_.end()) return {entries_.size(), 0, totalLength()};
    size_t c = static_cast<size_t>(it - entries_.begin());
    uint64_t chunkStart = c == 0 ? 0 : entries_[c - 1].end;
    const auto& ends = it->chunk->ends;
    auto pit = std::upper_bound(ends.begin(), ends.end(), d - chunkStart);
    size_t local = static_cast<size_t>(pit - ends.begin());
    uint64_t start = chunkStart + (local == 0 ? 0 : ends[local - 1]);
    return {c, local, start};
}

size_t PieceList::pieceIndex(uint64_t d) const {
    if (entries_.empty()) return 0;
    if (d >= totalLength()) return pieceCount();
    Location at = locate(d);
    size_t before = at.chunk == 0 ? 0 : entries_[at.chunk - 1].pieceEnd;
    return before + at.local;
}

std::vector<Piece> PieceList::flatten() const {
    std::vector<Piece> out;
    out.reserve(pieceCount());
    for (const Entry& e : entries_)
        out.insert(out.end(), e.chunk->pieces.begin(), e.chunk->pieces.end());
    return out;
}

std::vector<uint64_t> PieceList::prefixLengths() const {
    std::vector<uint64_t> out;
    out.reserve(pieceCount());
    uint64_t base = 0;
    for (const Entry& e : entries_) {
        // A chunk's ends count from its own start, so the end of the chunk before is added: ends
        // {3, 8} and {2, 6} give 3, 8, 10, 14.
        for (uint64_t end : e.chunk->ends) out.push_back(base + end);
        base = e.end;
    }
    return out;
}

// Replaces lower..<upper by `insert` in a new list and leaves this one as it was. Only the chunks
// at the two edges are taken apart; those between them are dropped whole.
std::shared_ptr<const PieceList> PieceList::splice(uint64_t lower, uint64_t upper,
                                                   std::optional<Piece> insert) const {
    const uint64_t total = totalLength();
    lower = std::min(lower, total);
    // `lower` is clamped first because std::clamp needs its bounds in order. An `upper` below
    // `lower` becomes `lower`, a pure insertion.
    upper = std::clamp(upper, lower, total);
    auto list = std::make_shared<PieceList>();
    if (entries_.empty()) {
        std::vector<Piece> only;
        if (insert) only.push_back(*insert);
        appendChunks(list->entries_, std::move(only));
        list->rebuildSums(0);
        return list;
    }
    // The chunk holding `lower` (the last chunk at the end) and the chunk
    // holding `upper`.
    auto chunkOf = [&](uint64_t d) -> size_t {
        // locate() gives an index past the last chunk here; using the last chunk lets an append
        // join its pieces.
        if (d >= total) return entries_.size() - 1;
        return locate(d).chunk;
    };
    const size_t first = chunkOf(lower);
    const size_t last = std::max(first, chunkOf(upper));

    std::vector<Piece> middle;
    middle.reserve(entries_[first].chunk->pieces.size() + entries_[last].chunk->pieces.size() + 3);
    // Left part: what lies before `lower` in the first chunk.
    {
        uint64_t start = first == 0 ? 0 : entries_[first - 1].end;
        for (const Piece& p : entries_[first].chunk->pieces) {
            if (start >= lower) break;
            uint64_t end = start + p.length;
            if (end <= lower) {
                middle.push_back(p);
            } else {
                // With a piece covering 10..<20 and the range 14..<17 replaced, the left part
                // keeps the piece's offset with length 4; the right part below gets offset + 7 and
                // length 3.
                middle.push_back({p.source, p.offset, lower - start});
            }
            start = end;
        }
    }
    if (insert && insert->length > 0) middle.push_back(*insert);
    // Right part: what lies at or after `upper` in the last chunk.
    {
        uint64_t start = last == 0 ? 0 : entries_[last - 1].end;
        for (const Piece& p : entries_[last].chunk->pieces) {
            uint64_t end = start + p.length;
            if (start >= upper) {
                middle.push_back(p);
            } else if (end > upper) {
                middle.push_back({p.source, p.offset + (upper - start), end - upper});
            }
            start = end;
        }
    }
    list->entries_.reserve(entries_.size() + 2);
    shareChunks(list->entries_, entries_.begin(), entries_.begin() + static_cast<ptrdiff_t>(first));
    appendChunks(list->entries_, std::move(middle));
    shareChunks(list->entries_, entries_.begin() + static_cast<ptrdiff_t>(last + 1),
                entries_.end());
    // The entries before `first` were shared in the same order, so their copied sums still hold.
    list->rebuildSums(first);
    return list;
}

// Makes the same replacement without a new list, or returns false with nothing changed, and the
// caller then needs splice(). The holders test covers other lists only: no thread may be reading
// this list during the call.
bool PieceList::spliceInPlace(uint64_t lower, uint64_t upper, std::optional<Piece> insert) {
    if (entries_.empty()) return false;
    const uint64_t total = totalLength();
    lower = std::min(lower, total);
    upper = std::clamp(upper, lower, total);
    const size_t first = lower >= total ? entries_.size() - 1 : locate(lower).chunk;
    const size_t last = upper >= total ? entries_.size() - 1 : locate(upper).chunk;
    // The acquire load orders this change after the reads of every list
    // that held the chunk before.
    if (first != last || entries_[first].chunk->holders.load(std::memory_order_acquire) != 1)
        return false;
    // makeChunk() creates the chunk as a non-const object, so writing through the cast is allowed.
    auto& chunk = const_cast<PieceChunk&>(*entries_[first].chunk);
    auto& pieces = chunk.pieces;
    auto& ends = chunk.ends;
    const uint64_t chunkStart = first == 0 ? 0 : entries_[first - 1].end;
    const uint64_t lo = lower - chunkStart;
    const uint64_t hi = upper - chunkStart;
    auto startOf = [&](size_t i) { return i == 0 ? uint64_t{0} : ends[i - 1]; };
    const size_t i0 =
        static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), lo) - ends.begin());
    const size_t i1 =
        static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), hi) - ends.begin());
    Piece replacement[3];
    size_t n = 0;
    // Take ends {4, 10, 15}, lo = 6 and hi = 12: i0 is 1 and i1 is 2. The left remainder is 2
    // long, the right one skips 2 and keeps 3, and pieces 1 and 2 are erased. When both edges fall
    // in one piece, both remainders come from it.
    if (i0 < pieces.size() && startOf(i0) < lo) {
        replacement[n++] = {pieces[i0].source, pieces[i0].offset, lo - startOf(i0)};
    }
    if (insert && insert->length > 0) replacement[n++] = *insert;
    size_t eraseEnd = i1;
    // If `hi` is exactly where piece i1 starts, that piece stays whole and is not erased.
    if (i1 < pieces.size() && startOf(i1) < hi) {
        const Piece& p = pieces[i1];
        replacement[n++] = {p.source, p.offset + (hi - startOf(i1)), ends[i1] - hi};
        eraseEnd = i1 + 1;
    }
    const size_t newSize = pieces.size() - (eraseEnd - i0) + n;
    // Must come before the first change to the chunk. An emptied chunk has to leave the list and
    // an oversized one has to be cut, which splice() does through appendChunks().
    if (newSize == 0 || newSize > 2 * kChunkPieces) return false;
    pieces.erase(pieces.begin() + static_cast<ptrdiff_t>(i0),
                 pieces.begin() + static_cast<ptrdiff_t>(eraseEnd));
    pieces.insert(pieces.begin() + static_cast<ptrdiff_t>(i0), replacement, replacement + n);
    ends.resize(newSize);
    // Ends before i0 are unaffected, so summing resumes there. In the example above, an insert of
    // 7 gives ends 4, 6, 13 and 16.
    uint64_t sum = startOf(i0);
    for (size_t i = i0; i < newSize; ++i) {
        sum += pieces[i].length;
        ends[i] = sum;
    }
    // Later chunks are untouched, but their entries' sums shift with the change in length and
    // piece count.
    rebuildSums(first);
    return true;
}

}  // namespace tavrin::storage
