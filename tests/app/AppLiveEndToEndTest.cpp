// A followed log through the real application: the window's toolbar above
// its tab strip, following while a writer appends, typing and saving a file
// that grew (Save As… instead), Catch Up to Live and Open Skipped Range as
// Slice through the View ▸ Log items, and toolbar pills that reach the
// application's commands.

#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include <fstream>

#include "AppTestFixture.h"
#include "Eventually.h"
#include "app/AppWindows.h"
#include "app/CommandRouter.h"
#include "app/OpenPipeline.h"
#include "document/TailFollower.h"
#include "platform/ByteCountFormatter.h"
#include "render/ui/TextPane.h"
#include "render/ui/ThemedButtons.h"
#include "window/StatusBarView.h"
#include "window/WindowLiveFiles.h"
#include "window/WindowPane.h"
#include "window/WindowTestSupport.h"
#include "window/WindowToolbar.h"
#include "window/WindowToolbarController.h"

namespace tavrin::test {
namespace {

using document::LargeFileOpenMode;
using Controller = window::EditorWindowController;

class AppLiveEndToEndTest : public AppDelegateTest {
protected:
    void SetUp() override {
        AppDelegateTest::SetUp();
        dialogs = std::make_shared<QueuedWindowDialogs>();
        window::WindowDialogs::setShared(dialogs);
        // Files named *.log open as followed tails (slices of them stay slices).
        auto open = delegate->opening().makeDocument;
        delegate->opening().makeDocument = [open](const fs::path& url, LargeFileOpenMode mode,
                                                  auto... rest) {
            if (url.extension() == ".log" && mode == LargeFileOpenMode::wholeFileVirtual()) {
                mode = LargeFileOpenMode::tail(1'000'000);
            }
            return open(url, mode, rest...);
        };
    }
    void TearDown() override {
        AppDelegateTest::TearDown();
        window::WindowDialogs::setShared(nullptr);
    }

    Controller* openIndexed(const fs::path& path) {
        Controller* controller = delegate->openDocument(path);
        if (!controller) return nullptr;
        delegate->appWindows().showController(controller);
        waitForIndex(*controller);
        return controller;
    }
    static void waitForIndex(Controller& controller) {
        TRY_VERIFY_WITH_TIMEOUT(controller.tavrinDocument()->snapshot().lines().isComplete, 60'000);
    }
    // One poll of the follower, as its timer would run it.
    static void poll(Controller& controller) {
        auto* follower = controller.tavrinDocument()->tail().follower();
        ASSERT_NE(follower, nullptr);
        const_cast<document::TailFollower*>(follower)->tick();
    }
    static void append(const fs::path& path, std::string_view text) {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << text;
    }
    static std::string bytes(Controller& controller) {
        const auto snapshot = controller.tavrinDocument()->snapshot();
        const auto b = snapshot.bytes(0, snapshot.totalLength());
        return std::string(b.begin(), b.end());
    }
    static render::TextPane& pane(Controller& controller) {
        return *qobject_cast<render::TextPane*>(controller.editorView().widget());
    }
    bool perform(const std::string& action) { return delegate->router().perform(action); }

    std::shared_ptr<QueuedWindowDialogs> dialogs;
};

TEST_F(AppLiveEndToEndTest, FollowsAGrowingLogThenSavesTheTypedLineAsANewFile) {
    const fs::path path = file("service.log", generatedLog(300));
    Controller* window = openIndexed(path);
    ASSERT_NE(window, nullptr);

    // The toolbar with its Follow item, and the tab strip on a row below it.
    ASSERT_NE(window->toolbar().toolbarItem(window::kToolbarFollow), nullptr);
    auto* strip = window->window()->findChild<QToolBar*>(QStringLiteral("tabStripBar"));
    ASSERT_NE(strip, nullptr);
    QApplication::processEvents();
    EXPECT_GE(strip->geometry().top(), window->toolbar().bar()->geometry().bottom());
    EXPECT_TRUE(window->tavrinDocument()->tail().isFollowing());

    // A writer appends; the window takes the lines in and stays at the end.
    const std::string more =
        "2026-12-13 11:00:00 INFO appended line one\n"
        "2026-12-13 11:00:01 WARN appended line two\n";
    append(path, more);
    poll(*window);
    waitForIndex(*window);
    EXPECT_EQ(bytes(*window), generatedLog(300) + more);
    TRY_COMPARE(pane(*window).scrollOriginY(), pane(*window).maximumOriginY());
    EXPECT_EQ(window->liveFiles().followToggleButton()->text(), "Following");

    // Type a note at the end, then the file grows again before Save.
    auto* editor = window->editorView().widget();
    editor->setFocus();
    QTest::keyClick(editor, Qt::Key_End, Qt::ControlModifier);
    QTest::keyClicks(editor, "typed note");
    const std::string edited = generatedLog(300) + more + "typed note";
    ASSERT_EQ(bytes(*window), edited);
    append(path, "2026-12-13 11:00:02 INFO written while editing\n");

    const fs::path copy = home->path() / "service-notes.log";
    // Save As writes the copy, which the window's document then reads.
    const auto document = window->tavrinDocument();
    dialogs->answers.push_back(0);  // "Save As…"
    dialogs->panelAnswer = copy;
    ASSERT_TRUE(perform("saveDocument:"));
    TRY_VERIFY_WITH_TIMEOUT(!dialogs->alerts.empty(), 30'000);
    EXPECT_EQ(dialogs->alerts.back().message, "This file is being appended to");
    EXPECT_EQ(dialogs->alerts.back().buttons,
              (std::vector<std::string>{"Save As\u2026", "Cancel"}));
    TRY_VERIFY_WITH_TIMEOUT(fs::exists(copy) && readFile(copy) == edited, 30'000);
    // The save ends on the main loop (nothing is left saving when the test ends).
    TRY_VERIFY_WITH_TIMEOUT(
        !document->isSaveInProgress() && document::DocumentSaveState::documentsSaving().empty(),
        30'000);
    EXPECT_EQ(document->url(), copy);
    EXPECT_FALSE(window->isWindowClosed);
    // The followed file keeps what the writer wrote.
    EXPECT_EQ(readFile(path),
              generatedLog(300) + more + "2026-12-13 11:00:02 INFO written while editing\n");
}

TEST_F(AppLiveEndToEndTest, CatchUpAndTheSkippedRangeThroughTheLogMenu) {
    const fs::path path = file("backlog.log", generatedLog(100));
    Controller* window = openIndexed(path);
    ASSERT_NE(window, nullptr);
    // Nothing skipped yet: the slice item is disabled.
    EXPECT_FALSE(perform("openSkippedTailRangeAsSlice:"));

    // 100 MB arrive at once (a sparse run, then a few lines) before a poll.
    const uint64_t before = fs::file_size(path);
    const uint64_t backlog = 100'000'000;
    fs::resize_file(path, before + backlog);
    append(path, "2026-12-13 12:00:00 INFO after the backlog\n");
    const uint64_t total = fs::file_size(path);

    ASSERT_TRUE(perform("catchUpTailToLive:"));
    waitForIndex(*window);
    const uint64_t keep = window::WindowLiveFiles::kCatchUpKeepBytes;
    const uint64_t skipStart = before;
    const uint64_t skipEnd = total - keep;
    EXPECT_EQ(window->statusBar()->labelText(),
              "Caught up to the last 67.1 MB. Skipped " +
                  platform::formatByteCount(skipEnd - skipStart, platform::kUnitsKBtoGB) +
                  " (bytes " + platform::formatGroupedInteger(skipStart) + " to " +
                  platform::formatGroupedInteger(skipEnd - 1) +
                  "); View \u25B8 Log \u25B8 Open Skipped Range as Slice reads them.");
    EXPECT_TRUE(bytes(*window).ends_with("INFO after the backlog\n"));

    ASSERT_TRUE(perform("openSkippedTailRangeAsSlice:"));
    const auto windows = delegate->windows();
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_TRUE(std::ranges::any_of(windows, [&](Controller* c) {
        return c->tavrinDocument()->openMode() ==
               LargeFileOpenMode::windowedSlice(skipStart, skipEnd);
    }));

    // Paused by the Follow button: Catch Up waits for following again.
    window->liveFiles().followToggleButton()->click();
    EXPECT_FALSE(window->tavrinDocument()->tail().isFollowing());
    EXPECT_FALSE(delegate->router().validateFor(window, "catchUpTailToLive:"));
}

TEST_F(AppLiveEndToEndTest, ToolbarPillsReachTheApplicationsCommands) {
    const fs::path path = file("notes.txt", "alpha\nbeta\n");
    Controller* window = openIndexed(path);
    ASSERT_NE(window, nullptr);
    int asked = 0;
    delegate->chooseCompareFile = [&](QWidget* parent,
                                      std::function<void(std::optional<fs::path>)> done) {
        ++asked;
        EXPECT_EQ(parent, window->window());
        done(std::nullopt);  // cancelled: nothing happens
    };
    window->toolbar().setToolbarItemIdentifiers(
        {"tavrin.compare", "tavrin.palette", "tavrin.actions"});
    auto pill = [&](const std::string& id) {
        return qobject_cast<render::ToolbarPillButton*>(
            window->toolbar().toolbarItem(id)->view.data());
    };
    // Compare is the File menu's Compare With.
    EXPECT_TRUE(pill("tavrin.compare")->isEnabled());
    pill("tavrin.compare")->click();
    EXPECT_EQ(asked, 1);
    // A pill follows its command's responder for this window, and runs it.
    bool available = false;
    int ran = 0;
    delegate->router().setResponder(
        "showCommandPalette", {[&](Controller* c, int) -> std::optional<app::CommandRouter::State> {
                                   return app::CommandRouter::State{available && c == window};
                               },
                               [&](Controller*, int) { ++ran; }});
    window->toolbar().validateToolbarItems();
    EXPECT_FALSE(pill("tavrin.palette")->isEnabled());
    pill("tavrin.palette")->click();
    available = true;
    window->toolbar().validateToolbarItems();
    EXPECT_TRUE(pill("tavrin.palette")->isEnabled());
    pill("tavrin.palette")->click();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(delegate->windows().size(), 1u);

    // New tab: the command and the strip's plus button both add an untitled
    // document to the window's group.
    ASSERT_TRUE(delegate->router().performFor(window, "newWindowForTab"));
    ASSERT_EQ(delegate->windows().size(), 2u);
    Controller* tab = delegate->windows().back();
    EXPECT_TRUE(tab->tavrinDocument()->isUntitled());
    EXPECT_EQ(delegate->appWindows().tabGroups().members(window),
              (std::vector<Controller*>{window, tab}));
}

}  // namespace
}  // namespace tavrin::test
