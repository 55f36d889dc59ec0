// Batch Replace… through the application, offscreen: the panel scripted
// through its controls, runs over one or every open window as one job, the
// summary, the bytes saved to disk and undo by pair; and the run's tally.

#include "Eventually.h"
#include "app/AppBatchReplace.h"

#include <QComboBox>
#include <QLineEdit>
#include <QTest>

#include "AppTestFixture.h"
#include "app/AppWindows.h"
#include "app/JobRegistry.h"
#include "document/TavrinDocument.h"
#include "window/EditorWindowController.h"
#include "window/StatusBarView.h"

namespace tavrin::test {
namespace {

using app::BatchReplaceCommand;
using app::BatchReplaceTally;
using ReplaceMode = search::BatchReplaceEngine::Mode;
using search::BatchReplaceEngine::ReplacePairOutcome;
using search::BatchReplaceEngine::RunResult;
using Outcomes = std::vector<ReplacePairOutcome>;

// Checks batch replacing at two levels. Hand-built run results go straight into a tally to pin
// down its summary wording and per-pair sums, and then real windows are driven through the panel,
// with the status bar, the job registry, the panel's labels and the saved bytes compared. The
// application tests share a fixture that gives each test its own job registry, so job counts start
// from nothing. A run is still pending when the panel call returns, so the tests look at the live
// job first and then wait for the result.
ReplacePairOutcome outcome(int64_t i, int64_t matches, int64_t applied,
                           std::optional<std::string> error = std::nullopt, bool skipped = false) {
    return {i, matches, applied, 0, std::move(error), skipped};
}

TEST(BatchReplaceTally, SummariesInEveryShape) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, RunResult>> documents;
        // Counts the documents the run was aimed at, which can exceed those with a result: three
        // targets with two results read as "2 of 3 documents".
        size_t targets;
        ReplaceMode mode;
        std::string summary;
    };
    // One pair with 1,234 matches, all applied, in a result that can be undone and has no stop
    // message. The trailing streamed flag is left out here; the cases that expect a single undo
    // step for an in-order run pass it as true.
    const RunResult oneDoc{{outcome(0, 1234, 1234)}, 1234, true, std::nullopt};
    const std::vector<Case> cases{
        {"one document in order",
         {{"a.log", oneDoc}},
         1,
         ReplaceMode::sequential,
         "1,234 replacements — Ctrl+Z undoes one pair at a time"},
        {"one document in order, streamed in one undo step",
         {{"big.log", {{outcome(0, 7, 7), outcome(1, 5, 5)}, 12, true, std::nullopt, true}}},
         1,
         ReplaceMode::sequential,
         "12 replacements — Ctrl+Z undoes the whole pass"},
        {"two documents in order, both streamed",
         {{"a.log", {{outcome(0, 1, 1)}, 1, true, std::nullopt, true}},
          {"b.log", {{outcome(0, 2, 2)}, 2, true, std::nullopt, true}}},
         2,
         ReplaceMode::sequential,
         "3 replacements across 2 of 2 documents — in each window, Ctrl+Z undoes that document's "
         "pass"},
        {"one replacement, one pass",
         {{"a.log", {{outcome(0, 1, 1)}, 1, true, std::nullopt}}},
         1,
         ReplaceMode::simultaneous,
         "1 replacement — Ctrl+Z undoes the whole pass"},
        {"none at all",
         {},
         0,
         ReplaceMode::simultaneous,
         "0 replacements — Ctrl+Z undoes the whole pass"},
        {"three documents, one read-only",
         {{"a.log", {{outcome(0, 2, 2)}, 2, true, std::nullopt}},
          {"b.log", {{outcome(0, 3, 3)}, 3, true, std::nullopt}}},
         3,
         ReplaceMode::simultaneous,
         "5 replacements across 2 of 3 documents — in each window, Ctrl+Z undoes that document's "
         "pass · c.log: Read-Only — cannot replace"},
        {"too large to undo",
         {{"a.log", {{outcome(0, 9, 9)}, 9, false, std::nullopt}},
          {"b.log", {{outcome(0, 0, 0)}, 0, true, std::nullopt}}},
         2,
         ReplaceMode::sequential,
         "9 replacements across 2 of 2 documents — in each window, Ctrl+Z undoes that document's "
         "pairs one at a time (too large to undo on this computer)"},
        {"an in-order run that stopped after applying counts what it applied",
         {{"a.log",
           {{outcome(0, 4, 4), outcome(1, 1, 0, "Cancelled"), outcome(2, 0, 0, {}, true)},
            4,
            true,
            "Cancelled after 1 pair"}}},
         1,
         ReplaceMode::sequential,
         "4 replacements — Ctrl+Z undoes one pair at a time · a.log: Cancelled after 1 pair "
         "(partly applied)"},
        {"a pair over the match cap is named as skipped",
         {{"a.log",
           {{outcome(0, 2'345'678, 0, search::BatchReplaceEngine::kOverCapError),
             outcome(1, 84'591, 84'591)},
            84'591,
            true,
            std::nullopt}}},
         1,
         ReplaceMode::simultaneous,
         "84,591 replacements — Ctrl+Z undoes the whole pass · 1 pair skipped: over the match "
         "cap"},
        {"skipped pairs by reason, a pair turned off not among them",
         {{"a.log",
           {{outcome(0, 3'000'000, 0, search::BatchReplaceEngine::kOverCapError),
             outcome(1, 0, 0, "Invalid regex: missing )"), outcome(2, 0, 0, {}, true),
             outcome(3, 2'500'000, 0, search::BatchReplaceEngine::kOverCapError), outcome(4, 2, 2)},
            2,
            true,
            std::nullopt}},
          {"b.log",
           {{outcome(0, 1, 1), outcome(1, 0, 0, "Invalid regex: missing )"),
             outcome(2, 0, 0, {}, true), outcome(3, 0, 0), outcome(4, 0, 0)},
            1,
            true,
            std::nullopt}}},
         2,
         ReplaceMode::sequential,
         "3 replacements across 2 of 2 documents — in each window, Ctrl+Z undoes that document's "
         "pairs one at a time · 2 pairs skipped: over the match cap · 1 pair skipped: invalid "
         "regex"},
        {"a document that stopped before any edit counts nothing",
         {{"a.log", {{}, 0, true, "Index still building — try again shortly"}}},
         1,
         ReplaceMode::simultaneous,
         "0 replacements — Ctrl+Z undoes the whole pass · a.log: Index still building — try again "
         "shortly"},
    };
    for (const Case& c : cases) {
        BatchReplaceTally tally;
        for (const auto& [name, result] : c.documents) tally.add(name, result);
        // A read-only document yields no run result, so its note is put on the tally directly. The
        // case is picked by its name, so renaming it in the table without changing this string
        // would drop the note and fail the comparison.
        if (c.name == "three documents, one read-only")
            tally.notes.push_back("c.log: Read-Only — cannot replace");
        EXPECT_EQ(tally.summary(c.targets, c.mode), c.summary) << c.name;
    }
}

// Three documents are added so that each pair shows one rule. Pair 0 sums to 2+3+0 matches and
// 2+1+0 applied. Pair 1 is skipped in two documents but runs in the third, so it does not count as
// skipped. Pair 2 fails twice with different messages and later succeeds, yet keeps the first
// message.
TEST(BatchReplaceTally, PerPairFiguresAddUpKeepTheFirstErrorAndSkipOnlyWhenNeverRun) {
    BatchReplaceTally tally;
    tally.add("a", {{outcome(0, 2, 2), outcome(1, 0, 0, {}, true), outcome(2, 0, 0, "first")},
                    2,
                    true,
                    std::nullopt});
    tally.add("b", {{outcome(0, 3, 1), outcome(1, 0, 0, {}, true), outcome(2, 0, 0, "second")},
                    1,
                    true,
                    std::nullopt});
    tally.add("c", {{outcome(0, 0, 0), outcome(1, 5, 5), outcome(2, 1, 1)}, 6, true, std::nullopt});
    // Asking for four pairs when the results cover only three shows that a pair no document
    // reported comes back as skipped with zero counts.
    EXPECT_EQ(tally.outcomes(4), (Outcomes{outcome(0, 5, 3), outcome(1, 5, 5),
                                           outcome(2, 1, 1, "first"), outcome(3, 0, 0, {}, true)}));
    // The total adds up the documents' own totals, 2+1+6, and agrees with the applied counts of
    // the pairs, 3+5+1.
    EXPECT_EQ(tally.total, 9);
    EXPECT_EQ(tally.completed, 3);
}

class AppBatchReplaceTest : public AppDelegateTest {
protected:
    void SetUp() override {
        AppDelegateTest::SetUp();
        registry = app::JobRegistry::make();
        // The command's registry is reached through a reference, so assigning to it redirects
        // later runs. This has to happen before a test starts a run, or the job would be listed in
        // the shared registry and the counts here would be wrong.
        BatchReplaceCommand::registry() = registry;
    }
    void TearDown() override {
        // The shared registry is put back so that later tests in the same process do not keep
        // using this fixture's one.
        BatchReplaceCommand::registry() = app::JobRegistry::shared();
        AppDelegateTest::TearDown();
    }
    window::EditorWindowController* open(const std::string& name, const std::string& text) {
        auto* controller = delegate->openDocument(file(name, text));
        // A non-fatal check is used because the fatal kind cannot return from a function that has
        // a result. The null pointer is passed on instead, and the caller has to test it before
        // use.
        EXPECT_NE(controller, nullptr);
        if (controller) {
            // The wait lets the line index finish first; a run started earlier can stop with the
            // "Index still building" message seen in the tally cases.
            auto& document = *controller->tavrinDocument();
            EXPECT_TRUE(
                QTest::qWaitFor([&] { return document.snapshot().lines().isComplete; }, 30000));
        }
        return controller;
    }
    // Fills the panel's rows with the pairs, picks mode and scope and runs.
    static void runThroughPanel(findui::BatchReplacePanel& panel,
                                const std::vector<std::pair<std::string, std::string>>& pairs,
                                ReplaceMode mode, bool all) {
        while (panel.pairRows.size() < pairs.size()) panel.addClicked();
        // Rows are added when there are too few but never removed, so a panel reused with fewer
        // pairs would keep its old extra rows and run them too. The tests here reuse a panel only
        // with the same number of pairs.
        for (size_t i = 0; i < pairs.size(); ++i) {
            panel.pairRows[i]->findField->setText(QString::fromStdString(pairs[i].first));
            panel.pairRows[i]->replaceField->setText(QString::fromStdString(pairs[i].second));
        }
        // The popups are set by position: entry 1 is the in-order mode and entry 0 the single
        // pass, and likewise entry 1 is all windows and entry 0 just this one. Reordering the
        // entries in the panel would silently change what these tests run.
        panel.modePopup->setCurrentIndex(mode == ReplaceMode::sequential ? 1 : 0);
        panel.scopePopup->setCurrentIndex(all ? 1 : 0);
        panel.runClicked();
    }
    std::shared_ptr<app::JobRegistry> registry;
};

TEST_F(AppBatchReplaceTest, TwoPairsInOrderSavedToDiskAndUndoneOnePairAtATime) {
    const std::string log = generatedLog(400);
    // This must name the same file that open writes, since the saved bytes are read back through
    // it.
    const fs::path path = home->path() / "app.log";
    auto* controller = open("app.log", log);
    ASSERT_NE(controller, nullptr);
    ASSERT_TRUE(delegate->perform("batchReplace"));
    auto panel = BatchReplaceCommand::panelOf(*controller);
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->panel->isVisible());

    // The second pair also sees what the first wrote.
    runThroughPanel(*panel, {{"ERROR", "FAILURE"}, {"FAIL", "BAD"}}, ReplaceMode::sequential,
                    false);
    EXPECT_EQ(registry->jobs().size(), 1u);
    EXPECT_EQ(registry->jobs().front()->title, "Batch Replace (app.log)");
    const auto label = [&] { return controller->statusBar()->labelText(); };
    // The wait is on the end of the label because the count in front of it is worked out and
    // checked separately below.
    TRY_VERIFY_WITH_TIMEOUT(label().ends_with("Ctrl+Z undoes one pair at a time"), 30000);
    int64_t errors = 0;
    // The expected count comes from the log itself, stepping over the five letters of each hit so
    // that none is counted twice.
    for (size_t at = 0; (at = log.find("ERROR", at)) != std::string::npos; at += 5) ++errors;
    ASSERT_GT(errors, 0);
    const std::string count = std::to_string(errors);
    // Each ERROR is replaced once by the first pair and its FAILURE is hit once more by the
    // second, so 10 errors would give 20 replacements. This relies on the generated log having no
    // FAIL of its own.
    EXPECT_EQ(label(),
              std::to_string(2 * errors) + " replacements — Ctrl+Z undoes one pair at a time");
    EXPECT_EQ(panel->summaryLabel->text().toStdString(), label());
    EXPECT_EQ(panel->pairRows[0]->resultLabel->text().toStdString(), count);
    EXPECT_EQ(panel->pairRows[1]->resultLabel->toolTip().toStdString(),
              count + " found, " + count + " replaced");
    // The job leaves the live list when the run ends and its summary moves to the recent ones.
    // This is the only run in a fresh registry, so the last entry is also the newest.
    EXPECT_TRUE(registry->jobs().empty());
    EXPECT_EQ(registry->recentSummaries().back(), "Batch Replace (app.log) — " + label());

    std::string firstPair = log;
    std::string expected = log;
    for (size_t at = 0; (at = firstPair.find("ERROR", at)) != std::string::npos; at += 7)
        firstPair.replace(at, 5, "FAILURE");
    // The second pair starts from the first pair's output, as the in-order mode does, so ERROR
    // ends up as BADURE. The intermediate text is kept because the undo below must return to
    // exactly that.
    expected = firstPair;
    for (size_t at = 0; (at = expected.find("FAIL", at)) != std::string::npos; at += 3)
        expected.replace(at, 4, "BAD");

    ASSERT_TRUE(delegate->perform("saveDocument"));
    // The file is read only once the label reports the save, as the action returns before the
    // write is known to be done.
    TRY_VERIFY_WITH_TIMEOUT(label().starts_with("Saved"), 30000);
    EXPECT_EQ(readFile(path), expected);

    // One undo takes back only the second pair, and saving in between does not clear the undo
    // history.
    ASSERT_TRUE(delegate->perform("undo"));
    auto& document = *controller->tavrinDocument();
    const auto bytes = document.snapshot().pieces().bytes({0, document.length()});
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), firstPair);

    // Closing the panel and asking again shows the same panel with its rows.
    panel->panel->close();
    ASSERT_TRUE(delegate->perform("batchReplace"));
    // Comparing the panel itself, and not just its text, shows that closing hides it while the
    // command keeps it for the window, so the typed pairs survive.
    EXPECT_EQ(BatchReplaceCommand::panelOf(*controller), panel);
    EXPECT_EQ(panel->pairRows[1]->findField->text().toStdString(), "FAIL");
}

// A pair over the 2,000,000-match cap is skipped whole, by the in-memory
// pass and by the streamed pass of a large document alike (the same pairs
// give the same bytes whatever the size), and every summary says so: the
// status bar, the Jobs panel's recent list and the panel. The other pair is
// applied and reaches the file.
TEST_F(AppBatchReplaceTest, APairOverTheMatchCapIsSkippedAndEverySummarySaysSo) {
    struct Size {
        std::string name;
        std::string filler;  // one line, each holding one "q" or a hundred
        int64_t lines;
        bool streamed;  // one undo step in either mode
    };
    // In memory: 2,000,100 q's in 2 MB. Streamed: one q per line, over
    // the streamed pass's 67.1 MB threshold.
    const Size sizes[] = {
        {"small.log", std::string(100, 'q') + "\n", 20'001, false},
        {"large.log", "q" + std::string(31, 'x') + "\n", 2'050'000, true},
    };
    // The small text has 20,001 lines of 100 q's, which is 2,000,100 matches in about 2 MB. The
    // large one has 2,050,000 lines of 33 bytes, about 67.65 MB, with one q each. Both exceed the
    // cap, but only the second exceeds the streaming threshold.
    for (const Size& size : sizes) {
        std::string text;
        text.reserve(size.filler.size() * static_cast<size_t>(size.lines) + 100);
        std::string expected;
        for (int64_t i = 0; i < size.lines; ++i) {
            text += size.filler;
            if (i % (size.lines / 3) == 7) text += "GET /api status=500\n";
        }
        expected = text;
        // The search can resume at the same position because the upper-case replacement no longer
        // matches the lower-case text, so the loop still ends.
        for (size_t at = 0; (at = expected.find("status=500", at)) != std::string::npos;)
            expected.replace(at, 10, "STATUS_500");
        auto* controller = open(size.name, text);
        ASSERT_NE(controller, nullptr);
        BatchReplaceCommand::open(*controller, delegate->appWindows());
        auto panel = BatchReplaceCommand::panelOf(*controller);
        const fs::path path = home->path() / size.name;
        const auto label = [&] { return controller->statusBar()->labelText(); };
        // Both modes run on the same open document, so each pass has to end with the text restored
        // or the next would find nothing to replace.
        for (const ReplaceMode mode : {ReplaceMode::simultaneous, ReplaceMode::sequential}) {
            // A streamed run is a single undo step even in order, so the pair-by-pair wording is
            // expected only for the small document in that mode.
            const std::string undo = mode == ReplaceMode::sequential && !size.streamed
                                         ? " — Ctrl+Z undoes one pair at a time"
                                         : " — Ctrl+Z undoes the whole pass";
            const std::string summary =
                "3 replacements" + undo + " · 1 pair skipped: over the match cap";
            runThroughPanel(*panel, {{"q", "Q"}, {"status=500", "STATUS_500"}}, mode, false);
            ASSERT_EQ(registry->jobs().size(), 1u);
            // The job leaving the registry marks the end of the run. The long limit is for the
            // large document, whose passes go over tens of megabytes.
            TRY_VERIFY_WITH_TIMEOUT(registry->jobs().empty(), 120000);
            EXPECT_EQ(label(), summary) << size.name;
            // The Jobs panel's recent list, newest first.
            EXPECT_EQ(registry->recentSummaries().front(),
                      "Batch Replace (" + size.name + ") — " + summary)
                << size.name;
            EXPECT_EQ(panel->summaryLabel->text().toStdString(), summary) << size.name;
            EXPECT_EQ(panel->pairRows[0]->resultLabel->text().toStdString(), "error");

            ASSERT_TRUE(delegate->perform("saveDocument"));
            TRY_VERIFY_WITH_TIMEOUT(!controller->isEdited(), 120000);
            // The comparison is made inside a plain truth check so that a failure prints the short
            // message and not both complete texts.
            EXPECT_TRUE(readFile(path) == expected) << size.name << ": only the second pair";
            // A single undo is enough in the in-order mode too, because the capped pair made no
            // edit and so left no step of its own.
            ASSERT_TRUE(delegate->perform("undo"));
            ASSERT_EQ(controller->tavrinDocument()->length(), text.size());
        }
    }
}

TEST_F(AppBatchReplaceTest, AllOpenDocumentsRunAsOneJobAndCancelLeavesTheRest) {
    auto* first = open("one.log", "alpha beta\n");
    auto* second = open("two.log", "beta gamma\n");
    ASSERT_TRUE(first && second);
    BatchReplaceCommand::open(*first, delegate->appWindows());
    auto panel = BatchReplaceCommand::panelOf(*first);
    runThroughPanel(*panel, {{"beta", "B"}}, ReplaceMode::simultaneous, true);
    ASSERT_EQ(registry->jobs().size(), 1u);
    EXPECT_EQ(registry->jobs().front()->title, "Batch Replace (2 documents)");
    const auto label = [&] { return first->statusBar()->labelText(); };
    // The label of the first window stands for the whole run, so the second document is looked at
    // only after the summary for both has appeared.
    TRY_VERIFY_WITH_TIMEOUT(label().starts_with("2 replacements"), 30000);
    EXPECT_EQ(label(),
              "2 replacements across 2 of 2 documents — in each window, Ctrl+Z undoes that "
              "document's pass");
    EXPECT_EQ(first->tavrinDocument()->length(), std::string("alpha B\n").size());
    EXPECT_EQ(second->tavrinDocument()->length(), std::string("B gamma\n").size());

    // Cancelled from the jobs list before the run's task starts: no document changes.
    runThroughPanel(*panel, {{"gamma", "G"}}, ReplaceMode::sequential, true);
    ASSERT_EQ(registry->jobs().size(), 1u);
    // The event loop has not turned since the run was requested, so the cancel arrives before any
    // document is processed. Waiting before this call could let replacements through and change
    // the expected zero.
    registry->jobs().front()->cancelAction();
    TRY_VERIFY_WITH_TIMEOUT(label().starts_with("0 replacements"), 30000);
    EXPECT_EQ(label(),
              "0 replacements across 0 of 2 documents — in each window, Ctrl+Z undoes that "
              "document's pairs one at a time · one.log: cancelled · two.log: cancelled");
    EXPECT_EQ(second->tavrinDocument()->length(), std::string("B gamma\n").size());
    // The pair ran in neither document, so its row shows "off" instead of a count, matching the
    // tally's rule for a pair that never ran.
    EXPECT_EQ(panel->pairRows[0]->resultLabel->text().toStdString(), "off");
}

}  // namespace
}  // namespace tavrin::test
