// Number operations of the Text menu: adjust, pad, base conversion, sum.

#include <charconv>
#include <cmath>
#include <string>

#include "textcommands/TextOperations.h"
#include "textcommands/UnicodeText.h"

namespace tavrin::textcommands::TextOperations {

namespace {

using Chars = std::vector<std::string_view>;

// The list keeps the views after the callback returns, so `s` must outlive it.
Chars numberCharacters(std::string_view s) {
    Chars out;
    unicode::forEachCharacterInline(s, [&](std::string_view c) { out.push_back(c); });
    return out;
}

// One ASCII byte. A digit of another script takes several bytes and is copied as ordinary text.
bool isDigit(std::string_view c) {
    return c.size() == 1 && c[0] >= '0' && c[0] <= '9';
}

bool isLetterOrNumber(std::string_view c) {
    const char32_t cp = unicode::firstCodePoint(c);
    return unicode::isLetter(cp) || unicode::hasNumericValue(cp);
}

// One decimal number found at characters[i]: its sign, digits and fraction.
struct DecimalNumber {
    size_t begin = 0;  // first character (the "-" when it belongs)
    size_t end = 0;    // one past the last character
    std::string text;  // sign, digits and fraction as written
    std::string digits;
    // Digits after the point, without the point. Not empty when present, so its size is the number
    // of decimals to write back.
    std::optional<std::string> fraction;
};

// Reads the number that starts exactly at `i`, which must be a valid index; nothing is searched
// for.
std::optional<DecimalNumber> numberAt(const Chars& c, size_t i) {
    DecimalNumber n;
    n.begin = i;
    bool negative = false;
    // The minus is a sign when a digit follows and no letter or number stands before it: "x -3"
    // holds -3, while "5-3" holds 5 and 3.
    if (c[i] == "-" && i + 1 < c.size() && isDigit(c[i + 1]) &&
        (i == 0 || !isLetterOrNumber(c[i - 1]))) {
        negative = true;
        ++i;
    }
    if (i >= c.size() || !isDigit(c[i])) return std::nullopt;
    while (i < c.size() && isDigit(c[i])) n.digits += c[i++];
    // The point belongs to the number when a digit follows it, so "12." gives 12 and leaves the
    // point to the caller. "1.2.3" reads as 1.2 and then 3.
    if (i + 1 < c.size() && c[i] == "." && isDigit(c[i + 1])) {
        std::string f;
        ++i;
        while (i < c.size() && isDigit(c[i])) f += c[i++];
        n.fraction = f;
    }
    n.end = i;
    n.text = (negative ? "-" : "") + n.digits + (n.fraction ? "." + *n.fraction : "");
    return n;
}

// Walks the text, handing each decimal number to `replace` (which returns
// the new text or nothing to keep it) and copying everything else.
template <typename F>
std::string rewriteNumbers(std::string_view text, F replace) {
    const auto c = numberCharacters(text);
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < c.size()) {
        if (auto n = numberAt(c, i)) {
            auto r = replace(*n);
            out += r ? *r : n->text;
            i = n->end;
        } else {
            out.append(c[i]);
            ++i;
        }
    }
    return out;
}

// std::from_chars reads a point as the decimal mark whatever the process locale, which is the form
// numberAt builds.
double parse(const std::string& s) {
    double v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

// Below 2^53 (about 9.007e15) a double holds every whole number exactly, so whole values under
// this limit print as integers without loss and fit int64_t.
constexpr double kIntegerLimit = 9e15;

std::string fixed(double v, int decimals) {
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    if (r.ec != std::errc()) return std::to_string(v);
    return std::string(buf, r.ptr);
}

std::string integerDigits(double v) {
    return std::to_string(static_cast<int64_t>(std::llround(v)));
}

// False for NaN and infinity too, so the rounding to int64_t that follows a true answer has a
// value it can represent.
bool isWholeBelowLimit(double v) {
    return std::trunc(v) == v && std::fabs(v) < kIntegerLimit;
}

}  // namespace

// Keeps the written form where it can: "3.50" times 2 gives "7.00", and "5" divided by 2 gives
// "2.50". Returning nothing leaves the number as it was.
std::string adjustNumbers(std::string_view text, ArithmeticOperation operation, double operand) {
    return rewriteNumbers(text, [&](const DecimalNumber& n) -> std::optional<std::string> {
        const double value = parse(n.text);
        double result = 0;
        switch (operation) {
            case ArithmeticOperation::add:
                result = value + operand;
                break;
            case ArithmeticOperation::subtract:
                result = value - operand;
                break;
            case ArithmeticOperation::multiply:
                result = value * operand;
                break;
            case ArithmeticOperation::divide:
                if (operand == 0) return std::nullopt;
                result = value / operand;
                break;
        }
        if (!std::isfinite(result)) return std::nullopt;
        if (!n.fraction && isWholeBelowLimit(result)) {
            // The digits come from the absolute value and the sign is added last, so zero padding
            // goes between them and a negative zero prints as "0".
            std::string digits =
                std::to_string(static_cast<int64_t>(std::llround(std::fabs(result))));
            // Leading zeros mark a fixed width that is kept: "007" plus 3 gives "010", while "099"
            // plus 1 fills its three digits with "100".
            if (n.digits.size() >= 2 && n.digits[0] == '0' && digits.size() < n.digits.size())
                digits.insert(0, n.digits.size() - digits.size(), '0');
            return (result < 0 ? "-" : "") + digits;
        }
        return fixed(result, n.fraction ? static_cast<int>(n.fraction->size()) : 2);
    });
}

std::string padNumbers(std::string_view text, int width) {
    return rewriteNumbers(text, [&](const DecimalNumber& n) -> std::optional<std::string> {
        // The width counts digits without the sign, so "-7" at width 3 becomes "-007". Passing
        // this test also means the subtraction below can't wrap.
        if (n.fraction || static_cast<int>(n.digits.size()) >= width) return std::nullopt;
        const bool negative = n.text[0] == '-';
        return (negative ? "-" : "") +
               std::string(static_cast<size_t>(width) - n.digits.size(), '0') + n.digits;
    });
}

// Converts runs of digits that stand alone as words; a sign before a run is copied, so "-10" from
// 10 to 2 gives "-1010". An unsupported base returns the text unchanged.
std::string convertNumberBase(std::string_view text, int from, int to) {
    const auto valid = [](int b) { return b == 2 || b == 8 || b == 10 || b == 16; };
    if (!valid(from) || !valid(to)) return std::string(text);
    const auto digitValue = [&](std::string_view ch) -> int {
        if (ch.size() != 1) return -1;
        const char c = ch[0];
        int v = -1;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        return v >= 0 && v < from ? v : -1;
    };
    const auto c = numberCharacters(text);
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < c.size()) {
        // A run inside a word is left alone: in "x12" neither digit passes, since a letter or
        // number stands before it.
        const bool bounded = i == 0 || !isLetterOrNumber(c[i - 1]);
        size_t digitsFrom = i;
        // A "0x" prefix is skipped when a hex digit follows and isn't written back: "0xff" to base
        // 10 gives "255".
        if (bounded && from == 16 && c[i] == "0" && i + 2 < c.size() &&
            (c[i + 1] == "x" || c[i + 1] == "X") && digitValue(c[i + 2]) >= 0)
            digitsFrom = i + 2;
        else if (!bounded || digitValue(c[i]) < 0) {
            out.append(c[i]);
            ++i;
            continue;
        }
        size_t end = digitsFrom;
        while (end < c.size() && digitValue(c[end]) >= 0) ++end;
        const bool wordBounded = end == c.size() || !isLetterOrNumber(c[end]);
        uint64_t value = 0;
        bool fits = true;
        // Stops at the first overflow of 64 bits; such a run is copied unchanged.
        for (size_t k = digitsFrom; k < end && fits; ++k)
            fits = !__builtin_mul_overflow(value, static_cast<uint64_t>(from), &value) &&
                   !__builtin_add_overflow(value, static_cast<uint64_t>(digitValue(c[k])), &value);
        if (wordBounded && fits) {
            // Base 2 needs the most room, 64 digits, so the conversion can't run out of buffer.
            char buf[72];
            auto r = std::to_chars(buf, buf + sizeof buf, value, to);
            out.append(buf, r.ptr);
        } else {
            // Copies from `i`, not `digitsFrom`, so that a skipped "0x" is kept.
            for (size_t k = i; k < end; ++k) out.append(c[k]);
        }
        i = end;
    }
    return out;
}

NumberSum sumNumbers(std::string_view text) {
    NumberSum sum;
    const auto c = numberCharacters(text);
    size_t i = 0;
    while (i < c.size()) {
        // The same reader as rewriteNumbers, so the sum takes in the numbers that adjusting would
        // change.
        if (auto n = numberAt(c, i)) {
            sum.sum += parse(n->text);
            ++sum.count;
            i = n->end;
        } else {
            ++i;
        }
    }
    return sum;
}

std::string sumReport(const NumberSum& s) {
    // Returning here also keeps the average below from dividing by zero.
    if (s.count == 0) return "No numbers found";
    std::string total;
    if (isWholeBelowLimit(s.sum)) {
        total = integerDigits(s.sum);
    } else {
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, s.sum);
        total = std::string(buf, r.ptr);
    }
    const double average = s.sum / static_cast<double>(s.count);
    std::string avg;
    if (isWholeBelowLimit(average)) {
        avg = integerDigits(average);
    } else {
        char buf[64];
        // Four significant digits: a sum of 10 over 3 numbers shows 3.333.
        auto r = std::to_chars(buf, buf + sizeof buf, average, std::chars_format::general, 4);
        avg = std::string(buf, r.ptr);
    }
    return "Sum " + total + " · " + std::to_string(s.count) + " numbers · average " + avg;
}

}  // namespace tavrin::textcommands::TextOperations
