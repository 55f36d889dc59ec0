/*
 * Checks the functions that turn dialog input into log navigation settings and the texts shown
 * beside them: timestamp formats, zones, overrides, incident spans and windows, and marker
 * options. The timestamp tests start from detected(), alter a copy where needed and build a zone
 * list, whose indexes then stand for the choice made in the dialog. Larger sets of input are
 * tables run in a loop that names the failing case.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lognav/LogNavChoices.h"

namespace tavrin::lognav {
namespace {

using W = IncidentNotes::Window;

// Year 2025 and month 11 give the override test known values to keep or drop. Zone and detected
// offset are left as constructed, so tests that need them set them on a copy.
LogTimestampSettings detected(LogTimestampFormat format) {
    LogTimestampSettings s;
    s.format = format;
    s.syslogYear = 2025;
    s.syslogReferenceMonth = 11;
    return s;
}

TEST(LogNavChoicesTest, FormatTitlesAndInformativeText) {
    EXPECT_EQ(logTimestampFormatTitle(LogTimestampFormat::syslog), "syslog (Sep  4 12:34:56)");
    EXPECT_EQ(logTimestampFormatTitle(LogTimestampFormat::ymdSlash),
              "Year/month/day (2026/09/04 12:34:56, nginx error, Go)");
    // A format added to the list without a title fails here, even though only two titles are
    // pinned word for word.
    for (auto format : kAllLogTimestampFormats)
        EXPECT_FALSE(logTimestampFormatTitle(format).empty());
    EXPECT_EQ(timestampFormatInformative(detected(LogTimestampFormat::iso8601)),
              "Detected: ISO 8601 (2026-09-04 12:34:56). Choose a format to override detection, "
              "or Auto-detect to return to it.");
    EXPECT_EQ(timestampFormatInformative(std::nullopt),
              "No timestamp format was recognized in the first lines. Choose the one this log "
              "uses.");
}

TEST(LogNavChoicesTest, ZoneEntriesAndPreselection) {
    auto plain = detected(LogTimestampFormat::iso8601);
    auto entries = timestampZoneEntries(plain, "Europe/Paris");
    // An ASSERT, because the checks below index entries 0 and 9 and would read past the end of a
    // shorter list.
    ASSERT_EQ(entries.size(), 10u);
    EXPECT_EQ(entries[0].title,
              "Zone for typed times and lines without one: this computer (Europe/Paris)");
    EXPECT_EQ(entries[0].identifier, std::nullopt);
    EXPECT_EQ(entries[9], (TimestampZoneEntry{"Australia/Sydney", "Australia/Sydney"}));

    // A detected offset changes the meaning of entry 0 from the computer's zone to the log's own.
    // "GMT+0100" matches no identifier in the list, so the selection falls back to index 0.
    auto withOffset = plain;
    withOffset.detectedZoneOffsetSeconds = 3600;
    withOffset.timeZoneIdentifier = "GMT+0100";  // not a listed zone
    auto own = timestampZoneEntries(withOffset, "Europe/Paris");
    EXPECT_EQ(own[0].title, "Zone for typed times and lines without one: the log's own (detected)");
    EXPECT_EQ(selectedTimestampZoneEntry(own, withOffset), 0);

    auto tokyo = plain;
    tokyo.timeZoneIdentifier = "Asia/Tokyo";
    EXPECT_EQ(selectedTimestampZoneEntry(entries, tokyo), 7);
    EXPECT_EQ(selectedTimestampZoneEntry(entries, std::nullopt), 0);
}

TEST(LogNavChoicesTest, OverrideFromTheDialog) {
    const auto syslog = detected(LogTimestampFormat::syslog);
    auto withOffset = detected(LogTimestampFormat::iso8601);
    withOffset.detectedZoneOffsetSeconds = -18000;
    // "UTC" plays the computer's zone and becomes entry 1, which is why zone index 1 below expects
    // "UTC" and index 2 "America/New_York".
    const auto entries = timestampZoneEntries(syslog, "UTC");
    struct Case {
        std::string name;
        std::optional<LogTimestampSettings> current;
        LogTimestampFormat format;
        int zone;
        std::string year;
        int64_t expectedYear;
        std::optional<int64_t> expectedMonth;
        std::optional<std::string> expectedZone;
        std::optional<int64_t> expectedOffset;
    };
    // The month survives only while the year is unchanged: 2023 over 2025 clears month 11, but "
    // 2025 " is the same year after trimming and keeps it. "20x3" does not parse and acts like an
    // empty field. Zone index 99 is clamped to the last entry, 9. Entry 0 leaves the identifier
    // unset, so the detected offset of -18000 still stands.
    const Case cases[] = {
        {"typed year drops the reference month",
         syslog,
         LogTimestampFormat::syslog,
         0,
         "2023",
         2023,
         {},
         {},
         {}},
        {"empty field keeps year and month",
         syslog,
         LogTimestampFormat::syslog,
         0,
         "",
         2025,
         11,
         {},
         {}},
        {"same year typed keeps the month",
         syslog,
         LogTimestampFormat::syslog,
         1,
         " 2025 ",
         2025,
         11,
         "UTC",
         {}},
        {"spaces around the year",
         syslog,
         LogTimestampFormat::syslog,
         0,
         " 2023 ",
         2023,
         {},
         {},
         {}},
        {"unreadable year keeps the current one",
         syslog,
         LogTimestampFormat::syslog,
         0,
         "20x3",
         2025,
         11,
         {},
         {}},
        {"no settings: this year",
         std::nullopt,
         LogTimestampFormat::iso8601,
         2,
         "",
         2031,
         {},
         "America/New_York",
         {}},
        {"zone index is clamped",
         syslog,
         LogTimestampFormat::iso8601,
         99,
         "",
         2025,
         11,
         "Australia/Sydney",
         {}},
        {"detected offset stays",
         withOffset,
         LogTimestampFormat::iso8601,
         0,
         "",
         2025,
         11,
         {},
         -18000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The current year is passed in as 2031, so the case without settings does not depend on
        // the clock.
        auto s = timestampOverride(c.current, c.format, entries, c.zone, c.year, 2031);
        EXPECT_EQ(s.format, c.format);
        EXPECT_EQ(s.syslogYear, c.expectedYear);
        EXPECT_EQ(s.syslogReferenceMonth, c.expectedMonth);
        EXPECT_EQ(s.timeZoneIdentifier, c.expectedZone);
        EXPECT_EQ(s.detectedZoneOffsetSeconds, c.expectedOffset);
    }
}

TEST(LogNavChoicesTest, IncidentSpans) {
    struct Case {
        std::string text;
        std::optional<int64_t> value;
    };
    // Accepted values run from 0 to 100,000,000 inclusive, with a sign and outer spaces allowed.
    // "-0" passes because its value is zero. The twenty-digit number does not fit in int64_t and
    // must be refused, not wrapped into range.
    const Case cases[] = {{" 7 ", 7},
                          {"+7", 7},
                          {"-0", 0},
                          {"0", 0},
                          {"100000000", 100'000'000},
                          {"100000001", {}},
                          {"-1", {}},
                          {"7.5", {}},
                          {"1e3", {}},
                          {"", {}},
                          {"\t", {}},
                          {"99999999999999999999", {}}};
    for (const auto& c : cases) EXPECT_EQ(parseIncidentSpan(c.text), c.value) << c.text;
}

TEST(LogNavChoicesTest, IncidentLineWindowsAndTexts) {
    // Lines are zero-based and windows include both ends: 99 - 50 = 49 and 99 + 50 = 149.
    const std::vector<int64_t> caret{99};
    EXPECT_EQ(incidentLineWindows(caret, 50, 50, 1000), (std::vector<W>{{49, 149}}));
    const std::vector<int64_t> two{9, 29};
    EXPECT_EQ(incidentLineWindows(two, 15, 15, 1000), (std::vector<W>{{0, 44}}));
    // Windows that merely touch merge too: 4 and 5 become one, while 8 stays apart because 6 and 7
    // lie between.
    const std::vector<int64_t> adjacent{4, 5, 8};
    EXPECT_EQ(incidentLineWindows(adjacent, 0, 0, 10), (std::vector<W>{{4, 5}, {8, 8}}));
    const std::vector<int64_t> pastEnd{3, 12};
    EXPECT_EQ(incidentLineWindows(pastEnd, 1000, 1000, 10), (std::vector<W>{{0, 9}}));

    EXPECT_EQ(incidentWindowInformative(1, false),
              "Around the caret line (bookmark lines to extract around several events at once).");
    EXPECT_EQ(incidentWindowInformative(1, true),
              "Around 1 bookmarked event; overlapping windows merge.");
    EXPECT_EQ(incidentWindowInformative(1204, true),
              "Around 1,204 bookmarked events; overlapping windows merge.");
}

TEST(LogNavChoicesTest, MarkerOptions) {
    struct Case {
        Marker marker;
        std::string text;
    };
    // The first flag adds "Aa", the second ".*", and neither gives "literal". "(" does not compile
    // as a regular expression, so the text announces the literal fallback and still keeps "Aa".
    const Case cases[] = {
        {{"error", true, false, 0}, "Aa"},
        {{"error", false, false, 0}, "literal"},
        {{"err.r", false, true, 0}, ".*"},
        {{"err.r", true, true, 0}, ".* Aa"},
        {{"(", false, true, 0}, "invalid regex \u2192 literal"},
        {{"(", true, true, 0}, "invalid regex \u2192 literal Aa"},
    };
    for (const auto& c : cases) EXPECT_EQ(markerOptionsText(c.marker), c.text) << c.marker.pattern;
}

}  // namespace
}  // namespace tavrin::lognav
