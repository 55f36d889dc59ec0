// ui-view-bench LOG
//
// Folds and the split window on a large log, offscreen, through the
// application's menu actions: Fold All (stack traces fold by indentation)
// while the pane keeps paging and repainting, where every turn of the loop
// (events, one page, one synchronous repaint) counts as a frame; Unfold All;
// then Split View and both panes paging in turn, one frame per pane and page;
// Zoom In and Actual Size with the top line they keep. Times in milliseconds.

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
#include "app/QtMainLoop.h"
#include "render/ui/TextPane.h"
#include "window/WindowFilter.h"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;
using Controller = window::EditorWindowController;

using tavrin::bench::msSince;
using tavrin::bench::percentile;

render::TextPane* paneOf(window::WindowPane& pane) {
    return qobject_cast<render::TextPane*>(pane.widget());
}

void report(const char* label, double total, const std::vector<double>& frames) {
    std::printf("%-34s total %9.0f  frames median %6.2f p99 %7.2f worst %7.1f (n=%zu)\n", label,
                total, percentile(frames, 0.5), percentile(frames, 0.99),
                frames.empty() ? 0.0 : *std::ranges::max_element(frames), frames.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: ui-view-bench LOG\n";
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::filesystem::path log = std::filesystem::absolute(argv[1]);
    bench::prepareToolEnvironment();
    bench::BenchApplication application(argv[0]);
    {
        app::AppDelegate delegate;
        delegate.runLargeFileChooser = [](const std::filesystem::path&, uint64_t) {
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
        const auto indexStart = Clock::now();
        bench::processEventsUntil(
            [&] { return controller->tavrinDocument()->snapshot().lines().isComplete; }, 900);
        std::printf("index complete: %.0f ms, %lld lines\n", msSince(indexStart),
                    static_cast<long long>(controller->tavrinDocument()->snapshot().lineCount()));
        auto* first = paneOf(controller->editorView());

        // Fold All while the pane pages.
        {
            auto* strip = controller->filter().jobStrip();
            std::vector<double> frames;
            const auto start = Clock::now();
            if (!delegate.router().perform("foldAllRegions")) {
                std::printf("Fold All not enabled\n");
                return 1;
            }
            const double inAction = msSince(start);
            bool down = true;
            int turns = 0;
            while (!strip->isHidden()) {
                const auto frame = Clock::now();
                QApplication::processEvents(QEventLoop::AllEvents, 5);
                if (++turns % 20 == 0) down = !down;
                down ? first->pageDown() : first->pageUp();
                first->viewport()->repaint();
                frames.push_back(msSince(frame));
            }
            const double total = msSince(start);
            report("Fold All (paging meanwhile)", total, frames);
            std::printf(
                "  in action %.1f ms; %zu folds, %lld visible lines; job: %s; status: %s\n",
                inAction, controller->foldSet.size(),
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

        // Two panes paging in turn.
        {
            const auto start = Clock::now();
            delegate.router().perform("toggleSplitView");
            QApplication::processEvents();
            auto* second = paneOf(*controller->splitEditorView());
            second->viewport()->repaint();
            std::printf("%-34s %9.1f\n", "Split View to painted frame", msSince(start));
            first->scrollToLine(controller->tavrinDocument()->snapshot().lineCount() / 2);
            std::vector<double> frames;
            const auto paging = Clock::now();
            for (int i = 0; i < 1'000; ++i) {
                render::TextPane* pane = i % 2 == 0 ? first : second;
                const auto frame = Clock::now();
                QApplication::processEvents(QEventLoop::AllEvents, 5);
                (i / 2) % 40 < 20 ? pane->pageDown() : pane->pageUp();
                pane->viewport()->repaint();
                frames.push_back(msSince(frame));
            }
            report("Two panes paging (1,000 frames)", msSince(paging), frames);
        }

        // Zoom keeps the top line.
        {
            first->scrollToLine(123'456);
            const auto top = first->topLine().value_or(-1);
            const auto start = Clock::now();
            delegate.router().perform("editorZoomIn");
            first->viewport()->repaint();
            const double zoomMs = msSince(start);
            const auto afterZoom = first->topLine().value_or(-1);
            delegate.router().perform("editorZoomActualSize");
            std::printf("%-34s %9.1f  top line %lld -> %lld -> %lld\n", "Zoom In to painted frame",
                        zoomMs, static_cast<long long>(top), static_cast<long long>(afterZoom),
                        static_cast<long long>(first->topLine().value_or(-1)));
        }
        controller->closeWindow();
        bench::processEventsFor(0.2);
    }
    return 0;
}
