#pragma once
// One laid-out unwrapped line: its bytes decoded with every invalid byte as
// U+FFFD, the Qt text layout of that text, and the conversions between byte
// offsets (the editor's currency), UTF-16 offsets (Qt's) and x positions.
// Built and used on the main thread; never changes after construction.

#include <QRawFont>
#include <QString>
#include <QTextLayout>

#include <cstdint>
#include <memory>
#include <vector>

#include "render/LineText.h"

namespace tavrin::render {

class LineLayout {
public:
    // Lays out `bytes` (the line's content, terminator excluded) with the
    // given font and tab distance. Plain ASCII text is placed at its glyph
    // advances (`rawFont`, the same font) without a text layout.
    LineLayout(int64_t line, uint64_t byteStart, uint64_t byteEnd, uint64_t snapshotVersion,
               uint64_t renderStateVersion, std::string_view bytes, const QFont& font,
               const QRawFont& rawFont, double tabDistance);

    const int64_t line;
    const uint64_t byteStart;
    const uint64_t byteEnd;
    const uint64_t snapshotVersion;
    const uint64_t renderStateVersion;

    const DecodedText& decoded() const { return decoded_; }
    const QString& text() const { return text_; }
    const std::vector<size_t>& invalidByteOffsets() const { return decoded_.invalidByteOffsets(); }
    double typographicWidth() const { return width_; }
    uint64_t length() const { return byteEnd - byteStart; }

    // Byte offset in the line of an x position from the text's start.
    uint64_t byteOffset(double x) const;
    uint64_t utf16Offset(uint64_t byteOffset) const { return decoded_.utf16Offset(byteOffset); }
    uint64_t byteOffsetForUtf16(uint64_t utf16) const { return decoded_.byteOffsetForUtf16(utf16); }
    uint64_t textOffset(uint64_t byteOffset) const { return decoded_.textOffset(byteOffset); }
    uint64_t byteOffsetForText(uint64_t textOffset) const {
        return decoded_.byteOffset(textOffset);
    }
    // The x position of a byte offset in the line.
    double xForByte(uint64_t byteOffset) const;

private:
    DecodedText decoded_;
    QString text_;
    std::unique_ptr<QTextLayout> layout_;
    std::vector<double> offsetsX_;  // plain ASCII: x of every offset
    double width_ = 0;
};

}  // namespace tavrin::render
