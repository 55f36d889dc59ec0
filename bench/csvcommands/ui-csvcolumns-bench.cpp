// ui-csvcolumns-bench CSV [COLUMN]
//
// Insert Column and Delete Column of the CSV menu on a large clean table,
// offscreen, through the application's open road: the record index is
// built, a cell of COLUMN (default 2) selected, then each command runs as
// an aligned edit (one small edit per row, the index patched). For each:
// the time from the action to its message, grid frames while the plan is
// built, peak and current resident memory, the document's piece count,
// whether the undo step was kept, and typed characters to the painted
// frame afterwards; then the command's undo and redo: the turn that starts
// it (or replays it whole, for a small table), the time until the text is
// replayed and the frames until the record index is current again.
// Before the commands: the main thread's share of starting a walk over the
// table (a sort, dedupe, filter or rewrite takes a frozen view of the
// index), the view's first read on a worker (its copy of the rows), and a
// whole copy of the rows in one hold of the lock for comparison.
// Times in milliseconds.

#include <QApplication>
#include <QTest>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "UiBenchSupport.h"
#include "app/AppDelegate.h"
#include "app/Application.h"
#include "csvui/CSVGridView.h"
#include "document/TavrinDocument.h"
#include "window/EditorWindowController.h"
#include "window/StatusBarView.h"
#include "window/csv/CSVColumnEdits.h"
#include "window/csv/CSVWindowMode.h"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;
using tavrin::bench::msSince;
using tavrin::bench::percentile;
using tavrin::bench::statusKilobytes;

void report(const std::string& name, const std::vector<double>& values) {
    std::printf("%-52s median %8.2f  p99 %8.2f  max %8.2f  (n=%zu)\n", name.c_str(),
                percentile(values, 0.5), percentile(values, 0.99), percentile(values, 1.0),
                values.size());
}

long peakKilobytes() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double frame(csvui::CSVGridView& grid) {
    const auto start = Clock::now();
    grid.viewport()->repaint();
    return msSince(start);
}

void typedKeys(csvui::CSVGridView& grid) {
    grid.setFocus();
    grid.selection().goToCell(grid.rows().rowCount() / 2, 1);
    std::vector<double> typed;
    for (int i = 0; i < 100; ++i) {
        const auto t = Clock::now();
        QTest::keyClick(&grid, Qt::Key_X);
        grid.viewport()->repaint();
        typed.push_back(msSince(t));
        grid.endEditing(false);
    }
    report("  typed character to painted frame afterwards", typed);
}

// The three longest of `values`, each with when it began (ms since the start).
void reportLongest(const std::string& name, const std::vector<double>& values,
                   const std::vector<double>& at) {
    std::vector<size_t> order(values.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    const size_t n = std::min<size_t>(3, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<ptrdiff_t>(n), order.end(),
                      [&](size_t a, size_t b) { return values[a] > values[b]; });
    std::printf("  %-50s", name.c_str());
    for (size_t k = 0; k < n; ++k) std::printf(" %.1f (at %.0f)", values[order[k]], at[order[k]]);
    std::printf("\n");
}

void replay(window::EditorWindowController& controller, bool undo, const std::string& title) {
    auto* grid = controller.csvMode().grid();
    const auto start = Clock::now();
    controller.routeUndoRedo(undo);
    const double turn = msSince(start);
    auto& mode = controller.csvMode();
    std::vector<double> frames, turns, at;
    double replayed = mode.columnEdits().isReplayRunning() ? 0 : turn;
    // A large replay is prepared on a worker: until it is committed the
    // index is current for the document as it was.
    while ((mode.columnEdits().isReplayRunning() || !controller.csvIndexIsCurrent(true)) &&
           msSince(start) < 1'800'000) {
        at.push_back(msSince(start));
        const auto t = Clock::now();
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        turns.push_back(msSince(t));
        frames.push_back(frame(*grid));
        if (replayed == 0 && !mode.columnEdits().isReplayRunning()) replayed = msSince(start);
    }
    const std::string name = std::string(undo ? "  undo " : "  redo ") + title;
    std::printf("%s\n", name.c_str());
    std::printf("    %-48s %9.1f\n", "turn that starts or replays it (ms)", turn);
    std::printf("    %-48s %9.0f\n", "to the text replayed (ms)", replayed);
    std::printf("    %-48s %9.0f\n", "to the record index current (ms)", msSince(start));
    std::printf("    message: %s\n", controller.statusBar()->labelText().c_str());
    std::printf("    %-48s %9lld\n", "piece count",
                static_cast<long long>(controller.tavrinDocument()->makeDiagnostics().pieceCount));
    report("    grid frames after it", frames);
    report("    main-loop turns after it", turns);
    reportLongest("  longest frames (at ms)", frames, at);
    reportLongest("  longest turns (at ms)", turns, at);
}

void frozenViews(const csv::CSVRecordIndex& index) {
    std::vector<double> taken, firstRead, wholeCopy;
    for (int i = 0; i < 10; ++i) {
        auto start = Clock::now();
        auto view = index.frozenView();
        taken.push_back(msSince(start));
        std::thread reader([&] {
            const auto t = Clock::now();
            (void)view->rowCount();
            firstRead.push_back(msSince(t));
        });
        reader.join();
        start = Clock::now();
        const auto copy = index.copyRowsInSlices(true, SIZE_MAX, {});
        wholeCopy.push_back(msSince(start));
    }
    report("frozen view taken (main thread)", taken);
    report("  its first read on a worker (the rows copied)", firstRead);
    report("  the rows copied in one hold, for comparison", wholeCopy);
}

void run(window::EditorWindowController& controller, const std::string& action,
         const std::string& title, int64_t column) {
    auto& mode = controller.csvMode();
    auto* grid = mode.grid();
    grid->selection().setSelectedCell(csvui::GridCell{1, column});
    const auto start = Clock::now();
    mode.columnEdits().perform(action);
    std::vector<double> frames, turns, at;
    const std::string prefix = title + ":";
    auto message = [&] { return controller.statusBar()->labelText(); };
    while (message().rfind(prefix, 0) != 0 && message().find("cancelled") == std::string::npos &&
           msSince(start) < 1'800'000) {
        at.push_back(msSince(start));
        const auto turn = Clock::now();
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        turns.push_back(msSince(turn));
        frames.push_back(frame(*grid));
    }
    const double elapsed = msSince(start);
    const auto diagnostics = controller.tavrinDocument()->makeDiagnostics();
    std::printf("%s\n", title.c_str());
    std::printf("  %-50s %9.0f\n", "action to message (ms)", elapsed);
    std::printf("  message: %s\n", message().c_str());
    std::printf("  %-50s %9lld\n", "piece count", static_cast<long long>(diagnostics.pieceCount));
    std::printf("  %-50s %9s\n", "undo kept",
                message().find("Ctrl+Z restores") != std::string::npos ? "yes" : "no");
    std::printf("  %-50s %9lld\n", "undo memory (bytes)",
                static_cast<long long>(diagnostics.undoMemoryBytes));
    std::printf("  %-50s %9ld / %ld\n", "resident MB now / peak so far", statusKilobytes() / 1024,
                peakKilobytes() / 1024);
    std::printf("  %-50s %9s\n", "index current after the edit",
                controller.csvIndexIsCurrent(true) ? "yes" : "no");
    report("  grid frames while it ran", frames);
    // The longest turn is the apply on the main thread (the edit, the index
    // patch and the grid's new layout).
    report("  main-loop turns while it ran", turns);
    reportLongest("longest frames (at ms)", frames, at);
    reportLongest("longest turns (at ms)", turns, at);
    typedKeys(*grid);
    replay(controller, true, title);
    replay(controller, false, title);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: ui-csvcolumns-bench CSV [COLUMN]\n";
        return 2;
    }
    const std::filesystem::path csvPath = std::filesystem::absolute(argv[1]);
    const int64_t column = argc > 2 ? std::stoll(argv[2]) : 2;
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    bench::prepareToolEnvironment();
    ::setenv("TAVRIN_BENCH_SUITE", "1", 1);
    char name[] = "ui-csvcolumns-bench";
    bench::BenchApplication application(name);
    {
        app::AppDelegate delegate;
        bench::answerWithoutPanels(delegate);
        auto* controller = delegate.openDocument(csvPath);
        if (!controller) return 1;
        controller->window()->resize(1400, 900);
        const auto indexStart = Clock::now();
        bench::processEventsUntil(
            [&] {
                const auto& mode = controller->csvMode();
                return mode.grid() && mode.index() && mode.index()->isComplete() &&
                       controller->csvIndexIsCurrent(true);
            },
            1800);
        if (!controller->csvIndexIsCurrent(true)) {
            std::cerr << "the record index did not complete\n";
            return 1;
        }
        bench::processEventsFor(0.3);
        std::printf("%-54s %9.0f (rows %lld)\n", "record index complete (ms)", msSince(indexStart),
                    static_cast<long long>(controller->csvMode().index()->rowCount()));
        std::printf("%-54s %9ld\n", "resident MB before", statusKilobytes() / 1024);
        frozenViews(*controller->csvMode().index());
        run(*controller, "csvInsertColumn:", "Insert Column", column);
        run(*controller, "csvDeleteColumn:", "Delete Column", column + 1);
    }
    return 0;
}
