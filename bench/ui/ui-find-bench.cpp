// ui-find-bench LOG_4G LOG_1G [--searches-only]
//
// The find bar's figures in an editor window, offscreen, in milliseconds:
//   - the last key typed into the find field to the painted frame with the
//     final count ("status=500" on LOG_4G), beside `grep -c -F`; frames and
//     keys in the field while the search runs, and the same search again
//     with nothing else asked of the window; Page Down in the pane while
//     the search runs, each key to the window's flushed frame;
//   - the results panel with the matches of a frequent word ("checkout"):
//     scrolling by a page, painted, and resident memory; sorting the list by
//     matched text;
//   - export of the matches of "ERROR" (about a million on LOG_4G) to a new
//     file, and the process's peak memory, beside `grep -n`;
//   - Replace All of "checkout" on LOG_1G (about 5 % of its lines): time and
//     the undo memory the store reports, beside `sed`.

#include <QApplication>
#include <QLineEdit>
#include <QScrollBar>
#include <QTableView>
#include <QTest>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "UiBenchSupport.h"
#include "app/AppDelegate.h"
#include "app/AppWindowHost.h"
#include "app/AppWindows.h"
#include "app/Application.h"
#include "app/OpenPipeline.h"
#include "app/QtMainLoop.h"
#include "document/TavrinDocument.h"
#include "findui/FindBarView.h"
#include "findui/FindController.h"
#include "findui/FindResultsPanel.h"
#include "render/ui/TextPane.h"
#include "window/EditorWindowController.h"
#include "window/WindowFind.h"
#include "window/WindowPane.h"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using tavrin::bench::msSince;
using tavrin::bench::percentile;
using tavrin::bench::statusKilobytes;
using tavrin::bench::timeCommand;

void report(const std::string& name, const std::vector<double>& values) {
    std::printf("%-56s median %9.2f  p99 %9.2f  worst %9.2f  (n=%zu)\n", name.c_str(),
                percentile(values, 0.5), percentile(values, 0.99), percentile(values, 1.0),
                values.size());
}

void reportOne(const std::string& name, double value) {
    std::printf("%-56s %9.2f\n", name.c_str(), value);
}

render::TextPane* paneOf(window::EditorWindowController& controller) {
    return qobject_cast<render::TextPane*>(controller.editorView().widget());
}

double paintNow(QWidget* widget) {
    const auto start = Clock::now();
    widget->repaint();
    return msSince(start);
}

// The application's window host, except that exports are handed to
// `onExport` instead of opening.
struct ExportCatchingHost final : app::AppWindowHost {
    using AppWindowHost::AppWindowHost;
    void openExport(const fs::path& path, const std::string&,
                    const document::LargeFileOpenMode&) override {
        if (onExport) onExport(path);
    }
    std::function<void(const fs::path&)> onExport;
};

window::EditorWindowController* openLog(app::AppDelegate& delegate, const fs::path& log) {
    auto* w = delegate.openDocument(log);
    if (!w) return nullptr;
    w->window()->resize(1200, 800);
    auto document = w->tavrinDocument();
    bench::processEventsUntil([&] { return document->snapshot().lines().isComplete; }, 900);
    bench::letIdleWarmUpFinish(delegate.firstWindowWarmUp());
    return w;
}

// Types the query (the last key timed) and waits for the count, painting a
// frame and typing a key that changes nothing every few milliseconds. A
// turn is one pass of the loop: the events handled since the last paint,
// then the paint itself — what the main thread owes a frame.
double runSearch(window::EditorWindowController& w, const std::string& query,
                 std::vector<double>* frames, std::vector<double>* keys,
                 std::vector<double>* turns = nullptr) {
    auto& controller = w.find().findController();
    QLineEdit* field = w.find().findBar()->queryField();
    field->clear();
    QTest::keyClicks(field, QString::fromStdString(query.substr(0, query.size() - 1)));
    const auto lastKey = Clock::now();
    QTest::keyClicks(field, QString::fromStdString(query.substr(query.size() - 1)));
    auto* pane = paneOf(w);
    auto turnStart = Clock::now();
    bench::processEventsUntil(
        [&] {
            if (frames) frames->push_back(paintNow(pane->viewport()));
            if (turns) turns->push_back(msSince(turnStart));
            if (keys) {
                const auto keyStart = Clock::now();
                QTest::keyClick(field, Qt::Key_End);
                keys->push_back(msSince(keyStart));
            }
            turnStart = Clock::now();
            return !controller.isSearching && !controller.hasPendingDebounce();
        },
        900);
    paintNow(pane->viewport());
    return msSince(lastKey);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: ui-find-bench LOG_4G LOG_1G\n";
        return 2;
    }
    const fs::path big = fs::absolute(argv[1]);
    const fs::path small = fs::absolute(argv[2]);
    bench::prepareToolEnvironment();
    bench::BenchApplication application(argv[0]);
    {
        app::AppDelegate delegate;
        delegate.opening().runLargeFileChooser = [](const fs::path&, uint64_t) {
            return std::optional(document::LargeFileOpenMode::wholeFileVirtual());
        };
        delegate.runAlert = [](const app::AppDelegate::AlertText& alert) {
            std::cerr << alert.message << "\n" << alert.informative << "\n";
            return 0;
        };
        auto host = std::make_shared<ExportCatchingHost>(delegate.windowHostParts());
        delegate.appWindows().windowHost = host;

        reportOne("grep -c -F status=500 (ms)",
                  timeCommand("grep -c -F status=500 '" + big.string() + "' | cat > /dev/null"));
        auto* w = openLog(delegate, big);
        if (!w) return 1;
        auto& controller = w->find().findController();
        w->find().performFindPanelAction(
            window::FindPanelAction::showFindInterface);  // show the bar

        std::vector<double> frames, keys, turns;
        reportOne("last key to painted count, \"status=500\" (ms)",
                  runSearch(*w, "status=500", &frames, &keys, &turns));
        std::printf("  %zu matches\n", controller.matchVector().size());
        report("frame during the search (ms)", frames);
        report("loop turn during the search: events + paint (ms)", turns);
        report("key in the find field during the search (ms)", keys);
        // The same search with nothing else asked of the window meanwhile
        // (no probe frames or keys): the key to the painted count as a user
        // who waits sees it, the 0.2 s typing pause included.
        {
            std::vector<double> plain;
            for (int i = 0; i < 3; ++i)
                plain.push_back(runSearch(*w, "status=500", nullptr, nullptr));
            report("last key to painted count, nothing else running (ms)", plain);
        }

        // Page Down in the pane while the search runs, as a user pages:
        // each key posted, delivered by the event loop and timed to the
        // window's flushed frame; only frames that ended while the search
        // ran count.
        {
            QLineEdit* field = w->find().findBar()->queryField();
            field->clear();
            bench::processEventsUntil(
                [&] { return !controller.isSearching && !controller.hasPendingDebounce(); }, 900);
            auto* pane = paneOf(*w);
            bench::FlushProbe probe;
            probe.watchPainted(pane->viewport());
            QTest::keyClicks(field, QStringLiteral("status=500"));
            pane->setFocus();
            bench::processEventsUntil([&] { return controller.isSearching; }, 10);
            std::vector<double> paging;
            bool searching = true;
            while (searching) {
                const double ms = bench::keyToFlushedFrame(probe, pane->window(), Qt::Key_PageDown);
                searching = controller.isSearching || controller.hasPendingDebounce();
                if (ms >= 0 && searching) paging.push_back(ms);
                if (ms < 0) break;
            }
            report("Page Down during the search, flushed frame (ms)", paging);
            bench::printFrameRow(
                "Page Down while a find runs → flushed frame, " + big.filename().string(), paging,
                "p99<8");
        }

        // The results panel over a frequent word's list.
        turns.clear();
        runSearch(*w, "checkout", nullptr, nullptr, &turns);
        std::printf("\"checkout\": %zu matches\n", controller.matchVector().size());
        report("loop turn during the \"checkout\" search (ms)", turns);
        if (argc > 3 && std::strcmp(argv[3], "--searches-only") == 0) {
            w->closeWindow();
            bench::processEventsFor(0.5);
            return 0;
        }
        w->find().performFindPanelAction(window::FindPanelAction::showResults);
        auto* panel = w->find().findResultsPanel();
        bench::processEventsFor(0.3);
        QTableView* table = panel->tableView();
        std::vector<double> scrolls;
        for (int i = 0; i < 300; ++i) {
            auto* bar = table->verticalScrollBar();
            bar->setValue(bar->value() + bar->pageStep());
            scrolls.push_back(paintNow(table->viewport()));
        }
        report("results panel: a page down, painted (ms)", scrolls);
        reportOne("resident memory with the list (MB)",
                  static_cast<double>(statusKilobytes("VmRSS:")) / 1024.0);
        const auto sortStart = Clock::now();
        panel->sortByMatchText();
        bench::processEventsUntil([&] { return panel->sortOrder().has_value(); }, 300);
        reportOne("sort of the list by matched text (ms)", msSince(sortStart));

        // Export of about a million matches.
        runSearch(*w, "ERROR", nullptr, nullptr);
        std::printf("\"ERROR\": %zu matches\n", controller.matchVector().size());
        reportOne("grep -n ERROR > out (ms)", timeCommand("grep -n ERROR '" + big.string() +
                                                          "' > /tmp/ui-find-bench-grep.out"));
        std::remove("/tmp/ui-find-bench-grep.out");
        std::optional<fs::path> exported;
        host->onExport = [&](const fs::path& file) { exported = file; };
        const auto exportStart = Clock::now();
        w->find().exportFindResults();
        bench::processEventsUntil([&] { return exported.has_value(); }, 600);
        reportOne("export of the matched lines (ms)", msSince(exportStart));
        if (exported) {
            std::printf("  %llu bytes written\n",
                        static_cast<unsigned long long>(fs::file_size(*exported)));
            fs::remove(*exported);
        }
        reportOne("peak resident memory so far (MB)",
                  static_cast<double>(statusKilobytes("VmHWM:")) / 1024.0);
        w->closeWindow();
        bench::processEventsFor(0.5);

        // Replace All on the 1 GiB log.
        reportOne("sed s/checkout/X/g > out (ms)",
                  timeCommand("sed 's/checkout/X/g' '" + small.string() +
                              "' > /tmp/ui-find-bench-sed.out"));
        std::remove("/tmp/ui-find-bench-sed.out");
        auto* s = openLog(delegate, small);
        if (!s) return 1;
        s->find().performFindPanelAction(window::FindPanelAction::showFindInterface);
        runSearch(*s, "checkout", nullptr, nullptr);
        auto& replacer = s->find().findController();
        std::printf("\"checkout\" on %s: %zu matches\n", small.filename().c_str(),
                    replacer.matchVector().size());
        bool done = false;
        int64_t replaced = 0;
        const auto replaceStart = Clock::now();
        replacer.replaceAll(
            "X", [](int64_t, int64_t, int64_t) { return true; },
            [&](int64_t count, bool) {
                replaced = count;
                done = true;
            });
        bench::processEventsUntil([&] { return done; }, 900);
        reportOne("Replace All (ms)", msSince(replaceStart));
        std::printf("  %lld replaced; undo entries hold %.1f MB\n",
                    static_cast<long long>(replaced),
                    static_cast<double>(s->tavrinDocument()->history().store().memoryWeight) /
                        (1024.0 * 1024.0));
        reportOne("peak resident memory (MB)",
                  static_cast<double>(statusKilobytes("VmHWM:")) / 1024.0);
    }
    return 0;
}
