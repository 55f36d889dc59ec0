// The pickers and settings windows of the editing tools: the command palette
// (show, refilter per key over the whole menu), Quick Open over 1,000 recent
// files (a stat each), Complete Word in the middle of a large log (request
// to the popup), the clipboard panel with 70 entries of 1 MiB, typing in the
// Snippets window's body (a save per key; the defaults write behind a short
// timer, measured against a write of the whole file at every key) and the
// stored shortcuts applied at launch.
//
// usage: ui-settings-bench LOG [SECTION...]
// SECTION: overrides, palette, quickopen, snippets, clipboard, pins (needs
// clipboard), complete; all when none are named.

#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QPixmap>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "UiBenchSupport.h"
#include "app/AppDelegate.h"
#include "app/Application.h"
#include "app/CommandRouter.h"
#include "app/OpenPipeline.h"
#include "app/QtMainLoop.h"
#include "app/ToolWindows.h"
#include "document/TavrinDocument.h"
#include "editor/TextInteraction.h"
#include "editor/ui/EditorView.h"
#include "platform/UserDefaults.h"
#include "tools/ClipboardHistory.h"
#include "tools/KeyBindings.h"
#include "tools/ui/ClipboardHistoryPanel.h"
#include "tools/ui/CommandPalette.h"
#include "tools/ui/CompletionPopup.h"
#include "tools/ui/KeyBindingMenus.h"
#include "tools/ui/QuickOpen.h"
#include "tools/ui/SnippetsWindow.h"
#include "window/EditorWindowController.h"
#include "window/WindowPane.h"

using namespace tavrin;
using Clock = std::chrono::steady_clock;
using tavrin::bench::msSince;
using tavrin::bench::percentile;

namespace {

void report(const char* name, const std::vector<double>& ms) {
    std::printf("%-44s n=%-5zu median %8.2f ms   p99 %8.2f ms   max %8.2f ms   first %8.2f ms\n",
                name, ms.size(), percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 1.0),
                ms.empty() ? 0.0 : ms.front());
}

// The main thread's processor time of the same events (the wall time above
// also holds the waits of a loaded machine).
void reportCpu(const std::vector<double>& ms) {
    std::printf("%-44s n=%-5zu median %8.2f ms   p99 %8.2f ms   max %8.2f ms   first %8.2f ms\n",
                "  main thread's processor time", ms.size(), percentile(ms, 0.5),
                percentile(ms, 0.99), percentile(ms, 1.0), ms.empty() ? 0.0 : ms.front());
}

// With TAVRIN_BENCH_GRAB=DIR, a picker's panel as first shown is written
// to DIR/NAME.png (for looking at it).
void grabPanel(tools::ui::PickerController& picker, const char* name) {
    const char* folder = std::getenv("TAVRIN_BENCH_GRAB");
    if (!folder || !picker.panel()) return;
    picker.panel()->grab().save(QString::fromUtf8(folder) + "/" + name + ".png");
}

// Shows a picker, then types the query key by key; each show and each key
// (refilter included) timed.
// The main thread's processor time in each show goes to `showsCpu`.
void typeInto(tools::ui::PickerController& picker, const std::function<void()>& show,
              const QString& query, std::vector<double>& shows, std::vector<double>& showsCpu,
              std::vector<double>& keys, int rounds, const char* name) {
    for (int round = 0; round < rounds; ++round) {
        const double cpuStart = bench::threadCpuMilliseconds();
        auto start = Clock::now();
        show();
        QApplication::processEvents();
        shows.push_back(msSince(start));
        showsCpu.push_back(bench::threadCpuMilliseconds() - cpuStart);
        if (round == 0) grabPanel(picker, name);
        for (const QChar c : query) {
            start = Clock::now();
            QTest::keyClicks(picker.panel()->queryField(), QString(c));
            keys.push_back(msSince(start));
        }
        picker.close();
    }
}

// Keys typed into the snippet body, each with the save it makes, timed. The
// event loop runs `pace` seconds between keys (a quick typist), so the write
// timer fires and the background write runs while typing goes on.
// `writeEachKey` writes the whole file at every key, as the defaults did
// before they wrote behind.
std::vector<double> typeSnippetBody(QWidget* body, int keys, double pace, bool writeEachKey) {
    std::vector<double> ms;
    for (int i = 0; i < keys; ++i) {
        const auto start = Clock::now();
        QTest::keyClick(body, Qt::Key_A);
        QApplication::processEvents();
        if (writeEachKey) platform::UserDefaults::standard().synchronize();
        ms.push_back(msSince(start));
        if (pace > 0) bench::processEventsFor(pace);
    }
    return ms;
}

// One write of the whole defaults file (what each key cost before).
std::vector<double> timeWholeFileWrites(int count) {
    auto& defaults = platform::UserDefaults::standard();
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        defaults.setInteger("TavrinBenchWriteProbe", i);
        const auto start = Clock::now();
        defaults.synchronize();
        ms.push_back(msSince(start));
    }
    defaults.remove("TavrinBenchWriteProbe");
    defaults.synchronize();
    std::error_code ec;
    std::printf("defaults file: %llu bytes\n",
                static_cast<unsigned long long>(std::filesystem::file_size(defaults.file(), ec)));
    return ms;
}

constexpr double kTypingPace = 0.025;

// Runs the event loop for `seconds`, letting it wait for events as the
// application's own loop does when it has nothing to do.
void idleFor(double seconds) {
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: ui-settings-bench LOG [SECTION...]\n");
        return 2;
    }
    const std::vector<std::string> sections(argv + 2, argv + argc);
    const auto wants = [&](const char* name) {
        return sections.empty() || std::ranges::find(sections, name) != sections.end();
    };
    const std::filesystem::path log = std::filesystem::absolute(argv[1]);
    const auto root = bench::prepareToolEnvironment();
    bench::BenchApplication application(argv[0]);
    {
        // Stored shortcuts, applied as the last step of the launch.
        tools::KeyBindingStore::storeOverride("J", tools::KeyModifier::control, "File \u25B8 New");
        tools::KeyBindingStore::storeOverride("K",
                                              tools::KeyModifier::control | tools::KeyModifier::alt,
                                              "Edit \u25B8 Complete Word");
        app::AppDelegate delegate;
        delegate.opening().runLargeFileChooser = [](const std::filesystem::path&, uint64_t) {
            return document::LargeFileOpenMode::wholeFileVirtual();
        };
        delegate.router().buildMenus();
        // Launched without a document: the start window shows, paints and
        // the loop waits for input, as a user would find it.
        delegate.showStartWindow();
        idleFor(0.3);
        if (wants("overrides")) {
            std::vector<double> applies;
            for (int i = 0; i < 20; ++i) {
                const auto start = Clock::now();
                delegate.router().applyKeyBindingOverrides();
                applies.push_back(msSince(start));
            }
            report("applyOverrides (whole menu)", applies);
        }
        // 1,000 files (the recents hold at most 20: here a source of its
        // own), each examined by Quick Open at every showing.
        const auto folder = root / "recent";
        std::filesystem::create_directories(folder);
        std::vector<std::filesystem::path> files;
        for (int i = 0; i < 1000; ++i) {
            files.push_back(folder / ("file-" + std::to_string(i) + ".log"));
            std::ofstream(files.back()) << "x\n";
        }

        if (wants("palette")) {
            std::vector<double> shows, showsCpu, keys;
            const auto built = Clock::now();
            auto& palette = delegate.commandPalette();
            std::printf("%-44s %8.2f ms\n", "palette: built (first use)", msSince(built));
            typeInto(
                palette.picker(), [&] { palette.show(); }, QStringLiteral("tgfold"), shows,
                showsCpu, keys, 50, "palette");
            report("palette: show", shows);
            reportCpu(showsCpu);
            report("palette: refilter per key", keys);
        }
        if (wants("quickopen")) {
            std::vector<double> shows, showsCpu, keys;
            tools::ui::QuickOpenController::Services services;
            services.openTabs = [] { return std::vector<std::filesystem::path>{}; };
            services.recentDocuments = [&] { return files; };
            services.workspaceFiles = [] {
                return std::vector<std::pair<std::filesystem::path, std::string>>{};
            };
            services.bringOpenTabForward = [](const std::filesystem::path&) { return false; };
            services.openDocument = [](const std::filesystem::path&) {};
            tools::ui::QuickOpenController quick(services);
            typeInto(
                quick.picker(), [&] { quick.show(); }, QStringLiteral("file-99"), shows, showsCpu,
                keys, 20, "quickopen");
            report("Quick Open (1,000 files): show", shows);
            report("Quick Open (1,000 files): refilter per key", keys);
        }
        if (wants("snippets")) {
            // Typing in the snippet body: each key saves the whole list.
            auto& snippets = delegate.toolWindows().showSnippets();
            for (int i = 0; i < 30; ++i) snippets.addSnippet();
            report("snippet body: a key, written behind",
                   typeSnippetBody(snippets.bodyView(), 200, kTypingPace, false));
            report("snippet body: a key, file written per key",
                   typeSnippetBody(snippets.bodyView(), 100, kTypingPace, true));
            report("defaults file: one whole write", timeWholeFileWrites(20));
            snippets.close();
        }
        // 70 entries of 1 MiB: 20 pinned, 50 not.
        if (wants("clipboard")) {
            auto& history = tools::ClipboardHistory::shared();
            for (int i = 0; i < 70; ++i) {
                std::string text(tools::ClipboardHistory::kMaxTextBytes - 16, 'a' + char(i % 26));
                text.replace(0, 12, "entry " + std::to_string(i) + "      ");
                history.record(text, "bench.log");
                if (i < 20) history.togglePin(0);
            }
            // The copies were made before the panel is asked for: the loop
            // has waited for input since (the entries' counts are made
            // meanwhile, in the background).
            idleFor(0.3);
            std::vector<double> shows, showsCpu, keys;
            const auto built = Clock::now();
            auto& clipboard = delegate.toolWindows().clipboardHistoryPanel();
            std::printf("%-44s %8.2f ms\n", "clipboard panel: built (first use)", msSince(built));
            typeInto(
                clipboard.picker(), [&] { clipboard.show(); }, QStringLiteral("entry 4"), shows,
                showsCpu, keys, 20, "clipboard");
            std::printf("clipboard entries: %zu\n", history.entries().size());
            report("clipboard panel (70 x 1 MiB): show", shows);
            reportCpu(showsCpu);
            report("clipboard panel: refilter per key", keys);
        }

        // The same with 20 pinned entries of 1 MiB in the defaults file
        // (each save writes the whole file).
        if (wants("pins")) {
            auto& snippets = delegate.toolWindows().showSnippets();
            if (!wants("snippets"))
                for (int i = 0; i < 30; ++i) snippets.addSnippet();
            snippets.selectRow(0);
            report("20 MiB of pins: snippet key, written behind",
                   typeSnippetBody(snippets.bodyView(), 200, kTypingPace, false));
            report("20 MiB of pins: snippet key, written per key",
                   typeSnippetBody(snippets.bodyView(), 30, kTypingPace, true));
            report("20 MiB of pins: one whole write", timeWholeFileWrites(10));
            snippets.close();
        }

        // Complete Word in the middle of the log.
        if (!wants("complete")) return 0;
        auto* controller = delegate.openDocument(log);
        if (!controller) return 1;
        auto document = controller->tavrinDocument();
        bench::processEventsUntil([&] { return document->snapshot().lines().isComplete; }, 1800);
        auto& pane = controller->editorView();
        auto& interaction = pane.editorView()->interaction();
        const uint64_t middle = document->length() / 2;
        const auto line = *interaction.boundaries().lineRange(middle);
        // Two letters into the line's first word of letters.
        const auto snapshot = document->snapshot().pieces();
        const auto bytes = snapshot.bytes({line.lower, std::min(line.upper, line.lower + 400)});
        uint64_t at = line.lower;
        for (size_t i = 0; i + 2 < bytes.size(); ++i) {
            const bool letter = std::isalpha(bytes[i]) && std::isalpha(bytes[i + 1]) &&
                                (i == 0 || !std::isalnum(bytes[i - 1]));
            if (letter) {
                at = line.lower + i + 2;
                break;
            }
        }
        std::vector<double> completions, completionsCpu;
        for (int i = 0; i < 30; ++i) {
            interaction.setSelection({at, at}, true);
            // The caret's rows painted first: the request is made on screen.
            QApplication::processEvents();
            const double cpuStart = bench::threadCpuMilliseconds();
            const auto start = Clock::now();
            pane.editorView()->performAction("completeWord:");
            QApplication::processEvents();
            if (!delegate.toolWindows().completionPopup().isVisible()) {
                std::printf("no popup at offset %llu\n", static_cast<unsigned long long>(at));
                break;
            }
            completions.push_back(msSince(start));
            completionsCpu.push_back(bench::threadCpuMilliseconds() - cpuStart);
            if (i == 0) grabPanel(delegate.toolWindows().completionPopup().picker(), "completion");
            delegate.toolWindows().completionPopup().close();
        }
        report("Complete Word mid-log: request to popup", completions);
        reportCpu(completionsCpu);
        controller->closeWindow();
        bench::processEventsFor(0.2);
    }
    return 0;
}
