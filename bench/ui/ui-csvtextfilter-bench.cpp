// ui-csvtextfilter-bench CSV QUERY...
//
// The text filter driving the CSV grid's rows on a large CSV file, offscreen,
// through the application's open road (the large-file chooser answered
// "Whole-File"), with the record index complete. For each query typed into
// the filter bar:
//   - the filter's own time (last key to its projection);
//   - the filter's completion to the grid's first frame with the filtered
//     rows (the conversion of visible lines to records and the repaint);
//   - the longest main-loop turn while the conversion ran;
//   - what the conversion alone costs when run on the main thread;
//   - the filter cleared to the first frame showing every record.
// Times in milliseconds.

#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "UiBenchSupport.h"
#include "app/AppDelegate.h"
#include "app/Application.h"
#include "app/QtMainLoop.h"
#include "csvui/CSVGridView.h"
#include "document/TavrinDocument.h"
#include "findui/FilterBarView.h"
#include "findui/FilterController.h"
#include "render/ui/ViewportRenderer.h"
#include "search/FilterProjection.h"
#include "window/EditorWindowController.h"
#include "window/WindowFilter.h"
#include "window/WindowPane.h"
#include "window/csv/CSVRowFilters.h"
#include "window/csv/CSVWindowMode.h"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;
using tavrin::bench::msSince;

double frame(csvui::CSVGridView& grid) {
    const auto start = Clock::now();
    grid.viewport()->repaint();
    return msSince(start);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: ui-csvtextfilter-bench CSV QUERY...\n";
        return 2;
    }
    const std::filesystem::path csvPath = std::filesystem::absolute(argv[1]);
    bench::prepareToolEnvironment();
    ::setenv("TAVRIN_BENCH_SUITE", "1", 1);
    char name[] = "ui-csvtextfilter-bench";
    bench::BenchApplication application(name);
    {
        app::AppDelegate delegate;
        bench::answerWithoutPanels(delegate);
        auto* controller = delegate.openDocument(csvPath);
        if (!controller) return 1;
        controller->window()->resize(1400, 900);
        auto& mode = controller->csvMode();
        const auto indexStart = Clock::now();
        const bool ready = bench::processEventsUntil(
            [&] {
                return mode.grid() && mode.index() && mode.index()->isComplete() &&
                       controller->tavrinDocument()->snapshot().lines().isComplete;
            },
            900);
        if (!ready) return 1;
        auto& grid = *mode.grid();
        std::printf("%-56s %9.0f (records %lld)\n", "record and line index complete (ms)",
                    msSince(indexStart), static_cast<long long>(mode.index()->rowCount()));
        bench::processEventsFor(0.3);

        auto& filter = controller->filter();
        auto& filterController = filter.controller();
        // The filter's completion: the moment its projection is installed.
        std::optional<Clock::time_point> completed;
        const auto completion = filterController.onStateChanged.add([&] {
            if (!completed && filterController.projection && !filterController.isFiltering)
                completed = Clock::now();
        });
        filter.showFilterBar();
        for (int q = 2; q < argc; ++q) {
            const std::string query = argv[q];
            completed.reset();
            filter.bar()->queryField()->clear();
            bench::processEventsFor(0.3);
            completed.reset();
            const auto typed = Clock::now();
            QTest::keyClicks(filter.bar()->queryField(), QString::fromStdString(query));
            double longestTurn = 0;
            const bool shown = bench::processEventsUntil(
                [&] {
                    return completed && !mode.rowFilters().isConvertingTextFilterRows() &&
                           grid.rows().visibleRows();
                },
                600);
            if (!shown || !completed) {
                std::cerr << "no filtered rows for " << query << "\n";
                return 1;
            }
            // The turns after the filter's completion, measured again on a
            // second pass below; the figure here is completion to frame.
            frame(grid);
            const double toFrame = msSince(*completed);
            const double filterTime =
                std::chrono::duration<double, std::milli>(*completed - typed).count();
            const auto projection = controller->editorView().renderer().filterProjection;
            const int64_t visibleLines = projection ? projection->visibleLineCount() : 0;
            const int64_t lines = controller->tavrinDocument()->snapshot().lines().lineCount();
            const int64_t rows = static_cast<int64_t>(grid.rows().visibleRows()->size());

            // The conversion again, with the main loop's turns timed.
            mode.rowFilters().recordsChangedUnderTextFilter();
            const auto again = Clock::now();
            while (mode.rowFilters().isConvertingTextFilterRows() && msSince(again) < 600'000) {
                const auto turn = Clock::now();
                QApplication::processEvents(QEventLoop::AllEvents, 5);
                longestTurn = std::max(longestTurn, msSince(turn));
            }
            const double reconverted = msSince(again);
            // What the conversion costs on the main thread.
            const auto inlineStart = Clock::now();
            const auto inlineRows =
                projection ? mode.rowFilters().rowsForVisibleLines(*projection) : std::nullopt;
            const double inlineTime = msSince(inlineStart);

            std::printf(
                "query \"%s\": %lld of %lld lines (%.1f%%), %lld grid rows\n", query.c_str(),
                static_cast<long long>(visibleLines), static_cast<long long>(lines),
                lines ? 100.0 * static_cast<double>(visibleLines) / static_cast<double>(lines)
                      : 0.0,
                static_cast<long long>(rows));
            std::printf("  %-54s %9.0f\n", "last key to the filter's completion (ms)", filterTime);
            std::printf("  %-54s %9.1f\n", "completion to the first frame with the rows (ms)",
                        toFrame);
            std::printf("  %-54s %9.1f\n", "conversion off the main thread, again (ms)",
                        reconverted);
            std::printf("  %-54s %9.2f\n", "longest main-loop turn meanwhile (ms)", longestTurn);
            std::printf("  %-54s %9.1f  (%zu rows)\n",
                        "the same conversion on the main thread (ms)", inlineTime,
                        inlineRows ? inlineRows->size() : size_t{0});

            const auto clearStart = Clock::now();
            filter.clearFilter();
            bench::processEventsUntil([&] { return !grid.rows().visibleRows(); }, 60);
            frame(grid);
            std::printf("  %-54s %9.1f\n", "filter cleared to the frame with every record (ms)",
                        msSince(clearStart));
        }
        std::printf("%-56s %9ld\n", "resident (KB)", bench::statusKilobytes());
        controller->closeWindow();
        bench::processEventsFor(0.2);
    }
    return 0;
}
