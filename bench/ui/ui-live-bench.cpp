// ui-live-bench: an editor window on a file that changes under it, offscreen.
//
//   ui-live-bench follow DIR [SECONDS] [MBPS] [full]
//       a log in DIR grows at MBPS (100) MB/s for SECONDS (20) while a tail
//       window follows it: paint times at about 60 frames a second, the lag
//       the follower reports, automatic catch-ups and resident memory. Each
//       frame paints what the window asked to be drawn since the last one
//       (as a display's frame does); with "full" every frame draws the whole
//       text view
//   ui-live-bench catchup DIR [GIB]
//       a followed log gains a backlog of GIB (3) GiB (a sparse run, then
//       64 MiB of log lines): Catch Up to Live to the first painted frame
//   ui-live-bench capsule LOG
//       a 20 MiB slice in the middle of LOG: the next capsule's 10 MiB
//       extension, then a reload from disk, each to the next painted frame
//
// The written files are removed at exit.

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "UiBenchSupport.h"
#include "app/Application.h"
#include "app/QtMainLoop.h"
#include "document/TailFollower.h"
#include "document/TavrinDocument.h"
#include "platform/MainLoop.h"
#include "render/ui/TextPane.h"
#include "window/EditorWindowController.h"
#include "window/StatusBarView.h"
#include "window/WindowLineCommands.h"
#include "window/WindowLiveFiles.h"
#include "window/WindowPane.h"

namespace {

using tavrin::bench::statusKilobytes;

using namespace tavrin;
using Clock = std::chrono::steady_clock;
using bench::msSince;
using bench::percentile;
namespace fs = std::filesystem;

void report(const std::string& name, const std::vector<double>& values) {
    std::printf("%-48s median %9.2f  p99 %9.2f  max %9.2f  (n=%zu)\n", name.c_str(),
                percentile(values, 0.5), percentile(values, 0.99), percentile(values, 1.0),
                values.size());
}

// Processor time the calling thread has used.
double threadCPUMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double loadAverage() {
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

// Runs the event loop until `deadline`, sleeping while it has nothing to
// do (the processor time a turn uses is then the work done in it).
void waitUntil(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() > 0) {
        QEventLoop loop;
        QTimer::singleShot(left, Qt::PreciseTimer, &loop, &QEventLoop::quit);
        loop.exec();
    }
    bench::processEventsUntil([&] { return Clock::now() >= deadline; }, 1);
}

// A block of log lines of about `size` bytes starting at line `first`.
std::string logLines(int64_t first, size_t size) {
    std::string text;
    text.reserve(size + 128);
    char line[160];
    for (int64_t i = first; text.size() < size; ++i) {
        const int n = std::snprintf(
            line, sizeof line,
            "2026-12-13 10:%02lld:%02lld.%03lld INFO worker-%lld handled "
            "request %lld in %lld ms status=200\n",
            static_cast<long long>((i / 60000) % 60), static_cast<long long>((i / 1000) % 60),
            static_cast<long long>(i % 1000), static_cast<long long>(i % 16),
            static_cast<long long>(i), static_cast<long long>(i % 250));
        text.append(line, static_cast<size_t>(n));
    }
    return text;
}

struct Window {
    std::unique_ptr<window::EditorWindowController> controller;
    render::TextPane* pane = nullptr;
    std::vector<double> paints;

    bool open(const fs::path& path, document::LargeFileOpenMode mode) {
        auto document = document::TavrinDocument::open(path, mode);
        if (!document) {
            std::cerr << "ui-live-bench: cannot open " << path << "\n";
            return false;
        }
        controller = std::make_unique<window::EditorWindowController>(*document);
        controller->lineCommands().benchSkipsDestructiveConfirmations = true;
        controller->window()->resize(1200, 800);
        controller->window()->show();
        pane = qobject_cast<render::TextPane*>(controller->editorView().widget());
        QObject::connect(pane, &render::TextPane::framePainted, pane,
                         [this](double ms) { paints.push_back(ms); });
        bench::processEventsUntil([&] { return !paints.empty(); }, 10);
        return true;
    }
    document::TavrinDocument& document() { return *controller->tavrinDocument(); }
    bool waitForIndex(double seconds = 600) {
        return bench::processEventsUntil([&] { return document().snapshot().lines().isComplete; },
                                         seconds);
    }
    // Milliseconds from now until the next painted frame.
    double untilNextFrame() {
        const size_t before = paints.size();
        const auto start = Clock::now();
        pane->viewport()->update();
        bench::processEventsUntil([&] { return paints.size() > before; }, 60);
        return msSince(start);
    }
    ~Window() {
        if (controller) controller->closeWindow();
        controller.reset();
        QApplication::processEvents();
    }
};

int follow(const fs::path& folder, double seconds, double megabytesPerSecond, bool fullFrames) {
    const fs::path path = folder / "ui-live-bench-follow.log";
    { std::ofstream(path, std::ios::binary) << logLines(0, 1'000'000); }
    Window window;
    if (!window.open(path, document::LargeFileOpenMode::tail(1'000'000))) return 1;
    window.waitForIndex();
    window.paints.clear();

    // The writer appends a chunk every 10 ms.
    std::atomic<bool> stop = false;
    std::atomic<uint64_t> written = 0;
    // How far the window has read the file: the writer punches the bytes
    // before it out of the file (the size stays), so that a long run needs
    // disk only for the bytes not read yet. The document holds its own copy.
    std::atomic<uint64_t> consumed = 0;
    std::thread writer([&] {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        const auto chunkBytes = static_cast<size_t>(megabytesPerSecond * 1e6 / 100);
        const std::string chunk = logLines(1'000'000, chunkBytes);
        auto next = Clock::now();
        while (!stop) {
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            out.flush();
            written += chunk.size();
            constexpr uint64_t kHole = 64 << 20;
            static uint64_t punched = 1 << 20;  // the opening bytes stay
            const uint64_t upTo = consumed.load() / kHole * kHole;
            if (upTo > punched) {
                const int fd = ::open(path.c_str(), O_WRONLY);
                if (fd >= 0) {
                    ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                static_cast<off_t>(punched), static_cast<off_t>(upTo - punched));
                    ::close(fd);
                }
                punched = upTo;
            }
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    });

    std::vector<double> lags;
    // From a frame being due (asked for) to its paint finishing.
    std::vector<double> frames;
    // How late each frame's turn of the loop came back (the main thread busy
    // taking appends in), and the main thread's processor time in that turn:
    // a late turn that used little of it waited for a processor (a loaded
    // machine), not for work of ours.
    std::vector<double> late;
    std::vector<double> turnCPU;
    struct LateTurn {
        double late, processor, second;
        std::string message;  // the status line, when the turn changed it
    };
    std::vector<LateTurn> lateTurns;  // over 50 ms
    uint64_t maxLag = 0;
    int catchUps = 0;
    long peakResident = 0;
    // What the resident memory is made of at its peak: anonymous memory
    // (our heap: the append buffer, an in-memory index), mapped files (the
    // loaded part of the log, a disk-tier index) and shared memory.
    struct Resident {
        long anon = 0, file = 0, shmem = 0;
        uint64_t appendBuffer = 0, document = 0;
        int64_t lines = 0;
        std::string tier;
        double second = 0;
    } atPeak;
    // Every turn that began or finished moving the index to the disk tier,
    // caught up, or followed a catch-up, however late it was.
    struct MarkedTurn {
        std::string what;
        double late, processor, second;
    };
    std::vector<MarkedTurn> marked;
    std::string markThisTurn;
    const auto promotionObserver = window.document().events().onTierPromotionStateChanged.add(
        [&](const document::TavrinDocument::TierPromotionState& state) {
            using Kind = document::TavrinDocument::TierPromotionState::Kind;
            markThisTurn = state.kind == Kind::started     ? "index copy to the disk tier started"
                           : state.kind == Kind::completed ? "index handed over to the disk tier"
                                                           : "index promotion failed";
        });
    const auto start = Clock::now();
    auto nextFrame = start;
    while (msSince(start) < seconds * 1000) {
        const std::string before = window.controller->statusBar()->labelText();
        // The frame is due now: asked for, then painted once the loop gets
        // to it (after whatever turn of ours is running).
        const auto due = Clock::now();
        const size_t painted = window.paints.size();
        // A pixel of the corner makes sure a frame is painted when nothing
        // changed (its time then is the wait for the loop).
        if (fullFrames) {
            window.pane->viewport()->update();
        } else {
            window.pane->viewport()->update(QRect(0, 0, 1, 1));
        }
        nextFrame += std::chrono::microseconds(16'667);
        const double cpuBefore = threadCPUMilliseconds();
        bench::processEventsUntil([&] { return window.paints.size() > painted; }, 10);
        frames.push_back(msSince(due));
        waitUntil(nextFrame);
        const double lateBy = std::max(
            0.0, std::chrono::duration<double, std::milli>(Clock::now() - nextFrame).count());
        const double cpu = threadCPUMilliseconds() - cpuBefore;
        late.push_back(lateBy);
        turnCPU.push_back(cpu);
        if (Clock::now() > nextFrame) nextFrame = Clock::now();
        const std::string after = window.controller->statusBar()->labelText();
        if (lateBy > 50) {
            lateTurns.push_back({lateBy, cpu, msSince(start) / 1000,
                                 after != before ? after.substr(0, 60) : std::string()});
        }
        if (after != before && after.find("caught up") != std::string::npos) {
            ++catchUps;
            markThisTurn = "caught up";
        } else if (!marked.empty() && marked.back().what == "caught up" && markThisTurn.empty()) {
            markThisTurn = "the turn after catching up";
        }
        if (!markThisTurn.empty()) {
            marked.push_back({markThisTurn, lateBy, cpu, msSince(start) / 1000});
            markThisTurn.clear();
        }
        if (const auto* follower = window.document().tail().follower()) {
            consumed = follower->lastKnownLength();
            maxLag = std::max(maxLag, follower->lagBytes());
            lags.push_back(static_cast<double>(follower->lagBytes()) / 1e6);
        }
        // (The document's figures are taken every 16 MB of growth.)
        if (const long resident = statusKilobytes(); resident > peakResident) {
            peakResident = resident;
            if (resident < atPeak.anon + atPeak.file + atPeak.shmem + 16'384) continue;
            const auto diagnostics = window.document().makeDiagnostics();
            atPeak = {statusKilobytes("RssAnon:"),  statusKilobytes("RssFile:"),
                      statusKilobytes("RssShmem:"), diagnostics.appendBufferBytes,
                      diagnostics.documentLength,   diagnostics.indexedLines,
                      diagnostics.indexTierName,    msSince(start) / 1000};
        }
    }
    stop = true;
    writer.join();
    const uint64_t fileSize = fs::file_size(path);
    std::printf(
        "following a log growing at %.0f MB/s for %.0f s (%.2f GB written), %s, load %.1f\n",
        megabytesPerSecond, seconds, static_cast<double>(written) / 1e9,
        fullFrames ? "every frame drawn whole" : "frames draw what changed", loadAverage());
    report("  frame, due to painted (ms)", frames);
    report("  paint (ms)", window.paints);
    report("  frame turn late (ms)", late);
    report("  main thread processor time per turn (ms)", turnCPU);
    for (const auto& turn : lateTurns) {
        std::printf("    turn late by %.1f ms used %.1f ms of processor time, at %.1f s %s\n",
                    turn.late, turn.processor, turn.second, turn.message.c_str());
    }
    for (const auto& turn : marked) {
        std::printf("    %s at %.1f s: turn late by %.1f ms, %.1f ms of processor time\n",
                    turn.what.c_str(), turn.second, turn.late, turn.processor);
    }
    report("  follower lag (MB)", lags);
    std::printf("  max lag %.1f MB, automatic catch-ups %d, document %.1f MB of %.1f MB on disk\n",
                static_cast<double>(maxLag) / 1e6, catchUps,
                static_cast<double>(window.document().length()) / 1e6,
                static_cast<double>(fileSize) / 1e6);
    std::printf("  resident peak %ld KB, at the end %ld KB\n", peakResident, statusKilobytes());
    std::printf(
        "  at the peak (%.1f s): anonymous %ld KB, mapped files %ld KB, shared %ld KB; "
        "append buffer %.1f MB, document %.1f MB, %lld lines, index tier %s\n",
        atPeak.second, atPeak.anon, atPeak.file, atPeak.shmem,
        static_cast<double>(atPeak.appendBuffer) / 1e6, static_cast<double>(atPeak.document) / 1e6,
        static_cast<long long>(atPeak.lines), atPeak.tier.c_str());
    std::printf("  last status: %s\n", window.controller->statusBar()->labelText().c_str());
    fs::remove(path);
    return 0;
}

int catchUp(const fs::path& folder, double gibibytes) {
    const fs::path path = folder / "ui-live-bench-catchup.log";
    { std::ofstream(path, std::ios::binary) << logLines(0, 1'000'000); }
    Window window;
    if (!window.open(path, document::LargeFileOpenMode::tail(1'000'000))) return 1;
    window.waitForIndex();
    // The backlog arrives between two polls.
    const auto backlog = static_cast<uint64_t>(gibibytes * 1073741824.0);
    fs::resize_file(path, fs::file_size(path) + backlog);
    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        const std::string block = logLines(5'000'000, 1'048'576);
        for (int i = 0; i < 64; ++i) out << block;
    }
    const auto start = Clock::now();
    window.controller->liveFiles().catchUpTailToLive();
    const double called = msSince(start);
    window.waitForIndex();
    const double indexed = msSince(start);
    window.pane->viewport()->update();
    const size_t before = window.paints.size();
    bench::processEventsUntil([&] { return window.paints.size() > before; }, 60);
    std::printf(
        "catch up over a %.1f GiB backlog (load %.1f): call %.1f ms, index of the kept "
        "64 MiB %.1f ms, first frame %.1f ms\n",
        gibibytes, loadAverage(), called, indexed, msSince(start));
    std::printf("  status: %s\n", window.controller->statusBar()->labelText().c_str());
    std::printf("  resident %ld KB\n", statusKilobytes());
    fs::remove(path);
    return 0;
}

int capsule(const fs::path& log) {
    const uint64_t size = fs::file_size(log);
    const uint64_t start = size / 2;
    Window window;
    if (!window.open(log, document::LargeFileOpenMode::windowedSlice(start, start + 20'971'520))) {
        return 1;
    }
    window.waitForIndex();
    std::vector<double> extensions;
    std::vector<double> reloads;
    double extendedMB = 0;
    for (int i = 0; i < 5; ++i) {
        window.pane->scrollToEnd();
        QApplication::processEvents();
        const uint64_t before = window.document().loadedRange().upper;
        auto t = Clock::now();
        window.controller->liveFiles().loadNextChunkClicked();
        bench::processEventsUntil([&] { return window.document().loadedRange().upper > before; },
                                  120);
        window.waitForIndex();
        window.untilNextFrame();
        extensions.push_back(msSince(t));
        extendedMB = static_cast<double>(window.document().loadedRange().count()) / 1e6;

        t = Clock::now();
        window.document().reloadFromDisk(false);
        window.waitForIndex();
        window.untilNextFrame();
        reloads.push_back(msSince(t));
    }
    std::printf("slice of %s (load %.1f)\n", log.filename().c_str(), loadAverage());
    report("  next capsule, 10 MiB more, to the frame (ms)", extensions);
    std::printf("  loaded after the last extension: %.1f MB\n", extendedMB);
    report("  reload from disk to the frame (ms)", reloads);
    const auto loaded = window.document().loadedRange();
    std::printf("  loaded bytes %llu to %llu (%.1f MB), resident %ld KB\n",
                static_cast<unsigned long long>(loaded.lower),
                static_cast<unsigned long long>(loaded.upper),
                static_cast<double>(loaded.count()) / 1e6, statusKilobytes());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr
            << "usage: ui-live-bench follow DIR [SECONDS] [MBPS] [full] | catchup DIR [GIB] | "
               "capsule LOG\n";
        return 2;
    }
    const std::string mode = argv[1];
    const fs::path target = fs::absolute(argv[2]);
    bench::prepareToolEnvironment();
    bench::BenchApplication application(argv[0]);
    int result = 2;
    if (mode == "follow") {
        result =
            follow(target, argc > 3 ? std::atof(argv[3]) : 20, argc > 4 ? std::atof(argv[4]) : 100,
                   argc > 5 && std::string(argv[5]) == "full");
    } else if (mode == "catchup") {
        result = catchUp(target, argc > 3 ? std::atof(argv[3]) : 3);
    } else if (mode == "capsule") {
        result = capsule(target);
    }
    return result;
}
