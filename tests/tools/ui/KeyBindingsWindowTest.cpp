/*
 * Drives a KeyBindingsWindow over the menu bar of a shown main window, the way a user would:
 * select a row, start recording, press a key. The press is sent to the main window, and the tests
 * then read the action's shortcut, the table's text and the list of actions that ran, which has to
 * stay empty. The question about a conflict is replaced by a callback that notes the text and
 * answers with the reassign flag, so a test sets that flag before it records.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTest>

#include "UiTestSupport.h"
#include "tools/StoreTestSupport.h"
#include "tools/ui/KeyBindingsWindow.h"

namespace tavrin::tools::ui {
namespace {

// The Keyboard window over a small application-like menu bar whose window
// is shown, so that its shortcuts would fire.
class KeyBindingsWindowTest : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        tavrin::test::uiApplication();
        KeyBindingMenus::resetCapturedShortcuts();
        main = std::make_unique<QMainWindow>();
        QMenu* file = main->menuBar()->addMenu("&File");
        save = add(file, "&Save", "saveDocument:", "Ctrl+S");
        quickOpen = add(file, "Quick Open\u2026", "showQuickOpen:", "Ctrl+Shift+O");
        print = add(file, "Print\u2026", "printDocument:", "Ctrl+P");
        for (QAction* action : {save, quickOpen, print}) {
            QObject::connect(action, &QAction::triggered,
                             [this, action] { ran.push_back(action); });
        }
        KeyBindingMenus::applyOverrides(main->menuBar());
        main->show();
        main->activateWindow();
        // A shortcut fires only while its window is active, so without this wait an empty ran
        // would prove little. If the wait fails, the test body is skipped and TearDown finds
        // window still null.
        ASSERT_TRUE(QTest::qWaitForWindowActive(main.get()));
        window = std::make_unique<KeyBindingsWindow>([this] { return main->menuBar(); });
        window->askReassign = [this](const QString& informative) {
            questions.push_back(informative.toStdString());
            return reassign;
        };
        window->show();
    }
    void TearDown() override {
        // The Keyboard window goes first, since its callback reads main.
        window.reset();
        main.reset();
        KeyBindingMenus::resetCapturedShortcuts();
        StoreTest::TearDown();
    }
    QAction* add(QMenu* menu, const QString& title, const char* name, const char* key) {
        QAction* action = menu->addAction(title);
        action->setObjectName(name);
        action->setShortcut(QKeySequence(key));
        return action;
    }
    // Relies on commands() and the table having the same order. An action that is not listed gives
    // -1, for which the table has no item, so shown() needs a listed action.
    int rowOf(QAction* action) {
        for (size_t i = 0; i < window->commands().size(); ++i) {
            if (window->commands()[i].action == action) return static_cast<int>(i);
        }
        return -1;
    }
    QString shown(QAction* action) { return window->table()->item(rowOf(action), 1)->text(); }
    // Record on the selected row, then a key press in the main window.
    void record(QAction* action, Qt::Key key, Qt::KeyboardModifiers modifiers) {
        window->table()->selectRow(rowOf(action));
        window->startRecording();
        // Recording has to catch this press before the main window's menu shortcuts do, or the
        // action bound to the key would run.
        QTest::keyClick(main.get(), key, modifiers);
    }

    std::unique_ptr<QMainWindow> main;
    std::unique_ptr<KeyBindingsWindow> window;
    QAction *save, *quickOpen, *print;
    std::vector<QAction*> ran;
    std::vector<std::string> questions;
    bool reassign = true;
};

TEST_F(KeyBindingsWindowTest, ListsCommandsWithTheirShortcuts) {
    ASSERT_EQ(window->table()->rowCount(), 3);
    EXPECT_EQ(window->table()->item(0, 0)->text().toStdString(), "File \u25B8 Save");
    EXPECT_EQ(shown(quickOpen), "Ctrl+Shift+O");
    window->table()->clearSelection();
    window->startRecording();
    EXPECT_EQ(window->hintLabel()->text(), KeyBindingsWindow::kSelectFirstHint);
    EXPECT_FALSE(window->isRecording());
}

TEST_F(KeyBindingsWindowTest, IsCentredOnTheScreenWhenMadeAndStaysWhereTheUserLeftIt) {
    const QRect screen = main->screen()->availableGeometry();
    // Both divisions drop the remainder. On an available area of 1920 x 1040 at the origin the
    // corner is (1360 / 2, 580 / 2), that is (680, 290).
    const QRect expected(screen.x() + (screen.width() - 560) / 2,
                         screen.y() + (screen.height() - 460) / 2, 560, 460);
    KeyBindingsWindow fresh([this] { return main->menuBar(); });
    EXPECT_EQ(fresh.geometry(), expected);
    fresh.show();
    EXPECT_EQ(fresh.pos(), expected.topLeft());  // the frame's corner
    fresh.move(expected.topLeft() + QPoint(40, 30));
    // The window is on the stack and close only hides it, so the second show has to keep the moved
    // position and not centre again.
    fresh.close();
    fresh.show();
    EXPECT_EQ(fresh.pos(), expected.topLeft() + QPoint(40, 30));
}

TEST_F(KeyBindingsWindowTest, TheRecordedKeyRunsNothingAndWorksAtOnceAndAfterRelaunch) {
    record(save, Qt::Key_P, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_FALSE(window->isRecording());
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(save->shortcut(), QKeySequence("Ctrl+Alt+P"));
    EXPECT_EQ(shown(save), "Ctrl+Alt+P");
    EXPECT_TRUE(window->hintLabel()->text().isEmpty());

    // Recording Print's own key (Ctrl+P) prints nothing.
    record(print, Qt::Key_P, Qt::ControlModifier);
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(questions.empty());  // its own shortcut is no conflict

    // A new process: the captured shortcuts are taken again, the override read.
    relaunch();
    KeyBindingMenus::resetCapturedShortcuts();
    // The action outlives the simulated relaunch and still carries Ctrl+Alt+P. Its built-in key is
    // put back before applyOverrides, so that the check below can pass only through the stored
    // override.
    save->setShortcut(QKeySequence("Ctrl+S"));
    KeyBindingMenus::applyOverrides(main->menuBar());
    EXPECT_EQ(save->shortcut(), QKeySequence("Ctrl+Alt+P"));
}

TEST_F(KeyBindingsWindowTest, EscapeAndModifiersAloneDoNotEndOrChangeARecording) {
    window->table()->selectRow(rowOf(save));
    window->startRecording();
    window->startRecording();  // a second Record changes nothing
    QTest::keyPress(main.get(), Qt::Key_Control);
    EXPECT_TRUE(window->isRecording());
    QTest::keyRelease(main.get(), Qt::Key_Control);
    // Escape ends the recording without becoming the shortcut, whereas Ctrl pressed and released
    // alone left it running.
    QTest::keyClick(main.get(), Qt::Key_Escape);
    EXPECT_FALSE(window->isRecording());
    EXPECT_EQ(save->shortcut(), QKeySequence("Ctrl+S"));
}

TEST_F(KeyBindingsWindowTest, AConflictAsksAndReassignOrCancel) {
    // The two sequences are the shortcuts expected after the answer. The refusal comes first
    // because it leaves both commands on their built-in keys, which is the state the second case
    // starts from.
    struct Case {
        bool reassign;
        QKeySequence save;
        QKeySequence quickOpen;
    };
    const Case cases[] = {
        {false, QKeySequence("Ctrl+S"), QKeySequence("Ctrl+Shift+O")},
        {true, QKeySequence("Ctrl+Shift+O"), QKeySequence()},
    };
    for (const auto& c : cases) {
        reassign = c.reassign;
        // Emptied for each case, so that exactly one question per recording can be checked.
        questions.clear();
        record(save, Qt::Key_O, Qt::ControlModifier | Qt::ShiftModifier);
        ASSERT_EQ(questions.size(), 1u);
        EXPECT_EQ(questions[0],
                  "Ctrl+Shift+O is assigned to \u201CFile \u25B8 Quick Open\u2026\u201D."
                  " Reassign it?");
        EXPECT_EQ(save->shortcut(), c.save);
        EXPECT_EQ(quickOpen->shortcut(), c.quickOpen);
        EXPECT_TRUE(ran.empty());
    }
    EXPECT_EQ(shown(quickOpen), "\u2014");
    // Clear Override gives both their own keys back.
    for (QAction* action : {save, quickOpen}) {
        // clearOverride works on the selected row. Save goes first, so Ctrl+Shift+O is free again
        // when Quick Open gets it back.
        window->table()->selectRow(rowOf(action));
        window->clearOverride();
    }
    EXPECT_EQ(save->shortcut(), QKeySequence("Ctrl+S"));
    EXPECT_EQ(quickOpen->shortcut(), QKeySequence("Ctrl+Shift+O"));
}

}  // namespace
}  // namespace tavrin::tools::ui
