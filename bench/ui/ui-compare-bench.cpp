// ui-compare-bench LEFT RIGHT [--screens N] [--size WxH] [--editor] [--keys]
//
// Times the compare window the way a user meets it: LEFT is opened as a
// document (its line index built first, not timed), then Compare With RIGHT
// is timed to the installed counter while the main thread's turns and the
// window's frames are measured (the inputs and hashing run on background
// threads); then the content view is scrolled page by page through N
// screens (default 1000), each frame painted at once, and jumped to the end
// and the middle. Prints medians, 99th percentiles and maxima in
// milliseconds, and the process's resident and peak memory. With --editor,
// LEFT opens in an editor window of the application and Compare With runs
// through its command (the panel answered with RIGHT); the editor's pane is
// paged and painted at every turn while comparing, and its frames reported.
// With --keys, the rows are then paged once more as a user pages them: N
// Page Down keys (Home and End every 100th) posted to the content view and
// delivered by the event loop, each timed to the window's flushed frame
// (a FRAMEROW line for bench/ui/frames.sh).

#include <sys/resource.h>
#include <time.h>

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "CompareBenchSupport.h"
#include "UiBenchSupport.h"
#include "app/AppDelegate.h"
#include "app/Application.h"
#include "app/OpenPipeline.h"
#include "app/QtMainLoop.h"
#include "platform/MainLoop.h"
#include "render/ui/TextPane.h"
#include "window/EditorWindowController.h"
#include "window/WindowPane.h"

namespace {

using tavrin::bench::statusKilobytes;

using namespace tavrin;
using compare::ui::DiffWindowController;

struct Stats {
    double median = 0, p99 = 0, max = 0;
    size_t count = 0;
};

Stats stats(std::vector<double> values) {
    Stats s;
    s.count = values.size();
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    s.median = values[values.size() / 2];
    s.p99 = values[std::min(values.size() - 1, values.size() * 99 / 100)];
    s.max = values.back();
    return s;
}

void print(const char* what, const Stats& s) {
    std::printf("%-34s n=%-6zu median %7.3f  p99 %7.3f  max %7.3f ms\n", what, s.count, s.median,
                s.p99, s.max);
}

// The main thread's processor time in milliseconds: what a frame costs,
// whatever else the machine runs meanwhile.
double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

long peakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: ui-compare-bench LEFT RIGHT [--screens N] [--size WxH] [--editor] "
                     "[--keys]\n");
        return 2;
    }
    int screens = 1000;
    int width = 1200, height = 760;
    bool inEditor = false;
    bool keys = false;
    for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--screens" && i + 1 < argc) {
            screens = std::stoi(argv[++i]);
        } else if (option == "--size" && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2) return 2;
        } else if (option == "--editor") {
            inEditor = true;
        } else if (option == "--keys") {
            keys = true;
        } else {
            return 2;
        }
    }
    const auto home = bench::prepareToolEnvironment();
    bench::BenchApplication application(argv[0]);
    {
        QElapsedTimer clock;
        clock.start();
        std::unique_ptr<app::AppDelegate> delegate;
        render::TextPane* pane = nullptr;
        std::shared_ptr<document::TavrinDocument> doc;
        if (inEditor) {
            delegate = std::make_unique<app::AppDelegate>();
            delegate->opening().runLargeFileChooser = [](const std::filesystem::path&, uint64_t) {
                return document::LargeFileOpenMode::wholeFileVirtual();
            };
            delegate->runAlert = [](const app::AppDelegate::AlertText& alert) {
                std::fprintf(stderr, "%s: %s\n", alert.message.c_str(), alert.informative.c_str());
                return 0;
            };
            auto* editor = delegate->openDocument(argv[1]);
            if (!editor) return 1;
            editor->window()->resize(width, height);
            doc = editor->tavrinDocument();
            pane = qobject_cast<render::TextPane*>(editor->editorView().widget());
            bench::processEventsUntil([&] { return doc->snapshot().lines().isComplete; }, 3600);
            const std::filesystem::path right = argv[2];
            delegate->chooseCompareFile =
                [right](QWidget*, std::function<void(std::optional<std::filesystem::path>)> done) {
                    done(right);
                };
        } else {
            doc = bench::openIndexed(argv[1]);
        }
        if (!doc) return 1;
        std::printf("left opened and indexed          %9.1f ms, %lld lines\n",
                    static_cast<double>(clock.nsecsElapsed()) / 1e6,
                    static_cast<long long>(doc->snapshot().lines().lineCount()));

        // Compare With to the installed counter, measuring the main thread
        // meanwhile: the gap between two turns of the event loop, and a
        // frame of the window once it is there.
        // The application has windows open already: fonts and the style are
        // loaded before Compare With, so the tool loads them first too.
        {
            compare::ui::DiffContentView warm;
            warm.alignment = compare::DiffAlignment(100, 100, {{3, 1, 3, 1}});
            for (auto* side : {&warm.leftSource, &warm.rightSource})
                *side = std::make_shared<compare::DiffPaneSource>("warm", 100, [](int64_t line) {
                    return "warm-up line " + std::to_string(line);
                });
            warm.updateSize();
            warm.resize(width, height);
            warm.show();
            warm.viewport()->repaint();
            bench::processEventsFor(0.05);
        }
        std::vector<double> turns, busyFrames, editorFrames;
        QElapsedTimer turn, editorFrame;
        if (pane) {
            // The editor's own frames with nothing else running, to set
            // those while comparing against.
            std::vector<double> idleFrames;
            for (int i = 0; i < 200; ++i) {
                editorFrame.start();
                pane->pageDown();
                pane->viewport()->repaint();
                idleFrames.push_back(static_cast<double>(editorFrame.nsecsElapsed()) / 1e6);
                QApplication::processEvents();
            }
            print("editor frames before comparing", stats(idleFrames));
        }
        clock.restart();
        if (delegate) {
            delegate->perform("compareWithFile");
        } else {
            DiffWindowController::present(doc, argv[2]);
        }
        const double presentMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
        turn.start();
        auto* controller = bench::waitForComparison(0, 3600, [&] {
            turns.push_back(static_cast<double>(turn.nsecsElapsed()) / 1e6);
            if (pane) {
                editorFrame.start();
                pane->pageDown();
                pane->viewport()->repaint();
                editorFrames.push_back(static_cast<double>(editorFrame.nsecsElapsed()) / 1e6);
            }
            const auto& open = DiffWindowController::openControllers();
            if (!open.empty()) {
                open.back()->window()->resize(width, height);
                open.back()->contentView()->viewport()->repaint();
                busyFrames.push_back(open.back()->contentView()->lastFrameMilliseconds());
            }
            turn.restart();
        });
        if (!controller) return 1;
        const double counterMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
        std::printf("Compare With returned after       %9.3f ms\n", presentMs);
        std::printf("Compare With to the counter       %9.1f ms  (%s | %s)\n", counterMs,
                    controller->counterText().toStdString().c_str(),
                    controller->noticeText().toStdString().c_str());
        print("main-thread turns while comparing", stats(turns));
        print("window frames while comparing", stats(busyFrames));
        if (pane) print("editor frames while comparing", stats(editorFrames));

        // Scrolling page by page.
        auto* view = controller->contentView();
        controller->window()->resize(width, height);
        bench::processEventsFor(0.05);
        std::printf("rows %lld, viewport %dx%d\n", static_cast<long long>(view->rowCount()),
                    view->viewport()->width(), view->viewport()->height());
        std::vector<double> paint, frame, cpu;
        view->setOriginY(0);
        const int64_t page = view->viewport()->height();
        for (int i = 0; i < screens; ++i) {
            clock.restart();
            const double cpuStart = threadCpuMs();
            view->setOriginY(view->originY() + page);
            view->viewport()->repaint();
            cpu.push_back(threadCpuMs() - cpuStart);
            frame.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
            paint.push_back(view->lastFrameMilliseconds());
        }
        print("page down: paint", stats(paint));
        print("page down: scroll and paint", stats(frame));
        print("page down: main-thread CPU", stats(cpu));
        std::vector<double> jumps;
        for (int i = 0; i < 200; ++i) {
            clock.restart();
            view->setOriginY(i % 2 ? view->maximumOriginY() : view->maximumOriginY() / 2);
            view->viewport()->repaint();
            jumps.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
        }
        print("jump end/middle: scroll and paint", stats(jumps));
        std::vector<double> steps;
        const int64_t blocks =
            view->alignment ? static_cast<int64_t>(view->alignment->blocks().size()) : 0;
        for (int64_t i = 0; i < std::min<int64_t>(blocks, 1000); ++i) {
            clock.restart();
            controller->nextDifference();
            view->viewport()->repaint();
            steps.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
        }
        print("next difference and paint", stats(steps));
        if (keys) {
            // Keys as the window system delivers them, to the flushed frame.
            bench::FlushProbe probe;
            probe.watchPainted(view->viewport());
            view->setFocus();
            view->setOriginY(0);
            bench::processEventsFor(0.05);
            std::vector<double> frames;
            int unflushed = 0;
            for (int i = 0; i < screens; ++i) {
                const int key = i % 100 == 99           ? Qt::Key_End
                                : i % 100 == 0 && i > 0 ? Qt::Key_Home
                                                        : Qt::Key_PageDown;
                const double ms = bench::keyToFlushedFrame(probe, view, key);
                if (ms < 0) {
                    ++unflushed;
                } else {
                    frames.push_back(ms);
                }
            }
            std::printf("keys without a frame: %d\n", unflushed);
            bench::printFrameRow("compare window: Page Down / Home / End → flushed frame, " +
                                     std::filesystem::path(argv[1]).filename().string(),
                                 frames, "p99<8");
        }
        std::printf("resident %ld KiB, peak %ld KiB\n", statusKilobytes(), peakKiB());
        controller->window()->close();
        if (delegate) {
            delegate.reset();
        } else {
            doc->tearDown();
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return 0;
}
