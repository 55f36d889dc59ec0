// Text sorts compare whole keys: entries hold only a prefix of each key, and
// rows whose prefixes tie are put in order by the rest of their keys, in
// memory, in spilled runs and whatever the keys' length.

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "csv/CSVAnalysis.h"
#include "csv/CSVTestTable.h"
#include "csv/SortKeys.h"

using namespace tavrin::csv;
using namespace tavrin::csv::CSVAnalysis;
using tavrin::csv::test::Table;
using namespace std::string_literals;

namespace {

std::string table(const std::vector<std::string>& values) {
    std::string doc = "value,n\n";
    for (size_t i = 0; i < values.size(); ++i)
        doc += CSVField::quotedText(values[i], ',', false) + "," + std::to_string(i % 7) + "\n";
    return doc;
}

// The order by whole keys: the key text of the type, then the record number.
std::vector<int64_t> expectedOrder(const std::vector<std::string>& values, CSVColumnSortType type,
                                   bool ascending) {
    std::vector<std::string> keys;
    for (const auto& v : values) {
        const std::string text = repairUTF8(asBytes(v));
        keys.push_back(type == CSVColumnSortType::text      ? lowercased(text)
                       : type == CSVColumnSortType::natural ? naturalKey(text)
                                                            : text);
    }
    std::vector<int64_t> order(values.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
        return ascending ? keys[static_cast<size_t>(a)] < keys[static_cast<size_t>(b)]
                         : keys[static_cast<size_t>(b)] < keys[static_cast<size_t>(a)];
    });
    for (auto& r : order) ++r;  // record numbers after the header
    return order;
}

std::vector<int64_t> sorted(const Table& t, CSVColumnSortType type, bool ascending,
                            int64_t budget) {
    auto outcome = sort(*t.index, t.source, {{0, type, ascending}}, true, budget);
    EXPECT_TRUE(outcome.failure.empty()) << outcome.failure;
    return outcome.order;
}

const CSVColumnSortType kTextKinds[] = {CSVColumnSortType::text, CSVColumnSortType::textBinary,
                                        CSVColumnSortType::natural};

// Values whose keys share long first parts in several ways: families with a
// common part of 40 to 300 bytes, repeats of long values, case and digit
// differences past the first 64 bytes, NUL bytes, Greek capital sigmas.
std::vector<std::string> longValues(std::mt19937& rng, size_t count, const std::string& lead) {
    const std::vector<std::string> stems = {
        std::string(64, 'x'),
        std::string(120, 'p') + "/Path/",
        "https://example.org/" + std::string(70, 'a') + "/ΣΟΦΙΑ/",
        std::string(300, 'Q'),
        "file" + std::string(90, '0'),
        std::string(40, 'z'),
    };
    const std::vector<std::string> tails = {"a",   "B",  "b",      "10", "9",    "009",
                                            "",    "Σ",  "σ",      "ς.", "\xFF", "x y",
                                            "a10", "a9", "\x00z"s, "AB", "ab",   "aB"};
    // Most rows share the 300-byte stem: a tied group larger than a run.
    std::discrete_distribution<size_t> stem({1, 1, 1, 8, 1, 1});
    std::uniform_int_distribution<size_t> tail(0, tails.size() - 1), repeat(0, 9);
    std::vector<std::string> values;
    while (values.size() < count) {
        if (!values.empty() && repeat(rng) == 0) {
            values.push_back(values[values.size() / 2]);  // an exact repeat
            continue;
        }
        std::string v = lead + stems[stem(rng)] + tails[tail(rng)];
        if (repeat(rng) < 3) v += tails[tail(rng)] + tails[tail(rng)];
        values.push_back(v);
    }
    return values;
}

}  // namespace

TEST(CSVLongKeys, PrefixTiesFallBackToTheWholeKey) {
    // Rows whose keys agree on their first 64 bytes and differ after them.
    const std::string x(64, 'x');
    struct Case {
        std::string name;
        std::vector<std::string> values;
        CSVColumnSortType type;
        bool ascending;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"text",
         {"v", x + " b", x + " a"},
         CSVColumnSortType::text,
         true,
         {"v", x + " a", x + " b"}},
        {"text desc",
         {"v", x + " a", x + " b"},
         CSVColumnSortType::text,
         false,
         {x + " b", x + " a", "v"}},
        {"text folds case after the prefix",
         {x + "B", x + "a", x + "c"},
         CSVColumnSortType::text,
         true,
         {x + "a", x + "B", x + "c"}},
        {"bytes",
         {x + "b", x + "B", x + "a"},
         CSVColumnSortType::textBinary,
         true,
         {x + "B", x + "a", x + "b"}},
        {"natural",
         {x + "file10", x + "file9", x + "file010"},
         CSVColumnSortType::natural,
         true,
         {x + "file9", x + "file10", x + "file010"}},
        {"a key that is the prefix of a longer one",
         {x + "ab", x, x + "a"},
         CSVColumnSortType::text,
         true,
         {x, x + "a", x + "ab"}},
        {"the same, descending",
         {x + "ab", x, x + "a"},
         CSVColumnSortType::text,
         false,
         {x + "ab", x + "a", x}},
        {"equal long keys keep record order",
         {x + "q", x + "p", x + "q"},
         CSVColumnSortType::text,
         false,
         {x + "q", x + "q", x + "p"}},
        {"a NUL byte sorts after the key's end",
         {x + "a" + std::string(1, '\0') + "b", x + "a"},
         CSVColumnSortType::textBinary,
         true,
         {x + "a", x + "a" + std::string(1, '\0') + "b"}},
    };
    for (const auto& c : cases) {
        Table t(table(c.values));
        for (int64_t budget : {kSortCommandBudget, int64_t{1}}) {
            std::vector<std::string> out;
            for (int64_t r : sorted(t, c.type, c.ascending, budget))
                out.push_back(c.values[static_cast<size_t>(r - 1)]);
            EXPECT_EQ(out, c.expected) << c.name << " budget " << budget;
        }
    }
}

TEST(CSVLongKeys, OrdersLikeWholeKeysInMemoryAndInSpilledRuns) {
    // 2,500 rows: a budget of 1 byte gives runs of 1,024 rows, and tied
    // groups large enough for several rounds over tied rows.
    std::mt19937 rng(37);
    for (const std::string lead : {"", "https://downloads.example.com/archive/"}) {
        const auto values = longValues(rng, 2500, lead);
        Table t(table(values));
        for (auto type : kTextKinds) {
            for (bool ascending : {true, false}) {
                const auto expected = expectedOrder(values, type, ascending);
                for (int64_t budget : {kSortCommandBudget, int64_t{1}, int64_t{200000}})
                    EXPECT_EQ(sorted(t, type, ascending, budget), expected)
                        << toRaw(type) << (ascending ? " asc" : " desc") << " budget " << budget
                        << " lead '" << lead << "'";
            }
        }
    }
}

TEST(CSVLongKeys, RowsOutsideACommonFirstPartKeepTheirPlace) {
    // Most keys share a long first part; entries then hold the bytes after
    // it. A few rows that the sort's sample of 1,024 rows passes over sort
    // before or after that part, or share only some of it.
    const int64_t n = 3000;
    std::vector<bool> sampled(static_cast<size_t>(n), false);
    for (int64_t j = 0; j < 1024; ++j) sampled[static_cast<size_t>(j * n / 1024)] = true;
    const std::string lead = "https://downloads.example.com/archive/releases/";
    const std::vector<std::string> strays = {"https://downloads.example.com/",
                                             "https://downloads.example.com/archive/",
                                             "https://downloads.example.com/zzz",
                                             "http://",
                                             "https://downloads.example.com/archive",
                                             "https://downloads.example.com/archive/releases",
                                             "~",
                                             ""};
    std::mt19937 rng(8);
    std::uniform_int_distribution<int> letter('a', 'z');
    std::vector<std::string> values;
    size_t stray = 0;
    for (int64_t i = 0; i < n; ++i) {
        std::string tail(static_cast<size_t>(i % 90), 'k');
        for (int k = 0; k < 4; ++k) tail.push_back(static_cast<char>(letter(rng)));
        if (!sampled[static_cast<size_t>(i)] && i % 7 == 1)
            values.push_back(strays[stray++ % strays.size()] + tail);
        else
            values.push_back(lead + tail);
    }
    Table t(table(values));
    for (auto type : kTextKinds)
        for (bool ascending : {true, false})
            for (int64_t budget : {kSortCommandBudget, int64_t{1}})
                EXPECT_EQ(sorted(t, type, ascending, budget),
                          expectedOrder(values, type, ascending))
                    << toRaw(type) << (ascending ? " asc" : " desc") << " budget " << budget;
}

TEST(CSVLongKeys, LaterSpecsDecideOnlyBetweenEqualWholeKeys) {
    const std::string x(70, 'x');
    Table t("k,n\n" + x + "b,1\n" + x + "a,2\n" + x + "a,1\n" + x + "b,0\n" + x + ",9\n");
    for (int64_t budget : {kSortCommandBudget, int64_t{1}}) {
        auto outcome =
            sort(*t.index, t.source,
                 {{0, CSVColumnSortType::text, true}, {1, CSVColumnSortType::numeric, true}}, true,
                 budget);
        EXPECT_EQ(outcome.order, (std::vector<int64_t>{5, 3, 2, 4, 1}));
        EXPECT_EQ(outcome.numericChecked, 5);
        auto desc = sort(
            *t.index, t.source,
            {{0, CSVColumnSortType::textBinary, false}, {1, CSVColumnSortType::numeric, false}},
            true, budget);
        EXPECT_EQ(desc.order, (std::vector<int64_t>{1, 4, 2, 3, 5}));
    }
}

TEST(CSVLongKeys, KeysBuiltInPiecesEqualKeysBuiltAtOnce) {
    // Values of about 200 KiB: lower-casing is cut into pieces, the text is
    // decoded piece by piece; the key must not depend on either.
    std::mt19937 rng(5);
    const std::vector<std::string> words = {"ΣΟΦΟΣ",    "ΟΔΟΣ.",     "Σ",    "abcDEF", "12",
                                            "0007",     "\"\"q\"\"", "\xC3", "\xFF",   "x",
                                            "İstanbul", "ǅ",         " ",    "-",      "ẞ"};
    std::uniform_int_distribution<size_t> word(0, words.size() - 1), gap(0, 30);
    std::string value;
    while (value.size() < 200 * 1024) {
        value += words[word(rng)];
        if (gap(rng) == 0) value += std::string(70000, 'K');  // no place to cut for a while
    }
    const std::string record = "1,\"" + value + "\",\"" + value.substr(0, 5000) + "\"\n";
    const MemoryByteSource source(record);
    for (auto type : kTextKinds) {
        for (bool ascending : {true, false}) {
            const std::vector<CSVSortSpec> specs = {{1, type, ascending}, {2, type, !ascending}};
            std::string held;
            HeldKeyBuilder(specs, ',').build(asBytes(record), held, nullptr);
            StreamedKey streamed(specs, ',', source, 0, static_cast<int64_t>(record.size()));
            std::string pieces;
            while (streamed.read(pieces, 1000) == 1000) {
            }
            EXPECT_FALSE(streamed.readFailed());
            EXPECT_TRUE(held == pieces) << toRaw(type) << (ascending ? " asc" : " desc");
            // Reading from an offset gives the rest of the same key.
            StreamedKey skipped(specs, ',', source, 0, static_cast<int64_t>(record.size()));
            skipped.skip(100000);
            std::string rest;
            skipped.read(rest, 50);
            EXPECT_EQ(rest, held.substr(100000, 50));
        }
    }
}

TEST(CSVLongKeys, KeyTextsAreTheDocumentedKeys) {
    // Short values: the key part is the lower-cased text, the text or the
    // natural key, NUL bytes escaped, then a terminator; inverted descending.
    const std::vector<std::string> values = {"", "Abc", "file010b", "Σ ΟΔΟΣ", "a\0b"s};
    for (const auto& v : values) {
        for (auto type : kTextKinds) {
            std::string plain = type == CSVColumnSortType::text      ? lowercased(v)
                                : type == CSVColumnSortType::natural ? naturalKey(v)
                                                                     : v;
            std::string expected;
            for (char c : plain) {
                expected.push_back(c);
                if (c == '\0') expected.push_back('\xFF');
            }
            expected += std::string(2, '\0');
            std::string asc, desc;
            TextKeyEncoder(type, true).encode(v, asc);
            TextKeyEncoder(type, false).encode(v, desc);
            EXPECT_EQ(asc, expected) << v;
            for (char& c : expected) c = static_cast<char>(~c);
            EXPECT_EQ(desc, expected) << v;
        }
    }
}
