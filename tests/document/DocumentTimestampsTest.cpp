// Log timestamp detection on the document: settling, tail growth, overrides
// and the syslog reference.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DocumentTestSupport.h"

namespace tavrin::document {
namespace {

using lognav::LogTimestampFormat;
using lognav::LogTimestampSettings;

// Seconds since 1970 of 12:00 UTC on the 15th of a month.
double midMonth(int year, int month) {
    return static_cast<double>(lognav::daysFromCivil(year, month, 15)) * 86'400 + 43'200;
}

void setModificationTime(const fs::path& path, double seconds) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class DocumentTimestampsTest : public testing::DocumentTest {
protected:
    static std::string isoLines(int count) {
        std::string out;
        for (int i = 0; i < count; ++i)
            out += "2024-05-01T10:00:" + pad(i % 60) + "Z info event " + std::to_string(i) + "\n";
        return out;
    }
    static std::string syslogLines(int count) {
        std::string out;
        for (int i = 0; i < count; ++i)
            out += "Jan 15 10:00:" + pad(i % 60) + " host app[1]: event\n";
        return out;
    }
    static std::string plainLines(int count) {
        std::string out;
        for (int i = 0; i < count; ++i) out += "no stamp on line " + std::to_string(i) + "\n";
        return out;
    }
    static std::string pad(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }
    void listen(TavrinDocument& doc) {
        observers.push_back(doc.events().onLogTimestampSettingsChanged.add([this] { ++changes; }));
    }
    int changes = 0;
};

TEST_F(DocumentTimestampsTest, ShortCompleteLogSettlesOnItsFirstDetection) {
    auto doc = openText(isoLines(10));
    listen(*doc);
    EXPECT_EQ(doc->logTimestamps().requestDetection(), LogTimestampFormat::iso8601);
    EXPECT_TRUE(doc->logTimestamps().isDetectionSettled());
    EXPECT_EQ(changes, 1);
    ASSERT_TRUE(doc->logTimestamps().settings());
    EXPECT_EQ(doc->logTimestamps().settings()->detectedZoneOffsetSeconds, 0);
    EXPECT_EQ(doc->logTimestamps().settings()->timeZoneIdentifier,
              lognav::fixedOffsetZoneIdentifier(0));

    // Settled: no more sampling, whatever the text says now.
    ASSERT_TRUE(doc->applyEdit({0, 0}, "garbage ", {0, 0}).applied);
    EXPECT_EQ(doc->logTimestamps().detect(true), LogTimestampFormat::iso8601);
    EXPECT_EQ(changes, 1);
}

TEST_F(DocumentTimestampsTest, SettlingRules) {
    // 300 lines without stamps: settled at once, no settings.
    auto many = openText(plainLines(300));
    EXPECT_FALSE(many->logTimestamps().detect(true));
    EXPECT_TRUE(many->logTimestamps().isDetectionSettled());
    EXPECT_FALSE(many->logTimestamps().settings());

    // A short file without stamps settles unless it can still grow.
    auto shortFile = openText(plainLines(10));
    EXPECT_FALSE(shortFile->logTimestamps().detect(true));
    EXPECT_TRUE(shortFile->logTimestamps().isDetectionSettled());
    auto grown = openText(plainLines(10));
    int fd = ::open(grown->url().c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(::write(fd, "x\n", 2), 2);
    ::close(fd);
    EXPECT_FALSE(grown->logTimestamps().detect(true));
    EXPECT_FALSE(grown->logTimestamps().isDetectionSettled());

    auto tail = openText(plainLines(10), LargeFileOpenMode::tail(1 << 20));
    EXPECT_FALSE(tail->logTimestamps().detect(true));
    EXPECT_FALSE(tail->logTimestamps().isDetectionSettled());

    // A reload unsettles detection unless the user chose the settings.
    many->reloadFromDisk(false);
    EXPECT_FALSE(many->logTimestamps().isDetectionSettled());
}

TEST_F(DocumentTimestampsTest, GrowingTailIsDetectedAgainAtMostOncePerSecond) {
    auto doc = openText(plainLines(3), LargeFileOpenMode::tail(1 << 20));
    listen(*doc);
    EXPECT_FALSE(doc->logTimestamps().requestDetection());
    doc->tail().setFollowing(true);

    // Stamped lines arrive; the first growth runs detection at once.
    // (The stamps outnumber the plain lines only after the second chunk.)
    auto appendLines = [&](const std::string& lines) {
        int fd = ::open(doc->url().c_str(), O_WRONLY | O_APPEND);
        ASSERT_EQ(::write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
        ::close(fd);
    };
    appendLines(isoLines(1));
    loop().advance(1.0);
    // Bytes arriving within the same second start no detection, although
    // the stamps are now enough for one.
    ASSERT_TRUE(doc->tail().ingestBytes(bytes(isoLines(20))));
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(doc->logTimestamps().settings());
    // The next poll a second later does.
    appendLines(isoLines(1));
    loop().advance(1.0);
    ASSERT_TRUE(doc->logTimestamps().settings());
    EXPECT_EQ(doc->logTimestamps().settings()->format, LogTimestampFormat::iso8601);
    EXPECT_EQ(changes, 1);
}

TEST_F(DocumentTimestampsTest, UserOverrides) {
    auto doc = openText(syslogLines(10));
    listen(*doc);
    setModificationTime(doc->url(), midMonth(2024, 5));

    // Not a log document (detection never requested): ignored.
    LogTimestampSettings march2023{LogTimestampFormat::syslog, std::string("GMT"), 2023, 3,
                                   std::nullopt};
    doc->logTimestamps().setOverride(march2023);
    EXPECT_FALSE(doc->logTimestamps().settings());
    EXPECT_EQ(changes, 0);

    ASSERT_EQ(doc->logTimestamps().requestDetection(), LogTimestampFormat::syslog);
    EXPECT_EQ(doc->logTimestamps().settings()->syslogYear, 2024);
    EXPECT_EQ(doc->logTimestamps().settings()->syslogReferenceMonth, 5);
    EXPECT_EQ(changes, 1);

    // A reference month before the file's own keeps only its year.
    doc->logTimestamps().setOverride(march2023);
    EXPECT_EQ(doc->logTimestamps().settings()->syslogYear, 2023);
    EXPECT_FALSE(doc->logTimestamps().settings()->syslogReferenceMonth);
    EXPECT_TRUE(doc->logTimestamps().isOverridden());
    EXPECT_TRUE(doc->logTimestamps().isDetectionSettled());
    EXPECT_EQ(changes, 2);
    // A zone offset without an identifier gets the fixed zone's name.
    doc->logTimestamps().setOverride(
        LogTimestampSettings{LogTimestampFormat::iso8601, std::nullopt, 2024, std::nullopt, 3600});
    EXPECT_EQ(doc->logTimestamps().settings()->timeZoneIdentifier,
              lognav::fixedOffsetZoneIdentifier(3600));
    EXPECT_EQ(changes, 3);
    // Setting the same again says nothing.
    doc->logTimestamps().setOverride(*doc->logTimestamps().settings());
    EXPECT_EQ(changes, 3);

    // Clearing re-detects at once; the callback runs because the result differs.
    doc->logTimestamps().setOverride(std::nullopt);
    EXPECT_FALSE(doc->logTimestamps().isOverridden());
    ASSERT_TRUE(doc->logTimestamps().settings());
    EXPECT_EQ(doc->logTimestamps().settings()->format, LogTimestampFormat::syslog);
    EXPECT_EQ(changes, 4);
    // Overriding with what detection found, then clearing: no change to report.
    doc->logTimestamps().setOverride(*doc->logTimestamps().settings());
    doc->logTimestamps().setOverride(std::nullopt);
    EXPECT_EQ(changes, 4);
}

TEST_F(DocumentTimestampsTest, SyslogReferenceMovesWithTheFile) {
    auto doc = openText(syslogLines(10), LargeFileOpenMode::tail(1 << 20));
    listen(*doc);
    setModificationTime(doc->url(), midMonth(2024, 1));
    ASSERT_EQ(doc->logTimestamps().requestDetection(), LogTimestampFormat::syslog);
    EXPECT_EQ(doc->logTimestamps().settings()->syslogReferenceMonth, 1);
    changes = 0;
    setModificationTime(doc->url(), midMonth(2024, 2));
    doc->logTimestamps().noteTailGrowth();
    EXPECT_EQ(doc->logTimestamps().settings()->syslogReferenceMonth, 2);
    EXPECT_EQ(changes, 1);
    // At most once per second.
    setModificationTime(doc->url(), midMonth(2025, 3));
    doc->logTimestamps().noteTailGrowth();
    EXPECT_EQ(doc->logTimestamps().settings()->syslogYear, 2024);
    clock().advance(1.0);
    doc->logTimestamps().noteTailGrowth();
    EXPECT_EQ(doc->logTimestamps().settings()->syslogYear, 2025);
    EXPECT_EQ(doc->logTimestamps().settings()->syslogReferenceMonth, 3);
}

}  // namespace
}  // namespace tavrin::document
