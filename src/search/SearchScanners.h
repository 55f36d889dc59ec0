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

#include "search/LineText.h"
#include "search/MatchBudget.h"
#include "search/ReadShortfall.h"
#include "search/SearchHandle.h"
#include "search/WordBoundary.h"
#include "storage/SnapshotReader.h"
#include "text/DecodeLineBytes.h"
#include "text/Regex.h"
#include "text/SearchQuery.h"

namespace tavrin::search::SearchEngine {

// Bytes read at once: windows of whole lines and slices of a long line.
inline constexpr uint64_t kWindowBytes = 4 * 1024 * 1024;
// Bytes of whole lines read at once for the expression and text modes,
// which go over each line's bytes after the read: a window this small is
// still in the processor's cache when the lines are matched (and a longer
// line is read whole).
inline constexpr uint64_t kLineWindowBytes = 256 * 1024;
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
    // The same for offsets asked in any order.
    size_t byteOffsetAnywhere(size_t repaired) const;

private:
    std::vector<size_t> invalidOffsets_;
    size_t crossed_ = 0;
};

// What every scanner of one worker shares.
struct ScanContext {
    // The run's one reader, named by what each scanner reads of it.
    const storage::SnapshotReader& bytes;
    const storage::SnapshotReader& lines;
    const platform::CancellationToken& token;
    uint64_t deadlineNanos;  // platform clock uptime after which the run times out
    MatchSink& sink;
    ReadShortfall& shortfall;  // reads that came back short (the file shrank)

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
    // A second buffer of the same worker (a folded copy of the first).
    uint8_t* companion(size_t size);

private:
    uint8_t* data_ = nullptr;
    size_t capacity_ = 0;
    std::unique_ptr<ScanBuffer> companion_;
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

text::ByteString asciiLowercased(text::ByteString bytes);
void asciiLowercaseInPlace(std::span<uint8_t> bytes);

// Needle mode over one chunk. The needles are already lowercased when `fold`.
LineScanOutcome scanChunkForNeedles(const ScanContext& context, const ChunkLines& chunk,
                                    const std::vector<text::ByteString>& needles, bool fold,
                                    bool wholeWord, ScanBuffer& buffer);

// How regex and text mode look at one line.
struct LineMode {
    text::RegexMatcher* matcher = nullptr;        // this worker's matcher
    const text::ByteString* prefilter = nullptr;  // regex mode: skip lines without it
    bool prefilterFolded = false;                 // it is lowercase, compared with ASCII folding
    bool nonAsciiLinesPass = false;               // a line with a byte of 0x80 or more passes
    // ... if it holds this (lowercase) literal, when there is one: the part
    // of the prefilter's literal that no other character spells.
    const text::ByteString* unspelled = nullptr;
    const TextNeedle* textNeedle = nullptr;  // text mode: the literal the matcher was made from
    bool wholeWord = false;                  // text mode only
    bool seesLineBreak = false;              // the pattern names a line break
    // Regex mode: a window of lines may be handed to the matcher at once
    // (see RegexMatcher::resetLines).
    bool linesTogether = false;
};

// Regex and text mode over one chunk, line by line.
LineScanOutcome scanChunkLines(const ScanContext& context, const ChunkLines& chunk,
                               const LineMode& mode, ScanBuffer& buffer);

// One window of the line-break run: `buffer` holds the document bytes from
// `base`; matches at or after `acceptBound` are left to the next window.
void scanWindowForNeedle(const ScanContext& context, std::span<const uint8_t> buffer, uint64_t base,
                         uint64_t acceptBound, uint64_t& lastMatchEnd,
                         const text::ByteString& needle, bool wholeWord);

// Runs `matcher` over one line's text: a text with invalid bytes is matched
// as its repair (each invalid byte one U+FFFD) and the hits are mapped back
// to offsets in the text's bytes. Calls onHit(start, end) for each hit, in
// order, until it returns false.
template <typename OnHit>
void forEachLineHit(text::RegexMatcher& matcher, std::string_view text, OnHit&& onHit);

// Runs the matcher of a text literal over one line's text as forEachLineHit
// does, and calls onHit(start, end) for each hit that `accept(start, end)`
// takes, until onHit returns false. A hit that is not taken does not hide
// the hits that overlap it: the search goes on one character after its
// start (and after the end of a hit taken, as for every literal).
template <typename Accept, typename OnHit>
void forEachAcceptedHit(text::RegexMatcher& matcher, std::string_view text, Accept&& accept,
                        OnHit&& onHit);

// ---- template definitions

template <typename OnHit>
void forEachLineHit(text::RegexMatcher& matcher, std::string_view text, OnHit&& onHit) {
    if (text::isValidUtf8(text)) {
        matcher.resetWellFormed(text);
        while (const std::optional<text::ByteRange> found = matcher.findNext())
            if (!onHit(found->start, found->end)) return;
        return;
    }
    text::DecodedLine decoded = text::decodeLineBytes(text);
    RepairedOffsetMap map(std::move(decoded.invalidOffsets));
    matcher.resetWellFormed(decoded.text);
    while (const std::optional<text::ByteRange> found = matcher.findNext()) {
        const size_t start = map.byteOffset(found->start);
        if (!onHit(start, map.byteOffset(found->end))) return;
    }
}

template <typename Accept, typename OnHit>
void forEachAcceptedHit(text::RegexMatcher& matcher, std::string_view text, Accept&& accept,
                        OnHit&& onHit) {
    const bool valid = text::isValidUtf8(text);
    text::DecodedLine decoded;
    if (!valid) decoded = text::decodeLineBytes(text);
    const std::string_view searched = valid ? text : std::string_view(decoded.text);
    const RepairedOffsetMap map(valid ? std::vector<size_t>{} : std::move(decoded.invalidOffsets));
    matcher.resetWellFormed(searched);  // the text or its repair
    size_t from = 0;
    while (from <= searched.size()) {
        const std::optional<text::ByteRange> found = matcher.findFrom(from);
        if (!found) return;
        const size_t start = map.byteOffsetAnywhere(found->start);
        const size_t end = map.byteOffsetAnywhere(found->end);
        if (accept(start, end)) {
            if (!onHit(start, end)) return;
            from = std::max(found->end, found->start + 1);
        } else {
            // One character on: the repaired text is well-formed.
            const auto lead = static_cast<uint8_t>(searched[found->start]);
            from = found->start + (lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4);
        }
    }
}

}  // namespace tavrin::search::SearchEngine
