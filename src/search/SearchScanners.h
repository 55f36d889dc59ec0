#pragma once
// The inner loops of a search run: needle mode over a chunk of lines, regex
// and text mode line by line, the window of the line-break run, offset
// repair around invalid UTF-8 and the whole-word tests. Each scanner runs on
// one worker, reads only immutable snapshots and a buffer of its own, and
// writes only into its own sink.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "search/MatchBudget.h"
#include "search/Regex.h"
#include "search/SearchCancellation.h"
#include "search/SearchQuery.h"
#include "search/SearchSources.h"

namespace tavrin::search::SearchEngine {

// Bytes read at once: windows of whole lines and slices of a long line.
inline constexpr uint64_t kWindowBytes = 4 * 1024 * 1024;
// Poll cadences of the loops (token first, then the deadline).
inline constexpr uint32_t kSliceIterationsPerPoll = 4096;
inline constexpr int64_t kLinesPerPoll = 10000;
inline constexpr uint32_t kRegexMatchesPerPoll = 256;
inline constexpr uint32_t kTextHitsPerPoll = 1024;

enum class LineScanOutcome { completed, timedOut, cancelled };

// Maps offsets in a repaired line (every invalid byte became a three-byte
// U+FFFD) back to offsets in the line's bytes. Ask in non-decreasing order.
class RepairedOffsetMap {
public:
    explicit RepairedOffsetMap(std::vector<size_t> invalidOffsets)
        : invalidOffsets_(std::move(invalidOffsets)) {}
    size_t byteOffset(size_t repaired);

private:
    std::vector<size_t> invalidOffsets_;
    size_t crossed_ = 0;
};

// What every scanner of one worker shares.
struct ScanContext {
    const SearchBytesSource& bytes;
    const SearchLineSource& lines;
    const SearchCancellation& token;
    uint64_t deadlineNanos;  // platform clock uptime after which the run times out
    MatchSink& sink;

    LineScanOutcome poll() const;
};

// The lines [first, end) of one chunk; starts holds end - first + 1 offsets
// (line j spans starts[j - first] up to starts[j - first + 1]).
struct ChunkLines {
    int64_t first = 0;
    int64_t end = 0;
    std::span<const uint64_t> starts;
};

// A private, reusable, uninitialised byte buffer of one worker. Large
// buffers ask for huge pages: first touches of fresh memory are costly.
class ScanBuffer {
public:
    ScanBuffer() = default;
    ~ScanBuffer();
    ScanBuffer(const ScanBuffer&) = delete;
    ScanBuffer& operator=(const ScanBuffer&) = delete;
    uint8_t* reserve(size_t size);
    uint8_t* data() { return data_; }

private:
    uint8_t* data_ = nullptr;
    size_t capacity_ = 0;
};

// The buffers of one run: a worker takes one for a chunk and gives it back,
// so a run holds about one buffer per thread, freed when the run ends.
class ScanBufferPool {
public:
    std::unique_ptr<ScanBuffer> take();
    void give(std::unique_ptr<ScanBuffer> buffer);

private:
    std::mutex lock_;
    std::vector<std::unique_ptr<ScanBuffer>> free_;
};

ByteString asciiLowercased(ByteString bytes);
void asciiLowercaseInPlace(std::span<uint8_t> bytes);

// Needle mode over one chunk. The needles are already lowercased when `fold`.
LineScanOutcome scanChunkForNeedles(const ScanContext& context, const ChunkLines& chunk,
                                    const std::vector<ByteString>& needles, bool fold,
                                    bool wholeWord, ScanBuffer& buffer);

// How regex and text mode look at one line.
struct LineMode {
    RegexMatcher* matcher = nullptr;        // this worker's matcher
    const ByteString* prefilter = nullptr;  // regex mode: skip lines without it
    bool textMode = false;                  // literal text search (matcher compiled as literal)
    bool wholeWord = false;                 // text mode only
};

// Regex and text mode over one chunk, line by line.
LineScanOutcome scanChunkLines(const ScanContext& context, const ChunkLines& chunk,
                               const LineMode& mode, ScanBuffer& buffer);

// One window of the line-break run: `buffer` holds the document bytes from
// `base`; matches at or after `acceptBound` are left to the next window.
void scanWindowForNeedle(const ScanContext& context, std::span<const uint8_t> buffer, uint64_t base,
                         uint64_t acceptBound, uint64_t& lastMatchEnd, const ByteString& needle,
                         bool wholeWord);

// Whether a word character stands right before `offset` / right at `offset`
// of the document, for needle mode; `byteAt` reads one byte (none when
// outside the document or unreadable).
template <typename ByteAt>
bool wordCharacterBefore(uint64_t offset, const ByteAt& byteAt);
template <typename ByteAt>
bool wordCharacterAt(uint64_t offset, const ByteAt& byteAt);

// Text mode's whole-word test on a well-formed UTF-8 line: the characters
// before `start` and at `end` are not letters, numbers or "_".
bool isWholeWordInText(std::string_view text, size_t start, size_t end);

// ---- template definitions

inline bool isAsciiWordByte(uint8_t b) {
    return (b >= '0' && b <= '9') || ((b | 0x20) >= 'a' && (b | 0x20) <= 'z') || b == '_';
}

template <typename ByteAt>
bool wordCharacterBefore(uint64_t offset, const ByteAt& byteAt) {
    if (offset == 0) return false;
    const std::optional<uint8_t> b = byteAt(offset - 1);
    if (!b) return false;
    if (*b < 0x80) return isAsciiWordByte(*b);
    // Walk back over at most three continuation bytes (never below 0); when
    // all three are continuation bytes the walk ends one byte further back.
    uint64_t from = offset - 1;
    for (int step = 0; step < 3; ++step) {
        const std::optional<uint8_t> c = byteAt(from);
        if (!c || (*c & 0xC0) != 0x80 || from == 0) break;
        --from;
    }
    char collected[8];
    size_t count = 0;
    for (uint64_t k = from; k < offset && count < sizeof collected; ++k) {
        const std::optional<uint8_t> c = byteAt(k);
        if (!c) break;
        collected[count++] = static_cast<char>(*c);
    }
    return isWordScalar(std::string_view(collected, count));
}

template <typename ByteAt>
bool wordCharacterAt(uint64_t offset, const ByteAt& byteAt) {
    const std::optional<uint8_t> b = byteAt(offset);
    if (!b) return false;
    if (*b < 0x80) return isAsciiWordByte(*b);
    char collected[4];
    size_t count = 0;
    collected[count++] = static_cast<char>(*b);
    while (count < 4) {
        const std::optional<uint8_t> c = byteAt(offset + count);
        if (!c || (*c & 0xC0) != 0x80) break;
        collected[count++] = static_cast<char>(*c);
    }
    return isWordScalar(std::string_view(collected, count));
}

}  // namespace tavrin::search::SearchEngine
