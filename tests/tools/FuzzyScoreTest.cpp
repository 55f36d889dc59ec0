#include <gtest/gtest.h>

#include "tools/FuzzyScore.h"

namespace tavrin::tools {
namespace {

TEST(FuzzyScore, Table) {
    struct Case {
        const char* query;
        const char* candidate;
        std::optional<int64_t> score;
    };
    const Case cases[] = {
        {"", "anything", 0},
        {"", "", 0},
        {"a", "", std::nullopt},
        {"fo", "File Open\u2026", 790},
        {"op", "open", 696},
        {"abc", "abc", 997},
        {"ab", "a.b", 797},
        {"fsa", "File Save As\u2026", 1087},
        {"of", "File \u25B8 Open\u2026", std::nullopt},
        {"FO", "file open", 791},
        {"fo", "File Open", 791},
        {"fo", "File \u25B8 Open\u2026", 788},
        {"o", "x\u2026o", 397},  // after the ellipsis
        {"o", "x/o", 397},
        {"o", "x-o", 97},
        {"xyz", "x", std::nullopt},
        // Full lower-case mapping and canonical equivalence, by characters.
        {"\xC3\xA9t\xC3\xA9", "E\xCC\x81t\xC3\xA9", 997},
        {"\xC3\x89", "\xC3\xA9", 399},
        {"e", "\xC3\xA9", std::nullopt},  // é is one character, not e
        {"i", "\xC4\xB0", std::nullopt},  // İ lowers to i + dot: one other character
        {"g", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBDg", 98},  // the emoji with its modifier counts once
        {"ab", "A\r\nB", 497},
        {"k", "\u212A", 399},  // the Kelvin sign lower-cases to k
        {"ab", "a\u2026b", 797},
        {"e", "e\xCC\x81", std::nullopt},  // e with a combining accent is another character
        {"e",
         "\xC3\xA0"
         "e",
         98},                // à is one character, not a
        {"x", "\xFFx", 98},  // an invalid byte counts as one character
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fuzzyScore(c.query, c.candidate), c.score) << c.query << " / " << c.candidate;
    }
}

TEST(FuzzyScore, PreparedQueryAgreesWithTheFunction) {
    const FuzzyQuery query("fsa");
    for (const char* candidate : {"File Save As\u2026", "fsa", "x", "Format \u25B8 Shift Alt"}) {
        EXPECT_EQ(query.score(candidate), fuzzyScore("fsa", candidate)) << candidate;
    }
    EXPECT_TRUE(FuzzyQuery("").isEmpty());
}

}  // namespace
}  // namespace tavrin::tools
