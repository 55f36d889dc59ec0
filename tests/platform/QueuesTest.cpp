#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Queues.h"
#include "platform/ThreadPriority.h"

namespace tavrin::platform {
namespace {

TEST(SerialQueueTest, RunsTasksInOrderOnOneThread) {
    std::vector<int> order;
    std::set<std::thread::id> threads;
    {
        SerialQueue queue("test");
        for (int i = 0; i < 100; ++i) {
            queue.async([&, i] {
                order.push_back(i);
                threads.insert(std::this_thread::get_id());
            });
        }
        queue.sync([] {});
        EXPECT_EQ(order.size(), 100u);
        bool current = false;
        queue.sync([&] { current = queue.isCurrent(); });
        EXPECT_TRUE(current);
        EXPECT_FALSE(queue.isCurrent());
    }
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(threads.size(), 1u);
}

TEST(SerialQueueTest, SyncFromItsOwnThreadRunsInline) {
    SerialQueue queue("reentrant");
    int value = 0;
    queue.sync([&] { queue.sync([&] { value = 7; }); });
    EXPECT_EQ(value, 7);
}

TEST(SerialQueueTest, DestructorRunsQueuedTasks) {
    std::atomic<int> ran{0};
    {
        SerialQueue queue("drain");
        for (int i = 0; i < 50; ++i) queue.async([&] { ++ran; });
    }
    EXPECT_EQ(ran, 50);
}

// The process's threads, as the kernel lists them.
size_t threadCount() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

TEST(SerialQueueTest, ItsThreadStartsWithItsFirstTask) {
    const size_t before = threadCount();
    {
        // Queues never given a task (one is made with every document).
        std::vector<std::unique_ptr<SerialQueue>> idle;
        for (int i = 0; i < 8; ++i) idle.push_back(std::make_unique<SerialQueue>("idle"));
        EXPECT_EQ(threadCount(), before);
    }
    SerialQueue queue("busy");
    std::thread::id ran;
    queue.sync([&] { ran = std::this_thread::get_id(); });
    EXPECT_NE(ran, std::this_thread::get_id());
    EXPECT_EQ(threadCount(), before + 1);
}

TEST(ConcurrentPerformTest, EveryIterationRunsExactlyOnce) {
    for (size_t n : {0u, 1u, 2u, 7u, 1000u}) {
        std::vector<std::atomic<int>> hits(n);
        concurrentPerform(n, [&](size_t i) { ++hits[i]; });
        for (size_t i = 0; i < n; ++i) EXPECT_EQ(hits[i], 1) << "n=" << n << " i=" << i;
    }
}

TEST(ConcurrentPerformTest, CalledFromEveryPoolThreadAtOnceDoesNotDeadlock) {
    // Occupy every worker with a task that itself runs a parallel loop: the
    // calling threads must do the iterations themselves.
    size_t workers = globalQueue().threadCount();
    std::atomic<size_t> finished{0};
    std::atomic<size_t> iterations{0};
    std::mutex mutex;
    std::condition_variable cv;
    for (size_t w = 0; w < workers; ++w) {
        globalQueue().async([&] {
            EXPECT_TRUE(globalQueue().isWorkerThread());
            concurrentPerform(64, [&](size_t) { ++iterations; });
            std::lock_guard lock(mutex);
            ++finished;
            cv.notify_all();
        });
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished == workers; }));
    EXPECT_EQ(iterations, workers * 64);
}

// Workers run in the batch class, which never preempts a running thread when
// it wakes; a background pool's are nicer than the thread that made the
// pool, a pool of scans the user waits for keeps that thread's weight. The
// thread that made the pool keeps its own class and weight.
TEST(ThreadPoolTest, WorkersRunInTheBatchClassAtTheirPoolsWeight) {
    struct Case {
        const char* name;
        WorkerPriority priority;
        bool nicer;
    };
    const Case cases[] = {
        {"background", WorkerPriority::background, true},
        {"waited for", WorkerPriority::waited, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The pool is made on a thread of its own, so the test's niceness is
        // the reference whatever the process was started with.
        int maker = 0;
        int makerAfter = 0;
        int worker = 0;
        int policyBefore = -1;
        int makerPolicy = -1;
        int workerPolicy = -1;
        std::thread([&] {
            maker = ::getpriority(PRIO_PROCESS, 0);
            policyBefore = ::sched_getscheduler(0);
            ThreadPool pool(1, c.priority);
            std::mutex mutex;
            std::condition_variable cv;
            bool done = false;
            pool.async([&] {
                std::lock_guard lock(mutex);
                worker = ::getpriority(PRIO_PROCESS, 0);
                workerPolicy = ::sched_getscheduler(0);
                done = true;
                cv.notify_all();
            });
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return done; });
            makerPolicy = ::sched_getscheduler(0);
            makerAfter = ::getpriority(PRIO_PROCESS, 0);
        }).join();
        EXPECT_EQ(makerPolicy, policyBefore);
        EXPECT_EQ(makerAfter, maker);
        if (policyBefore == SCHED_OTHER) {
            EXPECT_EQ(workerPolicy, SCHED_BATCH);
        }
        if (!c.nicer) {
            EXPECT_EQ(worker, maker);
        } else if (maker < 19) {
            EXPECT_GT(worker, maker);
        }
    }
}

// The calling thread's scheduling class, nice value and requested time slice
// (the kernel's default slice on kernels without per-thread slices).
struct Scheduling {
    std::uint32_t policy = 0;
    std::int32_t nice = 0;
    std::uint64_t slice = 0;
};

Scheduling callingThreadScheduling() {
    struct {
        std::uint32_t size, policy;
        std::uint64_t flags;
        std::int32_t nice;
        std::uint32_t priority;
        std::uint64_t runtime, deadline, period;
    } attributes{};
    attributes.size = sizeof attributes;
    // A kernel (or sandbox) without the call: every thread reads alike.
    if (::syscall(SYS_sched_getattr, 0, &attributes, sizeof attributes, 0) != 0) return {};
    return {attributes.policy, attributes.nice, attributes.runtime};
}

// A thread that asks to run as soon as it wakes keeps its class and weight;
// the workers it makes (pools of either weight, a serial queue) do not
// inherit the request: a scan at the shortest slice would take the
// processor from the very threads that asked for it.
TEST(ThreadPriorityTest, QuickWakeupsStayWithTheThreadThatAsked) {
    Scheduling reference;
    Scheduling before;
    Scheduling after;
    std::vector<std::pair<const char*, Scheduling>> workers;
    std::thread([&] {
        before = callingThreadScheduling();
        std::thread([&] { reference = callingThreadScheduling(); }).join();
        requestQuickWakeups();
        after = callingThreadScheduling();
        const auto onWorker = [&](const char* name, auto&& run) {
            std::mutex mutex;
            std::condition_variable cv;
            std::optional<Scheduling> seen;
            run([&] {
                std::lock_guard lock(mutex);
                seen = callingThreadScheduling();
                cv.notify_all();
            });
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return seen.has_value(); });
            workers.emplace_back(name, *seen);
        };
        ThreadPool background(1, WorkerPriority::background);
        ThreadPool waited(1, WorkerPriority::waited);
        SerialQueue serial("quick-wakeups test");
        onWorker("background pool", [&](auto task) { background.async(task); });
        onWorker("waited-for pool", [&](auto task) { waited.async(task); });
        onWorker("serial queue", [&](auto task) { serial.async(task); });
    }).join();
    EXPECT_EQ(after.policy, before.policy);
    EXPECT_EQ(after.nice, before.nice);
    EXPECT_LE(after.slice, reference.slice);
    for (const auto& [name, worker] : workers) {
        SCOPED_TRACE(name);
        EXPECT_EQ(worker.slice, reference.slice);
    }
}

// The pool of scans the user waits for is one pool, kept at the weight of
// the process.
TEST(ThreadPoolTest, TheScanPoolKeepsTheProcesssWeight) {
    ThreadPool& pool = scanQueue();
    EXPECT_EQ(&pool, &scanQueue());
    EXPECT_NE(&pool, &globalQueue());
    EXPECT_GE(pool.threadCount(), 2u);
    const int process = ::getpriority(PRIO_PROCESS, 0);
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<int> worker;
    bool onWorker = false;
    pool.async([&] {
        std::lock_guard lock(mutex);
        worker = ::getpriority(PRIO_PROCESS, 0);
        onWorker = scanQueue().isWorkerThread() && !globalQueue().isWorkerThread();
        cv.notify_all();
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return worker.has_value(); }));
    EXPECT_EQ(*worker, process);
    EXPECT_TRUE(onWorker);
}

// A parallel loop started on a worker runs its iterations in that worker's
// pool: a scan the user waits for keeps the process's weight in every
// iteration, background work stays in the background pool.
TEST(ThreadPoolTest, AParallelLoopRunsInThePoolOfTheThreadThatStartsIt) {
    struct Case {
        const char* name;
        ThreadPool& (*pool)();
    };
    const Case cases[] = {{"scan", &scanQueue}, {"background", &globalQueue}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr size_t kIterations = 64;
        std::vector<int> inPool(kIterations, -1);
        std::vector<int> inOtherPool(kIterations, -1);
        std::vector<int> niceness(kIterations, 0);
        int starter = 0;
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        ThreadPool& pool = c.pool();
        ThreadPool& other = &pool == &scanQueue() ? globalQueue() : scanQueue();
        pool.async([&] {
            starter = ::getpriority(PRIO_PROCESS, 0);
            concurrentPerform(kIterations, [&](size_t i) {
                inPool[i] = pool.isWorkerThread() ? 1 : 0;
                inOtherPool[i] = other.isWorkerThread() ? 1 : 0;
                niceness[i] = ::getpriority(PRIO_PROCESS, 0);
            });
            std::lock_guard lock(mutex);
            done = true;
            cv.notify_all();
        });
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; }));
        for (size_t i = 0; i < kIterations; ++i) {
            EXPECT_EQ(inPool[i], 1) << "iteration " << i;
            EXPECT_EQ(inOtherPool[i], 0) << "iteration " << i;
            EXPECT_EQ(niceness[i], starter) << "iteration " << i;
        }
    }
}

// Tasks posted from several threads at once, some while every worker is
// busy, each run exactly once; the pool's destructor runs the tasks still
// queued before its workers end.
TEST(ThreadPoolTest, EveryTaskRunsOnceAndTheDestructorDrainsTheQueue) {
    constexpr int kPosters = 4;
    constexpr int kPerPoster = 2'000;
    std::vector<std::atomic<int>> hits(kPosters * kPerPoster);
    std::atomic<int> ranAfterRelease{0};
    {
        ThreadPool pool(3);
        // Every worker held until the posters are done: the queue fills.
        std::mutex gateMutex;
        std::condition_variable gateOpened;
        bool open = false;
        for (int w = 0; w < 3; ++w) {
            pool.async([&] {
                std::unique_lock lock(gateMutex);
                gateOpened.wait(lock, [&] { return open; });
            });
        }
        std::vector<std::thread> posters;
        for (int p = 0; p < kPosters; ++p) {
            posters.emplace_back([&, p] {
                for (int i = 0; i < kPerPoster; ++i)
                    pool.async([&, k = p * kPerPoster + i] { ++hits[k]; });
            });
        }
        for (auto& poster : posters) poster.join();
        for (int i = 0; i < 100; ++i) pool.async([&] { ++ranAfterRelease; });
        {
            std::lock_guard lock(gateMutex);
            open = true;
        }
        gateOpened.notify_all();
    }
    for (size_t k = 0; k < hits.size(); ++k) ASSERT_EQ(hits[k], 1) << "task " << k;
    EXPECT_EQ(ranAfterRelease, 100);
}

// Retiring the pool at the end of a process: the queued tasks are dropped
// and a task given afterwards too; the call waits for the running task, up
// to its timeout, and the workers end (so that the process's exit does not
// fall to them).
TEST(ThreadPoolTest, RetireDropsQueuedTasksAndWaitsForRunningOnes) {
    ThreadPool pool(2);
    std::mutex gateMutex;
    std::condition_variable gateOpened;
    bool open = false;
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    for (int w = 0; w < 2; ++w) {
        pool.async([&] {
            ++started;
            std::unique_lock lock(gateMutex);
            gateOpened.wait(lock, [&] { return open; });
            ++finished;
        });
    }
    while (started.load() < 2) std::this_thread::yield();
    // Queued behind the busy workers.
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> heldWeak = held;
    std::atomic<int> ran{0};
    for (int i = 0; i < 100; ++i) pool.async([&ran, held] { ++ran; });
    held.reset();
    EXPECT_FALSE(pool.retire(0.01)) << "the running tasks hold the workers";
    EXPECT_TRUE(heldWeak.expired()) << "the queued tasks went with what they held";
    pool.async([&ran] { ++ran; });
    {
        std::lock_guard lock(gateMutex);
        open = true;
    }
    gateOpened.notify_all();
    EXPECT_TRUE(pool.retire(30));
    EXPECT_EQ(finished, 2);
    EXPECT_EQ(ran, 0);
}

TEST(ActiveProcessorCountTest, FollowsAffinity) {
    unsigned all = activeProcessorCount();
    EXPECT_GE(all, 1u);
    unsigned restricted = 0;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(0, &one);
        if (sched_setaffinity(0, sizeof one, &one) == 0)
            restricted = activeProcessorCount();
        else
            restricted = 1;
    }).join();
    EXPECT_EQ(restricted, 1u);
}

}  // namespace
}  // namespace tavrin::platform
