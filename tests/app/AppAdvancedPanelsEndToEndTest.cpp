// The advanced find and filter panels through the application: opened by
// their Edit menu actions, an in-selection Replace All saved to disk, and a
// filter applied from the panel.

#include <QPushButton>
#include <QTest>

#include "AppTestFixture.h"
#include "Eventually.h"
#include "findui/AdvancedFilterPanel.h"
#include "findui/AdvancedFindPanel.h"
#include "findui/FilterConditionRow.h"
#include "findui/FilterController.h"
#include "findui/FindController.h"
#include "window/WindowFilter.h"
#include "window/WindowFind.h"
#include "window/WindowPane.h"
#include "window/WindowTestSupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>

namespace tavrin::test {
namespace {

// Takes one log through a replacement, a save and a filter in a single window, working the panels
// through their own controls. The fixture queues dialog answers and stubs the alert before a
// document is opened. The filter runs on the text the replacement left behind, so the steps depend
// on their order. Indexing, replacing, saving and filtering finish later on the event loop, so
// each is waited for before its result is read.
class AppAdvancedPanelsTest : public AppDelegateTest {
protected:
    void SetUp() override {
        AppDelegateTest::SetUp();
        dialogs = std::make_shared<QueuedWindowDialogs>();
        window::WindowDialogs::setShared(dialogs);
        delegate->runAlert = [](const app::AppDelegate::AlertText&) { return 0; };
    }
    void TearDown() override {
        // The delegate is destroyed while the scripted dialogs are still installed, so a question
        // raised during its destruction would still reach the queue.
        delegate.reset();
        window::WindowDialogs::setShared(nullptr);
        AppDelegateTest::TearDown();
    }
    static std::string text(window::EditorWindowController* c) {
        const auto snapshot = c->tavrinDocument()->snapshot();
        return snapshot.pieces().string({0, snapshot.pieces().totalLength});
    }

    std::shared_ptr<QueuedWindowDialogs> dialogs;
};

TEST_F(AppAdvancedPanelsTest, ReplaceAllInSelectionFromThePanelReachesTheFile) {
    const fs::path path = file("pairs.log", "ab ab ab ab ab\nINFO x\nERROR timeout\n");
    auto* c = delegate->openDocument(path);
    ASSERT_NE(c, nullptr);
    c->window()->resize(900, 500);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return c->tavrinDocument()->snapshot().lines().isComplete; }, 30000));
    c->editorView().widget()->setFocus();

    ASSERT_TRUE(delegate->perform("showAdvancedFindPanel"));
    findui::AdvancedFindPanel* panel = c->find().advancedFindPanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isVisible());
    panel->queryCombo()->setEditText("ab");
    panel->replaceCombo()->setEditText("xy");
    panel->inSelectionCheck()->setChecked(true);
    // The range runs from 3 up to but not including 8, which covers the second and third ab (3 to
    // 5 and 6 to 8) and leaves the other three alone.
    c->activeEditorView().setSelection({3, 8});
    dialogs->answers = {0};  // "Replace All"
    panel->button("Replace All")->click();
    TRY_COMPARE_WITH_TIMEOUT(text(c), std::string("ab xy xy ab ab\nINFO x\nERROR timeout\n"),
                             30000);
    ASSERT_TRUE(delegate->perform("saveDocument"));
    // The edited flag clearing is the signal that the save is done and the file can be read.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !c->isEdited(); }, 30000));
    EXPECT_EQ(readFile(path), "ab xy xy ab ab\nINFO x\nERROR timeout\n");

    // The filter panel from its menu item: one row, applied at once.
    ASSERT_TRUE(delegate->perform("openFilterPanel"));
    findui::AdvancedFilterPanel* filter = c->filter().advancedFilterPanel();
    ASSERT_NE(filter, nullptr);
    filter->conditionRows()[0]->queryField()->setText("timeout");
    filter->applyClicked();
    auto& controller = c->filter().controller();
    // Both halves are needed: isFiltering can also be false before a filter has started, and the
    // projection shows that a result exists.
    TRY_VERIFY_WITH_TIMEOUT(!controller.isFiltering && controller.projection, 30000);
    EXPECT_EQ(controller.matchingLineCount, 1);
}

}  // namespace
}  // namespace tavrin::test
