#pragma once
// Reading seed texts as numbers while remembering how they were written
// (sign, leading zeros, fraction digits, percent sign, exponent), writing
// generated numbers back in that shape, and cutting texts into runs of digits
// and other characters. Locale-independent; every function is pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Decimal.h"

namespace tavrin::csv {

using platform::Decimal;

// How a number was written.
struct FillNumberFormat {
    struct Scientific {
        char expChar = 'e';            // "e" or "E" as written
        bool expExplicitPlus = false;  // the exponent was written with "+"
        int64_t expMinWidth = 1;       // exponent digits as written
        int64_t anchorExponent = 0;    // every value is written with this exponent
        bool operator==(const Scientific&) const = default;
    };

    // Digits the integer part is padded to with "0": the seed's integer digit
    // count when it has two or more and begins with "0", else 1.
    int64_t minIntegerWidth = 1;
    // Digits the fraction is padded to: the seed's fraction digit count.
    int64_t minFractionDigits = 0;
    bool explicitPlus = false;
    // The seed ended with "%"; the value is not scaled.
    bool isPercent = false;
    std::optional<Scientific> scientific;

    bool operator==(const FillNumberFormat&) const = default;

    // The value in this format; none when the scientific rescaling fails.
    std::optional<std::string> render(const Decimal& value) const;
    // The text of scaled ÷ 10^fracDigits (fracDigits 0…12), always with
    // fracDigits fraction digits.
    std::string render(int64_t scaled, int64_t fracDigits) const;
    void renderTo(std::string& out, int64_t scaled, int64_t fracDigits) const;

    // The common format of several seeds: the widest widths, a plus sign only
    // when all have it, percent and exponent from the first.
    static FillNumberFormat merged(const std::vector<FillNumberFormat>& formats);
};

struct FillParsedNumber {
    Decimal value;
    FillNumberFormat format;

    bool operator==(const FillParsedNumber&) const = default;

    // A seed trimmed of white space: [+-]digits[.digits][(e|E)[+-]digits | %].
    // Grouping marks, units, non-ASCII digits and exponents above 9999 are
    // refused, and so is a value that does not fit the decimal type exactly.
    static std::optional<FillParsedNumber> parse(std::string_view text);
};

// A text cut into maximal runs of ASCII digits and of other characters.
struct FillTextNumberTokens {
    struct Run {
        std::string text;
        bool isNumeric = false;
        bool operator==(const Run&) const = default;
    };
    std::vector<Run> runs;

    bool operator==(const FillTextNumberTokens&) const = default;

    // None for the empty text and for a text without an ASCII digit.
    static std::optional<FillTextNumberTokens> parse(std::string_view text);
    // Ascending positions of the numeric runs.
    std::vector<int64_t> numericRunIndexes() const;
};

// The plain text of `value` with the integer part left-padded with "0" and
// the fraction right-padded with "0"; nothing is rounded or cut.
std::string fillFormatDecimal(const Decimal& value, int64_t minIntegerWidth,
                              int64_t minFractionDigits, bool explicitPlus);
// Quotient with plain rounding; none for a zero divisor, underflow or overflow
// (a rounded quotient is accepted).
std::optional<Decimal> fillDecimalDivide(const Decimal& dividend, const Decimal& divisor);
// base^exponent by square-and-multiply; none on any calculation error,
// loss of precision included, and for zero to a negative power.
std::optional<Decimal> fillDecimalPower(const Decimal& base, int64_t exponent);

}  // namespace tavrin::csv
