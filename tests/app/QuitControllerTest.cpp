// The quit flow on the manual clock: when the application ends at once,
// reviews its unsaved documents first, or waits for saves; cancelled
// reviews, discarded journals and a save that never ends.

#include <algorithm>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "app/QuitController.h"

namespace tavrin::test {
namespace {

using app::QuitController;
using Reply = QuitController::Reply;

// Drives a QuitController against a fake host and fake windows, which write a line into a shared
// log for each step, so a test can compare the order of a whole flow with a list of strings. A
// request asks the host for its dirty windows, goes on to the alert, the reviews or the running
// saves, and reports its end through the callback given to requestQuit. The fakes answer on the
// spot unless a flag makes them keep the callback, which the test then calls by hand. Time stands
// still until a test runs or advances the manual loop, so the loop has to be driven before an
// outcome is read.
struct Log {
    std::vector<std::string> events;
    void add(std::string event) { events.push_back(std::move(event)); }
};

struct FakeWindow final : app::QuitWindow {
    FakeWindow(std::string name, Log& log) : name(std::move(name)), log(log) {}
    bool isClosed() const override { return closed; }
    bool isDirty() const override { return dirty; }
    void bringToFront() override { log.add("front " + name); }
    // Logs the call before it decides anything, so a held review shows in the log just like an
    // answered one.
    void reviewForQuit(std::function<void(bool)> completion) override {
        log.add("review " + name);
        if (holdsReview) {
            heldReview = std::move(completion);
            return;
        }
        // The window counts as closed before the completion runs, so code called from inside it
        // already sees the final state. The same flag is the answer: true lets the quit go on,
        // false abandons it.
        if (closesOnReview) closed = true;
        completion(closesOnReview);
    }
    // Leaves the window open and dirty; the log line is the only trace of a discarded journal.
    void discardRecoveryJournal() override { log.add("discard " + name); }
    std::string name;
    Log& log;
    bool closed = false;
    bool dirty = true;
    bool closesOnReview = true;
    // The window's prompt stays up until the test answers it.
    bool holdsReview = false;
    std::function<void(bool)> heldReview;
};

struct FakeHost final : app::QuitHost {
    explicit FakeHost(Log& log) : log(log) {}
    // Built from the flags at each call, in the order of `windows`, which the tests read as front
    // to back.
    std::vector<std::shared_ptr<app::QuitWindow>> dirtyWindows() override {
        std::vector<std::shared_ptr<app::QuitWindow>> dirty;
        for (const auto& window : windows) {
            // The closed flag has to be tested too: a review closes a window but leaves its dirty
            // flag set.
            if (!window->closed && window->dirty) dirty.push_back(window);
        }
        return dirty;
    }
    // The answer is the index of the chosen button: 0 reviews the changes, 1 discards them, 2
    // cancels the quit.
    void runQuitAlert(const app::AlertText& alert, std::function<void(int)> answer) override {
        log.add("alert " + alert.message);
        if (answersLater) {
            heldAnswer = std::move(answer);
            return;
        }
        answer(alertAnswer);
    }
    // A test ends a save by emptying `saving`; nothing is signalled, so the controller learns of
    // it by asking again.
    std::vector<std::string> documentsBeingSaved() override { return saving; }
    // Leaves out closed windows, so the moment of the call matters: made after the first review,
    // it would already miss a window. The name serves as the path, which lets a test tell the
    // records apart.
    std::vector<window::SessionWindowState> captureSessionForQuit() override {
        log.add("capture");
        std::vector<window::SessionWindowState> records;
        for (const auto& window : windows) {
            if (!window->closed) records.push_back({.path = window->name});
        }
        return records;
    }
    void terminateApplication() override { log.add("terminate"); }
    // Needs at least one name, since it logs the first. The callback is kept so that a test can
    // give up the quit later.
    void showSavesInFlight(const std::vector<std::string>& names,
                           std::function<void()> cancelQuit) override {
        log.add("saving " + names.front());
        cancel = std::move(cancelQuit);
    }
    void hideSavesInFlight() override { log.add("hide"); }

    Log& log;
    std::vector<std::shared_ptr<FakeWindow>> windows;
    int alertAnswer = 0;
    // The question stays up (answered through heldAnswer), as the
    // application's alert does.
    bool answersLater = false;
    std::function<void(int)> heldAnswer;
    std::vector<std::string> saving;
    std::function<void()> cancel;
};

class QuitControllerTest : public ManualLoopTest {
protected:
    void addWindows(std::initializer_list<const char*> names) {
        for (const char* name : names)
            host.windows.push_back(std::make_shared<FakeWindow>(name, log));
    }
    // Checks the immediate reply, then runs the work that is due without moving the clock. The
    // result is empty if the quit is still undecided. Use it for flows that end within this call,
    // because the callback writes to a local variable.
    std::optional<bool> quit(Reply expected) {
        std::optional<bool> finished;
        EXPECT_EQ(controller.requestQuit([&](bool quits) { finished = quits; }), expected);
        loop().runPending();
        return finished;
    }
    // The order of these three members counts: the host refers to the log and the controller to
    // the host, so each is built after, and destroyed before, what it refers to.
    Log log;
    FakeHost host{log};
    QuitController controller{host};
};

TEST_F(QuitControllerTest, DecidesFromTheDirtyWindows) {
    const std::string three =
        "alert You have 3 Tavrin documents with unsaved changes. Do you want to review these "
        "changes before quitting?";
    const struct Case {
        const char* name;
        // Its length is also the number of windows: {false, true} makes a clean window a and a
        // dirty window b, so b is reviewed without an alert.
        std::vector<bool> dirty;  // per window a, b, c
        int alertAnswer;
        Reply reply;
        std::optional<bool> finished;
        std::vector<std::string> events;
    } cases[] = {
        {"nothing dirty: now, no alert", {false, false}, 0, Reply::now, true, {"terminate"}},
        {"one dirty: its own prompt, no alert",
         {false, true},
         0,
         Reply::later,
         true,
         {"capture", "front b", "review b", "terminate"}},
        {"three dirty: the alert, then frontmost first",
         {true, true, true},
         0,
         Reply::later,
         true,
         {three, "capture", "front a", "review a", "front b", "review b", "front c", "review c",
          "terminate"}},
        {"Discard Changes: journals go, no review",
         {true, true, true},
         1,
         Reply::now,
         true,
         {three, "discard a", "discard b", "discard c", "terminate"}},
        {"Cancel: nothing happens", {true, true, true}, 2, Reply::cancel, false, {three}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own log, host and controller, as a controller that is terminating
        // could not start the next case afresh.
        Log caseLog;
        FakeHost caseHost(caseLog);
        QuitController caseController(caseHost);
        const char* names[] = {"a", "b", "c"};
        for (size_t i = 0; i < c.dirty.size(); ++i) {
            auto window = std::make_shared<FakeWindow>(names[i], caseLog);
            window->dirty = c.dirty[i];
            caseHost.windows.push_back(window);
        }
        caseHost.alertAnswer = c.alertAnswer;
        std::optional<bool> finished;
        EXPECT_EQ(caseController.requestQuit([&](bool quits) { finished = quits; }), c.reply);
        loop().runPending();
        EXPECT_EQ(finished, c.finished);
        // Comparing the whole list also catches an extra step or a wrong order, such as a capture
        // that comes after the first review.
        EXPECT_EQ(caseLog.events, c.events);
        EXPECT_EQ(caseController.isTerminating(), c.reply != Reply::cancel);
    }
}

// The application's question runs no event loop: its answer comes later,
// and the quit waits for it (a second request meanwhile is turned away).
TEST_F(QuitControllerTest, TheReviewQuestionMayAnswerLater) {
    const struct Case {
        const char* name;
        int answer;
        std::optional<bool> finished;
        std::vector<std::string> eventsAfterAnswer;
    } cases[] = {
        {"Review Changes",
         0,
         true,
         {"capture", "front a", "review a", "front b", "review b", "terminate"}},
        {"Discard Changes", 1, true, {"discard a", "discard b", "terminate"}},
        {"Cancel", 2, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Log caseLog;
        FakeHost caseHost(caseLog);
        QuitController caseController(caseHost);
        for (const char* name : {"a", "b"})
            caseHost.windows.push_back(std::make_shared<FakeWindow>(name, caseLog));
        caseHost.answersLater = true;
        std::optional<bool> finished;
        // The reply is the same in each case, even for Cancel, because the answer is not known yet
        // when the request returns.
        EXPECT_EQ(caseController.requestQuit([&](bool quits) { finished = quits; }), Reply::later);
        EXPECT_TRUE(caseController.isPending());
        std::optional<bool> second;
        // The second request gets its own callback with false at once, while the first stays open:
        // `finished` is still empty below.
        EXPECT_EQ(caseController.requestQuit([&](bool quits) { second = quits; }), Reply::cancel);
        EXPECT_EQ(second, false);
        EXPECT_FALSE(finished);
        // Drops the alert line, so the lists hold just what the answer sets off; for Cancel that
        // is nothing.
        caseLog.events.clear();
        ASSERT_TRUE(caseHost.heldAnswer);
        caseHost.heldAnswer(c.answer);
        loop().runPending();
        EXPECT_EQ(finished, c.finished);
        EXPECT_EQ(caseLog.events, c.eventsAfterAnswer);
        EXPECT_EQ(caseController.isTerminating(), c.answer != 2);
    }
}

// The timed quit: whatever the quit flow waits for (a question, a window's
// prompt, a save), the application ends now, and a late answer changes nothing.
TEST_F(QuitControllerTest, TerminateNowEndsWhateverTheFlowWaitsFor) {
    const struct Case {
        const char* name;
        // Runs after window b was made clean, so it starts from one dirty window, a. Making b
        // dirty again gives two and brings up the question; making a clean as well leaves just the
        // save to wait for.
        std::function<void(FakeHost&)> setUp;
    } cases[] = {
        {"the review question is up",
         [](FakeHost& h) {
             h.answersLater = true;
             h.windows[1]->dirty = true;
         }},
        {"a window's prompt is up", [](FakeHost& h) { h.windows[0]->holdsReview = true; }},
        {"a save runs",
         [](FakeHost& h) {
             h.windows[0]->dirty = false;
             h.saving = {"big.log"};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Log caseLog;
        FakeHost caseHost(caseLog);
        QuitController caseController(caseHost);
        for (const char* name : {"a", "b"})
            caseHost.windows.push_back(std::make_shared<FakeWindow>(name, caseLog));
        caseHost.windows[1]->dirty = false;
        c.setUp(caseHost);
        std::optional<bool> finished;
        EXPECT_EQ(caseController.requestQuit([&](bool quits) { finished = quits; }), Reply::later);
        // The loop is not run between this call and the checks below, so the end has to come
        // within the call itself.
        caseController.terminateNow();
        EXPECT_EQ(finished, true);
        EXPECT_EQ(std::ranges::count(caseLog.events, std::string("terminate")), 1);
        EXPECT_FALSE(caseController.isWaitingForSaves());
        // Answers that come afterwards do nothing more.
        if (caseHost.heldAnswer) caseHost.heldAnswer(2);
        // False would abandon a quit that was still under way; here it must neither undo the
        // termination nor log a second one.
        if (caseHost.windows[0]->heldReview) caseHost.windows[0]->heldReview(false);
        loop().advance(1.0);
        EXPECT_EQ(std::ranges::count(caseLog.events, std::string("terminate")), 1);
        EXPECT_TRUE(caseController.isTerminating());
    }
}

TEST_F(QuitControllerTest, ACancelledReviewAbandonsTheQuitAndTheNextStartsOver) {
    addWindows({"a", "b", "c"});
    // Window a closes, b refuses, and c is never reached, so the checks below find a closed and c
    // still open.
    host.windows[1]->closesOnReview = false;
    EXPECT_EQ(quit(Reply::later), false);
    EXPECT_TRUE(host.windows[0]->closed);
    EXPECT_FALSE(host.windows[2]->closed);
    EXPECT_FALSE(controller.isTerminating());
    EXPECT_FALSE(controller.takeSessionSnapshot());  // dropped with the quit

    // Again: the two left, counted anew; a window saved meanwhile is skipped.
    log.events.clear();
    host.windows[1]->closesOnReview = true;
    host.windows[2]->dirty = true;
    host.alertAnswer = 0;
    controller.requestQuit();
    // Has to stand between the request and the loop's run: the alert has already counted b and c,
    // and c must be found clean when its turn comes.
    host.windows[2]->dirty = false;  // saved by other means before its turn
    loop().runPending();
    EXPECT_EQ(log.events.front(),
              "alert You have 2 Tavrin documents with unsaved changes. Do you want to review "
              "these changes before quitting?");
    EXPECT_EQ(std::ranges::count(log.events, std::string("review c")), 0);
    EXPECT_EQ(log.events.back(), "terminate");
}

TEST_F(QuitControllerTest, TheSessionListsTheWindowsOpenWhenTheQuitBegan) {
    addWindows({"a", "b"});
    EXPECT_EQ(quit(Reply::later), true);
    EXPECT_TRUE(host.windows[0]->closed && host.windows[1]->closed);
    // Both windows are closed by now, so the two records can only come from a capture made before
    // the reviews. Taking the snapshot empties it, as the second call shows.
    const auto records = controller.takeSessionSnapshot();
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ((*records)[0].path, "a");
    EXPECT_FALSE(controller.takeSessionSnapshot());
}

TEST_F(QuitControllerTest, RunningSavesAreAwaitedByPollingAndASecondRequestIsIgnored) {
    // No window was added, so nothing is dirty and the flow goes straight to waiting for the save.
    host.saving = {"big.log"};
    std::optional<bool> finished;
    EXPECT_EQ(controller.requestQuit([&](bool quits) { finished = quits; }), Reply::later);
    EXPECT_TRUE(controller.isWaitingForSaves());
    std::optional<bool> second;
    EXPECT_EQ(controller.requestQuit([&](bool quits) { second = quits; }), Reply::cancel);
    EXPECT_EQ(second, false);

    loop().advance(0.35);
    EXPECT_FALSE(finished);
    host.saving.clear();  // the save ends between two polls
    // The clock stands at 0.39 s here and at 0.41 s after the next step; the poll that notices the
    // finished save falls between the two.
    loop().advance(0.04);
    EXPECT_FALSE(finished);
    loop().advance(0.02);  // the next poll, within 100 ms of the end
    EXPECT_EQ(finished, true);
    // A save this short brings up no notice, so neither "saving" nor "hide" is logged.
    EXPECT_EQ(log.events, std::vector<std::string>{"terminate"});
    EXPECT_FALSE(controller.isWaitingForSaves());
}

TEST_F(QuitControllerTest, ASaveThatNeverEndsIsShownAndTheQuitCanBeGivenUp) {
    host.saving = {"mounted.log"};
    std::optional<bool> finished;
    controller.requestQuit([&](bool quits) { finished = quits; });
    // Stops 0.15 s before the notice is due; the 0.2 s that follow end 0.05 s past it.
    loop().advance(QuitController::kStuckSaveNoticeSeconds - 0.15);
    EXPECT_TRUE(log.events.empty());
    loop().advance(0.2);
    EXPECT_EQ(log.events, std::vector<std::string>{"saving mounted.log"});
    loop().advance(5.0);  // the same names are not shown again
    EXPECT_EQ(log.events.size(), 1u);
    ASSERT_TRUE(host.cancel);
    host.cancel();
    EXPECT_EQ(finished, false);
    EXPECT_FALSE(controller.isTerminating());
    EXPECT_FALSE(controller.isWaitingForSaves());
    EXPECT_EQ(log.events.back(), "hide");

    // The save ends later: nothing quits.
    host.saving.clear();
    // A poll left running after the cancel would find no save within this second and end the
    // application.
    loop().advance(1.0);
    EXPECT_EQ(std::ranges::count(log.events, std::string("terminate")), 0);
}

}  // namespace
}  // namespace tavrin::test
