/*
 * Covers what happens after a target is parsed: turning bytes and percentages into a position in
 * the log, formatting numbers for messages, and turning typed times into instants. The plans
 * depend on how many lines are indexed so far: a target beyond them goes to the last indexed line,
 * the frontier, with a message. Empty logs give no plan. The time tests show that typed times are
 * read, and instants written, in a given time zone.
 */
#include <gtest/gtest.h>
#include <unicode/timezone.h>

#include <memory>
#include <string>

#include "LogSourceFixture.h"
#include "lognav/GoToTargets.h"

namespace tavrin::lognav {
namespace {

using testing::LogSourceFixture;

// ICU hands ownership of the new zone to the caller. An unknown id yields a GMT-like zone and not
// null, so a misspelt id would not fail here.
std::unique_ptr<icu::TimeZone> zone(const char* id) {
    return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone(id));
}

TEST(GoToTargetsTest, CharacterStartStepsBackOverContinuationBytes) {
    LogSourceFixture fixture;
    // "a" then é (2 bytes), € (3 bytes), 😀 (4 bytes), "z".
    auto source = fixture.source("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z");
    const auto& pieces = source.pieceSnapshot;
    struct Case {
        uint64_t offset, expected;
    };
    // The characters start at 0, 1, 3, 6 and 10, so 7, 8 and 9 step back to 6. Offset 11 is the
    // length of the text and stays as it is.
    const Case cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3},   {5, 3},
                          {6, 6}, {7, 6}, {8, 6}, {9, 6}, {10, 10}, {11, 11}};
    for (const auto& c : cases)
        EXPECT_EQ(characterStart(c.offset, pieces), c.expected) << "offset " << c.offset;
}

TEST(GoToTargetsTest, ByteTargets) {
    LogSourceFixture fixture;
    const std::string text = "first\nsecond \xE2\x82\xAC\nthird\n";  // 26 bytes
    auto complete = fixture.source(text);
    struct Case {
        std::string name;
        uint64_t byte;
        std::optional<int64_t> indexedLines;
        ByteTargetPlan expected;
    };
    const Case cases[] = {
        {"start", 0, {}, {{}, 0, 0, {}}},
        {"inside a character", 15, {}, {{}, 13, 1, {}}},
        {"line start", 17, {}, {{}, 17, 2, {}}},
        {"at the length",
         23,
         {},
         {{"Byte 23 is past the end — jumped to the last byte"}, 22, 2, {}}},
        {"far past the end",
         12345,
         {},
         {{"Byte 12,345 is past the end — jumped to the last byte"}, 22, 2, {}}},
        {"beyond the indexed lines",
         18,
         2,
         {{"Byte 18 is beyond the indexed region — jumped to the frontier"}, 18, {}, 1}},
        {"inside the indexed lines", 3, 2, {{}, 3, 0, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = fixture.source(text, c.indexedLines);
        auto plan = planByteTarget(c.byte, source.pieceSnapshot, source.snapshot);
        // Stops the test before an empty plan is dereferenced below.
        ASSERT_TRUE(plan.has_value());
        EXPECT_EQ(plan->messages, c.expected.messages);
        EXPECT_EQ(plan->offset, c.expected.offset);
        EXPECT_EQ(plan->line, c.expected.line);
        EXPECT_EQ(plan->frontierLine, c.expected.frontierLine);
    }
    auto empty = fixture.source("");
    EXPECT_EQ(planByteTarget(0, empty.pieceSnapshot, empty.snapshot), std::nullopt);
}

TEST(GoToTargetsTest, PercentTargets) {
    LogSourceFixture fixture;
    std::string text;
    for (int i = 0; i < 10; ++i) text += "line " + std::to_string(i) + " ....\n";  // 10 lines of 12
    struct Case {
        double percent;
        std::optional<int64_t> indexedLines;
        int64_t line;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {0, {}, 0, {}},
        {100, {}, 9, {}},  // the last byte is on the last line
        {50, {}, 5, {}},
        {4.99, {}, 0, {}},  // byte 5.988 rounds to 6
        {9.99, {}, 1, {}},  // byte 11.988 rounds to 12, the start of line 1
        {90, 4, 3, "90% is beyond the indexed region — jumped to the frontier"},
        {12.5, 4, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.percent));
        auto source = fixture.source(text, c.indexedLines);
        auto plan = planPercentTarget(c.percent, source.pieceSnapshot, source.snapshot);
        ASSERT_TRUE(plan.has_value());
        EXPECT_EQ(plan->line, c.line);
        EXPECT_EQ(plan->message, c.message);
    }
    auto empty = fixture.source("");
    EXPECT_EQ(planPercentTarget(50, empty.pieceSnapshot, empty.snapshot), std::nullopt);
}

TEST(GoToTargetsTest, UserNumbers) {
    EXPECT_EQ(formatUserNumber(75), "75");
    EXPECT_EQ(formatUserNumber(12.5), "12.5");
    EXPECT_EQ(formatUserNumber(33.33333), "33.333");
    EXPECT_EQ(formatUserNumber(1234567), "1,234,567");
    // The largest 64-bit value fits neither a signed integer nor, exactly, a double.
    EXPECT_EQ(formatGroupedUnsigned(18446744073709551615ull), "18,446,744,073,709,551,615");
}

TEST(GoToTargetsTest, TypedTimesAreReadInTheLogsZone) {
    using TT = GoToTarget::TimeTarget;
    auto newYork = zone("America/New_York");
    auto utc = zone("UTC");
    // 2031-09-04 12:34:00 in New York (EDT, UTC-4) is 16:34:00Z.
    const LogInstant at1634Z = 1946306040;
    EXPECT_EQ(instantOfTimeTarget(TT{2031, 9, 4, 12, 34, 0}, *newYork, std::nullopt), at1634Z);
    EXPECT_EQ(instantOfTimeTarget(TT{2031, 9, 4, 16, 34, 0}, *utc, std::nullopt), at1634Z);
    // A time of day takes the reference's day in the log's zone: 2031-09-05
    // 02:00Z is still 2031-09-04 in New York, and 12:34 lies before it.
    const LogInstant reference = 1946340000;  // 2031-09-05T02:00:00Z
    EXPECT_EQ(instantOfTimeTarget(TT{{}, {}, {}, 12, 34, 0}, *newYork, reference), at1634Z);
    // In UTC the reference already falls on September 5, so 12:34 that day is 20 hours after 16:34
    // on the 4th.
    EXPECT_EQ(instantOfTimeTarget(TT{{}, {}, {}, 12, 34, 0}, *utc, reference), at1634Z + 20 * 3600);
    // Without a date or a reference there is no day to place the time on.
    EXPECT_EQ(instantOfTimeTarget(TT{{}, {}, {}, 12, 34, 0}, *utc, std::nullopt), std::nullopt);
}

TEST(GoToTargetsTest, LogTimeFormatterAndItsCache) {
    auto newYork = zone("America/New_York");
    auto utc = zone("UTC");
    LogTimeFormatterCache cache;
    auto first = cache.formatter(*newYork);
    EXPECT_EQ(first->format(1946306040), "2031-09-04 12:34:00");
    // This zone is a separate object, so the hit must come from comparing zones and not addresses.
    EXPECT_EQ(cache.formatter(*zone("America/New_York")), first);
    auto second = cache.formatter(*utc);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->format(1946306040), "2031-09-04 16:34:00");
    EXPECT_NE(cache.formatter(*newYork), first);  // the first was forgotten
}

}  // namespace
}  // namespace tavrin::lognav
