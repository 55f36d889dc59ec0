// ui-text-bench LOG [MIB] [SOURCE] [--json JSON]
//
// Text menu commands in a painted window, offscreen, through the
// application's menu actions: the first MIB MiB of LOG's lines (256 by
// default) are selected and each command runs while the pane keeps paging
// and repainting; every turn of the loop (events, one page, one synchronous
// repaint) counts as a frame. First the same paging with no command running
// (the frames' own cost on this machine), then per command: action to
// result, and the frames while it ran (median, p99, worst), with the main
// thread's processor time per frame beside them (p99, worst: what the frame
// cost apart from waiting for a processor on a loaded machine) and the p99
// of the time each frame spent runnable but waiting for one. With SOURCE
// (a C file), Toggle Line Comment over its first 100,000 lines is timed too;
// with JSON, Format JSON over the whole file and its undo. Ends with the peak
// resident memory. Times in milliseconds.

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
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
#include "editor/ui/EditorView.h"
#include "render/ui/TextPane.h"
#include "textcommands/ui/TextCommandActions.h"
#include "window/EditorWindowController.h"
#include "window/StatusBarView.h"
#include "window/WindowPane.h"
#include "window/WindowTextCommands.h"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;
using Controller = window::EditorWindowController;

using tavrin::bench::msSince;
using tavrin::bench::percentile;
using tavrin::bench::statusKilobytes;

// Answers every alert with its last button and records that one came.
class QuietDialogs final : public textcommands::ui::TextCommandDialogs {
public:
    int alerts = 0;
    void showAlert(const textcommands::ui::TextCommandAlert& alert,
                   std::function<void(int)> completion) override {
        ++alerts;
        completion(static_cast<int>(alert.buttons.size()) - 1);
    }
    void askForm(const textcommands::ui::TextCommandForm&,
                 std::function<void(std::optional<std::vector<std::string>>)> completion) override {
        completion(std::nullopt);
    }
};

// Time the calling thread has spent runnable but waiting for a processor
// so far (the kernel's scheduler statistics), 0 where they are missing.
double threadQueuedMilliseconds() {
    std::ifstream stat("/proc/thread-self/schedstat");
    double running = 0;
    double queued = 0;
    if (!(stat >> running >> queued)) return 0;
    return queued / 1e6;
}

render::TextPane* paneOf(Controller& controller) {
    return qobject_cast<render::TextPane*>(controller.editorView().widget());
}

// Frames paged and painted while something runs: wall time and the main
// thread's processor time of each.
struct Frames {
    std::vector<double> wall;
    std::vector<double> cpu;
    std::vector<long> faults;
    std::vector<double> eventsCpu;  // of cpu: delivering events (an applied edit among them)
    std::vector<double> queued;     // runnable, waiting for a processor
    bool down = true;

    // One turn: events, one page, one synchronous repaint.
    void paint(render::TextPane* pane) {
        const auto start = Clock::now();
        const double cpuStart = bench::threadCpuMilliseconds();
        const long faultsStart = bench::threadMinorFaults();
        const double queuedStart = threadQueuedMilliseconds();
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        eventsCpu.push_back(bench::threadCpuMilliseconds() - cpuStart);
        if ((wall.size() + 1) % 20 == 0) down = !down;
        down ? pane->pageDown() : pane->pageUp();
        pane->viewport()->repaint();
        wall.push_back(msSince(start));
        cpu.push_back(bench::threadCpuMilliseconds() - cpuStart);
        faults.push_back(bench::threadMinorFaults() - faultsStart);
        queued.push_back(threadQueuedMilliseconds() - queuedStart);
    }
    // The three frames that cost the main thread most: which frame, its
    // processor time (of which delivering events) and the fresh pages it
    // touched.
    std::string slowest() const {
        std::vector<size_t> at(cpu.size());
        for (size_t i = 0; i < at.size(); ++i) at[i] = i;
        const size_t shown = std::min<size_t>(3, at.size());
        std::partial_sort(at.begin(), at.begin() + static_cast<ptrdiff_t>(shown), at.end(),
                          [&](size_t a, size_t b) { return cpu[a] > cpu[b]; });
        std::string text = "  costliest frames (#frame: cpu ms (events), page faults):";
        for (size_t k = 0; k < shown; ++k) {
            char item[80];
            std::snprintf(item, sizeof item, " #%zu: %.1f (%.1f), %ld", at[k], cpu[at[k]],
                          eventsCpu[at[k]], faults[at[k]]);
            text += item;
        }
        return text;
    }
    std::string summary() const {
        char text[240];
        std::snprintf(text, sizeof text,
                      "frames median %6.2f p99 %8.2f worst %8.0f (n=%zu)  cpu median %5.2f p99 "
                      "%6.2f worst %6.0f  queued p99 %6.2f",
                      percentile(wall, 0.5), percentile(wall, 0.99),
                      wall.empty() ? 0.0 : *std::ranges::max_element(wall), wall.size(),
                      percentile(cpu, 0.5), percentile(cpu, 0.99),
                      cpu.empty() ? 0.0 : *std::ranges::max_element(cpu), percentile(queued, 0.99));
        return text;
    }
};

// The frames' own cost: paging and painting with no command running.
void paintIdle(Controller& controller, int count) {
    Frames frames;
    for (int i = 0; i < count; ++i) frames.paint(paneOf(controller));
    std::printf("%-36s %s\n", "Paging alone", frames.summary().c_str());
    std::printf("%s\n", frames.slowest().c_str());
}

// Runs the command through its menu action and pages the pane until `done`.
void runWhilePainting(app::AppDelegate& delegate, Controller& controller, const char* label,
                      const std::string& action, int tag, const std::function<bool()>& done) {
    auto* pane = paneOf(controller);
    Frames frames;
    const auto start = Clock::now();
    if (!delegate.router().perform(action, tag)) {
        std::printf("%-36s not enabled\n", label);
        return;
    }
    const double performMs = msSince(start);
    while (!done()) {
        if (msSince(start) > 900'000) {
            std::printf("%-36s timed out\n", label);
            return;
        }
        frames.paint(pane);
        if (frames.wall.size() % 500 == 0)
            std::fprintf(stderr, "  %zu frames, %.0f ms: %s\n", frames.wall.size(), msSince(start),
                         controller.statusBar()->labelText().substr(0, 100).c_str());
    }
    std::printf("%-36s total %9.0f  in action %8.0f  %s  %s\n", label, msSince(start), performMs,
                frames.summary().c_str(),
                controller.statusBar()->labelText().substr(0, 80).c_str());
    std::printf("%s\n", frames.slowest().c_str());
}

// Undoes the last edit through the window and times it.
void timeUndo(Controller& controller) {
    if (controller.tavrinDocument()->history().store().undoStack.empty()) return;
    const auto start = Clock::now();
    controller.routeUndoRedo(true);
    std::printf("%-36s %9.0f\n", "  undo (ms)", msSince(start));
}

// True once the document changed or the status bar tells why it did not.
std::function<bool()> appliedOrRefused(Controller& controller) {
    const auto document = controller.tavrinDocument();
    return [&controller, document, version = document->contentVersion()] {
        const std::string label = controller.statusBar()->labelText();
        return document->contentVersion() != version ||
               label.find("cancelled") != std::string::npos ||
               label.find("limited") != std::string::npos ||
               label.find("refused") != std::string::npos ||
               label.find("Not valid") != std::string::npos;
    };
}

Controller* openAndIndex(app::AppDelegate& delegate, const std::filesystem::path& path,
                         const std::shared_ptr<QuietDialogs>& dialogs) {
    auto* controller = delegate.openDocument(path);
    if (!controller) return nullptr;
    controller->textCommands().dialogs = dialogs;
    controller->window()->resize(1200, 800);
    bench::processEventsUntil(
        [&] { return controller->tavrinDocument()->snapshot().lines().isComplete; }, 900);
    return controller;
}

// Selects whole lines from the start up to at most `bytes`.
uint64_t selectLeadingLines(Controller& controller, uint64_t bytes) {
    const auto snapshot = controller.tavrinDocument()->snapshot();
    uint64_t end = std::min<uint64_t>(bytes, snapshot.totalLength());
    if (end < snapshot.totalLength()) {
        if (auto line = snapshot.lineContaining(end)) end = snapshot.lineStart(*line).value_or(end);
    }
    controller.activeEditorView().editorView()->interaction().setSelection({0, end}, true);
    return end;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args;
    std::optional<std::filesystem::path> json;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--json" && i + 1 < argc)
            json = std::filesystem::absolute(argv[++i]);
        else
            args.emplace_back(argv[i]);
    }
    if (args.empty()) {
        std::cerr << "usage: ui-text-bench LOG [MIB] [SOURCE] [--json JSON]\n";
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::filesystem::path log = std::filesystem::absolute(args[0]);
    const uint64_t mib = args.size() > 1 ? std::stoull(args[1]) : 256;
    const auto home = bench::prepareToolEnvironment();
    bench::BenchApplication application(argv[0]);
    {
        app::AppDelegate delegate;
        delegate.opening().runLargeFileChooser = [](const std::filesystem::path&, uint64_t) {
            return document::LargeFileOpenMode::wholeFileVirtual();
        };
        delegate.runAlert = [](const app::AppDelegate::AlertText& alert) {
            std::cerr << alert.message << ": " << alert.informative << "\n";
            return 0;
        };
        auto dialogs = std::make_shared<QuietDialogs>();
        auto* controller = openAndIndex(delegate, log, dialogs);
        if (!controller) return 1;
        const auto document = controller->tavrinDocument();
        const uint64_t selected = selectLeadingLines(*controller, mib << 20);
        std::printf("selection: %llu bytes of %llu\n", static_cast<unsigned long long>(selected),
                    static_cast<unsigned long long>(document->length()));

        paintIdle(*controller, 300);
        const std::pair<const char*, const char*> edits[] = {
            {"Sort Lines Ascending", "textSortLinesAscending:"},
            {"Delete Duplicate Lines", "textDeleteDuplicateLines:"},
        };
        for (const auto& [label, action] : edits) {
            selectLeadingLines(*controller, mib << 20);
            runWhilePainting(delegate, *controller, label, action, 0,
                             appliedOrRefused(*controller));
            timeUndo(*controller);
            // The first frames after an edit of 256 MiB lay the pane out
            // again: they are not the next command's.
            paintIdle(*controller, 100);
        }
        // Twice: right after the undo and paging above, then again.
        for (const char* round : {"", " again"}) {
            selectLeadingLines(*controller, mib << 20);
            runWhilePainting(delegate, *controller, (std::string("Word Count") + round).c_str(),
                             "textWordCount:", 0, [&] {
                                 return controller->statusBar()->labelText().find("words") !=
                                        std::string::npos;
                             });
            const int before = dialogs->alerts;
            runWhilePainting(delegate, *controller, (std::string("SHA-256") + round).c_str(),
                             "textHashSelection:", 0, [&] { return dialogs->alerts > before; });
        }
        controller->closeWindow();
        bench::processEventsFor(0.2);

        if (json) {
            auto* formatted = openAndIndex(delegate, *json, dialogs);
            if (!formatted) return 1;
            paintIdle(*formatted, 100);
            runWhilePainting(delegate, *formatted, "Format JSON", "textFormatJSON:", 0,
                             appliedOrRefused(*formatted));
            timeUndo(*formatted);
            formatted->closeWindow();
            bench::processEventsFor(0.2);
        }

        if (args.size() > 2) {
            auto* source = openAndIndex(delegate, std::filesystem::absolute(args[2]), dialogs);
            if (!source) return 1;
            const auto snapshot = source->tavrinDocument()->snapshot();
            const uint64_t end = snapshot.lineStart(100'000).value_or(snapshot.totalLength());
            source->activeEditorView().editorView()->interaction().setSelection({0, end}, true);
            runWhilePainting(delegate, *source, "Toggle Line Comment, 100,000 lines",
                             "textToggleLineComment:", 0, appliedOrRefused(*source));
            source->closeWindow();
        }
        std::printf("%-36s %9ld\n", "peak resident (KB)", statusKilobytes("VmHWM:"));
    }
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return 0;
}
