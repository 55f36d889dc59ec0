#pragma once
// One edit of a document's line numbering, as the document reports it to
// everything that keeps line numbers (bookmarks first of all).

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tavrin::lognav {

struct LineEdit {
    // The 0-based line, in the numbering before the edit, where it begins.
    int64_t line = 0;
    // Line breaks removed and inserted.
    int64_t removed = 0;
    int64_t inserted = 0;
    // Set: `removed` whole lines from `line` were replaced by `inserted` lines.
    // Clear: the edit began inside `line`; the `removed` lines after it were
    // joined into it and `inserted` new lines were split off it.
    bool wholeLines = false;
    // For an edit within its line (nothing removed or inserted, not whole
    // lines): it stands for one such edit in each of the `lines` lines from
    // `line` on, so that an edit of every row of a table is one entry.
    uint32_t lines = 1;
    bool operator==(const LineEdit&) const = default;

    bool isWithinLines() const { return removed == 0 && inserted == 0 && !wholeLines; }
    // The last line the edit begins in or spans within.
    int64_t lastLine() const { return line + static_cast<int64_t>(lines) - 1; }
};

// The document's many-line edits use the same record.
using BulkLineEdit = LineEdit;

// Appends `edit` to a report in line order, joining it to the last entry
// when both are edits within lines that meet or overlap.
inline void appendLineEdit(std::vector<LineEdit>& edits, const LineEdit& edit) {
    if (!edits.empty() && edit.isWithinLines() && edits.back().isWithinLines()) {
        LineEdit& last = edits.back();
        const int64_t end = std::max(last.lastLine(), edit.lastLine());
        if (edit.line >= last.line && edit.line <= last.lastLine() + 1 &&
            end - last.line < int64_t{UINT32_MAX}) {
            last.lines = static_cast<uint32_t>(end - last.line + 1);
            return;
        }
    }
    edits.push_back(edit);
}

}  // namespace tavrin::lognav
