// ui-lines-bench LOG
//
// The window's line commands on a large log, offscreen, in an editor window,
// each beside the command-line tool that does the nearest thing:
//   - Select All Occurrences of "request" up to the cursor-cap alert, beside
//     `grep -c -F request`;
//   - Bookmark Lines Matching "ERROR" (literal) and "ERROR|FATAL" (regular
//     expression), beside `grep -c -F` and `grep -c -E`;
//   - extract of the 10,000 bookmarked lines to a new file;
//   - in-place deletion of 1,000 separate lines and its undo;
//   - "Keep only" ERROR lines streamed to a new file, beside
//     `grep -F ERROR > out`, with the resident memory meanwhile;
//   - Cancel of each long command through its listed job's Cancel, after
//     it ran 200 ms: the time until its worker has stopped and its result
//     was dropped (a stream's or an extract's file removed).
// The document is never saved. Times in milliseconds.

#include <QApplication>
#include <QLabel>
#include <QToolButton>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "UiBenchSupport.h"
#include "app/AppDelegate.h"
#include "app/AppWindowHost.h"
#include "app/AppWindows.h"
#include "app/Application.h"
#include "app/QtMainLoop.h"
#include "document/TavrinDocument.h"
#include "window/DocumentJobs.h"
#include "window/EditorWindowController.h"
#include "window/StatusBarView.h"
#include "window/WindowDialogs.h"
#include "window/WindowFilter.h"
#include "window/WindowFolding.h"
#include "window/WindowLineCommands.h"
#include "window/WindowPane.h"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;
using tavrin::bench::msSince;
using tavrin::bench::statusKilobytes;
using tavrin::bench::timeCommand;

void reportOne(const std::string& name, double value) {
    std::printf("%-60s %10.2f\n", name.c_str(), value);
}

// The application's window host, except that exports are handed to
// `onExport` instead of opening.
struct ExportCatchingHost final : app::AppWindowHost {
    using AppWindowHost::AppWindowHost;
    void openExport(const std::filesystem::path& path, const std::string&,
                    const document::LargeFileOpenMode&) override {
        if (onExport) onExport(path);
    }
    std::function<void(const std::filesystem::path&)> onExport;
};

// Answers every alert with its first button (or Cancel for the cursor cap)
// and every pattern dialog with the pattern set before the command.
struct BenchDialogs final : window::WindowDialogs {
    void runAlert(QWidget*, const window::AlertRequest& request,
                  std::function<void(int)> completion) override {
        lastAlert = request.message;
        alertAt = Clock::now();
        ++alerts;
        completion(request.message.find("cursor cap") != std::string::npos ? 1 : 0);
    }
    void runFieldAlert(QWidget*, const window::AlertRequest&,
                       std::function<void(window::AlertFieldAnswer)> completion) override {
        completion({0, pattern, checks});
    }
    void runSavePanel(QWidget*, const window::SavePanelRequest&,
                      std::function<void(std::optional<std::filesystem::path>)> c) override {
        c(std::nullopt);
    }
    std::string pattern;
    std::vector<bool> checks;
    std::string lastAlert;
    Clock::time_point alertAt;
    int alerts = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: ui-lines-bench LOG\n";
        return 2;
    }
    const std::filesystem::path log = std::filesystem::absolute(argv[1]);
    const std::string quotedLog = "'" + log.string() + "'";
    bench::prepareToolEnvironment();
    bench::BenchApplication application(argv[0]);
    auto dialogs = std::make_shared<BenchDialogs>();
    window::WindowDialogs::setShared(dialogs);
    std::vector<std::filesystem::path> opened;
    {
        app::AppDelegate delegate;
        bench::answerWithoutPanels(delegate);
        auto host = std::make_shared<ExportCatchingHost>(delegate.windowHostParts());
        host->onExport = [&](const std::filesystem::path& path) { opened.push_back(path); };
        delegate.appWindows().windowHost = host;
        auto* w = delegate.openDocument(log);
        if (!w) return 1;
        w->window()->resize(1200, 800);
        auto document = w->tavrinDocument();
        bench::processEventsUntil([&] { return document->snapshot().lines().isComplete; }, 600);
        const int64_t lines = document->snapshot().lines().lineCount();
        std::printf("lines %lld, %.1f MB\n", static_cast<long long>(lines),
                    static_cast<double>(document->length()) / 1e6);
        auto label = [&] { return w->statusBar()->labelText(); };

        // ---- Select All Occurrences up to the cap alert ----
        reportOne("grep -c -F request (ms)",
                  timeCommand("grep -a -c -F request " + quotedLog + " > /dev/null"));
        const auto snapshot = document->snapshot();
        const uint64_t lineOne = *snapshot.lines().lineStart(1);
        const uint64_t word =
            lineOne + snapshot.pieces().string({lineOne, lineOne + 400}).find("request");
        w->editorView().setSelection({word, word + 7});
        dialogs->alerts = 0;
        auto start = Clock::now();
        w->lineCommands().selectAllOccurrences();
        bench::processEventsUntil([&] { return dialogs->alerts > 0; }, 600);
        reportOne("Select All Occurrences to the cap alert (ms)",
                  std::chrono::duration<double, std::milli>(dialogs->alertAt - start).count());
        std::printf("  %s\n", dialogs->lastAlert.c_str());

        // ---- Bookmark Lines Matching ----
        reportOne("grep -c -F ERROR (ms)",
                  timeCommand("grep -a -c -F ERROR " + quotedLog + " > /dev/null"));
        reportOne("grep -c -E 'ERROR|FATAL' (ms)",
                  timeCommand("grep -a -c -E 'ERROR|FATAL' " + quotedLog + " > /dev/null"));
        for (const auto& [pattern, regex] :
             {std::pair{std::string("ERROR"), false}, {std::string("ERROR|FATAL"), true}}) {
            document->bookmarkStore().removeAll();
            dialogs->pattern = pattern;
            dialogs->checks = {regex, true};
            start = Clock::now();
            w->lineCommands().bookmarkLinesMatching();
            bench::processEventsUntil([&] { return label().starts_with("Bookmarked"); }, 600);
            reportOne("Bookmark Lines Matching " + pattern + (regex ? " (regex)" : "") + " (ms)",
                      msSince(start));
            std::printf("  %s\n", label().c_str());
        }

        // ---- Extract of the 10,000 bookmarked lines ----
        start = Clock::now();
        w->lineCommands().extractBookmarkedLines();
        bench::processEventsUntil([&] { return !opened.empty(); }, 600);
        reportOne("extract 10,000 bookmarked lines (ms)", msSince(start));
        std::printf("  %s\n", label().c_str());

        // ---- In-place deletion of 1,000 ranges and undo ----
        std::vector<int64_t> spaced;
        for (int64_t i = 0; i < 1000; ++i) spaced.push_back(i * (lines / 1000));
        document->bookmarkStore().setLines(spaced, true);
        w->lineCommands().benchSkipsDestructiveConfirmations = true;
        start = Clock::now();
        w->lineCommands().deleteBookmarkedLines();
        reportOne("delete 1,000 separate lines in place (ms)", msSince(start));
        std::printf("  %s\n", label().c_str());
        start = Clock::now();
        w->editorView().undo();
        reportOne("undo of that deletion (ms)", msSince(start));

        // ---- Keep only ERROR lines, streamed ----
        const std::string out = (std::filesystem::temp_directory_path() / "ui-lines-grep.out");
        reportOne("grep -F ERROR > out (ms)",
                  timeCommand("grep -a -F ERROR " + quotedLog + " > '" + out + "'"));
        std::filesystem::remove(out);
        dialogs->pattern = "ERROR";
        dialogs->checks = {false, true, true};
        opened.clear();
        long peak = statusKilobytes("RssAnon:");
        const long before = peak;
        start = Clock::now();
        w->lineCommands().deleteLinesMatching();
        bench::processEventsUntil(
            [&] {
                peak = std::max(peak, statusKilobytes("RssAnon:"));
                return !opened.empty() || label().starts_with("Stream failed");
            },
            600);
        const double streamMs = msSince(start);
        reportOne("keep only ERROR, streamed to a new file (ms)", streamMs);
        std::printf("  %s\n", label().c_str());
        if (!opened.empty()) {
            const double written = static_cast<double>(std::filesystem::file_size(opened[0]));
            reportOne("  stream throughput (MB/s of output)", written / 1e3 / streamMs);
            reportOne("  stream throughput (MB/s of the document)",
                      static_cast<double>(document->length()) / 1e3 / streamMs);
            std::filesystem::remove(opened[0]);
        }
        reportOne("resident anonymous memory before the stream (MB)",
                  static_cast<double>(before) / 1024.0);
        reportOne("peak resident anonymous memory during the stream (MB)",
                  static_cast<double>(peak) / 1024.0);

        // ---- Cancel -> job ended ----
        auto* strip = w->filter().jobStrip();
        const auto cancelled = [&](const std::string& name, const std::string& title,
                                   const std::function<void()>& command) {
            opened.clear();
            command();
            bench::processEventsUntil(
                [&] {
                    return !strip->isHidden() && strip->titleLabel()->text().toStdString() == title;
                },
                600);
            bench::processEventsFor(0.2);
            if (w->jobs().runningCount() == 0) {
                std::printf("  %s ended before its Cancel\n", name.c_str());
                return;
            }
            const auto cancelAt = Clock::now();
            strip->cancelButton()->click();
            bench::processEventsUntil([&] { return w->jobs().runningCount() == 0; }, 600);
            reportOne("Cancel -> job ended: " + name + " (ms)", msSince(cancelAt));
            if (!opened.empty()) std::printf("  %s opened a document\n", name.c_str());
        };
        cancelled("scan of Delete Lines Matching ERROR|FATAL", "Delete Lines Matching", [&] {
            dialogs->pattern = "ERROR|FATAL";
            dialogs->checks = {true, true, false};
            w->lineCommands().deleteLinesMatching();
        });
        cancelled("keep only ERROR, stream", "Stream Kept Lines", [&] {
            dialogs->pattern = "ERROR";
            dialogs->checks = {false, true, true};
            w->lineCommands().deleteLinesMatching();
        });
        cancelled("extract of the whole document", "Extract whole lines", [&] {
            w->extractToNewDocument({{0, document->length()}}, "whole");
        });
        cancelled("Bookmark Lines Matching ERROR|FATAL", "Bookmark Lines Matching", [&] {
            document->bookmarkStore().removeAll();
            dialogs->pattern = "ERROR|FATAL";
            dialogs->checks = {true, true};
            w->lineCommands().bookmarkLinesMatching();
        });
        cancelled("Fold All", "Fold All", [&] { w->folding().foldAllRegions(); });
        w->closeWindow();
    }
    window::WindowDialogs::setShared(nullptr);
    return 0;
}
