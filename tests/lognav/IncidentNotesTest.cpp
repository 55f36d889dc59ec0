/*
 * Tests the building blocks of a plain-text incident report: an aligned table of log rows, cleaned
 * and shortened line text, and the line windows around chosen events. Windows are zero-based with
 * both ends included, and they are merged when they overlap or touch. Time windows are worked out
 * from the stamps in the log, and lines without a stamp count with the record above them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "LogSourceFixture.h"
#include "lognav/IncidentNotes.h"

namespace tavrin::lognav {
namespace {

using testing::isoUtc;
using testing::LogSourceFixture;
using Row = IncidentNotes::Row;
using W = IncidentNotes::Window;

TEST(IncidentNotesTest, Tables) {
    struct Case {
        std::string name;
        std::vector<Row> rows;
        std::string title;
        std::string expected;
    };
    const Case cases[] = {
        {"no rows", {}, "app.log", ""},
        {"time, level and note",
         {{12, "2024-01-05 10:00:00", "Error", "disk full", "root cause"}},
         "app.log",
         "Incident notes: app.log\n"
         "Line  Time                 Level  Text\n"
         "12    2024-01-05 10:00:00  Error  disk full\n"
         "      Note: root cause\n"},
        {"neither time nor level",
         {{3, {}, {}, "plain", {}}, {10, {}, {}, "more", ""}},
         "notes.txt",
         "Incident notes: notes.txt\n"
         "Line  Text\n"
         "3     plain\n"
         "10    more\n"},
        {"wide numbers, a missing time and a long level",
         {{12345, "10:00", {}, "a", {}}, {7, {}, "Warning", "b", "x\ty\r\nz"}},
         "t\nitle",
         "Incident notes: t itle\n"
         "Line   Time   Level    Text\n"
         "12345  10:00           a\n"
         "7             Warning  b\n"
         "       Note: x y z\n"},
        {"an empty time still makes the column",
         {{1, "", {}, "tab\there", {}}},
         "x",
         "Incident notes: x\n"
         "Line  Time  Text\n"
         "1           tab here\n"},
        {"widths count characters, not bytes",
         {{1, {}, "\xC3\xA9rr\xC3\xA9ur!", "e\xCC\x81", {}}},
         "x",
         "Incident notes: x\n"
         "Line  Level    Text\n"
         "1     \xC3\xA9rr\xC3\xA9ur!  e\xCC\x81\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IncidentNotes::table(c.rows, c.title), c.expected);
    }
}

TEST(IncidentNotesTest, SanitizeKeepsTheCharacterCount) {
    struct Case {
        std::string in, out;
    };
    // A carriage return followed by a line feed is a single character in Unicode terms, but the
    // reverse order is two. Column widths count characters, so a replacement must not change their
    // number.
    const Case cases[] = {
        {"a\tb", "a b"},
        {"a\r\nb", "a b"},  // one character, one space
        {"a\n\rb", "a  b"},
        {"\x0B\x0C", "  "},
        {"x\xC2\x85y\xE2\x80\xA8z\xE2\x80\xA9", "x y z "},
        {"e\xCC\x81 stays", "e\xCC\x81 stays"},
    };
    for (const auto& c : cases) EXPECT_EQ(IncidentNotes::sanitize(c.in), c.out) << c.in;
}

TEST(IncidentNotesTest, LineTextCutsAtACharacterBoundary) {
    const std::string euro = "\xE2\x82\xAC";
    struct Case {
        std::string name;
        std::string bytes;
        int64_t limit;
        std::string expected;
    };
    // The limit counts bytes. With 198 letters, a limit of 200 leaves two of the euro sign's three
    // bytes, so the sign is dropped whole; with 197 it fits exactly. An invalid byte becomes
    // U+FFFD instead of vanishing. The split literals keep the letter b from being read as one
    // more hex digit of the escape before it.
    const Case cases[] = {
        {"short line", std::string(150, 'a'), 200, std::string(150, 'a')},
        {"cut inside a three-byte character", std::string(198, 'a') + euro, 200,
         std::string(198, 'a')},
        {"cut after a whole character", std::string(197, 'a') + euro + "b", 200,
         std::string(197, 'a') + euro},
        {"cut after a lead byte", "ab" + euro, 3, "ab"},
        {"four-byte character", "a\xF0\x9F\x98\x80z", 4, "a"},
        {"invalid bytes are repaired",
         "a\xFF"
         "b",
         10,
         "a\xEF\xBF\xBD"
         "b"},
        {"negative limit", "abc", -5, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IncidentNotes::lineText(c.bytes, c.limit), c.expected);
    }
}

TEST(IncidentNotesTest, MergeWindowsAndHeaders) {
    // Input order does not matter. {5, 12} overlaps {10, 20}, and {21, 30} starts right after 20,
    // so the three become {5, 30}.
    EXPECT_EQ(IncidentNotes::mergeWindows({{10, 20}, {40, 50}, {5, 12}, {21, 30}}),
              (std::vector<W>{{5, 30}, {40, 50}}));
    EXPECT_EQ(IncidentNotes::mergeWindows({{0, 5}, {6, 9}}), (std::vector<W>{{0, 9}}));
    EXPECT_EQ(IncidentNotes::mergeWindows({{7, 9}, {0, 5}}), (std::vector<W>{{0, 5}, {7, 9}}));
    // A window inside another must not pull the end back from 9 to 4.
    EXPECT_EQ(IncidentNotes::mergeWindows({{3, 9}, {3, 4}}), (std::vector<W>{{3, 9}}));
    EXPECT_EQ(IncidentNotes::mergeWindows({}), std::vector<W>{});

    // The header shows one-based, grouped numbers, so index 12344 prints as 12,345, and it ends
    // with the line break passed in.
    EXPECT_EQ(IncidentNotes::windowHeader("app.log", 0, 12344, "\r\n"),
              "\u2500\u2500 app.log: lines 1 to 12,345 \u2500\u2500\r\n");
}

// 2031-09-04T10:00:00Z plus seconds.
std::string noteStamp(int64_t s) {
    const int64_t t = 10 * 3600 + s;
    char buffer[64];
    // The casts match %lld, since int64_t is plain long on some platforms.
    std::snprintf(buffer, sizeof buffer, "2031-09-04T%02lld:%02lld:%02lldZ",
                  static_cast<long long>(t / 3600 % 24), static_cast<long long>(t / 60 % 60),
                  static_cast<long long>(t % 60));
    return buffer;
}

TEST(IncidentNotesTest, WindowsInSeconds) {
    LogSourceFixture fixture;
    LogTimestampConverter converter(isoUtc());
    // Line: 0 header, 1 @0, 2 @10, 3 trace, 4 @20, 5 @30, 6 @40, 7 trace, 8 @100.
    const std::string log = "header\n" + noteStamp(0) + " a\n" + noteStamp(10) + " b\n  trace\n" +
                            noteStamp(20) + " c\n" + noteStamp(30) + " d\n" + noteStamp(40) +
                            " e\n  trace\n" + noteStamp(100) + " f\n";
    auto source = fixture.source(log);
    struct Case {
        std::string name;
        std::vector<int64_t> events;
        // Seconds before and after the stamp of the event's record, both ends included.
        double before, after;
        std::vector<W> expected;
    };
    const Case cases[] = {
        {"ten seconds around line 4", {4}, 10, 10, {{2, 5}}},
        {"a record's continuation belongs to it", {3}, 0, 5, {{2, 3}}},
        {"zero seconds", {5}, 0, 0, {{5, 5}}},
        {"an event without a stamp", {0}, 60, 60, {{0, 0}}},
        {"to the end of the document", {6}, 0, 3600, {{6, 8}}},
        {"spans are capped at 366 days", {1}, 1e12, 1e12, {{1, 8}}},
        {"negative and not-a-number spans count as 0", {4}, -5, std::nan(""), {{4, 4}}},
        {"apart", {2, 5}, 5, 5, {{2, 3}, {5, 5}}},
        {"overlapping windows merge; events past the end are skipped",
         {2, 5, 99},
         10,
         10,
         {{1, 7}}},
        {"touching windows merge", {2, 4}, 0, 5, {{2, 4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IncidentNotes::timeWindows(c.events, source, converter, c.before, c.after),
                  c.expected);
    }
    EXPECT_EQ(IncidentNotes::timeWindows({}, source, converter, 1, 1), std::vector<W>{});
}

}  // namespace
}  // namespace tavrin::lognav
