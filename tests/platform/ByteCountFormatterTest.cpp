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
