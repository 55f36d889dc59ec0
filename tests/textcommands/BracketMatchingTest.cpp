/*
 * Checks four bracket functions: finding the partner of the bracket next to a caret, finding the
 * closest pair around a selection, judging whether two given brackets are partners, and planning
 * an edit that deletes or replaces a pair. The text of each table row is wrapped in a
 * SnapshotOver, and the functions read the dereferenced snapshot. Positions are byte offsets, and
 * a BracketPair holds the offsets of the two brackets themselves. Long generated texts are
 * compared with a plain reference walk instead of written-out results.
 */
#include "textcommands/BracketMatching.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TextCommandsTestSupport.h"

namespace tavrin::textcommands {
namespace {

using testing::SnapshotOver;

// The caret lies between bytes: byte caret - 1 is before it, byte caret after it. In "x(a)" with
// caret 4 nothing follows, so the closing bracket at 3 leads back to 1. An empty expected value
// means no partner.
struct MatchCase {
    const char* name;
    std::string text;
    uint64_t caret;
    std::optional<BracketPair> expected;
};

TEST(BracketMatching, FindMatchingBracketCases) {
    // Only brackets of the candidate's own kind count. In "([)" the square bracket is passed over
    // and 0 pairs with 2; in "((a)" the one closing bracket belongs to offset 1, so offset 0 has
    // no partner.
    const MatchCase cases[] = {
        {"empty pair, caret inside: bracket before wins", "()", 1, BracketPair{0, 1}},
        {"caret before an opening bracket", "(a)", 0, BracketPair{0, 2}},
        {"caret after a closing bracket", "x(a)", 4, BracketPair{1, 3}},
        {"other kinds ignored", "([)", 0, BracketPair{0, 2}},
        {"nesting of the same kind", "((a)b)", 0, BracketPair{0, 5}},
        {"backward nesting", "{a{b}c}", 7, BracketPair{0, 6}},
        {"square brackets", "[x]", 3, BracketPair{0, 2}},
        {"inside a string, still counted", "\"(\" )", 1, BracketPair{1, 4}},
        {"no bracket next to the caret", "a(b)c", 5, std::nullopt},
        {"unmatched opening", "((a)", 0, std::nullopt},
        {"closing at offset 0", ")", 0, std::nullopt},
        {"empty document", "", 0, std::nullopt},
        {"opening bracket at the end", "a(", 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SnapshotOver snap(c.text);
        EXPECT_EQ(findMatchingBracket(c.caret, *snap), c.expected) << c.name;
    }
}

TEST(BracketMatching, ScanWindowIsOneMebibyte) {
    const uint64_t w = kBracketScanWindow;
    struct Case {
        const char* name;
        uint64_t fill;  // bytes between the two brackets
        bool forwardFound;
        bool backwardFound;
    };
    // Forward reads p+1 ..< p+W: the partner may be at most W-1 bytes after
    // the opening bracket. Backward reads p-W ..< p: the partner may be W
    // bytes before the closing bracket.
    const Case cases[] = {
        {"partner just inside both windows", w - 2, true, true},
        {"partner at the forward limit", w - 1, false, true},
        {"partner beyond both windows", w, false, false},
    };
    for (const auto& c : cases) {
        std::string text = "(" + std::string(c.fill, 'x') + ")";
        SnapshotOver snap(text);
        // The brackets sit at 0 and fill + 1. With fill = w - 1 the closing one is at w: the
        // forward scan from 0 ends just before it, while the backward scan still reaches down to
        // 0. Caret close + 1 is the end of the text, so the closing bracket is the one before the
        // caret.
        const uint64_t close = c.fill + 1;
        EXPECT_EQ(findMatchingBracket(0, *snap).has_value(), c.forwardFound) << c.name;
        EXPECT_EQ(findMatchingBracket(close + 1, *snap).has_value(), c.backwardFound) << c.name;
    }
}

// The matcher reads its window in growing pieces and compares many bytes at
// a time. Every partner it finds must be the one a plain walk over the whole
// window finds, wherever the pieces and nesting levels fall.
std::optional<BracketPair> wholeWindowWalk(const std::string& text, uint64_t at) {
    const std::string pairs = "()[]{}";
    const uint64_t length = text.size();
    // The byte before the caret goes first, as in the matcher. The bounds are tested before the
    // offsets are formed, so caret 0 does not wrap around and a caret at the end reads nothing
    // past the text.
    for (auto candidate : {at > 0 ? std::optional<uint64_t>(at - 1) : std::nullopt,
                           at < length ? std::optional<uint64_t>(at) : std::nullopt}) {
        if (!candidate) continue;
        const auto k = pairs.find(text[*candidate]);
        if (k == std::string::npos) continue;
        const uint64_t p = *candidate;
        // Opening brackets have even indexes and their partners the next odd one, so k / 2 * 2 is
        // the opening index for both. For "}" k is 5, which gives 4 and 5.
        const char open = pairs[k / 2 * 2];
        const char close = pairs[k / 2 * 2 + 1];
        uint64_t depth = 0;
        if (k % 2 == 0) {
            for (uint64_t i = p + 1; i < std::min(p + kBracketScanWindow, length); ++i) {
                if (text[i] == open) ++depth;
                // The depth is compared before it is lowered, so a closing bracket met at depth 0
                // is the partner. The unsigned wrap that follows does no harm, because the
                // function returns at once.
                if (text[i] == close && depth-- == 0) return BracketPair{p, i};
            }
        } else {
            const uint64_t lower = p > kBracketScanWindow ? p - kBracketScanWindow : 0;
            // The test compares i before lowering it, so the body sees p - 1 down to lower
            // inclusive, and the loop also ends correctly when lower is 0.
            for (uint64_t i = p; i-- > lower;) {
                if (text[i] == close) ++depth;
                if (text[i] == open && depth-- == 0) return BracketPair{i, p};
            }
        }
        // The first candidate that is a bracket decides, even without a partner. For ")(a)" and
        // caret 1 the result is empty, although the bracket at 1 has its partner at 3.
        return std::nullopt;
    }
    return std::nullopt;
}

TEST(BracketMatching, PiecewiseScanFindsTheWholeWindowPartner) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<uint64_t> carets;
    };
    // In the nested text the outer bracket is at 0 and the first 3000 openings at 1 to 3000. Caret
    // 3001 therefore picks the innermost opening, whose partner is the very next byte, while caret
    // 1 picks the outermost pair.
    const std::string deep = std::string(3000, '(') + std::string(3000, ')');
    const std::string nested = "(" + deep + std::string(5000, 'x') + deep + ")";
    // Partners exactly on and next to the edges of the first pieces.
    std::string edges;
    // The first pair fills bytes 0 to 4095 and the second 4096 to 8192. Carets 4096 and 8193 thus
    // scan backward from a closing bracket, and 4097 scans forward from an opening one.
    for (uint64_t gap : {4094, 4095, 4096, 12286, 12287, 12288}) {
        edges += "[" + std::string(gap, 'y') + "]";
    }
    // A long span full of other kinds and of the same kind, one level deep.
    std::string busy = "{";
    for (int i = 0; i < 40000; ++i) busy += i % 7 == 0 ? "{a}" : "([b])";
    busy += "}";
    // Brackets scattered at random, balanced or not.
    std::string scattered;
    uint32_t seed = 7;
    for (int i = 0; i < 300000; ++i) {
        // The fixed seed and the wrapping 32-bit arithmetic give the same text on each run, so a
        // failing caret can be reproduced. About 6 bytes in 64 become brackets.
        seed = seed * 1103515245u + 12345u;
        const uint32_t r = (seed >> 16) % 64;
        scattered += r < 6 ? "()[]{}"[r] : static_cast<char>('a' + r % 26);
    }
    std::vector<uint64_t> scatteredCarets;
    for (uint64_t c = 0; c < scattered.size(); c += 997) scatteredCarets.push_back(c);

    const Case cases[] = {
        {"nesting carried across pieces", nested, {0, 1, 3001, nested.size(), nested.size() - 1}},
        {"partners at piece edges", edges, {0, 4096, 4097, 8193, edges.size()}},
        {"other kinds and inner pairs", busy, {0, 1, busy.size(), busy.size() - 1}},
        {"scattered brackets", scattered, scatteredCarets},
    };
    for (const auto& c : cases) {
        SnapshotOver snap(c.text);
        for (uint64_t caret : c.carets) {
            EXPECT_EQ(findMatchingBracket(caret, *snap), wholeWindowWalk(c.text, caret))
                << c.name << ", caret " << caret;
        }
    }
}

// The selection is start to end, end exclusive; equal values are a caret. The opening bracket must
// lie before start and the closing one at end or later. Selecting 2 to 5 in "[x(y)z]" covers the
// inner pair itself, so the answer moves out to 0 and 6.
struct EnclosingCase {
    const char* name;
    std::string text;
    uint64_t start;
    uint64_t end;
    std::optional<BracketPair> expected;
};

TEST(BracketMatching, FindEnclosingBracketPairCases) {
    const EnclosingCase cases[] = {
        {"caret inside parentheses", "f(abc)", 3, 3, BracketPair{1, 5}},
        {"selection begins at offset 0", "(abc)", 0, 2, std::nullopt},
        {"selection inside is skipped", "(a) (b)", 1, 6, BracketPair{0, 6}},
        {"innermost of nested kinds", "[x(y)z]", 3, 3, BracketPair{2, 4}},
        {"whole inner pair selected goes outward", "[x(y)z]", 2, 5, BracketPair{0, 6}},
        {"nesting of the same kind before the caret", "((a)b)", 5, 5, BracketPair{0, 5}},
        {"no closing partner", "(abc", 2, 2, std::nullopt},
        {"nothing encloses", "a(b)c", 5, 5, std::nullopt},
        {"start past the end", "(a)", 9, 9, std::nullopt},
        {"empty document", "", 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SnapshotOver snap(c.text);
        EXPECT_EQ(findEnclosingBracketPair(c.start, c.end, *snap), c.expected) << c.name;
    }
}

TEST(BracketMatching, EnclosingTieKeepsTheEarlierKind) {
    // Crossed pairs of equal span: the parenthesis pair comes first in order.
    SnapshotOver snap("([a)]");
    EXPECT_EQ(findEnclosingBracketPair(2, 2, *snap), (BracketPair{0, 3}));
    // Here the square bracket opens first, yet the parentheses still win: a tie is settled by
    // kind, not by position.
    SnapshotOver swapped("[(a])");
    EXPECT_EQ(findEnclosingBracketPair(2, 2, *swapped), (BracketPair{1, 4}));
}

// Both ends of the pair are given, and the test is whether they belong together. In "(a) (b)" the
// bracket at 0 is already closed at 2, so 0 and 6 are not partners.
TEST(BracketMatching, BalancedPairCases) {
    struct Case {
        const char* name;
        std::string text;
        BracketPair pair;
        bool balanced;
    };
    const Case cases[] = {
        {"empty", "()", {0, 1}, true},
        {"nested", "((a))", {0, 4}, true},
        {"two groups are not partners", "(a) (b)", {0, 6}, false},
        {"unclosed inside", "((a)", {0, 3}, false},
        {"extra opening inside", "(()", {0, 2}, false},
        {"other kinds do not count", "(])", {0, 2}, true},
    };
    for (const auto& c : cases) {
        SnapshotOver snap(c.text);
        EXPECT_EQ(isBalancedPair(c.pair, *snap), c.balanced) << c.name;
    }
}

}  // namespace
}  // namespace tavrin::textcommands

namespace tavrin::textcommands {
namespace {

// Without a kind the pair is deleted; kind 0 writes parentheses, 2 braces, and 3 is refused. For
// "(a) (b)" with 1 to 6 selected, findEnclosingBracketPair does return 0 and 6, but no edit is
// planned because those two are not partners.
TEST(SurroundingPair, EditsOnlyPartners) {
    struct Case {
        const char* name;
        std::string text;
        uint64_t lower, upper;
        std::optional<size_t> kind;
        std::optional<std::string> result;
    };
    const Case cases[] = {
        {"delete", "f(a[b]c)", 4, 4, std::nullopt, "f(abc)"},
        {"change to braces", "f(abc)", 3, 3, size_t{2}, "f{abc}"},
        {"change to the same kind still edits", "(x)", 1, 1, size_t{0}, "(x)"},
        {"two groups selected inside are not partners", "(a) (b)", 1, 6, std::nullopt,
         std::nullopt},
        {"no pair", "abc", 1, 1, std::nullopt, std::nullopt},
        {"bad kind", "(a)", 1, 1, size_t{3}, std::nullopt},
    };
    for (const auto& c : cases) {
        testing::SnapshotOver snap(c.text);
        auto edit = planSurroundingPairEdit(c.lower, c.upper, c.kind, *snap);
        ASSERT_EQ(edit.has_value(), c.result.has_value()) << c.name;
        if (!edit) continue;
        std::string text = c.text;
        // Sites are applied from last to first, because their offsets refer to the unedited text.
        // In "f(a[b]c)" the brackets are at 3 and 5; removing 3 first would move the other to 4.
        for (auto it = edit->sites.rbegin(); it != edit->sites.rend(); ++it)
            text.replace(it->range.lower, it->range.count(),
                         std::string(it->bytes.begin(), it->bytes.end()));
        EXPECT_EQ(text, *c.result) << c.name;
        EXPECT_EQ(edit->weight, c.kind ? 516 : 514) << c.name;
    }
}

}  // namespace
}  // namespace tavrin::textcommands
