#pragma once
// The line filter engine: compiles a `FilterOptions` once, tests lines
// against it, runs it over a whole document snapshot in parallel chunks into
// a line bitset, re-evaluates single lines after edits, and scans the file
// outside a loaded slice.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "search/FilterOptions.h"
#include "search/FilterProjection.h"
#include "search/FilterSeams.h"
#include "search/FilterSignalCursor.h"
#include "search/LineText.h"
#include "storage/DetectedEncoding.h"

namespace tavrin::search {

// One optional compiled expression per filter row (null: none).
using FilterRegexList = std::vector<std::shared_ptr<const text::Regex>>;

struct FilterOutcome {
    // Absent when no line was evaluated (compile error, empty document, a
    // filter that constrains nothing) or the run was cancelled by its owner.
    std::shared_ptr<FilterProjection> projection;
    bool cancelled = false;  // also true after a time-out (the run cancelled its token)
    bool timedOut = false;
    std::optional<std::string> compileError;
    uint64_t snapshotVersion = 0;
    double elapsedSeconds = 0;
    int64_t matchingLineCount = 0;
    bool stale = false;
    // Part of the document could not be read (the file was truncated on disk
    // under the snapshot): lines there were not evaluated; the reason says so.
    bool incomplete = false;
    std::string incompleteReason;
    // The run's compiled regular expressions, one per condition (none for a
    // text row), with the projection: an owner that re-judges edited lines
    // takes them instead of compiling the conditions again on its thread.
    FilterRegexList regexes;
};

struct OutOfSliceMatch {
    int64_t lineByteStart = 0;
    int64_t line = 0;
    std::string preview;
    bool operator==(const OutOfSliceMatch&) const = default;
};

struct WholeFileFilterScanResult {
    std::vector<OutOfSliceMatch> matches;
    int64_t totalMatchCount = 0;
    bool cancelled = false;
    bool failed = false;
    double elapsedSeconds = 0;
    // The file ended before the length it had when the scan began (it was
    // truncated during the scan): the lines after that were not scanned.
    bool incomplete = false;
    std::string incompleteReason;
};

namespace FilterEngine {

// 256 KiB per read window: the copy out of the page cache stays in the
// processor's cache while the window is scanned.
inline constexpr int64_t kReadWindowBytes = 262'144;
inline constexpr int64_t kMinimumChunkLines = 1024;
inline constexpr int64_t kCancellationCheckLines = 10'000;
inline constexpr size_t kOutOfSliceBlockBytes = 8'388'608;  // 8 MiB reads
inline constexpr size_t kOverlongLineBytes = 1'048'576;
inline constexpr size_t kPreviewBytes = 200;

struct ByteMatcher {
    std::vector<uint8_t> needle;  // ASCII letters already lowered when case-insensitive
    bool caseInsensitive = false;
    bool wholeWord = false;
    int conditionIndex = 0;
};

struct CompiledMatchers {
    std::vector<ByteMatcher> byteMatchers;
    std::vector<int> fallbackIndices;
    // By row: the literal of a text row tested on the line's text (a
    // case-insensitive query with a byte of 0x80 or more, or a query that is
    // not valid UTF-8); null for every other row.
    std::vector<std::shared_ptr<const TextNeedle>> textNeedles;
    std::vector<int> matcherIndexByCondition;  // row → index in byteMatchers, -1 for none
    bool matchAll = false;
    std::vector<int> signalIndices;
    std::vector<bool> signalIndexSet;  // by row
    SharedSeverityRules severityRules;
    std::optional<LogTimestampSettings> timestamp;
    std::shared_ptr<const LogTimestampConverter> timestampConverter;  // made once per compile
    std::optional<LogSeverityRange> gate;
    bool recordScoped = true;
    bool needsSeverity = false;
    bool needsTimestamp = false;

    bool hasCaseInsensitiveMatcher() const;
    bool isTrivial() const { return matchAll && fallbackIndices.empty() && signalIndices.empty(); }
};

struct CompiledLinePredicate {
    CompiledMatchers matchers;
    FilterOptions options;
    FilterRegexList regexes;
};

struct RegexCompileResult {
    FilterRegexList regexes;
    std::optional<std::string> error;
};

// Per-worker scratch for fallback rows: one regex matcher per row (matchers
// are not shared between threads). A row sees the line without its line
// break unless its pattern names one; a line with invalid bytes is matched
// as its repair, each invalid byte one U+FFFD, as the search does.
class LineTextCache {
public:
    bool regexFinds(const text::Regex& regex, int row, const uint8_t* begin, const uint8_t* end);
    // A case-insensitive text row: whether its literal occurs in the line
    // (with whole word, as a whole word).
    bool textFinds(const TextNeedle& needle, int row, const uint8_t* begin, const uint8_t* end,
                   bool wholeWord);
    // Stops long regular-expression matches when the run is cancelled.
    void setStopCheck(std::function<bool()> stop) { stop_ = std::move(stop); }

private:
    struct RowMatcher {
        std::unique_ptr<text::RegexMatcher> matcher;
        bool seesLineBreak = false;
    };
    RowMatcher& matcherFor(const text::Regex& regex, int row);
    std::vector<RowMatcher> matchers_;
    std::function<bool()> stop_;
};

RegexCompileResult compileRegexes(const FilterOptions& options);
CompiledMatchers compile(const FilterOptions& options, const FilterRegexList& regexes);
// A cursor for one scan; `pieces` is where bytes outside the current buffer
// are read (none for sources that are not a document).
SignalCursor makeSignalCursor(const CompiledMatchers& matchers, const FilterDocument* pieces);

// Whether the rows hold for the line [lineStart, lineEnd) of `buffer`.
// `bufferOffset` is the document offset of buffer[0]; `folded` is the
// lower-cased copy of the buffer (required when a byte matcher is
// case-insensitive). Neither the gate nor exclude is applied.
bool lineMatches(const FilterOptions& options, const FilterRegexList& regexes,
                 const CompiledMatchers& matchers, SignalCursor& cursor, const uint8_t* buffer,
                 size_t bufferLength, size_t lineStart, size_t lineEnd, int64_t bufferOffset,
                 const uint8_t* folded, LineTextCache& cache);

// The byte matcher test: `needle` in buffer[lineStart, lineEnd).
bool lineContains(const std::vector<uint8_t>& needle, const uint8_t* buffer, size_t lineStart,
                  size_t lineEnd, bool wholeWord);

// Whether the hit [hit, hit + length) fails the whole-word rule of search
// and filter (WordBoundary.h) inside [lo, hi).
bool touchesWordCharacter(const uint8_t* buffer, size_t lo, size_t hi, size_t hit, size_t length);

// A text row tested on one line's bytes (its line break may be included).
bool fallbackMatches(std::string_view utf8Line, const FilterCondition& condition,
                     const text::Regex* regex);

// Copy of `bytes` with A-Z lowered to a-z.
void foldAscii(const uint8_t* bytes, size_t count, uint8_t* out);

using FilterProgress =
    std::function<void(int64_t linesScanned, int64_t totalLines, int64_t marked)>;

// Lines per chunk of a run (RunPolicy::chunkPlan): about four chunks per
// processor, at least 1,024 lines, a multiple of 64 so that no bitset word
// is shared by two chunks.
inline constexpr int64_t kChunkGranularity = 64;
int64_t chunkLines(int64_t lineCount, int64_t processors);

// Internal limits, overridable by tests to exercise small windows.
struct RunLimits {
    int64_t readWindowBytes = kReadWindowBytes;
};

// One run on the calling thread (with helpers of the global queue): the
// synchronous core, for command-line tools and tests. `progress` is posted
// to the main loop.
FilterOutcome filter(const FilterDocument& document, const FilterOptions& options,
                     int64_t rulesGeneration,
                     const std::shared_ptr<platform::CancellationToken>& cancellation,
                     FilterProgress progress = {}, RunLimits limits = {});
// The entry of the filter bar, called on the main thread: starts the run on
// the global queue and returns at once; progress and the completion are
// posted to the main loop (without a main loop they are called on the
// worker). The run keeps the reader alive. To drop the outcome once its
// owner is gone, wrap the callbacks with an OwnerToken's guard().
void filterAsync(std::shared_ptr<const FilterDocument> document, const FilterOptions& options,
                 int64_t rulesGeneration, std::shared_ptr<platform::CancellationToken> cancellation,
                 FilterProgress progress, std::function<void(FilterOutcome)> completion);

// One line's mark (with exclude off: it passes; with exclude on: the filter
// hides it). `folded` must be given when a byte matcher is case-insensitive.
bool evaluateLines(std::span<const uint8_t> bytes, const uint8_t* folded, SignalCursor& cursor,
                   int64_t line, int64_t start, const CompiledLinePredicate& predicate,
                   LineTextCache& cache);
bool evaluateLine(std::span<const uint8_t> bytes, const uint8_t* folded, SignalCursor& cursor,
                  int64_t line, int64_t start, const CompiledLinePredicate& predicate,
                  LineTextCache& cache);

// Re-evaluates one edited line of `document` and sets its visibility in the
// projection's bitset. Returns the line's new visibility.
bool reevaluateLine(const FilterDocument& document, const CompiledLinePredicate& predicate,
                    int64_t line, storage::LineVisibilityBitset& bitset);

// Scans the file at `path` outside [sliceLower, sliceUpper). Starts the scan
// on the global queue and returns at once; the completion and progress are
// posted to the main loop (without a main loop they are called on the
// worker).
void scanOutsideSlice(const FilterOptions& options, const std::string& path,
                      std::function<void(WholeFileFilterScanResult)> completion,
                      storage::LineEnding lineEnding, int64_t sliceLower, int64_t sliceUpper,
                      int64_t maxMatches, std::shared_ptr<platform::CancellationToken> cancellation,
                      std::function<void(double)> progress = {});
// The same scan, returning the result on the calling thread.
WholeFileFilterScanResult scanOutsideSliceNow(const FilterOptions& options, const std::string& path,
                                              storage::LineEnding lineEnding, int64_t sliceLower,
                                              int64_t sliceUpper, int64_t maxMatches,
                                              const platform::CancellationToken& cancellation,
                                              const std::function<void(double)>& progress = {});

// Bytes of the file one worker of the split scan reads at a time; a divisor
// of the block size, small enough for the copy out of the page cache to stay
// in the processor's cache while the unit is scanned.
inline constexpr size_t kOutOfSliceUnitBytes = 262'144;

// The block and line limits of the scan outside the slice, and whether it
// splits the file across the processors. When every line is decided by its
// own bytes (no severity gate, severity or time row, nothing carried from
// line to line), the file is read in units on every processor and the
// results are joined in file order: the same hits as the scan block by
// block, over-long lines cut where the blocks would cut them. Tests shrink
// the sizes to reach block edges with small files.
struct OutOfSliceLimits {
    enum class Split { automatic, sequential, parallel };
    size_t blockBytes = kOutOfSliceBlockBytes;
    size_t overlongBytes = kOverlongLineBytes;
    size_t unitBytes = kOutOfSliceUnitBytes;  // must divide blockBytes
    Split split = Split::automatic;
};
WholeFileFilterScanResult scanOutsideSliceNow(const FilterOptions& options, const std::string& path,
                                              storage::LineEnding lineEnding, int64_t sliceLower,
                                              int64_t sliceUpper, int64_t maxMatches,
                                              const platform::CancellationToken& cancellation,
                                              const std::function<void(double)>& progress,
                                              const OutOfSliceLimits& limits);

}  // namespace FilterEngine
}  // namespace tavrin::search
