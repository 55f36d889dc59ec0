#pragma once
// Records what a widget is asked to paint, for tests of partial repaints,
// and what the window system shows of it.

#include <QEvent>
#include <QImage>
#include <QObject>
#include <QPaintEvent>
#include <QRegion>
#include <QScreen>
#include <QWidget>

#include <ostream>

// The rectangles of a region, for test failures (found by argument-dependent
// lookup: QRegion is in the global namespace).
inline void PrintTo(const QRegion& region, std::ostream* out) {
    *out << "{";
    for (const QRect& r : region)
        *out << " " << r.width() << "x" << r.height() << "+" << r.x() << "+" << r.y();
    *out << " }";
}

namespace tavrin::test {

// The union of the regions a widget is asked to paint while this lives, and
// how many paints it was asked for.
class PaintedRegion : public QObject {
public:
    explicit PaintedRegion(QWidget* widget) : widget_(widget) { widget_->installEventFilter(this); }
    ~PaintedRegion() override { widget_->removeEventFilter(this); }
    PaintedRegion(const PaintedRegion&) = delete;
    PaintedRegion& operator=(const PaintedRegion&) = delete;
    QRegion painted;
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            painted += static_cast<QPaintEvent*>(event)->region();
            ++paints;
        }
        return false;
    }

private:
    QWidget* widget_;
};

// What the window system shows of `widget` now (the drawn pixels, moved
// ones included), to compare with a fresh grab of it.
inline QImage onScreen(QWidget* widget) {
    QWidget* window = widget->window();
    const QPoint at = widget->mapTo(window, QPoint(0, 0));
    return window->screen()
        ->grabWindow(window->winId(), at.x(), at.y(), widget->width(), widget->height())
        .toImage()
        .convertToFormat(QImage::Format_ARGB32);
}

}  // namespace tavrin::test
