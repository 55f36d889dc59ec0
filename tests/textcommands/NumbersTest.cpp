/*
 * Pins down which parts of a text count as numbers when they are adjusted, padded, converted to
 * another base or summed. Whatever does not qualify has to come back unchanged.
 */
#include <gtest/gtest.h>

#include <string>

#include "textcommands/TextOperations.h"

namespace tavrin::textcommands {
namespace {

namespace ops = TextOperations;
using Op = ops::ArithmeticOperation;

TEST(Numbers, Adjust) {
    struct Case {
        std::string input;
        Op op;
        double operand;
        std::string expected;
    };
    // Zero padding and decimals survive: "0099" plus 1 is "0100". A hyphen after a letter is no
    // sign, so "a-3" becomes "a-4" but "-4" becomes "-3". The comma splits "1,234" into two
    // numbers, and dividing by zero changes nothing.
    const Case cases[] = {
        {"007 and 0099", Op::add, 1, "008 and 0100"},
        {"1.50", Op::multiply, 3, "4.50"},
        {"7", Op::divide, 2, "3.50"},
        {"5", Op::divide, 0, "5"},
        {"id2 a-3 -4", Op::add, 1, "id3 a-4 -3"},
        {"1,234", Op::add, 1, "2,235"},
        {"x.5 3.", Op::subtract, 1, "x.4 2."},
        {"-1", Op::add, 1, "0"},
        {"e\u0301 1\u0301", Op::add, 1, "e\u0301 1\u0301"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ops::adjustNumbers(c.input, c.op, c.operand), c.expected) << c.input;
}

TEST(Numbers, PadConvertAndSum) {
    EXPECT_EQ(ops::padNumbers("7 -7 1234 1.5", 3), "007 -007 1234 1.5");
    EXPECT_EQ(ops::convertNumberBase("255 -5 1.5 x9 12ab", 10, 16), "ff -5 1.5 x9 12ab");
    EXPECT_EQ(ops::convertNumberBase("-5", 10, 2), "-101");
    EXPECT_EQ(ops::convertNumberBase("0xFF 0x 1g ab", 16, 10), "255 0x 1g 171");
    EXPECT_EQ(ops::convertNumberBase("0", 10, 2), "0");
    // This is 2^64, one more than 64 unsigned bits can hold, so it is left as it stands.
    EXPECT_EQ(ops::convertNumberBase("18446744073709551616", 10, 16), "18446744073709551616");
    EXPECT_EQ(ops::convertNumberBase("17", 3, 10), "17");
    EXPECT_EQ(ops::convertNumberBase("79", 8, 10), "79");

    EXPECT_EQ(ops::sumReport(ops::sumNumbers("no digits")), "No numbers found");
    EXPECT_EQ(ops::sumReport(ops::sumNumbers("a 1 b 2")), "Sum 3 · 2 numbers · average 1.5");
    EXPECT_EQ(ops::sumReport(ops::sumNumbers("12.25 0.5")),
              "Sum 12.75 · 2 numbers · average 6.375");
    // The sum shows the double's full digits, while the average is rounded.
    EXPECT_EQ(ops::sumReport(ops::sumNumbers("0.1 0.2")),
              "Sum 0.30000000000000004 · 2 numbers · average 0.15");
    EXPECT_EQ(ops::sumReport(ops::sumNumbers("4")), "Sum 4 · 1 numbers · average 4");
}

}  // namespace
}  // namespace tavrin::textcommands
