/*
 * Checks time navigation over logs on disk: finding the record a line belongs to, scanning ahead
 * for the next stamp, and searching for the first line at or after a time. logOf() writes a log
 * from a list of seconds, LogSourceFixture serves it as snapshots, and a converter for ISO 8601
 * reads the stamps back. Small logs pin exact results and scan bounds. Seeded random logs are
 * compared with a linear scan and with unbatched reading, and the last test searches an index that
 * covers only half the lines.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "LogSourceFixture.h"
#include "lognav/LogTimeNavigator.h"

namespace tavrin::lognav {
namespace {

using testing::isoUtc;
using testing::LogSourceFixture;
using Nav = LogTimeNavigator;

// 2031-09-04T10:00:00Z.
constexpr LogInstant kBase = 1946282400;

// The base is 10:00:00, hence the 10 * 3600: 3,725 seconds give 11:02:05. The hours wrap at 24
// while the date stays fixed, so arguments must stay below 50,400 (14 hours) or the stamp jumps
// back in time.
std::string stamp(int64_t secondsAfterBase) {
    const int64_t t = 10 * 3600 + secondsAfterBase;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "2031-09-04T%02lld:%02lld:%02lldZ",
                  static_cast<long long>(t / 3600 % 24), static_cast<long long>(t / 60 % 60),
                  static_cast<long long>(t % 60));
    return buffer;
}

// Lines given as seconds after the base (a stamped line) or -1 (a line
// without a stamp).
std::string logOf(const std::vector<int64_t>& lines) {
    std::string out;
    int n = 0;
    for (int64_t s : lines) {
        // Any negative value gives a line without a stamp. The counter advances in both branches,
        // so the number in the text is the line's own index.
        if (s >= 0)
            out += stamp(s) + " INFO event " + std::to_string(n++) + "\n";
        else
            out += "    at frame " + std::to_string(n++) + "\n";
    }
    return out;
}

class LogTimeNavigatorTest : public ::testing::Test {
protected:
    LogSourceFixture fixture;
    LogTimestampConverter converter{isoUtc()};
};

// The expected times in the other tests rest on stamp() and kBase agreeing. The offset of 3,725
// seconds changes hours, minutes and seconds at once.
TEST_F(LogTimeNavigatorTest, StampFormatMatchesTheConverter) {
    EXPECT_EQ(converter.timestamp(stamp(0)), kBase);
    EXPECT_EQ(converter.timestamp(stamp(3725)), kBase + 3725);
}

TEST_F(LogTimeNavigatorTest, RecordProbeFindsTheHeadOfAStackTrace) {
    std::vector<int64_t> lines{-1, 0};
    lines.insert(lines.end(), 100, -1);  // lines 2...101
    lines.push_back(5);                  // line 102
    auto source = fixture.source(logOf(lines));
    struct Case {
        int64_t line;
        std::optional<Nav::RecordProbe> expected;
    };
    const Case cases[] = {
        {-1, std::nullopt},
        {0, Nav::RecordProbe{std::nullopt, 0}},
        {1, Nav::RecordProbe{kBase, 1}},
        {2, Nav::RecordProbe{kBase, 1}},
        {50, Nav::RecordProbe{kBase, 1}},
        {101, Nav::RecordProbe{kBase, 1}},
        {102, Nav::RecordProbe{kBase + 5, 102}},
        {103, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("line " + std::to_string(c.line));
        EXPECT_EQ(Nav::probeRecord(source, converter, c.line), c.expected);
    }
}

TEST_F(LogTimeNavigatorTest, RecordProbeStopsAfter4096LinesOr1MiB) {
    std::vector<int64_t> lines{0};
    lines.insert(lines.end(), 5000, -1);
    auto source = fixture.source(logOf(lines));
    // 4,096 lines above line 4,096 reach the head; one more does not.
    EXPECT_EQ(Nav::probeRecord(source, converter, 4096), (Nav::RecordProbe{kBase, 0}));
    // Without a stamp in reach, the line returned is the topmost one looked at: 4,097 - 4,096 = 1,
    // and below 5,000 - 4,096 = 904.
    EXPECT_EQ(Nav::probeRecord(source, converter, 4097), (Nav::RecordProbe{std::nullopt, 1}));
    EXPECT_EQ(Nav::probeRecord(source, converter, 5000), (Nav::RecordProbe{std::nullopt, 904}));

    struct Case {
        size_t hugeLine;
        Nav::RecordProbe expected;
    };
    // A head, one long line without a stamp, then the probed line.
    const Case cases[] = {
        {1'000'000, {kBase, 0}}, {1'100'000, {std::nullopt, 2}},  // its start is more than 1 MiB up
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hugeLine);
        auto log = stamp(0) + " head\n" + std::string(c.hugeLine, 'x') + "\ncontinued\n";
        auto big = fixture.source(log);
        EXPECT_EQ(Nav::probeRecord(big, converter, 2), c.expected);
    }
}

TEST_F(LogTimeNavigatorTest, ForwardScanFindsTheNextStampWithinItsBounds) {
    {
        std::vector<int64_t> lines(10, -1);
        lines.push_back(7);
        auto source = fixture.source(logOf(lines));
        EXPECT_EQ(Nav::forwardScan(source, converter, 0),
                  (Nav::ForwardScan{Nav::StampedLine{10, kBase + 7}, 10}));
        EXPECT_EQ(Nav::forwardScan(source, converter, 10), (Nav::ForwardScan{std::nullopt, 10}));
        EXPECT_EQ(Nav::scanLineTimestamp(source, converter, 0, 64),
                  (Nav::StampedLine{10, kBase + 7}));
        EXPECT_EQ(Nav::scanLineTimestamp(source, converter, 0, 10), std::nullopt);
    }
    {
        std::vector<int64_t> lines(5000, -1);
        lines.push_back(1);
        auto source = fixture.source(logOf(lines));
        EXPECT_EQ(Nav::forwardScan(source, converter, 0), (Nav::ForwardScan{std::nullopt, 4096}));
        EXPECT_EQ(Nav::forwardScan(source, converter, 1000),
                  (Nav::ForwardScan{Nav::StampedLine{5000, kBase + 1}, 5000}));
    }
    {
        auto log = "start\n" + std::string(1'100'000, 'x') + "\n" + stamp(2) + " late\n";
        auto source = fixture.source(log);
        EXPECT_EQ(Nav::forwardScan(source, converter, 0), (Nav::ForwardScan{std::nullopt, 1}));
    }
}

TEST_F(LogTimeNavigatorTest, TimeSearchOnSmallLogs) {
    struct Case {
        std::string name;
        std::vector<int64_t> lines;
        LogInstant target;
        Nav::Result expected;
    };
    const Case cases[] = {
        {"one line without a stamp", {-1}, kBase, {0, 1, std::nullopt, false}},
        {"out of order", {0, 300, 240, 360}, kBase + 240, {1, 3, kBase + 300, true}},
        {"after every stamp", {0, 60, 120}, kBase + 999, {2, 2, kBase + 120, false}},
        {"after every stamp, trailing stack trace",
         {0, 60, 120, -1, -1, -1},
         kBase + 999,
         {5, 2, kBase + 120, false}},
        {"before every stamp, header lines",
         {-1, -1, -1, 0, 60, 120},
         kBase - 3600,
         {3, 2, kBase, false}},
        {"between two records",
         {0, -1, 60, -1, -1, 120, 180},
         kBase + 90,
         {5, 3, kBase + 120, false}},
        {"several at the target", {0, 60, 60, 60, 60, 120}, kBase + 60, {1, 3, kBase + 60, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = fixture.source(logOf(c.lines));
        auto result = Nav::firstLineAtOrAfter(source, converter, c.target);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->line, c.expected.line);
        EXPECT_EQ(result->landedAt, c.expected.landedAt);
        EXPECT_EQ(result->nonMonotonic, c.expected.nonMonotonic);
        // The count is exact, so a change in the search path shows up even when the landing line
        // stays the same.
        EXPECT_EQ(result->probes, c.expected.probes);
    }
    auto empty = fixture.source("");
    // The fixture counts one line even for empty text, so the count is set to 0 by hand to get a
    // log without lines.
    empty.snapshot.baseCount = 0;
    EXPECT_EQ(Nav::firstLineAtOrAfter(empty, converter, kBase), std::nullopt);
}

TEST_F(LogTimeNavigatorTest, RecordProbesNoteContradictions) {
    Nav::ProbeLog log;
    Nav::recordProbe(10, kBase + 10, log);
    Nav::recordProbe(20, kBase + 20, log);
    EXPECT_FALSE(log.nonMonotonic);
    Nav::recordProbe(15, kBase + 25, log);  // later than line 20
    EXPECT_TRUE(log.nonMonotonic);
    // This probe fits its neighbours. The count of 4 shows that the contradicting probe was stored
    // as well.
    Nav::recordProbe(5, kBase, log);
    EXPECT_EQ(log.entries.size(), 4u);
}

// A generated log in time order: records of one to four lines, some stamps
// repeated. The search lands on the first record head at or after the
// target, within 64 steps.
TEST_F(LogTimeNavigatorTest, TimeSearchOnAGeneratedLogMatchesALinearScan) {
    // The fixed seed gives the same log and the same targets on every run, so a failure can be
    // repeated.
    std::mt19937 random(27);
    std::vector<int64_t> lines;
    int64_t second = 0;
    while (lines.size() < 60'000) {
        // Steps of 0 to 2 seconds: a step of 0 repeats the previous stamp, and the search must
        // then land on the first of the equals.
        second += static_cast<int64_t>(random() % 3);
        lines.push_back(second);
        for (unsigned k = random() % 4; k > 0; --k) lines.push_back(-1);
    }
    auto source = fixture.source(logOf(lines));
    for (int i = 0; i < 40; ++i) {
        // Targets run from 5 seconds before the base to 4 seconds after the last stamp, so both
        // ends of the log are overshot.
        const int64_t targetSecond = static_cast<int64_t>(random() % (second + 10)) - 5;
        // Stands when no stamp reaches the target: the search then answers with the last line of
        // the log.
        int64_t expectedLine = static_cast<int64_t>(lines.size()) - 1;
        for (size_t k = 0; k < lines.size(); ++k)
            if (lines[k] >= 0 && lines[k] >= targetSecond) {
                expectedLine = static_cast<int64_t>(k);
                break;
            }
        SCOPED_TRACE("target +" + std::to_string(targetSecond));
        auto result = Nav::firstLineAtOrAfter(source, converter, kBase + targetSecond);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->line, expectedLine);
        EXPECT_LE(result->probes, 64);
        EXPECT_FALSE(result->nonMonotonic);
        ASSERT_TRUE(result->landedAt.has_value());
        // Past the last stamp the landing time is earlier than the target, so this check holds
        // only up to it.
        if (targetSecond <= second) {
            EXPECT_GE(*result->landedAt, kBase + targetSecond);
        }
    }
}

// Reading a batch in one piece and reading it line by line give the same
// answers, also around long lines (spans beyond one read) and disorder.
TEST_F(LogTimeNavigatorTest, BatchedAndLineByLineReadsAgree) {
    std::mt19937 random(2027);
    for (int round = 0; round < 12; ++round) {
        std::string log;
        std::vector<int64_t> times;
        const int lineCount = 200 + static_cast<int>(random() % 3000);
        int64_t second = 0;
        for (int i = 0; i < lineCount; ++i) {
            const unsigned kind = random() % 100;
            if (kind < 30) {
                // Kinds 0 to 29 write a stamp. Kinds 0 to 2 also subtract 8, a net step of -8 to
                // -4 seconds, which puts the log out of order.
                second += static_cast<int64_t>(random() % 5) - (kind < 3 ? 8 : 0);
                // Only the written stamp is held at the base or later; the running second itself
                // may drop below zero.
                log += stamp(std::max<int64_t>(second, 0)) + " x\n";
            } else if (kind < 32) {
                log += std::string(20'000 + random() % 300'000, 'w') + "\n";
            } else if (kind < 33) {
                log += "\n";
            } else {
                log += "  cont " + std::to_string(i) + "\n";
            }
        }
        auto batched = fixture.source(log);
        // A copy of the same source, so both read the same snapshots and differ only in how lines
        // are fetched.
        auto single = batched;
        single.batchedReads = false;
        const int64_t n = batched.lineCount();
        SCOPED_TRACE("round " + std::to_string(round));
        for (int k = 0; k < 150; ++k) {
            const auto line = static_cast<int64_t>(random() % static_cast<unsigned>(n));
            // No expected result is known for a random log; the test demands only that both ways
            // of reading agree.
            ASSERT_EQ(Nav::probeRecord(batched, converter, line),
                      Nav::probeRecord(single, converter, line))
                << "probe of line " << line;
            ASSERT_EQ(Nav::forwardScan(batched, converter, line),
                      Nav::forwardScan(single, converter, line))
                << "forward scan from line " << line;
        }
        for (int k = 0; k < 20; ++k) {
            const LogInstant target = kBase + static_cast<double>(random() % (second + 20)) - 10;
            ASSERT_EQ(Nav::firstLineAtOrAfter(batched, converter, target),
                      Nav::firstLineAtOrAfter(single, converter, target));
        }
    }
}

TEST_F(LogTimeNavigatorTest, SearchOnAnIndexStillBuildingUsesTheLinesKnown) {
    std::vector<int64_t> lines;
    for (int64_t i = 0; i < 1000; ++i) lines.push_back(i);
    auto source = fixture.source(logOf(lines), 500);
    ASSERT_FALSE(source.snapshot.isComplete);
    ASSERT_EQ(source.lineCount(), 500);
    // The last known line ends where the piece table ends.
    EXPECT_EQ(source.lineEndForRead(499), source.pieceSnapshot.totalLength);
    EXPECT_EQ(Nav::timestamp(source, converter, 499), kBase + 499);

    // The stamp for +800 exists in the file but not yet in the index. The search answers with the
    // last known line and its time, and does not call the log disordered.
    auto beyond = Nav::firstLineAtOrAfter(source, converter, kBase + 800);
    ASSERT_TRUE(beyond.has_value());
    EXPECT_EQ(beyond->line, 499);
    EXPECT_EQ(beyond->landedAt, kBase + 499);
    EXPECT_FALSE(beyond->nonMonotonic);

    auto inside = Nav::firstLineAtOrAfter(source, converter, kBase + 123);
    ASSERT_TRUE(inside.has_value());
    EXPECT_EQ(inside->line, 123);
}

}  // namespace
}  // namespace tavrin::lognav
