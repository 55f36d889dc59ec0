/*
 * Checks on which thread, and when, large and small resources are released. A value that records
 * the thread of its destruction is handed to releaseInBackground on both sides of the size
 * threshold. File mappings are checked from outside, by asking /proc whether the process still
 * maps the file and still holds its descriptor. There the release queue is blocked first, so a
 * deferred release stays visible until the test lets the queue run.
 */
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "storage/BackgroundRelease.h"
#include "storage/MMapWrapper.h"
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
    // Empties the source, so of all the objects a value passes through only the final holder
    // reports its destruction.
    Tracked(Tracked&& other) noexcept : dropped(std::move(other.dropped)) {}
    Tracked& operator=(Tracked&&) = delete;
    ~Tracked() {
        if (!dropped) return;  // moved from
        std::lock_guard lock(dropped->mutex);
        dropped->on = std::this_thread::get_id();
        // The lock ends with the destructor body and the dropped member goes after it, so the
        // mutex outlives its unlock even if the waiting test lets go first.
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
        // The predicate is tested before sleeping, so a worker that finished before this line is
        // not missed.
        dropped->done.wait(lock, [&] { return dropped->on.has_value(); });
        ASSERT_NE(*dropped->on, std::this_thread::get_id()) << "round " << round;
    }
    auto dropped = std::make_shared<Dropped>();
    {
        Tracked small(dropped);
        // One byte under the threshold the value is left in small, so nothing is recorded until
        // the scope ends on this thread.
        releaseInBackground(std::move(small), kBackgroundReleaseBytes - 1);
        EXPECT_FALSE(dropped->on.has_value());
    }
    ASSERT_TRUE(dropped->on.has_value());
    EXPECT_EQ(*dropped->on, std::this_thread::get_id());
}

// Whether the process still maps `path` (any line of its address map).
bool mapsFile(const std::filesystem::path& path) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find(path.string()) != std::string::npos) return true;
    }
    return false;
}

// Whether descriptor `fd` still names `path`.
bool holdsFile(int fd, const std::filesystem::path& path) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    // A closed descriptor gives an error, and a number reused for another file gives a different
    // target; both count as released.
    return !error && target == path;
}

TEST(BackgroundReleaseTest, LargeMappingsAreUnmappedAndClosedOnTheReleaseQueueSmallOnesAtOnce) {
    test::TempDir dir;
    struct Case {
        uint64_t size;
        bool atOnce;
    };
    for (const Case c :
         {Case{kBackgroundReleaseBytes * 2, false}, Case{kBackgroundReleaseBytes - 4096, true}}) {
        SCOPED_TRACE(c.size);
        // The kernel lists resolved paths, so a symbolic link in the temporary directory's path
        // would defeat both comparisons without canonical.
        const auto path =
            std::filesystem::canonical(dir.path()) / ("mapped-" + std::to_string(c.size));
        {
            const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(out, 0);
            ASSERT_EQ(::ftruncate(out, static_cast<off_t>(c.size)), 0);  // sparse
            ::close(out);
        }
        auto mapped = MMapWrapper::open(path);
        ASSERT_TRUE(mapped.has_value());
        // Copied now, because the wrapper is gone after the reset while the number is still needed
        // for the checks.
        const int fd = (*mapped)->fd;
        ASSERT_TRUE(mapsFile(path));
        ASSERT_TRUE(holdsFile(fd, path));

        // The release queue held busy while the last reference drops here.
        std::promise<void> go;
        // A shared_future can be copied into the queued lambda, which a plain future cannot.
        std::shared_future<void> held = go.get_future().share();
        mappingReleaseQueue().async([held] { held.wait(); });
        mapped->reset();
        EXPECT_EQ(mapsFile(path), !c.atOnce);
        EXPECT_EQ(holdsFile(fd, path), !c.atOnce);
        go.set_value();
        // The gate has to open first, or sync would wait behind the blocked task. Once it returns,
        // the deferred unmapping and close queued before it have run.
        mappingReleaseQueue().sync([] {});
        EXPECT_FALSE(mapsFile(path));
        EXPECT_FALSE(holdsFile(fd, path));
    }
}

}  // namespace
}  // namespace tavrin::storage
