// Expand and contract selection, Select Next Occurrence and the completion
// prefix: each reads a bounded window of bytes around the selection.

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "document/TavrinDocument.h"
#include "editor/SmartSelection.h"
#include "editor/TextInteraction.h"

namespace tavrin::editor {

// Each successful call saves the current selection before growing it, and contractSelection walks
// back through those saved steps.
void TextInteraction::expandSelection() {
    clearSecondarySelections();
    const uint64_t lo = std::min(selection.anchor, selection.head);
    const uint64_t hi = std::max(selection.anchor, selection.head);
    const auto snap = document.snapshot();
    const auto& pieces = snap.pieces();
    // The offsets are unsigned, so the comparison must come before the subtraction, or a selection
    // near the start would wrap to a huge offset.
    const uint64_t start = lo > kSmartSelectionWindow ? lo - kSmartSelectionWindow : 0;
    const uint64_t end = std::min(hi + kSmartSelectionWindow, pieces.totalLength);
    if (end <= start) return;
    const auto bytes = pieces.bytes({start, end});
    const auto& lines = snap.lines();
    const uint64_t documentStart = lines.windowStart;
    const uint64_t documentEnd = std::max(documentStart, lines.bufferLength());
    // The window's start goes along with its bytes because lo, hi and the result are document
    // offsets, while the bytes are indexed from 0.
    auto candidate = nextSmartSelection(lo, hi, start, bytes, documentStart, documentEnd);
    if (!candidate) return;
    // The push waits until there is a candidate, so a call that finds nothing adds no step that
    // contractSelection would appear to ignore.
    smartSelectionStack.push_back(selection);
    // The flag is up just for this call, marking the selection change as a step of expanding and
    // not a fresh selection by the user.
    isAdjustingSmartSelection = true;
    setSelection({candidate->lower, candidate->upper}, true);
    isAdjustingSmartSelection = false;
}

bool TextInteraction::contractSelection() {
    if (smartSelectionStack.empty()) return false;
    const Selection previous = smartSelectionStack.back();
    smartSelectionStack.pop_back();
    isAdjustingSmartSelection = true;
    setSelection(previous, true);
    isAdjustingSmartSelection = false;
    return true;
}

// From a lone caret the first call just selects the word. Later calls use the primary selection's
// bytes as the needle and add one match each, looking forward first and then from the start of the
// document.
int TextInteraction::addNextOccurrence() {
    if (secondarySelections.empty() && selection.isCaret()) {
        const ByteRange word = wordRange(selection.head);
        if (word.isEmpty()) return kNothingToAdd;
        setSelection({word.lower, word.upper}, true);
        return kSelectedWord;
    }
    const uint64_t lo = std::min(selection.anchor, selection.head);
    const uint64_t hi = std::max(selection.anchor, selection.head);
    if (lo == hi || hi - lo > kNextOccurrenceNeedleLimit) return kNothingToAdd;
    std::vector<Selection> all = allSelections();
    if (static_cast<int64_t>(all.size()) >= kCursorCap) return kNothingToAdd;

    const auto snap = document.snapshot();
    const auto& pieces = snap.pieces();
    const auto needle = pieces.bytes({lo, hi});
    // A short read would search for something other than the selected text.
    if (needle.size() != hi - lo) return kNothingToAdd;
    const uint64_t n = needle.size();
    std::unordered_set<uint64_t> taken;
    uint64_t searchStart = 0;
    for (const auto& s : all) {
        taken.insert(std::min(s.anchor, s.head));
        // The search starts past the furthest selected end, so repeated calls move forward through
        // the document.
        searchStart = std::max(searchStart, std::max(s.anchor, s.head));
    }
    const uint64_t total = pieces.totalLength;
    std::vector<ByteRange> ranges;
    if (searchStart < total) ranges.push_back({searchStart, total});
    // The second pass goes n bytes beyond the starting point, so a match lying across that point
    // is found too.
    if (searchStart > 0) ranges.push_back({0, std::min(total, searchStart + n)});
    const auto& lines = snap.lines();
    const uint64_t regionStart = lines.windowStart;
    const uint64_t regionEnd = std::max(regionStart, lines.bufferLength());

    uint64_t budget = kNextOccurrenceBudget;
    std::vector<uint8_t> chunk;
    for (const ByteRange& range : ranges) {
        uint64_t position = range.lower;
        while (position < range.upper) {
            if (budget == 0) return kBudgetExhausted;
            const uint64_t chunkEnd = std::min(position + kNextOccurrenceChunk, range.upper);
            // Reading n - 1 extra bytes catches a match that crosses the chunk's end. With 10-byte
            // chunks and a 3-byte needle, the first read covers 0 to 12 and finds a match at 9,
            // while one at 10 belongs to the next chunk.
            const uint64_t readEnd = std::min(chunkEnd + (n - 1), range.upper);
            chunk.resize(static_cast<size_t>(readEnd - position));
            // Shrinks the chunk to what was really copied, so memmem does not search stale bytes.
            chunk.resize(pieces.copyBytes({position, readEnd}, chunk.data()));
            const uint8_t* data = chunk.data();
            const size_t size = chunk.size();
            size_t from = 0;
            while (size >= n && from + n <= size) {
                const void* hit = memmem(data + from, size - from, needle.data(), n);
                if (!hit) break;
                const auto index = static_cast<size_t>(static_cast<const uint8_t*>(hit) - data);
                const uint64_t p = position + index;
                if (!taken.contains(p) && p >= regionStart && p + n <= regionEnd) {
                    all.push_back({p, p + n});
                    const auto primary = static_cast<int64_t>(all.size()) - 1;
                    // The match just added becomes primary, and being the last in the list, its
                    // index is the size minus one.
                    setSelections(std::move(all), primary);
                    return kAddedOccurrence;
                }
                // Moving on by one byte, not by n, lets a candidate that overlaps a rejected one
                // still be tried.
                from = index + 1;
            }
            const uint64_t length = chunkEnd - position;
            // The budget is charged for the advance without the overlap and stops at 0 instead of
            // wrapping. Both passes share it.
            budget = budget > length ? budget - length : 0;
            position = chunkEnd;
        }
    }
    return kNothingToAdd;
}

// Walks back from the head over ASCII letters, digits and underscores. A longer word yields just
// its last kCompletionPrefixLimit bytes.
std::optional<std::pair<std::string, ByteRange>> TextInteraction::completionPrefix() const {
    const uint64_t h = selection.head;
    if (h == 0) return std::nullopt;
    const uint64_t start = h > kCompletionPrefixLimit ? h - kCompletionPrefixLimit : 0;
    const auto bytes = pieceSnapshot().bytes({start, h});
    size_t run = 0;
    while (run < bytes.size()) {
        const uint8_t b = bytes[bytes.size() - 1 - run];
        const bool completion =
            (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_';
        if (!completion) break;
        ++run;
    }
    if (run == 0) return std::nullopt;
    std::string prefix(bytes.end() - static_cast<std::ptrdiff_t>(run), bytes.end());
    // The range covers exactly the prefix, so a caller can replace it: with the head at 12 and a
    // run of 3 it is 9 to 12.
    return std::pair{std::move(prefix), ByteRange{h - run, h}};
}

}  // namespace tavrin::editor
