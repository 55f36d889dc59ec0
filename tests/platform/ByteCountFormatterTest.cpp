#include "platform/ByteCountFormatter.h"

#include <gtest/gtest.h>

namespace tavrin::platform {
namespace {

TEST(ByteCountFormatterTest, FileStyleValues) {
    struct Case {
        uint64_t bytes;
        unsigned units;
        const char* expected;
    } cases[] = {
        {0, kUnitsAll, "0 bytes"},
        {1, kUnitsAll, "1 byte"},
        {999, kUnitsAll, "999 bytes"},
        {1'000, kUnitsAll, "1 KB"},
        {1'499, kUnitsAll, "1 KB"},
        {1'500, kUnitsAll, "2 KB"},
        {999'999, kUnitsAll, "1 MB"},
        {67'108'864, kUnitsAll, "67.1 MB"},
        {1'073'741'824, kUnitsAll, "1.07 GB"},
        {2'000'000'000, kUnitsAll, "2 GB"},
        {314'572'800, kUnitsMBtoGB, "314.6 MB"},
        {999, kUnitsKBtoGB, "1 KB"},
        {0, kUnitsKBtoGB, "0 KB"},
        {500'000, kUnitsMBtoGB, "0.5 MB"},
        {5'000'000'000'000ULL, kUnitsKBtoGB, "5,000 GB"},
        {5'000'000'000'000ULL, kUnitsAll, "5 TB"},
        {UINT64_MAX, kUnitsAll, "9,223,372.04 TB"},
        // Sizes the screens and the README name: the fast-open threshold
        // (300 MiB), the chunk a slice grows by (10 MiB), a slice typed in
        // whole megabytes, and limits of binary sizes.
        {314'572'800, kUnitsMBtoTB, "314.6 MB"},
        {10'485'760, kUnitsMBtoTB, "10.5 MB"},
        {10'000'000, kUnitsMBtoGB, "10 MB"},
        {0, kUnitsMBtoGB, "0 MB"},
        {268'435'456, kUnitsAll, "268.4 MB"},
        {524'288'000, kUnitsAll, "524.3 MB"},
        {1'048'576, kUnitsAll, "1 MB"},
        {65'536, kUnitsAll, "66 KB"},
        // Rounding up to a thousand moves to the next unit.
        {999'960'000, kUnitsAll, "1 GB"},
        {999'940'000, kUnitsMBtoGB, "999.9 MB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatByteCount(c.bytes, c.units), c.expected) << c.bytes;
    }
}

TEST(ByteCountFormatterTest, GroupedIntegers) {
    EXPECT_EQ(formatGroupedInteger(0), "0");
    EXPECT_EQ(formatGroupedInteger(999), "999");
    EXPECT_EQ(formatGroupedInteger(1000), "1,000");
    EXPECT_EQ(formatGroupedInteger(1234567), "1,234,567");
    EXPECT_EQ(formatGroupedInteger(-12345), "-12,345");
}

}  // namespace
}  // namespace tavrin::platform
