#pragma once
// Exact decimal numbers: a sign, a coefficient of at most 38 decimal digits
// and a power-of-ten exponent from -128 to 127. There is no NaN and no
// infinity; every operation returns its result together with a calculation
// outcome, and only an outcome of `none` means the result is exact.
//
// Values are kept in one canonical form (no trailing zeros in the
// coefficient while the exponent allows it, zero is +0 with exponent 0), so
// equal values have equal fields and `==` compares by value: 1 equals 1.0.
//
// Arithmetic rounds half away from zero at the 38th significant digit and
// works on 256-bit intermediates, so a result is always the exact result
// correctly rounded. Texts are read and written in the C locale.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::platform {

// 128-bit integers of g++ (__extension__ keeps -Wpedantic quiet).
__extension__ typedef unsigned __int128 UInt128;
__extension__ typedef __int128 Int128;

class Decimal {
public:
    using Coefficient = UInt128;

    static constexpr int kMaxDigits = 38;
    static constexpr int kMinExponent = -128;
    static constexpr int kMaxExponent = 127;

    enum class CalculationError {
        none,
        // The exact result needed more than 38 digits and was rounded half
        // away from zero.
        lossOfPrecision,
        // Non-zero digits below 10^-128 were dropped (the value may have
        // become zero).
        underflow,
        // The result's magnitude exceeds 10^38 x 10^127; the value is zero.
        overflow,
        // Division by zero; the value is zero.
        divideByZero,
    };

    struct Result;

    // Zero.
    constexpr Decimal() = default;
    Decimal(int64_t value);  // NOLINT(google-explicit-constructor): every int64 is exact

    // (-1)^negative x coefficient x 10^exponent, rounded to 38 digits like
    // an arithmetic result.
    static Result make(bool negative, Coefficient coefficient, int exponent);

    // Reads [+-]digits[.digits][(e|E)[+-]digits] (at least one mantissa
    // digit, nothing else, C locale). Never rounds: a text whose value does
    // not fit exactly (more than 38 significant digits, exponent out of
    // range) is not a number.
    static std::optional<Decimal> parse(std::string_view text);

    // Plain text: optional "-", the integer digits, and "." with the
    // fraction digits only when the fraction is not zero; never an exponent.
    std::string toString() const;
    void appendTo(std::string& out) const;

    bool isZero() const { return coefficient_ == 0; }
    bool isNegative() const { return negative_; }
    bool isInteger() const { return exponent_ >= 0 || coefficient_ == 0; }
    Coefficient coefficient() const { return coefficient_; }
    int exponent() const { return exponent_; }
    // The value as a 64-bit integer when it is an integer that fits.
    std::optional<int64_t> toInt64() const;

    Decimal negated() const;
    Decimal magnitude() const;

    static Result add(const Decimal& a, const Decimal& b);
    static Result subtract(const Decimal& a, const Decimal& b);
    static Result multiply(const Decimal& a, const Decimal& b);
    static Result divide(const Decimal& a, const Decimal& b);
    // Rounds to `places` fraction digits (negative: to tens, hundreds, …),
    // half away from zero. The outcome is none, or overflow when the rounded
    // value leaves the range.
    Result rounded(int places) const;

    friend bool operator==(const Decimal& a, const Decimal& b) = default;
    friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);

private:
    // Decimal.cpp's builder of results from wide intermediates (types of
    // that file alone) makes values through the unchecked constructor.
    friend struct DecimalAccess;
    constexpr Decimal(bool negative, Coefficient coefficient, int exponent)
        : negative_(negative), exponent_(exponent), coefficient_(coefficient) {}

    bool negative_ = false;
    int exponent_ = 0;
    Coefficient coefficient_ = 0;
};

struct Decimal::Result {
    Decimal value;
    CalculationError error = CalculationError::none;
    bool ok() const { return error == CalculationError::none; }
};

std::string_view toRaw(Decimal::CalculationError error);

}  // namespace tavrin::platform
