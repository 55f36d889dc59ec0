/*
 * Checks the text report of a comparison and its writing to disk. Sides hashes two lists of lines,
 * aligns them with the diff engine or with given changes, and hands the alignment and two line
 * sources to reportText. The expected texts cover the header, the line ranges of the blocks, the
 * order of rows and the cut at 20,000 changed rows. The last test works on files in a temporary
 * folder and needs no comparison.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <optional>

#include "CompareTestSupport.h"
#include "compare/CompareReport.h"

namespace tavrin::compare::testing {
namespace {

// The line sources read the vectors through the captured this, so a Sides must stay where it was
// built: in a copy, the sources would still point at the first object.
struct Sides {
    std::vector<std::string> left, right;
    DiffAlignment alignment;
    std::shared_ptr<DiffPaneSource> leftSource, rightSource;

    // The hunks of the diff engine, or the ones given.
    Sides(std::vector<std::string> l, std::vector<std::string> r,
          std::optional<std::vector<DiffChange>> changes = std::nullopt)
        : left(std::move(l)), right(std::move(r)) {
        std::vector<uint64_t> lh, rh;
        for (const auto& s : left) lh.push_back(lineHash(s));
        for (const auto& s : right) rh.push_back(lineHash(s));
        alignment = DiffAlignment(static_cast<int64_t>(lh.size()), static_cast<int64_t>(rh.size()),
                                  changes ? *changes : Diff::lines(lh, rh).changes);
        leftSource = std::make_shared<DiffPaneSource>(
            "l", static_cast<int64_t>(left.size()),
            [this](int64_t i) { return left[static_cast<size_t>(i)]; });
        rightSource = std::make_shared<DiffPaneSource>(
            "r", static_cast<int64_t>(right.size()),
            [this](int64_t i) { return right[static_cast<size_t>(i)]; });
    }
    std::string report(HashOptions options = {}) {
        return reportText({&alignment, leftSource.get(), rightSource.get(), "left.log", "right.log",
                           options})
            .value_or("<none>");
    }
};

TEST(CompareReport, ChangedAddedAndRemovedBlocksByteExact) {
    Sides sides({"a", "b", "c", "gone"}, {"a", "x", "c", "d"});
    EXPECT_EQ(sides.report(),
              "Tavrin compare report\n"
              "Left:  left.log (4 lines)\n"
              "Right: right.log (4 lines)\n"
              "Options: ignore whitespace off, ignore case off\n"
              "Differences: 2\n"
              "\n"
              "@@ L2-2 R2-2 @@\n"
              "- b\n"
              "+ x\n"
              "\n"
              "@@ L4-4 R4-4 @@\n"
              "- gone\n"
              "+ d\n"
              "\n");
    // A side without lines in a block has no numbers after its letter: d exists only on the right,
    // so the header reads "L- R4-4".
    Sides added({"a", "b", "c"}, {"a", "x", "c", "d"});
    EXPECT_NE(added.report().find("@@ L- R4-4 @@\n+ d\n\n"), std::string::npos);
    Sides removed({"a", "b", "c"}, {"a", "c"});
    EXPECT_NE(removed.report().find("@@ L2-2 R- @@\n- b\n\n"), std::string::npos);
}

TEST(CompareReport, NoDifferencesAndOptions) {
    Sides sides({"a"}, {"a"});
    EXPECT_EQ(sides.report({true, false}),
              "Tavrin compare report\nLeft:  left.log (1 lines)\nRight: right.log (1 lines)\n"
              "Options: ignore whitespace on, ignore case off\nDifferences: 0\n\n");
    EXPECT_FALSE(
        reportText({nullptr, sides.leftSource.get(), sides.rightSource.get(), "", "", {}}));
    EXPECT_FALSE(reportText({&sides.alignment, sides.leftSource.get(), nullptr, "", "", {}}));
}

TEST(CompareReport, RowsInterleaveInRowOrder) {
    // The block has three rows: 1 beside X, then 2 and 3 with nothing beside them. Each row writes
    // its left line before its right one, so X comes between 1 and 2.
    Sides sides({"k", "1", "2", "3", "z"}, {"k", "X", "z"});
    EXPECT_NE(sides.report().find("@@ L2-4 R2-2 @@\n- 1\n+ X\n- 2\n- 3\n\n"), std::string::npos);
}

// Blocks of one changed row each, separated by unchanged lines.
Sides manyBlocks(int blocks, int rowsInLast) {
    std::vector<std::string> l, r;
    std::vector<DiffChange> changes;
    for (int i = 0; i < blocks; ++i) {
        l.push_back("same" + std::to_string(i));
        r.push_back("same" + std::to_string(i));
        const int rows = i == blocks - 1 ? rowsInLast : 1;
        // Taken after the unchanged line is added, so it is the 0-based index of the block's first
        // changed row: 1 for block 0, 3 for block 1.
        const auto at = static_cast<int64_t>(l.size());
        changes.push_back({at, rows, at, rows});
        for (int j = 0; j < rows; ++j) {
            l.push_back("L" + std::to_string(i) + "." + std::to_string(j));
            r.push_back("R" + std::to_string(i) + "." + std::to_string(j));
        }
    }
    // Built in the return statement itself, so no copy or move takes place and the captured this
    // stays valid.
    return Sides(l, r, changes);
}

TEST(CompareReport, TruncationAtTwentyThousandRows) {
    struct Case {
        int blocks, rowsInLast;
        bool truncated;
        std::string lastRow;
    };
    // Exactly 20,000 rows: all written, then the truncation line; 20,001:
    // the last row is left out, inside its block.
    for (const Case& c :
         {Case{19'999, 1, false, "+ R19998.0\n"}, Case{20'000, 1, true, "+ R19999.0\n"},
          Case{20'000, 2, true, "+ R19999.0\n"}}) {
        Sides sides = manyBlocks(c.blocks, c.rowsInLast);
        const std::string text = sides.report();
        const std::string ending =
            c.lastRow + "\n" + (c.truncated ? "[report truncated at 20000 changed rows]\n" : "");
        ASSERT_GE(text.size(), ending.size());
        EXPECT_EQ(text.substr(text.size() - ending.size()), ending)
            << c.blocks << "/" << c.rowsInLast;
        EXPECT_EQ(text.find("R19999.1"), std::string::npos);
    }
}

TEST(CompareReport, WritesThroughATemporaryAndKeepsTheMode) {
    test::TempDir dir;
    const auto target = dir / "compare-report.txt";
    ASSERT_FALSE(writeReport(target, "one\n"));
    EXPECT_EQ(test::readFile(target), "one\n");
    // A temporary renamed over the target would bring its own mode along unless the old one is
    // carried over, so 0640 must survive the second write.
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    ASSERT_FALSE(writeReport(target, "two\n"));
    EXPECT_EQ(test::readFile(target), "two\n");
    EXPECT_EQ(test::fileMode(target), 0640u);
    // One entry means the target alone: no temporary file stays behind after two successful
    // writes.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    const auto failed = writeReport(dir / "no-such-folder" / "r.txt", "x");
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->description().find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::compare::testing
