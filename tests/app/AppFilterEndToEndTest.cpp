// The filter bar through the application, offscreen: its action shows it, a
// typed query filters the pane, keys edit a visible line, Save writes the
// edit and leaves the hidden lines as they were.

#include <QLineEdit>
#include <QTest>

#include "Eventually.h"
#include "UiTestSupport.h"
#include "app/AppDelegate.h"
#include "app/QtMainLoop.h"
#include "document/TavrinDocument.h"
#include "window/EditorWindowController.h"
#include "window/EditorWindowTesting.h"
#include "window/StatusBarView.h"
#include "window/WindowFilter.h"
#include "window/WindowPane.h"

namespace tavrin::test {
namespace {

// Runs the application delegate on a temporary home folder with a real Qt main loop. The test
// opens a log, filters it, types into a line the filter leaves visible and saves, then compares
// the whole file with the original bytes plus that one insertion.
class AppFilterEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        uiApplication();
        home = std::make_unique<TempDir>();
        // The folders are redirected before the delegate is built, so it starts with the temporary
        // home already in place.
        pointXdgFoldersAt(home->path());
        loop = std::make_shared<app::QtMainLoop>();
        platform::setMainLoop(loop);
        delegate = std::make_unique<app::AppDelegate>();
    }
    void TearDown() override {
        // The delegate goes first, while its main loop is still installed. The XDG folders are
        // then moved off the temporary home, which is destroyed together with the fixture.
        delegate.reset();
        platform::setMainLoop(std::make_shared<app::ClosedMainLoop>());
        pointXdgFoldersAt(testRoot() / "default-home");
    }
    std::unique_ptr<TempDir> home;
    std::shared_ptr<app::QtMainLoop> loop;
    std::unique_ptr<app::AppDelegate> delegate;
};

TEST_F(AppFilterEndToEndTest, EditAVisibleLineUnderAFilterAndSave) {
    const fs::path path = home->path() / "app.log";
    writeFile(path, generatedLog(700));
    const std::string before = readFile(path);
    auto* controller = delegate->openDocument(path);
    ASSERT_NE(controller, nullptr);
    TRY_VERIFY_WITH_TIMEOUT(controller->tavrinDocument()->snapshot().lines().isComplete, 30000);

    ASSERT_TRUE(controller->testing().performFilterAction("toggleFilterBar:"));
    auto& filter = controller->filter();
    ASSERT_FALSE(filter.bar()->isHidden());
    QTest::keyClicks(filter.bar()->queryField(), "ERROR");
    TRY_VERIFY_WITH_TIMEOUT(filter.controller().projection != nullptr, 30000);
    EXPECT_EQ(filter.controller().projection->visibleLineCount(), 100);  // every 7th line

    // The end of the second ERROR line (line 10).
    ASSERT_EQ(generatedLogLevel(10), "ERROR");
    const auto lines = controller->tavrinDocument()->snapshot().lines();
    const uint64_t end = *lines.lineStart(11) - 1;
    controller->editorView().setSelection({end, end});
    QWidget* pane = controller->editorView().widget();
    pane->setFocus();
    QTest::keyClicks(pane, " seen");
    ASSERT_TRUE(delegate->perform("saveDocument"));
    TRY_VERIFY_WITH_TIMEOUT(controller->statusBar()->labelText().starts_with("Saved"), 30000);

    // Built from every byte of the original file, so the comparison also fails if saving under a
    // filter drops or changes a hidden line.
    std::string expected = before;
    expected.insert(end, " seen");
    EXPECT_EQ(readFile(path), expected);
}

}  // namespace
}  // namespace tavrin::test
