/*
 * Scans a window of lines for curly braces, pairs them through a stack of opening lines, and
 * returns one fold per opening line. Each line is tokenized on its own from its stored start
 * state, and string and comment bytes are masked before braces are counted. The scan runs on past
 * the window to find closers, but only openers inside the window give folds.
 */
#include "render/SyntaxFoldDetection.h"

#include <algorithm>
#include <map>

namespace tavrin::render {

std::vector<storage::FoldRange> detectSyntaxFoldRegions(
    int64_t firstLine, int64_t endLine, const SyntaxLanguage& language,
    const storage::LineIndexSnapshot& lines, const storage::PieceTableSnapshot& pieces,
    int64_t minimumSpan, std::shared_ptr<const std::vector<uint8_t>> startStates,
    const platform::CancellationToken* cancel) {
    std::vector<storage::FoldRange> result;
    const int64_t lineCount = lines.lineCount();
    if (lineCount < 1 || firstLine == endLine) return result;
    const int64_t F = std::max<int64_t>(firstLine, 0);
    const int64_t T = std::min(lineCount, endLine);
    if (F >= T) return result;
    const int64_t scanLimit = std::min(T + kSyntaxFoldScanPastWindow, lineCount);

    std::map<int64_t, int64_t> ends;
    std::vector<int64_t> stack;
    std::vector<uint8_t> masked;
    for (int64_t L = F; L < scanLimit; ++L) {
        // Past the window the scan serves only to close what is open, so it ends once the stack is
        // empty.
        if (L >= T && stack.empty()) break;
        if (cancel && (L - F) % kSyntaxFoldPollLines == 0 && cancel->isCancelled()) break;
        const auto start = lines.lineStart(L);
        if (!start) continue;
        uint64_t lineEnd;
        if (auto next = lines.lineStart(L + 1)) {
            lineEnd = *next;
        } else {
            // No next line start is known: this is the last line, or the index ends here. The byte
            // limit below still bounds the read.
            lineEnd = lines.isComplete ? lines.bufferLength() : pieces.totalLength;
        }
        const uint64_t readEnd = std::min(*start + kSyntaxFoldLineBytes, lineEnd);
        if (readEnd <= *start) continue;
        const auto bytes = pieces.bytes({*start, readEnd});
        SyntaxScanState state = SyntaxScanState::code();
        if (startStates && L < static_cast<int64_t>(startStates->size())) {
            state = SyntaxScanState::decode((*startStates)[static_cast<size_t>(L)]);
        }
        const auto tokens = language.tokenize(bytes, state, false).tokens;
        masked.assign(bytes.size(), 0);
        for (const auto& token : tokens) {
            if (token.kind != SyntaxTokenClass::string && token.kind != SyntaxTokenClass::comment)
                continue;
            const auto from = static_cast<size_t>(std::max<int64_t>(token.byteOffset, 0));
            const auto to = std::min(bytes.size(), static_cast<size_t>(std::max<int64_t>(
                                                       token.byteOffset + token.byteLength, 0)));
            for (size_t i = from; i < to; ++i) masked[i] = 1;
        }
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (masked[i]) continue;
            if (bytes[i] == '{') {
                stack.push_back(L);
            } else if (bytes[i] == '}' && !stack.empty()) {
                const int64_t anchor = stack.back();
                stack.pop_back();
                if (anchor >= F && anchor < T && (L - 1) - anchor >= minimumSpan) {
                    auto& end = ends[anchor];
                    // Several openers can share a line; the furthest end wins.
                    end = std::max(end, L - 1);
                }
            }
        }
    }
    result.reserve(ends.size());
    for (const auto& [anchor, end] : ends) {
        result.push_back({anchor, end, storage::FoldKind::syntax});
    }
    return result;
}

}  // namespace tavrin::render
