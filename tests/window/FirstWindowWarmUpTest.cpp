// Work put off until the event loop first goes idle after a window's first
// frame runs then, once, and never for a window that went first. The main
// thread's warm-up runs its steps one per idle moment of a waiting loop, and
// leaves the heap with touched memory for a window's image, also when another
// thread touched it; its state is its warm-up object's, not the process's.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "SanitizerHeap.h"
#include "UiTestSupport.h"
#include "window/FirstWindowWarmUp.h"

namespace tavrin::window {
namespace {

// Shown, then painted at once (a window paints once it is exposed).
void showAndPaint(QWidget& window) {
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.repaint();
}

// The loop about to wait for events, then its next turn.
void idle() {
    Q_EMIT QAbstractEventDispatcher::instance()->aboutToBlock();
    QCoreApplication::processEvents();
}

TEST(IdleAfterFirstFrameTest, RunsOnceAtTheFirstIdleMomentAfterTheFirstPaint) {
    test::uiApplication();
    QWidget window;
    window.resize(200, 100);
    int runs = 0;
    whenIdleAfterFirstFrame(&window, [&] { ++runs; });
    idle();
    EXPECT_EQ(runs, 0);  // nothing painted yet
    showAndPaint(window);
    EXPECT_EQ(runs, 0);  // painted, not yet idle
    idle();
    EXPECT_EQ(runs, 1);
    window.repaint();
    idle();
    EXPECT_EQ(runs, 1);
}

TEST(IdleAfterFirstFrameTest, NothingRunsForAWindowThatWentFirst) {
    test::uiApplication();
    struct Case {
        const char* name;
        bool painted;
        bool idleSignalled;  // the loop went idle, its next turn not yet come
    };
    const Case cases[] = {
        {"never painted", false, false},
        {"painted", true, false},
        {"painted, idle", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto window = std::make_unique<QWidget>();
        window->resize(200, 100);
        int runs = 0;
        whenIdleAfterFirstFrame(window.get(), [&] { ++runs; });
        if (c.painted) showAndPaint(*window);
        if (c.idleSignalled) Q_EMIT QAbstractEventDispatcher::instance()->aboutToBlock();
        window.reset();
        idle();
        EXPECT_EQ(runs, 0);
    }
}

TEST(IdleAfterFirstFrameTest, AStepRunsAtTheNextIdleMomentUnlessItsOwnerWent) {
    test::uiApplication();
    QObject owner;
    std::vector<int> ran;
    whenIdle(&owner, [&] {
        ran.push_back(1);
        whenIdle(&owner, [&] { ran.push_back(2); });
    });
    QCoreApplication::processEvents();
    EXPECT_TRUE(ran.empty());  // not idle yet
    idle();
    EXPECT_EQ(ran, std::vector<int>{1});
    idle();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    idle();
    EXPECT_EQ(ran.size(), 2u);

    auto gone = std::make_unique<QObject>();
    whenIdle(gone.get(), [&] { ran.push_back(3); });
    Q_EMIT QAbstractEventDispatcher::instance()->aboutToBlock();
    gone.reset();
    idle();
    EXPECT_EQ(ran.size(), 2u);
}

TEST(MainThreadWarmUpTest, StepsRunOnePerIdleMomentOfAWaitingLoop) {
    // As under a modal panel: a nested loop that waits for events. Work the
    // loop is given between steps (a click on the panel) runs before the next
    // step, not after all of them.
    test::uiApplication();
    QObject owner;
    QEventLoop loop;
    std::vector<std::string> ran;
    runWhenIdle(&owner, {
                            [&] {
                                ran.push_back("step 1");
                                QMetaObject::invokeMethod(
                                    &owner, [&] { ran.push_back("posted"); }, Qt::QueuedConnection);
                            },
                            [&] { ran.push_back("step 2"); },
                            [&] {
                                ran.push_back("step 3");
                                loop.quit();
                            },
                        });
    EXPECT_TRUE(ran.empty());                            // nothing before the loop waits
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);  // only if the steps never end
    loop.exec();
    EXPECT_EQ(ran, (std::vector<std::string>{"step 1", "posted", "step 2", "step 3"}));
}

long minorFaults() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

TEST(MainThreadWarmUpTest, AWindowImageAfterTheHeapStepsFindsTouchedMemory) {
    if (test::kSanitizerHeap) GTEST_SKIP() << "a sanitizer's allocator stands in for glibc's heap";
    const size_t image = size_t{1440} * 900 * 4;  // larger than glibc's first mmap threshold
    const size_t bytes = image + (size_t{2} << 20);
    const auto steps = heapReadySteps(bytes);
    ASSERT_GT(steps.size(), 2u);
    for (const auto& step : steps) step();

    const long before = minorFaults();
    auto* pixels = static_cast<volatile char*>(std::malloc(image));
    ASSERT_NE(pixels, nullptr);
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    for (size_t at = 0; at < image; at += page) pixels[at] = 1;
    const long faults = minorFaults() - before;
    std::free(const_cast<char*>(pixels));
    // Without the steps the image is mapped fresh: one fault per page.
    EXPECT_LT(faults, static_cast<long>(image / page / 10));
}

TEST(MainThreadWarmUpTest, HeapReadiedOnAnotherThreadServesTheCallersNextImage) {
    if (test::kSanitizerHeap) GTEST_SKIP() << "a sanitizer's allocator stands in for glibc's heap";
    // Larger than what the test above left readied in the heap, so that
    // without this readying most of the image's pages would fault here.
    const size_t image = size_t{16} << 20;
    const size_t bytes = image + (size_t{2} << 20);
    const long before = minorFaults();
    auto readied = readyHeapInBackground(bytes);
    // Reserving touches nothing on the calling thread; the pages are
    // touched on the worker's account.
    readied.wait();
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    EXPECT_LT(minorFaults() - before, static_cast<long>(image / page / 10));

    const long beforeImage = minorFaults();
    auto* pixels = static_cast<volatile char*>(std::malloc(image));
    ASSERT_NE(pixels, nullptr);
    for (size_t at = 0; at < image; at += page) pixels[at] = 1;
    const long faults = minorFaults() - beforeImage;
    std::free(const_cast<char*>(pixels));
    EXPECT_LT(faults, static_cast<long>(image / page / 10));

    // Nothing to ready past what glibc keeps in the heap: ready at once.
    EXPECT_EQ(readyHeapInBackground((size_t{32} << 20) + 1).wait_for(std::chrono::seconds(0)),
              std::future_status::ready);
}

TEST(MainThreadWarmUpTest, NoHeapStepsForNothingOrMoreThanGlibcKeepsInTheHeap) {
    EXPECT_TRUE(heapReadySteps(0).empty());
    EXPECT_TRUE(heapReadySteps((size_t{32} << 20) + 1).empty());
    EXPECT_FALSE(heapReadySteps(size_t{32} << 20).empty());
}

// The fonts of other scripts are read on the warm-up thread beside no
// window's first frame: before any frame, and after a panel's answer, they
// wait until the window that answer opens has drawn its first frame.
TEST(MainThreadWarmUpTest, FallbackFontsWaitForTheFirstFrameOfAWindowAnsweredFor) {
    FirstWindowWarmUp warmUp;
    EXPECT_FALSE(warmUp.fallbackFontsMayLoad());
    warmUp.holdFallbackFontsUntilFirstFrame();
    EXPECT_FALSE(warmUp.fallbackFontsMayLoad());
    warmUp.firstWindowFramePainted();
    EXPECT_TRUE(warmUp.fallbackFontsMayLoad());
    // A later panel's answer finds them read or being read: nothing waits.
    warmUp.holdFallbackFontsUntilFirstFrame();
    EXPECT_TRUE(warmUp.fallbackFontsMayLoad());
}

// Each script's fonts hold the font database while they load: from the first
// frame on, the next script starts only while the main thread's event loop
// waits for events, never while it handles one (a frame's text would wait).
TEST(MainThreadWarmUpTest, EachScriptsFontsWaitForTheMainThreadToIdle) {
    test::uiApplication();
    FirstWindowWarmUp warmUp;
    warmUp.firstWindowFramePainted();
    auto* dispatcher = QAbstractEventDispatcher::instance();
    ASSERT_NE(dispatcher, nullptr);
    // Whether the loop is about to block (or awake), in turn.
    for (const bool blocks : {false, true, false, true}) {
        if (blocks) {
            Q_EMIT dispatcher->aboutToBlock();
        } else {
            Q_EMIT dispatcher->awake();
        }
        EXPECT_EQ(warmUp.fallbackSampleMayLoad(), blocks) << (blocks ? "about to block" : "awake");
    }
}

// The main thread's warm-up belongs to the warm-up that started it: another
// knows nothing of it, its steps run at the loop's idle moments until none
// is left, and one still under way goes with its warm-up, leaving nothing
// behind.
TEST(MainThreadWarmUpTest, AMainThreadWarmUpIsItsWarmUpsOwn) {
    auto& application = test::uiApplication();
    const auto childrenBefore = application.children().size();
    {
        FirstWindowWarmUp warmUp;
        EXPECT_FALSE(warmUp.mainThreadWarmUpUnderWay());
        warmUp.warmUpMainThreadWhileIdle();
        EXPECT_TRUE(warmUp.mainThreadWarmUpUnderWay());
        const FirstWindowWarmUp other;
        EXPECT_FALSE(other.mainThreadWarmUpUnderWay());
    }
    EXPECT_EQ(application.children().size(), childrenBefore);

    // With no warm-up thread to wait for, the steps run one per idle moment
    // of a waiting loop until none is left.
    FirstWindowWarmUp warmUp;
    warmUp.warmUpMainThreadWhileIdle();
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (!warmUp.mainThreadWarmUpUnderWay()) loop.quit();
    });
    poll.start(5);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);  // only if the steps never end
    loop.exec();
    EXPECT_FALSE(warmUp.mainThreadWarmUpUnderWay());
    // A later warm-up readies the heap again, the rest being done.
    warmUp.warmUpMainThreadWhileIdle();
    EXPECT_TRUE(warmUp.mainThreadWarmUpUnderWay());
}

}  // namespace
}  // namespace tavrin::window
