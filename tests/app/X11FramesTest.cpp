// Frames on a real X server, with the application's frame settler: what the
// server shows of a pane whose rows move by its own pixels (a followed log's
// new lines) and of a chunk capsule that goes. Run by x11-frames.sh on Xvfb
// with the X platform; elsewhere (the offscreen platform of the other tests)
// these tests are skipped, since nothing is shared with a server there.

#include <QApplication>
#include <QTest>

#include "Eventually.h"
#include "RowsInView.h"
#include "app/FlushedFrameSettler.h"
#include "editor/ui/EditorView.h"
#include "findui/FilterBarView.h"
#include "findui/FilterController.h"
#include "render/ui/TextPane.h"
#include "window/EditorWindowController.h"
#include "window/WindowCapsules.h"
#include "window/WindowFilter.h"
#include "window/WindowLiveFiles.h"
#include "window/WindowPane.h"
#include "window/WindowTestSupport.h"

namespace tavrin::test {
namespace {

using document::LargeFileOpenMode;
using document::TavrinDocument;
using window::EditorWindowController;

class X11FramesTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            GTEST_SKIP() << "frames on an X server only (tests/app/x11-frames.sh)";
        settler = std::make_unique<app::FlushedFrameSettler>();
    }
    void TearDown() override {
        controllers.clear();
        settler.reset();
        WindowTest::TearDown();
    }
    // A shown window on the file, exposed, its caret steady.
    EditorWindowController& openShown(const std::string& name, std::string_view bytes,
                                      LargeFileOpenMode mode) {
        auto& controller = open(name, bytes, mode);
        controller.window()->move(0, 0);
        controller.window()->resize(1400, 500);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(controller.window()));
        controller.editorView().editorView()->stopCaretBlink();
        settle();
        return controller;
    }
    // Lets the window paint and send its frames, and the settler settle them.
    void settle() {
        for (int turn = 0; turn < 4; ++turn) {
            QApplication::processEvents();
            loop().runPending();
        }
        QApplication::processEvents();
    }
    static render::TextPane& pane(EditorWindowController& controller) {
        return *qobject_cast<render::TextPane*>(controller.editorView().widget());
    }
    static std::string numberedLines(int first, int count) {
        std::string text;
        for (int i = first; i < first + count; ++i)
            text += "line " + std::to_string(i) + " of the followed log\n";
        return text;
    }

    std::unique_ptr<app::FlushedFrameSettler> settler;
};

// A followed log takes in a few lines per poll: the pane moves the rows it
// drew up by its own pixels and draws the new rows only. Frame after frame
// the server shows every row in view as the line the file holds there (the
// settler once took the whole window's image for the window's own after
// each frame, and the next move then sent the rows above the new ones as
// they were first drawn).
TEST_F(X11FramesTest, AFollowedLogShowsTheFilesLinesAfterEveryPoll) {
    const fs::path path = dir / "followed.log";
    writeFile(path, numberedLines(0, 300));
    auto& controller = openShown("followed.log", "", LargeFileOpenMode::tail(1'000'000));
    ASSERT_TRUE(controller.tavrinDocument()->tail().isFollowing());
    auto& textPane = pane(controller);
    int next = 300;
    for (int poll = 0; poll < 8; ++poll) {
        SCOPED_TRACE("poll " + std::to_string(poll + 1));
        const int count = 1 + poll % 4;
        append(path, numberedLines(next, count));
        next += count;
        loop().advance(document::DocumentTail::kPollInterval);
        settle();
        ASSERT_EQ(bytes(controller), readFile(path));
        EXPECT_EQ(textPane.scrollOriginY(), textPane.maximumOriginY());
        EXPECT_TRUE(
            rowsShowFileLines(textPane, *controller.tavrinDocument(), linesOfFile(readFile(path))));
    }
}

// Line breaks typed in the middle of a document: each key's frame draws the
// edited rows and moves the rows below down by their pixels. The server
// shows every row in view as the line the text holds there after each key.
TEST_F(X11FramesTest, TypedLineBreaksShowTheLinesBelowWhereTheyAre) {
    std::string text;
    for (int i = 1; i <= 300; ++i) text += "small line " + std::to_string(i) + "\n";
    auto& controller = openShown("typed.txt", text, LargeFileOpenMode::wholeFileVirtual());
    auto& textPane = pane(controller);
    QWidget* editor = controller.editorView().widget();
    editor->setFocus();
    uint64_t at = text.find('\n', text.find("small line 11"));
    controller.editorView().setSelection({at, at});
    settle();
    for (int key = 1; key <= 6; ++key) {
        SCOPED_TRACE("line break " + std::to_string(key));
        QTest::keyClick(editor, Qt::Key_Return);
        settle();
        const std::string typed = "typed " + std::to_string(key);
        QTest::keyClicks(editor, QString::fromStdString(typed));
        settle();
        text.insert(at, "\n" + typed);
        at += typed.size() + 1;
        ASSERT_EQ(bytes(controller), text);
        EXPECT_TRUE(rowsShowFileLines(textPane, *controller.tavrinDocument(), linesOfFile(text)));
    }
}

// A slice opened inside a line is grown both ways by its capsules (Ctrl+Home,
// "Load previous"; Ctrl+End, "Load next"). Each capsule fades out once
// there is no more to load where the view is, and after each load the
// server shows every row in view as the line the file holds there, no
// capsule left drawn over them.
TEST_F(X11FramesTest, ASliceGrownBothWaysShowsTheFilesLinesAndNoCapsuleOverThem) {
    std::string text;
    for (int i = 0; i < 6'000; ++i)
        text += "2026-01-01T00:00:" + std::to_string(10 + i % 50) + "Z INFO line " +
                std::to_string(i) + " of the sliced log\n";
    const uint64_t start = text.find('\n', 60'000) - 9;
    const uint64_t end = start + 20'000;
    auto& controller = openShown("sliced.log", text, LargeFileOpenMode::windowedSlice(start, end));
    auto& textPane = pane(controller);
    auto& document = *controller.tavrinDocument();
    QWidget* editor = controller.editorView().widget();
    editor->setFocus();
    const auto shows = [&](uint64_t from, uint64_t to) {
        settle();
        EXPECT_EQ(document.loadedRange(), (storage::ByteRange{from, to}));
        EXPECT_TRUE(rowsShowFileLines(textPane, document,
                                      linesOfFile(std::string_view(text).substr(from, to - from))));
    };
    shows(start, end);

    QTest::keyClick(editor, Qt::Key_Home, Qt::ControlModifier);
    settle();
    auto* previous = controller.liveFiles().loadPreviousCapsule();
    ASSERT_TRUE(previous->shown());
    previous->button()->click();
    TRY_VERIFY(previous->isHidden());
    shows(0, end);

    QTest::keyClick(editor, Qt::Key_End, Qt::ControlModifier);
    settle();
    auto* next = controller.liveFiles().loadNextCapsule();
    ASSERT_TRUE(next->shown());
    next->button()->click();
    waitForIndexOf(controller);
    TRY_VERIFY(next->isHidden());
    shows(0, text.size());
}

// The same under a filter with Entire File on (the list of hits outside
// open below the text): "Load next" clicked with the mouse, which stays over
// it while it fades. Once gone, nothing of it is left on the rows (the pane
// shows the filter's lines: the screen against a frame drawn anew).
TEST_F(X11FramesTest, AFilteredSliceKeepsNoCapsuleOverItsRowsAfterLoadNext) {
    const std::string text = generatedLog(200'000);
    const uint64_t start = 10'500'037;
    auto& controller =
        openShown("filtered.log", text, LargeFileOpenMode::windowedSlice(start, start + 100'000));
    auto& filter = controller.filter();
    auto& filtering = filter.controller();
    filter.showFilterBar();
    QTest::keyClicks(filter.bar()->queryField(), "ERROR");
    loop().advance(0.2);
    filter.validateEntireFileFilter(*filter.bar(), true);
    const auto settled = [&] {
        return controller.tavrinDocument()->snapshot().lines().isComplete &&
               !filtering.isFiltering && !filtering.isScanningWholeFile &&
               !filtering.needsCompletionRerun;
    };
    ASSERT_TRUE(loop().runUntil(settled));
    settle();
    QWidget* editor = controller.editorView().widget();
    editor->setFocus();
    QTest::keyClick(editor, Qt::Key_End, Qt::ControlModifier);
    settle();
    auto* next = controller.liveFiles().loadNextCapsule();
    ASSERT_TRUE(next->shown());
    TRY_VERIFY(next->opacity() == 1.0);
    QTest::mouseMove(next->button());
    settle();
    QTest::mouseClick(next->button(), Qt::LeftButton);
    ASSERT_TRUE(loop().runUntil(settled));
    TRY_VERIFY(next->isHidden());
    settle();
    QWidget* viewport = pane(controller).viewport();
    EXPECT_TRUE(onScreen(viewport) ==
                viewport->grab().toImage().convertToFormat(QImage::Format_ARGB32));
}

}  // namespace
}  // namespace tavrin::test
