#include "textcommands/BracketMatching.h"

#include <algorithm>
#include <vector>

namespace tavrin::textcommands {

namespace {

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

}  // namespace

std::optional<BracketPair> findMatchingBracket(uint64_t at, const storage::PieceTableSnapshot& in) {
    const uint64_t length = in.totalLength;
    if (length == 0) return std::nullopt;

    std::optional<uint64_t> position;
    uint8_t byte = 0;
    for (auto candidate : {at > 0 ? std::optional<uint64_t>(at - 1) : std::nullopt,
                           at < length ? std::optional<uint64_t>(at) : std::nullopt}) {
        if (!candidate) continue;
        auto b = in.byte(*candidate);
        if (b && (kindOfOpen(*b) || kindOfClose(*b))) {
            position = candidate;
            byte = *b;
            break;
        }
    }
    if (!position) return std::nullopt;
    const uint64_t p = *position;

    if (auto kind = kindOfOpen(byte)) {
        const uint64_t upper = std::min(p + kBracketScanWindow, length);
        if (upper <= p + 1) return std::nullopt;
        auto bytes = in.bytes({p + 1, upper});
        auto found = walkForward(bytes, 0, kBracketKinds[*kind]);
        if (!found) return std::nullopt;
        return BracketPair{p, p + 1 + *found};
    }

    const auto kind = kindOfClose(byte);
    if (p == 0) return std::nullopt;
    const uint64_t lower = p > kBracketScanWindow ? p - kBracketScanWindow : 0;
    auto bytes = in.bytes({lower, p});
    if (bytes.empty()) return std::nullopt;
    auto found = walkBackward(bytes, bytes.size() - 1, kBracketKinds[*kind]);
    if (!found) return std::nullopt;
    return BracketPair{lower + *found, p};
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
