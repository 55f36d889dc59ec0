#include "app/FlushedFrameSettler.h"

#include <QApplication>
#include <QBackingStore>
#include <QEvent>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <utility>

namespace tavrin::app {

FlushedFrameSettler::FlushedFrameSettler() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
    qApp->installEventFilter(this);
}

FlushedFrameSettler::~FlushedFrameSettler() {
    qApp->removeEventFilter(this);
}

bool FlushedFrameSettler::eventFilter(QObject* watched, QEvent* event) {
    // A window's update request paints its widgets and sends the frame; the
    // settling waits for the turn after it.
    if (event->type() == QEvent::UpdateRequest && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->isWindow()) {
        auto* window = static_cast<QWidget*>(watched);
        if (painted_.empty()) QTimer::singleShot(0, this, [this] { settle(); });
        if (std::find(painted_.begin(), painted_.end(), window) == painted_.end())
            painted_.emplace_back(window);
    }
    return false;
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

void FlushedFrameSettler::settle() {
    const auto windows = std::exchange(painted_, {});
    for (const auto& widget : windows) {
        if (!canSettle(widget)) continue;
        QBackingStore* store = widget->backingStore();
        // Preparing the whole window for painting waits for the server's
        // reads of it; nothing is drawn, and the next frame sends only what
        // it paints.
        const QRegion whole(widget->rect());
        store->beginPaint(whole);
        store->endPaint();
    }
}

}  // namespace tavrin::app
