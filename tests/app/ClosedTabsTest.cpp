// Reopen Closed Tab through the application: records for files only, at
// most twenty newest first, the mode, caret and pin come back, records of
// deleted files are skipped, and an empty stack beeps.

#include <QTest>

#include "Eventually.h"
#include "SessionTestSupport.h"
#include "app/AppDelegateTesting.h"
#include "app/AppWindows.h"
#include "app/ClosedTabs.h"
#include "app/CommandRouter.h"
#include "app/OpenPipeline.h"
#include "app/WindowRouting.h"
#include "document/TavrinDocument.h"
#include "window/WindowPane.h"

namespace tavrin::test {
namespace {

using Controller = window::EditorWindowController;

// The fixture swaps the application's beep for a counter and gives the tests a checked way to open
// files. Each test closes windows with closeWindow(), which is what leaves the records, then takes
// them back either through the "reopenClosedTab" action or by calling reopenClosedTab() directly,
// and compares the windows, the remaining stack and the beeps.
class ClosedTabsTest : public ScriptedAppTest {
protected:
    void SetUp() override {
        ScriptedAppTest::SetUp();
        delegate->beep = [this] { ++beeps; };
    }
    Controller* open(const fs::path& path) {
        // A fatal assertion cannot be used in a method that returns a value, so a failed open is
        // recorded here and the null still reaches the caller.
        auto* controller = delegate->openDocument(path);
        EXPECT_NE(controller, nullptr);
        return controller;
    }
    bool reopenEnabled() {
        // The action's enabled state is brought up to date by validation; without this call the
        // test could read the state from before the last close or reopen.
        delegate->router().validateAll();
        return delegate->action("reopenClosedTab")->isEnabled();
    }
    int beeps = 0;
};

TEST_F(ClosedTabsTest, ReopensInItsModeAtItsCaretAndPinned) {
    const auto a = file("a.log", generatedLog(200));
    // This tab stays open throughout, so the reopened one has a group to join and the window count
    // goes back to 2.
    auto* anchor = open(file("anchor.log"));
    auto* tail = delegate->opening().openForcingEncoding(
        a, document::LargeFileOpenMode::tail(4'000), storage::DetectedEncoding::utf8);
    ASSERT_TRUE(anchor && tail);
    TRY_VERIFY_WITH_TIMEOUT(tail->tavrinDocument()->initialIndexComplete(), 30000);
    // Ten bytes before the end, so a reopened tab that merely put its caret at the start or the
    // end would fail.
    const uint64_t caret = tail->tavrinDocument()->length() - 10;
    tail->activeEditorView().setSelection({caret, caret});
    delegate->windowRouting().setTabPinned(tail, true);
    EXPECT_FALSE(reopenEnabled());
    tail->closeWindow();
    ASSERT_EQ(delegate->closedTabs().closedTabStack().size(), 1u);
    // Comparing with a filled optional demands both that the pin state was recorded and that it is
    // true.
    EXPECT_EQ(delegate->closedTabs().closedTabStack()[0].isPinned, std::optional<bool>(true));
    EXPECT_FALSE(delegate->closedTabs().closedTabStack()[0].groupIndex);
    EXPECT_TRUE(reopenEnabled());

    ASSERT_TRUE(delegate->perform("reopenClosedTab"));
    TRY_COMPARE(delegate->windows().size(), 2u);
    auto* reopened = delegate->windows().back();
    EXPECT_EQ(reopened->tavrinDocument()->url().filename(), "a.log");
    EXPECT_EQ(reopened->tavrinDocument()->openMode(), document::LargeFileOpenMode::tail(4'000));
    EXPECT_EQ(reopened->activeEditorView().selection().head, caret);
    EXPECT_TRUE(delegate->appWindows().tabGroups().isPinned(reopened));
    // It joined the key window's group.
    EXPECT_EQ(delegate->appWindows().tabGroups().members(anchor).size(), 2u);
    EXPECT_TRUE(delegate->closedTabs().closedTabStack().empty());
    EXPECT_FALSE(reopenEnabled());
}

TEST_F(ClosedTabsTest, OnlyFilesLeaveRecordsAndGoneFilesAreSkipped) {
    auto* untitled = delegate->opening().newUntitledDocument();
    ASSERT_NE(untitled, nullptr);
    untitled->closeWindow();
    const auto deleted = file("deleted.log");
    auto* gone = open(deleted);
    // Removed before the close, so no record is made at all; newer.log below goes after its close
    // and has to be skipped while reopening.
    fs::remove(deleted);
    gone->closeWindow();
    EXPECT_TRUE(delegate->closedTabs().closedTabStack().empty());

    // Two records; the newer one's file goes after the close.
    open(file("older.log"))->closeWindow();
    const auto newer = file("newer.log");
    open(newer)->closeWindow();
    fs::remove(newer);
    auto* reopened = delegate->closedTabs().reopenClosedTab();
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(reopened->tavrinDocument()->url().filename(), "older.log");
    EXPECT_EQ(beeps, 0);
    // The first call used up both records, passing over newer.log silently and opening older.log,
    // so this one finds nothing and beeps.
    EXPECT_EQ(delegate->closedTabs().reopenClosedTab(), nullptr);
    EXPECT_EQ(beeps, 1);
}

TEST_F(ClosedTabsTest, TwentyNewestComeBackNewestFirst) {
    // Closing r0 to r20 makes 21 records for 20 places, so the oldest, r0, drops out.
    for (int i = 0; i < 21; ++i) open(file("r" + std::to_string(i) + ".log"))->closeWindow();
    ASSERT_EQ(delegate->closedTabs().closedTabStack().size(), 20u);
    std::vector<std::string> reopened;
    // One attempt more than there are records: the last returns null, which accounts for the
    // single beep.
    for (int i = 0; i < 21; ++i) {
        if (auto* controller = delegate->closedTabs().reopenClosedTab()) {
            reopened.push_back(controller->tavrinDocument()->url().filename());
        }
    }
    ASSERT_EQ(reopened.size(), 20u);
    EXPECT_EQ(reopened.front(), "r20.log");
    EXPECT_EQ(reopened.back(), "r1.log");
    EXPECT_EQ(beeps, 1);
}

}  // namespace
}  // namespace tavrin::test
