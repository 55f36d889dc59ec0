// The bookmarks panel on a large log: 100,000 bookmarks spread over the
// file, the panel opened through the window (first painted frame), scrolled
// page by page with every frame painted, and Copy as Incident Notes.
//
// usage: ui-bookmarks-bench LOG [--bookmarks N]

#include <QApplication>
#include <QClipboard>
#include <QScrollBar>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "UiBenchSupport.h"
#include "app/AppDelegate.h"
#include "app/Application.h"
#include "app/OpenPipeline.h"
#include "app/QtMainLoop.h"
#include "document/TavrinDocument.h"
#include "window/EditorWindowController.h"
#include "window/WindowLogNav.h"

using namespace tavrin;
using Clock = std::chrono::steady_clock;
using tavrin::bench::msSince;
using tavrin::bench::percentile;

namespace {

// The caller's samples stay in the order they were taken. The max column is the percentile at 1.0.
void report(const char* name, const std::vector<double>& ms) {
    std::printf("%-40s n=%-6zu median %8.2f ms   p99 %8.2f ms   max %8.2f ms\n", name, ms.size(),
                percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: ui-bookmarks-bench LOG [--bookmarks N]\n");
        return 2;
    }
    int64_t bookmarkCount = 100'000;
    // The bound leaves room for a value, so a trailing --bookmarks without one is ignored and the
    // default stays. Unknown arguments are passed over too, and a repeated option takes its last
    // value.
    for (int i = 2; i + 1 < argc; ++i)
        if (!std::strcmp(argv[i], "--bookmarks")) bookmarkCount = std::atoll(argv[i + 1]);
    const std::filesystem::path log = std::filesystem::absolute(argv[1]);
    bench::prepareToolEnvironment();
    bench::BenchApplication application(argv[0]);
    {
        // The delegate lives in an inner block so that it is destroyed before the application
        // object declared outside it.
        app::AppDelegate delegate;
        delegate.opening().runLargeFileChooser = [](const std::filesystem::path&, uint64_t) {
            return document::LargeFileOpenMode::wholeFileVirtual();
        };
        delegate.runAlert = [](const app::AppDelegate::AlertText& alert) {
            std::cerr << alert.message << ": " << alert.informative << "\n";
            return 0;
        };
        auto* controller = delegate.openDocument(log);
        if (!controller) return 1;
        auto document = controller->tavrinDocument();
        // The line count below sets the bookmark spacing, so the index is waited for first,
        // outside the timings.
        bench::processEventsUntil([&] { return document->snapshot().lines().isComplete; }, 900);
        const int64_t lines = document->snapshot().lines().lineCount();
        std::vector<int64_t> marked;
        const int64_t step = std::max<int64_t>(1, lines / bookmarkCount);
        for (int64_t line = 0; line < lines && static_cast<int64_t>(marked.size()) < bookmarkCount;
             line += step)
            marked.push_back(line);
        document->bookmarkStore().setLines(marked, false);
        std::printf("%s: %lld lines, %zu bookmarks\n", log.c_str(), static_cast<long long>(lines),
                    marked.size());

        auto& nav = controller->logNav();
        // The clock covers showing the panel, sizing it and the grab, which renders at once
        // without waiting for the event loop.
        auto start = Clock::now();
        nav.showBookmarksPanel();
        auto* panel = nav.bookmarksPanel();
        panel->resize(880, 360);
        (void)panel->grab();
        std::printf("%-40s %8.2f ms\n", "open to first painted frame", msSince(start));

        // Page by page through the first 1,000 pages, then jumps across.
        auto* table = panel->tableView();
        auto* bar = table->verticalScrollBar();
        std::vector<double> frames;
        // A short list reaches the bar's maximum early and yields fewer than 1,000 samples.
        for (int page = 0; page < 1000 && bar->value() < bar->maximum(); ++page) {
            start = Clock::now();
            bar->setValue(bar->value() + bar->pageStep());
            (void)table->viewport()->grab();
            frames.push_back(msSince(start));
        }
        report("scroll a page (paint)", frames);
        std::vector<double> jumps;
        for (int i = 0; i <= 100; ++i) {
            start = Clock::now();
            // The product is formed in 64 bits because a maximum above about 21 million times 100
            // would overflow an int. For a maximum of 2,400,000, i = 50 lands on 1,200,000.
            bar->setValue(static_cast<int>(static_cast<int64_t>(bar->maximum()) * i / 100));
            (void)table->viewport()->grab();
            jumps.push_back(msSince(start));
        }
        report("jump to a position (paint)", jumps);

        start = Clock::now();
        panel->copyClicked();
        // Taken before the clipboard is read back, so fetching the text for its length is not
        // counted.
        const double copyMs = msSince(start);
        std::printf("%-40s %8.2f ms (%lld characters)\n", "Copy as Incident Notes", copyMs,
                    static_cast<long long>(QApplication::clipboard()->text().size()));
        std::printf("%-40s %8lld\n", "cells computed",
                    static_cast<long long>(panel->infoRequests()));
        controller->closeWindow();
        // Lets events queued by the close run while the delegate still exists.
        bench::processEventsFor(0.2);
    }
    return 0;
}
