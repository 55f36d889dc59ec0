/*
 * Checks decimal arithmetic with a 38-digit coefficient in two ways: tables of hand-written cases,
 * and random operands compared with a slow digit-by-digit reference. In the random test an operand
 * goes through toBig into a Big, the exact result is worked out there, roundExact turns it into
 * the expected coefficient, exponent, sign and loss flag, and expectMatches compares these with
 * what Decimal returned. The reference takes only the operands' coefficient, exponent and sign
 * from Decimal and does its own arithmetic. A Big has no exponent, so callers keep it beside the
 * number and align operands before adding.
 */
#include "platform/Decimal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

using tavrin::platform::Decimal;
using Error = Decimal::CalculationError;

namespace {

// A text that does not parse is recorded as a failure and replaced by zero, so the test goes on
// and reports its other cases too.
Decimal D(const char* text) {
    auto d = Decimal::parse(text);
    EXPECT_TRUE(d.has_value()) << text;
    return d.value_or(Decimal());
}

// Digits come off the low end first, hence the reversal at the end. Zero is answered up front
// because the loop would leave the text empty.
std::string coefficientText(Decimal::Coefficient c) {
    if (c == 0) return "0";
    std::string s;
    while (c > 0) {
        s.push_back(static_cast<char>('0' + static_cast<int>(c % 10)));
        c /= 10;
    }
    std::reverse(s.begin(), s.end());
    return s;
}

// ---- a tiny unbounded integer: decimal digits, least significant first

struct Big {
    // Applies to the whole magnitude in digits. trim() clears it for zero, so zero has one form
    // only.
    bool negative = false;
    std::vector<int> digits;  // no leading (high) zeros; empty is zero

    // Takes digits alone: a sign or a point would be stored as a wrong digit, so callers set the
    // sign afterwards. "0120" is stored as 0, 2, 1 once the high zero is trimmed.
    static Big fromText(const std::string& text) {
        Big b;
        for (auto it = text.rbegin(); it != text.rend(); ++it) b.digits.push_back(*it - '0');
        b.trim();
        return b;
    }
    // Restores the rule that compareMagnitude relies on: the highest stored digit is not zero. The
    // arithmetic helpers call this before they return.
    void trim() {
        while (!digits.empty() && digits.back() == 0) digits.pop_back();
        if (digits.empty()) negative = false;
    }
    bool isZero() const { return digits.empty(); }
    // Gives the magnitude only; the sign is left out.
    std::string text() const {
        if (digits.empty()) return "0";
        std::string s;
        for (auto it = digits.rbegin(); it != digits.rend(); ++it)
            s.push_back(static_cast<char>('0' + *it));
        return s;
    }
    // The places must not be negative, as the count is cast to size_t.
    Big shifted(int places) const {  // x 10^places
        Big b = *this;
        // Low digits come first, so multiplying by ten means zeros at the front. Zero is left
        // empty, since padding it would give it digits and break the no-high-zeros rule.
        if (!b.isZero()) b.digits.insert(b.digits.begin(), static_cast<size_t>(places), 0);
        return b;
    }
};

// More digits means a larger number only because both operands are trimmed. With equal lengths the
// highest differing digit decides.
int compareMagnitude(const Big& a, const Big& b) {
    if (a.digits.size() != b.digits.size()) return a.digits.size() < b.digits.size() ? -1 : 1;
    for (size_t i = a.digits.size(); i-- > 0;) {
        if (a.digits[i] != b.digits[i]) return a.digits[i] < b.digits[i] ? -1 : 1;
    }
    return 0;
}

// Ignores both signs and returns a non-negative sum.
Big addMagnitudes(const Big& a, const Big& b) {
    Big r;
    int carry = 0;
    // The carry keeps the loop going past the longer operand: 99 + 1 yields 0, 0 and then a third
    // digit 1.
    for (size_t i = 0; i < std::max(a.digits.size(), b.digits.size()) || carry; ++i) {
        int s = carry;
        if (i < a.digits.size()) s += a.digits[i];
        if (i < b.digits.size()) s += b.digits[i];
        r.digits.push_back(s % 10);
        carry = s / 10;
    }
    r.trim();
    return r;
}

// |a| - |b| for |a| >= |b|.
Big subtractMagnitudes(const Big& a, const Big& b) {
    // For 100 - 1 the digits come out as 9, 9, 0, and trim() drops the high zero to leave 99. Were
    // a smaller than b, the last borrow would be lost and the result wrong.
    Big r;
    int borrow = 0;
    for (size_t i = 0; i < a.digits.size(); ++i) {
        int d = a.digits[i] - borrow - (i < b.digits.size() ? b.digits[i] : 0);
        borrow = d < 0 ? 1 : 0;
        r.digits.push_back(d + 10 * borrow);
    }
    r.trim();
    return r;
}

// Signed addition. Equal signs add the magnitudes; different signs take the smaller magnitude from
// the larger, and the result has the larger one's sign: 5 + (-8) is -(8 - 5).
Big add(const Big& a, const Big& b) {
    if (a.negative == b.negative) {
        Big r = addMagnitudes(a, b);
        r.negative = a.negative && !r.isZero();
        return r;
    }
    const int order = compareMagnitude(a, b);
    if (order == 0) return Big{};
    Big r = order > 0 ? subtractMagnitudes(a, b) : subtractMagnitudes(b, a);
    r.negative = order > 0 ? a.negative : b.negative;
    return r;
}

// Schoolbook multiplication: row i adds a's digit times b into the result from place i upwards.
Big multiply(const Big& a, const Big& b) {
    Big r;
    r.digits.assign(a.digits.size() + b.digits.size() + 1, 0);
    for (size_t i = 0; i < a.digits.size(); ++i) {
        int carry = 0;
        // The loop runs on past b's last digit while a carry is left. A step is at most 9 + 9 + 81
        // = 99, so the carry stays a single digit and one extra place per row is enough.
        for (size_t j = 0; j < b.digits.size() || carry; ++j) {
            int cur =
                r.digits[i + j] + carry + (j < b.digits.size() ? a.digits[i] * b.digits[j] : 0);
            r.digits[i + j] = cur % 10;
            carry = cur / 10;
        }
    }
    // Set before trim(), which takes the sign away again when the product is zero.
    r.negative = a.negative != b.negative;
    r.trim();
    return r;
}

// Quotient of magnitudes by long division; `exact` tells whether the
// remainder is zero.
Big divideMagnitudes(const Big& a, const Big& b, bool& exact) {
    // The divisor must not be zero: the subtraction loop below would never end. Signs are ignored,
    // so the caller sets the quotient's sign.
    Big q, rem;
    q.digits.assign(a.digits.size(), 0);
    for (size_t i = a.digits.size(); i-- > 0;) {
        // Brings down the next digit of a: the remainder moves up one place and the digit is
        // added. For 17 / 5 the remainder goes 1, then 17.
        rem = rem.shifted(1);
        rem =
            addMagnitudes(rem, Big::fromText(std::string(1, static_cast<char>('0' + a.digits[i]))));
        int count = 0;
        // The remainder was below b before the digit came down, so it is now below 10 x b and
        // count ends at 9 or less. In 17 / 5 three subtractions leave 2, so the quotient is 3 and
        // not exact.
        while (compareMagnitude(rem, b) >= 0) {
            rem = subtractMagnitudes(rem, b);
            ++count;
        }
        q.digits[i] = count;
    }
    q.trim();
    exact = rem.isZero();
    return q;
}

// Carries over the coefficient and sign but not the exponent, which callers read from the Decimal
// themselves.
Big toBig(const Decimal& d) {
    Big b = Big::fromText(coefficientText(d.coefficient()));
    b.negative = d.isNegative() && !b.isZero();
    return b;
}

// What a correctly rounded 38-digit result of the exact value
// ±digits x 10^exponent (plus a non-zero fraction below the last digit when
// `inexactTail`) must look like: the canonical coefficient text, exponent,
// sign and whether precision was lost.
struct Expected {
    std::string coefficient;
    int exponent = 0;
    bool negative = false;
    bool lost = false;
};

// Rounds on the magnitude, so halves move away from zero for both signs. With inexactTail set,
// value needs more than 38 digits: the tail only marks the loss here and never changes the digits.
Expected roundExact(const Big& value, int exponent, bool inexactTail) {
    Expected e;
    e.negative = value.negative;
    std::string digits = value.text();
    e.lost = inexactTail;
    if (digits.size() > 38) {
        const size_t drop = digits.size() - 38;
        const std::string dropped = digits.substr(38);
        // Dropping zeros alone loses nothing: a 40-digit value that ends in 00 is still exact at
        // 38 digits.
        e.lost = e.lost || dropped.find_first_not_of('0') != std::string::npos;
        // The first dropped digit settles a half-away-from-zero rounding; whatever follows it can
        // only add to a half that already rounds up.
        const bool up = dropped[0] >= '5';
        digits.resize(38);
        // Each dropped digit is a factor of ten that the exponent takes over.
        exponent += static_cast<int>(drop);
        if (up) {
            // Rounding up can produce a 39th digit. From 39 nines with exponent 0, the kept 38
            // nines become 1 and 38 zeros at exponent 1; the loop below strips the zeros and ends
            // at 1 with exponent 39.
            Big kept = addMagnitudes(Big::fromText(digits), Big::fromText("1"));
            digits = kept.text();
        }
    }
    // The canonical form has no trailing zeros. The size test keeps the single digit of a zero.
    while (digits.size() > 1 && digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    // Zero has one canonical form, whatever exponent the calculation arrived at.
    if (digits == "0") {
        exponent = 0;
        e.negative = false;
    }
    e.coefficient = digits;
    e.exponent = exponent;
    return e;
}

// Takes the expectation by value because it may have to pad the coefficient.
void expectMatches(const Decimal::Result& r, Expected e, const std::string& what) {
    // Outside the exponent range: a small coefficient can take zeros back
    // from the exponent; anything else overflows or underflows.
    while (e.exponent > Decimal::kMaxExponent && e.coefficient.size() < 38) {
        // A coefficient of 1 at kMaxExponent + 2 becomes 100 at kMaxExponent, the same value.
        // Padding stops at 38 digits, the most a coefficient can hold.
        e.coefficient.push_back('0');
        --e.exponent;
    }
    // Only the error is compared once the value is out of range; the value returned with it is
    // left to the table of exact cases.
    if (e.exponent > Decimal::kMaxExponent) {
        EXPECT_EQ(r.error, Error::overflow) << what;
        return;
    }
    if (e.exponent < Decimal::kMinExponent) {
        EXPECT_EQ(r.error, Error::underflow) << what;
        return;
    }
    EXPECT_EQ(coefficientText(r.value.coefficient()), e.coefficient) << what;
    EXPECT_EQ(r.value.exponent(), e.exponent) << what;
    EXPECT_EQ(r.value.isNegative(), e.negative) << what;
    EXPECT_EQ(r.error, e.lost ? Error::lossOfPrecision : Error::none) << what;
}

// One row of the table: operands as text, the operator, and both parts of the result. The value is
// checked for error rows too.
struct Op {
    std::string a;
    char op;
    std::string b;
    std::string result;  // plain text of the value
    Error error;
};

// An operator other than +, - and * divides, so a mistyped one in the table would not be noticed
// here.
Decimal::Result apply(const Decimal& a, char op, const Decimal& b) {
    switch (op) {
        case '+':
            return Decimal::add(a, b);
        case '-':
            return Decimal::subtract(a, b);
        case '*':
            return Decimal::multiply(a, b);
        default:
            return Decimal::divide(a, b);
    }
}

}  // namespace

// Fixed cases at the edges that random operands seldom hit: ties at the 38th digit, cancellation
// next to a power of ten, and the limits of the exponent.
TEST(Decimal, ExactResults) {
    const std::string nines38(38, '9');
    const std::string tiny = "0." + std::string(127, '0') + "1";  // 10^-128
    // An operand far below the last digit must still count. 1e38 - 1.5 is exactly
    // 99999999999999999999999999999999999998.5, which fits only after rounding up to a final 9,
    // while 1e38 - 2.5 ends in 7.5 and rounds to 8. At the bottom of the range, half of 1e-128
    // rounds back up to 1e-128 yet is still reported as an underflow, whereas 0.4 of it gives 0.
    const Op cases[] = {
        {"1", '+', "2", "3", Error::none},
        {"0.1", '+', "0.2", "0.3", Error::none},
        {"-0.1", '+', "0.1", "0", Error::none},
        // Carries and borrows across all 38 digits.
        {nines38, '+', "1", "100000000000000000000000000000000000000", Error::none},
        {nines38, '+', "0.4", nines38, Error::lossOfPrecision},
        {nines38, '+', "0.5", "100000000000000000000000000000000000000", Error::lossOfPrecision},
        {"1", '-', "0.00000000000000000000000000000000000001",
         "0.99999999999999999999999999999999999999", Error::none},
        {"1", '-', "0.000000000000000000000000000000000000001", "1", Error::lossOfPrecision},
        {"1e39", '+', "1", "1000000000000000000000000000000000000000", Error::lossOfPrecision},
        {"1e39", '-', "1", "1000000000000000000000000000000000000000", Error::lossOfPrecision},
        {"1e38", '-', "1.5", "99999999999999999999999999999999999999", Error::lossOfPrecision},
        {"1e38", '-', "1.4", "99999999999999999999999999999999999999", Error::lossOfPrecision},
        {"1e38", '-', "2.5", "99999999999999999999999999999999999998", Error::lossOfPrecision},
        {"1e60", '-', "1e-60", "1" + std::string(60, '0'), Error::lossOfPrecision},
        {"12345678901234567890", '-', "12345678901234567890.5", "-0.5", Error::none},
        // Rounding at the 38th digit, half away from zero.
        {"12345678901234567890123456789012345678", '*', "10",
         "123456789012345678901234567890123456780", Error::none},
        {"1234567890123456789012345678901234567.5", '*', "9",
         "11111111011111111101111111110111111108", Error::lossOfPrecision},
        {"-1234567890123456789012345678901234567.5", '*', "9",
         "-11111111011111111101111111110111111108", Error::lossOfPrecision},
        {"1234567890123456789012345678901234567.4", '*', "9",
         "11111111011111111101111111110111111107", Error::lossOfPrecision},
        {"12345678901234567890", '*', "98765432109876543210",
         "1219326311370217952237463801111263526900", Error::none},
        {"3", '*', "-0.5", "-1.5", Error::none},
        {"1", '/', "3", "0.33333333333333333333333333333333333333", Error::lossOfPrecision},
        {"2", '/', "3", "0.66666666666666666666666666666666666667", Error::lossOfPrecision},
        {"-2", '/', "3", "-0.66666666666666666666666666666666666667", Error::lossOfPrecision},
        {"1", '/', "8", "0.125", Error::none},
        {"1", '/', "0.25", "4", Error::none},
        {"99999999999999999999999999999999999999", '/', "99999999999999999999999999999999999999",
         "1", Error::none},
        // Error outcomes.
        {"1", '/', "0", "0", Error::divideByZero},
        {"0", '/', "0", "0", Error::divideByZero},
        {"1e127", '*', "1e39", "0", Error::overflow},
        {"99999999999999999999999999999999999999e127", '+', "1e127", "0", Error::overflow},
        {"1e-128", '/', "10", "0", Error::underflow},
        {"1e-128", '*', "0.4", "0", Error::underflow},
        {"1e-128", '*', "0.5", tiny, Error::underflow},
        {"1.5e-127", '/', "1", "0." + std::string(126, '0') + "15", Error::none},
    };
    for (const Op& c : cases) {
        const std::string what = std::string(c.a) + " " + c.op + " " + c.b;
        const auto r = apply(D(c.a.c_str()), c.op, D(c.b.c_str()));
        // Comparing the plain text checks sign, digits and scale at once.
        EXPECT_EQ(r.value.toString(), c.result) << what;
        EXPECT_EQ(r.error, c.error) << what << ": " << toRaw(r.error);
    }
}

// Covers what counts as a number and how it prints. toString() writes plain digits without an
// exponent, so 1e127 comes back as 1 and 127 zeros.
TEST(Decimal, ParseAndPlainText) {
    struct Case {
        std::string text;
        std::optional<std::string> plain;  // none: not a number
    };
    // A zero accepts any of these exponents, as 0e999999 shows. 1e166 is refused because even a
    // coefficient padded to 38 digits would leave an exponent of 129.
    const Case cases[] = {
        {"0", "0"},
        {"-0", "0"},
        {"007", "7"},
        {"+12.50", "12.5"},
        {"-0.050", "-0.05"},
        {"5.", "5"},
        {".5", "0.5"},
        {"1200", "1200"},
        {"1.5e3", "1500"},
        {"1E-2", "0.01"},
        {"0e999999", "0"},
        {"1e127", "1" + std::string(127, '0')},
        {"1e-128", "0." + std::string(127, '0') + "1"},
        {"99999999999999999999999999999999999999", "99999999999999999999999999999999999999"},
        // Trailing zeros move into the exponent, so this 40-digit text is exact.
        {"1234567890123456789012345678901234567800", "1234567890123456789012345678901234567800"},
        {"0.00000000000000000000000000000000000000000000000000012",
         "0.00000000000000000000000000000000000000000000000000012"},
        // Texts whose value does not fit exactly are not numbers.
        {"1234567890123456789012345678901234567891", std::nullopt},
        {"100000000000000000000000000000000000000.5", std::nullopt},
        {"1e166", std::nullopt},
        {"1e-129", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {".", std::nullopt},
        {"-.", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {"1,5", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"--1", std::nullopt},
        {"0x10", std::nullopt},
        {"inf", std::nullopt},
    };
    for (const Case& c : cases) {
        auto d = Decimal::parse(c.text);
        if (!c.plain) {
            EXPECT_FALSE(d.has_value()) << c.text;
            continue;
        }
        // Stops the test on a failed parse, as the lines below dereference the result.
        ASSERT_TRUE(d.has_value()) << c.text;
        EXPECT_EQ(d->toString(), *c.plain) << c.text;
        // The printed text must parse back to an equal value, so printing loses nothing.
        EXPECT_EQ(Decimal::parse(d->toString()), d) << c.text;
    }
}

// Different spellings of one value must compare equal, and the order must follow the value rather
// than the coefficient or the text.
TEST(Decimal, EqualityAndOrderByValue) {
    EXPECT_EQ(D("1"), D("1.0"));
    EXPECT_EQ(D("1.50"), D("1.5"));
    EXPECT_EQ(D("100"), D("1e2"));
    EXPECT_EQ(D("-0"), D("0"));
    EXPECT_EQ(D("0.000"), Decimal());
    EXPECT_EQ(Decimal(1200), D("1.2e3"));
    EXPECT_NE(D("1"), D("-1"));
    EXPECT_LT(D("-2"), D("-1"));
    EXPECT_LT(D("-1"), D("0"));
    EXPECT_LT(D("0"), D("0.0001"));
    EXPECT_LT(D("0.99"), D("1"));
    // The coefficient 9 is the larger one, but the exponent makes 9e10 the smaller value.
    EXPECT_LT(D("9e10"), D("1e11"));
    // The two differ only in a far decimal place that a double could not tell apart.
    EXPECT_GT(D("1.0000000000000000000000000000000000001"), D("1"));
    EXPECT_EQ(D("12.5") <=> D("12.50"), std::strong_ordering::equal);
}

// Conversion to int64 succeeds only for whole values in range; the rest give no value rather than
// a truncated one.
TEST(Decimal, IntegersAndRounding) {
    // The magnitude of INT64_MIN is one more than INT64_MAX, so negating it as an int64 would
    // overflow.
    EXPECT_EQ(Decimal(INT64_MIN).toString(), "-9223372036854775808");
    EXPECT_EQ(Decimal(INT64_MIN).toInt64(), INT64_MIN);
    EXPECT_EQ(Decimal(INT64_MAX).toInt64(), INT64_MAX);
    EXPECT_EQ(D("9223372036854775808").toInt64(), std::nullopt);
    EXPECT_EQ(D("1.5").toInt64(), std::nullopt);
    // A positive exponent has to be multiplied out, not refused.
    EXPECT_EQ(D("1e18").toInt64(), 1'000'000'000'000'000'000);

    struct Case {
        std::string value;
        int places;
        std::string rounded;
    };
    // Negative places round to the left of the point: 1250 at -2 becomes 1300. 1.005 at 2 places
    // is a true half and gives 1.01, where a double would hold slightly less and give 1.00. 5e-128
    // is half of the 127th place and so rounds up to 1e-127.
    const Case cases[] = {
        {"2.5", 0, "3"},
        {"-2.5", 0, "-3"},
        {"2.49", 0, "2"},
        {"2.45", 1, "2.5"},
        {"1.005", 2, "1.01"},
        {"1234", -2, "1200"},
        {"1250", -2, "1300"},
        {"0.4", 0, "0"},
        {"7", 3, "7"},
        {"1e-128", 127, "0"},
        {"5e-128", 127, "0." + std::string(126, '0') + "1"},
    };
    for (const Case& c : cases) {
        const auto r = D(c.value.c_str()).rounded(c.places);
        EXPECT_EQ(r.value.toString(), c.rounded) << c.value << " to " << c.places;
        // Rounding on request is not reported as loss of precision, even where digits were
        // dropped.
        EXPECT_EQ(r.error, Error::none);
    }
}

// The four operations against unbounded integers: every result must be the
// exact value rounded half away from zero at the 38th digit, with loss of
// precision reported exactly when a non-zero digit was dropped.
TEST(Decimal, PropertyAgainstUnboundedIntegers) {
    // The fixed seed repeats the same operands on each run with a given standard library, so a
    // failure can be reproduced.
    std::mt19937_64 rng(20240229);
    // The limits apply to the exponent as written. Parsing moves trailing zeros into it, so
    // a.exponent() may be higher, and the checks below use that one.
    auto randomDecimal = [&](int minExp, int maxExp) {
        const int digits = std::uniform_int_distribution<int>(1, 38)(rng);
        std::string text;
        // Style 0 leaves the digits random, 1 makes them all nines, 2 makes a first digit followed
        // by zeros and a final 1, and 3 turns short texts into a plain 1.
        const int style = std::uniform_int_distribution<int>(0, 3)(rng);
        for (int i = 0; i < digits; ++i) {
            char c = static_cast<char>('0' + std::uniform_int_distribution<int>(0, 9)(rng));
            if (style == 1) c = '9';                                   // carries
            if (style == 2 && i > 0) c = i + 1 == digits ? '1' : '0';  // borrows
            text.push_back(c);
        }
        // The first digit is never zero, so no operand is zero and the division below always has a
        // valid divisor.
        if (text[0] == '0') text[0] = '1';
        if (style == 3 && digits < 4) text = "1";  // powers of ten
        const int exp = std::uniform_int_distribution<int>(minExp, maxExp)(rng);
        const bool negative = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
        const std::string literal = (negative ? "-" : "") + text + "e" + std::to_string(exp);
        return D(literal.c_str());
    };
    for (int round = 0; round < 4000; ++round) {
        const Decimal a = randomDecimal(-60, 60);
        const Decimal b = randomDecimal(-60, 60);
        const std::string what = a.toString() + " ? " + b.toString();
        const Big A = toBig(a), B = toBig(b);

        // Sum and difference: align to the smaller exponent.
        const int low = std::min(a.exponent(), b.exponent());
        // One of the shifts is zero and the other positive. For 1.5 and 20, stored as 15 x 10^-1
        // and 2 x 10^1, low is -1 and the aligned values are 15 and 200; their sum 215 at exponent
        // -1 is 21.5.
        const Big As = A.shifted(a.exponent() - low), Bs = B.shifted(b.exponent() - low);
        Big negB = Bs;
        // Subtraction is checked as the addition of the negated operand; a zero stays without a
        // sign.
        negB.negative = !negB.negative && !negB.isZero();
        expectMatches(Decimal::add(a, b), roundExact(add(As, Bs), low, false), "add " + what);
        expectMatches(Decimal::subtract(a, b), roundExact(add(As, negB), low, false),
                      "sub " + what);

        // Order by value.
        const int order = add(As, negB).isZero() ? 0 : (add(As, negB).negative ? -1 : 1);
        EXPECT_EQ((a <=> b) == std::strong_ordering::less, order < 0) << what;
        EXPECT_EQ(a == b, order == 0) << what;
    }
    // The exponents are narrower here because multiplying adds them and dividing subtracts them,
    // which widens the range of the results.
    for (int round = 0; round < 2000; ++round) {
        const Decimal a = randomDecimal(-40, 40);
        const Decimal b = randomDecimal(-40, 40);
        const std::string what = a.toString() + " ? " + b.toString();
        const Big A = toBig(a), B = toBig(b);
        expectMatches(Decimal::multiply(a, b),
                      roundExact(multiply(A, B), a.exponent() + b.exponent(), false),
                      "mul " + what);

        // a / b = floor(A x 10^k / B) x 10^(ea - eb - k) + a fraction, with
        // k large enough for 40 quotient digits.
        const int k = 40 + static_cast<int>(B.digits.size());
        bool exact = false;
        Big q = divideMagnitudes(A.shifted(k), B, exact);
        q.negative = A.negative != B.negative;
        // A remainder means non-zero digits below the quotient, which counts as loss even when the
        // dropped digits are all zeros.
        expectMatches(Decimal::divide(a, b), roundExact(q, a.exponent() - b.exponent() - k, !exact),
                      "div " + what);
    }
}
