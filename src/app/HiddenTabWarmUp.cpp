#include "app/HiddenTabWarmUp.h"

#include <QAbstractEventDispatcher>
#include <QBackingStore>
#include <QEvent>
#include <QRegion>

#include <cmath>

namespace tavrin::app {

namespace {

int64_t imageBytes(const QWidget* window) {
    const qreal ratio = window->devicePixelRatioF();
    return static_cast<int64_t>(std::ceil(window->width() * ratio)) *
           static_cast<int64_t>(std::ceil(window->height() * ratio)) * 4;
}

// Paints the whole window into its backing store, as a frame would, without
// flushing anything to the screen.
void warm(QWidget* window) {
    QBackingStore* store = window->backingStore();
    store->resize(window->size());
    const QRegion all(window->rect());
    store->beginPaint(all);
    if (QPaintDevice* device = store->paintDevice()) {
        window->render(device, QPoint(), all,
                       QWidget::DrawWindowBackground | QWidget::DrawChildren);
    }
    store->endPaint();
}

}  // namespace

HiddenTabWarmUp::HiddenTabWarmUp(Tabs tabs, QObject* parent)
    : QObject(parent), tabs_(std::move(tabs)) {}

bool HiddenTabWarmUp::hasImage(const QWidget* window) {
    const QBackingStore* store = window ? window->backingStore() : nullptr;
    return store && store->size() == window->size();
}

void HiddenTabWarmUp::keyWindowChanged(QWidget* window) {
    // The same window activated again keeps its place in line.
    if (window == key_) return;
    if (key_) key_->removeEventFilter(this);
    if (auto* dispatcher = QAbstractEventDispatcher::instance()) dispatcher->disconnect(this);
    ++generation_;
    key_ = window;
    if (window) window->installEventFilter(this);
}

bool HiddenTabWarmUp::eventFilter(QObject* watched, QEvent* event) {
    if (watched == key_ && event->type() == QEvent::Paint) {
        // The key window's frame is drawn once this returns: the loop goes
        // idle after it.
        key_->removeEventFilter(this);
        waitForIdle();
    }
    return false;
}

void HiddenTabWarmUp::waitForIdle() {
    if (auto* dispatcher = QAbstractEventDispatcher::instance()) {
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &HiddenTabWarmUp::idle,
                Qt::UniqueConnection);
    }
}

void HiddenTabWarmUp::idle() {
    if (auto* dispatcher = QAbstractEventDispatcher::instance()) dispatcher->disconnect(this);
    // On the loop's next turn, not inside its own step; a key window that
    // changed meanwhile has a frame of its own to draw first.
    QMetaObject::invokeMethod(
        this,
        [this, generation = generation_] {
            if (generation == generation_ && warmNext()) waitForIdle();
        },
        Qt::QueuedConnection);
}

bool HiddenTabWarmUp::warmNext() {
    if (!key_ || !key_->isVisible() || !tabs_) return false;
    int64_t used = 0;
    QWidget* cold = nullptr;
    for (QWidget* tab : tabs_(key_)) {
        // A tab of another size is resized when it comes forward, which
        // makes a new image then anyway.
        if (!tab || tab == key_ || tab->isVisible() || tab->isMinimized() ||
            tab->size() != key_->size() || !tab->backingStore()) {
            continue;
        }
        if (hasImage(tab)) {
            used += imageBytes(tab);
        } else if (!cold) {
            cold = tab;
        }
    }
    if (!cold || used + imageBytes(cold) > budgetBytes_) return false;
    warm(cold);
    return true;
}

}  // namespace tavrin::app
