#pragma once
// The font of every fixed-pitch text in the interface (the editor, the grid,
// digests, previews, patterns): the editor's own family, which the install
// script provides. The desktop's "fixed" font is not used: what it resolves
// to depends on the fonts and language of the machine, and may be a face
// that is not fixed pitch.

#include <QFont>

namespace tavrin::render {

inline constexpr const char* kEditorFontFamily = "DejaVu Sans Mono";

// The editor's family, fixed pitch, at the default size (callers set theirs).
QFont fixedPitchFont();
// The text pane's font at `size` (the desktop's logical pixels): the same
// family at a whole pixel size, normal weight, without kerning.
QFont editorFont(double size);

}  // namespace tavrin::render
