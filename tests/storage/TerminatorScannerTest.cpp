#include "storage/TerminatorScanner.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tavrin::storage {
namespace {

// Line starts after every terminator, the plain way.
std::vector<uint64_t> plainStarts(const std::vector<uint8_t>& data, uint8_t terminator,
                                  uint64_t base, size_t limit = SIZE_MAX) {
    std::vector<uint64_t> starts;
    for (size_t j = 0; j < data.size() && starts.size() < limit; ++j) {
        if (data[j] == terminator) starts.push_back(base + j + 1);
    }
    return starts;
}

// Blocks of every density (none, sparse, one per 32-byte block, runs of
// terminators, all terminators) and lengths around the vector widths and the
// 1 MiB buffer of the unlimited scan, with and without a limit, and into an
// array counted first: every start comes out once, in order, after what was
// already there.
TEST(TerminatorScannerTest, EmitsEveryStartInOrderAtEveryDensity) {
    struct Case {
        const char* name;
        size_t length;
        int perThousand;  // chance of a terminator per byte, in thousandths
    };
    const Case cases[] = {
        {"empty", 0, 500},
        {"one byte", 1, 1000},
        {"no terminator", 4'096, 0},
        {"one per long line", 100'000, 8},
        {"dense", 70'000, 300},
        {"all terminators", 4'133, 1000},
        {"odd tail", 1'000'033, 30},
        {"past the unlimited buffer", (1 << 20) + 77, 60},
        {"an array sized before the scan", (4 << 20) + 33, 30},
    };
    std::mt19937 random(7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> data(c.length);
        std::uniform_int_distribution<int> roll(0, 999);
        for (auto& byte : data) byte = roll(random) < c.perThousand ? '\n' : 'x';
        const uint64_t base = 5'000'000'000ULL;
        const auto expected = plainStarts(data, '\n', base);

        std::vector<uint64_t> starts{1, 2};  // what a caller already had
        EXPECT_EQ(scanTerminators(data.data(), data.size(), '\n', base, starts), data.size());
        ASSERT_EQ(starts.size(), expected.size() + 2);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), starts.begin() + 2));
        EXPECT_EQ(countTerminators(data.data(), data.size(), '\n'), expected.size());
        EXPECT_EQ(terminatorStarts(data.data(), data.size(), '\n'), plainStarts(data, '\n', 0));

        // A limit stops right after the terminator of the last start taken.
        if (expected.size() >= 3) {
            const size_t limit = expected.size() / 2;
            std::vector<uint64_t> limited;
            const size_t consumed =
                scanTerminators(data.data(), data.size(), '\n', base, limited, limit);
            EXPECT_EQ(limited, plainStarts(data, '\n', base, limit));
            EXPECT_EQ(consumed, limited.back() - base);
        }
    }
}

}  // namespace
}  // namespace tavrin::storage
