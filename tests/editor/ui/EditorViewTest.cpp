// The editor view on a real file: keys, clicks and the clipboard reach the
// document through the text interaction, and undo reverses them.

#include <QApplication>
#include <QClipboard>
#include <QTest>

#include "UiTestSupport.h"
#include "editor/ui/EditorView.h"

namespace tavrin::editor::ui {
namespace {

class EditorViewTest : public test::PaneTest {
protected:
    EditorView& editorOn(std::string_view text) {
        auto& pane = openPane(text, "doc.txt", QSize(800, 400), true,
                              document::LargeFileOpenMode::wholeFileVirtual());
        views.push_back(std::make_unique<EditorView>(pane.pane(), *pane.document()));
        return *views.back();
    }
    std::string text(EditorView& view) {
        auto snap = view.interaction().document.snapshot().pieces();
        auto bytes = snap.bytes({0, snap.totalLength});
        return {bytes.begin(), bytes.end()};
    }
    // The viewport point of a byte's caret.
    QPoint pointOf(EditorView& view, uint64_t offset) {
        auto rect = view.interaction().caretRect(offset);
        EXPECT_TRUE(rect);
        const auto visible = view.pane()->visibleDocRect();
        return {static_cast<int>(rect->x - visible.x) + 1,
                static_cast<int>(rect->y - visible.y + rect->height / 2)};
    }
    void TearDown() override {
        views.clear();
        test::PaneTest::TearDown();
    }
    std::vector<std::unique_ptr<EditorView>> views;
};

TEST_F(EditorViewTest, KeysTypeDeleteMoveAndUndo) {
    auto& view = editorOn("one\ntwo\n");
    auto* pane = view.pane();
    QTest::keyClick(pane, Qt::Key_End);
    QTest::keyClicks(pane, "!x");
    QTest::keyClick(pane, Qt::Key_Backspace);
    QTest::keyClick(pane, Qt::Key_Return);
    QTest::keyClick(pane, Qt::Key_Down);
    QTest::keyClick(pane, Qt::Key_Home);
    QTest::keyClicks(pane, "(");
    EXPECT_EQ(text(view), "one!\n\n()two\n");
    QTest::keyClick(pane, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(text(view), "one!\n\ntwo\n");
}

TEST_F(EditorViewTest, ControlClickAddsACursorAndPasteGoesToEach) {
    auto& view = editorOn("alpha\nbeta\n");
    auto* viewport = view.pane()->viewport();
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, pointOf(view, 1));
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::ControlModifier, pointOf(view, 7));
    EXPECT_EQ(view.interaction().cursorCount(), 2);
    QGuiApplication::clipboard()->setText("--");
    QTest::keyClick(view.pane(), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(text(view), "a--lpha\nb--eta\n");
    QTest::keyClick(view.pane(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(text(view), "alpha\nbeta\n");
}

}  // namespace
}  // namespace tavrin::editor::ui
