// Case conversions of the Text menu.

#include <array>
#include <string>

#include "textcommands/TextOperations.h"
#include "textcommands/UnicodeText.h"

namespace tavrin::textcommands::TextOperations {

namespace {

// Indexed by the numeric value of IdentifierCase in identifierCaseTitle, so the order must follow
// the enum, and the seven entries must agree with the range 0 to 6 that identifierCaseFromTag
// accepts.
constexpr std::array<std::string_view, 7> kIdentifierTitles{
    "camelCase",     "PascalCase", "snake_case", "kebab-case",
    "CONSTANT_CASE", "dot.case",   "space case"};

// The views point into the bytes of `s`, so they stay valid only while that text is alive and
// unmodified; convertIdentifierCase also derives byte offsets from their addresses.
std::vector<std::string_view> characters(std::string_view s) {
    std::vector<std::string_view> out;
    unicode::forEachCharacter(s, [&](std::string_view c) { out.push_back(c); });
    return out;
}

bool isNumberCharacter(std::string_view c) {
    return unicode::hasNumericValue(unicode::firstCodePoint(c));
}

}  // namespace

// The range is checked before the cast, so a tag from outside can never become an index beyond
// kIdentifierTitles.
std::optional<IdentifierCase> identifierCaseFromTag(int64_t tag) {
    if (tag < 0 || tag > 6) return std::nullopt;
    return static_cast<IdentifierCase>(tag);
}

std::string_view identifierCaseTitle(IdentifierCase style) {
    return kIdentifierTitles[static_cast<size_t>(style)];
}

std::string uppercase(std::string_view text) {
    return unicode::toUpper(text);
}
std::string lowercase(std::string_view text) {
    return unicode::toLower(text);
}
std::string titleCase(std::string_view text) {
    return unicode::capitalize(text);
}

std::string sentenceCase(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool capitaliseNext = true;
    bool sentenceEnded = false;
    unicode::forEachCharacter(text, [&](std::string_view c) {
        const char32_t cp = unicode::firstCodePoint(c);
        // `sentenceEnded` stays set here, so several spaces or breaks after a full stop act like
        // one. A line break without a terminator before it starts no new sentence.
        if (unicode::isLineBreak(cp) || unicode::isWhiteSpace(cp)) {
            if (sentenceEnded) capitaliseNext = true;
            out.append(c);
        } else if (c == "." || c == "!" || c == "?" || c == "\u2026") {
            sentenceEnded = true;
            out.append(c);
        } else if (unicode::isLetter(cp)) {
            // `capitaliseNext` survives digits and punctuation until a letter uses it, which is
            // why "(hello" becomes "(Hello".
            out += capitaliseNext ? unicode::toUpper(c) : unicode::toLower(c);
            capitaliseNext = false;
            sentenceEnded = false;
        } else {
            sentenceEnded = false;
            out.append(c);
        }
    });
    return out;
}

// Each character is judged by its own case in the input, and those that are neither upper nor
// lower case are copied through unchanged.
std::string toggleCase(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    unicode::forEachCharacter(text, [&](std::string_view c) {
        if (unicode::isUppercaseCharacter(c))
            out += unicode::toLower(c);
        else if (unicode::isLowercaseCharacter(c))
            out += unicode::toUpper(c);
        else
            out.append(c);
    });
    return out;
}

namespace {

// Splits at separators and at case changes, keeping a run of capitals together:
// "parseHTTPResponse2Go" gives "parse", "HTTP", "Response2", "Go". A digit never starts a word by
// itself, but a capital after it does.
std::vector<std::string> identifierWords(std::string_view middle) {
    std::vector<std::string> words;
    std::string current;
    std::string_view last;  // last character of the current word
    const auto chars = characters(middle);
    for (size_t i = 0; i < chars.size(); ++i) {
        const auto c = chars[i];
        if (c == " " || c == "_" || c == "-" || c == ".") {
            // The check for an empty word makes leading, trailing and repeated separators vanish.
            // `last` may go stale here, which is harmless because it is read only while `current`
            // is non-empty, and by then it has been set again.
            if (!current.empty()) words.push_back(std::move(current));
            current.clear();
            continue;
        }
        if (unicode::isUppercaseCharacter(c) && !current.empty()) {
            const bool nextIsLower =
                i + 1 < chars.size() && unicode::isLowercaseCharacter(chars[i + 1]);
            // The last condition ends an acronym one capital early: in "HTTPResponse" the R
            // follows a capital but precedes a lower-case letter, so it opens the next word.
            if (unicode::isLowercaseCharacter(last) || isNumberCharacter(last) ||
                (unicode::isUppercaseCharacter(last) && nextIsLower)) {
                words.push_back(std::move(current));
                current.clear();
            }
        }
        current.append(c);
        last = c;
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

}  // namespace

// Everything between the outer white space of a line counts as one identifier, inner spaces
// included: "  Max-retry count" in camel style becomes "  maxRetryCount".
Lines convertIdentifierCase(Lines lines, IdentifierCase style) {
    for (auto& line : lines) {
        // Leading and trailing white space stay as they are.
        const auto chars = characters(line);
        size_t first = 0;
        while (first < chars.size() && unicode::isWhiteSpace(unicode::firstCodePoint(chars[first])))
            ++first;
        // A blank line is kept as it is; going on would also read chars[last - 1] with no
        // character there.
        if (first == chars.size()) continue;
        size_t last = chars.size();
        while (last > first && unicode::isWhiteSpace(unicode::firstCodePoint(chars[last - 1])))
            --last;
        // Turns character positions back into byte offsets by pointer difference, so `line` must
        // not be modified between the split into `chars` and this point.
        const size_t begin = static_cast<size_t>(chars[first].data() - line.data());
        const size_t end =
            static_cast<size_t>(chars[last - 1].data() + chars[last - 1].size() - line.data());
        auto words = identifierWords(std::string_view(line).substr(begin, end - begin));
        std::string joined;
        for (size_t i = 0; i < words.size(); ++i) {
            // Lowering first makes the result independent of the input's case, so "HTTP" can
            // become "Http" in the camel and pascal styles.
            std::string w = unicode::toLower(words[i]);
            switch (style) {
                case IdentifierCase::camel:
                    joined += i == 0 ? w : unicode::capitalizeWord(w);
                    break;
                case IdentifierCase::pascal:
                    joined += unicode::capitalizeWord(w);
                    break;
                case IdentifierCase::snake:
                case IdentifierCase::kebab:
                case IdentifierCase::dot:
                case IdentifierCase::space:
                    if (i > 0)
                        joined += style == IdentifierCase::snake   ? "_"
                                  : style == IdentifierCase::kebab ? "-"
                                  : style == IdentifierCase::dot   ? "."
                                                                   : " ";
                    joined += w;
                    break;
                case IdentifierCase::constant:
                    if (i > 0) joined += "_";
                    joined += unicode::toUpper(w);
                    break;
            }
        }
        line = line.substr(0, begin) + joined + line.substr(end);
    }
    return lines;
}

}  // namespace tavrin::textcommands::TextOperations
