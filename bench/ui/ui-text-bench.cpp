// ui-text-bench LOG [MIB] [SOURCE]
//
// Text menu commands in a painted window, offscreen, through the
// application's menu actions: the first MIB MiB of LOG's lines (256 by
// default) are selected and each command runs while the pane keeps paging
// and repainting; every turn of the loop (events, one page, one synchronous
// repaint) counts as a frame. Reported per command: action to result, and
// the frames while it ran (median, p99, worst). With SOURCE (a C file), Toggle
// Line Comment over its first 100,000 lines is timed too. Ends with the peak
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
#include "app/QtMainLoop.h"
#include "editor/ui/EditorView.h"
#include "render/ui/TextPane.h"
#include "textcommands/ui/TextCommandActions.h"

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

render::TextPane* paneOf(Controller& controller) {
    return qobject_cast<render::TextPane*>(controller.editorView().widget());
}

// Runs the command through its menu action and pages the pane until `done`.
void runWhilePainting(app::AppDelegate& delegate, Controller& controller, const char* label,
                      const std::string& action, int tag, const std::function<bool()>& done) {
    auto* pane = paneOf(controller);
    std::vector<double> frames;
    const auto start = Clock::now();
    if (!delegate.router().perform(action, tag)) {
        std::printf("%-36s not enabled\n", label);
        return;
    }
    const double performMs = msSince(start);
    bool down = true;
    int turns = 0;
    while (!done()) {
        if (msSince(start) > 900'000) {
            std::printf("%-36s timed out\n", label);
            return;
        }
        const auto frame = Clock::now();
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        if (++turns % 20 == 0) down = !down;
        down ? pane->pageDown() : pane->pageUp();
        pane->viewport()->repaint();
        frames.push_back(msSince(frame));
        if (frames.size() % 500 == 0)
            std::fprintf(stderr, "  %zu frames, %.0f ms: %s\n", frames.size(), msSince(start),
                         controller.statusBar()->labelText().substr(0, 100).c_str());
    }
    std::printf(
        "%-36s total %9.0f  in action %8.0f  frames median %6.2f p99 %8.2f worst %8.0f (n=%zu)  "
        "%s\n",
        label, msSince(start), performMs, percentile(frames, 0.5), percentile(frames, 0.99),
        frames.empty() ? 0.0 : *std::ranges::max_element(frames), frames.size(),
        controller.statusBar()->labelText().substr(0, 80).c_str());
}

Controller* openAndIndex(app::AppDelegate& delegate, const std::filesystem::path& path,
                         const std::shared_ptr<QuietDialogs>& dialogs) {
    auto* controller = delegate.openDocument(path);
    if (!controller) return nullptr;
    controller->textCommandDialogs = dialogs;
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
    if (argc < 2) {
        std::cerr << "usage: ui-text-bench LOG [MIB] [SOURCE]\n";
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::filesystem::path log = std::filesystem::absolute(argv[1]);
    const uint64_t mib = argc > 2 ? std::stoull(argv[2]) : 256;
    const auto home = bench::prepareToolEnvironment();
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
        auto dialogs = std::make_shared<QuietDialogs>();
        auto* controller = openAndIndex(delegate, log, dialogs);
        if (!controller) return 1;
        const auto document = controller->tavrinDocument();
        const uint64_t selected = selectLeadingLines(*controller, mib << 20);
        std::printf("selection: %llu bytes of %llu\n", static_cast<unsigned long long>(selected),
                    static_cast<unsigned long long>(document->length()));

        auto applied = [&, version = uint64_t{0}]() mutable {
            version = document->contentVersion();
            return [&, version] {
                const std::string label = controller->statusBar()->labelText();
                return document->contentVersion() != version ||
                       label.find("cancelled") != std::string::npos ||
                       label.find("limited") != std::string::npos ||
                       label.find("refused") != std::string::npos;
            };
        };
        const std::pair<const char*, const char*> edits[] = {
            {"Sort Lines Ascending", "textSortLinesAscending:"},
            {"Delete Duplicate Lines", "textDeleteDuplicateLines:"},
        };
        for (const auto& [label, action] : edits) {
            selectLeadingLines(*controller, mib << 20);
            runWhilePainting(delegate, *controller, label, action, 0, applied());
            if (!document->undoStore().undoStack.empty()) {
                const auto start = Clock::now();
                controller->routeUndoRedo(true);
                std::printf("%-36s %9.0f\n", "  undo (ms)", msSince(start));
            }
        }
        selectLeadingLines(*controller, mib << 20);
        runWhilePainting(delegate, *controller, "Word Count", "textWordCount:", 0, [&] {
            return controller->statusBar()->labelText().find("words") != std::string::npos;
        });
        const int before = dialogs->alerts;
        runWhilePainting(delegate, *controller, "SHA-256", "textHashSelection:", 0,
                         [&] { return dialogs->alerts > before; });
        controller->closeWindow();
        bench::processEventsFor(0.2);

        if (argc > 3) {
            auto* source = openAndIndex(delegate, std::filesystem::absolute(argv[3]), dialogs);
            if (!source) return 1;
            const auto snapshot = source->tavrinDocument()->snapshot();
            const uint64_t end = snapshot.lineStart(100'000).value_or(snapshot.totalLength());
            source->activeEditorView().editorView()->interaction().setSelection({0, end}, true);
            runWhilePainting(delegate, *source, "Toggle Line Comment, 100,000 lines",
                             "textToggleLineComment:", 0,
                             [&, version = source->tavrinDocument()->contentVersion()] {
                                 return source->tavrinDocument()->contentVersion() != version;
                             });
            source->closeWindow();
        }
        std::printf("%-36s %9ld\n", "peak resident (KB)", statusKilobytes("VmHWM:"));
    }
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return 0;
}
