/*
 * Measures how far lines are indented and folds each line that has deeper lines below it. For
 * every line of the window, detectIndentFoldRegions scans forward until a line is no deeper than
 * the first, taking indentations from indentColumns. Scans of nested blocks cross the same lines,
 * so a memo lets each line be measured once. The reach, the budget and the cancellation token
 * bound the work on large documents.
 */
#include "render/IndentFoldDetection.h"

#include <algorithm>
#include <array>

namespace tavrin::render {

namespace {

// Memo marks, both negative so that they cannot be mistaken for a real column, which is 0 or more.
constexpr int64_t kUnknown = -2;
constexpr int64_t kBlank = -1;

// Where a line ends for reading its first bytes: the next line's start, else
// the buffer length of a finished index, else the document's length.
uint64_t lineReadEnd(int64_t line, const storage::LineIndexSnapshot& lines,
                     const storage::PieceTableSnapshot& pieces) {
    if (line < 0 || line >= lines.lineCount()) return pieces.totalLength;
    if (auto next = lines.lineStart(line + 1)) return *next;
    return lines.isComplete ? lines.bufferLength() : pieces.totalLength;
}

}  // namespace

std::optional<int64_t> indentColumns(int64_t line, const storage::LineIndexSnapshot& lines,
                                     const storage::PieceTableSnapshot& pieces, int64_t tabWidth) {
    const auto start = lines.lineStart(line);
    if (!start) return std::nullopt;
    const uint64_t end = lineReadEnd(line, lines, pieces);
    if (end <= *start) return std::nullopt;
    // Caps the copy at the buffer's size, so a very long line costs no more than its first 4,096
    // bytes.
    const uint64_t want = std::min(*start + kIndentLineBytes, end) - *start;
    std::array<uint8_t, kIndentLineBytes> buffer;
    const size_t read = pieces.copyBytes({*start, *start + want}, buffer.data());
    if (read == 0) return std::nullopt;
    // A tab width of 0 would divide by zero in the remainder below.
    const int64_t t = std::max<int64_t>(tabWidth, 1);
    int64_t column = 0;
    for (size_t i = 0; i < read; ++i) {
        const uint8_t byte = buffer[i];
        if (byte == '\t') {
            // With a tab width of 4, two spaces and a tab give 2 + 4 - 2 = 4 columns; a tab at
            // column 4 goes on to 8.
            column += t - column % t;
        } else if (byte == ' ') {
            column += 1;
        } else if (byte == '\n' || byte == '\r') {
            return std::nullopt;
        } else {
            return column;
        }
    }
    // Only blanks in what was read: a blank line, unless the read stopped at
    // the 4,096-byte limit.
    if (read == kIndentLineBytes) return column;
    return std::nullopt;
}

std::vector<storage::FoldRange> detectIndentFoldRegions(int64_t firstLine, int64_t endLine,
                                                        const storage::LineIndexSnapshot& lines,
                                                        const storage::PieceTableSnapshot& pieces,
                                                        int64_t tabWidth, int64_t minimumSpan,
                                                        IndentFoldStatistics* statistics,
                                                        const platform::CancellationToken* cancel) {
    std::vector<storage::FoldRange> result;
    IndentFoldStatistics stats;
    const int64_t N = lines.lineCount();
    // Each exit goes through here, so the statistics are filled in on early returns as well.
    const auto finish = [&] {
        if (statistics) *statistics = stats;
        return result;
    };
    if (N <= 0 || firstLine == endLine) return finish();
    const int64_t start = std::max<int64_t>(firstLine, 0);
    const int64_t end = std::min(endLine, N);
    if (end <= start) return finish();
    // Scans may run past the window to find where a block ends, but anchors are taken only from
    // inside it.
    const int64_t limit = std::min(end + kIndentFoldReach, N);

    // Indentations of lines start..<limit, computed on first use.
    std::vector<int64_t> memo(static_cast<size_t>(limit - start), kUnknown);
    const auto indentation = [&](int64_t line) {
        int64_t& slot = memo[static_cast<size_t>(line - start)];
        if (slot == kUnknown) {
            // Counts lines actually measured; answers from the memo are free.
            ++stats.computations;
            slot = indentColumns(line, lines, pieces, tabWidth).value_or(kBlank);
        }
        return slot;
    };

    // Lines looked at since the token was last read.
    int64_t sincePoll = 0;
    const auto cancelled = [&] {
        // Without a token nothing is counted and the scan cannot be cancelled.
        if (!cancel || ++sincePoll < kIndentFoldPollLines) return false;
        sincePoll = 0;
        return cancel->isCancelled();
    };

    for (int64_t A = start; A < end; ++A) {
        // Checked between anchors only, so a scan that has begun is completed rather than cut off
        // with an unknown end.
        if (stats.computations > kIndentFoldBudget) {
            stats.budgetExhausted = true;
            break;
        }
        if (cancelled()) break;
        const int64_t base = indentation(A);
        if (base == kBlank) continue;
        int64_t last = A;
        int64_t M = A + 1;
        for (; M < limit; ++M) {
            // Leaves without adding the current block, whose end is not known yet; folds found
            // earlier are returned.
            if (cancelled()) return finish();
            const int64_t indent = indentation(M);
            if (indent == kBlank) continue;
            if (indent <= base) break;
            last = M;
        }
        // Still open at the edge of the reach, with lines beyond it: the
        // block's end is unknown.
        if (M >= limit && limit < N) continue;
        // A line with nothing deeper below it has last equal to A, a span of 0, which a
        // minimumSpan of 1 or more drops.
        if (last - A >= minimumSpan) result.push_back({A, last, storage::FoldKind::indent});
    }
    return finish();
}

}  // namespace tavrin::render
