/*
 * Checks how a seed number is read into a value plus the shape it was written in, and how later
 * values are written back in that shape. Parsing yields a decimal and a format, and the format
 * then turns another decimal, or a scaled 64-bit integer, into text. The other tests cover the
 * arithmetic behind series, the splitting of text into digit runs and the merging of several
 * formats into one.
 */
#include "csv/fill/FillNumber.h"

#include <gtest/gtest.h>

#include "csv/fill/FillTestDecimal.h"

namespace tavrin::csv {
namespace {

using filltest::D;

// Width and fraction count the digits as written: `0012.340` has value 12.34, width 4 and fraction
// 3. Signs and outer white space add to neither count, and a missing integer part still gives
// width 1, as in `-.5`. The percent sign does not scale the value, so `50%` stays 50.
TEST(FillNumber, SeedsAreReadWithTheirShape) {
    struct Case {
        const char* seed;
        const char* value;
        int64_t width;
        int64_t fraction;
        bool plus;
        bool percent;
    };
    const Case cases[] = {
        {"007", "7", 3, 0, false, false},
        {"0", "0", 1, 0, false, false},
        {"0.5", "0.5", 1, 1, false, false},
        {"1.50", "1.5", 1, 2, false, false},
        {"+3%", "3", 1, 0, true, true},
        {"-12.5", "-12.5", 1, 1, false, false},
        {"5.", "5", 1, 0, false, false},
        {"-.5", "-0.5", 1, 1, false, false},
        {" 42 ", "42", 1, 0, false, false},
        {"\t0012.340\t", "12.34", 4, 3, false, false},
        {"50%", "50", 1, 0, false, true},
        {"-007%", "-7", 3, 0, false, true},
        {"\u00A042\u2003", "42", 1, 0, false, false},  // no-break and em space trimmed
    };
    for (const Case& c : cases) {
        const auto n = FillParsedNumber::parse(c.seed);
        ASSERT_TRUE(n.has_value()) << c.seed;
        EXPECT_EQ(n->value, D(c.value)) << c.seed;
        EXPECT_EQ(n->format.minIntegerWidth, c.width) << c.seed;
        EXPECT_EQ(n->format.minFractionDigits, c.fraction) << c.seed;
        EXPECT_EQ(n->format.explicitPlus, c.plus) << c.seed;
        EXPECT_EQ(n->format.isPercent, c.percent) << c.seed;
        EXPECT_FALSE(n->format.scientific.has_value()) << c.seed;
    }
}

// The anchor is the signed value of the exponent, while its width counts the digits as written.
// `1.5e0012` therefore has width 4 and anchor 12, and `1e-2` has width 1 and anchor -2.
TEST(FillNumber, ExponentsKeepTheirAnchor) {
    struct Case {
        const char* seed;
        const char* value;
        char expChar;
        bool expPlus;
        int64_t expWidth;
        int64_t anchor;
    };
    const Case cases[] = {
        {"2.5E+03", "2500", 'E', true, 2, 3},     {"1e-2", "0.01", 'e', false, 1, -2},
        {"-4e0", "-4", 'e', false, 1, 0},         {"1.5e0012", "1500000000000", 'e', false, 4, 12},
        {"3e9999", nullptr, 'e', false, 4, 9999},  // reads, but overflows the decimal type
    };
    for (const Case& c : cases) {
        const auto n = FillParsedNumber::parse(c.seed);
        // A null expected value marks a seed that must be refused; the loop moves on before `D`
        // would be handed the null pointer.
        if (!c.value) {
            EXPECT_FALSE(n.has_value()) << c.seed;
            continue;
        }
        ASSERT_TRUE(n.has_value()) << c.seed;
        EXPECT_EQ(n->value, D(c.value)) << c.seed;
        ASSERT_TRUE(n->format.scientific.has_value()) << c.seed;
        const auto& s = *n->format.scientific;
        EXPECT_EQ(s.expChar, c.expChar) << c.seed;
        EXPECT_EQ(s.expExplicitPlus, c.expPlus) << c.seed;
        EXPECT_EQ(s.expMinWidth, c.expWidth) << c.seed;
        EXPECT_EQ(s.anchorExponent, c.anchor) << c.seed;
    }
}

// One character outside the grammar refuses the whole seed instead of yielding the number before
// it, as with `12 kg` or `1e5.5`. White space is trimmed at the ends but not inside, so `5 %`
// fails.
TEST(FillNumber, RefusedForms) {
    const char* refused[] = {
        "",
        " ",
        "+",
        ".",
        "-.",
        "1,000",
        "1,5",
        "1e",
        "1e+",
        "1e2%",
        "1e10000",
        "12 kg",
        "5 %",
        "$5",
        "\uFF14\uFF12",  // full-width digits
        "\u0664\u0662",  // Arabic-Indic digits
        "1\u0301",       // a digit with a combining accent is not a digit
        "--1",
        "1.2.3",
        "0x1F",
        "1_000",
        "e5",
        "1e5.5",
        "inf",
        "12345678901234567890123456789012345678901",  // 41 digits never round
    };
    for (const char* seed : refused)
        EXPECT_FALSE(FillParsedNumber::parse(seed).has_value()) << seed;
}

// Widths are minimums: 1000 in the shape of `007` keeps its four digits. In scientific shapes the
// exponent stays at the seed's anchor and the mantissa takes up the change, so 12000 after
// `2.5E+03` is 12000 / 10^3 = 12, written `12E+03`, and 6 after `5e+0003` becomes `0.006e+0003`.
TEST(FillNumber, ValuesAreWrittenInTheSeedsShape) {
    struct Case {
        const char* seed;
        const char* value;
        const char* text;
    };
    const Case cases[] = {
        {"007", "8", "008"},
        {"007", "1000", "1000"},
        {"007", "-3", "-003"},
        {"1.50", "2", "2.00"},
        {"1.50", "1.755", "1.755"},
        {"+3%", "4", "+4%"},
        {"+3%", "-1", "-1%"},
        {"+3%", "0", "+0%"},
        {"2.5E+03", "3500", "3.5E+03"},
        {"2.5E+03", "12000", "12E+03"},
        {"1e-2", "0.02", "2e-2"},
        {"1e-2", "-0.25", "-25e-2"},
        {"5e+0003", "6000", "6e+0003"},
        {"5e+0003", "6", "0.006e+0003"},
        {"0.5", "0.25", "0.25"},
        {"12", "0.5", "0.5"},
    };
    for (const Case& c : cases) {
        const auto n = FillParsedNumber::parse(c.seed);
        ASSERT_TRUE(n.has_value()) << c.seed;
        EXPECT_EQ(n->format.render(D(c.value)), std::optional<std::string>(c.text))
            << c.seed << " " << c.value;
    }
    // The arguments after the value are the minimum integer width, the minimum fraction digits and
    // the explicit plus, which has no effect on a negative value.
    EXPECT_EQ(fillFormatDecimal(D("-1.5"), 3, 3, true), "-001.500");
    EXPECT_EQ(fillFormatDecimal(D("1.5"), 1, 0, true), "+1.5");
    EXPECT_EQ(fillFormatDecimal(D("1e20"), 1, 0, false), "100000000000000000000");
}

// The integer overload writes `scaled` / 10^`k`: -123 with `k` 2 is -1.23 and, padded to width 3,
// `-001.23`. `INT64_MIN` matters because its magnitude does not fit in an `int64_t`, so plain
// negation would overflow.
TEST(FillNumber, ScaledWriter) {
    struct Case {
        int64_t scaled;
        int64_t k;
        int64_t width;
        int64_t fraction;
        bool plus;
        bool percent;
        const char* text;
    };
    const Case cases[] = {
        {-123, 2, 3, 2, false, false, "-001.23"},
        {5, 2, 1, 2, false, false, "0.05"},
        {0, 2, 1, 2, true, false, "+0.00"},
        {1200, 2, 1, 2, false, false, "12.00"},
        {42, 0, 4, 0, false, true, "0042%"},
        {INT64_MIN, 0, 1, 0, false, false, "-9223372036854775808"},
        {INT64_MAX, 12, 1, 12, false, false, "9223372.036854775807"},
    };
    for (const Case& c : cases) {
        FillNumberFormat f;
        f.minIntegerWidth = c.width;
        f.minFractionDigits = c.fraction;
        f.explicitPlus = c.plus;
        f.isPercent = c.percent;
        EXPECT_EQ(f.render(c.scaled, c.k), c.text);
    }
}

// An empty result stands for division by zero, a value out of range or a power that lost digits.
// Zero to the power 0 is 1, but to the power -1 it is empty. The exponent `INT64_MIN` has no
// positive counterpart in 64 bits, so it cannot simply be negated.
TEST(FillNumber, DivisionAndPower) {
    EXPECT_EQ(fillDecimalPower(D("2"), -2), D("0.25"));
    EXPECT_EQ(fillDecimalPower(D("0"), -1), std::nullopt);
    EXPECT_EQ(fillDecimalPower(D("123.4"), 0), D("1"));
    EXPECT_EQ(fillDecimalPower(D("0"), 0), D("1"));
    EXPECT_EQ(fillDecimalPower(D("10"), 127), D("1e127"));
    EXPECT_EQ(fillDecimalPower(D("10"), 200), std::nullopt);
    EXPECT_EQ(fillDecimalPower(D("-3"), 3), D("-27"));
    EXPECT_EQ(fillDecimalPower(D("1.1"), 5), D("1.61051"));
    EXPECT_EQ(fillDecimalPower(D("1.0000001"), 10), std::nullopt);  // 71 digits: loss of precision
    EXPECT_EQ(fillDecimalPower(D("1"), INT64_MIN), D("1"));
    EXPECT_EQ(fillDecimalDivide(D("1"), D("0")), std::nullopt);
    EXPECT_EQ(fillDecimalDivide(D("1"), D("4")), D("0.25"));
    // A rounded quotient is accepted; underflow is not.
    EXPECT_EQ(fillDecimalDivide(D("1"), D("3")), D("0.33333333333333333333333333333333333333"));
    EXPECT_EQ(fillDecimalDivide(D("1e-128"), D("3")), std::nullopt);
}

// ASCII digits form numeric runs, while a sign, a decimal point or a full-width digit counts as
// text. `v-1.5` thus gives four runs, with 1 and 5 as separate numbers.
TEST(FillNumber, TextTokens) {
    struct Case {
        const char* text;
        std::vector<std::pair<const char*, bool>> runs;
    };
    const Case cases[] = {
        {"Item 7b", {{"Item ", false}, {"7", true}, {"b", false}}},
        {"12", {{"12", true}}},
        {"v-1.5", {{"v-", false}, {"1", true}, {".", false}, {"5", true}}},
        {" x007 ", {{" x", false}, {"007", true}, {" ", false}}},
        {"\u00E9t\u00E9 2024", {{"\u00E9t\u00E9 ", false}, {"2024", true}}},
        // A digit carrying a combining mark belongs to the text around it.
        {"a1\u03012", {{"a1\u0301", false}, {"2", true}}},
        {"\uFF11x9", {{"\uFF11x", false}, {"9", true}}},
    };
    for (const Case& c : cases) {
        const auto tokens = FillTextNumberTokens::parse(c.text);
        ASSERT_TRUE(tokens.has_value()) << c.text;
        // The sizes must agree before the loop indexes both vectors by the expected count.
        ASSERT_EQ(tokens->runs.size(), c.runs.size()) << c.text;
        std::string joined;
        for (size_t i = 0; i < c.runs.size(); ++i) {
            EXPECT_EQ(tokens->runs[i].text, c.runs[i].first) << c.text;
            EXPECT_EQ(tokens->runs[i].isNumeric, c.runs[i].second) << c.text;
            joined += tokens->runs[i].text;
        }
        EXPECT_EQ(joined, c.text);
    }
    // The indexes are positions in `runs` with the text runs counted, not ordinals among the
    // numbers.
    EXPECT_EQ(FillTextNumberTokens::parse("Item 7b")->numericRunIndexes(),
              (std::vector<int64_t>{1}));
    EXPECT_EQ(FillTextNumberTokens::parse("v-1.5")->numericRunIndexes(),
              (std::vector<int64_t>{1, 3}));
    EXPECT_FALSE(FillTextNumberTokens::parse("abc").has_value());
    EXPECT_FALSE(FillTextNumberTokens::parse("").has_value());
    EXPECT_FALSE(FillTextNumberTokens::parse("\uFF14\uFF12").has_value());
}

// Merging takes the largest integer width and fraction count, and keeps the plus if all inputs
// have it. Scientific and percent shapes come from the first format, so `1e2` with `3%` stays
// scientific without a percent sign.
TEST(FillNumber, MergedFormats) {
    auto format = [](const char* seed) { return FillParsedNumber::parse(seed)->format; };
    EXPECT_EQ(FillNumberFormat::merged({}), FillNumberFormat());
    const auto fractions = FillNumberFormat::merged({format("1.5"), format("2.25")});
    EXPECT_EQ(fractions.minFractionDigits, 2);
    EXPECT_FALSE(FillNumberFormat::merged({format("+1"), format("2")}).explicitPlus);
    EXPECT_TRUE(FillNumberFormat::merged({format("+1"), format("+2")}).explicitPlus);
    EXPECT_EQ(FillNumberFormat::merged({format("01"), format("2")}).minIntegerWidth, 2);
    const auto first = FillNumberFormat::merged({format("1e2"), format("3%")});
    EXPECT_TRUE(first.scientific.has_value());
    EXPECT_FALSE(first.isPercent);
}

}  // namespace
}  // namespace tavrin::csv
