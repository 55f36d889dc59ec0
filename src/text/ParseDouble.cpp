/*
 * Reads the sign itself, hands the digits to from_chars in hexadecimal or general form, and
 * accepts the result only if nothing is left over. Values out of range are read again by strtod.
 */
#include "text/ParseDouble.h"

#include <charconv>
#include <cstdlib>
#include <string>

namespace tavrin::text {

std::optional<double> parseDouble(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const unsigned char c0 = static_cast<unsigned char>(text[0]);
    if (c0 == 0x00 || c0 == 0x09 || c0 == 0x0A || c0 == 0x0B || c0 == 0x0C || c0 == 0x0D ||
        c0 == 0x20)
        return std::nullopt;
    const char* p = text.data();
    const char* end = p + text.size();
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // from_chars accepts a minus of its own, so without this "+-5" would parse as -5.
    if (p == end || *p == '+' || *p == '-') return std::nullopt;
    double value = 0;
    std::from_chars_result r;
    if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        // Hexadecimal floating form; "0x" without digits leaves "x" unread.
        if (end - p > 2 && (p[2] == '+' || p[2] == '-')) return std::nullopt;
        // from_chars wants no prefix: "0x1p4" is passed as "1p4" and gives 16.
        r = std::from_chars(p + 2, end, value, std::chars_format::hex);
        if (r.ec == std::errc::invalid_argument) return std::nullopt;
    } else {
        r = std::from_chars(p, end, value, std::chars_format::general);
        if (r.ec == std::errc::invalid_argument) return std::nullopt;
    }
    if (r.ptr != end) return std::nullopt;
    if (r.ec == std::errc::result_out_of_range) {
        // Same as strtod: overflow gives an infinity, underflow zero.
        std::string copy(text);
        // The copy gives strtod its terminating null and still holds the sign, so "-1e999" is
        // already negative infinity and is not negated again.
        value = std::strtod(copy.c_str(), nullptr);
        return value;
    }
    return negative ? -value : value;
}

}  // namespace tavrin::text
