// ui-wrap-bench: soft wrap, minimap and folds on the generated corpus,
// through the application's own window (offscreen).
//
//   ui-wrap-bench scroll FILE        wrapped: 1,000 page-downs with jumps to the
//                                    middle and the end; then the same while a
//                                    background map build runs
//   ui-wrap-bench longline FILE      wrapped: frames scrolling over the first
//                                    line of 12 KiB up to 64 KiB (longer lines
//                                    stay one row), a row at a time
//   ui-wrap-bench map FILE           wrap map: inline build of 2,000,000 visible
//                                    lines, background build of the whole file
//   ui-wrap-bench adjust FILE        wrap map patch after an edit inside a line
//                                    (FILE is made when missing: 10,000,000 lines)
//   ui-wrap-bench minimap FILE       minimap frames with ticks, unwrapped and
//                                    wrapped, over 1,000 scroll positions
//   ui-wrap-bench folds FILE         fold projection row ↔ line per call, 10,000
//                                    folds over a filtered document
//   ui-wrap-bench indent FILE        indentation fold detection of 50,000-line
//                                    chunks
//
// Paint times are the paint events of the pane and of the minimap; thread cpu
// is the main thread's own processor time, without a busy machine's waits.

#include <QApplication>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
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
#include "platform/MainLoop.h"
#include "render/FoldProjection.h"
#include "render/IndentFoldDetection.h"
#include "render/SyntaxLanguage.h"
#include "render/WrapRowMap.h"
#include "render/ui/MinimapView.h"
#include "render/ui/ViewportRenderer.h"
#include "search/FilterEngine.h"
#include "search/SearchHandle.h"
#include "storage/SnapshotReader.h"
#include "window/FirstWindowWarmUp.h"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;

double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

using tavrin::bench::msSince;

struct Stats {
    std::vector<double> values;
    void add(double v) { values.push_back(v); }
    void clear() { values.clear(); }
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
    std::string summary(const char* unit = "ms") const {
        char buffer[192];
        std::snprintf(buffer, sizeof buffer, "n=%zu p50 %.3f %s  p99 %.3f %s  max %.3f %s",
                      values.size(), percentile(50), unit, percentile(99), unit, max(), unit);
        return buffer;
    }
};

struct Session {
    std::unique_ptr<app::MainWindow> window;
    render::PaneDocument* pane = nullptr;
    Stats paints;
    Stats paintCpu;

    bool open(const std::string& file, int width = 1200, int height = 800) {
        window = std::make_unique<app::MainWindow>();
        window->resize(width, height);
        if (auto error = window->showDocument(file)) {
            std::cerr << "ui-wrap-bench: " << *error << "\n";
            return false;
        }
        pane = window->paneDocument();
        QObject::connect(pane->pane(), &render::TextPane::framePainted, pane->pane(),
                         [this](double ms) { paints.add(ms); });
        window->show();
        bench::processEventsUntil([&] { return !paints.values.empty(); }, 10);
        return true;
    }
    render::TextPane& textPane() { return *pane->pane(); }
    render::ViewportRenderer& renderer() { return pane->renderer(); }
    render::SoftWrap& wrap() { return *renderer().wrap; }
    void waitForIndex() {
        bench::processEventsUntil([&] { return pane->document()->snapshot().lines().isComplete; },
                                  900);
        QApplication::processEvents();
    }
    void wrapOn(std::optional<int64_t> column = std::nullopt) {
        pane->setWordWrap(true, column);
        bench::processEventsUntil([&] { return renderer().isWrapping(); }, 600);
        QApplication::processEvents();
    }
    void frame() {
        const double cpu = threadCpuMs();
        const size_t before = paints.values.size();
        textPane().viewport()->repaint();
        if (paints.values.size() > before) paintCpu.add(threadCpuMs() - cpu);
        QApplication::processEvents();
    }
    void clear() {
        paints.clear();
        paintCpu.clear();
    }
    ~Session() {
        if (window) {
            window.reset();
            QApplication::processEvents();
        }
    }
};

// The same step as a user makes it: Page Down, Ctrl+End and Ctrl+Home as
// keys posted to the window and delivered by the event loop, the middle as
// a scroll; timed to the end of the window's flush in which the pane
// painted (negative when no such frame came).
double timedScrollStep(bench::FlushProbe& probe, render::TextPane& pane, int i) {
    QWidget* window = pane.window();
    if (i % 100 == 50) {
        const auto t = Clock::now();
        pane.setScrollOrigin(0, pane.maximumOriginY() / 2);
        return bench::waitForPaintedFlush(probe, 5, t);
    }
    if (i % 100 == 99)
        return bench::keyToFlushedFrame(probe, window, Qt::Key_End, Qt::ControlModifier);
    if (i % 100 == 0 && i > 0)
        return bench::keyToFlushedFrame(probe, window, Qt::Key_Home, Qt::ControlModifier);
    return bench::keyToFlushedFrame(probe, window, Qt::Key_PageDown);
}

int scrollBench(const std::string& file) {
    Session session;
    if (!session.open(file)) return 1;
    session.waitForIndex();
    const auto built = Clock::now();
    session.wrapOn();
    std::printf("wrap map of %lld visible lines ready %.0f ms after wrapping was turned on\n",
                static_cast<long long>(session.wrap().wrapMap->lineCount()), msSince(built));
    auto& pane = session.textPane();
    pane.setFocus();
    bench::FlushProbe probe;
    probe.watchPainted(pane.viewport());
    // A warm-up pass: fonts and glyphs loaded.
    for (int i = 0; i < 200; ++i) timedScrollStep(probe, pane, i);
    bench::keyToFlushedFrame(probe, pane.window(), Qt::Key_Home, Qt::ControlModifier);
    session.clear();
    std::vector<double> frames;
    for (int i = 0; i < 1000; ++i) {
        const double ms = timedScrollStep(probe, pane, i);
        if (ms >= 0) frames.push_back(ms);
    }
    std::printf("wrapped, 1,000 page-downs with jumps to middle/end:\n  pane paint: %s\n",
                session.paints.summary().c_str());
    bench::printFrameRow("wrapped: Page Down / Ctrl+End / middle → flushed frame", frames, "p99<8");

    // The same while a full rebuild runs on the global queue (a new column
    // makes one; the previous map answers meanwhile). Every frame asked for
    // while a build was under way counts, the one that installs its map too.
    // The pass starts from the top, as the first one does: the first pass
    // ends with Ctrl+End, and a Page Down at the end changes nothing, so its
    // "frame" would be the wait for the build to finish.
    bench::keyToFlushedFrame(probe, pane.window(), Qt::Key_Home, Qt::ControlModifier);
    session.clear();
    std::vector<double> rebuilding;
    std::vector<double> installing;
    int steps = 0;
    int rounds = 0;
    while (rebuilding.size() < 1000 && rounds < 50) {
        ++rounds;
        const int64_t installed = session.wrap().backgroundBuildsInstalled;
        session.pane->setWordWrap(true, rounds % 2 == 0 ? 120 : 110);
        while (session.wrap().backgroundBuildsInstalled == installed && rebuilding.size() < 1000) {
            const double ms = timedScrollStep(probe, pane, steps++);
            if (ms < 0) continue;
            rebuilding.push_back(ms);
            if (session.wrap().backgroundBuildsInstalled != installed) installing.push_back(ms);
        }
        bench::processEventsUntil(
            [&] { return session.wrap().backgroundBuildsInstalled > installed; }, 600);
    }
    std::printf("wrapped, while the background map builds (%d builds):\n  pane paint: %s\n", rounds,
                session.paints.summary().c_str());
    std::printf("  frames in which the new map was installed: n=%zu p50 %.2f ms  max %.2f ms\n",
                installing.size(), bench::percentile(installing, 0.5),
                installing.empty() ? 0.0 : *std::max_element(installing.begin(), installing.end()));
    bench::printFrameRow("wrapped, while the wrap map rebuilds → flushed frame", rebuilding,
                         "p99<8");
    return 0;
}

// The first line of `minimum` to `maximum` bytes: (start, length).
std::pair<uint64_t, uint64_t> findLongLine(const std::string& file, uint64_t minimum,
                                           uint64_t maximum) {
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
            const uint64_t length = end - lineStart;
            if (length >= minimum && length <= maximum) return {lineStart, length};
            lineStart = end + 1;
        }
        offset += got;
        if (offset > (1ull << 30)) break;
    }
    return {0, 0};
}

// A long line that wrapping really breaks into rows: the first of 12 KiB
// up to the length above which a line stays one row. Each step scrolls a
// row and is timed to the end of the window's flush in which the pane
// painted.
int longLineBench(const std::string& file) {
    const auto [start, length] = findLongLine(file, 12 * 1024, render::WrapRowMap::kDisableBytes);
    if (length == 0) {
        std::cerr << "ui-wrap-bench: no line of 12 to 64 KiB in the first GiB\n";
        return 1;
    }
    Session session;
    if (!session.open(file)) return 1;
    session.waitForIndex();
    session.wrapOn();
    auto& pane = session.textPane();
    auto& r = session.renderer();
    const auto line = *r.snapshots().lines.line(start);
    const int64_t rows = session.wrap().wrapMap->rowsForLength(length);
    std::printf("long line %lld: %llu bytes, about %lld wrapped rows\n",
                static_cast<long long>(line), static_cast<unsigned long long>(length),
                static_cast<long long>(rows));
    if (rows <= 1) {
        std::cerr << "ui-wrap-bench: the long line is not wrapped\n";
        return 1;
    }
    bench::FlushProbe probe;
    probe.watchPainted(pane.viewport());
    pane.scrollToLine(line - 60);
    bench::waitForPaintedFlush(probe);
    session.clear();
    std::vector<double> flushed;
    const bool verbose = std::getenv("TAVRIN_BENCH_VERBOSE") != nullptr;
    // Down over the line before it, all of its rows and past it.
    const int steps = static_cast<int>(std::min<int64_t>(rows + 120, 4000));
    for (int i = 0; i < steps; ++i) {
        const auto t = Clock::now();
        pane.setScrollOrigin(0, pane.scrollOriginY() + static_cast<int64_t>(r.lineHeight));
        const double ms = bench::waitForPaintedFlush(probe, 5, t);
        if (ms < 0) continue;
        flushed.push_back(ms);
        if (verbose && ms > 8) {
            std::printf("  step %d: frame %.2f ms, top line %lld\n", i, ms,
                        static_cast<long long>(pane.topLine().value_or(-1)));
        }
    }
    std::printf("  wrapped rows scrolling over it (pane paint): %s\n",
                session.paints.summary().c_str());
    bench::printFrameRow("wrapped long line (" + std::to_string(length / 1024) +
                             " KiB), a row per step → flushed frame",
                         flushed, "max<16");
    return 0;
}

int mapBench(const std::string& file) {
    Session session;
    if (!session.open(file)) return 1;
    session.waitForIndex();
    auto& r = session.renderer();
    const auto snapshots = r.snapshots();
    const int64_t total = snapshots.lines.lineCount();
    std::printf("%lld lines\n", static_cast<long long>(total));
    // Inline: 2,000,000 visible lines, without and with a filter.
    auto lengths = std::make_shared<const render::VisibleLineLengths>(nullptr, snapshots.lines,
                                                                      snapshots.pieces);
    Stats inlineBuild;
    for (int run = 0; run < 5; ++run) {
        const auto start = Clock::now();
        const render::WrapRowMap map(std::min<int64_t>(total, 2'000'000), 120,
                                     render::WrapRowMap::kDisableBytes, lengths);
        inlineBuild.add(msSince(start));
        if (run == 0) {
            std::printf("  rows of the first 2,000,000 lines at 120 columns: %lld\n",
                        static_cast<long long>(map.totalRows()));
        }
    }
    std::printf("inline build, 2,000,000 lines: %s\n", inlineBuild.summary().c_str());
    auto bits = std::make_shared<storage::LineVisibilityBitset>(total);
    uint64_t* words = bits->mutableWords();
    for (int64_t line = 0; line < total; ++line) {
        if (line % 8 != 3) words[line / 64] |= uint64_t{1} << (line % 64);
    }
    bits->rebuildRank();
    auto filtered = std::make_shared<const render::VisibleLineLengths>(
        std::make_shared<const render::FilterSnapshotProjection>(bits->snapshot()), snapshots.lines,
        snapshots.pieces);
    Stats filteredBuild;
    for (int run = 0; run < 5; ++run) {
        const auto start = Clock::now();
        const render::WrapRowMap map(std::min<int64_t>(bits->visibleCount(), 2'000'000), 120,
                                     render::WrapRowMap::kDisableBytes, filtered);
        filteredBuild.add(msSince(start));
    }
    std::printf("inline build, 2,000,000 lines through a filter: %s\n",
                filteredBuild.summary().c_str());

    // Background: the whole file, from the request to the installed map.
    session.pane->setWordWrap(true, 120);
    bench::processEventsUntil([&] { return r.isWrapping(); }, 600);
    Stats background;
    for (int run = 0; run < 3; ++run) {
        const int64_t installed = session.wrap().backgroundBuildsInstalled;
        const auto start = Clock::now();
        session.pane->setWordWrap(true, run % 2 == 0 ? 100 : 120);
        bench::processEventsUntil(
            [&] { return session.wrap().backgroundBuildsInstalled > installed; }, 600);
        background.add(msSince(start));
    }
    std::printf("background build of %lld lines, request to installed map: %s\n",
                static_cast<long long>(session.wrap().wrapMap->lineCount()),
                background.summary().c_str());
    return 0;
}

int adjustBench(const std::string& file) {
    if (!std::filesystem::exists(file)) {
        std::printf("writing %s (10,000,000 lines)\n", file.c_str());
        std::ofstream out(file, std::ios::binary);
        std::mt19937_64 random(3);
        std::string line;
        for (int64_t i = 0; i < 10'000'000; ++i) {
            line = "line " + std::to_string(i) + " ";
            line.append(static_cast<size_t>(random() % 60), 'x');
            line += '\n';
            out << line;
        }
    }
    auto opened = document::TavrinDocument::open(
        file, document::LargeFileOpenMode::wholeFileVirtual(), storage::DetectedEncoding::utf8);
    if (!opened) {
        std::cerr << "ui-wrap-bench: " << opened.error().description() << "\n";
        return 1;
    }
    auto document = *opened;
    render::PaneDocument pane(document);
    pane.pane()->resize(1200, 800);
    pane.startIndexBuild();
    bench::processEventsUntil([&] { return document->snapshot().lines().isComplete; }, 900);
    pane.setWordWrap(true, 40);
    auto& r = pane.renderer();
    bench::processEventsUntil([&] { return r.isWrapping(); }, 600);
    QApplication::processEvents();
    std::printf("%lld lines wrapped at 40 columns: %lld rows\n",
                static_cast<long long>(r.wrap->wrapMap->lineCount()),
                static_cast<long long>(r.wrap->wrapMap->totalRows()));
    // Edits inside lines, each followed by the adjustment the window makes.
    const int64_t rebuildsBefore = r.wrap->benchWrapFullRebuilds;
    const int64_t adjustmentsBefore = r.wrap->wrapAdjustments;
    Stats adjust;
    Stats edit;
    std::mt19937_64 random(11);
    // The pane patches the map inside each edit (it observes the document);
    // the adjustment is timed again on its own right after.
    for (int i = 0; i < 1'000; ++i) {
        const auto lines = document->snapshot().lines();
        const int64_t line = static_cast<int64_t>(random() % 9'999'000);
        const uint64_t offset = *lines.lineStart(line) + 2;
        const auto start = Clock::now();
        const auto outcome =
            document->applyEdit({offset, offset}, "abc", {offset, offset}, std::nullopt);
        edit.add(msSince(start));
        if (!outcome.applied) {
            std::cerr << "ui-wrap-bench: edit refused\n";
            return 1;
        }
        const auto adjustStart = Clock::now();
        r.wrap->adjustWrapMap(offset);
        adjust.add(msSince(adjustStart));
    }
    std::printf("edit (document, with the pane's patch): %s\n", edit.summary().c_str());
    std::printf("wrap map adjustment: %s\n", adjust.summary().c_str());
    std::printf("full rebuilds during the edits: %lld; adjustments: %lld\n",
                static_cast<long long>(r.wrap->benchWrapFullRebuilds - rebuildsBefore),
                static_cast<long long>(r.wrap->wrapAdjustments - adjustmentsBefore));
    document->tearDown();
    return 0;
}

int minimapBench(const std::string& file) {
    Session session;
    if (!session.open(file)) return 1;
    session.waitForIndex();
    // The application readies the window's fonts (their fallbacks for the
    // other scripts of the log's names included) at the main thread's idle
    // moments while the large-file chooser, which a file this size always
    // shows, waits for its answer: the keys start once that is done, as a
    // user's would (TAVRIN_BENCH_NO_WARMUP=1 leaves it out).
    tavrin::window::FirstWindowWarmUp warmUp;
    if (!std::getenv("TAVRIN_BENCH_NO_WARMUP")) {
        warmUp.warmUpMainThreadWhileIdle();
        if (!bench::processEventsWaitingUntil([&] { return !warmUp.mainThreadWarmUpUnderWay(); },
                                              30))
            std::printf("  (the idle warm-up was not done after 30 s)\n");
    }
    auto* minimap = session.window->minimap();
    minimap->setVisible(true);  // whatever the size policy says
    QApplication::processEvents();
    auto& pane = session.textPane();
    pane.setFocus();
    // The window's frames (the pane and the minimap painted in one flush),
    // timed from each step to the end of its flush.
    bench::FlushProbe probe;
    probe.watchPainted(pane.viewport());
    Stats frames;
    auto run = [&](const char* what) {
        for (int pass = 0; pass < 2; ++pass) {
            frames.clear();
            std::vector<double> flushed;
            std::vector<std::pair<double, std::string>> slowest;
            for (int i = 0; i < 1000; ++i) {
                const double cpuStart = threadCpuMs();
                const double ms = timedScrollStep(probe, pane, i);
                if (ms >= 0) flushed.push_back(ms);
                frames.add(minimap->lastFrameMilliseconds());
                char what[160];
                std::snprintf(what, sizeof what,
                              "step %d, top line %lld, main thread %.2f ms on a processor, "
                              "minimap paint %.2f ms",
                              i, static_cast<long long>(pane.topLine().value_or(-1)),
                              threadCpuMs() - cpuStart, minimap->lastFrameMilliseconds());
                slowest.emplace_back(ms, what);
            }
            if (std::getenv("TAVRIN_BENCH_VERBOSE")) {
                std::sort(slowest.rbegin(), slowest.rend());
                for (size_t k = 0; k < std::min<size_t>(5, slowest.size()); ++k)
                    std::printf("  slow frame %.2f ms: %s\n", slowest[k].first,
                                slowest[k].second.c_str());
            }
            std::printf("minimap %s%s: own paint %s (ticks computed so far %lld)\n", what,
                        pass == 0 ? "" : ", second pass", frames.summary().c_str(),
                        static_cast<long long>(minimap->ticksComputed()));
            bench::printFrameRow(std::string("minimap shown, ") + what +
                                     (pass == 0 ? "" : ", second pass") +
                                     ": Page Down / jumps → flushed frame",
                                 flushed, "p99<8");
            bench::keyToFlushedFrame(probe, pane.window(), Qt::Key_Home, Qt::ControlModifier);
        }
    };
    run("unwrapped");
    session.wrapOn();
    run("wrapped");
    return 0;
}

int foldsBench(const std::string& file) {
    Session session;
    if (!session.open(file)) return 1;
    session.waitForIndex();
    const auto snapshots = session.renderer().snapshots();
    search::FilterOptions options;
    search::FilterCondition condition;
    condition.query = "request";
    options.conditions.push_back(condition);
    const auto filterStart = Clock::now();
    const auto outcome =
        search::FilterEngine::filter(storage::DocumentSnapshot(snapshots.pieces, snapshots.lines),
                                     options, 0, std::make_shared<platform::CancellationToken>());
    if (!outcome.projection) {
        std::cerr << "ui-wrap-bench: the filter gave no projection\n";
        return 1;
    }
    const int64_t total = snapshots.lines.lineCount();
    std::printf("filter \"request\": %lld of %lld lines in %.0f ms\n",
                static_cast<long long>(outcome.projection->visibleLineCount()),
                static_cast<long long>(total), msSince(filterStart));
    // 10,000 folds spread over the document, every fifth one with a fold
    // nested in it.
    render::FoldSet folds;
    std::vector<storage::FoldRange> candidates;
    const int64_t spacing = total / 8'000;
    for (int64_t k = 0; k < 8'000; ++k) {
        const int64_t anchor = k * spacing;
        candidates.push_back({anchor, anchor + spacing / 2, storage::FoldKind::indent});
        if (k % 4 == 0) {
            candidates.push_back({anchor + 10, anchor + spacing / 4, storage::FoldKind::indent});
        }
    }
    folds.merge(candidates);
    const auto buildStart = Clock::now();
    const auto projection = render::FoldProjection::make(folds, outcome.projection.get(), total);
    std::printf("%zu folds; projection made in %.2f ms; %lld visible lines\n", folds.size(),
                msSince(buildStart), static_cast<long long>(projection->visibleLineCount()));
    std::mt19937_64 random(5);
    const int64_t visible = projection->visibleLineCount();
    constexpr int kCalls = 1'000'000;
    std::vector<int64_t> rows(kCalls);
    for (auto& row : rows) row = static_cast<int64_t>(random() % static_cast<uint64_t>(visible));
    int64_t sink = 0;
    for (int run = 0; run < 3; ++run) {
        auto start = Clock::now();
        for (int64_t row : rows) sink += projection->line(row).value_or(0);
        const double lineNs = msSince(start) * 1e6 / kCalls;
        std::vector<int64_t> lines(kCalls);
        for (int i = 0; i < kCalls; ++i) lines[size_t(i)] = *projection->line(rows[size_t(i)]);
        start = Clock::now();
        for (int64_t line : lines) sink += projection->visibleRow(line).value_or(0);
        const double rowNs = msSince(start) * 1e6 / kCalls;
        start = Clock::now();
        for (int64_t line : lines) sink += projection->nextVisibleLine(line + 1).value_or(0);
        const double nextNs = msSince(start) * 1e6 / kCalls;
        std::printf(
            "run %d: line(forVisibleRow:) %.0f ns, visibleRow(forLine:) %.0f ns, "
            "nextVisibleLine %.0f ns per call\n",
            run + 1, lineNs, rowNs, nextNs);
    }
    std::printf("(checksum %lld)\n", static_cast<long long>(sink));
    return 0;
}

int indentBench(const std::string& file) {
    Session session;
    if (!session.open(file)) return 1;
    session.waitForIndex();
    const auto snapshots = session.renderer().snapshots();
    const int64_t total = snapshots.lines.lineCount();
    Stats chunks;
    size_t found = 0;
    for (int k = 0; k < 10; ++k) {
        const int64_t first = total / 10 * k;
        render::IndentFoldStatistics stats;
        const auto start = Clock::now();
        const auto folds = render::detectIndentFoldRegions(first, first + 50'000, snapshots.lines,
                                                           snapshots.pieces, 4, 2, &stats);
        chunks.add(msSince(start));
        found += folds.size();
        if (k == 0) {
            std::printf("chunk at line %lld: %zu folds, %lld indentations computed\n",
                        static_cast<long long>(first), folds.size(),
                        static_cast<long long>(stats.computations));
        }
    }
    std::printf("indentation detection, 50,000-line chunks: %s (%zu folds in all)\n",
                chunks.summary().c_str(), found);
    return 0;
}

int usage() {
    std::cerr << "usage: ui-wrap-bench scroll|longline|map|adjust|minimap|folds|indent FILE\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string mode = argv[1];
    const std::string file = argv[2];
    const auto home = bench::prepareToolEnvironment();
    bench::BenchApplication application(argv[0]);
    int rc = 2;
    if (mode == "scroll") {
        rc = scrollBench(file);
    } else if (mode == "longline") {
        rc = longLineBench(file);
    } else if (mode == "map") {
        rc = mapBench(file);
    } else if (mode == "adjust") {
        rc = adjustBench(file);
    } else if (mode == "minimap") {
        rc = minimapBench(file);
    } else if (mode == "folds") {
        rc = foldsBench(file);
    } else if (mode == "indent") {
        rc = indentBench(file);
    } else {
        rc = usage();
    }
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return rc;
}
