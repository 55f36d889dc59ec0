// Hard wrap, reflow and unwrap.

#include <string>

#include "textcommands/TextOperations.h"
#include "textcommands/UnicodeText.h"

namespace tavrin::textcommands::TextOperations {

namespace {

// The size test turns away a leader character joined with a combining mark, so a leader can be cut
// at any byte.
bool isLeaderCharacter(std::string_view c) {
    return c.size() == 1 && std::string_view(" \t>|#*/;-").find(c[0]) != std::string_view::npos;
}

// The views point into s, which must outlive the result.
std::vector<std::string_view> wrapCharacters(std::string_view s) {
    std::vector<std::string_view> out;
    unicode::forEachCharacterInline(s, [&](std::string_view c) { out.push_back(c); });
    return out;
}

// The longest prefix made of leader characters (all single ASCII bytes).
std::string_view leaderOf(std::string_view line) {
    // Quote marks, comment signs, list dashes and blanks may follow each other: "> - text" gives
    // the four bytes "> - ".
    size_t n = 0;
    for (auto c : wrapCharacters(line)) {
        if (!isLeaderCharacter(c)) break;
        n += c.size();
    }
    return line.substr(0, n);
}

// Never less than 8 columns, so a deep leader cannot squeeze the text to nothing: column 20 with a
// leader 16 wide leaves 8, not 4, and the lines then run past the column.
int64_t roomFor(int column, std::string_view leader, int tabWidth) {
    return std::max<int64_t>(8, column - displayColumns(leader, tabWidth));
}

// Greedy fill of words into texts no wider than the room (a longer word
// stands alone).
std::vector<std::string> fill(const std::vector<std::string>& words, int64_t room, int tabWidth) {
    std::vector<std::string> out;
    std::string current;
    int64_t width = 0;
    for (const auto& w : words) {
        const int64_t d = displayColumns(w, tabWidth);
        // An empty current means that no text has been started, so words must not be empty. Both
        // word splitters keep to that.
        if (current.empty()) {
            current = w;
            // The 1 is the joining space. With room 8, "aaa" and "bbb" make 3 + 1 + 3 = 7 and fit;
            // adding "cc" would make 10, so it starts the next text.
            width = d;
        } else if (width + 1 + d > room) {
            out.push_back(std::move(current));
            current = w;
            width = d;
        } else {
            current += ' ';
            current += w;
            width += d + 1;
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

// Splits at U+0020 alone, so a tab stays inside its word, and runs of spaces leave no empty words.
// The leader must be a prefix of each line, as sharedLeader ensures.
std::vector<std::string> paragraphWords(const Lines& paragraph, std::string_view leader) {
    std::vector<std::string> words;
    for (const auto& line : paragraph) {
        // The shared leader is a prefix of every line, in bytes as in characters.
        std::string_view rest = std::string_view(line).substr(leader.size());
        size_t start = 0;
        // At the last word at equals rest.size(), so start ends up one past it and the loop stops,
        // also when rest is empty.
        while (start <= rest.size()) {
            size_t at = rest.find(' ', start);
            if (at == std::string_view::npos) at = rest.size();
            if (at > start) words.emplace_back(rest.substr(start, at - start));
            start = at + 1;
        }
    }
    return words;
}

// Blank lines pass through unchanged and divide the paragraphs. transform is also called with no
// lines, after consecutive blank lines or at the end, so it has to accept an empty paragraph.
template <typename F>
Lines byParagraph(Lines lines, F transform) {
    Lines out;
    Lines paragraph;
    for (auto& line : lines) {
        if (isBlankLine(line)) {
            for (auto& l : transform(std::move(paragraph))) out.push_back(std::move(l));
            // The vector was moved from; clearing it gives a known empty state before it is filled
            // again.
            paragraph.clear();
            out.push_back(std::move(line));
        } else {
            paragraph.push_back(std::move(line));
        }
    }
    for (auto& l : transform(std::move(paragraph))) out.push_back(std::move(l));
    return out;
}

}  // namespace

// Counts a user-perceived character as one column and takes a tab to its next stop: at width 4,
// "ab", a tab and "c" make 2, 4 and 5.
int64_t displayColumns(std::string_view text, int tabWidth) {
    const int64_t t = std::max(tabWidth, 1);
    int64_t width = 0;
    unicode::forEachCharacterInline(
        text, [&](std::string_view c) { width += c == "\t" ? t - width % t : 1; });
    return width;
}

// Keeps extra spaces by attaching them to the word before: "a  b" gives "a " and "b", which fill
// joins back to "a  b". Spaces before the first word are dropped.
std::vector<std::string> spacedWords(std::string_view body) {
    std::vector<std::string> words;
    size_t start = 0;
    for (;;) {
        const size_t at = body.find(' ', start);
        const auto piece =
            body.substr(start, at == std::string_view::npos ? body.npos : at - start);
        if (!piece.empty())
            words.emplace_back(piece);
        else if (!words.empty())
            words.back() += ' ';
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return words;
}

// Starts with the first line's leader and shortens it until the other lines begin with it: "> - a"
// and "> b" leave "> ".
std::string sharedLeader(const Lines& lines) {
    if (lines.empty()) return {};
    std::string candidate(leaderOf(lines.front()));
    for (size_t i = 1; i < lines.size() && !candidate.empty(); ++i)
        while (!candidate.empty() && !std::string_view(lines[i]).starts_with(candidate))
            candidate.pop_back();  // leader characters are single bytes
    return candidate;
}

Lines hardWrap(Lines lines, int column, int tabWidth) {
    Lines out;
    for (auto& line : lines) {
        if (displayColumns(line, tabWidth) <= column) {
            out.push_back(std::move(line));
            continue;
        }
        const std::string leader(leaderOf(line));
        const auto words = spacedWords(std::string_view(line).substr(leader.size()));
        // The line is all leader, such as a long row of dashes. There is nothing to break, so it
        // stays whole.
        if (words.empty()) {
            out.push_back(std::move(line));
            continue;
        }
        // A list dash belongs to the first line alone. Turning it into a space keeps the text
        // aligned: "- item" continues under two spaces, while "> " is repeated.
        std::string continuation = leader;
        for (auto& c : continuation)
            if (c == '-') c = ' ';
        const auto texts = fill(words, roomFor(column, leader, tabWidth), tabWidth);
        for (size_t i = 0; i < texts.size(); ++i)
            out.push_back((i == 0 ? leader : continuation) + texts[i]);
    }
    return out;
}

Lines fillParagraph(Lines paragraph, int column, int tabWidth) {
    const std::string leader = sharedLeader(paragraph);
    const auto words = paragraphWords(paragraph, leader);
    // A paragraph with no words after the leader comes back as it was, instead of vanishing.
    if (words.empty()) return paragraph;
    Lines out;
    for (auto& text : fill(words, roomFor(column, leader, tabWidth), tabWidth))
        out.push_back(leader + text);
    return out;
}

// The shared leader is written once: "// a" and "// b" become "// a b".
Lines joinParagraph(Lines paragraph) {
    const std::string leader = sharedLeader(paragraph);
    const auto words = paragraphWords(paragraph, leader);
    if (words.empty()) return paragraph;
    std::string line = leader;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0) line += ' ';
        line += words[i];
    }
    return {line};
}

Lines reflowParagraphs(Lines lines, int column, int tabWidth) {
    // byParagraph runs the lambda before it returns, so capturing the parameters by reference is
    // enough. The same goes for the empty check, which answers its calls without lines.
    return byParagraph(std::move(lines), [&](Lines p) {
        return p.empty() ? p : fillParagraph(std::move(p), column, tabWidth);
    });
}

Lines unwrapParagraphs(Lines lines) {
    return byParagraph(std::move(lines),
                       [](Lines p) { return p.empty() ? p : joinParagraph(std::move(p)); });
}

std::optional<int> parseWrapColumn(std::string_view text) {
    size_t b = 0;
    size_t e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
    auto t = text.substr(b, e - b);
    const bool negative = !t.empty() && t[0] == '-';
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
    // Nine digits at most keep the value within an int: 999,999,999 is below INT_MAX. Leading
    // zeros count towards the limit.
    if (t.empty() || t.size() > 9) return std::nullopt;
    int value = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (negative) value = -value;
    // " +80 " gives 80. A minus sign is parsed too, but its result is below 20 and is refused
    // here.
    if (value < 20 || value > 500) return std::nullopt;
    return value;
}

}  // namespace tavrin::textcommands::TextOperations
