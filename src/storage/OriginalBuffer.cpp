/*
 * Settles three facts about a mapped file once, at construction: its encoding, where its text
 * starts and its line terminator. The encoding is the caller's or comes from the byte order mark;
 * the text start follows from whether that mark is present; the terminator is then looked for from
 * the text start on. The file's head is read through copyBytes, so each step copes with fewer
 * bytes than it asked for.
 */
#include "storage/OriginalBuffer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace tavrin::storage {

namespace {
constexpr std::array<uint8_t, 3> kBomUTF8{0xEF, 0xBB, 0xBF};
constexpr std::array<uint8_t, 2> kBomUTF16LE{0xFF, 0xFE};
constexpr std::array<uint8_t, 2> kBomUTF16BE{0xFE, 0xFF};
// Its first two bytes are the whole UTF-16LE mark, which decides the order of the tests in
// sniffBOM().
constexpr std::array<uint8_t, 4> kBomUTF32LE{0xFF, 0xFE, 0x00, 0x00};
constexpr std::array<uint8_t, 4> kBomUTF32BE{0x00, 0x00, 0xFE, 0xFF};
}  // namespace

std::span<const uint8_t> OriginalBuffer::byteOrderMark(DetectedEncoding encoding) {
    switch (encoding) {
        case DetectedEncoding::utf8WithBOM:
            return kBomUTF8;
        case DetectedEncoding::utf16LE:
            return kBomUTF16LE;
        case DetectedEncoding::utf16BE:
            return kBomUTF16BE;
        case DetectedEncoding::utf32LE:
            return kBomUTF32LE;
        case DetectedEncoding::utf32BE:
            return kBomUTF32BE;
        default:
            return {};
    }
}

// `m` is copied, not moved, because fix() dereferences it in the same argument list and the order
// of evaluation is unspecified. It must not be null.
OriginalBuffer::OriginalBuffer(std::shared_ptr<MMapWrapper> m,
                               std::optional<DetectedEncoding> encoding)
    : OriginalBuffer(m, fix(*m, encoding)) {}

OriginalBuffer::OriginalBuffer(std::shared_ptr<MMapWrapper> m, Fixed fixed)
    : mmap(std::move(m)),
      encoding(fixed.encoding),
      lineEnding(detectLineEnding(*mmap, fixed.contentStart)),
      contentStart(fixed.contentStart) {}

OriginalBuffer::Fixed OriginalBuffer::fix(MMapWrapper& mmap,
                                          std::optional<DetectedEncoding> encoding) {
    if (!encoding) {
        DetectedEncoding sniffed = sniffBOM(mmap);
        return {sniffed, byteOrderMark(sniffed).size()};
    }
    auto mark = byteOrderMark(*encoding);
    // An encoding without a mark starts at 0, whatever the first bytes are.
    if (mark.empty() || mmap.length < mark.size()) return {*encoding, 0};
    std::array<uint8_t, 4> head{};
    size_t got = mmap.copyBytes({0, mark.size()}, head.data());
    bool matches = got == mark.size() && std::memcmp(head.data(), mark.data(), mark.size()) == 0;
    // The caller's encoding stands even if the mark is absent; only the start changes. For
    // utf16LE, a file beginning FF FE starts at 2 and one without it at 0.
    return {*encoding, matches ? mark.size() : 0};
}

DetectedEncoding OriginalBuffer::sniffBOM(MMapWrapper& mmap) {
    const uint64_t length = mmap.length;
    if (length < 2) return DetectedEncoding::utf8;
    std::array<uint8_t, 4> head{};
    size_t n = mmap.copyBytes({0, std::min<uint64_t>(length, 4)}, head.data());
    if (n < 2) return DetectedEncoding::utf8;
    auto starts = [&](std::span<const uint8_t> mark) {
        return n >= mark.size() && std::memcmp(head.data(), mark.data(), mark.size()) == 0;
    };
    // The four-byte marks go first: FF FE 00 00 also starts with the UTF-16LE mark and would
    // otherwise be taken for it. FF FE followed by other bytes falls through to utf16LE.
    if (n == 4 && starts(kBomUTF32LE)) return DetectedEncoding::utf32LE;
    if (n == 4 && starts(kBomUTF32BE)) return DetectedEncoding::utf32BE;
    if (n >= 3 && starts(kBomUTF8)) return DetectedEncoding::utf8WithBOM;
    if (starts(kBomUTF16LE)) return DetectedEncoding::utf16LE;
    if (starts(kBomUTF16BE)) return DetectedEncoding::utf16BE;
    return DetectedEncoding::utf8;
}

LineEnding OriginalBuffer::detectLineEnding(MMapWrapper& mmap, uint64_t from) {
    const uint64_t end = std::min(from + kLineEndingWindow, mmap.length);
    if (end <= from) return LineEnding::lf;
    std::vector<uint8_t> window(static_cast<size_t>(end - from));
    size_t n = mmap.copyBytes({from, end}, window.data());
    if (n == 0) return LineEnding::lf;
    bool previousWasCR = false;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = window[i];
        if (b == 0x0A) return previousWasCR ? LineEnding::crlf : LineEnding::lf;
        // The byte before was a CR and this one is not an LF, so the CR ended the line alone. For
        // the bytes 61 0D 0A the loop passes the CR, meets the LF and returns crlf.
        if (previousWasCR) return LineEnding::cr;
        previousWasCR = b == 0x0D;
    }
    return previousWasCR ? LineEnding::cr : LineEnding::lf;
}

}  // namespace tavrin::storage
