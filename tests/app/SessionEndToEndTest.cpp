// Sessions through the real application, offscreen: a quit reviews the
// edited window and writes the session; the next launch in the same home
// brings back groups, pins, carets and scroll; a file touched in between
// opens at the top. Also the restore's own rules (groups by leader, pins,
// open files, moved files, the summary) and the crash-loop guard on the
// manual clock.

#include <QTest>

#include <sys/stat.h>
#include <utime.h>

#include "Eventually.h"
#include "SessionTestSupport.h"
#include "UiTestSupport.h"
#include "app/AppDelegateTesting.h"
#include "app/AppWindows.h"
#include "app/SessionRecords.h"
#include "app/SessionRestore.h"
#include "app/StartWindowController.h"
#include "document/TavrinDocument.h"
#include "window/StatusBarView.h"
#include "window/WindowPane.h"

namespace tavrin::test {
namespace {

using Controller = window::EditorWindowController;

// Runs the application's delegate with its final exit replaced by a counter, and plays a relaunch
// by destroying the delegate and making another over the same files. What the first one wrote, the
// session, the restore counter and the saved documents, is what the next one finds. Later tests
// skip the quit: they hand records straight to the restore, search a small folder tree for a moved
// file, or put the main loop on a manual clock to check the guard against repeated crashes. The
// exit replacement belongs to a delegate, so it has to be installed again after each relaunch that
// may quit. Tab groups are compared as lists of file names, in tab order.
std::vector<std::string> names(const std::vector<Controller*>& group) {
    std::vector<std::string> list;
    for (auto* controller : group) list.push_back(controller->tavrinDocument()->url().filename());
    return list;
}

class SessionEndToEndTest : public ScriptedAppTest {
protected:
    void SetUp() override {
        ScriptedAppTest::SetUp();
        installQuitSeam();
    }
    // Without this a finished quit would go on to the application's real exit. The count also
    // tells a test when the quit, saves included, is through.
    void installQuitSeam() {
        delegate->quitApplication = [this] { ++quits; };
    }
    // Returns once the document's first index is complete, waiting up to 30 seconds, so callers
    // can set carets and scroll at once. A failed open is reported here and returns null, which
    // callers must still check.
    Controller* open(const fs::path& path) {
        auto* controller = delegate->openDocument(path);
        EXPECT_NE(controller, nullptr);
        if (controller) {
            EXPECT_TRUE(QTest::qWaitFor(
                [&] { return controller->tavrinDocument()->initialIndexComplete(); }, 30000));
        }
        return controller;
    }
    // Compares the file name without its folder and returns the first match, so names must be
    // unique within a test. That is also what finds a file which was reopened from another folder.
    Controller* windowFor(const std::string& name) {
        for (auto* controller : delegate->windows()) {
            if (controller->tavrinDocument()->url().filename() == name) return controller;
        }
        return nullptr;
    }
    int quits = 0;
};

TEST_F(SessionEndToEndTest, QuitAndRelaunchBringBackGroupsPinsCaretsAndScroll) {
    const fs::path a = file("a.log", generatedLog(3'000));
    const fs::path b = file("b.log", generatedLog(500));
    const fs::path c = file("c.log", generatedLog(3'000));
    auto* ca = open(a);
    auto* cc = open(c);
    // Opened last, so b is the current tab when the next command moves a tab into a window of its
    // own; a and c stay together.
    auto* cb = open(b);
    ASSERT_TRUE(ca && cb && cc);
    // Two groups: c (pinned) and a; then b alone.
    ASSERT_TRUE(delegate->perform("moveTabToNewWindow"));
    // Pinning moves c in front of a, although a was opened first. The relaunch must bring back
    // this order.
    delegate->appWindows().tabGroups().setPinned(cc, true);
    cc->activeEditorView().setSelection({5'000, 5'000});
    cc->activeEditorView().setScrollOffsetY(900.0);
    // A caret away from the start, so that finding it at 0 after the relaunch shows the old
    // position was dropped for the changed file.
    ca->activeEditorView().setSelection({70, 70});
    // Read back instead of taking 900 for granted, as the view has the last word on its offset. It
    // must not be zero, or a view that was never scrolled back would pass the later comparison.
    const double scrollC = cc->activeEditorView().scrollOffsetY();
    ASSERT_GT(scrollC, 0.0);
    // One edit, saved through the review.
    QTest::keyClicks(cb->editorView().widget(), "Hi ");
    ASSERT_TRUE(cb->tavrinDocument()->isDirty());
    windowDialogs->answers = {0};  // Save

    ASSERT_TRUE(delegate->perform("terminate"));
    // Waits because the quit first saves b, which was edited, and that runs on after the command
    // returns.
    TRY_COMPARE_WITH_TIMEOUT(quits, 1, 30000);
    EXPECT_EQ(windowDialogs->alerts.size(), 1u);  // only b's own prompt
    EXPECT_EQ(readFile(b), "Hi " + generatedLog(500));
    EXPECT_FALSE(delegate->startWindow() && delegate->startWindow()->isVisible());
    const auto session = app::SessionStore::load();
    ASSERT_TRUE(session);
    // Every window open when the quit began, b included.
    ASSERT_EQ(session->windows.size(), 3u);
    // With no counter left behind, the next launch starts counting from nothing, which is why it
    // reads 1 further down.
    EXPECT_FALSE(fs::exists(app::restoreAttemptsFileURL().value()));

    // Between the runs a touches its file.
    {
        // Appending changes the file's size as well as its time, the two things a session record
        // keeps about a file.
        std::string grown = readFile(a) + "appended\n";
        writeFile(a, grown);
    }
    // The old delegate has to be gone before the new one is made, as a new process would find no
    // trace of it in memory.
    delegate.reset();
    makeDelegate();
    installQuitSeam();
    delegate->applicationDidFinishLaunching();
    TRY_COMPARE(delegate->windows().size(), 3u);
    const auto groups = delegate->appWindows().tabGroups().liveGroups();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(names(groups[0]), (std::vector<std::string>{"c.log", "a.log"}));
    EXPECT_EQ(names(groups[1]), std::vector<std::string>{"b.log"});
    auto* rc = windowFor("c.log");
    auto* ra = windowFor("a.log");
    ASSERT_TRUE(rc && ra);
    EXPECT_TRUE(delegate->appWindows().tabGroups().isPinned(rc));
    EXPECT_FALSE(delegate->appWindows().tabGroups().isPinned(ra));
    EXPECT_EQ(rc->activeEditorView().selection().head, 5'000u);
    // Polled, unlike the caret, so the view may reach its offset a little after the window opens.
    TRY_COMPARE(rc->activeEditorView().scrollOffsetY(), scrollC);
    // The touched file starts at the top and says why.
    EXPECT_EQ(ra->activeEditorView().selection().head, 0u);
    EXPECT_EQ(
        ra->statusBar()->banner,
        std::optional<std::string>("File changed since last session \u2014 starting at the top"));
    EXPECT_EQ(app::readRestoreAttempts(), 1);
    EXPECT_FALSE(delegate->startWindow() && delegate->startWindow()->isVisible());

    TRY_VERIFY_WITH_TIMEOUT(ra->tavrinDocument()->initialIndexComplete(), 30000);
    delegate->appWindows().showController(ra);
    // The window system makes it the key window; commands then go to it.
    TRY_VERIFY(delegate->focusedWindow() == ra);
    // The caret is at 0, so the letter lands before the first line; the saved file must also keep
    // the line appended between the runs.
    QTest::keyClicks(ra->editorView().widget(), "X");
    ASSERT_TRUE(delegate->perform("saveDocument"));
    TRY_VERIFY_WITH_TIMEOUT(!ra->tavrinDocument()->isDirty(), 30000);
    EXPECT_EQ(readFile(a), "X" + generatedLog(3'000) + "appended\n");
}

// One window with two tabs comes back as one window with the same two tabs,
// showing the tab it showed; also when the launch names one of its files,
// which then comes forward.
TEST_F(SessionEndToEndTest, AWindowOfTwoTabsComesBackAsOneWindowShowingItsTab) {
    const fs::path a = file("a.log", generatedLog(100));
    const fs::path b = file("b.log", generatedLog(100));
    auto* ca = open(a);
    auto* cb = open(b);
    ASSERT_TRUE(ca && cb);
    ASSERT_EQ(delegate->appWindows().tabGroups().members(ca), (std::vector<Controller*>{ca, cb}));
    // Shows the tab that was opened first, so a restore that merely shows the last one opened
    // would fail.
    delegate->appWindows().showController(ca);
    ASSERT_TRUE(ca->window()->isVisible());
    ASSERT_FALSE(cb->window()->isVisible());
    ASSERT_TRUE(delegate->perform("terminate"));
    TRY_COMPARE_WITH_TIMEOUT(quits, 1, 30000);

    const struct Case {
        const char* name;
        std::vector<fs::path> named;
        std::string shown;
    } cases[] = {
        {"nothing named", {}, "a.log"},
        {"its hidden tab named", {b}, "b.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The launch of the previous case raised the counter; cleared here, it cannot add up from
        // case to case and bring up the crash question.
        app::clearRestoreAttempts();
        delegate.reset();
        makeDelegate();
        installQuitSeam();
        delegate->applicationWillFinishLaunching();
        // The files are handed over between the two launch calls, before the session is restored.
        // The window count of 2 below shows that a named file is not opened a second time.
        if (!c.named.empty()) delegate->openFiles(c.named);
        delegate->applicationDidFinishLaunching();
        TRY_COMPARE(delegate->windows().size(), 2u);
        const auto groups = delegate->appWindows().tabGroups().liveGroups();
        ASSERT_EQ(groups.size(), 1u);
        EXPECT_EQ(names(groups[0]), (std::vector<std::string>{"a.log", "b.log"}));
        // Each tab has a window of its own and just the shown one is visible, so this list must
        // hold exactly one name.
        std::vector<std::string> visible;
        for (auto* controller : delegate->windows()) {
            if (controller->window()->isVisible())
                visible.push_back(controller->tavrinDocument()->url().filename());
        }
        EXPECT_EQ(visible, std::vector<std::string>{c.shown});
    }
}

class SessionRestoreTest : public SessionEndToEndTest {
protected:
    // Describes a file as a saved session would, from its present state on disk. For a file that
    // does not exist, size and time stay unset.
    window::SessionWindowState record(const fs::path& path, std::optional<int> group = {},
                                      bool pinned = false) {
        window::SessionWindowState state;
        state.path = path.string();
        state.modeCode = "whole";
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            state.fileSize = static_cast<uint64_t>(st.st_size);
            // Seconds and nanoseconds become one number: 100 s and 500,000,000 ns give 100.5.
            state.fileModificationTime = static_cast<double>(st.st_mtim.tv_sec) +
                                         static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
        }
        state.groupIndex = group;
        if (pinned) state.isPinned = true;
        return state;
    }
};

TEST_F(SessionRestoreTest, GroupsFollowTheirLeadersAndPinsGoAfterThePinned) {
    const auto a = file("a.log"), b = file("b.log"), c = file("c.log"), d = file("d.log");
    // Group 0 gets a and b, group 1 gets c, and d names no group. After the restore, b's pin puts
    // it ahead of its leader a, and d comes last.
    const auto records = std::vector{record(a, 0), record(b, 0, true), record(c, 1), record(d)};
    EXPECT_EQ(delegate->sessionRestore().restoreSessionWindows(records, {}), 4);
    const auto groups = delegate->appWindows().tabGroups().liveGroups();
    ASSERT_EQ(groups.size(), 2u);
    // A record without a group joins group 0; the pin moves b to the front.
    EXPECT_EQ(names(groups[0]), (std::vector<std::string>{"b.log", "a.log", "d.log"}));
    EXPECT_EQ(names(groups[1]), std::vector<std::string>{"c.log"});
    // Open files are neither reopened nor counted.
    EXPECT_EQ(delegate->sessionRestore().restoreSessionWindows(records, {}), 0);
    EXPECT_EQ(delegate->windows().size(), 4u);
    EXPECT_EQ(delegate->sessionRestore().restoreSessionWindows({}, {}), 0);
}

TEST_F(SessionRestoreTest, MovedFilesAreFoundUnderTheRootsAndMissingOnesSummarised) {
    const auto original = file("moved.log", "moved content\n");
    // Recorded before the move, so it holds the old path; renaming keeps the size and modification
    // time by which the file is found again.
    auto state = record(original);
    const fs::path root = home->path() / "root";
    fs::create_directories(root / "x" / "y");
    fs::rename(original, root / "x" / "y" / "moved.log");
    // At launch (no roots) a moved file is skipped.
    EXPECT_EQ(delegate->sessionRestore().restoreSessionWindows({state}, {}), 0);
    // Under a root it is found by name, size and time.
    const auto other = file("other.log");
    // Neither of these files was ever written, so they cannot be found under the root either. The
    // banner names them in the order of the records.
    const auto gone = record(home->path() / "a.log");
    const auto alsoGone = record(home->path() / "b.csv");
    EXPECT_EQ(delegate->sessionRestore().restoreSessionWindows(
                  {gone, state, record(other), alsoGone}, {root}),
              2);
    auto* found = windowFor("moved.log");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->tavrinDocument()->url(), root / "x" / "y" / "moved.log");
    EXPECT_EQ(delegate->windows().front()->statusBar()->banner,
              std::optional<std::string>(
                  "Restored 2 documents; 2 no longer exist and were skipped: a.log, b.csv"));
    // Called twice because two documents are open: once the first is closed, the other is the
    // front one. The next restore then has a window list of its own.
    delegate->windows().front()->closeWindow();
    delegate->windows().front()->closeWindow();
    const auto single = file("single.log");
    EXPECT_EQ(delegate->sessionRestore().restoreSessionWindows({record(single), gone}, {}), 1);
    EXPECT_EQ(delegate->windows().front()->statusBar()->banner,
              std::optional<std::string>(
                  "Restored 1 document; 1 no longer exists and was skipped: a.log"));
}

TEST(MovedFileSearch, TimesDepthAndTheEntryLimit) {
    TempDir dir;
    const fs::path root = dir.path();
    // The depth limit passed below is 3: deep.log lies three folders down, just within it, and
    // deeper.log one further. All three files hold five bytes, so size alone never tells them
    // apart.
    fs::create_directories(root / "1" / "2" / "3" / "4");
    writeFile(root / "1" / "2" / "3" / "deep.log", "12345");
    writeFile(root / "1" / "2" / "3" / "4" / "deeper.log", "12345");
    writeFile(root / "1" / "near.log", "12345");
    struct stat st {};
    ASSERT_EQ(::stat((root / "1" / "near.log").c_str(), &st), 0);
    const double time =
        static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    using app::AppDelegate;
    const struct Case {
        const char* name;
        const char* file;
        uint64_t size;
        // The wanted modification time; without one, name and size decide. The cases put the
        // tolerance between 1.5 and 2.5 seconds.
        std::optional<double> time;
        // The number of folder entries the search may look at. Reaching deep.log takes at least
        // four, the folders 1, 2 and 3 and the file itself, so a limit of 3 ends the search before
        // it.
        int64_t entries;
        bool found;
    } cases[] = {
        {"same time", "near.log", 5, time, 5000, true},
        {"1.5 s apart", "near.log", 5, time + 1.5, 5000, true},
        {"2.5 s apart", "near.log", 5, time - 2.5, 5000, false},
        {"no time wanted", "near.log", 5, std::nullopt, 5000, true},
        {"other size", "near.log", 6, time, 5000, false},
        {"three levels down", "deep.log", 5, std::nullopt, 5000, true},
        {"four levels down", "deeper.log", 5, std::nullopt, 5000, false},
        {"entry limit reached", "deep.log", 5, std::nullopt, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(app::SessionRestore::findMovedFile(c.file, c.size, c.time, root, 3, c.entries)
                      .has_value(),
                  c.found);
    }
}

// The guard on the manual clock: the restore runs from the launch's block
// directly, and the counter's clearing is a timer of that loop.
class CrashLoopGuardTest : public ScriptedAppTest {
protected:
    void SetUp() override {
        ScriptedAppTest::SetUp();
        // The base class has already made a delegate on the ordinary loop. It is dropped first and
        // made again after the manual loop is in place, so that its timers run on the manual
        // clock.
        delegate.reset();
        clock = std::make_shared<platform::ManualClock>();
        manual = std::make_shared<platform::ManualMainLoop>(clock);
        platform::setMainLoop(manual);
        makeDelegate();
        delegate->quitApplication = [] {};
        // A session whose document is gone: nothing opens.
        window::SessionWindowState gone;
        gone.path = (home->path() / "gone.log").string();
        gone.modeCode = "whole";
        app::SessionStore::save({{gone}, 1.0});
    }
    // Calls the restore step of a launch directly and runs what is due at once; later timers wait
    // until a test advances the clock.
    void launch() {
        app::AppDelegateTesting::restoreSessionAtLaunch(*delegate, {});
        manual->runPending();
    }
    // Stands in for earlier launches that raised the counter and never lived long enough to clear
    // it.
    void setCounter(const std::string& text) {
        writeFile(app::restoreAttemptsFileURL().value(), text);
    }
    bool counterExists() { return fs::exists(app::restoreAttemptsFileURL().value()); }
    const std::string question = "Tavrin crashed while restoring your session";
    std::shared_ptr<platform::ManualClock> clock;
    std::shared_ptr<platform::ManualMainLoop> manual;
};

TEST_F(CrashLoopGuardTest, TheCounterRisesAndClearsAfterAMinute) {
    launch();
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(app::readRestoreAttempts(), 1);
    ASSERT_NE(delegate->startWindow(), nullptr);  // nothing opened
    EXPECT_TRUE(delegate->startWindow()->isVisible());
    // One second short of the minute the counter must still stand, as a crash now would still
    // count; the next step reaches 60.5 s.
    manual->advance(59.0);
    EXPECT_EQ(app::readRestoreAttempts(), 1);
    manual->advance(1.5);
    EXPECT_FALSE(counterExists());
}

TEST_F(CrashLoopGuardTest, TwoCrashedLaunchesAskAndBothAnswersHold) {
    setCounter("2");
    answers = {{question, 0}};  // Start Without Restoring
    launch();
    EXPECT_EQ(asked, std::vector<std::string>{question});
    // Starting without the session removes the counter, so the next launch would not ask again.
    EXPECT_FALSE(counterExists());
    EXPECT_TRUE(app::SessionStore::load());  // the session is kept
    EXPECT_TRUE(delegate->startWindow() && delegate->startWindow()->isVisible());

    delegate.reset();
    makeDelegate();
    asked.clear();
    // The first answer cleared the counter, so it has to be set again for the question to return.
    setCounter("2");
    answers = {{question, 1}};  // Restore Anyway
    launch();
    EXPECT_EQ(asked, std::vector<std::string>{question});
    // Choosing to restore counts as one more attempt, 2 + 1 = 3, so another crash would lead to
    // the question again.
    EXPECT_EQ(app::readRestoreAttempts(), 3);
}

TEST_F(CrashLoopGuardTest, AnUnreadableSessionSkipsTheGuardAndQuitClearsTheCounter) {
    writeFile(app::sessionFileURL().value(), "{not json");
    // Well above the 2 that already brings up the question, so silence here comes from the
    // unreadable session. The counter is left at 5 because no restore was tried.
    setCounter("5");
    launch();
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(app::readRestoreAttempts(), 5);

    setCounter("1");
    // The clock has not moved, so it is the quit that clears the counter and not the one-minute
    // timer.
    delegate->terminate();
    EXPECT_FALSE(counterExists());
}

TEST_F(CrashLoopGuardTest, ABenchQuitRunsTheQuitFlowAfterTheRestore) {
    int quits = 0;
    delegate->quitApplication = [&] { ++quits; };
    ::setenv("TAVRIN_BENCH_SESSION", "quit=0.5", 1);
    launch();
    ::unsetenv("TAVRIN_BENCH_SESSION");
    // The setting asks for a quit after 0.5 s: at 0.4 s nothing may have happened, at 0.6 s the
    // quit must have run once.
    manual->advance(0.4);
    EXPECT_EQ(quits, 0);
    manual->advance(0.2);
    EXPECT_EQ(quits, 1);
    // The quit cleared the counter the restore had raised.
    EXPECT_FALSE(counterExists());
}

}  // namespace
}  // namespace tavrin::test
