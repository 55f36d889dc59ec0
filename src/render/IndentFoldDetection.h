#pragma once
// Fold candidates from indentation: a line followed by more-indented lines
// folds them (blank lines inside the block neither end nor extend it). Pure
// over its snapshots; runs on background queues. No Qt.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/CancellationToken.h"
#include "storage/FoldRange.h"
#include "storage/LineIndexSnapshot.h"
#include "storage/PieceTableSnapshot.h"

namespace tavrin::render {

// A block opened inside the window may close at most this many lines past it.
inline constexpr int64_t kIndentFoldReach = 50'000;
// At most this many line indentations are computed per detection.
inline constexpr int64_t kIndentFoldBudget = 2'000'000;
// Only this many bytes of a line are examined.
inline constexpr uint64_t kIndentLineBytes = 4'096;
// A cancellable detection looks at its token after this many lines read.
inline constexpr int64_t kIndentFoldPollLines = 1'024;

// The indentation of a line in columns (a tab moves to the next multiple of
// `tabWidth`), or absent for a blank line. A line whose first 4,096 bytes are
// all blanks counts with the column reached.
std::optional<int64_t> indentColumns(int64_t line, const storage::LineIndexSnapshot& lines,
                                     const storage::PieceTableSnapshot& pieces, int64_t tabWidth);

// What one detection cost (for benchmarks and tests).
struct IndentFoldStatistics {
    int64_t computations = 0;  // indentations computed
    bool budgetExhausted = false;
};

// Indentation folds anchored in [firstLine, endLine), in anchor order, each
// spanning at least `minimumSpan` lines after its anchor. A block still open
// 50,000 lines after the window yields nothing; a block that runs to the end
// of the document ends at its last indented line. Stops early (keeping what
// it found) once 2,000,000 indentations were computed, or, looking every
// kIndentFoldPollLines lines, once `cancel` is set.
std::vector<storage::FoldRange> detectIndentFoldRegions(
    int64_t firstLine, int64_t endLine, const storage::LineIndexSnapshot& lines,
    const storage::PieceTableSnapshot& pieces, int64_t tabWidth, int64_t minimumSpan,
    IndentFoldStatistics* statistics = nullptr,
    const platform::CancellationToken* cancel = nullptr);

}  // namespace tavrin::render
