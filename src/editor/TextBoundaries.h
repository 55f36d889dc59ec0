#pragma once
// Questions about the bytes around an offset that a text interaction asks
// for its motions, deletions and mouse selections: steps by whole grapheme
// clusters, line lengths without their line break, the run of like bytes
// around an offset, word motion's stops, and the lines a projection shows;
// and the document's line questions its helpers share (fresh snapshots, the
// text's length, a line's end, the end row below a final line break).
// Each reads a bounded window of a fresh snapshot of the document; none
// reaches before the line index's window start. No Qt here.

#include <cstdint>
#include <optional>

#include "storage/ByteRange.h"
#include "storage/LineIndexSnapshot.h"
#include "storage/LineProjection.h"
#include "storage/PieceTableSnapshot.h"

namespace tavrin::document {
class TavrinDocument;
}

namespace tavrin::editor {

class PaneGeometry;
using storage::ByteRange;

// The line of an offset, the last line when the offset lies beyond the
// indexed lines, none when the index has no line.
std::optional<int64_t> clampedLine(uint64_t containing, const storage::LineIndexSnapshot& in);

// Byte classes shared by the helpers.
bool isWordByte(uint8_t byte);         // ASCII letter or digit, "_", any byte from 0x80
bool isHorizontalSpace(uint8_t byte);  // space or tab

class TextBoundaries {
public:
    // Word motion's byte classes.
    enum class MotionClass { word, blank, lineBreak, punctuation };

    static constexpr uint64_t kCharacterStepWindow = 256;
    static constexpr uint64_t kWordRangeWindow = 1'024;
    static constexpr uint64_t kWordMotionWindow = 4'096;

    explicit TextBoundaries(const document::TavrinDocument& document) : document_(document) {}

    // Start of the character (grapheme cluster) that ends at an offset.
    uint64_t previousCharacterBoundary(uint64_t at) const;
    // End of the character that starts at an offset.
    uint64_t nextCharacterBoundary(uint64_t at) const;
    // Length of a line without its line break (LF, CR LF or CR).
    uint64_t lineContentLength(uint64_t start, uint64_t end) const;
    std::optional<uint64_t> nextVisibleLineStart(int64_t after,
                                                 const storage::LineProjection& projection,
                                                 const storage::LineIndexSnapshot& snapshot) const;
    std::optional<uint64_t> previousVisibleLineContentEnd(
        int64_t before, const storage::LineProjection& projection,
        const storage::LineIndexSnapshot& snapshot) const;
    // The run of like bytes around an offset (word bytes, blanks, or one
    // other byte); empty at or past the end.
    ByteRange wordRange(uint64_t at) const;
    // A line's start to the next line's start (the document end for the last).
    std::optional<ByteRange> lineRange(uint64_t containing) const;
    // Where word motion stops to the left and to the right of an offset.
    uint64_t wordLeft(uint64_t from) const;
    uint64_t wordRight(uint64_t from) const;
    static MotionClass motionClass(uint8_t byte);

    // ---- The document's lines ----
    storage::LineIndexSnapshot lineSnapshot() const;
    storage::PieceTableSnapshot pieceSnapshot() const;
    uint64_t totalLength() const;
    // A line's end, or the text's length when the index has none for it.
    uint64_t lineEndOrTotal(const storage::LineIndexSnapshot& lines, int64_t line) const;
    // Whether an offset is the end of a text that ends with a line break:
    // the caret position on the end row below the last line, a row of no
    // bytes (see storage/TextEnd.h).
    static bool isAfterFinalLineBreak(uint64_t offset, const storage::LineIndexSnapshot& lines,
                                      const storage::PieceTableSnapshot& pieces);
    // The pane's end row, when it shows one.
    static std::optional<int64_t> endRow(PaneGeometry& pane,
                                         const storage::LineIndexSnapshot& lines,
                                         const storage::PieceTableSnapshot& pieces);

private:
    const document::TavrinDocument& document_;
};

}  // namespace tavrin::editor
