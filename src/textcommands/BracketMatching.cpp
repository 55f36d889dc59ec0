#include "textcommands/BracketMatching.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <vector>

namespace tavrin::textcommands {

namespace {

// The first piece of a matching scan, and the largest the doubling reaches.
constexpr uint64_t kFirstBracketChunk = 4096;
constexpr uint64_t kLargestBracketChunk = 256 * 1024;

std::optional<size_t> kindOfOpen(uint8_t b) {
    for (size_t k = 0; k < kBracketKinds.size(); ++k)
        if (b == static_cast<uint8_t>(kBracketKinds[k].open)) return k;
    return std::nullopt;
}

std::optional<size_t> kindOfClose(uint8_t b) {
    for (size_t k = 0; k < kBracketKinds.size(); ++k)
        if (b == static_cast<uint8_t>(kBracketKinds[k].close)) return k;
    return std::nullopt;
}

// Forward from index `from` of `bytes`: the closing bracket of `kind` at depth 0.
std::optional<size_t> walkForward(const std::vector<uint8_t>& bytes, size_t from,
                                  const BracketKind& kind) {
    const auto open = static_cast<uint8_t>(kind.open);
    const auto close = static_cast<uint8_t>(kind.close);
    uint64_t depth = 0;
    for (size_t i = from; i < bytes.size(); ++i) {
        if (bytes[i] == open) {
            ++depth;
        } else if (bytes[i] == close) {
            if (depth == 0) return i;
            --depth;
        }
    }
    return std::nullopt;
}

// Backward from index `from` (inclusive) down to 0: the opening bracket of
// `kind` at depth 0.
std::optional<size_t> walkBackward(const std::vector<uint8_t>& bytes, size_t from,
                                   const BracketKind& kind) {
    const auto open = static_cast<uint8_t>(kind.open);
    const auto close = static_cast<uint8_t>(kind.close);
    uint64_t depth = 0;
    for (size_t i = from + 1; i-- > 0;) {
        if (bytes[i] == close) {
            ++depth;
        } else if (bytes[i] == open) {
            if (depth == 0) return i;
            --depth;
        }
    }
    return std::nullopt;
}

// One bracket byte of a walk at `depth`: `same` adds one level; the partner
// ends the walk at level 0 (true) and otherwise leaves one.
bool endsWalk(uint8_t byte, uint8_t same, uint64_t& depth) {
    if (byte == same) {
        ++depth;
        return false;
    }
    if (depth == 0) return true;
    --depth;
    return false;
}

// Scans bytes[0, n) front to back for the closing byte that ends a walk at
// `depth` (carried from chunk to chunk): `same` adds one level, `partner`
// ends the walk at level 0 and otherwise leaves one. Sixteen bytes are
// compared at a time, and only the bracket bytes among them are visited.
std::optional<size_t> scanForward(const uint8_t* bytes, size_t n, uint8_t same, uint8_t partner,
                                  uint64_t& depth) {
    const auto visit = [&](size_t i) { return endsWalk(bytes[i], same, depth); };
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i a = _mm_set1_epi8(static_cast<char>(same));
    const __m128i b = _mm_set1_epi8(static_cast<char>(partner));
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        auto mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, a), _mm_cmpeq_epi8(v, b))));
        while (mask != 0) {
            const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
            if (visit(at)) return at;
            mask &= mask - 1;
        }
    }
#endif
    for (; i < n; ++i) {
        if ((bytes[i] == same || bytes[i] == partner) && visit(i)) return i;
    }
    return std::nullopt;
}

// The mirror of scanForward: bytes[0, n) back to front.
std::optional<size_t> scanBackward(const uint8_t* bytes, size_t n, uint8_t same, uint8_t partner,
                                   uint64_t& depth) {
    const auto visit = [&](size_t i) { return endsWalk(bytes[i], same, depth); };
    size_t end = n;
#if defined(__SSE2__)
    const __m128i a = _mm_set1_epi8(static_cast<char>(same));
    const __m128i b = _mm_set1_epi8(static_cast<char>(partner));
    for (; end >= 16; end -= 16) {
        const size_t i = end - 16;
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        auto mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, a), _mm_cmpeq_epi8(v, b))));
        while (mask != 0) {
            const int top = 31 - __builtin_clz(mask);
            const size_t at = i + static_cast<size_t>(top);
            if (visit(at)) return at;
            mask &= ~(1u << top);
        }
    }
#endif
    while (end > 0) {
        const size_t i = --end;
        if ((bytes[i] == same || bytes[i] == partner) && visit(i)) return i;
    }
    return std::nullopt;
}

}  // namespace

std::optional<BracketPair> findMatchingBracket(uint64_t at, const storage::PieceTableSnapshot& in) {
    const uint64_t length = in.totalLength;
    if (length == 0) return std::nullopt;

    // The bytes on both sides of the offset, read at once (each read of the
    // file checks its length).
    const uint64_t before = std::min(at, length);
    const uint64_t first = before > 0 ? before - 1 : 0;
    const uint64_t end = std::min(at + 1, length);
    std::array<uint8_t, 2> around{};
    const size_t got = end > first ? in.copyBytes({first, end}, around.data()) : 0;
    std::optional<uint64_t> position;
    uint8_t byte = 0;
    for (auto candidate : {at > 0 ? std::optional<uint64_t>(at - 1) : std::nullopt,
                           at < length ? std::optional<uint64_t>(at) : std::nullopt}) {
        if (!candidate || *candidate < first || *candidate - first >= got) continue;
        const uint8_t b = around[static_cast<size_t>(*candidate - first)];
        if (kindOfOpen(b) || kindOfClose(b)) {
            position = candidate;
            byte = b;
            break;
        }
    }
    if (!position) return std::nullopt;
    const uint64_t p = *position;

    // The window is read in growing pieces from the bracket outwards: the
    // partner is usually close, and a caret that moves next to a bracket then
    // costs a few kilobytes instead of the whole window.
    std::vector<uint8_t> chunk;
    uint64_t depth = 0;
    if (auto kind = kindOfOpen(byte)) {
        const auto open = static_cast<uint8_t>(kBracketKinds[*kind].open);
        const auto close = static_cast<uint8_t>(kBracketKinds[*kind].close);
        const uint64_t upper = std::min(p + kBracketScanWindow, length);
        uint64_t from = p + 1;
        uint64_t step = kFirstBracketChunk;
        while (from < upper) {
            const uint64_t to = std::min(from + step, upper);
            chunk.resize(static_cast<size_t>(to - from));
            const size_t got = in.copyBytes({from, to}, chunk.data());
            if (auto found = scanForward(chunk.data(), got, open, close, depth))
                return BracketPair{p, from + *found};
            if (got < chunk.size()) return std::nullopt;  // the file shrank on disk
            from = to;
            step = std::min(step * 2, kLargestBracketChunk);
        }
        return std::nullopt;
    }

    const auto kind = kindOfClose(byte);
    const auto open = static_cast<uint8_t>(kBracketKinds[*kind].open);
    const auto close = static_cast<uint8_t>(kBracketKinds[*kind].close);
    const uint64_t lower = p > kBracketScanWindow ? p - kBracketScanWindow : 0;
    uint64_t to = p;
    uint64_t step = kFirstBracketChunk;
    while (to > lower) {
        const uint64_t from = to - std::min(step, to - lower);
        chunk.resize(static_cast<size_t>(to - from));
        const size_t got = in.copyBytes({from, to}, chunk.data());
        // A short read keeps the bytes in front of the gap only: a partner
        // behind them could not be told apart from one beyond the gap.
        if (got < chunk.size()) return std::nullopt;
        if (auto found = scanBackward(chunk.data(), got, close, open, depth))
            return BracketPair{from + *found, p};
        to = from;
        step = std::min(step * 2, kLargestBracketChunk);
    }
    return std::nullopt;
}

std::optional<BracketPair> findEnclosingBracketPair(uint64_t start, uint64_t end,
                                                    const storage::PieceTableSnapshot& in) {
    const uint64_t length = in.totalLength;
    if (length == 0 || start > length) return std::nullopt;
    if (end < start) end = start;
    const uint64_t lower = start > kBracketScanWindow ? start - kBracketScanWindow : 0;
    const uint64_t upper = std::min(end + kBracketScanWindow, length);
    if (upper <= lower) return std::nullopt;
    if (start == 0) return std::nullopt;
    const auto bytes = in.bytes({lower, upper});
    if (bytes.empty()) return std::nullopt;
    const uint64_t windowEnd = lower + bytes.size();

    std::optional<BracketPair> best;
    for (const auto& kind : kBracketKinds) {
        if (start - 1 < lower || start - 1 >= windowEnd) continue;
        auto open = walkBackward(bytes, static_cast<size_t>(start - 1 - lower), kind);
        if (!open) continue;
        const uint64_t openAt = lower + *open;
        const uint64_t from = std::max(openAt + 1, std::min(end, windowEnd));
        auto close = walkForward(bytes, static_cast<size_t>(from - lower), kind);
        if (!close) continue;
        BracketPair pair{openAt, lower + *close};
        if (!best || pair.close - pair.open < best->close - best->open) best = pair;
    }
    return best;
}

bool isBalancedPair(const BracketPair& pair, const storage::PieceTableSnapshot& in) {
    auto open = in.byte(pair.open);
    if (!open) return false;
    auto kind = kindOfOpen(*open);
    if (!kind || pair.close <= pair.open) return false;
    if (pair.close == pair.open + 1) return true;
    const auto bytes = in.bytes({pair.open + 1, pair.close});
    const auto& k = kBracketKinds[*kind];
    uint64_t depth = 0;
    for (auto b : bytes) {
        if (b == static_cast<uint8_t>(k.open)) {
            ++depth;
        } else if (b == static_cast<uint8_t>(k.close)) {
            if (depth == 0) return false;  // closes the outer bracket early
            --depth;
        }
    }
    return depth == 0;
}

}  // namespace tavrin::textcommands

namespace tavrin::textcommands {

std::optional<SurroundingPairEdit> planSurroundingPairEdit(uint64_t lower, uint64_t upper,
                                                           std::optional<size_t> newKind,
                                                           const storage::PieceTableSnapshot& in) {
    if (newKind && *newKind >= kBracketKinds.size()) return std::nullopt;
    const auto pair = findEnclosingBracketPair(lower, upper, in);
    if (!pair || !isBalancedPair(*pair, in)) return std::nullopt;
    SurroundingPairEdit edit;
    if (newKind) {
        const auto& kind = kBracketKinds[*newKind];
        edit.sites.push_back({{pair->open, pair->open + 1}, {static_cast<uint8_t>(kind.open)}});
        edit.sites.push_back({{pair->close, pair->close + 1}, {static_cast<uint8_t>(kind.close)}});
        edit.weight = 516;  // two bytes removed, two inserted, 256 per site
    } else {
        edit.sites.push_back({{pair->open, pair->open + 1}, {}});
        edit.sites.push_back({{pair->close, pair->close + 1}, {}});
        edit.weight = 514;
    }
    return edit;
}

}  // namespace tavrin::textcommands
