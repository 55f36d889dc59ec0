// Batch replace on real documents: both modes, the overlap sweep, per-pair
// failures, cancellation, the index wait on the manual clock and refusals.

#include "tools/BatchReplace.h"

#include <gtest/gtest.h>

#include "document/DocumentTestSupport.h"
#include "document/TavrinDocument.h"
#include "search/SearchEngine.h"

namespace tavrin::search::BatchReplaceEngine {
namespace {

using document::testing::DocumentTest;
using Pairs = std::vector<ReplacePair>;
using Outcome = ReplacePairOutcome;
using Outcomes = std::vector<ReplacePairOutcome>;

// Expected outcome of a pair whose search succeeded. In the cases where the edit goes through,
// matches equals applied plus dropped: ran(1, 1, 0, 1) is one match found, none placed, one lost
// to an overlap.
Outcome ran(int64_t index, int64_t matches, int64_t applied, int64_t dropped = 0) {
    return {index, matches, applied, dropped, std::nullopt, false};
}
// A skipped pair has zero counts and no error, so only the last flag tells it apart from a pair
// that ran and found nothing, ran(i, 0, 0).
Outcome skipped(int64_t index) {
    return {index, 0, 0, 0, std::nullopt, true};
}
// The match count is kept beside the error because in-order runs still report what the search
// found, although nothing was applied.
Outcome failed(int64_t index, int64_t matches, std::string error) {
    return {index, matches, 0, 0, std::move(error), false};
}

// Drives both modes through one interface. The members below collect what the callbacks report, so
// a run must finish before the test ends.
class BatchReplaceTest : public DocumentTest {
protected:
    // Runs to completion on the manual loop (searches run in the background).
    RunResult run(Mode mode, const Pairs& pairs,
                  const std::shared_ptr<document::TavrinDocument>& doc, SearchFunction search = {},
                  std::shared_ptr<platform::CancellationToken> token = {}) {
        // Stays empty until the completion callback fills it. If the loop gives up first, the
        // EXPECT fails and a default result is returned instead of reading an empty optional.
        std::optional<RunResult> result;
        start(mode, pairs, doc, result, std::move(search), std::move(token));
        EXPECT_TRUE(loop().runUntil([&] { return result.has_value(); }));
        return result.value_or(RunResult{});
    }
    // Starts a run without turning the loop, so the index tests can advance the clock themselves.
    // `out` is captured by reference and must outlive the run.
    void start(Mode mode, const Pairs& pairs, const std::shared_ptr<document::TavrinDocument>& doc,
               std::optional<RunResult>& out, SearchFunction search = {},
               std::shared_ptr<platform::CancellationToken> token = {}) {
        const auto done = [&out](RunResult r) { out = std::move(r); };
        // Only the in-order call takes a token and a progress callback; in simultaneous mode a
        // token passed here has no effect and `progress` stays untouched.
        if (mode == Mode::sequential)
            runSequential(
                pairs, doc, {0, 0}, std::move(token),
                [this](int64_t i, int64_t n) { progress.emplace_back(i, n); }, done,
                std::move(search));
        else
            runSimultaneous(pairs, doc, {0, 0}, done, std::move(search));
    }
    // The real search, its result changed by `edit` before it is delivered;
    // `edit` sees the call's 0-based number.
    SearchFunction scripted(std::function<void(int call, SearchResult&)> edit) {
        return [this, edit](const SearchOptions& options,
                            std::shared_ptr<const storage::DocumentSnapshot> snapshot,
                            SearchCompletion done) {
            // Numbered when the search is requested, not when it finishes, so a number follows the
            // order in which the run asks for searches. Repeated searches take new numbers too.
            const int call = searchCalls++;
            // The real search gets a fresh token, not the run's. Cancelling the run therefore does
            // not cut the search short, and its matches still arrive to be counted.
            SearchEngine::search(SearchEngine::kMatchCap, options, std::move(snapshot),
                                 std::make_shared<platform::CancellationToken>(), {},
                                 [edit, call, done](const SearchResult& r) {
                                     // The delivered result is const, so the edit works on a copy.
                                     // It runs before `done`, so any side effect of it, such as a
                                     // cancel or a typed edit, is in place when the run handles
                                     // the result.
                                     SearchResult copy = r;
                                     edit(call, copy);
                                     done(copy);
                                 });
        };
    }
    // Oldest step first, as the stack stores them.
    static std::vector<std::string> undoNames(const document::TavrinDocument& doc) {
        std::vector<std::string> names;
        for (const storage::UndoEntry& e : doc.history().store().undoStack)
            names.push_back(e.description);
        return names;
    }

    // Appended to by every in-order run and not cleared between runs, so a test that compares it
    // should make only one such run before the check.
    std::vector<std::pair<int64_t, int64_t>> progress;
    // Tests that script several runs set this back to 0 before each, since their edits pick
    // searches by number.
    int searchCalls = 0;
};

TEST_F(BatchReplaceTest, BothModesOnSmallTexts) {
    struct Case {
        std::string name;
        Mode mode;
        std::string text;
        Pairs pairs;
        std::string after;
        Outcomes outcomes;
    };
    const Mode one = Mode::simultaneous;
    const Mode seq = Mode::sequential;
    // The flags after find and replace are enabled, case-sensitive, whole word and regex. In
    // order, "ab" becomes "bb" after a→b, so b→c finds two matches and gives "cc"; in one pass
    // each pair finds one. For "abcd", "abc" covers bytes 0 to 3 and "bcd" starts at 1, inside it,
    // so it is dropped; "ab" and "cd" only meet at 2, and both are placed.
    const std::vector<Case> cases{
        {"one pass: every pair sees the start text",
         one,
         "ab\n",
         {{"a", "b"}, {"b", "c"}},
         "bc\n",
         {ran(0, 1, 1), ran(1, 1, 1)}},
        {"in order: the second pair sees the first's output",
         seq,
         "ab\n",
         {{"a", "b"}, {"b", "c"}},
         "cc\n",
         {ran(0, 1, 1), ran(1, 2, 2)}},
        {"the earlier start wins",
         one,
         "abcd\n",
         {{"abc", "X"}, {"bcd", "Y"}},
         "Xd\n",
         {ran(0, 1, 1), ran(1, 1, 0, 1)}},
        {"the earlier start wins whatever the list order",
         one,
         "abcd\n",
         {{"bcd", "Y"}, {"abc", "X"}},
         "Xd\n",
         {ran(0, 1, 0, 1), ran(1, 1, 1)}},
        {"same bytes: the earlier pair wins",
         one,
         "xx yy\n",
         {{"yy", "1"}, {"yy", "2"}},
         "xx 1\n",
         {ran(0, 1, 1), ran(1, 1, 0, 1)}},
        {"touching sites are both placed",
         one,
         "abcd\n",
         {{"ab", "1"}, {"cd", "2"}},
         "12\n",
         {ran(0, 1, 1), ran(1, 1, 1)}},
        {"disabled and empty pairs are skipped",
         one,
         "ab\n",
         {{"a", "x", false}, {"", "y"}, {"b", "z"}},
         "az\n",
         {skipped(0), skipped(1), ran(2, 1, 1)}},
        {"disabled pairs, in order",
         seq,
         "ab\n",
         {{"a", "x", false}, {"b", "z"}},
         "az\n",
         {skipped(0), ran(1, 1, 1)}},
        {"case and whole word from the pair",
         seq,
         "Cat cat cats\n",
         {{"cat", "dog", true, true, true}},
         "Cat dog cats\n",
         {ran(0, 1, 1)}},
        {"case-insensitive pair",
         one,
         "Cat cat\n",
         {{"CAT", "x", true, false}},
         "x x\n",
         {ran(0, 2, 2)}},
        {"escapes expand in find and replace",
         seq,
         "a\tb\n",
         {{"\\t", "\\n"}},
         "a\nb\n",
         {ran(0, 1, 1)}},
        {"regex groups in the template",
         one,
         "k=v x=y\n",
         {{"(\\w)=(\\w)", "$2=$1", true, true, false, true}},
         "v=k y=x\n",
         {ran(0, 2, 2)}},
        {"no match: no edit", seq, "ab\n", {{"zz", "y"}}, "ab\n", {ran(0, 0, 0)}},
        {"empty list", one, "ab\n", {}, "ab\n", {}},
        {"empty list in order", seq, "ab\n", {}, "ab\n", {}},
    };
    for (const Case& c : cases) {
        auto doc = openText(c.text);
        const RunResult result = run(c.mode, c.pairs, doc);
        EXPECT_EQ(text(*doc), c.after) << c.name;
        EXPECT_EQ(result.outcomes, c.outcomes) << c.name;
        // Summed from the expected outcomes, so the reported total must count applied replacements
        // only, leaving out dropped matches.
        int64_t total = 0;
        for (const Outcome& o : c.outcomes) total += o.applied;
        EXPECT_EQ(result.totalApplied, total) << c.name;
        // Holds even for runs that edit nothing, such as an empty list.
        EXPECT_TRUE(result.undoable) << c.name;
        EXPECT_EQ(result.message, std::nullopt) << c.name;
    }
}

TEST_F(BatchReplaceTest, UndoStepsAreOnePerPairInOrderAndOneForAPass) {
    auto doc = openText("one two three\n");
    run(Mode::sequential, {{"one", "1"}, {"nothing", "x"}, {"two", "2"}, {"three", "3"}}, doc);
    EXPECT_EQ(text(*doc), "1 2 3\n");
    // The pair that matched nothing leaves no undo step, but the names keep the 1-based list
    // position, so the numbers jump from 1 to 3.
    EXPECT_EQ(undoNames(*doc),
              (std::vector<std::string>{"Batch Replace — pair 1", "Batch Replace — pair 3",
                                        "Batch Replace — pair 4"}));
    // Progress carries the 0-based pair index and the list size, and is reported for the pair
    // without a match as well.
    EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{{0, 4}, {1, 4}, {2, 4}, {3, 4}}));
    // Takes back the last pair only; the two earlier replacements stay.
    doc->history().undoBatch();
    EXPECT_EQ(text(*doc), "1 2 three\n");

    auto pass = openText("one two three\n");
    run(Mode::simultaneous, {{"one", "1"}, {"two", "2", false}, {"three", "3"}}, pass);
    EXPECT_EQ(text(*pass), "1 two 3\n");
    // The name counts the whole list, including the disabled second pair.
    EXPECT_EQ(undoNames(*pass), std::vector<std::string>{"Bulk Replace (3 pairs)"});
    pass->history().undoBatch();
    EXPECT_EQ(text(*pass), "one two three\n");
}

TEST_F(BatchReplaceTest, FailedPairsReportTheirReasonAndTheRunGoesOn) {
    const Pairs pairs{{"(", "x", true, true, false, true}, {"b", "B"}, {"c", "C"}, {"d", "D"}};
    // Pair 1's search runs out of time and pair 2's goes over the cap.
    const auto failures = [](int call, SearchResult& r) {
        // Both flags are set, yet the pair must report a timeout and the run must go on, so a
        // timeout may not be mistaken for a cancel by the user. Call 1 is pair 1 because the
        // invalid regex of pair 0 also uses up a search call.
        if (call == 1) r.timedOut = r.cancelled = true;
        if (call == 2) {
            r.truncated = true;
            r.totalMatchCount = 2'000'001;
        }
    };
    for (Mode mode : {Mode::sequential, Mode::simultaneous}) {
        // Without this the second mode would start at call 4 and neither failure would be
        // injected.
        searchCalls = 0;
        auto doc = openText("abcd c\n");
        const RunResult result = run(mode, pairs, doc, scripted(failures));
        ASSERT_EQ(result.outcomes.size(), 4u);
        // Only the prefix is compared; the rest of the message is left open.
        EXPECT_TRUE(result.outcomes[0].error->starts_with("Invalid regex: "))
            << *result.outcomes[0].error;
        // In order, the one "b" found is still reported; a single pass reports 0 matches for a
        // failed pair.
        EXPECT_EQ(result.outcomes[1],
                  failed(1, mode == Mode::sequential ? 1 : 0, "Search timed out — pair skipped"));
        EXPECT_EQ(result.outcomes[2],
                  failed(2, mode == Mode::sequential ? 2'000'001 : 0,
                         "Over the match cap — pair skipped (narrow the pattern)"));
        EXPECT_EQ(result.outcomes[3], ran(3, 1, 1));
        // Only the last pair changed the text, so the failed pairs left both "c" characters alone.
        EXPECT_EQ(text(*doc), "abcD c\n");
        EXPECT_EQ(result.message, std::nullopt);
    }
}

TEST_F(BatchReplaceTest, AMatchTheExpanderCannotRelocateIsDroppedAndTheOthersApplied) {
    auto doc = openText("a1 a2 zz\n");
    const auto extra = [](int, SearchResult& r) {
        // A match whose start the pattern's own scan of the line does not find.
        r.matches.push_back({0, 0, 6, 2});
    };
    const RunResult result =
        run(Mode::sequential, {{"a\\d", "X", true, true, false, true}}, doc, scripted(extra));
    // Two real matches plus the added one at column 6, on "zz", make three; the added one counts
    // as dropped without failing the pair.
    EXPECT_EQ(result.outcomes, Outcomes{ran(0, 3, 2, 1)});
    EXPECT_EQ(text(*doc), "X X zz\n");
}

TEST_F(BatchReplaceTest, CancellingDuringASearchKeepsEarlierPairsAndSkipsTheRest) {
    auto doc = openText("a b c\n");
    auto token = std::make_shared<platform::CancellationToken>();
    // Cancels as the second search delivers its result, after the first pair has been applied.
    const auto cancelDuringSecond = [token](int call, SearchResult&) {
        if (call == 1) token->cancel();
    };
    const RunResult result = run(Mode::sequential, {{"a", "1"}, {"b", "2"}, {"c", "3"}}, doc,
                                 scripted(cancelDuringSecond), token);
    // The pair in progress keeps its match count but fails with "Cancelled"; the pair after it was
    // never searched and is skipped.
    EXPECT_EQ(result.outcomes, (Outcomes{ran(0, 1, 1), failed(1, 1, "Cancelled"), skipped(2)}));
    EXPECT_EQ(result.message, "Cancelled after 1 pair");
    EXPECT_EQ(result.totalApplied, 1);
    EXPECT_EQ(text(*doc), "1 b c\n");

    auto before = openText("a b\n");
    token = std::make_shared<platform::CancellationToken>();
    // Cancelled before the start, so no pair is in progress and all are skipped instead of the
    // first one failing.
    token->cancel();
    const RunResult none = run(Mode::sequential, {{"a", "1"}, {"b", "2"}}, before, {}, token);
    EXPECT_EQ(none.outcomes, (Outcomes{skipped(0), skipped(1)}));
    EXPECT_EQ(none.message, "Cancelled after 0 pairs");
}

TEST_F(BatchReplaceTest, StaleSearchesRunAgainAtMostThreeTimes) {
    struct Case {
        Mode mode;
        int staleCalls;  // the first n searches report a moved index
        std::string after;
        Outcome outcome;
    };
    // With three stale results the fourth search is good and the pair applies; with four, the last
    // permitted search is stale too and the pair fails.
    const std::vector<Case> cases{
        {Mode::sequential, 3, "X\n", ran(0, 1, 1)},
        {Mode::sequential, 4, "a\n", failed(0, 1, kStaleError)},
        {Mode::simultaneous, 3, "X\n", ran(0, 1, 1)},
        {Mode::simultaneous, 4, "a\n", failed(0, 0, kStaleError)},
    };
    for (const Case& c : cases) {
        searchCalls = 0;
        auto doc = openText("a\n");
        const RunResult result =
            run(c.mode, {{"a", "X"}}, doc,
                scripted([&c](int call, SearchResult& r) { r.stale = call < c.staleCalls; }));
        EXPECT_EQ(result.outcomes, Outcomes{c.outcome}) << c.staleCalls;
        EXPECT_EQ(text(*doc), c.after);
        // One first search plus at most three repeats: 3 stale calls give 3 + 1 = 4 searches, and
        // 4 stale calls also stop at 4.
        EXPECT_EQ(searchCalls, std::min(c.staleCalls, 3) + 1);
    }
}

TEST_F(BatchReplaceTest, AnEditDuringTheSearchesRefusesTheApply) {
    for (Mode mode : {Mode::sequential, Mode::simultaneous}) {
        auto doc = openText("a b\n");
        // Inserts "zz" at the start while the first result is on its way, which moves every offset
        // that was found. Applying them would change the wrong bytes, so the run must refuse.
        const auto typeMeanwhile = [&doc](int call, SearchResult&) {
            if (call == 0) doc->applyEdit({0, 0}, "zz", {0, 0});
        };
        searchCalls = 0;
        const RunResult result = run(mode, {{"a", "1"}, {"b", "2"}}, doc, scripted(typeMeanwhile));
        EXPECT_EQ(result.message, kRefusedMessage);
        EXPECT_EQ(result.totalApplied, 0);
        // The typed text remains and neither pair was applied.
        EXPECT_EQ(text(*doc), "zza b\n");
        // Per-pair outcomes are compared for the in-order mode only: the first refusal ends the
        // run and the second pair is skipped.
        if (mode == Mode::sequential) {
            EXPECT_EQ(result.outcomes, (Outcomes{failed(0, 1, "Refused"), skipped(1)}));
        }
    }
}

TEST_F(BatchReplaceTest, ReadOnlyAndSavingDocumentsRefuse) {
    auto readOnly = openText("a b\n", document::LargeFileOpenMode::readOnlyInspect());
    auto saving = openText("a b\n");
    // Keeps the document in its saving state for both runs, until endSave() at the end of the
    // test.
    saving->beginSave();
    for (const auto& doc : {readOnly, saving}) {
        const RunResult seq = run(Mode::sequential, {{"a", "1"}, {"b", "2"}}, doc);
        // In order, the first pair is searched, its edit is refused and the run stops there.
        EXPECT_EQ(seq.outcomes, (Outcomes{failed(0, 1, "Refused"), skipped(1)}));
        EXPECT_EQ(seq.message, kRefusedMessage);
        const RunResult pass = run(Mode::simultaneous, {{"a", "1"}, {"b", "2"}}, doc);
        // One pass searches all pairs before its single edit, so both report their match with
        // nothing applied. The refusal shows in the message, not as an error on a pair.
        EXPECT_EQ(pass.outcomes, (Outcomes{ran(0, 1, 0), ran(1, 1, 0)}));
        EXPECT_EQ(pass.message, kRefusedMessage);
        EXPECT_EQ(text(*doc), "a b\n");
    }
    saving->endSave();
}

TEST_F(BatchReplaceTest, InOrderRunsWaitForTheIndexOnTheMainLoopClock) {
    // The last argument leaves the index unbuilt, so the run has to wait until buildIndex() is
    // called.
    auto doc = openText("a\n", document::LargeFileOpenMode::wholeFileVirtual(), false);
    std::optional<RunResult> result;
    start(Mode::sequential, {{"a", "X"}}, doc, result);
    loop().advance(0.35);
    EXPECT_FALSE(result);
    buildIndex(*doc);
    EXPECT_FALSE(result);  // noticed at the next poll
    // Moves the clock from 0.35 to 0.45, past the next poll. The search then runs in the
    // background, so the loop still has to be run until the result arrives.
    loop().advance(0.1);
    ASSERT_TRUE(loop().runUntil([&] { return result.has_value(); }));
    EXPECT_EQ(result->outcomes, Outcomes{ran(0, 1, 1)});

    // One pass does not wait.
    auto building = openText("a\n", document::LargeFileOpenMode::wholeFileVirtual(), false);
    const RunResult pass = run(Mode::simultaneous, {{"a", "X"}}, building);
    // The refusal comes before any pair is looked at, hence the empty outcome list.
    EXPECT_EQ(pass.message, kIndexBuildingMessage);
    EXPECT_TRUE(pass.outcomes.empty());
}

TEST_F(BatchReplaceTest, TheIndexWaitEndsAfterItsLimitOrOnCancel) {
    auto doc = openText("a\n", document::LargeFileOpenMode::wholeFileVirtual(), false);
    std::optional<RunResult> result;
    start(Mode::sequential, {{"a", "X"}, {"b", "Y"}}, doc, result);
    // The two steps bracket the limit: still waiting at 299.9, given up by 300.2.
    loop().advance(299.9);
    EXPECT_FALSE(result);
    loop().advance(0.3);
    // No runUntil is needed, because the wait ends on the clock and no search was started.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcomes, (Outcomes{failed(0, 0, "Index did not settle"), skipped(1)}));
    EXPECT_EQ(result->message, "Index did not settle between pairs");

    auto token = std::make_shared<platform::CancellationToken>();
    std::optional<RunResult> cancelled;
    start(Mode::sequential, {{"a", "X"}}, doc, cancelled, {}, token);
    loop().advance(0.2);
    // The cancel is seen at a poll, so the clock has to move on before the result is there.
    token->cancel();
    loop().advance(0.1);
    ASSERT_TRUE(cancelled);
    // The pair's error is the same as for the time limit; only the message tells that the run was
    // cancelled.
    EXPECT_EQ(cancelled->outcomes, Outcomes{failed(0, 0, "Index did not settle")});
    EXPECT_EQ(cancelled->message, "Cancelled after 0 pairs");
    EXPECT_EQ(text(*doc), "a\n");
}

TEST(BatchReplaceSweep, SortsByStartThenPairAndCountsOverlaps) {
    // Each candidate is a byte range, its replacement and its pair. Sorted by start, then pair:
    // 0–2 is placed, 0–3 overlaps it, 2–5 and 5–8 are placed, 7–9 starts before 8 and is dropped,
    // and the empty range at 8 is placed. A dropped candidate does not block later ones, or 7–9
    // would have shut out the one at 8.
    std::vector<Candidate> candidates{
        {{5, 8}, {'c'}, 1}, {{0, 3}, {'b'}, 1}, {{0, 2}, {'a'}, 0},
        {{2, 5}, {'d'}, 2}, {{8, 8}, {'e'}, 0}, {{7, 9}, {'f'}, 2},
    };
    // The 3 is the number of pairs and gives one overlap count for each, including pair 0, which
    // lost nothing.
    const SweepResult swept = sweep(std::move(candidates), 3);
    EXPECT_EQ(swept.placedPairs, (std::vector<int64_t>{0, 2, 1, 0}));
    EXPECT_EQ(swept.sites.front().range, (storage::ByteRange{0, 2}));
    EXPECT_EQ(swept.overlapCounts, (std::vector<int64_t>{0, 1, 1}));
}

}  // namespace
}  // namespace tavrin::search::BatchReplaceEngine
