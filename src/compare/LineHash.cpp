#include "compare/LineHash.h"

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

uint64_t lineHash(std::span<const uint8_t> bytes, HashOptions options) {
    LineHasher hasher(options);
    hasher.add(bytes);
    return hasher.value();
}

}  // namespace tavrin::compare
