#pragma once
// Text sizes of panels, bars and dialogs. Their designs give sizes in the
// points of a desktop whose regular text is 13 points; here each is scaled
// to the application's own regular text size (the desktop's font, or the
// one set on the application), so that a larger desktop font enlarges every
// panel alike. Small texts stay at least 0.85 of the regular size. And the
// first size of a window laid out from its contents.

#include <QFont>
#include <QSize>

class QPushButton;
class QWidget;

namespace tavrin::render {

inline constexpr double kDesignRegularPoints = 13.0;
inline constexpr double kSmallestTextFactor = 0.85;

// The point size that stands for `designPoints` beside the application's
// regular text.
double uiPointSize(double designPoints);

// `font` at the size that stands for `designPoints`.
QFont uiFont(QFont font, double designPoints);

// Gives a window its size before it first shows: the designed size, larger
// where its contents need more (wrapped texts at that width included), and
// no larger than the available area of its screen.
void sizeWindowToContents(QWidget& window, QSize designed);

// Makes a push button of a short label ("Aa", "≠", "▲") as wide as its
// label needs, never narrower than it is high (the style's least width of a
// push button is made for words).
void fitButtonToText(QPushButton& button);

// Moves a shown window, and shrinks it where it must, so that its frame
// (the window manager's decorations included) lies within the available
// area of its screen.
void keepFrameOnScreen(QWidget& window);

}  // namespace tavrin::render
