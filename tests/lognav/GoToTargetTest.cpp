/*
 * Pins down how typed "go to" text becomes a line, percentage, byte offset, record, time offset or
 * time, or else a failure with a kind and a message. One table runs through parse(), which trims
 * and ignores case before it tries the forms. Further tests cover parseTime(), which takes only
 * times and offsets and does neither, and the dialog text for failures that carry no message.
 * Results are compared whole, so the wording of messages is part of the contract.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "lognav/GoToTarget.h"

namespace tavrin::lognav {
namespace {

using T = GoToTarget;
using Failure = GoToTarget::ParseFailure;
using FK = GoToTarget::ParseFailure::Kind;

// The three date fields stay empty, which is how a bare time of day differs from a dated one.
T::TimeTarget timeOfDay(int64_t h, int64_t m, int64_t s) {
    return {std::nullopt, std::nullopt, std::nullopt, h, m, s};
}
// The defaults mirror the parser: a date typed without a time means midnight.
T::TimeTarget dateTime(int64_t y, int64_t mo, int64_t d, int64_t h = 0, int64_t m = 0,
                       int64_t s = 0) {
    return {y, mo, d, h, m, s};
}

const std::string kPercent = "Percent must be a number from 0 to 100: 50%";
// One text serves for missing digits, a sign, a trailing letter and overflow: 18446744073709551615
// is the largest 64-bit value and still parses, one more gives this message.
const std::string kByte = "Byte offset needs a whole number: b1234";
const std::string kRecord = "Record needs a whole number from 1: r1234";
const std::string kLine = "Line numbers start at 1";
// Used when nothing but blanks follows the sign.
const std::string kNumberAndUnit = "Offset needs a number and a unit: +5m, -30s, +2h, +1d";
// The unit is judged before the number, so "+5" fails here because its last character is no unit.
const std::string kUnit = "Offset unit must be s, m, h or d: +5m, -30s, +2h, +1d";
// Reached once the unit is valid but the rest is not plain digits with at most one point: a lone
// point, an exponent and a second sign all end here.
const std::string kPlain = "Offset needs a plain number before the unit: +5m, +1.5h";

std::string describe(const T::Result& r) {
    // get_if gives null when the result holds no failure, and only then is the target read below.
    if (auto* f = std::get_if<Failure>(&r))
        return "failure " + std::to_string(static_cast<int>(f->kind)) + " '" + f->message + "'";
    const auto& t = std::get<T>(r);
    return "target kind " + std::to_string(static_cast<int>(t.kind)) + " line " +
           std::to_string(t.line) + " value " + std::to_string(t.percent) + " byte " +
           std::to_string(t.byte);
}

// Some inputs fit more than one form, so the order of attempts matters. A closing percent sign
// wins over everything: "+5%" is 5 percent and not an offset, and "b50%" is a bad percentage and
// not a bad byte offset. A leading b or r likewise settles the form, so a bad number after it is
// reported as such and does not fall through to the time pattern.
TEST(GoToTargetTest, EveryFormAndFailure) {
    struct Case {
        std::string typed;
        // Offsets are expected in seconds, with fractions allowed: "+1.5h" is 1.5 * 3600 = 5400
        // and "+.5m" is 0.5 * 60 = 30.
        T::Result expected;
    };
    // For times, a well-formed text with a bad value gets a range message, while a text of the
    // wrong shape is not recognized. The hour is checked before the minute, so "25:61" complains
    // about the hour. The day limit follows the month and the Gregorian leap rule: 1900 divides by
    // 100 but not by 400 and has 28 days in February, while 2000 and year 0 have 29. The gap
    // between date and time may be missing altogether.
    const Case cases[] = {
        // Lines: plain digit strings only.
        {"42", T::makeLine(42)},
        {"12", T::makeLine(12)},
        {"1234", T::makeLine(1234)},
        {"0", Failure{FK::targetInvalid, kLine}},
        {"00", Failure{FK::targetInvalid, kLine}},
        {"000", Failure{FK::targetInvalid, kLine}},
        // Too long for a line number: falls through to the time pattern.
        {"99999999999999999999", Failure{FK::notRecognized, ""}},
        // Percent comes first.
        {"50%", T::makePercent(50)},
        {"50 %", T::makePercent(50)},
        {"12.5%", T::makePercent(12.5)},
        {"100%", T::makePercent(100)},
        {"0%", T::makePercent(0)},
        {"+5%", T::makePercent(5)},
        {"%", Failure{FK::targetInvalid, kPercent}},
        {"-5%", Failure{FK::targetInvalid, kPercent}},
        {"100.5%", Failure{FK::targetInvalid, kPercent}},
        {"nan%", Failure{FK::targetInvalid, kPercent}},
        {"b50%", Failure{FK::targetInvalid, kPercent}},
        // Bytes, with trimming and lower case.
        {"b1234", T::makeByte(1234)},
        {"B 1234", T::makeByte(1234)},
        {"  B12\t", T::makeByte(12)},
        {"b0", T::makeByte(0)},
        {"b18446744073709551615", T::makeByte(18446744073709551615ull)},
        {"b18446744073709551616", Failure{FK::targetInvalid, kByte}},
        {"b", Failure{FK::targetInvalid, kByte}},
        {"b-3", Failure{FK::targetInvalid, kByte}},
        {"b12x", Failure{FK::targetInvalid, kByte}},
        // Records.
        {"r1234", T::makeRecord(1234)},
        {"R12", T::makeRecord(12)},
        {"r", Failure{FK::targetInvalid, kRecord}},
        {"r0", Failure{FK::targetInvalid, kRecord}},
        {"r-3", Failure{FK::targetInvalid, kRecord}},
        {"r99999999999999999999", Failure{FK::targetInvalid, kRecord}},
        // Offsets.
        {"+5m", T::makeTimeOffset(300)},
        {"-30s", T::makeTimeOffset(-30)},
        {"+1.5h", T::makeTimeOffset(5400)},
        {"+1d", T::makeTimeOffset(86400)},
        {"+ 2 d", T::makeTimeOffset(172800)},
        {"+.5m", T::makeTimeOffset(30)},
        {"+", Failure{FK::offsetInvalid, kNumberAndUnit}},
        {"-  ", Failure{FK::offsetInvalid, kNumberAndUnit}},
        {"+5", Failure{FK::offsetInvalid, kUnit}},
        {"+5x", Failure{FK::offsetInvalid, kUnit}},
        {"+m", Failure{FK::offsetInvalid, kPlain}},
        {"+.m", Failure{FK::offsetInvalid, kPlain}},
        {"+1.2.3m", Failure{FK::offsetInvalid, kPlain}},
        {"+1e3s", Failure{FK::offsetInvalid, kPlain}},
        {"+-1s", Failure{FK::offsetInvalid, kPlain}},
        // Times of day and dates.
        {"12:34", T::makeTime(timeOfDay(12, 34, 0))},
        {"12:34:56", T::makeTime(timeOfDay(12, 34, 56))},
        {"0:00", T::makeTime(timeOfDay(0, 0, 0))},
        {"2031-09-04", T::makeTime(dateTime(2031, 9, 4))},
        {"2031-09-04 12:34", T::makeTime(dateTime(2031, 9, 4, 12, 34))},
        {"2031-09-04T12:34:56", T::makeTime(dateTime(2031, 9, 4, 12, 34, 56))},
        {"  2031-09-04T12:34  ", T::makeTime(dateTime(2031, 9, 4, 12, 34))},
        {"2031-09-0412:34", T::makeTime(dateTime(2031, 9, 4, 12, 34))},
        {"2031-9-4 7:05", T::makeTime(dateTime(2031, 9, 4, 7, 5))},
        {"24:00", Failure{FK::timeOutOfRange, "Hour must be 0 to 23"}},
        {"25:61", Failure{FK::timeOutOfRange, "Hour must be 0 to 23"}},
        {"12:60", Failure{FK::timeOutOfRange, "Minute must be 0 to 59"}},
        {"12:00:60", Failure{FK::timeOutOfRange, "Second must be 0 to 59"}},
        {"2031-13-01", Failure{FK::timeOutOfRange, "Month must be 1 to 12"}},
        {"2031-00-01", Failure{FK::timeOutOfRange, "Month must be 1 to 12"}},
        {"2031-04-31 12:00", Failure{FK::timeOutOfRange, "Day must be 1 to 30 for that month"}},
        {"2031-01-00", Failure{FK::timeOutOfRange, "Day must be 1 to 31 for that month"}},
        {"2031-02-29", Failure{FK::timeOutOfRange, "Day must be 1 to 28 for that month"}},
        {"1900-02-29", Failure{FK::timeOutOfRange, "Day must be 1 to 28 for that month"}},
        {"2024-02-29", T::makeTime(dateTime(2024, 2, 29))},
        {"2000-02-29", T::makeTime(dateTime(2000, 2, 29))},
        {"0000-02-29", T::makeTime(dateTime(0, 2, 29))},
        // Not recognised.
        {"hello", Failure{FK::notRecognized, ""}},
        {"31-09-04", Failure{FK::notRecognized, ""}},
        {"12:34:56:78", Failure{FK::notRecognized, ""}},
        {"12h", Failure{FK::notRecognized, ""}},
        // Empty after trimming (line breaks are not trimmed).
        {"", Failure{FK::empty, ""}},
        {" \t\u00a0\u2003", Failure{FK::empty, ""}},
        {"\n", Failure{FK::notRecognized, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("typed '" + c.typed + "'");
        auto result = T::parse(c.typed);
        // The text from describe() is built only when the comparison fails.
        EXPECT_EQ(result, c.expected) << describe(result);
    }
}

TEST(GoToTargetTest, ParseTimeIsTheFilterPanelsEntry) {
    // No trimming, no lower case, never `empty`.
    EXPECT_EQ(T::parseTime(""), T::Result(Failure{FK::notRecognized, ""}));
    // One trailing blank is enough to fail here, whereas parse() would trim it away.
    EXPECT_EQ(T::parseTime("12:34 "), T::Result(Failure{FK::notRecognized, ""}));
    EXPECT_EQ(T::parseTime("HELLO"), T::Result(Failure{FK::notRecognized, ""}));
    EXPECT_EQ(T::parseTime("2031-09-04T12:34"),
              T::Result(T::makeTime(dateTime(2031, 9, 4, 12, 34))));
    // Offsets go through this entry too, with the same messages as in parse().
    EXPECT_EQ(T::parseTime("-30s"), T::Result(T::makeTimeOffset(-30)));
    EXPECT_EQ(T::parseTime("+5"), T::Result(Failure{FK::offsetInvalid, kUnit}));
    EXPECT_EQ(T::parseTime("12:99"),
              T::Result(Failure{FK::timeOutOfRange, "Minute must be 0 to 59"}));
    // Digits of other scripts match the pattern but are no whole number.
    EXPECT_EQ(T::parseTime("\u0661\u0662:\u0663\u0664"), T::Result(Failure{FK::notRecognized, ""}));
}

TEST(GoToTargetTest, DialogWordsForFailuresWithoutText) {
    // These two kinds arrive with an empty message, so the wording is chosen by kind.
    EXPECT_EQ(goToFailureMessage(Failure{FK::empty, ""}),
              "Type a line, a percentage, a byte offset, a record or a time");
    EXPECT_EQ(goToFailureMessage(Failure{FK::notRecognized, ""}),
              "Not a line, percentage, byte offset, record or time: try 42, 50%, b1234, r1234, "
              "12:34:56, 2026-09-04 12:34 or +5m");
    // A failure that has its own text must pass through unchanged.
    EXPECT_EQ(goToFailureMessage(Failure{FK::targetInvalid, kLine}), kLine);
}

}  // namespace
}  // namespace tavrin::lognav
