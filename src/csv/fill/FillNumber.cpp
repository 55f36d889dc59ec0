/*
 * Reads numbers out of cell text together with the way they were written, and writes other values
 * back in that same shape. Parsing yields an exact decimal plus a format (plus sign, zero padding,
 * fraction digits, percent, exponent); rendering takes either a decimal or a scaled integer
 * through that format. Formats of several seeds can be merged into one, and mixed text is split
 * into digit and non-digit runs. Decimal division and powers serve the exponent handling in both
 * directions and report failure as an empty optional.
 */
#include "csv/fill/FillNumber.h"

#include <algorithm>
#include <charconv>

#include "csv/CSVAnalysis.h"
#include "csv/fill/FillCharacters.h"

namespace tavrin::csv {

using fillchars::isDigit;

namespace {

// Checked after each exponent digit, so the running value cannot exceed 99999 and never overflows,
// however many digits follow.
constexpr int64_t kMaxExponentValue = 9999;

// Pads with zeros on the left up to the width and never cuts: "7" at width 3 gives "007", "1234"
// stays whole.
void appendPadded(std::string& out, std::string_view digits, int64_t width) {
    if (width > static_cast<int64_t>(digits.size()))
        out.append(static_cast<size_t>(width) - digits.size(), '0');
    out.append(digits);
}

// Square-and-multiply: one squaring per further bit of n, and a multiplication where the bit is
// set. For n = 5 (binary 101) the result takes b, skips b², then takes b⁴. The loop ends once n is
// 1, so no unneeded last square can fail the whole power.
std::optional<Decimal> positivePower(const Decimal& base, uint64_t n) {
    Decimal result(1);
    Decimal b = base;
    if (n & 1) {
        const auto r = Decimal::multiply(result, b);
        if (!r.ok()) return std::nullopt;
        result = r.value;
    }
    while (n >= 2) {
        const auto square = Decimal::multiply(b, b);
        if (!square.ok()) return std::nullopt;
        b = square.value;
        n >>= 1;
        if (n & 1) {
            const auto r = Decimal::multiply(result, b);
            if (!r.ok()) return std::nullopt;
            result = r.value;
        }
    }
    return result;
}

}  // namespace

std::optional<FillParsedNumber> FillParsedNumber::parse(std::string_view text) {
    const std::string_view s = trimWhiteSpace(text);
    // Every character of a number is a single ASCII scalar, so a text with
    // anything else (a non-ASCII digit, a digit with a combining mark) is not.
    if (s.empty() || !fillchars::isASCII(s)) return std::nullopt;
    const size_t n = s.size();
    size_t pos = 0;
    FillParsedNumber parsed;
    FillNumberFormat& format = parsed.format;
    bool negative = false;
    if (s[0] == '+') {
        format.explicitPlus = true;
        ++pos;
    } else if (s[0] == '-') {
        negative = true;
        ++pos;
    }
    const size_t mantissaStart = pos;
    const size_t integerStart = pos;
    while (pos < n && isDigit(s[pos])) ++pos;
    const size_t integerDigits = pos - integerStart;
    size_t fractionDigits = 0;
    if (pos < n && s[pos] == '.') {
        ++pos;
        const size_t fractionStart = pos;
        while (pos < n && isDigit(s[pos])) ++pos;
        fractionDigits = pos - fractionStart;
    }
    if (integerDigits + fractionDigits == 0) return std::nullopt;
    const size_t mantissaEnd = pos;
    // Leading zeros make the width binding: "007" gives 3, while "120" and "0" give 1 and may grow
    // or shrink freely.
    format.minIntegerWidth =
        integerDigits >= 2 && s[integerStart] == '0' ? static_cast<int64_t>(integerDigits) : 1;
    format.minFractionDigits = static_cast<int64_t>(fractionDigits);

    // Exponent: taken only when at least one digit follows the letter (and
    // its sign); otherwise the position stays on the letter.
    std::optional<int64_t> exponent;
    if (pos + 1 < n && (s[pos] == 'e' || s[pos] == 'E')) {
        FillNumberFormat::Scientific scientific;
        scientific.expChar = s[pos];
        size_t p = pos + 1;
        bool negativeExponent = false;
        bool signed_ = true;
        if (s[p] == '+' || s[p] == '-') {
            if (p + 1 < n) {
                scientific.expExplicitPlus = s[p] == '+';
                negativeExponent = s[p] == '-';
                ++p;
            } else {
                // A sign at the very end, as in "5e+", has no digits after it. The position stays
                // on the letter and the end check below rejects the text.
                signed_ = false;
            }
        }
        if (signed_) {
            const size_t digitsStart = p;
            int64_t value = 0;
            while (p < n && isDigit(s[p])) {
                value = value * 10 + (s[p] - '0');
                if (value > kMaxExponentValue) return std::nullopt;
                ++p;
            }
            if (p > digitsStart) {
                // The written width counts leading zeros: "1e05" keeps width 2 and exponent 5.
                scientific.expMinWidth = static_cast<int64_t>(p - digitsStart);
                scientific.anchorExponent = negativeExponent ? -value : value;
                exponent = scientific.anchorExponent;
                format.scientific = scientific;
                pos = p;
            }
        }
    }
    // A percent sign after an exponent is not consumed, so "1e5%" fails the check below. The value
    // is not divided by 100: "15%" parses as 15.
    if (!exponent && pos < n && s[pos] == '%') {
        format.isPercent = true;
        ++pos;
    }
    if (pos != n) return std::nullopt;

    // The mantissa is parsed without its sign, which is applied after the exponent scaling.
    auto value = Decimal::parse(s.substr(mantissaStart, mantissaEnd - mantissaStart));
    if (!value) return std::nullopt;
    if (exponent && *exponent != 0) {
        const auto power = fillDecimalPower(Decimal(10), *exponent);
        if (!power) return std::nullopt;
        const auto product = Decimal::multiply(*value, *power);
        if (!product.ok()) return std::nullopt;
        value = product.value;
    }
    parsed.value = negative ? value->negated() : *value;
    return parsed;
}

// Fraction digits are a minimum, so nothing is rounded away: 7.5 with width 3 and two fraction
// digits gives "007.50", and 1.234 with two keeps all three.
std::string fillFormatDecimal(const Decimal& value, int64_t minIntegerWidth,
                              int64_t minFractionDigits, bool explicitPlus) {
    std::string plain;
    value.appendTo(plain);
    std::string_view digits = plain;
    std::string out;
    out.reserve(plain.size() + 8);
    // The sign comes off before padding so that the zeros land behind it: -7 at width 3 is "-007".
    if (digits.front() == '-') {
        out.push_back('-');
        digits.remove_prefix(1);
    } else if (explicitPlus) {
        out.push_back('+');
    }
    const size_t dot = digits.find('.');
    const std::string_view integer = digits.substr(0, dot);
    const std::string_view fraction =
        dot == std::string_view::npos ? std::string_view() : digits.substr(dot + 1);
    appendPadded(out, integer, minIntegerWidth);
    if (!fraction.empty() || minFractionDigits > 0) {
        out.push_back('.');
        out.append(fraction);
        if (minFractionDigits > static_cast<int64_t>(fraction.size()))
            out.append(static_cast<size_t>(minFractionDigits) - fraction.size(), '0');
    }
    return out;
}

// Scientific output keeps the seed's exponent and lets the mantissa grow: with exponent 3, the
// value 12000 is written "12e3", not "1.2e4". The mantissa takes neither the padding, the minimum
// fraction digits nor the plus sign of the format.
std::optional<std::string> FillNumberFormat::render(const Decimal& value) const {
    if (!scientific) {
        std::string text =
            fillFormatDecimal(value, minIntegerWidth, minFractionDigits, explicitPlus);
        if (isPercent) text.push_back('%');
        return text;
    }
    const auto scale = fillDecimalPower(Decimal(10), scientific->anchorExponent);
    if (!scale) return std::nullopt;
    const auto mantissa = fillDecimalDivide(value, *scale);
    if (!mantissa) return std::nullopt;
    std::string text = fillFormatDecimal(*mantissa, 1, 0, false);
    text.push_back(scientific->expChar);
    const int64_t exponent = scientific->anchorExponent;
    if (exponent < 0) {
        text.push_back('-');
    } else if (scientific->expExplicitPlus) {
        text.push_back('+');
    }
    char buffer[24];
    const uint64_t magnitude =
        exponent < 0 ? 0 - static_cast<uint64_t>(exponent) : static_cast<uint64_t>(exponent);
    char* end = std::to_chars(buffer, buffer + sizeof buffer, magnitude).ptr;
    appendPadded(text, std::string_view(buffer, static_cast<size_t>(end - buffer)),
                 scientific->expMinWidth);
    return text;
}

// Writes scaled / 10^fracDigits using integer arithmetic alone: 12345 with two digits gives
// "123.45". The scientific part of the format is not consulted here, so callers must keep such
// formats on the decimal overload.
void FillNumberFormat::renderTo(std::string& out, int64_t scaled, int64_t fracDigits) const {
    uint64_t magnitude = static_cast<uint64_t>(scaled);
    if (scaled < 0) {
        out.push_back('-');
        // Negating in unsigned arithmetic is defined even for the smallest int64_t, whose
        // magnitude has no signed counterpart.
        magnitude = 0 - magnitude;
    } else if (explicitPlus) {
        out.push_back('+');
    }
    static constexpr uint64_t kPow10[] = {
        1,        10,        100,        1000,        10000,        100000,       1000000,
        10000000, 100000000, 1000000000, 10000000000, 100000000000, 1000000000000};
    // The clamp keeps the index inside the table, which ends at 10^12; a larger digit count would
    // be treated as 12.
    const int64_t k = std::clamp<int64_t>(fracDigits, 0, 12);
    const uint64_t integer = magnitude / kPow10[k];
    char buffer[24];
    char* end = std::to_chars(buffer, buffer + sizeof buffer, integer).ptr;
    appendPadded(out, std::string_view(buffer, static_cast<size_t>(end - buffer)), minIntegerWidth);
    if (k > 0 || minFractionDigits > 0) {
        out.push_back('.');
        if (k > 0) {
            end = std::to_chars(buffer, buffer + sizeof buffer, magnitude % kPow10[k]).ptr;
            // The remainder loses its leading zeros as a number, so it is padded back to k digits:
            // 105 with two digits has remainder 5 and must read "1.05".
            appendPadded(out, std::string_view(buffer, static_cast<size_t>(end - buffer)), k);
        }
        if (minFractionDigits > k) out.append(static_cast<size_t>(minFractionDigits - k), '0');
    }
    if (isPercent) out.push_back('%');
}

std::string FillNumberFormat::render(int64_t scaled, int64_t fracDigits) const {
    std::string out;
    renderTo(out, scaled, fracDigits);
    return out;
}

FillNumberFormat FillNumberFormat::merged(const std::vector<FillNumberFormat>& formats) {
    FillNumberFormat result;
    if (formats.empty()) return result;
    // Starts true so that the plus sign survives just when every format has it; an empty input has
    // already returned the defaults.
    result.explicitPlus = true;
    for (const auto& f : formats) {
        result.minIntegerWidth = std::max(result.minIntegerWidth, f.minIntegerWidth);
        result.minFractionDigits = std::max(result.minFractionDigits, f.minFractionDigits);
        result.explicitPlus = result.explicitPlus && f.explicitPlus;
    }
    // Percent and exponent style are not combined: the first format decides for all.
    result.isPercent = formats.front().isPercent;
    result.scientific = formats.front().scientific;
    return result;
}

std::optional<FillTextNumberTokens> FillTextNumberTokens::parse(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::vector<uint32_t> starts;
    const std::string view = fillchars::characterView(text, &starts);
    FillTextNumberTokens tokens;
    bool anyNumeric = false;
    size_t runStart = 0;
    // Runs one step past the last character so that the final run is closed too, which needs
    // starts to hold an end offset. "Q1-2024" splits into "Q", "1", "-" and "2024".
    for (size_t i = 1; i <= view.size(); ++i) {
        if (i < view.size() && isDigit(view[i]) == isDigit(view[runStart])) continue;
        const bool numeric = isDigit(view[runStart]);
        anyNumeric = anyNumeric || numeric;
        tokens.runs.push_back(
            {std::string(text.substr(starts[runStart], starts[i] - starts[runStart])), numeric});
        runStart = i;
    }
    if (!anyNumeric) return std::nullopt;
    return tokens;
}

// Positions within runs, not ordinals among the digit runs: "Q1-2024" gives 1 and 3.
std::vector<int64_t> FillTextNumberTokens::numericRunIndexes() const {
    std::vector<int64_t> indexes;
    for (size_t i = 0; i < runs.size(); ++i) {
        if (runs[i].isNumeric) indexes.push_back(static_cast<int64_t>(i));
    }
    return indexes;
}

std::optional<Decimal> fillDecimalDivide(const Decimal& dividend, const Decimal& divisor) {
    if (divisor.isZero()) return std::nullopt;
    const auto r = Decimal::divide(dividend, divisor);
    // A rounded quotient is accepted, so 1 / 3 yields a value; any other error gives none.
    if (r.error != Decimal::CalculationError::none &&
        r.error != Decimal::CalculationError::lossOfPrecision)
        return std::nullopt;
    return r.value;
}

// Exponent 0 gives 1 for every base, zero included. A negative exponent is the reciprocal of the
// positive power, 10^-2 being 1 / 100, so a zero base has no result there.
std::optional<Decimal> fillDecimalPower(const Decimal& base, int64_t exponent) {
    if (exponent == 0) return Decimal(1);
    if (exponent > 0) return positivePower(base, static_cast<uint64_t>(exponent));
    if (base.isZero()) return std::nullopt;
    const auto power = positivePower(base, 0 - static_cast<uint64_t>(exponent));
    if (!power) return std::nullopt;
    return fillDecimalDivide(Decimal(1), *power);
}

}  // namespace tavrin::csv
