/*
 * Finds the byte range of a line, translates offsets within it and cuts it into chunks. lineSpan
 * takes a line's end from the index or, while the index is still being built, searches the bytes
 * for it. DecodedText decodes a line's bytes once and then converts between byte offsets, offsets
 * in the decoded UTF-8 text and UTF-16 units, with the decoded text as the step between the other
 * two. chunkRange moves chunk edges to character boundaries so that no character is split between
 * chunks.
 */
#include "render/LineText.h"

#include <algorithm>
#include <cstring>

#include "text/DecodeLineBytes.h"

namespace tavrin::render {

// Only CR documents end lines with CR. For CRLF the LF is the byte to look for, as it closes the
// pair; without an original buffer LF is assumed.
uint8_t terminatorByte(const storage::PieceTableSnapshot& pieces) {
    return pieces.originalBuffer && pieces.originalBuffer->lineEnding == storage::LineEnding::cr
               ? 0x0D
               : 0x0A;
}

// For "ab" followed by CR LF, with start 0 and end 4, the result is 2. A range without a
// terminator, or whose last byte cannot be read, keeps its end.
uint64_t stripTerminator(uint64_t start, uint64_t end, const storage::PieceTableSnapshot& pieces) {
    if (end <= start) return end;
    const auto last = pieces.byte(end - 1);
    if (!last) return end;
    if (*last == 0x0D) return end - 1;
    if (*last == 0x0A) {
        // The first test keeps the look back inside the line: a line holding only LF must not
        // claim a CR that belongs to the line before.
        if (end - 1 > start && pieces.byte(end - 2) == std::optional<uint8_t>(0x0D)) return end - 2;
        return end - 1;
    }
    return end;
}

std::optional<LineSpan> lineSpan(int64_t line, const storage::LineIndexSnapshot& lines,
                                 const storage::PieceTableSnapshot& pieces, uint64_t searchLimit) {
    const auto start = lines.lineStart(line);
    if (!start) return std::nullopt;
    LineSpan span;
    span.start = std::min(*start, pieces.totalLength);
    if (auto end = lines.lineEnd(line)) {
        span.end = std::min(*end, pieces.totalLength);
    } else if (line + 1 >= lines.lineCount() && !lines.isComplete) {
        // The index has not reached this line's end yet: look for it.
        const uint64_t limit = std::min(pieces.totalLength, span.start + searchLimit);
        // Stands if no terminator turns up, so an unfinished line is cut at the search limit.
        span.end = limit;
        std::vector<uint8_t> bytes(static_cast<size_t>(limit - span.start));
        const size_t got = pieces.copyBytes({span.start, limit}, bytes.data());
        const uint8_t terminator = terminatorByte(pieces);
        // Searches only the bytes actually copied. The end found includes the terminator: with
        // start 100 and a hit at index 10 it is 111, and contentEnd becomes 110, or 109 if a CR
        // comes before the LF.
        if (const void* hit = std::memchr(bytes.data(), terminator, got)) {
            span.end = span.start +
                       static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - bytes.data()) + 1;
        }
    } else {
        span.end = pieces.totalLength;
    }
    // Clamping to the document's length could put the end before the start; a span is empty at
    // worst, never negative.
    span.end = std::max(span.end, span.start);
    span.contentEnd = stripTerminator(span.start, span.end, pieces);
    return span;
}

int64_t displayLineCount(const storage::LineIndexSnapshot& lines) {
    // The estimate counts only while it exceeds the lines already indexed.
    return std::max<int64_t>(std::max(lines.lineCount(), lines.estimatedLineCount), 0);
}

DecodedText::DecodedText(std::string_view bytes) : byteLength_(bytes.size()) {
    auto decoded = text::decodeLineBytes(bytes);
    text_ = std::move(decoded.text);
    invalid_ = std::move(decoded.invalidOffsets);
    ascii_ = text::isAscii(text_);
}

// Each invalid byte becomes a three-byte replacement character, so it pushes later text on by 2.
// With one invalid byte at offset 1, byte 2 is at text offset 4, while byte 1 itself is not
// shifted.
uint64_t DecodedText::textOffset(uint64_t byteOffset) const {
    const auto below = std::lower_bound(invalid_.begin(), invalid_.end(), byteOffset);
    return byteOffset + 2 * static_cast<uint64_t>(below - invalid_.begin());
}

// The reverse of textOffset: it counts the replacements that begin before the text offset and
// takes 2 off for each. With an invalid byte at 1, text offset 4 goes back to byte 2.
uint64_t DecodedText::byteOffset(uint64_t textOffset) const {
    // Invalid offset k stands at text offset o + 2k; those are ascending.
    size_t lower = 0;
    size_t upper = invalid_.size();
    while (lower < upper) {
        const size_t mid = (lower + upper) / 2;
        if (invalid_[mid] + 2 * mid < textOffset) {
            lower = mid + 1;
        } else {
            upper = mid;
        }
    }
    const uint64_t shift = 2 * static_cast<uint64_t>(lower);
    // Just inside a replacement at the start of the line the shift exceeds the offset; the test
    // keeps the unsigned result from wrapping.
    return textOffset > shift ? textOffset - shift : 0;
}

// Counts characters by their lead bytes. Those with a lead of 0xF0 or more need a surrogate pair
// and count 2, so a two-byte letter and a four-byte emoji make 3 units. Beyond ASCII this walks
// from the start of the line on each call.
uint64_t DecodedText::utf16Before(uint64_t textOffset) const {
    const size_t end = std::min<size_t>(textOffset, text_.size());
    if (ascii_) return end;
    uint64_t units = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(text_.data());
    for (size_t i = 0; i < end; ++i) {
        const uint8_t b = p[i];
        if ((b & 0xC0) == 0x80) continue;
        units += b >= 0xF0 ? 2 : 1;
    }
    return units;
}

uint64_t DecodedText::utf16Offset(uint64_t byteOffset) const {
    const uint64_t b = std::min(byteOffset, byteLength_);
    const uint64_t t = textOffset(b);
    uint64_t c = std::min<uint64_t>(t, text_.size());
    // At the end of the text there is no byte to inspect, so the step back below is skipped.
    if (t >= text_.size() || c < 1) return utf16Before(c);
    const auto* p = reinterpret_cast<const uint8_t*>(text_.data());
    while (c > 0 && (p[c] & 0xC0) == 0x80) --c;
    // An offset inside a character counts as its start: byte 1 of a two-byte letter that opens the
    // line gives 0 units.
    return utf16Before(c);
}

uint64_t DecodedText::byteOffsetForUtf16(uint64_t utf16Offset) const {
    const uint64_t u = std::min(utf16Offset, utf16Length());
    uint64_t t = 0;
    if (ascii_) {
        t = u;
    } else {
        // Walk scalars until u units are covered; stop before a pair that
        // would overshoot (the offset lies between its halves).
        const auto* p = reinterpret_cast<const uint8_t*>(text_.data());
        uint64_t units = 0;
        size_t i = 0;
        while (i < text_.size()) {
            const uint8_t lead = p[i];
            const uint64_t width = lead >= 0xF0 ? 2 : 1;
            // For "a" followed by an emoji, unit 2 falls between the surrogates: 1 + 2 exceeds 2,
            // so the walk stops at text offset 1, before the emoji.
            if (units + width > u) break;
            units += width;
            i += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        }
        t = std::min(i, text_.size());
    }
    return byteOffset(t);
}

// Moves an offset that falls inside a character to the end of that character. For a four-byte
// character at 9 and offset 10, bytes 7 to 12 are read, the lead is found one back, and the result
// is 10 + 4 - 1 = 13. Stray continuation bytes that belong to no valid sequence leave the offset
// where it is.
uint64_t characterBoundaryAtOrAfter(uint64_t offset, uint64_t limit,
                                    const storage::PieceTableSnapshot& pieces) {
    if (offset == 0 || offset >= limit) return std::min(offset, limit);
    // Look at up to 3 bytes before the offset for a lead byte whose
    // well-formed sequence reaches past it.
    const uint64_t from = offset >= 3 ? offset - 3 : 0;
    // Three bytes are enough ahead: a four-byte character that began one byte earlier ends there.
    const uint64_t to = std::min(offset + 3, pieces.totalLength);
    if (to <= from) return offset;
    const auto bytes = pieces.bytes({from, to});
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const size_t here = static_cast<size_t>(offset - from);
    if (here >= view.size()) return offset;
    if ((static_cast<uint8_t>(view[here]) & 0xC0) != 0x80) return offset;
    for (size_t back = 1; back <= 3 && back <= here; ++back) {
        const size_t lead = here - back;
        if ((static_cast<uint8_t>(view[lead]) & 0xC0) == 0x80) continue;
        const size_t length = text::validSequenceLength(view, lead);
        if (length > back) return std::min(offset + (length - back), limit);
        break;
    }
    return offset;
}

// A chunk's end and the next chunk's start come from the same nominal offset through the same
// adjustment, so chunks meet without gap or overlap. A k beyond the end of the line gives an empty
// range at displayEnd.
ChunkRange chunkRange(uint64_t lineStart, uint64_t displayEnd, uint64_t k,
                      const storage::PieceTableSnapshot& pieces) {
    const uint64_t nominalStart = lineStart + kChunkBytes * k;
    const uint64_t nominalEnd = nominalStart + kChunkBytes;
    ChunkRange range;
    range.start =
        characterBoundaryAtOrAfter(std::min(nominalStart, displayEnd), displayEnd, pieces);
    range.end = nominalEnd >= displayEnd
                    ? displayEnd
                    : characterBoundaryAtOrAfter(nominalEnd, displayEnd, pieces);
    range.end = std::max(range.end, range.start);
    return range;
}

}  // namespace tavrin::render
