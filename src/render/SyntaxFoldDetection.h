#pragma once
// Folds from matching curly braces: "{" opens a region on its line, the
// matching "}" closes it on the line before its own; braces inside strings
// and comments do not count. Pure over its snapshots; runs on background
// queues. No Qt.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/CancellationToken.h"
#include "render/SyntaxLanguage.h"
#include "storage/FoldRange.h"
#include "storage/LineIndexSnapshot.h"
#include "storage/PieceTableSnapshot.h"

namespace tavrin::render {

// A region opened inside the window may close this many lines past its end.
inline constexpr int64_t kSyntaxFoldScanPastWindow = 50'000;
// Only this many bytes of a line are examined.
inline constexpr uint64_t kSyntaxFoldLineBytes = 4'096;
// A cancellable detection looks at its token after this many lines.
inline constexpr int64_t kSyntaxFoldPollLines = 256;

// Regions of kind syntax whose anchor lies in [firstLine, endLine), sorted
// by anchor, at most one per anchor. `startStates` holds the tokenizer state
// at the start of each line (one byte per line, as the renderer keeps them);
// null, or too short, means code. The caller takes the list on the main
// thread (the renderer hands out the immutable list it drew with), so the
// worker never reads state that the main thread is replacing. Stops early,
// looking every kSyntaxFoldPollLines lines, once `cancel` is set (what it
// returns then is incomplete).
std::vector<storage::FoldRange> detectSyntaxFoldRegions(
    int64_t firstLine, int64_t endLine, const SyntaxLanguage& language,
    const storage::LineIndexSnapshot& lines, const storage::PieceTableSnapshot& pieces,
    int64_t minimumSpan, std::shared_ptr<const std::vector<uint8_t>> startStates,
    const platform::CancellationToken* cancel = nullptr);

}  // namespace tavrin::render
