#include <gtest/gtest.h>
#include <locale.h>
#include <unicode/coll.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "support/TestSupport.h"
#include "textcommands/TextOperations.h"

namespace tavrin::textcommands {
namespace {

namespace ops = TextOperations;
using Lines = ops::Lines;

TEST(TextLines, SplitsAtTheDocumentsBreak) {
    struct Case {
        const char* name;
        std::string text;
        std::string separator;
        Lines expected;
    };
    const Case cases[] = {
        {"lf, final break", "a\nb\n", "\n", {"a", "b"}},
        {"lf, no final break", "a\nb", "\n", {"a", "b"}},
        {"empty text", "", "\n", {}},
        {"one break", "\n", "\n", {""}},
        {"lf keeps a CR before LF", "a\r\nb", "\n", {"a\r", "b"}},
        {"crlf drops it", "a\r\nb\r\n", "\r\n", {"a", "b"}},
        {"crlf: a lone LF ends a line too", "a\nb", "\r\n", {"a", "b"}},
        {"cr keeps an LF inside", "a\nb\rc", "\r", {"a\nb", "c"}},
        {"ill-formed bytes repaired", "a\xFF\n", "\n", {"a\xEF\xBF\xBD"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ops::lines(c.text, c.separator), c.expected) << c.name;
}

TEST(TextLines, TransformKeepsTheFinalBreakInTheDocumentsEnding) {
    const auto reverse = [](Lines l) { return ops::reverseLines(std::move(l)); };
    EXPECT_EQ(ops::transformBlocks("a\r\nb\r\n", "\r\n", reverse), "b\r\na\r\n");
    EXPECT_EQ(ops::transformBlocks("a\rb", "\r", reverse), "b\ra");
    EXPECT_EQ(ops::transformBlocks("a\nb\n", "\n", [](Lines) { return Lines{}; }), "\n");
}

TEST(TextLines, BlocksTakeTheNextLinesOfOneRun) {
    const auto numbered = [](Lines l) { return *ops::numberLines(std::move(l), 1, ". "); };
    auto out = ops::transformBlockTexts({"a\nb\n", "c\nd\ne"}, "\n", numbered);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (std::vector<std::string>{"1. a\n2. b\n", "3. c\n4. d\n5. e"}));
    // A line count that changes across blocks is refused.
    EXPECT_FALSE(ops::transformBlockTexts({"a\n", "b\n"}, "\n", [](Lines l) {
        l.pop_back();
        return l;
    }));
    // Same total, lines moved from one block's share to another's: applied.
    auto moved = ops::transformBlockTexts({"a\nb\n", "c\n"}, "\n",
                                          [](Lines l) { return ops::reverseLines(std::move(l)); });
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, (std::vector<std::string>{"c\nb\n", "a\n"}));
}

TEST(TextLines, UnicodeTerminators) {
    EXPECT_EQ(ops::unicodeLines("a\r\nb\rc\nd\u2028e\u0085f\u2029"),
              (Lines{"a", "b", "c", "d", "e", "f"}));
    EXPECT_EQ(ops::unicodeLines(""), Lines{});
}

// Reads the bytes of `source` from an offset, as a snapshot would.
ops::Reread rereading(std::string source) {
    return [source = std::move(source)](uint64_t offset, std::span<uint8_t> out) -> size_t {
        if (offset >= source.size()) return 0;
        const size_t n = std::min<size_t>(out.size(), source.size() - offset);
        std::memcpy(out.data(), source.data() + offset, n);
        return n;
    };
}

TEST(LineTransforms, Sorts) {
    struct Case {
        const char* name;
        ops::LineSortMode mode;
        Lines input;
        Lines expected;
    };
    const std::string combining = "e\u0301";  // é as e + combining acute
    const Case cases[] = {
        {"ascending ignores case, keeps input order",
         ops::LineSortMode::ascending,
         {"b", "A", "a", "B"},
         {"A", "a", "b", "B"}},
        {"descending is not the reverse",
         ops::LineSortMode::descending,
         {"b", "A", "a", "B"},
         {"b", "B", "A", "a"}},
        {"digits compare as characters",
         ops::LineSortMode::ascending,
         {"item9", "item10"},
         {"item10", "item9"}},
        {"accents count", ops::LineSortMode::ascending, {"\u00e9", "e", "f"}, {"e", "\u00e9", "f"}},
        {"numeric keys",
         ops::LineSortMode::numeric,
         {"10 x", " -2.5", "abc", "+3", "", "1,000", ".5", "1.2.3"},
         {" -2.5", ".5", "1,000", "+3", "10 x", "abc", "", "1.2.3"}},
        {"by length in characters",
         ops::LineSortMode::byLength,
         {"abc", combining, "\U0001F1EB\U0001F1F7x", "ab"},
         {combining, "\U0001F1EB\U0001F1F7x", "ab", "abc"}},
        {"one line", ops::LineSortMode::ascending, {"z"}, {"z"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ops::sortLines(c.input, c.mode, "en_US"), c.expected) << c.name;
}

// Runs in a child process: sorts without naming a locale, as the Text menu
// does, and writes both orders to standard error.
[[noreturn]] void sortUnderTheProcessLocaleAndExit() {
    std::setlocale(LC_ALL, "");  // as the application does at start
    const auto joined = [](const Lines& lines) {
        std::string out;
        for (const auto& l : lines) out += l + ",";
        return out;
    };
    const Lines input{"b", "A", "a", "B"};
    std::cerr << "ascending " << joined(ops::sortLines(input, ops::LineSortMode::ascending))
              << " descending " << joined(ops::sortLines(input, ops::LineSortMode::descending))
              << "\n";
    std::error_code ec;
    fs::remove_all(test::testRoot(), ec);
    std::exit(0);
}

// Without a locale the sort takes the process's, which ICU reads from the
// environment once per process: each row runs in a child started with that
// environment. The C and POSIX locales must still ignore case.
TEST(LineTransforms, SortIgnoresCaseUnderTheProcessLocale) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Row {
        const char* locale;
        bool needsInstalledLocale;
    };
    const Row rows[] = {{"C.UTF-8", false}, {"POSIX", false}, {"en_US.UTF-8", true}};
    const char* savedAll = std::getenv("LC_ALL");
    const std::string saved = savedAll ? savedAll : "";
    for (const auto& row : rows) {
        if (row.needsInstalledLocale) {
            const locale_t installed = ::newlocale(LC_ALL_MASK, row.locale, locale_t{});
            if (!installed) {
                std::cout << "[  SKIPPED ] row " << row.locale
                          << ": the locale is not installed on this machine\n";
                continue;
            }
            ::freelocale(installed);
        }
        ::setenv("LC_ALL", row.locale, 1);
        EXPECT_EXIT(sortUnderTheProcessLocaleAndExit(), ::testing::ExitedWithCode(0),
                    "ascending A,a,b,B, descending b,B,A,a,")
            << row.locale;
    }
    if (savedAll)
        ::setenv("LC_ALL", saved.c_str(), 1);
    else
        ::unsetenv("LC_ALL");
}

// The sorts and dedupe run over views of one text and join once; they must
// give what the string-per-line route gives, for every split and join rule.
TEST(LineTransforms, ReorderingViewsMatchesTheLinesRoute) {
    struct Text {
        const char* name;
        std::string text;
        std::string separator;
    };
    const Text texts[] = {
        {"empty", "", "\n"},
        {"one break", "\n", "\n"},
        {"final break", "b\na\nB\na\n", "\n"},
        {"no final break", "b\na\nB\na", "\n"},
        {"empty lines", "\nb\n\na\n\n", "\n"},
        {"crlf", "b\r\na\r\n\r\nb\r\n", "\r\n"},
        {"crlf, lone LF and a last CR", "b\na\r\nc\r", "\r\n"},
        {"lf document keeps CRs", "a\r\na\nb\r\n", "\n"},
        {"cr", "c\ra\nx\rb\ra\r", "\r"},
        {"canonical equals, accents, case", "caf\u00e9\ncafe\u0301\nCAF\u00c9\ne\nE\n\u00e9\n",
         "\n"},
        {"numbers", "10 x\n -2.5\nabc\n+3\n\n1,000\n.5\n-2.5\n", "\n"},
        {"characters", "abc\ne\u0301\n\U0001F1EB\U0001F1F7x\nab\nabc\n", "\n"},
        {"locale order", "z\n\u00e4\na\nA\n\u00c4\n", "\n"},
    };
    struct Operation {
        const char* name;
        ops::LineOperation lines;
        ops::LineOrderOperation order;
    };
    const auto sort = [](ops::LineSortMode mode, std::string locale) {
        return Operation{
            "sort", [=](Lines l) { return ops::sortLines(std::move(l), mode, locale); },
            [=](const ops::LineViews& l) { return ops::sortedOrder(l, mode, locale); }};
    };
    const Operation operations[] = {
        sort(ops::LineSortMode::ascending, "en_US"),
        sort(ops::LineSortMode::ascending, "sv"),
        sort(ops::LineSortMode::descending, "en_US"),
        sort(ops::LineSortMode::numeric, ""),
        sort(ops::LineSortMode::byLength, ""),
        {"dedupe", ops::deleteDuplicateLines, ops::firstOccurrences},
    };
    for (const auto& t : texts) {
        for (const auto& op : operations) {
            const auto expected = ops::transformBlocks(t.text, t.separator, op.lines);
            EXPECT_EQ(ops::reorderLines(t.text, t.separator, op.order), expected)
                << t.name << " / " << op.name;
            // The same when the copy is let go and the lines are read again.
            EXPECT_EQ(ops::reorderLinesRereading(t.text, t.separator, op.order, rereading(t.text)),
                      expected)
                << t.name << " / " << op.name << " read again";
            // Filtered blocks: one run over the lines of all of them.
            const std::vector<std::string> blocks{t.text, "q\n" + t.text};
            EXPECT_EQ(ops::reorderBlockTexts(blocks, t.separator, op.order),
                      ops::transformBlockTexts(blocks, t.separator, op.lines))
                << t.name << " / " << op.name << " over blocks";
        }
    }
    // Swedish puts ä after z; the root order puts it next to a.
    EXPECT_EQ(ops::reorderLines("\u00e4\nz\na\n", "\n",
                                [](const ops::LineViews& l) {
                                    return ops::sortedOrder(l, ops::LineSortMode::ascending, "sv");
                                }),
              "a\nz\n\u00e4\n");
}

// A large result is joined by several threads, each from its own line on.
TEST(LineTransforms, LargeReorderJoinsEveryPartInPlace) {
    std::string text;
    for (int64_t i = 0; i < 400'000; ++i) text += std::to_string(i * 7919 % 400'009) + " x\r\n";
    text.pop_back();
    text.pop_back();  // no final break
    ASSERT_GT(text.size(), 3u * 1024 * 1024);
    const auto reversed = [](const ops::LineViews& l) {
        ops::LineOrder order(l.size());
        for (size_t i = 0; i < l.size(); ++i) order[i] = static_cast<uint32_t>(l.size() - 1 - i);
        return order;
    };
    EXPECT_EQ(ops::reorderLines(text, "\r\n", reversed),
              ops::transformBlocks(text, "\r\n", [](Lines l) { return ops::reverseLines(l); }));
    const auto numeric = [](const ops::LineViews& l) {
        return ops::sortedOrder(l, ops::LineSortMode::numeric);
    };
    const auto sorted = ops::transformBlocks(text, "\r\n", [](Lines l) {
        return ops::sortLines(std::move(l), ops::LineSortMode::numeric);
    });
    EXPECT_EQ(ops::reorderLines(text, "\r\n", numeric), sorted);
    // Read again in windows by several threads, each from its own line on.
    EXPECT_EQ(ops::reorderLinesRereading(text, "\r\n", numeric, rereading(text)), sorted);
    // Bytes the source no longer has give no result.
    EXPECT_FALSE(ops::reorderLinesRereading(text, "\r\n", numeric,
                                            rereading(text.substr(0, text.size() / 2))));
}

// Enough lines for the sort to run in parallel runs and sliced merges, with
// many equal keys: the order must be the one-thread stable sort's. The
// smaller counts make 3, 5 and 7 runs (one per 4,096 lines, as many as the
// threads allow), so that an odd run is carried over a merge round.
TEST(LineTransforms, ParallelSortIsStable) {
    struct Case {
        ops::LineSortMode mode;
        std::function<double(std::string_view)> key;
    };
    const Case cases[] = {
        {ops::LineSortMode::numeric, ops::numericSortKey},
        {ops::LineSortMode::byLength,
         [](std::string_view l) { return static_cast<double>(l.size()); }},
    };
    for (const int64_t count :
         {int64_t{120'000}, int64_t{3 * 4096 + 5}, int64_t{5 * 4096 + 1}, int64_t{7 * 4096 + 3}}) {
        Lines input;
        for (int64_t i = 0; i < count; ++i)
            input.push_back(std::to_string(i * 7919 % 97) + (i % 3 ? " x" : " yy") +
                            std::to_string(i));
        const ops::LineViews views(input.begin(), input.end());
        for (const auto& c : cases) {
            std::vector<double> keys;
            for (const auto& l : views) keys.push_back(c.key(l));
            ops::LineOrder expected(views.size());
            std::iota(expected.begin(), expected.end(), 0u);
            std::stable_sort(expected.begin(), expected.end(),
                             [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
            EXPECT_EQ(ops::sortedOrder(views, c.mode), expected)
                << count << " lines, mode " << static_cast<int>(c.mode);
        }
    }
}

// The collation sorts order most lines by keys made of their ASCII
// characters and compare the rest: the order must be the stable sort's that
// compares every pair with the collator, for collators with and without
// contractions of ASCII letters, with attributes that change the order, in
// both directions. The lines share long beginnings (ties past the first
// keys), mix in every ASCII character (controls, which do not count; tab,
// CR and LF) and some non-ASCII ones (accents, combining marks, the middle
// dot that joins a preceding "l"), and are enough for several buckets.
TEST(LineTransforms, CollationSortsMatchComparingEveryPair) {
    const std::vector<std::string> beginnings = {
        "",
        "\tat app.db.Pool.acquire(Pool.java:",
        "2026-01-01T00:00:0",
        "2026-01-01T00:00:00.130Z INFO  [worker-11] /srv/app/",
        "L",
        "aa",
        "Ch",
    };
    const std::vector<std::string> others = {"\u00e9", "e\u0301", "\u00b7", "\u0394", "\u00df",
                                             "\u0308", "\u00e5",  "\u00c5", "\u30fc", "\u00a0"};
    std::mt19937 random(20260101);
    Lines input;
    for (int i = 0; i < 70'000; ++i) {
        std::string line = beginnings[random() % beginnings.size()];
        const size_t length = random() % 40;
        for (size_t k = 0; k < length; ++k) {
            const uint32_t pick = random() % 100;
            if (pick < 8)
                line += others[random() % others.size()];
            else if (pick < 40)
                line += static_cast<char>(1 + random() % 127);
            else
                line += static_cast<char>("aAbBlL0123 .:-_"[random() % 15]);
        }
        input.push_back(std::move(line));
    }
    const ops::LineViews views(input.begin(), input.end());
    struct Sort {
        const char* locale;
        bool descending;
    };
    const Sort sorts[] = {
        {"en_US", false}, {"en_US", true}, {"da", false},  // "aa" is a contraction
        {"sv", true},     {"ja", false},   {"en@colNumeric=yes", false}};
    for (const auto& [locale, descending] : sorts) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> collator(
            icu::Collator::createInstance(icu::Locale::createFromName(locale), status));
        ASSERT_TRUE(U_SUCCESS(status)) << locale;
        collator->setStrength(icu::Collator::SECONDARY);
        const auto compare = [&](uint32_t a, uint32_t b) {
            UErrorCode s = U_ZERO_ERROR;
            return collator->compareUTF8(
                icu::StringPiece(views[a].data(), static_cast<int32_t>(views[a].size())),
                icu::StringPiece(views[b].data(), static_cast<int32_t>(views[b].size())), s);
        };
        ops::LineOrder expected(views.size());
        std::iota(expected.begin(), expected.end(), 0u);
        std::stable_sort(expected.begin(), expected.end(), [&](uint32_t a, uint32_t b) {
            return compare(a, b) == (descending ? UCOL_GREATER : UCOL_LESS);
        });
        const auto mode = descending ? ops::LineSortMode::descending : ops::LineSortMode::ascending;
        EXPECT_EQ(ops::sortedOrder(views, mode, locale), expected)
            << locale << (descending ? ", descending" : ", ascending");
    }
}

// Dedupe over many lines, most of them repeats: the first of each kept, in order.
TEST(LineTransforms, DeleteDuplicatesOverManyLines) {
    Lines input;
    for (int64_t i = 0; i < 300'000; ++i) input.push_back(std::to_string(i * 7919 % 5003));
    input.push_back("");
    input.push_back("");
    Lines expected;
    std::unordered_set<std::string> seen;
    for (const auto& l : input)
        if (seen.insert(l).second) expected.push_back(l);
    ASSERT_EQ(expected.size(), 5004u);
    EXPECT_EQ(ops::deleteDuplicateLines(input), expected);
}

TEST(LineTransforms, NumericSortKey) {
    struct Case {
        std::string line;
        double key;
    };
    const double none = std::numeric_limits<double>::max();
    const Case cases[] =
        {
            {"42", 42},        {"\u00a0 7 apples", 7}, {"-0.25x", -0.25}, {"+", none},
            {".", none},       {"1-2", none},          {"\u0663", none},  {"", none},
            {"3\u00bd", none},  // a fraction joins the prefix, which then does not parse
        };
    for (const auto& c : cases) EXPECT_EQ(ops::numericSortKey(c.line), c.key) << c.line;
}

TEST(LineTransforms, DuplicatesUseCanonicalEquality) {
    const std::string precomposed = "caf\u00e9";
    const std::string decomposed = "cafe\u0301";
    EXPECT_EQ(ops::deleteDuplicateLines({"a", "b", "a", "A", "b"}), (Lines{"a", "b", "A"}));
    EXPECT_EQ(ops::deleteDuplicateLines({precomposed, decomposed, "a\r", "a"}),
              (Lines{precomposed, "a\r", "a"}));
    EXPECT_EQ(ops::keepDuplicateLines({"a", "b", "a", "c"}), (Lines{"a", "a"}));
    EXPECT_EQ(ops::keepDuplicateLines({decomposed, "x", precomposed}),
              (Lines{decomposed, precomposed}));
    EXPECT_EQ(ops::keepDuplicateLines({"a", "b"}), Lines{});
}

TEST(LineTransforms, RemoveEmptyLines) {
    EXPECT_EQ(ops::removeEmptyLines({"", "\t", "\u00a0\u00a0", "\f\v\r", ".", " x "}),
              (Lines{".", " x "}));
}

TEST(LineTransforms, ShuffleIsAPermutationDrivenByTheDraw) {
    // A draw that always picks the last position rotates the lines.
    auto last = [](uint64_t bound) { return bound - 1; };
    EXPECT_EQ(ops::shuffleLines({"a", "b", "c"}, last), (Lines{"c", "a", "b"}));
    auto first = [](uint64_t) { return uint64_t{0}; };
    EXPECT_EQ(ops::shuffleLines({"a", "b", "c"}, first), (Lines{"a", "b", "c"}));
    EXPECT_EQ(ops::shuffleLines({"x"}, last), Lines{"x"});
    for (int i = 0; i < 100; ++i) EXPECT_LT(ops::secureRandomBelow(3), 3u);
}

TEST(LineTransforms, SplitAtDelimiter) {
    EXPECT_EQ(ops::splitLines({"a,,b,"}, ","), (Lines{"a", "", "b", ""}));
    EXPECT_EQ(ops::splitLines({"x, y", "x,y"}, ", "), (Lines{"x", "y", "x,y"}));
    EXPECT_EQ(ops::splitLines({",", ""}, ","), (Lines{"", "", ""}));
    EXPECT_EQ(ops::splitLines({"a,b"}, ""), (Lines{"a,b"}));
}

TEST(LineTransforms, NumberLines) {
    struct Case {
        const char* name;
        int64_t start;
        size_t count;
        std::string separator;
        std::vector<std::string> prefixes;
    };
    const Case cases[] = {
        {"twelve from 1",
         1,
         12,
         ". ",
         {" 1. ", " 2. ", " 3. ", " 4. ", " 5. ", " 6. ", " 7. ", " 8. ", " 9. ", "10. ", "11. ",
          "12. "}},
        {"width of the last", 98, 3, "", {" 98", " 99", "100"}},
        {"negative start", -2, 4, "", {"-2", "-1", " 0", " 1"}},
        {"negative widest", -10, 2, ":", {"-10:", " -9:"}},
    };
    for (const auto& c : cases) {
        Lines input(c.count, "t");
        auto out = ops::numberLines(input, c.start, c.separator);
        ASSERT_TRUE(out) << c.name;
        ASSERT_EQ(out->size(), c.count) << c.name;
        for (size_t i = 0; i < c.count; ++i) EXPECT_EQ((*out)[i], c.prefixes[i] + "t") << c.name;
    }
    // The last number past the 64-bit range is refused.
    EXPECT_FALSE(ops::numberLines({"a", "b"}, std::numeric_limits<int64_t>::max(), ""));
    EXPECT_TRUE(ops::numberLines({"a"}, std::numeric_limits<int64_t>::max(), ""));
}

TEST(LineTransforms, WholeNumberField) {
    struct Case {
        std::string text;
        std::optional<int64_t> value;
    };
    const Case cases[] = {
        {"  7 ", 7},
        {"\t+12", 12},
        {"-3", -3},
        {"7.0", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"", std::nullopt},
        {"+-5", std::nullopt},
        {"-", std::nullopt},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"\u00a05\u00a0", 5},
    };
    for (const auto& c : cases) EXPECT_EQ(ops::parseWholeNumber(c.text), c.value) << c.text;
}

TEST(LineTransforms, JoinLines) {
    EXPECT_EQ(ops::joinLines({"  a ", "\t", "\u00a0b\tc\u3000", ""}), (Lines{"a b\tc"}));
    EXPECT_EQ(ops::joinLines({" ", ""}), (Lines{""}));
    // Through the frame's block step the final break stays.
    EXPECT_EQ(ops::transformBlocks("x\r\n y\r\n", "\r\n",
                                   [](Lines l) { return ops::joinLines(std::move(l)); }),
              "x y\r\n");
}

TEST(LineTransforms, PrefixAndSuffix) {
    EXPECT_EQ(ops::addPrefixSuffix({"a", ""}, "- ", ""), (Lines{"- a", "- "}));
    EXPECT_EQ(ops::addPrefixSuffix({"a"}, "<", ">"), (Lines{"<a>"}));
}

}  // namespace
}  // namespace tavrin::textcommands
