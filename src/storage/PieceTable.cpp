#include "storage/PieceTable.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdlib>

#include "storage/BackgroundRelease.h"
#include "storage/TerminatorScanner.h"

namespace tavrin::storage {

namespace {
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

PieceTable::PieceTable(std::shared_ptr<OriginalBuffer> original,
                       std::shared_ptr<AppendBuffer> append)
    : originalBuffer(std::move(original)), appendBuffer(std::move(append)) {
    const uint64_t length = originalBuffer->mmap->length;
    const uint64_t start = originalBuffer->contentStart;
    std::vector<Piece> pieces;
    if (length > start) pieces.push_back({PieceSource::original, start, length - start});
    list_ = PieceList::make(std::move(pieces));
    totalLength_ = list_->totalLength();
}

uint8_t PieceTable::terminatorByte() const {
    return originalBuffer->lineEnding == LineEnding::cr ? 0x0D : 0x0A;
}

namespace {
// Snapshots hold the table's list through one lease per list, which counts
// as a reader of the list while any snapshot keeps it.
struct ListLease {
    explicit ListLease(std::shared_ptr<const PieceList> held) : list(std::move(held)) {
        list->addReader();
    }
    ~ListLease() { list->removeReader(); }
    ListLease(const ListLease&) = delete;
    ListLease& operator=(const ListLease&) = delete;
    const std::shared_ptr<const PieceList> list;
};
}  // namespace

std::shared_ptr<const PieceList> PieceTable::leasedListLocked() const {
    if (!lease_) {
        auto lease = std::make_shared<ListLease>(list_);
        lease_ = std::shared_ptr<const PieceList>(lease, lease->list.get());
    }
    return lease_;
}

void PieceTable::publish(std::shared_ptr<const PieceList> list, bool bumpVersion) {
    lease_.reset();
    list_ = std::move(list);
    totalLength_ = list_->totalLength();
    if (bumpVersion) ++version_;
}

void PieceTable::spliceLocked(uint64_t lower, uint64_t upper, std::optional<Piece> insert) {
    // When no snapshot holds the current list (they are only taken under the
    // lock we hold) it may change in place; otherwise copy on write. The
    // table lets go of its own hold on the lease first; the acquire load in
    // hasReaders() orders the change after the reads of the last snapshot
    // that let go of it.
    lease_.reset();
    if (list_.use_count() == 1 && !list_->hasReaders() &&
        const_cast<PieceList&>(*list_).spliceInPlace(lower, upper, insert)) {
        totalLength_ = list_->totalLength();
        ++version_;
        return;
    }
    publish(list_->splice(lower, upper, insert), true);
}

PieceTableSnapshot PieceTable::snapshot() const {
    std::lock_guard lock(lock_);
    return {leasedListLocked(),       totalLength_, originalBuffer, appendBuffer,
            originalBuffer->encoding, version_};
}

uint64_t PieceTable::totalLength() const {
    std::lock_guard lock(lock_);
    return totalLength_;
}

uint64_t PieceTable::version() const {
    std::lock_guard lock(lock_);
    return version_;
}

size_t PieceTable::pieceCount() const {
    std::lock_guard lock(lock_);
    return list_->pieceCount();
}

PieceTable::EditResult PieceTable::insert(std::span<const uint8_t> bytes, uint64_t at) {
    std::lock_guard lock(lock_);
    if (at > totalLength_) {
        // Callers clamp first; inserting past the end is a programming error.
        std::abort();
    }
    EditResult result;
    result.docByteStart = at;
    result.cursorByteOffset = at;
    if (bytes.empty()) {
        result.newVersion = version_;
        return result;
    }
    const uint8_t terminator = terminatorByte();
    scanTerminators(bytes.data(), bytes.size(), terminator, at, result.insertedNewlineOffsets);
    ByteRange stored = appendBuffer->append(bytes);
    spliceLocked(at, at, Piece{PieceSource::append, stored.lower, stored.count()});
    result.bytesInserted = bytes.size();
    result.netByteDelta = static_cast<int64_t>(bytes.size());
    result.cursorByteOffset = at + bytes.size();
    result.newVersion = version_;
    return result;
}

PieceTable::EditResult PieceTable::insertStored(ByteRange stored,
                                                std::span<const uint64_t> relativeLineStarts,
                                                uint64_t at) {
    std::lock_guard lock(lock_);
    if (at > totalLength_ || stored.upper > appendBuffer->count()) std::abort();
    EditResult result;
    result.docByteStart = at;
    result.cursorByteOffset = at;
    if (stored.count() == 0) {
        result.newVersion = version_;
        return result;
    }
    result.insertedNewlineOffsets.reserve(relativeLineStarts.size());
    for (uint64_t start : relativeLineStarts) result.insertedNewlineOffsets.push_back(at + start);
    spliceLocked(at, at, Piece{PieceSource::append, stored.lower, stored.count()});
    result.bytesInserted = stored.count();
    result.netByteDelta = static_cast<int64_t>(stored.count());
    result.cursorByteOffset = at + stored.count();
    result.newVersion = version_;
    return result;
}

PieceTable::EditResult PieceTable::deleteRange(ByteRange range) {
    std::lock_guard lock(lock_);
    const uint64_t l = std::min(range.lower, totalLength_);
    const uint64_t h = std::min(range.upper, totalLength_);
    if (l < h) spliceLocked(l, h, std::nullopt);
    EditResult result;
    result.docByteStart = l;
    result.bytesRemoved = h > l ? h - l : 0;
    result.netByteDelta = -static_cast<int64_t>(result.bytesRemoved);
    result.cursorByteOffset = l;
    result.newVersion = version_;
    return result;
}

namespace {

// The one pass of a bulk edit over a flat copy of the pieces. `rangeOf(k)`
// gives site k's range, `piecesOf(k, out)` appends the pieces of its
// replacement and returns the byte count it inserted.
template <typename RangeOf, typename PiecesOf>
std::vector<Piece> bulkPieces(const PieceList& list, uint64_t totalLength, size_t count,
                              RangeOf&& rangeOf, PiecesOf&& piecesOf,
                              PieceTable::BulkEditResult& result) {
    const std::vector<Piece> old = list.flatten();
    std::vector<Piece> next;
    next.reserve(old.size() + 2 * count);
    uint64_t carried = 0;    // old offset up to which content was carried over
    size_t walk = 0;         // old piece holding `carried`
    uint64_t walkStart = 0;  // old offset of that piece's first byte

    // A piece that continues the one before it in the same buffer joins it:
    // typing at many carets appends each key right after the previous one,
    // so the list keeps one piece per caret instead of one per key.
    auto joinLast = [&](size_t at) {
        if (at == 0 || at >= next.size()) return;
        Piece& before = next[at - 1];
        const Piece& piece = next[at];
        if (piece.source != before.source || before.offset + before.length != piece.offset) return;
        before.length += piece.length;
        next.erase(next.begin() + static_cast<std::ptrdiff_t>(at));
    };
    auto carryTo = [&](uint64_t until) {
        bool first = true;
        while (carried < until && walk < old.size()) {
            const Piece& p = old[walk];
            const uint64_t pieceEnd = walkStart + p.length;
            const uint64_t from = carried - walkStart;
            const uint64_t to = std::min(until, pieceEnd) - walkStart;
            next.push_back({p.source, p.offset + from, to - from});
            if (first) joinLast(next.size() - 1);
            first = false;
            carried = walkStart + to;
            if (carried >= pieceEnd) {
                ++walk;
                walkStart = pieceEnd;
            }
        }
    };
    auto skipTo = [&](uint64_t until) {
        while (walk < old.size() && walkStart + old[walk].length <= until) {
            walkStart += old[walk].length;
            ++walk;
        }
        carried = until;
    };

    for (size_t k = 0; k < count; ++k) {
        const ByteRange range = rangeOf(k);
        const uint64_t l = std::min(range.lower, totalLength);
        const uint64_t h = std::min(range.upper, totalLength);
        if (l < carried || range.upper < l) continue;
        carryTo(l);
        const size_t inserted = next.size();
        result.bytesInserted += piecesOf(k, next);
        joinLast(inserted);
        result.bytesRemoved += h - l;
        ++result.sitesApplied;
        result.siteApplied[k] = true;
        skipTo(h);
    }
    if (result.sitesApplied > 0) carryTo(totalLength);
    return next;
}

}  // namespace

PieceTable::BulkEditResult PieceTable::applyBulkEdit(const std::vector<BulkEditSite>& sites) {
    std::lock_guard lock(lock_);
    BulkEditResult result;
    result.newVersion = version_;
    if (sites.empty()) return result;
    result.siteApplied.assign(sites.size(), false);

    std::optional<ByteRange> lastAppended;
    const std::vector<uint8_t>* lastBytes = nullptr;
    auto next = bulkPieces(
        *list_, totalLength_, sites.size(), [&](size_t k) { return sites[k].range; },
        [&](size_t k, std::vector<Piece>& out) -> uint64_t {
            const BulkEditSite& site = sites[k];
            if (site.bytes.empty()) return 0;
            ByteRange stored;
            if (lastAppended && lastBytes != nullptr && *lastBytes == site.bytes) {
                stored = *lastAppended;
            } else {
                stored = appendBuffer->append(site.bytes);
                lastAppended = stored;
                lastBytes = &site.bytes;
            }
            out.push_back({PieceSource::append, stored.lower, stored.count()});
            return site.bytes.size();
        },
        result);
    if (result.sitesApplied == 0) return result;
    publish(PieceList::make(std::move(next)), true);
    result.netByteDelta =
        static_cast<int64_t>(result.bytesInserted) - static_cast<int64_t>(result.bytesRemoved);
    result.newVersion = version_;
    return result;
}

PieceTable::PreparedCompactEdit PieceTable::prepareCompactEdit(const PieceTableSnapshot& base,
                                                               const CompactSites& sites) {
    PreparedCompactEdit prepared;
    prepared.baseVersion = base.version;
    prepared.baseBuffer = base.appendBuffer;
    BulkEditResult& result = prepared.result;
    result.newVersion = base.version;
    if (sites.empty() || !base.list) return prepared;
    result.siteApplied.assign(sites.size(), false);

    // The inserted bytes go to the append buffer once, all sites together
    // (or the one value every site repeats); the pieces point into that run.
    std::optional<ByteRange> stored;
    auto next = bulkPieces(
        *base.list, base.totalLength, sites.size(), [&](size_t k) { return sites.range(k); },
        [&](size_t k, std::vector<Piece>& out) -> uint64_t {
            const uint64_t length = sites.insertedLength(k);
            if (length == 0) return 0;
            if (!stored) stored = base.appendBuffer->append(sites.insertedBytes);
            out.push_back({PieceSource::append, stored->lower + sites.insertedOffset(k), length});
            return length;
        },
        result);
    if (result.sitesApplied == 0) return prepared;
    prepared.list = PieceList::make(std::move(next));
    result.netByteDelta =
        static_cast<int64_t>(result.bytesInserted) - static_cast<int64_t>(result.bytesRemoved);
    return prepared;
}

bool PieceTable::commitCompactEdit(PreparedCompactEdit& prepared) {
    // The list replaced here is often held by nothing else: for a table of
    // millions of rows, freeing its pieces would take this thread tens of
    // milliseconds, so its last hold goes to the background.
    std::shared_ptr<const PieceList> replaced;
    {
        std::lock_guard lock(lock_);
        if (prepared.baseBuffer != appendBuffer || prepared.baseVersion != version_) return false;
        if (prepared.list) {
            replaced = list_;
            publish(std::move(prepared.list), true);
        }
        prepared.result.newVersion = version_;
    }
    if (replaced) {
        // Each piece and its running sum.
        const size_t bytes = replaced->pieceCount() * (sizeof(Piece) + sizeof(uint64_t));
        releaseInBackground(std::move(replaced), bytes);
    }
    return true;
}

PieceTable::BulkEditResult PieceTable::applyCompactEdit(const CompactSites& sites) {
    // The table has one writer, so nothing changes between the two steps
    // (idle compaction swaps in an equal list without a version step).
    auto prepared = prepareCompactEdit(snapshot(), sites);
    if (!commitCompactEdit(prepared)) return BulkEditResult{.newVersion = version()};
    return std::move(prepared.result);
}

PieceTable::CompactionResult PieceTable::compact(double budgetSeconds,
                                                 const std::function<void()>& beforeSwap) {
    const auto start = std::chrono::steady_clock::now();
    std::shared_ptr<const PieceList> copy;
    uint64_t version = 0;
    {
        std::lock_guard lock(lock_);
        copy = leasedListLocked();  // read outside the lock, so held as a snapshot would
        version = version_;
    }
    const int64_t n = static_cast<int64_t>(copy->pieceCount());
    if (n <= 1) return {n, n, false, secondsSince(start)};
    std::vector<Piece> merged;
    merged.reserve(static_cast<size_t>(n));
    bool first = true;
    Piece current;
    for (const auto& entry : copy->entries()) {
        for (const Piece& p : entry.chunk->pieces) {
            if (first) {
                current = p;
                first = false;
                continue;
            }
            if (secondsSince(start) > budgetSeconds) return {n, n, false, secondsSince(start)};
            if (p.source == current.source && current.offset + current.length == p.offset) {
                current.length += p.length;
            } else {
                merged.push_back(current);
                current = p;
            }
        }
    }
    merged.push_back(current);
    const int64_t after = static_cast<int64_t>(merged.size());
    auto list = PieceList::make(std::move(merged));
    if (beforeSwap) beforeSwap();
    std::lock_guard lock(lock_);
    if (version_ != version) {
        return {n, static_cast<int64_t>(list_->pieceCount()), false, secondsSince(start)};
    }
    if (after == n) return {n, n, false, secondsSince(start)};
    publish(std::move(list), false);
    return {n, after, true, secondsSince(start)};
}

}  // namespace tavrin::storage
