// Observer lists, owner tokens, the one cancellation token, delivery without
// a main loop and the main-thread checks.

#include <atomic>
#include <thread>

#include "TestSupport.h"
#include "platform/CancellationToken.h"
#include "platform/MainLoop.h"
#include "platform/ObserverList.h"
#include "platform/OwnerToken.h"
#include "platform/Queues.h"
#include "platform/ThreadChecks.h"

namespace tavrin::platform {
namespace {

// An owner of two lists, as a document is.
struct Source {
    ObserverList<Source> changed;
    ObserverList<Source, int, const std::string&> named;
    void change() { changed.notify(); }
    void name(int n, const std::string& text) { named.notify(n, text); }
};

TEST(ObserverListTest, EveryObserverHearsEachNotificationInTheOrderAdded) {
    Source source;
    std::vector<std::string> heard;
    auto first = source.named.add(
        [&](int n, const std::string& t) { heard.push_back("a" + std::to_string(n) + t); });
    auto second = source.named.add(
        [&](int n, const std::string& t) { heard.push_back("b" + std::to_string(n) + t); });
    source.name(1, "x");
    EXPECT_EQ(heard, (std::vector<std::string>{"a1x", "b1x"}));
    EXPECT_EQ(source.named.count(), 2u);

    // Dropping a token removes its observer; moving one keeps it.
    first.reset();
    ObserverToken moved = std::move(second);
    EXPECT_FALSE(second.isActive());
    EXPECT_TRUE(moved.isActive());
    source.name(2, "y");
    EXPECT_EQ(heard.back(), "b2y");
    EXPECT_EQ(heard.size(), 3u);
    {
        ObserverToken scoped =
            source.named.add([&](int, const std::string&) { heard.push_back("c"); });
    }
    source.name(3, "z");
    EXPECT_EQ(heard.size(), 4u);
    EXPECT_EQ(source.named.count(), 1u);
}

TEST(ObserverListTest, NothingIsDeliveredAfterRemovalEvenWithinANotification) {
    Source source;
    std::vector<std::string> heard;
    ObserverToken second;
    ObserverToken added;
    auto first = source.changed.add([&] {
        heard.push_back("first");
        second.reset();  // the next observer goes before its turn
        if (!added.isActive()) added = source.changed.add([&] { heard.push_back("added"); });
    });
    second = source.changed.add([&] { heard.push_back("second"); });
    source.change();
    EXPECT_EQ(heard, std::vector<std::string>{"first"});  // one added meanwhile waits
    source.change();
    EXPECT_EQ(heard, (std::vector<std::string>{"first", "first", "added"}));
}

TEST(ObserverListTest, ATokenMayOutliveItsList) {
    ObserverToken token;
    {
        Source source;
        token = source.changed.add([] {});
        EXPECT_TRUE(token.isActive());
    }
    EXPECT_FALSE(token.isActive());
    token.reset();  // nothing to remove any more
}

class OwnerTokenTest : public test::ManualLoopTest {};

TEST_F(OwnerTokenTest, GuardedAndWeakCallbacksAreDroppedOnceTheOwnerIsGone) {
    int calls = 0;
    auto owner = std::make_unique<OwnerToken>();
    auto guarded = owner->guard([&](int n) { calls += n; });
    guarded(1);
    EXPECT_EQ(calls, 1);
    owner->invalidate();  // a new run: what was guarded before is dropped
    guarded(10);
    EXPECT_EQ(calls, 1);
    // A callback whose answer is needed: the answer while the owner is
    // there, the fallback once it starts over or is gone.
    const auto answer = owner->guardOr(-1, [&](int n) { return calls + n; });
    EXPECT_EQ(answer(5), 6);
    auto fresh = owner->guard([&](int n) { calls += n; });
    mainLoop().post([fresh]() mutable { fresh(100); });
    owner.reset();  // gone before the posted result runs
    loop().runPending();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(answer(5), -1);

    struct Owner {
        int value = 0;
    };
    auto shared = std::make_shared<Owner>();
    auto call =
        whileAlive(std::weak_ptr<Owner>(shared), [](Owner& self, int n) { self.value += n; });
    call(2);
    EXPECT_EQ(shared->value, 2);
    std::weak_ptr<Owner> watch = shared;
    shared.reset();
    call(3);  // no owner: nothing happens
    EXPECT_TRUE(watch.expired());
}

TEST_F(OwnerTokenTest, ResultsGoThroughTheMainLoopAndAtOnceWithoutOne) {
    std::atomic<bool> ran{false};
    std::thread::id where;
    globalQueue().async([&] {
        postToMainLoop([&] {
            where = std::this_thread::get_id();
            ran = true;
        });
    });
    ASSERT_TRUE(loop().runUntil([&] { return ran.load(); }));
    EXPECT_EQ(where, std::this_thread::get_id());

    setMainLoop(nullptr);
    bool inline_ = false;
    postToMainLoop([&] { inline_ = true; });
    EXPECT_TRUE(inline_);
    // The variant for event threads drops the task when no loop is installed
    // instead of running it on the calling thread.
    bool dropped = true;
    EXPECT_FALSE(postToMainLoopIfInstalled([&] { dropped = false; }));
    EXPECT_TRUE(dropped);
    setMainLoop(loop_);

    std::atomic<bool> posted = false;
    std::thread([&] { EXPECT_TRUE(postToMainLoopIfInstalled([&] { posted = true; })); }).join();
    EXPECT_FALSE(posted.load());
    ASSERT_TRUE(loop().runUntil([&] { return posted.load(); }));
}

TEST(CancellationTokenTest, OnceSetItStaysSetForEveryThread) {
    CancellationToken token;
    EXPECT_FALSE(token.isCancelled());
    std::thread([&] { token.cancel(); }).join();
    EXPECT_TRUE(token.isCancelled());
    token.cancel();
    EXPECT_TRUE(token.isCancelled());
}

class ThreadChecksTest : public test::ManualLoopTest {};

TEST_F(ThreadChecksTest, TheMainThreadIsTheLoopsAndEveryThreadWithoutOne) {
    EXPECT_TRUE(isMainThread());
    bool worker = true;
    std::thread([&] { worker = isMainThread(); }).join();
    EXPECT_FALSE(worker);
    setMainLoop(nullptr);
    std::thread([&] { worker = isMainThread(); }).join();
    EXPECT_TRUE(worker);
    setMainLoop(loop_);
}

TEST_F(ThreadChecksTest, AMainThreadEntryCalledElsewhereAbortsWhenChecksAreOn) {
    if (!kThreadChecks) GTEST_SKIP() << "thread checks are compiled out of this build";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto entry = [] { TAVRIN_ASSERT_MAIN_THREAD(); };
    entry();  // fine here
    EXPECT_DEATH(std::thread(entry).join(), "called off the main thread");
}

}  // namespace
}  // namespace tavrin::platform
