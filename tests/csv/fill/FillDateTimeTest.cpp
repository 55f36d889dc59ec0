/*
 * Pins how a cell text is read as a date or time, which pattern it is given and how that pattern
 * writes it back. The path under test runs from FillParsedDateTime::parse to an instant, in
 * seconds from 2001-01-01 UTC, plus a zone, then through FillCalendar to components and through
 * FillTemplateRenderer to text again. The round trip ties these together: a text that no pattern
 * can reproduce is refused, so reading and rendering have to change together. Calendar arithmetic,
 * pattern compilation and the formatter cache are also tested on their own.
 */
#include "csv/fill/FillDateTime.h"

#include <gtest/gtest.h>

namespace tavrin::csv {
namespace {

using Kind = FillTemplateRenderer::Segment::Kind;

// One text for each of the 25 patterns, in pattern order.
const char* const kSamples[25] = {
    "2024-01-15T10:30:00+05:30",
    "2024-01-15T10:30-08:00",
    "2024-01-15T10:30:00",
    "2024-01-15T10:30",
    "2024-01-15 10:30:00",
    "2024-01-15 10:30",
    "01/15/2024 10:30",
    "1/15/2024 9:30",
    "01/15/2024 9:30 PM",
    "2024-01-15",
    "2024/01/15",
    "01/15/2024",
    "1/15/2024",
    "15/01/2024",
    "Jan 15, 2024",
    "January 15, 2024",
    "5-Jan-2024",
    "05-Jan-2024",
    "14:30:15",
    "9:30:15",
    "14:30",
    "9:30",
    "9:05 AM",
    "09:05 PM",
    "9:05:07 AM",
};

// Samples are paired with patterns by position, so a pattern added or moved in the table needs its
// sample at the same index. Comparing the template as well as the text proves that no earlier
// pattern claims the sample: "1/15/2024" has to get past MM/dd/yyyy, which would write
// "01/15/2024".
TEST(FillDateTime, EveryPatternReadsAndWritesBack) {
    const auto& patterns = fillDatePatterns();
    for (size_t i = 0; i < patterns.size(); ++i) {
        const auto parsed = FillParsedDateTime::parse(kSamples[i]);
        ASSERT_TRUE(parsed.has_value()) << kSamples[i];
        EXPECT_EQ(parsed->template_, patterns[i].pattern) << kSamples[i];
        EXPECT_EQ(parsed->hasDate, patterns[i].hasDate) << kSamples[i];
        EXPECT_EQ(parsed->hasTime, patterns[i].hasTime) << kSamples[i];
        // The instant must be split in the zone that was parsed. In the first sample 10:30 at
        // +05:30 is 05:00 UTC, so a UTC calendar would render the wrong hour.
        const FillCalendar calendar{parsed->zone};
        const FillTemplateRenderer renderer(parsed->template_, parsed->zone);
        EXPECT_EQ(renderer.render(calendar.components(parsed->date)), kSamples[i]);
    }
}

TEST(FillDateTime, FieldsOfAParsedDate) {
    const auto d = FillParsedDateTime::parse("2024-01-15").value();
    EXPECT_EQ(d.template_, "yyyy-MM-dd");
    // A text without an offset gets zone zero, so its date counts from midnight UTC.
    EXPECT_EQ(d.zone, FillTimeZone{0});
    EXPECT_TRUE(d.hasDate);
    EXPECT_FALSE(d.hasTime);
    EXPECT_EQ(d.dayOfMonth, 15);
    EXPECT_FALSE(d.isEndOfMonth);
    EXPECT_EQ(d.secondsOfDay, 0);
    // 23 years of 365 days, 5 leap days (2004 to 2020) and 14 days of January: 8395 + 5 + 14 =
    // 8414.
    EXPECT_EQ(d.date, (8414) * 86400);  // days from 2001-01-01
    // The end of the month depends on the year as well as the month: February 2024 ends on the
    // 29th, so the 28th does not count.
    EXPECT_TRUE(FillParsedDateTime::parse("2024-02-29")->isEndOfMonth);
    EXPECT_TRUE(FillParsedDateTime::parse("2023-04-30")->isEndOfMonth);
    EXPECT_FALSE(FillParsedDateTime::parse("2024-02-28")->isEndOfMonth);
    EXPECT_EQ(FillParsedDateTime::parse("14:30:15")->secondsOfDay, 14 * 3600 + 30 * 60 + 15);
    // A time alone is dated 2001-01-01.
    EXPECT_EQ(FillParsedDateTime::parse("10:00")->date, 10 * 3600);
    EXPECT_EQ(FillParsedDateTime::parse(" \t2024-01-15 ")->template_, "yyyy-MM-dd");
}

TEST(FillDateTime, PatternChoiceAndRefusals) {
    struct Case {
        const char* text;
        const char* pattern;  // nullptr: not a date
    };
    // "05/06/2024" fits both day orders and the order of the patterns decides; "13/06/2024" cannot
    // be month first, so it falls through to dd/MM/yyyy. Many refusals are readable dates whose
    // spelling no pattern would write.
    const Case cases[] = {
        {"05/06/2024", "MM/dd/yyyy"},  // US order first: 6 May
        {"13/06/2024", "dd/MM/yyyy"},
        {"1/5/2024", "M/d/yyyy"},
        {"10:00", "HH:mm"},
        {"9:05", "H:mm"},
        {"9:05 AM", "h:mm a"},
        {"2024-1-5", nullptr},                  // nothing writes it back
        {"9:05 am", nullptr},                   // written back as "AM"
        {"2024-01-15T10:30:00+0530", nullptr},  // written back as "+05:30"
        {"2024-02-30", nullptr},
        {"2023-02-29", nullptr},
        {"24:00", nullptr},
        {"12", nullptr},
        {"2024", nullptr},
        {"0000-01-01", nullptr},  // year 0
        {"10000-01-01", nullptr},
        {"2024-01-15 10:30:00 extra text beyond 40 chars", nullptr},
        {"jan 15, 2024", nullptr},
        {"2024\u201001\u201015", nullptr},  // hyphen U+2010
        {"\uFF12\uFF10\uFF12\uFF14-01-15", nullptr},
        {"Monday", nullptr},
        {"", nullptr},
        // The cheap gates: length 3…40, a number, a separator or letter.
        {"1:", nullptr},
        {"20240115", nullptr},
        {"Jan-Feb", nullptr},
        {"2024-01-15                               x", nullptr},
    };
    for (const Case& c : cases) {
        const auto d = FillParsedDateTime::parse(c.text);
        if (!c.pattern) {
            EXPECT_FALSE(d.has_value()) << c.text;
            continue;
        }
        ASSERT_TRUE(d.has_value()) << c.text;
        EXPECT_EQ(d->template_, c.pattern) << c.text;
    }
    // The template names only the field order, so the instants are split again to prove which
    // number became the month. Neither text has an offset, so the default UTC calendar fits both.
    const auto us = FillParsedDateTime::parse("05/06/2024").value();
    EXPECT_EQ(FillCalendar{}.components(us.date).month, 5);
    const auto eu = FillParsedDateTime::parse("13/06/2024").value();
    EXPECT_EQ(FillCalendar{}.components(eu.date).month, 6);
    EXPECT_EQ(FillCalendar{}.components(eu.date).day, 13);
}

TEST(FillDateTime, OffsetsAndZones) {
    const auto plus = FillParsedDateTime::parse("2024-01-15T10:30:00+05:30").value();
    EXPECT_EQ(plus.zone, FillTimeZone{5 * 3600 + 30 * 60});
    EXPECT_EQ(plus.secondsOfDay, 10 * 3600 + 30 * 60);
    // "Z" and a numeric offset share one pattern. The same clock time at +05:30 comes 19800
    // seconds earlier than in UTC, which is the difference checked below.
    const auto utc = FillParsedDateTime::parse("2024-01-15T10:30:00Z").value();
    EXPECT_EQ(utc.zone, FillTimeZone{0});
    EXPECT_EQ(utc.template_, "yyyy-MM-dd'T'HH:mm:ssZZZZZ");
    EXPECT_EQ(utc.date - plus.date, 5 * 3600 + 30 * 60);
    // 23:30 at -03:30 is already 03:00 UTC on the 16th.
    const auto minus = FillParsedDateTime::parse("2024-01-15T23:30-03:30").value();
    EXPECT_EQ(minus.zone, FillTimeZone{-(3 * 3600 + 30 * 60)});
    EXPECT_EQ(minus.dayOfMonth, 15);  // the day the text shows, not the UTC day
    EXPECT_FALSE(FillParsedDateTime::parse("2024-01-15T10:30:00+15:00").has_value());

    struct Case {
        const char* text;
        std::optional<int32_t> offset;
    };
    // explicitZone looks at the end of the text and does not need a date before it, but it does
    // need something: "+05:30" alone gives none. It also takes "-0330" without a colon, which
    // parse refuses in a full text. "2024-01-15" ends in "-01-15", close to the shape of an
    // offset, and must not be taken for one.
    const Case cases[] = {
        {"...Z", 0},
        {"x+05:30", 19800},
        {"x-0330", -12600},
        {"+05:30", std::nullopt},
        {"x+14:00", 50400},
        {"x+15:00", std::nullopt},
        {"x+05:60", std::nullopt},
        {"abc", std::nullopt},
        {"x+5:30", std::nullopt},
        {"2024-01-15", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto zone = FillParsedDateTime::explicitZone(c.text);
        EXPECT_EQ(zone.has_value(), c.offset.has_value()) << c.text;
        // Presence was compared above; both are tested again so that neither empty optional is
        // dereferenced.
        if (zone && c.offset) {
            EXPECT_EQ(zone->secondsFromGMT, *c.offset) << c.text;
        }
    }
}

TEST(FillDateTime, PatternCompilation) {
    // Letters become field segments by run length, and the text between them becomes literals. The
    // quotes around T are dropped; they only keep it from being read as a pattern letter.
    const FillTemplateRenderer r("yyyy-MM-dd'T'HH:mm", {});
    const std::vector<FillTemplateRenderer::Segment> expected = {
        {Kind::year4, ""},     {Kind::literal, "-"}, {Kind::month2, ""},
        {Kind::literal, "-"},  {Kind::day2, ""},     {Kind::literal, "T"},
        {Kind::hour24Pad, ""}, {Kind::literal, ":"}, {Kind::minute2, ""},
    };
    EXPECT_EQ(r.segments, expected);
    // The tail ''x' compiles to three literals: an empty quoted run, the bare x, and a last quote
    // that opens a run with nothing in it. A doubled quote therefore does not write an apostrophe
    // here.
    const FillTemplateRenderer names("MMMM d, yyyy h:mm a ZZZZZ''x'", {});
    const std::vector<FillTemplateRenderer::Segment> namesExpected = {
        {Kind::monthFull, ""}, {Kind::literal, " "}, {Kind::day1, ""},     {Kind::literal, ", "},
        {Kind::year4, ""},     {Kind::literal, " "}, {Kind::hour12, ""},   {Kind::literal, ":"},
        {Kind::minute2, ""},   {Kind::literal, " "}, {Kind::amPM, ""},     {Kind::literal, " "},
        {Kind::isoOffset, ""}, {Kind::literal, ""},  {Kind::literal, "x"}, {Kind::literal, ""},
    };
    EXPECT_EQ(names.segments, namesExpected);
    // A run of five Ms falls back to the month number instead of a month name.
    EXPECT_EQ(FillTemplateRenderer("M MMMMM", {}).segments[2].kind, Kind::month1);

    // Hour 0 shows the difference between the clocks: h and hh write 12, while H writes 0 and HH
    // writes 00.
    FillDateComponents c{2024, 3, 5, 0, 7, 9};
    EXPECT_EQ(FillTemplateRenderer("h:mm:ss a|hh|H|HH|MMM|MMMM|d|dd|yyyy", {}).render(c),
              "12:07:09 AM|12|0|00|Mar|March|5|05|2024");
    // The offset comes from the zone given to the renderer, not from the components. Zero is
    // written as "Z", not as "+00:00".
    EXPECT_EQ(FillTemplateRenderer("ZZZZZ", {-(3 * 3600 + 30 * 60)}).render(c), "-03:30");
    EXPECT_EQ(FillTemplateRenderer("ZZZZZ", {0}).render(c), "Z");
    // Years are padded to four digits, and a year that is not set renders as zero.
    EXPECT_EQ(FillTemplateRenderer("yyyy", {}).render({999}), "0999");
    EXPECT_EQ(FillTemplateRenderer("yyyy", {}).render({}), "0000");
    EXPECT_EQ(FillTemplateRenderer("", {}).render(c), "");
    EXPECT_EQ(FillTemplateRenderer("h a", {}).render({2024, 1, 1, 13}), "1 PM");
}

TEST(FillDateTime, FormatterCacheIsShared) {
    const auto a = fillDateFormatter("yyyy-MM-dd", {3600});
    const auto b = fillDateFormatter("yyyy-MM-dd", {3600});
    const auto c = fillDateFormatter("yyyy-MM-dd", {0});
    EXPECT_EQ(a.get(), b.get());
    EXPECT_NE(a.get(), c.get());
    // A text without an offset is read in the formatter's zone.
    EXPECT_EQ(*c->date("2024-01-15") - *a->date("2024-01-15"), 3600);
    // The whole text must be used up; a matching start is not enough.
    EXPECT_FALSE(a->date("2024-01-15x").has_value());
}

TEST(FillDateTime, CalendarArithmetic) {
    const FillCalendar utc{};
    EXPECT_EQ(utc.date({2001, 1, 1}), 0);
    // Instants before 2001 are negative and must be rounded down to their day: -1 is the last
    // second of 2000-12-31, not a time on 2001-01-01.
    EXPECT_EQ(utc.date({2000, 12, 31, 23, 59, 59}), -1);
    EXPECT_EQ(utc.components(-1), (FillDateComponents{2000, 12, 31, 23, 59, 59}));
    // date does not roll over into the next month or year, and a missing year gives none as well.
    EXPECT_EQ(utc.date({2024, 2, 30}), std::nullopt);
    EXPECT_EQ(utc.date({2024, 13, 1}), std::nullopt);
    EXPECT_EQ(utc.date({std::nullopt, 1, 1}), std::nullopt);
    const FillCalendar east{{19800}};
    EXPECT_EQ(east.date({2001, 1, 1, 5, 30, 0}), 0);
    // The first instant is 0001-01-01 00:00 UTC, 730,485 days before 2001, and the last falls in
    // year 9954. Both signs and both zones must survive the trip to components and back.
    for (int64_t instant :
         {int64_t{-63'113'904'000}, int64_t{-1}, int64_t{0}, int64_t{251'000'000'000}}) {
        EXPECT_EQ(utc.date(utc.components(instant)), instant);
        EXPECT_EQ(east.date(east.components(instant)), instant);
    }
    EXPECT_EQ(utc.components(utc.date({1, 1, 1}).value()).year, 1);
    EXPECT_EQ(utc.components(utc.date({9999, 12, 31, 23, 59, 59}).value()).year, 9999);
    EXPECT_EQ(FillCalendar::daysInMonth(2024, 2), 29);
    EXPECT_EQ(FillCalendar::daysInMonth(1900, 2), 28);
    EXPECT_EQ(FillCalendar::daysInMonth(2000, 2), 29);
    EXPECT_EQ(FillCalendar::daysInMonth(2023, 4), 30);
    // A month outside 1 to 12 gives 28 here instead of failing; refusing such a month is left to
    // date.
    EXPECT_EQ(FillCalendar::daysInMonth(2023, 13), 28);
    const auto d = FillParsedDateTime::parse("2024-02-29").value();
    // The wanted day is cut to the length of the month before comparing: 31 becomes 29 in February
    // 2024 and matches, while 28 needs no cut and differs from 29.
    EXPECT_TRUE(d.matchesClampedDay({2024, 2}, utc, 31));
    EXPECT_FALSE(d.matchesClampedDay({2024, 2}, utc, 28));
}

}  // namespace
}  // namespace tavrin::csv
