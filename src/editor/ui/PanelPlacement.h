#pragma once
// Placing utility panels (find and filter panels, bookmarks and markers,
// the CSV panels, …) before they are shown: centred over the window the user
// works in and kept inside that screen's usable area. Main thread only.

#include <QPoint>
#include <QRect>
#include <QSize>

#include <optional>

class QWidget;

namespace tavrin::editor::ui {

// Where a panel of `panel` size goes: centred over `reference` (a window
// frame), then clamped into `visible` (the screen's usable area) when there
// is one. Where the panel does not fit, the top-left edge wins.
QPoint centredOrigin(const QRect& reference, QSize panel, std::optional<QRect> visible);

// Moves the panel over the active window (else the first shown main
// window), clamped to that window's screen; with no window, or when the
// panel is that window, centres it on its screen. Only moves it: neither
// shows, resizes nor raises it. On Wayland, where clients cannot place
// windows, the compositor places the panel over its parent.
void centerOverActiveWindow(QWidget& panel);

}  // namespace tavrin::editor::ui
