// Expand and contract selection, next occurrence and the completion prefix.

#include "EditorTestSupport.h"
#include "editor/SmartSelection.h"

namespace tavrin::editor {
namespace {

using testing::EditorTest;

// Selection growth is tested at two levels: the free candidate functions on raw bytes, and
// SmartSelector on a live interaction. The candidates take a selection, the document offset of the
// first byte and a byte view; bytesOf makes that view without copying, so the text must outlive
// it. SmartSelector keeps a stack of earlier selections for contraction, and its occurrence search
// adds cursors until it finds nothing more or runs out of budget. The completion prefix is read
// backward from the caret.
std::span<const uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

class SmartSelectionTest : public EditorTest {};

// From a caret inside "lib" the levels are word, token, inside the quotes, with the quotes, inside
// the brackets, with the brackets, line, paragraph and document. The paragraph takes its last
// newline but not the blank line.
TEST_F(SmartSelectionTest, ExpansionWalksTheLevelsAndContractionWalksBack) {
    const std::string para =
        "first line\ncall(1, \"see usr/lib-x.so\") end\nlast line\n\nnext para\n";
    auto interaction = interactionFor(para);
    const uint64_t letter = para.find("lib") + 1;
    interaction->setSelection({letter, letter}, true);
    // Finds the first occurrence only, so a piece must not appear earlier in the text.
    auto range = [&](std::string_view piece) {
        const uint64_t start = para.find(piece);
        return Selection{start, start + piece.size()};
    };
    const std::vector<Selection> expected{
        range("lib"),
        range("usr/lib-x.so"),
        range("see usr/lib-x.so"),
        range("\"see usr/lib-x.so\""),
        range("1, \"see usr/lib-x.so\""),
        range("(1, \"see usr/lib-x.so\")"),
        range("call(1, \"see usr/lib-x.so\") end\n"),
        {0, static_cast<uint64_t>(para.find("\n\n") + 1)},
        {0, para.size()},
    };
    std::vector<Selection> seen;
    for (size_t i = 0; i < expected.size() + 1; ++i) {
        interaction->smartSelector().expandSelection();
        seen.push_back(interaction->selection);
    }
    std::vector<Selection> want = expected;
    want.push_back(want.back());  // the document is as far as it goes
    EXPECT_EQ(seen, want);
    // One contraction from the whole document already gives the paragraph, so the extra expansion
    // that changed nothing was not stacked. The loop runs i from 7 down to 0, and one more step
    // restores the caret.
    for (size_t i = expected.size() - 1; i-- > 0;) {
        ASSERT_TRUE(interaction->smartSelector().contractSelection());
        EXPECT_EQ(interaction->selection, want[i]) << i;
    }
    ASSERT_TRUE(interaction->smartSelector().contractSelection());
    EXPECT_EQ(interaction->selection, (Selection{letter, letter}));
    EXPECT_FALSE(interaction->smartSelector().contractSelection());
}

TEST_F(SmartSelectionTest, AnyOtherSelectionChangeEmptiesTheStack) {
    auto interaction = interactionFor("alpha beta\n");
    interaction->setSelection({2, 2}, true);
    interaction->smartSelector().expandSelection();
    // Moving the caret makes the stacked selection stale; contracting must fail rather than jump
    // back to the caret at 2.
    interaction->motion().moveRight(false);
    EXPECT_FALSE(interaction->smartSelector().contractSelection());
}

TEST_F(SmartSelectionTest, QuoteAndBracketRules) {
    struct Case {
        const char* name;
        std::string_view text;
        uint64_t lo, hi;
        std::optional<ByteRange> quote;
        std::optional<ByteRange> bracket;
    };
    // Quotes pair up in order, so in the second case the one at 5 stays open and the caret at 8
    // gets nothing. In the third, the caret at 3 is on the edge of the second string, which is
    // taken with its quotes. In the last, stopping at the first closing bracket would give {1, 5};
    // counting the nested pair gives {1, 8}.
    const Case cases[] = {
        {"quote inside a smaller bracket pair", "\"a (b) c\"", 4, 4, ByteRange{1, 8},
         ByteRange{4, 5}},
        {"third quote has no partner", "\"ab\" \"cd", 8, 8, std::nullopt, std::nullopt},
        {"caret between adjacent strings takes the second", "\"a\"\"b\"", 3, 3, ByteRange{3, 6},
         std::nullopt},
        {"shortest bracket kind wins", "{ [ (x) ] }", 5, 5, std::nullopt, ByteRange{5, 6}},
        {"nesting is counted", "(a (b) c)", 2, 2, std::nullopt, ByteRange{1, 8}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(smartQuoteCandidate(c.lo, c.hi, 0, bytesOf(c.text)), c.quote) << c.name;
        EXPECT_EQ(smartBracketCandidate(c.lo, c.hi, 0, bytesOf(c.text)), c.bracket) << c.name;
    }
    // The quote level comes before the bracket level whatever their sizes.
    EXPECT_EQ(nextSmartSelection(4, 5, 0, bytesOf("\"a (b) c\""), 0, 9), (ByteRange{1, 8}));
}

TEST_F(SmartSelectionTest, WordTokenAndLineLevels) {
    const std::string_view text = "x = v1.2-rc/a_b; done\r\nnext";
    // The bytes are treated as starting at document offset 100, so 105 is index 5 and the results
    // are document offsets. The word stops at the dot, while the token runs through dot, dash and
    // slash up to the semicolon.
    EXPECT_EQ(smartWordCandidate(105, 105, 100, bytesOf(text)), (ByteRange{104, 106}));
    EXPECT_EQ(smartTokenCandidate(105, 105, 100, bytesOf(text)), (ByteRange{104, 115}));
    // A caret on a blank after a word has no word.
    EXPECT_FALSE(smartWordCandidate(1, 1, 0, bytesOf(text)));
    // The line includes both bytes of its CR LF, at 21 and 22.
    EXPECT_EQ(smartLineCandidate(5, 5, 0, bytesOf(text)), (ByteRange{0, 23}));
    EXPECT_TRUE(hasJoinerAfter(6, bytesOf(text)));
    EXPECT_FALSE(hasJoinerBefore(4, bytesOf(text)));
}

class NextOccurrenceTest : public EditorTest {};

// The first call only selects the word around the caret. Later calls make each new match the
// primary, going on from 16 to the end and then wrapping to 0; with all three taken, the fourth
// adds nothing.
TEST_F(NextOccurrenceTest, SelectsTheWordThenAddsOccurrencesAndWraps) {
    auto interaction = interactionFor("foo bar foo baz foo\n");
    interaction->setSelection({9, 9}, true);
    EXPECT_EQ(interaction->smartSelector().addNextOccurrence(), SmartSelector::kSelectedWord);
    EXPECT_EQ(interaction->selection, (Selection{8, 11}));
    EXPECT_EQ(interaction->smartSelector().addNextOccurrence(), SmartSelector::kAddedOccurrence);
    EXPECT_EQ(interaction->selection, (Selection{16, 19}));
    EXPECT_EQ(interaction->smartSelector().addNextOccurrence(), SmartSelector::kAddedOccurrence);
    EXPECT_EQ(interaction->selection, (Selection{0, 3}));
    EXPECT_EQ(interaction->smartSelector().addNextOccurrence(), SmartSelector::kNothingToAdd);
    EXPECT_EQ(interaction->cursorCount(), 3);
}

// After {2, 4} the search wraps, passes over {0, 2}, which is already selected, and accepts {1, 3}
// although it overlaps both.
TEST_F(NextOccurrenceTest, OverlappingOccurrencesCountAndLongNeedlesAreRefused) {
    auto interaction = interactionFor("aaaa");
    interaction->setSelection({0, 2}, true);
    EXPECT_EQ(interaction->smartSelector().addNextOccurrence(), SmartSelector::kAddedOccurrence);
    EXPECT_EQ(interaction->selection, (Selection{2, 4}));
    EXPECT_EQ(interaction->smartSelector().addNextOccurrence(), SmartSelector::kAddedOccurrence);
    EXPECT_EQ(interaction->selection, (Selection{1, 3}));

    auto longer = interactionFor(std::string(6000, 'z'));
    // The 5000-byte needle also matches at offset 1, so the refusal comes from its length and not
    // from a lack of matches.
    longer->setSelection({0, 5000}, true);
    EXPECT_EQ(longer->smartSelector().addNextOccurrence(), SmartSelector::kNothingToAdd);
}

TEST_F(NextOccurrenceTest, TheBudgetStopsTheSearch) {
    // 200 MiB of zeros with "needle" at its start and 100 MiB further on.
    const fs::path path = dir / "sparse.bin";
    test::writeFile(path, "needle");
    fs::resize_file(path, 200ull << 20);
    {
        // The mode "r+b" writes in place; "wb" would cut the file back to nothing first.
        FILE* f = fopen(path.c_str(), "r+b");
        ASSERT_TRUE(f);
        fseek(f, 100l << 20, SEEK_SET);
        fwrite("needle", 1, 6, f);
        // Closing flushes the buffered write, so the second needle is in the file before the
        // document opens it.
        fclose(f);
    }
    auto doc = openFile(path, document::LargeFileOpenMode::wholeFileVirtual());
    auto interaction = attach(*doc);
    interaction->setSelection({0, 6}, true);
    // A match does exist at 100 MiB, so the result must say that the search gave up, not that
    // there is nothing to add.
    EXPECT_EQ(interaction->smartSelector().addNextOccurrence(), SmartSelector::kBudgetExhausted);
    EXPECT_EQ(interaction->cursorCount(), 1);
}

TEST_F(NextOccurrenceTest, CompletionPrefix) {
    auto interaction = interactionFor("x caf\xC3\xA9_ab1 go ");
    struct Case {
        uint64_t head;
        std::optional<std::pair<std::string, ByteRange>> prefix;
    };
    // The prefix stops at the two-byte character that ends at 7, leaving "_ab1" for the caret at
    // 11. A caret after a blank, or at the start of the document, has no prefix.
    for (const Case& c :
         {Case{11, std::pair{std::string("_ab1"), ByteRange{7, 11}}}, Case{15, std::nullopt},
          Case{0, std::nullopt}, Case{14, std::pair{std::string("go"), ByteRange{12, 14}}}}) {
        interaction->setSelection({c.head, c.head}, true);
        EXPECT_EQ(interaction->completionPrefix(), c.prefix) << c.head;
    }
}

}  // namespace
}  // namespace tavrin::editor
