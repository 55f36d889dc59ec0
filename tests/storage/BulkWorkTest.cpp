#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "storage/HugePages.h"

namespace tavrin::storage {
namespace {

constexpr size_t kPart = size_t{8} << 20;

// Holds every helper of bulk work (and one more thread, the caller) inside
// a part until released; the parts record the priority of their thread.
class HeldHelpers {
public:
    HeldHelpers() : arrived_(static_cast<std::ptrdiff_t>(bulkThreadCount())) {
        released_ = release_.get_future().share();
        caller_ = std::thread([this] {
            callerId_ = std::this_thread::get_id();
            forEachPartInParallel(bulkThreadCount(), [this](size_t i) {
                priorities_[i] = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
                callerPart_[i] = std::this_thread::get_id() == callerId_;
                arrived_.count_down();
                released_.wait();
            });
        });
        // Every part is running, each on its own thread, before this returns.
        arrived_.wait();
    }
    ~HeldHelpers() {
        release_.set_value();
        caller_.join();
    }
    // The priorities the parts ran at: the caller's, or the helpers'.
    std::vector<int> priorities(bool ofCaller) const {
        std::vector<int> out;
        for (size_t i = 0; i < priorities_.size(); ++i)
            if (static_cast<bool>(callerPart_[i]) == ofCaller) out.push_back(priorities_[i]);
        return out;
    }

private:
    std::latch arrived_;
    std::promise<void> release_;
    std::shared_future<void> released_;
    std::vector<int> priorities_ = std::vector<int>(bulkThreadCount());
    std::vector<char> callerPart_ = std::vector<char>(bulkThreadCount());
    std::thread::id callerId_;
    std::thread caller_;
};

// Every part runs exactly once, also while every helper is held by another
// caller's parts (the helpers this call asks for cannot start before it
// returns, so the calling thread must run every part itself); the helpers
// that start late find nothing left.
TEST(BulkWorkTest, EveryPartRunsOnceEvenWhenNoHelperIsFree) {
    const auto runAll = [](size_t parts) {
        std::vector<std::atomic<int>> runs(parts);
        forEachPartInParallel(parts, [&](size_t i) { runs[i].fetch_add(1); });
        std::vector<int> counts;
        for (auto& r : runs) counts.push_back(r.load());
        return counts;
    };
    for (const size_t parts : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{100}})
        EXPECT_EQ(runAll(parts), std::vector<int>(parts, 1)) << parts << " parts";

    HeldHelpers held;
    EXPECT_EQ(runAll(100), std::vector<int>(100, 1)) << "every helper held";
}

// The helpers run below the priority of the thread that called, so that the
// main thread takes a processor from them when it wakes; the calling thread
// keeps its own.
TEST(BulkWorkTest, HelpersRunBelowTheCallersPriority) {
    if (bulkThreadCount() < 2) GTEST_SKIP() << "no helpers on this machine";
    const int before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    if (before >= 19) GTEST_SKIP() << "already at the lowest priority";
    HeldHelpers held;
    EXPECT_EQ(held.priorities(true), std::vector<int>{before});
    const auto helpers = held.priorities(false);
    ASSERT_EQ(helpers.size(), bulkThreadCount() - 1);
    for (const int priority : helpers) EXPECT_GT(priority, before);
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
