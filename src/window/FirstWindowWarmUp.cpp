#include "window/FirstWindowWarmUp.h"

#include <QAbstractEventDispatcher>
#include <QEvent>
#include <QFontDatabase>
#include <QImageReader>
#include <QThreadPool>
#include <QWidget>

#include <unicode/timezone.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "document/EncodingSample.h"
#include "lognav/LogTimestampSettings.h"
#include "lognav/Sha256.h"
#include "platform/Queues.h"

namespace tavrin::window {

namespace {

std::mutex warmUpMutex;
bool warmUpStarted = false;
// Never destroyed: a process may end without waiting for it.
std::thread* warmUpThread = nullptr;

// Qt's painter splits large fills (a window's background, a scroll bar's
// groove) over its global thread pool, which starts its threads on first use
// and ends them after half a minute idle: a first frame, or a panel shown
// after a pause, paid for starting them. They start here, all at once (each
// task waits, briefly, until every thread holds one), and stay.
void startPaintThreads() {
    QThreadPool* pool = QThreadPool::globalInstance();
    pool->setExpiryTimeout(-1);
    struct Gate {
        std::mutex mutex;
        std::condition_variable arrived;
        int count = 0;
    };
    const int count = std::max(1, pool->maxThreadCount());
    auto gate = std::make_shared<Gate>();
    for (int i = 0; i < count; ++i) {
        pool->start([gate, count] {
            std::unique_lock lock(gate->mutex);
            if (++gate->count == count) gate->arrived.notify_all();
            // Never held long: a pool busy elsewhere only starts fewer threads.
            gate->arrived.wait_for(lock, std::chrono::milliseconds(200),
                                   [&] { return gate->count >= count; });
        });
    }
}

void warmUp() {
    startPaintThreads();
    platform::globalQueue();
    // All of QFontDatabase's functions may be called from any thread: the
    // first call reads the system's font configuration and font list.
    QFontDatabase::families();
    QImageReader::supportedImageFormats();
    std::unique_ptr<icu::TimeZone>(icu::TimeZone::createDefault());
    if (const auto identifier = lognav::fixedOffsetZoneIdentifier(3600)) {
        std::unique_ptr<icu::TimeZone>(
            icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(*identifier)));
    }
    lognav::sha256Hex(std::string_view("warm-up"));
    document::prepareEncodingSample();
}

// Watches a window for its first paint (or nothing), then the event loop
// for the moment it is about to wait; lives as the owner's child, so it goes
// with it.
class IdleAfterFirstFrame final : public QObject {
public:
    IdleAfterFirstFrame(QWidget* window, std::function<void()> task)
        : QObject(window), task_(std::move(task)) {
        window->installEventFilter(this);
    }
    IdleAfterFirstFrame(QObject* owner, std::function<void()> task)
        : QObject(owner), task_(std::move(task)) {
        watchForIdle();
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            watched->removeEventFilter(this);
            // The frame is drawn once this returns; the loop goes idle after.
            watchForIdle();
        }
        return false;
    }

private:
    void watchForIdle() {
        if (auto* dispatcher = QAbstractEventDispatcher::instance()) {
            connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this,
                    &IdleAfterFirstFrame::idle);
        }
    }

    void idle() {
        if (auto* dispatcher = QAbstractEventDispatcher::instance()) dispatcher->disconnect(this);
        // Run on the next turn, not inside the loop's own step: the task
        // may post work of its own.
        QMetaObject::invokeMethod(
            this,
            [this] {
                auto task = std::move(task_);
                deleteLater();
                if (task) task();
            },
            Qt::QueuedConnection);
    }

    std::function<void()> task_;
};

}  // namespace

void whenIdleAfterFirstFrame(QWidget* window, std::function<void()> task) {
    if (!window || !task) return;
    new IdleAfterFirstFrame(window, std::move(task));
}

void whenIdle(QObject* owner, std::function<void()> task) {
    if (!owner || !task) return;
    new IdleAfterFirstFrame(owner, std::move(task));
}

void startFirstWindowWarmUp() {
    std::lock_guard lock(warmUpMutex);
    if (warmUpStarted) return;
    warmUpStarted = true;
    warmUpThread = new std::thread(warmUp);
}

void finishFirstWindowWarmUp() {
    std::lock_guard lock(warmUpMutex);
    if (warmUpThread && warmUpThread->joinable()) warmUpThread->join();
}

}  // namespace tavrin::window
