/*
 * Converts between visible lines and wrapped rows, taking a line's row count from its byte length
 * alone. VisibleLineLengths supplies the lengths: it maps visible lines to document lines through
 * an optional projection and subtracts neighbouring line starts. WrapRowMap reads the lengths once
 * when it is built but keeps only running row totals at block boundaries, so a later query picks a
 * block and reads lengths from it again. Those lengths must still agree with the totals; when a
 * line changes, adjusted() makes a new map around the new lengths.
 */
#include "render/WrapRowMap.h"

#include <algorithm>

namespace tavrin::render {

void LineLengths::lengths(int64_t first, int64_t count, uint64_t* out) const {
    for (int64_t i = 0; i < count; ++i) out[i] = length(first + i);
}

// ---- VisibleLineLengths ----

VisibleLineLengths::VisibleLineLengths(std::shared_ptr<const storage::LineProjection> projection,
                                       storage::LineIndexSnapshot lines,
                                       storage::PieceTableSnapshot pieces)
    : projection_(std::move(projection)), lines_(std::move(lines)), pieces_(std::move(pieces)) {
    lineCount_ = lines_.lineCount();
}

uint64_t VisibleLineLengths::documentLineLength(int64_t line) const {
    const auto start = lines_.lineStart(line);
    if (!start) return 0;
    uint64_t end;
    if (line >= 0 && line < lineCount_) {
        if (auto next = lines_.lineStart(line + 1)) {
            end = *next;
        } else {
            // Until the index is complete, the last line it knows has no known end, so it is taken
            // to reach the end of the text.
            end = lines_.isComplete ? lines_.bufferLength() : pieces_.totalLength;
        }
    } else {
        end = pieces_.totalLength;
    }
    return end > *start ? end - *start : 0;
}

void VisibleLineLengths::documentLineLengths(int64_t a, int64_t b, uint64_t* out) const {
    if (b <= a) return;
    // Starts of a..<b and of the line after the last one, in one read.
    const int64_t known = std::min(b + 1, lineCount_);
    std::optional<std::vector<uint64_t>> starts;
    if (a >= 0 && a < known) starts = lines_.lineStarts({a, known});
    if (!starts) {
        for (int64_t i = a; i < b; ++i) out[i - a] = documentLineLength(i);
        return;
    }
    const auto& s = *starts;
    const uint64_t lastEnd = lines_.isComplete ? lines_.bufferLength() : pieces_.totalLength;
    for (int64_t i = a; i < b; ++i) {
        const auto k = static_cast<size_t>(i - a);
        if (i >= lineCount_) {
            out[i - a] = 0;  // past the index: no start
            continue;
        }
        const uint64_t start = s[k];
        const uint64_t end = k + 1 < s.size() ? s[k + 1] : lastEnd;
        out[i - a] = end > start ? end - start : 0;
    }
}

uint64_t VisibleLineLengths::length(int64_t visibleLine) const {
    int64_t line = visibleLine;
    if (projection_) line = projection_->line(visibleLine).value_or(visibleLine);
    return documentLineLength(line);
}

void VisibleLineLengths::lengths(int64_t first, int64_t count, uint64_t* out) const {
    if (count <= 0) return;
    if (!projection_) {
        documentLineLengths(first, first + count, out);
        return;
    }
    // Document lines of the visible lines, walking the projection forwards.
    const int64_t visible = projection_->visibleLineCount();
    std::vector<int64_t> documentLines(static_cast<size_t>(count));
    std::optional<int64_t> current;
    for (int64_t i = 0; i < count; ++i) {
        const int64_t v = first + i;
        std::optional<int64_t> line;
        if (v >= 0 && v < visible) {
            // Once a line is found, the next is reached from it instead of by position. After a
            // failed lookup current is empty, and the next line is looked up by its position
            // again.
            line = current ? projection_->nextVisibleLine(*current + 1) : projection_->line(v);
        }
        current = line;
        documentLines[static_cast<size_t>(i)] = line.value_or(v);
    }
    const auto [lo, hi] = std::minmax_element(documentLines.begin(), documentLines.end());
    const int64_t span = *hi - *lo + 1;
    // One read over the whole span also covers hidden lines, so it is used only while the span
    // stays moderate. For 100 lines it may reach 864; beyond that, or with a negative line, the
    // lengths are read one by one.
    if (*lo >= 0 && span <= 8 * count + 64) {
        std::vector<uint64_t> all(static_cast<size_t>(span));
        documentLineLengths(*lo, *hi + 1, all.data());
        for (int64_t i = 0; i < count; ++i) {
            out[i] = all[static_cast<size_t>(documentLines[static_cast<size_t>(i)] - *lo)];
        }
        return;
    }
    for (int64_t i = 0; i < count; ++i) {
        out[i] = documentLineLength(documentLines[static_cast<size_t>(i)]);
    }
}

// ---- WrapRowMap ----

WrapRowMap::WrapRowMap(int64_t lineCount, int64_t wrapColumns, uint64_t disableBytes,
                       std::function<uint64_t(int64_t)> lengthForLine)
    : WrapRowMap(lineCount, wrapColumns, disableBytes,
                 std::make_shared<const FunctionLineLengths>(std::move(lengthForLine))) {}

WrapRowMap::WrapRowMap(int64_t lineCount, int64_t wrapColumns, uint64_t disableBytes,
                       std::shared_ptr<const LineLengths> lengthForLine)
    : lineCount_(std::max<int64_t>(lineCount, 0)),
      wrapColumns_(std::max<int64_t>(wrapColumns, 1)),
      disableBytes_(disableBytes),
      lengths_(std::move(lengthForLine)) {
    // The division rounds up so that a partly filled last block counts too. Entry b of
    // cumulativeRows_ is the number of rows above block b, and the one extra entry at the end is
    // the total.
    const int64_t blocks = (lineCount_ + kBlockLines - 1) / kBlockLines;
    cumulativeRows_.reserve(static_cast<size_t>(blocks + 1));
    cumulativeRows_.push_back(0);
    int64_t total = 0;
    for (int64_t b = 0; b < blocks; ++b) {
        total += blockRows(b, *lengths_);
        cumulativeRows_.push_back(total);
    }
    // A map without lines still reports one row.
    totalRows_ = lineCount_ == 0 ? 1 : total;
}

// Leaves the given map untouched and measures only the block of visibleLine again. The result is
// right only if the line count and the rows of the other blocks are the same under the new
// lengths.
std::shared_ptr<const WrapRowMap> WrapRowMap::adjusted(const WrapRowMap& map, int64_t visibleLine,
                                                       std::shared_ptr<const LineLengths> lengths) {
    std::shared_ptr<WrapRowMap> out(new WrapRowMap());
    out->lineCount_ = map.lineCount_;
    out->wrapColumns_ = map.wrapColumns_;
    out->disableBytes_ = map.disableBytes_;
    out->cumulativeRows_ = map.cumulativeRows_;
    out->lengths_ = std::move(lengths);
    out->totalRows_ = map.totalRows_;
    const int64_t b = visibleLine / kBlockLines;
    // A negative line needs its own test because integer division rounds toward zero and could put
    // it in block 0.
    if (visibleLine < 0 || b + 1 >= static_cast<int64_t>(out->cumulativeRows_.size())) return out;
    const auto index = static_cast<size_t>(b);
    const int64_t before = map.cumulativeRows_[index + 1] - map.cumulativeRows_[index];
    const int64_t d = out->blockRows(b, *out->lengths_) - before;
    // If the block grew from 70 to 73 rows, the checkpoints after it move by 3.
    for (size_t k = index + 1; k < out->cumulativeRows_.size(); ++k) out->cumulativeRows_[k] += d;
    out->totalRows_ += d;
    return out;
}

// At 80 columns, 160 bytes give 2 rows and 161 give 3. An empty line still takes one row, and a
// line longer than disableBytes_ counts as one unwrapped row.
int64_t WrapRowMap::rowsForLength(uint64_t length) const {
    if (length < 1 || length > disableBytes_) return 1;
    const auto columns = static_cast<uint64_t>(wrapColumns_);
    return static_cast<int64_t>((length + columns - 1) / columns);
}

int64_t WrapRowMap::estimatedRows(int64_t visibleLine) const {
    if (visibleLine >= lineCount_) return 1;
    return rowsForLength(lengths_->length(visibleLine));
}

void WrapRowMap::blockLengths(int64_t block, std::vector<uint64_t>& out) const {
    const int64_t first = block * kBlockLines;
    // The last block may be short, so the count is limited to the lines that are left.
    const int64_t count = std::clamp<int64_t>(lineCount_ - first, 0, kBlockLines);
    out.resize(static_cast<size_t>(count));
    lengths_->lengths(first, count, out.data());
}

int64_t WrapRowMap::blockRows(int64_t block, const LineLengths& lengths) const {
    const int64_t first = block * kBlockLines;
    const int64_t count = std::clamp<int64_t>(lineCount_ - first, 0, kBlockLines);
    std::vector<uint64_t> buffer(static_cast<size_t>(count));
    lengths.lengths(first, count, buffer.data());
    int64_t rows = 0;
    for (uint64_t length : buffer) rows += rowsForLength(length);
    return rows;
}

// Starts from the checkpoint at or before the line and adds the rows of the lines in between, so
// less than a block is read. A negative line gives 0, and a line past the end gives the row after
// the last one.
int64_t WrapRowMap::rowStart(int64_t forLine) const {
    if (lineCount_ < 1) return 0;
    const int64_t l = std::clamp<int64_t>(forLine, 0, lineCount_);
    const auto lastCheckpoint = static_cast<int64_t>(cumulativeRows_.size()) - 1;
    // When the lines exactly fill the last block, the end falls on the last checkpoint and no
    // lengths need reading.
    if (forLine >= lineCount_ && l / kBlockLines >= lastCheckpoint) return totalRows_;
    const int64_t b = std::min(l / kBlockLines, lastCheckpoint);
    int64_t row = cumulativeRows_[static_cast<size_t>(b)];
    const int64_t first = b * kBlockLines;
    if (l > first) {
        std::vector<uint64_t> buffer(static_cast<size_t>(l - first));
        lengths_->lengths(first, l - first, buffer.data());
        for (uint64_t length : buffer) row += rowsForLength(length);
    }
    return row;
}

WrapRowMap::Position WrapRowMap::line(int64_t forRow) const {
    const auto positions = lines({forRow});
    return positions.front();
}

// Returns one position per requested row: the line and the row within it. Ascending order saves
// reads, since neighbouring rows in one block share its lengths; another order gives the same
// positions but may load a block again.
std::vector<WrapRowMap::Position> WrapRowMap::lines(
    const std::vector<int64_t>& forAscendingRows) const {
    std::vector<Position> out;
    out.reserve(forAscendingRows.size());
    if (lineCount_ < 1) {
        out.assign(forAscendingRows.size(), Position{0, 0});
        return out;
    }
    const int64_t lastBlock = (lineCount_ - 1) / kBlockLines;
    std::vector<uint64_t> lengths;
    int64_t loadedBlock = -1;
    for (int64_t requested : forAscendingRows) {
        const int64_t r = std::clamp<int64_t>(requested, 0, totalRows_ - 1);
        // The last checkpoint at or below r.
        const auto it = std::upper_bound(cumulativeRows_.begin(), cumulativeRows_.end(), r);
        const int64_t k = std::max<int64_t>(it - cumulativeRows_.begin() - 1, 0);
        const int64_t b = std::min(k, lastBlock);
        if (b != loadedBlock) {
            blockLengths(b, lengths);
            loadedBlock = b;
        }
        int64_t rem = r - cumulativeRows_[static_cast<size_t>(b)];
        const int64_t first = b * kBlockLines;
        std::optional<Position> found;
        for (size_t i = 0; i < lengths.size(); ++i) {
            const int64_t rows = rowsForLength(lengths[i]);
            // If the lines take 3, 1 and 2 rows and rem is 4, the first leaves 1, the second
            // leaves 0, and the row is the first one of the third line.
            if (rem < rows) {
                found = Position{first + static_cast<int64_t>(i), rem};
                break;
            }
            rem -= rows;
        }
        if (!found) {
            // Past the block's rows (only a row past the end does this):
            // the last row of the block's last line.
            const int64_t last = first + static_cast<int64_t>(lengths.size()) - 1;
            const int64_t rows = lengths.empty() ? 1 : rowsForLength(lengths.back());
            found = Position{std::max<int64_t>(last, 0), rows - 1};
        }
        out.push_back(*found);
    }
    return out;
}

}  // namespace tavrin::render
