// The window's job runner on a real window: the result applies with its
// progress and summary in the job strip; a Cancel, an edit meanwhile or a
// closed window keeps it from applying. Workers that must still be running
// when the test acts wait on a gate the test opens.

#include <QLabel>
#include <QProgressBar>
#include <QToolButton>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "WindowTestSupport.h"
#include "findui/FilterBarView.h"
#include "findui/FilterController.h"
#include "findui/FindController.h"
#include "findui/FindResultsPanel.h"
#include "platform/Paths.h"
#include "platform/Queues.h"
#include "search/SearchEngine.h"
#include "textcommands/ui/TextCommandActions.h"
#include "window/DocumentJobs.h"
#include "window/StatusBarView.h"
#include "window/WindowFilter.h"
#include "window/WindowFind.h"
#include "window/WindowFolding.h"
#include "window/WindowLineCommands.h"
#include "window/WindowPane.h"
#include "window/WindowTextCommands.h"

namespace tavrin::test {
namespace {

using document::LargeFileOpenMode;
using window::EditorWindowController;
using window::JobProgress;

// A worker held until the test opens the gate; it records whether it saw
// its token cancelled and that it has returned.
struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<bool> sawCancel{false};
    std::atomic<bool> returned{false};
};

class JobRunnerTest : public WindowTest {
protected:
    // Runs a job whose worker waits for the gate and returns 42.
    void runGated(EditorWindowController& controller, const std::shared_ptr<Gate>& gate,
                  int& applied) {
        controller.jobs().runJob(
            "Count",
            [gate](const storage::DocumentSnapshot&, const platform::CancellationToken& cancel,
                   JobProgress&) {
                gate->opened.wait();
                gate->sawCancel = cancel.isCancelled();
                gate->returned = true;
                return 42;
            },
            [&applied](int value) { applied = value; });
    }
    void finishJobs(EditorWindowController& controller) {
        ASSERT_TRUE(loop().runUntil([&] { return controller.jobs().runningCount() == 0; }));
        loop().runPending();
    }
};

TEST_F(JobRunnerTest, TheResultAppliesWithItsProgressAndSummaryInTheJobStrip) {
    auto& controller = open("apply.txt", "alpha\nbeta\n");
    std::string seen;
    controller.jobs().runJob(
        "Measure",
        [](const storage::DocumentSnapshot& snapshot, const platform::CancellationToken&,
           JobProgress& progress) {
            progress.report(0.5);
            progress.report(1.0);
            const auto b = snapshot.bytes(0, snapshot.totalLength());
            return std::string(b.begin(), b.end());
        },
        [&seen](std::string text) {
            seen = text;
            return std::string("11 bytes");
        });
    auto* strip = controller.filter().jobStrip();
    EXPECT_FALSE(strip->isHidden());
    EXPECT_EQ(strip->titleLabel()->text(), "Measure");
    finishJobs(controller);
    EXPECT_EQ(seen, "alpha\nbeta\n");
    EXPECT_TRUE(strip->isHidden());
    EXPECT_EQ(strip->lastSummary(), "11 bytes");
    EXPECT_EQ(strip->progressBar()->value(), 1000);
}

// A scan the user waits for runs on the scan pool, at the process's weight;
// other work stays on the background pool, which yields to other programs.
TEST_F(JobRunnerTest, AWaitedJobRunsOnTheScanPool) {
    auto& controller = open("pool.txt", "alpha\n");
    struct Case {
        const char* name;
        bool waited;
    };
    for (const Case c : {Case{"waited", true}, Case{"background", false}}) {
        SCOPED_TRACE(c.name);
        std::optional<std::pair<bool, bool>> pools;
        document::JobOptions options;
        options.waited = c.waited;
        controller.jobs().runJob(
            "Pool",
            [](const storage::DocumentSnapshot&, const platform::CancellationToken&, JobProgress&) {
                return std::pair(platform::scanQueue().isWorkerThread(),
                                 platform::globalQueue().isWorkerThread());
            },
            [&pools](std::pair<bool, bool> seen) { pools = seen; }, options);
        finishJobs(controller);
        ASSERT_TRUE(pools.has_value());
        EXPECT_EQ(pools->first, c.waited);
        EXPECT_EQ(pools->second, !c.waited);
    }
}

TEST_F(JobRunnerTest, CancelStopsTheWorkAndNothingApplies) {
    auto& controller = open("cancel.txt", "alpha\nbeta\n");
    auto gate = std::make_shared<Gate>();
    int applied = 0;
    runGated(controller, gate, applied);
    auto* strip = controller.filter().jobStrip();
    strip->cancelButton()->click();
    // The strip lets go at once, before the worker has returned.
    EXPECT_TRUE(strip->isHidden());
    EXPECT_EQ(strip->lastSummary(), "cancelled");
    gate->open.set_value();
    finishJobs(controller);
    EXPECT_TRUE(gate->sawCancel);
    EXPECT_EQ(applied, 0);
    EXPECT_EQ(bytes(controller), "alpha\nbeta\n");
    EXPECT_FALSE(controller.statusBar()->isShowingMessage()) << label(controller);
}

TEST_F(JobRunnerTest, AResultArrivingAfterAnEditIsDroppedWithTheOneMessage) {
    auto& controller = open("stale.txt", "alpha\nbeta\n");
    auto gate = std::make_shared<Gate>();
    int applied = 0;
    runGated(controller, gate, applied);
    controller.tavrinDocument()->applyEdit({0, 0}, "x", {0, 0});
    gate->open.set_value();
    finishJobs(controller);
    EXPECT_EQ(applied, 0);
    EXPECT_EQ(label(controller), "Count cancelled \u2014 document changed");
    EXPECT_EQ(platform::documentChangedMessage("Count"), label(controller));
    EXPECT_EQ(controller.filter().jobStrip()->lastSummary(), "document changed");
}

// A job of a lane replaces the lane's running one: that one's entry ends
// without a summary, its token is set, and its steps, result and `dropped`
// are skipped. Work that runs elsewhere (start) reports, steps and ends
// through its handle; its first result applies, once.
TEST_F(JobRunnerTest, AJobOfALaneReplacesTheRunningOneAndStartedWorkEndsOnce) {
    auto& controller = open("lanes.txt", "alpha\n");
    platform::JobRunner& runner = controller.jobs().runner();
    auto* strip = controller.filter().jobStrip();
    std::vector<platform::Task> held;
    runner.setExecutorForTesting([&](platform::Task task) { held.push_back(std::move(task)); });
    std::vector<std::string> seen;
    std::shared_ptr<const platform::CancellationToken> first;
    const auto runInLane = [&](const std::string& name) {
        runner.run(
            name,
            [&first, name](const std::shared_ptr<platform::CancellationToken>& cancel,
                           JobProgress& progress) {
                if (name == "first") first = cancel;
                progress.partial([] {});
                return name;
            },
            [&seen](std::string name) { seen.push_back("applied " + name); },
            {.dropped = [&seen, name] { seen.push_back("dropped " + name); }, .lane = "lane"});
    };
    runInLane("first");
    ASSERT_EQ(held.size(), 1u);
    held[0]();
    EXPECT_TRUE(first && !first->isCancelled());
    runInLane("second");
    EXPECT_TRUE(first->isCancelled());
    // The replaced entry ended without "cancelled"; the new one shows.
    EXPECT_EQ(strip->lastSummary(), "");
    EXPECT_EQ(strip->titleLabel()->text(), "second");
    ASSERT_EQ(held.size(), 2u);
    held[1]();
    loop().runPending();
    EXPECT_EQ(seen, (std::vector<std::string>{"applied second"}));
    EXPECT_EQ(runner.runningCount(), 0);
    runner.setExecutorForTesting({});

    std::optional<platform::StartedJob<int>> job;
    int steps = 0;
    std::vector<int> applied;
    runner.start<int>(
        "Started",
        [&job](const std::shared_ptr<platform::CancellationToken>&,
               const platform::StartedJob<int>& started) { job = started; },
        [&applied](int value) { applied.push_back(value); });
    ASSERT_TRUE(job.has_value());
    job->report(0.5);
    EXPECT_EQ(strip->progressBar()->value(), 500);
    job->partial([&steps] { ++steps; });
    job->finish(7);
    job->finish(8);
    job->partial([&steps] { ++steps; });
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(applied, std::vector<int>{7});
    EXPECT_TRUE(strip->isHidden());
    EXPECT_EQ(runner.runningCount(), 0);
}

TEST_F(JobRunnerTest, AJobFinishingAfterItsWindowClosedAppliesNothing) {
    auto& controller = open("closed.txt", "alpha\nbeta\n");
    auto gate = std::make_shared<Gate>();
    int applied = 0;
    runGated(controller, gate, applied);
    controller.closeWindow();
    ASSERT_TRUE(controller.isWindowClosed);
    EXPECT_EQ(controller.jobs().runningCount(), 0);
    gate->open.set_value();
    ASSERT_TRUE(loop().runUntil([&] { return gate->returned.load(); }));
    loop().runPending();
    EXPECT_TRUE(gate->sawCancel);  // closing cancelled the work
    EXPECT_EQ(applied, 0);

    // A job asked for after the close does not start.
    bool ran = false;
    controller.jobs().runJob(
        "Late",
        [](const storage::DocumentSnapshot&, const platform::CancellationToken&, JobProgress&) {
            return 1;
        },
        [&ran](int) { ran = true; });
    loop().runPending();
    EXPECT_EQ(controller.jobs().runningCount(), 0);
    EXPECT_FALSE(ran);
}

// Each long command of the window is listed as a job whose Cancel stops it:
// the document keeps its bytes and bookmarks, no file is left in the
// temporary folder or opened, and no job is left running. The Cancel comes
// in the same turn of the main loop as the start, so that whether the worker
// saw it or had finished already, its result is the one dropped.
TEST_F(JobRunnerTest, EachLongCommandStopsOnItsListedCancel) {
    // 1,001 separate info lines between ERROR ones: more ranges than an
    // in-place deletion takes, so that a keep-only streams.
    std::string text;
    for (int i = 0; i < 1001; ++i)
        text += "ERROR " + std::to_string(i) + "\ninfo " + std::to_string(i) + "\n";
    const auto pattern = [this](const std::string& query, bool keep) {
        dialogs->fieldAnswers.push_back({0, query, {false, true, keep}});
    };
    const auto filterTo = [this](EditorWindowController& w, const std::string& query) {
        auto& filter = w.filter();
        filter.showFilterBar();
        search::FilterCondition condition;
        condition.query = query;
        search::FilterOptions options;
        options.conditions = {condition};
        filter.bar()->setOptions(options);
        filter.controller().scheduleFilter(filter.bar()->currentOptions());
        filter.controller().refresh();
        loop().advance(0.2);
        ASSERT_TRUE(loop().runUntil([&] { return !filter.controller().isFiltering; }));
    };
    const auto search = [this](EditorWindowController& w, bool regex) {
        auto& find = w.find().findController();
        find.options.query = regex ? "(ERROR|info) 1" : "ERROR 1";
        find.options.regex = regex;
        find.searchNow(false);
        ASSERT_TRUE(loop().runUntil([&] { return !find.isSearching; }));
    };
    const struct {
        const char* name;
        std::string title;
        std::function<void(EditorWindowController&)> start;
        LargeFileOpenMode mode = LargeFileOpenMode::wholeFileVirtual();
    } cases[] = {
        {"delete matching", "Delete Lines Matching",
         [&](EditorWindowController& w) {
             pattern("info 1", false);
             w.lineCommands().deleteLinesMatching();
         }},
        {"keep only", "Delete Lines Matching",
         [&](EditorWindowController& w) {
             pattern("ERROR 1", true);
             w.lineCommands().deleteLinesMatching();
         }},
        {"keep only, streamed", "Stream Kept Lines",
         [&](EditorWindowController& w) {
             pattern("ERROR", true);
             w.lineCommands().deleteLinesMatching();
             // The stream starts when the offer is answered.
             ASSERT_TRUE(loop().runUntil([&] { return !dialogs->pending.empty(); }));
             dialogs->answer(0);
         }},
        {"bookmark matching", "Bookmark Lines Matching",
         [&](EditorWindowController& w) {
             pattern("ERROR", false);
             w.lineCommands().bookmarkLinesMatching();
         }},
        {"extract bookmarked", "Extract bookmarked lines",
         [](EditorWindowController& w) {
             w.tavrinDocument()->bookmarkStore().setLines({0, 2, 4}, false);
             w.lineCommands().extractBookmarkedLines();
         }},
        {"extract filtered", "Extract filtered lines",
         [&](EditorWindowController& w) {
             filterTo(w, "ERROR");
             w.filter().extractFilteredLines();
         }},
        {"select all occurrences", "Select All Occurrences",
         [](EditorWindowController& w) {
             w.editorView().setSelection({0, 5});
             w.lineCommands().selectAllOccurrences();
         }},
        {"fold all", "Fold All", [](EditorWindowController& w) { w.folding().foldAllRegions(); }},
        {"group by capture", "Group by Capture",
         [&](EditorWindowController& w) {
             search(w, true);
             w.find().setFindResultsVisible(true);
             w.find().groupFindResults(false);
         }},
        {"sort by match text", "Sort by Match Text",
         [&](EditorWindowController& w) {
             search(w, false);
             w.find().setFindResultsVisible(true);
             w.find().findResultsPanel()->sortByMatchText();
         }},
        {"export matches", "Export Matches",
         [&](EditorWindowController& w) {
             search(w, false);
             w.find().exportFindResults();
         }},
        {"entire file scan", "Scanning entire file (case11.log)",
         [&](EditorWindowController& w) {
             filterTo(w, "ERROR");
             w.filter().validateEntireFileFilter(*w.filter().bar(), true);
         },
         LargeFileOpenMode::windowedSlice(4'000, 8'000)},
    };
    int opened = 0;
    host->onOpenExport = [&](const fs::path&, const std::string&, const LargeFileOpenMode&) {
        ++opened;
    };
    const auto temporary = platform::privateTemporaryDirectory();
    ASSERT_TRUE(temporary);
    const auto temporaryFiles = [&] {
        return std::distance(fs::directory_iterator(*temporary), fs::directory_iterator());
    };
    const auto before = temporaryFiles();
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& w = open("case" + std::to_string(index++) + ".log", text, c.mode);
        c.start(w);
        if (HasFatalFailure()) return;
        const auto marks = w.tavrinDocument()->bookmarkStore().lines();
        auto* strip = w.filter().jobStrip();
        ASSERT_FALSE(strip->isHidden());
        EXPECT_EQ(strip->titleLabel()->text().toStdString(), c.title);
        const auto cancelAt = std::chrono::steady_clock::now();
        strip->cancelButton()->click();
        EXPECT_TRUE(strip->isHidden());
        EXPECT_EQ(strip->lastSummary(), "cancelled");
        ASSERT_TRUE(loop().runUntil([&] {
            return w.jobs().runningCount() == 0 && !w.filter().controller().isScanningWholeFile;
        }));
        loop().runPending();
        // For the record only (the benchmark measures it on a large log).
        std::printf(
            "  Cancel -> ended: %-24s %8.2f ms\n", c.name,
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - cancelAt)
                .count());
        EXPECT_EQ(bytes(w), text);
        EXPECT_EQ(w.tavrinDocument()->bookmarkStore().lines(), marks);
        EXPECT_EQ(temporaryFiles(), before);
        EXPECT_EQ(opened, 0);
        EXPECT_TRUE(strip->isHidden());
        EXPECT_EQ(label(w).find("document changed"), std::string::npos) << label(w);
    }
}

// Holds the first job worker that reports a fraction above `from` (after
// the fraction went to the main thread) until the test opens the gate: the
// job is then running, listed, with its progress shown.
struct ReportGate {
    explicit ReportGate(double from) {
        platform::JobProgress::setReportHookForTesting([this, from](double fraction) {
            if (fraction <= from || held.exchange(true)) return;
            opened.wait();
        });
    }
    ~ReportGate() {
        release();
        platform::JobProgress::setReportHookForTesting(nullptr);
    }
    void release() {
        if (!released.exchange(true)) open.set_value();
    }
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<bool> held{false};
    std::atomic<bool> released{false};
};

// Each long Text-menu command on a sizeable document runs as a job of the
// window: it is listed in the job strip under its title, shows progress
// while it runs, and its Cancel ends it at once and leaves the document as
// it was, with no "…" left on the status line. The worker is held at a
// progress report past `from` (for the sorts, inside the sort) while the
// test cancels.
TEST_F(JobRunnerTest, EachLongTextCommandShowsProgressAndStopsOnItsCancel) {
    // 120,000 numbered lines in an order no sort keeps (about 1.3 MB: the
    // selection commands run as jobs from 1 MiB on).
    std::string text;
    for (int i = 0; i < 120'000; ++i) text += std::to_string((i * 7919) % 120'000) + " line\n";
    const struct {
        const char* action;
        std::string title;
        double from;
        bool selectAll = false;
    } cases[] = {
        {"textSortLinesAscending:", "Sort Lines", 0.2},
        {"textSortLinesNumeric:", "Sort Lines Numerically", 0.2},
        {"textSortLinesByLength:", "Sort Lines by Length", 0.2},
        {"textDeleteDuplicateLines:", "Delete Duplicate Lines", 0.0},
        {"textWordCount:", "Counting", 0.0},
        {"textUppercase:", "Uppercase", 0.0, true},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        auto& w = open("text" + std::to_string(index++) + ".txt", text);
        if (c.selectAll) w.editorView().setSelection({0, w.tavrinDocument()->length()});
        ReportGate gate(c.from);
        ASSERT_TRUE(w.textCommands().actions().perform(c.action));
        auto* strip = w.filter().jobStrip();
        ASSERT_TRUE(loop().runUntil([&] { return gate.held.load(); }));
        loop().runPending();
        ASSERT_FALSE(strip->isHidden());
        EXPECT_EQ(strip->titleLabel()->text().toStdString(), c.title);
        EXPECT_GT(strip->progressBar()->value(), static_cast<int>(c.from * 1000));
        strip->cancelButton()->click();
        EXPECT_TRUE(strip->isHidden());
        EXPECT_EQ(strip->lastSummary(), "cancelled");
        const auto releasedAt = std::chrono::steady_clock::now();
        gate.release();
        ASSERT_TRUE(loop().runUntil([&] { return w.jobs().runningCount() == 0; }));
        // For the record only: how long the worker took to stop once free.
        std::printf(
            "  Cancel -> worker ended: %-28s %8.2f ms\n", c.action,
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - releasedAt)
                .count());
        loop().runPending();
        EXPECT_EQ(bytes(w), text);
        EXPECT_FALSE(w.tavrinDocument()->isDirty());
        EXPECT_FALSE(label(w).ends_with("…")) << label(w);
        EXPECT_EQ(label(w).find("document changed"), std::string::npos) << label(w);
    }
}

// A find that runs longer than a tenth of a second is listed as a job with
// its progress; its Cancel stops the search and keeps the query, and a
// Replace All that waited for the search does not run. A search that ends
// sooner is never listed.
TEST_F(JobRunnerTest, ALongFindIsListedWithItsProgressAndStopsOnItsCancel) {
    const std::string text = "ERROR one\ninfo two\nERROR three\n";
    auto& w = open("find-job.txt", text);
    auto& find = w.find().findController();
    struct Held {
        std::shared_ptr<platform::CancellationToken> cancellation;
        search::SearchEngine::ProgressCallback progress;
        search::SearchEngine::CompletionCallback completion;
    };
    std::vector<Held> runs;
    find.searchRunner = [&runs](const search::SearchOptions&,
                                std::shared_ptr<const storage::SnapshotReader>,
                                std::shared_ptr<platform::CancellationToken> cancellation,
                                search::SearchEngine::ProgressCallback progress,
                                search::SearchEngine::CompletionCallback completion,
                                search::SearchEngine::PartialCallback) {
        runs.push_back({std::move(cancellation), std::move(progress), std::move(completion)});
    };
    auto* strip = w.filter().jobStrip();
    int replaced = -1;
    find.options.query = "ERROR";
    find.replaceAll("WARN", nullptr, [&replaced](int64_t count, bool) { replaced = count; });
    ASSERT_EQ(runs.size(), 1u);
    loop().advance(0.05);
    EXPECT_TRUE(strip->isHidden());
    loop().advance(0.06);
    ASSERT_FALSE(strip->isHidden());
    EXPECT_EQ(strip->titleLabel()->text().toStdString(), "Find");
    runs[0].progress(search::SearchProgress{.linesScanned = 1, .totalLines = 4});
    EXPECT_EQ(strip->progressBar()->value(), 250);

    strip->cancelButton()->click();
    EXPECT_TRUE(strip->isHidden());
    EXPECT_EQ(strip->lastSummary(), "cancelled");
    EXPECT_TRUE(runs[0].cancellation->isCancelled());
    EXPECT_FALSE(find.isSearching);
    EXPECT_EQ(find.options.query, "ERROR");
    EXPECT_TRUE(find.matchVector().empty());
    // The run's result, if it still comes, changes nothing.
    runs[0].completion(search::SearchResult{.cancelled = true});
    loop().runPending();
    EXPECT_EQ(bytes(w), text);
    EXPECT_EQ(replaced, -1);

    // A search that ends at once is not listed; the Replace All it is asked
    // for runs only now.
    find.searchRunner =
        [](const search::SearchOptions&, std::shared_ptr<const storage::SnapshotReader> reader,
           std::shared_ptr<platform::CancellationToken>, search::SearchEngine::ProgressCallback,
           search::SearchEngine::CompletionCallback completion,
           search::SearchEngine::PartialCallback) {
            search::SearchResult result;
            result.snapshotVersion = reader->version();
            result.matches = {
                search::SearchMatch{
                    .line = 0, .lineByteStart = 0, .matchByteStart = 0, .matchByteLength = 5},
                search::SearchMatch{
                    .line = 2, .lineByteStart = 19, .matchByteStart = 19, .matchByteLength = 5}};
            completion(std::move(result));
        };
    find.replaceAll("WARN", nullptr, [&replaced](int64_t count, bool) { replaced = count; });
    loop().advance(0.2);
    EXPECT_TRUE(strip->isHidden());
    EXPECT_EQ(strip->lastSummary(), "cancelled");
    EXPECT_EQ(replaced, 2);
    EXPECT_EQ(bytes(w), "WARN one\ninfo two\nWARN three\n");
}

}  // namespace
}  // namespace tavrin::test
