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

namespace tavrin::test {

// The union of the regions a widget is asked to paint while this lives.
class PaintedRegion : public QObject {
public:
    explicit PaintedRegion(QWidget* widget) : widget_(widget) { widget_->installEventFilter(this); }
    ~PaintedRegion() override { widget_->removeEventFilter(this); }
    PaintedRegion(const PaintedRegion&) = delete;
    PaintedRegion& operator=(const PaintedRegion&) = delete;
    QRegion painted;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) painted += static_cast<QPaintEvent*>(event)->region();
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
