// ui-advfilter-bench LOG
//
// The advanced filter panel on a large log, offscreen, in an editor window:
// Apply of twelve text rows (six OR-ed pairs of AND-ed terms) to the end of
// the run, the frames while the run goes on (Page Down keys posted to the
// pane, each timed to the window's flushed frame: a FRAMEROW line for
// bench/ui/frames.sh), and the same Apply a second time (the filter
// controller's rerun of equal options). Times in milliseconds. With
// TAVRIN_BENCH_VERBOSE set, the Apply's own step and every frame over 16 ms
// are listed with the main thread's processor time in them (a slow frame
// that took little of it waited for a processor or the disk).

#include <QApplication>
#include <QLineEdit>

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
#include "document/TavrinDocument.h"
#include "findui/AdvancedFilterPanel.h"
#include "findui/FilterConditionRow.h"
#include "render/ui/TextPane.h"
#include "window/EditorWindowController.h"
#include "window/WindowFilter.h"
#include "window/WindowPane.h"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;
using tavrin::bench::msSince;
using tavrin::bench::percentile;

render::TextPane* paneOf(window::EditorWindowController& controller) {
    return qobject_cast<render::TextPane*>(controller.editorView().widget());
}

// Apply to the frame painted after the run applied; meanwhile the pane is
// paged with posted keys, each timed to its flushed frame.
double applyToFrame(window::EditorWindowController& w, std::vector<double>& frames) {
    auto* panel = w.filter().advancedFilterPanel();
    auto& controller = w.filter().controller();
    auto* pane = paneOf(w);
    bench::FlushProbe probe;
    probe.watchPainted(pane->viewport());
    const auto start = Clock::now();
    const double applyCpuStart = bench::threadCpuMilliseconds();
    panel->applyClicked();
    if (std::getenv("TAVRIN_BENCH_VERBOSE"))
        std::printf("  Apply's own step %.2f ms (%.2f ms of processor time)\n", msSince(start),
                    bench::threadCpuMilliseconds() - applyCpuStart);
    pane->setFocus();
    const auto deadline = Clock::now() + std::chrono::seconds(600);
    for (int i = 0;
         (controller.isFiltering || controller.hasPendingDebounce()) && Clock::now() < deadline;
         ++i) {
        // The main thread's own processor time of the step: a slow frame
        // that took little of it waited for a processor or the disk.
        const double cpuStart = bench::threadCpuMilliseconds();
        const double ms = bench::keyToFlushedFrame(
            probe, pane->window(), i % 50 == 49 ? Qt::Key_Home : Qt::Key_PageDown,
            i % 50 == 49 ? Qt::ControlModifier : Qt::NoModifier);
        if (ms >= 0) frames.push_back(ms);
        // The slow frames, and whether the run had ended by then.
        if (ms > 16 && std::getenv("TAVRIN_BENCH_VERBOSE"))
            std::printf(
                "  slow frame %.2f ms (%.2f ms of processor time): key %d, %.0f ms after "
                "Apply, %s\n",
                ms, bench::threadCpuMilliseconds() - cpuStart, i, msSince(start),
                controller.isFiltering ? "running" : "run ended");
    }
    pane->viewport()->repaint();
    return msSince(start);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: ui-advfilter-bench LOG\n";
        return 2;
    }
    const std::filesystem::path log = std::filesystem::absolute(argv[1]);
    bench::prepareToolEnvironment();
    bench::BenchApplication application(argv[0]);
    {
        app::AppDelegate delegate;
        bench::answerWithoutPanels(delegate);
        auto* w = delegate.openDocument(log);
        if (!w) return 1;
        w->window()->resize(1200, 800);
        auto document = w->tavrinDocument();
        bench::processEventsUntil([&] { return document->snapshot().lines().isComplete; }, 600);
        const int64_t lines = document->snapshot().lines().lineCount();
        std::printf("lines %lld\n", static_cast<long long>(lines));
        // The large-file chooser, which a file this size always shows, gives
        // the application the idle moments in which it readies the fonts.
        bench::letIdleWarmUpFinish(delegate.firstWindowWarmUp());

        w->filter().openAdvancedFilterPanel(false);
        auto* panel = w->filter().advancedFilterPanel();
        const std::vector<std::string> terms = {"ERROR", "disk",  "WARN",  "timeout",
                                                "INFO",  "retry", "DEBUG", "cache",
                                                "ERROR", "user",  "WARN",  "slow"};
        for (size_t i = 1; i < terms.size(); ++i) panel->addClicked();
        for (size_t i = 0; i < terms.size(); ++i) {
            auto* row = panel->conditionRows()[i];
            row->queryField()->setText(QString::fromStdString(terms[i]));
            row->setJoiner(i % 2 == 0 ? search::FilterCombinator::or_
                                      : search::FilterCombinator::and_);
        }
        // The panel as the user sees it before clicking Apply: its twelve
        // rows laid out and painted (typing them took a while), not left to
        // the first frames of the run.
        bench::processEventsFor(0.25);
        std::vector<double> frames;
        const double first = applyToFrame(*w, frames);
        std::printf("%-52s %9.2f\n", "Apply of 12 rows to the end of the run (ms)", first);
        const auto& controller = w->filter().controller();
        std::printf("  visible %lld of %lld\n",
                    static_cast<long long>(
                        controller.projection ? controller.projection->visibleLineCount() : lines),
                    static_cast<long long>(lines));
        std::printf("%-52s median %9.2f  p99 %9.2f  (n=%zu)\n", "key to frame during the run (ms)",
                    percentile(frames, 0.5), percentile(frames, 0.99), frames.size());
        bench::printFrameRow("filter panel, 12 conditions, Apply: Page Down while it runs, " +
                                 log.filename().string(),
                             frames, "p99<8");
        frames.clear();
        const double again = applyToFrame(*w, frames);
        std::printf("%-52s %9.2f\n", "second Apply, same rows, to frame (ms)", again);
    }
    return 0;
}
