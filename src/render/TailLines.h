#pragma once
// The last lines of a text whose line index has not reached its end yet,
// found by reading backward from the end of the index's region: a view of
// the end (Ctrl+End just after an open) draws them at once instead of empty
// rows until the index gets there. Lines are counted from the end (0 is the
// last line); their numbers stay estimates until the index completes. Only
// lines that start after the part the index has scanned are found: the
// index knows the ones before. Main thread of one pane. No Qt.

#include <cstdint>
#include <optional>
#include <vector>

#include "render/LineText.h"
#include "storage/LineIndexSnapshot.h"
#include "storage/PieceTableSnapshot.h"

namespace tavrin::render {

class TailLines {
public:
    // Bytes read backward from the region's end at most, in all: a screen
    // of lines is found well within it, and a line longer than what is left
    // of it has no known start (its row stays empty).
    static constexpr uint64_t kMaxBytes = 4 * 1024 * 1024;
    // Bytes read per step backward.
    static constexpr uint64_t kBlockBytes = 16 * 1024;
    // Lines counted back at most: rows further from the end are not asked.
    static constexpr int64_t kMaxLines = 4'096;

    // Finds at least `wanted` last lines (at most kMaxLines; fewer when the
    // region holds no more after the scanned part, or kMaxBytes are read)
    // for these snapshots. What an earlier call found for the same text and
    // region is kept and extended; anything else starts over. Nothing is
    // found for a complete index.
    void update(const storage::LineIndexSnapshot& lines, const storage::PieceTableSnapshot& pieces,
                int64_t wanted);
    // The span of the k-th line from the end, when found.
    std::optional<LineSpan> span(int64_t fromEnd) const;
    // The span of line `line` where rows over these snapshots show
    // `lineTotal` lines (the last line found is lineTotal - 1): absent unless
    // it was found for this text and region, lies past the lines the index
    // counted, and the index has not reached it since.
    std::optional<LineSpan> lineSpan(int64_t line, int64_t lineTotal,
                                     const storage::LineIndexSnapshot& lines,
                                     const storage::PieceTableSnapshot& pieces) const;
    // The found line that holds `offset` (the text's end belongs to the last
    // line), numbered as lineSpan() numbers it, under the same conditions.
    struct NumberedSpan {
        int64_t line = 0;
        LineSpan span;
    };
    std::optional<NumberedSpan> lineAt(uint64_t offset, int64_t lineTotal,
                                       const storage::LineIndexSnapshot& lines,
                                       const storage::PieceTableSnapshot& pieces) const;
    int64_t count() const { return static_cast<int64_t>(spans_.size()); }
    void clear();

private:
    // Whether what was found belongs to these snapshots (the same text and
    // region, an index still being built).
    bool holds(const storage::LineIndexSnapshot& lines,
               const storage::PieceTableSnapshot& pieces) const;

    uint64_t version_ = 0;
    uint64_t regionEnd_ = 0;
    bool valid_ = false;
    // The earliest byte read so far: the scan goes on backward from here.
    uint64_t readFrom_ = 0;
    // No more lines can be found (the scanned part or the byte limit was
    // reached).
    bool exhausted_ = false;
    std::vector<LineSpan> spans_;
};

}  // namespace tavrin::render
