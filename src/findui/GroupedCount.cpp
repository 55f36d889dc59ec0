/*
 * Writes an integer in decimal with a comma wherever the number of digits left is a multiple of
 * three.
 */
#include "findui/GroupedCount.h"

namespace tavrin::findui {

std::string groupedCount(int64_t value) {
    const bool negative = value < 0;
    // Through unsigned so that the smallest value negates safely.
    uint64_t magnitude =
        negative ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    std::string digits = std::to_string(magnitude);
    std::string out;
    const size_t n = digits.size();
    for (size_t i = 0; i < n; ++i) {
        // For 25000, n is 5 and the comma goes in at i = 2, with three digits left.
        if (i > 0 && (n - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return negative ? "-" + out : out;
}

}  // namespace tavrin::findui
