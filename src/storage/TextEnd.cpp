#include "storage/TextEnd.h"

#include "storage/OriginalBuffer.h"

namespace tavrin::storage {

namespace {

// CR in a file of CR line endings, otherwise LF (a CR LF pair ends with it).
uint8_t lineTerminator(const PieceTableSnapshot& pieces) {
    return pieces.originalBuffer && pieces.originalBuffer->lineEnding == LineEnding::cr ? 0x0D
                                                                                        : 0x0A;
}

}  // namespace

bool endsAfterLineBreak(const LineIndexSnapshot& lines, const PieceTableSnapshot& pieces) {
    if (!lines.isComplete) return false;
    const int64_t count = lines.lineCount();
    if (count < 1) return false;
    const uint64_t end = lines.bufferLength();
    if (end <= lines.windowStart || end > pieces.totalLength) return false;
    const auto last = lines.lineStart(count - 1);
    if (!last || *last >= end) return false;
    return pieces.byte(end - 1) == lineTerminator(pieces);
}

}  // namespace tavrin::storage
