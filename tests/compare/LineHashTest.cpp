/*
 * Pins down the hash that stands for a line when two texts are compared. Fixed FNV-1a values guard
 * the plain case, a table of pairs says which lines must hash alike under each option, and a
 * random test gives the same line to the incremental hasher in pieces and to referenceHash as a
 * whole. The reference has the complete line, so it can trim the end first, which a hasher fed
 * piece by piece can't do.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "compare/LineHash.h"

namespace tavrin::compare {
namespace {

TEST(LineHash, PlainFnv1aWithoutLineBreaks) {
    EXPECT_EQ(lineHash(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(lineHash("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(lineHash("abc"), 0xe71fa2190541574bull);
    EXPECT_EQ(lineHash("abc\n"), lineHash("abc"));
    EXPECT_EQ(lineHash("abc\r\n"), lineHash("abc"));
    EXPECT_EQ(lineHash("a\rbc"), lineHash("abc"));
}

struct Equivalence {
    std::string a, b;
    bool ignoreWhitespace, ignoreCase;
    bool same;
};

TEST(LineHash, OptionEquivalences) {
    const Equivalence cases[] = {
        // Line endings never count.
        {"a b\n", "a b\r\n", false, false, true},
        {"a b\n", "a b\r\n", true, true, true},
        // Whitespace.
        {"a  b", "a b", true, false, true},
        {"a b", "a\tb", true, false, true},
        {" a", "a", true, false, true},
        {" \t \t", "", true, false, true},
        {"a \t\n", "a", true, false, true},
        {"ab", "a b", true, false, false},
        {"a  b", "a b", false, false, false},
        {"a b", "a\tb", false, false, false},
        {" a", "a", false, false, false},
        {" \t", "", false, false, false},
        // A CR inside the line counts only when whitespace is ignored.
        {"a\rb", "ab", true, false, false},
        {"a\rb", "ab", false, false, true},
        // Case: ASCII only.
        {"ABC", "abc", false, true, true},
        {"ABC", "abc", false, false, false},
        {"\xC3\x89", "\xC3\xA9", false, true, false},
        {"  Hello   World ", "hello world", true, true, true},
    };
    for (const auto& c : cases) {
        const HashOptions options{c.ignoreWhitespace, c.ignoreCase};
        // Both directions are checked: a pair with same set to false must give different hashes,
        // so a hash that ignores too much fails as well.
        EXPECT_EQ(lineHash(c.a, options) == lineHash(c.b, options), c.same)
            << "'" << c.a << "' vs '" << c.b << "' ws=" << c.ignoreWhitespace
            << " case=" << c.ignoreCase;
    }
}

// The rule written out on a whole line: trim the end, trim the start, one
// space per blank run.
uint64_t referenceHash(std::string line, HashOptions options) {
    // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61). Bytes from 0x80 up lie outside the range,
    // so the UTF-8 bytes of É and é stay different.
    const auto fold = [&](unsigned char x) -> unsigned char {
        return options.ignoreCase && x >= 'A' && x <= 'Z' ? x | 0x20 : x;
    };
    uint64_t h = LineHasher::kOffsetBasis;
    const auto mix = [&](unsigned char x) { h = (h ^ x) * LineHasher::kPrime; };
    if (!options.ignoreWhitespace) {
        for (unsigned char x : line)
            if (x != '\n' && x != '\r') mix(fold(x));
        return h;
    }
    // Only CR and LF at the end go. One inside the line is mixed in as a byte and splits a blank
    // run: "a \r b" gives a, space, CR, space, b.
    while (!line.empty() && std::string_view(" \t\r\n").find(line.back()) != std::string_view::npos)
        line.pop_back();
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    for (; i < line.size(); ++i) {
        if (line[i] == ' ' || line[i] == '\t') {
            // The inner loop stops on the last blank of the run, and the outer ++i moves on from
            // there. The end is already trimmed, so another character follows.
            mix(0x20);
            while (i + 1 < line.size() && (line[i + 1] == ' ' || line[i + 1] == '\t')) ++i;
        } else {
            mix(fold(static_cast<unsigned char>(line[i])));
        }
    }
    return h;
}

// Fed in random pieces, the incremental hasher gives the value of the rule
// applied to the whole line.
TEST(LineHash, PiecesGiveTheValueOfTheWholeLine) {
    std::mt19937 random(7);
    const std::string alphabet = "aB \t\r\nxZ";
    for (int round = 0; round < 2000; ++round) {
        std::string line;
        const size_t length = random() % 24;
        for (size_t i = 0; i < length; ++i) line += alphabet[random() % alphabet.size()];
        for (const HashOptions options : {HashOptions{false, false}, HashOptions{true, false},
                                          HashOptions{false, true}, HashOptions{true, true}}) {
            LineHasher hasher(options);
            size_t at = 0;
            while (at < line.size()) {
                // At least one byte is taken, so the loop ends, and substr shortens the last
                // piece. An empty line never reaches add, and the value must still be the offset
                // basis.
                const size_t take = 1 + random() % 5;
                const auto piece = std::string_view(line).substr(at, take);
                hasher.add({reinterpret_cast<const uint8_t*>(piece.data()), piece.size()});
                at += piece.size();
            }
            ASSERT_EQ(hasher.value(), referenceHash(line, options)) << "'" << line << "'";
        }
    }
}

}  // namespace
}  // namespace tavrin::compare
