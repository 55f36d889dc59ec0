/*
 * Checks how a timestamp at the start of a log line becomes an instant, and how the format of a
 * whole log is found from sample lines. The scan tests pin the first step, text to fields, for
 * valid, malformed and cut-off stamps. The settings tests take the next step, turning those fields
 * into seconds since 1970 with a time zone and, for syslog, a year that the stamp lacks. The
 * detection tests run the scanner's formats against sets of lines and check which one wins. The
 * zone tests change ICU's process-wide default zone, so they share a fixture that puts it back.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <unicode/timezone.h>

#include <string>
#include <vector>

#include "lognav/LogTimestampDetection.h"
#include "lognav/LogTimestampFormat.h"
#include "lognav/LogTimestampSettings.h"
#include "platform/Clock.h"

namespace tavrin::lognav {
namespace {

using F = LogTimestampFormat;

// Expected calendar fields of one stamp. An absent zone means that the stamp named none, which
// differs from 0, an explicit UTC; later conversion depends on telling them apart.
struct Expect {
    int64_t year, month, day, hour, minute, second, nanosecond;
    std::optional<int64_t> zone;
};

// Sets the calendar fields and the zone only. Epoch stamps are checked separately, through
// epochSeconds.
LogTimestampFields fields(const Expect& e) {
    LogTimestampFields f;
    f.year = e.year;
    f.month = e.month;
    f.day = e.day;
    f.hour = e.hour;
    f.minute = e.minute;
    f.second = e.second;
    f.nanosecond = e.nanosecond;
    f.zoneOffsetSeconds = e.zone;
    return f;
}

// Each row gives a format, a line, the byte offset where scanning starts, and the fields, or
// nothing if the scan must fail. Zones are in seconds and fractions in nanoseconds: ",5-0530"
// gives 500'000'000 and -(5 * 3600 + 30 * 60) = -19800. Text after a stamp that only resembles a
// zone, such as "GMTX" or "zebra", leaves the zone absent without failing the scan. A bad time
// after a space falls back to midnight of the date, while the same time after "T" fails the whole
// ISO stamp.
TEST(LogTimestampScanTest, CalendarFormatsFromRealLookingLines) {
    struct Case {
        F format;
        std::string line;
        size_t from;
        std::optional<Expect> expected;
    } cases[] = {
        // ISO 8601: zone forms, fractions, date alone and what may follow it.
        {F::iso8601, "2024-03-07T14:05:09.250Z GET /", 0,
         Expect{2024, 3, 7, 14, 5, 9, 250'000'000, 0}},
        {F::iso8601, "2024-03-07 14:05:09 +01:00 worker started", 0,
         Expect{2024, 3, 7, 14, 5, 9, 0, 3600}},
        {F::iso8601, "2024-03-07 14:05:09,5-0530 x", 0,
         Expect{2024, 3, 7, 14, 5, 9, 500'000'000, -19800}},
        {F::iso8601, "2024-03-07 14:05:09 UTC+2 x", 0, Expect{2024, 3, 7, 14, 5, 9, 0, 7200}},
        {F::iso8601, "2024-03-07 14:05:09 GMT x", 0, Expect{2024, 3, 7, 14, 5, 9, 0, 0}},
        {F::iso8601, "2024-03-07 14:05:09 GMTX", 0, Expect{2024, 3, 7, 14, 5, 9, 0, std::nullopt}},
        {F::iso8601, "2024-03-07 14:05:09 INFO ready", 0,
         Expect{2024, 3, 7, 14, 5, 9, 0, std::nullopt}},
        {F::iso8601, "2024-03-07 14:05:09 zebra", 0, Expect{2024, 3, 7, 14, 5, 9, 0, std::nullopt}},
        {F::iso8601, "2024-02-29T10:00:00Z", 0, Expect{2024, 2, 29, 10, 0, 0, 0, 0}},
        {F::iso8601, "2023-02-29T10:00:00Z", 0, std::nullopt},
        {F::iso8601, "2024-13-01", 0, std::nullopt},
        {F::iso8601, "2024-03-07T25:00:00", 0, std::nullopt},
        {F::iso8601, "2024-03-07 25:00:00", 0, Expect{2024, 3, 7, 0, 0, 0, 0, std::nullopt}},
        {F::iso8601, "2024-03-07", 0, Expect{2024, 3, 7, 0, 0, 0, 0, std::nullopt}},
        {F::iso8601, "2024-03-07x", 0, std::nullopt},
        {F::iso8601, "2024-03-07 10:00:00 +05 text", 0,
         Expect{2024, 3, 7, 10, 0, 0, 0, std::nullopt}},
        {F::iso8601, "2024-03-07 10:00:00 +05", 0, Expect{2024, 3, 7, 10, 0, 0, 0, 18000}},
        {F::iso8601, "2024-03-07 10:00:00 +05]", 0, Expect{2024, 3, 7, 10, 0, 0, 0, 18000}},
        {F::iso8601, "2024-03-07 10:00:00 +0530 x", 0, Expect{2024, 3, 7, 10, 0, 0, 0, 19800}},
        {F::iso8601, "2024-03-07 10:00:00 +15:00", 0,
         Expect{2024, 3, 7, 10, 0, 0, 0, std::nullopt}},
        {F::iso8601, "2024-03-07T10:00:00.1234567891", 0,
         Expect{2024, 3, 7, 10, 0, 0, 123'456'789, std::nullopt}},
        {F::iso8601, "2024-03-07T10:00:00.", 0, Expect{2024, 3, 7, 10, 0, 0, 0, std::nullopt}},
        {F::iso8601, "2024-03-07T23:59:60Z", 0, Expect{2024, 3, 7, 23, 59, 60, 0, 0}},
        {F::iso8601, "[2024-03-07 14:05:09] x", 1, Expect{2024, 3, 7, 14, 5, 9, 0, std::nullopt}},
        // syslog: no year; February 29 always; padded day; exactly one space before the time.
        {F::syslog, "Mar  7 14:05:09 host sshd[42]: accepted", 0,
         Expect{0, 3, 7, 14, 5, 9, 0, std::nullopt}},
        {F::syslog, "feb 29 00:00:01 host x", 0, Expect{0, 2, 29, 0, 0, 1, 0, std::nullopt}},
        {F::syslog, "Apr 31 00:00:01 host x", 0, std::nullopt},
        {F::syslog, "Mar 7  14:05:09 host", 0, std::nullopt},
        {F::syslog, "March 7 14:05:09", 0, std::nullopt},
        // Apache access (bare or after "[" within 80 bytes) and error logs.
        {F::apache,
         "127.0.0.1 - frank [10/Oct/2000:13:55:36 -0700] \"GET /apache_pb.gif HTTP/1.0\" 200", 0,
         Expect{2000, 10, 10, 13, 55, 36, 0, -25200}},
        {F::apache, "07/Mar/2024:14:05:09 +0100", 0, Expect{2024, 3, 7, 14, 5, 9, 0, 3600}},
        {F::apache, std::string(80, 'x') + "[10/Oct/2000:13:55:36 -0700]", 0, std::nullopt},
        {F::apache, std::string(79, 'x') + "[10/Oct/2000:13:55:36 -0700]", 0,
         Expect{2000, 10, 10, 13, 55, 36, 0, -25200}},
        {F::apache, "host [", 0, std::nullopt},
        {F::apache, "31/Apr/2024:14:05:09", 0, std::nullopt},
        {F::apacheError, "Thu Mar  7 14:05:09.250 2024] [error] x", 0,
         Expect{2024, 3, 7, 14, 5, 9, 250'000'000, std::nullopt}},
        {F::apacheError, "Wed Oct 11 14:32:52 2000", 0,
         Expect{2000, 10, 11, 14, 32, 52, 0, std::nullopt}},
        {F::apacheError, "Wed Oct 11 14:32:52 20001", 0, std::nullopt},
        {F::apacheError, "Wed Feb 29 14:32:52 2023", 0, std::nullopt},
        // Slash formats: month/day order and what may follow.
        {F::mdySlash, "3/7/2024 14:05:09 started", 0,
         Expect{2024, 3, 7, 14, 5, 9, 0, std::nullopt}},
        {F::dmySlash, "3/7/2024 14:05:09 started", 0,
         Expect{2024, 7, 3, 14, 5, 9, 0, std::nullopt}},
        {F::mdySlash, "03/07/2024", 0, Expect{2024, 3, 7, 0, 0, 0, 0, std::nullopt}},
        {F::mdySlash, "13/1/2024", 0, std::nullopt},
        {F::dmySlash, "13/1/2024", 0, Expect{2024, 1, 13, 0, 0, 0, 0, std::nullopt}},
        {F::mdySlash, "03/07/2024T14:05:09 +0100", 0,
         Expect{2024, 3, 7, 14, 5, 9, 0, std::nullopt}},
        {F::mdySlash, "03/07/2024t14:05:09", 0, std::nullopt},
        {F::mdySlash, "03/07/2024 99:00:00", 0, Expect{2024, 3, 7, 0, 0, 0, 0, std::nullopt}},
        {F::ymdSlash, "2024/03/07 10:00:00 +02:00 x", 0, Expect{2024, 3, 7, 10, 0, 0, 0, 7200}},
        {F::ymdSlash, "2024/03/07 10:00:00", 0, Expect{2024, 3, 7, 10, 0, 0, 0, std::nullopt}},
        {F::ymdSlash, "2024/03/07", 0, std::nullopt},
        {F::ymdSlash, "2024/03/07 x", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        auto result = scan(c.format, c.line, c.from);
        // A row without expected fields ends here, because the comparison below dereferences them.
        if (!c.expected) {
            EXPECT_FALSE(result) << toRaw(c.format) << ": " << c.line;
            continue;
        }
        // A fatal check, since the next line dereferences the result. One failure here ends the
        // test and leaves the later rows unchecked.
        ASSERT_TRUE(result) << toRaw(c.format) << ": " << c.line;
        EXPECT_EQ(*result, fields(*c.expected)) << toRaw(c.format) << ": " << c.line;
    }
}

// Pins both the digit count and the range. Seconds take exactly 10 digits and milliseconds 13, so
// runs of 11, 12 and 14 digits fail. The upper limit lies between 4102444799, the last second of
// 2099 in UTC, and 4102444800, the first of 2100. 0946684799 has the right length but is the last
// second of 1999, and is refused.
TEST(LogTimestampScanTest, EpochFormatsAndTheirRange) {
    struct Case {
        F format;
        std::string line;
        std::optional<double> expected;
    } cases[] = {
        {F::epochSeconds, "1709820309 worker up", 1709820309.0},
        {F::epochSeconds, "1709820309.25 worker up", 1709820309.25},
        {F::epochSeconds, "4102444799", 4102444799.0},
        {F::epochSeconds, "4102444800", std::nullopt},
        {F::epochSeconds, "0946684799", std::nullopt},
        {F::epochSeconds, "17098203091", std::nullopt},
        {F::epochMillis, "1709820309250 x", 1709820309.25},
        {F::epochMillis, "17098203092501", std::nullopt},
        {F::epochMillis, "170982030925", std::nullopt},
    };
    for (const auto& c : cases) {
        auto result = scan(c.format, c.line, 0);
        if (!c.expected) {
            EXPECT_FALSE(result) << c.line;
            continue;
        }
        ASSERT_TRUE(result) << c.line;
        ASSERT_TRUE(result->epochSeconds);
        // Milliseconds are scaled down to seconds, 1709820309250 to 1709820309.25, so the
        // comparison allows for a few units of rounding in the last place.
        EXPECT_DOUBLE_EQ(*result->epochSeconds, *c.expected) << c.line;
        // An epoch stamp fills in epochSeconds and leaves the year at 0; it is not broken down
        // into calendar fields.
        EXPECT_EQ(result->year, 0);
    }
}

// The buffer holds a full stamp, but the count of 10 covers just "2024-03-07". The scan must
// therefore give the date alone, with hour 0 and not 14.
TEST(LogTimestampScanTest, NeverReadsPastTheCount) {
    // The stamp continues beyond `count`; the scanner must stop at it.
    const std::string text = "2024-03-07T14:05:09Z";
    auto result = scan(F::iso8601, reinterpret_cast<const uint8_t*>(text.data()), 10, 0);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->hour, 0);
    // Starting at the count leaves no bytes to scan, which is a failed scan and not an error.
    EXPECT_FALSE(scan(F::iso8601, reinterpret_cast<const uint8_t*>(text.data()), 10, 10));
    EXPECT_EQ(logTimestampFormatFromRaw("apacheError"), F::apacheError);
    // Raw names must match in letter case too, so the upper-case spelling is not recognised.
    EXPECT_EQ(logTimestampFormatFromRaw("ISO8601"), std::nullopt);
}

TEST(LogTimestampScanTest, EveryPrefixOfEveryShapeIsScannedWithinItsBytes) {
    // Each prefix lives in a buffer of exactly its size, so a sanitizer build
    // reports any read past the count. A cut stamp must never gain fields.
    const std::string shapes[] = {
        "2024-03-07T14:05:09.250+01:30 x",
        "2024-03-07 14:05:09 GMT-5 x",
        "Mar  7 14:05:09 h",
        "x [07/Mar/2024:14:05:09 +0100]",
        "Thu Mar  7 14:05:09.250 2024",
        "1709820309.25 x",
        "1709820309250 x",
        "3/7/2024T14:05:09 x",
        "2024/03/07 14:05:09Z",
    };
    // The scans in this loop have their results discarded, because what matters here is which
    // bytes they touch. Each prefix is tried with every format, not just its own, since detection
    // also meets lines in formats other than the one being tried.
    for (const auto& shape : shapes) {
        // Runs from the empty prefix to the full shape, both included.
        for (size_t length = 0; length <= shape.size(); ++length) {
            std::vector<uint8_t> bytes(shape.begin(),
                                       shape.begin() + static_cast<ptrdiff_t>(length));
            for (auto format : kAllLogTimestampFormats) {
                // The start never passes the end of the prefix, but may equal it, which covers a
                // scan with nothing left. Going up to 2 also reaches the bracket in the "x ["
                // shape.
                for (size_t from = 0; from <= std::min<size_t>(length, 2); ++from) {
                    (void)scan(format, bytes.data(), bytes.size(), from);
                }
            }
        }
    }
    // A time cut inside its seconds leaves the date alone after a space and
    // fails the scan after "T".
    auto cut = scan(F::iso8601, "2024-03-07 14:05:0");
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->hour, 0);
    EXPECT_FALSE(scan(F::iso8601, "2024-03-07T14:05:0"));
}

// Restores ICU's default zone after a test changes it.
class ZoneTest : public ::testing::Test {
protected:
    // Runs before the test body, so the zone saved is the one from before any change.
    // createDefault returns a copy that the fixture owns.
    void SetUp() override { saved_.reset(icu::TimeZone::createDefault()); }
    void TearDown() override { icu::TimeZone::setDefault(*saved_); }
    // setDefault makes its own copy of the zone, so the local object may be freed on return. The
    // change holds for the whole process until TearDown.
    static void useDefaultZone(const char* id) {
        std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(id));
        icu::TimeZone::setDefault(*zone);
    }
    std::unique_ptr<icu::TimeZone> saved_;
};

// Noon UTC on 7 March 2024, in seconds since 1970. The settings and window tests below use it as
// their common anchor.
constexpr double k20240307T120000Z = 1709812800.0;

// Pins which zone turns fields into an instant: first the one in the stamp, then the identifier,
// then the current default. All the stamps but the one with a fraction name the same moment. 21:00
// in Tokyo is UTC+9 and 07:00 in New York is UTC-5 on that date, so both come to 12:00Z.
TEST_F(ZoneTest, InstantsFromFields) {
    useDefaultZone("America/New_York");
    LogTimestampSettings settings;
    settings.format = F::iso8601;
    // Z wins over any identifier.
    settings.timeZoneIdentifier = "Asia/Tokyo";
    EXPECT_EQ(settings.timestamp("2024-03-07T12:00:00Z"), k20240307T120000Z);
    // No zone in the stamp: the identifier's zone.
    EXPECT_EQ(settings.timestamp("2024-03-07T21:00:00"), k20240307T120000Z);
    // Unknown identifier or none: the current zone, even with a detected offset.
    settings.timeZoneIdentifier = "Nowhere/Atlantis";
    // The detected offset would put 07:00 at 06:00Z. The expected 12:00Z shows that timestamp()
    // ignores it, although resolvedTimeZone() falls back on it.
    settings.detectedZoneOffsetSeconds = 3600;
    EXPECT_EQ(settings.timestamp("2024-03-07T07:00:00"), k20240307T120000Z);
    settings.timeZoneIdentifier.reset();
    EXPECT_EQ(settings.timestamp("2024-03-07T07:00:00"), k20240307T120000Z);
    // Fractions survive conversion.
    EXPECT_DOUBLE_EQ(*settings.timestamp("2024-03-07T12:00:00.5Z"), k20240307T120000Z + 0.5);

    // Epoch stamps are the same under any settings.
    for (auto zone : {"UTC", "Asia/Tokyo"}) {
        LogTimestampSettings epoch{F::epochSeconds, std::string(zone), 2020, 1, -3600};
        EXPECT_EQ(epoch.timestamp("1709812800 x"), k20240307T120000Z);
    }
}

TEST_F(ZoneTest, DaylightSavingGapAndOverlapResolveLikeTheSpecifiedTwoStepLookup) {
    // A region identifier has no single offset, so the offset must be looked up for each date. On
    // 31 March 2024 Berlin moves its clocks forward at 02:00; 01:30 comes before that and still
    // has the winter offset, while July has the summer one.
    LogTimestampSettings settings{F::iso8601, std::string("Europe/Berlin"), 0, std::nullopt,
                                  std::nullopt};
    // 2024-03-31 01:30 is CET (+1): 00:30Z.
    EXPECT_EQ(settings.timestamp("2024-03-31T01:30:00"), 1711845000.0);
    // 2024-07-01 12:00 is CEST (+2): 10:00Z.
    EXPECT_EQ(settings.timestamp("2024-07-01T12:00:00"), 1719828000.0);
}

// A syslog stamp has no year, so it comes from syslogYear, corrected by the month in which that
// year was taken. Seen from January 2025, a December line belongs to the year before, 2025 - 1 =
// 2024. With December as the reference month, or with none, the year stays 2025.
TEST_F(ZoneTest, SyslogYearFollowsTheReferenceMonth) {
    LogTimestampSettings settings{F::syslog, std::string("UTC"), 2025, std::nullopt, std::nullopt};
    const double dec31In2025 = 1767182400.0;  // 2025-12-31T12:00:00Z
    const double dec31In2024 = 1735646400.0;  // 2024-12-31T12:00:00Z
    EXPECT_EQ(settings.timestamp("Dec 31 12:00:00 host x"), dec31In2025);
    settings.syslogReferenceMonth = 12;
    EXPECT_EQ(settings.timestamp("Dec 31 12:00:00 host x"), dec31In2025);
    settings.syslogReferenceMonth = 1;
    EXPECT_EQ(settings.timestamp("Dec 31 12:00:00 host x"), dec31In2024);

    // The reference year and month are read in the log's zone, not in UTC: 20:00Z plus 9 hours is
    // 05:00 on 1 January 2025.
    std::unique_ptr<icu::TimeZone> tokyo(icu::TimeZone::createTimeZone("Asia/Tokyo"));
    // 2024-12-31T20:00:00Z is already January 2025 in Tokyo.
    EXPECT_EQ(LogTimestampSettings::syslogReference(1735675200.0, *tokyo),
              (std::pair<int64_t, int64_t>{2025, 1}));
    // With no instant passed in, the reference comes from the installed clock. It is set to the
    // same moment as above, so the answer must be the same.
    auto clock = std::make_shared<platform::ManualClock>(1, 1735675200.0);
    platform::setClock(clock);
    EXPECT_EQ(LogTimestampSettings::syslogReference(std::nullopt, *tokyo),
              (std::pair<int64_t, int64_t>{2025, 1}));
    // The fixture restores only the time zone, so the test has to undo its change of clock itself.
    platform::setClock(nullptr);
}

// The zone falls back in steps: a known identifier, then the detected offset, then the default
// zone. The test takes away one source at a time to reach the next.
TEST_F(ZoneTest, ResolvedTimeZone) {
    useDefaultZone("America/New_York");
    // getID fills the ICU string and returns it, and toUTF8String appends to the id, which must
    // therefore start out empty.
    auto idOf = [](const LogTimestampSettings& s) {
        std::string id;
        icu::UnicodeString text;
        s.resolvedTimeZone()->getID(text).toUTF8String(id);
        return id;
    };
    LogTimestampSettings settings{F::iso8601, std::string("Asia/Tokyo"), 0, std::nullopt, 3600};
    EXPECT_EQ(idOf(settings), "Asia/Tokyo");
    settings.timeZoneIdentifier = "Nowhere/Atlantis";
    auto zone = settings.resolvedTimeZone();
    // ICU counts raw offsets in milliseconds, while the settings hold seconds.
    EXPECT_EQ(zone->getRawOffset(), 3600 * 1000);
    settings.detectedZoneOffsetSeconds.reset();
    EXPECT_EQ(idOf(settings), "America/New_York");
    // -19800 seconds is 5 hours 30 minutes behind UTC, written as sign, two hour digits and two
    // minute digits.
    EXPECT_EQ(fixedOffsetZoneIdentifier(-19800), "GMT-0530");
    // 19 hours is out of range and gives no identifier. The next test shows that 18 hours either
    // way is still accepted.
    EXPECT_EQ(fixedOffsetZoneIdentifier(19 * 3600), std::nullopt);
}

TEST(LogTimestampSettingsTest, AFixedOffsetZoneIsTheZoneItsIdentifierNames) {
    // Made directly, without parsing: the same offsets, and the same year and
    // month about a month's turn, as the zone read from the identifier.
    const double endOfJanuaryUtc = 1'706'745'600.0 - 1800;  // 2024-01-31T23:30:00Z
    // The instant is half an hour before February in UTC, so the offset decides the month. At 0 it
    // is 23:30 on 31 January, at 45 minutes it is 00:15 on 1 February, and the negative offsets
    // stay in January. A wrong sign or unit in the made zone would thus show in syslogReference as
    // well.
    for (const int64_t offset : {0, 3600, -19800, 45 * 60, -18 * 3600, 18 * 3600}) {
        SCOPED_TRACE(offset);
        const auto made = fixedOffsetZone(offset);
        // Fatal, because an offset out of range gives a null zone and the lines below dereference
        // it.
        ASSERT_NE(made, nullptr);
        const std::unique_ptr<icu::TimeZone> read(icu::TimeZone::createTimeZone(
            icu::UnicodeString::fromUTF8(*fixedOffsetZoneIdentifier(offset))));
        EXPECT_EQ(made->getRawOffset(), read->getRawOffset());
        EXPECT_EQ(made->getRawOffset(), offset * 1000);
        EXPECT_FALSE(made->useDaylightTime());
        EXPECT_EQ(LogTimestampSettings::syslogReference(endOfJanuaryUtc, *made),
                  LogTimestampSettings::syslogReference(endOfJanuaryUtc, *read));
    }
    // Beyond 18 hours no zone is made, matching the identifier function, so callers must check for
    // null.
    EXPECT_EQ(fixedOffsetZone(19 * 3600), nullptr);
    EXPECT_EQ(fixedOffsetZone(-19 * 3600), nullptr);
}

// A line's stamp may follow a byte order mark, then blanks, then one "[", in that order. Nothing
// else is skipped, so a second bracket or a leading word gives no timestamp. The last literal is
// in two pieces because a hex escape takes in all hex digits that follow it, and would swallow the
// "2024".
TEST(LogTimestampSettingsTest, StampAtLineStartSkipsBomBlanksAndOneBracket) {
    LogTimestampSettings settings{F::iso8601, std::string("UTC"), 0, std::nullopt, std::nullopt};
    EXPECT_EQ(settings.timestamp("\xEF\xBB\xBF\t\t[2024-03-07T12:00:00] x"), k20240307T120000Z);
    EXPECT_EQ(settings.timestamp(" \t "), std::nullopt);
    EXPECT_EQ(settings.timestamp("\xEF\xBB\xBF"), std::nullopt);
    EXPECT_EQ(settings.timestamp("[[2024-03-07T12:00:00]"), std::nullopt);
    EXPECT_EQ(settings.timestamp("INFO 2024-03-07T12:00:00"), std::nullopt);
    // A broken byte order mark is not skipped.
    EXPECT_EQ(settings.timestamp("\xEF\xBB"
                                 "2024-03-07T12:00:00"),
              std::nullopt);
}

// The text is compared byte for byte, so key order matters. It is not alphabetical, which means
// toJson must keep insertion order; a plain nlohmann::json object sorts its keys. Absent optional
// fields are left out and not written as null.
TEST(LogTimestampSettingsTest, CodingLeavesOutAbsentFields) {
    LogTimestampSettings full{F::syslog, std::string("Europe/Paris"), 2024, 3, 3600};
    EXPECT_EQ(full.toJson().dump(),
              R"({"format":"syslog","timeZoneIdentifier":"Europe/Paris","syslogYear":2024,)"
              R"("syslogReferenceMonth":3,"detectedZoneOffsetSeconds":3600})");
    // Parsing into plain nlohmann::json reorders the keys, so the reader has to find fields by
    // name and not by position.
    EXPECT_EQ(LogTimestampSettings::fromJson(nlohmann::json::parse(full.toJson().dump())), full);
    LogTimestampSettings bare{F::apache, std::nullopt, 1999, std::nullopt, std::nullopt};
    EXPECT_EQ(bare.toJson().dump(), R"({"format":"apache","syslogYear":1999})");
    EXPECT_EQ(LogTimestampSettings::fromJson(nlohmann::json::parse(bare.toJson().dump())), bare);
    // An unknown format name makes the whole object unreadable; it does not fall back to a default
    // format.
    EXPECT_FALSE(LogTimestampSettings::fromJson(
        nlohmann::json::parse(R"({"format":"rfc2822","syslogYear":1})")));
    // syslogYear is required even though the other fields besides format may be missing.
    EXPECT_FALSE(LogTimestampSettings::fromJson(nlohmann::json::parse(R"({"format":"syslog"})")));
}

TEST(LogTimeWindowTest, EdgesAndCoding) {
    const double noon5 = k20240307T120000Z + 5;
    // An end that covers its whole second lets in fractions of that second: 0.999 past it is
    // inside, and a full second past it is outside.
    LogTimeWindow whole{std::nullopt, noon5, true};
    EXPECT_TRUE(whole.contains(noon5 + 0.999));
    EXPECT_FALSE(whole.contains(noon5 + 1));
    // Without the whole-second flag both edges belong to the window, and a millisecond beyond
    // either one is outside.
    LogTimeWindow exact{k20240307T120000Z, noon5, false};
    EXPECT_TRUE(exact.contains(noon5));
    EXPECT_FALSE(exact.contains(noon5 + 0.001));
    EXPECT_TRUE(exact.contains(k20240307T120000Z));
    EXPECT_FALSE(exact.contains(k20240307T120000Z - 0.001));
    // A missing edge means no limit on that side, so a default window takes any instant, even one
    // long before 1970.
    EXPECT_TRUE(LogTimeWindow{}.contains(-1e12));

    // Instants are stored as seconds since 2001-01-01.
    EXPECT_EQ(exact.toJson().dump(),
              R"({"from":731505600.0,"to":731505605.0,"toCoversWholeSecond":false})");
    EXPECT_EQ(LogTimeWindow::fromJson(nlohmann::json::parse(exact.toJson().dump())), exact);
    // The stored value lies 978307200 seconds, the span from 1970 to 2001, below the value in
    // memory: 731505600 + 978307200 = 1709812800. A missing "to" reads as no limit and a missing
    // flag as false, and a whole number is accepted where the writer puts a decimal.
    auto onlyFrom = LogTimeWindow::fromJson(nlohmann::json::parse(R"({"from":731505600})"));
    ASSERT_TRUE(onlyFrom);
    EXPECT_EQ(*onlyFrom, (LogTimeWindow{k20240307T120000Z, std::nullopt, false}));

    EXPECT_EQ(LogFilterContext::empty(), LogFilterContext{});
    // Settings that are present count as a filter context even when they hold only defaults, so
    // this differs from the empty one.
    LogFilterContext withStamp{{}, LogTimestampSettings{}};
    EXPECT_NE(withStamp, LogFilterContext::empty());
}

// Takes the list by value and returns it, so calls can be nested: repeat(repeat({}, iso, 8),
// plain, 12) gives 8 stamped lines followed by 12 plain ones.
std::vector<std::string> repeat(std::vector<std::string> lines, const std::string& line,
                                int count) {
    for (int i = 0; i < count; ++i) lines.push_back(line);
    return lines;
}

// Brackets the point where a format is accepted. ISO wins with 8 stamped lines of 20 but not with
// 7, and syslog with 3 of 10 but not with 2. A single stamped line is enough on its own, yet not
// beside one plain line. Two formats with 4 lines each cancel out and nothing is detected.
TEST(LogTimestampDetectionTest, AcceptanceAndMajority) {
    const std::string iso = "2024-03-07T12:00:00Z started\n";
    const std::string sys = "Mar  7 12:00:00 host x\n";
    const std::string plain = "plain text line\n";
    struct Case {
        const char* name;
        std::vector<std::string> samples;
        std::optional<F> expected;
    } cases[] = {
        {"empty", {}, std::nullopt},
        {"blank only", {"", "  \t\n", "[", "\xEF\xBB\xBF  "}, std::nullopt},
        {"one stamped", {"", iso}, F::iso8601},
        {"two, one stamped", {iso, plain}, std::nullopt},
        {"20 with 8 stamped", repeat(repeat({}, iso, 8), plain, 12), F::iso8601},
        {"20 with 7 stamped", repeat(repeat({}, iso, 7), plain, 13), std::nullopt},
        {"10 with 3 syslog", repeat(repeat({}, sys, 3), plain, 7), F::syslog},
        {"10 with 2 syslog", repeat(repeat({}, sys, 2), plain, 8), std::nullopt},
        {"4 and 4 tie", repeat(repeat({}, iso, 4), sys, 4), std::nullopt},
        {"bom and bracket", {"\xEF\xBB\xBF[2024-03-07 12:00:00] x"}, F::iso8601},
        {"two brackets", {"[[2024-03-07 12:00:00] x"}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto result = detectTimestampFormat(std::span<const std::string>(c.samples));
        // Reduces the result to its format, so that a failed detection compares equal to an absent
        // expectation.
        EXPECT_EQ(result ? std::optional(result->format) : std::nullopt, c.expected) << c.name;
    }
    // The list is a temporary that lives until the end of this statement, long enough for the
    // call. The span must not be kept beyond it.
    auto counted = detectTimestampFormat(
        std::span<const std::string>(repeat(repeat({""}, iso, 8), plain, 12)));
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->stampedLines, 8);
    // 21 samples went in; the blank one is left out of the count, so it cannot lower the share of
    // stamped lines.
    EXPECT_EQ(counted->sampledLines, 20);
}

TEST(LogTimestampDetectionTest, DayMonthOrderVote) {
    // Only the first line settles the order, because 25 cannot be a month. The other two read
    // either way, so day-first matches 3 lines and month-first just 2.
    std::vector<std::string> samples = {"25/12/2024 10:00:00 a", "01/02/2024 10:00:00 b",
                                        "03/04/2024 10:00:00 c"};
    auto dmy = detectTimestampFormat(std::span<const std::string>(samples));
    ASSERT_TRUE(dmy);
    EXPECT_EQ(dmy->format, F::dmySlash);
    EXPECT_EQ(dmy->stampedLines, 3);
    // This line fits month-first alone. Both orders now match 3 of the 4 lines, and the tie goes
    // to month/day/year.
    samples.push_back("12/25/2024 10:00:00 d");
    auto mdy = detectTimestampFormat(std::span<const std::string>(samples));
    ASSERT_TRUE(mdy);
    EXPECT_EQ(mdy->format, F::mdySlash);  // 3 of 4 stamped lines
    // No unambiguous line at all reads as month/day/year.
    std::vector<std::string> ambiguous = {"01/02/2024 a", "03/04/2024 b", "05/06/2024 c"};
    EXPECT_EQ(detectTimestampFormat(std::span<const std::string>(ambiguous))->format, F::mdySlash);
}

TEST(LogTimestampDetectionTest, ZoneVote) {
    // Dereferences without a check, so each set passed in must be one that detection accepts.
    auto detect = [](std::vector<std::string> samples) {
        return *detectTimestampFormat(std::span<const std::string>(samples));
    };
    // Two different offsets, as in a log that runs across a clock change. The more frequent +02:00
    // does not win: the result is marked as mixed and has no offset.
    auto mixed = detect({"2024-03-31T01:00:00+01:00 a", "2024-03-31T03:00:00+02:00 b",
                         "2024-03-31T04:00:00+02:00 c"});
    EXPECT_TRUE(mixed.mixedZoneOffsets);
    EXPECT_EQ(mixed.zoneOffsetSeconds, std::nullopt);
    auto utc =
        detect({"2024-03-07T01:00:00Z a", "2024-03-07T02:00:00Z b", "2024-03-07T03:00:00Z c"});
    EXPECT_FALSE(utc.mixedZoneOffsets);
    // "Z" counts as a known offset of 0, unlike the stamps without a zone below, which leave the
    // offset absent.
    EXPECT_EQ(utc.zoneOffsetSeconds, 0);
    auto none = detect({"2024-03-07T01:00:00 a", "2024-03-07T02:00:00 b", "2024-03-07T03:00:00 c"});
    EXPECT_EQ(none.zoneOffsetSeconds, std::nullopt);
    EXPECT_FALSE(none.mixedZoneOffsets);
}

TEST(LogTimestampDetectionTest, OnlyTheFirst128BytesOfASampleCount) {
    // Leading blanks are skipped, but the stamp after them crosses the cut.
    std::string line = std::string(120, ' ') + "2024-03-07T12:00:00Z";
    // Samples may also be raw bytes, not just strings. Here the stamp starts at byte 120, so the
    // cut at 128 leaves only "2024-03-", which is no date.
    std::vector<std::vector<uint8_t>> samples = {std::vector<uint8_t>(line.begin(), line.end())};
    EXPECT_EQ(detectTimestampFormat(std::span<const std::vector<uint8_t>>(samples)), std::nullopt);
    // 100 blanks and a 20-byte stamp end at byte 120, inside the limit, so the same stamp is
    // found.
    line = std::string(100, ' ') + "2024-03-07T12:00:00Z";
    samples = {std::vector<uint8_t>(line.begin(), line.end())};
    EXPECT_TRUE(detectTimestampFormat(std::span<const std::vector<uint8_t>>(samples)));
    // The bracket comes after 60 other bytes, near enough for the Apache scan, and the stamp ends
    // at byte 88, before the cut. Its -0700 is 7 * 3600 = 25200 seconds behind UTC.
    std::string near = std::string(60, 'x') + "[10/Oct/2000:13:55:36 -0700]";
    samples = {std::vector<uint8_t>(near.begin(), near.end())};
    auto found = detectTimestampFormat(std::span<const std::vector<uint8_t>>(samples));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->format, F::apache);
    EXPECT_EQ(found->zoneOffsetSeconds, -25200);
}

}  // namespace
}  // namespace tavrin::lognav
