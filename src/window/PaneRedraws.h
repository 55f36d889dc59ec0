#pragma once
// What a text pane of the editor window draws again after a change of the
// window's view: its document size, its whole viewport, or only the gutter's
// fold marks and the rows whose tokens new line states dropped. Main thread
// only.

#include <cstdint>
#include <functional>

namespace tavrin::window {

class WindowPane;

// The pane's scrollable size follows the document's (folds, wrap, tabs).
void updateDocumentSize(WindowPane& pane);
// The whole of the pane's viewport.
void redraw(WindowPane& pane);
// Redraws what fold detection changes: the fold marks, which stand in the
// gutter strip only (a folded region's pill comes from the fold set).
void redrawFoldMarks(WindowPane& pane);
// Redraws the fold marks of the rows shown whose lines `changed` names: the
// gutter of those rows only.
void redrawFoldMarks(WindowPane& pane, const std::function<bool(int64_t)>& changed);
// Redraws what new line states change: the rows of the lines shown whose
// tokens they dropped (the others keep theirs, and their rows what they
// show), and the gutter, whose fold marks are detected again.
void redrawRestyledRows(WindowPane& pane);

}  // namespace tavrin::window
