#include <unistd.h>

#include <gtest/gtest.h>

#include "CompareTestSupport.h"

namespace tavrin::compare::testing {
namespace {

// Two open documents compared, block `block` current.
class CopyChangeTest : public CompareTest {
protected:
    std::shared_ptr<document::TavrinDocument> left, right;
    Inputs inputs;
    ComputeResult computed;
    ContentStamp leftVersion;
    std::optional<ContentStamp> rightVersion;

    void compare(std::string_view leftText, std::string_view rightText, bool rightOpen = true) {
        left = openText(leftText);
        if (rightOpen) {
            right = openText(rightText);
            inputs = inputsFor(*left, right->url(), right.get());
        } else {
            inputs = inputsFor(*left, file("disk.txt", rightText));
        }
        recompute();
    }
    void recompute() {
        computed = hashLines(inputs, {});
        leftVersion = ContentStamp::of(inputs.leftSnapshot);
        rightVersion.reset();
        if (inputs.rightSnapshot) rightVersion = ContentStamp::of(*inputs.rightSnapshot);
    }
    CopyOutcome copy(bool toLeft, int64_t block = 0, bool inFlight = false) {
        CopySituation situation{&inputs, &computed.alignment, block, inFlight, std::nullopt};
        if (toLeft) return copyChange(situation, true, left.get(), leftVersion);
        return copyChange(situation, false, right.get(), rightVersion);
    }
    void refresh() {
        auto refreshed = refreshInputs(inputs, left.get(), right.get());
        inputs = std::move(refreshed.inputs);
        recompute();
        EXPECT_EQ(leftVersion, refreshed.leftVersion);
        EXPECT_EQ(rightVersion, refreshed.rightVersion);
    }
};

TEST_F(CopyChangeTest, ReplacementBothDirectionsIsOneUndoStep) {
    compare("a\nb1\nb2\nz\n", "a\nc1\nc2\nc3\nz\n");
    auto outcome = copy(true);
    EXPECT_EQ(outcome.notice, "Copied 3 lines — Ctrl+Z in the document window restores");
    EXPECT_TRUE(outcome.refreshInputs);
    EXPECT_TRUE(outcome.edited);
    EXPECT_EQ(text(*left), "a\nc1\nc2\nc3\nz\n");
    ASSERT_TRUE(left->history().undoBatch());
    EXPECT_EQ(text(*left), "a\nb1\nb2\nz\n");
    loop().runPending();

    refresh();
    outcome = copy(false);
    EXPECT_EQ(outcome.notice, "Copied 2 lines — Ctrl+Z in the document window restores");
    EXPECT_EQ(text(*right), "a\nb1\nb2\nz\n");
    refresh();
    EXPECT_TRUE(computed.result.changes.empty());
}

TEST_F(CopyChangeTest, InsertionAndRemoval) {
    struct Case {
        std::string left, right;
        bool toLeft;
        std::string leftAfter, rightAfter, notice;
    };
    const Case cases[] = {
        // Lines only on the right go in before the left line after the block.
        {"a\nz\n", "a\nn\nz\n", true, "a\nn\nz\n", "a\nn\nz\n",
         "Copied 1 line — Ctrl+Z in the document window restores"},
        // At the end: a text without a final break gets the target's break first.
        {"a\nb", "a\nb\nc\n", true, "a\nb\nc\n", "a\nb\nc\n",
         "Copied 1 line — Ctrl+Z in the document window restores"},
        {"a\nb\n", "a\nb\nc\n", true, "a\nb\nc\n", "a\nb\nc\n",
         "Copied 1 line — Ctrl+Z in the document window restores"},
        {"a\r\nb", "a\nb\nc\n", true, "a\r\nb\r\nc\n", "a\nb\nc\n",
         "Copied 1 line — Ctrl+Z in the document window restores"},
        // Lines only on the left, copied to the left: removed.
        {"a\nx\ny\nz\n", "a\nz\n", true, "a\nz\n", "a\nz\n",
         "Removed the change — Ctrl+Z in the document window restores"},
        // The same block copied to the right: inserted there.
        {"a\nx\ny\nz\n", "a\nz\n", false, "a\nx\ny\nz\n", "a\nx\ny\nz\n",
         "Copied 2 lines — Ctrl+Z in the document window restores"},
        // CRLF lines keep their own breaks in an LF document.
        {"a\nb\nz\n", "a\r\nc\r\nz\r\n", true, "a\nc\r\nz\n", "a\r\nc\r\nz\r\n",
         "Copied 1 line — Ctrl+Z in the document window restores"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left + " | " + c.right);
        compare(c.left, c.right);
        const auto outcome = copy(c.toLeft);
        EXPECT_EQ(outcome.notice, c.notice);
        EXPECT_EQ(text(*left), c.leftAfter);
        EXPECT_EQ(text(*right), c.rightAfter);
    }
}

TEST_F(CopyChangeTest, SilentStops) {
    compare("a\nb\n", "a\nc\n", false);
    // The right side came from disk: no document to write.
    EXPECT_FALSE(copy(false).notice);
    // A computation runs, or no block is current.
    EXPECT_FALSE(copy(true, 0, true).notice);
    EXPECT_FALSE(copy(true, -1).notice);
    EXPECT_FALSE(copy(true, 1).notice);
    EXPECT_EQ(text(*left), "a\nb\n");
    EXPECT_TRUE(copy(true).edited);
}

TEST_F(CopyChangeTest, RefusedDuringASave) {
    compare("a\nb\n", "a\nc\n");
    left->beginSave();
    const auto outcome = copy(true);
    left->endSave();
    EXPECT_EQ(outcome.notice, "copy refused — a save is in flight, try again");
    EXPECT_FALSE(outcome.refreshInputs);
    EXPECT_EQ(text(*left), "a\nb\n");
}

TEST_F(CopyChangeTest, TargetChangedSinceTheInputsIsNotWrittenAtOldOffsets) {
    compare("a\nm\nbb\nz\n", "a\nm\nc\nz\n");
    // An edit that keeps the line count moves every later offset: the block
    // (line 2, bytes 4 ..< 7 when compared) now starts at byte 8.
    ASSERT_TRUE(left->applyEdit({0, 0}, std::string_view("0123"), {0, 0}).applied);
    auto outcome = copy(true);
    EXPECT_EQ(outcome.notice, "comparison out of date — recomputed");
    EXPECT_TRUE(outcome.refreshInputs);
    EXPECT_EQ(text(*left), "0123a\nm\nbb\nz\n");
    refresh();
    ASSERT_EQ(computed.alignment.blocks().size(), 2u);
    outcome = copy(true, 1);
    EXPECT_TRUE(outcome.edited);
    EXPECT_EQ(text(*left), "0123a\nm\nc\nz\n");
}

TEST_F(CopyChangeTest, TargetReloadedSinceTheInputsIsNotWrittenAtOldOffsets) {
    compare("a\nm\nbb\nz\n", "a\nm\nc\nz\n");
    // The file changes on disk with the same number of lines and is
    // reloaded: the new storage starts its versions again.
    test::writeFile(left->url(), "aaaa\nm\nbb\nz\n");
    ASSERT_TRUE(left->reloadFromDisk(false));
    buildIndex(*left);
    const auto outcome = copy(true);
    EXPECT_EQ(outcome.notice, "comparison out of date — recomputed");
    EXPECT_EQ(text(*left), "aaaa\nm\nbb\nz\n");
    refresh();
    EXPECT_TRUE(copy(true, 1).edited);
    EXPECT_EQ(text(*left), "aaaa\nm\nc\nz\n");
}

TEST_F(CopyChangeTest, StaleBlockBeyondTheRanges) {
    compare("a\nb\n", "a\nc\nd\n");
    // The layout names a right line the inputs do not have.
    computed.alignment = DiffAlignment(2, 5, {{1, 1, 1, 4}});
    EXPECT_EQ(copy(true).notice, "comparison out of date — recomputed");
    EXPECT_EQ(text(*left), "a\nb\n");
}

TEST_F(CopyChangeTest, SixtyFourMegabyteLimit) {
    const std::string line(kCopyLimitBytes - 1, 'x');
    compare("a\nz\n", "a\n" + line + "\nz\n");
    EXPECT_EQ(copy(true).notice, "Copied 1 line — Ctrl+Z in the document window restores");
    EXPECT_EQ(left->length(), 4 + kCopyLimitBytes);

    compare("a\nz\n", "a\n" + line + "y\nz\n");
    const auto outcome = copy(true);
    EXPECT_EQ(outcome.notice, "block over 67.1 MB — use Find & Replace for a rewrite this size");
    EXPECT_FALSE(outcome.refreshInputs);
    EXPECT_EQ(text(*left), "a\nz\n");
}

TEST_F(CopyChangeTest, HugeRangesAreRefusedBeforeAnyByteIsRead) {
    // A document of 8 GB whose index has not started: its one line is the
    // whole file. Reading it would take gigabytes of memory.
    const auto path = dir / "huge.txt";
    test::writeFile(path, "a");
    ASSERT_EQ(::truncate(path.c_str(), 8'000'000'000), 0);
    auto made = document::TavrinDocument::open(
        path, document::LargeFileOpenMode::wholeFileVirtual(), storage::DetectedEncoding::utf8);
    ASSERT_TRUE(made);
    left = *made;
    opened.push_back(left);
    right = openText("b\n");
    inputs = inputsFor(*left, right->url(), right.get());
    ASSERT_EQ(inputs.leftLineRanges->lastEnd(), 8'000'000'000u);
    leftVersion = ContentStamp::of(inputs.leftSnapshot);
    rightVersion = ContentStamp::of(*inputs.rightSnapshot);
    computed.alignment = DiffAlignment(inputs.leftLineRanges->count(), 1,
                                       {{0, inputs.leftLineRanges->count(), 0, 1}});
    EXPECT_EQ(copy(true).notice, "block over 67.1 MB — use Find & Replace for a rewrite this size");
    EXPECT_EQ(copy(false).notice,
              "block over 67.1 MB — use Find & Replace for a rewrite this size");
    EXPECT_EQ(text(*right), "b\n");
}

TEST_F(CopyChangeTest, SourceFileCutShortIsNotCopiedInPart) {
    compare("a\nz\n", "a\nnew line\nz\n", false);
    ASSERT_EQ(::truncate(inputs.rightURL->c_str(), 5), 0);
    inputs.rightMMap->revalidateNow();
    EXPECT_EQ(copy(true).notice, "comparison out of date — recomputed");
    EXPECT_EQ(text(*left), "a\nz\n");
}

}  // namespace
}  // namespace tavrin::compare::testing
