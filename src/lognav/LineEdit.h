#pragma once
// One edit of a document's line numbering, as the document reports it to
// everything that keeps line numbers (bookmarks first of all).

#include <cstdint>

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
    bool operator==(const LineEdit&) const = default;
};

// The document's many-line edits use the same record.
using BulkLineEdit = LineEdit;

}  // namespace tavrin::lognav
