#pragma once
// Bracket scanners over a document snapshot. They count the nesting of one
// bracket kind at a time over the three ASCII pairs "()", "[]" and "{}",
// know nothing of strings or comments, and never read further than 1 MiB
// from where they start, so they cost the same in a file of any size.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "storage/PieceTable.h"
#include "storage/PieceTableSnapshot.h"

namespace tavrin::textcommands {

// Byte offsets of an opening bracket and its partner, open < close.
struct BracketPair {
    uint64_t open = 0;
    uint64_t close = 0;
    bool operator==(const BracketPair&) const = default;
};

// The pair kinds in their fixed order (the "Change Surrounding Pair To"
// menu tags and the tie-break order of the enclosing search).
struct BracketKind {
    char open;
    char close;
};
inline constexpr std::array<BracketKind, 3> kBracketKinds{{{'(', ')'}, {'[', ']'}, {'{', '}'}}};

// How far a scan reads on each side of where it starts.
inline constexpr uint64_t kBracketScanWindow = 1'048'576;

// The partner of the bracket just before `at` (preferred) or just after it.
std::optional<BracketPair> findMatchingBracket(uint64_t at, const storage::PieceTableSnapshot& in);

// The nearest pair enclosing the selection start..<end; the bytes inside the
// selection are not examined. Among the kinds found, the smallest span wins,
// the earlier kind on a tie.
std::optional<BracketPair> findEnclosingBracketPair(uint64_t start, uint64_t end,
                                                    const storage::PieceTableSnapshot& in);

// Whether the bytes strictly between the two brackets of `pair` are balanced
// for the pair's own kind (every opening bracket of that kind closed in
// order). Deleting or changing a pair whose inside is unbalanced would edit
// two brackets that are not partners. Reads the inside in one piece, so it is
// meant for pairs found by the scanners above (at most about 2 MiB apart).
bool isBalancedPair(const BracketPair& pair, const storage::PieceTableSnapshot& in);

}  // namespace tavrin::textcommands

namespace tavrin::textcommands {

// The byte edits of Delete Surrounding Pair (no new kind) or Change
// Surrounding Pair To (the kind's index), and their undo weight.
struct SurroundingPairEdit {
    std::vector<storage::PieceTable::BulkEditSite> sites;
    int64_t weight = 0;
};

inline constexpr const char* kNoSurroundingPairMessage = "No surrounding bracket pair";

// Plans the edit of the pair enclosing lower..<upper. Absent when there is no
// pair, or when the bytes between the two brackets are unbalanced for their
// kind: the brackets are then not partners ("(a) (b)" selected inside), and
// editing them would break two other pairs.
std::optional<SurroundingPairEdit> planSurroundingPairEdit(uint64_t lower, uint64_t upper,
                                                           std::optional<size_t> newKind,
                                                           const storage::PieceTableSnapshot& in);

}  // namespace tavrin::textcommands
