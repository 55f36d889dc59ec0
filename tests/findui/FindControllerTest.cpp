#include "findui/FindController.h"

#include <gtest/gtest.h>

#include <functional>

#include "FindTestSupport.h"
#include "HeldSearch.h"
#include "tools/Presets.h"

namespace tavrin::findui {
namespace {

using search::SearchMatch;
using search::SearchOptions;
using Starts = std::vector<uint64_t>;

class FindControllerTest : public test::DocumentTest {
protected:
    void open(std::string_view text,
              document::LargeFileOpenMode mode = document::LargeFileOpenMode::wholeFileVirtual()) {
        doc = openText(text, mode);
        pane = std::make_shared<test::RecordingPane>();
        controller = FindController::make(doc, pane);
        stateToken = controller->onStateChanged.add([this] {
            ++notifications;
            if (controller->isSearching && !wasSearching) ++runs;
            wasSearching = controller->isSearching;
        });
        controller->beep = [this] { ++beeps; };
    }
    void TearDown() override {
        controller.reset();
        DocumentTest::TearDown();
    }
    // Types the query and lets the debounce and the search finish.
    void typeAndSettle(const SearchOptions& options) {
        controller->scheduleSearch(options);
        loop().advance(FindController::kDebounceSeconds);
        settle();
    }
    void settle() {
        ASSERT_TRUE(loop().runUntil([&] { return !controller->isSearching; }));
    }
    Starts starts() const {
        Starts out;
        for (const SearchMatch& m : controller->matchVector()) out.push_back(m.matchByteStart);
        return out;
    }
    std::optional<uint64_t> currentStart() const {
        if (!controller->currentMatchIndex) return std::nullopt;
        return controller->matchVector()[static_cast<size_t>(*controller->currentMatchIndex)]
            .matchByteStart;
    }

    std::shared_ptr<document::TavrinDocument> doc;
    std::shared_ptr<test::RecordingPane> pane;
    std::shared_ptr<FindController> controller;
    int notifications = 0;
    platform::ObserverToken stateToken;
    int runs = 0;
    int beeps = 0;
    bool wasSearching = false;
};

TEST_F(FindControllerTest, BurstOfKeysStartsOneSearchAfterTheDebounce) {
    open("abc ab abc\nxabc\n");
    controller->scheduleSearch({.query = "a"});
    loop().advance(0.1);
    controller->scheduleSearch({.query = "ab"});
    loop().advance(0.1);
    controller->scheduleSearch({.query = "abc"});
    loop().advance(0.19);
    EXPECT_EQ(runs, 0);
    loop().advance(0.01);
    settle();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(starts(), (Starts{0, 7, 12}));
    EXPECT_EQ(controller->matchLineCount, 2);
    EXPECT_EQ(controller->totalMatchCount, 3);
    // Both the matches and (after a typed search) no current match are shown.
    EXPECT_EQ(pane->matches, controller->matches());
    EXPECT_EQ(controller->currentMatchIndex, 0);
    // The debounce's work item has run: the results are current.
    EXPECT_TRUE(controller->resultsAreCurrent());
    EXPECT_TRUE(tools::history(tools::kFindQueryHistoryKey).empty());
}

TEST_F(FindControllerTest, SameOptionsSearchOnceUnlessErrorOrEmptiedMatches) {
    open("one two one\n");
    typeAndSettle({.query = "one"});
    controller->scheduleSearch({.query = "one"});
    EXPECT_FALSE(controller->hasPendingDebounce());
    EXPECT_EQ(runs, 1);

    // A pattern that does not compile is searched again every time.
    typeAndSettle({.query = "(", .regex = true});
    ASSERT_TRUE(controller->compileError.has_value());
    typeAndSettle({.query = "(", .regex = true});
    EXPECT_EQ(runs, 3);

    // A scope change empties the matches: the same options search again.
    typeAndSettle({.query = "one"});
    controller->setScope(FindScope{0, 5});
    EXPECT_TRUE(controller->matchVector().empty());
    typeAndSettle({.query = "one"});
    EXPECT_EQ(runs, 5);
    EXPECT_EQ(starts(), (Starts{0}));
}

TEST_F(FindControllerTest, EmptyQueryClearsAtOnceWithoutSearching) {
    open("one two one\n");
    typeAndSettle({.query = "one"});
    ASSERT_EQ(starts().size(), 2u);
    controller->scheduleSearch({.query = ""});
    EXPECT_TRUE(controller->matchVector().empty());
    EXPECT_EQ(controller->totalMatchCount, 0);
    EXPECT_FALSE(controller->hasPendingDebounce());
    EXPECT_TRUE(pane->matches->empty());
    EXPECT_EQ(runs, 1);
}

TEST_F(FindControllerTest, NextAfterTypingMovesWithoutSearchingAgain) {
    open("hit one hit two hit\n");
    pane->selected = {5, 5};
    controller->scheduleSearch({.query = "hit"});
    loop().advance(FindController::kDebounceSeconds);
    settle();
    // The typed search selects the first match at or after the caret.
    EXPECT_EQ(currentStart(), 8u);
    EXPECT_EQ(pane->selected, (storage::Selection{8, 11}));
    EXPECT_EQ(pane->scrolled.back(), (std::pair<uint64_t, uint64_t>{8, 11}));
    EXPECT_TRUE(controller->resultsAreCurrent());

    const uint64_t generation = controller->searchGeneration;
    controller->findNext();  // current: moves at once
    EXPECT_FALSE(controller->isSearching);
    EXPECT_EQ(controller->searchGeneration, generation);
    EXPECT_EQ(currentStart(), 16u);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(tools::history(tools::kFindQueryHistoryKey), std::vector<std::string>{"hit"});

    controller->findNext();  // wraps
    EXPECT_EQ(currentStart(), 0u);
    controller->findPrevious();
    EXPECT_EQ(currentStart(), 16u);
    EXPECT_EQ(beeps, 0);

    // Without wrap-around the ends beep and stay.
    controller->wrapAroundProvider = [] { return false; };
    controller->findNext();
    EXPECT_EQ(currentStart(), 16u);
    controller->findPrevious();
    controller->findPrevious();
    controller->findPrevious();
    EXPECT_EQ(currentStart(), 0u);
    EXPECT_EQ(beeps, 2);
}

// Next and Previous while the search of the same query runs wait for its
// result and then move, in order; the run is never started again. (The pool
// is held, so the run is still going when the keys arrive.)
TEST_F(FindControllerTest, MovesWhileTheSearchRunsWaitForItsResult) {
    // Matches at 0, 8, 16 and 26; the caret at 5.
    const std::string text = "hit one hit two hit three hit\n";
    struct Case {
        const char* name;
        std::function<void(FindController&)> start;  // leaves a run going
        std::vector<bool> moves;                     // true: Next
        uint64_t expected;
    };
    const Case cases[] = {
        {"typed search, two Nexts",
         [this](FindController& c) {
             c.scheduleSearch({.query = "hit"});
             loop().advance(FindController::kDebounceSeconds);
         },
         {true, true},
         26},
        {"typed search, Previous",
         [this](FindController& c) {
             c.scheduleSearch({.query = "hit"});
             loop().advance(FindController::kDebounceSeconds);
         },
         {false},
         0},
        {"Next before the debounce runs it, then Next",
         [](FindController& c) {
             c.scheduleSearch({.query = "hit"});
             c.findNext();
         },
         {true},
         16},
        {"a run that selects nothing: Next selects at the caret",
         [](FindController& c) {
             c.scheduleSearch({.query = "hit"});
             c.searchNow(false);
         },
         {true},
         8},
        {"the same options again, then Next",
         [](FindController& c) {
             c.scheduleSearch({.query = "hit"});
             c.searchNow(true);
             c.scheduleSearch({.query = "hit"});
         },
         {true},
         16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(text);
        pane->selected = {5, 5};
        tavrin::test::HeldPool held;
        c.start(*controller);
        ASSERT_TRUE(controller->isSearching);
        ASSERT_FALSE(controller->hasPendingDebounce());
        const uint64_t generation = controller->searchGeneration;
        for (const bool next : c.moves) {
            if (next)
                controller->findNext();
            else
                controller->findPrevious();
            EXPECT_EQ(controller->searchGeneration, generation);
        }
        held.release();
        settle();
        EXPECT_EQ(controller->searchGeneration, generation);
        EXPECT_EQ(currentStart(), c.expected);
        EXPECT_TRUE(controller->resultsAreCurrent());
        controller.reset();
    }
}

// Next and Previous (Return and F3 among them) while the search runs go to
// the matches it has already found: a stretch of the document the search
// has finished tells every match in it, so a move is made as soon as the
// stretches between where it starts and where it lands are in, long before
// a large file is counted. When the result arrives, the match moved to
// stays current and the count is exact.
TEST_F(FindControllerTest, MovesWhileTheSearchRunsGoToTheMatchesFoundSoFar) {
    // Matches at 0, 6, 12 and 18; the text is 24 bytes long.
    open("hit a\nhit b\nhit c\nhit d\n");
    tavrin::test::HeldSearch held;
    controller->searchRunner = held.runner();
    pane->selected = {7, 7};
    using Span = storage::Selection;

    // Return right after typing: the search starts, and the first match
    // after the caret is selected once the stretches up to it are in.
    controller->scheduleSearch({.query = "hit"});
    controller->findNext();
    ASSERT_TRUE(held.running());
    const uint64_t generation = controller->searchGeneration;
    held.deliver(12, 24);  // the caret's stretch is still being searched
    EXPECT_EQ(pane->selected, (Span{7, 7}));
    held.deliver(6, 12);
    EXPECT_EQ(pane->selected, (Span{12, 15}));
    EXPECT_EQ(pane->scrolled.back(), (std::pair<uint64_t, uint64_t>{12, 15}));
    EXPECT_TRUE(controller->isSearching);

    // Next moves on through what is found; going round waits for the
    // start of the document, then goes on.
    controller->findNext();
    EXPECT_EQ(pane->selected, (Span{18, 21}));
    controller->findNext();
    EXPECT_EQ(pane->selected, (Span{18, 21}));
    held.deliver(0, 6);
    EXPECT_EQ(pane->selected, (Span{0, 3}));
    controller->findPrevious();
    EXPECT_EQ(pane->selected, (Span{18, 21}));
    controller->findPrevious();
    EXPECT_EQ(pane->selected, (Span{12, 15}));
    EXPECT_EQ(controller->searchGeneration, generation);
    EXPECT_EQ(held.runs, 1);

    // The result: the match moved to stays where it is, nothing scrolls
    // again, and the count is exact.
    const size_t scrolls = pane->scrolled.size();
    held.finish();
    EXPECT_FALSE(controller->isSearching);
    EXPECT_EQ(currentStart(), 12u);
    EXPECT_EQ(pane->currentIndex, 2);
    EXPECT_EQ(pane->selected, (Span{12, 15}));
    EXPECT_EQ(pane->scrolled.size(), scrolls);
    EXPECT_EQ(controller->totalMatchCount, 4);
    EXPECT_TRUE(controller->resultsAreCurrent());
    controller->findNext();
    EXPECT_EQ(currentStart(), 18u);

    // Without wrap-around, the end of what is found beeps once it is known
    // to be the end; a run that selects nothing selects at the caret at the
    // first move.
    controller->wrapAroundProvider = [] { return false; };
    pane->selected = {13, 13};
    controller->scheduleSearch({.query = "hit", .caseSensitive = true});
    controller->searchNow(false);
    held.deliver(0, 24);
    EXPECT_EQ(pane->selected, (Span{13, 13}));
    controller->findNext();
    EXPECT_EQ(pane->selected, (Span{18, 21}));
    controller->findNext();
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(pane->selected, (Span{18, 21}));
    held.finish();
    EXPECT_EQ(currentStart(), 18u);

    // An edit while the search runs moves the text under what it found: a
    // move waits for the search made again, which keeps the selected match
    // and then makes the move.
    controller->wrapAroundProvider = {};
    pane->selected = {7, 7};
    controller->scheduleSearch({.query = "hit"});
    controller->findNext();
    held.deliver(0, 24);
    ASSERT_EQ(pane->selected, (Span{12, 15}));
    ASSERT_TRUE(doc->applyEdit({0, 0}, "xx", {}).applied);  // "hit" now at 2, 8, 14, 20
    pane->selected = {14, 17};                              // as the editor moves it
    const int runsBefore = held.runs;
    controller->findNext();
    held.deliver(0, 24);  // the search of the text before the edit
    EXPECT_EQ(pane->selected, (Span{14, 17}));
    held.finish();
    EXPECT_EQ(held.runs, runsBefore + 1);
    held.deliver(0, 26);
    EXPECT_EQ(pane->selected, (Span{20, 23}));
    held.finish();
    EXPECT_EQ(currentStart(), 20u);
}

TEST_F(FindControllerTest, NextWithCurrentEmptyResultsDoesNothing) {
    open("abc\n");
    controller->scheduleSearch({.query = "zzz"});
    controller->searchNow(true);
    settle();
    ASSERT_TRUE(controller->resultsAreCurrent());
    const int before = notifications;
    controller->findNext();
    controller->findPrevious();
    EXPECT_EQ(notifications, before);
    EXPECT_EQ(beeps, 0);
}

TEST_F(FindControllerTest, ScopeKeepsMatchesWhollyInside) {
    std::string text(300, '.');
    text.replace(190, 10, "xxxxxxxxxx");
    text.replace(150, 3, "xxx");
    open(text);
    controller->setScope(FindScope{100, 200});
    controller->setScope(FindScope{100, 200});  // the same scope clears nothing more
    controller->scheduleSearch({.query = "x{3,}", .regex = true});
    controller->searchNow(false);
    settle();
    EXPECT_EQ(starts(), (Starts{150, 190}));
    controller->setScope(FindScope{100, 195});
    controller->searchNow(false);
    settle();
    EXPECT_EQ(starts(), (Starts{150}));
}

TEST_F(FindControllerTest, EditsShiftKeepOrDropMatches) {
    // Matches of "MM" at 10, 20, 30 (line 0) and 45 (line 1).
    std::string text = "..........MM........MM........MM....\n........MM..\n";
    struct Case {
        const char* name;
        int64_t offset, oldLength, newLength, lineDelta;
        Starts expected;
        std::optional<uint64_t> current;  // with the match at 20 current before
        bool notifies;
    };
    const Case cases[] = {
        {"insert before", 5, 0, 5, 0, {15, 25, 35, 50}, 25, true},
        {"insert at a start moves it", 20, 0, 5, 0, {10, 25, 35, 50}, 25, true},
        {"insert at an end keeps it", 22, 0, 5, 0, {10, 20, 35, 50}, 20, true},
        {"overlap drops the current", 19, 2, 0, 0, {10, 28, 43}, std::nullopt, true},
        {"same length elsewhere", 0, 3, 3, 0, {10, 20, 30, 45}, 20, false},
        {"new line before", 0, 0, 1, 1, {11, 21, 31, 46}, 21, true},
    };
    open(text);
    // Lists made ready off the main thread move as those made in the turn
    // the result arrived in.
    for (const size_t prepareFrom : {FindController::kPrepareInBackgroundMatches, size_t{0}})
        for (const Case& c : cases) {
            SCOPED_TRACE(prepareFrom == 0 ? "prepared in the background" : "prepared at once");
            controller->prepareInBackgroundFrom = prepareFrom;
            controller->scheduleSearch({.query = "MM", .caseSensitive = true});
            controller->searchNow(false);
            settle();
            controller->findNext();
            controller->findNext();
            ASSERT_EQ(currentStart(), 20u) << c.name;
            const SearchMatch lastBefore = controller->matchVector().back();
            const int before = notifications;
            // The document moves the matches it was given as it applies the edit.
            const std::string inserted(static_cast<size_t>(c.newLength),
                                       c.lineDelta > 0 ? '\n' : 'x');
            const auto offset = static_cast<uint64_t>(c.offset);
            ASSERT_TRUE(
                doc->applyEdit({offset, offset + static_cast<uint64_t>(c.oldLength)}, inserted, {})
                    .applied)
                << c.name;
            EXPECT_EQ(starts(), c.expected) << c.name;
            EXPECT_EQ(currentStart(), c.current) << c.name;
            EXPECT_EQ(notifications > before, c.notifies) << c.name;
            EXPECT_EQ(controller->matchVector().back().line, lastBefore.line + c.lineDelta)
                << c.name;
            EXPECT_EQ(pane->matches, controller->matches()) << c.name;
            controller->cancelAndClear();
            ASSERT_TRUE(doc->history().undoBatch()) << c.name;
        }
}

TEST_F(FindControllerTest, AResultPreparedInTheBackgroundEqualsOneMadeAtOnce) {
    open("ab ab\nx ab\n\nabab ab\n");
    struct Case {
        const char* name;
        SearchOptions options;
        std::optional<FindScope> scope;
        uint64_t caret;
    };
    const Case cases[] = {
        {"literal", {.query = "ab"}, std::nullopt, 7},
        {"regular expression", {.query = "a.", .regex = true}, std::nullopt, 0},
        {"in a scope", {.query = "ab"}, FindScope{3, 17}, 9},
        {"no match", {.query = "zz"}, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct Seen {
            std::vector<SearchMatch> matches;
            std::optional<int64_t> current;
            int64_t lines = 0, total = 0;
            storage::Selection selection;
            bool operator==(const Seen&) const = default;
        };
        std::vector<Seen> seen;
        for (const size_t prepareFrom : {FindController::kPrepareInBackgroundMatches, size_t{0}}) {
            auto recording = std::make_shared<test::RecordingPane>();
            recording->selected = {c.caret, c.caret};
            auto made = FindController::make(doc, recording);
            made->prepareInBackgroundFrom = prepareFrom;
            made->setScope(c.scope);
            made->scheduleSearch(c.options);
            made->searchNow(true);
            ASSERT_TRUE(loop().runUntil([&] { return !made->isSearching; }));
            EXPECT_EQ(recording->matches, made->matches());
            seen.push_back({made->matchVector(), made->currentMatchIndex, made->matchLineCount,
                            made->totalMatchCount, recording->selected});
        }
        EXPECT_EQ(seen[1], seen[0]);
    }
}

TEST_F(FindControllerTest, APreparedResultOvertakenByAChangeIsNeverShown) {
    const Starts obsolete{0, 3, 6};
    struct Case {
        const char* name;
        std::function<void()> overtake;
        Starts expected;
    };
    const Case cases[] = {
        {"local edit",
         [&] {
             ASSERT_TRUE(doc->applyEdit({0, 0}, "x", {}).applied);
         },
         {1, 4, 7}},
        {"new query", [&] { controller->scheduleSearch({.query = "b\n"}); }, {4, 7}},
        {"new scope",
         [&] {
             controller->setScope(FindScope{0, 5});
         },
         {0, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open("ab ab\nab\n");
        // The preparation runs when the test says so.
        std::vector<platform::Task> held;
        controller->prepareInBackgroundFrom = 0;
        controller->jobs().setExecutorForTesting(
            [&](platform::Task task) { held.push_back(std::move(task)); });
        std::vector<Starts> shown;
        const auto shownToken = controller->onStateChanged.add([&] { shown.push_back(starts()); });
        controller->scheduleSearch({.query = "ab"});
        controller->searchNow(false);
        ASSERT_TRUE(loop().runUntil([&] { return !held.empty(); }));
        EXPECT_TRUE(controller->isSearching);
        c.overtake();
        // The obsolete list arrives ready and is dropped; whatever runs next
        // (a rerun, the new query's search) is prepared and shown.
        for (auto& task : std::exchange(held, {})) task();
        loop().runPending();
        loop().advance(FindController::kDebounceSeconds);
        ASSERT_TRUE(loop().runUntil([&] {
            for (auto& task : std::exchange(held, {})) task();
            return !controller->isSearching;
        }));
        EXPECT_EQ(starts(), c.expected);
        EXPECT_EQ(pane->matches, controller->matches());
        for (const Starts& list : shown) EXPECT_NE(list, obsolete);
    }
}

TEST_F(FindControllerTest, EditsMoveTheScope) {
    open(std::string(299, '.') + "\n");
    struct Case {
        FindScope scope;
        int64_t offset, oldLength, newLength;
        FindScope expected;
    };
    const Case cases[] = {
        {{100, 200}, 200, 0, 5, {100, 200}},  // at or after the scope
        {{100, 200}, 10, 0, 5, {105, 205}},   // wholly before
        {{100, 200}, 10, 20, 0, {80, 180}},
        {{100, 200}, 150, 0, 5, {100, 205}},  // inside: the upper bound moves
        {{100, 200}, 90, 150, 0, {100, 100}},
        {{5, 10}, 0, 5, 0, {0, 5}},
    };
    for (const Case& c : cases) {
        controller = FindController::make(doc, pane);
        controller->setScope(c.scope);
        const auto offset = static_cast<uint64_t>(c.offset);
        ASSERT_TRUE(doc->applyEdit({offset, offset + static_cast<uint64_t>(c.oldLength)},
                                   std::string(static_cast<size_t>(c.newLength), 'x'), {})
                        .applied);
        EXPECT_EQ(controller->scope(), c.expected);
        ASSERT_TRUE(doc->history().undoBatch());
    }
}

TEST_F(FindControllerTest, EditsOfManySitesMoveTheScope) {
    // Not only Replace All: any many-site edit (a text command, typing at
    // several carets) and its undo move the scope.
    open(std::string(99, '.') + "\n");
    controller->setScope(FindScope{10, 20});
    const std::vector<storage::PieceTable::BulkEditSite> sites{
        {{0, 0}, {'a', 'b'}}, {{15, 15}, {'c'}}, {{40, 43}, {}}};
    ASSERT_TRUE(doc->applyLineEdits(sites, "Sites", {}).applied);
    EXPECT_EQ(controller->scope(), (FindScope{12, 23}));
    ASSERT_TRUE(doc->history().undoBatch());
    EXPECT_EQ(controller->scope(), (FindScope{10, 20}));
}

TEST_F(FindControllerTest, ASecondSearchNowDropsTheFirstCompletion) {
    open("a b a\n");
    controller->scheduleSearch({.query = "a"});
    std::vector<int> called;
    controller->searchNow(false, [&] { called.push_back(1); });
    controller->searchNow(false, [&] { called.push_back(2); });
    settle();
    loop().runPending();
    EXPECT_EQ(called, std::vector<int>{2});
    EXPECT_EQ(starts(), (Starts{0, 4}));
}

TEST_F(FindControllerTest, CancelAndClearKeepsTheScope) {
    open("a b a\n");
    controller->setScope(FindScope{0, 3});
    typeAndSettle({.query = "a"});
    controller->cancelAndClear();
    EXPECT_EQ(controller->options, SearchOptions{});
    EXPECT_TRUE(controller->matchVector().empty());
    EXPECT_EQ(controller->scope(), (FindScope{0, 3}));
    EXPECT_FALSE(controller->debounceRecorded());
}

// ---- Replace ----

TEST_F(FindControllerTest, ReplaceSearchesFirstThenReplacesAndMovesOn) {
    open("cat dog cat dog cat\n");
    controller->scheduleSearch({.query = "cat"});
    controller->replaceCurrent("cow");  // not current: searches and selects
    settle();
    EXPECT_EQ(text(*doc), "cat dog cat dog cat\n");
    EXPECT_EQ(currentStart(), 0u);
    controller->replaceCurrent("cow");
    settle();
    EXPECT_EQ(text(*doc), "cow dog cat dog cat\n");
    EXPECT_EQ(currentStart(), 8u);
    EXPECT_EQ(tools::history(tools::kFindReplaceHistoryKey), std::vector<std::string>{"cow"});
}

TEST_F(FindControllerTest, ReplaceExpandsEscapesAndGroups) {
    struct Case {
        SearchOptions options;
        std::string replacement;
        std::string expected;
    };
    const Case cases[] = {
        {{.query = "a=b", .escapes = true}, "\\t", "x \t y\n"},
        {{.query = "a=b"}, "\\t", "x \\t y\n"},
        {{.query = "(\\w)=(\\w)", .regex = true}, "$2=$1", "x b=a y\n"},
        {{.query = "(\\w)=(\\w)", .regex = true, .escapes = true}, "$2\\t$1", "x b\ta y\n"},
    };
    for (const Case& c : cases) {
        open("x a=b y\n");
        controller->scheduleSearch(c.options);
        controller->searchNow(true);
        settle();
        controller->replaceCurrent(c.replacement);
        settle();
        EXPECT_EQ(text(*doc), c.expected) << c.replacement;
    }
}

TEST_F(FindControllerTest, ReplaceAllAsksWithLengthsThenMakesOneUndoStep) {
    open("abcd-abcd-abcd\n");
    controller->scheduleSearch({.query = "abcd"});
    std::vector<std::array<int64_t, 3>> asked;
    std::optional<std::pair<int64_t, bool>> reported;
    controller->replaceAll(
        "XY",
        [&](int64_t count, int64_t cap, int64_t estimate) {
            asked.push_back({count, cap, estimate});
            EXPECT_EQ(text(*doc), "abcd-abcd-abcd\n");  // before any change
            return true;
        },
        [&](int64_t count, bool undoable) {
            reported = {count, undoable};
        });
    settle();
    loop().runPending();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0][0], 3);
    EXPECT_GT(asked[0][1], 0);
    EXPECT_EQ(asked[0][2], 3 * (4 + 2 + 256));
    EXPECT_EQ(reported, (std::pair<int64_t, bool>{3, true}));
    EXPECT_EQ(text(*doc), "XY-XY-XY\n");
    EXPECT_TRUE(controller->resultsAreCurrent());
    EXPECT_TRUE(controller->matchVector().empty());
    controller->findNext();  // current and empty: nothing
    EXPECT_FALSE(controller->isSearching);

    doc->history().undoBatch();
    EXPECT_EQ(text(*doc), "abcd-abcd-abcd\n");
}

TEST_F(FindControllerTest, ReplaceAllRefusalsReportZero) {
    // Declined: nothing changes, nothing is recorded.
    open("abcd-abcd\n");
    typeAndSettle({.query = "abcd"});
    controller->searchNow(false);
    settle();
    std::vector<std::pair<int64_t, bool>> reports;
    const auto report = [&](int64_t n, bool u) { reports.emplace_back(n, u); };
    controller->replaceAll(
        "x", [](int64_t, int64_t, int64_t) { return false; }, report);
    EXPECT_EQ(text(*doc), "abcd-abcd\n");
    EXPECT_EQ(controller->matchVector().size(), 2u);
    EXPECT_TRUE(tools::history(tools::kFindReplaceHistoryKey).empty());

    // Truncated results: refused without asking.
    controller->truncated = true;
    controller->replaceAll(
        "x", [](int64_t, int64_t, int64_t) -> bool { std::abort(); }, report);
    controller->truncated = false;

    // A read-only document changes nothing.
    open("abcd-abcd\n", document::LargeFileOpenMode::readOnlyInspect());
    controller->scheduleSearch({.query = "abcd"});
    controller->replaceAll("x", {}, report);
    settle();
    loop().runPending();
    EXPECT_EQ(text(*doc), "abcd-abcd\n");
    EXPECT_EQ(reports, (std::vector<std::pair<int64_t, bool>>{{0, true}, {0, true}, {0, true}}));
}

TEST_F(FindControllerTest, ReplaceAllSkipsMatchesTheExpanderCannotFind) {
    open("k=v k=v\n");
    controller->scheduleSearch({.query = "(\\w)=(\\w)", .regex = true});
    controller->searchNow(false);
    settle();
    // A compile error of the expander's pattern is impossible here; an
    // expansion that yields nothing shows as a match the document keeps.
    EXPECT_EQ(controller->expandReplacement("$2$1", controller->matchVector()[1]), "vk");
    SearchMatch shifted = controller->matchVector()[0];
    shifted.matchByteStart += 1;
    EXPECT_EQ(controller->expandReplacement("$2$1", shifted), std::nullopt);
}

}  // namespace
}  // namespace tavrin::findui
