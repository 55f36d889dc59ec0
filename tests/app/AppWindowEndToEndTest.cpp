// The application's open road and commands end to end, offscreen: a file
// opens in an editor window, typed keys reach the file through Save, the
// large-file chooser decides the open mode, an open error is shown, and
// closing unsaved edits with "Don't Save" leaves the file alone.

#include <QAction>
#include <QTest>

#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "AppTestDialogs.h"
#include "Eventually.h"
#include "UiTestSupport.h"
#include "app/AppDelegate.h"
#include "app/OpenPipeline.h"
#include "app/QtMainLoop.h"
#include "document/TavrinDocument.h"
#include "storage/InMemoryLineIndex.h"
#include "window/EditorWindowController.h"
#include "window/StatusBarView.h"
#include "window/WindowPane.h"

namespace tavrin::test {
namespace {

// Each test drives a delegate that shows no real dialog. Its own alerts are added to errors and
// answered with 0, and the windows put their questions to dialogs, where a test sets the answers
// beforehand and reads the alerts afterwards.
class AppWindowEndToEndTest : public AppHomeTest {
protected:
    void SetUp() override {
        AppHomeTest::SetUp();
        // The answering dialogs are made the shared ones before the delegate exists, so there is
        // no moment at which a window could ask a real dialog. The fixture keeps its own pointer
        // to script and inspect them.
        dialogs = std::make_shared<AnsweringDialogs>();
        window::WindowDialogs::setShared(dialogs);
        delegate = std::make_unique<app::AppDelegate>();
        delegate->runAlert = [this](const app::AppDelegate::AlertText& alert) {
            errors.push_back(alert.message + "\n" + alert.informative);
            return 0;
        };
    }
    void TearDown() override {
        // Taking down runs in the reverse order of SetUp: the delegate goes while the shared
        // dialogs and the members its alert handler writes to are still there.
        delegate.reset();
        window::WindowDialogs::setShared(nullptr);
        AppHomeTest::TearDown();
    }
    std::shared_ptr<AnsweringDialogs> dialogs;
    std::vector<std::string> errors;
};

TEST_F(AppWindowEndToEndTest, TypedKeysReachTheFileThroughSave) {
    const fs::path path = home->path() / "notes.log";
    writeFile(path, generatedLog(2'000));
    const std::string before = readFile(path);
    auto* controller = delegate->openDocument(path);
    ASSERT_NE(controller, nullptr);
    ASSERT_TRUE(controller->window()->isVisible());
    // The index fills in while the event loop runs, so the test has to wait. The total in the
    // status bar is checked only once the index has reached the end of the file.
    TRY_VERIFY_WITH_TIMEOUT(controller->tavrinDocument()->snapshot().lines().isComplete, 30000);
    TRY_VERIFY(controller->statusBar()->labelText().find("2,000 lines") != std::string::npos);

    QWidget* pane = controller->editorView().widget();
    pane->setFocus();
    // The Backspace takes back the typed space and Return adds a line break, so the net insertion
    // at the start of the file is the three bytes "Hi\n".
    QTest::keyClicks(pane, "Hi ");
    QTest::keyClick(pane, Qt::Key_Backspace);
    QTest::keyClick(pane, Qt::Key_Return);
    EXPECT_TRUE(controller->isEdited());
    ASSERT_TRUE(delegate->perform("saveDocument"));
    // The save is not taken as finished when perform returns. The label that starts with "Saved"
    // is the signal that the file can be read back.
    TRY_VERIFY_WITH_TIMEOUT(controller->statusBar()->labelText().starts_with("Saved"), 30000);
    EXPECT_EQ(readFile(path), "Hi\n" + before);
    EXPECT_FALSE(controller->isEdited());

    // Undo through the command reaches the pane's document.
    ASSERT_TRUE(delegate->perform("undo"));
    // The edit added three bytes, so a length of two more than before means that one undo took
    // back the line break and left "Hi".
    EXPECT_EQ(controller->tavrinDocument()->length(), before.size() + 2);
}

// An opened window draws its first frame before its line index scans the
// rest of the file (on every processor): at the window's first paint the
// index still holds its first step only; it completes after.
TEST_F(AppWindowEndToEndTest, TheLineIndexScansPastTheFirstScreenAfterTheFirstFrame) {
    const fs::path path = home->path() / "long.log";
    writeFile(path, generatedLog(40'000));
    // Set on the whole application, this filter sees a paint event before the widget that receives
    // it does. It passes the event on, so drawing goes ahead as usual.
    struct FirstPaint final : QObject {
        std::function<void()> onPaint;
        bool eventFilter(QObject* watched, QEvent* event) override {
            // The callback is emptied before it is called, so it runs once even if the call itself
            // leads to another paint.
            if (event->type() == QEvent::Paint && onPaint) std::exchange(onPaint, nullptr)();
            return QObject::eventFilter(watched, event);
        }
    } firstPaint;
    qApp->installEventFilter(&firstPaint);
    std::optional<storage::LineIndexSnapshot> atFirstPaint;
    auto* controller = delegate->openDocument(path);
    ASSERT_NE(controller, nullptr);
    auto document = controller->tavrinDocument();
    // The callback can be set only now, since it needs the opened document. It keeps a snapshot
    // taken at that paint, which stays incomplete while the document's own index goes on growing.
    firstPaint.onPaint = [&] { atFirstPaint = document->snapshot().lines(); };
    EXPECT_TRUE(document->indexUpkeep().isBuildHeld());
    // Waiting runs the event loop, which is what lets the first paint arrive and the held build
    // start.
    QTRY_VERIFY_WITH_TIMEOUT(document->snapshot().lines().isComplete, 30000);
    qApp->removeEventFilter(&firstPaint);
    ASSERT_TRUE(atFirstPaint.has_value());
    EXPECT_FALSE(atFirstPaint->isComplete);
    EXPECT_GE(atFirstPaint->lineCount(),
              static_cast<int64_t>(storage::InMemoryLineIndex::kFirstStepLines));
    EXPECT_FALSE(document->indexUpkeep().isBuildHeld());
    EXPECT_EQ(document->snapshot().lines().lineCount(), 40'000);
}

TEST_F(AppWindowEndToEndTest, DontSaveLeavesTheFileUnchanged) {
    const fs::path path = home->path() / "keep.txt";
    writeFile(path, "original\n");
    auto* controller = delegate->openDocument(path);
    ASSERT_NE(controller, nullptr);
    TRY_VERIFY_WITH_TIMEOUT(controller->tavrinDocument()->snapshot().lines().isComplete, 30000);
    QTest::keyClicks(controller->editorView().widget(), "changed ");
    // The answer is an index into the alert's buttons, and the check below pins button 1 to "Don't
    // Save". If the button order changed, this answer would press a different one.
    dialogs->answers = {1};
    ASSERT_TRUE(delegate->perform("performClose"));
    ASSERT_EQ(dialogs->alerts.size(), 1u);
    EXPECT_EQ(dialogs->alerts[0].buttons[1], "Don't Save");
    TRY_VERIFY(delegate->windows().empty());
    EXPECT_EQ(readFile(path), "original\n");
}

TEST_F(AppWindowEndToEndTest, TheChooserDecidesHowALargeFileOpens) {
    const fs::path small = home->path() / "small.log";
    writeFile(small, "a\n");
    const fs::path large = home->path() / "large.log";
    {
        // A sparse file past the chooser's threshold.
        writeFile(large, "x\n");
        // The size is exactly the threshold and the chooser is expected to ask, so the limit
        // itself already counts as large.
        fs::resize_file(large, document::LargeFileOpenMode::kChooserThresholdBytes);
    }
    std::vector<uint64_t> asked;
    // The handler reads this by reference at each call: empty it means a cancel, and the same
    // handler later returns the read-only mode.
    std::optional<document::LargeFileOpenMode> answer;
    delegate->opening().runLargeFileChooser = [&](const fs::path&, uint64_t size) {
        asked.push_back(size);
        return answer;
    };
    ASSERT_NE(delegate->openDocument(small), nullptr);
    EXPECT_TRUE(asked.empty());

    EXPECT_EQ(delegate->openDocument(large), nullptr);  // cancelled
    EXPECT_EQ(asked, std::vector<uint64_t>{document::LargeFileOpenMode::kChooserThresholdBytes});
    answer = document::LargeFileOpenMode::readOnlyInspect();
    auto* controller = delegate->openDocument(large);
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(controller->tavrinDocument()->openMode(), *answer);
    EXPECT_EQ(controller->statusBar()->currentBadges.back(), "Read-Only");

    // The missing file gives the one error, so the cancelled open before it raised none. The two
    // windows are the small file and the read-only large one.
    EXPECT_EQ(delegate->openDocument(home->path() / "missing.log"), nullptr);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(delegate->windows().size(), 2u);
}

TEST_F(AppWindowEndToEndTest, QuitAsksOnlyTheEditedWindow) {
    std::vector<window::EditorWindowController*> opened;
    for (const char* name : {"one.txt", "two.txt"}) {
        writeFile(home->path() / name, "text\n");
        opened.push_back(delegate->openDocument(home->path() / name));
        ASSERT_NE(opened.back(), nullptr);
        TRY_VERIFY(opened.back()->tavrinDocument()->snapshot().lines().isComplete);
    }
    QTest::keyClicks(opened[1]->editorView().widget(), "x");
    dialogs->answers = {2};  // Cancel on the edited window
    // A list rather than a single flag, so that a second call of the completion would fail the
    // comparison with one false.
    std::vector<bool> finished;
    delegate->terminate([&](bool quit) { finished.push_back(quit); });
    TRY_VERIFY(!finished.empty());
    EXPECT_EQ(finished, std::vector<bool>{false});
    EXPECT_EQ(dialogs->alerts.size(), 1u);
    // The cancelled quit leaves every window open and the application running.
    EXPECT_EQ(delegate->windows().size(), 2u);
    EXPECT_FALSE(delegate->isTerminating());
}

}  // namespace
}  // namespace tavrin::test
