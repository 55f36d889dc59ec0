/*
 * Checks how the two sides of a comparison are prepared: which bytes each line covers, which
 * notices are given and where the right side is read from. Typically a left document is opened, a
 * right file is written, and the fixture builds the inputs from both; ranges and texts are then
 * compared with exact values. Ranges are half-open byte offsets that take in the line's
 * terminator, while line texts leave it out. The last two tests use no document: one checks the
 * order in which cached lines are dropped, the other the limits of the store of line ranges.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "CompareTestSupport.h"

namespace tavrin::compare::testing {
namespace {

using Notices = std::vector<std::string>;

// A sparse file: `head`, then zero bytes up to `size`.
void writeSparse(const fs::path& path, std::string_view head, uint64_t size) {
    test::writeFile(path, head);
    // Growing a file with truncate adds bytes that read as zero without writing them. They hold no
    // line break, so everything after the head belongs to one line. A failed ASSERT here leaves
    // this helper only; the calling test goes on.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

TEST_F(CompareTest, RightFileFromDisk) {
    auto left = openText("a\nb\n");
    const auto right = file("right.txt", "a\nx\ny");
    const Inputs in = inputsFor(*left, right);
    EXPECT_EQ(in.leftTitle, left->displayName());
    EXPECT_EQ(in.rightTitle, "right.txt");
    // No empty last range after a final terminator; a last line without one
    // runs to the end.
    EXPECT_EQ(ranges(in.leftLineRanges), (std::vector<ByteRange>{{0, 2}, {2, 4}}));
    EXPECT_EQ(ranges(in.rightLineRanges), (std::vector<ByteRange>{{0, 2}, {2, 4}, {4, 5}}));
    EXPECT_TRUE(in.notices.empty());
    // A right side read from disk is mapped and carries its URL and disk identity, with no
    // snapshot. RightSideOpenAsADocument checks the reverse.
    EXPECT_FALSE(in.rightSnapshot);
    ASSERT_TRUE(in.rightMMap);
    EXPECT_EQ(in.rightURL, right);
    EXPECT_EQ(in.rightDiskIdentity, DiskIdentity::current(right));
    EXPECT_EQ(in.rightDiskIdentity->size, 5u);
    EXPECT_FALSE(in.rightScratch);
}

TEST_F(CompareTest, LineEndingNotices) {
    struct Case {
        std::string left, right;
        Notices notices;
        std::vector<ByteRange> rightRanges;
    };
    const Case cases[] = {
        // CR-only right lines are split at CR.
        {"a\r\nb\r\n",
         "a\rb\r",
         {"line endings differ (left CRLF, right CR) and are not compared"},
         {{0, 2}, {2, 4}}},
        {"a\nb\n",
         "a\r\nb\r\n",
         {"line endings differ (left LF, right CRLF) and are not compared"},
         {{0, 3}, {3, 6}}},
        // A left side without any line break counts as LF.
        {"abc", "a\nb", {}, {{0, 2}, {2, 3}}},
        {"a\r\n", "b\r\n", {}, {{0, 3}}},
    };
    for (const auto& c : cases) {
        auto left = openText(c.left);
        const Inputs in = inputsFor(*left, file("r" + std::to_string(opened.size()), c.right));
        EXPECT_EQ(in.notices, c.notices) << c.left;
        // The terminator counts in the range whatever its kind: in "a\r\nb\r\n" the first line is
        // bytes 0 to 3, in "a\rb\r" bytes 0 to 2.
        EXPECT_EQ(ranges(in.rightLineRanges), c.rightRanges) << c.left;
    }
}

TEST_F(CompareTest, LegacyEncodingIsComparedThroughAWorkingCopyThatGoesAway) {
    auto left = openText("caf\xC3\xA9\n");
    // Windows-1252: é is 0xE9; enough text for the detector to be sure.
    std::string latin;
    for (int i = 0; i < 40; ++i)
        latin +=
            "caf\xE9 cr\xE8me br\xFBl\xE9"
            "e na\xEFve\n";
    const auto right = file("latin.txt", latin);
    // Declared outside the block so that the path can still be checked once both holders of the
    // working copy are gone.
    fs::path copy;
    {
        const Inputs in = inputsFor(*left, right);
        EXPECT_EQ(in.notices, Notices{"Windows-1252 source compared as Unicode"});
        ASSERT_TRUE(in.rightScratch);
        copy = in.rightScratch->url;
        EXPECT_TRUE(fs::exists(copy));
        EXPECT_EQ(in.rightURL, right);
        // The text comes from the UTF-8 working copy, although rightURL still names the file the
        // user chose.
        EXPECT_EQ(in.rightLineText(0),
                  "caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
                  "e na\xC3\xAFve");
        // A copy of the inputs keeps the working copy alive.
        const Inputs kept = in;
        (void)kept;
    }
    EXPECT_FALSE(fs::exists(copy));
}

TEST_F(CompareTest, RightFileOverTheBudgetEndsExactlyAtIt) {
    auto left = openText("a\n");
    const auto right = dir / "big.txt";
    std::string head;
    while (head.size() < 300'000) head += "line of text\n";
    // The head is 23,077 lines of 13 bytes, 300,001 bytes in all. The zero bytes after it form one
    // line that runs across the budget, so the cut has to fall inside a line.
    writeSparse(right, head, 300'000'000);
    const Inputs in = inputsFor(*left, right);
    EXPECT_EQ(in.notices, Notices{"right side truncated at 268.4 MB"});
    ASSERT_FALSE(in.rightLineRanges->empty());
    // A right file is cut at the budget itself, even in mid-line. The left document in the next
    // test is treated differently: its crossing line is kept whole.
    EXPECT_EQ(in.rightLineRanges->lastEnd(), kSideByteBudget);
    EXPECT_EQ(in.rightLineRanges->range(0), (ByteRange{0, 13}));
}

TEST_F(CompareTest, LeftDocumentOverTheBudgetKeepsTheCrossingLineWhole) {
    const auto path = dir / "left-big.txt";
    writeSparse(path, "a\nb\n", 300'000'000);  // the last line is almost all of it
    auto made = document::TavrinDocument::open(
        path, document::LargeFileOpenMode::wholeFileVirtual(), storage::DetectedEncoding::utf8);
    ASSERT_TRUE(made);
    opened.push_back(*made);
    buildIndex(**made);
    const Inputs in = inputsFor(**made, file("r.txt", "a\n"));
    // The third line starts at byte 4, well under the budget, so it is taken up to its end at
    // 300,000,000. The notice is still given, although no line is left out.
    EXPECT_EQ(ranges(in.leftLineRanges),
              (std::vector<ByteRange>{{0, 2}, {2, 4}, {4, 300'000'000}}));
    EXPECT_EQ(in.notices, Notices{"left side truncated at 268.4 MB"});

    // Line by line: the ranges stop after the line that takes the total past
    // the budget.
    const auto lines = (*made)->snapshot().lines();
    const auto budgeted = lineByteRanges(lines, 300'000'000);
    EXPECT_TRUE(budgeted.truncated);
}

TEST_F(CompareTest, BudgetStopsAfterTheLineThatCrossesIt) {
    // 64 lines of 4 MiB + 1 byte: the 64th takes the total past 256 MiB.
    const auto path = dir / "lines.txt";
    {
        // With its line break each line is 4,194,305 bytes. After 63 lines the total is
        // 264,241,215, under the budget of 268,435,456; the 64th brings it to 268,435,520, which
        // is 64 bytes over.
        std::string line(4 * 1024 * 1024, 'x');
        line += '\n';
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        for (int i = 0; i < 66; ++i)
            ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ::close(fd);
    }
    auto made = document::TavrinDocument::open(
        path, document::LargeFileOpenMode::wholeFileVirtual(), storage::DetectedEncoding::utf8);
    ASSERT_TRUE(made);
    opened.push_back(*made);
    buildIndex(**made);
    const auto budgeted = lineByteRanges((*made)->snapshot().lines(), (*made)->length());
    EXPECT_TRUE(budgeted.truncated);
    // Of the 66 lines written, the last two are left out: the crossing line is the last one taken.
    EXPECT_EQ(budgeted.ranges->count(), 64);
    EXPECT_EQ(budgeted.ranges->lastEnd(), 64u * (4 * 1024 * 1024 + 1));
}

TEST_F(CompareTest, IndexStillBuildingCoversTheRestAsOneLine) {
    auto left = openText("a\nb\nc\n", document::LargeFileOpenMode::wholeFileVirtual(), false);
    const Inputs in = inputsFor(*left, file("r.txt", "a\n"));
    EXPECT_EQ(in.notices.front(),
              "Index still building — comparison covers the indexed portion only; re-run "
              "Compare once indexing finishes");
    // Whatever the index has not reached forms the last line.
    ASSERT_FALSE(in.leftLineRanges->empty());
    // The text is 6 bytes long, so the ranges reach its end even though the index does not.
    // However far the index got, no byte is dropped.
    EXPECT_EQ(in.leftLineRanges->lastEnd(), 6u);
}

TEST_F(CompareTest, SliceNotice) {
    std::string text;
    for (int i = 0; i < 1000; ++i) text += "line " + std::to_string(i) + "\n";
    auto left = openText(text, document::LargeFileOpenMode::windowedSlice(2000, 4000));
    ASSERT_TRUE(left);
    const Inputs in = inputsFor(*left, file("r.txt", "a\n"));
    // The expected edges come from a capture rather than from the 2000 and 4000 asked for, so the
    // test does not depend on where opening puts them.
    const auto capture = captureDocument(*left);
    const uint64_t sliceLength = capture.sliceEnd - capture.sliceStart;
    // The text is 8,890 bytes. Were the slice to cover all of it, the notice would have nothing to
    // report and the test would prove little.
    ASSERT_LT(sliceLength, text.size());
    EXPECT_EQ(in.notices, Notices{Notice::slice(sliceLength, text.size())});
    // Ranges of a slice count from the start of the file, not from the start of the slice.
    EXPECT_EQ(in.leftLineRanges->firstStart(), capture.sliceStart);
}

TEST_F(CompareTest, RightSideOpenAsADocument) {
    auto left = openText("a\nb\n");
    auto right = openText("a\nc\n");
    {
        // Passing the document as well as its URL makes the right side a snapshot of the open
        // text, so nothing is mapped and no disk identity is kept.
        const Inputs in = inputsFor(*left, right->url(), right.get());
        EXPECT_TRUE(in.notices.empty());
        ASSERT_TRUE(in.rightSnapshot);
        EXPECT_FALSE(in.rightMMap);
        EXPECT_FALSE(in.rightURL);
        EXPECT_FALSE(in.rightDiskIdentity);
        EXPECT_EQ(in.rightTitle, right->url().filename().string());
    }
    // Unsaved edits are compared, and said so.
    ASSERT_TRUE(right->applyEdit({2, 3}, std::string_view("zz"), {2, 2}).applied);
    // The edit put "zz" in place of the "c" at byte 2. A snapshot is taken when the request is
    // made, so a new request is needed to see it.
    const Inputs in = inputsFor(*left, right->url(), right.get());
    EXPECT_EQ(in.notices,
              Notices{"right side is the open document's text, unsaved edits included"});
    EXPECT_EQ(in.rightLineText(1), "zz");

    // An open right document still indexing is compared in part, and says so.
    auto building = openText("p\nq\n", document::LargeFileOpenMode::wholeFileVirtual(), false);
    const Inputs partial = inputsFor(*left, building->url(), building.get());
    EXPECT_EQ(partial.notices,
              Notices{"right index still building — comparison covers its indexed portion"});
    EXPECT_EQ(partial.rightLineRanges->lastEnd(), 4u);
}

TEST_F(CompareTest, UnreadableOrEmptyRightFile) {
    auto left = openText("a\n");
    // A missing file and a folder give no inputs at all, while the empty file below is a valid
    // side with no lines.
    EXPECT_FALSE(buildInputs(request(*left, dir / "missing.txt")));
    fs::create_directory(dir / "folder");
    EXPECT_FALSE(buildInputs(request(*left, dir / "folder")));

    const Inputs in = inputsFor(*left, file("empty.txt", ""));
    EXPECT_EQ(in.rightLineRanges->count(), 0);
    // The left side's one line has no partner, which still makes one block.
    EXPECT_EQ(hashLines(in, {}).alignment.blocks().size(), 1u);
}

TEST_F(CompareTest, LineTexts) {
    std::string longLine(10'000, 'q');
    auto left = openText("abc\r\n" + longLine + "\n");
    // A stray byte in text that is otherwise UTF-8 (two real characters
    // on the last line) reads as U+FFFD.
    const Inputs in = inputsFor(*left, file("r.txt", "abc\r\n" + longLine +
                                                         "\n\xFF"
                                                         "ok\n\u00E9t\u00E9\n"));
    EXPECT_EQ(in.leftLineText(0), "abc");
    // Line texts are cut at 4096 bytes, so a very long line stays cheap to show. The ranges are
    // not cut.
    EXPECT_EQ(in.leftLineText(1), std::string(4096, 'q'));
    EXPECT_EQ(in.rightLineText(0), "abc");
    EXPECT_EQ(in.rightLineText(1), std::string(4096, 'q'));
    EXPECT_EQ(in.rightLineText(2), "\xEF\xBF\xBDok");
    // All line breaks at the end are removed, of mixed kinds too, not just the last one.
    EXPECT_EQ(stripLineTerminators("a\r\n\n\r"), "a");
}

TEST_F(CompareTest, RightFileCutShortUnderTheComparison) {
    auto left = openText("one\ntwo\nthree\n");
    const auto right = file("r.txt", "one\ntwo\nthree\n");
    const Inputs in = inputsFor(*left, right);
    // The inputs were built from 14 bytes and keep their three line ranges. Only what can be read
    // behind those ranges shrinks.
    ASSERT_EQ(::truncate(right.c_str(), 5), 0);  // "one\nt"
    in.rightMMap->revalidateNow();
    // Lines past the end read empty; the cut line reads what is left.
    EXPECT_EQ(in.rightLineText(1), "t");
    EXPECT_EQ(in.rightLineText(2), "");
    const auto computed = hashLines(in, {});
    EXPECT_EQ(computed.result.changes, (std::vector<DiffChange>{{1, 2, 1, 2}}));

    // Even without a fresh size check, reads stop at the end of the file.
    const auto again = file("r2.txt", "one\ntwo\nthree\n");
    const Inputs in2 = inputsFor(*left, again);
    ASSERT_EQ(::truncate(again.c_str(), 0), 0);
    // Touching a mapped page past the end of its file raises SIGBUS, so this read must check the
    // file's length first or the test process dies.
    EXPECT_EQ(in2.rightLineText(0), "");
    EXPECT_EQ(hashLines(in2, {}).result.changes, (std::vector<DiffChange>{{0, 3, 0, 3}}));
}

TEST(DiffPaneSourceCache, EvictsInInsertionOrder) {
    int calls = 0;
    // The loader counts its calls, which tells a line served from the cache from one loaded again.
    DiffPaneSource source("t", 1000, [&](int64_t line) {
        ++calls;
        return std::to_string(line);
    });
    EXPECT_EQ(source.line(0), "0");
    for (int64_t i = 1; i < 600; ++i) source.line(i);
    EXPECT_EQ(source.line(0), "0");  // a hit does not move it
    EXPECT_EQ(calls, 600);
    source.line(600);
    EXPECT_FALSE(source.isCached(0));
    EXPECT_TRUE(source.isCached(1));
    EXPECT_TRUE(source.isCached(600));
}

TEST(LineRangesStore, LookupAndLongLastLine) {
    LineRanges r;
    r.append(100, 102);
    r.append(102, 110);
    r.append(110, 10'000'000'000ull);
    EXPECT_EQ(r.range(2), (ByteRange{110, 10'000'000'000ull}));
    EXPECT_EQ(r.lineAtOrAfter(0), 0);
    EXPECT_EQ(r.lineAtOrAfter(101), 0);
    EXPECT_EQ(r.lineAtOrAfter(102), 1);
    EXPECT_EQ(r.lineAtOrAfter(5'000'000'000ull), 2);
    // An offset at or past the last end gives the line count, which is not a valid index for
    // range().
    EXPECT_EQ(r.lineAtOrAfter(10'000'000'000ull), 3);
    // Lines that do not follow each other, or start beyond 32 bits of the
    // first, are refused.
    EXPECT_FALSE(r.append(5, 6));
    EXPECT_FALSE(r.append(10'000'000'000ull, 10'000'000'001ull));
    EXPECT_EQ(r.count(), 3);
}

}  // namespace
}  // namespace tavrin::compare::testing
