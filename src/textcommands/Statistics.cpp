// Word count and text statistics.

#include <charconv>
#include <unordered_set>

#include "textcommands/TextOperations.h"
#include "textcommands/UnicodeText.h"

namespace tavrin::textcommands::TextOperations {

namespace {

// LF, VT, FF, CR, NEL and the Unicode line and paragraph separators.
bool isBreakScalar(char32_t cp) {
    return (cp >= 0x0A && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

// The first byte settles ASCII characters without decoding, and "\r\n", which arrives as one
// character, is settled by its CR. `c` must not be empty.
bool isSeparatorCharacter(std::string_view c) {
    const auto b = static_cast<uint8_t>(c[0]);
    if (b < 0x80) return b == ' ' || (b >= 0x09 && b <= 0x0D);
    const char32_t cp = unicode::firstCodePoint(c);
    return isBreakScalar(cp) || unicode::isWhiteSpace(cp);
}

// Compares the whole character, so a word that ends in a closing quote or bracket after its full
// stop doesn't end a sentence.
bool endsSentence(std::string_view c) {
    return c == "." || c == "!" || c == "?" || c == "\u2026";
}

// Counts shared by the word count and the statistics.
struct Walk {
    int64_t words = 0;
    int64_t characters = 0;
    int64_t breaks = 0;
    // Filled by walk<true>, as `sentences` is; both stay zero in walk<false>.
    int64_t scalars = 0;
    int64_t sentences = 0;
};

// A lone CR counts as a break only in a text without any LF.
template <bool kFull>
Walk walk(std::string_view text, bool crCounts) {
    // A word is a run of characters between separators, counted at its first character. A sentence
    // is counted when a word ends in a closing mark: "3.14 is pi." has three words and one
    // sentence, as the point in 3.14 isn't at the end of its word.
    Walk w;
    bool inWord = false;
    std::string_view last;  // last character of the current word
    unicode::forEachCharacterInline(text, [&](std::string_view c) {
        ++w.characters;
        if constexpr (kFull) w.scalars += static_cast<int64_t>(unicode::scalarCount(c));
        // "\r\n" is one character here and so one break. A text with an LF anywhere must be walked
        // with `crCounts` false.
        if (c == "\n" || c == "\r\n" || (crCounts && c == "\r")) ++w.breaks;
        if (isSeparatorCharacter(c)) {
            // `inWord` is cleared just below, so several blanks after a full stop count one
            // sentence.
            if constexpr (kFull)
                if (inWord && endsSentence(last)) ++w.sentences;
            inWord = false;
        } else {
            if (!inWord) ++w.words;
            inWord = true;
            if constexpr (kFull) last = c;
        }
    });
    // The last word has no separator after it when the text ends there, so its sentence is counted
    // here.
    if constexpr (kFull)
        if (inWord && endsSentence(last)) ++w.sentences;
    return w;
}

// The lines of a text as the editor shows and counts them: one per break,
// plus the last line when it has no break of its own. A final break ends the
// last line; it does not start another (`wc -l` and the status bar agree).
bool endsWithCountedBreak(std::string_view text, bool crCounts) {
    return !text.empty() && (text.back() == '\n' || (crCounts && text.back() == '\r'));
}

// "a\nb" has one break and two lines, "a\n" has one break and one line, and an empty text has
// none.
int64_t countedLines(std::string_view text, int64_t breaks, bool crCounts) {
    if (text.empty()) return 0;
    return breaks + (endsWithCountedBreak(text, crCounts) ? 0 : 1);
}

}  // namespace

// Lists the breaks to recognise in this text; a lone CR joins them under the same rule as in walk,
// when the text has no LF.
std::vector<std::string> lineBreakCharacters(std::string_view text) {
    std::vector<std::string> out{"\n", "\r\n"};
    if (text.find('\n') == std::string_view::npos && text.find('\r') != std::string_view::npos)
        out.push_back("\r");
    return out;
}

// An empty line is blank too, since the loop finds nothing to object to.
bool isBlankLine(std::string_view line) {
    bool blank = true;
    unicode::forEachCharacterInline(line, [&](std::string_view c) {
        if (!unicode::isWhiteSpace(unicode::firstCodePoint(c))) blank = false;
    });
    return blank;
}

CountSummary countSummary(std::string_view text) {
    const bool crCounts = text.find('\n') == std::string_view::npos;
    const auto w = walk<false>(text, crCounts);
    return {w.words, w.characters, countedLines(text, w.breaks, crCounts)};
}

// Pieces must come in order and be cut after a line break, because each walk starts outside a
// word: cut in mid-word, one word would count as two. An empty piece leaves the state alone, so an
// empty last piece doesn't lose how the text ended.
void WordCounter::add(std::string_view piece, bool last) {
    if (piece.empty()) return;
    // Only the last piece can lack an LF; when it is not the only one the
    // whole text has one, and its lone CRs are not breaks.
    const bool crCounts = !started_ && last && piece.find('\n') == std::string_view::npos;
    const auto w = walk<false>(piece, crCounts);
    summary_.words += w.words;
    summary_.characters += w.characters;
    // Holds breaks, not lines, until summary() adds the line without one.
    summary_.lines += w.breaks;
    started_ = true;
    endsWithBreak_ = endsWithCountedBreak(piece, crCounts);
}

// Works on a copy, so it can be called between pieces. After "x\n" and "y" there is one break, and
// the open last line makes it two.
CountSummary WordCounter::summary() const {
    CountSummary out = summary_;
    if (started_ && !endsWithBreak_) ++out.lines;
    return out;
}

// The counts of characters, words and sentences come from one walk, and the line figures from a
// second pass over unicodeLines.
Statistics statistics(std::string_view text) {
    const bool crCounts = text.find('\n') == std::string_view::npos;
    const auto w = walk<true>(text, crCounts);
    Statistics s;
    s.bytes = static_cast<int64_t>(text.size());
    s.characters = w.characters;
    s.unicodeScalars = w.scalars;
    s.words = w.words;
    s.lines = countedLines(text, w.breaks, crCounts);
    s.sentences = w.sentences;
    const auto listed = unicodeLines(text);
    std::unordered_set<std::string> distinct;
    int64_t total = 0;
    // Starts true so that a first line with text opens a paragraph. The lines "a", "b", "", "c"
    // give two paragraphs and one blank line.
    bool previousBlank = true;
    for (const auto& line : listed) {
        const bool blank = isBlankLine(line);
        if (blank)
            ++s.blankLines;
        else if (previousBlank)
            ++s.paragraphs;
        previousBlank = blank;
        const auto n = static_cast<int64_t>(unicode::characterCount(line));
        total += n;
        s.longestLineCharacters = std::max(s.longestLineCharacters, n);
        // Normalised first, so an accented letter written as one code point or as two makes the
        // same line.
        distinct.insert(unicode::nfc(line));
    }
    s.uniqueLines = static_cast<int64_t>(distinct.size());
    // Divides by the lines unicodeLines gave, which `total` was summed over, and not by `s.lines`.
    s.averageLineCharacters =
        listed.empty() ? 0.0 : static_cast<double>(total) / static_cast<double>(listed.size());
    // 200 words a minute, rounded down but at least one: 150 words give 1 and 450 give 2. Zero is
    // kept for a text without words, which statisticsRows shows as a dash.
    s.readingMinutes = s.words == 0 ? 0 : std::max<int64_t>(1, s.words / 200);
    s.indentation = scanIndentation(listed);
    return s;
}

// Mixed lines are tested first, so one of them is enough to show the count of all three kinds.
std::string indentationSummary(const IndentationScan& scan) {
    const auto t = std::to_string(scan.tabIndented);
    const auto sp = std::to_string(scan.spaceIndented);
    if (!scan.mixedLines.empty())
        return t + " tab · " + sp + " space · " + std::to_string(scan.mixedLines.size()) + " MIXED";
    if (scan.tabIndented >= 1 && scan.spaceIndented == 0) return "tabs (" + t + " lines)";
    if (scan.tabIndented >= 1) return t + " tab · " + sp + " space";
    if (scan.spaceIndented >= 1) return "spaces (" + sp + " lines)";
    return "none";
}

std::string statisticsRows(const Statistics& s, const std::function<std::string(int64_t)>& group) {
    // One decimal with a point, whatever the process locale.
    char digits[64];
    const auto written = std::to_chars(digits, digits + sizeof digits, s.averageLineCharacters,
                                       std::chars_format::fixed, 1);
    const std::string average = std::string(digits, written.ptr) + " characters";
    const std::pair<const char*, std::string> rows[] = {
        {"Bytes", group(s.bytes)},
        {"Characters", group(s.characters)},
        {"Unicode scalars", group(s.unicodeScalars)},
        {"Words", group(s.words)},
        {"Lines", group(s.lines)},
        {"Blank lines", group(s.blankLines)},
        {"Unique lines", group(s.uniqueLines)},
        {"Paragraphs", group(s.paragraphs)},
        {"Sentences", group(s.sentences)},
        {"Longest line", group(s.longestLineCharacters) + " characters"},
        {"Average line", average},
        {"Reading time",
         s.readingMinutes > 0 ? "~" + std::to_string(s.readingMinutes) + " min" : "—"},
        {"Indentation", indentationSummary(s.indentation)},
    };
    std::string out;
    for (const auto& [label, value] : rows) {
        if (!out.empty()) out += "\n";
        std::string l(label);
        // Pads the label to 17 bytes so the values line up. A label longer than that would be cut;
        // the longest now is "Unicode scalars" with 15.
        l.resize(17, ' ');
        out += l + value;
    }
    return out;
}

std::string wordCountMessage(std::string_view scope, const CountSummary& c,
                             const std::function<std::string(int64_t)>& group) {
    return std::string(scope) + ": " + group(c.words) + " words · " + group(c.characters) +
           " characters · " + group(c.lines) + " lines";
}

}  // namespace tavrin::textcommands::TextOperations
