/*
 * Tests several small platform services: instance locks, memory pressure, heap tuning,
 * notifications, logging and the installed clock. Much of their state belongs to the process, such
 * as the memory override, the clock and the default notification centre, so tests that change it
 * put it back or remove what they added. The lock and notification tests also need the fixture,
 * which gives them a home folder and a main loop that runs on request.
 */
#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "SanitizerHeap.h"
#include "TestSupport.h"
#include "platform/HeapTuning.h"
#include "platform/InstanceLock.h"
#include "platform/Log.h"
#include "platform/MemoryPressure.h"
#include "platform/NotificationCenter.h"
#include "platform/Queues.h"

namespace tavrin::platform {
namespace {

class InstanceLockTest : public test::ManualLoopTest {};

// Two locks in one process stand in for two running programs, so taking the second must succeed
// and must be visible from the first.
TEST_F(InstanceLockTest, TellsWhetherAnotherInstanceHoldsALock) {
    auto folder = home() / "instances";
    auto mine = InstanceLock::acquire(folder);
    ASSERT_TRUE(mine) << mine.error().description();
    EXPECT_FALSE((*mine)->otherInstanceRunning());
    {
        auto other = InstanceLock::acquire(folder);
        ASSERT_TRUE(other);
        EXPECT_TRUE((*mine)->otherInstanceRunning());
        EXPECT_TRUE((*other)->otherInstanceRunning());
    }
    // Once the second lock is released, the same object has to give a new answer and not a
    // remembered one.
    EXPECT_FALSE((*mine)->otherInstanceRunning());
    // Mode 0600 lets only the owner open the file.
    EXPECT_EQ(test::fileMode((*mine)->path()), 0600u);
}

TEST_F(InstanceLockTest, LockFilesOfDeadInstancesAreCleared) {
    auto folder = home() / "instances";
    auto mine = InstanceLock::acquire(folder);
    ASSERT_TRUE(mine);
    test::writeFile(folder / "instance-DEAD.lock", "");  // nobody holds it
    // The question itself does the clearing, so it has to come before the check that the file is
    // gone.
    EXPECT_FALSE((*mine)->otherInstanceRunning());
    EXPECT_FALSE(fs::exists(folder / "instance-DEAD.lock"));
    EXPECT_EQ(InstanceLock::defaultFolder(), home() / "runtime" / "Tavrin");
}

TEST_F(InstanceLockTest, ANamedPipeOrFolderOfALocksNameIsPassedOver) {
    auto folder = home() / "instances";
    auto mine = InstanceLock::acquire(folder);
    ASSERT_TRUE(mine);
    // Opening a pipe for reading blocks until a writer appears, so a search that opened it in the
    // ordinary way would hang here.
    ASSERT_EQ(::mkfifo((folder / "instance-PIPE.lock").c_str(), 0600), 0);
    fs::create_directory(folder / "instance-DIR.lock");
    EXPECT_FALSE((*mine)->otherInstanceRunning());  // returns: the pipe is never read
    EXPECT_TRUE(fs::exists(folder / "instance-PIPE.lock"));
    // Both are skipped but left in place; only lock files that nobody holds are cleared.
    EXPECT_TRUE(fs::exists(folder / "instance-DIR.lock"));
}

TEST(MemoryPressureTest, SimulatedEventsReachLiveMonitorsOnly) {
    std::atomic<int> warnings{0};
    std::atomic<int> criticals{0};
    {
        MemoryPressureMonitor monitor([&](MemoryPressureLevel level) {
            if (level == MemoryPressureLevel::warning) ++warnings;
            if (level == MemoryPressureLevel::critical) ++criticals;
        });
        simulateMemoryPressure(MemoryPressureLevel::warning);
        simulateMemoryPressure(MemoryPressureLevel::critical);
    }
    simulateMemoryPressure(MemoryPressureLevel::critical);
    // The third event came after the monitor was destroyed. The counts are read without waiting,
    // so the two earlier events must have been delivered by then.
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(criticals, 1);
}

TEST(MemoryPressureTest, MemoryInfoReadsProcAndCanBeOverridden) {
    auto real = readMemoryInfo();
    ASSERT_TRUE(real);
    EXPECT_GT(real->totalBytes, 0u);
    EXPECT_LE(real->availableBytes, real->totalBytes);
    setMemoryInfoOverride(MemoryInfo{1000, 10, 5});
    EXPECT_EQ(readMemoryInfo()->availableBytes, 10u);
    // Without an override, reads go back to the system's figures. Only the total is compared
    // below, because the available amount changes all the time.
    setMemoryInfoOverride(std::nullopt);
    EXPECT_EQ(readMemoryInfo()->totalBytes, real->totalBytes);
}

// With the heap tuned, a block of tens of megabytes comes from the heap
// rather than a mapping of its own, and freeing it keeps the memory for the
// next one: neither takes the process's memory map. Memory pressure gives
// it back.
TEST(HeapTuningTest, LargeBlocksComeFromTheHeapAndStayThereUntilMemoryPressure) {
    if (test::kSanitizerHeap) GTEST_SKIP() << "a sanitizer's allocator stands in for glibc's heap";
    tuneHeapForInteractiveUse();
    constexpr size_t kBlock = size_t{24} << 20;
    // A block at or above the first threshold would get a mapping of its own, and one above the
    // second could be returned as soon as it is freed; either would defeat the test.
    static_assert(kBlock < kHeapMmapThresholdBytes && kBlock < kHeapTrimThresholdBytes);
    // In these figures arena is the memory held by the heap and hblkhd the memory in separate
    // mappings.
    const struct mallinfo2 before = mallinfo2();
    // The volatile pointer stops the compiler from removing an allocation that is never used.
    void* volatile block = std::malloc(kBlock);
    ASSERT_NE(block, nullptr);
    const struct mallinfo2 held = mallinfo2();
    std::free(block);
    const struct mallinfo2 after = mallinfo2();
    // Other tests' threads may map small blocks meanwhile: compared to the
    // block's size.
    EXPECT_LT(held.hblkhd, before.hblkhd + kBlock / 2);
    // Freeing the block must not shrink the heap by as much as half the block, 12 MiB.
    EXPECT_GT(after.arena + kBlock / 2, held.arena);
    simulateMemoryPressure(MemoryPressureLevel::warning);
    // Now the heap must have shrunk by more than that half, which shows that the memory went back.
    EXPECT_LT(mallinfo2().arena + kBlock / 2, held.arena);
}

class NotificationCenterTest : public test::ManualLoopTest {};

TEST_F(NotificationCenterTest, DeliversByNameOnTheMainLoop) {
    auto& center = NotificationCenter::defaultCenter();
    std::vector<std::string> heard;
    auto a = center.addObserver("TavrinTabWidthChanged",
                                [&](const Notification& n) { heard.push_back(n.name); });
    auto b = center.addObserver("Other", [&](const Notification&) { heard.push_back("other"); });
    // On the main thread the observers run before post() returns, so the result can be checked
    // without running the loop.
    center.post("TavrinTabWidthChanged");
    EXPECT_EQ(heard, std::vector<std::string>{"TavrinTabWidthChanged"});

    // From a background thread the delivery waits for the main loop.
    std::thread([&] { center.post("TavrinTabWidthChanged"); }).join();
    // The thread has finished, yet the count is unchanged: its notification is queued for the main
    // loop.
    EXPECT_EQ(heard.size(), 1u);
    loop().runPending();
    EXPECT_EQ(heard, (std::vector<std::string>{"TavrinTabWidthChanged", "TavrinTabWidthChanged"}));

    // The centre outlives this test and the observers refer to its local list, so they must be
    // removed before the test ends.
    center.removeObserver(a);
    center.removeObserver(b);
    center.post("TavrinTabWidthChanged");
    EXPECT_EQ(heard.size(), 2u);
}

TEST(LogTest, SinkCapturesLinesAndFormatting) {
    test::LogCapture capture;
    // The numbers and texts fill the braces in order, and the captured line has no line break.
    logf("[Tavrin] {} of {}", 3, "x");
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Tavrin] 3 of x"});
}

}  // namespace
}  // namespace tavrin::platform

namespace tavrin::platform {
namespace {

// A background task may still read the clock when a test installs the next
// one: each read sees one of the installed clocks, never a freed one.
TEST(ClockTest, ReadersMayRunWhileClocksAreInstalled) {
    // The clocks installed run from kFirst to kFirst + 99 and do not move by themselves, so a
    // reading outside that range cannot come from one of them.
    constexpr uint64_t kFirst = 5'000'000'000ULL;
    // Installed before the reader starts, so that its first reading is already in range.
    setClock(std::make_shared<ManualClock>(kFirst));
    std::atomic<bool> done{false};
    std::atomic<int> outside{0};
    std::thread reader([&] {
        while (!done.load()) {
            const uint64_t now = uptimeNanoseconds();
            // Bad readings are counted and checked after the join, which keeps the loop short and
            // the reads frequent.
            if (now < kFirst || now >= kFirst + 100) outside.fetch_add(1);
        }
    });
    // Each installation drops the previous clock while the reader may be in the middle of using
    // it.
    for (uint64_t i = 1; i < 100; ++i) setClock(std::make_shared<ManualClock>(kFirst + i));
    done.store(true);
    reader.join();
    EXPECT_EQ(outside.load(), 0);
    EXPECT_EQ(uptimeNanoseconds(), kFirst + 99);
    // Takes the manual clock away again, so that later tests do not find time standing still.
    setClock(nullptr);
    EXPECT_GT(uptimeNanoseconds(), 0u);
}

}  // namespace
}  // namespace tavrin::platform
