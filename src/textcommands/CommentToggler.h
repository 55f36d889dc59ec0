#pragma once
// Plans line and block comment edits as byte sites over a snapshot. Pure:
// the window applies a plan as one bulk edit (applyCommentEdits), which also
// serves the surrounding-pair edits of the bracket commands.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/LineIndexSnapshot.h"
#include "storage/PieceTable.h"
#include "storage/PieceTableSnapshot.h"

namespace tavrin::textcommands::CommentToggler {

using Site = storage::PieceTable::BulkEditSite;

// How much of each target line is examined.
inline constexpr uint64_t kLineProbeBytes = 4096;
// Undo weight of one site on top of its bytes.
inline constexpr int64_t kSiteWeight = 256;

struct LineInfo {
    uint64_t start = 0;
    std::string bytes;  // at most 4,096, without trailing CR and LF
    uint64_t indentEnd = 0;
    // Length of the comment prefix found after the indentation, if any.
    std::optional<size_t> matchedPrefixLength;
};

struct LinePlan {
    std::vector<Site> sites;
    bool commenting = false;
    int64_t linesEdited = 0;
    int64_t weight = 0;
};

struct BlockPlan {
    std::vector<Site> sites;
    bool commenting = false;
    int64_t weight = 0;
    std::optional<uint64_t> caretOffset;  // from the selection's lower end
};

// Absent when no target line holds anything but spaces and tabs.
std::optional<LinePlan> toggleLineComments(const std::vector<int64_t>& lines,
                                           const std::vector<std::string>& prefixes,
                                           const storage::LineIndexSnapshot& index,
                                           const storage::PieceTableSnapshot& snapshot);

std::optional<BlockPlan> toggleBlockComment(uint64_t lower, uint64_t upper, const std::string& open,
                                            const std::string& close,
                                            const storage::PieceTableSnapshot& snapshot);

// The undo weight of sites: their bytes inserted or removed plus 256 each.
int64_t weightOf(const std::vector<Site>& sites);

// Carries an offset through ascending sites: sites ending at or before it
// shift it by their length change, an offset strictly inside a site moves to
// the end of its replacement.
uint64_t carry(uint64_t offset, const std::vector<Site>& sites);

// "Commented 1 line", "Uncommented 3 lines", …
std::string lineMessage(const LinePlan& plan);

}  // namespace tavrin::textcommands::CommentToggler
