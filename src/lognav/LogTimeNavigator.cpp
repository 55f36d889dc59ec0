/*
 * Finds the time of a record and bisects line numbers to find the first line at or after a time.
 * probeRecord walks up from a line in growing batches until it meets a stamp, and forwardScan
 * walks down the same way when the search finds no stamp above. Both share a WalkState with the
 * walkers: a visited count smaller than the batch tells them that the walk was cut short, and
 * lastLine tells how far it got. Later batches must therefore reuse the same state and anchor.
 */
#include "lognav/LogTimeNavigator.h"

#include <algorithm>

namespace tavrin::lognav {

namespace {

using Navigator = LogTimeNavigator;

enum class Direction { back, forward };

// Whether a line starting at `start` lies beyond the byte bound of a walk
// anchored at `anchor`.
bool beyondByteBound(Direction direction, uint64_t anchor, uint64_t start) {
    // The comparison guards the unsigned subtraction, which would wrap to a huge distance for a
    // start on the other side of the anchor. A line exactly kMaxWalkBytes away is still within
    // bounds.
    if (direction == Direction::back)
        return anchor > start && anchor - start > Navigator::kMaxWalkBytes;
    return start > anchor && start - anchor > Navigator::kMaxWalkBytes;
}

// One visited line of a walk; true when the walk ends here.
bool visit(Direction direction, const LogTimestampConverter& converter, int64_t line,
           uint64_t start, const uint8_t* bytes, size_t count, uint64_t anchor,
           Navigator::WalkState& state, std::optional<Navigator::StampedLine>& found) {
    // A line beyond the bound is neither counted nor recorded in lastLine, so the search never
    // treats it as examined.
    if (beyondByteBound(direction, anchor, start)) {
        state.stop = true;
        return true;
    }
    state.visited += 1;
    state.lastLine = line;
    // An empty line counts as visited but cannot hold a stamp. Returning here also keeps the null
    // pointer that walkBatch passes for such lines away from the converter.
    if (count == 0) return false;
    if (auto date = converter.timestamp(bytes, count)) {
        found = Navigator::StampedLine{line, *date};
        state.stop = true;
        return true;
    }
    return false;
}

void walkLineByLine(Direction direction, const LogSnapshotLineSource& source,
                    const LogTimestampConverter& converter, storage::LineRange lines,
                    uint64_t anchor, Navigator::WalkState& state,
                    std::optional<Navigator::StampedLine>& found) {
    if (lines.upper <= lines.lower) return;
    const int64_t first = direction == Direction::back ? lines.upper - 1 : lines.lower;
    const int64_t step = direction == Direction::back ? -1 : 1;
    // Testing both ends lets one loop serve both directions, since only one of them can fail for a
    // given step.
    for (int64_t line = first; line >= lines.lower && line < lines.upper; line += step) {
        auto prefix = source.prefix(line, Navigator::kPrefixBytes);
        if (!prefix) return;  // an unreadable line ends the walk
        if (visit(direction, converter, line, prefix->start, prefix->bytes.data(),
                  prefix->bytes.size(), anchor, state, found))
            return;
    }
}

// One batch of a walk: one read of the batch's bytes when they are indexed
// and close together, else line by line.
void walkBatch(Direction direction, const LogSnapshotLineSource& source,
               const LogTimestampConverter& converter, storage::LineRange lines, uint64_t anchor,
               Navigator::WalkState& state, std::optional<Navigator::StampedLine>& found) {
    if (lines.upper <= lines.lower) return;
    if (source.batchedReads && lines.lower >= 0 && lines.upper <= source.lineCount()) {
        auto starts = source.snapshot.lineStarts(lines);
        // A missing or incomplete list of starts cannot be paired with line numbers, so the batch
        // falls through to single reads.
        if (starts && static_cast<int64_t>(starts->size()) == lines.upper - lines.lower) {
            // The read covers all lines but the last in full, and the last only up to its prefix.
            // With starts 0, 100 and 400, a last end of 900 and a 160-byte prefix, it spans 0 to
            // 560. The max keeps the span from going negative, and so wrapping, if the last end
            // lies before the first start.
            const uint64_t lastEnd = source.lineEndForRead(lines.upper - 1);
            const uint64_t spanStart = starts->front();
            const uint64_t spanEnd =
                std::max(spanStart, std::min(starts->back() + Navigator::kPrefixBytes, lastEnd));
            // Long lines make the span large although only their prefixes matter, so a wide batch
            // is read line by line instead.
            if (spanEnd - spanStart <= Navigator::kMaxBatchSpan) {
                auto bytes = source.pieceSnapshot.bytes({spanStart, spanEnd});
                if (bytes.size() == spanEnd - spanStart) {
                    const auto count = static_cast<int64_t>(starts->size());
                    const int64_t first = direction == Direction::back ? count - 1 : 0;
                    const int64_t step = direction == Direction::back ? -1 : 1;
                    for (int64_t i = first; i >= 0 && i < count; i += step) {
                        const uint64_t start = (*starts)[static_cast<size_t>(i)];
                        // Ending at the next line's start keeps a short line from picking up the
                        // stamp of the line below it.
                        const uint64_t end =
                            i + 1 < count ? (*starts)[static_cast<size_t>(i + 1)] : lastEnd;
                        const uint64_t prefixEnd = std::min(start + Navigator::kPrefixBytes, end);
                        const uint8_t* data = nullptr;
                        size_t length = 0;
                        // An empty line, or one outside the bytes read, keeps a null pointer and
                        // length 0 and is visited as empty.
                        if (start < prefixEnd && start >= spanStart && prefixEnd <= spanEnd) {
                            data = bytes.data() + (start - spanStart);
                            length = static_cast<size_t>(prefixEnd - start);
                        }
                        if (visit(direction, converter, lines.lower + i, start, data, length,
                                  anchor, state, found))
                            return;
                    }
                    // The batch has been visited in full; falling through would visit and count
                    // its lines a second time.
                    return;
                }
            }
        }
    }
    walkLineByLine(direction, source, converter, lines, anchor, state, found);
}

}  // namespace

uint64_t LogSnapshotLineSource::lineEndForRead(int64_t line) const {
    if (line < lineCount()) {
        if (auto next = snapshot.lineStart(line + 1)) return *next;
        return snapshot.isComplete ? snapshot.bufferLength() : pieceSnapshot.totalLength;
    }
    return pieceSnapshot.totalLength;
}

std::optional<LogSnapshotLineSource::Prefix> LogSnapshotLineSource::prefix(int64_t line,
                                                                           size_t maxBytes) const {
    if (line < 0) return std::nullopt;
    auto start = snapshot.lineStart(line);
    if (!start) return std::nullopt;
    Prefix result;
    result.start = *start;
    const uint64_t end = std::min<uint64_t>(*start + maxBytes, lineEndForRead(line));
    // A line with no bytes still returns a Prefix with its start, so walks go on past it; nullopt
    // is kept for an unknown start, which ends them.
    if (*start < end) result.bytes = pieceSnapshot.bytes({*start, end});
    return result;
}

void LogTimeNavigator::walkLines(const Source& source, const Converter& converter,
                                 storage::LineRange lines, uint64_t anchor, WalkState& state,
                                 std::optional<LogInstant>& found) {
    std::optional<StampedLine> stamped;
    walkLineByLine(Direction::back, source, converter, lines, anchor, state, stamped);
    // Without a stamp, the caller's found keeps the value it came in with.
    if (stamped) found = stamped->date;
}

void LogTimeNavigator::forwardWalk(const Source& source, const Converter& converter,
                                   storage::LineRange lines, uint64_t anchor, WalkState& state,
                                   std::optional<StampedLine>& found) {
    walkLineByLine(Direction::forward, source, converter, lines, anchor, state, found);
}

std::optional<LogInstant> LogTimeNavigator::timestamp(const Source& source,
                                                      const Converter& converter, int64_t line) {
    auto prefix = source.prefix(line, kPrefixBytes);
    if (!prefix || prefix->bytes.empty()) return std::nullopt;
    return converter.timestamp(prefix->bytes.data(), prefix->bytes.size());
}

std::optional<LogTimeNavigator::StampedLine> LogTimeNavigator::scanLineTimestamp(
    const Source& source, const Converter& converter, int64_t from, int64_t limit) {
    const int64_t end = std::min(source.lineCount(), from + std::max<int64_t>(limit, 1));
    for (int64_t line = std::max<int64_t>(from, 0); line < end; ++line)
        if (auto date = timestamp(source, converter, line)) return StampedLine{line, *date};
    return std::nullopt;
}

std::optional<LogTimeNavigator::RecordProbe> LogTimeNavigator::probeRecord(
    const Source& source, const Converter& converter, int64_t line) {
    if (line < 0 || line >= source.lineCount()) return std::nullopt;
    auto prefix = source.prefix(line, kPrefixBytes);
    if (!prefix) return std::nullopt;
    if (!prefix->bytes.empty())
        if (auto date = converter.timestamp(prefix->bytes.data(), prefix->bytes.size()))
            return RecordProbe{date, line};
    if (line == 0) return RecordProbe{std::nullopt, 0};

    // The anchor stays at the probed line across all batches, so the byte bound applies to the
    // whole walk and not to each batch.
    const uint64_t anchor = prefix->start;
    WalkState state;
    // If no line above can be visited, earliestExamined is then the probed line itself.
    state.lastLine = line;
    std::optional<StampedLine> found;
    int64_t examined = 0;
    int64_t batch = kFirstBatch;
    int64_t upper = line;
    while (true) {
        const int64_t count = std::min({upper, batch, kMaxWalkLines - examined});
        const int64_t lower = upper - count;
        const int64_t visitedBefore = state.visited;
        walkBatch(Direction::back, source, converter, {lower, upper}, anchor, state, found);
        const int64_t visited = state.visited - visitedBefore;
        examined += visited;
        // Fewer visits than asked for, without a stamp, means an unreadable line, and the walk
        // must not jump over it.
        if (found || state.stop || visited < count) break;
        batch = std::min(batch * 8, kMaxWalkLines);
        if (lower < 1 || examined >= kMaxWalkLines) break;
        upper = lower;
    }
    return RecordProbe{found ? std::optional(found->date) : std::nullopt, state.lastLine};
}

LogTimeNavigator::ForwardScan LogTimeNavigator::forwardScan(const Source& source,
                                                            const Converter& converter,
                                                            int64_t line) {
    ForwardScan result{std::nullopt, line};
    const uint64_t anchor = source.snapshot.lineStart(line).value_or(0);
    // The extra 1 makes up for starting at line + 1, so up to kMaxWalkLines lines below are
    // examined.
    const int64_t windowEnd = std::min(source.lineCount(), line + kMaxWalkLines + 1);
    WalkState state;
    state.lastLine = line;
    int64_t lower = line + 1;
    int64_t batch = kFirstBatch;
    while (lower < windowEnd) {
        const int64_t upper = std::min(lower + batch, windowEnd);
        const int64_t visitedBefore = state.visited;
        walkBatch(Direction::forward, source, converter, {lower, upper}, anchor, state,
                  result.stamped);
        if (result.stamped || state.stop || state.visited - visitedBefore < upper - lower) break;
        lower = upper;
        batch = std::min(batch * 8, kMaxWalkLines);
    }
    // When nothing could be visited this is still the given line, so the search moves on by at
    // least one line.
    result.lastExamined = state.lastLine;
    return result;
}

void LogTimeNavigator::recordProbe(int64_t line, LogInstant date, ProbeLog& log) {
    if (!log.nonMonotonic) {
        for (const auto& [earlierLine, earlierDate] : log.entries) {
            if ((earlierLine < line && earlierDate > date) ||
                (earlierLine > line && earlierDate < date)) {
                log.nonMonotonic = true;
                break;
            }
        }
    }
    log.entries.emplace_back(line, date);
}

std::optional<LogTimeNavigator::Result> LogTimeNavigator::firstLineAtOrAfter(
    const Source& source, const Converter& converter, LogInstant target) {
    const int64_t n = source.lineCount();
    if (n < 1) return std::nullopt;
    // The search runs over [lo, hi). best is the lowest probed line whose record is at or after
    // the target, or n while there is none.
    int64_t lo = 0, hi = n, best = n, steps = 0;
    ProbeLog log;
    while (lo < hi && steps < kMaxSearchSteps) {
        const int64_t mid = lo + (hi - lo) / 2;
        auto probe = probeRecord(source, converter, mid);
        steps += 1;
        // A line that cannot be read gives no direction, so the search steps past it and goes on
        // below.
        if (!probe) {
            lo = mid + 1;
        } else if (probe->date) {
            recordProbe(mid, *probe->date, log);
            if (*probe->date < target) {
                lo = mid + 1;
            } else {
                best = std::min(best, mid);
                hi = mid;
            }
        } else if (lo < probe->earliestExamined) {
            // The walk back stopped short of lo: the record's head is
            // somewhere above, so look in the lower half.
            hi = mid;
        } else {
            // All lines from lo to mid were examined without a stamp, so the next stamped line
            // below mid decides the direction.
            auto scan = forwardScan(source, converter, mid);
            if (scan.stamped) {
                recordProbe(scan.stamped->line, scan.stamped->date, log);
                if (scan.stamped->date < target) {
                    lo = scan.stamped->line + 1;
                } else {
                    // No stamp lies between lo and this line, so it is taken as the result, and
                    // making lo and hi equal ends the loop.
                    lo = scan.stamped->line;
                    hi = scan.stamped->line;
                }
            } else {
                lo = scan.lastExamined + 1;
            }
            // The forward scan is not limited by hi, so lo can pass it. Going back to best reopens
            // the range up to the lowest known match, or ends the loop if lo has reached that as
            // well.
            if (hi < lo) hi = best;
        }
    }
    Result result;
    result.line = std::min(n - 1, lo);
    result.probes = steps;
    result.nonMonotonic = log.nonMonotonic;
    // A landing line without a record time borrows the next stamp within kLandingScanLines lines.
    // These extra reads are not counted in probes.
    if (auto probe = probeRecord(source, converter, result.line); probe && probe->date)
        result.landedAt = probe->date;
    else if (auto stamped = scanLineTimestamp(source, converter, result.line, kLandingScanLines))
        result.landedAt = stamped->date;
    if (result.landedAt) {
        // Landing before the target is normal only at the last line, where the target may lie past
        // the end of the log; anywhere else it shows times out of order.
        if (lo < n - 1 && *result.landedAt < target) result.nonMonotonic = true;
        if (result.line >= 1) {
            // The search may never have probed the neighbour above, so it is checked here. A line
            // of the same record gives an equal time and raises nothing.
            auto above = probeRecord(source, converter, result.line - 1);
            if (above && above->date && *above->date > *result.landedAt) result.nonMonotonic = true;
        }
    }
    return result;
}

}  // namespace tavrin::lognav
