// Expand and contract selection and Select Next Occurrence: each reads a
// bounded window of bytes around the selection.

#include "editor/SmartSelector.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "document/TavrinDocument.h"
#include "editor/SmartSelection.h"
#include "editor/TextInteraction.h"

namespace tavrin::editor {

// Reads up to 1 MiB on either side of the selection and lets nextSmartSelection() pick the level
// from those bytes. When no level fits, nothing is pushed and the primary selection is not moved.
void SmartSelector::expandSelection() {
    text_.clearSecondarySelections();
    const uint64_t lo = std::min(text_.selection.anchor, text_.selection.head);
    const uint64_t hi = std::max(text_.selection.anchor, text_.selection.head);
    const auto snap = text_.document.snapshot();
    const auto& pieces = snap.pieces();
    // Compared before subtracting, because the unsigned difference would wrap around near the
    // start of the document.
    const uint64_t start = lo > kSmartSelectionWindow ? lo - kSmartSelectionWindow : 0;
    const uint64_t end = std::min(hi + kSmartSelectionWindow, pieces.totalLength);
    if (end <= start) return;
    const auto bytes = pieces.bytes({start, end});
    const auto& lines = snap.lines();
    const uint64_t documentStart = lines.windowStart;
    const uint64_t documentEnd = std::max(documentStart, lines.bufferLength());
    auto candidate = nextSmartSelection(lo, hi, start, bytes, documentStart, documentEnd);
    if (!candidate) return;
    // Pushed only once a level is found, so contractSelection() has one entry per expansion. While
    // adjusting_ is set, selectionMoved() leaves the stack alone; without it, a notice raised by
    // setSelection would erase the entry just pushed.
    expansions_.push_back(text_.selection);
    adjusting_ = true;
    text_.setSelection({candidate->lower, candidate->upper}, true);
    adjusting_ = false;
}

bool SmartSelector::contractSelection() {
    if (expansions_.empty()) return false;
    const Selection previous = expansions_.back();
    expansions_.pop_back();
    adjusting_ = true;
    text_.setSelection(previous, true);
    adjusting_ = false;
    return true;
}

// A lone caret first selects its word. With a selection, its bytes become the needle, searched
// from the furthest selection end to the end of the text and then around from the start.
int SmartSelector::addNextOccurrence() {
    if (text_.secondarySelections.empty() && text_.selection.isCaret()) {
        const ByteRange word = text_.boundaries().wordRange(text_.selection.head);
        if (word.isEmpty()) return kNothingToAdd;
        text_.setSelection({word.lower, word.upper}, true);
        return kSelectedWord;
    }
    const uint64_t lo = std::min(text_.selection.anchor, text_.selection.head);
    const uint64_t hi = std::max(text_.selection.anchor, text_.selection.head);
    if (lo == hi || hi - lo > kNextOccurrenceNeedleLimit) return kNothingToAdd;
    std::vector<Selection> all = text_.allSelections();
    if (static_cast<int64_t>(all.size()) >= TextInteraction::kCursorCap) return kNothingToAdd;

    const auto snap = text_.document.snapshot();
    const auto& pieces = snap.pieces();
    const auto needle = pieces.bytes({lo, hi});
    if (needle.size() != hi - lo) return kNothingToAdd;
    const uint64_t n = needle.size();
    std::unordered_set<uint64_t> taken;
    uint64_t searchStart = 0;
    for (const auto& s : all) {
        // Occurrences are recognised by their start offset, so one that is already selected is not
        // added again.
        taken.insert(std::min(s.anchor, s.head));
        searchStart = std::max(searchStart, std::max(s.anchor, s.head));
    }
    const uint64_t total = pieces.totalLength;
    std::vector<ByteRange> ranges;
    if (searchStart < total) ranges.push_back({searchStart, total});
    // The wrapped range runs n bytes past searchStart to catch a match that straddles it. With
    // searchStart 10 and n 3 it is 0 to 13, so a match starting at 8 or 9 is still found.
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
            // Reading n - 1 bytes past the chunk finds a match that crosses its end. With n 3, a
            // match starting on the chunk's last byte needs two more; one starting at chunkEnd
            // does not fit and is left to the next chunk.
            const uint64_t readEnd = std::min(chunkEnd + (n - 1), range.upper);
            chunk.resize(static_cast<size_t>(readEnd - position));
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
                    // The new occurrence becomes the primary selection, and the next call takes
                    // its needle from there.
                    const auto primary = static_cast<int64_t>(all.size()) - 1;
                    text_.setSelections(std::move(all), primary);
                    return kAddedOccurrence;
                }
                from = index + 1;
            }
            const uint64_t length = chunkEnd - position;
            // Both ranges share the budget, which allows 16 full chunks (64 MiB at 4 MiB each). It
            // stops at zero because an unsigned subtraction below that would wrap.
            budget = budget > length ? budget - length : 0;
            position = chunkEnd;
        }
    }
    return kNothingToAdd;
}

}  // namespace tavrin::editor
