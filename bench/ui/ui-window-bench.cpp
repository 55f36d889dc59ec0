// ui-window-bench LOG [INSERT_LOG | --opens-only | --no-save] [--panels-on-demand]
//                  [--reading-ms N]
//
// The editor window's figures on a large log, offscreen, through the
// application's open road. The large-file chooser is shown and answered
// "Whole-File" once the event loop has run for a person's quickest reading
// of it (bench::kReadingMilliseconds, or N; with 0 it is answered at once, without
// showing it):
//   - open to the first painted frame (median and p99 over several opens),
//     timed from the answer;
//   - line-index completion, beside `wc -l` on the same file;
//   - resident memory after paging through the file;
//   - a typed key (posted, delivered by the event loop) to the end of the
//     window's flushed frame, and the cost of the status refresh
//     and the caret update on their own; then the same keys with the
//     diagnostics overlay shown, and what it adds to a frame;
//   - Save after one byte replaced in place (the byte is written back as it
//     was, so the file keeps its content);
//   - with INSERT_LOG: Save after an insertion in a copy of it (a whole-file
//     rewrite), beside `cp` and `sync` of the same file, in three rounds.
//   - after the opens, the first showing of the command palette and of the
//     clipboard history panel (70 entries of 1 MiB) over the open window,
//     once the event loop has been idle (both are made then), or with
//     --panels-on-demand without an idle moment (made when first shown).
// With --opens-only only the opens and panels are timed; with --no-save all
// but the saves. Either way LOG is never written (a read-only corpus file can
// be given).
// Times in milliseconds.

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "UiBenchSupport.h"
#include "app/AppDelegate.h"
#include "app/Application.h"
#include "app/QtMainLoop.h"
#include "app/ToolWindows.h"
#include "document/TavrinDocument.h"
#include "editor/ui/EditorView.h"
#include "render/ui/TextPane.h"
#include "tools/ClipboardHistory.h"
#include "tools/ui/ClipboardHistoryPanel.h"
#include "tools/ui/CommandPalette.h"
#include "window/EditorWindowController.h"
#include "window/FirstWindowWarmUp.h"
#include "window/StatusBarView.h"
#include "window/WindowPane.h"
#include "window/WindowSaving.h"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;

using tavrin::bench::msSince;
using tavrin::bench::percentile;
using tavrin::bench::statusKilobytes;
using tavrin::bench::timeCommand;

void report(const std::string& name, const std::vector<double>& values) {
    std::printf("%-44s median %9.2f  p99 %9.2f  (n=%zu)\n", name.c_str(), percentile(values, 0.5),
                percentile(values, 0.99), values.size());
}

render::TextPane* paneOf(window::EditorWindowController& controller) {
    return qobject_cast<render::TextPane*>(controller.editorView().widget());
}

// fsync of the file (its own pending writeback only), in milliseconds.
double syncFile(const std::filesystem::path& path) {
    const auto start = Clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    return msSince(start);
}

// Runs the event loop for `seconds`, letting it wait for events as the
// application's own loop does when it has nothing to do (the bench's other
// waits keep it busy).
void idleFor(double seconds) {
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

// A picker's show (its making included, the first time) to its painted
// panel: milliseconds, and the main thread's processor time in them; closed
// after.
std::pair<double, double> timeShow(const std::function<tools::ui::PickerController&()>& show) {
    const double cpuStart = bench::threadCpuMilliseconds();
    const auto start = Clock::now();
    auto& picker = show();
    QApplication::processEvents();
    const double ms = msSince(start);
    const double cpu = bench::threadCpuMilliseconds() - cpuStart;
    picker.close();
    QApplication::processEvents();
    return {ms, cpu};
}

bool waitForSaved(window::EditorWindowController& controller, double seconds) {
    return bench::processEventsUntil(
        [&] { return controller.statusBar()->labelText().rfind("Saved", 0) == 0; }, seconds);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: ui-window-bench LOG [INSERT_LOG | --opens-only | --no-save] "
                     "[--panels-on-demand] [--reading-ms N]\n";
        return 2;
    }
    const std::filesystem::path log = std::filesystem::absolute(argv[1]);
    bool opensOnly = false;
    bool noSave = false;
    bool panelsOnDemand = false;
    const char* insertLog = nullptr;
    int readingMs = bench::kReadingMilliseconds;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--reading-ms" && i + 1 < argc) {
            readingMs = std::max(0, std::atoi(argv[++i]));
        } else if (arg == "--opens-only") {
            opensOnly = true;
        } else if (arg == "--no-save") {
            noSave = true;
        } else if (arg == "--panels-on-demand") {
            panelsOnDemand = true;
        } else {
            insertLog = argv[i];
        }
    }
    const auto home = bench::prepareToolEnvironment();
    bench::BenchApplication application(argv[0]);
    {
        app::AppDelegate delegate;
        // When the chooser was answered: an open is timed from there.
        Clock::time_point answered;
        double answeredCpu = 0;
        long answeredFaults = 0;
        double answeredWait = 0;
        std::vector<double> holds;
        std::string warmedAtAnswer;
        const auto answer = [&](double longestHoldMs) {
            holds.push_back(longestHoldMs);
            warmedAtAnswer +=
                delegate.firstWindowWarmUp().mainThreadWarmUpUnderWay() ? " no" : " yes";
            answeredCpu = bench::threadCpuMilliseconds();
            answeredFaults = bench::threadMinorFaults();
            answeredWait = bench::runnableWaitMilliseconds();
            answered = Clock::now();
        };
        bench::answerChooserAfterReading(delegate, readingMs, answer);
        std::printf("%-44s %9d%s\n", "chooser answered after (ms)", readingMs,
                    readingMs == 0 ? " (at once, not shown)" : "");
        delegate.runAlert = [](const app::AppDelegate::AlertText& alert) {
            std::cerr << alert.message << ": " << alert.informative << "\n";
            return 0;
        };

        // The clipboard history the panel lists, as copies made earlier.
        auto& history = tools::ClipboardHistory::shared();
        for (int i = 0; i < 70; ++i) {
            std::string text(tools::ClipboardHistory::kMaxTextBytes - 16, 'a' + char(i % 26));
            text.replace(0, 12, "entry " + std::to_string(i) + "      ");
            history.record(text, "bench.log");
        }

        // Open to the first painted frame.
        std::vector<double> opens, openCpu, openFaults, openWaits;
        for (int i = 0; i < 7; ++i) {
            auto* controller = delegate.openDocument(log);
            if (!controller) return 1;
            controller->window()->resize(1200, 800);
            auto* pane = paneOf(*controller);
            bench::processEventsUntil([&] { return pane->lastFrameMilliseconds() > 0; }, 10);
            opens.push_back(msSince(answered));
            openCpu.push_back(bench::threadCpuMilliseconds() - answeredCpu);
            openFaults.push_back(static_cast<double>(bench::threadMinorFaults() - answeredFaults));
            openWaits.push_back(bench::runnableWaitMilliseconds() - answeredWait);
            if (i + 1 < 7) {
                // The loop waits between events, as the application's does
                // (what a window leaves for idle moments runs then).
                idleFor(0.2);
                controller->closeWindow();
                idleFor(0.05);
            }
        }
        report("open to first painted frame (ms)", opens);
        // The first open of the process pays what later opens find ready.
        std::printf("%-44s", "  each open, in order (ms)");
        for (const double ms : opens) std::printf(" %.1f", ms);
        std::printf("\n%-44s", "  chooser up: longest hold of the loop (ms)");
        for (const double ms : holds) std::printf(" %.1f", ms);
        std::printf("\n%-44s%s", "  main thread's warm-up done at the answer",
                    warmedAtAnswer.c_str());
        std::printf("\n%-44s", "  main thread's processor time (ms)");
        for (const double ms : openCpu) std::printf(" %.1f", ms);
        std::printf("\n%-44s", "  main thread waiting for a processor (ms)");
        for (const double ms : openWaits) std::printf(" %.1f", ms);
        std::printf("\n%-44s", "  minor page faults");
        for (const double count : openFaults) std::printf(" %.0f", count);
        std::printf("\n");

        // The panels' first showing over the window.
        const double idleCpu = bench::threadCpuMilliseconds();
        if (panelsOnDemand) {
            bench::processEventsFor(0.3);
        } else {
            idleFor(0.3);
        }
        std::printf("%-44s %9.1f\n",
                    panelsOnDemand ? "0.3 s busy: main thread's processor time (ms)"
                                   : "0.3 s idle: main thread's processor time (ms)",
                    bench::threadCpuMilliseconds() - idleCpu);
        std::vector<std::pair<double, double>> paletteShows, clipboardShows;
        for (int i = 0; i < 5; ++i) {
            paletteShows.push_back(timeShow([&]() -> tools::ui::PickerController& {
                delegate.commandPalette().show();
                return delegate.commandPalette().picker();
            }));
        }
        for (int i = 0; i < 5; ++i) {
            clipboardShows.push_back(timeShow([&]() -> tools::ui::PickerController& {
                delegate.toolWindows().clipboardHistoryPanel().show();
                return delegate.toolWindows().clipboardHistoryPanel().picker();
            }));
        }
        const std::string made = panelsOnDemand ? " (made on demand)" : " (made at idle)";
        for (const auto& [name, shows] :
             {std::pair{"palette: first show", &paletteShows},
              std::pair{"clipboard panel: first show", &clipboardShows}}) {
            std::printf("%-44s %9.2f  (processor %.2f)  later", (name + made).c_str(),
                        shows->front().first, shows->front().second);
            for (size_t i = 1; i < shows->size(); ++i) std::printf(" %.2f", (*shows)[i].first);
            std::printf("\n");
        }
        if (opensOnly) {
            delegate.windows().back()->closeWindow();
            bench::processEventsFor(0.2);
            return 0;
        }

        auto* controller = delegate.windows().back();
        auto document = controller->tavrinDocument();
        auto* pane = paneOf(*controller);
        const auto indexStart = Clock::now();
        bench::processEventsUntil([&] { return document->snapshot().lines().isComplete; }, 600);
        bench::processEventsUntil(
            [&] { return controller->statusBar()->labelText().find('~') == std::string::npos; },
            10);
        std::printf("%-44s %9.0f (after the last open)\n", "index complete, \"~\" gone (ms)",
                    msSince(indexStart));
        std::printf("%-44s %9.0f\n", "wc -l (ms)",
                    timeCommand("wc -l '" + log.string() + "' > /dev/null"));

        for (int i = 0; i < 1000; ++i) {
            pane->pageDown();
            pane->viewport()->repaint();
        }
        std::printf("%-44s %9ld\n", "resident after paging 1,000 screens (KB)", statusKilobytes());

        // Page Down in the editor window, as a user pages: the key moves the
        // caret a page (the editor's own road, with the status bar's position
        // and the gutter), and the time runs from the posted key to the end
        // of the window's flush in which the pane painted. Beside it, the
        // main thread's processor time per key.
        pane->scrollToTop();
        controller->editorView().setSelection({0, 0});
        pane->setFocus();
        bench::FlushProbe probe;
        probe.watchPainted(pane->viewport());
        pane->viewport()->update();
        bench::waitForPaintedFlush(probe);
        {
            std::vector<double> pages, pageCpu;
            for (int i = 0; i < 500; ++i) {
                const double cpuStart = bench::threadCpuMilliseconds();
                const double key =
                    bench::keyToFlushedFrame(probe, pane->window(), Qt::Key_PageDown);
                if (key < 0) continue;
                pages.push_back(key);
                pageCpu.push_back(bench::threadCpuMilliseconds() - cpuStart);
            }
            bench::printFrameRow(
                "Page Down in the editor window → flushed frame, " + log.filename().string(), pages,
                "p99<8");
            report("  main thread's processor time per key (ms)", pageCpu);
        }

        // A typed key to its flushed frame: the key event is posted and
        // delivered by the event loop, and the time runs to the end of the
        // window's flush in which the pane painted.
        pane->scrollToTop();
        controller->editorView().setSelection({0, 0});
        pane->setFocus();
        pane->viewport()->update();
        bench::waitForPaintedFlush(probe);
        std::vector<double> keys, status, caret;
        int unflushed = 0;
        for (int i = 0; i < 300; ++i) {
            const double key = bench::keyToFlushedFrame(probe, pane->window(), Qt::Key_X,
                                                        Qt::NoModifier, QStringLiteral("x"));
            if (key < 0) {
                ++unflushed;
                continue;
            }
            keys.push_back(key);
            const auto statusStart = Clock::now();
            controller->refreshStatus();
            status.push_back(msSince(statusStart));
            const auto caretStart = Clock::now();
            controller->updateCaretPosition();
            caret.push_back(msSince(caretStart));
        }
        report("typed key to flushed frame (ms)", keys);
        if (std::getenv("TAVRIN_BENCH_VERBOSE")) {
            // Which keys were slow: the first ones, or some on the way.
            std::vector<std::pair<double, size_t>> slowest;
            for (size_t k = 0; k < keys.size(); ++k) slowest.emplace_back(keys[k], k);
            std::sort(slowest.rbegin(), slowest.rend());
            for (size_t k = 0; k < std::min<size_t>(6, slowest.size()); ++k)
                std::printf("  slow key %.2f ms: key %zu\n", slowest[k].first, slowest[k].second);
        }
        if (unflushed) std::printf("  keys without a flushed frame within 5 s: %d\n", unflushed);
        bench::printFrameRow("typed key → flushed frame, " + log.filename().string(), keys,
                             "p99<4");
        report("  refreshStatus (ms)", status);
        report("  updateCaretPosition (ms)", caret);

        // The same keys with the diagnostics overlay shown over the text
        // (its figures change with every key): what it adds to a frame.
        controller->toggleDebugOverlay();
        bench::processEventsFor(0.1);
        pane->setFocus();
        pane->viewport()->update();
        bench::waitForPaintedFlush(probe);
        std::vector<double> overlayKeys;
        for (int i = 0; i < 300; ++i) {
            const double key = bench::keyToFlushedFrame(probe, pane->window(), Qt::Key_X,
                                                        Qt::NoModifier, QStringLiteral("x"));
            if (key >= 0) overlayKeys.push_back(key);
        }
        controller->toggleDebugOverlay();
        bench::printFrameRow("typed key, diagnostics overlay shown → flushed frame", overlayKeys,
                             "p99<4");
        bench::printFrameRow("  the overlay's cost: p50 with it − p50 without",
                             {std::max(0.0, percentile(overlayKeys, 0.5) - percentile(keys, 0.5))},
                             "all<1");
        // Keys typed at the end of a long line that reaches past the right
        // edge: the view follows the caret sideways a character per key.
        {
            const auto lines = controller->tavrinDocument()->snapshot().lines();
            const auto nextStart = lines.lineStart(3);
            if (nextStart && *nextStart > 0) {
                const uint64_t end = *nextStart - 1;
                controller->editorView().setSelection({end, end});
                if (auto* view = controller->editorView().editorView()) view->scrollCaretIntoView();
            }
        }
        pane->setFocus();
        pane->viewport()->update();
        bench::waitForPaintedFlush(probe);
        std::vector<double> edgeKeys;
        for (int i = 0; i < 300; ++i) {
            const int64_t before = pane->scrollOriginX();
            const double key = bench::keyToFlushedFrame(probe, pane->window(), Qt::Key_X,
                                                        Qt::NoModifier, QStringLiteral("x"));
            if (key >= 0 && pane->scrollOriginX() != before) edgeKeys.push_back(key);
        }
        bench::printFrameRow(
            "typed key at a long line's right edge (the view moves sideways) → flushed frame",
            edgeKeys, "p99<4");
        for (int i = 0; i < 900; ++i) controller->routeUndoRedo(true);
        bench::processEventsFor(0.1);
        if (noSave) {
            // Never closed with changes: the close would offer to save them.
            if (controller->tavrinDocument()->isDirty()) {
                std::cerr << "changes left after the undos; LOG left as it was\n";
                std::_Exit(1);
            }
            controller->closeWindow();
            bench::processEventsFor(0.2);
            return 0;
        }

        // One byte replaced by itself, then Save (an in-place patch). The
        // patch syncs the whole file, so writeback that LOG still has pending
        // (a copy made just before the run) would be charged to the save: it
        // is flushed first and reported on its own.
        std::printf("%-44s %9.1f\n", "  LOG's pending writeback flushed first (ms)", syncFile(log));
        const auto first = document->snapshot().pieces().bytes({0, 1});
        document->applyEdit({0, 1}, std::string(1, static_cast<char>(first[0])), {0, 0});
        auto saveStart = Clock::now();
        controller->saving().saveDocument();
        if (waitForSaved(*controller, 600)) {
            std::printf("%-44s %9.1f  %s\n", "Save of one byte (ms)", msSince(saveStart),
                        controller->statusBar()->labelText().c_str());
        }
        controller->closeWindow();
        bench::processEventsFor(0.2);

        if (insertLog && !opensOnly) {
            // Rounds of `cp` + `sync` beside Save after an insertion in the
            // copy it made (an atomic rewrite), so that both meet the same
            // load; medians over the rounds.
            const std::filesystem::path source = insertLog;
            const auto copy = home / "insert.log";
            std::vector<double> saves, copies;
            uint64_t size = 0;
            for (int round = 0; round < 3; ++round) {
                std::filesystem::remove(copy);
                copies.push_back(
                    timeCommand("cp '" + source.string() + "' '" + copy.string() + "' && sync"));
                size = std::filesystem::file_size(copy);
                auto* inserted = delegate.openDocument(copy);
                if (!inserted) return 1;
                inserted->tavrinDocument()->applyEdit({10, 10}, "inserted ", {10, 10});
                const auto start = Clock::now();
                inserted->saving().saveDocument();
                if (!waitForSaved(*inserted, 600)) return 1;
                saves.push_back(msSince(start));
                if (round == 0)
                    std::printf("%-44s %s\n", "  status after an insertion's save",
                                inserted->statusBar()->labelText().c_str());
                inserted->closeWindow();
                bench::processEventsFor(0.2);
            }
            const auto rate = [&](double ms) {
                return static_cast<double>(size) / 1e6 / (ms / 1e3);
            };
            const double saveMs = percentile(saves, 0.5);
            const double copyMs = percentile(copies, 0.5);
            std::printf("%-44s %9.0f  %.0f MB/s  (each: %.0f %.0f %.0f)\n",
                        "Save after an insertion (ms, median)", saveMs, rate(saveMs), saves[0],
                        saves[1], saves[2]);
            std::printf("%-44s %9.0f  %.0f MB/s  (each: %.0f %.0f %.0f)\n",
                        "cp + sync of the same file (ms, median)", copyMs, rate(copyMs), copies[0],
                        copies[1], copies[2]);
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return 0;
}
