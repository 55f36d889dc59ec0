#pragma once
// Value records exchanged between the find, replace and count commands and
// the search engine: the request, one hit, a run's single outcome and the
// progress reports and found matches posted while a run is going.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::search {

// What to look for. Passed by value as a whole; equal when all five fields are.
struct SearchOptions {
    std::string query;           // literal text, or an ICU pattern when `regex`
    bool caseSensitive = false;  // off: literals ignore case, patterns compile case-insensitive
    bool wholeWord = false;  // literal hits only between non-word characters; ignored for `regex`
    bool regex = false;      // `query` is an ICU regular expression
    bool escapes = false;  // expand backslash escapes before a literal search; ignored for `regex`
    bool operator==(const SearchOptions&) const = default;
};

// One hit. Offsets are bytes of the piece-table snapshot that was searched.
struct SearchMatch {
    int64_t line = 0;              // 0-based line holding the match's first byte
    uint64_t lineByteStart = 0;    // first byte of that line
    uint64_t matchByteStart = 0;   // first byte of the match
    uint64_t matchByteLength = 0;  // 0 for an empty regular-expression match
    bool operator==(const SearchMatch&) const = default;
};

// The one outcome of a run. A timed-out run is also a cancelled one.
struct SearchResult {
    std::vector<SearchMatch> matches;         // kept matches, ascending matchByteStart
    bool cancelled = false;                   // the run's token was set when it finished
    uint64_t snapshotVersion = 0;             // version of the searched piece-table snapshot
    double elapsedSeconds = 0;                // wall time of the call
    bool timedOut = false;                    // the time allowance ran out
    std::optional<std::string> compileError;  // the pattern did not compile
    int64_t totalMatchCount = 0;              // kept plus refused by the cap
    bool truncated = false;                   // at least one match was refused by the cap
    bool stale = false;                       // the line index moved on during the run
    // Part of the document could not be read (the file was truncated on disk
    // under the snapshot): the matches cover only what was read, and the
    // reason says so in words.
    bool incomplete = false;
    std::string incompleteReason;
};

// Posted while a run is going. On the line-break run the "lines" are bytes.
struct SearchProgress {
    int64_t linesScanned = 0;
    int64_t totalLines = 0;
    int64_t matchesSoFar = 0;  // kept and refused
    bool operator==(const SearchProgress&) const = default;
};

// Posted while a run is going, when asked for: the kept matches of one
// stretch of the document the run has finished, so that they can be used
// before the run ends. They are every kept match whose first byte lies in
// [byteStart, byteEnd), in document order. The stretches of one run never
// overlap; the first starts at 0 and the last ends at the snapshot's length,
// so a run that completes covers the whole document with them (a cancelled,
// timed-out or stale run leaves gaps). A match reported here can still be
// missing from the result when the run's match cap is reached.
struct SearchPartial {
    uint64_t byteStart = 0;
    uint64_t byteEnd = 0;
    std::vector<SearchMatch> matches;
};

}  // namespace tavrin::search
