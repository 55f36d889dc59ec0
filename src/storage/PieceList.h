#pragma once
// The piece list of a document, shared immutably between the table and its
// snapshots. Pieces are kept in chunks of at most a few thousand, each chunk
// an immutable shared block with its own running sums; an edit copies the
// small chunk directory and rewrites only the chunks it touches, so a
// snapshot is two reference counts and a single edit costs
// O(chunks + chunk size) instead of a copy of every piece.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tavrin::storage {

enum class PieceSource : uint8_t { original, append };

struct Piece {
    PieceSource source = PieceSource::original;
    uint64_t offset = 0;  // start in its buffer (file offsets include any BOM)
    uint64_t length = 0;

    bool operator==(const Piece&) const = default;
};

struct PieceChunk {
    std::vector<Piece> pieces;
    std::vector<uint64_t> ends;  // running sums of the lengths inside the chunk
    uint64_t length() const { return ends.empty() ? 0 : ends.back(); }

    // Lists holding this chunk. A list lowers the count with release order
    // when it lets go (after every read through it); a writer changes the
    // chunk in place only after an acquire load finds its own list the only
    // holder, so the last reader's reads happen before the write.
    mutable std::atomic<int64_t> holders{0};
};

class PieceList {
public:
    // Target size of a chunk; a chunk is split when it grows past twice this.
    static constexpr size_t kChunkPieces = 1024;

    struct Entry {
        std::shared_ptr<const PieceChunk> chunk;
        uint64_t end = 0;       // document offset where the chunk ends
        uint64_t pieceEnd = 0;  // global piece index after the chunk's last piece
    };

    PieceList() = default;
    PieceList(const PieceList&) = delete;
    PieceList& operator=(const PieceList&) = delete;
    ~PieceList();

    // Builds a list from pieces in order (pieces of length 0 are dropped).
    static std::shared_ptr<const PieceList> make(std::vector<Piece> pieces);

    uint64_t totalLength() const { return entries_.empty() ? 0 : entries_.back().end; }
    size_t pieceCount() const { return entries_.empty() ? 0 : entries_.back().pieceEnd; }
    const std::vector<Entry>& entries() const { return entries_; }

    // Index of the piece holding document offset d: 0 with no pieces, the
    // piece count for d at or past the end.
    size_t pieceIndex(uint64_t d) const;

    struct Location {
        size_t chunk = 0;    // entry index
        size_t local = 0;    // piece index inside the chunk
        uint64_t start = 0;  // document offset of the piece's first byte
    };
    // The piece holding d (d < totalLength()).
    Location locate(uint64_t d) const;

    // Calls fn(piece, bufferStart, count) for the part of every piece inside
    // lower..<upper (clamped to the length), in order; stops when fn
    // returns false.
    template <typename Fn>
    void forEachPart(uint64_t lower, uint64_t upper, Fn&& fn) const {
        const uint64_t total = totalLength();
        upper = upper < total ? upper : total;
        if (lower >= upper) return;
        Location at = locate(lower);
        uint64_t pieceStart = at.start;
        for (size_t c = at.chunk; c < entries_.size(); ++c) {
            const PieceChunk& chunk = *entries_[c].chunk;
            for (size_t i = (c == at.chunk ? at.local : 0); i < chunk.pieces.size(); ++i) {
                const Piece& p = chunk.pieces[i];
                if (pieceStart >= upper) return;
                uint64_t from = lower > pieceStart ? lower - pieceStart : 0;
                uint64_t pieceEnd = pieceStart + p.length;
                uint64_t to = (upper < pieceEnd ? upper : pieceEnd) - pieceStart;
                if (!fn(p, p.offset + from, to - from)) return;
                pieceStart = pieceEnd;
            }
        }
    }

    std::vector<Piece> flatten() const;
    std::vector<uint64_t> prefixLengths() const;

    // A new list in which lower..<upper is replaced by `insert` (when given).
    // The piece holding `lower` keeps its left half and the piece holding
    // `upper` its right half; nothing else is merged.
    std::shared_ptr<const PieceList> splice(uint64_t lower, uint64_t upper,
                                            std::optional<Piece> insert) const;

    // The same change made in place, when it falls inside one chunk that no
    // other list shares and the chunk stays within its size limit. The
    // caller must own this list exclusively (see hasReaders()). Returns
    // false (and changes nothing) otherwise.
    bool spliceInPlace(uint64_t lower, uint64_t upper, std::optional<Piece> insert);

    // Readers outside the owning table (its snapshots) hold a list through
    // a lease that counts them here. The release on the way out pairs with
    // the acquire in hasReaders(): a writer that finds no reader may change
    // the list in place after every read made through a lease.
    void addReader() const { readers_.fetch_add(1, std::memory_order_relaxed); }
    void removeReader() const { readers_.fetch_sub(1, std::memory_order_release); }
    bool hasReaders() const { return readers_.load(std::memory_order_acquire) != 0; }

private:
    void rebuildSums(size_t fromEntry);
    static void appendChunks(std::vector<Entry>& into, std::vector<Piece>&& pieces);
    // Appends entries of another list, sharing their chunks.
    static void shareChunks(std::vector<Entry>& into, std::vector<Entry>::const_iterator first,
                            std::vector<Entry>::const_iterator last);
    std::vector<Entry> entries_;
    mutable std::atomic<int64_t> readers_{0};
};

}  // namespace tavrin::storage
