/*
 * Decimal arithmetic on a sign, a coefficient below 10^38 and a power-of-ten exponent. Add,
 * multiply and divide build an intermediate in 256 bits; DecimalAccess::round cuts it to 38 digits
 * and passes it to finish, which moves trailing zeros into the exponent and picks the error code.
 * This gives values one canonical form, with zero not negative, and toInt64, division by a power
 * of ten and the comparison rely on it. Digits lost below an intermediate travel as a sticky flag,
 * so that the result is still reported as inexact. Text is read and written without rounding.
 */
#include "platform/Decimal.h"

#include <array>
#include <charconv>
#include <cstring>

namespace tavrin::platform {

using u64 = uint64_t;
using u128 = UInt128;

namespace {

// ---- powers of ten in 128 bits (10^0 … 10^38)

constexpr std::array<u128, 39> makePow10() {
    // 10^38 is the largest power of ten below 2^128 (about 3.4 x 10^38), hence 39 entries; one
    // more multiplication would wrap.
    std::array<u128, 39> p{};
    p[0] = 1;
    for (size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
    return p;
}
constexpr std::array<u128, 39> kPow10 = makePow10();
constexpr u128 kCoefficientLimit = kPow10[38];  // coefficients stay below this

int digitCount(u128 v) {
    // Zero counts as one digit. The bound on n ends the search with the table, so values from
    // 10^38 up give 39.
    int n = 1;
    while (n < 39 && v >= kPow10[n]) ++n;
    return n;
}

// ---- 256-bit unsigned integers, four 64-bit words, least significant first

struct U256 {
    std::array<u64, 4> w{};

    static U256 from(u128 v) {
        U256 r;
        r.w[0] = static_cast<u64>(v);
        r.w[1] = static_cast<u64>(v >> 64);
        return r;
    }
    bool isZero() const { return (w[0] | w[1] | w[2] | w[3]) == 0; }
    bool fits128() const { return (w[2] | w[3]) == 0; }
    u128 low128() const { return (static_cast<u128>(w[1]) << 64) | w[0]; }
};

int wideCompare(const U256& a, const U256& b) {
    for (int i = 3; i >= 0; --i) {
        if (a.w[i] != b.w[i]) return a.w[i] < b.w[i] ? -1 : 1;
    }
    return 0;
}

// a + b; the callers keep sums below 2^256.
U256 wideAdd(const U256& a, const U256& b) {
    U256 r;
    u128 carry = 0;
    for (int i = 0; i < 4; ++i) {
        const u128 s = static_cast<u128>(a.w[i]) + b.w[i] + carry;
        r.w[i] = static_cast<u64>(s);
        carry = s >> 64;
    }
    return r;
}

// a - b for a >= b.
U256 wideSubtract(const U256& a, const U256& b) {
    U256 r;
    u64 borrow = 0;
    for (int i = 0; i < 4; ++i) {
        const u64 x = a.w[i];
        const u64 d = x - b.w[i] - borrow;
        // Equal words still borrow when the lower word did: 5 - 5 - 1 wraps and must take 1 from
        // the next word.
        borrow = (x < b.w[i] || (x == b.w[i] && borrow)) ? 1 : 0;
        r.w[i] = d;
    }
    return r;
}

// Schoolbook product of 64-bit halves. The two middle products start at bit 64, so their low
// halves go into word 1 and their high halves into word 2. The result is exact for any factors,
// since it stays below 2^256.
U256 wideMultiply(u128 a, u128 b) {
    const u64 a0 = static_cast<u64>(a), a1 = static_cast<u64>(a >> 64);
    const u64 b0 = static_cast<u64>(b), b1 = static_cast<u64>(b >> 64);
    const u128 p00 = static_cast<u128>(a0) * b0;
    const u128 p01 = static_cast<u128>(a0) * b1;
    const u128 p10 = static_cast<u128>(a1) * b0;
    const u128 p11 = static_cast<u128>(a1) * b1;
    U256 r;
    r.w[0] = static_cast<u64>(p00);
    // Three values below 2^64 are added, so the 128-bit sum cannot overflow, and its upper half
    // carries into the next word.
    u128 mid = (p00 >> 64) + static_cast<u64>(p01) + static_cast<u64>(p10);
    r.w[1] = static_cast<u64>(mid);
    u128 high = (mid >> 64) + (p01 >> 64) + (p10 >> 64) + static_cast<u64>(p11);
    r.w[2] = static_cast<u64>(high);
    r.w[3] = static_cast<u64>((high >> 64) + (p11 >> 64));
    return r;
}

// a x m; the callers keep products below 2^256.
U256 wideMultiply(const U256& a, u64 m) {
    U256 r;
    u128 carry = 0;
    for (int i = 0; i < 4; ++i) {
        const u128 p = static_cast<u128>(a.w[i]) * m + carry;
        r.w[i] = static_cast<u64>(p);
        carry = p >> 64;
    }
    return r;
}

// 10^0 … 10^77 (10^77 < 2^256 < 10^78).
constexpr int kMaxPow256 = 77;
const std::array<U256, kMaxPow256 + 1>& pow10Wide() {
    static const std::array<U256, kMaxPow256 + 1> table = [] {
        std::array<U256, kMaxPow256 + 1> t{};
        t[0] = U256::from(1);
        for (int i = 1; i <= kMaxPow256; ++i) t[i] = wideMultiply(t[i - 1], 10);
        return t;
    }();
    return table;
}

int digitCount(const U256& v) {
    if (v.fits128()) {
        const u128 low = v.low128();
        if (low < kCoefficientLimit) return digitCount(low);
    }
    const auto& p = pow10Wide();
    // The value is at least 10^38 here, so counting can start at 38; the result lies between 39
    // and 78.
    int n = 38;
    while (n <= kMaxPow256 && wideCompare(v, p[n]) >= 0) ++n;
    return n;
}

// Long division of 32-bit digit strings (Knuth's algorithm D, in the form
// of Hacker's Delight's divmnu): u has m digits, v has n digits with a
// non-zero top digit, m >= n >= 1. Writes m - n + 1 quotient digits and n
// remainder digits.
void divideDigits(uint32_t* q, uint32_t* r, const uint32_t* u, const uint32_t* v, int m, int n) {
    constexpr u64 base = u64{1} << 32;
    // The general algorithm below reads the divisor's second digit, vn[n - 2], so a one-digit
    // divisor gets plain short division with k as the running remainder.
    if (n == 1) {
        u64 k = 0;
        for (int j = m - 1; j >= 0; --j) {
            const u64 cur = k * base + u[j];
            q[j] = static_cast<uint32_t>(cur / v[0]);
            k = cur - static_cast<u64>(q[j]) * v[0];
        }
        r[0] = static_cast<uint32_t>(k);
        return;
    }
    // Shifting both numbers until the divisor's top bit is set leaves the quotient unchanged and
    // keeps the estimated digits close to the true ones. The u64 casts matter for s = 0, because a
    // 32-bit value must not be shifted by 32.
    const int s = __builtin_clz(v[n - 1]);
    uint32_t vn[8];
    uint32_t un[9];
    for (int i = n - 1; i > 0; --i)
        vn[i] = (v[i] << s) | static_cast<uint32_t>(static_cast<u64>(v[i - 1]) >> (32 - s));
    vn[0] = v[0] << s;
    // The shift can push bits out of the top digit, so the dividend gets one digit more: 9 for m =
    // 8.
    un[m] = static_cast<uint32_t>(static_cast<u64>(u[m - 1]) >> (32 - s));
    for (int i = m - 1; i > 0; --i)
        un[i] = (u[i] << s) | static_cast<uint32_t>(static_cast<u64>(u[i - 1]) >> (32 - s));
    un[0] = u[0] << s;
    for (int j = m - n; j >= 0; --j) {
        const u64 numerator = (static_cast<u64>(un[j + n]) << 32) | un[j + n - 1];
        // Estimates the quotient digit from the top two digits of what is left and the top divisor
        // digit. The loop checks it against the next digit of both and lowers it until it is at
        // most one too large. Once rhat reaches 2^32 the test could no longer ask for a smaller
        // digit, and shifting rhat would overflow.
        u64 qhat = numerator / vn[n - 1];
        u64 rhat = numerator - qhat * vn[n - 1];
        while (qhat >= base || qhat * vn[n - 2] > ((rhat << 32) | un[j + n - 2])) {
            --qhat;
            rhat += vn[n - 1];
            if (rhat >= base) break;
        }
        int64_t borrow = 0;
        int64_t t = 0;
        // Subtracts qhat times the divisor in place. The borrow joins the high half of the product
        // with what the signed difference lacked: t >> 32 is negative after a wrap, so subtracting
        // it adds to the borrow.
        for (int i = 0; i < n; ++i) {
            const u64 p = qhat * vn[i];
            t = static_cast<int64_t>(un[i + j]) - borrow - static_cast<int64_t>(p & 0xFFFFFFFFu);
            un[i + j] = static_cast<uint32_t>(t);
            borrow = static_cast<int64_t>(p >> 32) - (t >> 32);
        }
        t = static_cast<int64_t>(un[j + n]) - borrow;
        un[j + n] = static_cast<uint32_t>(t);
        q[j] = static_cast<uint32_t>(qhat);
        if (t < 0) {
            // qhat was one too large: add the divisor back.
            --q[j];
            u64 carry = 0;
            for (int i = 0; i < n; ++i) {
                const u64 sum = static_cast<u64>(un[i + j]) + vn[i] + carry;
                un[i + j] = static_cast<uint32_t>(sum);
                carry = sum >> 32;
            }
            // The carry out of this digit is dropped, which cancels the borrow that made t
            // negative.
            un[j + n] = static_cast<uint32_t>(un[j + n] + carry);
        }
    }
    // What is left in un is the remainder, still shifted left by s, so it is shifted back.
    for (int i = 0; i < n - 1; ++i)
        r[i] = (un[i] >> s) | static_cast<uint32_t>(static_cast<u64>(un[i + 1]) << (32 - s));
    r[n - 1] = un[n - 1] >> s;
}

// Quotient and remainder of a / b for b != 0.
void wideDivide(const U256& a, const U256& b, U256& quotient, U256& remainder) {
    if (a.fits128() && b.fits128()) {
        const u128 x = a.low128(), y = b.low128();
        quotient = U256::from(x / y);
        remainder = U256::from(x % y);
        return;
    }
    // divideDigits writes just m - n + 1 quotient digits and n remainder digits; the zeros set
    // here fill the rest when all eight are read back.
    uint32_t u[8], v[8], q[8] = {}, r[8] = {};
    for (int i = 0; i < 4; ++i) {
        u[2 * i] = static_cast<uint32_t>(a.w[i]);
        u[2 * i + 1] = static_cast<uint32_t>(a.w[i] >> 32);
        v[2 * i] = static_cast<uint32_t>(b.w[i]);
        v[2 * i + 1] = static_cast<uint32_t>(b.w[i] >> 32);
    }
    // Leading zero digits are trimmed because divideDigits needs a non-zero top divisor digit and
    // m >= n. A divisor longer than the dividend gives quotient 0 and leaves the dividend as
    // remainder.
    int m = 8, n = 8;
    while (m > 1 && u[m - 1] == 0) --m;
    while (n > 1 && v[n - 1] == 0) --n;
    quotient = U256{};
    remainder = U256{};
    if (m < n) {
        remainder = a;
        return;
    }
    divideDigits(q, r, u, v, m, n);
    for (int i = 0; i < 4; ++i) {
        quotient.w[i] = static_cast<u64>(q[2 * i]) | (static_cast<u64>(q[2 * i + 1]) << 32);
        remainder.w[i] = static_cast<u64>(r[2 * i]) | (static_cast<u64>(r[2 * i + 1]) << 32);
    }
}

// Moves the trailing zeros of q into the exponent (while it stays in range):
// by 10^16, 10^8, … first, since every 128-bit division is costly.
void stripTrailingZeros(u128& q, int& exp) {
    // q must not be zero: zero passes the divisibility tests, and the loops would run until exp
    // reached kMaxExponent.
    static constexpr int kSteps[] = {16, 8, 4, 2, 1};
    // Most coefficients end in another digit: odd ones need no division.
    if ((q & 1) != 0 || exp >= Decimal::kMaxExponent) return;
    if (q <= UINT64_MAX ? static_cast<u64>(q) % 10 != 0 : q % 10 != 0) return;
    // Strips 16 zeros at a time until q fits in 64 bits, where division is cheaper.
    while (q > UINT64_MAX && exp + 16 <= Decimal::kMaxExponent && q % kPow10[16] == 0) {
        q /= kPow10[16];
        exp += 16;
    }
    if (q > UINT64_MAX) {
        for (int k : kSteps) {
            while (exp + k <= Decimal::kMaxExponent && q % kPow10[k] == 0) {
                q /= kPow10[k];
                exp += k;
            }
        }
        return;
    }
    u64 small = static_cast<u64>(q);
    // With 1200, the steps 16, 8 and 4 do not divide, step 2 gives 12 and raises exp by 2, and
    // step 1 no longer divides.
    for (int k : kSteps) {
        const u64 p = static_cast<u64>(kPow10[k]);
        while (exp + k <= Decimal::kMaxExponent && small % p == 0) {
            small /= p;
            exp += k;
        }
    }
    q = small;
}

}  // namespace

// Builds results from wide intermediates; a friend of Decimal.
struct DecimalAccess {
    using CalculationError = Decimal::CalculationError;

    static Decimal::Result zero(CalculationError error = CalculationError::none) {
        return {Decimal(), error};
    }

    // Canonical form of ±q x 10^exp for q < 10^38, with the outcome of the
    // rounding that produced it.
    static Decimal::Result finish(bool negative, u128 q, int exp, bool lost, bool underflowed) {
        if (q == 0)
            return zero(underflowed && lost ? CalculationError::underflow : CalculationError::none);
        stripTrailingZeros(q, exp);
        // An exponent just above the range can be traded for digits: 5 x 10^(kMaxExponent + 2)
        // becomes 500 x 10^kMaxExponent. The bound of 10^37 keeps q below 10^38.
        while (exp > Decimal::kMaxExponent && q < kPow10[37]) {
            q *= 10;
            --exp;
        }
        if (exp > Decimal::kMaxExponent) return zero(CalculationError::overflow);
        // Underflow needs lost digits too: a cut at kMinExponent that removes nothing but zeros is
        // still exact.
        const CalculationError error = !lost         ? CalculationError::none
                                       : underflowed ? CalculationError::underflow
                                                     : CalculationError::lossOfPrecision;
        return {Decimal(negative, q, exp), error};
    }

    // Rounds ±(m + f) x 10^exp to 38 digits, half away from zero, where f
    // is a fraction in [0, 1) that is non-zero exactly when `sticky` is set.
    // A caller that sets `sticky` guarantees that m has more than 38 digits,
    // so the fraction lies below the rounding digit.
    static Decimal::Result round(bool negative, const U256& m, int exp, bool sticky) {
        if (m.isZero()) return zero();
        const int digits = digitCount(m);
        int drop = digits > Decimal::kMaxDigits ? digits - Decimal::kMaxDigits : 0;
        bool underflowed = false;
        if (exp + drop < Decimal::kMinExponent) {
            // The result's exponent may not fall below kMinExponent, so more digits are cut,
            // possibly all of them.
            drop = Decimal::kMinExponent - exp;
            underflowed = true;
        }
        // Nothing to cut means at most 38 digits, so m fits in 128 bits and, by the rule above,
        // sticky is not set.
        if (drop == 0) return finish(negative, m.low128(), exp, false, false);
        u128 q = 0;
        bool lost = sticky;
        bool roundUp = false;
        if (drop > kMaxPow256) {
            lost = true;  // m < 2^256 < half of 10^drop: rounds to zero
        } else {
            const auto& p = pow10Wide();
            U256 quotient, remainder;
            wideDivide(m, p[drop], quotient, remainder);
            // Enough digits were cut to leave at most 38, so the quotient fits in 128 bits.
            q = quotient.low128();
            lost = lost || !remainder.isZero();
            // Half of 10^drop is the whole number 5 x 10^(drop - 1). A smaller remainder is at
            // least 1 short of it, so a sticky fraction below 1 cannot reach half and needs no
            // part in this test.
            roundUp = wideCompare(remainder, wideMultiply(p[drop - 1], 5)) >= 0;
        }
        if (roundUp) {
            ++q;
            // Take 39 nines: drop is 1, the quotient is 38 nines, and the remainder 9 rounds it up
            // to 10^38, one digit too long. It becomes 10^37 with drop 2, the same value.
            if (q == kCoefficientLimit) {
                q = kPow10[37];
                ++drop;
            }
        }
        return finish(negative, q, exp + drop, lost, underflowed);
    }
};

Decimal::Decimal(int64_t value) {
    if (value == 0) return;
    negative_ = value < 0;
    u64 magnitude =
        negative_ ? static_cast<u64>(0) - static_cast<u64>(value) : static_cast<u64>(value);
    // Keeps the canonical form: 1200 is stored as 12 with exponent 2. Zero has to return earlier,
    // as it would loop here forever.
    while (magnitude % 10 == 0) {
        magnitude /= 10;
        ++exponent_;
    }
    coefficient_ = magnitude;
}

Decimal::Result Decimal::make(bool negative, Coefficient coefficient, int exponent) {
    if (coefficient == 0) return DecimalAccess::zero();
    // Exponents far outside the range cannot come back by rounding.
    if (exponent > kMaxExponent + 2 * kMaxDigits)
        return DecimalAccess::zero(CalculationError::overflow);
    // Even a 39-digit coefficient lies far below half of 10^kMinExponent here.
    if (exponent < kMinExponent - 200) return DecimalAccess::zero(CalculationError::underflow);
    return DecimalAccess::round(negative, U256::from(coefficient), exponent, false);
}

std::optional<Decimal> Decimal::parse(std::string_view text) {
    // Accepts an optional sign, digits with an optional point, and an optional exponent; the whole
    // text must match, so spaces are refused. More than 38 significant digits or an exponent out
    // of range give no value, since parsing does not round.
    size_t pos = 0;
    const size_t n = text.size();
    bool negative = false;
    if (pos < n && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    // Significant digits, without leading zeros; trailing zeros are counted
    // apart so that they can move into the exponent.
    char digits[kMaxDigits];
    int significant = 0;
    int pendingZeros = 0;  // zeros seen after the last non-zero digit
    int64_t exponent = 0;  // of the last digit position read
    int64_t digitsRead = 0;
    bool overflowDigits = false;
    // In "100.50" the 1 is stored and two zeros wait until the 5 proves them significant, giving
    // 1005; the last zero stays pending. The exponent ends at -2, plus 1 for the pending zero:
    // 1005 x 10^-1.
    auto readDigit = [&](char c, bool fraction) {
        ++digitsRead;
        if (fraction) --exponent;
        if (c == '0') {
            // Leading zeros are not stored, yet after the point they have lowered the exponent:
            // "0.005" is 5 x 10^-3.
            if (significant > 0) ++pendingZeros;
            return;
        }
        // Waiting zeros count once a non-zero digit follows them, so a 1 with fifty zeros needs a
        // single stored digit. The check also keeps writes inside the digits buffer.
        if (significant + pendingZeros + 1 > kMaxDigits) {
            overflowDigits = true;
            return;
        }
        for (; pendingZeros > 0; --pendingZeros) digits[significant++] = '0';
        digits[significant++] = c;
    };
    while (pos < n && text[pos] >= '0' && text[pos] <= '9') readDigit(text[pos++], false);
    if (pos < n && text[pos] == '.') {
        ++pos;
        while (pos < n && text[pos] >= '0' && text[pos] <= '9') readDigit(text[pos++], true);
    }
    if (digitsRead == 0) return std::nullopt;
    if (pos < n && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        bool negativeExponent = false;
        if (pos < n && (text[pos] == '+' || text[pos] == '-')) {
            negativeExponent = text[pos] == '-';
            ++pos;
        }
        if (pos == n) return std::nullopt;
        int64_t value = 0;
        while (pos < n && text[pos] >= '0' && text[pos] <= '9') {
            // Stops growing at seven digits, at most 9,999,999, so a long exponent is read to its
            // end without integer overflow.
            if (value < 1'000'000) value = value * 10 + (text[pos] - '0');
            ++pos;
        }
        exponent += negativeExponent ? -value : value;
    }
    if (pos != n) return std::nullopt;
    if (overflowDigits) return std::nullopt;
    // Zero returns before the range check, so "0e999999" is valid, and "-0" loses its sign.
    if (significant == 0) return Decimal();
    // The trailing zeros of the integer part and of the fraction shift the
    // exponent; `exponent` counts from the last digit read.
    exponent += pendingZeros;
    u128 coefficient = 0;
    for (int i = 0; i < significant; ++i) coefficient = coefficient * 10 + (digits[i] - '0');
    while (exponent > kMaxExponent && coefficient < kPow10[37]) {
        coefficient *= 10;
        --exponent;
    }
    if (exponent > kMaxExponent || exponent < kMinExponent) return std::nullopt;
    return Decimal(negative, coefficient, static_cast<int>(exponent));
}

namespace {
void appendCoefficient(std::string& out, u128 c) {
    char buffer[40];
    char* end;
    if (c <= UINT64_MAX) {
        end = std::to_chars(buffer, buffer + sizeof buffer, static_cast<u64>(c)).ptr;
    } else {
        // A coefficient too long for 64 bits is split at 10^19; as it is below 10^38, both parts
        // then fit.
        constexpr u64 tenPow19 = 10'000'000'000'000'000'000ULL;
        const u64 high = static_cast<u64>(c / tenPow19);
        const u64 low = static_cast<u64>(c % tenPow19);
        end = std::to_chars(buffer, buffer + sizeof buffer, high).ptr;
        char lowDigits[20];
        char* lowEnd = std::to_chars(lowDigits, lowDigits + sizeof lowDigits, low).ptr;
        const size_t lowLength = static_cast<size_t>(lowEnd - lowDigits);
        // The low part must fill 19 places: 10^20 + 5 splits into 10 and 5 and needs 18 zeros
        // between them.
        std::memset(end, '0', 19 - lowLength);
        std::memcpy(end + (19 - lowLength), lowDigits, lowLength);
        end += 19;
    }
    out.append(buffer, static_cast<size_t>(end - buffer));
}
}  // namespace

void Decimal::appendTo(std::string& out) const {
    if (coefficient_ == 0) {
        out.push_back('0');
        return;
    }
    if (negative_) out.push_back('-');
    // Taken after the sign and any text already in out, so that the positions below refer to this
    // number's digits.
    const size_t begin = out.size();
    appendCoefficient(out, coefficient_);
    if (exponent_ >= 0) {
        out.append(static_cast<size_t>(exponent_), '0');
        return;
    }
    const size_t digits = out.size() - begin;
    const size_t fraction = static_cast<size_t>(-exponent_);
    if (digits > fraction) {
        out.insert(out.size() - fraction, 1, '.');
    } else {
        // The point falls left of the digits: 5 with exponent -3 gets 3 - 1 + 2 = 4 zeros,
        // "00005", and the second of them turns into the point, "0.005".
        out.insert(begin, fraction - digits + 2, '0');
        out[begin + 1] = '.';
    }
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
}

std::string Decimal::toString() const {
    std::string out;
    appendTo(out);
    return out;
}

std::optional<int64_t> Decimal::toInt64() const {
    if (coefficient_ == 0) return 0;
    // Trailing zeros live in the exponent, so a negative one means a real fraction. Above 18 the
    // value is at least 10^19, beyond int64_t.
    if (exponent_ < 0 || exponent_ > 18) return std::nullopt;
    if (coefficient_ > UINT64_MAX) return std::nullopt;
    // A value below 2^64 times at most 10^18 stays under 2^124, so the product cannot wrap.
    u128 magnitude = coefficient_ * static_cast<u128>(kPow10[static_cast<size_t>(exponent_)]);
    // The negative side reaches one further, to 2^63, so the smallest int64_t converts too.
    const u128 limit =
        negative_ ? (static_cast<u128>(INT64_MAX) + 1) : static_cast<u128>(INT64_MAX);
    if (magnitude > limit) return std::nullopt;
    const u64 m = static_cast<u64>(magnitude);
    return negative_ ? static_cast<int64_t>(0 - m) : static_cast<int64_t>(m);
}

Decimal Decimal::negated() const {
    // Zero keeps its positive sign, which the comparison counts on.
    if (coefficient_ == 0) return *this;
    return Decimal(!negative_, coefficient_, exponent_);
}

Decimal Decimal::magnitude() const {
    return Decimal(false, coefficient_, exponent_);
}

Decimal::Result Decimal::add(const Decimal& a, const Decimal& b) {
    if (b.coefficient_ == 0) return {a, CalculationError::none};
    if (a.coefficient_ == 0) return {b, CalculationError::none};
    // x has the larger exponent.
    const Decimal& x = a.exponent_ >= b.exponent_ ? a : b;
    const Decimal& y = a.exponent_ >= b.exponent_ ? b : a;
    const int shift = x.exponent_ - y.exponent_;
    const bool sameSign = x.negative_ == y.negative_;
    if (shift <= Decimal::kMaxDigits) {
        // Exact: x's coefficient scaled stays below 10^76.
        const U256 xs = wideMultiply(x.coefficient_, kPow10[static_cast<size_t>(shift)]);
        const U256 ys = U256::from(y.coefficient_);
        if (sameSign) return DecimalAccess::round(x.negative_, wideAdd(xs, ys), y.exponent_, false);
        // With opposite signs the smaller magnitude is taken from the larger, as wideSubtract
        // requires, and the larger one gives the sign: 5 + (-7) is -(7 - 5).
        const int order = wideCompare(xs, ys);
        if (order == 0) return DecimalAccess::zero();
        return order > 0
                   ? DecimalAccess::round(x.negative_, wideSubtract(xs, ys), y.exponent_, false)
                   : DecimalAccess::round(y.negative_, wideSubtract(ys, xs), y.exponent_, false);
    }
    // y lies entirely below x's 39th digit: scale x by 10^39 and y down by
    // the rest, keeping what falls off y as a sticky fraction.
    const U256 xs = wideMultiply(wideMultiply(x.coefficient_, kPow10[38]), 10);
    // With x = 1 and y = 3 x 10^-40 the shift is 40 and down is 1: x becomes 10^39, y is cut from
    // 3 to 0 with sticky set, and both stand at exponent -39.
    const int down = shift - 39;
    u128 ys = 0;
    bool sticky = false;
    if (down >= 39) {
        sticky = true;  // y < 10^38 < 10^down
    } else if (down == 0) {
        ys = y.coefficient_;
    } else {
        const u128 divisor = kPow10[static_cast<size_t>(down)];
        ys = y.coefficient_ / divisor;
        sticky = y.coefficient_ % divisor != 0;
    }
    // The scaled x is at least 10^39 and ys below 10^38, so sum and difference keep more than 38
    // digits, as round requires with sticky.
    const int exp = y.exponent_ + down;
    if (sameSign)
        return DecimalAccess::round(x.negative_, wideAdd(xs, U256::from(ys)), exp, sticky);
    // x - (ys + f) = (x - ys - 1) + (1 - f) when the fraction f is not zero.
    const U256 difference = wideSubtract(xs, U256::from(ys + (sticky ? 1 : 0)));
    return DecimalAccess::round(x.negative_, difference, exp, sticky);
}

Decimal::Result Decimal::subtract(const Decimal& a, const Decimal& b) {
    return add(a, b.negated());
}

Decimal::Result Decimal::multiply(const Decimal& a, const Decimal& b) {
    if (a.coefficient_ == 0 || b.coefficient_ == 0) return DecimalAccess::zero();
    const bool negative = a.negative_ != b.negative_;
    const int exp = a.exponent_ + b.exponent_;
    // Two coefficients below 10^38 give a product below 10^76, exact in 256 bits; digits can be
    // lost in round alone.
    const U256 product = wideMultiply(a.coefficient_, b.coefficient_);
    return DecimalAccess::round(negative, product, exp, false);
}

Decimal::Result Decimal::divide(const Decimal& a, const Decimal& b) {
    // Tested before the zero dividend, so 0 / 0 is divideByZero as well.
    if (b.coefficient_ == 0) return DecimalAccess::zero(CalculationError::divideByZero);
    if (a.coefficient_ == 0) return DecimalAccess::zero();
    const bool negative = a.negative_ != b.negative_;
    // By a power of ten: only the exponent changes.
    if (b.coefficient_ == 1)
        return DecimalAccess::round(negative, U256::from(a.coefficient_), a.exponent_ - b.exponent_,
                                    false);
    // Scale the dividend to 77 digits so that the quotient has at least 39.
    const int digits = digitCount(a.coefficient_);
    // For 1 / 3 the scale is 76 and the dividend 10^76. The quotient is 76 threes, of which round
    // keeps 38 at exponent -38, and the remainder of 1 sets sticky.
    const int scale = kMaxPow256 - digits;
    const u128 widened = a.coefficient_ * kPow10[static_cast<size_t>(kMaxDigits - digits)];
    // The scaling is split into three factors because the 128-bit table ends at 10^38.
    const U256 dividend = wideMultiply(wideMultiply(widened, kPow10[kMaxDigits]), 10);
    U256 quotient, remainder;
    wideDivide(dividend, U256::from(b.coefficient_), quotient, remainder);
    return DecimalAccess::round(negative, quotient, a.exponent_ - b.exponent_ - scale,
                                !remainder.isZero());
}

Decimal::Result Decimal::rounded(int places) const {
    // Negative places round left of the point: -2 gives hundreds. The negation is done in 64 bits
    // because the smallest int has no positive counterpart.
    const int64_t target = -static_cast<int64_t>(places);
    if (coefficient_ == 0 || exponent_ >= target) return {*this, CalculationError::none};
    const int64_t drop = target - exponent_;
    u128 q = 0;
    if (drop <= kMaxDigits) {
        const u128 divisor = kPow10[static_cast<size_t>(drop)];
        q = coefficient_ / divisor;
        const u128 remainder = coefficient_ % divisor;
        // For 12.345 at 2 places, 12345 is divided by 10 and the remainder 5 reaches half, so 1234
        // becomes 1235, or 12.35. The sign is held apart, so halves move away from zero.
        if (remainder >= divisor / 2) ++q;
    }
    // Otherwise the value lies below half of 10^drop and rounds to zero.
    if (q == 0) return DecimalAccess::zero();
    if (target > kMaxExponent + kMaxDigits) return DecimalAccess::zero(CalculationError::overflow);
    // The caller asked for the cut, so no loss is reported. finish still strips zeros: 1.999 at 2
    // places gives 200 x 10^-2, stored as 2.
    return DecimalAccess::finish(negative_, q, static_cast<int>(target), false, false);
}

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
    if (a.negative_ != b.negative_)
        return a.negative_ ? std::strong_ordering::less : std::strong_ordering::greater;
    if (a.coefficient_ == 0 || b.coefficient_ == 0) {
        if (a.coefficient_ == b.coefficient_) return std::strong_ordering::equal;
        // Both non-negative here (zero is never negative).
        return a.coefficient_ == 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    std::strong_ordering magnitude = std::strong_ordering::equal;
    // Position of the leading digit relative to the point: 15 x 10^-1 gives 2 - 1 = 1 and 2 x 10^1
    // gives 1 + 1 = 2, so 1.5 < 20 needs no scaling. Zero is handled above because it has no
    // leading digit.
    const int da = digitCount(a.coefficient_) + a.exponent_;
    const int db = digitCount(b.coefficient_) + b.exponent_;
    if (da != db) {
        magnitude = da < db ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
        // Same leading position: scale the one with the larger exponent.
        u128 x = a.coefficient_, y = b.coefficient_;
        // Equal positions mean that the exponents differ by exactly the difference in digit
        // counts, so the scaled value gets as many digits as the other and stays below 10^38.
        if (a.exponent_ > b.exponent_) x *= kPow10[static_cast<size_t>(a.exponent_ - b.exponent_)];
        if (b.exponent_ > a.exponent_) y *= kPow10[static_cast<size_t>(b.exponent_ - a.exponent_)];
        magnitude = x <=> y;
    }
    // Comparing 0 with the ordering swaps less and greater: -3 < -2 although 3 > 2.
    if (a.negative_) return 0 <=> magnitude;
    return magnitude;
}

std::string_view toRaw(Decimal::CalculationError error) {
    switch (error) {
        case Decimal::CalculationError::none:
            return "none";
        case Decimal::CalculationError::lossOfPrecision:
            return "lossOfPrecision";
        case Decimal::CalculationError::underflow:
            return "underflow";
        case Decimal::CalculationError::overflow:
            return "overflow";
        case Decimal::CalculationError::divideByZero:
            return "divideByZero";
    }
    // Catches a value that matches no case above.
    return "none";
}

}  // namespace tavrin::platform
