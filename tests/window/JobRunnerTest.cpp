// The window's job runner on a real window: the result applies with its
// progress and summary in the job strip; a Cancel, an edit meanwhile or a
// closed window keeps it from applying. Workers that must still be running
// when the test acts wait on a gate the test opens.

#include <QLabel>
#include <QProgressBar>
#include <QToolButton>

#include <atomic>
#include <future>
#include <memory>

#include "WindowTestSupport.h"
#include "findui/FilterController.h"
#include "window/JobRunner.h"
#include "window/WindowFilter.h"

namespace tavrin::test {
namespace {

using window::EditorWindowController;
using window::JobProgress;

// A worker held until the test opens the gate; it records whether it saw
// its token cancelled and that it has returned.
struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<bool> sawCancel{false};
    std::atomic<bool> returned{false};
};

class JobRunnerTest : public WindowTest {
protected:
    // Runs a job whose worker waits for the gate and returns 42.
    void runGated(EditorWindowController& controller, const std::shared_ptr<Gate>& gate,
                  int& applied) {
        controller.jobs().runJob(
            "Count",
            [gate](const storage::DocumentSnapshot&, const platform::CancellationToken& cancel,
                   JobProgress&) {
                gate->opened.wait();
                gate->sawCancel = cancel.isCancelled();
                gate->returned = true;
                return 42;
            },
            [&applied](int value) { applied = value; });
    }
    void finishJobs(EditorWindowController& controller) {
        ASSERT_TRUE(loop().runUntil([&] { return controller.jobs().runningCount() == 0; }));
        loop().runPending();
    }
};

TEST_F(JobRunnerTest, TheResultAppliesWithItsProgressAndSummaryInTheJobStrip) {
    auto& controller = open("apply.txt", "alpha\nbeta\n");
    std::string seen;
    controller.jobs().runJob(
        "Measure",
        [](const storage::DocumentSnapshot& snapshot, const platform::CancellationToken&,
           JobProgress& progress) {
            progress.report(0.5);
            progress.report(1.0);
            const auto b = snapshot.bytes(0, snapshot.totalLength());
            return std::string(b.begin(), b.end());
        },
        [&seen](std::string text) {
            seen = text;
            return std::string("11 bytes");
        });
    auto* strip = controller.filter().jobStrip();
    EXPECT_FALSE(strip->isHidden());
    EXPECT_EQ(strip->titleLabel()->text(), "Measure");
    finishJobs(controller);
    EXPECT_EQ(seen, "alpha\nbeta\n");
    EXPECT_TRUE(strip->isHidden());
    EXPECT_EQ(strip->lastSummary(), "11 bytes");
    EXPECT_EQ(strip->progressBar()->value(), 1000);
}

TEST_F(JobRunnerTest, CancelStopsTheWorkAndNothingApplies) {
    auto& controller = open("cancel.txt", "alpha\nbeta\n");
    auto gate = std::make_shared<Gate>();
    int applied = 0;
    runGated(controller, gate, applied);
    auto* strip = controller.filter().jobStrip();
    strip->cancelButton()->click();
    // The strip lets go at once, before the worker has returned.
    EXPECT_TRUE(strip->isHidden());
    EXPECT_EQ(strip->lastSummary(), "cancelled");
    gate->open.set_value();
    finishJobs(controller);
    EXPECT_TRUE(gate->sawCancel);
    EXPECT_EQ(applied, 0);
    EXPECT_EQ(bytes(controller), "alpha\nbeta\n");
    EXPECT_FALSE(controller.statusBar()->isShowingMessage()) << label(controller);
}

TEST_F(JobRunnerTest, AResultArrivingAfterAnEditIsDroppedWithTheOneMessage) {
    auto& controller = open("stale.txt", "alpha\nbeta\n");
    auto gate = std::make_shared<Gate>();
    int applied = 0;
    runGated(controller, gate, applied);
    controller.tavrinDocument()->applyEdit({0, 0}, "x", {0, 0});
    gate->open.set_value();
    finishJobs(controller);
    EXPECT_EQ(applied, 0);
    EXPECT_EQ(label(controller), "Count cancelled \u2014 document changed");
    EXPECT_EQ(window::JobRunner::staleMessage("Count"), label(controller));
    EXPECT_EQ(controller.filter().jobStrip()->lastSummary(), "document changed");
}

TEST_F(JobRunnerTest, AJobFinishingAfterItsWindowClosedAppliesNothing) {
    auto& controller = open("closed.txt", "alpha\nbeta\n");
    auto gate = std::make_shared<Gate>();
    int applied = 0;
    runGated(controller, gate, applied);
    controller.closeWindow();
    ASSERT_TRUE(controller.isWindowClosed);
    EXPECT_EQ(controller.jobs().runningCount(), 0);
    gate->open.set_value();
    ASSERT_TRUE(loop().runUntil([&] { return gate->returned.load(); }));
    loop().runPending();
    EXPECT_TRUE(gate->sawCancel);  // closing cancelled the work
    EXPECT_EQ(applied, 0);

    // A job asked for after the close does not start.
    bool ran = false;
    controller.jobs().runJob(
        "Late",
        [](const storage::DocumentSnapshot&, const platform::CancellationToken&, JobProgress&) {
            return 1;
        },
        [&ran](int) { ran = true; });
    loop().runPending();
    EXPECT_EQ(controller.jobs().runningCount(), 0);
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tavrin::test
