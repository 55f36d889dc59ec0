// ui-view-bench LOG [fold] [split] [zoom]
//
// Folds and the split window on a large log, offscreen, through the
// application's menu actions: Fold All (stack traces fold by indentation)
// while the pane keeps paging and repainting, where every turn of the loop
// (events, one page, one synchronous repaint) counts as a frame; Unfold All;
// then Split View and both panes paging in turn, one frame per pane and page;
// Zoom In and Actual Size with the top line they keep. Times in milliseconds.
// Naming sections runs only those. Before the split, the first pane pages
// alone through the same loop, so the two figures compare.

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "UiBenchSupport.h"
#include "app/AppDelegate.h"
#include "app/Application.h"
#include "app/CommandRouter.h"
#include "app/OpenPipeline.h"
#include "app/QtMainLoop.h"
#include "document/TavrinDocument.h"
#include "render/ui/TextPane.h"
#include "render/ui/ViewportRenderer.h"
#include "window/EditorWindowController.h"
#include "window/StatusBarView.h"
#include "window/WindowFilter.h"
#include "window/WindowFolding.h"
#include "window/WindowPane.h"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;
using Controller = window::EditorWindowController;

using tavrin::bench::msSince;
using tavrin::bench::percentile;

// The cast gives null when the pane's widget is of another class; the code below uses the result
// without testing it, so it relies on the window showing a text pane.
render::TextPane* paneOf(window::WindowPane& pane) {
    return qobject_cast<render::TextPane*>(pane.widget());
}

// The total is passed in rather than summed from the frames, so it also holds the time spent
// between them. The list may be empty, when a job ends before the first turn; the maximum of an
// empty range is its end and must not be read, hence the 0.0.
void report(const char* label, double total, const std::vector<double>& frames) {
    std::printf("%-34s total %9.0f  frames median %6.2f p99 %7.2f worst %7.1f (n=%zu)\n", label,
                total, percentile(frames, 0.5), percentile(frames, 0.99),
                frames.empty() ? 0.0 : *std::ranges::max_element(frames), frames.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: ui-view-bench LOG [fold] [split] [zoom]\n";
        return 2;
    }
    // Line buffering sends each figure out as it is printed, even into a pipe or file, so a long
    // run can be followed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::filesystem::path log = std::filesystem::absolute(argv[1]);
    // With LOG alone argc is 2, so both pointers are equal and the list is empty.
    const std::vector<std::string> sections(argv + 2, argv + argc);
    // No names means every section. "LOG fold zoom" skips the split, and an unknown name matches
    // no section, which leaves just the index figure.
    const auto runs = [&](const std::string& section) {
        return sections.empty() || std::ranges::find(sections, section) != sections.end();
    };
    // Comes before the application object because Qt reads its environment settings while that
    // object is constructed.
    bench::prepareToolEnvironment();
    bench::BenchApplication application(argv[0]);
    {
        // The inner scope destroys the delegate and its windows before the application object,
        // which widgets need while they live.
        app::AppDelegate delegate;
        // Both hooks are set before the open, so that a question or an alert is answered in code
        // and no dialog waits for a user.
        delegate.opening().runLargeFileChooser = [](const std::filesystem::path&, uint64_t) {
            return document::LargeFileOpenMode::wholeFileVirtual();
        };
        delegate.runAlert = [](const app::AppDelegate::AlertText& alert) {
            std::cerr << alert.message << ": " << alert.informative << "\n";
            return 0;
        };
        auto* controller = delegate.openDocument(log);
        if (!controller) return 1;
        controller->window()->resize(1200, 800);
        controller->window()->show();
        // The clock starts once the window is shown, so index work done during the open is not in
        // this figure.
        const auto indexStart = Clock::now();
        bench::processEventsUntil(
            [&] { return controller->tavrinDocument()->snapshot().lines().isComplete; }, 900);
        std::printf("index complete: %.0f ms, %lld lines\n", msSince(indexStart),
                    static_cast<long long>(controller->tavrinDocument()->snapshot().lineCount()));
        auto* first = paneOf(controller->editorView());

        // Fold All while the pane pages.
        if (runs("fold")) {
            auto* strip = controller->filter().jobStrip();
            std::vector<double> frames;
            // The epoch is read before the action; the difference afterwards gives the detections
            // of this section alone.
            const uint64_t detections = controller->folding().foldDetectionEpoch;
            const auto start = Clock::now();
            if (!delegate.router().perform("foldAllRegions")) {
                std::printf("Fold All not enabled\n");
                return 1;
            }
            // What the action itself took before returning. The rest of the job runs while the
            // loop below turns, and the total covers both.
            const double inAction = msSince(start);
            bool down = true;
            int turns = 0;
            // The strip hiding marks the end of the job. It can hide only when events are
            // processed, so the loop must keep doing that.
            while (!strip->isHidden()) {
                const auto frame = Clock::now();
                QApplication::processEvents(QEventLoop::AllEvents, 5);
                // The flip comes before the paging: turns 1 to 19 go down, 20 to 39 up, 40 to 59
                // down, so the pane stays near where it began.
                if (++turns % 20 == 0) down = !down;
                down ? first->pageDown() : first->pageUp();
                // A repaint paints before it returns, so the frame's time includes it; an update
                // would only queue the painting for a later turn.
                first->viewport()->repaint();
                frames.push_back(msSince(frame));
            }
            const double total = msSince(start);
            report("Fold All (paging meanwhile)", total, frames);
            std::printf("  (fold marker detections while paging: %llu)\n",
                        static_cast<unsigned long long>(controller->folding().foldDetectionEpoch -
                                                        detections));
            // Visible lines read -1 when the renderer has no fold projection.
            std::printf(
                "  in action %.1f ms; %zu folds, %lld visible lines; job: %s; status: %s\n",
                inAction, controller->folding().foldSet.size(),
                static_cast<long long>(
                    controller->editorView().renderer().foldProjection
                        ? controller->editorView().renderer().foldProjection->visibleLineCount()
                        : -1),
                strip->lastSummary().c_str(),
                controller->statusBar()->labelText().substr(0, 80).c_str());
            const auto unfold = Clock::now();
            delegate.router().perform("unfoldAllFolds");
            first->viewport()->repaint();
            std::printf("%-34s %9.1f\n", "Unfold All to painted frame", msSince(unfold));
        }

        // One pane, then two panes paging in turn.
        const auto pageInTurn = [&](const std::vector<render::TextPane*>& panes) {
            const uint64_t detections = controller->folding().foldDetectionEpoch;
            std::vector<double> frames;
            const auto paging = Clock::now();
            for (int i = 0; i < 1'000; ++i) {
                // Two panes alternate and get 500 frames each. The direction follows i / 2: frames
                // 0 to 39 go down and 40 to 79 up, which is 20 pages each way per pane, or 40 for
                // a single one.
                render::TextPane* pane = panes[static_cast<size_t>(i) % panes.size()];
                const auto frame = Clock::now();
                QApplication::processEvents(QEventLoop::AllEvents, 5);
                (i / 2) % 40 < 20 ? pane->pageDown() : pane->pageUp();
                pane->viewport()->repaint();
                frames.push_back(msSince(frame));
            }
            std::printf("  (fold marker detections while paging: %llu)\n",
                        static_cast<unsigned long long>(controller->folding().foldDetectionEpoch -
                                                        detections));
            return std::pair{msSince(paging), frames};
        };
        if (runs("split")) {
            first->scrollToLine(controller->tavrinDocument()->snapshot().lineCount() / 2);
            const auto [oneTotal, oneFrames] = pageInTurn({first});
            report("One pane paging (1,000 frames)", oneTotal, oneFrames);
            const auto start = Clock::now();
            delegate.router().perform("toggleSplitView");
            // Delivers the events the split has queued before the new pane is fetched and painted;
            // their cost belongs to the figure.
            QApplication::processEvents();
            auto* second = paneOf(*controller->splitEditorView());
            second->viewport()->repaint();
            std::printf("%-34s %9.1f\n", "Split View to painted frame", msSince(start));
            // Far apart: the second pane pages a quarter of the file away.
            second->scrollToLine(controller->tavrinDocument()->snapshot().lineCount() / 4);
            const auto [twoTotal, twoFrames] = pageInTurn({first, second});
            report("Two panes paging (1,000 frames)", twoTotal, twoFrames);
        }

        // Zoom keeps the top line.
        if (runs("zoom")) {
            // Nothing closes the split again, so after that section the zoom is measured with both
            // panes open.
            first->scrollToLine(123'456);
            const auto top = first->topLine().value_or(-1);
            const auto start = Clock::now();
            delegate.router().perform("editorZoomIn");
            first->viewport()->repaint();
            // Taken before the top line is read and the zoom reset, so neither counts.
            const double zoomMs = msSince(start);
            const auto afterZoom = first->topLine().value_or(-1);
            delegate.router().perform("editorZoomActualSize");
            // Three equal numbers mean the top line was kept through both steps; -1 stands for a
            // pane that reported none.
            std::printf("%-34s %9.1f  top line %lld -> %lld -> %lld\n", "Zoom In to painted frame",
                        zoomMs, static_cast<long long>(top), static_cast<long long>(afterZoom),
                        static_cast<long long>(first->topLine().value_or(-1)));
        }
        // The loop runs on briefly so that events left by the close are handled while the delegate
        // still exists.
        controller->closeWindow();
        bench::processEventsFor(0.2);
    }
    return 0;
}
