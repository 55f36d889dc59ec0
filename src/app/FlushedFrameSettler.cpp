#include "app/FlushedFrameSettler.h"

#include <QApplication>
#include <QBackingStore>
#include <QEvent>
#include <QPaintEvent>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace tavrin::app {

FlushedFrameSettler::FlushedFrameSettler() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
    qApp->installEventFilter(this);
}

FlushedFrameSettler::~FlushedFrameSettler() {
    qApp->removeEventFilter(this);
}

bool FlushedFrameSettler::eventFilter(QObject* watched, QEvent* event) {
    if (!watched->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    if (event->type() == QEvent::Paint) {
        // A widget of a window whose frame is being painted drew this.
        if (frames_.empty()) return false;
        QWidget* window = widget->window();
        const auto frame = std::find_if(frames_.rbegin(), frames_.rend(),
                                        [&](const Frame& f) { return f.window == window; });
        if (frame == frames_.rend()) return false;
        const QRegion region = static_cast<QPaintEvent*>(event)->region();
        frame->drawn +=
            widget == window ? region : region.translated(widget->mapTo(window, QPoint(0, 0)));
        return false;
    }
    // A window's update request paints its widgets and sends the frame.
    if (event->type() != QEvent::UpdateRequest || !widget->isWindow()) return false;
    if (std::any_of(frames_.begin(), frames_.end(),
                    [&](const Frame& f) { return f.window == widget; })) {
        return false;  // the request handed on below
    }
    paintAndSettle(widget, event);
    return true;
}

void FlushedFrameSettler::paintAndSettle(QWidget* window, QEvent* updateRequest) {
    frames_.push_back({window, {}});
    // The request goes on to the window (and to its own event filters) as it
    // would have; this filter lets it through while its frame is listed.
    QCoreApplication::sendEvent(window, updateRequest);
    const Frame frame = frames_.back();
    frames_.pop_back();
    if (!frame.window || !canSettle(frame.window)) return;
    const QRegion drawn = frame.drawn.intersected(frame.window->rect());
    if (drawn.isEmpty()) return;
    // Preparing what the frame drew for drawing waits for the server's reads
    // of it; nothing is drawn, and those pixels are the window's own.
    QBackingStore* store = frame.window->backingStore();
    store->beginPaint(drawn);
    store->endPaint();
}

bool FlushedFrameSettler::canSettle(const QWidget* window) {
    // A translucent window's image is cleared where painting begins: only
    // opaque windows are prepared outside their own frames.
    if (!window || !window->isVisible() || window->testAttribute(Qt::WA_TranslucentBackground))
        return false;
    // A window shown but not yet exposed gets update requests before its
    // first frame; until that frame its store has no image, and the X
    // platform's store then fails (crashes) when painting ends on it.
    const QBackingStore* store = window->backingStore();
    const QWindow* handle = window->windowHandle();
    return store && !store->size().isEmpty() && handle && handle->isExposed();
}

}  // namespace tavrin::app
