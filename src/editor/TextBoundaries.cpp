// Character steps by whole grapheme clusters, line lengths, projection
// lookups, the run of like bytes around an offset and word motion's stops.

#include <unicode/ubrk.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "document/TavrinDocument.h"
#include "editor/PaneGeometry.h"
#include "editor/TextBoundaries.h"
#include "storage/TextEnd.h"

namespace tavrin::editor {

namespace {

// UTF-16 text of a byte window in which every byte that is not part of a
// valid UTF-8 sequence stands alone as one U+FFFD, with the byte offset of
// every UTF-16 index. Boundaries found in the text therefore map back to
// boundaries in the source bytes, and one invalid byte is one character.
struct WindowText {
    std::vector<UChar> text;
    std::vector<uint32_t> byteAt;  // text.size() + 1 entries
};

// The bytes 61 FF F0 9F 98 80 become four UTF-16 units: "a", U+FFFD and a surrogate pair. byteAt
// is then 0, 1, 2, 2, 6.
WindowText decodeWindow(const std::vector<uint8_t>& bytes) {
    WindowText out;
    out.text.reserve(bytes.size());
    out.byteAt.reserve(bytes.size() + 1);
    const auto length = static_cast<int32_t>(bytes.size());
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes.data(), i, length, c);
        if (c < 0) {
            c = 0xFFFD;
            // U8_NEXT may step over several bytes of a malformed sequence. Going back to start + 1
            // replaces just one byte, and the rest are decoded afresh.
            i = start + 1;
        }
        if (c <= 0xFFFF) {
            out.text.push_back(static_cast<UChar>(c));
            out.byteAt.push_back(static_cast<uint32_t>(start));
        } else {
            // Both halves of a surrogate pair map to the first byte of the character, so no index
            // leads into the middle of a sequence.
            out.text.push_back(U16_LEAD(c));
            out.byteAt.push_back(static_cast<uint32_t>(start));
            out.text.push_back(U16_TRAIL(c));
            out.byteAt.push_back(static_cast<uint32_t>(start));
        }
    }
    // The extra entry lets a boundary at the very end of the text map to the window's length.
    out.byteAt.push_back(static_cast<uint32_t>(length));
    return out;
}

// One character break iterator per thread, reused for every step.
struct BreakIteratorHolder {
    UBreakIterator* iterator = nullptr;
    BreakIteratorHolder() {
        UErrorCode status = U_ZERO_ERROR;
        iterator = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
        // A failed open leaves null, which makes the cluster helpers return nothing and the
        // character steps fall back to single bytes.
        if (U_FAILURE(status)) iterator = nullptr;
    }
    ~BreakIteratorHolder() {
        if (iterator) ubrk_close(iterator);
    }
};

// The iterator keeps a pointer to the text instead of a copy, so the WindowText must outlive its
// use. The next call on the same thread points the same iterator at other text.
UBreakIterator* characterIterator(const WindowText& text) {
    thread_local BreakIteratorHolder holder;
    if (!holder.iterator) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    ubrk_setText(holder.iterator, text.text.data(), static_cast<int32_t>(text.text.size()),
                 &status);
    return U_FAILURE(status) ? nullptr : holder.iterator;
}

// Start (window-relative) of the last grapheme cluster of the window.
std::optional<size_t> lastClusterStart(const std::vector<uint8_t>& bytes) {
    const WindowText text = decodeWindow(bytes);
    if (text.text.empty()) return std::nullopt;
    UBreakIterator* it = characterIterator(text);
    if (!it) return std::nullopt;
    // Finds the last boundary strictly before the end of the text, which is where the last cluster
    // starts.
    const int32_t at = ubrk_preceding(it, static_cast<int32_t>(text.text.size()));
    if (at == UBRK_DONE || at < 0) return 0;
    return text.byteAt[static_cast<size_t>(at)];
}

// End (window-relative) of the first grapheme cluster of the window.
std::optional<size_t> firstClusterEnd(const std::vector<uint8_t>& bytes) {
    const WindowText text = decodeWindow(bytes);
    if (text.text.empty()) return std::nullopt;
    UBreakIterator* it = characterIterator(text);
    if (!it) return std::nullopt;
    // Offset 0 is itself a boundary; following() skips it and returns the end of the first
    // cluster.
    const int32_t at = ubrk_following(it, 0);
    if (at == UBRK_DONE || at <= 0) return bytes.size();
    return text.byteAt[static_cast<size_t>(at)];
}

// CR and LF are left out because CR LF is a single grapheme cluster, which a one-byte step would
// split.
bool isPlainAscii(uint8_t byte) {
    return byte < 0x80 && byte != '\r' && byte != '\n';
}

}  // namespace

// Gives none for an index without lines, and otherwise a number no higher than the last line's.
std::optional<int64_t> clampedLine(uint64_t containing, const storage::LineIndexSnapshot& in) {
    const int64_t count = in.lineCount();
    if (count <= 0) return std::nullopt;
    auto line = in.line(containing);
    if (!line) return std::nullopt;
    return std::min(*line, count - 1);
}

// Counting every byte from 0x80 as a word byte keeps multi-byte UTF-8 characters whole without
// decoding them.
bool isWordByte(uint8_t byte) {
    return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
           (byte >= 'A' && byte <= 'Z') || byte == '_' || byte >= 0x80;
}

bool isHorizontalSpace(uint8_t byte) {
    return byte == ' ' || byte == '\t';
}

storage::LineIndexSnapshot TextBoundaries::lineSnapshot() const {
    return document_.snapshot().lines();
}

storage::PieceTableSnapshot TextBoundaries::pieceSnapshot() const {
    return document_.snapshot().pieces();
}

uint64_t TextBoundaries::totalLength() const {
    return document_.length();
}

uint64_t TextBoundaries::lineEndOrTotal(const storage::LineIndexSnapshot& lines,
                                        int64_t line) const {
    if (auto end = lines.lineEnd(line)) return *end;
    return document_.length();
}

// True only at the end of a text that closes with a line break, the place after the last line's
// own bytes.
bool TextBoundaries::isAfterFinalLineBreak(uint64_t offset, const storage::LineIndexSnapshot& lines,
                                           const storage::PieceTableSnapshot& pieces) {
    return offset == lines.bufferLength() && storage::endsAfterLineBreak(lines, pieces);
}

std::optional<int64_t> TextBoundaries::endRow(PaneGeometry& pane,
                                              const storage::LineIndexSnapshot& lines,
                                              const storage::PieceTableSnapshot& pieces) {
    if (!storage::endsAfterLineBreak(lines, pieces)) return std::nullopt;
    // lineCount() is one past the last line number, so this asks for the row that follows the last
    // line.
    return pane.firstRow(lines.lineCount());
}

// Steps one byte back after plain ASCII and otherwise decodes a bounded window to find the last
// cluster's start. The result never goes below the index's windowStart unless the offset was
// already there or lower.
uint64_t TextBoundaries::previousCharacterBoundary(uint64_t at) const {
    const auto snap = document_.snapshot();
    const uint64_t floor = snap.lines().windowStart;
    if (at <= floor) return at;
    const auto& pieces = snap.pieces();
    at = std::min(at, pieces.totalLength);
    if (at <= floor) return at;
    // Plain ASCII before the offset: a cluster never starts earlier.
    if (auto before = pieces.byte(at - 1); before && isPlainAscii(*before)) return at - 1;
    const uint64_t windowStart =
        std::max(floor, at > kCharacterStepWindow ? at - kCharacterStepWindow : 0);
    const auto bytes = pieces.bytes({windowStart, at});
    auto start = lastClusterStart(bytes);
    // Without a usable cluster start the step is one byte, so the caret still moves.
    if (!start || *start >= bytes.size()) return at - 1;
    return std::max(floor, windowStart + *start);
}

uint64_t TextBoundaries::nextCharacterBoundary(uint64_t at) const {
    const auto snap = document_.snapshot();
    const auto& pieces = snap.pieces();
    const auto& lines = snap.lines();
    // The step stays within both the stored bytes and the part covered by the line index.
    const uint64_t limit =
        std::min(pieces.totalLength, std::max(lines.windowStart, lines.bufferLength()));
    const uint64_t end = std::min(at + kCharacterStepWindow, limit);
    if (end <= at) return at;
    if (auto here = pieces.byte(at); here && isPlainAscii(*here)) {
        // The shortcut also needs an ASCII byte after this one, as a combining mark may follow.
        // For "e" with U+0301 (65 CC 81) at 10, the next byte is CC, so the window is decoded and
        // the result is 13.
        auto next = at + 1 < limit ? pieces.byte(at + 1) : std::nullopt;
        if (!next || *next < 0x80) return at + 1;
    }
    const auto bytes = pieces.bytes({at, end});
    auto length = firstClusterEnd(bytes);
    if (!length || *length == 0) return at + 1;
    return std::min(at + *length, limit);
}

// Takes a line's range with its break and returns the length without it: "ab" followed by LF, CR
// or CR LF gives 2 each time.
uint64_t TextBoundaries::lineContentLength(uint64_t start, uint64_t end) const {
    if (start >= end) return 0;
    const auto pieces = document_.snapshot().pieces();
    auto last = pieces.byte(end - 1);
    if (!last) return end - start;
    if (*last != '\n') return end - start - (*last == '\r' ? 1 : 0);
    // A line that is just LF ends here, because end - 2 would belong to the line before, and a CR
    // there would make the subtraction wrap.
    if (end - 1 == start) return 0;
    auto before = pieces.byte(end - 2);
    if (before && *before == '\r') return end - 2 - start;
    return end - 1 - start;
}

std::optional<uint64_t> TextBoundaries::nextVisibleLineStart(
    int64_t after, const storage::LineProjection& projection,
    const storage::LineIndexSnapshot& snapshot) const {
    auto line = projection.nextVisibleLine(after + 1);
    // The projection may name a line beyond the index, which counts as no further line.
    if (!line || *line >= snapshot.lineCount()) return std::nullopt;
    return snapshot.lineStart(*line);
}

std::optional<uint64_t> TextBoundaries::previousVisibleLineContentEnd(
    int64_t before, const storage::LineProjection& projection,
    const storage::LineIndexSnapshot& snapshot) const {
    if (before - 1 < 0) return std::nullopt;
    auto line = projection.previousVisibleLine(before - 1);
    if (!line) return std::nullopt;
    auto start = snapshot.lineStart(*line);
    if (!start) return std::nullopt;
    const uint64_t end = lineEndOrTotal(snapshot, *line);
    return *start + lineContentLength(*start, end);
}

// In "foo  bar", offset 1 gives 0 to 3 and offset 3 gives the blanks 3 to 5. Other bytes stand
// alone, and an offset at or past the end gives an empty range, which addNextOccurrence() takes as
// no word.
ByteRange TextBoundaries::wordRange(uint64_t at) const {
    const auto pieces = document_.snapshot().pieces();
    const uint64_t n = pieces.totalLength;
    if (n == 0) return {0, 0};
    if (at >= n) return {n, n};
    // The window bounds the work on very long runs; such a run is cut off at the window's edge.
    const uint64_t lower = at > kWordRangeWindow ? at - kWordRangeWindow : 0;
    const uint64_t upper = std::min(at + kWordRangeWindow, n);
    const auto bytes = pieces.bytes({lower, upper});
    const size_t p = static_cast<size_t>(at - lower);
    if (p >= bytes.size()) return {at, at};
    const uint8_t c = bytes[p];
    bool (*same)(uint8_t) = nullptr;
    if (isWordByte(c)) {
        same = isWordByte;
    } else if (isHorizontalSpace(c)) {
        same = isHorizontalSpace;
    } else {
        return {at, at + 1};
    }
    size_t s = p;
    while (s > 0 && same(bytes[s - 1])) --s;
    size_t e = p;
    while (e < bytes.size() && same(bytes[e])) ++e;
    return {lower + s, lower + e};
}

std::optional<ByteRange> TextBoundaries::lineRange(uint64_t containing) const {
    const auto lines = document_.snapshot().lines();
    auto line = clampedLine(containing, lines);
    if (!line) return std::nullopt;
    auto start = lines.lineStart(*line);
    if (!start) return std::nullopt;
    return ByteRange{*start, lineEndOrTotal(lines, *line)};
}

// Punctuation forms runs here, so word motion crosses "==" in one step, whereas wordRange() takes
// a single byte of it.
TextBoundaries::MotionClass TextBoundaries::motionClass(uint8_t byte) {
    if (isWordByte(byte)) return MotionClass::word;
    if (byte == ' ' || byte == '\t') return MotionClass::blank;
    if (byte == '\n' || byte == '\r') return MotionClass::lineBreak;
    return MotionClass::punctuation;
}

// Skips blanks and then one run of a single class, stopping at the run's start. In "foo bar  "
// from 9 it passes the blanks to 7 and the word to 4.
uint64_t TextBoundaries::wordLeft(uint64_t from) const {
    const auto snap = document_.snapshot();
    const uint64_t floor = snap.lines().windowStart;
    if (from <= floor) return from;
    const auto& pieces = snap.pieces();
    from = std::min(from, pieces.totalLength);
    if (from <= floor) return from;
    const uint64_t w = std::max(floor, from >= kWordMotionWindow ? from - kWordMotionWindow : 0);
    const auto bytes = pieces.bytes({w, from});
    size_t p = bytes.size();
    if (p == 0) return from;
    auto cls = [&](size_t i) { return motionClass(bytes[i]); };
    // A break just before the offset is a step of its own, and CR LF is crossed as a whole.
    if (cls(p - 1) == MotionClass::lineBreak) {
        if (bytes[p - 1] == '\n' && p >= 2 && bytes[p - 2] == '\r') return w + p - 2;
        return w + p - 1;
    }
    while (p > 0 && cls(p - 1) == MotionClass::blank) --p;
    if (p == 0) return w;
    const MotionClass c = cls(p - 1);
    // Blanks at the start of a line end the motion there, so it does not run on across the break
    // into the line above.
    if (c == MotionClass::lineBreak) return w + p;
    while (p > 0 && cls(p - 1) == c) --p;
    return w + p;
}

// Mirrors wordLeft(), so it stops at the ends of runs: in "foo bar" from 3 it skips the blank and
// returns 7. An offset past the end is pulled back to the end.
uint64_t TextBoundaries::wordRight(uint64_t from) const {
    const auto snap = document_.snapshot();
    const auto& pieces = snap.pieces();
    const auto& lines = snap.lines();
    const uint64_t total =
        std::min(pieces.totalLength, std::max(lines.windowStart, lines.bufferLength()));
    if (from >= total) return total;
    const uint64_t e = std::min(from + kWordMotionWindow, total);
    const auto bytes = pieces.bytes({from, e});
    if (bytes.empty()) return from;
    auto cls = [&](size_t i) { return motionClass(bytes[i]); };
    if (cls(0) == MotionClass::lineBreak) {
        if (bytes[0] == '\r' && bytes.size() >= 2 && bytes[1] == '\n') return from + 2;
        return from + 1;
    }
    size_t p = 0;
    while (p < bytes.size() && cls(p) == MotionClass::blank) ++p;
    // Just blanks up to the end of the window or the text: stop there, as there is no byte left to
    // classify.
    if (p == bytes.size()) return from + p;
    const MotionClass c = cls(p);
    // Trailing blanks lead to the end of the line's content; crossing the break takes another
    // step.
    if (c == MotionClass::lineBreak) return from + p;
    while (p < bytes.size() && cls(p) == c) ++p;
    return from + p;
}

}  // namespace tavrin::editor
