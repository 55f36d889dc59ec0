#include "text/SearchQuery.h"

#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/usetiter.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "text/AsciiCase.h"
#include "text/DecodeLineBytes.h"

namespace tavrin::text {
namespace {

constexpr std::u32string_view kEscapable = U"\\|.^$*+?()[]{}/-";

std::u32string toScalars(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    size_t i = 0;
    while (i < text.size()) {
        const size_t length = validSequenceLength(text, i);
        if (length == 0) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        char32_t c;
        switch (length) {
            case 1:
                c = p[i];
                break;
            case 2:
                c = ((p[i] & 0x1F) << 6) | (p[i + 1] & 0x3F);
                break;
            case 3:
                c = ((p[i] & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
                break;
            default:
                c = ((p[i] & 0x07) << 18) | ((p[i + 1] & 0x3F) << 12) | ((p[i + 2] & 0x3F) << 6) |
                    (p[i + 3] & 0x3F);
        }
        out.push_back(c);
        i += length;
    }
    return out;
}

template <typename Out>
void appendUtf8(Out& out, char32_t c) {
    using T = typename Out::value_type;
    if (c < 0x80) {
        out.push_back(static_cast<T>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<T>(0xC0 | (c >> 6)));
        out.push_back(static_cast<T>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<T>(0xE0 | (c >> 12)));
        out.push_back(static_cast<T>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<T>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<T>(0xF0 | (c >> 18)));
        out.push_back(static_cast<T>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<T>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<T>(0x80 | (c & 0x3F)));
    }
}

size_t utf8Length(char32_t c) {
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

int hexValue(char32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

// Reads `digits` as an unsigned 32-bit base-16 number the way the integer
// reader does: one leading "+" is allowed, a leading "-" only for zero.
std::optional<uint32_t> parseHex(std::u32string_view digits) {
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char32_t c : digits) {
        const int v = hexValue(c);
        if (v < 0) return std::nullopt;
        value = value * 16 + static_cast<uint64_t>(v);
    }
    if (value > 0xFFFFFFFFULL) return std::nullopt;
    if (negative && value != 0) return std::nullopt;
    return static_cast<uint32_t>(value);
}

bool isEscapable(char32_t c) {
    return kEscapable.find(c) != std::u32string_view::npos;
}

// How many scalars after "\" + `d` (at index i of the backslash) belong to
// an escape that takes an argument, so that they are never read as literal
// text: \xHH \x{…} \uHHHH \UHHHHHHHH \0ooo \cX \N{…} \p{…} \P{…} \k<…> \Q…\E
// and multi-digit back references.
size_t escapeArgumentLength(const std::u32string& s, size_t i) {
    const size_t n = s.size();
    const char32_t d = s[i + 1];
    size_t j = i + 2;  // first scalar after the escape letter
    auto skipHex = [&](size_t most) {
        size_t k = j;
        while (k < n && k - j < most && hexValue(s[k]) >= 0) ++k;
        return k - j;
    };
    auto skipBraced = [&](char32_t open, char32_t close) -> size_t {
        if (j >= n || s[j] != open) return 0;
        size_t k = j;
        while (k < n && s[k] != close) ++k;
        return (k < n ? k + 1 : n) - j;
    };
    switch (d) {
        case 'x':
            if (j < n && s[j] == '{') return skipBraced('{', '}');
            return skipHex(2);
        case 'u':
            return skipHex(4);
        case 'U':
            return skipHex(8);
        case '0': {
            size_t k = j;
            while (k < n && k - j < 3 && s[k] >= '0' && s[k] <= '7') ++k;
            return k - j;
        }
        case 'c':
            return j < n ? 1 : 0;
        case 'N':
            return skipBraced('{', '}');
        case 'p':
        case 'P':
            if (j < n && s[j] == '{') return skipBraced('{', '}');
            return j < n ? 1 : 0;
        case 'k':
            return skipBraced('<', '>');
        case 'Q': {
            size_t k = j;
            while (k + 1 < n && !(s[k] == '\\' && s[k + 1] == 'E')) ++k;
            return (k + 1 < n ? k + 2 : n) - j;
        }
        default:
            if (d >= '1' && d <= '9') {
                size_t k = j;
                while (k < n && s[k] >= '0' && s[k] <= '9') ++k;
                return k - j;
            }
            return 0;
    }
}

// Index just past the bracket class that opens at s[i] ("["), read by ICU's
// set syntax: nested classes, a "]" right after the opening "[" or "[^" is a
// member, escapes skip their arguments (\Q…\E quoting included), and
// "[:name:]" is one item. None when the class does not close or has a form
// this reader does not know.
std::optional<size_t> skipClass(const std::u32string& s, size_t i) {
    const size_t n = s.size();
    int depth = 0;
    while (i < n) {
        const char32_t c = s[i];
        if (c == '[') {
            if (i + 1 < n && s[i + 1] == ':') {
                const auto close = std::u32string_view(s).find(U":]", i + 2);
                if (close == std::u32string_view::npos) return std::nullopt;
                i = close + 2;
                if (depth == 0) return i;
                continue;
            }
            ++depth;
            ++i;
            if (i < n && s[i] == '^') ++i;
            if (i < n && s[i] == ']') ++i;
        } else if (c == ']') {
            ++i;
            if (--depth == 0) return i;
        } else if (c == '\\') {
            if (i + 1 >= n) return std::nullopt;
            i += 2 + escapeArgumentLength(s, i);
        } else {
            ++i;
        }
    }
    return std::nullopt;
}

// The ASCII texts that the full case folding of some other character equals
// ("s" for U+017F, "k" for the Kelvin sign, "ss" for U+00DF, "fi" for the
// ligature U+FB01, …): an ASCII needle containing one of them matches that
// character case-insensitively, which ASCII folding of bytes cannot see.
const std::vector<std::string>& asciiFoldTargets() {
    static const std::vector<std::string> targets = [] {
        std::vector<std::string> out;
        UErrorCode setStatus = U_ZERO_ERROR;
        icu::UnicodeSet changing;
        changing.applyIntPropertyValue(UCHAR_CHANGES_WHEN_CASEFOLDED, 1, setStatus);
        if (U_FAILURE(setStatus)) changing.set(0, 0x10FFFF);  // then every one is asked
        changing.remove(0, 0x7F);
        icu::UnicodeSetIterator each(changing);
        while (each.next()) {
            const UChar32 c = each.getCodepoint();
            if (!u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_CASEFOLDED)) continue;
            UChar source[2];
            int32_t length = 0;
            U16_APPEND_UNSAFE(source, length, c);
            UChar folded[8];
            UErrorCode status = U_ZERO_ERROR;
            const int32_t count =
                u_strFoldCase(folded, 8, source, length, U_FOLD_CASE_DEFAULT, &status);
            if (U_FAILURE(status) || count <= 0 || count > 8) continue;
            std::string text;
            for (int32_t k = 0; k < count && folded[k] < 0x80; ++k)
                text.push_back(static_cast<char>(folded[k]));
            if (static_cast<int32_t>(text.size()) == count &&
                std::find(out.begin(), out.end(), text) == out.end())
                out.push_back(std::move(text));
        }
        return out;
    }();
    return targets;
}

// Which bytes of an ASCII text lie inside an occurrence of one of those
// targets (compared without case): the bytes a case-insensitive match may
// find spelled as another character.
std::vector<bool> foldedElsewhere(const ByteString& text) {
    std::vector<bool> covered(text.size(), false);
    std::string lowered(text.begin(), text.end());
    for (auto& c : lowered) c = asciiLowercase(c);
    for (const auto& target : asciiFoldTargets()) {
        for (size_t at = lowered.find(target); at != std::string::npos;
             at = lowered.find(target, at + 1))
            std::fill(covered.begin() + static_cast<std::ptrdiff_t>(at),
                      covered.begin() + static_cast<std::ptrdiff_t>(at + target.size()), true);
    }
    return covered;
}

bool holdsReplacementCharacter(const ByteString& bytes) {
    static constexpr std::array<uint8_t, 3> kReplacement = {0xEF, 0xBF, 0xBD};
    return std::search(bytes.begin(), bytes.end(), kReplacement.begin(), kReplacement.end()) !=
           bytes.end();
}

}  // namespace

std::string unescape(std::string_view text) {
    if (text.find('\\') == std::string_view::npos) return std::string(text);
    const std::u32string s = toScalars(text);
    const size_t n = s.size();
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < n) {
        const char32_t c = s[i];
        if (c != '\\' || i + 1 == n) {
            appendUtf8(out, c);
            ++i;
            continue;
        }
        const char32_t e = s[i + 1];
        switch (e) {
            case '0':
                out.push_back('\0');
                i += 2;
                continue;
            case '\\':
                out.push_back('\\');
                i += 2;
                continue;
            case 'n':
                out.push_back('\n');
                i += 2;
                continue;
            case 'r':
                out.push_back('\r');
                i += 2;
                continue;
            case 't':
                out.push_back('\t');
                i += 2;
                continue;
            case 'x':
            case 'u': {
                const size_t digits = e == 'x' ? 2 : 4;
                if (i + 2 + digits > n) {
                    appendUtf8(out, c);
                    appendUtf8(out, e);
                    i += 2;
                    continue;
                }
                const auto value = parseHex(std::u32string_view(s).substr(i + 2, digits));
                if (!value || *value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF)) {
                    appendUtf8(out, c);
                    appendUtf8(out, e);
                    i += 2;
                    continue;
                }
                appendUtf8(out, static_cast<char32_t>(*value));
                i += 2 + digits;
                continue;
            }
            default:
                appendUtf8(out, c);
                appendUtf8(out, e);
                i += 2;
        }
    }
    return out;
}

std::optional<std::vector<ByteString>> literalAlternatives(std::string_view pattern,
                                                           bool caseSensitive) {
    if (pattern.empty()) return std::nullopt;
    const std::u32string s = toScalars(pattern);
    std::vector<ByteString> list;
    ByteString current;
    for (size_t i = 0; i < s.size(); ++i) {
        const char32_t c = s[i];
        if (c == '|') {
            if (current.empty()) return std::nullopt;
            list.push_back(std::move(current));
            current.clear();
        } else if (c == '{' || c == '}') {
            return std::nullopt;
        } else if (c == '\\') {
            if (i + 1 == s.size()) return std::nullopt;
            const char32_t d = s[i + 1];
            if (!isEscapable(d)) return std::nullopt;
            appendUtf8(current, d);
            ++i;
        } else if (std::u32string_view(U"$()*+.?[]^").find(c) != std::u32string_view::npos) {
            return std::nullopt;
        } else if (c < 0x20) {
            return std::nullopt;
        } else {
            appendUtf8(current, c);
        }
    }
    if (current.empty()) return std::nullopt;
    list.push_back(std::move(current));
    for (const auto& needle : list) {
        // Invalid bytes read as U+FFFD in a regular expression: a needle
        // holding one would find only the character itself.
        if (holdsReplacementCharacter(needle)) return std::nullopt;
        if (caseSensitive) continue;
        // Bytes can only be folded for ASCII, and only where no other
        // character folds to the same text.
        for (uint8_t b : needle)
            if (b >= 0x80) return std::nullopt;
        const auto covered = foldedElsewhere(needle);
        if (std::find(covered.begin(), covered.end(), true) != covered.end()) return std::nullopt;
    }
    return list;
}

std::optional<ByteString> requiredLiteral(std::string_view pattern, bool caseSensitive,
                                          size_t minimumLength) {
    const std::u32string s = toScalars(pattern);
    const size_t n = s.size();

    // Literal runs at group depth 0; the longest one wins. To close the run
    // keeps it when it is the longest so far and starts a new one. Anything
    // this reader cannot account for gives no literal at all.
    ByteString current;
    ByteString best;
    int depth = 0;
    std::vector<size_t> scalarLengths;  // UTF-8 length of each scalar of `current`
    auto closeRun = [&] {
        if (current.size() > best.size()) best = current;
        current.clear();
        scalarLengths.clear();
    };
    auto append = [&](char32_t c) {
        appendUtf8(current, c);
        scalarLengths.push_back(utf8Length(c));
    };
    for (size_t i = 0; i < n; ++i) {
        const char32_t c = s[i];
        if (c == '\\') {
            if (i + 1 >= n) return std::nullopt;
            const char32_t d = s[i + 1];
            if (isEscapable(d)) {
                const bool quantified =
                    i + 2 < n && (s[i + 2] == '*' || s[i + 2] == '?' || s[i + 2] == '{');
                if (depth == 0 && !quantified) {
                    append(d);
                } else {
                    closeRun();
                }
                ++i;
            } else {
                // An escape that stands for something else: never literal
                // text, and neither are the arguments it takes (\Q…\E too).
                closeRun();
                i += 1 + escapeArgumentLength(s, i);
            }
        } else if (c == '[') {
            closeRun();
            const auto after = skipClass(s, i);
            if (!after) return std::nullopt;
            i = *after - 1;
        } else if (c == '(') {
            closeRun();
            if (i + 1 < n && s[i + 1] == '?') {
                // Inline options (case, comment mode, …) change what the text
                // means; only plain, look-around, named and comment groups pass.
                if (i + 2 >= n ||
                    std::u32string_view(U":=!<#").find(s[i + 2]) == std::u32string_view::npos)
                    return std::nullopt;
                if (s[i + 2] == '#') {
                    const auto close = std::u32string_view(s).find(U')', i + 3);
                    if (close == std::u32string_view::npos) return std::nullopt;
                    i = close;
                    continue;
                }
            }
            ++depth;
        } else if (c == ')') {
            if (--depth < 0) return std::nullopt;
        } else if (c == '|') {
            // A top-level alternation has no literal common to all matches.
            if (depth == 0) return std::nullopt;
        } else if (c == '^' || c == '$' || c == '.') {
            closeRun();
        } else if (c == '*' || c == '+' || c == '?' || c == '{') {
            // The quantified character is not required.
            if (!scalarLengths.empty()) {
                current.resize(current.size() - scalarLengths.back());
                scalarLengths.pop_back();
            }
            closeRun();
            if (c == '{') {
                while (i < n && s[i] != '}') ++i;
            }
        } else if (c < 0x20) {
            return std::nullopt;
        } else if (c == 0xFFFD) {
            // Stands for every invalid byte as well: no literal bytes.
            closeRun();
        } else if (depth == 0) {
            append(c);
        }
    }
    closeRun();
    ByteString candidate = std::move(best);
    if (!caseSensitive) {
        for (uint8_t b : candidate)
            if (b >= 0x80) return std::nullopt;
        // Keep the longest stretch that no other character can spell.
        const auto covered = foldedElsewhere(candidate);
        size_t bestStart = 0;
        size_t bestLength = 0;
        for (size_t k = 0; k < candidate.size();) {
            if (covered[k]) {
                ++k;
                continue;
            }
            size_t e = k;
            while (e < candidate.size() && !covered[e]) ++e;
            if (e - k > bestLength) {
                bestStart = k;
                bestLength = e - k;
            }
            k = e;
        }
        candidate =
            ByteString(candidate.begin() + static_cast<std::ptrdiff_t>(bestStart),
                       candidate.begin() + static_cast<std::ptrdiff_t>(bestStart + bestLength));
    }
    if (candidate.empty() || candidate.size() < minimumLength) return std::nullopt;
    return candidate;
}

bool patternNamesLineBreak(std::string_view pattern) {
    if (pattern.find_first_of("\r\n") != std::string_view::npos) return true;
    const std::u32string s = toScalars(pattern);
    const size_t n = s.size();
    const auto isBreak = [](std::optional<uint32_t> value) {
        return value && (*value == 0x0A || *value == 0x0D);
    };
    for (size_t i = 0; i + 1 < n; ++i) {
        if (s[i] != '\\') continue;
        const char32_t d = s[i + 1];
        const size_t argument = escapeArgumentLength(s, i);
        std::u32string_view text = std::u32string_view(s).substr(i + 2, argument);
        switch (d) {
            case 'n':
            case 'r':
            case 'R':
                return true;
            case 'x':
                if (!text.empty() && text.front() == '{')
                    text = text.substr(1, text.size() >= 2 ? text.size() - 2 : 0);
                [[fallthrough]];
            case 'u':
            case 'U':
                if (!text.empty() && isBreak(parseHex(text))) return true;
                break;
            case '0': {
                uint32_t value = 0;
                for (char32_t digit : text) value = value * 8 + static_cast<uint32_t>(digit - '0');
                if (isBreak(value)) return true;
                break;
            }
            case 'c':
                if (!text.empty() && isBreak(static_cast<uint32_t>(text.front()) & 0x1F))
                    return true;
                break;
            default:
                break;
        }
        i += 1 + argument;
    }
    return false;
}

bool isWordScalar(std::string_view bytes) {
    if (bytes.empty()) return true;
    const size_t length = validSequenceLength(bytes, 0);
    if (length == 0) return true;
    const std::u32string s = toScalars(bytes.substr(0, length));
    const auto c = static_cast<UChar32>(s[0]);
    if (c == '_') return true;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

}  // namespace tavrin::text
