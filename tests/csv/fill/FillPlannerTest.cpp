/*
 * Checks how a lane of seed cells becomes a fill plan, made of a mode, an explanation, a seed
 * count and a generator that gives the text at an index. Explicit modes go through
 * `FillLanePlan::plan`, which can fail with an error, while `FillPlanner::autoPlan` tries to
 * recognise a series and falls back to repeating the seeds. The order of recognition matters,
 * because a seed such as `Q3` fits more than one reading. Index 0 is the first seed, so with n
 * seeds index n is the first cell after them and -1 the first one before.
 */
#include "csv/fill/FillPlanner.h"

#include <gtest/gtest.h>

#include "csv/fill/FillGenerators.h"
#include "csv/fill/FillTestDecimal.h"

namespace tavrin::csv {
namespace {

using Seeds = std::vector<std::string>;
using ModeKind = FillMode::Kind;

using filltest::D;

// The two user lists overlap with other readings on purpose of the tests below: `May` is also a
// month, and `Q1` to `Q4` are also text with a number. The vector is built on first use and then
// shared by reference.
const std::vector<FillList>& lists() {
    static const std::vector<FillList> all = [] {
        auto l = FillList::builtIn();
        l.push_back({"user.0", {"Low", "Medium", "High", "May"}});
        l.push_back({"user.1", {"Q1", "Q2", "Q3", "Q4"}});
        return l;
    }();
    return all;
}

// An explicit linear plan starts from the first seed with the given step, so the `x` after `1.0`
// is no error. A failure carries the offending text and the kind expected; for a list mode that
// text is the list's id if the list is unknown, and the seed if it is not one of the items.
TEST(FillPlanner, ExplicitPlansAndTheirFailures) {
    struct Case {
        Seeds seeds;
        FillMode mode;
        std::optional<FillError> error;
        const char* explanation;
        std::vector<std::pair<int64_t, const char*>> values;
    };
    // In `r07b2` the numeric tokens are `07` (0) and `2` (1), so tokens 2 and -1 are refused.
    // Without a width the token keeps its own, giving `08`; with width 3, 2 - 3 = -1 is padded to
    // `-001`. Month steps count from the seed and not from the previous result, so January 31
    // gives February 29 and then March 31 again.
    const Case cases[] = {
        {{"1.0", "x"},
         FillMode::linear(D("0.5")),
         {},
         "Linear series, step 0.5",
         {{1, "1.5"}, {-1, "0.5"}}},
        {{"abc"}, FillMode::linear(D("1")), FillError::parseFailure("abc", "Number"), "", {}},
        {{"3"}, FillMode::growth(D("2")), {}, "Growth series, multiplier 2", {{2, "12"}}},
        {{"x"}, FillMode::growth(D("2")), FillError::parseFailure("x", "Number"), "", {}},
        {{"2024-01-31"},
         FillMode::dateTime(DateTimeFillUnit::month, 1),
         {},
         "Month series, step 1",
         {{1, "2024-02-29"}, {2, "2024-03-31"}}},
        {{"2024-01-30"},
         FillMode::dateTime(DateTimeFillUnit::month, 1),
         {},
         "Month series, step 1",
         {{1, "2024-02-29"}, {2, "2024-03-30"}}},
        {{"2024-02-29"},
         FillMode::dateTime(DateTimeFillUnit::year, -1),
         {},
         "Year series, step -1",
         {{1, "2023-02-28"}}},
        {{"Monday"},
         FillMode::dateTime(DateTimeFillUnit::day, 1),
         FillError::parseFailure("Monday", "Date"),
         "",
         {}},
        {{"wed", "x"},
         FillMode::customList("weekdays.abbr", 2),
         {},
         "List continuation, stride 2",
         {{1, "fri"}}},
        {{"Wed"},
         FillMode::customList("Colors", 1),
         FillError::parseFailure("Colors", "Custom list"),
         "",
         {}},
        {{"Wed"},
         FillMode::customList("months.abbr", 1),
         FillError::parseFailure("Wed", "List item"),
         "",
         {}},
        {{"r07b2"},
         FillMode::textNumber(0, D("1"), std::nullopt),
         {},
         "Text + number, step 1",
         {{1, "r08b2"}}},
        {{"r07b2"},
         FillMode::textNumber(1, D("-1"), 3),
         {},
         "Text + number, step -1",
         {{3, "r07b-001"}}},
        {{"abc"},
         FillMode::textNumber(0, D("1"), std::nullopt),
         FillError::parseFailure("abc", "Text + number"),
         "",
         {}},
        {{"r07b2"},
         FillMode::textNumber(2, D("1"), std::nullopt),
         FillError::parseFailure("r07b2", "Numeric token"),
         "",
         {}},
        {{"r07b2"},
         FillMode::textNumber(-1, D("1"), std::nullopt),
         FillError::parseFailure("r07b2", "Numeric token"),
         "",
         {}},
        {{"id12345678901234567890123456789012345678901"},
         FillMode::textNumber(0, D("1"), std::nullopt),
         FillError::parseFailure("12345678901234567890123456789012345678901", "Number"),
         "",
         {}},
        {{"abc", "d"}, FillMode::copy(), {}, "Copy cells", {{2, "abc"}, {3, "d"}}},
        {{"abc", "d"}, FillMode::repeatPattern(), {}, "Repeat pattern", {{-1, "d"}}},
    };
    for (const Case& c : cases) {
        const auto plan = FillLanePlan::plan(c.seeds, c.mode, lists());
        if (c.error) {
            ASSERT_FALSE(plan.has_value()) << c.seeds[0];
            EXPECT_EQ(plan.error(), *c.error) << c.seeds[0] << ": " << plan.error().message();
            continue;
        }
        // `plan.error()` in the message is evaluated only when the assertion fails, so it is not
        // read from a plan that succeeded.
        ASSERT_TRUE(plan.has_value()) << c.seeds[0] << ": " << plan.error().message();
        EXPECT_EQ(plan->mode, c.mode) << c.seeds[0];
        EXPECT_EQ(plan->explanation, c.explanation) << c.seeds[0];
        EXPECT_EQ(plan->seedCount, static_cast<int64_t>(c.seeds.size()));
        for (const auto& [index, text] : c.values)
            EXPECT_EQ(plan->generator->value(index), text) << c.seeds[0];
    }
    // No seeds: every mode fails the same way.
    for (const FillMode& mode :
         {FillMode::linear(D("1")), FillMode::growth(D("2")), FillMode::automatic(),
          FillMode::copy(), FillMode::repeatPattern(), FillMode::customList("months.abbr", 1),
          FillMode::dateTime(DateTimeFillUnit::day, 1), FillMode::textNumber(0, D("1"), {})}) {
        // Here even the automatic mode fails on an empty lane, whereas `autoPlan` called directly
        // returns a plan that repeats a 0-cell pattern.
        const auto plan = FillLanePlan::plan({}, mode, lists());
        ASSERT_FALSE(plan.has_value());
        EXPECT_EQ(plan.error().message(), "The source selection is empty.");
    }
}

// A month or quarter plan is anchored to month ends if its seed is the last day of a month. Year
// and day plans do not get the flag, even from such a day.
TEST(FillPlanner, EndOfMonthAnchoringOfExplicitDatePlans) {
    auto endOfMonth = [](const char* seed, DateTimeFillUnit unit) {
        const auto plan = FillLanePlan::plan({seed}, FillMode::dateTime(unit, 1), {});
        // The cast is to a reference, so a generator of another type throws `std::bad_cast`
        // instead of giving a null pointer.
        return dynamic_cast<const DateTimeGenerator&>(*plan->generator).endOfMonthAnchor;
    };
    EXPECT_TRUE(endOfMonth("2024-01-31", DateTimeFillUnit::month));
    EXPECT_TRUE(endOfMonth("2024-04-30", DateTimeFillUnit::quarter));
    EXPECT_FALSE(endOfMonth("2024-01-30", DateTimeFillUnit::month));
    EXPECT_FALSE(endOfMonth("2024-02-29", DateTimeFillUnit::year));
    EXPECT_FALSE(endOfMonth("2024-01-31", DateTimeFillUnit::day));
}

// A row has no error field because `autoPlan` returns a plan directly. An empty `values` checks
// just the kind, the explanation and the seed count.
struct AutoCase {
    Seeds seeds;
    ModeKind kind;
    const char* explanation;
    std::vector<std::pair<int64_t, const char*>> values;
};

void expectAutoPlans(const std::vector<AutoCase>& cases) {
    for (const AutoCase& c : cases) {
        const std::string what = c.seeds.empty() ? "(none)" : c.seeds.front() + " …";
        const FillLanePlan plan = FillPlanner::autoPlan(c.seeds, lists());
        EXPECT_EQ(plan.mode.kind(), c.kind) << what;
        EXPECT_EQ(plan.explanation, c.explanation) << what;
        EXPECT_EQ(plan.seedCount, static_cast<int64_t>(c.seeds.size())) << what;
        // The explicit entry with `auto` gives the same plan.
        if (!c.seeds.empty()) {
            // The row without seeds is left out, as the explicit entry returns an error for it and
            // there would be no plan to dereference.
            EXPECT_EQ(FillLanePlan::plan(c.seeds, FillMode::automatic(), lists())->explanation,
                      c.explanation);
        }
        for (const auto& [index, text] : c.values)
            EXPECT_EQ(plan.generator->value(index), text) << what << " at " << index;
    }
}

// Automatic planning looks for a series in 1000 seeds but repeats 1001 as a pattern. An empty cell
// also rules a series out: `1`, empty, `3` is repeated, and index 4 gives cell 4 mod 3 = 1, the
// empty one. A single plain number is copied, not counted on.
TEST(FillPlanner, AutomaticFallbacks) {
    Seeds thousand, thousandAndOne;
    for (int i = 1; i <= 1001; ++i)
        (i <= 1000 ? thousand : thousandAndOne).push_back(std::to_string(i));
    // The longer lane becomes 1 to 1001 in order. It is still an even series, so its length alone
    // makes the planner repeat it.
    thousandAndOne.insert(thousandAndOne.begin(), thousand.begin(), thousand.end());
    expectAutoPlans({
        {{"abc"},
         ModeKind::repeatPattern,
         "Copy \u201C"
         "abc\u201D",
         {{1, "abc"}}},
        {{}, ModeKind::repeatPattern, "Repeat the 0-cell pattern", {}},
        {{"5"},
         ModeKind::copy,
         "Copy \u201C"
         "5\u201D",
         {{1, "5"}, {-1, "5"}}},
        {{"09:00"},
         ModeKind::repeatPattern,
         "Copy \u201C"
         "09:00\u201D",
         {}},
        {{"1", "", "3"}, ModeKind::repeatPattern, "Repeat the 3-cell pattern", {{3, "1"}, {4, ""}}},
        {thousand, ModeKind::linear, "Linear series, step 1", {{1000, "1001"}}},
        {thousandAndOne, ModeKind::repeatPattern, "Repeat the 1001-cell pattern", {{1001, "1"}}},
        {{"x", "y", "x"},
         ModeKind::repeatPattern,
         "Repeat the 3-cell pattern",
         {{3, "x"}, {4, "y"}}},
    });
    // Without seeds there is no cell for an index to wrap to, so the generator gives no value.
    EXPECT_EQ(FillPlanner::autoPlan({}, lists()).generator->value(0), std::nullopt);
    EXPECT_EQ(FillLanePlan::plan({"abc"}, FillMode::copy(), lists())->explanation, "Copy cells");
}

// The stride is the distance between items modulo the list length: `Wed` to `Mon` is -2, taken as
// 5 of 7, so index 2 is `Sat`. A stride of 0, as in `Mon`, `Mon`, is no list series. The output
// follows the casing of the seed but not its outer white space. Lists are tried before text with a
// number, so `Q3`, `Q4` wraps to `Q1`, while `Q5`, `Q6`, which are not in the list, go on to `Q7`.
TEST(FillPlanner, ListsComeFirst) {
    expectAutoPlans({
        {{"Jan", "Mar"},
         ModeKind::customList,
         "List continuation, stride 2",
         {{2, "May"}, {6, "Jan"}, {-1, "Nov"}}},
        {{"JAN"}, ModeKind::customList, "List continuation, stride 1", {{1, "FEB"}}},
        {{"may"}, ModeKind::customList, "List continuation, stride 1", {{1, "june"}}},
        {{"mAy"}, ModeKind::customList, "List continuation, stride 1", {{1, "June"}}},
        {{" May\t"}, ModeKind::customList, "List continuation, stride 1", {{1, "June"}}},
        {{"Mon", "Wed"}, ModeKind::customList, "List continuation, stride 2", {{2, "Fri"}}},
        {{"Wed", "Mon"}, ModeKind::customList, "List continuation, stride 5", {{2, "Sat"}}},
        {{"Mon", "Mon"}, ModeKind::repeatPattern, "Repeat the 2-cell pattern", {}},
        {{"Low", "High"},
         ModeKind::customList,
         "List continuation, stride 2",
         {{2, "Low"}, {3, "High"}}},
        {{"Mon", "Feb"}, ModeKind::repeatPattern, "Repeat the 2-cell pattern", {}},
        // A list wins over text with a number; dates win over it too.
        {{"Q3", "Q4"}, ModeKind::customList, "List continuation, stride 1", {{2, "Q1"}}},
        {{"Q5", "Q6"}, ModeKind::textNumber, "Text + number, step 1", {{2, "Q7"}}},
        {{"2024-01-01", "2024-01-02"}, ModeKind::dateTime, "Every 1 day(s)", {{2, "2024-01-03"}}},
        {{"10:00", "10:01"}, ModeKind::dateTime, "Every 1 minute(s)", {{2, "10:02"}}},
    });
    // `May` is in several lists and the full month names win, so the next item is `June` and not
    // `Low`, which would follow by wrapping in the user list.
    const auto may = FillPlanner::autoPlan({"May"}, lists());
    EXPECT_EQ(may.mode, FillMode::customList("months.full", 1));
    // Matching trims white space and ignores case, but it needs the whole item: `Tues` does not
    // match.
    EXPECT_EQ(FillPlanner::listIndex(" TUE ", FillList::builtIn()[1].items), 2);
    EXPECT_EQ(FillPlanner::listIndex("Tues", FillList::builtIn()[1].items), std::nullopt);
    EXPECT_EQ(FillPlanner::detectCasing("MAY", "May"), FillListCasing::uppercase);
    EXPECT_EQ(FillPlanner::detectCasing("may", "May"), FillListCasing::lowercase);
    EXPECT_EQ(FillPlanner::detectCasing("mAy", "May"), FillListCasing::canonical);
    // The capital form of `ß` is `SS`, so seed and item differ in length and a letter-by-letter
    // comparison would miss the match.
    EXPECT_EQ(FillPlanner::detectCasing("STRASSE", "stra\u00DFe"), FillListCasing::uppercase);
}

// Month ends form a monthly series although their day numbers differ: February 28, March 31, April
// 30 continue with May 31. The explanation is the same for longer steps, as January 31, March 31
// gives May 31. Clock times take the shorter way round the day: 23:00 to 00:00 is +1 hour rather
// than -23, and 00:00 to 23:00 is -1 hour. Equal times give no step and are repeated.
TEST(FillPlanner, DatesAndTimes) {
    // January 1, 3, 5 and 9, 2024 are uneven in calendar days (2, 2, 4) but are 2 business days
    // apart each time, so Thursday the 11th follows. In the zoned row, 10:30 at +05:30 is 05:00
    // UTC, 2 hours before 07:00 UTC; two steps from the first seed reach 09:00 UTC, written as
    // 14:30 at +05:30.
    expectAutoPlans({
        {{"2024-01-15"}, ModeKind::dateTime, "Daily continuation", {{1, "2024-01-16"}}},
        {{"2024-01-31", "2024-02-29", "2024-03-31"},
         ModeKind::dateTime,
         "Monthly continuation",
         {{3, "2024-04-30"}, {4, "2024-05-31"}}},
        {{"2024-01-31", "2024-03-31"},
         ModeKind::dateTime,
         "Monthly continuation",
         {{2, "2024-05-31"}, {3, "2024-07-31"}}},
        {{"2023-02-28", "2023-03-31", "2023-04-30"},
         ModeKind::dateTime,
         "Monthly continuation",
         {{3, "2023-05-31"}}},
        {{"2023-05-10", "2024-05-10"},
         ModeKind::dateTime,
         "Yearly continuation",
         {{2, "2025-05-10"}}},
        {{"2024-02-29", "2026-02-28"},
         ModeKind::dateTime,
         "Yearly continuation",
         {{2, "2028-02-29"}}},
        {{"2024-01-01", "2024-01-08"}, ModeKind::dateTime, "Every 7 day(s)", {{2, "2024-01-15"}}},
        {{"2024-01-03", "2024-01-01"}, ModeKind::dateTime, "Every 2 day(s)", {{2, "2023-12-30"}}},
        {{"09:00", "09:30"},
         ModeKind::dateTime,
         "Every 30 minute(s)",
         {{2, "10:00"}, {-1, "08:30"}}},
        {{"23:00", "00:00"}, ModeKind::dateTime, "Every 1 hour(s)", {{2, "01:00"}}},
        {{"00:00", "23:00"}, ModeKind::dateTime, "Every 1 hour(s)", {{2, "22:00"}}},
        {{"00:00", "12:00"}, ModeKind::dateTime, "Every 12 hour(s)", {{2, "00:00"}}},
        {{"9:00:00", "9:00:10"}, ModeKind::dateTime, "Every 10 second(s)", {{2, "9:00:20"}}},
        {{"2024-01-01 10:00:00", "2024-01-01 10:00:30"},
         ModeKind::dateTime,
         "Every 30 second(s)",
         {{2, "2024-01-01 10:01:00"}}},
        {{"2024-01-01 10:00", "2024-01-01 12:30"},
         ModeKind::dateTime,
         "Every 150 minute(s)",
         {{2, "2024-01-01 15:00"}}},
        {{"2024-01-04", "2024-01-05", "2024-01-08"},
         ModeKind::dateTime,
         "Weekday continuation",
         {{3, "2024-01-09"}, {-1, "2024-01-03"}}},
        {{"2024-01-01", "2024-01-01 10:00"},
         ModeKind::repeatPattern,
         "Repeat the 2-cell pattern",
         {}},
        {{"2024-01-01", "2024-01-03", "2024-01-05", "2024-01-09"},
         ModeKind::dateTime,
         "Weekday continuation",
         {{4, "2024-01-11"}}},
        {{"2024-01-01", "2024-01-02", "2024-01-06"},
         ModeKind::repeatPattern,
         "Repeat the 3-cell pattern",
         {}},
        {{"09:00", "09:00"}, ModeKind::repeatPattern, "Repeat the 2-cell pattern", {}},
        // Seeds in another zone are counted in the first seed's calendar.
        {{"2024-01-15T10:30:00+05:30", "2024-01-15T07:00:00Z"},
         ModeKind::dateTime,
         "Every 2 hour(s)",
         {{2, "2024-01-15T14:30:00+05:30"}}},
    });
    const auto yearly = FillPlanner::autoPlan({"2023-05-10", "2024-05-10"}, {});
    EXPECT_EQ(yearly.mode, FillMode::dateTime(DateTimeFillUnit::year, 1));
    const auto monthly = FillPlanner::autoPlan({"2024-01-31", "2024-02-29", "2024-03-31"}, {});
    EXPECT_EQ(monthly.mode, FillMode::dateTime(DateTimeFillUnit::month, 1));
    // The anchor stays 31 although the February seed shows 29, which lets later months reach their
    // own last day.
    EXPECT_EQ(dynamic_cast<const DateTimeGenerator&>(*monthly.generator).anchorDay, 31);
    // The mode carries the signed step, -2 here, while the explanation shows its size, `Every 2
    // day(s)`.
    EXPECT_EQ(FillPlanner::autoPlan({"2024-01-03", "2024-01-01"}, {}).mode,
              FillMode::dateTime(DateTimeFillUnit::day, -2));
    EXPECT_EQ(FillPlanner::autoPlan({"00:00", "23:00"}, {}).mode,
              FillMode::dateTime(DateTimeFillUnit::hour, -1));
}

// Business days are counted by floor division of the calendar day each
// seed shows in its own offset; truncation numbered seeds before 2001 with a
// time of day a day late, and UTC days numbered Monday 01:00 at +05:30 as a
// Sunday.
TEST(FillPlanner, BusinessDayNumbering) {
    // In the last row, 23:00 at -05:00 is 04:00 of the next day in UTC, so its Friday would be
    // numbered as a Saturday if UTC days were used.
    expectAutoPlans({
        // Thursday, Friday, Monday before 2001: a weekday series.
        {{"2000-12-28 12:00", "2000-12-29 12:00", "2001-01-01 12:00"},
         ModeKind::dateTime,
         "Weekday continuation",
         {{3, "2001-01-02 12:00"}, {-1, "2000-12-27 12:00"}}},
        // Sunday, Tuesday, Thursday, Monday: not a weekday series (truncation
        // took them for Monday, Wednesday, Friday, Tuesday, and every fill
        // from the Sunday anchor then failed).
        {{"2000-12-10 12:00", "2000-12-12 12:00", "2000-12-14 12:00", "2000-12-18 12:00"},
         ModeKind::repeatPattern,
         "Repeat the 4-cell pattern",
         {{4, "2000-12-10 12:00"}}},
        // Thursday, Friday, Monday at 01:00 in +05:30 (Wednesday, Thursday,
        // Sunday in UTC).
        {{"2024-01-04T01:00:00+05:30", "2024-01-05T01:00:00+05:30", "2024-01-08T01:00:00+05:30"},
         ModeKind::dateTime,
         "Weekday continuation",
         {{3, "2024-01-09T01:00:00+05:30"}}},
        {{"2024-01-04T23:00-05:00", "2024-01-05T23:00-05:00", "2024-01-08T23:00-05:00"},
         ModeKind::dateTime,
         "Weekday continuation",
         {{3, "2024-01-09T23:00-05:00"}}},
    });
    auto parse = [](std::initializer_list<const char*> texts) {
        std::vector<FillParsedDateTime> d;
        for (const char* t : texts) d.push_back(FillParsedDateTime::parse(t).value());
        return d;
    };
    // Steps are in business days: Monday back to Thursday is -2, although the calendar shows 4
    // days. The result is empty for a single date, which has no gap to measure, for a step of 0
    // and for a date on a weekend.
    EXPECT_EQ(FillPlanner::weekdayStep(parse({"2024-01-04", "2024-01-05", "2024-01-08"})), 1);
    EXPECT_EQ(FillPlanner::weekdayStep(parse({"2024-01-08", "2024-01-04"})), -2);
    EXPECT_EQ(FillPlanner::weekdayStep(parse({"2024-01-04"})), std::nullopt);
    EXPECT_EQ(FillPlanner::weekdayStep(parse({"2024-01-04", "2024-01-04"})), std::nullopt);
    EXPECT_EQ(FillPlanner::weekdayStep(parse({"2024-01-04", "2024-01-06"})), std::nullopt);
    EXPECT_EQ(FillPlanner::weekdayStep(parse({"2000-12-28 12:00", "2000-12-29 12:00"})), 1);
    // January 4, 2024 is 8403 days after Monday, January 1, 2001. That is 1200 whole weeks and 3
    // days, so 1200 * 5 + 3 = 6003.
    EXPECT_EQ(fillBusinessDayNumber(
                  fillLocalDayNumber(FillParsedDateTime::parse("2024-01-04")->date, {})),
              6003);
}

// Equal differences are preferred to equal ratios, so `0`, `0`, `0` is linear with step 0, and
// growth appears from three seeds on, as in 2, 4, 8. The output shape is merged from the seeds:
// 2.25 + 0.75 is written `3.00`, and the plus of `+1` is dropped because `2` has none. A plain
// number and a percentage do not form a series.
TEST(FillPlanner, Numbers) {
    // Seeds whose step or ratio cannot be had exactly are repeated. The difference of the two long
    // rows of nines needs one digit more than either seed, and 9 / 27 has no finite decimal form,
    // so a rounded ratio would drift further with each cell. For `3`, `0`, `0` the second ratio
    // would be 0 / 0.
    expectAutoPlans({
        {{"5", "5"}, ModeKind::linear, "Linear series, step 0", {{2, "5"}}},
        {{"0", "0", "0"}, ModeKind::linear, "Linear series, step 0", {{3, "0"}}},
        {{"1", "3"}, ModeKind::linear, "Linear series, step 2", {{2, "5"}, {-1, "-1"}}},
        {{"1.5", "2.25"}, ModeKind::linear, "Linear series, step 0.75", {{2, "3.00"}}},
        {{"+1", "2"}, ModeKind::linear, "Linear series, step 1", {{2, "3"}}},
        {{"01", "2"}, ModeKind::linear, "Linear series, step 1", {{2, "03"}}},
        {{"50%", "60%"}, ModeKind::linear, "Linear series, step 10", {{2, "70%"}}},
        {{"1e2", "2e2"}, ModeKind::linear, "Linear series, step 100", {{2, "3e2"}}},
        {{"10", "7.5"}, ModeKind::linear, "Linear series, step -2.5", {{2, "5.0"}}},
        {{"2", "4", "8"}, ModeKind::growth, "Growth series, multiplier 2", {{3, "16"}}},
        {{"1", "2", "4", "8"},
         ModeKind::growth,
         "Growth series, multiplier 2",
         {{4, "16"}, {-1, "0.5"}}},
        {{"100", "10", "1"}, ModeKind::growth, "Growth series, multiplier 0.1", {{3, "0.1"}}},
        {{"1", "2", "4", "7"},
         ModeKind::repeatPattern,
         "No stable step \u2014 repeating the source pattern",
         {{4, "1"}}},
        {{"3", "0", "0"},
         ModeKind::repeatPattern,
         "No stable step \u2014 repeating the source pattern",
         {}},
        {{"5", "6%"}, ModeKind::repeatPattern, "Repeat the 2-cell pattern", {}},
        // A calculation error never becomes a step or ratio.
        {{"99999999999999999999999999999999999999", "-99999999999999999999999999999999999999"},
         ModeKind::repeatPattern,
         "No stable step \u2014 repeating the source pattern",
         {}},
        {{"1e100", "1e110", "1e120"},
         ModeKind::repeatPattern,
         "No stable step \u2014 repeating the source pattern",
         {}},
        {{"27", "9", "3"},
         ModeKind::repeatPattern,
         "No stable step \u2014 repeating the source pattern",
         {}},
    });
    EXPECT_EQ(FillPlanner::autoPlan({"1", "1.0", "1.00"}, {}).mode, FillMode::linear(D("0")));
    EXPECT_EQ(FillPlanner::autoPlan({"2", "4", "8"}, {}).mode, FillMode::growth(D("2")));
}

// A text series needs exactly one number that changes by an even step while the other text stays
// equal: `a1b1`, `a2b1` counts on, but `a1b1`, `a2b2` changes two numbers and `a1x`, `a1x` none. A
// lone seed counts on by 1 if it holds a single number. A point is text, so `rev1.9`, `rev1.10`
// goes from 9 to 10 and on to 11.
TEST(FillPlanner, TextWithNumbers) {
    // After a space or at the start a hyphen can be a sign: `Temp -3`, `Temp -2` passes through 0
    // to 1. After a letter it is text, so `A-3`, `A-2` has step -1 and reaches `A-0` and then
    // `A--1`. `Temp -1`, `Temp -2` is counted on its digits, 1, 2, 3, with the hyphen left in
    // front.
    expectAutoPlans({
        {{"file1.txt", "file2.txt"},
         ModeKind::textNumber,
         "Text + number, step 1",
         {{2, "file3.txt"}}},
        {{"Item 7"}, ModeKind::textNumber, "Text + number, step 1", {{1, "Item 8"}}},
        {{"x007"}, ModeKind::textNumber, "Text + number, step 1", {{1, "x008"}}},
        {{"a1b1"},
         ModeKind::repeatPattern,
         "Copy \u201C"
         "a1b1\u201D",
         {}},
        {{"a1b1", "a2b2"}, ModeKind::repeatPattern, "Repeat the 2-cell pattern", {}},
        {{"a1b1", "a2b1"}, ModeKind::textNumber, "Text + number, step 1", {{2, "a3b1"}}},
        {{"x007", "x008"},
         ModeKind::textNumber,
         "Text + number, step 1",
         {{2, "x009"}, {-8, "x-001"}}},
        {{"x7", "x08"}, ModeKind::textNumber, "Text + number, step 1", {{2, "x09"}}},
        {{"Item 9", "Item 10"}, ModeKind::textNumber, "Text + number, step 1", {{2, "Item 11"}}},
        {{"rev1.9", "rev1.10"}, ModeKind::textNumber, "Text + number, step 1", {{2, "rev1.11"}}},
        {{"Temp -3", "Temp -2"},
         ModeKind::textNumber,
         "Text + number, step 1",
         {{2, "Temp -1"}, {3, "Temp 0"}, {4, "Temp 1"}}},
        {{"-3 C", "-2 C"}, ModeKind::textNumber, "Text + number, step 1", {{3, "0 C"}}},
        {{"A-3", "A-2"},
         ModeKind::textNumber,
         "Text + number, step -1",
         {{2, "A-1"}, {3, "A-0"}, {4, "A--1"}}},
        {{"Temp -1", "Temp -2"}, ModeKind::textNumber, "Text + number, step 1", {{2, "Temp -3"}}},
        {{"v1", "v3", "v4"}, ModeKind::repeatPattern, "Repeat the 3-cell pattern", {}},
        {{"a1", "b2"}, ModeKind::repeatPattern, "Repeat the 2-cell pattern", {}},
        {{"a1x", "a1x"}, ModeKind::repeatPattern, "Repeat the 2-cell pattern", {}},
    });
    // The mode's arguments are the ordinal among the numeric tokens, the step and the minimum
    // width. The sign is not part of the width, which is 1 for `-3` and 3 for `007`.
    const auto signedPlan = FillPlanner::autoPlan({"Temp -3", "Temp -2"}, {});
    EXPECT_EQ(signedPlan.mode, FillMode::textNumber(0, D("1"), 1));
    EXPECT_TRUE(dynamic_cast<const TextNumberGenerator&>(*signedPlan.generator).signedToken);
    EXPECT_EQ(FillPlanner::autoPlan({"x007", "x008"}, {}).mode, FillMode::textNumber(0, D("1"), 3));
    EXPECT_EQ(FillPlanner::autoPlan({"rev1.9", "rev1.10"}, {}).mode,
              FillMode::textNumber(1, D("1"), 1));

    using Run = FillTextNumberTokens::Run;
    // The index names a run, so the one before it must be text that ends in a free-standing
    // hyphen; run 0 has nothing before it.
    EXPECT_TRUE(FillPlanner::hasSignPrefix(1, {Run{"-", false}, Run{"3", true}}));
    EXPECT_TRUE(FillPlanner::hasSignPrefix(1, {Run{"t -", false}, Run{"3", true}}));
    EXPECT_FALSE(FillPlanner::hasSignPrefix(1, {Run{"t-", false}, Run{"3", true}}));
    EXPECT_FALSE(FillPlanner::hasSignPrefix(0, {Run{"3", true}}));
    const auto tokens = [](std::initializer_list<const char*> texts) {
        std::vector<FillTextNumberTokens> t;
        for (const char* text : texts) t.push_back(*FillTextNumberTokens::parse(text));
        return t;
    };
    // The text runs must be equal and the number of runs the same, but the digit runs may differ
    // in length.
    EXPECT_TRUE(FillPlanner::sameTokenShape(tokens({"a1b", "a22b"})));
    EXPECT_FALSE(FillPlanner::sameTokenShape(tokens({"a1b", "a1c"})));
    EXPECT_FALSE(FillPlanner::sameTokenShape(tokens({"a1b", "a1b2"})));
    // With the flag set the values come back negated, because the hyphen belongs to the text run
    // and not to the digits.
    EXPECT_EQ(FillPlanner::tokenValues(1, true, tokens({"a1b", "a22b"})),
              (std::vector<Decimal>{D("-1"), D("-22")}));
    // One token too long for the decimal type, here 39 digits, empties the whole result and not
    // just its own entry.
    EXPECT_EQ(FillPlanner::tokenValues(1, false,
                                       tokens({"a1", "a123456789012345678901234567890123456789"})),
              std::nullopt);
}

// The largest unit that divides the seconds evenly is chosen: 7200 is 2 hours, 5400 is 1.5 hours
// and so becomes 90 minutes, and -90 stays in seconds. The step keeps the sign and the explanation
// drops it.
TEST(FillPlanner, TimeStepPlans) {
    struct Case {
        int64_t seconds;
        DateTimeFillUnit unit;
        int64_t step;
        const char* explanation;
    };
    const Case cases[] = {
        {7200, DateTimeFillUnit::hour, 2, "Every 2 hour(s)"},
        {-3600, DateTimeFillUnit::hour, -1, "Every 1 hour(s)"},
        {-120, DateTimeFillUnit::minute, -2, "Every 2 minute(s)"},
        {5400, DateTimeFillUnit::minute, 90, "Every 90 minute(s)"},
        {-90, DateTimeFillUnit::second, -90, "Every 90 second(s)"},
    };
    for (const Case& c : cases) {
        // The callback is where a caller would build its plan from the chosen unit and step. Here
        // it checks them, and the empty plan just satisfies the return type.
        FillPlanner::timeStepPlan(
            c.seconds, [&](DateTimeFillUnit unit, int64_t step, std::string explanation) {
                EXPECT_EQ(unit, c.unit) << c.seconds;
                EXPECT_EQ(step, c.step) << c.seconds;
                EXPECT_EQ(explanation, c.explanation);
                return FillLanePlan{};
            });
    }
}

}  // namespace
}  // namespace tavrin::csv
