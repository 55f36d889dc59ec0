// ui-frame-bench: frame timing of the read-only text pane on the generated
// corpus, through the application's own window (offscreen).
//
//   ui-frame-bench open FILE [RUNS]      open → first painted frame
//   ui-frame-bench last FILE [RUNS]      open → painted frame of the last line
//   ui-frame-bench scroll FILE           1,000 Page Down keys with jumps to the
//                                        middle and the end while the index is
//                                        built, key to flushed frame (a jump to
//                                        the frame that shows its text)
//   ui-frame-bench longline FILE         frames across the first ~1 MiB line and
//                                        the chunk-cache hit rate along it
//   ui-frame-bench memory FILE           resident memory after scrolling through
//   ui-frame-bench severity FILE         frames with a regex severity rule
//   ui-frame-bench markers FILE          frames with six markers (three regex)
//   ui-frame-bench make-source OUT BYTES a generated C source file
//   ui-frame-bench syntax FILE           line-state build and relex after a keystroke
//
// Paint times are the pane's paint event; step times add the scroll action
// and the event processing around it.

#include <QApplication>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "UiBenchSupport.h"
#include "app/Application.h"
#include "app/MainWindow.h"
#include "app/QtMainLoop.h"
#include "document/TavrinDocument.h"
#include "lognav/CompiledLogSeverityRules.h"
#include "platform/MainLoop.h"
#include "render/LineText.h"
#include "render/SyntaxLineStates.h"
#include "search/SearchHandle.h"
#include "window/FirstWindowWarmUp.h"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;

// User-mode processor time of this thread (no page-fault or reclaim work).
double threadUserMs() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec) * 1e3 +
           static_cast<double>(usage.ru_utime.tv_usec) / 1e3;
}

double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

using tavrin::bench::msSince;

struct Stats {
    std::vector<double> values;
    void add(double v) { values.push_back(v); }
    double percentile(double p) const {
        if (values.empty()) return 0;
        std::vector<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        const size_t index =
            std::min(sorted.size() - 1, static_cast<size_t>(p / 100.0 * (sorted.size() - 1) + 0.5));
        return sorted[index];
    }
    double max() const {
        return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
    }
    std::string summary() const {
        char buffer[160];
        std::snprintf(buffer, sizeof buffer, "n=%zu p50 %.2f ms  p99 %.2f ms  max %.2f ms",
                      values.size(), percentile(50), percentile(99), max());
        return buffer;
    }
};

// One window on a file, painted on demand.
struct Session {
    std::unique_ptr<app::MainWindow> window;
    render::PaneDocument* pane = nullptr;
    Stats paints;

    bool open(const std::string& file, int width = 1200, int height = 800) {
        window = std::make_unique<app::MainWindow>();
        window->resize(width, height);
        if (auto error = window->showDocument(file)) {
            std::cerr << "ui-frame-bench: " << *error << "\n";
            return false;
        }
        pane = window->paneDocument();
        QObject::connect(pane->pane(), &render::TextPane::framePainted, pane->pane(),
                         [this](double ms) { paints.add(ms); });
        window->show();
        return true;
    }
    render::TextPane& textPane() { return *pane->pane(); }
    render::ViewportRenderer& renderer() { return pane->renderer(); }
    bool indexComplete() { return pane->isIndexComplete(); }
    // Paints the scrolled pane now, then lets the event loop run (index
    // progress, scroll bars); the loop finds nothing left to paint.
    void frame() {
        const double cpuStart = threadCpuMs();
        const double userStart = threadUserMs();
        const size_t before = paints.values.size();
        textPane().viewport()->repaint();
        if (paints.values.size() > before) {
            paintCpu.add(threadCpuMs() - cpuStart);
            paintUser.add(threadUserMs() - userStart);
        }
        QApplication::processEvents();
    }
    // Processor time of the paints (the main thread's own, so the
    // scheduling delays of a busy machine are left out).
    Stats paintCpu;
    Stats paintUser;
    void waitForIndex() {
        bench::processEventsUntil([&] { return indexComplete(); }, 600);
        QApplication::processEvents();
    }
    ~Session() {
        if (window) {
            window.reset();
            QApplication::processEvents();
        }
    }
};

std::string rss() {
    std::string out;
    for (const char* key : {"VmRSS:", "RssAnon:", "RssFile:", "VmHWM:"}) {
        std::string line = bench::procStatus(key);
        line.erase(std::unique(line.begin(), line.end(),
                               [](char a, char b) { return a == ' ' && b == ' '; }),
                   line.end());
        for (auto& c : line)
            if (c == '\t') c = ' ';
        out += line + "  ";
    }
    return out;
}

// Open, Ctrl+End at once, and the time until a painted frame shows the
// file's last line (the pane follows the end while the index completes).
int lastScreenBench(const std::string& file, int runs) {
    Stats total;
    for (int run = 0; run < runs; ++run) {
        Session session;
        const auto start = Clock::now();
        if (!session.open(file)) return 1;
        auto& pane = session.textPane();
        pane.setFocus();
        pane.scrollToEnd();
        const auto document = session.pane->document();
        auto lastLineShown = [&] {
            const auto lines = document->snapshot().lines();
            if (!lines.isComplete) return false;
            const auto h = static_cast<int64_t>(session.renderer().lineHeight);
            const int64_t lastRow = (pane.scrollOriginY() + pane.viewport()->height()) / h - 1;
            return session.renderer().lineForRow(lastRow) == lines.lineCount() - 1;
        };
        bench::processEventsUntil(lastLineShown, 600);
        pane.viewport()->repaint();
        total.add(msSince(start));
        std::printf("last screen run %d: %.1f ms\n", run + 1, total.values.back());
    }
    std::printf("open to the painted last screen: %s\n", total.summary().c_str());
    return 0;
}

int openBench(const std::string& file, int runs) {
    Stats total;
    for (int run = 0; run < runs; ++run) {
        Session session;
        const auto start = Clock::now();
        if (!session.open(file)) return 1;
        const double opened = msSince(start);
        // The first frame is the one the window system's exposure paints.
        bench::processEventsUntil([&] { return !session.paints.values.empty(); }, 10);
        const double painted = msSince(start);
        if (session.paints.values.empty()) return 1;
        const bool indexing = !session.indexComplete();
        total.add(painted);
        std::printf(
            "open run %d: document + first index step + pane %.1f ms, first frame %.1f ms"
            " (paint %.2f ms)%s\n",
            run + 1, opened, painted, session.paints.values.back(),
            indexing ? ", index still building" : "");
    }
    std::printf("open to first painted frame: %s\n", total.summary().c_str());
    return 0;
}

// A jump (Ctrl+End, or the scroll bar's middle) to the first flushed frame
// that shows the text of the rows where the pane settles: while the index
// builds, the pane first paints rows it has no text for yet (line numbers
// marked "~" over an empty text area), which is no answer to the jump. The
// pane has settled when `settled` holds (the index has come to the rows in
// view) and no painted flush came for 100 ms; the text area (the gutter left
// out) of each frame since the jump is then held against it.
double jumpToSettledText(bench::FlushProbe& probe, Session& session, int step, const char* what,
                         const std::function<void()>& jump, const std::function<bool()>& settled) {
    auto& pane = session.textPane();
    auto& renderer = session.renderer();
    const double waitBefore = bench::runnableWaitMilliseconds();
    const auto start = Clock::now();
    const bool indexing = !session.indexComplete();
    jump();
    const auto textArea = [&] {
        QRect area = pane.viewport()->rect();
        area.setLeft(static_cast<int>(std::ceil(renderer.gutterWidth(renderer.snapshots().lines))));
        return area;
    };
    const auto frame =
        bench::waitForSettledFrame(probe, pane.viewport(), settled, textArea,
                                   3 * static_cast<int64_t>(std::ceil(renderer.lineHeight)), start);
    if (!frame.referenceHasText)
        std::printf("  %s at step %d: the settled pane shows no text\n", what, step);
    else if (indexing || frame.framesBefore > 0)
        std::printf("  %s at step %d%s: its text after %.1f ms, %d painted frames before\n", what,
                    step, indexing ? " (indexing)" : "", frame.ms, frame.framesBefore);
    bench::reportSlowFrame(start, frame.ms, std::string(what) + " (to its text)",
                           bench::runnableWaitMilliseconds() - waitBefore);
    return frame.ms;
}

double ctrlEndToLastLines(bench::FlushProbe& probe, Session& session, int step) {
    auto& pane = session.textPane();
    auto& renderer = session.renderer();
    // The last line is known once the index is complete.
    const auto lastLineInView = [&] {
        const auto lines = session.pane->document()->snapshot().lines();
        if (!lines.isComplete || lines.lineCount() == 0) return false;
        const auto row = renderer.firstRow(lines.lineCount() - 1);
        if (!row) return false;
        const double top = static_cast<double>(*row) * renderer.lineHeight -
                           static_cast<double>(pane.scrollOriginY());
        return top >= 0 && top + renderer.lineHeight <= pane.viewport()->height();
    };
    return jumpToSettledText(
        probe, session, step, "Ctrl+End",
        [&] { bench::postKey(pane.window(), Qt::Key_End, Qt::ControlModifier); }, lastLineInView);
}

// The middle: its rows have their text once the index has come past the
// line of the last row in view.
double middleToText(bench::FlushProbe& probe, Session& session, int step) {
    auto& pane = session.textPane();
    auto& renderer = session.renderer();
    const auto rowsIndexed = [&] {
        const auto lines = session.pane->document()->snapshot().lines();
        if (lines.isComplete) return true;
        const auto lastRow = static_cast<int64_t>(
            static_cast<double>(pane.scrollOriginY() + pane.viewport()->height()) /
            renderer.lineHeight);
        const auto line = renderer.lineForRow(lastRow);
        return line && *line < lines.lineCount();
    };
    return jumpToSettledText(
        probe, session, step, "middle", [&] { pane.setScrollOrigin(0, pane.maximumOriginY() / 2); },
        rowsIndexed);
}

// Page Down 1,000 times, with Ctrl+End and Ctrl+Home and a jump to the
// middle every 100 pages, while the index builds. Each key is posted and
// delivered by the event loop; its frame is the window's flush in which the
// pane painted, timed from the key.
int scrollBench(const std::string& file) {
    Session session;
    const auto opened = Clock::now();
    if (!session.open(file)) return 1;
    bench::FlushProbe probe;
    auto& pane = session.textPane();
    probe.watchPainted(pane.viewport());
    bench::processEventsUntil([&] { return !session.paints.values.empty(); }, 10);
    // The application readies the window's fonts (their fallbacks for other
    // scripts included) at the main thread's idle moments while its
    // large-file chooser waits for an answer, which a file this size always
    // shows; the keys start once that is done, as a user's would.
    // Its steps run when the loop is about to wait, as the application's does.
    tavrin::window::FirstWindowWarmUp warmUp;
    warmUp.warmUpMainThreadWhileIdle();
    if (!bench::processEventsWaitingUntil([&] { return !warmUp.mainThreadWarmUpUnderWay(); }, 30))
        std::printf("  (the idle warm-up was not done after 30 s)\n");
    pane.setFocus();
    QWidget* window = pane.window();
    const char* passesText = std::getenv("TAVRIN_BENCH_PASSES");
    for (int pass = passesText ? std::atoi(passesText) : 1; pass > 1; --pass) {
        // Warm-up passes: glyphs of every script and fonts already loaded.
        for (int i = 0; i < 1000; ++i) bench::keyToFlushedFrame(probe, window, Qt::Key_PageDown);
        bench::keyToFlushedFrame(probe, window, Qt::Key_Home, Qt::ControlModifier);
    }
    session.paints.values.clear();
    const bool indexingAtStart = !session.indexComplete();
    std::vector<double> frames, indexingFrames;
    int unflushed = 0;
    std::vector<std::pair<double, std::string>> slowest;
    for (int i = 0; i < 1000; ++i) {
        double ms = 0;
        // The main thread's processor time of the step: a slow frame that
        // took little of it waited (for a lock, the disk or a processor).
        const double cpuStart = threadCpuMs();
        const long faultsStart = bench::threadMinorFaults();
        // A step counts as one while the index builds when it was building
        // at the key (Ctrl+End waits for the index to end).
        const bool indexingAtKey = !session.indexComplete();
        if (i % 100 == 50) {
            ms = middleToText(probe, session, i);
        } else if (i % 100 == 99) {
            ms = ctrlEndToLastLines(probe, session, i);
        } else if (i % 100 == 0 && i > 0) {
            ms = bench::keyToFlushedFrame(probe, window, Qt::Key_Home, Qt::ControlModifier);
        } else {
            ms = bench::keyToFlushedFrame(probe, window, Qt::Key_PageDown);
        }
        const double cpuMs = threadCpuMs() - cpuStart;
        const long faults = bench::threadMinorFaults() - faultsStart;
        const bool indexing = indexingAtKey || !session.indexComplete();
        if (ms < 0) {
            ++unflushed;
            continue;
        }
        frames.push_back(ms);
        if (indexing) indexingFrames.push_back(ms);
        // When it ended (from the open) and how far the index had come, to
        // set a slow frame beside what the rest of the process did then.
        const auto lines = session.pane->document()->snapshot().lines();
        // The end on the monotonic clock too, to find the frame in a
        // profile recorded with `perf record -k CLOCK_MONOTONIC`.
        char what[260];
        std::snprintf(
            what, sizeof what,
            "step %d%s, top line %lld, ended %.0f ms after the open (monotonic %.6f s), %lld lines"
            " indexed, main thread %.2f ms on a processor, %ld page faults",
            i, indexing ? " (indexing)" : "", static_cast<long long>(pane.topLine().value_or(-1)),
            msSince(opened), std::chrono::duration<double>(Clock::now().time_since_epoch()).count(),
            static_cast<long long>(lines.lineCount()), cpuMs, faults);
        slowest.emplace_back(ms, what);
    }
    std::sort(slowest.rbegin(), slowest.rend());
    if (std::getenv("TAVRIN_BENCH_VERBOSE")) {
        for (size_t k = 0; k < std::min<size_t>(8, slowest.size()); ++k) {
            std::printf("  slow frame %.2f ms: %s\n", slowest[k].first, slowest[k].second.c_str());
        }
    }
    std::printf(
        "1,000 page-downs with jumps to middle/end: index %s at the start, %zu frames while"
        " indexing, %d keys without a frame\n",
        indexingAtStart ? "building" : "COMPLETE", indexingFrames.size(), unflushed);
    Stats all;
    all.values = frames;
    std::printf("  key to flushed frame: %s\n  pane paint:           %s\n", all.summary().c_str(),
                session.paints.summary().c_str());
    const std::string name = std::filesystem::path(file).filename().string();
    bench::printFrameRow("Page Down / Ctrl+End / middle → flushed frame, " + name, frames, "p99<8");
    if (!indexingFrames.empty()) {
        bench::printFrameRow("  of them while the index builds", indexingFrames, "p99<8");
    } else {
        std::printf("  (the index was complete before the keys: no frame while it builds)\n");
    }
    return 0;
}

// The first line longer than 512 KiB: (start, length).
std::pair<uint64_t, uint64_t> findLongLine(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buffer(8 << 20);
    uint64_t offset = 0;
    uint64_t lineStart = 0;
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<size_t>(in.gcount());
        for (size_t i = 0; i < got; ++i) {
            if (buffer[i] != '\n') continue;
            const uint64_t end = offset + i;
            if (end - lineStart > 512 * 1024) return {lineStart, end - lineStart};
            lineStart = end + 1;
        }
        offset += got;
        if (offset > (1ull << 30)) break;
    }
    return {0, 0};
}

int longLineBench(const std::string& file) {
    const auto [start, length] = findLongLine(file);
    if (length == 0) {
        std::cerr << "ui-frame-bench: no long line in the first GiB\n";
        return 1;
    }
    Session session;
    if (!session.open(file)) return 1;
    session.waitForIndex();
    auto& pane = session.textPane();
    auto& r = session.renderer();
    bench::FlushProbe probe;
    probe.watchPainted(pane.viewport());
    // Frames as flushed: each scroll's change, the loop's update and flush.
    std::vector<double> flushed;
    auto scrollTo = [&](int64_t x, int64_t y) {
        const auto start = Clock::now();
        pane.setScrollOrigin(x, y);
        const double ms = bench::waitForPaintedFlush(probe, 5, start);
        if (ms >= 0) flushed.push_back(ms);
    };
    const auto line = *r.snapshots().lines.line(start);
    std::printf("long line %lld: %llu bytes at offset %llu\n", static_cast<long long>(line),
                static_cast<unsigned long long>(length), static_cast<unsigned long long>(start));
    // Vertically across it: the line enters, stays in view and leaves.
    session.paints.values.clear();
    pane.scrollToLine(line - 60);
    for (int i = 0; i < 120; ++i)
        scrollTo(0, pane.scrollOriginY() + static_cast<int64_t>(r.lineHeight));
    std::printf("  rows scrolling over it (pane paint): %s\n", session.paints.summary().c_str());
    // Sideways along its 100,000 drawn bytes, a viewport at a time.
    pane.scrollToLine(line - 10);
    bench::waitForPaintedFlush(probe);
    session.paints.values.clear();
    const int64_t hits = r.counters().totalCacheHits;
    const int64_t misses = r.counters().totalCacheMisses;
    const auto step = static_cast<int64_t>(pane.viewport()->width());
    const auto end = static_cast<int64_t>(r.digitWidth * render::kDisplayedLineLimit);
    for (int64_t x = 0; x <= end; x += step) scrollTo(x, pane.scrollOriginY());
    const double h = static_cast<double>(r.counters().totalCacheHits - hits);
    const double m = static_cast<double>(r.counters().totalCacheMisses - misses);
    std::printf("  sideways along it (pane paint):      %s\n", session.paints.summary().c_str());
    bench::printFrameRow("frames on a 1 MiB line (rows over it, sideways), flushed", flushed,
                         "max<16");
    std::printf("  chunk cache along it: %.0f hits, %.0f misses, hit rate %.1f %%\n", h, m,
                100.0 * h / std::max(1.0, h + m));
    return 0;
}

int memoryBench(const std::string& file) {
    std::printf("before opening: %s\n", rss().c_str());
    Session session;
    if (!session.open(file)) return 1;
    session.frame();
    session.waitForIndex();
    std::printf("index complete: %s\n", rss().c_str());
    auto& pane = session.textPane();
    for (int i = 0; i <= 2000; ++i) {
        pane.setScrollOrigin(0, pane.maximumOriginY() / 2000 * i);
        session.frame();
    }
    std::printf("after scrolling through (2,001 screens top to bottom): %s\n", rss().c_str());
    return 0;
}

int overlayBench(const std::string& file, bool markers) {
    Session session;
    if (!session.open(file)) return 1;
    session.waitForIndex();
    auto& r = session.renderer();
    if (markers) {
        auto& store = session.pane->document()->markerStore();
        store.add({"status=500", true, false, 0});
        store.add({"user=u1", true, false, 1});
        store.add({"timeout", false, false, 2});
        store.add({"took=\\d{4}ms", true, true, 3});
        store.add({"/api/v\\d/orders", true, true, 4});
        store.add({"\\bpeer=\\S+", true, true, 5});
    } else {
        lognav::LogSeverityRules rules;
        lognav::LogSeverityPattern slow;
        slow.pattern = "took=\\d{4,}ms";
        slow.regex = true;
        slow.caseSensitive = true;
        slow.level = lognav::LogSeverity::warn;
        rules.patterns.push_back(slow);
        r.setLogSeverityRules(std::make_shared<const lognav::CompiledLogSeverityRules>(rules));
    }
    auto& pane = session.textPane();
    pane.setScrollOrigin(0, pane.maximumOriginY() / 3);
    session.frame();
    session.paints.values.clear();
    session.paintCpu.values.clear();
    session.paintUser.values.clear();
    for (int i = 0; i < 1000; ++i) {
        pane.pageDown();
        session.frame();
    }
    std::printf("%s: 1,000 page-downs: %s\n    (thread cpu) %s\n",
                markers ? "six markers (three regex)" : "regex severity rule",
                session.paints.summary().c_str(), session.paintCpu.summary().c_str());
    if (!markers) {
        std::printf("  severity suspended: %s\n",
                    r.severityTint->severityBudget.isSuspended() ? "yes" : "no");
    }
    return 0;
}

int makeSource(const std::string& out, uint64_t bytes) {
    // Realistic C++ with line and block comments, strings, characters and
    // braces, varied per block so that lines differ.
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    std::mt19937_64 random(42);
    uint64_t written = 0;
    int block = 0;
    while (written < bytes) {
        std::string text;
        text += "/* Block " + std::to_string(block) +
                ": a multi-line comment\n   that spans lines { and braces }\n */\n";
        text += "namespace generated" + std::to_string(block % 97) + " {\n\n";
        text += "// Returns the sum of the values, skipping \"negative\" ones.\n";
        text += "static int sum" + std::to_string(block) +
                "(const std::vector<int>& values) {\n    int total = 0;\n";
        text +=
            "    for (int v : values) {\n        if (v < 0) continue;  // skip\n"
            "        total += v * " +
            std::to_string(random() % 1000) + ";\n    }\n";
        text += "    const char* label = \"total: {\\\"x\\\"} \";\n    char c = '}';\n";
        text += "    return total + 0x" + std::to_string(random() % 65535) + ";\n}\n\n";
        text += "#define LIMIT_" + std::to_string(block) + " " + std::to_string(random() % 4096) +
                "\n}  // namespace\n\n";
        file << text;
        written += text.size();
        ++block;
    }
    std::printf("wrote %s: %llu bytes\n", out.c_str(), static_cast<unsigned long long>(written));
    return 0;
}

int syntaxBench(const std::string& file) {
    Session session;
    if (!session.open(file)) return 1;
    session.waitForIndex();
    auto document = session.pane->document();
    const auto language = *render::SyntaxLanguage::builtIn("c");
    auto pieces = document->snapshot().pieces();
    auto lines = document->snapshot().lines();
    std::printf("%s: %llu bytes, %lld lines\n", file.c_str(),
                static_cast<unsigned long long>(pieces.totalLength),
                static_cast<long long>(lines.lineCount()));
    if (pieces.totalLength > render::SyntaxLineStates::kMaxDocumentBytes) {
        std::printf("  over 50 MiB: no line states\n");
        return 0;
    }
    Stats builds;
    for (int run = 0; run < 5; ++run) {
        platform::CancellationToken cancel;
        const auto start = Clock::now();
        auto built =
            render::SyntaxLineStates::build(language, pieces, lines.lineCount(), 0x0A, cancel);
        builds.add(msSince(start));
        if (!built) return 1;
    }
    std::printf("  full line-state build: %s\n", builds.summary().c_str());

    // Keystrokes at different places, typed into an editable copy of the
    // document: relex on the worker alone, from the states of the version
    // before the keystroke.
    auto editable =
        document::TavrinDocument::open(file, document::LargeFileOpenMode::wholeFileVirtual());
    if (!editable) return 1;
    auto doc = *editable;
    bool built = false;
    doc->indexUpkeep().startBuild(
        [&](const storage::LineIndexSnapshot& s) { built = built || s.isComplete; });
    bench::processEventsUntil([&] { return built; }, 600);
    const int64_t lineCount = doc->snapshot().lines().lineCount();
    auto relexAfter = [&](const char* typed, Stats& times, std::vector<int64_t>& counts) {
        std::mt19937_64 random(7);
        for (int run = 0; run < 20; ++run) {
            const auto before = doc->snapshot().lines();
            const int64_t line =
                static_cast<int64_t>(random() % static_cast<uint64_t>(lineCount - 2));
            const uint64_t at = *before.lineStart(line) + 4;
            platform::CancellationToken fresh;
            auto base = render::SyntaxLineStates::build(language, doc->snapshot().pieces(),
                                                        before.lineCount(), 0x0A, fresh);
            doc->applyEdit({at, at}, std::string_view(typed), {at, at});
            const std::vector<render::SyntaxLineEdit> edits{{line, 0, 0}};
            platform::CancellationToken cancel;
            const auto start = Clock::now();
            auto result = render::SyntaxLineStates::relex(
                language, std::move(*base), edits, doc->snapshot().pieces(),
                doc->snapshot().lines(), doc->snapshot().lines().lineCount(), 0x0A, cancel);
            times.add(msSince(start));
            counts.push_back(result ? result->relexedLines : -1);
            doc->history().undoBatch();
        }
        std::sort(counts.begin(), counts.end());
    };
    Stats plain;
    std::vector<int64_t> plainLines;
    relexAfter("x", plain, plainLines);
    std::printf("  relex after typing a letter (worker): %s; lines relexed %lld…%lld\n",
                plain.summary().c_str(), static_cast<long long>(plainLines.front()),
                static_cast<long long>(plainLines.back()));
    Stats comment;
    std::vector<int64_t> commentLines;
    relexAfter("/*", comment, commentLines);
    std::printf("  relex after typing \"/*\" (worker): %s; lines relexed %lld…%lld\n",
                comment.summary().c_str(), static_cast<long long>(commentLines.front()),
                static_cast<long long>(commentLines.back()));
    doc->tearDown();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr
            << "usage: ui-frame-bench open|last|scroll|longline|memory|severity|markers|syntax"
               " FILE, or make-source OUT BYTES\n";
        return 2;
    }
    const std::string mode = argv[1];
    const std::string file = argv[2];
    if (mode == "make-source") {
        return makeSource(file, argc > 3 ? std::stoull(argv[3]) : 50'000'000);
    }
    const auto home = tavrin::bench::prepareToolEnvironment();
    bench::BenchApplication application(argv[0]);
    int rc = 2;
    if (mode == "open") rc = openBench(file, argc > 3 ? std::stoi(argv[3]) : 5);
    if (mode == "scroll") rc = scrollBench(file);
    if (mode == "last") rc = lastScreenBench(file, argc > 3 ? std::stoi(argv[3]) : 3);
    if (mode == "longline") rc = longLineBench(file);
    if (mode == "memory") rc = memoryBench(file);
    if (mode == "severity") rc = overlayBench(file, false);
    if (mode == "markers") rc = overlayBench(file, true);
    if (mode == "syntax") rc = syntaxBench(file);
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return rc;
}
