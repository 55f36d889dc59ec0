#include "compare/LineHash.h"

#include <algorithm>
#include <array>
#include <vector>

#include "storage/TerminatorScanner.h"

namespace tavrin::compare {

namespace {

constexpr uint64_t mix(uint64_t h, uint8_t x) {
    return (h ^ x) * LineHasher::kPrime;
}

constexpr uint8_t foldASCII(uint8_t x) {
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

constexpr std::array<uint8_t, 256> kFolded = [] {
    std::array<uint8_t, 256> table{};
    for (int x = 0; x < 256; ++x)
        table[static_cast<size_t>(x)] = foldASCII(static_cast<uint8_t>(x));
    return table;
}();

inline bool isLineBreak(uint8_t x) {
    return x == 0x0A || x == 0x0D;
}

// One byte of a line with whitespace counted. `Skip`: the byte may be a line
// break, which is passed over (without a branch); without it the caller
// knows there is none.
template <bool Fold, bool Skip>
inline uint64_t step(uint64_t h, uint8_t x) {
    const uint64_t mixed = mix(h, Fold ? kFolded[x] : x);
    if constexpr (Skip) return isLineBreak(x) ? h : mixed;
    return mixed;
}

template <bool Fold, bool Skip>
uint64_t hashBytes(const uint8_t* p, const uint8_t* end) {
    uint64_t h = LineHasher::kOffsetBasis;
    for (; p < end; ++p) h = step<Fold, Skip>(h, *p);
    return h;
}

// The lines of a block hashed by kLanes lanes at once. Each lane takes a run
// of neighbouring lines of about a kLanes-th of the block's bytes and walks
// them one after the other; all lanes step together through as many bytes as
// the nearest line end of any lane allows, then every lane at a line end
// stores its value and starts its next line. Lines end at `ends` (the caller
// may have cut line breaks off their ends).
constexpr int kLanes = 4;

template <bool Fold, bool Skip>
void hashLanes(const uint8_t* bytes, const uint32_t* starts, const uint32_t* ends, size_t count,
               uint64_t* out) {
    if (count < 4 * kLanes) {
        for (size_t i = 0; i < count; ++i)
            out[i] = hashBytes<Fold, Skip>(bytes + starts[i], bytes + ends[i]);
        return;
    }
    // Lane j takes lines first[j] ..< first[j + 1].
    size_t first[kLanes + 1];
    first[0] = 0;
    first[kLanes] = count;
    const uint64_t total = ends[count - 1] - starts[0];
    for (int j = 1; j < kLanes; ++j) {
        const uint64_t target = starts[0] + total * static_cast<uint64_t>(j) / kLanes;
        const size_t at = static_cast<size_t>(
            std::lower_bound(starts + first[j - 1], starts + count, target) - starts);
        // Every lane gets at least one line.
        first[j] =
            std::min(std::max(at, first[j - 1] + 1), count - static_cast<size_t>(kLanes - j));
    }
    const uint8_t* p[kLanes];
    const uint8_t* e[kLanes];
    uint64_t h[kLanes];
    size_t line[kLanes];
    for (int j = 0; j < kLanes; ++j) {
        line[j] = first[j];
        p[j] = bytes + starts[line[j]];
        e[j] = bytes + ends[line[j]];
        h[j] = LineHasher::kOffsetBasis;
    }
    for (;;) {
        size_t n = static_cast<size_t>(e[0] - p[0]);
        for (int j = 1; j < kLanes; ++j) n = std::min(n, static_cast<size_t>(e[j] - p[j]));
        uint64_t h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3];
        const uint8_t *p0 = p[0], *p1 = p[1], *p2 = p[2], *p3 = p[3];
        for (size_t i = 0; i < n; ++i) {
            h0 = step<Fold, Skip>(h0, p0[i]);
            h1 = step<Fold, Skip>(h1, p1[i]);
            h2 = step<Fold, Skip>(h2, p2[i]);
            h3 = step<Fold, Skip>(h3, p3[i]);
        }
        h[0] = h0, h[1] = h1, h[2] = h2, h[3] = h3;
        bool lanesLeft = true;
        for (int j = 0; j < kLanes; ++j) {
            p[j] += n;
            if (p[j] != e[j]) continue;
            out[line[j]] = h[j];
            if (++line[j] == first[j + 1]) {
                lanesLeft = false;
                continue;
            }
            p[j] = bytes + starts[line[j]];
            e[j] = bytes + ends[line[j]];
            h[j] = LineHasher::kOffsetBasis;
        }
        if (!lanesLeft) break;
    }
    // A lane ran out of lines: the others finish alone.
    for (int j = 0; j < kLanes; ++j) {
        if (line[j] == first[j + 1]) continue;
        uint64_t value = h[j];
        for (const uint8_t* q = p[j]; q < e[j]; ++q) value = step<Fold, Skip>(value, *q);
        out[line[j]] = value;
        for (size_t i = line[j] + 1; i < first[j + 1]; ++i)
            out[i] = hashBytes<Fold, Skip>(bytes + starts[i], bytes + ends[i]);
    }
}

}  // namespace

void lineHashesOfBlock(const uint8_t* bytes, std::span<const uint32_t> bounds, bool ignoreCase,
                       uint64_t* out) {
    if (bounds.size() < 2) return;
    const size_t count = bounds.size() - 1;
    // Line breaks never count. Cut them off the line ends; when that leaves
    // none inside the block (the lines hold them only at their ends) the
    // lanes need not look for them byte by byte.
    thread_local std::vector<uint32_t> ends;
    ends.resize(count);
    size_t cut = 0;
    for (size_t i = 0; i < count; ++i) {
        uint32_t end = bounds[i + 1];
        while (end > bounds[i] && isLineBreak(bytes[end - 1])) --end;
        cut += bounds[i + 1] - end;
        ends[i] = end;
    }
    const size_t length = bounds[count] - bounds[0];
    const uint8_t* const from = bytes + bounds[0];
    const size_t breaks = storage::countTerminators(from, length, 0x0A) +
                          storage::countTerminators(from, length, 0x0D);
    const uint32_t* const starts = bounds.data();
    if (breaks == cut) {
        if (ignoreCase)
            hashLanes<true, false>(bytes, starts, ends.data(), count, out);
        else
            hashLanes<false, false>(bytes, starts, ends.data(), count, out);
    } else if (ignoreCase) {
        hashLanes<true, true>(bytes, starts, bounds.data() + 1, count, out);
    } else {
        hashLanes<false, true>(bytes, starts, bounds.data() + 1, count, out);
    }
}

uint64_t lineHash(std::span<const uint8_t> bytes, HashOptions options) {
    LineHasher hasher(options);
    hasher.add(bytes);
    return hasher.value();
}

}  // namespace tavrin::compare
