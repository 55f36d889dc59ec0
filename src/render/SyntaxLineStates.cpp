/*
 * Works out the encoded tokenizer state in force at the start of each line. Both functions share
 * one path: bytes are copied from the piece table in chunks, memchr finds the terminators,
 * LineBuffer gathers a line that may span chunks, and the language's endState turns one line's
 * starting state into the next line's. build does this from the first line down. relex first
 * shifts the given states to match the edits, then tokenizes from the edited lines until computed
 * and stored states agree.
 */
#include "render/SyntaxLineStates.h"

#include <algorithm>
#include <cstring>

namespace tavrin::render::SyntaxLineStates {

namespace {

// Collects the bytes of the current line up to the buffer limit.
struct LineBuffer {
    std::vector<uint8_t> bytes;
    LineBuffer() { bytes.reserve(4096); }
    void append(const uint8_t* from, size_t count) {
        // Once full, the buffer drops bytes until the caller clears it. With 65,530 bytes held and
        // 100 arriving, 6 are kept.
        if (bytes.size() >= kLineBufferLimit) return;
        const size_t room = kLineBufferLimit - bytes.size();
        bytes.insert(bytes.end(), from, from + std::min(room, count));
    }
};

}  // namespace

std::optional<std::vector<uint8_t>> build(const SyntaxLanguage& language,
                                          const storage::PieceTableSnapshot& pieces,
                                          int64_t lineCount, uint8_t terminator,
                                          const platform::CancellationToken& cancel) {
    lineCount = std::max<int64_t>(lineCount, 0);
    std::vector<uint8_t> states(static_cast<size_t>(lineCount), 0);
    LineBuffer buffer;
    SyntaxScanState state = SyntaxScanState::code();
    int64_t line = 0;
    std::vector<uint8_t> chunk(static_cast<size_t>(
        std::min<uint64_t>(kFullBuildChunk, std::max<uint64_t>(pieces.totalLength, 1))));
    uint64_t offset = 0;
    while (offset < pieces.totalLength && line < lineCount) {
        if (cancel.isCancelled()) return std::nullopt;
        const uint64_t want = std::min<uint64_t>(kFullBuildChunk, pieces.totalLength - offset);
        const size_t got = pieces.copyBytes({offset, offset + want}, chunk.data());
        if (got == 0) break;  // the file lost its tail on disk
        const uint8_t* p = chunk.data();
        size_t i = 0;
        while (i < got && line < lineCount) {
            const void* hit = std::memchr(p + i, terminator, got - i);
            if (!hit) {
                buffer.append(p + i, got - i);
                i = got;
                break;
            }
            const size_t end = static_cast<size_t>(static_cast<const uint8_t*>(hit) - p) + 1;
            buffer.append(p + i, end - i);
            // The state is stored before the line is tokenized, because an entry describes the
            // start of its line; endState then gives the start of the next one.
            states[static_cast<size_t>(line)] = state.encoded();
            state = language.endState(buffer.bytes, state);
            buffer.bytes.clear();
            ++line;
            i = end;
        }
        offset += got;
    }
    // The last line without a terminator, and lines counted past the bytes.
    while (line < lineCount) {
        if (cancel.isCancelled()) return std::nullopt;
        states[static_cast<size_t>(line)] = state.encoded();
        state = language.endState(buffer.bytes, state);
        buffer.bytes.clear();
        ++line;
    }
    return states;
}

std::optional<RelexResult> relex(const SyntaxLanguage& language, std::vector<uint8_t> states,
                                 const std::vector<SyntaxLineEdit>& edits,
                                 const storage::PieceTableSnapshot& pieces,
                                 const storage::LineIndexSnapshot& lines, int64_t lineCount,
                                 uint8_t terminator, const platform::CancellationToken& cancel) {
    if (lineCount < 1 || edits.empty()) return std::nullopt;

    // Carry the states through the edits and note the lines to re-tokenize.
    struct Run {
        int64_t line;
        int64_t count;
    };
    std::vector<Run> runs;
    for (const auto& edit : edits) {
        const int64_t count = static_cast<int64_t>(states.size());
        const int64_t L = edit.line;
        // An edit is numbered in the text left by the edits before it, so its line is checked
        // against the current size of states, which changes from edit to edit.
        if (L < 0 || L >= count) return std::nullopt;
        // The entry of L itself stays: with 5 states and L = 3, at most 1 is removed.
        const int64_t removed = std::clamp<int64_t>(edit.removedLines, 0, count - 1 - L);
        const int64_t inserted = std::max<int64_t>(edit.insertedLines, 0);
        states.erase(states.begin() + L + 1, states.begin() + L + 1 + removed);
        states.insert(states.begin() + L + 1, static_cast<size_t>(inserted), 0);
        for (auto& run : runs) {
            if (run.line > L + edit.removedLines) {
                run.line += inserted - edit.removedLines;
            } else if (run.line >= L + 1) {
                run.line = L;
            }
        }
        runs.push_back({L, inserted});
    }
    states.resize(static_cast<size_t>(lineCount), 0);
    // Ascending order lets a run rely on the state stored at its first line: changes from runs
    // above have been carried down by then.
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.line < b.line; });
    std::vector<Run> merged;
    for (const auto& run : runs) {
        if (!merged.empty() && merged.back().line == run.line) {
            merged.back().count += run.count;
        } else {
            merged.push_back(run);
        }
    }

    int64_t relexed = 0;
    LineBuffer buffer;
    std::vector<uint8_t> chunk;
    size_t next = 0;
    while (next < merged.size()) {
        const Run run = merged[next++];
        if (run.line >= lineCount) return std::nullopt;
        const auto start = lines.lineStart(run.line);
        if (!start) return std::nullopt;
        int64_t line = run.line;
        SyntaxScanState state = SyntaxScanState::decode(states[static_cast<size_t>(line)]);
        int64_t mustRelexUpTo = run.line + run.count + 1;
        buffer.bytes.clear();
        bool done = false;

        // Finishes the current line; returns false when the run is over.
        auto finishLine = [&]() -> std::optional<bool> {
            states[static_cast<size_t>(line)] = state.encoded();
            state = language.endState(buffer.bytes, state);
            buffer.bytes.clear();
            ++line;
            // The count covers all runs together, and exactly kRelexLineLimit lines are still
            // accepted.
            if (++relexed > kRelexLineLimit) return std::nullopt;
            if (line >= lineCount) return false;
            // Runs reached on the way down are absorbed, so their lines are not tokenized a second
            // time, and the range that must be tokenized grows to cover them.
            while (next < merged.size() && merged[next].line <= line) {
                mustRelexUpTo = std::max(mustRelexUpTo, merged[next].line + merged[next].count + 1);
                ++next;
            }
            // The stored entry is still the old state, as it is overwritten only when this line is
            // finished. A match means the lines below keep their states, up to the next run.
            // Before mustRelexUpTo a match proves nothing: the entry may be the 0 given to an
            // inserted line.
            if (line >= mustRelexUpTo && state.encoded() == states[static_cast<size_t>(line)]) {
                return false;
            }
            return true;
        };

        uint64_t offset = *start;
        uint64_t chunkSize = kRelexFirstChunk;
        while (!done && offset < pieces.totalLength) {
            if (cancel.isCancelled()) return std::nullopt;
            const uint64_t want = std::min(chunkSize, pieces.totalLength - offset);
            chunk.resize(static_cast<size_t>(want));
            const size_t got = pieces.copyBytes({offset, offset + want}, chunk.data());
            if (got == 0) break;
            const uint8_t* p = chunk.data();
            size_t i = 0;
            while (i < got) {
                const void* hit = std::memchr(p + i, terminator, got - i);
                if (!hit) {
                    buffer.append(p + i, got - i);
                    break;
                }
                const size_t end = static_cast<size_t>(static_cast<const uint8_t*>(hit) - p) + 1;
                buffer.append(p + i, end - i);
                i = end;
                auto more = finishLine();
                if (!more) return std::nullopt;
                if (!*more) {
                    done = true;
                    break;
                }
            }
            offset += got;
            // Reads double from 64 KiB up to 1 MiB, so a run that settles after a few short lines
            // costs one small read and a long one needs few.
            chunkSize = std::min(chunkSize * 2, kRelexLastChunk);
        }
        // The buffered last line and lines counted past the bytes.
        while (!done && line < lineCount) {
            if (cancel.isCancelled()) return std::nullopt;
            auto more = finishLine();
            if (!more) return std::nullopt;
            if (!*more) done = true;
        }
    }
    return RelexResult{std::move(states), relexed};
}

}  // namespace tavrin::render::SyntaxLineStates
