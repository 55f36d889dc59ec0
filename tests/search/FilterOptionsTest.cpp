/*
 * Pins down the stored JSON form of the filter options and the logic derived from them. Options
 * are written with toJson and read back through fromJsonText, which fills in defaults for optional
 * keys but refuses wrong types and out-of-range values. The other tests build options in memory
 * and check how joiners are resolved, how exclusion is moved into the rows, what counts as equal,
 * and how a row is labelled. Stored times count from a reference date, while in memory they are
 * Unix seconds, so the two differ by a fixed offset.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "FilterTestSupport.h"
#include "platform/Clock.h"

namespace tavrin::search {
namespace {

using namespace filtertest;
using nlohmann::json;

// Decodes text that is expected to be valid. A failure is reported together with the decoder's
// message, and the test then goes on with default options instead of reading a missing value.
FilterOptions decode(const std::string& text) {
    auto decoded = FilterOptions::fromJsonText(text);
    EXPECT_TRUE(decoded.has_value()) << text << ": " << (decoded ? "" : decoded.error());
    return decoded.value_or(FilterOptions{});
}

// Compares the dumped text as a whole, so key order is part of the format, and renaming or moving
// a key breaks this test. Unset optional parts, such as the upper time bound, are left out, while
// false flags and the empty joiner list are written.
TEST(FilterOptionsTest, EncodesExplicitKeysInOrder) {
    FilterOptions options;
    FilterCondition row = text("ERROR", false, true, true);
    row.severity = LogSeverityRange{LogSeverity::warn, LogSeverity::fatal};
    LogTimeWindow window;
    // The offset is taken off when writing and added again when reading, so the JSON holds just
    // 100.5.
    window.from = platform::kReferenceDateOffset + 100.5;
    window.toCoversWholeSecond = true;
    FilterCondition timeRow;
    timeRow.timeWindow = window;
    options.conditions = {row, timeRow};
    options.combinator = FilterCombinator::and_;
    options.severityGate = LogSeverityRange{LogSeverity::error, LogSeverity::fatal};
    options.logContext = isoContext();
    EXPECT_EQ(
        options.toJson().dump(),
        R"({"conditions":[{"query":"ERROR","caseSensitive":false,"wholeWord":true,"regex":false,"negate":true,)"
        R"("severity":{"minimum":5,"maximum":7}},{"query":"","caseSensitive":false,"wholeWord":false,"regex":false,)"
        R"("negate":false,"timeWindow":{"from":100.5,"toCoversWholeSecond":true}}],"combinator":"and","joiners":[],)"
        R"("exclude":false,"severityGate":{"minimum":6,"maximum":7},"recordScopedSignals":true})");
    const FilterOptions back = decode(options.toJson().dump());
    // Holds although the log context was lost, because equality ignores it. The joiner list also
    // stays empty: the key is present, so it is not filled from the combinator.
    EXPECT_EQ(back, options);
    EXPECT_FALSE(back.logContext);  // never stored
    EXPECT_DOUBLE_EQ(*back.conditions[1].timeWindow->from, platform::kReferenceDateOffset + 100.5);
    EXPECT_FALSE(back.conditions[1].timeWindow->to);
}

// Only the conditions, and in each row the query and its two first flags, have to be present. The
// rest gets defaults: rows joined by "or", record-scoped signals on, regex and negate off.
TEST(FilterOptionsTest, DecodesDefaultsForMissingKeys) {
    const FilterOptions empty = decode(R"({"conditions":[]})");
    EXPECT_EQ(empty, FilterOptions::empty());
    EXPECT_TRUE(empty.recordScopedSignals);
    EXPECT_EQ(empty.combinator, FilterCombinator::or_);

    const std::string row = R"({"query":"a","caseSensitive":true,"wholeWord":false})";
    const FilterOptions three =
        decode(R"({"conditions":[)" + row + "," + row + "," + row + R"(],"combinator":"and"})");
    // Without a joiner key the combinator is repeated once per gap between rows: three rows give
    // two entries.
    EXPECT_EQ(three.joiners, (std::vector{FilterCombinator::and_, FilterCombinator::and_}));
    EXPECT_FALSE(three.conditions[0].regex);
    EXPECT_FALSE(three.conditions[0].negate);
    const FilterOptions noCombinator = decode(R"({"conditions":[)" + row + "," + row + "]}");
    EXPECT_EQ(noCombinator.joiners, std::vector{FilterCombinator::or_});
    // A present joiner array is used as read, whatever its length.
    const FilterOptions shortJoiners =
        decode(R"({"conditions":[)" + row + "," + row + "," + row + R"(],"joiners":["and"]})");
    // Three rows have two gaps, but the single entry is kept as read. The missing one is not added
    // at decoding time.
    EXPECT_EQ(shortJoiners.joiners, std::vector{FilterCombinator::and_});
    // Keys other than the known ones are ignored; a time window with only "from".
    const FilterOptions extra = decode(
        R"({"conditions":[{"query":"","caseSensitive":true,"wholeWord":false,"timeWindow":{"from":0}}],"future":1})");
    // A stored 0 is the reference date itself, which in memory equals the offset.
    EXPECT_DOUBLE_EQ(*extra.conditions[0].timeWindow->from, platform::kReferenceDateOffset);
    EXPECT_FALSE(extra.conditions[0].timeWindow->toCoversWholeSecond);
}

TEST(FilterOptionsTest, RejectsBadInput) {
    const std::string row = R"({"query":"a","caseSensitive":true,"wholeWord":false})";
    // Covers broken JSON, a wrong top-level type, missing required keys, wrong value types,
    // unknown joiner names and severities outside the range. Nothing is converted: "false" and 0
    // are no booleans, and 1.5 is no severity. A severity range needs both ends, and 7 is the
    // highest value, so 8 is refused.
    const std::vector<std::string> bad = {
        "",
        "[]",
        "{",
        R"({})",
        R"({"conditions":{}})",
        R"({"conditions":[{"query":"a","caseSensitive":true}]})",
        R"({"conditions":[{"query":1,"caseSensitive":true,"wholeWord":false}]})",
        R"({"conditions":[{"query":"a","caseSensitive":"yes","wholeWord":false}]})",
        R"({"conditions":[{"query":"a","caseSensitive":true,"wholeWord":false,"regex":1}]})",
        R"({"conditions":[],"combinator":"xor"})",
        R"({"conditions":[],"combinator":1})",
        R"({"conditions":[],"joiners":["and","nand"]})",
        R"({"conditions":[],"joiners":"and"})",
        R"({"conditions":[],"exclude":"false"})",
        R"({"conditions":[],"severityGate":{"minimum":1}})",
        R"({"conditions":[],"severityGate":{"minimum":1,"maximum":8}})",
        R"({"conditions":[],"severityGate":{"minimum":-1,"maximum":3}})",
        R"({"conditions":[],"severityGate":{"minimum":1.5,"maximum":3}})",
        R"({"conditions":[],"recordScopedSignals":0})",
        R"({"conditions":[{"query":"","caseSensitive":true,"wholeWord":false,"timeWindow":{"from":"2024"}}]})",
        R"({"conditions":[{"query":"","caseSensitive":true,"wholeWord":false,"timeWindow":[]}]})",
    };
    for (const auto& text : bad)
        EXPECT_FALSE(FilterOptions::fromJsonText(text).has_value()) << text;
}

// Asks for the one joiner that links the rows, or nothing if the gaps differ. A single row has no
// gap, so its joiner entry is ignored and the combinator is the answer.
TEST(FilterOptionsTest, UniformJoinerAndEffectiveJoiners) {
    FilterOptions one = joined({text("a")}, FilterCombinator::and_);
    one.joiners = {FilterCombinator::or_};
    EXPECT_EQ(one.uniformJoiner(), FilterCombinator::and_);
    FilterOptions mixed = joined({text("a"), text("b"), text("c")}, FilterCombinator::and_);
    mixed.joiners = {FilterCombinator::and_, FilterCombinator::or_};
    EXPECT_EQ(mixed.uniformJoiner(), std::nullopt);
    // The joiner array wins over the combinator; missing entries fall back.
    FilterOptions two = joined({text("a"), text("b")}, FilterCombinator::and_);
    two.joiners = {FilterCombinator::or_};
    EXPECT_EQ(two.uniformJoiner(), FilterCombinator::or_);
    FilterOptions shortArray = joined({text("a"), text("b"), text("c")}, FilterCombinator::or_);
    shortArray.joiners = {FilterCombinator::or_};
    // The second gap has no entry and takes the combinator, which gives "or" twice. Once the
    // combinator changes to "and", the gaps read "or", "and" and are no longer uniform.
    EXPECT_EQ(shortArray.uniformJoiner(), FilterCombinator::or_);
    shortArray.combinator = FilterCombinator::and_;
    EXPECT_EQ(shortArray.uniformJoiner(), std::nullopt);
}

// Excluding "A and B" equals keeping "not A or not B", so each row is negated and the joiner
// flips. The severity gate is not part of the excluded expression and must come through unchanged,
// as must the signal scope.
TEST(FilterOptionsTest, NormalizedPushesExclusionIntoRows) {
    FilterOptions options = joined({text("A"), text("B")}, FilterCombinator::and_);
    options.exclude = true;
    options.severityGate = LogSeverityRange{LogSeverity::warn, LogSeverity::fatal};
    options.recordScopedSignals = false;
    const FilterOptions n = options.normalized();
    EXPECT_FALSE(n.exclude);
    EXPECT_TRUE(n.conditions[0].negate);
    EXPECT_TRUE(n.conditions[1].negate);
    EXPECT_EQ(n.combinator, FilterCombinator::or_);
    EXPECT_EQ(n.joiners, std::vector{FilterCombinator::or_});
    EXPECT_EQ(n.severityGate, options.severityGate);
    EXPECT_FALSE(n.recordScopedSignals);

    FilterOptions mixed = joined({text("A"), text("B"), text("C")}, FilterCombinator::and_);
    mixed.joiners = {FilterCombinator::and_, FilterCombinator::or_};
    mixed.exclude = true;
    // Mixed joiners stay as they are, with exclude still set. Negating "A and B or C" gives "(not
    // A or not B) and not C", and a flat row list has no brackets for that. Flipped row by row it
    // would keep a line with C but without A, which should be excluded.
    EXPECT_EQ(mixed.normalized(), mixed);

    FilterOptions none;
    none.exclude = true;
    // Without rows there is nothing to negate, so the flag is simply dropped.
    EXPECT_FALSE(none.normalized().exclude);
}

TEST(FilterOptionsTest, DerivedPropertiesAndEquality) {
    EXPECT_FALSE(joined({text("a"), text("b")}, FilterCombinator::or_).hasSignalConditions());
    FilterCondition anyTime;
    anyTime.timeWindow = LogTimeWindow{};
    // A time window without bounds still makes the row a signal row. What counts is that the
    // window is set.
    EXPECT_TRUE(joined({text("a"), anyTime}, FilterCombinator::or_).hasSignalConditions());
    // Negation on an empty row has no effect, so it is not reported as active.
    EXPECT_FALSE(joined({text("", true, false, true)}, FilterCombinator::or_).hasActiveNegation());
    EXPECT_TRUE(joined({text("a", true, false, true)}, FilterCombinator::or_).hasActiveNegation());

    FilterOptions a = joined({text("a")}, FilterCombinator::or_);
    FilterOptions b = a;
    b.logContext = isoContext();
    // The log context takes no part in the comparison, whereas the signal scope below does.
    EXPECT_EQ(a, b);
    b.recordScopedSignals = false;
    EXPECT_NE(a, b);
}

TEST(FilterOptionsTest, Labels) {
    // A range that reaches the highest severity reads "and above"; with a lower end both names are
    // given.
    EXPECT_EQ(severityRow(LogSeverity::warn, LogSeverity::fatal).label(std::nullopt),
              "Severity Warn and above");
    EXPECT_EQ(severityRow(LogSeverity::trace, LogSeverity::warn).label(std::nullopt),
              "Severity Trace to Warn");
    FilterCondition until;
    until.timeWindow = LogTimeWindow{std::nullopt, 1709820309.0, true};  // 2024-03-07 14:05:09 UTC
    EXPECT_EQ(until.label(std::string("UTC")), "Time until 2024-03-07 14:05:09");
    // One hour before the upper bound is 13:05:09 UTC. The label is written in the given zone, so
    // at one hour ahead the bounds read 14:05:09 and 15:05:09.
    until.timeWindow->from = 1709820309.0 - 3600;
    EXPECT_EQ(until.label(std::string("GMT+01:00")),
              "Time 2024-03-07 14:05:09 to 2024-03-07 15:05:09");
    until.timeWindow = LogTimeWindow{};
    EXPECT_EQ(until.label(std::nullopt), "Time any time");
    EXPECT_EQ(text("needle").label(std::nullopt), "needle");
}

}  // namespace
}  // namespace tavrin::search
