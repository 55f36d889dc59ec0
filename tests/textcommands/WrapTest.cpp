/*
 * Checks the line-wrapping functions on plain lists of lines, with no document or editor involved.
 * Hard wrapping splits lines that are too long and carries their leader over to the new lines,
 * reflowing joins a paragraph before it wraps, and unwrapping only joins. The smaller helpers for
 * leaders, words, display width and the column field are checked directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "textcommands/TextOperations.h"

namespace tavrin::textcommands {
namespace {

namespace ops = TextOperations;
using Lines = ops::Lines;

// The digit is taken modulo 10, so a word is always five characters wide and n words take 6n - 1
// columns, which the expected breaks rely on.
std::string words(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? " " : "") + std::string("word") + std::to_string(i % 10);
    return s;
}

TEST(Wrap, HardWrap) {
    struct Case {
        const char* name;
        Lines input;
        int column;
        Lines expected;
    };
    // With "> > " and column 30, four words end at 4 + 23 = 27 and a fifth would reach 33. An
    // indent of 18 at column 20 leaves room for 2, which is raised to 8, so "aaaa bbbb" with its 9
    // columns is still split. With tab stops of 4, the tab line ends at 4 + 17 = 21 of 24.
    const Case cases[] = {
        {"exactly the column is unchanged", {std::string(80, 'x')}, 80, {std::string(80, 'x')}},
        {"mail quotes repeat",
         {"> > " + words(8)},
         30,
         {"> > word0 word1 word2 word3", "> > word4 word5 word6 word7"}},
        {"list marker becomes an indent",
         {"- " + words(6)},
         20,
         {"- word0 word1 word2", "  word3 word4 word5"}},
        {"dash comment leader", {"-- " + words(4)}, 20, {"-- word0 word1 word2", "   word3"}},
        {"a long word stands alone",
         {"see " + std::string(30, 'u') + " ok"},
         20,
         {"see", std::string(30, 'u'), "ok"}},
        {"no spaces: one word", {std::string(200, '=')}, 80, {std::string(200, '=')}},
        {"leader only: unchanged", {std::string(100, '#')}, 80, {std::string(100, '#')}},
        {"two spaces kept",
         {"aaaa  bbbb cccc dddd eeee ffff"},
         20,
         {"aaaa  bbbb cccc dddd", "eeee ffff"}},
        {"one trailing space at a break",
         {"aaaa bbbb cccc dddd  eeee ffff"},
         20,
         {"aaaa bbbb cccc dddd ", "eeee ffff"}},
        {"room at least 8",
         {std::string(18, ' ') + "aaaa bbbb cccc"},
         20,
         {std::string(18, ' ') + "aaaa", std::string(18, ' ') + "bbbb",
          std::string(18, ' ') + "cccc"}},
        {"tab counts to the next stop", {"\t" + words(4)}, 24, {"\tword0 word1 word2", "\tword3"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ops::hardWrap(c.input, c.column, 4), c.expected) << c.name;
}

TEST(Wrap, ReflowAndUnwrap) {
    // The joined line is 2 + 17 = 19 columns wide, so it just fits into 20.
    EXPECT_EQ(ops::reflowParagraphs({"> a b", "> c d e f g h", "> i"}, 20, 4),
              (Lines{"> a b c d e f g h i"}));
    EXPECT_EQ(ops::reflowParagraphs({"  first", "rest of it"}, 20, 4), (Lines{"first rest of it"}));
    // Only the first line's marker survives a join; the second "- " is dropped as a leader.
    EXPECT_EQ(ops::reflowParagraphs({"- one", "- two"}, 40, 4), (Lines{"- one two"}));
    EXPECT_EQ(ops::reflowParagraphs({"a", "   ", "b"}, 40, 4), (Lines{"a", "   ", "b"}));
    EXPECT_EQ(ops::unwrapParagraphs({"# one  two", "# three", "#   four", "", "###"}),
              (Lines{"# one two three four", "", "###"}));
    EXPECT_EQ(ops::sharedLeader({"> > a", "> b"}), "> ");
    EXPECT_EQ(ops::sharedLeader({}), "");
    // One space per gap is the separator and further spaces stay with the word before, so joining
    // with single spaces gives back "a  b ".
    EXPECT_EQ(ops::spacedWords("a  b "), (std::vector<std::string>{"a ", "b "}));
    // The tab moves from column 1 to 4, b makes 5, and the combining accent adds nothing.
    EXPECT_EQ(ops::displayColumns("a\tb\u0301", 4), 5);
}

TEST(Wrap, ColumnField) {
    EXPECT_EQ(ops::parseWrapColumn(" 72\t"), 72);
    EXPECT_EQ(ops::parseWrapColumn("+20"), 20);
    EXPECT_EQ(ops::parseWrapColumn("500"), 500);
    // 20 and 500 are the inclusive limits, so 19 and 501 are the nearest refused values; the last
    // one does not fit into 32 bits.
    for (const char* bad : {"19", "501", "abc", "", "-30", "99999999999"})
        EXPECT_FALSE(ops::parseWrapColumn(bad)) << bad;
}

}  // namespace
}  // namespace tavrin::textcommands
