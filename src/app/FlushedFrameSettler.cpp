#include "app/FlushedFrameSettler.h"

#include <QApplication>
#include <QBackingStore>
#include <QEvent>
#include <QPaintEvent>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <iterator>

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
    noteDrawn(frame.window, drawn);
}

void FlushedFrameSettler::noteDrawn(QWidget* window, const QRegion& drawn) {
    std::erase_if(serverCopies_, [](const ServerCopy& copy) { return !copy.window; });
    auto copy = std::find_if(serverCopies_.begin(), serverCopies_.end(),
                             [&](const ServerCopy& c) { return c.window == window; });
    if (copy == serverCopies_.end()) {
        serverCopies_.push_back({window, {}, {}, 0, {}});
        copy = std::prev(serverCopies_.end());
    }
    copy->stale += drawn;
    copy->lastDrawnNanos = platform::uptimeNanoseconds();
    // One update waits at a time; a frame meanwhile only moves its time on
    // (a key's frame spends nothing on timers).
    if (!copy->update.isActive()) scheduleServerCopyUpdate(*copy, kServerCopyDelaySeconds);
}

void FlushedFrameSettler::scheduleServerCopyUpdate(ServerCopy& copy, double delaySeconds) {
    if (!platform::hasMainLoop()) return;
    copy.update = platform::Timer(platform::mainLoop().schedule(
        delaySeconds, alive_.guard([this, target = copy.window] { updateServerCopy(target); })));
}

void FlushedFrameSettler::updateServerCopy(QWidget* window) {
    const auto copy =
        std::find_if(serverCopies_.begin(), serverCopies_.end(),
                     [&](const ServerCopy& c) { return window && c.window == window; });
    if (copy == serverCopies_.end()) return;
    copy->update.release();
    // Drawn since: wait until the window has been still for the whole delay.
    const double still =
        static_cast<double>(platform::uptimeNanoseconds() - copy->lastDrawnNanos) / 1e9;
    if (still < kServerCopyDelaySeconds) {
        scheduleServerCopyUpdate(*copy, kServerCopyDelaySeconds - still);
        return;
    }
    // In a frame (a nested loop under way), or not drawable now: the next
    // settled frame asks again.
    if (!frames_.empty() || !canSettle(window)) return;
    QBackingStore* store = window->backingStore();
    const QRect whole(QPoint(0, 0), store->size());
    // A new copy (a new size) is filled whole: everything drawn since the
    // store was made is still to be sent. The scroll is the store's own: what
    // it keeps only in that copy (pixels a real scroll moved there) stays.
    const QRegion stale = copy->size == store->size() ? copy->stale.intersected(whole) : whole;
    copy->size = store->size();
    copy->stale = QRegion();
    if (!stale.isEmpty()) store->scroll(stale, 0, 0);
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
