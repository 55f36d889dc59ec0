// The streamed batch replace: its result and outcomes equal those of the
// pair-by-pair run over the same text (blocks cut at many places), its one
// undo step swaps the whole text back and forth, and a cancelled or refused
// run leaves the document as it was.

#include "tools/BatchReplaceStream.h"

#include <gtest/gtest.h>

#include "document/DocumentTestSupport.h"
#include "search/SearchEngine.h"

namespace tavrin::search::BatchReplaceEngine {
namespace {

using document::testing::DocumentTest;
using Pairs = std::vector<ReplacePair>;

ReplacePair regex(std::string find, std::string replace, bool caseSensitive = true) {
    return {std::move(find), std::move(replace), true, caseSensitive, false, true};
}

class BatchReplaceStreamTest : public DocumentTest {
protected:
    // How long a run may take before the wait gives up: only a guard against
    // a run that never ends. The runs over the match cap go through millions
    // of matches, a few seconds of processor time spread over several
    // threads, and on a loaded machine those threads wait their turn.
    static constexpr double kRunSeconds = 300;
    RunResult runPairByPair(Mode mode, const Pairs& pairs,
                            const std::shared_ptr<document::TavrinDocument>& doc) {
        const auto result = std::make_shared<std::optional<RunResult>>();
        const auto done = [result](RunResult r) { *result = std::move(r); };
        if (mode == Mode::sequential)
            runSequential(pairs, doc, {0, 0}, nullptr, {}, done);
        else
            runSimultaneous(pairs, doc, {0, 0}, done);
        EXPECT_TRUE(loop().runUntil([&] { return result->has_value(); }, kRunSeconds));
        return result->value_or(RunResult{});
    }
    RunResult runStream(Mode mode, const Pairs& pairs,
                        const std::shared_ptr<document::TavrinDocument>& doc,
                        StreamSettings settings,
                        std::shared_ptr<platform::CancellationToken> token = {},
                        const std::function<void()>& afterStart = {}) {
        // Held by the completion too: a run still going when the wait gives
        // up finishes into it, not into this returned frame.
        const auto result = std::make_shared<std::optional<RunResult>>();
        runStreamed(
            pairs, mode, doc, {0, 0}, std::move(token), {},
            [result](RunResult r) { *result = std::move(r); }, settings);
        if (afterStart) afterStart();
        EXPECT_TRUE(loop().runUntil([&] { return result->has_value(); }, kRunSeconds));
        return result->value_or(RunResult{});
    }
    static std::vector<std::string> undoNames(const document::TavrinDocument& doc) {
        std::vector<std::string> names;
        for (const storage::UndoEntry& e : doc.history().store().undoStack)
            names.push_back(e.description);
        return names;
    }
};

// Each case runs pair by pair and streamed with blocks of 1, 5 and 64
// bytes (a block ends at the first line end after its nominal size, so the
// cuts fall everywhere); text and outcomes must agree, and with `after`.
TEST_F(BatchReplaceStreamTest, StreamedResultEqualsThePairByPairRun) {
    struct Case {
        std::string name;
        Mode mode;
        std::string text;
        Pairs pairs;
        std::string after;
    };
    const Mode one = Mode::simultaneous;
    const Mode seq = Mode::sequential;
    const std::string lines = "ab cd\nabcd\nxx ab\nab\n";
    const std::vector<Case> cases{
        {"in order: a pair sees the previous pair's output",
         seq,
         "ab\nba\n",
         {{"a", "b"}, {"b", "c"}},
         "cc\ncc\n"},
        {"one pass: every pair sees the start text",
         one,
         "ab\nba\n",
         {{"a", "b"}, {"b", "c"}},
         "bc\ncb\n"},
        {"overlapping pairs: the earlier start wins",
         one,
         "abcd\nbcda\n",
         {{"bcd", "Y"}, {"abc", "X"}},
         "Xd\nYa\n"},
        {"a replacement makes the next pair's match",
         seq,
         lines,
         {{"ab", "c"}, {"cc", "Z"}, {"xx c", "W"}},
         "c cd\nZd\nW\nc\n"},
        {"the same, one pass",
         one,
         lines,
         {{"ab", "c"}, {"cc", "Z"}, {"xx c", "W"}},
         "c cd\nccd\nxx c\nc\n"},
        {"whole word and case from the pair",
         seq,
         "Cat cat cats\ncat\nCAT\n",
         {{"cat", "dog", true, true, true}, {"CAT", "Q", true, false}},
         "Q dog Qs\ndog\nQ\n"},
        {"regex groups, case-insensitive",
         one,
         "k=v X=y\nq=R\n",
         {regex("([a-z])=(\\w)", "$2=$1", false)},
         "v=k y=X\nR=q\n"},
        {"an inserted line break makes new lines for the next pair",
         seq,
         "a b\nb a\n",
         {{" ", "\\n"}, regex("^b", "B")},
         "a\nB\nB\na\n"},
        {"a match at every line start",
         seq,
         "one\ntwo\n\nthree",
         {regex("^", "> ")},
         "> one\n> two\n> \n> three"},
        {"no final line end", one, "ab\nab", {{"b", "B"}}, "aB\naB"},
        {"CRLF line ends",
         seq,
         "ab\r\ncd\r\n",
         {regex("b$", "B"), {"\\r\\n", "x"}},
         "ab\r\ncd\r\n"},
        {"CRLF: a literal inside lines", one, "ab\r\nab\r\n", {{"ab", "xyz"}}, "xyz\r\nxyz\r\n"},
        {"invalid bytes stay, matches around them are replaced",
         seq,
         std::string("a\xff"
                     "b\nab\xfe\n"),
         {{"b", "c"}},
         std::string("a\xff"
                     "c\nac\xfe\n")},
        {"empty text", seq, "", {{"a", "b"}}, ""},
        {"disabled and empty pairs",
         seq,
         "ab\n",
         {{"a", "x", false}, {"", "y"}, {"b", "z"}},
         "az\n"},
        {"a pattern that does not compile leaves the others running",
         seq,
         "ab\n",
         {regex("(", "x"), {"b", "z"}},
         "az\n"},
    };
    for (const Case& c : cases) {
        if (!streamable(c.pairs)) {
            // Pairs that may match a line break never stream.
            EXPECT_EQ(c.name, "CRLF line ends");
            continue;
        }
        auto reference = openText(c.text);
        const RunResult expected = runPairByPair(c.mode, c.pairs, reference);
        EXPECT_EQ(text(*reference), c.after) << c.name;
        for (const uint64_t blockBytes : {1, 5, 64}) {
            auto doc = openText(c.text);
            const RunResult result = runStream(c.mode, c.pairs, doc, {blockBytes, 3});
            const std::string at = c.name + ", blocks of " + std::to_string(blockBytes);
            EXPECT_EQ(text(*doc), c.after) << at;
            EXPECT_EQ(result.outcomes, expected.outcomes) << at;
            EXPECT_EQ(result.totalApplied, expected.totalApplied) << at;
            EXPECT_EQ(result.message, std::nullopt) << at;
            settleIndex(*doc);
            EXPECT_EQ(lineStarts(*doc), expectedStarts(c.after)) << at;
        }
    }
}

TEST_F(BatchReplaceStreamTest, OneUndoStepRestoresTheOldBytesAndRedoTheNew) {
    const std::string before = "alpha beta\ngamma alpha\n";
    auto doc = openText(before);
    // An edit already in the history stays below the run's step.
    doc->applyEdit({0, 0}, "# ", {});
    const RunResult result =
        runStream(Mode::sequential, {{"alpha", "A"}, {"A beta", "B"}}, doc, {4, 2});
    EXPECT_EQ(result.totalApplied, 3);
    EXPECT_TRUE(result.undoable);
    EXPECT_EQ(text(*doc), "# B\ngamma A\n");
    EXPECT_EQ(undoNames(*doc), (std::vector<std::string>{"Insert", "Batch Replace (2 pairs)"}));
    // The step holds the piece lists, not the text.
    EXPECT_LT(doc->history().store().undoStack.back().memoryWeight(), 1024);

    ASSERT_TRUE(doc->history().undoBatch());
    EXPECT_EQ(text(*doc), "# " + before);
    settleIndex(*doc);
    EXPECT_EQ(lineStarts(*doc), expectedStarts("# " + before));
    ASSERT_TRUE(doc->history().redoBatch());
    EXPECT_EQ(text(*doc), "# B\ngamma A\n");
    ASSERT_TRUE(doc->history().undoBatch());
    ASSERT_TRUE(doc->history().undoBatch());
    EXPECT_EQ(text(*doc), before);

    auto pass = openText(before);
    runStream(Mode::simultaneous, {{"alpha", "A"}, {"beta", "B"}}, pass, {});
    EXPECT_EQ(text(*pass), "A B\ngamma A\n");
    EXPECT_EQ(undoNames(*pass), std::vector<std::string>{"Bulk Replace (2 pairs)"});

    // Nothing found: no step.
    auto none = openText(before);
    const RunResult nothing = runStream(Mode::sequential, {{"zeta", "Z"}}, none, {});
    EXPECT_EQ(nothing.totalApplied, 0);
    EXPECT_TRUE(undoNames(*none).empty());
}

TEST_F(BatchReplaceStreamTest, CancelledOrRefusedRunsLeaveTheDocumentUnchanged) {
    const std::string before = "ab\nab\n";
    auto cancelled = openText(before);
    auto token = std::make_shared<platform::CancellationToken>();
    token->cancel();
    const RunResult stopped = runStream(Mode::sequential, {{"a", "x"}}, cancelled, {}, token);
    EXPECT_EQ(stopped.message, "Cancelled after 0 pairs");
    EXPECT_EQ(stopped.totalApplied, 0);
    ASSERT_EQ(stopped.outcomes.size(), 1u);
    EXPECT_TRUE(stopped.outcomes[0].skipped);
    EXPECT_EQ(text(*cancelled), before);
    EXPECT_TRUE(undoNames(*cancelled).empty());

    // An edit made while the pass runs: the result is not applied over it.
    auto edited = openText(before);
    const RunResult refused =
        runStream(Mode::sequential, {{"a", "x"}, {"zz", "y"}}, edited, {}, {}, [&] {
            edited->applyEdit({0, 0}, "!", {});
        });
    EXPECT_EQ(refused.message, kRefusedMessage);
    EXPECT_EQ(refused.totalApplied, 0);
    ASSERT_EQ(refused.outcomes.size(), 2u);
    EXPECT_EQ(refused.outcomes[0].matches, 2);
    EXPECT_EQ(refused.outcomes[0].error, "Refused");
    EXPECT_EQ(text(*edited), "!" + before);
    EXPECT_EQ(undoNames(*edited), std::vector<std::string>{"Insert"});
}

// Pairs over the match cap change nothing and report why; the pairs after
// them see the text without their replacements. Whether a pair of an
// in-order run is over depends on the pairs before it being left out or
// not, the pair that goes over first in the text need not be the first in
// the list, and a pair's matches in the first blocks say little of its
// total. Each case is checked against the pair-by-pair run, and the
// number of times the pass starts again is bounded.
TEST_F(BatchReplaceStreamTest, PairsOverTheCapAreLeftOutAsThePairByPairRunLeavesThemOut) {
    const auto lines = [](char c, int count) {
        std::string out;
        for (int i = 0; i < count; ++i) out += std::string(100'000, c) + "\n";
        return out;
    };
    const Mode one = Mode::simultaneous;
    const Mode seq = Mode::sequential;
    struct Case {
        std::string name;
        Mode mode;
        std::string text;
        Pairs pairs;
        std::vector<bool> over;  // by pair
        std::string after;
        int maxRestarts;
    };
    const std::string aThenB = lines('a', 21) + "b\n";
    // The x's reach the cap for "x" (with the a's before them turned into
    // x's) long before the a's reach it, but "a" → "x" is over the cap and
    // left out, and then "x" → "y" is not.
    const std::string xsThenAs = lines('x', 15) + lines('a', 6) + lines('a', 15);
    // A million a's at the start of 6 MB look like far more than the cap
    // in the first blocks.
    const std::string denseStart = lines('a', 10) + lines('z', 50);
    const std::vector<Case> cases{
        {"dense at the start but under the cap in all: applied",
         seq,
         denseStart,
         {{"a", "b"}, {"b", "c"}},
         {false, false},
         lines('c', 10) + lines('z', 50),
         1},
        {"the same, one pass",
         one,
         denseStart,
         {{"a", "b"}},
         {false},
         lines('b', 10) + lines('z', 50),
         1},
        {"left out, the next pair's matches are not made",
         seq,
         aThenB,
         {{"b", "c"}, {"a", "b"}, {"b", "d"}},
         {false, true, false},
         aThenB.substr(0, aThenB.size() - 2) + "c\n",
         3},
        {"a later pair goes over first in the text",
         seq,
         xsThenAs,
         {{"a", "x"}, {"x", "y"}},
         {true, false},
         lines('y', 15) + lines('a', 21),
         2},
        {"one pass: every pair over the cap is known after the first pass",
         one,
         lines('a', 21) + lines('b', 21) + "c\n",
         {{"a", "1"}, {"b", "2"}, {"c", "3"}},
         {true, true, false},
         lines('a', 21) + lines('b', 21) + "3\n",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reference = openText(c.text);
        const RunResult expected = runPairByPair(c.mode, c.pairs, reference);
        EXPECT_TRUE(text(*reference) == c.after);

        auto doc = openText(c.text);
        const RunResult result = runStream(c.mode, c.pairs, doc, {1 << 20, 2});
        EXPECT_TRUE(text(*doc) == c.after);
        EXPECT_EQ(result.outcomes, expected.outcomes);
        ASSERT_EQ(result.outcomes.size(), c.over.size());
        for (size_t i = 0; i < c.over.size(); ++i) {
            EXPECT_EQ(result.outcomes[i].error,
                      c.over[i] ? std::optional<std::string>(kOverCapError) : std::nullopt)
                << i;
            if (c.over[i]) {
                EXPECT_EQ(result.outcomes[i].applied, 0) << i;
            }
        }

        int restarts = 0;
        StreamSink sink{[](std::span<const std::string_view>) {}, [&] { ++restarts; }};
        const auto outcomes = replaceStream(c.pairs, c.mode, openText(c.text)->snapshot(), '\n',
                                            nullptr, sink, {}, {1 << 20, 2});
        EXPECT_EQ(outcomes, std::optional(result.outcomes));
        EXPECT_LE(restarts, c.maxRestarts);
    }
}

}  // namespace
}  // namespace tavrin::search::BatchReplaceEngine
