#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <vector>

#include "storage/HugePages.h"

namespace tavrin::storage {
namespace {

constexpr size_t kPart = size_t{8} << 20;

// Every part runs exactly once, whether the call comes from a plain thread
// or from a bulk thread while every other bulk thread is held busy (the
// helpers it asks for cannot start before it returns, so it must run every
// part itself); the helpers that start late find nothing left.
TEST(BulkWorkTest, EveryPartRunsOnceEvenWhenNoHelperIsFree) {
    const auto runAll = [](size_t parts) {
        std::vector<std::atomic<int>> runs(parts);
        forEachPartInParallel(parts, [&](size_t i) { runs[i].fetch_add(1); });
        std::vector<int> counts;
        for (auto& r : runs) counts.push_back(r.load());
        return counts;
    };
    for (const size_t parts : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{100}})
        EXPECT_EQ(runAll(parts), std::vector<int>(parts, 1)) << parts << " parts, plain thread";

    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    for (size_t i = 1; i < bulkThreadCount(); ++i) postBulkTask([released] { released.wait(); });
    std::promise<std::vector<int>> result;
    postBulkTask([&] { result.set_value(runAll(100)); });
    EXPECT_EQ(result.get_future().get(), std::vector<int>(100, 1)) << "from a bulk thread";
    release.set_value();
}

// Bulk threads run below the priority of the thread that posted the work,
// so that the main thread takes a processor from them when it wakes.
TEST(BulkWorkTest, BulkThreadsRunBelowTheCallersPriority) {
    const int caller = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    if (caller >= 19) GTEST_SKIP() << "already at the lowest priority";
    std::promise<int> seen;
    postBulkTask(
        [&] { seen.set_value(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()))); });
    EXPECT_GT(seen.get_future().get(), caller);
}

// A buffer filled in 8 MiB parts: every byte from its own part, and the
// length filled without a gap, which ends at the first part that came
// short even when later parts were filled whole.
TEST(BulkWorkTest, FillInPartsReportsTheFilledPrefix) {
    struct Case {
        const char* name;
        size_t size;
        size_t shortPart;   // SIZE_MAX: none
        size_t shortBytes;  // bytes that part fills
        size_t filled;
    };
    const Case cases[] = {
        {"empty", 0, SIZE_MAX, 0, 0},
        {"one byte", 1, SIZE_MAX, 0, 1},
        {"one whole part", kPart, SIZE_MAX, 0, kPart},
        {"a byte into a second part", kPart + 1, SIZE_MAX, 0, kPart + 1},
        {"several parts", 3 * kPart + 5, SIZE_MAX, 0, 3 * kPart + 5},
        {"second part short, later ones whole", 3 * kPart + 5, 1, 777, kPart + 777},
        {"last part empty", 3 * kPart + 5, 3, 0, 3 * kPart},
        {"first part short", 2 * kPart, 0, 10, 10},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> buffer(c.size, 0xEE);
        const size_t filled =
            fillInParts(buffer.data(), c.size, [&](uint8_t* data, size_t from, size_t to) {
                const size_t part = from / kPart;
                const size_t count = part == c.shortPart ? c.shortBytes : to - from;
                for (size_t i = from; i < from + count; ++i)
                    data[i] = static_cast<uint8_t>(i * 31 + part);
                return count;
            });
        EXPECT_EQ(filled, c.filled) << c.name;
        size_t wrong = 0;
        for (size_t i = 0; i < filled; ++i)
            wrong += buffer[i] != static_cast<uint8_t>(i * 31 + i / kPart);
        EXPECT_EQ(wrong, 0u) << c.name;
    }
}

}  // namespace
}  // namespace tavrin::storage
