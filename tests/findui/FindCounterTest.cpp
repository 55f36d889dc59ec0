/*
 * Checks the short counter text and the longer summary, each with its tone, against a table of
 * find controller states, and separately the rounding of the search percentage. Each table row is
 * copied field by field into a fresh FindController, both text functions read that controller, and
 * the results are compared with the row's two expected values. No search runs: the match list is
 * made up, so a row can combine states freely, such as a compile error during a search.
 */
#include "findui/FindCounter.h"

#include <gtest/gtest.h>

namespace tavrin::findui {
namespace {

// The counter and the summary for one state of the controller.
struct State {
    const char* name;
    int64_t matches = 0;
    int64_t lines = 0;
    // Zero-based index of the current match. The counter shows it plus one, so 1 among 3 matches
    // reads "2 of 3"; without a value the position is left out.
    std::optional<int64_t> current;
    std::optional<std::string> compileError;
    bool searching = false;
    std::optional<search::SearchProgress> progress;
    bool timedOut = false;
    bool truncated = false;
    // Read only when truncated is set; in the other rows the number of matches is also the total.
    int64_t total = 0;
    std::string query = "q";
    CounterText counter;
    CounterText summary;
};

TEST(FindCounter, TextAndToneForEachState) {
    using T = CounterTone;
    // The expected strings fix some details that are easy to change by accident: the counter keeps
    // "1 matches" where the summary uses the singular, and the position stays ungrouped ("1234")
    // beside a grouped total ("12,345").
    const State states[] = {
        {.name = "one match, none current",
         .matches = 1,
         .lines = 1,
         .counter = {"1 matches", T::secondary},
         .summary = {"1 match on 1 line", T::secondary}},
        {.name = "current",
         .matches = 3,
         .lines = 2,
         .current = 1,
         .counter = {"2 of 3", T::secondary},
         .summary = {"3 matches on 2 lines", T::secondary}},
        {.name = "grouped count",
         .matches = 12345,
         .lines = 1000,
         .current = 1233,
         .counter = {"1234 of 12,345", T::secondary},
         .summary = {"12,345 matches on 1,000 lines", T::secondary}},
        {.name = "compile error wins",
         .matches = 3,
         .compileError = "Unbalanced parenthesis",
         .searching = true,
         .counter = {"Invalid regex: Unbalanced parenthesis", T::red},
         .summary = {"Invalid regex: Unbalanced parenthesis", T::red}},
        {.name = "searching without progress",
         .searching = true,
         .counter = {"Searching\u2026", T::secondary},
         .summary = {"Searching\u2026", T::secondary}},
        {.name = "searching 40 of 100",
         .searching = true,
         .progress = search::SearchProgress{40, 100, 7},
         .counter = {"Searching\u2026 40% \u00B7 7", T::secondary},
         .summary = {"Searching\u2026 40% \u00B7 7 so far", T::secondary}},
        {.name = "timed out without matches",
         .timedOut = true,
         .counter = {"Timed out", T::orange},
         .summary = {"Timed out", T::orange}},
        {.name = "timed out with matches",
         .matches = 12,
         .timedOut = true,
         .counter = {"12 (timed out)", T::orange},
         .summary = {"12 matches (timed out)", T::orange}},
        {.name = "truncated, third current",
         .matches = 2'000'000,
         .current = 2,
         .truncated = true,
         .total = 2'345'678,
         .counter = {"3 of 2,345,678 matches \u00B7 first 2,000,000 highlighted", T::orange},
         .summary =
             {"2,345,678 matches \u00B7 first 2,000,000 highlighted (over the 2,000,000 cap; "
              "Replace All needs a narrower query)",
              T::orange}},
        {.name = "not found",
         .counter = {"Not found", T::secondary},
         .summary = {"Not found", T::secondary}},
        {.name = "no query",
         .query = "",
         .counter = {"", T::secondary},
         .summary = {" ", T::secondary}},
    };
    for (const State& s : states) {
        FindController c({}, {});
        std::vector<search::SearchMatch> list;
        // Spreads the matches evenly over the lines by integer division: 3 matches on 2 lines get
        // 0, 0 and 1.
        for (int64_t i = 0; i < s.matches; ++i)
            list.push_back(
                {i * s.lines / std::max<int64_t>(s.matches, 1), 0, static_cast<uint64_t>(i), 1});
        c.setMatchesForTesting(std::move(list));
        c.matchLineCount = s.lines;
        c.currentMatchIndex = s.current;
        c.compileError = s.compileError;
        c.isSearching = s.searching;
        c.searchProgress = s.progress;
        c.timedOut = s.timedOut;
        c.truncated = s.truncated;
        c.totalMatchCount = s.truncated ? s.total : s.matches;
        c.options.query = s.query;
        // The counter is told by a flag whether there is a query, while the summary gets nothing
        // but the controller. Without a query the counter is empty and the summary is a single
        // space.
        EXPECT_EQ(findBarCounterText(c, !s.query.empty()), s.counter) << s.name;
        EXPECT_EQ(advancedFindSummaryText(c), s.summary) << s.name;
    }
}

TEST(FindCounter, PercentRoundsHalfAwayFromZero) {
    // 1 of 8 is 12.5 percent and must give 13, which rounding half to even would make 12. A total
    // of 0 gives 0 instead of a division by zero.
    const std::pair<search::SearchProgress, int64_t> cases[] = {
        {{1, 3, 0}, 33}, {{2, 3, 0}, 67}, {{1, 8, 0}, 13}, {{5, 0, 0}, 0}, {{3, 3, 0}, 100}};
    for (const auto& [progress, percent] : cases) EXPECT_EQ(searchPercent(progress), percent);
}

}  // namespace
}  // namespace tavrin::findui
