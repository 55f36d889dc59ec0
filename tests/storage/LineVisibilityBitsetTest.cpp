#include "storage/LineVisibilityBitset.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace tavrin::storage {
namespace {

LineVisibilityBitset withVisible(int64_t lineCount, std::initializer_list<int64_t> visible) {
    LineVisibilityBitset bits(lineCount);
    uint64_t* words = bits.mutableWords();
    for (const int64_t line : visible) words[line / 64] |= uint64_t{1} << (line % 64);
    bits.rebuildRank();
    return bits;
}

std::vector<bool> toVector(const LineVisibilityBitset& bits) {
    std::vector<bool> out;
    for (int64_t i = 0; i < bits.lineCount(); ++i) out.push_back(bits.isVisible(i));
    return out;
}

TEST(LineVisibilityBitsetTest, EmptyBitsetAnswersNothing) {
    LineVisibilityBitset bits(-5);
    EXPECT_EQ(bits.lineCount(), 0);
    EXPECT_NE(bits.words(), nullptr);  // one word is always allocated
    bits.rebuildRank();
    EXPECT_EQ(bits.blockRank(), std::vector<int64_t>{0});
    EXPECT_FALSE(bits.isVisible(0));
    EXPECT_EQ(bits.visibleCount(10), 0);
    EXPECT_EQ(bits.line(0), std::nullopt);
    EXPECT_EQ(bits.nextVisibleLine(0), std::nullopt);
    EXPECT_EQ(bits.previousVisibleLine(0), std::nullopt);
    bits.replaceLines(0, 1, 1);
    EXPECT_EQ(bits.lineCount(), 0);
}

TEST(LineVisibilityBitsetTest, RankAndSelectAcrossBlocks) {
    const auto bits = withVisible(2000, {3, 515, 1000});
    EXPECT_EQ(bits.visibleCount(), 3);
    EXPECT_EQ(bits.line(0), 3);
    EXPECT_EQ(bits.line(1), 515);
    EXPECT_EQ(bits.line(2), 1000);
    EXPECT_EQ(bits.line(3), std::nullopt);
    EXPECT_EQ(bits.line(-1), std::nullopt);
    EXPECT_EQ(bits.visibleCount(515), 1);
    EXPECT_EQ(bits.visibleCount(516), 2);
    EXPECT_EQ(bits.visibleCount(5000), 3);
    EXPECT_EQ(bits.nextVisibleLine(4), 515);
    EXPECT_EQ(bits.nextVisibleLine(-7), 3);
    EXPECT_EQ(bits.nextVisibleLine(1001), std::nullopt);
    EXPECT_EQ(bits.previousVisibleLine(514), 3);
    EXPECT_EQ(bits.previousVisibleLine(99999), 1000);
    EXPECT_EQ(bits.previousVisibleLine(2), std::nullopt);
}

TEST(LineVisibilityBitsetTest, FreshBitsetCountsZeroUntilRanked) {
    LineVisibilityBitset bits(100);
    bits.mutableWords()[0] = ~uint64_t{0};
    EXPECT_EQ(bits.visibleCount(50), 0);
    bits.rebuildRank();
    EXPECT_EQ(bits.visibleCount(50), 50);
}

TEST(LineVisibilityBitsetTest, RankMatchesNaiveCountOnRandomBits) {
    std::mt19937_64 rng(7);
    for (const int64_t count : {1, 63, 64, 65, 511, 512, 513, 4099}) {
        LineVisibilityBitset bits(count);
        std::vector<int64_t> visible;
        for (int64_t i = 0; i < count; ++i) {
            if (rng() % 3 == 0) {
                bits.mutableWords()[i / 64] |= uint64_t{1} << (i % 64);
                visible.push_back(i);
            }
        }
        bits.rebuildRank();
        ASSERT_EQ(bits.visibleCount(), static_cast<int64_t>(visible.size()));
        for (size_t k = 0; k < visible.size(); ++k) {
            ASSERT_EQ(bits.line(static_cast<int64_t>(k)), visible[k]) << count;
            ASSERT_EQ(bits.visibleCount(visible[k]), static_cast<int64_t>(k));
        }
    }
}

TEST(LineVisibilityBitsetTest, SetVisibleIgnoresOutOfRange) {
    LineVisibilityBitset bits(70);
    bits.setVisible(69, true);
    bits.setVisible(70, true);
    bits.setVisible(-1, true);
    EXPECT_EQ(bits.visibleCount(), 1);
    bits.setVisible(69, false);
    EXPECT_EQ(bits.visibleCount(), 0);
}

TEST(LineVisibilityBitsetTest, SpliceCases) {
    struct Case {
        const char* name;
        int64_t count;
        std::vector<int64_t> visible;
        int64_t at, removed, inserted;
        int64_t expectedCount;
        std::vector<int64_t> expectedVisible;
    };
    const std::vector<Case> cases = {
        {"removed visible line makes edited line visible", 20, {12}, 10, 2, 0, 18, {10}},
        {"removing past the end stops at the last line", 20, {3, 19}, 19, 5, 0, 20, {3, 19}},
        {"inserted lines copy the edited line", 10, {2, 5}, 2, 0, 3, 13, {2, 3, 4, 5, 8}},
        {"hidden edited line with hidden removed lines stays hidden",
         10,
         {0, 9},
         4,
         3,
         1,
         8,
         {0, 7}},
        {"edit outside the bitset does nothing", 10, {1}, 10, 1, 1, 10, {1}},
        {"no removed and no inserted lines does nothing", 10, {1}, 1, 0, 0, 10, {1}},
        {"splice across word boundaries",
         200,
         {0, 63, 64, 130, 199},
         60,
         10,
         2,
         192,
         {0, 60, 61, 62, 122, 191}},
    };
    for (const auto& c : cases) {
        LineVisibilityBitset bits(c.count);
        for (const auto v : c.visible) bits.setVisible(v, true);
        bits.replaceLines(c.at, c.removed, c.inserted);
        EXPECT_EQ(bits.lineCount(), c.count == 0 ? 0 : c.expectedCount) << c.name;
        std::vector<int64_t> visible;
        for (int64_t i = 0; i < bits.lineCount(); ++i)
            if (bits.isVisible(i)) visible.push_back(i);
        EXPECT_EQ(visible, c.expectedVisible) << c.name;
        EXPECT_EQ(bits.visibleCount(), static_cast<int64_t>(visible.size())) << c.name;
    }
}

TEST(LineVisibilityBitsetTest, SpliceMatchesVectorModel) {
    std::mt19937_64 rng(11);
    for (int round = 0; round < 200; ++round) {
        const int64_t count = 1 + static_cast<int64_t>(rng() % 700);
        LineVisibilityBitset bits(count);
        std::vector<bool> model(static_cast<size_t>(count));
        for (int64_t i = 0; i < count; ++i) {
            model[static_cast<size_t>(i)] = rng() % 2;
            if (model[static_cast<size_t>(i)])
                bits.mutableWords()[i / 64] |= uint64_t{1} << (i % 64);
        }
        bits.rebuildRank();
        const int64_t at = static_cast<int64_t>(rng() % count);
        const int64_t removed = static_cast<int64_t>(rng() % 150);
        const int64_t inserted = static_cast<int64_t>(rng() % 150);
        if (removed < 1 && inserted < 1) continue;
        const int64_t r = std::min(removed, count - 1 - at);
        bool v = model[static_cast<size_t>(at)];
        for (int64_t k = 1; k <= r; ++k) v = v || model[static_cast<size_t>(at + k)];
        std::vector<bool> expected(model.begin(), model.begin() + at);
        expected.insert(expected.end(), static_cast<size_t>(inserted + 1), v);
        expected.insert(expected.end(), model.begin() + at + r + 1, model.end());
        bits.replaceLines(at, removed, inserted);
        ASSERT_EQ(toVector(bits), expected) << "round " << round;
        ASSERT_EQ(bits.visibleCount(), std::count(expected.begin(), expected.end(), true));
        if (bits.wordCount() > 0 && bits.lineCount() % 64 != 0) {
            ASSERT_EQ(bits.words()[bits.wordCount() - 1] >> (bits.lineCount() % 64), 0u)
                << "tail bits set";
        }
    }
}

TEST(LineVisibilityBitsetTest, SnapshotSurvivesSpliceAndChanges) {
    LineVisibilityBitset bits(1000);
    for (int64_t i = 0; i < 1000; i += 2) bits.mutableWords()[i / 64] |= uint64_t{1} << (i % 64);
    bits.rebuildRank();
    const auto snapshot = bits.snapshot();
    const uint64_t* heldWords = snapshot->words();

    // A reader keeps walking its snapshot while the owner splices repeatedly.
    std::thread reader([snapshot] {
        for (int pass = 0; pass < 200; ++pass) {
            int64_t visible = 0;
            for (int64_t i = 0; i < 1000; ++i) visible += snapshot->isVisible(i) ? 1 : 0;
            ASSERT_EQ(visible, 500);
            ASSERT_EQ(snapshot->line(10), 20);
        }
    });
    for (int k = 0; k < 50; ++k) {
        bits.replaceLines(k, 3, 1);
        bits.setVisible(1, k % 2 == 0);
    }
    reader.join();
    EXPECT_EQ(snapshot->words(), heldWords);
    EXPECT_EQ(snapshot->lineCount(), 1000);
    EXPECT_EQ(snapshot->visibleCount(), 500);
    EXPECT_NE(bits.lineCount(), 1000);
}

TEST(LineVisibilityBitsetTest, BitWriterRunsAndBitsSpillAcrossWords) {
    std::vector<uint64_t> words(4, 0);
    VisibilityBitWriter writer{words.data(), 0};
    writer.appendRun(false, 60);
    writer.appendRun(true, 10);   // bits 60..69
    writer.appendBits(0b101, 3);  // bits 70, 72
    writer.appendRun(true, 130);  // bits 73..202
    EXPECT_EQ(writer.cursor, 203);
    EXPECT_EQ(words[0], uint64_t{0xF} << 60);
    for (int64_t bit = 0; bit < 256; ++bit) {
        const bool set = (words[bit / 64] >> (bit % 64)) & 1U;
        const bool expected = (bit >= 60 && bit < 71) || bit == 72 || (bit >= 73 && bit < 203);
        ASSERT_EQ(set, expected) << bit;
    }
}

}  // namespace
}  // namespace tavrin::storage
