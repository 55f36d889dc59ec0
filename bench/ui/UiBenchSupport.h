#pragma once
// Helpers of the interface tools: an offscreen application whose settings
// live in a private temporary folder, and running the Qt event loop until a
// condition holds.

#include <QtTest/qtestkeyboard.h>
#include <QApplication>
#include <QBackingStore>
#include <QEventLoop>
#include <QImage>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMetaEnum>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <cstdio>

#include <cxxabi.h>
#include <sys/resource.h>
#include <time.h>

#include "FrameRules.h"
#include "app/AppDelegate.h"
#include "app/Application.h"
#include "app/OpenPipeline.h"
#include "app/QtMainLoop.h"
#include "document/TailFollower.h"
#include "document/ui/LargeFileController.h"
#include "platform/HeapTuning.h"
#include "platform/MainLoop.h"
#include "window/EditorWindowController.h"
#include "window/FirstWindowWarmUp.h"

namespace tavrin::bench {

// Points the XDG folders at a fresh temporary tree (so a tool never reads or
// writes the user's settings) and selects the offscreen platform unless
// another one is asked for. Returns the tree's root.
inline std::filesystem::path prepareToolEnvironment() {
    // As in the application: followed logs are read on a worker.
    document::TailFollower::setReadsInBackgroundByDefault(true);
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-tool-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    const std::filesystem::path root = pattern;
    for (auto [variable, sub] : {std::pair{"XDG_CONFIG_HOME", "config"},
                                 {"XDG_DATA_HOME", "data"},
                                 {"XDG_CACHE_HOME", "cache"},
                                 {"XDG_RUNTIME_DIR", "runtime"}}) {
        std::filesystem::create_directories(root / sub);
        std::filesystem::permissions(root / sub, std::filesystem::perms::owner_all);
        ::setenv(variable, (root / sub).c_str(), 1);
    }
    // The tree holds the documents' scratch files (a line index of hundreds
    // of megabytes): it goes when the tool exits.
    static std::filesystem::path tree;
    tree = root;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(tree, ignored);
    });
    return root;
}

// Where the main thread's time went, for naming the work behind a slow
// frame: its top-level event deliveries (receiver class and event type)
// and, inside the main loop's wake events and timers, its posted tasks (by
// the type of their function, which names the function that made a
// lambda). Only pieces of at least kMinimumMilliseconds are kept, the
// latest kCapacity of them.
class MainThreadTrace {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr double kMinimumMilliseconds = 0.5;
    static constexpr size_t kCapacity = 20'000;
    struct Piece {
        Clock::time_point start, end;
        std::string name;
        // The main thread's processor time in it; negative when not known.
        // Far less than the wall time: the thread waited for a processor.
        double cpuMilliseconds = -1;
        // Page faults of the main thread in it (-1: not known); major ones
        // waited for the disk.
        long faults = -1;
        long majorFaults = -1;
    };

    static MainThreadTrace& instance() {
        static MainThreadTrace trace;
        return trace;
    }
    void record(Clock::time_point start, Clock::time_point end, std::string name,
                double cpuMilliseconds = -1, long faults = -1, long majorFaults = -1) {
        if (std::chrono::duration<double, std::milli>(end - start).count() < kMinimumMilliseconds)
            return;
        pieces_.push_back({start, end, std::move(name), cpuMilliseconds, faults, majorFaults});
        if (pieces_.size() > kCapacity) pieces_.pop_front();
    }
    // "name 12.3 (cpu 2.1, 40 faults, 2 major); other 4.5" for the pieces that ran
    // inside [from, to],
    // largest first, at most `count` (a task's piece lies inside the piece
    // of the event that ran it).
    std::string describe(Clock::time_point from, Clock::time_point to, size_t count = 6) const {
        std::vector<std::pair<double, const Piece*>> inside;
        for (const Piece& piece : pieces_) {
            if (piece.end < from || piece.start > to) continue;
            const auto start = std::max(piece.start, from);
            const auto end = std::min(piece.end, to);
            inside.emplace_back(std::chrono::duration<double, std::milli>(end - start).count(),
                                &piece);
        }
        std::stable_sort(inside.begin(), inside.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        std::string out;
        for (size_t i = 0; i < inside.size() && i < count; ++i) {
            char ms[96];
            const double cpu = inside[i].second->cpuMilliseconds;
            if (cpu >= 0)
                std::snprintf(ms, sizeof ms, " %.1f (cpu %.1f, %ld faults, %ld major)",
                              inside[i].first, cpu, inside[i].second->faults,
                              inside[i].second->majorFaults);
            else
                std::snprintf(ms, sizeof ms, " %.1f", inside[i].first);
            if (!out.empty()) out += "; ";
            out += inside[i].second->name + ms;
        }
        return out.empty() ? "(no piece over 0.5 ms: waiting for a processor?)" : out;
    }
    // Depth of the event deliveries running now.
    int depth = 0;

private:
    std::deque<Piece> pieces_;
};

// A type's readable name.
inline std::string readableTypeName(const std::type_info& type) {
    int status = 0;
    char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string out = status == 0 && name ? name : type.name();
    std::free(name);
    return out;
}

// The application with each top-level event delivery timed into the trace.
class TracingApplication final : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        auto& trace = MainThreadTrace::instance();
        if (trace.depth > 0) return QApplication::notify(receiver, event);
        // Read before the delivery, which may delete both.
        const char* className = receiver->metaObject()->className();
        const auto type = event->type();
        const auto cpuNow = [] {
            timespec now{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
            return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
        };
        const auto faultsNow = [] {
            rusage usage{};
            ::getrusage(RUSAGE_THREAD, &usage);
            return std::pair<long, long>(usage.ru_minflt + usage.ru_majflt, usage.ru_majflt);
        };
        const double cpuStart = cpuNow();
        const auto faultsStart = faultsNow();
        const auto start = MainThreadTrace::Clock::now();
        ++trace.depth;
        const bool handled = QApplication::notify(receiver, event);
        --trace.depth;
        const auto end = MainThreadTrace::Clock::now();
        if (std::chrono::duration<double, std::milli>(end - start).count() >=
            MainThreadTrace::kMinimumMilliseconds) {
            const char* typeName = QMetaEnum::fromType<QEvent::Type>().valueToKey(type);
            trace.record(start, end,
                         std::string(className) + " " +
                             (typeName ? typeName : "event " + std::to_string(int(type))),
                         cpuNow() - cpuStart, faultsNow().first - faultsStart.first,
                         faultsNow().second - faultsStart.second);
        }
        return handled;
    }
};

// The offscreen application a tool runs in: Qt, its main loop as the
// platform's and the desktop's look; the main loop is closed when it goes.
// Every main-thread task and top-level event is timed into the trace.
class BenchApplication {
public:
    explicit BenchApplication(char* programName)
        : arguments_{programName, nullptr}, application_(argumentCount_, arguments_.data()) {
        // As the application's own start does.
        platform::tuneHeapForInteractiveUse();
        auto loop = std::make_shared<app::QtMainLoop>();
        loop->setTaskTimer([names = std::map<const std::type_info*, std::string>()](
                               const std::type_info& type, double ms) mutable {
            if (ms < MainThreadTrace::kMinimumMilliseconds) return;
            auto [it, added] = names.try_emplace(&type);
            if (added) it->second = "task " + readableTypeName(type);
            const auto end = MainThreadTrace::Clock::now();
            MainThreadTrace::instance().record(
                end - std::chrono::duration_cast<MainThreadTrace::Clock::duration>(
                          std::chrono::duration<double, std::milli>(ms)),
                end, it->second);
        });
        platform::setMainLoop(loop);
        app::installApplicationLook(application_);
    }
    ~BenchApplication() { platform::setMainLoop(std::make_shared<app::ClosedMainLoop>()); }
    BenchApplication(const BenchApplication&) = delete;
    BenchApplication& operator=(const BenchApplication&) = delete;

private:
    int argumentCount_ = 1;  // Qt keeps a reference to it
    std::array<char*, 2> arguments_;
    TracingApplication application_;
};

// Runs the event loop until `done` holds or `seconds` pass; true when done.
// A bench's delegate opens every file whole, without the large-file
// chooser, and prints alerts instead of showing them.
inline void answerWithoutPanels(app::AppDelegate& delegate) {
    delegate.opening().runLargeFileChooser = [](const std::filesystem::path&, uint64_t) {
        return std::optional(document::LargeFileOpenMode::wholeFileVirtual());
    };
    delegate.runAlert = [](const app::AppDelegate::AlertText& alert) {
        std::cerr << alert.message << "\n" << alert.informative << "\n";
        return 0;
    };
}

// How long a bench leaves the large-file chooser up before answering it: a
// person's quickest reading of its four cards.
inline constexpr int kReadingMilliseconds = 300;

// The large-file chooser shown and answered with its first card (as a click
// on Open does) once the event loop has run for `readingMs` after it showed;
// with 0 it is answered at once, without being shown. `answered` is called
// at the answer (an open is timed from there) with the longest time the loop
// was held while the chooser was up (ms; a 1 ms timer's largest lateness).
inline void answerChooserAfterReading(app::AppDelegate& delegate, int readingMs,
                                      std::function<void(double longestHoldMs)> answered) {
    delegate.opening().runLargeFileChooser =
        [readingMs, answered = std::move(answered)](
            const std::filesystem::path& path,
            uint64_t size) -> std::optional<document::LargeFileOpenMode> {
        if (readingMs <= 0) {
            answered(0);
            return document::LargeFileOpenMode::wholeFileVirtual();
        }
        document::ui::LargeFileController chooser(path, size);
        QTimer ticks;
        ticks.setTimerType(Qt::PreciseTimer);
        ticks.setInterval(1);
        auto last = std::chrono::steady_clock::now();
        double longest = 0;
        QObject::connect(&ticks, &QTimer::timeout, [&] {
            const auto now = std::chrono::steady_clock::now();
            longest = std::max(longest,
                               std::chrono::duration<double, std::milli>(now - last).count() - 1);
            last = now;
        });
        QTimer::singleShot(0, &chooser, [&] {
            last = std::chrono::steady_clock::now();
            ticks.start();
            QTimer::singleShot(readingMs, &chooser, [&] {
                ticks.stop();
                answered(longest);
                chooser.openClicked();
            });
        });
        // The open under measure waits for the answer (the application goes
        // on from the chooser's completion instead).
        std::optional<document::LargeFileOpenMode> chosen;
        QEventLoop wait;
        chooser.present([&](std::optional<document::LargeFileOpenMode> mode) {
            chosen = mode;
            wait.quit();
        });
        wait.exec();
        return chosen;
    };
}

// As processEventsUntil, but the loop waits for events between checks as
// the application's own loop does, so work the application leaves for its
// idle moments (the loop about to wait) runs meanwhile.
inline bool processEventsWaitingUntil(const std::function<bool()>& done, double seconds) {
    if (done()) return true;
    QEventLoop wait;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, &wait, [&] {
        if (done()) wait.quit();
    });
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &wait, &QEventLoop::quit);
    poll.start();
    limit.start(static_cast<int>(seconds * 1000));
    wait.exec();
    return done();
}

// The application readies a window's fonts (their fallbacks for the other
// scripts of a log's names included) at the main thread's idle moments
// after the first frame, which a user's pause to read gives it; a benchmark
// that posts its keys back to back never lets the loop wait, so it lets
// that warm-up finish first, as a user's first key would find it done
// (TAVRIN_BENCH_NO_WARMUP=1 leaves it out).
inline void letIdleWarmUpFinish(window::FirstWindowWarmUp& warmUp) {
    if (std::getenv("TAVRIN_BENCH_NO_WARMUP")) return;
    warmUp.warmUpMainThreadWhileIdle();
    if (!processEventsWaitingUntil([&] { return !warmUp.mainThreadWarmUpUnderWay(); }, 30))
        std::printf("  (the idle warm-up was not done after 30 s)\n");
}

inline bool processEventsUntil(const std::function<bool()>& done, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Milliseconds since `start` on the steady clock.
// Processor time of the calling thread, in milliseconds: under load it
// shows what a step costs apart from waiting for a processor.
inline double threadCpuMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Minor page faults of the calling thread so far (fresh memory touched).
inline long threadMinorFaults() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

inline double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// The value at fraction `p` of the sorted values (nearest rank), 0 for none.
inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// A field of /proc/self/status in kilobytes ("VmRSS:", "VmHWM:",
// "RssAnon:"); 0 when the field is absent.
inline long statusKilobytes(const std::string& field = "VmRSS:") {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
    }
    return 0;
}

// Runs a shell command; its wall time in milliseconds (a failure is said on
// standard error).
inline double timeCommand(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) std::cerr << "failed: " << command << "\n";
    return msSince(start);
}

inline void processEventsFor(double seconds) {
    processEventsUntil([] { return false; }, seconds);
}

// Frames as a user sees them: the end of each flush of a top-level window's
// backing store (the widgets' paint and the copy to the window system), with
// whether a given widget painted in it. A flush runs inside the window's
// UpdateRequest (or, for its first frame, Expose) event; the probe runs that
// event itself from its event filter so it can read the clock after it.
class FlushProbe final : public QObject {
public:
    using Clock = std::chrono::steady_clock;
    // Watches every top-level window of the application.
    FlushProbe() { QCoreApplication::instance()->installEventFilter(this); }
    ~FlushProbe() override {
        if (auto* application = QCoreApplication::instance()) application->removeEventFilter(this);
    }
    FlushProbe(const FlushProbe&) = delete;
    FlushProbe& operator=(const FlushProbe&) = delete;

    // The widget whose painting makes a flush count as showing the result
    // (a text pane's viewport, a grid); none counts every flush.
    void watchPainted(QWidget* widget) { watched_ = widget; }

    int64_t flushes() const { return flushes_; }
    // Flushes in which the watched widget painted.
    int64_t paintedFlushes() const { return paintedFlushes_; }
    Clock::time_point lastFlushEnd() const { return lastFlushEnd_; }
    Clock::time_point lastPaintedFlushEnd() const { return lastPaintedFlushEnd_; }
    // Marks the next painted flush: its end is kept even when more flushes
    // follow before the caller looks (one turn of the event loop may hold
    // several).
    void awaitPaintedFlush() {
        awaited_ = paintedFlushes_ + 1;
        awaitedEnd_.reset();
    }
    std::optional<Clock::time_point> awaitedPaintedFlushEnd() const { return awaitedEnd_; }
    // The top-level widget of the last flush.
    QWidget* lastFlushedWindow() const { return lastWindow_; }
    // Called at the end of each flush with its top-level widget and whether
    // the watched widget painted in it.
    std::function<void(QWidget* window, bool watchedPainted)> onFlushed;

    bool eventFilter(QObject* watched, QEvent* event) override {
        const auto type = event->type();
        if (type == QEvent::Paint && inFlush_ && (!watched_ || watched == watched_.data())) {
            paintedNow_ = true;
            return false;
        }
        if (inFlush_ || (type != QEvent::UpdateRequest && type != QEvent::Expose)) return false;
        QWidget* window = topLevelOf(watched);
        if (!window) return false;
        inFlush_ = true;
        paintedNow_ = false;
        // Runs the event as its receiver would (the sync, the paint and the
        // flush), then consumes it.
        watched->event(event);
        inFlush_ = false;
        const auto end = Clock::now();
        ++flushes_;
        lastFlushEnd_ = end;
        lastWindow_ = window;
        const bool painted = paintedNow_;
        if (painted) {
            ++paintedFlushes_;
            lastPaintedFlushEnd_ = end;
            if (paintedFlushes_ == awaited_) awaitedEnd_ = end;
        }
        if (onFlushed) onFlushed(window, painted);
        return true;
    }

private:
    // The top-level widget `object` stands for: itself, or the widget of a
    // window system window.
    static QWidget* topLevelOf(QObject* object) {
        if (object->isWidgetType()) {
            auto* widget = static_cast<QWidget*>(object);
            return widget->isWindow() ? widget : nullptr;
        }
        if (auto* window = qobject_cast<QWindow*>(object)) {
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (widget->windowHandle() == window) return widget;
        }
        return nullptr;
    }

    QPointer<QWidget> watched_;
    QPointer<QWidget> lastWindow_;
    bool inFlush_ = false;
    bool paintedNow_ = false;
    int64_t flushes_ = 0;
    int64_t paintedFlushes_ = 0;
    int64_t awaited_ = -1;
    std::optional<Clock::time_point> awaitedEnd_;
    Clock::time_point lastFlushEnd_{};
    Clock::time_point lastPaintedFlushEnd_{};
};

// A key pressed and released as the window system hands it over: both go
// through the window system interface of `window`'s top-level window, as a
// platform plugin delivers a key (shortcut override, the shortcut map, then
// the focus widget), each handled before this returns. The key goes to the
// focus widget of `window` (or `window` itself), which takes the focus in
// its window first. A widget with no native window yet (never shown) gets
// both events posted instead.
inline void postKey(QWidget* window, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
                    const QString& text = {}) {
    QWidget* target = window->focusWidget() ? window->focusWidget() : window;
    QWindow* handle = target->window()->windowHandle();
    if (!handle) {
        QCoreApplication::postEvent(target, new QKeyEvent(QEvent::KeyPress, key, modifiers, text));
        QCoreApplication::postEvent(target,
                                    new QKeyEvent(QEvent::KeyRelease, key, modifiers, text));
        return;
    }
    if (target->window()->focusWidget() != target && target->focusPolicy() != Qt::NoFocus)
        target->setFocus(Qt::OtherFocusReason);
    qt_handleKeyEvent(handle, QEvent::KeyPress, key, modifiers, text);
    qt_handleKeyEvent(handle, QEvent::KeyRelease, key, modifiers, text);
}

// Runs the event loop from now until `probe` has seen a flush in which its
// watched widget painted; the milliseconds from `start` to the end of the
// first such flush, or a negative value when none came within `seconds`.
// Call it right after posting the input (or making the change) it times.
// The first flush is the frame that shows the result: one slice of the
// event loop may go on to later frames before the wait looks again.
inline double waitForPaintedFlush(
    FlushProbe& probe, double seconds = 5,
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now()) {
    probe.awaitPaintedFlush();
    if (!processEventsUntil([&] { return probe.awaitedPaintedFlushEnd().has_value(); }, seconds))
        return -1;
    return std::chrono::duration<double, std::milli>(*probe.awaitedPaintedFlushEnd() - start)
        .count();
}

// How long the calling thread has waited, runnable, for a processor (ms;
// the scheduler's own count, 0 where it is not kept).
inline double runnableWaitMilliseconds() {
    std::ifstream in("/proc/thread-self/schedstat");
    double running = 0, waiting = 0;
    if (!(in >> running >> waiting)) return 0;
    return waiting / 1e6;
}

// A frame slower than this is named on standard output, with the work the
// main thread did in it: a line "SLOWFRAME<TAB>ms<TAB>what<TAB>pieces"
// (frames.sh --verbose lists them under their row). `waited`, when known,
// is the main thread's time in the frame runnable but without a processor
// (a busy machine, not the frame's own work).
inline constexpr double kSlowFrameMilliseconds = 8;

inline void reportSlowFrame(std::chrono::steady_clock::time_point start, double ms,
                            const std::string& what, double waited = -1) {
    if (ms < kSlowFrameMilliseconds) return;
    const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double, std::milli>(ms));
    std::string pieces = MainThreadTrace::instance().describe(start, end);
    if (waited >= 0) {
        char text[64];
        std::snprintf(text, sizeof text, "[waited %.1f for a processor] ", waited);
        pieces.insert(0, text);
    }
    std::printf("SLOWFRAME\t%.2f\t%s\t%s\n", ms, what.c_str(), pieces.c_str());
    std::fflush(stdout);
}

// A key posted to `window` and the time until the flush that shows its
// result (see waitForPaintedFlush).
inline double keyToFlushedFrame(FlushProbe& probe, QWidget* window, int key,
                                Qt::KeyboardModifiers modifiers = Qt::NoModifier,
                                const QString& text = {}, double seconds = 5) {
    const double waitBefore = runnableWaitMilliseconds();
    const auto start = std::chrono::steady_clock::now();
    postKey(window, key, modifiers, text);
    const double ms = waitForPaintedFlush(probe, seconds, start);
    reportSlowFrame(start, ms,
                    QKeySequence(QKeyCombination(modifiers, static_cast<Qt::Key>(key)))
                        .toString()
                        .toStdString(),
                    runnableWaitMilliseconds() - waitBefore);
    return ms;
}

// The pixels `part` of `widget` (its whole rectangle when empty) showed as
// its window last flushed them: that part of the top-level window's backing
// store, which is a raster image on the offscreen and X platforms (where it
// is not, a fresh rendering of the widget stands in). Device pixels, 32 bits
// each.
inline QImage flushedPixels(QWidget* widget, QRect part = {}) {
    if (part.isEmpty()) part = widget->rect();
    QWidget* window = widget->window();
    if (QBackingStore* store = window->backingStore()) {
        if (auto* image = dynamic_cast<QImage*>(store->paintDevice())) {
            const qreal ratio = image->devicePixelRatio();
            const QPoint at = widget->mapTo(window, part.topLeft());
            const QRect source(qRound(at.x() * ratio), qRound(at.y() * ratio),
                               qRound(part.width() * ratio), qRound(part.height() * ratio));
            return image->copy(source).convertToFormat(QImage::Format_RGB32);
        }
    }
    return widget->grab(part).toImage().convertToFormat(QImage::Format_RGB32);
}

// A view of a 32-bit image's pixels (valid while the image lives unchanged).
inline PixelView pixelView(const QImage& image) {
    return {reinterpret_cast<const uint32_t*>(image.constBits()), image.width(), image.height(),
            static_cast<int>(image.bytesPerLine() / 4)};
}

// The part of a view that `region` (in the widget's own coordinates) covers
// at `ratio` device pixels per pixel.
inline PixelView viewPart(const PixelView& view, const QRect& region, qreal ratio) {
    return view.part(qRound(region.x() * ratio), qRound(region.y() * ratio),
                     qRound(region.width() * ratio), qRound(region.height() * ratio));
}

// The frame that shows what a widget settles on, as a user waits for it:
// from `start` (a key just posted), every flush in which `widget` painted
// is kept as flushed; once `settled` holds (what the model must say of the
// result) and `quietMs` pass without another painted flush, the widget's
// flushed pixels are the reference, and the clock stops at the first kept
// frame from which on every frame shows the reference in `region` (asked
// for then; widget coordinates) but for `tolerance` pixels (a caret). A
// frame that only painted the background, or showed the result and lost it
// again, does not stop it.
struct SettledFrame {
    // From `start` to that frame's flush; negative when none came within the
    // time allowed or the settled region shows no text.
    double ms = -1;
    // Painted frames before it.
    int framesBefore = 0;
    // The settled region showed more than a caret.
    bool referenceHasText = false;
};

inline SettledFrame waitForSettledFrame(FlushProbe& probe, QWidget* widget,
                                        const std::function<bool()>& settled,
                                        const std::function<QRect()>& region, int64_t tolerance,
                                        std::chrono::steady_clock::time_point start,
                                        double seconds = 120, double quietMs = 100) {
    using Clock = std::chrono::steady_clock;
    std::vector<std::pair<Clock::time_point, QImage>> frames;
    auto previous = std::exchange(probe.onFlushed, {});
    probe.onFlushed = [&](QWidget* window, bool painted) {
        if (painted && window == widget->window())
            frames.emplace_back(probe.lastPaintedFlushEnd(), flushedPixels(widget));
        if (previous) previous(window, painted);
    };
    std::optional<Clock::time_point> settledSince;
    processEventsUntil(
        [&] {
            if (!settled()) {
                settledSince.reset();
                return false;
            }
            if (!settledSince) settledSince = Clock::now();
            // A step that paints nothing (the result was already shown)
            // ends after the wait a painted flush is given elsewhere.
            const auto quietFrom =
                frames.empty() ? *settledSince : std::max(*settledSince, frames.back().first);
            return std::chrono::duration<double, std::milli>(Clock::now() - quietFrom).count() >=
                   (frames.empty() ? 5000 : quietMs);
        },
        seconds);
    probe.onFlushed = std::move(previous);
    SettledFrame result;
    if (frames.empty()) return result;
    const QImage reference = flushedPixels(widget);
    const QRect part = region();
    const qreal ratio = reference.devicePixelRatio();
    const PixelView referencePart = viewPart(pixelView(reference), part, ratio);
    result.referenceHasText = tavrin::bench::referenceHasText(referencePart, tolerance);
    if (!result.referenceHasText) return result;
    std::vector<PixelView> parts;
    for (const auto& frame : frames)
        parts.push_back(viewPart(pixelView(frame.second), part, ratio));
    const auto first = firstFrameShowingForGood(parts, referencePart, tolerance);
    // TAVRIN_BENCH_FRAMES=DIR writes the frames of each such wait as PNGs,
    // named by the wait, their time and whether they show the reference
    // (at most 40 a wait: the first ones and the last ones), with the
    // reference itself: to see what the clock stopped at.
    if (const char* folder = std::getenv("TAVRIN_BENCH_FRAMES")) {
        static int wait = 0;
        ++wait;
        const auto name = [&](const std::string& what) {
            char text[64];
            std::snprintf(text, sizeof text, "/wait%03d-", wait);
            return QString::fromStdString(folder + (text + what) + ".png");
        };
        reference.save(name("reference"));
        for (size_t i = 0; i < frames.size(); ++i) {
            if (i >= 20 && i + 20 < frames.size()) continue;
            char what[64];
            std::snprintf(
                what, sizeof what, "frame%03zu-%09.2fms-%s", i,
                std::chrono::duration<double, std::milli>(frames[i].first - start).count(),
                first && i >= *first ? "shows" : "not");
            frames[i].second.save(name(what));
        }
    }
    if (!first) return result;
    result.framesBefore = static_cast<int>(*first);
    result.ms = std::chrono::duration<double, std::milli>(frames[*first].first - start).count();
    return result;
}

// One row of the frame-budget table bench/ui/frames.sh prints: a line
// "FRAMEROW<TAB>what<TAB>p50<TAB>p99<TAB>max<TAB>budget" on standard
// output, where budget says which figure is bounded ("p99<8", "max<16",
// "all<50"). Values are milliseconds.
inline void printFrameRow(const std::string& what, const std::vector<double>& values,
                          const std::string& budget) {
    const double largest = values.empty() ? 0 : *std::max_element(values.begin(), values.end());
    std::printf("FRAMEROW\t%s\t%.2f\t%.2f\t%.2f\t%s\tn=%zu\n", what.c_str(),
                percentile(values, 0.5), percentile(values, 0.99), largest, budget.c_str(),
                values.size());
    std::fflush(stdout);
}

}  // namespace tavrin::bench
