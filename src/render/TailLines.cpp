#include "render/TailLines.h"

#include <algorithm>

namespace tavrin::render {

void TailLines::clear() {
    valid_ = false;
    exhausted_ = false;
    spans_.clear();
}

void TailLines::update(const storage::LineIndexSnapshot& lines,
                       const storage::PieceTableSnapshot& pieces, int64_t wanted) {
    if (lines.isComplete || lines.lineCount() < 1) {
        clear();
        return;
    }
    const uint64_t end = std::min(lines.bufferLength(), pieces.totalLength);
    const uint64_t scanned = lines.bytesScanned();
    if (!valid_ || version_ != pieces.version || regionEnd_ != end) {
        clear();
        valid_ = true;
        version_ = pieces.version;
        regionEnd_ = end;
        readFrom_ = end;
    }
    // Lines the index has reached since are its own now: the ones before
    // them, too.
    while (!spans_.empty() && spans_.back().start <= scanned) {
        spans_.pop_back();
        exhausted_ = true;
    }
    wanted = std::min(wanted, kMaxLines);
    if (exhausted_ || count() >= wanted) return;

    // A line start lies after a terminator inside the region, past the
    // scanned part (the index has every start up to it); the terminator
    // that ends the region starts no line.
    const uint64_t lowest =
        std::max({scanned, lines.windowStart, end > kMaxBytes ? end - kMaxBytes : 0});
    const uint8_t terminator = terminatorByte(pieces);
    std::vector<uint8_t> block;
    uint64_t pendingEnd = spans_.empty() ? end : spans_.back().start;
    while (count() < wanted) {
        if (readFrom_ <= lowest) {
            exhausted_ = true;
            return;
        }
        const uint64_t blockLow =
            std::max(lowest, readFrom_ > kBlockBytes ? readFrom_ - kBlockBytes : 0);
        block.resize(static_cast<size_t>(readFrom_ - blockLow));
        const size_t got = pieces.copyBytes({blockLow, readFrom_}, block.data());
        if (got < block.size()) {
            // The bytes could not be read (the file lost them on disk).
            exhausted_ = true;
            return;
        }
        for (uint64_t i = readFrom_; i > blockLow; --i) {
            const uint64_t p = i - 1;
            if (block[static_cast<size_t>(p - blockLow)] != terminator || p + 1 >= end) continue;
            const uint64_t start = p + 1;
            spans_.push_back({start, pendingEnd, stripTerminator(start, pendingEnd, pieces)});
            pendingEnd = start;
            if (count() >= wanted) {
                // The next call goes on below this terminator.
                readFrom_ = p;
                return;
            }
        }
        readFrom_ = blockLow;
    }
}

std::optional<LineSpan> TailLines::span(int64_t fromEnd) const {
    if (fromEnd < 0 || fromEnd >= count()) return std::nullopt;
    return spans_[static_cast<size_t>(fromEnd)];
}

bool TailLines::holds(const storage::LineIndexSnapshot& lines,
                      const storage::PieceTableSnapshot& pieces) const {
    return valid_ && !spans_.empty() && !lines.isComplete && version_ == pieces.version &&
           regionEnd_ == std::min(lines.bufferLength(), pieces.totalLength);
}

std::optional<LineSpan> TailLines::lineSpan(int64_t line, int64_t lineTotal,
                                            const storage::LineIndexSnapshot& lines,
                                            const storage::PieceTableSnapshot& pieces) const {
    if (!holds(lines, pieces) || line < lines.lineCount()) return std::nullopt;
    const auto found = span(lineTotal - 1 - line);
    if (!found || found->start <= lines.bytesScanned()) return std::nullopt;
    return found;
}

std::optional<TailLines::NumberedSpan> TailLines::lineAt(
    uint64_t offset, int64_t lineTotal, const storage::LineIndexSnapshot& lines,
    const storage::PieceTableSnapshot& pieces) const {
    if (!holds(lines, pieces) || offset <= lines.bytesScanned()) return std::nullopt;
    // The spans run backward from the end: the first one starting at or
    // before the offset holds it, when the offset lies before its end (or is
    // the end of the last line).
    const auto it = std::partition_point(spans_.begin(), spans_.end(),
                                         [offset](const LineSpan& s) { return s.start > offset; });
    if (it == spans_.end()) return std::nullopt;
    if (offset >= it->end && !(it == spans_.begin() && offset == it->end)) return std::nullopt;
    const int64_t line = lineTotal - 1 - (it - spans_.begin());
    if (line < lines.lineCount() || it->start <= lines.bytesScanned()) return std::nullopt;
    return NumberedSpan{line, *it};
}

}  // namespace tavrin::render
