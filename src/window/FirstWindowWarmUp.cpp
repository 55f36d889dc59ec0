#include "window/FirstWindowWarmUp.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QLayout>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QRawFont>
#include <QScreen>
#include <QThreadPool>
#include <QTimer>
#include <QToolBar>
#include <QWidget>

#include <unicode/timezone.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "document/DocumentDiagnostics.h"
#include "document/EncodingSample.h"
#include "lognav/LogTimestampSettings.h"
#include "lognav/Sha256.h"
#include "platform/HandOver.h"
#include "platform/Queues.h"
#include "render/EditorTheme.h"
#include "render/ui/FixedPitchFont.h"
#include "render/ui/FontFiles.h"
#include "render/ui/TextPane.h"
#include "render/ui/ThemedButtons.h"
#include "render/ui/ViewportRenderer.h"
#include "window/EditorWindowController.h"
#include "window/StatusBarView.h"
#include "window/WindowToolbar.h"

namespace tavrin::window {

namespace {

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
    // Qt's pool hands each task over under its own locks; the task is made
    // here and handed over through a tag a thread checker sees.
    static const char handedOver = 0;
    for (int i = 0; i < count; ++i) {
        std::function<void()> task = [gate, count] {
            platform::handOverAcquire(&handedOver);
            std::unique_lock lock(gate->mutex);
            if (++gate->count == count) gate->arrived.notify_all();
            // Never held long: a pool busy elsewhere only starts fewer threads.
            gate->arrived.wait_for(lock, std::chrono::milliseconds(200),
                                   [&] { return gate->count >= count; });
        };
        platform::handOverRelease(&handedOver);
        pool->start(std::move(task));
    }
}

// What the first window needs apart from fonts. It runs on a thread of its
// own beside the font database's load, which takes most of the warm-up: the
// window's construction reaches the log's time zones and the marker
// sidecar's digest soon after its first font, and would otherwise load them
// itself while the fonts were still being read. In the order the window
// needs them: the toolbar's images, the sidecar's digest (the digest
// library's first use takes milliseconds; the time zones took long enough
// before it that the window began it on its own), the time zones (read by
// the timestamp detection, on a worker).
void warmUpLibraries() {
    platform::globalQueue();
    QImageReader::supportedImageFormats();
    lognav::sha256Hex(std::string_view("warm-up"));
    {
        // A log's timestamp detection takes a Gregorian calendar of the
        // current zone (the locale's week data is loaded once).
        const std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
        if (zone) lognav::LogTimestampSettings::syslogReference(std::nullopt, *zone);
    }
    if (const auto identifier = lognav::fixedOffsetZoneIdentifier(3600)) {
        std::unique_ptr<icu::TimeZone>(
            icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(*identifier)));
    }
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

// glibc's largest dynamic mmap threshold on 64-bit systems
// (DEFAULT_MMAP_THRESHOLD_MAX): a block above it is always mapped on its own.
constexpr size_t kLargestMmapThreshold = size_t{32} << 20;
// Pages readied per step: 128 pages, a few milliseconds of page faults on a
// busy virtual machine.
constexpr size_t kTouchSliceBytes = size_t{512} << 10;
// What the first window's construction allocates besides its image.
constexpr size_t kConstructionHeapBytes = size_t{4} << 20;

// How often steps that wait for the warm-up thread look again, in ms.
constexpr int kWarmUpThreadPollMilliseconds = 10;

// Runs one step, then waits for the next idle moment for the rest. With
// `ready`, a step waits until it holds for the step's index as well (looked
// at again every few milliseconds, not at every idle moment: that would
// keep an idle loop spinning).
void runNextWhenIdle(QObject* owner, std::shared_ptr<std::vector<std::function<void()>>> steps,
                     size_t next, std::function<bool(size_t)> ready = {}) {
    if (next >= steps->size()) return;
    if (ready && !ready(next)) {
        QTimer::singleShot(kWarmUpThreadPollMilliseconds, owner, [owner, steps, next, ready] {
            runNextWhenIdle(owner, steps, next, ready);
        });
        return;
    }
    whenIdle(owner, [owner, steps, next, ready] {
        (*steps)[next]();
        runNextWhenIdle(owner, steps, next + 1, ready);
    });
}

// An image like those a window's frames draw into: opaque, at the screen's
// scale (glyph caches are kept per format and scale).
QImage screenLikeImage(QSize size) {
    double ratio = 1.0;
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        ratio = screen->devicePixelRatio();
    QImage image(size * ratio, QImage::Format_RGB32);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::white);
    return image;
}

// Characters of the first rows of logs and tables: ASCII and accented Latin,
// then one sample per other script. Each other script comes from a fallback
// font whose file its first use opens and reads (20-30 ms for CJK or Hangul),
// so each is drawn in an idle step of its own.
QString latinSample() {
    QString text;
    for (char16_t c = 0x20; c < 0x7f; ++c) text += QChar(c);
    text += QStringLiteral(
        u"\u00e0\u00e1\u00e4\u00e5\u00e7\u00e8\u00e9\u00eb\u00ed\u00f1\u00f3"
        u"\u00f6\u00f8\u00fa\u00fc\u00df\u00c9\u00d6\u00dc\u00b7\u2014\u2026");
    return text;
}

// Greek, Cyrillic, CJK (Han and kana), Hangul.
std::vector<QString> otherScriptSamples() {
    return {
        QStringLiteral(u"\u0394\u03b7\u03bc\u03ae\u03c4\u03c1\u03b7\u03c2\u03a0\u03b1\u03c0"),
        QStringLiteral(u"\u0410\u043d\u0430\u0418\u0432\u0430\u043d\u043e\u0432"),
        QStringLiteral(u"\u7530\u4e2d\u5c71\u672c\u65e5\u672c\u8a9e\u3042\u30a2"),
        QStringLiteral(u"\uae40\ubbfc\uc900\ud55c\uad6d\uc5b4"),
    };
}

// Emoji: a desktop often has no font with them, and finding that out walks
// every fallback font of the font asked (10-20 ms the first time on each
// thread). Only the warm-up thread reads them (the fallback list and the
// files it finds, for the whole process): shaping them on the main thread
// took 11 ms of one idle moment per font, a pause a key pressed meanwhile
// waited for, to spare the rare first frame that shows one.
QString symbolSample() {
    return QStringLiteral(u"\U0001F680\U0001F600\U0001F44D\U0001F525\u2705\u2764");
}

void drawText(const QFont& font, const QString& text) {
    const QFontMetrics metrics(font);
    constexpr int kPerRow = 64;
    const int rows = static_cast<int>((text.size() + kPerRow - 1) / kPerRow);
    QImage image = screenLikeImage(
        QSize(kPerRow * std::max(1, metrics.maxWidth()), rows * metrics.height() + 2));
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(Qt::black);
    for (int row = 0; row < rows; ++row) {
        painter.drawText(QPointF(0, metrics.ascent() + row * metrics.height()),
                         text.mid(row * kPerRow, kPerRow));
    }
}

}  // namespace

void drawFontSample(const QFont& font) {
    drawText(font, latinSample());
    for (const QString& sample : otherScriptSamples()) drawText(font, sample);
}

namespace {

// Draws a widget that is not shown, as its window's first frame would.
void renderOffscreen(QWidget& widget) {
    widget.ensurePolished();
    if (widget.layout()) widget.layout()->activate();
    QImage image = screenLikeImage(widget.size());
    widget.render(&image);
}

// The editor's font as the renderer makes it: its engine, made ahead, is
// the one the renderer then finds in the thread's font cache.
QFont rendererFont() {
    return render::editorFont(render::EditorTheme::editorFontSize());
}

// Steps that ready `text` in `font` on the main thread: first its shaping,
// which makes the engines of the fallback fonts its characters need (a
// font file opened, its tables read), then its drawing (the glyphs
// rasterised and cached). Each is a step of its own: together they held the
// main thread for longer than a frame for a CJK sample.
void addTextSteps(std::vector<std::function<void()>>& steps, std::function<QFont()> font,
                  const QString& text) {
    steps.push_back([font, text] { QFontMetrics(font()).horizontalAdvance(text); });
    steps.push_back([font, text] { drawText(font(), text); });
}

// The editor's text: the editor font's engine and raw font, a renderer (its
// font and metrics), then its font drawn.
std::vector<std::function<void()>> editorTextSteps() {
    auto renderer = std::make_shared<std::shared_ptr<render::ViewportRenderer>>();
    std::vector<std::function<void()>> steps{
        [] { QFontMetricsF(rendererFont()).height(); },
        [] { QRawFont::fromFont(rendererFont()); },
        [renderer] {
            *renderer = render::ViewportRenderer::make([] { return render::DocumentSnapshots{}; });
        },
    };
    const auto editorFont = [renderer] { return (*renderer)->font; };
    addTextSteps(steps, editorFont, latinSample());
    for (const QString& sample : otherScriptSamples()) addTextSteps(steps, editorFont, sample);
    const auto generalFont = [] { return QFontDatabase::systemFont(QFontDatabase::GeneralFont); };
    addTextSteps(steps, generalFont, latinSample());
    for (const QString& sample : otherScriptSamples()) addTextSteps(steps, generalFont, sample);
    steps.push_back([renderer] {
        // A pane over an empty document, drawn (its scroll bars, gutter
        // and background).
        render::TextPane pane(*renderer);
        pane.resize(kEditorWindowContentWidth / 2, 200);
        renderOffscreen(pane);
        renderer->reset();
    });
    return steps;
}

// The toolbar as a new window shows it: a bar holding the pills of the
// actions group (their icons looked up in the desktop's theme, their titles'
// font), and an icon drawn as the toolbar draws those the theme lacks.
void rehearseToolbar() {
    QToolBar bar;
    std::vector<render::ToolbarPillButton*> pills;
    for (const auto& spec : toolbarActionGroupItems()) {
        auto* pill =
            new render::ToolbarPillButton(QString(), QString::fromStdString(spec.title), true);
        pill->setIcon(QIcon::fromTheme(QString::fromStdString(spec.icon)));
        pill->setShowsTitle(true);
        pills.push_back(pill);
    }
    auto* group = new render::ToolbarPillGroup(pills);
    group->adjustSize();
    bar.addWidget(group);
    bar.resize(kEditorWindowContentWidth, 40);
    renderOffscreen(bar);

    QPixmap icon(16, 16);
    icon.fill(Qt::transparent);
    QPainter painter(&icon);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::black, 1.5));
    painter.drawEllipse(QPointF(6.5, 6.5), 4.5, 4.5);
    painter.drawRoundedRect(QRectF(2.5, 1.5, 11, 13), 1.5, 1.5);
}

// The status bar as a new window shows it: badges, position and the
// diagnostics line (its labels' fonts, style sheets and rich text).
void rehearseStatusBar() {
    StatusBarView bar;
    document::DocumentDiagnostics diagnostics;
    diagnostics.encoding = "UTF-8";
    diagnostics.lineEnding = "LF";
    diagnostics.fileSize = diagnostics.documentLength = uint64_t{4} << 30;
    diagnostics.estimatedLines = 30'000'000;
    diagnostics.indexedLines = 300'000;
    diagnostics.indexProgressFraction = 0.01;
    diagnostics.openModeLabel = "Whole-File";
    diagnostics.isReadOnly = true;
    bar.pathLabel->setText(QStringLiteral("~/logs"));
    bar.lastDiagnostics = diagnostics;
    bar.rebuildBadges(diagnostics);
    bar.setPosition(1, 1);
    bar.refreshLabel();
    bar.resize(kEditorWindowContentWidth, StatusBarView::kHeight);
    renderOffscreen(bar);
}

}  // namespace

namespace {

// A block of `bytes` from the calling thread's heap rather than a mapping
// of its own, its pages not touched yet; null when glibc would map it
// whatever is done. With the application's heap tuned
// (platform::tuneHeapForInteractiveUse) the first block already comes from
// the heap; with glibc's own dynamic threshold, a block above it is mapped
// on its own and freeing it raises the threshold to its size (neither
// touches a page), and the second then comes from the heap.
char* reserveHeapBlock(size_t bytes) {
    if (bytes == 0 || bytes > kLargestMmapThreshold) return nullptr;
    void* volatile mapped = std::malloc(bytes);
    std::free(mapped);
    const size_t mappedBefore = mallinfo2().hblkhd;
    auto* block = static_cast<char*>(std::malloc(bytes));
    if (block && mallinfo2().hblkhd > mappedBefore) {
        // Still mapped (the threshold was fixed by hand): touching it would
        // ready nothing.
        std::free(block);
        return nullptr;
    }
    return block;
}

// Readies bytes from..<to of a block: the pages are filled and written once.
void touchPages(char* block, size_t from, size_t to) {
    if (!block || to <= from) return;
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // The kernel fills the whole pages at once (cheaper than a fault each;
    // kernels without it fault them in below).
    const auto base = reinterpret_cast<uintptr_t>(block);
    const uintptr_t first = (base + from + page - 1) & ~(page - 1);
    const uintptr_t last = (base + to) & ~(page - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
    // Every page is still written once from here: under a hypervisor that
    // maps guest pages lazily (shadow page tables), a page the kernel filled
    // costs as much again on its first write from the process, which would
    // otherwise be the first frame's fill.
    volatile char* data = block;
    for (size_t at = from; at < to; at += page) data[at] = 0;
    data[to - 1] = 0;
}

}  // namespace

std::vector<std::function<void()>> heapReadySteps(size_t bytes) {
    if (bytes == 0 || bytes > kLargestMmapThreshold) return {};
    struct Block {
        size_t size = 0;
        char* data = nullptr;
    };
    auto block = std::make_shared<Block>();
    block->size = bytes;
    std::vector<std::function<void()>> steps;
    steps.emplace_back([block] { block->data = reserveHeapBlock(block->size); });
    for (size_t offset = 0; offset < bytes; offset += kTouchSliceBytes) {
        steps.emplace_back([block, offset] {
            touchPages(block->data, offset, std::min(block->size, offset + kTouchSliceBytes));
        });
    }
    steps.emplace_back([block] {
        std::free(block->data);
        block->data = nullptr;
    });
    return steps;
}

namespace {

// A slice of the calling thread's heap, taken out to be touched elsewhere.
struct HeapSlice {
    char* data = nullptr;
    size_t size = 0;
};

// `bytes` of the calling thread's heap, reserved (no page touched) and taken
// out again in slices of the same memory; empty when nothing can be readied.
std::vector<HeapSlice> takeHeapSlices(size_t bytes) {
    char* block = reserveHeapBlock(bytes);
    if (!block) return {};
    // The block goes back at once and comes out again in slices, each handed
    // back to the heap as soon as its pages are touched: what the calling
    // thread allocates meanwhile (the window's construction starts while the
    // pages are still being touched) comes from the slices already touched
    // instead of from fresh memory past the block. The threshold
    // reserveHeapBlock raised keeps the slices in the heap.
    std::free(block);
    std::vector<HeapSlice> slices;
    const size_t count = std::max<size_t>(1, bytes / kTouchSliceBytes);
    for (size_t i = 0; i < count; ++i) {
        // The last slice takes what is left over.
        const size_t size = i + 1 < count ? kTouchSliceBytes : bytes - i * kTouchSliceBytes;
        slices.push_back({static_cast<char*>(std::malloc(size)), size});
    }
    return slices;
}

// Touches each slice from `from` on and hands it back to the heap it came
// from (free() may be called from any thread), until `until` holds (asked
// before each slice); a slice the heap could not give is skipped. Returns
// the index of the first slice left.
size_t touchAndRelease(const std::vector<HeapSlice>& slices, size_t from, bool (*until)()) {
    size_t i = from;
    for (; i < slices.size() && !(until && until()); ++i) {
        if (slices[i].data) touchPages(slices[i].data, 0, slices[i].size);
        std::free(slices[i].data);
    }
    return i;
}

}  // namespace

std::future<void> readyHeapInBackground(size_t bytes) {
    std::promise<void> done;
    auto future = done.get_future();
    std::vector<HeapSlice> slices = takeHeapSlices(bytes);
    if (slices.empty()) {
        done.set_value();
        return future;
    }
    auto task = [](std::vector<HeapSlice> slices, std::promise<void> done) {
        touchAndRelease(slices, 0, nullptr);
        done.set_value();
    };
    try {
        std::thread(task, slices, std::move(done)).detach();
    } catch (const std::system_error&) {
        for (const HeapSlice& slice : slices) std::free(slice.data);
        std::promise<void> given;
        future = given.get_future();
        given.set_value();
    }
    return future;
}

size_t firstWindowHeapBytes() {
    // A window fills the screen's available area, and is first made at its
    // own content size.
    QSize size(kEditorWindowContentWidth, kEditorWindowContentHeight);
    double ratio = 1.0;
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        size = size.expandedTo(screen->availableGeometry().size());
        ratio = screen->devicePixelRatio();
    }
    const auto image = static_cast<size_t>(std::ceil(size.width() * ratio)) *
                       static_cast<size_t>(std::ceil(size.height() * ratio)) * 4;
    return image + kConstructionHeapBytes;
}

std::vector<std::function<void()>> mainThreadWarmUpSteps() {
    std::vector<std::function<void()>> steps = editorTextSteps();
    steps.emplace_back(rehearseStatusBar);
    steps.emplace_back(rehearseToolbar);
    return steps;
}

void runWhenIdle(QObject* owner, std::vector<std::function<void()>> steps) {
    if (!owner) return;
    runNextWhenIdle(owner, std::make_shared<std::vector<std::function<void()>>>(std::move(steps)),
                    0);
}

void whenIdleAfterFirstFrame(QWidget* window, std::function<void()> task) {
    if (!window || !task) return;
    new IdleAfterFirstFrame(window, std::move(task));
}

void whenIdle(QObject* owner, std::function<void()> task) {
    if (!owner || !task) return;
    new IdleAfterFirstFrame(owner, std::move(task));
}

namespace {

// How long a waiting panel has been up before the fallback fonts are read:
// a panel answered sooner (a reader can hardly answer this fast) lets its
// window draw its first frame without them beside it.
constexpr int kFallbacksAfterPanelMilliseconds = 150;
// How long the fallback fonts wait for the first frame at most: a launch
// whose event loop never goes idle still gets them.
constexpr auto kFirstFrameWait = std::chrono::seconds(2);

}  // namespace

// The warm-up's state, shared by the main thread and the warm-up thread
// (which holds it while it runs); the Qt connections hold it weakly.
struct FirstWindowWarmUp::Shared : std::enable_shared_from_this<Shared> {
    // The warm-up thread, once started (joined by finish).
    std::mutex threadMutex;
    bool started = false;
    std::thread thread;
    // The warm-up thread has ended (its fallback fonts read, or left out).
    // The main thread's font steps wait for it: the font database is locked
    // while that thread reads a font, and what it reads for the whole
    // process (the fallback families of each script, their files) those
    // steps then find ready instead of reading it on the main thread.
    std::atomic<bool> threadDone{false};

    // The first window's first frame, which the fallback fonts' warm-up
    // waits for (finishing the warm-up counts as one too), and what else
    // that warm-up waits for; guarded by frameMutex.
    std::mutex frameMutex;
    std::condition_variable frameShown;
    bool firstFrameSignalled = false;
    // The application is going: fonts not read yet are not read any more.
    bool ending = false;
    // A main-thread warm-up wants the fallback fonts read now: no window is
    // drawing its first frame meanwhile (warmUpMainThreadWhileIdle).
    bool fallbacksWanted = false;
    // A window is on its way to its first frame (a panel was answered): the
    // fallback fonts wait for that frame, also between two of their samples.
    bool fallbacksHeld = false;
    // Whether the main thread's event loop is waiting for events (between
    // its dispatcher's aboutToBlock and awake). A fallback font sample holds
    // the font database for its load (milliseconds, tens when its file is
    // read from disk) and every text measurement of a frame waits for that
    // database: each sample starts while the main thread is idle.
    bool mainThreadIdle = false;

    // Watched from the first frame (or the panel's wait) until the warm-up
    // thread has ended; main thread only.
    QMetaObject::Connection idleWatch;
    QMetaObject::Connection awakeWatch;

    // Whether the fallback fonts may be read now. Called with frameMutex
    // held.
    bool fallbacksMayLoad() const {
        return firstFrameSignalled || (fallbacksWanted && !fallbacksHeld);
    }

    void stopWatchingMainThread() {
        QObject::disconnect(idleWatch);
        QObject::disconnect(awakeWatch);
    }

    void noteMainThreadIdle(bool idle) {
        {
            std::lock_guard lock(frameMutex);
            mainThreadIdle = idle;
        }
        if (idle) frameShown.notify_all();
        if (threadDone) stopWatchingMainThread();
    }

    // Starts watching the main thread's idle moments for the fallback
    // fonts' warm-up (main thread).
    void watchMainThreadIdle() {
        if (idleWatch || threadDone) return;
        auto* dispatcher = QAbstractEventDispatcher::instance();
        if (!dispatcher) return;
        const std::weak_ptr<Shared> weak = weak_from_this();
        idleWatch = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock,
                                     dispatcher, [weak] {
                                         if (auto self = weak.lock())
                                             self->noteMainThreadIdle(true);
                                     });
        awakeWatch =
            QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, dispatcher, [weak] {
                if (auto self = weak.lock()) self->noteMainThreadIdle(false);
            });
    }

    // The warm-up thread. `heap`: the slices of the main thread's heap the
    // first window grows into. They are touched while fontconfig's
    // configuration loads; the font database's load and the first window's
    // fonts come as soon as it is there (the window's construction waits for
    // them), then the slices left.
    void run(const std::vector<HeapSlice>& heap) {
        struct Done {
            std::atomic<bool>& done;
            ~Done() { done = true; }
        } done{threadDone};
        std::optional<std::thread> libraries;
        try {
            libraries.emplace(warmUpLibraries);
        } catch (const std::system_error&) {
            // No thread to be had: loaded after the fonts, below.
        }
        const size_t touched = touchAndRelease(heap, 0, render::fontConfigurationLoaded);
        // All of QFontDatabase's functions may be called from any thread:
        // the first call reads the system's font configuration and font
        // list. The first window's construction waits for it, so it comes
        // first.
        render::loadFontConfiguration();
        QFontDatabase::families();
        // Qt keeps the fallback families it looks up for a font (by family,
        // style, style hint and script) for the whole process, while it
        // keeps font engines per thread: measuring the first window's fonts
        // here spares its first frame those lookups (the engines it still
        // makes).
        {
            const QFont sans = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
            for (const QFont& font : {render::fixedPitchFont(), sans}) QFontMetrics(font).height();
        }
        touchAndRelease(heap, touched, nullptr);
        startPaintThreads();
        if (libraries) {
            libraries->join();
        } else {
            warmUpLibraries();
        }
        // Last, once the first window has drawn its first frame: the font
        // database is locked while a font loads, and the first frame must
        // not wait for fonts it does not draw.
        {
            std::unique_lock lock(frameMutex);
            frameShown.wait_for(lock, kFirstFrameWait, [this] { return fallbacksMayLoad(); });
            if (ending) return;
        }
        warmUpFallbackFonts();
    }

    // The other scripts drawn in the editor's font and the interface's font
    // on the warm-up thread, into a plain image (a thread other than the
    // main one asks nothing of the screen). What their first use loads for
    // the whole process is then loaded: the fallback families found for
    // each script (fontconfig sorts every installed font for each), the
    // fallback fonts' files read into memory and their family records. Font
    // engines (each fallback's FreeType face and shaping tables) belong to
    // the thread that made them: the main thread still makes its own, from
    // files in memory, or ahead of time at its idle moments
    // (warmUpMainThreadWhileIdle).
    void warmUpFallbackFonts() {
        const QFont editor = render::fixedPitchFont();
        const QFont general = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
        for (const QFont& font : {editor, general}) {
            const QFontMetrics metrics(font);
            QImage image(64 * std::max(1, metrics.maxWidth()), metrics.height() + 2,
                         QImage::Format_RGB32);
            std::vector<QString> samples = otherScriptSamples();
            samples.push_back(symbolSample());
            for (const QString& sample : samples) {
                // A window coming meanwhile draws its first frame before the
                // next script's fonts are read, and each script waits for
                // the main thread to be idle (a loop that never idles gets
                // them after a while all the same).
                {
                    std::unique_lock lock(frameMutex);
                    frameShown.wait_for(lock, kFirstFrameWait,
                                        [this] { return !fallbacksHeld || firstFrameSignalled; });
                    if (ending) return;
                    frameShown.wait_for(lock, kFirstFrameWait,
                                        [this] { return mainThreadIdle || ending; });
                    if (ending) return;
                }
                image.fill(Qt::white);
                QPainter painter(&image);
                painter.setFont(font);
                painter.setPen(Qt::black);
                painter.drawText(QPointF(0, metrics.ascent()), sample);
            }
        }
    }
};

FirstWindowWarmUp::FirstWindowWarmUp() : shared_(std::make_shared<Shared>()) {}

FirstWindowWarmUp::~FirstWindowWarmUp() {
    finish();
    delete mainThreadRun_.data();
}

void FirstWindowWarmUp::startFontConfigurationLoad() {
    // fontconfig's configuration loaded ahead of Qt's font database: most
    // of the database's first load, and it needs no application object. The
    // thread is left to end on its own: a process may end without waiting
    // for it.
    if (fontConfigurationLoadStarted_) return;
    fontConfigurationLoadStarted_ = true;
    try {
        std::thread(render::loadFontConfiguration).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the first to use fonts loads it.
    }
}

void FirstWindowWarmUp::start() {
    std::lock_guard lock(shared_->threadMutex);
    if (shared_->started) return;
    shared_->started = true;
    // The memory the first window's construction and image take from the
    // main thread's heap, readied by the warm-up thread while the
    // application launches (one thread fewer for the main thread to start).
    std::vector<HeapSlice> slices = takeHeapSlices(firstWindowHeapBytes());
    try {
        shared_->thread = std::thread([shared = shared_, slices] { shared->run(slices); });
    } catch (const std::system_error&) {
        // No thread to be had: the heap's pages fault in as they are used,
        // and nothing waits for a warm-up thread.
        for (const HeapSlice& slice : slices) std::free(slice.data);
        shared_->threadDone = true;
    }
}

void FirstWindowWarmUp::finish() {
    {
        std::lock_guard lock(shared_->frameMutex);
        shared_->ending = true;
        shared_->firstFrameSignalled = true;
    }
    shared_->frameShown.notify_all();
    {
        std::lock_guard lock(shared_->threadMutex);
        if (shared_->thread.joinable()) shared_->thread.join();
    }
    shared_->stopWatchingMainThread();
}

void FirstWindowWarmUp::holdFallbackFontsUntilFirstFrame() {
    std::lock_guard lock(shared_->frameMutex);
    shared_->fallbacksHeld = true;
}

bool FirstWindowWarmUp::fallbackFontsMayLoad() const {
    std::lock_guard lock(shared_->frameMutex);
    return shared_->fallbacksMayLoad();
}

bool FirstWindowWarmUp::fallbackSampleMayLoad() const {
    std::lock_guard lock(shared_->frameMutex);
    return shared_->fallbacksMayLoad() && shared_->mainThreadIdle;
}

void FirstWindowWarmUp::firstWindowFramePainted() {
    shared_->watchMainThreadIdle();
    {
        std::lock_guard lock(shared_->frameMutex);
        shared_->firstFrameSignalled = true;
        shared_->fallbacksHeld = false;
    }
    shared_->frameShown.notify_all();
}

void FirstWindowWarmUp::warmUpMainThreadWhileIdle() {
    auto* application = QCoreApplication::instance();
    if (!application || mainThreadRun_) return;
    auto* run = new QObject(application);
    mainThreadRun_ = run;
    // The heap's pages are filled on a worker (readyHeapInBackground): on a
    // busy virtual machine a slice of them held the main thread for tens of
    // milliseconds, longer than any frame may take.
    // The first step also lets the warm-up thread read the fallback fonts
    // once the panel has waited a moment: nothing on screen waits for the
    // font database any more (a panel shown with this warm-up has drawn its
    // first frame by its first idle moment), unless the answer came first
    // (holdFallbackFontsUntilFirstFrame).
    const std::weak_ptr<Shared> weak = shared_;
    std::vector<std::function<void()>> steps;
    steps.emplace_back([weak] {
        QTimer::singleShot(kFallbacksAfterPanelMilliseconds, QCoreApplication::instance(), [weak] {
            const auto shared = weak.lock();
            if (!shared) return;
            shared->watchMainThreadIdle();
            {
                std::lock_guard lock(shared->frameMutex);
                shared->fallbacksWanted = true;
            }
            shared->frameShown.notify_all();
        });
        readyHeapInBackground(firstWindowHeapBytes());
    });
    if (!mainThreadStepsGiven_) {
        mainThreadStepsGiven_ = true;
        for (auto& step : mainThreadWarmUpSteps()) steps.push_back(std::move(step));
    }
    steps.emplace_back([run] { run->deleteLater(); });
    // The steps after the first wait for the warm-up thread to end: they
    // would otherwise wait for the font database it locks while it reads a
    // font, and read on the main thread what it is reading for the whole
    // process.
    bool threadStarted = false;
    {
        std::lock_guard lock(shared_->threadMutex);
        threadStarted = shared_->started;
    }
    auto ready = [weak, threadStarted](size_t step) {
        const auto shared = weak.lock();
        return step == 0 || !threadStarted || !shared || shared->threadDone.load();
    };
    runNextWhenIdle(run, std::make_shared<std::vector<std::function<void()>>>(std::move(steps)), 0,
                    ready);
}

bool FirstWindowWarmUp::mainThreadWarmUpUnderWay() const {
    return !mainThreadRun_.isNull();
}

}  // namespace tavrin::window
