// Line commands through the application, offscreen: bookmark the lines that
// match a pattern, delete the others, undo and redo through the Edit menu's
// actions, save, and read the bytes on disk and the bookmarks.

#include <QTest>

#include <deque>

#include "AppTestFixture.h"
#include "Eventually.h"
#include "document/TavrinDocument.h"
#include "window/EditorWindowController.h"
#include "window/StatusBarView.h"
#include "window/WindowDialogs.h"

namespace tavrin::test {
namespace {

// Answers every dialog before the call returns, so a command that only needs a confirmation has
// done its work when perform comes back. Alerts get button 0, and field alerts get button 0 with
// the text in `pattern`, which the test sets first. The save panel yields no path, so saving has
// to go to the file that was opened. Only the message of each alert is kept.
struct LinesAnsweringDialogs final : window::WindowDialogs {
    void runAlert(QWidget*, const window::AlertRequest& request,
                  std::function<void(int)> completion) override {
        alerts.push_back(request.message);
        completion(0);
    }
    void runFieldAlert(QWidget*, const window::AlertRequest& request,
                       std::function<void(window::AlertFieldAnswer)> completion) override {
        alerts.push_back(request.message);
        completion({0, pattern, {false, true}});
    }
    void runSavePanel(QWidget*, const window::SavePanelRequest&,
                      std::function<void(std::optional<fs::path>)> completion) override {
        completion(std::nullopt);
    }
    std::string pattern;
    std::vector<std::string> alerts;
};

class AppLinesEndToEndTest : public AppDelegateTest {
protected:
    void SetUp() override {
        AppDelegateTest::SetUp();
        dialogs = std::make_shared<LinesAnsweringDialogs>();
        // Installed for the whole process, so TearDown has to take it out again before the next
        // test.
        window::WindowDialogs::setShared(dialogs);
    }
    void TearDown() override {
        window::WindowDialogs::setShared(nullptr);
        AppDelegateTest::TearDown();
    }
    std::shared_ptr<LinesAnsweringDialogs> dialogs;
};

TEST_F(AppLinesEndToEndTest, BookmarkMatchingDeleteTheRestUndoRedoAndSave) {
    const std::string log = generatedLog(700);
    const fs::path path = file("app.log", log);
    auto* controller = delegate->openDocument(path);
    ASSERT_NE(controller, nullptr);
    TRY_VERIFY_WITH_TIMEOUT(controller->tavrinDocument()->snapshot().lines().isComplete, 30000);
    auto& document = *controller->tavrinDocument();
    // Reads the status bar anew on each call, which the waits below need in order to see the text
    // change.
    auto label = [&] { return controller->statusBar()->labelText(); };

    // The ERROR lines, every 7th.
    std::string errors;
    std::vector<int64_t> errorLines;
    std::vector<int64_t> firstLines;
    size_t start = 0;
    // Each pass takes one line with its line feed. The log ends in a line feed, so the last `end`
    // equals the size of the log and the loop stops.
    for (int64_t line = 0; start < log.size(); ++line) {
        const size_t end = log.find('\n', start) + 1;
        if (generatedLogLevel(line) == "ERROR") {
            errors += log.substr(start, end - start);
            firstLines.push_back(static_cast<int64_t>(errorLines.size()));
            errorLines.push_back(line);
        }
        start = end;
    }
    ASSERT_EQ(errorLines.size(), 100u);

    dialogs->pattern = "ERROR";
    ASSERT_TRUE(delegate->perform("bookmarkLinesMatching"));
    // Matching finishes after perform has returned, so the label is polled. The deletion below is
    // checked at once.
    TRY_COMPARE_WITH_TIMEOUT(label(), std::string("Bookmarked 100 matching lines"), 30000);
    EXPECT_EQ(document.bookmarkStore().lines(), errorLines);

    ASSERT_TRUE(delegate->perform("deleteNonBookmarkedLines"));
    // 700 lines less the 100 bookmarked ones.
    EXPECT_EQ(dialogs->alerts.back(), "Delete 600 non-bookmarked lines?");
    EXPECT_EQ(label(), "Deleted 600 lines \u2014 Ctrl+Z undoes");
    EXPECT_EQ(document.bookmarkStore().lines(), firstLines);

    ASSERT_TRUE(delegate->perform("undo"));
    // Undo has to bring back the bookmarks at their old line numbers as well as the text, and redo
    // has to move them to the closed-up lines again.
    EXPECT_EQ(document.bookmarkStore().lines(), errorLines);
    EXPECT_EQ(document.length(), log.size());
    ASSERT_TRUE(delegate->perform("redo"));
    EXPECT_EQ(document.bookmarkStore().lines(), firstLines);

    ASSERT_TRUE(delegate->perform("saveDocument"));
    TRY_VERIFY_WITH_TIMEOUT(label().starts_with("Saved"), 30000);
    // The file holds exactly the ERROR lines in their original order, each with its line feed.
    EXPECT_EQ(readFile(path), errors);
    EXPECT_EQ(document.bookmarkStore().lines(), firstLines);
}

}  // namespace
}  // namespace tavrin::test
