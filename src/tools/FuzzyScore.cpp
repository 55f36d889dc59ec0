#include "tools/FuzzyScore.h"

#include "text/AsciiCase.h"
#include "tools/FindText.h"
#include "tools/TextSupport.h"

namespace tavrin::tools {

namespace {

constexpr int64_t kWordStartPoints = 4;
constexpr int64_t kOtherPoints = 1;
constexpr int64_t kRunBonus = 2;
constexpr int64_t kPointWeight = 100;

bool isAsciiQuery(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

// Characters after which a match starts a word.
bool isBoundary(std::string_view c) {
    return c == " " || c == "\u2026" || c == "\u25B8" || c == "/" || c == ".";
}

constexpr char32_t kKelvinSign = 0x212A;  // lower-cases to "k"

// Code points that always form a character of their own (no combining
// marks, joiners, variation selectors, emoji or Hangul parts) and, but for
// the Kelvin sign, never lower-case to ASCII: ASCII but CR, Latin-1 and the
// Latin extensions, and general punctuation, arrows and symbols (… and ▸).
bool isSimpleCodePoint(char32_t c) {
    return (c < 0x80 && c != '\r') || (c >= 0xA0 && c < 0x300) || (c >= 0x2010 && c < 0x20D0) ||
           (c >= 0x2100 && c < 0x2C00);
}

// Decodes one UTF-8 code point at `i`; 0xFFFFFFFF for an invalid sequence.
char32_t decodeAt(std::string_view text, size_t& i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || i + length > text.size()) return 0xFFFFFFFF;
    char32_t c = lead & (0xFF >> (length + 1));
    for (size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return 0xFFFFFFFF;
        c = (c << 6) | (next & 0x3F);
    }
    if ((length == 3 && (c < 0x800 || (c >= 0xD800 && c < 0xE000))) ||
        (length == 4 && c < 0x10000)) {
        return 0xFFFFFFFF;
    }
    i += length;
    return c;
}

bool isBoundaryCodePoint(char32_t c) {
    return c == ' ' || c == 0x2026 || c == 0x25B8 || c == '/' || c == '.';
}

}  // namespace

FuzzyQuery::FuzzyQuery(std::string_view query) {
    ascii_ = isAsciiQuery(query) && query.find('\r') == std::string_view::npos;
    characters_ = graphemeClusters(lowercaseUtf8(query));
}

std::optional<std::optional<int64_t>> FuzzyQuery::scoreSimple(std::string_view candidate) const {
    // An ASCII query against a candidate of simple code points: each code
    // point is one character, and only ASCII letters (and the Kelvin sign)
    // can equal a query character. Anything else takes the general path.
    const size_t q = characters_.size();
    size_t k = 0;
    int64_t points = 0;
    int64_t previous = -2;
    int64_t index = 0;
    char32_t before = 0;
    for (size_t i = 0; i < candidate.size(); ++index) {
        const char32_t c = decodeAt(candidate, i);
        if (!isSimpleCodePoint(c)) return std::nullopt;
        if (k < q) {
            const char lower = c < 0x80           ? text::asciiLowercase(static_cast<char>(c))
                               : c == kKelvinSign ? 'k'
                                                  : '\0';
            if (lower != '\0' && lower == characters_[k][0]) {
                const bool wordStart = index == 0 || isBoundaryCodePoint(before);
                points += (wordStart ? kWordStartPoints : kOtherPoints) +
                          (previous == index - 1 ? kRunBonus : 0);
                previous = index;
                ++k;
            }
        }
        before = c;
    }
    if (k < q) return std::optional<int64_t>();
    return std::optional<int64_t>(points * kPointWeight - index);
}

std::optional<int64_t> FuzzyQuery::score(std::string_view candidate) const {
    if (characters_.empty()) return 0;
    const size_t q = characters_.size();
    size_t k = 0;
    int64_t points = 0;
    int64_t previous = -2;

    if (ascii_) {
        if (auto score = scoreSimple(candidate)) return *score;
    }

    const auto c = graphemeClusters(lowercaseUtf8(candidate));
    const int64_t n = static_cast<int64_t>(c.size());
    for (int64_t i = 0; i < n && k < q; ++i) {
        if (c[static_cast<size_t>(i)] != characters_[k]) continue;
        const int64_t base =
            (i == 0 || isBoundary(c[static_cast<size_t>(i - 1)])) ? kWordStartPoints : kOtherPoints;
        points += base + (previous == i - 1 ? kRunBonus : 0);
        previous = i;
        ++k;
    }
    if (k < q) return std::nullopt;
    return points * kPointWeight - n;
}

std::optional<int64_t> fuzzyScore(std::string_view query, std::string_view candidate) {
    if (query.empty()) return 0;
    return FuzzyQuery(query).score(candidate);
}

}  // namespace tavrin::tools
