// ui-csvedit-bench CSV [EDITS]
//
// Cell edits written back into a large table, offscreen, through the
// application's window: the record index built, then EDITS single-cell
// fills (default 300) at rows spread over the table, each timed from the
// grid's hook to the return of the window's callback (plan, many-site edit,
// the index patched in place); then a typed character to the painted frame.
// Also the row-start patch alone and resident memory. Times in milliseconds.

#include <QApplication>
#include <QTest>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "csvcommands/GridEdits.h"
#include "csvui/CSVGridView.h"
#include "document/TavrinDocument.h"
#include "ui/UiBenchSupport.h"
#include "window/EditorWindowController.h"
#include "window/csv/CSVWindowMode.h"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;
using tavrin::bench::msSince;
using tavrin::bench::percentile;

void report(const std::string& name, const std::vector<double>& values) {
    std::printf("%-56s median %8.2f  p99 %8.2f  max %8.2f  (n=%zu)\n", name.c_str(),
                percentile(values, 0.5), percentile(values, 0.99), percentile(values, 1.0),
                values.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: ui-csvedit-bench CSV [EDITS]\n";
        return 2;
    }
    const std::filesystem::path csvPath = std::filesystem::absolute(argv[1]);
    const int edits = argc > 2 ? std::max(1, std::atoi(argv[2])) : 300;
    bench::prepareToolEnvironment();
    ::setenv("TAVRIN_BENCH_SUITE", "1", 1);
    char name[] = "ui-csvedit-bench";
    bench::BenchApplication application(name);
    {
        app::AppDelegate delegate;
        bench::answerWithoutPanels(delegate);
        auto* controller = delegate.openDocument(csvPath);
        if (!controller) return 1;
        controller->window()->resize(1400, 900);
        auto& mode = controller->csvMode();
        const auto start = Clock::now();
        bench::processEventsUntil(
            [&] {
                return mode.grid() && mode.index() && mode.index()->isComplete() &&
                       controller->csvIndexIsCurrent(true);
            },
            900);
        auto* grid = mode.grid();
        if (!grid || !controller->csvIndexIsCurrent(true)) {
            std::cerr << "the record index did not complete\n";
            return 1;
        }
        const int64_t rows = mode.index()->rowCount();
        std::printf("%-56s %9.0f (rows %lld)\n", "record index complete (ms)", msSince(start),
                    static_cast<long long>(rows));
        bench::processEventsFor(0.3);

        // The row-start pass alone, as a patch makes it (one changed row in
        // the middle): over the whole table, and over the rows after it.
        {
            std::vector<double> dense, sparse;
            for (int i = 0; i < 20; ++i) {
                const int64_t delta = i % 2 ? -1 : 1;
                std::map<int64_t, int64_t> deltas{{rows / 2, delta}};
                auto t = Clock::now();
                mode.index()->applyRowByteDeltas(csvcommands::rowDeltaSlots(deltas, rows), nullptr,
                                                 0);
                dense.push_back(msSince(t));
                t = Clock::now();
                mode.index()->applySparseRowByteDeltas({{rows / 2, -delta}});
                sparse.push_back(msSince(t));
            }
            report("row-start patch alone, whole-table deltas", dense);
            report("row-start patch alone, changed rows only", sparse);
        }

        std::vector<double> writeBacks, rebuilds;
        int64_t patched = 0;
        for (int i = 0; i < edits; ++i) {
            const int64_t row = 1 + (static_cast<int64_t>(i) * 7919 * 1009) % (rows - 1);
            const std::string value = "edited " + std::to_string(i) + (i % 2 ? ", long" : "");
            const auto index = mode.index();
            const auto t = Clock::now();
            grid->host().setCells({{row, 1, value}}, "Fill");
            writeBacks.push_back(msSince(t));
            if (mode.index() == index && controller->csvIndexIsCurrent(true)) {
                ++patched;
                continue;
            }
            // A record that breaks the quoting rules is read again by a
            // rebuild (after the debounce); the next edit waits for it.
            const auto r = Clock::now();
            bench::processEventsUntil([&] { return controller->csvIndexIsCurrent(true); }, 300);
            rebuilds.push_back(msSince(r));
        }
        report("cell edit: hook to index patched", writeBacks);
        std::printf("%-56s %lld of %d (malformed rows in the table: %lld)\n",
                    "edits patched in place (others rebuilt)", static_cast<long long>(patched),
                    edits, static_cast<long long>(mode.index()->stats().malformedRowCount));
        if (!rebuilds.empty()) report("  debounce and rebuild after an unpatched edit", rebuilds);

        grid->setFocus();
        grid->selection().goToCell(rows / 2, 1);
        std::vector<double> typed;
        for (int i = 0; i < 100; ++i) {
            const auto t = Clock::now();
            QTest::keyClick(grid, Qt::Key_X);
            grid->viewport()->repaint();
            typed.push_back(msSince(t));
            grid->endEditing(false);
        }
        report("typed character to painted frame, after the edits", typed);
        std::printf("%-56s %9ld\n", "resident memory (KB)", bench::statusKilobytes());
        std::printf("%-56s %9lld\n", "undo steps",
                    static_cast<long long>(
                        controller->tavrinDocument()->history().store().undoStack.size()));
    }
    return 0;
}
