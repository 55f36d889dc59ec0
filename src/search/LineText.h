#pragma once
// What a line-by-line matcher of search and filter sees of one line: the
// line without its line break (LF, CR LF or CR), or with it for a pattern
// that names a line break; how such patterns are compiled; and the
// case-insensitive literal of text mode, whose invalid bytes match only
// themselves.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "text/DecodeLineBytes.h"
#include "text/Regex.h"
#include "text/SearchQuery.h"

namespace tavrin::search {

// Length of `line` without the line break at its end.
inline size_t lineContentLength(std::string_view line) {
    size_t n = line.size();
    if (n > 0 && line[n - 1] == '\n') {
        --n;
        if (n > 0 && line[n - 1] == '\r') --n;
    } else if (n > 0 && line[n - 1] == '\r') {
        --n;
    }
    return n;
}

// The text a pattern is matched against: the line without its break, or
// all of it when the pattern names a line break.
inline std::string_view lineTextFor(std::string_view line, bool seesLineBreak) {
    return seesLineBreak ? line : line.substr(0, lineContentLength(line));
}

// The options of a pattern matched line by line. Only the line feed ends a
// line for ".", "^" and "$": a line's text holds no break (or only its own
// final one), so "$" matches once, at its end, and a CR of a CR LF break is
// found by "\r$" in a pattern that sees the break.
inline text::RegexOptions lineRegexOptions(bool caseSensitive) {
    return text::RegexOptions{
        .caseInsensitive = !caseSensitive, .unicodeWordBoundaries = true, .unixLines = true};
}

// A literal matched on the text of a line: case-insensitively with Unicode
// case folding, or case-sensitively for a literal that is not valid UTF-8
// (so that its invalid bytes never match part of a character).
class TextNeedle {
public:
    // None only if ICU refuses the literal (it never does).
    static std::shared_ptr<const TextNeedle> make(std::string_view needle, bool caseSensitive);

    const text::Regex& regex() const { return *regex_; }
    // The expression reads every invalid byte as U+FFFD; a hit over
    // line[start, end) counts only when the invalid bytes and U+FFFD
    // characters it covers are the needle's own, in order.
    bool invalidBytesAgree(std::string_view line, size_t start, size_t end) const;

private:
    std::shared_ptr<const text::Regex> regex_;
    // For each U+FFFD of the needle: the invalid byte, or kReplacementCharacter.
    static constexpr uint16_t kReplacementCharacter = 0x100;
    std::vector<uint16_t> replacements_;
    static std::vector<uint16_t> replacementsIn(std::string_view bytes);
};

}  // namespace tavrin::search
