// ui-csv-bench CSV
//
// The CSV grid's figures on a large CSV file, offscreen, through the
// application's open road (the large-file chooser answered "Whole-File"):
//   - open to the first grid frame with rows (the record index still building);
//   - frames while paging 1,000 screens, jumping to the middle and the last
//     row, and scrolling horizontally with 2 frozen columns (while the index
//     builds, then complete);
//   - an arrow key and Page Down (posted, delivered by the event loop) to the
//     window's flushed frame, also while the index builds; a typed character
//     to the painted frame;
//   - fill-handle drag frames over 1,000 × 13 cells;
//   - a whole column selected: frames while the statistics run, and their time;
//   - column copy and Fill Down planning over 200,000 rows; aligned undo and
//     redo of a cell edit near the top; resident memory.
// Times in milliseconds. Frames are timed with a synchronous repaint of the
// whole view, and where the figure says so as the application paints them
// (the view's own update, which keeps the pixels a scroll moved).

#include <QApplication>
#include <QScrollBar>
#include <QTest>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "UiBenchSupport.h"
#include "app/AppDelegate.h"
#include "app/Application.h"
#include "app/QtMainLoop.h"
#include "csvui/CSVGridPresenter.h"
#include "csvui/CSVGridView.h"
#include "document/TavrinDocument.h"
#include "window/EditorWindowController.h"
#include "window/csv/CSVCellCommits.h"
#include "window/csv/CSVIndexUpkeep.h"
#include "window/csv/CSVWindowMode.h"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;

using tavrin::bench::msSince;
using tavrin::bench::percentile;
using tavrin::bench::statusKilobytes;

// Keeps what the grid copies instead of putting it on the system clipboard.
struct CopiedText final : csvui::CSVGridPresenter {
    explicit CopiedText(std::string& into) : into(into) {}
    void writeClipboard(const std::string& text) override { into = text; }
    std::string& into;
};

void report(const std::string& name, const std::vector<double>& values) {
    std::printf("%-52s median %8.2f  p99 %8.2f  (n=%zu)\n", name.c_str(), percentile(values, 0.5),
                percentile(values, 0.99), values.size());
}

// This thread's page faults so far (minor and major).
double threadPageFaults() {
    rusage usage{};
    if (::getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
    return static_cast<double>(usage.ru_minflt + usage.ru_majflt);
}

// `processor`, when given, receives the main thread's processor time of it,
// `waiting` its time runnable without a processor and `faults` its page
// faults.
double frame(csvui::CSVGridView& grid, std::vector<double>* processor = nullptr,
             std::vector<double>* waiting = nullptr, std::vector<double>* faults = nullptr) {
    const double cpu = bench::threadCpuMilliseconds();
    const double wait = bench::runnableWaitMilliseconds();
    const double faulted = threadPageFaults();
    const auto start = Clock::now();
    grid.viewport()->repaint();
    const double ms = msSince(start);
    if (processor) processor->push_back(bench::threadCpuMilliseconds() - cpu);
    if (waiting) waiting->push_back(bench::runnableWaitMilliseconds() - wait);
    if (faults) faults->push_back(threadPageFaults() - faulted);
    return ms;
}

// A frame as the application paints it: the part of the view `step`
// changed (the uncovered strip when pixels move), delivered by the window's
// own update request.
// `processor` and `waiting` as for frame().
template <class Step>
double ownFrame(csvui::CSVGridView& grid, Step&& step, std::vector<double>* processor = nullptr,
                std::vector<double>* waiting = nullptr) {
    const double cpu = bench::threadCpuMilliseconds();
    const double wait = bench::runnableWaitMilliseconds();
    const auto start = Clock::now();
    step();
    QCoreApplication::sendPostedEvents(grid.window(), QEvent::UpdateRequest);
    const double ms = msSince(start);
    if (processor) processor->push_back(bench::threadCpuMilliseconds() - cpu);
    if (waiting) waiting->push_back(bench::runnableWaitMilliseconds() - wait);
    return ms;
}

// Horizontal scrolling in 40 whole-pixel steps from the left edge to the
// right one and back, with 2 frozen columns, a third of the way down: every
// step as a repaint of the whole view, then as the view's own update.
void horizontal(csvui::CSVGridView& grid, const std::string& phase) {
    std::vector<double> repainted, repaintedProcessor, repaintedWait, repaintedFaults, own,
        ownProcessor, ownWait;
    // The repaints that began while the index was still building.
    std::vector<double> building, buildingProcessor, buildingWait, buildingFaults;
    const double y = grid.contentHeight() / 3;
    const double range = grid.contentWidth() - grid.viewport()->width();
    const double step = std::max(1.0, std::floor(range / 40));
    auto at = [&](int i) {
        const int k = i % 80;  // 0..39 out, 40..79 back
        return step * (k < 40 ? k + 1 : 79 - k);
    };
    grid.setFrozenLeadingColumns(2);
    grid.scrollTo({0, y});
    grid.viewport()->repaint();
    for (int i = 0; i < 200; ++i) {
        grid.scrollTo({at(i), y});
        const bool incomplete = !grid.rows().indexComplete();
        repainted.push_back(frame(grid, &repaintedProcessor, &repaintedWait, &repaintedFaults));
        if (incomplete) {
            building.push_back(repainted.back());
            buildingProcessor.push_back(repaintedProcessor.back());
            buildingWait.push_back(repaintedWait.back());
            buildingFaults.push_back(repaintedFaults.back());
        }
    }
    grid.scrollTo({0, y});
    QCoreApplication::sendPostedEvents(grid.window(), QEvent::UpdateRequest);
    for (int i = 0; i < 200; ++i)
        own.push_back(ownFrame(
            grid,
            [&] {
                grid.scrollTo({at(i), y});
            },
            &ownProcessor, &ownWait));
    grid.setFrozenLeadingColumns(0);
    grid.scrollTo({0, y});
    grid.viewport()->repaint();
    std::printf("%-52s %9.0f px by %.0f px\n", "  horizontal range / step", range, step);
    report("horizontal, 2 frozen columns, " + phase, repainted);
    report("  its main-thread processor time", repaintedProcessor);
    report("  its wait for a processor", repaintedWait);
    report("  its main-thread page faults (count)", repaintedFaults);
    if (!building.empty()) {
        report("  those begun before the index was complete", building);
        report("  their main-thread processor time", buildingProcessor);
        report("  their wait for a processor", buildingWait);
        report("  their main-thread page faults (count)", buildingFaults);
        // Neither running nor waiting for a processor: blocked.
        std::vector<double> asleep;
        for (size_t i = 0; i < building.size(); ++i)
            asleep.push_back(std::max(0.0, building[i] - buildingProcessor[i] - buildingWait[i]));
        if (!asleep.empty()) report("  their main-thread time asleep", asleep);
    }
    report("  the same, the view's own update", own);
    report("  its main-thread processor time", ownProcessor);
    report("  its wait for a processor", ownWait);
}

void scrolling(csvui::CSVGridView& grid, const std::string& phase) {
    // Shortest first: while the index builds, as much of it as can run
    // before the scan ends.
    horizontal(grid, phase);
    std::vector<double> paging, jumps;
    for (int i = 0; i < 20; ++i) {
        grid.scrollTo({0, grid.contentHeight() / 2 + i * 1000.0});
        jumps.push_back(frame(grid));
        grid.scrollTo({0, grid.contentHeight()});
        jumps.push_back(frame(grid));
    }
    grid.scrollTo({0, 0});
    for (int i = 0; i < 1000; ++i) {
        grid.verticalScrollBar()->triggerAction(QAbstractSlider::SliderPageStepAdd);
        paging.push_back(frame(grid));
    }
    report("jumps to the middle and last row, " + phase, jumps);
    report("paging 1,000 screens, " + phase + " (ms/frame)", paging);
}

// Notes whether the grid's viewport was asked to paint while it had rows
// laid out: the window's first expose then was the first frame with rows.
class RowsPaintWatch : public QObject {
public:
    bool painted = false;

    bool eventFilter(QObject* watched, QEvent* event) override {
        // The grid is known here from its viewport: the first expose may
        // come in the same turn as the grid.
        if (event->type() == QEvent::Paint && watched->isWidgetType()) {
            auto* grid =
                qobject_cast<csvui::CSVGridView*>(static_cast<QWidget*>(watched)->parentWidget());
            if (grid && watched == grid->viewport() && grid->rows().rowCount() > 0 &&
                grid->columnLayoutBuilt())
                painted = true;
        }
        return false;
    }
};

// Opens a small log in a window of its own, waits for that window's first
// frame and closes it: the process's first-window costs (backing store, font
// loads) are then paid before the CSV opens.
bool openFirstWindow(app::AppDelegate& delegate, const std::filesystem::path& folder) {
    const auto path = folder / "first.log";
    {
        std::ofstream out(path);
        for (int i = 0; i < 200; ++i)
            out << "2024-01-01 00:00:" << (i % 60) << " INFO [main] line " << i << "\n";
    }
    auto* controller = delegate.openDocument(path);
    if (!controller) return false;
    controller->window()->resize(1400, 900);
    QWidget* window = controller->window();
    bool painted = false;
    struct Watch : QObject {
        QWidget* window;
        bool* painted;
        Watch(QWidget* w, bool* p) : window(w), painted(p) {}
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Paint && watched->isWidgetType() &&
                static_cast<QWidget*>(watched)->window() == window)
                *painted = true;
            return false;
        }
    } watch(window, &painted);
    qApp->installEventFilter(&watch);
    const bool shown = bench::processEventsUntil([&] { return painted; }, 30);
    qApp->removeEventFilter(&watch);
    bench::processEventsFor(0.3);
    controller->closeWindow();
    bench::processEventsFor(0.3);
    return shown;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr
            << "usage: ui-csv-bench CSV [open|scan|arrows|building|keys|typed|jumps|horizontal] "
               "[--after-window] [--reading-ms N]\n";
        return 2;
    }
    const std::filesystem::path csvPath = std::filesystem::absolute(argv[1]);
    // "open" stops after the first frame, "scan" once the index is complete
    // (nothing scrolled meanwhile), "arrows" after the arrow keys while the
    // index builds, "building" after the scrolling while
    // the index builds (page faults per frame added), "keys" after the arrow keys on the
    // complete index, "typed" types 2,000 characters, "jumps" makes 400
    // jumps to rows not read before and "horizontal" scrolls sideways, all
    // on the complete index: short runs to profile one path.
    // "--after-window" opens and closes a small log's window first, so that
    // the open is timed without the process's first-window costs.
    // "--reading-ms N" shows the large-file chooser and answers it after N ms
    // of the event loop (a person reading it; bench::kReadingMilliseconds
    // unless given); the open is timed from the answer. With 0 the chooser is
    // answered at once, unseen, and the open is timed from the call.
    std::string only;
    bool afterWindow = false;
    int readingMs = bench::kReadingMilliseconds;
    for (int i = 2; i < argc; ++i) {
        if (std::string(argv[i]) == "--after-window")
            afterWindow = true;
        else if (std::string(argv[i]) == "--reading-ms" && i + 1 < argc)
            readingMs = std::max(0, std::atoi(argv[++i]));
        else
            only = argv[i];
    }
    const auto folder = bench::prepareToolEnvironment();
    ::setenv("TAVRIN_BENCH_SUITE", "1", 1);
    char name[] = "ui-csv-bench";
    bench::BenchApplication application(name);
    {
        app::AppDelegate delegate;
        bench::answerWithoutPanels(delegate);
        Clock::time_point answered;
        // The main thread's processor time, page faults and wait for a
        // processor at the start of the timed open.
        double startCpu = 0, startWait = 0;
        long startFaults = 0;
        auto markStart = [&] {
            startCpu = bench::threadCpuMilliseconds();
            startFaults = bench::threadMinorFaults();
            startWait = bench::runnableWaitMilliseconds();
        };
        if (readingMs > 0) {
            bench::answerChooserAfterReading(delegate, readingMs, [&](double) {
                markStart();
                answered = Clock::now();
            });
        }
        std::printf("%-52s %9d%s\n", "chooser answered after (ms)", readingMs,
                    readingMs == 0 ? " (at once, not shown)" : "");

        // The first frame with rows is the event-loop turn that painted the
        // grid with its rows laid out (the turn ends once the window is
        // flushed): the window's first expose, or the update that follows
        // the rows if they came after it.
        if (afterWindow && !openFirstWindow(delegate, folder)) return 1;
        RowsPaintWatch watch;
        qApp->installEventFilter(&watch);
        markStart();
        auto start = Clock::now();
        auto* controller = delegate.openDocument(csvPath);
        if (!controller) return 1;
        if (readingMs > 0) start = answered;
        const double opened = msSince(start);
        controller->window()->resize(1400, 900);
        csvui::CSVGridView* grid = nullptr;
        double shown = -1, rowsKnown = -1;
        bench::processEventsUntil(
            [&] {
                grid = controller->csvMode().grid();
                if (grid && grid->isVisible() && shown < 0) shown = msSince(start);
                if (grid && grid->isVisible() && grid->rows().rowCount() > 0 &&
                    grid->columnLayoutBuilt() && rowsKnown < 0)
                    rowsKnown = msSince(start);
                return watch.painted;
            },
            30);
        if (!grid || !watch.painted) return 1;
        qApp->removeEventFilter(&watch);
        const double firstFrame = msSince(start);
        const double firstCpu = bench::threadCpuMilliseconds() - startCpu;
        const long firstFaults = bench::threadMinorFaults() - startFaults;
        const double firstWait = bench::runnableWaitMilliseconds() - startWait;
        std::printf("%-52s %9.1f\n", "open to the first grid frame with rows (ms)", firstFrame);
        std::printf("%-52s %9.1f / %ld / %.1f\n", "  main thread: processor ms / faults / wait ms",
                    firstCpu, firstFaults, firstWait);
        std::printf("%-52s %9.1f / %.1f / %.1f\n",
                    "  document opened / grid shown / rows known (ms)", opened, shown, rowsKnown);
        if (only == "open") {
            controller->closeWindow();
            bench::processEventsFor(0.2);
            return 0;
        }

        // How much of the file the index had covered while the scrolling ran
        // (the figures below are "index building" only for that part).
        auto scanned = [&] {
            const auto& index = *controller->csvMode().index();
            return index.totalBytes() > 0 ? 100.0 * static_cast<double>(index.bytesScanned()) /
                                                static_cast<double>(index.totalBytes())
                                          : 0.0;
        };
        if (only == "scan") {
            bench::processEventsUntil([&] { return controller->csvMode().index()->isComplete(); },
                                      900);
            std::printf("%-52s %9.0f (rows %lld)\n", "index complete after the open (ms)",
                        msSince(start), static_cast<long long>(grid->rows().rowCount()));
            controller->closeWindow();
            bench::processEventsFor(0.2);
            return 0;
        }
        // Arrow keys while the record index builds: each key posted and
        // delivered by the event loop (the index's progress between keys as
        // it comes), timed to the end of the window's flush in which the
        // grid painted. Only keys whose frame came before the index was
        // complete count as "index building"; the "arrows" run opens the
        // file again (up to 8 times) until 300 such keys are timed.
        std::vector<double> buildingArrows;
        auto arrowKeys = [&] {
            grid->setFocus();
            grid->selection().goToCell(1, 1);
            bench::FlushProbe probe;
            probe.watchPainted(grid->viewport());
            std::vector<double> arrows, processor, waiting;
            const double scannedFirst = scanned();
            const bool incompleteFirst = !controller->csvMode().index()->isComplete();
            for (int i = 0; i < 300; ++i) {
                const bool building = !controller->csvMode().index()->isComplete();
                const double cpu = bench::threadCpuMilliseconds();
                const double wait = bench::runnableWaitMilliseconds();
                const double ms = bench::keyToFlushedFrame(probe, grid->window(),
                                                           i % 2 ? Qt::Key_Down : Qt::Key_Right);
                if (ms < 0) continue;
                arrows.push_back(ms);
                processor.push_back(bench::threadCpuMilliseconds() - cpu);
                waiting.push_back(bench::runnableWaitMilliseconds() - wait);
                if (building && !controller->csvMode().index()->isComplete())
                    buildingArrows.push_back(ms);
                else if (only == "arrows")
                    break;
            }
            report("arrow key to flushed frame", arrows);
            report("  its main-thread processor time (incl. other events)", processor);
            report("  its wait for a processor", waiting);
            std::printf("%-52s %6.0f%% / %.0f%% (%s at the first key)\n",
                        "  index scanned before / after the arrow keys", scannedFirst, scanned(),
                        incompleteFirst ? "building" : "COMPLETE");
        };
        if (only == "arrows") {
            for (int round = 0; round < 8 && buildingArrows.size() < 300; ++round) {
                if (round > 0) {
                    controller->closeWindow();
                    bench::processEventsFor(0.2);
                    controller = delegate.openDocument(csvPath);
                    if (!controller) return 1;
                    controller->window()->resize(1400, 900);
                    grid = nullptr;
                    bench::processEventsUntil(
                        [&] {
                            grid = controller->csvMode().grid();
                            return grid && grid->isVisible() && grid->rows().rowCount() > 0;
                        },
                        30);
                    if (!grid) return 1;
                }
                arrowKeys();
            }
            report("arrow keys whose frame came while the index built", buildingArrows);
            bench::printFrameRow(
                "CSV arrow key → flushed frame, index building, " + csvPath.filename().string(),
                buildingArrows, "p99<4");
            controller->closeWindow();
            bench::processEventsFor(0.2);
            return 0;
        }
        const double scannedBefore = scanned();
        if (only.empty() || only == "building") scrolling(*grid, "index building");
        std::printf("%-52s %6.0f%% / %.0f%%\n", "  index scanned before / after that scrolling",
                    scannedBefore, scanned());
        if (only == "building") {
            controller->closeWindow();
            bench::processEventsFor(0.2);
            return 0;
        }
        if (only.empty()) arrowKeys();
        const auto indexStart = Clock::now();
        bench::processEventsUntil([&] { return controller->csvMode().index()->isComplete(); }, 900);
        std::printf("%-52s %9.0f (rows %lld)\n", "index complete after the scrolling (ms)",
                    msSince(indexStart), static_cast<long long>(grid->rows().rowCount()));
        std::printf("%-52s %9.0f\n", "  index complete after the open (ms)", msSince(start));
        bench::processEventsFor(0.3);
        if (only.empty()) scrolling(*grid, "complete");
        if (only == "horizontal") {
            horizontal(*grid, "complete");
            controller->closeWindow();
            bench::processEventsFor(0.2);
            return 0;
        }

        if (only == "jumps") {
            // Jumps to rows never read before: every frame reads all its rows.
            std::vector<double> jumps;
            for (int i = 0; i < 400; ++i) {
                grid->scrollTo({0, grid->contentHeight() * (i + 1) / 401.0});
                jumps.push_back(frame(*grid));
            }
            report("jumps to rows not read before, complete", jumps);
            controller->closeWindow();
            bench::processEventsFor(0.2);
            return 0;
        }

        // Keys to painted frames.
        grid->setFocus();
        grid->selection().goToCell(grid->rows().rowCount() / 2, 1);
        if (only == "typed") {
            // Typed characters only, many of them: a run to profile.
            QCoreApplication::sendPostedEvents(grid->window(), QEvent::UpdateRequest);
            std::vector<double> opens, closes;
            for (int i = 0; i < 2000; ++i) {
                auto t = Clock::now();
                QTest::keyClick(grid, Qt::Key_X);
                QCoreApplication::sendPostedEvents(grid->window(), QEvent::UpdateRequest);
                opens.push_back(msSince(t));
                t = Clock::now();
                grid->endEditing(false);
                QCoreApplication::sendPostedEvents(grid->window(), QEvent::UpdateRequest);
                closes.push_back(msSince(t));
            }
            report("typed character (the view's own update)", opens);
            report("  editor closed (Escape, own update)", closes);
            controller->closeWindow();
            bench::processEventsFor(0.2);
            return 0;
        }
        // Keys posted and delivered by the event loop, timed to the end of
        // the window's flush in which the grid painted.
        std::vector<double> arrows, pageDowns, typed;
        {
            bench::FlushProbe probe;
            probe.watchPainted(grid->viewport());
            for (int i = 0; i < 300; ++i) {
                const double ms = bench::keyToFlushedFrame(probe, grid->window(),
                                                           i % 2 ? Qt::Key_Down : Qt::Key_Right);
                if (ms >= 0) arrows.push_back(ms);
            }
            grid->selection().goToCell(1, 1);
            bench::processEventsFor(0.05);
            for (int i = 0; i < 1000; ++i) {
                const double ms = bench::keyToFlushedFrame(probe, grid->window(), Qt::Key_PageDown);
                if (ms >= 0) pageDowns.push_back(ms);
            }
            grid->selection().goToCell(grid->rows().rowCount() / 2, 1);
            bench::processEventsFor(0.05);
        }
        bench::printFrameRow("CSV arrow key → flushed frame, " + csvPath.filename().string(),
                             arrows, "p99<4");
        bench::printFrameRow("CSV Page Down → flushed frame, " + csvPath.filename().string(),
                             pageDowns, "p99<8");
        for (int i = 0; i < 100; ++i) {
            const auto t = Clock::now();
            QTest::keyClick(grid, Qt::Key_X);
            grid->viewport()->repaint();
            typed.push_back(msSince(t));
            grid->endEditing(false);
        }
        // The same keys painted as the application paints them: the part of
        // the view the key changed (its two rows, or everything when the
        // view scrolls), delivered by the window's own update request.
        std::vector<double> ownUpdate;
        grid->selection().goToCell(grid->rows().rowCount() / 2, 1);
        QCoreApplication::sendPostedEvents(grid->window(), QEvent::UpdateRequest);
        for (int i = 0; i < 300; ++i) {
            const auto t = Clock::now();
            QTest::keyClick(grid, i % 2 ? Qt::Key_Down : Qt::Key_Right);
            QCoreApplication::sendPostedEvents(grid->window(), QEvent::UpdateRequest);
            ownUpdate.push_back(msSince(t));
        }
        // Down keys on the last row in view: every key scrolls the view by
        // a row (the moved pixels are kept, the uncovered row is painted).
        std::vector<double> scrolling;
        for (int i = 0; i < 40; ++i) QTest::keyClick(grid, Qt::Key_Down);
        QCoreApplication::sendPostedEvents(grid->window(), QEvent::UpdateRequest);
        for (int i = 0; i < 300; ++i) {
            const double before = grid->visibleRect().y();
            const auto t = Clock::now();
            QTest::keyClick(grid, Qt::Key_Down);
            QCoreApplication::sendPostedEvents(grid->window(), QEvent::UpdateRequest);
            const double ms = msSince(t);
            if (grid->visibleRect().y() != before) scrolling.push_back(ms);
        }
        // A typed character opens the editor on the selected cell, painted
        // as the application paints it; Escape closes it between keys.
        std::vector<double> typedOwn;
        for (int i = 0; i < 100; ++i) {
            const auto t = Clock::now();
            QTest::keyClick(grid, Qt::Key_X);
            QCoreApplication::sendPostedEvents(grid->window(), QEvent::UpdateRequest);
            typedOwn.push_back(msSince(t));
            grid->endEditing(false);
            QCoreApplication::sendPostedEvents(grid->window(), QEvent::UpdateRequest);
        }
        report("arrow key to flushed frame", arrows);
        report("Page Down to flushed frame", pageDowns);
        report("arrow key to painted frame (the view's own update)", ownUpdate);
        report("scrolling arrow key (the view's own update)", scrolling);
        report("typed character to painted frame (editor opens)", typed);
        report("typed character (the view's own update)", typedOwn);
        if (only == "keys") {
            controller->closeWindow();
            bench::processEventsFor(0.2);
            return 0;
        }

        // Fill-handle drag over 1,000 × 13 cells.
        const int64_t top = grid->rows().rowCount() / 3;
        grid->selection().goToCell(top, 0);
        grid->selection().setSelectedCellRange(csvui::CellRect{{top, top}, {0, 12}});
        const QRectF handle = *grid->fillHandleRect();
        grid->mouse().pressGesture(handle.center(), false, false);
        std::vector<double> drag;
        for (int i = 1; i <= 100; ++i) {
            const double y = handle.center().y() + grid->rowHeight() * 10 * i;
            grid->scrollTo({0, y - grid->viewport()->height() / 2.0});
            const auto t = Clock::now();
            grid->mouse().dragGesture({handle.center().x(), y});
            grid->viewport()->repaint();
            drag.push_back(msSince(t));
        }
        grid->mouse().cancelDrag();
        report("fill-handle drag frames (1,000 x 13)", drag);

        // A whole column selected while the statistics run.
        // The text of the drag's selection stays until the column's arrives.
        // The column is selected as a header click selects it; the drag's
        // range is cleared first (a header click keeps a cell range).
        const std::string before = controller->csvMode().statisticsText();
        grid->selection().clearSelection();
        grid->selection().setSelectedColumn(2);
        grid->selection().setSelectedColumnRange(csvui::ClosedRange{2, 2});
        const auto statsStart = Clock::now();
        std::vector<double> statsFrames, statsTurns;
        auto pending = [&] {
            const std::string text = controller->csvMode().statisticsText();
            return text.empty() || text == before;
        };
        while (pending() && msSince(statsStart) < 20000) {
            const auto turn = Clock::now();
            QApplication::processEvents(QEventLoop::AllEvents, 5);
            statsTurns.push_back(msSince(turn));
            statsFrames.push_back(frame(*grid));
        }
        std::printf("%-52s %9.0f  (%s)\n", "column statistics shown (ms)", msSince(statsStart),
                    controller->csvMode().statisticsText().c_str());
        report("frames while the statistics run", statsFrames);
        report("main-loop turns while the statistics run", statsTurns);
        std::printf(
            "%-52s %9.1f\n", "  longest turn (ms)",
            statsTurns.empty() ? 0.0 : *std::max_element(statsTurns.begin(), statsTurns.end()));

        // Column copy and Fill Down planning over 200,000 rows.
        std::string copied;
        grid->clipboard().setPresenter(std::make_shared<CopiedText>(copied));
        grid->selection().setSelectedColumn(1);
        auto t = Clock::now();
        grid->clipboard().copy();
        std::printf("%-52s %9.0f  (%zu bytes)\n", "column copy, 200,000 rows (ms)", msSince(t),
                    copied.size());
        t = Clock::now();
        const auto outcome =
            grid->clipboard().planFill({1, 1}, {1, 1}, {1, 200'000}, {1, 1},
                                       csv::FillDirection::down, csv::FillMode::copy(), false);
        std::printf("%-52s %9.0f  (%zu edits)\n", "Fill Down planning, 200,000 rows (ms)",
                    msSince(t), outcome ? outcome->edits.size() : size_t{0});

        // Aligned undo and redo near the top: a cell of row 5 takes a longer
        // text (every later row start moves), then the step is undone and
        // redone; each is timed until the index matches the document again.
        auto& mode = controller->csvMode();
        const auto& document = *controller->tavrinDocument();
        auto indexed = [&] {
            return mode.indexUpkeep().builtVersion() == document.contentVersion();
        };
        t = Clock::now();
        mode.cellCommits().commit(5, 1, "1234567890123");
        bench::processEventsUntil(indexed, 120);
        std::printf("%-52s %9.0f\n", "cell commit in row 5, index patched (ms)", msSince(t));
        for (const bool redo : {false, true}) {
            t = Clock::now();
            grid->host().undoRedo(redo);
            const double call = msSince(t);
            bench::processEventsUntil(indexed, 120);
            std::printf("%-52s %9.0f  (%.0f in the call%s)\n",
                        redo ? "aligned redo near the top (ms)" : "aligned undo near the top (ms)",
                        msSince(t), call, indexed() ? "" : ", index not current");
        }
        std::printf("%-52s %9ld\n", "resident (KB)", statusKilobytes());
        controller->closeWindow();
        bench::processEventsFor(0.2);
    }
    return 0;
}
