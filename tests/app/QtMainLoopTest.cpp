// The Qt backend of the main loop, on the main thread and across threads.
#include <gtest/gtest.h>
#include <QApplication>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <future>
#include <thread>

#include "Eventually.h"
#include "UiTestSupport.h"
#include "app/QtMainLoop.h"
#include "platform/Queues.h"

namespace {

QApplication& loopApp() {
    return tavrin::test::uiApplication();
}

TEST(QtMainLoopTest, PostedTasksAndTimersRunInOrderAndCancelledTimersDoNot) {
    loopApp();
    auto loop = std::make_shared<tavrin::app::QtMainLoop>();
    std::vector<int> order;
    loop->post([&] { order.push_back(1); });
    loop->post([&] { order.push_back(2); });
    auto cancelled = loop->schedule(0.0, [&] { order.push_back(99); });
    loop->schedule(0.001, [&] { order.push_back(3); });
    loop->cancel(cancelled);
    TRY_COMPARE_WITH_TIMEOUT(order.size(), size_t(3), 5000);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// The cross-thread cases: a timer whose QTimer is made later on the main
// thread must still obey a cancel that comes first, from either thread.
class QtMainLoopThreadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        loopApp();
        loop = std::make_shared<tavrin::app::QtMainLoop>();
    }
    // Runs `fn` on a pool thread and waits for its result.
    template <class F>
    auto onPoolThread(F fn) {
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto result = task.get_future();
        tavrin::platform::globalQueue().async([&task] { task(); });
        return result.get();
    }
    // Lets the event loop run until a marker timer scheduled after every
    // timer of the test has fired: anything due before it has had its turn.
    void drainTimersDueWithin(double seconds) {
        bool marker = false;
        loop->schedule(seconds, [&] { marker = true; });
        TRY_VERIFY_WITH_TIMEOUT(marker, 5000);
    }
    size_t qtTimerCount() const { return loop->findChildren<QTimer*>().size(); }

    std::shared_ptr<tavrin::app::QtMainLoop> loop;
};

TEST_F(QtMainLoopThreadsTest, MainThreadCancelBeforeTheTimerIsMadeWins) {
    std::atomic<bool> fired{false};
    // A worker schedules; the main thread cancels before its queue has made
    // the QTimer.
    const auto id = onPoolThread([&] { return loop->schedule(0.002, [&] { fired = true; }); });
    loop->cancel(id);
    drainTimersDueWithin(0.010);
    EXPECT_FALSE(fired.load());
    EXPECT_EQ(loop->liveTimerCount(), 0u);
    TRY_COMPARE_WITH_TIMEOUT(qtTimerCount(), size_t(0), 5000);
}

TEST_F(QtMainLoopThreadsTest, WorkerCancelBeforeOrAfterTheTimerIsMadeWins) {
    std::atomic<int> fired{0};
    // Before: scheduled and cancelled on the worker, nothing made yet.
    onPoolThread([&] {
        loop->cancel(loop->schedule(0.002, [&] { ++fired; }));
        return 0;
    });
    // After: the QTimer exists when the worker's cancel arrives.
    const auto id = onPoolThread([&] { return loop->schedule(0.002, [&] { ++fired; }); });
    TRY_COMPARE_WITH_TIMEOUT(qtTimerCount(), size_t(1), 5000);
    onPoolThread([&] {
        loop->cancel(id);
        return 0;
    });
    drainTimersDueWithin(0.010);
    EXPECT_EQ(fired.load(), 0);
    EXPECT_EQ(loop->liveTimerCount(), 0u);
}

TEST_F(QtMainLoopThreadsTest, RepeatingTimerFromWorkerStopsOnCancelFromWorker) {
    std::atomic<int> ticks{0};
    const auto id = onPoolThread([&] { return loop->scheduleRepeating(0.001, [&] { ++ticks; }); });
    TRY_VERIFY_WITH_TIMEOUT(ticks.load() >= 2, 5000);
    onPoolThread([&] {
        loop->cancel(id);
        return 0;
    });
    const int atCancel = ticks.load();
    drainTimersDueWithin(0.010);
    EXPECT_EQ(ticks.load(), atCancel);
}

TEST_F(QtMainLoopThreadsTest, PostsFromPoolThreadsRunOnTheMainThreadInOrder) {
    std::vector<int> order;
    std::atomic<bool> offMain{false};
    onPoolThread([&] {
        offMain = !loop->isMainThread();
        for (int i = 0; i < 100; ++i)
            loop->post([&, i] {
                if (loop->isMainThread()) order.push_back(i);
            });
        return 0;
    });
    EXPECT_TRUE(offMain.load());
    TRY_COMPARE_WITH_TIMEOUT(order.size(), size_t(100), 5000);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

TEST_F(QtMainLoopThreadsTest, ConcurrentScheduleAndCancelFromManyThreads) {
    // Every even timer is cancelled by the thread that made it, at once or
    // after a yield, while the main thread makes and fires timers; odd ones
    // fire exactly once. (An even one may fire first when its cancel comes
    // late, which is allowed; the bookkeeping must still end empty.)
    constexpr int kThreads = 4;
    constexpr int kPerThread = 50;
    std::atomic<int> firedEven{0};
    std::atomic<int> firedOdd{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const bool even = i % 2 == 0;
                const auto id =
                    loop->schedule(0.001 * (i % 3), [&, even] { ++(even ? firedEven : firedOdd); });
                if (!even) continue;
                if ((i + t) % 4 == 0) std::this_thread::yield();
                loop->cancel(id);
            }
        });
    }
    // The main thread keeps delivering events while the workers run.
    TRY_COMPARE_WITH_TIMEOUT(firedOdd.load(), kThreads * kPerThread / 2, 5000);
    for (auto& thread : threads) thread.join();
    drainTimersDueWithin(0.010);
    EXPECT_EQ(firedOdd.load(), kThreads * kPerThread / 2);
    EXPECT_LE(firedEven.load(), kThreads * kPerThread / 2);
    EXPECT_EQ(loop->liveTimerCount(), 0u);
    TRY_COMPARE_WITH_TIMEOUT(qtTimerCount(), size_t(0), 5000);
}

}  // namespace
