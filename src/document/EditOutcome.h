#pragma once
// What the document's edit entries report, and the undo budget a caller
// gives one of them. Small, so that callers that only pass these along need
// not see the document itself.

#include <cstdint>

namespace tavrin::document {

// Why an edit entry did or did not change the document.
// refusedDocumentChanged: a prepared edit whose document changed (or closed)
// after its preparation started.
enum class EditStatus { refusedReadOnly, refusedWhileSaving, refusedDocumentChanged, applied };

// The result of an edit entry; callers read what they need of it.
struct EditOutcome {
    uint64_t caret = 0;        // where the caret belongs afterwards
    int64_t netByteDelta = 0;  // inserted minus removed
    bool undoable = true;      // false only when an applied edit is not in the history
    bool applied = false;      // the piece table changed
    EditStatus status = EditStatus::applied;
    // Many-site edits: sites the piece table applied.
    int64_t sitesApplied = 0;

    bool operator==(const EditOutcome&) const = default;
};

// A caller's own undo budget for one operation.
struct UndoPreflight {
    int64_t capBytes = 0;
    int64_t estimatedWeightBytes = 0;
};

// What a replay of recovered edits did. `refused` counts the edits turned
// away because the document takes no edits now (read-only, saving);
// `skipped` counts the ones left out because the document no longer matched.
struct ReplayResult {
    int64_t applied = 0;
    int64_t skipped = 0;
    int64_t refused = 0;

    bool wasRefused() const { return refused > 0; }
    bool operator==(const ReplayResult&) const = default;
};

}  // namespace tavrin::document
