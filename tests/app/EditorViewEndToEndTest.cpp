// The editor view end to end through the application, offscreen: typed
// keys, Ctrl+click cursors, a paste at every cursor and undo reach the file
// through Save; the same past 4 GiB in a sparse file.

#include <QClipboard>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "AppTestFixture.h"
#include "Eventually.h"
#include "UiTestSupport.h"
#include "app/AppDelegate.h"
#include "app/OpenPipeline.h"
#include "app/QtMainLoop.h"
#include "document/TavrinDocument.h"
#include "editor/ui/EditorView.h"
#include "window/StatusBarView.h"
#include "window/WindowPane.h"

namespace tavrin::test {
namespace {

class EditorViewEndToEndTest : public AppDelegateTest {
protected:
    void SetUp() override {
        AppDelegateTest::SetUp();
        delegate->opening().runLargeFileChooser = [](const fs::path&, uint64_t) {
            return std::optional(document::LargeFileOpenMode::wholeFileVirtual());
        };
    }
    window::EditorWindowController* open(const fs::path& path) {
        auto* controller = delegate->openDocument(path);
        EXPECT_NE(controller, nullptr);
        if (!controller) return nullptr;
        controller->window()->activateWindow();
        controller->editorView().widget()->setFocus();
        return controller;
    }
    static editor::ui::EditorView& viewOf(window::EditorWindowController& controller) {
        return *controller.editorView().editorView();
    }
    // The viewport point of a byte's caret.
    static QPoint pointOf(editor::ui::EditorView& view, uint64_t offset) {
        const auto rect = view.interaction().caretRect(offset);
        EXPECT_TRUE(rect);
        if (!rect) return {};
        const auto visible = view.pane()->visibleDocRect();
        return {static_cast<int>(rect->x - visible.x) + 1,
                static_cast<int>(rect->y - visible.y + rect->height / 2)};
    }
    bool save(window::EditorWindowController& controller) {
        if (!delegate->perform("saveDocument")) return false;
        return QTest::qWaitFor(
            [&] { return controller.statusBar()->labelText().starts_with("Saved"); }, 60000);
    }
};

TEST_F(EditorViewEndToEndTest, CursorsPasteAndUndoReachTheFileThroughSave) {
    const fs::path path = home->path() / "list.txt";
    writeFile(path, "alpha\nbeta\ngamma\n");
    auto* controller = open(path);
    ASSERT_NE(controller, nullptr);
    TRY_VERIFY_WITH_TIMEOUT(controller->tavrinDocument()->snapshot().lines().isComplete, 30000);
    auto& view = viewOf(*controller);
    auto* pane = view.pane();
    auto* viewport = pane->viewport();

    // A click at the start of "beta", Ctrl+clicks at the starts of the others.
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, pointOf(view, 6));
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::ControlModifier, pointOf(view, 0));
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::ControlModifier, pointOf(view, 11));
    ASSERT_EQ(view.interaction().cursorCount(), 3);
    QTest::keyClicks(pane, "- ");
    QGuiApplication::clipboard()->setText("[x] ");
    QTest::keyClick(pane, Qt::Key_V, Qt::ControlModifier);
    ASSERT_TRUE(save(*controller));
    EXPECT_EQ(readFile(path), "- [x] alpha\n- [x] beta\n- [x] gamma\n");

    // Undo takes back the paste at every cursor in one step.
    QTest::keyClick(pane, Qt::Key_Z, Qt::ControlModifier);
    ASSERT_TRUE(save(*controller));
    EXPECT_EQ(readFile(path), "- alpha\n- beta\n- gamma\n");
}

TEST_F(EditorViewEndToEndTest, EditsPastFourGibibytesInASparseFile) {
    const fs::path path = home->path() / "sparse.log";
    constexpr uint64_t kTail = (uint64_t{4} << 30) + 10;
    {
        std::ofstream out(path, std::ios::binary);
        out << "head\n";
    }
    fs::resize_file(path, kTail);
    {
        std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(kTail));
        out << "\nabc\n";
    }
    auto* controller = open(path);
    ASSERT_NE(controller, nullptr);
    // Indexing reads all 4 GiB of the hole (a few seconds of the kernel's
    // time, spread over the processors this test may use); on a loaded
    // machine it waits its turn, so the wait is only a guard against a hang.
    TRY_VERIFY_WITH_TIMEOUT(controller->tavrinDocument()->snapshot().lines().isComplete, 600000);
    auto& view = viewOf(*controller);
    auto* pane = view.pane();
    // The end of the document, then back to the start of the line past 4 GiB.
    QTest::keyClick(pane, Qt::Key_End, Qt::ControlModifier);
    EXPECT_EQ(view.interaction().selection.head, kTail + 5);
    for (int i = 0; i < 4; ++i) QTest::keyClick(pane, Qt::Key_Left);
    EXPECT_EQ(view.interaction().selection.head, kTail + 1);
    QTest::keyClick(pane, Qt::Key_Right, Qt::ShiftModifier);
    QTest::keyClicks(pane, "X");
    ASSERT_TRUE(save(*controller));
    EXPECT_NE(controller->statusBar()->labelText().find("in-place patch"), std::string::npos)
        << controller->statusBar()->labelText();
    EXPECT_EQ(fs::file_size(path), kTail + 5);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char bytes[4] = {};
    EXPECT_EQ(::pread(fd, bytes, 4, static_cast<off_t>(kTail + 1)), 4);
    ::close(fd);
    EXPECT_EQ(std::string(bytes, 4), "Xbc\n");
    char head[5] = {};
    std::ifstream(path, std::ios::binary).read(head, 5);
    EXPECT_EQ(std::string(head, 5), "head\n");
}

}  // namespace
}  // namespace tavrin::test
