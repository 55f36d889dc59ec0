// ui-tabs-bench [--switches N] [--switches-only] LOG_1G LOG_4G
//
// Figures of the application's windows and tabs, offscreen, in milliseconds:
//   - the open road (the large-file chooser answered "Whole-File") to the
//     first painted frame, for each log, called directly and handed over by
//     a second launch over the instance socket;
//   - Show Next Tab among 20 windows of one group on the 4 GiB log (the log
//     and 19 slices of it), the action to the new tab's painted frame;
//   - a repaint of the tab strip with 30 tabs;
//   - menu validation on show with 20 windows open.
//
// --switches N times N Show Next Tab actions instead of 200 (at least 40: the
// first round of 20 is reported apart). --switches-only skips the open road,
// menu validation and the strip, for profiling the switches alone.

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QImage>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "UiBenchSupport.h"
#include "app/AppDelegate.h"
#include "app/Application.h"
#include "app/CommandRouter.h"
#include "app/HiddenTabWarmUp.h"
#include "app/InstanceChannel.h"
#include "app/OpenPipeline.h"
#include "app/QtMainLoop.h"
#include "app/TabStripView.h"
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
    std::printf("%-52s median %8.2f  p99 %8.2f  (n=%zu)\n", name.c_str(), percentile(values, 0.5),
                percentile(values, 0.99), values.size());
}

// Notes when each watched widget last finished a paint.
class PaintClock final : public QObject {
public:
    void watch(QWidget* widget) { widget->installEventFilter(this); }
    Clock::time_point lastPaint(QWidget* widget) const {
        auto it = painted_.find(widget);
        return it == painted_.end() ? Clock::time_point{} : it->second;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            // The paint runs after this returns: note it on the way out.
            auto* widget = static_cast<QWidget*>(watched);
            watched->removeEventFilter(this);
            QApplication::sendEvent(watched, event);
            watched->installEventFilter(this);
            painted_[widget] = Clock::now();
            return true;
        }
        return false;
    }

private:
    std::map<QWidget*, Clock::time_point> painted_;
};

QWidget* viewportOf(window::EditorWindowController& controller) {
    auto* pane = qobject_cast<render::TextPane*>(controller.editorView().widget());
    return pane ? pane->viewport() : controller.editorView().widget();
}

void closeAll(app::AppDelegate& delegate) {
    for (auto* controller : delegate.windows()) controller->closeWindow();
    bench::processEventsFor(0.3);
}

}  // namespace

int main(int argc, char** argv) {
    int switchCount = 200;
    bool switchesOnly = false;
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--switches" && i + 1 < argc) {
            switchCount = std::max(40, std::atoi(argv[++i]));
        } else if (argument == "--switches-only") {
            switchesOnly = true;
        } else {
            arguments.push_back(argument);
        }
    }
    if (arguments.size() != 2) {
        std::cerr << "usage: ui-tabs-bench [--switches N] [--switches-only] LOG_1G LOG_4G\n";
        return 2;
    }
    const std::vector<fs::path> logs = {fs::absolute(arguments[0]), fs::absolute(arguments[1])};
    const auto home = bench::prepareToolEnvironment();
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
        PaintClock paints;
        app::InstanceChannel channel;
        const QString socket = app::InstanceChannel::socketPath(home / "runtime" / "bench");
        channel.onRequest = [&delegate](std::vector<fs::path> files) { delegate.openFiles(files); };
        if (!channel.listen(socket))
            std::cerr << "cannot listen on " << socket.toStdString() << "\n";

        // The open road to the first painted frame, direct and handed over.
        for (const auto& log : switchesOnly ? std::vector<fs::path>{} : logs) {
            const std::string size = log.filename().string();
            for (bool handedOver : {false, true}) {
                std::vector<double> opens;
                for (int i = 0; i < 7; ++i) {
                    const auto start = Clock::now();
                    std::thread client;
                    if (handedOver) {
                        client =
                            std::thread([&] { app::InstanceChannel::handOver(socket, {log}); });
                        bench::processEventsUntil([&] { return !delegate.windows().empty(); }, 10);
                    } else {
                        delegate.openDocument(log);
                    }
                    auto windows = delegate.windows();
                    if (windows.empty()) return 1;
                    auto* controller = windows.back();
                    auto* pane = qobject_cast<render::TextPane*>(controller->editorView().widget());
                    bench::processEventsUntil([&] { return pane->lastFrameMilliseconds() > 0; },
                                              10);
                    opens.push_back(msSince(start));
                    if (client.joinable()) client.join();
                    closeAll(delegate);
                }
                report("open " + size + (handedOver ? " (second launch)" : "") +
                           " to first painted frame",
                       opens);
            }
        }

        // Show Next Tab among 20 windows of one group on the 4 GiB log.
        auto* whole = delegate.openDocument(logs[1]);
        if (!whole) return 1;
        whole->window()->resize(1200, 800);
        for (uint64_t i = 1; i < 20; ++i) {
            const uint64_t start = i * (uint64_t{1} << 27);
            delegate.opening().openSkippedTailRangeAsSlice(
                logs[1], document::LargeFileOpenMode::windowedSlice(start, start + (1 << 24)),
                storage::DetectedEncoding::utf8);
        }
        {
            // A second in the application's own loop, which waits for events
            // when it has none and so goes idle, as it does between a user's
            // opening the files and cycling through them.
            QEventLoop settle;
            QTimer::singleShot(1000, &settle, &QEventLoop::quit);
            settle.exec();
        }
        int warmTabs = 0;
        for (auto* controller : delegate.windows()) {
            const QWidget* window = controller->window();
            if (!window->isVisible() && app::HiddenTabWarmUp::hasImage(window)) ++warmTabs;
        }
        std::printf("(hidden tabs painted ahead before the first switch: %d of %zu)\n", warmTabs,
                    delegate.windows().size() - 1);
        for (auto* controller : delegate.windows()) paints.watch(viewportOf(*controller));
        std::vector<double> switches, switchCpu, switchFaults;
        for (int i = 0; i < switchCount; ++i) {
            const double cpuStart = bench::threadCpuMilliseconds();
            const long faultsStart = bench::threadMinorFaults();
            const auto start = Clock::now();
            delegate.perform("showNextTab");
            // The tab shown is its group's one visible window; the window
            // system's activation of it may reach the delegate only later.
            auto* front = delegate.focusedWindow();
            for (auto* controller : delegate.windows()) {
                if (controller->window() && controller->window()->isVisible()) front = controller;
            }
            QWidget* viewport = viewportOf(*front);
            bench::processEventsUntil([&] { return paints.lastPaint(viewport) > start; }, 5);
            switches.push_back(msSince(start));
            switchCpu.push_back(bench::threadCpuMilliseconds() - cpuStart);
            switchFaults.push_back(static_cast<double>(bench::threadMinorFaults() - faultsStart));
        }
        report("Show Next Tab among 20 windows to painted frame", switches);
        // Beside it the main thread's processor time: under load the rest
        // is waiting for a processor.
        report("  main thread's processor time", switchCpu);
        report("  main thread's minor page faults", switchFaults);
        // The first round shows each window for the first time since it
        // opened hidden behind the others.
        report("  first round (each tab's first showing)",
               std::vector<double>(switches.begin(), switches.begin() + 20));
        report("  later rounds", std::vector<double>(switches.begin() + 20, switches.end()));

        if (switchesOnly) {
            closeAll(delegate);
        } else {
            // Menu validation on show with 20 windows open.
            std::vector<double> validations;
            for (int i = 0; i < 500; ++i) {
                QElapsedTimer timer;
                timer.start();
                delegate.router().validateAll();
                validations.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
            }
            report("menu validation with 20 windows", validations);
            closeAll(delegate);

            // A strip with 30 tabs.
            const fs::path folder = home / "tabs";
            fs::create_directories(folder);
            for (int i = 0; i < 30; ++i) {
                const fs::path file = folder / ("tab-" + std::to_string(i) + "-server.log");
                FILE* out = std::fopen(file.c_str(), "w");
                std::fputs("line\n", out);
                std::fclose(out);
                delegate.openDocument(file);
            }
            auto* front = delegate.focusedWindow();
            front->window()->resize(1600, 800);
            bench::processEventsFor(0.3);
            auto* strip = app::TavrinTabStripView::of(front->window());
            // Painted into an image of its size: a full pass (layout, measuring, drawing).
            QImage image(strip->size() * strip->devicePixelRatio(),
                         QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(strip->devicePixelRatio());
            std::vector<double> strips;
            for (int i = 0; i < 500; ++i) {
                QElapsedTimer timer;
                timer.start();
                strip->render(&image);
                strips.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
            }
            std::printf("(strip %dx%d, %zu tabs)\n", strip->width(), strip->height(),
                        strip->tabs().size());
            report("tab strip paint with 30 tabs", strips);
            closeAll(delegate);
        }
    }
    std::error_code ignored;
    fs::remove_all(home, ignored);
    return 0;
}
