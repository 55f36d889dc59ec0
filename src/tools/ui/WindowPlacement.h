#pragma once
// Where the editing tools' windows and panels go on the screen.

#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

namespace tavrin::tools::ui {

// The available area of the screen a new window belongs on: the active
// window's screen, else the primary screen; (0, 0, 1200, 800) without any.
QRect placementScreenArea();

// The top-left corner that centres a window of `size` in `area`.
QPoint centredIn(const QRect& area, QSize size);

// Centres a window (not shown yet, or shown) on placementScreenArea().
void centreOnScreen(QWidget& window);

}  // namespace tavrin::tools::ui
