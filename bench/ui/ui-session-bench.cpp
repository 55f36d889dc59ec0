// ui-session-bench UTF16LE_FILE LOG_4G
// ui-session-bench UTF16LE_FILE --open-only
//
// Figures of the application's background transcode and its sessions,
// offscreen, in milliseconds:
//   - opening a UTF-16LE file: the call to the window shown and painted
//     (the transcode runs as a job), next to `iconv -f UTF-16LE -t UTF-8`
//     of the same file in the same run; the main thread's frame intervals
//     meanwhile (a zero-delay timer: every gap is a stretch the main thread
//     could not draw);
//   - restoring a session of 20 windows on the 4 GiB log (the whole log and
//     19 slices of it): wall time of the restore, which makes every document
//     and window and shows them;
//   - capturing that session and writing session.json; the quit flow with
//     nothing to save.
// With --open-only, only the first figure, and the main thread's intervals
// as a FRAMEROW line for bench/ui/frames.sh.

#include <QApplication>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "UiBenchSupport.h"
#include "app/AppDelegate.h"
#include "app/Application.h"
#include "app/OpenPipeline.h"
#include "app/QtMainLoop.h"
#include "app/SessionRecords.h"
#include "app/SessionRestore.h"
#include "render/ui/TextPane.h"
#include "window/EditorWindowController.h"
#include "window/WindowPane.h"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using tavrin::bench::msSince;
using tavrin::bench::percentile;

void report(const std::string& name, const std::vector<double>& values) {
    std::printf("%-58s median %9.2f  p99 %9.2f  max %9.2f  (n=%zu)\n", name.c_str(),
                percentile(values, 0.5), percentile(values, 0.99), percentile(values, 1.0),
                values.size());
}

// Intervals between turns of the main loop while it runs.
class LoopGaps {
public:
    LoopGaps() {
        timer_.setInterval(0);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            if (last_ != Clock::time_point{}) {
                gaps_.push_back(std::chrono::duration<double, std::milli>(now - last_).count());
                // A stall long enough to miss a frame is named, with the
                // main thread's work in it.
                bench::reportSlowFrame(last_, gaps_.back(), "stall");
            }
            last_ = now;
        });
    }
    void start() {
        gaps_.clear();
        // Room for every interval of a run up front: a vector doubling
        // inside a tick copied megabytes there and counted as a stall of
        // the application.
        gaps_.reserve(kExpectedIntervals);
        last_ = {};
        timer_.start();
    }
    std::vector<double> stop() {
        timer_.stop();
        return gaps_;
    }

private:
    // A zero-delay timer ticks a few hundred thousand times a second; the
    // longest open runs for seconds. Only the pages written are touched.
    static constexpr size_t kExpectedIntervals = size_t{1} << 24;
    QTimer timer_;
    Clock::time_point last_{};
    std::vector<double> gaps_;
};

bool painted(window::EditorWindowController* controller) {
    auto* pane = qobject_cast<render::TextPane*>(controller->editorView().widget());
    return pane && pane->lastFrameMilliseconds() > 0;
}

void closeAll(app::AppDelegate& delegate) {
    for (auto* controller : delegate.windows()) controller->closeWindow();
    bench::processEventsFor(0.3);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: ui-session-bench UTF16LE_FILE (LOG_4G | --open-only)\n";
        return 2;
    }
    const fs::path utf16 = fs::absolute(argv[1]);
    const bool openOnly = std::string(argv[2]) == "--open-only";
    const fs::path log = openOnly ? fs::path() : fs::absolute(argv[2]);
    bench::prepareToolEnvironment();
    bench::BenchApplication application(argv[0]);
    {
        app::AppDelegate delegate;
        delegate.opening().runLargeFileChooser = [](const fs::path&, uint64_t) {
            return document::LargeFileOpenMode::wholeFileVirtual();
        };
        delegate.runAlert = [](const app::AppDelegate::AlertText& alert) {
            std::cerr << alert.message << ": " << alert.informative << "\n";
            return 0;
        };
        delegate.quitApplication = [] {};
        LoopGaps gaps;

        // Transcode on open, three times, and iconv on the same file.
        std::vector<double> opens, frames;
        for (int i = 0; i < 3; ++i) {
            gaps.start();
            const auto start = Clock::now();
            delegate.openDocument(utf16);
            // The loop waits for events between turns, as the application's
            // own does: work left for its idle moments while the transcode
            // runs runs then, and its steps count among the stalls.
            if (!bench::processEventsWaitingUntil(
                    [&] { return !delegate.windows().empty() && painted(delegate.windows()[0]); },
                    300)) {
                std::cerr << "the transcoded window did not show\n";
                return 1;
            }
            opens.push_back(msSince(start));
            const auto intervals = gaps.stop();
            std::printf("  run %d: open %.1f ms, longest main-thread stall %.1f ms\n", i + 1,
                        opens.back(), percentile(intervals, 1.0));
            frames.insert(frames.end(), intervals.begin(), intervals.end());
            closeAll(delegate);
        }
        report("open UTF-16LE " + utf16.filename().string() + " to painted window", opens);
        report("  main-thread intervals meanwhile (max: the longest stall)", frames);
        if (openOnly) {
            bench::printFrameRow("open " + utf16.filename().string() +
                                     " (UTF-16LE, transcoded): main-thread stalls to the window",
                                 frames, "max<16");
            return 0;
        }
        std::vector<double> iconvs;
        for (int i = 0; i < 3; ++i) {
            const std::string command =
                "iconv -f UTF-16LE -t UTF-8 '" + utf16.string() + "' > /dev/null";
            const auto start = Clock::now();
            if (std::system(command.c_str()) != 0) std::cerr << "iconv failed\n";
            iconvs.push_back(msSince(start));
        }
        report("iconv -f UTF-16LE -t UTF-8 of the same file", iconvs);

        // A session of 20 windows on the 4 GiB log.
        std::vector<window::SessionWindowState> records;
        window::SessionWindowState whole;
        whole.path = log.string();
        whole.modeCode = "whole";
        whole.groupIndex = 0;
        records.push_back(whole);
        for (uint64_t i = 1; i < 20; ++i) {
            window::SessionWindowState slice = whole;
            slice.modeCode = "slice";
            slice.modeByteStart = i * (uint64_t{1} << 27);
            slice.modeByteEnd = *slice.modeByteStart + (1 << 24);
            records.push_back(slice);
        }
        std::vector<double> restores, captures, writes, quits;
        for (int i = 0; i < 3; ++i) {
            const auto start = Clock::now();
            const int opened = delegate.sessionRestore().restoreSessionWindows(records, {});
            restores.push_back(msSince(start));
            bench::processEventsFor(1.0);
            if (opened != 20) std::cerr << "restored " << opened << " of 20 windows\n";
            for (int k = 0; k < 20; ++k) {
                auto captureStart = Clock::now();
                auto captured = delegate.sessionRestore().captureSessionSnapshot(true);
                captures.push_back(msSince(captureStart));
                auto writeStart = Clock::now();
                app::SessionStore::save(app::SessionSnapshot{std::move(captured), 0});
                writes.push_back(msSince(writeStart));
            }
            closeAll(delegate);
        }
        report("restore 20 windows on " + log.filename().string() + " (documents and windows made)",
               restores);
        report("capture of 20 windows", captures);
        report("session.json write of 20 windows", writes);

        // The quit flow with nothing to save, from the request to the end.
        delegate.sessionRestore().restoreSessionWindows(records, {});
        bench::processEventsFor(0.5);
        const auto quitStart = Clock::now();
        bool ended = false;
        delegate.quitApplication = [&] { ended = true; };
        delegate.terminate();
        bench::processEventsUntil([&] { return ended; }, 30);
        quits.push_back(msSince(quitStart));
        report("quit with 20 windows (nothing to save)", quits);
    }
    return 0;
}
