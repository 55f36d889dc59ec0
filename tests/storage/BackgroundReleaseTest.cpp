#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "storage/BackgroundRelease.h"
#include "support/TestSupport.h"

namespace tavrin::storage {
namespace {

// Where the last value holding it was destroyed.
struct Dropped {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::thread::id> on;
};

struct Tracked {
    std::shared_ptr<Dropped> dropped;
    explicit Tracked(std::shared_ptr<Dropped> d) : dropped(std::move(d)) {}
    Tracked(Tracked&& other) noexcept : dropped(std::move(other.dropped)) {}
    Tracked& operator=(Tracked&&) = delete;
    ~Tracked() {
        if (!dropped) return;  // moved from
        std::lock_guard lock(dropped->mutex);
        dropped->on = std::this_thread::get_id();
        dropped->done.notify_all();
    }
};

TEST(BackgroundReleaseTest, LargeValuesGoOnAWorkerEvenWhenItRunsFirstAndSmallOnesWhereDropped) {
    // The worker may finish its task before releaseInBackground returns; the
    // value must still be destroyed there, never on the calling thread. Many
    // rounds give that order its chance.
    for (int round = 0; round < 2000; ++round) {
        auto dropped = std::make_shared<Dropped>();
        releaseInBackground(Tracked(dropped), kBackgroundReleaseBytes);
        std::unique_lock lock(dropped->mutex);
        dropped->done.wait(lock, [&] { return dropped->on.has_value(); });
        ASSERT_NE(*dropped->on, std::this_thread::get_id()) << "round " << round;
    }
    auto dropped = std::make_shared<Dropped>();
    {
        Tracked small(dropped);
        releaseInBackground(std::move(small), kBackgroundReleaseBytes - 1);
        EXPECT_FALSE(dropped->on.has_value());
    }
    ASSERT_TRUE(dropped->on.has_value());
    EXPECT_EQ(*dropped->on, std::this_thread::get_id());
}

}  // namespace
}  // namespace tavrin::storage
