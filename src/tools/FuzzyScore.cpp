#include "tools/FuzzyScore.h"

#include "tools/FindText.h"
#include "tools/TextSupport.h"

namespace tavrin::tools {

namespace {

constexpr int64_t kWordStartPoints = 4;
constexpr int64_t kOtherPoints = 1;
constexpr int64_t kRunBonus = 2;
constexpr int64_t kPointWeight = 100;

bool isAscii(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

// Characters after which a match starts a word.
bool isBoundary(std::string_view c) {
    return c == " " || c == "\u2026" || c == "\u25B8" || c == "/" || c == ".";
}

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

}  // namespace

FuzzyQuery::FuzzyQuery(std::string_view query) {
    ascii_ = isAscii(query);
    characters_ = graphemeClusters(lowercaseUtf8(query));
}

std::optional<int64_t> FuzzyQuery::score(std::string_view candidate) const {
    if (characters_.empty()) return 0;
    const size_t q = characters_.size();
    size_t k = 0;
    int64_t points = 0;
    int64_t previous = -2;

    if (ascii_ && isAscii(candidate) && candidate.find('\r') == std::string_view::npos) {
        // Plain ASCII on both sides (CR LF, one character of two bytes, aside):
        // every byte is one character.
        const int64_t n = static_cast<int64_t>(candidate.size());
        for (int64_t i = 0; i < n && k < q; ++i) {
            const char c = lowerAscii(candidate[static_cast<size_t>(i)]);
            if (characters_[k].size() != 1 || characters_[k][0] != c) continue;
            const char before = i > 0 ? candidate[static_cast<size_t>(i - 1)] : 0;
            const bool wordStart = i == 0 || before == ' ' || before == '/' || before == '.';
            points +=
                (wordStart ? kWordStartPoints : kOtherPoints) + (previous == i - 1 ? kRunBonus : 0);
            previous = i;
            ++k;
        }
        if (k < q) return std::nullopt;
        return points * kPointWeight - n;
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
