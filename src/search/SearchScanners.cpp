#include "search/SearchScanners.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/Clock.h"
#include "search/ByteFinder.h"
#include "text/DecodeLineBytes.h"

namespace tavrin::search::SearchEngine {

using text::ByteRange;
using text::DecodedLine;
using text::decodeLineBytes;
using text::isValidUtf8;
namespace {

// The window of whole lines that starts at line `s` of the chunk: it takes
// line s, then further lines while it is below `limit` bytes and stays at
// most `limit`. Returns the line after the window.
int64_t windowEnd(const ChunkLines& chunk, int64_t s, uint64_t limit) {
    const uint64_t start = chunk.starts[static_cast<size_t>(s - chunk.first)];
    int64_t e = s + 1;
    uint64_t length = chunk.starts[static_cast<size_t>(e - chunk.first)] - start;
    while (e < chunk.end && length < limit) {
        const uint64_t next = chunk.starts[static_cast<size_t>(e + 1 - chunk.first)] - start;
        if (next > limit) break;
        ++e;
        length = next;
    }
    return e;
}

uint64_t lineStartOf(const ChunkLines& chunk, int64_t j) {
    return chunk.starts[static_cast<size_t>(j - chunk.first)];
}

// Moves `line` forward to the last line of [line, limit) that starts at or
// before `offset`: a few linear steps, then a binary search.
int64_t advanceLine(const ChunkLines& chunk, int64_t line, int64_t limit, uint64_t offset) {
    for (int step = 0; step < 8; ++step) {
        if (line + 1 >= limit || lineStartOf(chunk, line + 1) > offset) return line;
        ++line;
    }
    const auto begin = chunk.starts.begin() + (line - chunk.first);
    const auto stop = chunk.starts.begin() + (limit - chunk.first);
    const auto it = std::upper_bound(begin, stop, offset);
    return chunk.first + (it - chunk.starts.begin()) - 1;
}

// The first byte of [bytes, bytes + length) that is 0x80 or more.
const uint8_t* firstNonAsciiByte(const uint8_t* bytes, size_t length) {
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        if (word & 0x8080808080808080ULL) break;
    }
    for (; i < length; ++i)
        if (bytes[i] >= 0x80) return bytes + i;
    return nullptr;
}

struct SliceState {
    uint64_t lastMatchEnd = 0;
    int64_t line = 0;
    int64_t windowLineEnd = 0;  // the line after the window
};

// The inner loop of needle mode over one buffer that starts at document
// offset `base`; matches at or after `acceptBound` belong to the next slice.
LineScanOutcome scanSliceForNeedles(const ScanContext& context, const ChunkLines& chunk,
                                    const uint8_t* buffer, size_t length, uint64_t base,
                                    uint64_t acceptBound,
                                    const std::vector<text::ByteString>& needles, bool fold,
                                    bool wholeWord, SliceState& state) {
    const size_t count = needles.size();
    // Folded needles are looked for in the bytes as they are, letters in
    // either case.
    const auto find = fold ? findBytesFolded : findBytes;
    constexpr int64_t kNone = -2;
    constexpr int64_t kUnknown = -1;
    std::vector<int64_t> next(count, kUnknown);
    size_t pos = 0;
    uint32_t iterations = 0;
    auto byteAt = [&](uint64_t offset) -> std::optional<uint8_t> {
        if (offset >= base && offset - base < length) return buffer[offset - base];
        return context.bytes.byte(offset);
    };
    while (pos < length) {
        if (++iterations == kSliceIterationsPerPoll) {
            iterations = 0;
            if (const auto outcome = context.poll(); outcome != LineScanOutcome::completed)
                return outcome;
        }
        size_t best = count;
        int64_t bestOffset = 0;
        for (size_t k = 0; k < count; ++k) {
            if (next[k] != kNone && next[k] < static_cast<int64_t>(pos)) {
                const text::ByteString& needle = needles[k];
                if (pos + needle.size() > length) {
                    next[k] = kNone;
                } else {
                    const uint8_t* hit =
                        find(buffer + pos, length - pos, needle.data(), needle.size());
                    next[k] = hit ? hit - buffer : kNone;
                }
            }
            if (next[k] != kNone && (best == count || next[k] < bestOffset)) {
                best = k;
                bestOffset = next[k];
            }
        }
        if (best == count) break;
        const uint64_t m = base + static_cast<uint64_t>(bestOffset);
        if (m >= acceptBound) break;
        if (m < state.lastMatchEnd) {
            pos = static_cast<size_t>(state.lastMatchEnd - base);
            continue;
        }
        state.line = advanceLine(chunk, state.line, state.windowLineEnd, m);
        const uint64_t matchLength = needles[best].size();
        const bool rejected = wholeWord && (wordCharacterBefore(m, byteAt) ||
                                            wordCharacterAt(m + matchLength, byteAt));
        if (rejected) {
            // Not a whole word: a hit that overlaps it still may be.
            pos = static_cast<size_t>(bestOffset) + 1;
            continue;
        }
        context.sink.add(SearchMatch{state.line, lineStartOf(chunk, state.line), m, matchLength});
        state.lastMatchEnd = m + matchLength;
        pos = static_cast<size_t>(bestOffset) + matchLength;
    }
    return LineScanOutcome::completed;
}

// Enumerates the matches of the worker's matcher over one line's text and
// records them with byte offsets of the document. Text mode keeps a hit
// only when its invalid bytes are the needle's and, with whole word, when
// it passes the whole-word rule.
LineScanOutcome matchLine(const ScanContext& context, const LineMode& mode, std::string_view text,
                          int64_t line, uint64_t lineStart, LineScanOutcome& stopReason) {
    uint32_t calls = 0;
    const uint32_t perPoll = mode.textNeedle ? kTextHitsPerPoll : kRegexMatchesPerPoll;
    LineScanOutcome polled = LineScanOutcome::completed;
    const auto record = [&](size_t start, size_t end) {
        if (++calls == perPoll) {
            calls = 0;
            polled = context.poll();
            if (polled != LineScanOutcome::completed) return false;
        }
        context.sink.add(SearchMatch{line, lineStart, lineStart + start, end - start});
        return true;
    };
    if (mode.textNeedle) {
        const auto accept = [&](size_t start, size_t end) {
            return mode.textNeedle->invalidBytesAgree(text, start, end) &&
                   (!mode.wholeWord || isWholeWordHit(text, start, end));
        };
        forEachAcceptedHit(*mode.matcher, text, accept, record);
    } else {
        forEachLineHit(*mode.matcher, text, record);
    }
    if (polled != LineScanOutcome::completed) return polled;
    if (mode.matcher->lastStop() != text::RegexStop::none) return stopReason;
    return LineScanOutcome::completed;
}

// The matches of the matcher over a window of whole lines [s, e) set at
// once (resetLines), recorded on the lines that hold them.
LineScanOutcome matchWindowLines(const ScanContext& context, text::RegexMatcher& matcher,
                                 const ChunkLines& chunk, int64_t s, int64_t e,
                                 uint64_t windowStart, LineScanOutcome& stopReason) {
    uint32_t calls = 0;
    int64_t line = s;
    while (const std::optional<text::ByteRange> found = matcher.findNext()) {
        if (++calls == kRegexMatchesPerPoll) {
            calls = 0;
            if (const auto outcome = context.poll(); outcome != LineScanOutcome::completed)
                return outcome;
        }
        const uint64_t start = windowStart + found->start;
        line = advanceLine(chunk, line, e, start);
        context.sink.add(SearchMatch{line, lineStartOf(chunk, line), start, found->length()});
    }
    if (matcher.lastStop() != text::RegexStop::none) return stopReason;
    return LineScanOutcome::completed;
}

}  // namespace

LineScanOutcome ScanContext::poll() const {
    if (token.isCancelled()) return LineScanOutcome::cancelled;
    if (platform::uptimeNanoseconds() > deadlineNanos) return LineScanOutcome::timedOut;
    return LineScanOutcome::completed;
}

size_t RepairedOffsetMap::byteOffset(size_t repaired) {
    size_t k = crossed_;
    while (k < invalidOffsets_.size() && invalidOffsets_[k] + 2 * k + 3 <= repaired) ++k;
    crossed_ = k;
    return repaired - 2 * k;
}

size_t RepairedOffsetMap::byteOffsetAnywhere(size_t repaired) const {
    // Invalid byte k (0-based) ends at repaired offset invalidOffsets_[k] + 2k + 3,
    // which grows with k.
    size_t lo = 0;
    size_t hi = invalidOffsets_.size();
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (invalidOffsets_[mid] + 2 * mid + 3 <= repaired)
            lo = mid + 1;
        else
            hi = mid;
    }
    return repaired - 2 * lo;
}

ScanBuffer::~ScanBuffer() {
    std::free(data_);
}

uint8_t* ScanBuffer::reserve(size_t size) {
    if (size > capacity_) {
        constexpr size_t kAlignment = 2 * 1024 * 1024;
        const size_t rounded = (size + kAlignment - 1) / kAlignment * kAlignment;
        std::free(data_);
        data_ = static_cast<uint8_t*>(std::aligned_alloc(kAlignment, rounded));
        if (!data_) throw std::bad_alloc();
        adviseHugePages(data_, rounded);
        capacity_ = rounded;
    }
    return data_;
}

uint8_t* ScanBuffer::companion(size_t size) {
    if (!companion_) companion_ = std::make_unique<ScanBuffer>();
    return companion_->reserve(size);
}

std::unique_ptr<ScanBuffer> ScanBufferPool::take() {
    std::lock_guard guard(lock_);
    if (free_.empty()) return std::make_unique<ScanBuffer>();
    auto buffer = std::move(free_.back());
    free_.pop_back();
    return buffer;
}

void ScanBufferPool::give(std::unique_ptr<ScanBuffer> buffer) {
    std::lock_guard guard(lock_);
    free_.push_back(std::move(buffer));
}

text::ByteString asciiLowercased(text::ByteString bytes) {
    asciiLowercaseBytes(bytes.data(), bytes.size());
    return bytes;
}

void asciiLowercaseInPlace(std::span<uint8_t> bytes) {
    asciiLowercaseBytes(bytes.data(), bytes.size());
}

LineScanOutcome scanChunkForNeedles(const ScanContext& context, const ChunkLines& chunk,
                                    const std::vector<text::ByteString>& needles, bool fold,
                                    bool wholeWord, ScanBuffer& buffer) {
    if (needles.empty()) return LineScanOutcome::completed;
    size_t longest = 0;
    for (const auto& needle : needles) {
        if (needle.empty()) return LineScanOutcome::completed;
        longest = std::max(longest, needle.size());
    }
    const uint64_t overlap = longest - 1;
    uint8_t* data = buffer.reserve(static_cast<size_t>(kWindowBytes + overlap));
    int64_t s = chunk.first;
    while (s < chunk.end) {
        const int64_t e = windowEnd(chunk, s, kWindowBytes);
        const uint64_t windowStart = lineStartOf(chunk, s);
        const uint64_t windowStop = lineStartOf(chunk, e);
        if (const auto outcome = context.poll(); outcome != LineScanOutcome::completed)
            return outcome;
        SliceState state{windowStart, s, e};
        uint64_t position = windowStart;
        while (position < windowStop) {
            if (const auto outcome = context.poll(); outcome != LineScanOutcome::completed)
                return outcome;
            const uint64_t sliceEnd = std::min(position + kWindowBytes, windowStop);
            const uint64_t readEnd = std::min(sliceEnd + overlap, windowStop);
            const size_t got =
                context.bytes.read(position, std::span<uint8_t>(data, readEnd - position));
            if (got < readEnd - position) context.shortfall.note(position + got);
            const auto outcome = scanSliceForNeedles(context, chunk, data, got, position, sliceEnd,
                                                     needles, fold, wholeWord, state);
            if (outcome != LineScanOutcome::completed) return outcome;
            position = sliceEnd;
        }
        s = e;
    }
    return LineScanOutcome::completed;
}

LineScanOutcome scanChunkLines(const ScanContext& context, const ChunkLines& chunk,
                               const LineMode& mode, ScanBuffer& buffer) {
    // The matcher's stop check polls the token and the deadline while one
    // long match runs, and remembers which of the two stopped it.
    LineScanOutcome stopReason = LineScanOutcome::completed;
    mode.matcher->setStopCheck([&context, &stopReason] {
        stopReason = context.poll();
        return stopReason != LineScanOutcome::completed;
    });
    struct ClearStopCheck {
        text::RegexMatcher* matcher;
        ~ClearStopCheck() { matcher->setStopCheck(nullptr); }
    } clearStopCheck{mode.matcher};

    int64_t nextPoll = chunk.first;
    int64_t s = chunk.first;
    while (s < chunk.end) {
        const int64_t e = windowEnd(chunk, s, kLineWindowBytes);
        const uint64_t windowStart = lineStartOf(chunk, s);
        const uint64_t windowStop = lineStartOf(chunk, e);
        const uint64_t windowLength = windowStop > windowStart ? windowStop - windowStart : 0;
        uint8_t* data = buffer.reserve(static_cast<size_t>(std::max<uint64_t>(windowLength, 1)));
        size_t got = 0;
        if (windowLength > 0) {
            if (const auto outcome = context.poll(); outcome != LineScanOutcome::completed)
                return outcome;
            got = context.bytes.read(windowStart, std::span<uint8_t>(data, windowLength));
            if (got < windowLength) context.shortfall.note(windowStart + got);
        }
        // A window of several lines read whole goes to the matcher at once
        // when its finds give each line what they give it alone.
        if (mode.linesTogether && e - s > 1 && got == windowLength &&
            mode.matcher->resetLines(
                std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(got)))) {
            if (const auto outcome =
                    matchWindowLines(context, *mode.matcher, chunk, s, e, windowStart, stopReason);
                outcome != LineScanOutcome::completed)
                return outcome;
            s = e;
            continue;
        }
        // The prefilter looks in the window's bytes, or in a folded copy of
        // them when it ignores case (offsets are the same in both).
        const uint8_t* searched = data;
        if (mode.prefilter && mode.prefilterFolded && got > 0) {
            uint8_t* folded = buffer.companion(got);
            std::memcpy(folded, data, got);
            asciiLowercaseBytes(folded, got);
            searched = folded;
        }
        const uint8_t* hit = nullptr;  // prefilter: next occurrence at or after the current line
        bool hitKnown = false;
        const uint8_t* high = nullptr;  // folded prefilter: next byte of 0x80 or more
        bool highKnown = false;
        for (int64_t j = s; j < e; ++j) {
            if (j >= nextPoll) {
                nextPoll = j - (j - chunk.first) % kLinesPerPoll + kLinesPerPoll;
                if (const auto outcome = context.poll(); outcome != LineScanOutcome::completed)
                    return outcome;
            }
            const uint64_t start = lineStartOf(chunk, j);
            const uint64_t stop = lineStartOf(chunk, j + 1);
            if (start >= stop) continue;
            const uint64_t from = start - windowStart;
            // A line cut short by the end of the readable bytes is not
            // matched: its text is not the line's (the run is incomplete).
            if (stop - windowStart > got) break;
            const uint8_t* lineBytes = data + from;
            const size_t lineLength = static_cast<size_t>(stop - start);
            if (mode.prefilter) {
                const text::ByteString& literal = *mode.prefilter;
                const uint8_t* lineSearched = searched + from;
                if (!hitKnown || (hit && hit < lineSearched)) {
                    hit = findBytes(lineSearched, got - from, literal.data(), literal.size());
                    hitKnown = true;
                }
                bool passes = hit && hit + literal.size() <= lineSearched + lineLength;
                // Where the next line that may pass starts: at an occurrence,
                // or at a byte that is not ASCII when such lines pass.
                const uint8_t* next = hit ? data + (hit - searched) : nullptr;
                if (!passes && mode.nonAsciiLinesPass) {
                    if (!highKnown || (high && high < lineBytes)) {
                        high = firstNonAsciiByte(lineBytes, got - from);
                        highKnown = true;
                    }
                    if (high && high < lineBytes + lineLength) {
                        const text::ByteString* unspelled = mode.unspelled;
                        if (unspelled && !findBytes(lineSearched, lineLength, unspelled->data(),
                                                    unspelled->size()))
                            continue;  // the next line may pass
                        passes = true;
                    } else if (high && (!next || high < next)) {
                        next = high;
                    }
                }
                if (!passes) {
                    if (!next) break;  // no further line of the window may pass
                    // Jump to the line before the one holding it.
                    const uint64_t nextOffset = windowStart + static_cast<uint64_t>(next - data);
                    j = std::max(j, advanceLine(chunk, j, e, nextOffset) - 1);
                    continue;
                }
            }
            const std::string_view raw(reinterpret_cast<const char*>(lineBytes), lineLength);
            const LineScanOutcome outcome = matchLine(
                context, mode, lineTextFor(raw, mode.seesLineBreak), j, start, stopReason);
            if (outcome != LineScanOutcome::completed) return outcome;
        }
        s = e;
    }
    return LineScanOutcome::completed;
}

void scanWindowForNeedle(const ScanContext& context, std::span<const uint8_t> buffer, uint64_t base,
                         uint64_t acceptBound, uint64_t& lastMatchEnd,
                         const text::ByteString& needle, bool wholeWord) {
    const size_t length = buffer.size();
    const size_t m = needle.size();
    if (m == 0) return;
    auto byteAt = [&](uint64_t offset) -> std::optional<uint8_t> {
        if (offset >= base && offset - base < length) return buffer[offset - base];
        return context.bytes.byte(offset);
    };
    size_t pos = 0;
    while (pos + m <= length) {
        const uint8_t* hit = findBytes(buffer.data() + pos, length - pos, needle.data(), m);
        if (!hit) return;
        const size_t k = static_cast<size_t>(hit - buffer.data());
        const uint64_t match = base + k;
        if (match >= acceptBound) return;
        if (match < lastMatchEnd) {
            pos = k + 1;
            continue;
        }
        if (wholeWord) {
            // The buffer may be folded, which changes no word judgement.
            if (wordCharacterBefore(match, byteAt) || wordCharacterAt(match + m, byteAt)) {
                pos = k + 1;
                continue;
            }
        }
        const int64_t line = context.lines.lineContaining(match).value_or(0);
        const uint64_t lineStart = context.lines.lineStart(line).value_or(0);
        context.sink.add(SearchMatch{line, lineStart, match, m});
        lastMatchEnd = match + m;
        pos = k + m;
    }
}

}  // namespace tavrin::search::SearchEngine
