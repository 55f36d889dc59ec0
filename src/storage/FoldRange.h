#pragma once
// Value types of code folding: one fold range (the anchor line stays visible,
// the lines after it up to `end` are hidden) and the fold control a line shows.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrin::storage {

enum class FoldKind { indent, syntax };

inline constexpr std::string_view toRaw(FoldKind kind) {
    return kind == FoldKind::indent ? "indent" : "syntax";
}
inline std::optional<FoldKind> foldKindFromRaw(std::string_view raw) {
    if (raw == "indent") return FoldKind::indent;
    if (raw == "syntax") return FoldKind::syntax;
    return std::nullopt;
}

struct FoldRange {
    int64_t anchor = 0;
    int64_t end = 0;  // the last hidden line
    FoldKind kind = FoldKind::indent;
    bool operator==(const FoldRange&) const = default;
};

// The fold control of a line: folded with a number of hidden lines, or foldable.
struct FoldAnchorState {
    enum class Kind { foldable, folded };
    Kind kind = Kind::foldable;
    int64_t hiddenCount = 0;  // folded only

    static FoldAnchorState foldable() { return {}; }
    static FoldAnchorState folded(int64_t hiddenCount) { return {Kind::folded, hiddenCount}; }
    bool operator==(const FoldAnchorState&) const = default;
};

}  // namespace tavrin::storage
