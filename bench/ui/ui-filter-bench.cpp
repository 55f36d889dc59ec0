// ui-filter-bench LOG [--edits-only] [--rounds N]
//
// The filter bar's figures on a large log, offscreen, in an editor window:
//   - last key typed into the filter field to the first painted filtered
//     frame for "ERROR" (with the 0.2 s typing pause), Return to the same
//     filter run at once, and for the gate
//     "Warn and above" alone (run at once, as Return does), beside
//     `grep -c -F ERROR LOG`;
//   - frames painted and keys typed into the filter field while a run goes on;
//     Page Down in the pane while a run goes on, each key to the window's
//     flushed frame;
//   - a typed key and Return on a visible line under the filter (each with a
//     forced repaint of the view; the key, Return and the Backspace joining
//     the lines again also with the repaint they ask for, and Return and
//     Backspace with the loop turn after them and the rows painted),
//     and the splice of the visibility bits alone;
//   - prepareExport() refreshing a stale filter, visibleLineRuns();
//   - resident memory with a projection installed;
//   - the own repaints of the key, Return and Backspace also split into the
//     key's handling (the edit and what it notifies) and the paint after it,
//     and in processor time of the main thread (under load);
//   - LOG opened as a 20 MiB slice with Entire File on: the scan's time beside
//     grep's (with and without -i).
// Times in milliseconds.

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPointer>
#include <QTest>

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
#include "app/OpenPipeline.h"
#include "app/QtMainLoop.h"
#include "document/TavrinDocument.h"
#include "render/ui/TextPane.h"
#include "render/ui/ViewportRenderer.h"
#include "window/EditorWindowController.h"
#include "window/WindowFilter.h"
#include "window/WindowPane.h"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;

using tavrin::bench::msSince;
using tavrin::bench::percentile;
using tavrin::bench::statusKilobytes;
using tavrin::bench::threadCpuMilliseconds;
using tavrin::bench::timeCommand;

void report(const std::string& name, const std::vector<double>& values) {
    std::printf("%-52s median %9.2f  p99 %9.2f  worst %9.2f  (n=%zu)\n", name.c_str(),
                percentile(values, 0.5), percentile(values, 0.99), percentile(values, 1.0),
                values.size());
}

void reportOne(const std::string& name, double value) {
    std::printf("%-52s %9.2f\n", name.c_str(), value);
}

render::TextPane* paneOf(window::EditorWindowController& controller) {
    return qobject_cast<render::TextPane*>(controller.editorView().widget());
}

// The height and the area of the regions a widget paints (the sums over its
// paints).
class PaintedRows : public QObject {
public:
    explicit PaintedRows(QWidget* widget) : widget_(widget) { widget_->installEventFilter(this); }
    // The window may have gone first (closed before the end of the scope).
    ~PaintedRows() override {
        if (widget_) widget_->removeEventFilter(this);
    }
    double height = 0;
    double area = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            for (const QRect& rect : static_cast<QPaintEvent*>(event)->region()) {
                height += rect.height();
                area += static_cast<double>(rect.width()) * rect.height();
            }
        }
        return false;
    }

private:
    QPointer<QWidget> widget_;
};

// Paints the pane now and returns the time it took.
double paintNow(render::TextPane* pane) {
    const auto start = Clock::now();
    pane->viewport()->repaint();
    return msSince(start);
}

// Waits for the run in flight to apply, painting a frame (and typing a key
// that changes nothing) every few milliseconds meanwhile.
// A turn is one pass of the loop: the events handled since the last paint,
// then the paint — what the main thread owes a frame.
double waitForOutcome(window::EditorWindowController& w, std::vector<double>* frames,
                      std::vector<double>* keys, std::vector<double>* turns = nullptr) {
    auto& controller = w.filter().controller();
    auto* pane = paneOf(w);
    const auto start = Clock::now();
    auto turnStart = start;
    bench::processEventsUntil(
        [&] {
            if (frames) frames->push_back(paintNow(pane));
            if (turns) turns->push_back(msSince(turnStart));
            if (keys) {
                // Home moves the field's cursor: an event without an edit.
                const auto keyStart = Clock::now();
                QTest::keyClick(w.filter().bar()->queryField(), Qt::Key_Home);
                keys->push_back(msSince(keyStart));
            }
            turnStart = Clock::now();
            return !controller.isFiltering && !controller.hasPendingDebounce();
        },
        600);
    paintNow(pane);
    return msSince(start);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::string(argv[1]).starts_with("--")) {
        std::cerr << "usage: ui-filter-bench LOG [--edits-only] [--rounds N]\n"
                     "  --edits-only  only the filter \"ERROR\" and the edits under it\n"
                     "  --rounds N    N times the keys timed with their own repaint (for "
                     "profiling)\n";
        return 2;
    }
    const std::filesystem::path log = std::filesystem::absolute(argv[1]);
    // Only the filter "ERROR" and the edits under it (for profiling the keys).
    bool editsOnly = false;
    int rounds = 1;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--edits-only") {
            editsOnly = true;
        } else if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::cerr << "unknown argument " << arg << "\n";
            return 2;
        }
    }
    bench::prepareToolEnvironment();
    bench::BenchApplication application(argv[0]);
    {
        app::AppDelegate delegate;
        uint64_t sliceBytes = 0;
        delegate.opening().runLargeFileChooser = [&](const std::filesystem::path&, uint64_t) {
            return std::optional(sliceBytes == 0
                                     ? document::LargeFileOpenMode::wholeFileVirtual()
                                     : document::LargeFileOpenMode::windowedSlice(0, sliceBytes));
        };
        delegate.runAlert = [](const app::AppDelegate::AlertText& alert) {
            std::cerr << alert.message << "\n" << alert.informative << "\n";
            return 0;
        };

        const double grepMs =
            editsOnly ? 0.0
                      : timeCommand("grep -c -F ERROR '" + log.string() + "' | cat > /dev/null");
        reportOne("grep -c -F ERROR (ms)", grepMs);

        auto* w = delegate.openDocument(log);
        if (!w) return 1;
        w->window()->resize(1200, 800);
        auto document = w->tavrinDocument();
        bench::processEventsUntil([&] { return document->snapshot().lines().isComplete; }, 600);
        const int64_t lines = document->snapshot().lines().lineCount();
        std::printf("lines %lld\n", static_cast<long long>(lines));
        auto& filter = w->filter();
        auto& controller = filter.controller();
        filter.showFilterBar();
        QLineEdit* field = filter.bar()->queryField();

        // "ERROR" typed: the last key to the painted filtered frame.
        std::vector<double> frames, keys, turns;
        QTest::keyClicks(field, "ERRO");
        const auto lastKey = Clock::now();
        QTest::keyClick(field, Qt::Key_R);
        waitForOutcome(*w, &frames, &keys, &turns);
        reportOne("last key to filtered frame, \"ERROR\" (ms)", msSince(lastKey));
        std::printf("  visible %lld of %lld\n",
                    static_cast<long long>(controller.projection->visibleLineCount()),
                    static_cast<long long>(lines));
        report("frame during the run (ms)", frames);
        report("loop turn during the run: events + paint (ms)", turns);
        report("key in the filter field during the run (ms)", keys);

        // Return in the field: the same filter run at once (no typing pause),
        // the window's figure beside the engine's own run of "ERROR"
        // (filter-bench).
        {
            std::vector<double> returns;
            for (int i = 0; i < 3; ++i) {
                const auto returnStart = Clock::now();
                QTest::keyClick(field, Qt::Key_Return);
                waitForOutcome(*w, nullptr, nullptr);
                returns.push_back(msSince(returnStart));
            }
            report("Return, \"ERROR\" run at once, to filtered frame (ms)", returns);
        }

        // Page Down in the pane while a run goes on, as a user pages: each
        // key posted, delivered by the event loop and timed to the window's
        // flushed frame; only frames that ended during the run count.
        if (!editsOnly) {
            field->clear();
            waitForOutcome(*w, nullptr, nullptr);
            auto* pane = paneOf(*w);
            bench::FlushProbe probe;
            probe.watchPainted(pane->viewport());
            QTest::keyClicks(field, "ERROR");
            pane->setFocus();
            bench::processEventsUntil([&] { return controller.isFiltering; }, 10);
            std::vector<double> paging;
            bool running = true;
            while (running) {
                const double ms = bench::keyToFlushedFrame(probe, pane->window(), Qt::Key_PageDown);
                running = controller.isFiltering || controller.hasPendingDebounce();
                if (ms >= 0 && running) paging.push_back(ms);
                if (ms < 0) break;
            }
            report("Page Down during the run, flushed frame (ms)", paging);
            bench::printFrameRow(
                "Page Down while a filter runs → the key's flushed frame (not the filter's end), " +
                    log.filename().string(),
                paging, "p99<8");
            waitForOutcome(*w, nullptr, nullptr);
        }

        // The gate alone, run at once.
        if (!editsOnly) {
            field->clear();
            filter.bar()->setLogModeAvailable(true);
            filter.bar()->severityPopup()->setCurrentIndex(1);
            frames.clear();
            turns.clear();
            const auto gateStart = Clock::now();
            filter.filterBarDidChange(*filter.bar());
            waitForOutcome(*w, &frames, nullptr, &turns);
            reportOne("gate \"Warn and above\" to filtered frame (ms)", msSince(gateStart));
            std::printf("  visible %lld\n",
                        static_cast<long long>(controller.projection->visibleLineCount()));
            report("frame during the gate run (ms)", frames);
            report("loop turn during the gate run (ms)", turns);

            // Back to "ERROR", then edits on a visible line.
            filter.bar()->severityPopup()->setCurrentIndex(0);
            field->setText(QStringLiteral("ERROR"));
            filter.filterBarDidChange(*filter.bar());
            waitForOutcome(*w, nullptr, nullptr);
        }
        reportOne("resident memory with a projection (MB)",
                  static_cast<double>(statusKilobytes()) / 1024.0);

        const int64_t firstVisible = *controller.projection->bitset().nextVisibleLine(0);
        const auto snapshot = document->snapshot().lines();
        const uint64_t lineEnd = *snapshot.lineStart(firstVisible + 1) - 1;
        w->editorView().setSelection({lineEnd, lineEnd});
        auto* pane = paneOf(*w);
        pane->setFocus();
        std::vector<double> typed, returns, typedOwn;
        for (int i = 0; i < 20; ++i) {
            auto start = Clock::now();
            QTest::keyClick(pane, Qt::Key_X);
            pane->viewport()->repaint();
            typed.push_back(msSince(start));
            start = Clock::now();
            QTest::keyClick(pane, Qt::Key_Return);
            pane->viewport()->repaint();
            returns.push_back(msSince(start));
            QTest::keyClick(pane, Qt::Key_Backspace);
        }
        // The same key painted as the application asks (the rows it changed),
        // not a forced repaint of the whole view.
        // Each own repaint is also split into the key's handling and the
        // paint, and given in processor time of the main thread.
        struct OwnRepaint {
            std::vector<double> wall, handling, paint, cpu;
        };
        const auto timeOwn = [&](Qt::Key key, OwnRepaint& into) {
            // Keys sent by QTest skip the loop's scope count, so the objects
            // their handling deletes later (a cancelled timer) wait for an
            // explicit call; left waiting, every later sendPostedEvents()
            // walks past them. The application's loop deletes them each turn.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            const double cpuStart = threadCpuMilliseconds();
            const auto start = Clock::now();
            QTest::keyClick(pane, key);
            into.handling.push_back(msSince(start));
            const auto paintStart = Clock::now();
            QCoreApplication::sendPostedEvents();
            into.paint.push_back(msSince(paintStart));
            into.wall.push_back(msSince(start));
            into.cpu.push_back(threadCpuMilliseconds() - cpuStart);
        };
        OwnRepaint typedSplit;
        QCoreApplication::sendPostedEvents();
        for (int i = 0; i < 100 * rounds; ++i) {
            timeOwn(Qt::Key_X, typedSplit);
            QTest::keyClick(pane, Qt::Key_Backspace);
            QCoreApplication::sendPostedEvents();
        }
        typedOwn = typedSplit.wall;
        // Return and the Backspace that joins the lines again, each painted
        // as the application asks, then the next turn of the loop (the line
        // index publishing the edit) and the rows painted over both.
        std::vector<double> returnsOwn, joinsOwn, returnsAfter, joinsAfter, returnRows, joinRows,
            returnAreas, joinAreas;
        const double rowHeight = pane->renderer().lineHeight;
        PaintedRows painted(pane->viewport());
        // Rows painted: the height of the regions painted, a strip as tall as
        // the view (the gutter's numbers) counting as a whole view; the area
        // in whole rows of the view's width says how much of it was drawn.
        const double rowArea = rowHeight * pane->viewport()->width();
        OwnRepaint returnSplit, joinSplit;
        const auto keyAndTurn = [&](Qt::Key key, OwnRepaint& own, std::vector<double>& after,
                                    std::vector<double>& rows, std::vector<double>& areas) {
            painted.height = 0;
            painted.area = 0;
            timeOwn(key, own);
            const auto start = Clock::now();
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents();
            after.push_back(msSince(start));
            rows.push_back(painted.height / rowHeight);
            areas.push_back(painted.area / rowArea);
        };
        for (int i = 0; i < 100 * rounds; ++i) {
            keyAndTurn(Qt::Key_Return, returnSplit, returnsAfter, returnRows, returnAreas);
            keyAndTurn(Qt::Key_Backspace, joinSplit, joinsAfter, joinRows, joinAreas);
        }
        returnsOwn = returnSplit.wall;
        joinsOwn = joinSplit.wall;
        report("typed key on a visible line, painted (ms)", typed);
        report("typed key, its own repaint (ms)", typedOwn);
        report("Return on a visible line (splice), painted (ms)", returns);
        report("Return, its own repaint (ms)", returnsOwn);
        report("Backspace joining, its own repaint (ms)", joinsOwn);
        report("Return, the turn after (ms)", returnsAfter);
        report("Backspace joining, the turn after (ms)", joinsAfter);
        report("Return, rows painted (own + turn after)", returnRows);
        report("Backspace joining, rows painted", joinRows);
        report("Return, area painted in whole rows", returnAreas);
        report("Backspace joining, area painted in whole rows", joinAreas);
        for (const auto& [name, split] :
             {std::pair{"typed key", &typedSplit}, std::pair{"Return", &returnSplit},
              std::pair{"Backspace joining", &joinSplit}}) {
            report(std::string(name) + ", own: key handling (ms)", split->handling);
            report(std::string(name) + ", own: paint (ms)", split->paint);
            report(std::string(name) + ", own: main thread processor (ms)", split->cpu);
        }
        {
            storage::LineVisibilityBitset bits = controller.projection->bitset();
            std::vector<double> splices;
            for (int i = 0; i < 100; ++i) {
                const auto start = Clock::now();
                bits.replaceLines(firstVisible, 0, 1);
                splices.push_back(msSince(start));
            }
            report("bitset splice alone (ms)", splices);
        }
        if (editsOnly) {
            w->closeWindow();
            bench::processEventsFor(0.5);
            return 0;
        }

        // The edits left the projection stale: the export refreshes it.
        const auto exportStart = Clock::now();
        const bool exportable = controller.prepareExport();
        reportOne(std::string("prepareExport refreshing (ms)") + (exportable ? "" : " REFUSED"),
                  msSince(exportStart));
        std::vector<double> runs;
        size_t runCount = 0;
        for (int i = 0; i < 5; ++i) {
            const auto start = Clock::now();
            runCount = controller.visibleLineRuns()->size();
            runs.push_back(msSince(start));
        }
        report("visibleLineRuns (ms)", runs);
        std::printf("  %zu runs, %.1f %% of lines visible\n", runCount,
                    100.0 * static_cast<double>(controller.projection->visibleLineCount()) /
                        static_cast<double>(std::max<int64_t>(lines, 1)));
        w->closeWindow();
        bench::processEventsFor(0.5);
        // Leave the file as it was: close without saving (closeWindow does not ask).

        // A 20 MiB slice with Entire File on.
        sliceBytes = 20 * 1024 * 1024;
        auto* s = delegate.openDocument(log);
        if (!s) return 1;
        auto sliceDocument = s->tavrinDocument();
        bench::processEventsUntil([&] { return sliceDocument->snapshot().lines().isComplete; },
                                  600);
        auto& sliceFilter = s->filter();
        sliceFilter.showFilterBar();
        sliceFilter.bar()->queryField()->setText(QStringLiteral("ERROR"));
        sliceFilter.filterBarDidChange(*sliceFilter.bar());
        waitForOutcome(*s, nullptr, nullptr);
        const auto scanStart = Clock::now();
        sliceFilter.validateEntireFileFilter(*sliceFilter.bar(), true);
        bench::processEventsUntil([&] { return !sliceFilter.controller().isScanningWholeFile; },
                                  600);
        const double scanMs = msSince(scanStart);
        reportOne("Entire File scan outside a 20 MiB slice (ms)", scanMs);
        // The filter field ignores case unless asked: grep -i is the like.
        const double grepIgnoringCaseMs =
            timeCommand("grep -c -i -F ERROR '" + log.string() + "' | cat > /dev/null");
        std::printf(
            "  %lld matches outside the slice; grep -F %.0f ms, grep -i -F %.0f ms\n",
            static_cast<long long>(sliceFilter.controller().outOfSliceTotalCount.value_or(-1)),
            grepMs, grepIgnoringCaseMs);
        s->closeWindow();
        bench::processEventsFor(0.5);
    }
    return 0;
}
