/*
 * Drives a main loop whose time moves only when a test advances it, so the order of timers and
 * posted tasks can be checked without real waiting. Timers run inside advance() and posted tasks
 * inside runPending(), advance() or runUntil(), on the thread that calls them. The last tests
 * cover the lifetime of tasks: an object held by a task may post again from its destructor, and
 * that post must reach the loop installed at that moment.
 */
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "platform/MainLoop.h"
#include "platform/Queues.h"

namespace tavrin::platform {
namespace {

class ManualMainLoopTest : public test::ManualLoopTest {};

TEST_F(ManualMainLoopTest, TimersFireInDueOrderWithTiesInSchedulingOrder) {
    std::vector<std::string> fired;
    // The name is copied into the task, as the parameter is gone by the time the timer fires; the
    // list is shared by reference.
    auto record = [&](std::string name) { return [&fired, name] { fired.push_back(name); }; };
    loop().schedule(2.0, record("b"));
    loop().schedule(1.0, record("a"));
    loop().schedule(2.0, record("c"));
    loop().schedule(3.0, record("late"));
    loop().advance(1.999);
    EXPECT_EQ(fired, std::vector<std::string>{"a"});
    // The two advances add up to the due time of 2.0, so b and c fire now in the order they were
    // scheduled, and the timer at 3.0 is left pending.
    loop().advance(0.001);
    EXPECT_EQ(fired, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(loop().pendingTimerCount(), 1u);
}

TEST_F(ManualMainLoopTest, TimersSeeTheClockAtTheirDueTime) {
    std::vector<uint64_t> seen;
    uint64_t start = clock().uptimeNanoseconds();
    loop().schedule(0.5, [&] { seen.push_back(uptimeNanoseconds() - start); });
    loop().schedule(1.5, [&] { seen.push_back(uptimeNanoseconds() - start); });
    // One advance passes both due times. The clock has to stop at 0.5 and 1.5 seconds on the way;
    // a direct jump would show both timers 10 seconds.
    loop().advance(10);
    EXPECT_EQ(seen, (std::vector<uint64_t>{500'000'000, 1'500'000'000}));
    EXPECT_EQ(uptimeNanoseconds() - start, 10'000'000'000u);
}

TEST_F(ManualMainLoopTest, RepeatingTimerRunsEveryIntervalUntilCancelled) {
    int ticks = 0;
    TimerId id = loop().scheduleRepeating(1.0, [&] { ++ticks; });
    // Ticks fall at 1, 2 and 3 seconds; the half second left over causes none.
    loop().advance(3.5);
    EXPECT_EQ(ticks, 3);
    loop().cancel(id);
    loop().advance(5);
    EXPECT_EQ(ticks, 3);
}

TEST_F(ManualMainLoopTest, CancellingFromATimerStopsALaterOne) {
    int laterRuns = 0;
    TimerId later = loop().schedule(2.0, [&] { ++laterRuns; });
    // Both timers come due within one advance, so the loop must not settle beforehand which tasks
    // it will run.
    loop().schedule(1.0, [&] { loop().cancel(later); });
    loop().advance(3);
    EXPECT_EQ(laterRuns, 0);
}

TEST_F(ManualMainLoopTest, RaiiTimerCancelsOnDestructionAndReassignment) {
    int runs = 0;
    {
        // The timer dies with the block before any time has passed, so its task never adds 1.
        Timer timer(loop().schedule(1.0, [&] { ++runs; }));
        EXPECT_TRUE(timer.isActive());
    }
    Timer second(loop().schedule(1.0, [&] { runs += 10; }));
    // The assignment cancels the timer that second held. The increments 1, 10 and 100 differ so
    // that the final sum tells which tasks ran.
    second = Timer(loop().schedule(1.0, [&] { runs += 100; }));
    loop().advance(2);
    EXPECT_EQ(runs, 100);
}

TEST_F(ManualMainLoopTest, PostedTasksRunInOrderIncludingOnesPostedWhileRunning) {
    std::vector<int> order;
    loop().post([&] {
        order.push_back(1);
        loop().post([&] { order.push_back(3); });
    });
    loop().post([&] { order.push_back(2); });
    // The count includes the task posted by the first one, which joins the end of the queue and so
    // runs after the second.
    EXPECT_EQ(loop().runPending(), 3u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(ManualMainLoopTest, TimerTasksPostedWorkRunsBeforeTheNextTimer) {
    std::vector<std::string> order;
    loop().schedule(1.0, [&] {
        order.push_back("timer1");
        loop().post([&] { order.push_back("posted"); });
    });
    loop().schedule(1.0, [&] { order.push_back("timer2"); });
    // Both timers are due at the same instant, yet the queue is emptied between them.
    loop().advance(1);
    EXPECT_EQ(order, (std::vector<std::string>{"timer1", "posted", "timer2"}));
}

TEST_F(ManualMainLoopTest, WorkPostedFromBackgroundThreadsIsAwaitedWithoutSleeping) {
    std::atomic<int> done{0};
    // Changed only by tasks on the main loop and read by the thread that runs it, so it needs no
    // atomic.
    int applied = 0;
    for (int i = 0; i < 8; ++i) {
        globalQueue().async([&] {
            ++done;
            mainLoop().post([&] { ++applied; });
        });
    }
    // Waits for the posts of the background threads to come in and runs them here until the eighth
    // is applied.
    ASSERT_TRUE(loop().runUntil([&] { return applied == 8; }));
    EXPECT_TRUE(loop().isMainThread());
    bool onMain = true;
    std::thread([&] { onMain = loop().isMainThread(); }).join();
    EXPECT_FALSE(onMain);
}

TEST_F(ManualMainLoopTest, SecondsUntilNextTimer) {
    // A negative value means that no timer is scheduled.
    EXPECT_LT(loop().secondsUntilNextTimer(), 0);
    loop().schedule(30, [] {});
    loop().schedule(2, [] {});
    // The nearest timer counts, not the one scheduled first.
    EXPECT_DOUBLE_EQ(loop().secondsUntilNextTimer(), 2.0);
}

// Something a task holds that posts to the installed loop when it is
// destroyed, as a dropped job result cleans up after itself. A loop that
// destroyed the task under its own lock would deadlock in that post.
struct PostsWhenDestroyed {
    explicit PostsWhenDestroyed(std::vector<std::string>& log) : log(log) {}
    ~PostsWhenDestroyed() {
        // Captures the vector itself and not this object, which no longer exists when the posted
        // task runs.
        postToMainLoop([&log = log] { log.push_back("clean-up"); });
    }
    std::vector<std::string>& log;
};

TEST_F(ManualMainLoopTest, ATaskWhoseDestructorPostsIsDestroyedOutsideTheLock) {
    using Log = std::vector<std::string>;
    const auto holding = [](Log& log) {
        // The shared pointer lets the task be copied while the destructor still runs just once,
        // when the last copy goes.
        return [held = std::make_shared<PostsWhenDestroyed>(log), &log] { log.push_back("ran"); };
    };
    // Each case gets rid of a task in a different way. In the first, "next" is already queued when
    // the held object is destroyed, so the clean-up comes after it.
    const struct {
        const char* name;
        std::function<void(ManualMainLoop&, Log&)> drop;
        Log expected;
    } cases[] = {
        {"posted, run, another task after it",
         [&](ManualMainLoop& l, Log& log) {
             l.post(holding(log));
             l.post([&log] { log.push_back("next"); });
             l.runPending();
         },
         {"ran", "next", "clean-up"}},
        {"one-shot timer fired",
         [&](ManualMainLoop& l, Log& log) {
             l.schedule(1.0, holding(log));
             l.advance(2.0);
         },
         {"ran", "clean-up"}},
        {"timer cancelled",
         [&](ManualMainLoop& l, Log& log) { l.cancel(l.schedule(1.0, holding(log))); },
         {"clean-up"}},
        {"another loop ended with the task unrun",
         [&](ManualMainLoop&, Log& log) {
             // The second loop ends with this function. It was never installed, so the clean-ups
             // of its two tasks go to the fixture's loop.
             auto other = std::make_shared<ManualMainLoop>(clock_);
             other->post(holding(log));
             other->schedule(1.0, holding(log));
         },
         {"clean-up", "clean-up"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Log log;
        c.drop(loop(), log);
        // Runs clean-ups that were posted while the case was dropping its tasks; without it some
        // would still be queued.
        loop().runPending();
        EXPECT_EQ(log, c.expected);
    }
}

TEST_F(ManualMainLoopTest, ALoopReplacedWithTasksUnrunLetsThemPostToTheNewOne) {
    std::vector<std::string> log;
    auto replaced = std::make_shared<ManualMainLoop>(clock_);
    setMainLoop(replaced);
    replaced->post([held = std::make_shared<PostsWhenDestroyed>(log)] {});
    // Gives up the test's own reference, so that replacing the installed loop is what destroys it.
    replaced.reset();
    // The replaced loop ends inside the swap, its task with it.
    setMainLoop(loop_);
    // The clean-up can appear in the log only if it was posted to the loop that has just been put
    // back.
    loop().runPending();
    EXPECT_EQ(log, std::vector<std::string>{"clean-up"});
}

}  // namespace
}  // namespace tavrin::platform
