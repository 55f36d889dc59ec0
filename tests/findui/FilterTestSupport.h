/*
 * Builds a test's documents from temporary files, attaches controllers to them, and replaces the
 * pane, the background runner, the scanner and the job list with recorders. A test usually opens a
 * document, makes a controller on it, optionally installs the holding hooks, then drives the
 * controller and reads the counters. Without the hooks, work finishes by pumping the manual loop;
 * with them, requests queue up in vectors until the test calls a stored completion. The recorders,
 * counters and queues belong to the fixture, so they add up across all the controllers made in one
 * test.
 */
#pragma once
// Filter controllers on real documents opened from real files, with panes
// that record what the controller asks of them, on the manual main loop.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "document/TavrinDocument.h"
#include "findui/FilterController.h"

namespace tavrin::findui::testing {

class RecordingPane final : public FilterPane {
public:
    // Some fields are outputs the pane fills in, while caret, rowHeight and rows are inputs a test
    // sets to shape what the controller reads back.
    std::shared_ptr<FilterProjection> shown;
    int projectionChanges = 0;
    int redraws = 0;
    uint64_t caret = 0;
    double rowHeight = 14;
    // Rows of lines; lines not listed use the shown projection's rank.
    std::map<int64_t, int64_t> rows;
    int scrolledToTop = 0;
    std::vector<std::pair<double, double>> scrolledRects;

    void setFilterProjection(std::shared_ptr<FilterProjection> projection) override {
        shown = std::move(projection);
        // Counts calls, not differences, so setting the same projection twice, or clearing it with
        // null, still adds one each time.
        ++projectionChanges;
    }
    void redraw() override { ++redraws; }
    uint64_t caretOffset() const override { return caret; }
    std::optional<int64_t> firstRow(int64_t line) const override {
        if (auto it = rows.find(line); it != rows.end()) return it->second;
        if (!shown) return line;
        return shown->visibleRow(line);
    }
    double lineHeight() const override { return rowHeight; }
    void scrollToTop() override { ++scrolledToTop; }
    void scrollRectToVisible(double y, double height) override {
        scrolledRects.emplace_back(y, height);
    }
};

class RecordingJob final : public platform::ListedJob {
public:
    std::string title;
    std::vector<double> reports;
    // Keeps each finish in order instead of only the last, so a job finished twice shows up as two
    // entries.
    std::vector<std::string> summaries;
    std::function<void()> cancelAction;
    bool isFinished() const override { return !summaries.empty(); }
    void report(double progress) override { reports.push_back(progress); }
    void finish(const std::string& summary) override { summaries.push_back(summary); }
    void cancel() override {
        // The action runs before the summary is added, so anything it reports or finishes itself
        // is recorded ahead of "cancelled".
        if (cancelAction) cancelAction();
        finish("cancelled");
    }
};

// A background run the test answers by hand.
struct HeldRun {
    FilterOptions options;
    int64_t rulesGeneration = 0;
    std::shared_ptr<platform::CancellationToken> cancellation;
    std::shared_ptr<const search::FilterDocument> document;
    std::function<void(FilterOutcome)> completion;
};

struct HeldScan {
    // The arguments of one scanner call, kept as they were passed. A test plays the scan's part by
    // calling progress and then completion.
    FilterOptions options;
    std::string path;
    int64_t lower = 0;
    int64_t upper = 0;
    int64_t maxMatches = 0;
    std::shared_ptr<platform::CancellationToken> cancellation;
    std::function<void(WholeFileFilterScanResult)> completion;
    std::function<void(double)> progress;
};

class FilterControllerTest : public test::ManualLoopTest {
protected:
    void TearDown() override {
        // The fixture lets go of its controllers before tearing down the documents they were made
        // on, and the base class goes last because documents and controllers were driven on its
        // loop.
        controllers.clear();
        for (auto& doc : opened)
            if (doc) doc->tearDown();
        opened.clear();
        test::ManualLoopTest::TearDown();
    }

    std::shared_ptr<document::TavrinDocument> open(
        std::string_view text,
        document::LargeFileOpenMode mode = document::LargeFileOpenMode::wholeFileVirtual(),
        bool buildIndex = true) {
        // The count of opened documents keeps names apart: the first is doc0.log, the second
        // doc1.log. A failed open is not counted, so the next call writes to the same name again.
        const fs::path path = dir / ("doc" + std::to_string(opened.size()) + ".log");
        test::writeFile(path, text);
        auto made = document::TavrinDocument::open(path, mode, storage::DetectedEncoding::utf8);
        // A non-fatal check followed by a null return, because the fatal ASSERT macros only work
        // in functions returning void. Callers get null when the open fails.
        EXPECT_TRUE(made) << (made ? "" : made.error().description());
        if (!made) return nullptr;
        auto doc = *made;
        // Registered before the index build, so TearDown reaches the document even if the build
        // never completes.
        opened.push_back(doc);
        if (buildIndex) {
            bool done = false;
            doc->indexUpkeep().startBuild(
                [&](const storage::LineIndexSnapshot& s) { done = done || s.isComplete; });
            EXPECT_TRUE(loop().runUntil([&] { return done; }));
        }
        return doc;
    }

    // A controller on the document with a recording primary pane; its
    // state callback counts.
    std::shared_ptr<FilterController> controllerFor(
        const std::shared_ptr<document::TavrinDocument>& doc) {
        // Each call replaces the pane, so the member refers to the newest controller's pane. A
        // test with several controllers must copy the pointer before making the next one.
        pane = std::make_shared<RecordingPane>();
        auto controller = FilterController::make(doc, pane);
        controllerTokens.push_back(controller->onStateChanged.add([this] { ++stateChanges; }));
        controllerTokens.push_back(
            controller->onOutOfSliceResultsChanged.add([this] { ++resultChanges; }));
        controllers.push_back(controller);
        return controller;
    }

    // Routes background runs into `held` instead of the engine.
    void holdRuns(FilterController& controller) {
        controller.runner = [this](std::shared_ptr<const search::FilterDocument> document,
                                   const FilterOptions& options, int64_t generation,
                                   std::shared_ptr<platform::CancellationToken> cancellation,
                                   search::FilterEngine::FilterProgress,
                                   std::function<void(FilterOutcome)> completion) {
            // Filled by position in HeldRun's field order, which differs from the runner's
            // parameter order, so reordering the fields means changing this line too. The progress
            // callback is dropped.
            held.push_back({options, generation, std::move(cancellation), std::move(document),
                            std::move(completion)});
        };
    }

    // Queues whole-file scans in `scans` and the jobs listed for them in `jobs`. Nothing completes
    // by itself, and the line ending argument is not recorded.
    void holdScans(FilterController& controller) {
        controller.scanner = [this](const FilterOptions& options, const std::string& path,
                                    std::function<void(WholeFileFilterScanResult)> completion,
                                    storage::LineEnding, int64_t lower, int64_t upper,
                                    int64_t maxMatches,
                                    std::shared_ptr<platform::CancellationToken> cancellation,
                                    std::function<void(double)> progress) {
            scans.push_back({options, path, lower, upper, maxMatches, std::move(cancellation),
                             std::move(completion), std::move(progress)});
        };
        controller.beginJob = [this](const std::string& title, std::function<void()> cancel) {
            auto job = std::make_shared<RecordingJob>();
            job->title = title;
            // Calling cancel on the recorded job therefore runs the controller's own cancel
            // action, as a user's cancel from a job list would.
            job->cancelAction = std::move(cancel);
            jobs.push_back(job);
            return job;
        };
    }

    // Runs a held run through the real engine and answers it.
    void answerWithEngine(HeldRun& run, double elapsed = 0) {
        // Runs synchronously on the held document and the held rules generation, not the current
        // ones, so answering late delivers a result for the older state. The held token is not
        // passed on, so even a cancelled run gets an outcome.
        FilterOutcome outcome =
            search::FilterEngine::filter(*run.document, run.options, run.rulesGeneration, nullptr);
        // Overwrites the measured time, so that tests depending on how long a run took get a fixed
        // value, zero by default.
        outcome.elapsedSeconds = elapsed;
        run.completion(std::move(outcome));
    }

    // Filters by the options through the real engine and waits for the outcome.
    void filterNow(FilterController& controller, const FilterOptions& options) {
        // Scheduling sets the options and the refresh follows at once, so the order matters. Use
        // this without holdRuns: a held run waits in `held`, and nothing here answers it.
        controller.scheduleFilter(options);
        controller.refresh();
        ASSERT_TRUE(loop().runUntil([&] { return !controller.isFiltering; }));
    }

    // Builds options with exactly one condition; settings not named here keep their defaults.
    static FilterOptions text(std::string query, bool exclude = false, bool regex = false) {
        FilterOptions options;
        search::FilterCondition condition;
        condition.query = std::move(query);
        condition.regex = regex;
        options.conditions.push_back(condition);
        options.exclude = exclude;
        return options;
    }

    static std::set<int64_t> visibleLines(const FilterProjection& projection) {
        std::set<int64_t> out;
        // Asks about each line from 0 up to the bitset's line count, so the result holds
        // zero-based line numbers: three lines with only the middle one hidden give {0, 2}.
        for (int64_t line = 0; line < projection.bitset().lineCount(); ++line)
            if (projection.isVisible(line)) out.insert(line);
        return out;
    }

    static std::string contents(const document::TavrinDocument& doc) {
        auto pieces = doc.snapshot().pieces();
        auto bytes = pieces.bytes({0, pieces.totalLength});
        return std::string(bytes.begin(), bytes.end());
    }

    // Replaces the first occurrence of `from` at or after line `line`'s start.
    static void edit(document::TavrinDocument& doc, int64_t line, std::string_view from,
                     std::string_view to) {
        const auto start = doc.snapshot().lines().lineStart(line);
        ASSERT_TRUE(start);
        const std::string all = contents(doc);
        const size_t at = all.find(from, *start);
        ASSERT_NE(at, std::string::npos);
        doc.applyEdit({at, at + from.size()}, to, storage::Selection{at, at});
    }

    // Declared first and so destroyed last, after the documents, controllers and held callbacks
    // below that may still refer to files in it.
    test::TempDir dir;
    std::vector<std::shared_ptr<document::TavrinDocument>> opened;
    std::vector<std::shared_ptr<FilterController>> controllers;
    std::shared_ptr<RecordingPane> pane;
    std::vector<HeldRun> held;
    std::vector<HeldScan> scans;
    std::vector<std::shared_ptr<RecordingJob>> jobs;
    int stateChanges = 0;
    int resultChanges = 0;
    platform::ObserverTokens controllerTokens;
};

}  // namespace tavrin::findui::testing
