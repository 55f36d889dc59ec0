/*
 * Checks the functions that turn field text into comparable sort keys, and the text forms of sort
 * specs and types. Text that does not fit a number or date yields no key, while the integer tie
 * key falls back to a fixed middle value. The tests compare the order of keys as well as exact bit
 * patterns and bytes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "csv/CSVAnalysis.h"
#include "text/ParseDouble.h"

using namespace tavrin::csv;
using namespace tavrin::csv::CSVAnalysis;

TEST(ParseDouble, AcceptsOnlyWholeTextNumbers) {
    struct Case {
        std::string text;
        std::optional<double> value;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Overflow gives infinity and hexadecimal is accepted, but surrounding white space, grouping
    // commas and unfinished exponents or prefixes are refused.
    const std::vector<Case> cases = {
        {"12", 12.0},
        {"-1.5e3", -1500.0},
        {"0x1p4", 16.0},
        {"+42", 42.0},
        {".5", 0.5},
        {"5.", 5.0},
        {"-0x10", -16.0},
        {"INF", inf},
        {"-infinity", -inf},
        {"1e999", inf},
        {" 12", std::nullopt},
        {"12 ", std::nullopt},
        {"", std::nullopt},
        {"1,000", std::nullopt},
        {"12abc", std::nullopt},
        {"+", std::nullopt},
        {"+-1", std::nullopt},
        {"0x", std::nullopt},
        {"\t1", std::nullopt},
        {"1e", std::nullopt},
        {"--1", std::nullopt},
        {"0x+1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(tavrin::text::parseDouble(c.text), c.value) << c.text;
    // NaN never equals itself, so it cannot sit in the table above. It parses, yet numericKey
    // refuses it, because it has no place in an order.
    auto nan = tavrin::text::parseDouble("nan");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));
    EXPECT_TRUE(tavrin::text::parseDouble("NaN"));
    EXPECT_FALSE(numericKey("nan"));
}

TEST(SortKeys, NumericKeysOrderByValue) {
    // -0.0 and 0.0 compare equal as doubles, but their keys must differ strictly.
    const std::vector<std::string> ascending = {"-inf", "-1.5", "-0.0", "0.0", "2", "1e300", "inf"};
    for (size_t i = 0; i + 1 < ascending.size(); ++i)
        EXPECT_LT(*numericKey(ascending[i]), *numericKey(ascending[i + 1])) << ascending[i];
}

TEST(SortKeys, IntegerTieKeys) {
    struct Case {
        std::string text;
        uint64_t key;
    };
    // The key is the magnitude, capped at 64 bits, and for negative numbers its bitwise
    // complement, so a larger negative magnitude sorts lower: 42 is 0x2A and -42 ends in D5. The
    // key of -42 lies above that of 42, so keys are meaningful only between values whose doubles
    // are equal. Text that is not a plain integer gets the middle value, even when the stray
    // character comes after the cap is reached.
    const std::vector<Case> cases = {
        {"42", 42},
        {"+42", 42},
        {"-42", 0xFFFFFFFFFFFFFFD5ULL},
        {"-0", 0xFFFFFFFFFFFFFFFFULL},
        {"4.2", 0x8000000000000000ULL},
        {"", 0x8000000000000000ULL},
        {"-", 0x8000000000000000ULL},
        {"1e3", 0x8000000000000000ULL},
        {"1234567890123456789012345", 0xFFFFFFFFFFFFFFFFULL},
        {"-1234567890123456789012345", 0},
        {"18446744073709551615", 0xFFFFFFFFFFFFFFFFULL},
        {"12345678901234567890123x", 0x8000000000000000ULL},
    };
    for (const auto& c : cases) EXPECT_EQ(integerTieKey(c.text), c.key) << c.text;
}

TEST(SortKeys, CurrencyNormalisation) {
    struct Case {
        std::string text, normalised;
    };
    // Parentheses flip the sign, so (-5) becomes 5. Commas are dropped as grouping, which turns 1
    // 234,50 into 123450, and letters stay. The pound literal is split because its hex escape
    // would otherwise take the following 3 as another digit.
    const std::vector<Case> cases = {
        {"$1,234.56", "1234.56"},
        {"(12.00)", "-12.00"},
        {"(-5)", "5"},
        {"\xE2\x82\xAC 9", "9"},
        {"$", ""},
        {"12 EUR", "12EUR"},
        {"1 234,50", "123450"},
        {" -\xC2\xA3"
         "3 ",
         "-3"},
        {"\xC2\xA0$7\t", "7"},  // no-break space and tab are trimmed as white space
    };
    for (const auto& c : cases) EXPECT_EQ(normalizeCurrency(c.text), c.normalised) << c.text;
    EXPECT_FALSE(tavrin::text::parseDouble(normalizeCurrency("12 EUR")));
}

TEST(SortKeys, DateKeys) {
    // Slashes read as month, day, year. With dashes, 99 cannot be a month and is taken as the
    // year, while 05-12-31 reads as May 12, 2031.
    EXPECT_EQ(dateKey("2024-03-05"), dateKey("03/05/2024"));
    EXPECT_EQ(dateKey("99-12-31"), dateKey("1999-12-31"));
    EXPECT_EQ(dateKey("05-12-31"), dateKey("2031-05-12"));
    EXPECT_EQ(dateKey("2024-03-05T10:20"), dateKey("2024-03-05 10:20:00"));
    const uint64_t withMillis = *dateKey("2024-03-05T10:20:30.5Z");
    // Milliseconds fill ten bits from bit 8, seconds six bits from bit 18, and the year sits from
    // bit 44 up, so comparing keys compares years first. The fraction is scaled by its position:
    // .5 is 500, .05 is 50, and .123456 is cut to 123.
    EXPECT_EQ((withMillis >> 8) & 0x3FF, 500u);
    EXPECT_EQ((*dateKey("2024-03-05 00:00:00.05") >> 8) & 0x3FF, 50u);
    EXPECT_EQ((*dateKey("2024-03-05 00:00:00.123456") >> 8) & 0x3FF, 123u);
    EXPECT_EQ((withMillis >> 44), 2024u);
    EXPECT_EQ((withMillis >> 18) & 0x3F, 30u);
    for (std::string bad :
         {"2024-03-05 ", "2024-13-01", "2024/03-05", "31/12/2020", "2024-03-05 25:00",
          "2024-03-05T10", "0999-01-01", "abc", "2024-03-05 10:20:"})
        EXPECT_FALSE(dateKey(bad)) << bad;
    // The day is not checked against the length of its month.
    EXPECT_TRUE(dateKey("2024-02-31"));
    EXPECT_EQ(dateKey("05/12/2020"), dateKey("2020-05-12"));
    EXPECT_LT(*dateKey("01/02/2024"), *dateKey("2024-01-15"));
    EXPECT_LT(*dateKey("2024-01-15"), *dateKey("2024-01-15 00:00:01"));
}

TEST(SortKeys, NaturalKeys) {
    EXPECT_LT(naturalKey("a2"), naturalKey("a10"));
    EXPECT_LT(naturalKey("a10"), naturalKey("b1"));
    EXPECT_LT(naturalKey("file9.txt"), naturalKey("File10.txt"));
    EXPECT_EQ(naturalKey("A2"), naturalKey("a2"));
    EXPECT_EQ(naturalKey("x0"), naturalKey("x000"));
    EXPECT_EQ(naturalKey("007"), naturalKey("7"));
    // A digit run becomes byte 1, its length without leading zeros, then the digits. The length is
    // compared before the digits, so a2 sorts before a10.
    EXPECT_EQ(naturalKey("File10.txt"), std::string("file\x01\x02"
                                                    "10.txt"));
    EXPECT_EQ(naturalKey("\xC3\x84"
                         "1"),
              std::string("\xC3\xA4\x01\x01"
                          "1"));                    // Ä lower-cased
    EXPECT_LT(naturalKey("a1"), naturalKey("aa"));  // a number sorts before a letter
    // The length is written as one character, which takes two bytes in UTF-8 from 128 up, here C3
    // BF.
    const std::string longRun(300, '9');
    const std::string key = naturalKey(longRun);
    EXPECT_EQ(key.substr(0, 3), "\x01\xC3\xBF");  // length capped at 255 (U+00FF)
}

TEST(SortKeys, WhiteSpaceTrimKeepsLineBreaks) {
    // The multi-byte characters are a no-break space and an em space.
    EXPECT_EQ(trimWhiteSpace("\t \xC2\xA0x y\xE2\x80\x83 "), "x y");
    EXPECT_EQ(trimWhiteSpace("\nx\n"), "\nx\n");
    EXPECT_EQ(trimWhiteSpace("   "), "");
}

TEST(SortSpecs, JSONRoundTripAndRefusals) {
    const CSVSortSpec spec{3, CSVColumnSortType::currency, false};
    // The text is compared as a whole, so member order and spacing are part of the format. Reading
    // back refuses an unknown type or a missing member rather than filling in a default.
    EXPECT_EQ(spec.toJSON(), R"({"column":3,"type":"currency","ascending":false})");
    EXPECT_EQ(CSVSortSpec::fromJSON(spec.toJSON()), spec);
    EXPECT_FALSE(CSVSortSpec::fromJSON(R"({"column":3,"type":"money","ascending":true})"));
    EXPECT_FALSE(CSVSortSpec::fromJSON(R"({"column":3,"type":"text"})"));
    EXPECT_FALSE(CSVSortSpec::fromJSON("not json"));
    EXPECT_EQ(title(CSVColumnSortType::natural), "Natural (Finder-style)");
    EXPECT_EQ(sortTypeFromRaw("textBinary"), CSVColumnSortType::textBinary);
    // Raw names are case-sensitive.
    EXPECT_FALSE(sortTypeFromRaw("Text"));
}
