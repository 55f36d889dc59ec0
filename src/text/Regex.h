#pragma once
// The one regular-expression layer of the editor: ICU regular expressions
// over UTF-8 bytes. Offsets are byte offsets into the text given to the
// matcher; invalid UTF-8 reads as U+FFFD and keeps its bytes. In a pattern
// every invalid byte is one U+FFFD, as in a line repaired for matching
// (decodeLineBytes), so that a pattern and a line agree on cut-off sequences.
//
// A compiled `Regex` is immutable and may be shared between threads; each
// thread makes its own `RegexMatcher` (matchers are not thread-safe). Long
// matches are bounded by a time limit and a stop check, never by killing
// threads.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::text {

struct RegexOptions {
    bool caseInsensitive = false;
    bool unicodeWordBoundaries = true;
    bool anchorsMatchLines = false;  // ^ and $ at line boundaries
    bool dotMatchesLineSeparators = false;
    bool literal = false;  // the pattern is plain text (no syntax at all)
    // Only the line feed ends a line for ., ^ and $.
    bool unixLines = false;
    bool operator==(const RegexOptions&) const = default;
};

struct RegexError {
    std::string message;  // human-readable, for example "Unbalanced parenthesis at offset 0"
    int32_t offset = -1;  // offset in the pattern, when ICU knows it
};

struct ByteRange {
    size_t start = 0;
    size_t end = 0;
    size_t length() const { return end - start; }
    bool operator==(const ByteRange&) const = default;
};

class RegexMatcher;

class Regex : public std::enable_shared_from_this<Regex> {
public:
    static std::expected<std::shared_ptr<const Regex>, RegexError> compile(
        std::string_view pattern, RegexOptions options = {});
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    const std::string& pattern() const { return pattern_; }
    const RegexOptions& options() const { return options_; }
    // Number of capture groups.
    int32_t groupCount() const;
    // The number of the named capture group `(?<name>...)`; none when the
    // pattern has no group of that name.
    std::optional<int32_t> groupNumber(std::string_view name) const;
    std::unique_ptr<RegexMatcher> makeMatcher() const;

    // Convenience for one-off checks on the calling thread (uses a matcher of
    // its own each call): the first match in `text`.
    std::optional<ByteRange> firstMatch(std::string_view text) const;

    // The compiled program (its type is Regex.cpp's own): what a matcher
    // runs.
    struct Compiled;
    const Compiled& compiled() const { return *compiled_; }

private:
    Regex() = default;
    std::string pattern_;
    RegexOptions options_;
    std::unique_ptr<Compiled> compiled_;
};

enum class RegexStop { none, timedOut, stopped };

class RegexMatcher {
public:
    struct State;
    // A matcher of `regex` with no text yet (Regex::makeMatcher makes one).
    explicit RegexMatcher(std::shared_ptr<const Regex> regex);
    ~RegexMatcher();
    RegexMatcher(const RegexMatcher&) = delete;
    RegexMatcher& operator=(const RegexMatcher&) = delete;

    // Sets the text to search. The bytes are not copied: they must stay alive
    // and unchanged while the matcher uses them.
    void reset(std::string_view utf8);
    // As reset, for a text the caller has found to be well-formed UTF-8
    // (it is not checked again).
    void resetWellFormed(std::string_view utf8);
    // Sets a text of several lines joined by line feeds, when this
    // matcher's finds give each of its lines the matches they give that
    // line alone (reset with the line's text): for some patterns on
    // well-formed texts without carriage returns. False, and nothing set,
    // otherwise.
    bool resetLines(std::string_view utf8);
    // Next match after the previous one (or from the start after reset).
    std::optional<ByteRange> findNext();
    // First match starting at or after `fromByte` (on a character boundary).
    std::optional<ByteRange> findFrom(size_t fromByte);
    // Whether the whole text matches.
    bool matchesWhole();
    // Capture group `n` of the last match (0 = the whole match); none when
    // the group did not take part.
    std::optional<ByteRange> group(int32_t n) const;
    int32_t groupCount() const;

    // Bounds each find: ICU's time limit (in its match-step units, roughly
    // milliseconds; 0 = none) and a check called periodically during long
    // matches, and while a find moves its start along a long text without
    // matching, that stops the find when it returns true.
    void setTimeLimit(int32_t limit);
    void setStopCheck(std::function<bool()> shouldStop);
    // Why the last find ended without a match: none, time limit, stop check.
    RegexStop lastStop() const { return lastStop_; }
    // Error text of the last find that failed for another reason.
    const std::string& lastError() const { return lastError_; }

    const Regex& regex() const { return *regex_; }

private:
    void resetText(std::string_view utf8, bool wellFormed);
    std::optional<ByteRange> afterFind(bool found, int status);
    // A find of a pattern with a leading dot loop: one anchored attempt
    // from `start` and from the start of each later line.
    std::optional<ByteRange> findAnchored(int64_t start);
    // A find of the byte matcher from `from`.
    std::optional<ByteRange> bytesFind(size_t from);
    void updateFindProgress();
    std::shared_ptr<const Regex> regex_;  // keeps the compiled pattern alive
    std::unique_ptr<State> state_;
    RegexStop lastStop_ = RegexStop::none;
    std::string lastError_;
};

// A readable text for an ICU error code (for example "U_REGEX_MISMATCHED_PAREN"
// becomes "Unbalanced parenthesis").
std::string describeRegexError(int icuStatus);

// The inline options a pattern starts with ("(?i)", "(?s-m)", or several
// such groups in a row), read into the options they stand for: i
// (caseInsensitive), m (anchorsMatchLines), s (dotMatchesLineSeparators),
// w (unicodeWordBoundaries) and d (unixLines), each set, or cleared after
// a "-"; u changes nothing. The rest of the pattern (after `length` bytes)
// under `options` means what the whole pattern means under the options
// given, so that the shortcuts that cannot read inline options can take
// it. None when the pattern does not start with such a group: a flag no
// option holds (x, comments), options for one group only ("(?i:…)"), or
// a literal pattern. Options later in the pattern are left where they are.
struct LeadingInlineOptions {
    size_t length = 0;
    RegexOptions options;
};
std::optional<LeadingInlineOptions> leadingInlineOptions(std::string_view pattern,
                                                         RegexOptions options);

}  // namespace tavrin::text
