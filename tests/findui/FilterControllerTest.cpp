/*
 * Drives a filter controller from typed options to the projection its pane shows, over small
 * documents whose matching lines are known in advance. After holdRuns a run waits in held until
 * the test answers its completion, which lets outcomes arrive late, stale or cancelled; filterNow
 * goes the whole way at once. The debounce follows the test loop, so time passes only when a test
 * advances it. The installed projection is then put through edits, growth of the loaded range and
 * exports. For slices, held scans of the entire file are answered through scans, with their
 * progress mirrored in jobs.
 */
#include <gtest/gtest.h>

#include "findui/FilterTestSupport.h"
#include "findui/GroupedCount.h"

namespace tavrin::findui::testing {
namespace {

// Ten lines: ERROR on lines 1, 4 and 7.
constexpr std::string_view kLog =
    "start\nERROR one\nok two\nok three\nERROR four\nok five\nok six\nERROR seven\nok eight\n"
    "end";

TEST_F(FilterControllerTest, BurstOfEditsRunsOnceWithTheLastOptionsAfterTheDebounce) {
    auto doc = open(kLog);
    auto controller = controllerFor(doc);
    holdRuns(*controller);
    // The edits come at 0, 0.05, 0.1, 0.15 and 0.2 seconds. Nothing has run at 0.25, so each edit
    // restarts the wait; by 0.4, 0.2 after the last edit, exactly one run has started.
    for (const char* query : {"E", "ER", "ERR", "ERRO", "ERROR"}) {
        controller->scheduleFilter(text(query));
        loop().advance(0.05);
    }
    EXPECT_TRUE(held.empty());
    loop().advance(0.15);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].options.conditions[0].query, "ERROR");
    ASSERT_TRUE(held[0].options.logContext);  // the run classifies with the document's rules
    EXPECT_TRUE(controller->isFiltering);

    answerWithEngine(held[0]);
    ASSERT_TRUE(controller->projection);
    EXPECT_EQ(visibleLines(*controller->projection), (std::set<int64_t>{1, 4, 7}));
    EXPECT_EQ(controller->matchingLineCount, 3);
    EXPECT_FALSE(controller->isFiltering);
    // Compares pointers: the pane shows the controller's own projection, not a copy, which is why
    // later changes to its bits reach the pane.
    EXPECT_EQ(pane->shown, controller->projection);
    EXPECT_GT(pane->redraws, 0);
}

TEST_F(FilterControllerTest, OptionsThatConstrainNothingDropTheProjectionAtOnce) {
    auto doc = open(kLog);
    auto controller = controllerFor(doc);
    filterNow(*controller, text("ERROR"));
    ASSERT_TRUE(controller->projection);
    // Set by hand to stand for a filter that was waiting for Enter. Blank options must end that
    // mode as well, or the next filter typed would not run by itself.
    controller->incrementalDisabled = true;
    controller->pendingManualRun = true;

    FilterOptions blank = text("");
    const int before = stateChanges;
    controller->scheduleFilter(blank);
    EXPECT_FALSE(controller->projection);
    EXPECT_FALSE(pane->shown);
    EXPECT_FALSE(controller->incrementalDisabled);
    EXPECT_FALSE(controller->pendingManualRun);
    EXPECT_FALSE(controller->hasPendingDebounce());
    // The drop is reported once, although the projection and both flags change together.
    EXPECT_EQ(stateChanges, before + 1);

    // A gate alone constrains.
    FilterOptions gate;
    gate.severityGate =
        lognav::LogSeverityRange{lognav::LogSeverity::warn, lognav::LogSeverity::fatal};
    EXPECT_TRUE(FilterController::constrains(gate));
    EXPECT_FALSE(FilterController::constrains(FilterOptions::empty()));
    // Only an empty query counts as no constraint. Trimming before this check would make a search
    // for spaces impossible.
    EXPECT_TRUE(FilterController::constrains(text("   ")));  // spaces are a query
}

// Enters manual mode through a regex run reported at 0.15 seconds and leaves it through one at
// 0.05, so the limit lies between the two. The elapsed times are handed to answerWithEngine, and
// nothing really has to be slow.
TEST_F(FilterControllerTest, SlowRegexRunsWaitForEnterAndAFastManualRunSwitchesBack) {
    auto doc = open(kLog);
    auto controller = controllerFor(doc);
    holdRuns(*controller);

    controller->scheduleFilter(text("ERR.R", false, true));
    loop().advance(0.2);
    ASSERT_EQ(held.size(), 1u);
    answerWithEngine(held[0], 0.15);
    EXPECT_TRUE(controller->incrementalDisabled);

    controller->scheduleFilter(text("ERR.R ", false, true));
    // A full second is far beyond the debounce, so the missing run is due to manual mode and not
    // to a wait that is still going on.
    loop().advance(1);
    EXPECT_EQ(held.size(), 1u);  // nothing runs while typing
    EXPECT_TRUE(controller->pendingManualRun);

    // An explicit refresh runs at once even in manual mode, and it clears the note that a run is
    // owed.
    controller->refresh();  // Return
    ASSERT_EQ(held.size(), 2u);
    EXPECT_FALSE(controller->pendingManualRun);
    answerWithEngine(held[1], 0.05);
    EXPECT_FALSE(controller->incrementalDisabled);

    // A plain-text filter never changes the mode, however slow.
    controller->scheduleFilter(text("ERROR"));
    loop().advance(0.2);
    ASSERT_EQ(held.size(), 3u);
    answerWithEngine(held[2], 5.0);
    EXPECT_FALSE(controller->incrementalDisabled);
}

TEST_F(FilterControllerTest, StaleOutcomesRerunAtMostThreeTimes) {
    auto doc = open(kLog);
    auto controller = controllerFor(doc);
    holdRuns(*controller);
    controller->scheduleFilter(text("ERROR"));
    // Refresh skips the debounce, so the first run is in held without advancing the loop.
    controller->refresh();
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_EQ(held.size(), i + 1);
        FilterOutcome outcome =
            search::FilterEngine::filter(*held[i].document, held[i].options, 0, nullptr);
        // The outcome comes from the real engine and is only marked as stale, so it has a usable
        // projection. That lets the test tell a result that was put aside from one that had
        // nothing to install.
        outcome.stale = true;
        held[i].completion(std::move(outcome));
        if (i < 3) {
            EXPECT_FALSE(controller->projection) << i;
        }
    }
    // The limit keeps a document that changes during every run from filtering without end: after
    // three repeats the outcome is taken as it is.
    EXPECT_EQ(held.size(), 4u);  // three re-runs, the fourth is installed
    ASSERT_TRUE(controller->projection);
    // Back at zero, so the next filter has its full three repeats again.
    EXPECT_EQ(controller->staleReruns, 0);
}

TEST_F(FilterControllerTest, CancelledOutcomesAreIgnoredButTimedOutOnesApply) {
    auto doc = open(kLog);
    auto controller = controllerFor(doc);
    holdRuns(*controller);
    controller->scheduleFilter(text("ERROR"));
    controller->refresh();
    // A second request replaces the first and cancels its token, but the first completion can
    // still arrive, which is what the test plays next.
    controller->refresh();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_TRUE(held[0].cancellation->isCancelled());

    FilterOutcome cancelled;
    cancelled.cancelled = true;
    held[0].completion(cancelled);
    // The dropped outcome belongs to the old run. Clearing isFiltering for it would show the
    // controller as idle while the second run is still out.
    EXPECT_TRUE(controller->isFiltering);
    EXPECT_FALSE(controller->projection);

    FilterOutcome timedOut =
        search::FilterEngine::filter(*held[1].document, held[1].options, 0, nullptr);
    // Both flags are set, and the time-out decides: the partial result is applied, while a
    // cancelled outcome without it is dropped.
    timedOut.cancelled = true;
    timedOut.timedOut = true;
    held[1].completion(std::move(timedOut));
    EXPECT_TRUE(controller->projection);
    EXPECT_TRUE(controller->timedOut);
    EXPECT_FALSE(controller->isFiltering);
}

TEST_F(FilterControllerTest, CompileErrorKeepsThePreviousProjection) {
    auto doc = open(kLog);
    auto controller = controllerFor(doc);
    filterNow(*controller, text("ERROR"));
    auto previous = controller->projection;
    ASSERT_TRUE(previous);
    filterNow(*controller, text("(unclosed", false, true));
    EXPECT_TRUE(controller->compileError);
    // The very same projection object stays, so half-typed regexes don't make the view jump back
    // to all lines.
    EXPECT_EQ(controller->projection, previous);
    EXPECT_EQ(pane->shown, previous);
}

TEST_F(FilterControllerTest, LateOutcomeForAGoneControllerIsDropped) {
    auto doc = open(kLog);
    auto controller = controllerFor(doc);
    holdRuns(*controller);
    controller->scheduleFilter(text("ERROR"));
    controller->refresh();
    ASSERT_EQ(held.size(), 1u);
    auto completion = held[0].completion;
    // The fixture's list and the local pointer both keep the controller alive, so both have to be
    // dropped before the completion is called. The copy of the completion taken above must neither
    // own the controller nor reach into it.
    controllers.clear();
    controller.reset();
    FilterOutcome outcome =
        search::FilterEngine::filter(*held[0].document, held[0].options, 0, nullptr);
    completion(std::move(outcome));  // nothing to crash into
    EXPECT_FALSE(pane->shown);
}

TEST_F(FilterControllerTest, RuleChangesRerunOnlyFiltersThatReadSeverities) {
    auto doc = open(kLog);
    auto controller = controllerFor(doc);
    // The controller compares each context with the last one it saw. This call gives it that
    // starting point, so that the calls below count as real changes or as none.
    controller->logRulesDidChange();  // the first context seen
    filterNow(*controller, text("ERROR"));
    holdRuns(*controller);

    lognav::LogSeverityRules rules = doc->logSeverityRules();
    rules.patterns.push_back({"four", false, false, lognav::LogSeverity::fatal, {}});
    doc->setLogSeverityRules(rules);
    const int64_t generation = controller->rulesGeneration;
    controller->logRulesDidChange();
    // A text filter reads no severities, so the new rules raise the generation but cause no run
    // and leave the projection fresh.
    EXPECT_EQ(controller->rulesGeneration, generation + 1);
    EXPECT_TRUE(held.empty());
    EXPECT_FALSE(controller->isProjectionStale());

    // Unchanged context: nothing at all.
    controller->logRulesDidChange();
    EXPECT_EQ(controller->rulesGeneration, generation + 1);

    // The timestamp settings are part of the context: a text filter still
    // does not run again.
    doc->logTimestamps().requestDetection();
    lognav::LogTimestampSettings stamps =
        doc->logTimestamps().settings().value_or(lognav::LogTimestampSettings{});
    stamps.timeZoneIdentifier = "UTC";
    doc->logTimestamps().setOverride(stamps);
    controller->logRulesDidChange();
    EXPECT_EQ(controller->rulesGeneration, generation + 2);
    EXPECT_TRUE(held.empty());

    // The three mode flags are the states in which a rule change must not start a run. timestamps
    // picks which part of the context changes, as either part concerns a filter with a severity
    // gate.
    struct Case {
        const char* name;
        bool suspended, manual, narrowed;
        bool timestamps;  // else the severity rules change
        bool reruns;
    };
    const Case cases[] = {{"plain", false, false, false, false, true},
                          {"plain, timestamp settings", false, false, false, true, true},
                          {"suspended", true, false, false, false, false},
                          {"manual mode", false, true, false, false, false},
                          {"narrowed", false, false, true, false, false}};
    int round = 0;
    for (const auto& c : cases) {
        FilterOptions gated;
        gated.severityGate =
            lognav::LogSeverityRange{lognav::LogSeverity::error, lognav::LogSeverity::fatal};
        controller->scheduleFilter(gated);
        controller->refresh();
        ASSERT_FALSE(held.empty());
        // Answers the newest run so that a fresh gated projection is in place. In later rounds
        // held also contains runs of earlier rounds that were never answered.
        answerWithEngine(held.back());
        ASSERT_TRUE(controller->projection) << c.name;
        // Set only after the projection has landed, so the flags affect the rule change and not
        // the run that prepares for it.
        controller->isSuspended = c.suspended;
        controller->incrementalDisabled = c.manual;
        controller->isNarrowed = c.narrowed;
        const size_t runs = held.size();
        if (c.timestamps) {
            // The running number makes every round's year, or pattern name below, a new one. A
            // repeated value would be an unchanged context and do nothing at all.
            stamps.syslogYear = 2000 + round++;
            doc->logTimestamps().setOverride(stamps);
        } else {
            rules.patterns.push_back(
                {"x" + std::to_string(round++), false, false, lognav::LogSeverity::warn, {}});
            doc->setLogSeverityRules(rules);
        }
        controller->logRulesDidChange();
        EXPECT_EQ(held.size(), runs + (c.reruns ? 1 : 0)) << c.name;
        // Stale in all the cases: where a run did start it is still held, and where none did the
        // old classification is still on show.
        EXPECT_TRUE(controller->isProjectionStale()) << c.name;
        controller->isSuspended = false;
        controller->incrementalDisabled = false;
        controller->isNarrowed = false;
    }
}

TEST_F(FilterControllerTest, ShowOnlyClampsAndSkipsPairs) {
    auto doc = open(kLog);
    auto controller = controllerFor(doc);
    struct Case {
        std::vector<std::pair<int64_t, int64_t>> pairs;
        std::set<int64_t> shown;
    };
    // With ten lines, -5 to 2 becomes 0 to 2 and 7 to 40 becomes 7 to 9. The pair 8 to 3 runs
    // backwards and is skipped, and -3 to -1 leaves no line, which gives an empty projection
    // rather than none.
    const Case cases[] = {{{{-5, 2}, {8, 3}}, {0, 1, 2}},
                          {{{7, 40}}, {7, 8, 9}},
                          {{{-3, -1}}, {}},
                          {{{2, 2}, {4, 5}}, {2, 4, 5}}};
    for (const auto& c : cases) {
        controller->showOnly(c.pairs, true);
        ASSERT_TRUE(controller->projection);
        EXPECT_EQ(visibleLines(*controller->projection), c.shown);
        EXPECT_TRUE(controller->isNarrowed);
        // Chosen lines are not judged by any condition, so expressions from an earlier filter must
        // not stay behind.
        EXPECT_FALSE(controller->compiledRegexes);
        EXPECT_EQ(pane->shown, controller->projection);
    }
}

TEST_F(FilterControllerTest, AnAppliedOutcomeScrollsTheCaretIntoViewWithContext) {
    auto doc = open(kLog);
    auto controller = controllerFor(doc);
    struct Case {
        uint64_t caret;
        std::optional<int64_t> row;  // none: the caret's line is hidden
        std::optional<std::pair<double, double>> rect;
    };
    const Case cases[] = {{0, std::nullopt, std::nullopt},  // line 0 has no ERROR
                          {7, 10, std::pair{98.0, 98.0}},
                          {7, 1, std::pair{0.0, 98.0}}};
    for (const auto& c : cases) {
        pane->caret = c.caret;
        pane->rows.clear();
        if (c.row) pane->rows[1] = *c.row;
        pane->scrolledRects.clear();
        pane->scrolledToTop = 0;
        filterNow(*controller, text("ERROR"));
        if (c.rect) {
            ASSERT_EQ(pane->scrolledRects.size(), 1u);
            EXPECT_EQ(pane->scrolledRects[0], *c.rect);
        } else {
            EXPECT_EQ(pane->scrolledToTop, 1);
        }
    }
}

TEST_F(FilterControllerTest, SuspendClearAndCancel) {
    auto doc = open(kLog);
    auto controller = controllerFor(doc);
    filterNow(*controller, text("ERROR"));
    auto projection = controller->projection;

    controller->suspend();
    EXPECT_TRUE(controller->isSuspended);
    // Suspending takes the projection away from the pane but keeps it in the controller, marked
    // stale by the edit that follows.
    EXPECT_EQ(controller->projection, projection);
    EXPECT_FALSE(pane->shown);
    edit(*doc, 2, "two", "2");
    EXPECT_TRUE(controller->isProjectionStale());

    controller->cancel();
    // Cancelling stops work but discards no result. Only clear drops the projection and the
    // options.
    EXPECT_EQ(controller->projection, projection);

    controller->isSuspended = false;
    controller->clear();
    EXPECT_FALSE(controller->projection);
    EXPECT_EQ(controller->options, FilterOptions::empty());
    // With no projection there is nothing that could be out of date.
    EXPECT_FALSE(controller->isProjectionStale());
}

// ---- A change of the loaded range ----

using RangeKind = document::LoadedRangeChange::Kind;

// A change of the loaded range runs the filter again at once; more changes
// while that run reads the range run it once more when it lands, not once
// each; none of these runs moves the view to the caret. A followed file's
// growth leaves a suspended filter suspended, a grown slice does not.
TEST_F(FilterControllerTest, RangeChangesRunTheFilterAgainOncePerRunWithoutScrolling) {
    auto doc = open(kLog);
    auto controller = controllerFor(doc);
    holdRuns(*controller);
    controller->scheduleFilter(text("ERROR"));
    controller->refresh();
    ASSERT_EQ(held.size(), 1u);
    answerWithEngine(held[0]);
    pane->caret = 0;  // on a hidden line: a caret reveal scrolls to the top
    pane->scrolledRects.clear();
    pane->scrolledToTop = 0;

    const document::LoadedRangeChange appended{RangeKind::appended, 0};
    controller->loadedRangeDidChange(appended);
    // The run starts with no debounce, because the loop has not been advanced.
    ASSERT_EQ(held.size(), 2u);
    controller->loadedRangeDidChange(appended);
    controller->loadedRangeDidChange(appended);
    EXPECT_EQ(held.size(), 2u);
    // The run in progress is left to finish. If each change cancelled it, a file that grows
    // quickly might never show a result.
    EXPECT_FALSE(held[1].cancellation->isCancelled());
    answerWithEngine(held[1]);
    ASSERT_EQ(held.size(), 3u);
    answerWithEngine(held[2]);
    // The two changes were remembered as one, so the run that follows uses the note up and no
    // further run comes.
    EXPECT_EQ(held.size(), 3u);
    EXPECT_FALSE(controller->isFiltering);
    EXPECT_EQ(pane->scrolledToTop, 0);
    EXPECT_TRUE(pane->scrolledRects.empty());

    controller->suspend();
    controller->loadedRangeDidChange(appended);
    EXPECT_EQ(held.size(), 3u);
    EXPECT_TRUE(controller->isSuspended);
    controller->loadedRangeDidChange({RangeKind::grewForward, 0});
    EXPECT_EQ(held.size(), 4u);
    // A grown slice lifts the suspension and starts the fourth run, where the same call with
    // appended did neither.
    EXPECT_FALSE(controller->isSuspended);
}

// Lines loaded ahead of a slice's first line come in hidden, the lines shown
// keep showing under their new numbers, and the filter runs again; chosen
// lines (narrowing) move with their lines and are not run.
TEST_F(FilterControllerTest, LinesLoadedAheadComeInHiddenUntilTheFilterRunsAgain) {
    std::string contents;
    for (int i = 0; i < 200; ++i)
        contents += (i % 3 == 0 ? "ERROR " : "info  ") + std::to_string(1000 + i) + "\n";
    // Every line is 11 bytes: lines 100 to 139 are loaded.
    auto doc = open(contents, document::LargeFileOpenMode::windowedSlice(1'100, 1'540));
    auto controller = controllerFor(doc);
    holdRuns(*controller);
    controller->scheduleFilter(text("ERROR"));
    controller->refresh();
    answerWithEngine(held[0]);
    const std::set<int64_t> before = visibleLines(*controller->projection);
    ASSERT_EQ(before.size(), 13u);  // 102, 105, …, 138

    // 70 more lines ahead, 30 to 99 (a word's 64 and some more): the bytes
    // from the middle of line 29 on, the part of line 29 left out.
    const auto grown = doc->tail().extendWindowBackward(781);
    ASSERT_TRUE(grown);
    // The controller is told only the number of new lines, so this count must match what the
    // document added, or the bits would end up beside their lines.
    ASSERT_EQ(grown->lineCountChange, 70);
    controller->loadedRangeDidChange({RangeKind::grewBackward, 70});
    std::set<int64_t> shifted;
    for (const int64_t line : before) shifted.insert(line + 70);
    // Read before the second run is answered: the pane already shows the moved lines, so there is
    // no moment in which old bits stand for new line numbers.
    EXPECT_EQ(visibleLines(*pane->shown), shifted);
    ASSERT_EQ(held.size(), 2u);
    answerWithEngine(held[1]);
    // The thirteen from before plus 30 to 99 in steps of three, which are (99 - 30) / 3 + 1 = 24.
    EXPECT_EQ(visibleLines(*controller->projection).size(), 13u + 24u);  // 30, 33, …, 99

    controller->showOnly({{1, 2}, {100, 101}}, true);
    ASSERT_TRUE(doc->tail().extendWindowBackward(12));  // line 29
    controller->loadedRangeDidChange({RangeKind::grewBackward, 1});
    EXPECT_EQ(visibleLines(*pane->shown), (std::set<int64_t>{2, 3, 101, 102}));
    EXPECT_EQ(held.size(), 2u);
}

// ---- Edits under a filter ----

class FilterEditTest : public FilterControllerTest {
protected:
    // Leaves the opened document in the member doc, so that a test can edit it after the filter
    // has landed. Each call replaces the document of the one before.
    std::shared_ptr<FilterController> filtered(std::string_view contents,
                                               const FilterOptions& options) {
        doc = open(contents);
        auto controller = controllerFor(doc);
        filterNow(*controller, options);
        return controller;
    }
    // Stands in for a caret move in the window: the position is set, then the pending line is
    // judged by hand. The line number is looked up in the current snapshot, so it has to count
    // lines as they are after any earlier edit.
    void moveCaretToLine(FilterController& controller, int64_t line) {
        pane->caret = *doc->snapshot().lines().lineStart(line);
        controller.flushPendingReevaluation();
    }
    std::shared_ptr<document::TavrinDocument> doc;
};

TEST_F(FilterEditTest, AnEditedLineIsJudgedOnlyWhenTheCaretLeavesIt) {
    auto controller = filtered(kLog, text("error"));
    pane->caret = *doc->snapshot().lines().lineStart(1);
    // "ERR one" no longer matches "error", but hiding the line now would take it away under the
    // caret while it is being typed in.
    edit(*doc, 1, "ERROR", "ERR");
    EXPECT_EQ(controller->pendingReevalLine, 1);
    controller->flushPendingReevaluation();  // still on the line
    EXPECT_TRUE(controller->projection->isVisible(1));

    moveCaretToLine(*controller, 2);
    EXPECT_FALSE(controller->pendingReevalLine);
    EXPECT_FALSE(controller->projection->isVisible(1));
    EXPECT_EQ(pane->shown, controller->projection);

    // A hidden line that now matches stays hidden until the next run.
    edit(*doc, 2, "ok", "error");
    moveCaretToLine(*controller, 4);
    EXPECT_FALSE(controller->projection->isVisible(2));
    EXPECT_EQ(controller->matchingLineCount, 3);  // re-evaluation leaves the run's count
    EXPECT_TRUE(controller->isProjectionStale());
}

TEST_F(FilterEditTest, ARegexRowJudgesAnEditedLineWithTheRunsExpressions) {
    // The run hands its compiled expressions over with the projection; a
    // run that does not (an engine seam) has them compiled on arrival.
    for (const bool handedOver : {true, false}) {
        SCOPED_TRACE(handedOver ? "handed over" : "compiled on arrival");
        doc = open(kLog);
        auto controller = controllerFor(doc);
        if (!handedOver) {
            // The original runner is copied into the wrapper before it is replaced; calling
            // controller->runner from inside would call the wrapper again without end.
            auto engine = controller->runner;
            controller->runner = [engine](std::shared_ptr<const search::FilterDocument> document,
                                          const FilterOptions& options, int64_t generation,
                                          std::shared_ptr<platform::CancellationToken> token,
                                          search::FilterEngine::FilterProgress progress,
                                          std::function<void(FilterOutcome)> completion) {
                engine(std::move(document), options, generation, std::move(token),
                       std::move(progress), [completion](FilterOutcome outcome) {
                           outcome.regexes.clear();
                           completion(std::move(outcome));
                       });
            };
        }
        filterNow(*controller, text("^ERR[O]R", false, true));
        ASSERT_TRUE(controller->compiledRegexes);
        // One entry per condition, in both rounds. The entry must hold an expression, since a
        // regex row without one could not judge an edited line.
        ASSERT_EQ(controller->compiledRegexes->size(), 1u);
        EXPECT_TRUE(controller->compiledRegexes->front());
        pane->caret = *doc->snapshot().lines().lineStart(4);
        // Only the anchor tells the two apart: "xERROR four" still contains the word but no longer
        // starts with it, so a plain text comparison would keep the line.
        edit(*doc, 4, "ERROR", "xERROR");
        moveCaretToLine(*controller, 1);
        EXPECT_EQ(visibleLines(*controller->projection), (std::set<int64_t>{1, 7}));
    }
}

TEST_F(FilterEditTest, ReturnGivesTheNewLineTheVisibilityOfTheFirstHalf) {
    auto controller = filtered(kLog, text("ERROR"));
    const uint64_t at = *doc->snapshot().lines().lineStart(4) + 5;  // after "ERROR"
    doc->applyEdit({at, at}, "\n", storage::Selection{at, at});
    // Lines: 4 "ERROR", 5 " four", then the old 5.. shifted by one.
    EXPECT_EQ(visibleLines(*controller->projection), (std::set<int64_t>{1, 4, 5, 8}));
    EXPECT_EQ(controller->pendingReevalLine, 4);

    // Deleting lines 1-2 (a line break removed twice over one edit).
    const auto lines = doc->snapshot().lines();
    const uint64_t from = *lines.lineStart(1), to = *lines.lineStart(3);
    doc->applyEdit({from, to}, "", storage::Selection{from, from});
    EXPECT_EQ(controller->projection->bitset().lineCount(), doc->snapshot().lines().lineCount());
    EXPECT_TRUE(controller->projection->isVisible(1));  // the joined line keeps line 1's bit
}

TEST_F(FilterEditTest, PendingLinesShiftWithEditsAboveThem) {
    // Every line matches "x" until the test takes the x out of some.
    std::string contents;
    for (int i = 0; i < 20; ++i) contents += "x line " + std::to_string(i) + "\n";
    auto controller = filtered(contents, text("x"));
    // Takes the x out of these lines in the text. Whether a line is hidden later then depends only
    // on which of them gets judged.
    for (int line : {5, 12, 14}) edit(*doc, line, "x", "y");

    // One reported change: the line it starts at, how many lines went and how many came in. The
    // reports reach the projection only; the text and its line numbers stay as they are.
    struct Step {
        int64_t line, removed, inserted;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int64_t hidden;
    };
    const Case cases[] = {
        {"another line's edit judges the earlier one", {{5, 0, 0}, {9, 0, 0}}, 5},
        {"an earlier line is not shifted", {{5, 0, 2}, {9, 0, 0}}, 5},
        {"an insertion above shifts the pending line", {{12, 0, 0}, {3, 0, 2}}, 14},
    };
    for (const auto& c : cases) {
        filterNow(*controller, text("x"));
        // Puts the bits back by hand, because the run has just hidden these lines. A hidden line
        // afterwards can then only come from judging it.
        for (int line : {5, 12, 14}) controller->projection->bitset().setVisible(line, true);
        // Changes of lines as the document reports them to its registry.
        for (const auto& s : c.steps) doc->anchors().linesEdited(s.line, s.removed, s.inserted);
        EXPECT_FALSE(controller->projection->isVisible(c.hidden)) << c.name;
    }
}

TEST_F(FilterEditTest, ExcludeHidesALineEditedToMatch) {
    auto controller = filtered(kLog, text("ERROR", true));
    ASSERT_TRUE(controller->projection->isVisible(2));
    edit(*doc, 2, "ok", "ERROR");
    moveCaretToLine(*controller, 0);
    // Excluding turns the verdict round: the line is hidden because it now matches. Judging
    // without the exclude switch would leave it on show.
    EXPECT_FALSE(controller->projection->isVisible(2));
}

TEST_F(FilterEditTest, NothingChangesWhileSuspendedOrNarrowed) {
    auto controller = filtered(kLog, text("ERROR"));
    controller->suspend();
    const auto before = visibleLines(*controller->projection);
    const uint64_t at = *doc->snapshot().lines().lineStart(1);
    doc->applyEdit({at, at}, "\n", storage::Selection{at, at});
    // A suspended projection does not move with the edit, so its bits no longer stand for the same
    // lines. That is why it has to run again before it is shown.
    EXPECT_EQ(visibleLines(*controller->projection), before);
    EXPECT_FALSE(controller->pendingReevalLine);

    // Narrowed lines are never judged; the projection follows splices and
    // stays fresh for exports.
    controller->showOnly({{2, 3}}, true);
    edit(*doc, 2, "two", "2");
    moveCaretToLine(*controller, 6);
    EXPECT_TRUE(controller->projection->isVisible(2));
    const uint64_t two = *doc->snapshot().lines().lineStart(2);
    doc->applyEdit({two, two}, "new\n", storage::Selection{two, two});
    // The new line is put in front of a shown line and comes in shown, so it can't vanish as it is
    // added; the two chosen lines move on to 3 and 4.
    EXPECT_EQ(visibleLines(*controller->projection), (std::set<int64_t>{2, 3, 4}));
    EXPECT_FALSE(controller->isProjectionStale());
    EXPECT_TRUE(controller->prepareExport());
    auto runs = controller->visibleLineRuns();
    ASSERT_TRUE(runs);
    // Neighbouring lines are joined, so three lines give a single stretch of bytes.
    ASSERT_EQ(runs->size(), 1u);
    EXPECT_EQ(contents(*doc).substr((*runs)[0].lower, (*runs)[0].count()),
              "new\nERROR one\nok 2\n");
}

// The document moves the projection through its edits by itself: nothing
// here hears an edit and passes it on, and once the window closes the
// projection no longer moves.
TEST_F(FilterEditTest, TheProjectionFollowsEditsWithNoCallFromTheWindow) {
    auto controller = filtered(kLog, text("ERROR"));
    using Counts = std::pair<int64_t, int64_t>;  // the projection's, the document's
    const auto lineCounts = [&] {
        return Counts(controller->projection->bitset().lineCount(),
                      doc->snapshot().lines().lineCount());
    };
    // A hidden line put in front of line 2.
    const uint64_t two = *doc->snapshot().lines().lineStart(2);
    ASSERT_TRUE(doc->applyEdit({two, two}, "x\n", storage::Selection{two, two}).applied);
    // The matches behind the new line move from 4 and 7 to 5 and 8, and "x" itself stays hidden
    // because it was put in front of a hidden line.
    EXPECT_EQ(visibleLines(*controller->projection), (std::set<int64_t>{1, 5, 8}));
    EXPECT_EQ(lineCounts(), Counts(11, 11));

    // Two at once, in front of "ok three" and "ok six".
    const auto lines = doc->snapshot().lines();
    const uint64_t a = *lines.lineStart(4), b = *lines.lineStart(7);
    // Both places are offsets in the text before either insertion, so b is not moved by the two
    // bytes that go in at a.
    const std::vector<storage::PieceTable::BulkEditSite> sites{{{a, a}, {'y', '\n'}},
                                                               {{b, b}, {'y', '\n'}}};
    ASSERT_TRUE(doc->applyLineEdits(sites, "Sites", {}).applied);
    EXPECT_EQ(visibleLines(*controller->projection), (std::set<int64_t>{1, 6, 10}));
    EXPECT_EQ(lineCounts(), Counts(13, 13));

    controller->cancel();
    ASSERT_TRUE(doc->applyEdit({0, 0}, "z\n", storage::Selection{}).applied);
    // After cancel the document has 14 lines and the projection still 13, so it must no longer be
    // used with this document.
    EXPECT_EQ(lineCounts(), Counts(13, 14));
}

// ---- Exports ----

TEST_F(FilterControllerTest, PrepareExportWithoutAFreshFilter) {
    auto doc = open(kLog);
    auto controller = controllerFor(doc);
    EXPECT_TRUE(controller->prepareExport());
    // No value at all means that no filter limits the export. That differs from an empty list,
    // which stands for a filter that shows no line.
    EXPECT_FALSE(controller->visibleLineRuns());

    filterNow(*controller, text("ERROR"));
    controller->suspend();
    EXPECT_TRUE(controller->prepareExport());
    EXPECT_FALSE(controller->visibleLineRuns());

    filterNow(*controller, text("ERROR"));
    // The projection is otherwise fresh, so the flag alone has to stop the export. Nothing is run
    // again for it.
    controller->timedOut = true;
    EXPECT_FALSE(controller->prepareExport());
    EXPECT_EQ(controller->exportBlockReason,
              "the filter timed out before it covered the whole file, so the export would be "
              "missing lines");
}

TEST_F(FilterControllerTest, PrepareExportRerunsAStaleFilter) {
    auto doc = open(kLog);
    auto controller = controllerFor(doc);
    filterNow(*controller, text("ERROR"));
    // Runs on the usual path are held from here on and nobody answers them, so the export can
    // succeed only through a run made within the call.
    holdRuns(*controller);
    controller->scheduleFilter(text("ERROR"));  // typed just before the copy
    edit(*doc, 2, "ok two", "ERROR two");
    ASSERT_TRUE(controller->isProjectionStale());
    EXPECT_TRUE(controller->prepareExport());
    EXPECT_FALSE(controller->isProjectionStale());
    EXPECT_EQ(visibleLines(*controller->projection), (std::set<int64_t>{1, 2, 4, 7}));
    EXPECT_EQ(pane->shown, controller->projection);
    // The refresh for the export must not use up the wait for what the user has typed.
    EXPECT_TRUE(controller->hasPendingDebounce());  // the typed options still run

    struct Case {
        bool projection, timedOut;
        const char* reason;
    };
    // A time-out is named first whether or not a projection came with it, and a partial projection
    // is refused as well, since its export would lack lines without anyone noticing.
    const Case cases[] = {
        {false, false, "the filter couldn't be refreshed"},
        {false, true,
         "the filter timed out while refreshing, so the export would be missing lines"},
        {true, true, "the filter timed out while refreshing, so the export would be missing lines"},
    };
    for (const auto& c : cases) {
        // Computes a real outcome and then spoils it as the case demands, so only the flag or the
        // projection differs from a good refresh.
        controller->syncRunner = [&](const search::FilterDocument& d, const FilterOptions& o,
                                     int64_t g,
                                     const std::shared_ptr<platform::CancellationToken>& t) {
            FilterOutcome outcome = search::FilterEngine::filter(d, o, g, t);
            if (!c.projection) outcome.projection.reset();
            outcome.timedOut = c.timedOut;
            return outcome;
        };
        // The export above left the projection fresh. Without an edit prepareExport would be
        // content with it and never get to syncRunner.
        edit(*doc, 3, "ok", "ko");
        EXPECT_FALSE(controller->prepareExport());
        EXPECT_EQ(controller->exportBlockReason, c.reason);
    }
}

TEST_F(FilterControllerTest, PrepareExportGivesUpOnAnIndexThatNeverCompletes) {
    auto doc = open(kLog, document::LargeFileOpenMode::wholeFileVirtual(), false);
    auto controller = controllerFor(doc);
    ASSERT_FALSE(doc->snapshot().lines().isComplete);
    // Choosing lines gives a projection without an engine run, so the test gets as far as the
    // export even though the line index is unfinished.
    controller->showOnly({{0, 0}}, false);
    ASSERT_TRUE(controller->projection);
    auto projection = controller->projection;
    EXPECT_FALSE(controller->prepareExport());
    EXPECT_EQ(controller->exportBlockReason, "the line index never finished rebuilding");
    // A refused export leaves the view as it was.
    EXPECT_EQ(controller->projection, projection);
}

TEST_F(FilterControllerTest, VisibleLineRunsAreExact) {
    // Ten lines of ten bytes, the last without a break.
    std::string contents;
    for (int i = 0; i < 10; ++i)
        contents += "line " + std::to_string(i) + "..." + (i < 9 ? "\n" : ".");
    auto doc = open(contents);
    auto controller = controllerFor(doc);
    using Runs = std::vector<std::pair<uint64_t, uint64_t>>;
    struct Case {
        std::vector<std::pair<int64_t, int64_t>> shown;
        Runs runs;
    };
    const Case cases[] = {{{{0, 2}, {5, 5}}, {{0, 30}, {50, 60}}},
                          {{{0, 2}, {5, 5}, {9, 9}}, {{0, 30}, {50, 60}, {90, 100}}},
                          {{{0, 9}}, {{0, 100}}},
                          {{{63, 70}}, {}}};
    for (const auto& c : cases) {
        controller->showOnly(c.shown, false);
        auto runs = controller->visibleLineRuns();
        ASSERT_TRUE(runs);
        Runs got;
        for (const auto& r : *runs) got.emplace_back(r.lower, r.upper);
        EXPECT_EQ(got, c.runs);
    }
}

TEST_F(FilterControllerTest, VisibleLineRunsAcrossWordsOfALargeBitset) {
    std::string contents;
    for (int i = 0; i < 1000; ++i) contents += (i % 130 == 64 ? "hit\n" : "no\n");
    auto doc = open(contents);
    auto controller = controllerFor(doc);
    filterNow(*controller, text("hit"));
    auto runs = controller->visibleLineRuns();
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->size(), 8u);
    const std::string all = contents;
    // Each run has to be one line with its break; an error of a single bit would bring in a "no"
    // line.
    for (const auto& r : *runs) EXPECT_EQ(all.substr(r.lower, r.count()), "hit\n");
}

// ---- Entire file ----

class WholeFileTest : public FilterControllerTest {
protected:
    // A 60-line file opened as a slice over lines 20 to 39.
    std::shared_ptr<FilterController> sliced() {
        std::string contents;
        for (int i = 0; i < 60; ++i)
            contents += (i % 3 == 0 ? "ERROR " : "info  ") + std::to_string(1000 + i) + "\n";
        // Every line is 11 bytes.
        doc = open(contents, document::LargeFileOpenMode::windowedSlice(220, 440));
        auto controller = controllerFor(doc);
        holdScans(*controller);
        return controller;
    }
    // Builds a scan result with two separate numbers: kept entries in the list and the total
    // found, which may be higher. Offsets go up by step, a line's length by default.
    static WholeFileFilterScanResult hits(int64_t kept, int64_t total, int64_t firstStart = 0,
                                          int64_t step = 11) {
        WholeFileFilterScanResult result;
        for (int64_t i = 0; i < kept; ++i)
            result.matches.push_back({firstStart + i * step, i, "ERROR"});
        result.totalMatchCount = total;
        return result;
    }
    std::shared_ptr<document::TavrinDocument> doc;
};

TEST_F(WholeFileTest, OnlySliceDocumentsScan) {
    auto whole = open(kLog);
    auto controller = controllerFor(whole);
    holdScans(*controller);
    controller->wholeFileEnabled = true;
    filterNow(*controller, text("ERROR"));
    EXPECT_FALSE(controller->filtersLoadedSliceOnly());
    controller->startWholeFileScan();
    // The switch is on, a projection is there and the scan is asked for, yet none starts: the
    // filter has already read the whole document.
    EXPECT_TRUE(scans.empty());

    auto slice = sliced();
    EXPECT_TRUE(slice->filtersLoadedSliceOnly());
    slice->wholeFileEnabled = true;
    slice->startWholeFileScan();
    EXPECT_TRUE(scans.empty());  // no projection yet
    filterNow(*slice, text("ERROR"));
    ASSERT_EQ(scans.size(), 1u);  // the installed projection starts it
    // The scan is told which bytes are loaded, so it can leave them out and report only what lies
    // outside the slice.
    EXPECT_EQ(scans[0].lower, 220);
    EXPECT_EQ(scans[0].upper, 440);
    EXPECT_EQ(scans[0].maxMatches, 10'000);
    EXPECT_EQ(scans[0].path, doc->url().string());
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]->title, "Scanning entire file (" + doc->url().filename().string() + ")");
    EXPECT_TRUE(slice->isScanningWholeFile);
}

TEST_F(WholeFileTest, RestartCancelsTheFirstScanAndDropsItsLateCallbacks) {
    auto controller = sliced();
    controller->wholeFileEnabled = true;
    filterNow(*controller, text("ERROR"));
    ASSERT_EQ(scans.size(), 1u);
    controller->startWholeFileScan();
    ASSERT_EQ(scans.size(), 2u);
    EXPECT_TRUE(scans[0].cancellation->isCancelled());
    // The job of the first scan has to be ended as well, or its entry would stay open beside the
    // new one.
    EXPECT_EQ(jobs[0]->summaries, std::vector<std::string>{"cancelled"});

    scans[0].completion(hits(5, 5));
    scans[0].progress(0.5);
    // Progress arrives through the loop, so the loop has to run before the test can say that the
    // old 0.5 was ignored.
    loop().runPending();
    EXPECT_FALSE(controller->outOfSliceTotalCount);
    EXPECT_TRUE(controller->isScanningWholeFile);
    // Still zero: the second scan has reported nothing yet, and the late value of the first must
    // not be shown as its progress.
    EXPECT_EQ(controller->wholeFileProgress, 0);

    scans[1].progress(0.25);
    loop().runPending();
    EXPECT_EQ(controller->wholeFileProgress, 0.25);
    EXPECT_EQ(jobs[1]->reports, std::vector<double>{0.25});

    // The jobs panel's Cancel ends the scan as cancelled; nothing is lost.
    jobs[1]->cancelAction();
    EXPECT_TRUE(scans[1].cancellation->isCancelled());
}

TEST_F(WholeFileTest, CompletionKeepsTheHitsAndPrunesThemWhenTheWindowGrows) {
    auto controller = sliced();
    controller->wholeFileEnabled = true;
    filterNow(*controller, text("ERROR"));
    ASSERT_EQ(scans.size(), 1u);
    // Three kept hits fall into the 10 MiB the window grows by below.
    auto result = hits(10'000, 25'000, 440, 11);
    scans[0].completion(result);
    EXPECT_EQ(controller->outOfSliceMatches.size(), 10'000u);
    EXPECT_EQ(controller->outOfSliceTotalCount, 25'000);
    // The summary gives the total of 25,000, not the 10,000 entries that were kept.
    EXPECT_EQ(jobs[0]->summaries, std::vector<std::string>{"25,000 matches outside slice"});
    EXPECT_FALSE(controller->isScanningWholeFile);
    EXPECT_EQ(resultChanges, 1);

    // Same options, a wider loaded window: only a prune.
    controller->outOfSliceMatches.resize(3);
    controller->outOfSliceMatches.push_back({10, 0, "ERROR"});
    controller->outOfSliceTotalCount = 25'000;
    // Moves the end of the slice from 440 to 484, which takes in the three hits. They are now
    // loaded lines and would be counted twice if they stayed in the list.
    ASSERT_TRUE(doc->tail().extendWindowForward(44));
    filterNow(*controller, text("ERROR"));
    EXPECT_EQ(scans.size(), 1u);
    EXPECT_EQ(controller->outOfSliceMatches.size(), 1u);
    // The total falls by the three entries removed from the list, 25,000 - 3, without reading the
    // file again.
    EXPECT_EQ(controller->outOfSliceTotalCount, 24'997);
}

TEST_F(WholeFileTest, FailureLeavesNoResultsAndTheNextProjectionScansAgain) {
    auto controller = sliced();
    controller->wholeFileEnabled = true;
    filterNow(*controller, text("ERROR"));
    WholeFileFilterScanResult failed;
    failed.failed = true;
    scans[0].completion(failed);
    EXPECT_TRUE(controller->wholeFileScanFailed);
    EXPECT_FALSE(controller->outOfSliceTotalCount);
    EXPECT_EQ(jobs[0]->summaries, std::vector<std::string>{"failed"});
    // The options are the same as before, but a failed scan leaves nothing to reuse, so this
    // projection starts a new one.
    filterNow(*controller, text("ERROR"));
    EXPECT_EQ(scans.size(), 2u);

    // Changed options restart; switching off stops and clears.
    scans[1].completion(hits(2, 2));
    filterNow(*controller, text("info"));
    EXPECT_EQ(scans.size(), 3u);
    // The field alone stops nothing. The next installed projection notices it, cancels the third
    // scan and clears what was found.
    controller->wholeFileEnabled = false;
    filterNow(*controller, text("ERROR"));
    EXPECT_TRUE(scans[2].cancellation->isCancelled());
    EXPECT_FALSE(controller->outOfSliceTotalCount);
    EXPECT_FALSE(controller->isScanningWholeFile);
}

TEST_F(WholeFileTest, ChangedRulesRestartOnlyTheScanOfAFilterThatReadsThem) {
    auto controller = sliced();
    controller->wholeFileEnabled = true;
    controller->logRulesDidChange();  // the first context seen
    lognav::LogSeverityRules rules = doc->logSeverityRules();
    FilterOptions gated = text("ERROR");
    gated.severityGate =
        lognav::LogSeverityRange{lognav::LogSeverity::error, lognav::LogSeverity::fatal};
    struct Case {
        const char* name;
        FilterOptions options;
        bool restarts;
    };
    const Case cases[] = {{"text only", text("ERROR"), false}, {"severity gate", gated, true}};
    int round = 0;
    for (const auto& c : cases) {
        filterNow(*controller, c.options);
        ASSERT_FALSE(scans.empty()) << c.name;
        // Finishes the scan, so that a total of 2 is in place and a scan seen later must have been
        // started by the rule change.
        scans.back().completion(hits(2, 2));
        ASSERT_EQ(controller->outOfSliceTotalCount, 2) << c.name;
        const size_t before = scans.size();

        rules.patterns.push_back(
            {"r" + std::to_string(round++), false, false, lognav::LogSeverity::warn, {}});
        doc->setLogSeverityRules(rules);
        controller->logRulesDidChange();
        // A gated filter runs again first, and its scan follows once the new projection is in. The
        // text filter has no run to wait for, so the loop's condition holds at once.
        ASSERT_TRUE(loop().runUntil([&] { return !controller->isFiltering; }));
        EXPECT_EQ(scans.size(), before + (c.restarts ? 1 : 0)) << c.name;
        EXPECT_EQ(controller->isScanningWholeFile, c.restarts) << c.name;
        if (c.restarts) {
            ASSERT_TRUE(scans.back().options.logContext);
            // The new scan must classify with the changed rules, or its hits would not agree with
            // the lines shown in the slice.
            EXPECT_EQ(scans.back().options.logContext->rules, rules);
        }
    }
}

TEST(GroupedCountTest, GroupsThousands) {
    // The values sit on both sides of the first comma. The minus sign is not a digit and must not
    // be counted into a group, so -1000 gets its comma after the 1 only.
    const std::pair<int64_t, const char*> cases[] = {{0, "0"},
                                                     {999, "999"},
                                                     {1000, "1,000"},
                                                     {25'000, "25,000"},
                                                     {1'234'567, "1,234,567"},
                                                     {-1000, "-1,000"}};
    for (const auto& [value, text] : cases) EXPECT_EQ(groupedCount(value), text);
}

}  // namespace
}  // namespace tavrin::findui::testing
