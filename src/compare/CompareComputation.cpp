#include "compare/CompareComputation.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <thread>

#include "compare/PartBuffers.h"
#include "platform/Jobs.h"
#include "platform/MainLoop.h"
#include "platform/Queues.h"

namespace tavrin::compare {

namespace {

// Bytes of one side read a bounded chunk at a time, for a walk through its
// lines in order.
struct ChunkReader {
    const LineRanges& ranges;
    const CopyBytes& copy;
    std::span<uint8_t> buffer;
    uint64_t position = 0;   // the side's offset of buffer[0]
    uint64_t available = 0;  // one past the last byte read
    uint64_t chunkEnd = 0;   // where the read was to end

    // Reads from `from` up to `stop`, at most a chunk.
    void read(uint64_t from, uint64_t stop) {
        position = from;
        chunkEnd = std::min<uint64_t>(from + buffer.size(), stop);
        available = from + copy({from, chunkEnd}, buffer.data());
    }
    bool cutShort() const { return available < chunkEnd; }
    const uint8_t* at(uint64_t offset) const { return buffer.data() + (offset - position); }
    // The lines from `line` (which starts in the buffer) that end in it,
    // as offsets into the buffer: one more bound than lines. Returns the
    // line after them.
    int64_t wholeLines(int64_t line, int64_t upper, std::vector<uint32_t>& bounds) const {
        bounds.clear();
        bounds.push_back(static_cast<uint32_t>(ranges.start(line) - position));
        while (line < upper && ranges.end(line) <= available) {
            bounds.push_back(static_cast<uint32_t>(ranges.end(line) - position));
            ++line;
        }
        return line;
    }
};

// The read buffers of the parts of one side.
size_t chunkBytes(const LineRanges& ranges) {
    return static_cast<size_t>(
        std::min<uint64_t>(kHashChunkBytes, ranges.lastEnd() - ranges.firstStart()));
}

// Hashes a line from what is left of it in the buffer, feeding `hasher` (the
// line may have begun in an earlier chunk). True when the line is complete.
bool feedLine(const ChunkReader& reader, int64_t line, LineHasher& hasher, uint64_t* out) {
    const uint64_t from = std::max(reader.ranges.start(line), reader.position);
    const uint64_t lineEnd = reader.ranges.end(line);
    const uint64_t to = std::min(lineEnd, reader.available);
    if (to > from) hasher.add({reader.at(from), static_cast<size_t>(to - from)});
    if (lineEnd > reader.available) return false;
    out[line] = hasher.value();
    hasher.reset();
    return true;
}

// The bytes ended early (a file cut short on disk): the line being read
// hashes what could be read, later lines are empty.
void finishCutShort(int64_t line, int64_t upper, const LineHasher& hasher, uint64_t* out) {
    if (line < upper) out[line++] = hasher.value();
    std::fill(out + line, out + upper, LineHasher::kOffsetBasis);
}

// Hashes whole lines back to back in the buffer: lanes of the block hasher
// when whitespace counts, else one line at a time.
void hashWholeLines(const ChunkReader& reader, int64_t line, const std::vector<uint32_t>& bounds,
                    HashOptions options, uint64_t* out) {
    if (!options.ignoreWhitespace) {
        lineHashesOfBlock(reader.buffer.data(), bounds, options.ignoreCase, out + line);
        return;
    }
    for (size_t i = 0; i + 1 < bounds.size(); ++i)
        out[line + static_cast<int64_t>(i)] = lineHash(
            {reader.buffer.data() + bounds[i], static_cast<size_t>(bounds[i + 1] - bounds[i])},
            options);
}

// Hashes lines lower ..< upper, reading their bytes a bounded chunk at a
// time; a line longer than a chunk is fed to the hasher in pieces.
void hashSpan(const LineRanges& ranges, int64_t lower, int64_t upper, const CopyBytes& copy,
              HashOptions options, std::span<uint8_t> buffer, uint64_t* out) {
    if (lower >= upper) return;
    ChunkReader reader{ranges, copy, buffer};
    std::vector<uint32_t> bounds;
    LineHasher hasher(options);
    int64_t line = lower;
    uint64_t position = ranges.start(lower);
    const uint64_t stop = ranges.end(upper - 1);
    while (line < upper) {
        reader.read(position, stop);
        // A line begun in an earlier chunk is finished first; then the
        // lines that lie whole in this one are hashed together.
        if (ranges.start(line) < position && feedLine(reader, line, hasher, out)) ++line;
        if (line < upper && ranges.start(line) >= position) {
            const int64_t next = reader.wholeLines(line, upper, bounds);
            hashWholeLines(reader, line, bounds, options, out);
            line = next;
            if (line < upper && feedLine(reader, line, hasher, out)) ++line;
        }
        if (reader.cutShort()) return finishCutShort(line, upper, hasher, out);
        position = reader.chunkEnd;
    }
}

// Parts of about equal bytes, so that one part of long lines does not hold
// up the rest: the first line of each part, and the line count at the end.
std::vector<int64_t> partBounds(const LineRanges& ranges) {
    constexpr uint64_t kPartBytes = 8'388'608;
    const int64_t count = ranges.count();
    const uint64_t first = ranges.firstStart();
    const uint64_t total = ranges.lastEnd() - first;
    const uint64_t wanted = std::clamp<uint64_t>(total / kPartBytes, 1, 256);
    std::vector<int64_t> bounds{0};
    for (uint64_t k = 1; k < wanted; ++k) {
        const int64_t line = ranges.lineAtOrAfter(first + total / wanted * k);
        if (line > bounds.back() && line < count) bounds.push_back(line);
    }
    bounds.push_back(count);
    return bounds;
}

// The hashing of one part of both sides, the lines this side [lower, upper)
// and the other side's lines [otherLower, otherUpper) that lie in the same
// bytes of the sides; no other part writes their values. The other side's
// lines are hashed as the walk reads them (a window of whole lines at a
// time); a line of this side whose bytes equal those of the line of the other
// side it lines up with takes that line's value instead of being hashed. The
// walk keeps a guess of that line: the next one after a match; after a line
// that matches nothing the next one too (a changed line), and after runs of
// such lines (lines inserted or deleted) the nearest line of the other side
// with the same value. However good the guess, every value is the line's
// own. Lines of the other side that the walk did not reach are left to the
// caller: those from frontier() on.
class PairWalk {
public:
    struct Side {
        const LineRanges& ranges;
        const CopyBytes& copy;
        uint64_t* hashes;
    };

    PairWalk(Side side, Side other, int64_t otherLower, int64_t otherUpper, HashOptions options,
             std::span<uint8_t> otherBuffer)
        : side_(side),
          other_(other),
          otherLower_(otherLower),
          otherUpper_(otherUpper),
          options_(options),
          otherReader_{other.ranges, other.copy, otherBuffer},
          frontier_(otherLower) {}

    int64_t frontier() const { return frontier_; }

    void run(int64_t lower, int64_t upper, std::span<uint8_t> buffer) {
        if (lower >= upper) return;
        const LineRanges& ranges = side_.ranges;
        uint64_t* const out = side_.hashes;
        ChunkReader reader{ranges, side_.copy, buffer};
        guess_ = otherLower_;
        lastMatch_ = {guess_, lower};
        misses_ = 1;  // the first miss looks around at once
        LineHasher hasher(options_);
        std::vector<uint32_t> bounds;
        int64_t line = lower;
        uint64_t position = ranges.start(lower);
        const uint64_t stop = ranges.end(upper - 1);
        while (line < upper) {
            reader.read(position, stop);
            if (ranges.start(line) < position && feedLine(reader, line, hasher, out)) {
                miss(line, true);
                ++line;
            }
            if (line < upper && ranges.start(line) >= position) {
                const int64_t next = reader.wholeLines(line, upper, bounds);
                matchWholeLines(reader, line, bounds);
                line = next;
                if (line < upper && feedLine(reader, line, hasher, out)) {
                    miss(line, true);
                    ++line;
                }
            }
            if (reader.cutShort()) return finishCutShort(line, upper, hasher, out);
            position = reader.chunkEnd;
        }
    }

private:
    // Lines of the other side looked through for a line's value.
    static constexpr int64_t kSearchRadius = 1024;

    void matchWholeLines(const ChunkReader& reader, int64_t first,
                         const std::vector<uint32_t>& bounds) {
        uint64_t* const out = side_.hashes;
        const auto count = static_cast<int64_t>(bounds.size()) - 1;
        // Lines without a match are hashed afterwards, runs of neighbours
        // together.
        pending_.assign(static_cast<size_t>(count), false);
        for (int64_t i = 0; i < count; ++i) {
            const int64_t line = first + i;
            const auto index = static_cast<size_t>(i);
            const uint8_t* bytes = reader.buffer.data() + bounds[index];
            const size_t length = bounds[index + 1] - bounds[index];
            if (sameAsGuess(bytes, length)) {
                out[line] = other_.hashes[guess_];
                ++guess_;
                lastMatch_ = {guess_, line + 1};
                misses_ = 0;
                continue;
            }
            if (looksAround()) {
                out[line] = lineHash({bytes, length}, options_);
                miss(line, true);
            } else {
                pending_[index] = true;
                miss(line, false);
            }
        }
        for (int64_t i = 0; i < count;) {
            if (!pending_[static_cast<size_t>(i)]) {
                ++i;
                continue;
            }
            int64_t j = i;
            while (j < count && pending_[static_cast<size_t>(j)]) ++j;
            runBounds_.assign(bounds.begin() + i, bounds.begin() + j + 1);
            hashWholeLines(reader, first + i, runBounds_, options_, out);
            i = j;
        }
    }

    // Whether the walk looks for the value of the line that missed next: at
    // the second line in a row that missed, then at the 4th, 8th, ... (a run
    // of new lines costs a few searches, however long).
    bool looksAround() const {
        const int64_t m = misses_ + 1;
        return m >= 2 && (m & (m - 1)) == 0;
    }
    bool looksAroundNow() const { return misses_ >= 2 && (misses_ & (misses_ - 1)) == 0; }

    // A line matched nothing. With its value (`hashed`), look for the
    // nearest line of the other side with the same value; otherwise (or
    // when there is none) guess the line after the guess.
    void miss(int64_t line, bool hashed) {
        ++misses_;
        if (hashed && looksAroundNow()) {
            const uint64_t value = side_.hashes[line];
            const int64_t lo =
                std::max(otherLower_, std::min(guess_, lastMatch_.other) - kSearchRadius);
            const int64_t hi = std::min(
                otherUpper_,
                std::max(guess_, lastMatch_.other + (line - lastMatch_.line)) + kSearchRadius);
            hashOtherUpTo(hi);
            int64_t best = -1;
            for (int64_t x = lo; x < hi; ++x) {
                if (other_.hashes[x] != value) continue;
                if (best < 0 || std::abs(x - guess_) < std::abs(best - guess_)) best = x;
            }
            if (best >= 0) {
                guess_ = best + 1;
                lastMatch_ = {guess_, line + 1};
                misses_ = 0;
                return;
            }
        }
        ++guess_;
    }

    // Hashes the other side's lines from the frontier up to `line` (reading
    // them into the window's buffer, which then holds no window).
    void hashOtherUpTo(int64_t line) {
        if (line <= frontier_) return;
        hashSpan(other_.ranges, frontier_, line, other_.copy, options_, otherReader_.buffer,
                 other_.hashes);
        frontier_ = line;
        otherReader_.position = otherReader_.available = 0;
    }

    // The guessed line of the other side holds these bytes. Reads a window
    // of the other side from the guess when the line is not in the one read
    // last, and hashes the window's lines not hashed yet.
    bool sameAsGuess(const uint8_t* bytes, size_t length) {
        if (guess_ < otherLower_ || guess_ >= otherUpper_) return false;
        const ByteRange range = other_.ranges.range(guess_);
        if (range.count() != length) return false;
        if (range.lower < otherReader_.position || range.upper > otherReader_.available) {
            if (length > otherReader_.buffer.size()) return false;
            hashOtherUpTo(guess_);
            otherReader_.read(range.lower, other_.ranges.end(otherUpper_ - 1));
            if (frontier_ < otherUpper_ &&
                other_.ranges.start(frontier_) < otherReader_.available) {
                std::vector<uint32_t>& bounds = runBounds_;
                const int64_t next = otherReader_.wholeLines(frontier_, otherUpper_, bounds);
                hashWholeLines(otherReader_, frontier_, bounds, options_, other_.hashes);
                frontier_ = next;
            }
            if (range.upper > otherReader_.available) return false;
        }
        return std::memcmp(otherReader_.at(range.lower), bytes, length) == 0;
    }

    struct Place {
        int64_t other = 0;  // the other side's line
        int64_t line = 0;   // this side's line
    };

    const Side side_;
    const Side other_;
    const int64_t otherLower_, otherUpper_;
    const HashOptions options_;
    ChunkReader otherReader_;
    int64_t frontier_;
    int64_t guess_ = 0;
    Place lastMatch_;
    int64_t misses_ = 0;
    std::vector<bool> pending_;
    std::vector<uint32_t> runBounds_;
};

}  // namespace

std::vector<uint64_t> hashLineRanges(const LineRanges& ranges, const CopyBytes& copy,
                                     HashOptions options) {
    const int64_t count = ranges.count();
    std::vector<uint64_t> hashes(static_cast<size_t>(count), LineHasher::kOffsetBasis);
    if (count == 0) return hashes;
    const auto bounds = partBounds(ranges);
    PartBuffers buffers(chunkBytes(ranges));
    platform::concurrentPerform(bounds.size() - 1, [&](size_t part) {
        auto buffer = buffers.take();
        hashSpan(ranges, bounds[part], bounds[part + 1], copy, options, buffer, hashes.data());
        buffers.give(std::move(buffer));
    });
    return hashes;
}

SideHashes hashBothSides(const LineRanges& left, const CopyBytes& copyLeft, const LineRanges& right,
                         const CopyBytes& copyRight, HashOptions options) {
    if (left.empty() || right.empty())
        return {hashLineRanges(left, copyLeft, options), hashLineRanges(right, copyRight, options)};
    SideHashes hashes;
    hashes.left.assign(static_cast<size_t>(left.count()), LineHasher::kOffsetBasis);
    hashes.right.assign(static_cast<size_t>(right.count()), LineHasher::kOffsetBasis);
    // Parts of the right side by bytes, each with the left lines at the
    // same distance in bytes from the first line: where the two sides line
    // up when no line before changed length.
    const auto bounds = partBounds(right);
    const size_t parts = bounds.size() - 1;
    std::vector<int64_t> leftBounds(parts + 1, left.count());
    leftBounds[0] = 0;
    for (size_t part = 1; part < parts; ++part)
        leftBounds[part] = left.lineAtOrAfter(left.firstStart() +
                                              (right.start(bounds[part]) - right.firstStart()));
    std::vector<int64_t> frontiers(parts);
    PartBuffers buffers(std::max(chunkBytes(left), chunkBytes(right)));
    platform::concurrentPerform(parts, [&](size_t part) {
        auto buffer = buffers.take();
        auto otherBuffer = buffers.take();
        PairWalk walk({right, copyRight, hashes.right.data()}, {left, copyLeft, hashes.left.data()},
                      leftBounds[part], leftBounds[part + 1], options, otherBuffer);
        walk.run(bounds[part], bounds[part + 1], buffer);
        frontiers[part] = walk.frontier();
        buffers.give(std::move(buffer));
        buffers.give(std::move(otherBuffer));
    });
    // The left lines no walk reached, in pieces of about equal bytes.
    std::vector<std::pair<int64_t, int64_t>> rest;
    constexpr uint64_t kPieceBytes = 8'388'608;
    for (size_t part = 0; part < parts; ++part) {
        for (int64_t line = frontiers[part]; line < leftBounds[part + 1];) {
            const int64_t next = std::max(
                line + 1,
                std::min(leftBounds[part + 1], left.lineAtOrAfter(left.start(line) + kPieceBytes)));
            rest.emplace_back(line, next);
            line = next;
        }
    }
    platform::concurrentPerform(rest.size(), [&](size_t piece) {
        auto buffer = buffers.take();
        hashSpan(left, rest[piece].first, rest[piece].second, copyLeft, options, buffer,
                 hashes.left.data());
        buffers.give(std::move(buffer));
    });
    return hashes;
}

ComputeResult hashLines(const Inputs& inputs, HashOptions options,
                        const platform::CancellationToken* cancel,
                        const std::function<void(double)>& progress) {
    const auto sideBytes = [](const LineRanges& ranges) {
        return ranges.lastEnd() - ranges.firstStart();
    };
    const uint64_t total = sideBytes(*inputs.leftLineRanges) + sideBytes(*inputs.rightLineRanges);
    std::atomic<uint64_t> read{0};
    const auto caller = std::this_thread::get_id();
    // Every read counts toward the progress; once cancelled, a read gives
    // nothing, which ends each side's lines at once.
    const auto counted = [&](auto copy) {
        return CopyBytes([&, copy](ByteRange range, uint8_t* out) -> size_t {
            if (cancel && cancel->isCancelled()) return 0;
            const size_t got = copy(range, out);
            const uint64_t sum = read.fetch_add(got, std::memory_order_relaxed) + got;
            if (progress && total > 0 && std::this_thread::get_id() == caller)
                progress(std::min(1.0, static_cast<double>(sum) / static_cast<double>(total)));
            return got;
        });
    };
    const CopyBytes copyLeft =
        counted([&](ByteRange range, uint8_t* out) { return inputs.copyLeft(range, out); });
    const CopyBytes copyRight =
        counted([&](ByteRange range, uint8_t* out) { return inputs.copyRight(range, out); });
    const auto [left, right] = hashBothSides(*inputs.leftLineRanges, copyLeft,
                                             *inputs.rightLineRanges, copyRight, options);
    ComputeResult computed;
    if (cancel && cancel->isCancelled()) return computed;
    computed.result = Diff::lines(left, right, Diff::kMaxEdits);
    computed.alignment = DiffAlignment(static_cast<int64_t>(left.size()),
                                       static_cast<int64_t>(right.size()), computed.result.changes);
    return computed;
}

void runBuildingInputs(platform::JobRunner& jobs, CompareRequest request,
                       std::function<void(std::optional<Inputs>)> done,
                       std::function<void()> dropped) {
    jobs.run(
        std::string(kCompareJobTitle),
        [request = std::move(request)](const platform::CancellationToken& cancel,
                                       platform::JobProgress&) {
            return buildInputs(request, &cancel);
        },
        std::move(done), platform::JobRunOptions{.dropped = std::move(dropped)});
}

void runComputation(platform::JobRunner& jobs, Inputs inputs, HashOptions options,
                    std::function<void(ComputeResult)> done, std::function<void()> dropped) {
    jobs.run(
        std::string(kCompareJobTitle),
        [inputs = std::move(inputs), options](const platform::CancellationToken& cancel,
                                              platform::JobProgress& progress) {
            return hashLines(inputs, options, &cancel,
                             [&progress](double fraction) { progress.report(fraction); });
        },
        std::move(done), platform::JobRunOptions{.dropped = std::move(dropped)});
}

int64_t ComputeState::begin() {
    ++generation_;
    inFlight_ = true;
    return generation_;
}

std::optional<ComputeState::Installation> ComputeState::install(
    int64_t generation, const ComputeResult& computed, const std::vector<std::string>& notices) {
    if (generation != generation_) return std::nullopt;
    inFlight_ = false;
    Installation installation;
    installation.wireSources = pendingSourceWire;
    pendingSourceWire = false;
    const int64_t previous = currentBlock;
    currentBlock = -1;

    std::vector<std::string> sentences = notices;
    if (transientNotice) {
        sentences.push_back(std::move(*transientNotice));
        transientNotice.reset();
    }
    if (computed.result.capped) sentences.emplace_back(kBudgetNotice);
    for (size_t i = 0; i < sentences.size(); ++i) {
        if (i > 0) installation.noticeLine += " · ";
        installation.noticeLine += sentences[i];
    }

    const auto blocks = static_cast<int64_t>(computed.alignment.blocks().size());
    if (blocks > 0) installation.selectBlock = previous < 0 ? 0 : std::min(previous, blocks - 1);
    return installation;
}

}  // namespace tavrin::compare
