#pragma once
// Where a line's bytes are, and the offset arithmetic between a line's bytes,
// its repaired text (every invalid byte shown as U+FFFD) and that text's
// UTF-16 units. Pure; no Qt.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/LineIndexSnapshot.h"
#include "storage/PieceTableSnapshot.h"

namespace tavrin::render {

// No line is drawn past this many content bytes.
inline constexpr uint64_t kDisplayedLineLimit = 100'000;

// One line's place in the document: [start, end) holds the line with its
// terminator, [start, contentEnd) without it.
struct LineSpan {
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t contentEnd = 0;
    bool hasTerminator() const { return contentEnd < end; }
    uint64_t contentLength() const { return contentEnd - start; }
};

// The terminator byte of a snapshot's lines: CR for CR documents, LF else.
uint8_t terminatorByte(const storage::PieceTableSnapshot& pieces);

// The end of [start, end) without one final CR, LF or CR LF.
uint64_t stripTerminator(uint64_t start, uint64_t end, const storage::PieceTableSnapshot& pieces);

// The span of a line, or absent when the index does not know its start.
// The end is the next line's start; for the last line of a finished index
// the buffer length. While the index is still being built its last known
// line has no known end: then the first terminator within `searchLimit`
// bytes of its start ends it (else the limit, or the document's end), so
// that the row shows that one line and not the unindexed lines after it.
std::optional<LineSpan> lineSpan(int64_t line, const storage::LineIndexSnapshot& lines,
                                 const storage::PieceTableSnapshot& pieces,
                                 uint64_t searchLimit = kDisplayedLineLimit + 2);

// The display line count: the larger of the line count and the estimate
// (while indexing), never below 0.
int64_t displayLineCount(const storage::LineIndexSnapshot& lines);

// Decoded text of a line (or a part of it) with the offsets of the bytes the
// decode replaced, and the conversions between the three offset kinds.
class DecodedText {
public:
    DecodedText() = default;
    // Decodes `bytes`, replacing every invalid byte by U+FFFD.
    explicit DecodedText(std::string_view bytes);

    const std::string& text() const { return text_; }
    const std::vector<size_t>& invalidByteOffsets() const { return invalid_; }
    uint64_t byteLength() const { return byteLength_; }
    bool isAscii() const { return ascii_; }

    // byte → text: b + 2 × (invalid offsets below b).
    uint64_t textOffset(uint64_t byteOffset) const;
    // text → byte: t − 2 × (invalid offsets o at index k with o + 2k < t).
    uint64_t byteOffset(uint64_t textOffset) const;
    // The UTF-16 offset of a byte (clamped to the length); a byte inside a
    // character maps to the character's start.
    uint64_t utf16Offset(uint64_t byteOffset) const;
    // The byte of a UTF-16 offset (clamped; the second half of a surrogate
    // pair rounds down to the pair's start).
    uint64_t byteOffsetForUtf16(uint64_t utf16Offset) const;
    // UTF-16 length of the whole text.
    uint64_t utf16Length() const { return utf16Before(text_.size()); }
    // UTF-16 units in the text before UTF-8 offset `textOffset`.
    uint64_t utf16Before(uint64_t textOffset) const;

private:
    std::string text_;
    std::vector<size_t> invalid_;
    uint64_t byteLength_ = 0;
    bool ascii_ = true;
};

// Chunks of a long line: nominally every kChunkBytes bytes from the line's
// start, each boundary moved forward to the next character start when it
// falls inside a well-formed multi-byte character, so no chunk cuts a
// character in two. A chunk is placed by its first byte.
inline constexpr uint64_t kChunkBytes = 4'096;

// The character start at or after `offset` (at most 3 bytes later) when
// `offset` falls inside a well-formed sequence; `offset` otherwise. Never
// past `limit`.
uint64_t characterBoundaryAtOrAfter(uint64_t offset, uint64_t limit,
                                    const storage::PieceTableSnapshot& pieces);

struct ChunkRange {
    uint64_t start = 0;
    uint64_t end = 0;
};
// Chunk k of a line whose displayed bytes are [lineStart, displayEnd).
ChunkRange chunkRange(uint64_t lineStart, uint64_t displayEnd, uint64_t k,
                      const storage::PieceTableSnapshot& pieces);

}  // namespace tavrin::render
