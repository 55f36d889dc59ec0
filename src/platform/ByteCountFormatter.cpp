/*
 * Turns a byte count into short text such as "67.1 MB". The unit is picked first, from the allowed
 * ones in a table ordered by size, and corrected if rounding would show 1,000 of it. Then the
 * number is written through formatNumber and the digit grouping.
 */
#include "platform/ByteCountFormatter.h"

#include <cmath>
#include <limits>

namespace tavrin::platform {

std::string formatGroupedInteger(int64_t value) {
    bool negative = value < 0;
    // Negating in unsigned arithmetic also covers the smallest int64_t, whose magnitude has no
    // signed counterpart.
    uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    std::string digits = std::to_string(magnitude);
    std::string out;
    int firstGroup = static_cast<int>(digits.size() % 3);
    if (firstGroup == 0) firstGroup = 3;
    for (size_t i = 0; i < digits.size(); ++i) {
        // With 12345 the first group has 2 digits, so the comma falls before index 2: "12,345".
        if (i != 0 && (static_cast<int>(i) - firstGroup) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return negative ? "-" + out : out;
}

namespace {
struct UnitInfo {
    unsigned flag;
    double size;
    int decimals;
    const char* name;
};
constexpr UnitInfo kUnits[] = {
    {kUnitBytes, 1.0, 0, "bytes"}, {kUnitKB, 1e3, 0, "KB"},  {kUnitMB, 1e6, 1, "MB"},
    {kUnitGB, 1e9, 2, "GB"},       {kUnitTB, 1e12, 2, "TB"},
};

// Rounds `value` to `decimals` places and writes it with grouping and without
// trailing zeros (C locale).
std::string formatNumber(double value, int decimals) {
    double scale = std::pow(10.0, decimals);
    double rounded = std::round(value * scale) / scale;
    auto integer = static_cast<int64_t>(std::floor(rounded));
    std::string out = formatGroupedInteger(integer);
    if (decimals > 0) {
        auto fraction =
            static_cast<int64_t>(std::llround((rounded - static_cast<double>(integer)) * scale));
        if (fraction > 0) {
            std::string f = std::to_string(fraction);
            // 1.07 leaves a fraction of 7, which must become "07" or it would read as 1.7.
            if (f.size() < static_cast<size_t>(decimals)) f.insert(0, decimals - f.size(), '0');
            while (!f.empty() && f.back() == '0') f.pop_back();
            out += "." + f;
        }
    }
    return out;
}
}  // namespace

std::string formatByteCount(uint64_t bytes, unsigned allowedUnits) {
    if ((allowedUnits & kUnitsAll) == 0) allowedUnits = kUnitsAll;
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (bytes > kMax) bytes = kMax;
    auto value = static_cast<double>(bytes);

    int chosen = -1;
    int smallest = -1;
    for (int i = 0; i < 5; ++i) {
        if (!(allowedUnits & kUnits[i].flag)) continue;
        if (smallest < 0) smallest = i;
        if (value >= kUnits[i].size) chosen = i;
    }
    // The value is below the allowed units, as 500 bytes are when MB is the smallest.
    if (chosen < 0) chosen = smallest;
    // A value that rounds up to 1,000 of its unit moves to the next allowed unit.
    for (;;) {
        const auto& u = kUnits[chosen];
        double scale = std::pow(10.0, u.decimals);
        double rounded = std::round(value / u.size * scale) / scale;
        int next = -1;
        for (int j = chosen + 1; j < 5; ++j) {
            if (allowedUnits & kUnits[j].flag) {
                next = j;
                break;
            }
        }
        // 999,500 bytes round to 1,000 KB and so become "1 MB". The factor check stops a jump over
        // a unit that is not allowed: with bytes and MB alone, 5,000 bytes stay "5,000 bytes"
        // instead of "0 MB".
        if (rounded >= 1000.0 && next >= 0 && kUnits[next].size == u.size * 1000.0) {
            chosen = next;
            continue;
        }
        std::string number = formatNumber(value / u.size, u.decimals);
        if (u.flag == kUnitBytes && bytes == 1) return "1 byte";
        return number + " " + u.name;
    }
}

}  // namespace tavrin::platform
