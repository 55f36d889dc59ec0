// Whitespace and indentation transforms and the indentation scan.

#include <string>

#include "textcommands/TextOperations.h"
#include "textcommands/UnicodeText.h"

namespace tavrin::textcommands::TextOperations {

namespace {

// End of the leading run of spaces and tabs and the column it reaches.
struct Leading {
    // A byte offset, equal to the number of characters passed because spaces and tabs are single
    // bytes.
    size_t end = 0;
    // Counted in columns, so a tab can add more than one.
    int64_t depth = 0;
};

// tabWidth must be at least 1, since it divides. A tab moves to the next multiple of the width:
// with width 4, a space, a tab and two spaces reach columns 1, 4, 5 and 6.
Leading leadingWhitespace(std::string_view line, int tabWidth) {
    Leading r;
    while (r.end < line.size() && (line[r.end] == ' ' || line[r.end] == '\t')) {
        r.depth = line[r.end] == '\t' ? (r.depth / tabWidth + 1) * tabWidth : r.depth + 1;
        ++r.end;
    }
    return r;
}

// Inverse of leadingWhitespace for a given depth: depth 6 at width 4 gives one tab and two spaces.
// Also needs a width of at least 1.
std::string tabsAndSpaces(int64_t depth, int tabWidth) {
    std::string out(static_cast<size_t>(depth / tabWidth), '\t');
    out.append(static_cast<size_t>(depth % tabWidth), ' ');
    return out;
}

// Length of `line` without its trailing characters of the set.
template <typename Pred>
size_t trimmedEnd(std::string_view line, Pred inSet) {
    // Walks back one code point at a time: k skips continuation bytes to a possible lead byte,
    // which is then decoded forwards. For 61 C2 A0, k goes from 2 to 1, U+00A0 is decoded up to 3,
    // and the end moves to 1.
    size_t end = line.size();
    while (end > 0) {
        size_t k = end - 1;
        while (k > 0 && (static_cast<uint8_t>(line[k]) & 0xC0) == 0x80) --k;
        size_t j = k;
        const char32_t cp = unicode::nextCodePoint(line, j);
        // If decoding from k does not finish exactly at end, the tail is ill-formed and is kept.
        if (j != end || !inSet(cp)) break;
        end = k;
    }
    return end;
}

// Byte offset of the first code point outside the set, or the line's size when there is none.
template <typename Pred>
size_t trimmedBegin(std::string_view line, Pred inSet) {
    size_t begin = 0;
    while (begin < line.size()) {
        size_t j = begin;
        if (!inSet(unicode::nextCodePoint(line, j))) break;
        begin = j;
    }
    return begin;
}

}  // namespace

// Lines that are empty or hold nothing but white space stay as they are, so indenting adds no
// trailing blanks.
Lines indentLines(Lines lines, std::string_view unit) {
    for (auto& l : lines)
        if (!unicode::allWhiteSpace(l)) l.insert(0, unit);
    return lines;
}

// Removes one level: a single leading tab, or else up to width spaces. With width 4, two spaces
// before a tab lose the two spaces and keep the tab.
Lines outdentLines(Lines lines, int width) {
    for (auto& l : lines) {
        if (!l.empty() && l[0] == '\t') {
            l.erase(0, 1);
            continue;
        }
        size_t n = 0;
        while (static_cast<int>(n) < width && n < l.size() && l[n] == ' ') ++n;
        l.erase(0, n);
    }
    return lines;
}

// Uses the full White_Space set, so a stray carriage return or form feed at the end goes too.
Lines trimTrailingWhitespace(Lines lines) {
    for (auto& l : lines) l.resize(trimmedEnd(l, unicode::isWhiteSpace));
    return lines;
}

Lines trimWhitespace(Lines lines) {
    for (auto& l : lines) {
        // The end is found first and the start is searched in what remains. On a blank line both
        // are 0, so end - begin cannot wrap around.
        const size_t end = trimmedEnd(l, unicode::isTabOrSpaceSeparator);
        const size_t begin =
            trimmedBegin(std::string_view(l).substr(0, end), unicode::isTabOrSpaceSeparator);
        l = l.substr(begin, end - begin);
    }
    return lines;
}

// Just U+0020 counts, and leading runs shrink as well: four spaces before "x" become one. A tab
// between two spaces keeps both, since the last character written is then the tab.
Lines collapseRepeatedSpaces(Lines lines) {
    for (auto& l : lines) {
        if (l.find("  ") == std::string::npos) continue;
        std::string out;
        out.reserve(l.size());
        for (char c : l)
            if (!(c == ' ' && !out.empty() && out.back() == ' ')) out.push_back(c);
        l = std::move(out);
    }
    return lines;
}

Lines convertNonbreakingSpaces(Lines lines) {
    for (auto& l : lines) {
        // Byte search for the UTF-8 forms of U+00A0 and U+202F, so lines without them are neither
        // decoded nor rebuilt.
        if (l.find("\xC2\xA0") == std::string::npos && l.find("\xE2\x80\xAF") == std::string::npos)
            continue;
        std::string out;
        out.reserve(l.size());
        size_t i = 0;
        while (i < l.size()) {
            // Other sequences are copied by their original bytes instead of being encoded again,
            // so ill-formed bytes pass through unchanged.
            const size_t at = i;
            const char32_t cp = unicode::nextCodePoint(l, i);
            if (cp == 0x00A0 || cp == 0x202F)
                out.push_back(' ');
            else
                out.append(l, at, i - at);
        }
        l = std::move(out);
    }
    return lines;
}

Lines tabsToSpaces(Lines lines, int tabWidth) {
    // A width of 0 or less would break the modulo below.
    const int w = std::max(tabWidth, 1);
    for (auto& l : lines) {
        if (l.find('\t') == std::string::npos) continue;
        std::string out;
        int64_t column = 0;
        unicode::forEachCharacter(l, [&](std::string_view ch) {
            if (ch == "\t") {
                // Fills up to the next tab stop: at width 4, "ab" and a tab stand at column 2 and
                // get 2 spaces, while a tab at column 4 gets 4. Columns count user-perceived
                // characters, so a letter with a combining mark takes one.
                const int64_t n = w - column % w;
                out.append(static_cast<size_t>(n), ' ');
                column += n;
            } else {
                out.append(ch);
                ++column;
            }
        });
        // The walk hands out views into l, so l is replaced after it has finished.
        l = std::move(out);
    }
    return lines;
}

// Rewrites leading whitespace alone; spaces further inside a line stay spaces.
Lines spacesToTabs(Lines lines, int tabWidth) {
    return normalizeIndentation(std::move(lines), {IndentStyleKind::tabs, tabWidth}, tabWidth);
}

// Measures the leading run in columns and writes the same depth in one style. At width 4 a tab and
// two spaces are depth 6: six spaces, or again one tab and two spaces.
Lines normalizeIndentation(Lines lines, IndentStyle style, int tabWidth) {
    const int w = std::max(tabWidth, 1);
    for (auto& l : lines) {
        const auto lead = leadingWhitespace(l, w);
        if (lead.end == 0) continue;
        std::string indent = style.kind == IndentStyleKind::tabs
                                 ? tabsAndSpaces(lead.depth, w)
                                 : std::string(static_cast<size_t>(lead.depth), ' ');
        l.replace(0, lead.end, indent);
    }
    return lines;
}

// Puts a line into at most one group by its leading run, with mixed taking precedence. Indexes in
// mixedLines start at 0, and lines made up of blanks count too.
IndentationScan scanIndentation(const Lines& lines) {
    IndentationScan scan;
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto& l = lines[i];
        bool space = false;
        bool tab = false;
        for (char c : l) {
            if (c == ' ')
                space = true;
            else if (c == '\t')
                tab = true;
            else
                break;
        }
        if (space && tab)
            scan.mixedLines.push_back(static_cast<int64_t>(i));
        else if (tab)
            ++scan.tabIndented;
        else if (space)
            ++scan.spaceIndented;
    }
    return scan;
}

std::string indentationReport(const IndentationScan& scan) {
    if (!scan.mixedLines.empty()) {
        std::string list;
        // Lists up to five positions, shifted to start at 1. Six mixed lines at 0 to 5 read "1, 2,
        // 3, 4, 5, …" after the total.
        for (size_t i = 0; i < scan.mixedLines.size() && i < 5; ++i) {
            if (i > 0) list += ", ";
            list += std::to_string(scan.mixedLines[i] + 1);
        }
        if (scan.mixedLines.size() >= 6) list += ", …";
        return std::to_string(scan.mixedLines.size()) + " lines mix tabs and spaces (lines " +
               list + ")";
    }
    // From here no line mixes both kinds, so the two counters alone decide the wording.
    if (scan.tabIndented == 0 && scan.spaceIndented == 0) return "No indented lines";
    if (scan.tabIndented == 0)
        return "Consistent: " + std::to_string(scan.spaceIndented) + " space-indented lines";
    if (scan.spaceIndented == 0)
        return "Consistent: " + std::to_string(scan.tabIndented) + " tab-indented lines";
    return "Mixed styles: " + std::to_string(scan.tabIndented) + " tab-indented, " +
           std::to_string(scan.spaceIndented) + " space-indented lines — no line mixes both";
}

}  // namespace tavrin::textcommands::TextOperations
