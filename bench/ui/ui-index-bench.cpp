// ui-index-bench LOG [ROUNDS [--window-only]]
//
// The line index of LOG as a user waits for it: the file opened in the
// application's window offscreen (the large-file chooser answered
// "Whole-File" at once), timed from the open until the status bar shows the
// exact line count (no "~"). Each round runs, in the same process and on the
// same warm page cache, the index engine alone (the document's own index over
// a mapping of the file, progress delivered through the same event loop) and
// `wc -l`, so that the three figures meet the same machine load. Also
// prints the main thread's longest turn while the window's index built
// (frames stay responsive). Times in milliseconds; ROUNDS defaults to 3.

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "UiBenchSupport.h"
#include "app/AppDelegate.h"
#include "document/TavrinDocument.h"
#include "render/ui/TextPane.h"
#include "storage/AppendBuffer.h"
#include "storage/InMemoryLineIndex.h"
#include "storage/MMapWrapper.h"
#include "storage/OriginalBuffer.h"
#include "storage/PieceTable.h"
#include "window/EditorWindowController.h"
#include "window/StatusBarView.h"
#include "window/WindowPane.h"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;
using tavrin::bench::msSince;
using tavrin::bench::percentile;

// Processor time of the whole process so far (ms).
double processCpuMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Reads the file once so that every contender starts from a warm cache.
void warm(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    }
}

// Runs the event loop until `done` holds, checking it on a 1 ms timer: the
// loop waits for events between checks, as the application's own loop does
// when it has nothing to do (work a window leaves for an idle moment runs).
void runLoopUntil(const std::function<bool()>& done) {
    if (done()) return;
    QEventLoop loop;
    QTimer check;
    check.setTimerType(Qt::PreciseTimer);
    check.setInterval(1);
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done()) loop.quit();
    });
    check.start();
    loop.exec();
}

// The engine alone: the index the document makes for the file, its steps'
// progress posted to this thread's event loop as in the window.
double engineAlone(const std::filesystem::path& path, int64_t& lines, double& cpu) {
    const double cpuStart = processCpuMilliseconds();
    const auto start = Clock::now();
    auto mapped = storage::MMapWrapper::open(path);
    if (!mapped) {
        std::cerr << mapped.error().description() << "\n";
        std::exit(1);
    }
    auto table = std::make_shared<storage::PieceTable>(
        std::make_shared<storage::OriginalBuffer>(*mapped, std::nullopt),
        std::make_shared<storage::AppendBuffer>());
    auto index = storage::InMemoryLineIndex::make(table);
    bool done = false;
    index->startBuild([&](const storage::LineIndexSnapshot& s) {
        if (s.isComplete || s.buildFailure) done = true;
    });
    runLoopUntil([&] { return done; });
    const double ms = msSince(start);
    cpu = processCpuMilliseconds() - cpuStart;
    lines = index->snapshot().lineCount();
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: ui-index-bench LOG [ROUNDS [--window-only]]\n";
        return 2;
    }
    const std::filesystem::path log = std::filesystem::absolute(argv[1]);
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    // "--window-only" leaves out the engine and wc -l (for a profiler).
    const bool windowOnly = argc > 3 && std::string(argv[3]) == "--window-only";
    bench::prepareToolEnvironment();
    bench::BenchApplication application(argv[0]);
    app::AppDelegate delegate;
    bench::answerChooserAfterReading(delegate, 0, [](double) {});
    delegate.runAlert = [](const app::AppDelegate::AlertText& alert) {
        std::cerr << alert.message << ": " << alert.informative << "\n";
        return 0;
    };
    if (!windowOnly) warm(log);
    std::vector<double> windows, completes, engines, wcs, turns, windowCpus, engineCpus;
    for (int round = 0; round < rounds; ++round) {
        const double cpuStart = processCpuMilliseconds();
        const double mainCpuStart = bench::threadCpuMilliseconds();
        double mainCpuAtRelease = 0;
        const auto start = Clock::now();
        auto* controller = delegate.openDocument(log);
        if (!controller) return 1;
        controller->window()->resize(1200, 800);
        auto document = controller->tavrinDocument();
        auto* pane = qobject_cast<render::TextPane*>(controller->editorView().widget());
        double firstFrame = 0, released = 0, complete = 0, longestTurn = 0;
        auto turnStart = Clock::now();
        runLoopUntil([&] {
            longestTurn = std::max(longestTurn, msSince(turnStart));
            turnStart = Clock::now();
            if (firstFrame == 0 && pane && pane->lastFrameMilliseconds() > 0)
                firstFrame = msSince(start);
            if (released == 0 && !document->indexUpkeep().isBuildHeld()) {
                released = msSince(start);
                mainCpuAtRelease = bench::threadCpuMilliseconds() - mainCpuStart;
            }
            if (complete == 0 && document->snapshot().lines().isComplete) complete = msSince(start);
            const std::string label = controller->statusBar()->labelText();
            return complete > 0 && !label.empty() && label.find('~') == std::string::npos;
        });
        const double window = msSince(start);
        const double windowCpu = processCpuMilliseconds() - cpuStart;
        const double mainCpu = bench::threadCpuMilliseconds() - mainCpuStart;
        const int64_t windowLines = document->snapshot().lines().lineCount();
        controller->closeWindow();
        document.reset();
        bench::processEventsFor(0.2);

        int64_t engineLines = 0;
        double engineCpu = 0, engine = 0, wc = 0;
        if (!windowOnly) {
            engine = engineAlone(log, engineLines, engineCpu);
            wc = bench::timeCommand("wc -l '" + log.string() + "' > /dev/null");
        }
        std::printf(
            "round %d: window %6.0f (first frame %.0f, scan released %.0f, index complete %.0f, "
            "longest main-loop turn %.1f, processor %.0f, of it the main thread's %.0f + %.0f "
            "after the release)  "
            "engine alone %6.0f (processor %.0f)  wc -l %6.0f  lines %lld / %lld\n",
            round + 1, window, firstFrame, released, complete, longestTurn, windowCpu,
            mainCpuAtRelease, mainCpu - mainCpuAtRelease, engine, engineCpu, wc,
            static_cast<long long>(windowLines), static_cast<long long>(engineLines));
        std::fflush(stdout);
        windows.push_back(window);
        completes.push_back(complete);
        engines.push_back(engine);
        wcs.push_back(wc);
        turns.push_back(longestTurn);
        windowCpus.push_back(windowCpu);
        engineCpus.push_back(engineCpu);
    }
    const double w = percentile(windows, 0.5), e = percentile(engines, 0.5);
    // Processor time per round (a round's, as one wc -l run is one round's).
    std::printf(
        "median: window %.0f ms, engine alone %.0f ms, wc -l %.0f ms; window/engine %.2fx; "
        "processor per round: window %.0f ms, engine %.0f ms\n",
        w, e, percentile(wcs, 0.5), e > 0 ? w / e : 0, percentile(windowCpus, 0.5),
        percentile(engineCpus, 0.5));
    return 0;
}
