/*
 * Checks the series generators, each of which turns a 64-bit index into a text, or into none when
 * there is no value. Index 0 is the seed, negative indexes run backwards, and a value is worked
 * out from the index alone, never from the one before. Date generators are built through
 * FillLanePlan::dateTime, the others directly from a start, a step and a format or list. Much of
 * the data sits at the limits: 64-bit overflow, the 38-digit decimal range, years 1 and 9999, and
 * short months.
 */
#include "csv/fill/FillGenerators.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "csv/fill/FillTestDecimal.h"

namespace tavrin::csv {
namespace {

using filltest::D;

// Takes only the layout of a number (fraction digits, width, sign, percent, exponent) from a
// sample text; start and step are passed to the generator separately. The sample must read as a
// number, because value() throws on an empty result.
FillNumberFormat formatOf(const char* seed) {
    return FillParsedNumber::parse(seed).value().format;
}

// Builds the series through the plan, so the choice of generator for the unit is tested too.
// Without an anchorDay, month steps aim at the seed's own day, or at the last day of the month if
// endOfMonth is set.
std::shared_ptr<const FillGenerator> dates(const char* seed, DateTimeFillUnit unit, int64_t step,
                                           bool endOfMonth = false,
                                           std::optional<int64_t> anchorDay = std::nullopt) {
    const auto anchor = FillParsedDateTime::parse(seed);
    EXPECT_TRUE(anchor.has_value()) << seed;
    return FillLanePlan::dateTime(*anchor, unit, step, endOfMonth, anchorDay, "", 1).generator;
}

using Values = std::vector<std::pair<int64_t, std::optional<std::string>>>;

void expectValues(const FillGenerator& g, const Values& values, const std::string& what = "") {
    for (const auto& [index, text] : values)
        EXPECT_EQ(g.value(index), text) << what << " at " << index;
}

TEST(FillGenerators, RepeatPattern) {
    // Negative indexes must wrap upwards, while % in C++ keeps the sign: -1 % 3 is -1, but the
    // item wanted is number 2, "c". Both 64-bit limits land on item 1, since INT64_MAX leaves 1
    // and INT64_MIN leaves -2, which wraps to 1.
    const RepeatPatternGenerator g({"a", "b", "c"});
    expectValues(
        g,
        {{0, "a"}, {2, "c"}, {3, "a"}, {-1, "c"}, {-3, "a"}, {INT64_MIN, "b"}, {INT64_MAX, "b"}});
    // An empty pattern has no length to wrap by, so it gives none.
    EXPECT_EQ(RepeatPatternGenerator({}).value(0), std::nullopt);
}

TEST(FillGenerators, LinearSeries) {
    // With one fraction digit, 1 and 0.5 are held as the integers 10 and 5. Index 3 is then 10 +
    // 15 = 25, written "2.5", and index -4 is 10 - 20 = -10, written "-1.0".
    const LinearDecimalGenerator halves(D("1"), D("0.5"), formatOf("1.0"));
    ASSERT_TRUE(halves.scaled.has_value());
    EXPECT_EQ(*halves.scaled, (LinearDecimalGenerator::Scaled{10, 5, 1}));
    expectValues(halves, {{0, "1.0"}, {1, "1.5"}, {2, "2.0"}, {3, "2.5"}, {-4, "-1.0"}});
    // The width counts digits without the sign: 7 - 8 is written "-001".
    expectValues(LinearDecimalGenerator(D("7"), D("1"), formatOf("007")),
                 {{1, "008"}, {2, "009"}, {3, "010"}, {-8, "-001"}});
    // The percent sign is only layout, so a step of 1 goes from 3% to 4%. Zero keeps the explicit
    // plus, and below zero the minus takes its place.
    expectValues(LinearDecimalGenerator(D("3"), D("1"), formatOf("+3%")),
                 {{1, "+4%"}, {-3, "+0%"}, {-4, "-1%"}});

    // 0.1 is not an integer at zero fraction digits: decimal arithmetic.
    const LinearDecimalGenerator tenths(D("0.1"), D("0.1"), formatOf("1"));
    EXPECT_FALSE(tenths.scaled.has_value());
    expectValues(tenths, {{1, "0.2"}, {2, "0.3"}, {-1, "0"}});

    // Scientific seeds always take the decimal path.
    const LinearDecimalGenerator sci(D("2500"), D("1000"), formatOf("2.5E+03"));
    EXPECT_FALSE(sci.scaled.has_value());
    expectValues(sci, {{1, "3.5E+03"}, {10, "12.5E+03"}, {-3, "-0.5E+03"}});

    // Near the 64-bit limit the fast path falls back instead of wrapping.
    const LinearDecimalGenerator big(D("2305843009213693950"), D("1000000000000000000"),
                                     formatOf("1"));
    ASSERT_TRUE(big.scaled.has_value());
    expectValues(
        big,
        {{1, "3305843009213693950"}, {10, "12305843009213693950"}, {-10, "-7694156990786306050"}});
    // The product here is about 9.2 × 10^36, 37 digits, so the decimal path can still hold it
    // exactly.
    EXPECT_EQ(big.value(INT64_MAX), big.decimalValue(INT64_MAX));
    EXPECT_TRUE(big.value(INT64_MAX).has_value());
    // Past 2^61 - 1 there is no fast path at all.
    EXPECT_FALSE(
        LinearDecimalGenerator(D("2305843009213693951"), D("1"), formatOf("1")).scaled.has_value());
    // Beyond 38 digits the decimal path gives none.
    const LinearDecimalGenerator huge(D("1"), D("1e37"), formatOf("1"));
    EXPECT_EQ(huge.value(9), "90000000000000000000000000000000000001");
    EXPECT_EQ(huge.value(10), std::nullopt);
    EXPECT_EQ(huge.value(INT64_MAX), std::nullopt);
}

// The fast path must write exactly what the decimal path writes.
TEST(FillGenerators, LinearFastPathMatchesDecimalPath) {
    // The fixed seed repeats the engine's numbers on each run, so a failure can be reproduced. The
    // standard does not fix how uniform_int_distribution maps them, so another standard library
    // may draw other cases.
    std::mt19937_64 rng(7);
    auto pick = [&](int64_t lo, int64_t hi) {
        return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
    };
    int fast = 0;
    for (int round = 0; round < 3000; ++round) {
        const int64_t k = pick(0, 12);
        FillNumberFormat format;
        format.minFractionDigits = k;
        format.minIntegerWidth = pick(1, 6);
        format.explicitPlus = pick(0, 1) == 1;
        format.isPercent = pick(0, 3) == 0;
        // Picking a power of two first spreads the cases over small and large numbers alike. The
        // limit of 2^60 keeps start and step inside the range of the fast path, which the
        // assertion on scaled relies on.
        const int64_t magnitude = int64_t{1} << pick(0, 60);
        // An integer times 10^-k has at most k fraction digits, so it is a whole number again at
        // the k digits of the format. This is the other condition for the fast path.
        const Decimal scale = fillDecimalPower(D("10"), -k).value();
        const Decimal start = Decimal::multiply(Decimal(pick(-magnitude, magnitude)), scale).value;
        const Decimal step =
            Decimal::multiply(Decimal(pick(-magnitude / 7, magnitude / 7)), scale).value;
        const LinearDecimalGenerator g(start, step, format);
        ASSERT_TRUE(g.scaled.has_value());
        // Small indexes mostly stay in 64 bits, while the largest force the fallback unless the
        // step is zero or tiny, so both paths and the switch between them are covered.
        const int64_t indexes[] = {0,
                                   1,
                                   -1,
                                   pick(-1000, 1000),
                                   pick(-1'000'000'000, 1'000'000'000),
                                   pick(INT64_MIN / 2, INT64_MAX / 2),
                                   INT64_MAX,
                                   INT64_MIN};
        for (int64_t i : indexes) {
            int64_t product = 0, sum = 0;
            // Repeats the overflow test outside the generator to count the cases that fit in 64
            // bits. The sum is tried only when the product fits.
            fast += !__builtin_mul_overflow(g.scaled->step, i, &product) &&
                    !__builtin_add_overflow(g.scaled->start, product, &sum);
            ASSERT_EQ(g.value(i), g.decimalValue(i))
                << start.toString() << " + " << step.toString() << " x " << i << " k=" << k;
        }
    }
    // Without this count the test could pass with hardly any case on the fast path, comparing the
    // decimal path with itself. There are 3000 × 8 = 24,000 comparisons in all.
    EXPECT_GT(fast, 10000);  // most cases really took the fast path
}

TEST(FillGenerators, GrowthSeries) {
    // The value is start × factor^index, so a negative index divides: 3 / 2 = 1.5 and 3 / 4 =
    // 0.75.
    const GrowthDecimalGenerator doubling(D("3"), D("2"), formatOf("3"));
    expectValues(doubling, {{1, "6"}, {2, "12"}, {3, "24"}, {-1, "1.5"}, {-2, "0.75"}});
    // A zero start stays zero in both directions and keeps its two fraction digits.
    expectValues(GrowthDecimalGenerator(D("0"), D("2"), formatOf("0.00")),
                 {{0, "0.00"}, {5, "0.00"}, {-5, "0.00"}});
    // With factor 0 the seed itself still stands at index 0, everything after it is 0, and going
    // back would divide by zero, so it gives none.
    expectValues(GrowthDecimalGenerator(D("5"), D("0"), formatOf("5")),
                 {{0, "5"}, {1, "0"}, {-1, std::nullopt}});
    // Values grow digit by digit until the exact result needs a 39th digit.
    const GrowthDecimalGenerator tenPercent(D("1"), D("1.1"), formatOf("1"));
    EXPECT_EQ(tenPercent.value(2), "1.21");
    EXPECT_EQ(tenPercent.value(36), "30.912680532870672635673352936887453361");
    for (int64_t i = 37; i < 45; ++i) EXPECT_EQ(tenPercent.value(i), std::nullopt) << i;
    EXPECT_EQ(doubling.value(INT64_MAX), std::nullopt);
}

TEST(FillGenerators, MonthQuarterAndYearKeepTheAnchorDay) {
    struct Case {
        const char* seed;
        DateTimeFillUnit unit;
        int64_t step;
        bool endOfMonth;
        Values values;
    };
    // Each value is counted from the anchor, not from its neighbour, so January 31 shrinks to
    // February 29 and is back at 31 in March. Stepping from the shortened date would stay at 29.
    // For the seed 2024-02-29 the endOfMonth flag decides whether March gives the 31st or the
    // 29th. Results outside years 1 to 9999 are none: from 0001-06-01, five months back is January
    // of year 1 and six would be year 0.
    const Case cases[] = {
        {"Jan 31, 2024",
         DateTimeFillUnit::month,
         1,
         false,
         {{1, "Feb 29, 2024"},
          {2, "Mar 31, 2024"},
          {3, "Apr 30, 2024"},
          {4, "May 31, 2024"},
          {-2, "Nov 30, 2023"}}},
        {"2024-02-29",
         DateTimeFillUnit::month,
         1,
         true,
         {{1, "2024-03-31"}, {2, "2024-04-30"}, {-1, "2024-01-31"}}},
        {"2024-02-29", DateTimeFillUnit::month, 1, false, {{1, "2024-03-29"}, {12, "2025-02-28"}}},
        {"2024-02-29",
         DateTimeFillUnit::year,
         1,
         false,
         {{1, "2025-02-28"}, {4, "2028-02-29"}, {-4, "2020-02-29"}}},
        {"2024-01-15",
         DateTimeFillUnit::quarter,
         1,
         false,
         {{1, "2024-04-15"}, {2, "2024-07-15"}, {-1, "2023-10-15"}}},
        {"2024-01-15 10:30", DateTimeFillUnit::month, -1, false, {{1, "2023-12-15 10:30"}}},
        {"9999-06-01", DateTimeFillUnit::year, 1, false, {{1, std::nullopt}, {-1, "9998-06-01"}}},
        {"0001-06-01", DateTimeFillUnit::year, 1, false, {{-1, std::nullopt}, {1, "0002-06-01"}}},
        {"0001-06-01", DateTimeFillUnit::month, 1, false, {{-5, "0001-01-01"}, {-6, std::nullopt}}},
    };
    for (const Case& c : cases) {
        const auto g = dates(c.seed, c.unit, c.step, c.endOfMonth);
        expectValues(*g, c.values, c.seed);
        // The limits must give none without wrapping into a valid year. For the case with step -1,
        // INT64_MIN × -1 does not even fit in 64 bits.
        EXPECT_EQ(g->value(INT64_MAX), std::nullopt) << c.seed;
        EXPECT_EQ(g->value(INT64_MIN), std::nullopt) << c.seed;
    }
    // The anchor day comes from the plan, not only from the first seed.
    expectValues(*dates("2024-02-29", DateTimeFillUnit::month, 1, false, 31),
                 {{1, "2024-03-31"}, {2, "2024-04-30"}});
}

TEST(FillGenerators, DaysWeeksAndTimes) {
    struct Case {
        const char* seed;
        DateTimeFillUnit unit;
        int64_t step;
        Values values;
    };
    // Index and step are multiplied, so a step of 2 weeks moves 14 days at index 1. Seeds with a
    // date stop at years 1 and 9999, while a time alone wraps around midnight: 23:00 plus 2 hours
    // is 01:00. In the last case INT64_MAX seconds leave 55,807 after whole days, which is
    // 15:30:07, and the pattern shows no seconds.
    const Case cases[] = {
        {"2024-02-28",
         DateTimeFillUnit::day,
         1,
         {{1, "2024-02-29"}, {2, "2024-03-01"}, {-59, "2023-12-31"}}},
        {"2024-01-15T10:30:00+05:30", DateTimeFillUnit::day, 1, {{1, "2024-01-16T10:30:00+05:30"}}},
        {"2024-01-15T10:30Z", DateTimeFillUnit::week, 2, {{1, "2024-01-29T10:30Z"}}},
        {"9999-12-31", DateTimeFillUnit::day, 1, {{1, std::nullopt}, {-1, "9999-12-30"}}},
        {"0001-01-01", DateTimeFillUnit::day, 1, {{-1, std::nullopt}}},
        {"2024-01-15 23:00",
         DateTimeFillUnit::hour,
         2,
         {{1, "2024-01-16 01:00"}, {-12, "2024-01-14 23:00"}}},
        {"9999-12-31 23:00", DateTimeFillUnit::hour, 1, {{1, std::nullopt}}},
        {"23:00", DateTimeFillUnit::hour, 2, {{1, "01:00"}, {12, "23:00"}, {-1, "21:00"}}},
        {"9:59", DateTimeFillUnit::minute, 1, {{1, "10:00"}}},
        {"23:59", DateTimeFillUnit::minute, 1, {{1, "00:00"}, {-1440, "23:59"}}},
        {"11:59:59 PM", DateTimeFillUnit::second, 1, {{1, "12:00:00 AM"}}},
        {"11:59:30 AM", DateTimeFillUnit::second, 30, {{1, "12:00:00 PM"}, {-2, "11:58:30 AM"}}},
        {"12:00 AM", DateTimeFillUnit::hour, -1, {{1, "11:00 PM"}}},
        // Times wrap even for the largest steps.
        {"00:00", DateTimeFillUnit::second, INT64_MAX, {{1, "15:30"}}},
    };
    for (const Case& c : cases) expectValues(*dates(c.seed, c.unit, c.step), c.values, c.seed);
}

TEST(FillGenerators, BusinessDays) {
    struct Case {
        const char* seed;
        int64_t step;
        Values values;
    };
    // Five business days make a calendar week, so index 5 from Friday 2024-01-05 is Friday
    // 2024-01-12. A weekend seed gives none even at index 0. Noon on 2000-12-29 is 2.5 days before
    // 2001: rounding down gives day -3, the Friday, while truncation would give Saturday. 01:00 on
    // Monday at +05:30 is still Sunday in UTC, so the weekday must come from local time. In the
    // far cases the factor 7/5 from business to calendar days exceeds 64 bits.
    const Case cases[] = {
        {"2024-01-05", 1, {{1, "2024-01-08"}, {-5, "2023-12-29"}, {5, "2024-01-12"}}},
        {"2024-01-08", -1, {{1, "2024-01-05"}, {-1, "2024-01-09"}}},
        {"2024-01-06", 1, {{0, std::nullopt}, {1, std::nullopt}}},  // Saturday
        {"2024-01-07 10:00", 1, {{1, std::nullopt}}},               // Sunday
        // Before 2001 with a time of day: floor, not truncation.
        {"2000-12-29 12:00",
         1,
         {{0, "2000-12-29 12:00"}, {1, "2001-01-01 12:00"}, {-1, "2000-12-28 12:00"}}},
        // The calendar day the seed shows in its own offset counts.
        {"2024-01-08T01:00:00+05:30",
         1,
         {{0, "2024-01-08T01:00:00+05:30"},
          {1, "2024-01-09T01:00:00+05:30"},
          {-1, "2024-01-05T01:00:00+05:30"}}},
        {"2024-01-05T23:00-05:00", 1, {{1, "2024-01-08T23:00-05:00"}}},
        {"9999-12-31", 1, {{1, std::nullopt}}},
        // Far indexes whose business-day count fits but whose calendar day does not.
        {"2024-01-05",
         1,
         {{INT64_MAX - 10'000'000, std::nullopt}, {INT64_MIN + 10'000'000, std::nullopt}}},
    };
    for (const Case& c : cases)
        expectValues(*dates(c.seed, DateTimeFillUnit::weekday, c.step), c.values, c.seed);
}

TEST(FillGenerators, CustomLists) {
    const FillList days = FillList::builtIn()[0];
    // The list is a ring in both directions: from Friday at 5, index -6 gives -1, which wraps to
    // 6, Saturday. A negative stride walks the same ring backwards.
    expectValues(CustomListGenerator(days, 5, 1, FillListCasing::canonical),
                 {{0, "Friday"}, {1, "Saturday"}, {2, "Sunday"}, {-6, "Saturday"}});
    expectValues(CustomListGenerator(days, 5, -1, FillListCasing::canonical),
                 {{1, "Thursday"}, {5, "Sunday"}, {6, "Saturday"}});
    expectValues(CustomListGenerator(days, 1, 1, FillListCasing::uppercase), {{0, "MONDAY"}});
    expectValues(CustomListGenerator(days, 1, 1, FillListCasing::lowercase), {{0, "monday"}});
    // Casing has to work beyond ASCII and may change the number of letters, as one sharp s becomes
    // SS.
    const FillList german{"user.0", {"stra\u00DFe", "\u00C9t\u00E9"}};
    expectValues(CustomListGenerator(german, 0, 1, FillListCasing::uppercase),
                 {{0, "STRASSE"}, {1, "\u00C9T\u00C9"}});
    expectValues(CustomListGenerator(german, 0, 1, FillListCasing::lowercase),
                 {{1, "\u00E9t\u00E9"}});
    // startIndex + stride × index that overflows gives none.
    expectValues(CustomListGenerator(days, 1, INT64_MAX, FillListCasing::canonical),
                 {{1, std::nullopt}, {-1, "Monday"}});
    EXPECT_EQ(CustomListGenerator({"empty", {}}, 0, 1, FillListCasing::canonical).value(0),
              std::nullopt);
}

TEST(FillGenerators, TextWithNumber) {
    // The runs are joined again with the one at the given position replaced by the number. Its
    // value comes from start and step, not from the text of the run.
    expectValues(TextNumberGenerator({{"Item ", false}, {"9", true}}, 1, D("9"), D("1"), 1, false),
                 {{0, "Item 9"}, {1, "Item 10"}, {-10, "Item -1"}});
    // The width is a minimum: 7 + 993 = 1000 is written with four digits.
    expectValues(TextNumberGenerator({{"ID-", false}, {"007", true}}, 1, D("7"), D("1"), 3, false),
                 {{1, "ID-008"}, {993, "ID-1000"}});
    // Unsigned: a value below zero leaves the "-" before it in place.
    expectValues(TextNumberGenerator({{"t-", false}, {"1", true}}, 1, D("1"), D("-1"), 1, false),
                 {{1, "t-0"}, {2, "t--1"}});
    // Signed: the number's own sign replaces the "-".
    expectValues(TextNumberGenerator({{"t-", false}, {"5", true}}, 1, D("-5"), D("1"), 1, true),
                 {{0, "t-5"}, {1, "t-4"}, {5, "t0"}, {6, "t1"}});
    // Zero padding applies to whole values only: 1.5 stays as it is, while 2 becomes "002".
    expectValues(TextNumberGenerator({{"v", false}, {"1", true}, {"b", false}}, 1, D("1"), D("0.5"),
                                     3, false),
                 {{1, "v1.5b"}, {-3, "v-0.5b"}, {2, "v002b"}});
    expectValues(TextNumberGenerator({{"a", false}, {"1", true}}, 1, D("1"), D("1e37"), 1, false),
                 {{INT64_MAX, std::nullopt}});
}

// Any index in any order gives the same text as asking in sequence: the
// generators keep no position.
TEST(FillGenerators, AnyIndexInAnyOrder) {
    const FillList months = FillList::builtIn()[2];
    // The list mixes scaled, scientific, growth, calendar, wrapping and text series, since a
    // remembered position could hide in any of them. A new generator belongs here too.
    const std::vector<std::shared_ptr<const FillGenerator>> generators = {
        std::make_shared<RepeatPatternGenerator>(std::vector<std::string>{"x", "y"}),
        std::make_shared<LinearDecimalGenerator>(D("0.25"), D("0.25"), formatOf("0.25")),
        std::make_shared<LinearDecimalGenerator>(D("1e3"), D("5e2"), formatOf("1e3")),
        std::make_shared<GrowthDecimalGenerator>(D("1"), D("3"), formatOf("1")),
        dates("2024-01-31", DateTimeFillUnit::month, 1, true),
        dates("2024-01-05 09:00", DateTimeFillUnit::weekday, 1),
        dates("10:15", DateTimeFillUnit::minute, 45),
        std::make_shared<CustomListGenerator>(months, 11, 1, FillListCasing::canonical),
        std::make_shared<TextNumberGenerator>(
            std::vector<FillTextNumberTokens::Run>{{"r", false}, {"01", true}}, 1, D("1"), D("1"),
            2, false),
    };
    std::vector<int64_t> order;
    for (int64_t i = -50; i <= 50; ++i) order.push_back(i);
    std::vector<int64_t> shuffled = order;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
    for (const auto& g : generators) {
        std::map<int64_t, std::optional<std::string>> sequential;
        // The ascending pass records the texts, and the shuffled pass asks the same objects again,
        // so state left by an earlier call would show. None is recorded and compared like a value.
        for (int64_t i : order) sequential[i] = g->value(i);
        for (int64_t i : shuffled) EXPECT_EQ(g->value(i), sequential[i]) << i;
        // Index 0 must have a value, so a generator that always gives none cannot pass.
        EXPECT_TRUE(g->value(0).has_value());
        // Far indexes answer at once (constant time), with a value or none.
        (void)g->value(INT64_MAX);
        (void)g->value(INT64_MIN);
        (void)g->value(1'000'000'000'000'000);
    }
}

}  // namespace
}  // namespace tavrin::csv
