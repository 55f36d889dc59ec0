#include "compare/LineHash.h"

#include <algorithm>

namespace tavrin::compare {

namespace {

inline uint64_t mix(uint64_t h, uint8_t x) {
    return (h ^ x) * LineHasher::kPrime;
}

inline uint8_t foldASCII(uint8_t x) {
    return (x >= 0x41 && x <= 0x5A) ? (x | 0x20) : x;
}

}  // namespace

void LineHasher::reset() {
    hash_ = kOffsetBasis;
    committed_ = kOffsetBasis;
    leading_ = true;
    inBlankRun_ = false;
}

void LineHasher::add(std::span<const uint8_t> bytes) {
    const uint8_t* p = bytes.data();
    const uint8_t* const end = p + bytes.size();
    if (!options_.ignoreWhitespace) {
        // Line breaks never count, wherever they stand in the line.
        uint64_t h = hash_;
        if (options_.ignoreCase) {
            for (; p < end; ++p) {
                const uint8_t x = *p;
                if (x == 0x0A || x == 0x0D) continue;
                h = mix(h, foldASCII(x));
            }
        } else {
            for (; p < end; ++p) {
                const uint8_t x = *p;
                if (x == 0x0A || x == 0x0D) continue;
                h = mix(h, x);
            }
        }
        hash_ = h;
        return;
    }
    // Ignoring whitespace, the hash runs ahead over spaces, tabs, CRs and
    // LFs; it is committed at the next other byte, so a trailing run of them
    // never counts.
    uint64_t h = hash_;
    uint64_t committed = committed_;
    bool leading = leading_;
    bool inBlankRun = inBlankRun_;
    for (; p < end; ++p) {
        const uint8_t x = *p;
        const bool blank = x == 0x20 || x == 0x09;
        if (leading) {
            if (blank) continue;
            leading = false;
        }
        if (blank) {
            if (!inBlankRun) h = mix(h, 0x20);
            inBlankRun = true;
        } else if (x == 0x0A || x == 0x0D) {
            h = mix(h, x);
            inBlankRun = false;
        } else {
            h = mix(h, options_.ignoreCase ? foldASCII(x) : x);
            committed = h;
            inBlankRun = false;
        }
    }
    hash_ = h;
    committed_ = committed;
    leading_ = leading;
    inBlankRun_ = inBlankRun;
}

namespace {

// One byte of a line with whitespace counted: line breaks are skipped
// without a branch.
template <bool Fold>
inline void step(uint64_t& h, uint8_t x) {
    const uint64_t mixed = mix(h, Fold ? foldASCII(x) : x);
    h = (x == 0x0A || x == 0x0D) ? h : mixed;
}

template <bool Fold>
void hash4(const std::span<const uint8_t> (&lines)[4], uint64_t (&out)[4]) {
    uint64_t h0 = LineHasher::kOffsetBasis, h1 = h0, h2 = h0, h3 = h0;
    const uint8_t *p0 = lines[0].data(), *p1 = lines[1].data(), *p2 = lines[2].data(),
                  *p3 = lines[3].data();
    const size_t common = std::min(std::min(lines[0].size(), lines[1].size()),
                                   std::min(lines[2].size(), lines[3].size()));
    for (size_t i = 0; i < common; ++i) {
        step<Fold>(h0, p0[i]);
        step<Fold>(h1, p1[i]);
        step<Fold>(h2, p2[i]);
        step<Fold>(h3, p3[i]);
    }
    uint64_t* hs[4] = {&h0, &h1, &h2, &h3};
    for (int j = 0; j < 4; ++j) {
        for (size_t i = common; i < lines[j].size(); ++i) step<Fold>(*hs[j], lines[j][i]);
        out[j] = *hs[j];
    }
}

}  // namespace

void lineHashes4(const std::span<const uint8_t> (&lines)[4], bool ignoreCase, uint64_t (&out)[4]) {
    if (ignoreCase)
        hash4<true>(lines, out);
    else
        hash4<false>(lines, out);
}

uint64_t lineHash(std::span<const uint8_t> bytes, HashOptions options) {
    LineHasher hasher(options);
    hasher.add(bytes);
    return hasher.value();
}

}  // namespace tavrin::compare
