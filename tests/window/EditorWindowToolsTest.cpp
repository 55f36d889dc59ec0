// The editing tools on a window's panes: Complete Word opens the popup for
// the pane that asked (the split pane too), Tab and Return accept, Escape
// changes nothing, a document that changed under the popup is never
// overwritten; Tab expands a stored snippet with its stops; copies reach the
// clipboard history. Real files in a temporary folder, the manual main loop.

#include <QApplication>
#include <QImage>

#include "WindowTestSupport.h"
#include "editor/TextInteraction.h"
#include "editor/ui/EditorView.h"
#include "platform/UserDefaults.h"
#include "tools/ClipboardHistory.h"
#include "tools/Snippet.h"
#include "tools/ui/CompletionPopup.h"

namespace tavrin::test {
namespace {

using window::EditorWindowController;
using window::WindowPane;

class EditorWindowToolsTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        platform::UserDefaults::resetStandard();
        tools::ClipboardHistory::resetShared();
        popup = std::make_unique<tools::ui::CompletionPopupController>();
        host->onCompleteWord = [this](std::shared_ptr<tools::ui::CompletionTarget> target) {
            popup->show(target);
        };
    }
    void TearDown() override {
        popup.reset();
        tools::ClipboardHistory::resetShared();
        WindowTest::TearDown();
        platform::UserDefaults::resetStandard();
    }
    static editor::TextInteraction& interaction(WindowPane& pane) {
        return pane.editorView()->interaction();
    }
    static void caretAt(WindowPane& pane, uint64_t offset) {
        interaction(pane).setSelection({offset, offset}, true);
    }
    void focus(WindowPane& pane) {
        pane.widget()->setFocus(Qt::MouseFocusReason);
        loop().runPending();
        QApplication::processEvents();
    }
    // The popup's field as the user types in it.
    void press(Qt::Key key) {
        QTest::keyClick(popup->picker().panel()->queryField(), key);
        loop().runPending();
    }
    std::vector<std::string> rows() {
        std::vector<std::string> out;
        for (const auto& item : popup->picker().filtered())
            out.push_back(item.primary.toStdString());
        return out;
    }

    std::unique_ptr<tools::ui::CompletionPopupController> popup;
};

constexpr std::string_view kText = "request Reply return request\nre";  // caret at the end

TEST_F(EditorWindowToolsTest, CompletionOpensForTheFocusedPaneAndTabOrReturnAccepts) {
    for (const Qt::Key key : {Qt::Key_Tab, Qt::Key_Return}) {
        SCOPED_TRACE(key == Qt::Key_Tab ? "Tab" : "Return");
        auto& controller = open(key == Qt::Key_Tab ? "tab.txt" : "return.txt", kText);
        controller.toggleSplitView();
        WindowPane* split = controller.splitEditorView();
        ASSERT_NE(split, nullptr);
        caretAt(controller.editorView(), 0);  // no fragment in the first pane
        caretAt(*split, kText.size());
        focus(*split);

        split->editorView()->performAction("completeWord:");
        ASSERT_TRUE(popup->isVisible());
        EXPECT_EQ(popup->picker().panel()->queryField()->text(), "re");
        EXPECT_EQ(rows(), (std::vector<std::string>{"request", "return", "Reply"}));
        EXPECT_EQ(popup->wordRange(), (storage::ByteRange{kText.size() - 2, kText.size()}));

        // Typing narrows the list (a fuzzy match stays, in its place)
        // without touching the document.
        QTest::keyClick(popup->picker().panel()->queryField(), Qt::Key_T);
        EXPECT_EQ(rows(), (std::vector<std::string>{"request", "return"}));
        QTest::keyClick(popup->picker().panel()->queryField(), Qt::Key_U);
        EXPECT_EQ(rows(), (std::vector<std::string>{"return"}));
        EXPECT_EQ(bytes(controller), kText);
        press(key);
        EXPECT_FALSE(popup->isVisible());
        EXPECT_EQ(bytes(controller), "request Reply return request\nreturn");
    }
}

// A popup made ahead (drawn off screen with sample rows, its scan buffer
// made) opens as one made on demand: the same rows, fragment, range, place
// and pixels.
TEST_F(EditorWindowToolsTest, APreparedPopupOpensAsOneMadeOnDemand) {
    auto& controller = open("prepared.txt", kText);
    auto& pane = controller.editorView();
    caretAt(pane, kText.size());
    focus(pane);
    struct Shown {
        std::vector<std::string> rows;
        QString fragment;
        storage::ByteRange range;
        QPoint at;
        QImage list;
    };
    const auto request = [&] {
        pane.editorView()->performAction("completeWord:");
        EXPECT_TRUE(popup->isVisible());
        auto* panel = popup->picker().panel();
        Shown shown{rows(), panel->queryField()->text(), popup->wordRange(), panel->pos(),
                    panel->listView()->viewport()->grab().toImage()};
        press(Qt::Key_Escape);
        return shown;
    };
    const Shown onDemand = request();  // the fixture's popup was never prepared

    popup = std::make_unique<tools::ui::CompletionPopupController>();
    popup->prepare();
    EXPECT_FALSE(popup->isVisible());
    EXPECT_TRUE(popup->candidates().empty());
    EXPECT_TRUE(popup->picker().filtered().empty());
    const Shown prepared = request();
    EXPECT_EQ(prepared.rows, onDemand.rows);
    EXPECT_EQ(prepared.rows, (std::vector<std::string>{"request", "return", "Reply"}));
    EXPECT_EQ(prepared.fragment, onDemand.fragment);
    EXPECT_EQ(prepared.range, onDemand.range);
    EXPECT_EQ(prepared.at, onDemand.at);
    EXPECT_EQ(prepared.list, onDemand.list);
    EXPECT_EQ(bytes(controller), kText);
}

TEST_F(EditorWindowToolsTest, EscapeChangesNothingAndTheStatusBarSaysWhyThereIsNoPopup) {
    auto& controller = open("esc.txt", kText);
    auto& pane = controller.editorView();
    caretAt(pane, kText.size());
    pane.editorView()->performAction("completeWord:");
    ASSERT_TRUE(popup->isVisible());
    press(Qt::Key_Escape);
    EXPECT_FALSE(popup->isVisible());
    EXPECT_EQ(bytes(controller), kText);

    struct Case {
        uint64_t caret;
        std::string message;
    };
    const Case cases[] = {
        {8, "Complete Word: type the start of a word first"},         // after a blank
        {11, "No completions for \u201CRep\u201D in this document"},  // only itself
    };
    for (const auto& c : cases) {
        caretAt(pane, c.caret);
        pane.editorView()->performAction("completeWord:");
        EXPECT_FALSE(popup->isVisible());
        EXPECT_EQ(label(controller), c.message);
    }
}

TEST_F(EditorWindowToolsTest, AcceptingAfterTheDocumentChangedUnderThePopupOnlyCloses) {
    auto& controller = open("moved.txt", kText);
    auto& pane = controller.editorView();
    caretAt(pane, kText.size());
    pane.editorView()->performAction("completeWord:");
    ASSERT_TRUE(popup->isVisible());
    // Text arrives before the fragment while the popup is open.
    ASSERT_TRUE(interaction(pane).applyEdit({0, 0}, std::string_view("xyz ")));
    const std::string changed = bytes(controller);
    press(Qt::Key_Return);
    EXPECT_FALSE(popup->isVisible());
    EXPECT_EQ(bytes(controller), changed);
}

TEST_F(EditorWindowToolsTest, TabExpandsAStoredSnippetWithItsStops) {
    tools::SnippetStore::save({{"Log line", "logl", "[${1:level}] $2$0", {}}});
    auto& controller = open("snippet.txt", "x logl");
    auto& pane = controller.editorView();
    caretAt(pane, 6);
    focus(pane);
    QTest::keyClick(pane.widget(), Qt::Key_Tab);
    loop().runPending();
    EXPECT_EQ(bytes(controller), "x [level] ");
    EXPECT_EQ(pane.selection(), (storage::Selection{3, 8}));  // the first stop, selected
}

TEST_F(EditorWindowToolsTest, CopiesInEitherPaneReachTheClipboardHistory) {
    auto& controller = open("copy.txt", "first line\nsecond line\n");
    controller.toggleSplitView();
    interaction(controller.editorView()).setSelection({0, 5}, true);
    interaction(controller.editorView()).clipboardTransfer().copy();
    interaction(*controller.splitEditorView()).setSelection({11, 17}, true);
    interaction(*controller.splitEditorView()).clipboardTransfer().copy();
    const auto entries = tools::ClipboardHistory::shared().orderedEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].text, "second");
    EXPECT_EQ(entries[1].text, "first");
    EXPECT_EQ(entries[1].sourceName, "copy.txt");
}

}  // namespace
}  // namespace tavrin::test
