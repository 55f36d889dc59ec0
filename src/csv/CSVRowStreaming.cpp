// Lays out records' bytes verbatim in a new order, in buffers of a few MiB.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

#include "csv/CSVAnalysis.h"
#include "platform/Queues.h"
#include "platform/WriteAll.h"
#include "storage/HugePages.h"

namespace tavrin::csv::CSVAnalysis {

bool documentHasByteOrderMark(const ByteSource& snapshot) {
    const auto size = static_cast<int64_t>(kByteOrderMark.size());
    return snapshot.totalLength() >= size && hasByteOrderMark(snapshot.bytes(0, size));
}

namespace {

// Records gathered per worker between hand-overs, and the bytes after which
// a worker's stretch ends early (a stretch always takes at least one record).
constexpr size_t kGatherRecords = 32768;
constexpr int64_t kGatherBytes = 4 * 1024 * 1024;

// A slab of output (laid out by one pass over the source, see scatterSlab)
// is at least an eighth of the output, so that a large table is read at
// most eight times over.
constexpr int64_t kSlabsPerOutput = 8;
// A slab is laid out by a pass only when its records make up at least this
// share (1/N) of the source bytes they are spread over; sparser records are
// read one by one.
constexpr int64_t kPassDensity = 16;
// Source bytes a worker of the pass reads at once.
constexpr int64_t kPassWindowBytes = 4 * 1024 * 1024;

// One worker's consecutive part of the order: [from, to), and the bytes its
// records span.
struct Stretch {
    size_t from = 0;
    size_t to = 0;
    int64_t bytes = 0;
};

// A worker's bytes: grown without zeroing, since every byte is written by
// the copy that follows. Large buffers are aligned to and backed by huge
// pages where the system gives them: a pass writes a slab at random places,
// and with small pages nearly every record would cost a page-table walk.
class GatherBuffer {
public:
    void clear() { size_ = 0; }
    void reserve(size_t capacity) {
        if (capacity <= capacity_) return;
        constexpr size_t kAlignment = 2 * 1024 * 1024;
        capacity = (capacity + kAlignment - 1) / kAlignment * kAlignment;
        Bytes bigger(static_cast<uint8_t*>(std::aligned_alloc(kAlignment, capacity)));
        if (!bigger) throw std::bad_alloc();
        storage::adviseHugePages(bigger.get(), capacity);
        if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
        data_ = std::move(bigger);
        capacity_ = capacity;
    }
    // Room for `count` more bytes at the end; commit() what was written.
    uint8_t* tail(size_t count) {
        if (size_ + count > capacity_) reserve(std::max(size_ + count, capacity_ * 2));
        return data_.get() + size_;
    }
    void commit(size_t count) { size_ += count; }
    void append(std::string_view bytes) {
        std::memcpy(tail(bytes.size()), bytes.data(), bytes.size());
        commit(bytes.size());
    }
    uint8_t* data() { return data_.get(); }
    size_t size() const { return size_; }
    ByteSpan span() const { return {data_.get(), size_}; }

private:
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    using Bytes = std::unique_ptr<uint8_t, Free>;
    Bytes data_;
    size_t capacity_ = 0;
    size_t size_ = 0;
};

bool endsWithTerminator(const uint8_t* bytes, size_t count) {
    return count > 0 && (bytes[count - 1] == kLF || bytes[count - 1] == kCR);
}

// Hands the records of `order` on in that order, as byte spans. Unknown rows
// give nothing; a row without a terminator of its own gets `lineEnding`.
//
// The order is cut into slabs of output. A slab whose records lie densely in
// the source is laid out by one pass over the source in file order: each
// worker reads its part of the source in large sequential reads and copies
// every record of the slab it meets to that record's place in the slab.
// Records read one at a time in sort order would each cost a random access
// to the file's pages, many times the cost of the copy. A sparse slab is
// gathered record by record instead, by workers taking consecutive
// stretches of the order. A record longer than kRecordHoldBytes is never
// held whole: it is copied in pieces while it is handed on. Returns false
// when a record could not be read completely.
class RowStreamer {
public:
    using Sink = std::function<void(ByteSpan)>;

    RowStreamer(const std::vector<int64_t>& order, const CSVRecordIndex& index,
                const ByteSource& snapshot, storage::LineEnding lineEnding, Sink handOn,
                int64_t slabBytes)
        : slabBytes_(std::max<int64_t>(slabBytes, 1)),
          order_(order),
          table_(index.copyRows(false)),
          snapshot_(snapshot),
          ending_(storage::lineEndingBytes(lineEnding)),
          handOn_(std::move(handOn)),
          rows_(static_cast<int64_t>(table_.rowStarts.size())),
          workers_(std::max<size_t>(1, platform::activeProcessorCount())) {}

    bool run() {
        // The mark belongs to the document: it stays in front of the rows.
        if (documentHasByteOrderMark(snapshot_)) handOn_(asBytes(kByteOrderMark));
        if (rows_ > 0) {
            const auto [start, end] = rangeOf(rows_ - 1);
            const auto last = end > start ? snapshot_.byte(static_cast<uint64_t>(end - 1))
                                          : std::optional<uint8_t>();
            lastRowUnterminated_ = last && *last != kLF && *last != kCR;
        }
        measureLengths();
        int64_t total = 0;
        for (const uint32_t length : lengths_)
            if (length != kLarge) total += length;
        const int64_t slabLimit = std::max(slabBytes_, total / kSlabsPerOutput);
        size_t next = 0;
        while (next < order_.size()) {
            if (lengths_[next] == kLarge) {
                flushPending();
                copyLarge(order_[next++]);
                continue;
            }
            // The slab runs up to the next large record or the slab limit.
            const size_t from = next;
            int64_t bytes = 0;
            int64_t lowRow = rows_;
            int64_t highRow = -1;
            while (next < order_.size() && lengths_[next] != kLarge) {
                const int64_t length = lengths_[next];
                if (bytes > 0 && bytes + length > slabLimit) break;
                if (length > 0) {
                    lowRow = std::min(lowRow, order_[next]);
                    highRow = std::max(highRow, order_[next]);
                }
                bytes += length;
                ++next;
            }
            const bool dense = bytes > 0 && bytes * kPassDensity >=
                                                rangeOf(highRow).second - rangeOf(lowRow).first;
            if (dense && scatterSlab(from, next, bytes)) continue;
            flushPending();
            gatherSlab(from, next);
        }
        flushPending();
        return !shortRead_;
    }

private:
    std::pair<int64_t, int64_t> rangeOf(int64_t r) const {
        if (r < 0 || r >= rows_) return {0, 0};
        const int64_t start = static_cast<int64_t>(table_.rowStarts[static_cast<size_t>(r)]);
        const int64_t end = r + 1 < rows_
                                ? static_cast<int64_t>(table_.rowStarts[static_cast<size_t>(r + 1)])
                                : table_.bytesScanned;
        return {start, end};
    }

    // lengths_[k]: the output length of order_[k], or kLarge for a record
    // longer than kRecordHoldBytes. Measured once, on several threads: each
    // is a lookup at a random place of the row table.
    void measureLengths() {
        lengths_.resize(order_.size());
        constexpr size_t kPart = 65536;
        const size_t parts = (order_.size() + kPart - 1) / kPart;
        platform::concurrentPerform(parts, [&](size_t p) {
            const size_t end = std::min(order_.size(), (p + 1) * kPart);
            for (size_t k = p * kPart; k < end; ++k) {
                const auto [start, stop] = rangeOf(order_[k]);
                lengths_[k] = stop - start > kRecordHoldBytes
                                  ? kLarge
                                  : static_cast<uint32_t>(outputLength(order_[k]));
            }
        });
    }

    // The bytes a row gives in the output: its own, and the line ending when
    // it is the last row and has no terminator (every other row ends where
    // the next one starts, after its terminator; a pass checks that).
    int64_t outputLength(int64_t r) const {
        const auto [start, end] = rangeOf(r);
        if (end <= start) return 0;
        const bool unterminated = r == rows_ - 1 && lastRowUnterminated_;
        return end - start + (unterminated ? static_cast<int64_t>(ending_.size()) : 0);
    }

    // Lays out the records of order_[from, to) by one pass over the source;
    // the slab laid out before this one is handed on by one more task of
    // the pass, so that writing it overlaps the copying of this one. False
    // when a record's end was not what its length foresaw (a row other than
    // the last without a terminator): the slab is then gathered record by
    // record.
    bool scatterSlab(size_t from, size_t to, int64_t bytes) {
        GatherBuffer& slab = slabs_[filling_];
        slab.clear();
        uint8_t* out = slab.tail(static_cast<size_t>(bytes));
        // Where each row goes in the slab; a row met again in the slab is
        // copied from its first place afterwards.
        if (placeOf_.data() == nullptr) {
            // One place per row, at random places of a large table: huge
            // pages where the system gives them. All bits set is kNowhere.
            placeOf_.reserve(static_cast<size_t>(rows_) * sizeof(uint64_t));
            std::memset(placeOf_.data(), 0xFF, static_cast<size_t>(rows_) * sizeof(uint64_t));
        }
        struct Repeat {
            uint64_t place, first, length;
        };
        std::vector<Repeat> repeats;
        int64_t lowRow = rows_;
        int64_t highRow = -1;
        uint64_t at = 0;
        for (size_t k = from; k < to; ++k) {
            const int64_t r = order_[k];
            const int64_t length = lengths_[k];
            if (length == 0) continue;
            uint64_t& place = placeAt(r);
            if (place == kNowhere) {
                place = at;
                lowRow = std::min(lowRow, r);
                highRow = std::max(highRow, r);
            } else {
                repeats.push_back({at, place, static_cast<uint64_t>(length)});
            }
            at += static_cast<uint64_t>(length);
        }
        // Each worker takes a part of the rows holding about as many source
        // bytes as the others' parts.
        const int64_t firstByte = rangeOf(lowRow).first;
        const int64_t span = rangeOf(highRow).second - firstByte;
        const size_t parts = std::min<size_t>(workers_, static_cast<size_t>(highRow - lowRow + 1));
        std::vector<int64_t> bounds(parts + 1, highRow + 1);
        bounds[0] = lowRow;
        for (size_t p = 1; p < parts; ++p) {
            const auto offset = static_cast<uint64_t>(firstByte + span * static_cast<int64_t>(p) /
                                                                      static_cast<int64_t>(parts));
            const auto it = std::upper_bound(table_.rowStarts.begin() + lowRow,
                                             table_.rowStarts.begin() + highRow + 1, offset);
            bounds[p] =
                std::max(bounds[p - 1], static_cast<int64_t>(it - table_.rowStarts.begin()));
        }
        if (windows_.size() < parts) windows_.resize(parts);
        std::atomic<bool> irregular{false};
        std::atomic<bool> cutShort{false};
        const bool handing = pending_;
        // Task 0 hands on, so that it starts first.
        platform::concurrentPerform(parts + (handing ? 1 : 0), [&](size_t task) {
            if (handing && task == 0) {
                handOn_(slabs_[1 - filling_].span());
                return;
            }
            const size_t p = handing ? task - 1 : task;
            GatherBuffer& window = windows_[p];
            int64_t windowStart = 0;
            int64_t windowEnd = 0;
            for (int64_t r = bounds[p]; r < bounds[p + 1]; ++r) {
                const uint64_t place = placeAt(r);
                if (place == kNowhere) continue;
                const auto [start, end] = rangeOf(r);
                if (end > windowEnd || start < windowStart) {
                    // Read on from this record, a window's worth or up to the
                    // part's end, and at least the whole record.
                    const int64_t partEnd = rangeOf(bounds[p + 1] - 1).second;
                    windowStart = start;
                    windowEnd = std::max(end, std::min(start + kPassWindowBytes, partEnd));
                    window.clear();
                    const auto want = static_cast<size_t>(windowEnd - windowStart);
                    const size_t got = snapshot_.read(static_cast<uint64_t>(windowStart),
                                                      {window.tail(want), want});
                    window.commit(got);
                    if (got < want) {
                        cutShort = true;
                        windowEnd = windowStart + static_cast<int64_t>(got);
                        if (end > windowEnd) continue;
                    }
                }
                const auto length = static_cast<size_t>(end - start);
                const uint8_t* record = window.data() + (start - windowStart);
                std::memcpy(out + place, record, length);
                const bool unterminated = !endsWithTerminator(record, length);
                if (unterminated != (r == rows_ - 1 && lastRowUnterminated_))
                    irregular = true;
                else if (unterminated)
                    std::memcpy(out + place + length, ending_.data(), ending_.size());
            }
        });
        for (size_t k = from; k < to; ++k)
            if (lengths_[k] > 0) placeAt(order_[k]) = kNowhere;
        pending_ = false;
        if (irregular) return false;
        if (cutShort) shortRead_ = true;
        for (const Repeat& repeat : repeats)
            std::memcpy(out + repeat.place, out + repeat.first, repeat.length);
        slab.commit(static_cast<size_t>(bytes));
        pending_ = true;
        filling_ = 1 - filling_;
        return true;
    }

    // Hands on the slab laid out last, if it was not yet.
    void flushPending() {
        if (!pending_) return;
        handOn_(slabs_[1 - filling_].span());
        pending_ = false;
    }

    // Gathers the records of order_[from, to) one by one: workers copy
    // consecutive stretches of it into buffers of their own, handed on in
    // order.
    void gatherSlab(size_t from, size_t to) {
        std::vector<Stretch> stretches;
        size_t next = from;
        if (gathered_.size() < workers_) gathered_.resize(workers_);
        std::vector<char> shortRead(workers_, 0);
        while (next < to) {
            stretches.clear();
            while (stretches.size() < workers_ && next < to) {
                Stretch s{next, next, 0};
                while (s.to < to && s.to - s.from < kGatherRecords && s.bytes < kGatherBytes) {
                    s.bytes += lengths_[s.to];
                    ++s.to;
                }
                next = s.to;
                stretches.push_back(s);
            }
            platform::concurrentPerform(stretches.size(), [&](size_t w) {
                GatherBuffer& out = gathered_[w];
                const Stretch& s = stretches[w];
                out.clear();
                out.reserve(static_cast<size_t>(s.bytes) + ending_.size() * 2);
                for (size_t k = s.from; k < s.to; ++k) {
                    const auto [start, end] = rangeOf(order_[k]);
                    if (end <= start) continue;
                    const auto length = static_cast<size_t>(end - start);
                    uint8_t* at = out.tail(length + ending_.size());
                    const size_t got = snapshot_.read(static_cast<uint64_t>(start), {at, length});
                    if (got < length) shortRead[w] = 1;
                    out.commit(got);
                    if (!endsWithTerminator(at, got)) out.append(ending_);
                }
            });
            for (size_t w = 0; w < stretches.size(); ++w)
                if (gathered_[w].size() > 0) handOn_(gathered_[w].span());
        }
        if (std::find(shortRead.begin(), shortRead.end(), 1) != shortRead.end()) shortRead_ = true;
    }

    // Copies one large record in pieces of the flush size.
    void copyLarge(int64_t r) {
        const auto [start, end] = rangeOf(r);
        std::vector<uint8_t> piece;
        uint8_t last = 0;
        for (int64_t at = start; at < end; at += static_cast<int64_t>(kChunkFlushBytes)) {
            const int64_t pieceEnd = std::min(end, at + static_cast<int64_t>(kChunkFlushBytes));
            const bool ok =
                snapshot_.read(static_cast<uint64_t>(at), static_cast<uint64_t>(pieceEnd), piece);
            if (!piece.empty()) {
                handOn_(ByteSpan(piece));
                last = piece.back();
            }
            if (!ok) {
                shortRead_ = true;
                return;
            }
        }
        if (last != kLF && last != kCR) handOn_(asBytes(ending_));
    }

    uint64_t& placeAt(int64_t row) {
        return reinterpret_cast<uint64_t*>(placeOf_.data())[static_cast<size_t>(row)];
    }

    static constexpr uint64_t kNowhere = UINT64_MAX;
    static constexpr uint32_t kLarge = UINT32_MAX;

    const int64_t slabBytes_;
    const std::vector<int64_t>& order_;
    const CSVRecordIndex::RowTable table_;
    const ByteSource& snapshot_;
    const std::string_view ending_;
    const Sink handOn_;
    const int64_t rows_;
    const size_t workers_;
    bool lastRowUnterminated_ = false;
    bool shortRead_ = false;
    // Two slabs: one is filled while the other is handed on.
    std::array<GatherBuffer, 2> slabs_;
    size_t filling_ = 0;
    bool pending_ = false;  // slabs_[1 - filling_] is still to be handed on
    std::vector<uint32_t> lengths_;
    GatherBuffer placeOf_;  // uint64_t per row: the row's place in the slab, or kNowhere
    std::vector<GatherBuffer> windows_;
    std::vector<GatherBuffer> gathered_;
};

template <typename Sink>
bool streamRows(const std::vector<int64_t>& order, const CSVRecordIndex& index,
                const ByteSource& snapshot, storage::LineEnding lineEnding, int64_t slabBytes,
                Sink&& handOn) {
    return RowStreamer(order, index, snapshot, lineEnding, std::forward<Sink>(handOn), slabBytes)
        .run();
}

}  // namespace

bool writeRows(const std::vector<int64_t>& order, const CSVRecordIndex& index,
               const ByteSource& snapshot, storage::LineEnding lineEnding,
               std::vector<uint8_t>& into, int64_t slabBytes) {
    return streamRows(order, index, snapshot, lineEnding, slabBytes,
                      [&](ByteSpan bytes) { into.insert(into.end(), bytes.begin(), bytes.end()); });
}

void writeRows(const std::vector<int64_t>& order, const CSVRecordIndex& index,
               const ByteSource& snapshot, storage::LineEnding lineEnding, int fd, bool& failed,
               int64_t slabBytes) {
    const bool complete =
        streamRows(order, index, snapshot, lineEnding, slabBytes, [&](ByteSpan bytes) {
            if (failed) return;
            if (platform::writeAll(fd, bytes) != 0) failed = true;
        });
    if (!complete) failed = true;
}

}  // namespace tavrin::csv::CSVAnalysis
