/*
 * Checks the comparison from line hashes to the result a window would show. Line hashes read in
 * bounded chunks are held against hashes of whole lines, first for one side and then for both
 * sides hashed together. Further tests cover which differences the options hide, the fallback over
 * the budget, and the state that accepts a result only from its newest run and builds the notice
 * line. The last ones run the work as jobs whose callbacks arrive on the main loop, and check
 * progress and cancelling.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "CompareTestSupport.h"
#include "platform/Jobs.h"

namespace tavrin::compare::testing {
namespace {

TEST_F(CompareTest, LineEndingsAloneMakeNoDifference) {
    auto left = openText("a b\nc\n");
    const Inputs in = inputsFor(*left, file("r.txt", "a b\r\nc\r\n"));
    // Terminators must be left out of the hash with the options off as well; otherwise each CRLF
    // line would differ from its LF partner.
    for (const HashOptions options : {HashOptions{false, false}, HashOptions{true, true}})
        EXPECT_TRUE(hashLines(in, options).result.changes.empty());
}

TEST_F(CompareTest, OptionsDecideWhatDiffers) {
    auto left = openText("Alpha  beta\ngamma\n");
    const Inputs in = inputsFor(*left, file("r.txt", "alpha beta \ngamma\n"));
    EXPECT_EQ(hashLines(in, {}).result.changes.size(), 1u);
    EXPECT_EQ(hashLines(in, {true, false}).result.changes.size(), 1u);
    EXPECT_EQ(hashLines(in, {false, true}).result.changes.size(), 1u);
    EXPECT_TRUE(hashLines(in, {true, true}).result.changes.empty());
}

TEST_F(CompareTest, LongLinesAreHashedInPiecesWithTheSameValue) {
    // Lines longer than the read chunk, and lines straddling chunk edges.
    std::string text;
    // More than two chunks long, so its hash has to be carried over at least two chunk edges.
    text += std::string(kHashChunkBytes * 2 + 17, 'x') + "\n";
    for (int i = 0; i < 50'000; ++i) text += "line " + std::to_string(i) + "\n";
    text += std::string(kHashChunkBytes + 3, 'y');
    auto left = openText(text);
    const Inputs in = inputsFor(*left, file("r.txt", text));
    const auto hashes = hashLineRanges(
        *in.rightLineRanges, [&](ByteRange r, uint8_t* out) { return in.copyRight(r, out); }, {});
    // One long line, 50,000 short ones and a last line without a terminator.
    ASSERT_EQ(hashes.size(), 50'002u);
    // The samples are the long first line, the line right after it, one from the middle and the
    // long last line.
    for (const int64_t line : {int64_t{0}, int64_t{1}, int64_t{25'000}, int64_t{50'001}}) {
        const auto bytes = in.rightBytes(in.rightLineRanges->range(line));
        EXPECT_EQ(hashes[static_cast<size_t>(line)], lineHash(bytes)) << line;
    }
    const auto computed = hashLines(in, {});
    EXPECT_TRUE(computed.result.changes.empty());
    EXPECT_EQ(computed.alignment.rowCount(), 50'002);
}

// Line values read through bounded chunks, several lines at a time, equal
// those of each whole line, with every option; bytes that end early leave the
// cut line with what was read and later lines empty.
TEST(HashLineRanges, ChunkedValuesEqualWholeLineValues) {
    // The fixed seed gives the same text on each run, so a failure can be repeated.
    std::mt19937 random(11);
    std::string text;
    LineRanges ranges;
    // Both letter cases, spaces, tabs and bare CRs inside lines give the options something to act
    // on, also at chunk edges.
    const std::string alphabet = "aB \t\rxZ";
    for (int i = 0; i < 3000; ++i) {
        const size_t start = text.size();
        const size_t length = i % 997 == 5 ? kHashChunkBytes + 123 : random() % 40;
        for (size_t k = 0; k < length; ++k) text += alphabet[random() % alphabet.size()];
        text += i % 3 ? "\n" : "\r\n";
        ranges.append(start, text.size());
    }
    for (const uint64_t readable : {uint64_t{text.size()}, uint64_t{text.size() / 2}}) {
        // Stands in for a file that ends early: a request across the end gets the bytes before it,
        // one wholly past the end gets 0.
        const CopyBytes copy = [&](ByteRange r, uint8_t* out) -> size_t {
            const uint64_t upper = std::min(r.upper, readable);
            if (upper <= r.lower) return 0;
            std::memcpy(out, text.data() + r.lower, upper - r.lower);
            return upper - r.lower;
        };
        for (const HashOptions options : {HashOptions{false, false}, HashOptions{true, false},
                                          HashOptions{false, true}, HashOptions{true, true}}) {
            const auto hashes = hashLineRanges(ranges, copy, options);
            for (int64_t i = 0; i < ranges.count(); ++i) {
                const ByteRange r = ranges.range(i);
                const uint64_t upper = std::min(r.upper, readable);
                // The expected value is worked out from the same cut: the whole line before it,
                // the first part of the line it falls in, and the empty string after it.
                const std::string_view bytes =
                    upper > r.lower ? std::string_view(text).substr(r.lower, upper - r.lower) : "";
                ASSERT_EQ(hashes[static_cast<size_t>(i)], lineHash(bytes, options))
                    << "line " << i << " readable " << readable;
            }
        }
    }
}

// Text in memory as one side: its lines and the copy that reads them (short
// past `readable`).
struct MemorySide {
    std::string text;
    LineRanges ranges;
    // The default means no cut, since copy() also stops at the end of the text.
    uint64_t readable = UINT64_MAX;

    void add(std::string_view line) {
        const size_t start = text.size();
        text += line;
        ranges.append(start, text.size());
    }
    CopyBytes copy() const {
        // The function keeps a pointer to this side, so the side must outlive it, and a later
        // change to readable takes effect in copies already made.
        return [this](ByteRange r, uint8_t* out) -> size_t {
            const uint64_t upper = std::min({r.upper, readable, uint64_t{text.size()}});
            if (upper <= r.lower) return 0;
            std::memcpy(out, text.data() + r.lower, upper - r.lower);
            return upper - r.lower;
        };
    }
};

// Hashing both sides together gives every line its own value, however the
// sides line up: lines changed, runs inserted and deleted (longer than the
// walk looks around), repeated lines, lines longer than a read chunk, sides
// of several parts, and either side cut short.
TEST(HashLineRanges, BothSidesTogetherGiveEachLineItsOwnValue) {
    std::mt19937 random(5);
    const auto randomLine = [&] {
        std::string line = "line " + std::to_string(random() % 100'000);
        const size_t extra = random() % 120;
        for (size_t k = 0; k < extra; ++k) line += "aB \t\rxZ"[random() % 7];
        // About one line in four ends in CRLF.
        return line + (random() % 4 ? "\n" : "\r\n");
    };
    std::vector<std::string> lines;
    while (lines.size() < 240'000) {
        // Runs of equal lines make it easy to pair a line with the wrong neighbour. A run may take
        // the count a few lines past 240,000.
        if (random() % 50 == 0) {
            // A run of repeated lines.
            const std::string repeated = randomLine();
            for (int k = 0; k < 5; ++k) lines.push_back(repeated);
        } else {
            lines.push_back(randomLine());
        }
    }
    // This line is neither changed nor deleted below, so both sides hold a line longer than a read
    // chunk.
    lines[70'000] = std::string(kHashChunkBytes + 99, 'q') + "\n";
    MemorySide left, right;
    for (const auto& line : lines) left.add(line);
    for (size_t i = 0; i < lines.size(); ++i) {
        // This test comes first, so a deleted line also skips the insertions that follow it.
        if (i % 997 == 3) continue;                  // deleted
        if (i % 1009 == 7) right.add(randomLine());  // inserted
        if (i == 40'000)
            for (int k = 0; k < 3000; ++k) right.add(randomLine());  // a long insertion
        // Insertions come before this check, so three lines (at 90,817, 91,826 and 92,835) are
        // still added inside the long deletion.
        if (i >= 90'000 && i < 93'000) continue;                     // a long deletion
        right.add(i % 331 == 0 ? randomLine() : lines[i]);           // changed or kept
    }
    ASSERT_GT(right.text.size(), 16u << 20);  // several parts
    // Neither side cut, then the left cut at a third, then the right cut at half. A cut side must
    // not disturb the values of the other.
    for (const auto& [leftReadable, rightReadable] :
         {std::pair{UINT64_MAX, UINT64_MAX}, std::pair{left.text.size() / 3, UINT64_MAX},
          std::pair{UINT64_MAX, right.text.size() / 2}}) {
        left.readable = leftReadable;
        right.readable = rightReadable;
        for (const HashOptions options : {HashOptions{false, false}, HashOptions{true, false},
                                          HashOptions{false, true}, HashOptions{true, true}}) {
            const CopyBytes copyLeft = left.copy(), copyRight = right.copy();
            const auto together =
                hashBothSides(left.ranges, copyLeft, right.ranges, copyRight, options);
            // The values from hashing one side alone serve as the reference; the test above holds
            // those against whole-line hashes.
            EXPECT_EQ(together.left, hashLineRanges(left.ranges, copyLeft, options))
                << "left, readable " << leftReadable << "/" << rightReadable << " ws "
                << options.ignoreWhitespace << " case " << options.ignoreCase;
            EXPECT_EQ(together.right, hashLineRanges(right.ranges, copyRight, options))
                << "right, readable " << leftReadable << "/" << rightReadable << " ws "
                << options.ignoreWhitespace << " case " << options.ignoreCase;
        }
    }
}

TEST_F(CompareTest, OverTheBudgetTheMiddleIsOneBlockWithTheNotice) {
    std::string a = "head\n", b = "head\n";
    for (int i = 0; i < 1100; ++i) {
        a += "left " + std::to_string(i) + "\n";
        b += "right " + std::to_string(i) + "\n";
    }
    a += "tail\n";
    b += "tail\n";
    auto left = openText(a);
    const Inputs in = inputsFor(*left, file("r.txt", b));
    const auto computed = hashLines(in, {});
    EXPECT_TRUE(computed.result.capped);
    EXPECT_EQ(computed.result.changes, (std::vector<DiffChange>{{1, 1100, 1, 1100}}));

    ComputeState state;
    state.transientNotice = "updated to match the document";
    const auto installed = state.install(state.begin(), computed, {"first", "second"});
    ASSERT_TRUE(installed);
    // The order is fixed: the inputs' notices, then the transient one, then the one about the
    // budget.
    EXPECT_EQ(installed->noticeLine,
              "first · second · updated to match the document · differences exceed the "
              "comparison budget — middle shown as one block");
}

ComputeResult withBlocks(int blocks) {
    std::vector<DiffChange> changes;
    for (int i = 0; i < blocks; ++i) changes.push_back({2 * i, 1, 2 * i, 1});
    ComputeResult r;
    r.result.changes = changes;
    r.alignment = DiffAlignment(2 * blocks, 2 * blocks, changes);
    return r;
}

TEST(ComputeStateRule, OnlyTheNewestResultIsInstalled) {
    ComputeState state;
    const int64_t first = state.begin();
    // Beginning again makes the first number stale, so a slow older run cannot overwrite a newer
    // one.
    const int64_t second = state.begin();
    EXPECT_TRUE(state.inFlight());
    // A stale result gives no value and must leave the state as it was, still in flight.
    EXPECT_FALSE(state.install(first, withBlocks(3), {}));
    EXPECT_TRUE(state.inFlight());  // still waiting for the second
    const auto installed = state.install(second, withBlocks(3), {});
    ASSERT_TRUE(installed);
    EXPECT_FALSE(state.inFlight());
    EXPECT_EQ(installed->selectBlock, 0);  // no block was current: the first
    EXPECT_EQ(installed->noticeLine, "");
}

TEST(ComputeStateRule, CurrentBlockKeepsItsIndexClamped) {
    struct Case {
        int64_t current;
        int blocksAfter;
        int64_t selected;
    };
    // With block 3 current and 2 blocks left, the last one, 1, is selected; with 5 left, 3 stays.
    // No current block (-1) becomes the first, and with no blocks at all the answer is -1.
    for (const Case c : {Case{3, 2, 1}, Case{3, 5, 3}, Case{-1, 2, 0}, Case{2, 0, -1}}) {
        ComputeState state;
        state.currentBlock = c.current;
        const auto installed = state.install(state.begin(), withBlocks(c.blocksAfter), {});
        ASSERT_TRUE(installed);
        EXPECT_EQ(installed->selectBlock, c.selected) << c.current << " " << c.blocksAfter;
        // Installing clears the current block. The index to select is only returned, so the caller
        // has to apply it.
        EXPECT_EQ(state.currentBlock, -1);
    }
}

TEST(ComputeStateRule, TransientNoticeAndSourceWireLastOneResult) {
    ComputeState state;
    state.transientNotice = "Copied 2 lines — Ctrl+Z in the document window restores";
    state.pendingSourceWire = true;
    auto installed = state.install(state.begin(), withBlocks(1), {"n"});
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->noticeLine, "n · Copied 2 lines — Ctrl+Z in the document window restores");
    EXPECT_TRUE(installed->wireSources);
    // Nothing is set again before this second install, so it shows that the first one used up both
    // the notice and the source flag.
    installed = state.install(state.begin(), withBlocks(1), {"n"});
    EXPECT_EQ(installed->noticeLine, "n");
    EXPECT_FALSE(installed->wireSources);
}

TEST_F(CompareTest, ComputationAndInputsReturnOnTheMainLoop) {
    auto left = openText("a\nb\n");
    platform::JobRunner jobs;
    std::optional<Inputs> built;
    bool inputsDone = false;
    // The callback writes to locals of the test, so the loop must be run until it has arrived,
    // before they go out of scope.
    runBuildingInputs(jobs, request(*left, file("r.txt", "a\nc\n")), [&](std::optional<Inputs> in) {
        EXPECT_TRUE(loop().isMainThread());
        built = std::move(in);
        inputsDone = true;
    });
    ASSERT_TRUE(loop().runUntil([&] { return inputsDone; }));
    ASSERT_TRUE(built);

    std::optional<ComputeResult> computed;
    runComputation(jobs, *built, {}, [&](ComputeResult r) {
        EXPECT_TRUE(loop().isMainThread());
        computed = std::move(r);
    });
    ASSERT_TRUE(loop().runUntil([&] { return computed.has_value(); }));
    EXPECT_EQ(computed->result.changes, (std::vector<DiffChange>{{1, 1, 1, 1}}));

    bool failed = false;
    // Failure also arrives through the callback, as an empty optional, so a caller waiting for it
    // is not left hanging.
    runBuildingInputs(jobs, request(*left, dir / "missing"),
                      [&](std::optional<Inputs> in) { failed = !in.has_value(); });
    ASSERT_TRUE(loop().runUntil([&] { return failed; }));
}

// The hashing reports the share of both sides read, rising to the whole; a
// cancelled one reads nothing more and gives no differences.
TEST_F(CompareTest, HashingReportsItsProgressAndStopsWhenCancelled) {
    std::string leftText, rightText;
    for (int i = 0; i < 20'000; ++i) {
        leftText += "line " + std::to_string(i) + "\n";
        rightText += (i % 1000 == 7 ? "changed " : "line ") + std::to_string(i) + "\n";
    }
    auto left = openText(leftText);
    auto inputs = buildInputs(request(*left, file("r.txt", rightText)));
    ASSERT_TRUE(inputs);

    std::vector<double> reports;
    const ComputeResult whole =
        hashLines(*inputs, {}, nullptr, [&](double fraction) { reports.push_back(fraction); });
    EXPECT_EQ(whole.result.changes.size(), 20u);
    ASSERT_FALSE(reports.empty());
    // Equal neighbours pass, so a share may be reported twice, but it may not fall.
    EXPECT_TRUE(std::ranges::is_sorted(reports));
    EXPECT_DOUBLE_EQ(reports.back(), 1.0);

    platform::CancellationToken cancelled;
    // Cancelled before the work starts, so the outcome does not depend on timing.
    cancelled.cancel();
    reports.clear();
    const ComputeResult stopped =
        hashLines(*inputs, {}, &cancelled, [&](double fraction) { reports.push_back(fraction); });
    // The same inputs gave 20 changes above, so an empty list from a cancelled run does not mean
    // equal sides. The token has to be checked before the result is used.
    EXPECT_TRUE(stopped.result.changes.empty());
    EXPECT_TRUE(reports.empty());
    // A cancelled build may return nothing or inputs that stopped early; both pass, as long as the
    // 20,000 right lines were not split.
    EXPECT_TRUE(buildInputs(request(*left, file("r2.txt", rightText)), &cancelled)
                    .transform([](const Inputs& in) { return in.rightLineRanges->count(); })
                    .value_or(0) <= 1);
}

}  // namespace
}  // namespace tavrin::compare::testing
