// The parallel filter run over a document snapshot.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/Clock.h"
#include "platform/MainLoop.h"
#include "platform/Queues.h"
#include "search/ByteFinder.h"
#include "search/FilterEngine.h"
#include "search/ReadShortfall.h"
#include "search/RunPolicy.h"

namespace tavrin::search::FilterEngine {

namespace {

// A byte buffer that grows without zero-filling (every byte is written by
// the read before it is looked at).
class ByteBuffer {
public:
    uint8_t* data() { return data_.get(); }
    const uint8_t* data() const { return data_.get(); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Growing throws the old contents away. Shrinking keeps the block and its bytes, which
    // scanChunk relies on when it cuts the buffer down after a short read.
    void resize(size_t size) {
        if (size > capacity_) {
            data_.reset(new uint8_t[size]);
            capacity_ = size;
        }
        size_ = size;
    }
    void clear() { size_ = 0; }

private:
    std::unique_ptr<uint8_t[]> data_;
    size_t capacity_ = 0;
    size_t size_ = 0;
};

// One stretch of whole lines under scan. The byte at document offset x sits at bytes[x - start];
// folded, when filled, uses the same positions.
struct Window {
    int64_t firstLine = 0;
    int64_t endLine = 0;  // exclusive
    uint64_t start = 0;   // document offset of the window's first byte
    ByteBuffer bytes;
    ByteBuffer folded;
};

// Read windows handed from chunk to chunk within one run, so that a worker
// does not fault in fresh pages for every chunk.
class WindowPool {
public:
    std::unique_ptr<Window> take() {
        // Chunks run in parallel, so the free list is locked. The window itself needs no lock, as
        // it belongs to one chunk until give().
        std::lock_guard lock(mutex_);
        if (free_.empty()) return std::make_unique<Window>();
        auto window = std::move(free_.back());
        free_.pop_back();
        return window;
    }
    void give(std::unique_ptr<Window> window) {
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(window));
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<Window>> free_;
};

// State shared by the chunks of one run. It lives on the stack of filter() and refers to locals
// there, so work that may run after filter() returns must copy what it needs, as postProgress
// does.
struct RunContext {
    const FilterDocument& document;
    const FilterOptions& options;
    const FilterRegexList& regexes;
    const CompiledMatchers& matchers;
    platform::CancellationToken& cancellation;
    const FilterProgress& progress;
    // Written by several workers without atomics. That works only while no two chunks share a
    // 64-line word, so chunk lengths must be multiples of 64.
    uint64_t* words;
    int64_t lineCount;
    int64_t chunkSize;
    bool trivial;
    bool needsSignals;
    // True when there are neither fallback nor signal conditions, so needles can be searched over
    // a whole window at once.
    bool bytesOnly;
    // True for mixed joiners or an active negation. The hits of each row must then be kept apart,
    // because merging them with one joiner would lose the grouping.
    bool fullEvaluation;
    std::optional<FilterCombinator> uniform;
    bool foldNeeded;
    int64_t windowBytes;
    uint64_t startNanos;
    double timeLimitSeconds;
    AtomicFlag timedOut;
    ProgressTracker tracker;
    WindowPool windows;
    ReadShortfall shortfall;
};

// Private to one chunk, so it needs no locking. The table pointer leads into this object's own
// cursor, so the object must stay in place once scanChunk has set it.
struct ChunkState {
    const std::vector<uint64_t>* table =
        nullptr;  // entry k = start of line chunkStart + k (the cursor's chunkBounds)
    int64_t chunkStart = 0;
    int64_t marked = 0;
    int64_t evaluatedSinceCheck = 0;
    SignalCursor cursor;
    LineTextCache cache;
};

inline void setLineBit(RunContext& run, ChunkState& chunk, int64_t line) {
    uint64_t& word = run.words[line / 64];
    const uint64_t bit = uint64_t{1} << (line % 64);
    if ((word & bit) == 0) {
        word |= bit;
        ++chunk.marked;
    }
}

// These bits count from the window's first line, not the document's, so a window may start at any
// line.
inline void setWindowBit(std::vector<uint64_t>& bits, int64_t index) {
    bits[static_cast<size_t>(index / 64)] |= uint64_t{1} << (index % 64);
}

inline bool windowBit(const std::vector<uint64_t>& bits, int64_t index) {
    return (bits[static_cast<size_t>(index / 64)] >> (index % 64)) & 1U;
}

// One needle over the whole window; calls mark(line) once per hit line. A
// needle that ignores case is looked for in the window's bytes as they are,
// letters in either case (no folded copy is made for these scans).
template <typename Mark>
void needleScan(const ByteMatcher& matcher, const Window& window, const ChunkState& chunk,
                Mark&& mark) {
    const uint8_t* buffer = window.bytes.data();
    const size_t length = window.bytes.size();
    const size_t n = matcher.needle.size();
    const auto find = matcher.caseInsensitive ? findBytesFolded : findBytes;
    const std::vector<uint64_t>& table = *chunk.table;
    int64_t line = window.firstLine;  // hits arrive in order
    size_t from = 0;
    // Testing from < length first keeps the unsigned subtraction from wrapping: after a short
    // read, the next line's start can lie past the end of the buffer.
    while (from < length && length - from >= n) {
        const uint8_t* found = find(buffer + from, length - from, matcher.needle.data(), n);
        if (found == nullptr) return;
        const auto hit = static_cast<size_t>(found - buffer);
        if (matcher.wholeWord && touchesWordCharacter(buffer, 0, length, hit, n)) {
            // Resumes one byte later, not n bytes, so that an overlapping occurrence which does
            // stand as a word is still found.
            from = hit + 1;
            continue;
        }
        // With window.start 100 and lines starting at 100, 110 and 125, a hit at index 12 is
        // offset 112 and belongs to the second line. The search then resumes at index 25, so the
        // rest of a marked line is not searched again.
        const uint64_t at = window.start + hit;
        while (line + 1 < window.endLine &&
               table[static_cast<size_t>(line + 1 - chunk.chunkStart)] <= at)
            ++line;
        mark(line);
        if (line + 1 >= window.endLine) return;
        const auto nextStart = static_cast<size_t>(
            table[static_cast<size_t>(line + 1 - chunk.chunkStart)] - window.start);
        from = std::max(hit + 1, nextStart);
    }
}

// Applies the severity gate to the text result that needleScans left in run.words, so it must come
// second for the same window. Severity is worked out only for readable lines that the text result
// alone would show.
void gatePass(RunContext& run, ChunkState& chunk, const Window& window) {
    const LogSeverityRange gate = *run.matchers.gate;
    const bool exclude = run.options.exclude;
    const std::vector<uint64_t>& table = *chunk.table;
    const uint8_t* buffer = window.bytes.data();
    const uint8_t* bufferEnd = buffer + window.bytes.size();
    for (int64_t line = window.firstLine; line < window.endLine; ++line) {
        const bool text = (run.words[line / 64] >> (line % 64)) & 1U;
        const uint64_t s = table[static_cast<size_t>(line - chunk.chunkStart)];
        const uint64_t e = table[static_cast<size_t>(line + 1 - chunk.chunkStart)];
        const bool readable = e > s && s >= window.start && e <= window.start + window.bytes.size();
        bool passes = true;
        if (!readable) {
            // Equal values mean the line will be hidden anyway: no match without exclude, or a
            // match with exclude, whose bits filter() inverts at the end. The gate cannot change
            // that.
            if (text == exclude) continue;
            passes = severityInRange(gate, LogSeverity::none);
        } else if (text == exclude) {
            // The cursor goes through the lines in order, so it is told of this one although its
            // severity is not needed.
            chunk.cursor.passOver(line, static_cast<int64_t>(s));
            continue;
        } else {
            const uint8_t* lineBytes = buffer + (s - window.start);
            chunk.cursor.enter(line, static_cast<int64_t>(s), lineBytes, e - s);
            passes = severityInRange(
                gate, chunk.cursor.effectiveSeverity(lineBytes, e - s, buffer, bufferEnd,
                                                     static_cast<int64_t>(window.start)));
        }
        if (passes) continue;
        uint64_t& word = run.words[line / 64];
        const uint64_t bit = uint64_t{1} << (line % 64);
        // Without exclude, hiding a line means clearing its bit and taking back its count. With
        // exclude it means setting the bit, which the inversion in filter() turns into 0.
        if (!exclude) {
            word &= ~bit;
            --chunk.marked;
        } else {
            word |= bit;
        }
    }
}

// With "or" alone a hit marks its line at once. With "and" alone the hit sets of the needles are
// intersected. Otherwise hits are collected per row and each line's rows are evaluated in groups.
void needleScans(RunContext& run, ChunkState& chunk, const Window& window) {
    const int64_t lines = window.endLine - window.firstLine;
    // Rounds up: 70 lines need (70 + 63) / 64 = 2 words.
    const size_t wordsNeeded = static_cast<size_t>((lines + 63) / 64);
    const auto& matchers = run.matchers.byteMatchers;
    if (!run.fullEvaluation && run.uniform == FilterCombinator::or_) {
        for (const auto& matcher : matchers)
            needleScan(matcher, window, chunk, [&](int64_t line) { setLineBit(run, chunk, line); });
    } else if (!run.fullEvaluation) {
        // All ones let the first needle's hits pass unchanged. Hits 0110 and 0011 then leave 0010,
        // the one line that holds both needles.
        std::vector<uint64_t> accumulator(wordsNeeded, ~uint64_t{0});
        std::vector<uint64_t> hits(wordsNeeded);
        for (const auto& matcher : matchers) {
            std::fill(hits.begin(), hits.end(), 0);
            needleScan(matcher, window, chunk,
                       [&](int64_t line) { setWindowBit(hits, line - window.firstLine); });
            for (size_t w = 0; w < wordsNeeded; ++w) accumulator[w] &= hits[w];
        }
        for (int64_t k = 0; k < lines; ++k)
            if (windowBit(accumulator, k)) setLineBit(run, chunk, window.firstLine + k);
    } else {
        const auto& conditions = run.options.conditions;
        const size_t rows = conditions.size();
        // A row without a byte matcher keeps an empty vector, which the group test below reads as
        // no hit.
        std::vector<std::vector<uint64_t>> perRow(rows);
        for (const auto& matcher : matchers) {
            auto& bits = perRow[static_cast<size_t>(matcher.conditionIndex)];
            bits.assign(wordsNeeded, 0);
            needleScan(matcher, window, chunk,
                       [&](int64_t line) { setWindowBit(bits, line - window.firstLine); });
        }
        // Take "a or b and not c". The first group is row 0 alone; if a is missing, rows 1 and 2
        // form the next group. For a line with b and c, row 2 gives true != true, so the group
        // fails and the line stays unmarked.
        for (int64_t k = 0; k < lines; ++k) {
            bool holds = false;
            size_t i = 0;
            while (i < rows && !holds) {
                // One "and"-group: rows up to the next "or" joiner.
                bool group = true;
                size_t j = i;
                for (;; ++j) {
                    // After a row has failed, the loop goes on only to find where the group ends.
                    // An empty row leaves the verdict as it is.
                    if (group) {
                        const FilterCondition& c = conditions[j];
                        if (!c.isEmpty())
                            group =
                                (perRow[j].empty() ? false : windowBit(perRow[j], k)) != c.negate;
                    }
                    if (j + 1 >= rows || run.options.effectiveJoiner(j) == FilterCombinator::or_)
                        break;
                }
                holds = group;
                i = j + 1;
            }
            if (holds) setLineBit(run, chunk, window.firstLine + k);
        }
    }
}

// Decides one line at a time, for filters that needle scans alone cannot settle: fallback or
// signal conditions, or a severity gate with no text condition. Text is tested first, then
// severity.
void lineByLine(RunContext& run, ChunkState& chunk, const Window& window) {
    const std::vector<uint64_t>& table = *chunk.table;
    const uint8_t* buffer = window.bytes.data();
    const size_t bufferLength = window.bytes.size();
    const uint8_t* folded = window.folded.empty() ? nullptr : window.folded.data();
    const CompiledMatchers& m = run.matchers;
    const FilterOptions& options = run.options;
    // These cases need the row logic of lineMatches. Otherwise one joiner holds for all rows, so
    // their order does not matter and the byte matchers can go first.
    const bool rowsDecide = !run.uniform || options.hasActiveNegation() || !m.signalIndices.empty();
    for (int64_t line = window.firstLine; line < window.endLine; ++line) {
        // The counter lives in the chunk, so it carries over from one window to the next and small
        // windows do not put off the check.
        if (++chunk.evaluatedSinceCheck >= kCancellationCheckLines) {
            chunk.evaluatedSinceCheck = 0;
            if (run.cancellation.isCancelled()) return;
        }
        const uint64_t s = table[static_cast<size_t>(line - chunk.chunkStart)];
        const uint64_t e = table[static_cast<size_t>(line + 1 - chunk.chunkStart)];
        // Lines without bytes, or not wholly inside what was read, stay unmarked.
        if (e <= s || s < window.start || e > window.start + bufferLength) continue;
        const size_t ls = s - window.start;
        const size_t le = e - window.start;
        // The cursor must be on this line before lineMatches or effectiveSeverity uses it.
        if (run.needsSignals)
            chunk.cursor.enter(line, static_cast<int64_t>(s), buffer + ls, le - ls);
        bool text = false;
        if (run.trivial) {
            text = true;
        } else if (rowsDecide) {
            text = lineMatches(options, run.regexes, m, chunk.cursor, buffer, bufferLength, ls, le,
                               static_cast<int64_t>(window.start), folded, chunk.cache);
        } else {
            const auto byteHit = [&](const ByteMatcher& matcher) {
                // The folded copy has the same length as the bytes, so ls and le fit both.
                const uint8_t* source = matcher.caseInsensitive ? folded : buffer;
                return lineContains(matcher.needle, source, ls, le, matcher.wholeWord);
            };
            // A compiled expression goes before a text needle; a row with neither counts as no
            // match.
            const auto fallbackHit = [&](int row) {
                const text::Regex* regex = run.regexes[static_cast<size_t>(row)].get();
                if (regex != nullptr)
                    return chunk.cache.regexFinds(*regex, row, buffer + ls, buffer + le);
                const TextNeedle* needle = m.textNeedles[static_cast<size_t>(row)].get();
                return needle != nullptr &&
                       chunk.cache.textFinds(
                           *needle, row, buffer + ls, buffer + le,
                           options.conditions[static_cast<size_t>(row)].wholeWord);
            };
            // Both algorithms stop at the first deciding row, so fallback tests run only when the
            // byte matchers leave the answer open. An empty list gives true for all_of and false
            // for any_of, so it does not affect the result.
            if (*run.uniform == FilterCombinator::and_) {
                text = std::all_of(m.byteMatchers.begin(), m.byteMatchers.end(), byteHit) &&
                       std::all_of(m.fallbackIndices.begin(), m.fallbackIndices.end(), fallbackHit);
            } else {
                text = std::any_of(m.byteMatchers.begin(), m.byteMatchers.end(), byteHit) ||
                       std::any_of(m.fallbackIndices.begin(), m.fallbackIndices.end(), fallbackHit);
            }
        }
        bool mark = text;
        // With exclude set and no text match, the line would be shown; a severity outside the gate
        // marks it, so the inversion hides it. Without exclude, a matching line outside the gate
        // loses its mark instead.
        if (m.gate && text != options.exclude) {
            const LogSeverity severity =
                chunk.cursor.effectiveSeverity(buffer + ls, le - ls, buffer, buffer + bufferLength,
                                               static_cast<int64_t>(window.start));
            if (!severityInRange(*m.gate, severity)) mark = options.exclude;
        }
        if (mark) setLineBit(run, chunk, line);
    }
}

double secondsSince(uint64_t startNanos) {
    return static_cast<double>(platform::uptimeNanoseconds() - startNanos) / 1e9;
}

// Chunks call this from workers, so the callback is posted to the main loop. The function and the
// totals are copied because the post may run after filter() has returned.
void postProgress(RunContext& run, int64_t lines, int64_t marked) {
    if (!run.progress) return;
    run.tracker.addAndReport(lines, marked, [&run](const SearchProgress& totals) {
        platform::postToMainLoop([progress = run.progress, totals] {
            progress(totals.linesScanned, totals.totalLines, totals.matchesSoFar);
        });
    });
}

// Loads the chunk's line starts, sets up the cursor, then reads and scans window by window.
// Stopping early leaves the remaining lines unmarked; filter() decides from the token and timedOut
// whether the marks are kept.
void scanChunk(RunContext& run, int64_t chunkIndex) {
    if (run.cancellation.isCancelled()) return;
    const int64_t start = chunkIndex * run.chunkSize;
    const int64_t end = std::min(start + run.chunkSize, run.lineCount);
    auto starts = run.document.lineStarts(start, std::min(end + 1, run.lineCount));
    if (!starts || static_cast<int64_t>(starts->size()) != std::min(end + 1, run.lineCount) - start)
        return;
    if (end + 1 >= run.lineCount) {
        const auto last = run.document.lineEnd(run.lineCount - 1);
        // Without a known end, the last line's start is repeated, which gives that line a length
        // of zero.
        starts->push_back(last ? *last : (starts->empty() ? 0 : starts->back()));
    }

    if (run.trivial && !run.matchers.gate) {
        for (int64_t line = start; line < end; ++line)
            run.words[line / 64] |= uint64_t{1} << (line % 64);
        postProgress(run, end - start, end - start);
        return;
    }

    ChunkState chunk;
    chunk.chunkStart = start;
    chunk.cursor = makeSignalCursor(run.matchers, &run.document);
    // A regular expression stuck in one long match stops on cancellation
    // and on the run's time limit, not only at the next window.
    chunk.cache.setStopCheck([&run] {
        if (run.cancellation.isCancelled()) return true;
        if (secondsSince(run.startNanos) <= run.timeLimitSeconds) return false;
        // The flag lets filter() tell this stop from a cancellation by the caller. Cancelling the
        // token makes the other chunks stop at their next check.
        run.timedOut.set();
        run.cancellation.cancel();
        return true;
    });
    // Reads the first start, so it must come before the table is moved into the cursor.
    if (run.needsSignals)
        chunk.cursor.seek(start, run.document, run.document, static_cast<int64_t>((*starts)[0]));
    // The cursor keeps the table for looking back; the chunk reads the same one.
    chunk.cursor.chunkBounds = std::move(*starts);
    chunk.cursor.chunkStartLine = start;
    chunk.table = &chunk.cursor.chunkBounds;

    const std::vector<uint64_t>& table = *chunk.table;
    int64_t next = start;
    std::unique_ptr<Window> pooled = run.windows.take();
    Window& window = *pooled;
    while (next < end) {
        if (run.cancellation.isCancelled()) break;
        if (secondsSince(run.startNanos) > run.timeLimitSeconds) {
            run.timedOut.set();
            run.cancellation.cancel();
            break;
        }
        // Whole lines up to the window size; a longer single line alone.
        const uint64_t windowStart = table[static_cast<size_t>(next - start)];
        int64_t last = next + 1;
        while (last < end && table[static_cast<size_t>(last + 1 - start)] - windowStart <=
                                 static_cast<uint64_t>(run.windowBytes))
            ++last;
        window.firstLine = next;
        window.endLine = last;
        window.start = windowStart;
        const uint64_t windowEnd = table[static_cast<size_t>(last - start)];
        // Must be advanced before the skip below, or lines without bytes would keep the loop on
        // the same spot.
        next = last;
        if (windowEnd <= windowStart) continue;
        window.bytes.resize(windowEnd - windowStart);
        const size_t span = windowEnd - windowStart;
        const size_t got =
            run.document.read(windowStart, std::span<uint8_t>(window.bytes.data(), span));
        // Notes the offset of the first missing byte, from which filter() can report the run as
        // incomplete. The buffer is then cut to what was read, so that no scan looks at unwritten
        // bytes.
        if (got < span) run.shortfall.note(windowStart + got);
        window.bytes.resize(got);
        const bool byNeedles = run.bytesOnly && !run.trivial;
        // Needle scans find either case in the plain bytes, so only lineByLine needs the copy; it
        // takes an empty one as absent.
        if (run.foldNeeded && !byNeedles) {
            window.folded.resize(window.bytes.size());
            foldAscii(window.bytes.data(), window.bytes.size(), window.folded.data());
        } else {
            window.folded.clear();
        }
        if (byNeedles) {
            needleScans(run, chunk, window);
            if (run.matchers.gate) gatePass(run, chunk, window);
        } else {
            lineByLine(run, chunk, window);
        }
    }
    // Reached after a break as well, so the window goes back for other chunks to use.
    run.windows.give(std::move(pooled));
    postProgress(run, end - start, chunk.marked);
}

}  // namespace

// A negative processor count is raised to 0 before the cast, since -1 would turn into a huge
// unsigned number.
int64_t chunkLines(int64_t lineCount, int64_t processors) {
    // The length for at least one line: a plan of no lines has no chunks.
    return RunPolicy::chunkPlan(std::max<int64_t>(lineCount, 1),
                                static_cast<unsigned>(std::max<int64_t>(processors, 0)),
                                kMinimumChunkLines, kChunkGranularity)
        .chunkLength;
}

// Blocks until the chunks are done. A bad expression, an empty document, a filter that constrains
// nothing or a cancellation by the caller returns before a projection is set; a run that hits its
// time limit still gets one.
FilterOutcome filter(const FilterDocument& document, const FilterOptions& options,
                     int64_t rulesGeneration,
                     const std::shared_ptr<platform::CancellationToken>& cancellationToken,
                     FilterProgress progress, RunLimits limits) {
    const uint64_t startNanos = platform::uptimeNanoseconds();
    FilterOutcome outcome;
    outcome.snapshotVersion = document.version();
    const auto regexes = compileRegexes(options);
    const int64_t lineCount = document.lineCount();
    const bool constrainsNothing =
        !options.severityGate && std::all_of(options.conditions.begin(), options.conditions.end(),
                                             [](const FilterCondition& c) { return c.isEmpty(); });
    // all_of is true for an empty list, so options with no conditions and no gate end here too.
    if (regexes.error || lineCount < 1 || constrainsNothing) {
        outcome.compileError = regexes.error;
        outcome.elapsedSeconds = secondsSince(startNanos);
        return outcome;
    }
    // The time limit stops the chunks through a token, so one is needed even when the caller gives
    // none.
    platform::CancellationToken fallbackToken;
    platform::CancellationToken& cancellation =
        cancellationToken ? *cancellationToken : fallbackToken;

    const int64_t chunkSize = chunkLines(lineCount, platform::activeProcessorCount());
    // Rounds up: 10 lines in chunks of 4 give (10 + 3) / 4 = 3 chunks.
    const int64_t chunks = (lineCount + chunkSize - 1) / chunkSize;

    const CompiledMatchers matchers = compile(options, regexes.regexes);
    auto bitset = std::make_shared<storage::LineVisibilityBitset>(lineCount);

    // Values go by position, so they must follow the field order of RunContext; swapped bools
    // would still compile. The window size is at least 1, because a negative one would wrap to a
    // huge size in scanChunk's cast.
    RunContext run{document,
                   options,
                   regexes.regexes,
                   matchers,
                   cancellation,
                   progress,
                   bitset->mutableWords(),
                   lineCount,
                   chunkSize,
                   matchers.isTrivial(),
                   matchers.gate.has_value() || !matchers.signalIndices.empty(),
                   matchers.fallbackIndices.empty() && matchers.signalIndices.empty(),
                   !options.uniformJoiner() || options.hasActiveNegation(),
                   options.uniformJoiner(),
                   matchers.hasCaseInsensitiveMatcher(),
                   std::max<int64_t>(limits.readWindowBytes, 1),
                   startNanos,
                   RunPolicy::timeAllowance(document.totalLength()),
                   {},
                   ProgressTracker(lineCount)};

    platform::concurrentPerform(static_cast<size_t>(chunks), [&run](size_t index) {
        scanChunk(run, static_cast<int64_t>(index));
    });

    const bool timedOut = run.timedOut.value();
    // Marks from a run the caller stopped are dropped, while those from a timed-out run are used
    // below.
    if (cancellation.isCancelled() && !timedOut) {
        outcome.cancelled = true;
        outcome.elapsedSeconds = secondsSince(startNanos);
        return outcome;
    }
    // Up to here the marks are the lines to hide. Inverting whole words also turns on the unused
    // bits of the last one, 58 of them for 70 lines, so they are cleared before the rank is
    // rebuilt and the lines are counted.
    if (options.exclude) {
        uint64_t* words = bitset->mutableWords();
        for (int64_t w = 0; w < bitset->wordCount(); ++w) words[w] = ~words[w];
        bitset->clearTailBits();
        bitset->rebuildRank();
        // Counts the hidden lines, including those hidden by the gate: 100 lines with 30 visible
        // give 70.
        outcome.matchingLineCount = lineCount - bitset->visibleCount();
    } else {
        bitset->rebuildRank();
        outcome.matchingLineCount = bitset->visibleCount();
    }
    outcome.projection =
        std::make_shared<FilterProjection>(bitset, options, document.version(), rulesGeneration);
    outcome.regexes = regexes.regexes;
    outcome.timedOut = timedOut;
    // A timed-out run set the shared token itself: it reports as cancelled
    // too, and keeps the projection of the lines it evaluated.
    outcome.cancelled = timedOut;
    outcome.stale = !document.isCurrent();
    if (auto reason = run.shortfall.reason(document.totalLength())) {
        outcome.incomplete = true;
        outcome.incompleteReason = std::move(*reason);
    }
    outcome.elapsedSeconds = secondsSince(startNanos);
    return outcome;
}

// Runs filter() on the scan queue. The options are copied and the document is kept alive by its
// shared pointer, because the caller may be gone when the work starts.
void filterAsync(std::shared_ptr<const FilterDocument> document, const FilterOptions& options,
                 int64_t rulesGeneration, std::shared_ptr<platform::CancellationToken> cancellation,
                 FilterProgress progress, std::function<void(FilterOutcome)> completion) {
    platform::scanQueue().async([document = std::move(document), options, rulesGeneration,
                                 cancellation = std::move(cancellation),
                                 progress = std::move(progress),
                                 completion = std::move(completion)]() mutable {
        FilterOutcome outcome =
            filter(*document, options, rulesGeneration, cancellation, std::move(progress));
        // Cancelled and failed runs are delivered as well, so the completion has to look at the
        // outcome's flags before it uses the projection.
        platform::postToMainLoop(
            [completion = std::move(completion), outcome = std::move(outcome)]() mutable {
                completion(std::move(outcome));
            });
    });
}

}  // namespace tavrin::search::FilterEngine
