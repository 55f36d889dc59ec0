/*
 * Checks a bitset that holds one bit per line for whether the line is visible, and answers how
 * many lines are visible before a line, which line is the k-th visible one, and where the nearest
 * visible line lies. Bits are filled one at a time through setVisible, or in bulk through
 * mutableWords, after which rebuildRank has to run before counts are right. Splices go through
 * replaceLines, and the results are compared with hand-worked numbers or with a std::vector<bool>
 * that takes the same edit. Snapshots taken before an edit are compared again afterwards, because
 * they must keep the old bits. The later tests place edits at and across multiples of
 * kVisibilityChunkLines.
 */
#include "storage/LineVisibilityBitset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <thread>

namespace tavrin::storage {
namespace {

LineVisibilityBitset withVisible(int64_t lineCount, std::initializer_list<int64_t> visible) {
    LineVisibilityBitset bits(lineCount);
    uint64_t* words = bits.mutableWords();
    for (const int64_t line : visible) words[line / 64] |= uint64_t{1} << (line % 64);
    // Raw word writes do not update the counts, so the ranks are computed once after the last bit
    // is set.
    bits.rebuildRank();
    return bits;
}

// Reads only up to lineCount(), so stray bits after the last line would not show here; tests that
// care about them look at the words directly.
std::vector<bool> toVector(const LineVisibilityBitset& bits) {
    std::vector<bool> out;
    for (int64_t i = 0; i < bits.lineCount(); ++i) out.push_back(bits.isVisible(i));
    return out;
}

TEST(LineVisibilityBitsetTest, EmptyBitsetAnswersNothing) {
    // A negative line count is taken as zero lines.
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
    // The three lines fall in words 0, 8 and 15, so counts have to be carried over many words with
    // no bit set.
    const auto bits = withVisible(2000, {3, 515, 1000});
    EXPECT_EQ(bits.visibleCount(), 3);
    EXPECT_EQ(bits.line(0), 3);
    EXPECT_EQ(bits.line(1), 515);
    EXPECT_EQ(bits.line(2), 1000);
    EXPECT_EQ(bits.line(3), std::nullopt);
    EXPECT_EQ(bits.line(-1), std::nullopt);
    EXPECT_EQ(bits.visibleCount(515), 1);
    EXPECT_EQ(bits.visibleCount(516), 2);
    // An end past the last line is cut to the line count, so this is the total.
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
    // A fixed seed gives the same bits on each run, so a failure can be repeated.
    std::mt19937_64 rng(7);
    // The counts sit just below, on and just above 64 and 512, and 4099 leaves three lines in the
    // last word (64 * 64 + 3).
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
            // The two queries undo each other: the k-th visible line, counted from zero, has
            // exactly k visible lines before it.
            ASSERT_EQ(bits.visibleCount(visible[k]), static_cast<int64_t>(k));
        }
    }
}

TEST(LineVisibilityBitsetTest, SetVisibleIgnoresOutOfRange) {
    // Seventy lines end inside the second word, so index 70 has a bit in storage but no line.
    // Setting it must be ignored, or the count below would be 2.
    LineVisibilityBitset bits(70);
    bits.setVisible(69, true);
    bits.setVisible(70, true);
    bits.setVisible(-1, true);
    // setVisible keeps the count current by itself; no rebuildRank is needed after it.
    EXPECT_EQ(bits.visibleCount(), 1);
    bits.setVisible(69, false);
    EXPECT_EQ(bits.visibleCount(), 0);
}

TEST(LineVisibilityBitsetTest, SpliceCases) {
    struct Case {
        const char* name;
        int64_t count;
        std::vector<int64_t> visible;
        // The line at `at` is the edited one and stays. The removed lines are those right after
        // it, and the inserted ones take their place.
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
        // The splice has to bring the counts up to date too, as no rebuildRank follows it.
        EXPECT_EQ(bits.visibleCount(), static_cast<int64_t>(visible.size())) << c.name;
    }
}

TEST(LineVisibilityBitsetTest, SpliceMatchesVectorModel) {
    std::mt19937_64 rng(11);
    for (int round = 0; round < 200; ++round) {
        // Between 1 and 700 lines, so the bitset takes from 1 to 11 words.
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
        // Only lines after the edited one can be removed. With 100 lines and an edit at 95, a
        // request for 10 is cut to the 4 that follow.
        const int64_t r = std::min(removed, count - 1 - at);
        // The edited line ends up visible if it or any removed line was visible, so that text
        // joined onto a hidden line does not take a visible line out of sight.
        bool v = model[static_cast<size_t>(at)];
        for (int64_t k = 1; k <= r; ++k) v = v || model[static_cast<size_t>(at + k)];
        std::vector<bool> expected(model.begin(), model.begin() + at);
        // One copy stands for the edited line itself and the others for the inserted lines, which
        // take its state.
        expected.insert(expected.end(), static_cast<size_t>(inserted + 1), v);
        expected.insert(expected.end(), model.begin() + at + r + 1, model.end());
        bits.replaceLines(at, removed, inserted);
        ASSERT_EQ(toVector(bits), expected) << "round " << round;
        ASSERT_EQ(bits.visibleCount(), std::count(expected.begin(), expected.end(), true));
        // Bits after the last line must stay zero. The shift drops the bits in use and leaves only
        // the tail: 70 lines use 6 bits of the last word, so the other 58 must be clear. A
        // remainder of zero means a full word with no tail, where a shift by 0 would test real
        // lines.
        if (bits.wordCount() > 0 && bits.lineCount() % 64 != 0) {
            ASSERT_EQ(bits.words()[bits.wordCount() - 1] >> (bits.lineCount() % 64), 0u)
                << "tail bits set";
        }
    }
}

TEST(LineVisibilityBitsetTest, LinesAheadComeHiddenBeforeTheBitsAsTheyWere) {
    // Shifts within a word, across words, by whole words, and into a new
    // last word.
    for (const int64_t ahead : {int64_t{0}, int64_t{1}, int64_t{5}, int64_t{63}, int64_t{64},
                                int64_t{65}, int64_t{130}}) {
        // Together with the shifts above, these lengths decide whether a word is added: 60 lines
        // fit in one word, but 5 lines ahead of them make 65 and need a second.
        for (const int64_t count : {int64_t{1}, int64_t{60}, int64_t{64}, int64_t{200}}) {
            // Each pair of shift and length gets its own seed, such as 5200 for 5 and 200, so the
            // bits differ between pairs but repeat between runs.
            std::mt19937_64 rng(static_cast<uint64_t>(ahead * 1000 + count));
            LineVisibilityBitset bits(count);
            std::vector<bool> expected(static_cast<size_t>(ahead), false);
            for (int64_t i = 0; i < count; ++i) {
                const bool visible = rng() % 2;
                expected.push_back(visible);
                if (visible) bits.mutableWords()[i / 64] |= uint64_t{1} << (i % 64);
            }
            bits.rebuildRank();
            // Returns a separate bitset and leaves this one unshifted, which is why both can be
            // examined below.
            const auto shifted = bits.withLinesAhead(ahead);
            SCOPED_TRACE("ahead " + std::to_string(ahead) + ", lines " + std::to_string(count));
            EXPECT_EQ(toVector(*shifted), expected);
            EXPECT_EQ(shifted->visibleCount(), std::count(expected.begin(), expected.end(), true));
            EXPECT_EQ(toVector(bits).size(), static_cast<size_t>(count));  // left as it was
        }
    }
}

TEST(LineVisibilityBitsetTest, SnapshotSurvivesSpliceAndChanges) {
    LineVisibilityBitset bits(1000);
    for (int64_t i = 0; i < 1000; i += 2) bits.mutableWords()[i / 64] |= uint64_t{1} << (i % 64);
    bits.rebuildRank();
    const auto snapshot = bits.snapshot();
    // Kept to show that the snapshot still uses the same word storage after the owner's edits, and
    // not merely equal bits.
    const uint64_t* heldWords = snapshot->words();

    // A reader keeps walking its snapshot while the owner splices repeatedly.
    std::thread reader([snapshot] {
        // The thread holds its own copy of the snapshot pointer, and every pass must find the same
        // 500 lines whatever the owner has done by then.
        for (int pass = 0; pass < 200; ++pass) {
            int64_t visible = 0;
            for (int64_t i = 0; i < 1000; ++i) visible += snapshot->isVisible(i) ? 1 : 0;
            ASSERT_EQ(visible, 500);
            ASSERT_EQ(snapshot->line(10), 20);
        }
    });
    for (int k = 0; k < 50; ++k) {
        // Each splice removes three lines and adds one, so the owner goes from 1000 lines to 900
        // over the 50 rounds while the snapshot stays at 1000.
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
    // The second member is the cursor, the index of the next bit to be written. The appends move
    // it by 60, 10, 3 and 130, which makes 203.
    VisibilityBitWriter writer{words.data(), 0};
    writer.appendRun(false, 60);
    writer.appendRun(true, 10);   // bits 60..69
    writer.appendBits(0b101, 3);  // bits 70, 72
    writer.appendRun(true, 130);  // bits 73..202
    EXPECT_EQ(writer.cursor, 203);
    // The run of ten begins at bit 60, so four of its bits fill the top of this word and the other
    // six go into the next.
    EXPECT_EQ(words[0], uint64_t{0xF} << 60);
    // Looks at all 256 bits, so a bit written at or after the cursor fails as well. The lowest bit
    // of 0b101 lands first, at 70, which joins the run before it; 71 stays clear.
    for (int64_t bit = 0; bit < 256; ++bit) {
        const bool set = (words[bit / 64] >> (bit % 64)) & 1U;
        const bool expected = (bit >= 60 && bit < 71) || bit == 72 || (bit >= 73 && bit < 203);
        ASSERT_EQ(set, expected) << bit;
    }
}

}  // namespace
}  // namespace tavrin::storage

namespace tavrin::storage {

// GoogleTest finds PrintTo by argument-dependent lookup, which does not look into unnamed
// namespaces, so this stands between the two. The end of a run is exclusive, as the bracket shows.
void PrintTo(const VisibilityBits::Run& run, std::ostream* out) {
    *out << "[" << run.first << ", " << run.end << ")";
}

namespace {

using Runs = std::vector<VisibilityBits::Run>;

// Drains the cursor until it returns an empty optional, which marks the end of the runs.
Runs runsOf(const VisibilityBits& bits) {
    Runs runs;
    auto cursor = bits.runs();
    while (const auto run = cursor.next()) runs.push_back(*run);
    return runs;
}

// The runs of visible lines, read off a plain vector one line at a time.
Runs runsOf(const std::vector<bool>& model) {
    Runs runs;
    for (size_t i = 0; i < model.size(); ++i) {
        if (!model[i]) continue;
        // A run is opened only if the last one does not end right at this line; otherwise the last
        // one is lengthened. Bits 0 1 1 0 1 give [1, 3) and [4, 5). The new run starts empty and
        // gets its end from the statement below.
        if (runs.empty() || runs.back().end != static_cast<int64_t>(i))
            runs.push_back({static_cast<int64_t>(i), static_cast<int64_t>(i)});
        runs.back().end = static_cast<int64_t>(i) + 1;
    }
    return runs;
}

// Every answer of the bitset against a plain vector of bits.
void expectMatches(const VisibilityBits& bits, const std::vector<bool>& model,
                   const std::string& step) {
    const auto count = static_cast<int64_t>(model.size());
    ASSERT_EQ(bits.lineCount(), count) << step;
    std::vector<int64_t> visible;
    for (int64_t i = 0; i < count; ++i)
        if (model[static_cast<size_t>(i)]) visible.push_back(i);
    ASSERT_EQ(bits.visibleCount(), static_cast<int64_t>(visible.size())) << step;
    int64_t before = 0;
    // These begin empty because that is also the expected answer while no matching line has been
    // met.
    std::optional<int64_t> nextShown, nextHidden, previousShown;
    // Going from the last line down, the line stored most recently is the nearest one at or after
    // i, so a line that matches is its own answer.
    for (int64_t i = count - 1; i >= 0; --i) {
        (model[static_cast<size_t>(i)] ? nextShown : nextHidden) = i;
        ASSERT_EQ(bits.nextLineWithBit(i, true), nextShown) << step << " line " << i;
        ASSERT_EQ(bits.nextLineWithBit(i, false), nextHidden) << step << " line " << i;
    }
    // Going up, `before` holds the number of visible lines ahead of line i, which serves both as
    // the expected count and as the rank of line i if it is visible.
    for (int64_t i = 0; i < count; ++i) {
        ASSERT_EQ(bits.isVisible(i), model[static_cast<size_t>(i)]) << step << " line " << i;
        ASSERT_EQ(bits.visibleCount(i), before) << step << " line " << i;
        if (model[static_cast<size_t>(i)]) {
            ASSERT_EQ(bits.line(before), i) << step;
            previousShown = i;
            ++before;
        }
        ASSERT_EQ(bits.previousVisibleLine(i), previousShown) << step << " line " << i;
    }
    // By now `before` is the total, one more than the highest rank, so there is no such line.
    EXPECT_EQ(bits.line(before), std::nullopt) << step;
    EXPECT_EQ(bits.nextLineWithBit(count, false), std::nullopt) << step;
    EXPECT_EQ(runsOf(bits), runsOf(model)) << step;
    const uint64_t* words = bits.words();
    // Covers whole words, so the bits after the last line are also required to be zero.
    for (int64_t i = 0; i < bits.wordCount() * 64; ++i) {
        const bool bit = (words[i / 64] >> (i % 64)) & 1U;
        ASSERT_EQ(bit, i < count && model[static_cast<size_t>(i)]) << step << " word bit " << i;
    }
    const auto& ranks = bits.blockRank();
    // Each entry checked holds the number of visible lines before its block; the loop leaves out
    // the last entry.
    for (size_t b = 0; b + 1 < ranks.size(); ++b)
        ASSERT_EQ(ranks[b], bits.visibleCount(static_cast<int64_t>(b) * kVisibilityLinesPerBlock));
}

// Applies to a plain vector the edit that replaceLines makes to the bitset. An index outside the
// vector, or an edit that neither removes nor inserts, changes nothing.
void spliceModel(std::vector<bool>& model, int64_t at, int64_t removed, int64_t inserted) {
    const auto count = static_cast<int64_t>(model.size());
    if (count < 1 || at < 0 || at >= count || (removed < 1 && inserted < 1)) return;
    // Cuts the request to the lines that follow the edited one, and turns a negative request into
    // zero.
    const int64_t r = std::max<int64_t>(std::min(removed, count - 1 - at), 0);
    bool v = false;
    for (int64_t k = 0; k <= r; ++k) v = v || model[static_cast<size_t>(at + k)];
    // Takes out the edited line with the removed ones, then puts back one copy plus one for each
    // inserted line. With 0 0 1 0, an edit at 1 that removes 1 and inserts 2 gives 0 1 1 1 0.
    model.erase(model.begin() + at, model.begin() + at + r + 1);
    model.insert(model.begin() + at, static_cast<size_t>(std::max<int64_t>(inserted, 0) + 1), v);
}

constexpr int64_t kChunk = kVisibilityChunkLines;

// Lines shown in a pattern that differs from word to word and chunk to chunk.
std::vector<bool> patterned(int64_t count) {
    std::vector<bool> model(static_cast<size_t>(count));
    // Every fifth line is shown, but the i / 97 term moves the pattern after each 97 lines: 0, 5
    // and so on up to 95, then 97 and 102. Bits put in the wrong word or chunk therefore rarely
    // match by luck.
    for (int64_t i = 0; i < count; ++i) model[static_cast<size_t>(i)] = (i * 7 + i / 97) % 5 == 0;
    return model;
}

LineVisibilityBitset fromModel(const std::vector<bool>& model) {
    LineVisibilityBitset bits(static_cast<int64_t>(model.size()));
    uint64_t* words = bits.mutableWords();
    for (size_t i = 0; i < model.size(); ++i)
        if (model[i]) words[i / 64] |= uint64_t{1} << (i % 64);
    bits.rebuildRank();
    return bits;
}

TEST(LineVisibilityBitsetChunkTest, SplicesAtChunkEdgesMatchAPlainVector) {
    struct Splice {
        const char* name;
        // A negative `at` counts back from the end of the lines as they are at that step, so -1 is
        // the last line.
        int64_t at, removed, inserted;
    };
    // Applied in order to 3 full chunks and a partial one.
    const std::vector<Splice> script = {
        {"Return on the last line of a full chunk", kChunk - 1, 0, 1},
        {"Return on the first line of a chunk", 2 * kChunk + 1, 0, 1},
        {"line join across a chunk border", kChunk, 1, 0},
        {"deletion across a chunk border", kChunk - 10, 30, 0},
        {"deletion of two whole chunks and parts", 100, 2 * kChunk + 50, 0},
        {"paste of three chunks' lines", 50, 0, 3 * kChunk + 7},
        {"deletion leaving a small chunk", kChunk / 2, kChunk / 2 - 20, 0},
        {"many Returns on one line", 5, 0, kChunk},
        {"deletion of the last line", -1, 1, 0},
        {"deletion from the middle to past the end", -2, 1'000'000, 0},
        {"deletion of all but one line", 0, 1'000'000, 0},
        {"Return on the only line", 0, 0, 1},
    };
    auto model = patterned(3 * kChunk + 100);
    auto bits = fromModel(model);
    expectMatches(*bits.snapshot(), model, "filled");
    for (const auto& s : script) {
        const auto count = static_cast<int64_t>(model.size());
        const int64_t at = s.at < 0 ? count + s.at : s.at;
        // Holding this snapshot across the edit makes the splice work while a reader still shares
        // the old bits.
        const auto before = bits.snapshot();
        const auto modelBefore = model;
        bits.replaceLines(at, s.removed, s.inserted);
        spliceModel(model, at, s.removed, s.inserted);
        expectMatches(*bits.snapshot(), model, s.name);
        // A reader's snapshot still sees the bits as they were.
        expectMatches(*before, modelBefore, std::string("snapshot before ") + s.name);
        // A failed ASSERT inside expectMatches leaves only that helper, so the loop has to stop
        // here itself; otherwise each later splice would build on a state already known to differ.
        if (HasFatalFailure()) return;
    }
}

TEST(LineVisibilityBitsetChunkTest, VisibleRunsSkipEmptyAndFullChunks) {
    struct Case {
        const char* name;
        std::function<bool(int64_t)> shown;
        int64_t lines;
    };
    std::mt19937_64 rng(7);
    std::vector<bool> seeded(static_cast<size_t>(4 * kChunk + 13));
    for (size_t i = 0; i < seeded.size(); ++i) seeded[i] = rng() % 7 == 0;
    // Runs must be joined over chunk edges: with everything shown, the one expected run is [0, 3 *
    // kChunk + 5), not one per chunk. In the partial-chunk case the visible line is the 65th of
    // its chunk, just past the first 64 bits.
    const std::vector<Case> cases = {
        {"nothing shown", [](int64_t) { return false; }, 3 * kChunk + 5},
        {"everything shown: one run over every chunk", [](int64_t) { return true; },
         3 * kChunk + 5},
        {"a full chunk between empty ones", [](int64_t i) { return i >= kChunk && i < 2 * kChunk; },
         3 * kChunk},
        {"a run across a chunk edge", [](int64_t i) { return i >= kChunk - 3 && i < kChunk + 3; },
         2 * kChunk},
        {"the first and the last line only",
         [](int64_t i) { return i == 0 || i == 3 * kChunk - 1; }, 3 * kChunk},
        {"last line of a partial last chunk", [](int64_t i) { return i == 2 * kChunk + 64; },
         2 * kChunk + 65},
        {"every other line", [](int64_t i) { return i % 2 == 1; }, kChunk + 130},
        {"seeded bits", [&](int64_t i) { return seeded[static_cast<size_t>(i)]; },
         static_cast<int64_t>(seeded.size())},
        {"no lines", [](int64_t) { return true; }, 0},
    };
    for (const auto& c : cases) {
        std::vector<bool> model(static_cast<size_t>(c.lines));
        for (int64_t i = 0; i < c.lines; ++i) model[static_cast<size_t>(i)] = c.shown(i);
        auto bits = fromModel(model);
        EXPECT_EQ(runsOf(*bits.snapshot()), runsOf(model)) << c.name;
        // After splices the chunks are no longer full nor on word borders.
        if (c.lines > kChunk) {
            // Neither 37 lines in nor 5 lines out is a multiple of 64, so the bits behind each
            // edit move to other positions within their words.
            bits.replaceLines(kChunk / 2, 0, 37);
            spliceModel(model, kChunk / 2, 0, 37);
            bits.replaceLines(kChunk + 40, 5, 0);
            spliceModel(model, kChunk + 40, 5, 0);
            EXPECT_EQ(runsOf(*bits.snapshot()), runsOf(model)) << c.name << " after splices";
        }
    }
}

TEST(LineVisibilityBitsetChunkTest, RandomEditsMatchAPlainVector) {
    std::mt19937_64 rng(24);
    auto model = patterned(2 * kChunk + 333);
    auto bits = fromModel(model);
    // Kept over many later edits, together with the model as it was when the snapshot was taken.
    std::shared_ptr<const VisibilityBits> held;
    std::vector<bool> heldModel;
    for (int step = 0; step < 300; ++step) {
        const auto count = static_cast<int64_t>(model.size());
        // A splice always leaves the edited line in place, so there is at least one line and the
        // modulus is never zero.
        const int64_t at = static_cast<int64_t>(rng() % static_cast<uint64_t>(count));
        switch (rng() % 4) {
            case 0: {
                const bool visible = rng() % 2 == 0;
                bits.setVisible(at, visible);
                model[static_cast<size_t>(at)] = visible;
                break;
            }
            case 1: {
                // Small edits: Return, Backspace joins, short pastes.
                const auto removed = static_cast<int64_t>(rng() % 3);
                // Both numbers can be zero, in which case the bitset and the model must both stay
                // as they are.
                const auto inserted = static_cast<int64_t>(rng() % 3);
                bits.replaceLines(at, removed, inserted);
                spliceModel(model, at, removed, inserted);
                break;
            }
            default: {
                // Large ones, across chunks, keeping the file from growing or
                // shrinking without bound.
                const auto big = static_cast<int64_t>(rng() % static_cast<uint64_t>(2 * kChunk));
                // Below kChunk lines the edit always grows, from 3 * kChunk lines on it always
                // shrinks, and in between a random bit decides.
                const bool grow = count < 3 * kChunk && (count < kChunk || rng() % 2 == 0);
                bits.replaceLines(at, grow ? 0 : big, grow ? big : 0);
                spliceModel(model, at, grow ? 0 : big, grow ? big : 0);
                break;
            }
        }
        // The last snapshot is taken at step 250, so it has to outlive the 49 steps after it.
        if (step % 50 == 0) {
            held = bits.snapshot();
            heldModel = model;
        }
        // The comparison walks every line several times, so it runs on each tenth step; 299 is
        // named because it is not one of them and holds the final state.
        if (step % 10 == 0 || step == 299) {
            expectMatches(*bits.snapshot(), model, "step " + std::to_string(step));
            if (HasFatalFailure()) return;
        }
    }
    expectMatches(*held, heldModel, "held snapshot");
    // Chunks stay near full: splits and merges keep the directory small.
    EXPECT_LE(bits.snapshot()->chunkCount(), 2 * bits.lineCount() / kChunk + 8);
}

TEST(LineVisibilityBitsetChunkTest, WordWritesAfterSplicesStartFromTheSplicedBits) {
    auto model = patterned(2 * kChunk + 10);
    auto bits = fromModel(model);
    // Seventy is 64 + 6, so the lines behind the edit move by one word and six bits.
    bits.replaceLines(kChunk - 1, 0, 70);  // lines after the edit move off word borders
    spliceModel(model, kChunk - 1, 0, 70);
    const auto held = bits.snapshot();
    // After a splice the words must still read as one continuous array that holds the spliced
    // bits, since the loop below flips what it finds there.
    uint64_t* words = bits.mutableWords();
    const auto count = static_cast<int64_t>(model.size());
    for (int64_t w = 0; w < bits.wordCount(); ++w) words[w] = ~words[w];
    // Flipping whole words also sets the bits after the last line, so they are cleared before the
    // ranks are built; expectMatches requires them to be zero.
    bits.clearTailBits();
    bits.rebuildRank();
    auto inverted = model;
    inverted.flip();
    expectMatches(*bits.snapshot(), inverted, "inverted");
    // The division rounds up, so a partly filled last chunk counts as one.
    EXPECT_EQ(bits.snapshot()->chunkCount(), (count + kChunk - 1) / kChunk) << "full chunks again";
    expectMatches(*held, model, "snapshot before the inversion");
    // Every line that was hidden is now visible, so the two counts add up to the line count.
    EXPECT_EQ(bits.visibleCount(), count - held->visibleCount());
}

}  // namespace
}  // namespace tavrin::storage
