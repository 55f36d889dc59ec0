/*
 * Drives the clipboard history list with real key and mouse events and checks what it shows, where
 * it opens and what it hands back for pasting. The fixture fills a history with three entries,
 * gives the controller a pointer to it and collects each paste in a vector. A chosen row is pasted
 * only on a later turn of the manual loop, so a test runs the pending work before it reads that
 * vector. The plain tests check the static helpers that turn an entry into a row title, a detail
 * and a searchable prefix, with no window at all.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QTest>

#include "UiTestSupport.h"
#include "tools/StoreTestSupport.h"
#include "tools/ui/ClipboardHistoryPanel.h"
#include "tools/ui/PalettePanel.h"

namespace tavrin::tools::ui {
namespace {

class ClipboardPanelTest : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        tavrin::test::uiApplication();
        // Recorded oldest first, while entries() and the unpinned rows run newest first: "newest"
        // is index 0, "foo bar" 1 and "older line" 2. The tests' indexes rest on this order.
        history.record("older line", "a.log");
        history.record("  \n\tfoo bar  \nbaz", "notes.txt");
        history.record("newest", "");
        panel = std::make_unique<ClipboardHistoryController>(
            [this](const std::string& text, bool alternative) {
                pasted.emplace_back(text, alternative);
            },
            &history);
        panel->picker().setPlacement([](QSize) { return QPoint(30, 30); });
    }
    void TearDown() override {
        // The controller goes while the history it points to and the base fixture's set-up are
        // still there.
        panel.reset();
        StoreTest::TearDown();
    }
    QLineEdit* field() { return panel->picker().panel()->queryField(); }
    std::vector<QString> titles() {
        std::vector<QString> out;
        for (const auto& item : panel->picker().filtered()) out.push_back(item.primary);
        return out;
    }
    // The panel's keys are caught only while it is the active window.
    bool showFocused() {
        panel->show();
        return QTest::qWaitFor([this] { return panel->picker().panel()->isActiveWindow(); });
    }

    // Declared before the panel, which keeps a pointer to it: members are destroyed in reverse
    // order, so the history outlives the panel even if TearDown is not reached.
    ClipboardHistory history;
    std::vector<std::pair<std::string, bool>> pasted;
    std::unique_ptr<ClipboardHistoryController> panel;
};

TEST_F(ClipboardPanelTest, OpensOverTheActiveWindowElseTheMainWindowElseCentred) {
    QMainWindow active, main;
    active.setGeometry(100, 200, 1000, 700);
    main.setGeometry(300, 100, 800, 600);
    active.show();
    main.show();
    ClipboardHistoryController placed([](const std::string&, bool) {}, &history);
    QWidget* mainWindow = nullptr;
    // Captured by reference, so each case below can change the main window without building a new
    // controller.
    placed.mainWindow = [&] { return mainWindow; };
    ASSERT_EQ(placed.picker().panel()->size(), QSize(580, 420));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const QPoint centred(screen.x() + (screen.width() - 580) / 2,
                         screen.y() + (screen.height() - 420) / 2);
    struct Case {
        const char* name;
        QWidget* active;
        QWidget* main;
        bool mainShown;
        QPoint origin;
    };
    // Centred on the anchor horizontally, 80 px above its centre, and kept
    // on the screen (the windows reach past its right edge).
    const auto kept = [&](QPoint origin) {
        return PickerController::keptInside(origin, QSize(580, 420), screen);
    };
    // The active window's centre is (600, 550), so a 580 x 420 panel starts at x = 600 - 290 = 310
    // and y = 550 - 210 - 80 = 260. The main window's centre (700, 400) gives (410, 110) the same
    // way. The last case shows a window on screen but has the callback return null, which must
    // count as no main window.
    const Case cases[] = {
        {"active window first", &active, &main, true, kept(QPoint(310, 260))},
        {"else the main window", nullptr, &main, true, kept(QPoint(410, 110))},
        {"a hidden main window does not count", nullptr, &main, false, centred},
        {"else centred on the screen", nullptr, nullptr, true, centred},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        main.setVisible(c.mainShown);
        mainWindow = c.main;
        // Set after setVisible, because showing a window can make it the active one and so undo a
        // case that wants none.
        QApplication::setActiveWindow(c.active);
        placed.show();
        EXPECT_EQ(placed.picker().panel()->pos(), c.origin);
        placed.close();
    }
}

TEST(ClipboardRows, TitlesAndDetails) {
    using Entry = ClipboardHistory::Entry;
    struct Case {
        Entry entry;
        std::string title;
        std::string detail;
    };
    // Characters are counted as a reader sees them, not as bytes: an "e" with a combining accent
    // is one, and CR LF is one, so the "café" entry has 5 + 1 + 4 = 10. Each line feed starts a
    // line even with nothing after it, so "  \n \n" has three, while the lone CR ending "a\r\nb\r"
    // adds a character but no line.
    const Case cases[] = {
        {{"  \n\tfoo bar  \nbaz", false, ""}, "foo bar", " 17 chars \u00B7 3 lines"},
        {{"  \n \n", false, "x.txt"}, "(whitespace)", " 5 chars \u00B7 3 lines \u00B7 x.txt"},
        {{"one", true, "notes.txt"}, "\U0001F4CC one", " 3 chars \u00B7 notes.txt"},
        {{"\u00A0caf\u00E9\r\nnext", false, ""}, "caf\u00E9", " 10 chars \u00B7 2 lines"},
        {{"e\xCC\x81", false, ""}, "e\xCC\x81", " 1 chars"},
        {{"a\r\nb\r", false, ""}, "a", " 4 chars \u00B7 2 lines"},  // ASCII: CR LF is one
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ClipboardHistory::rowTitle(c.entry), c.title) << c.entry.text;
        EXPECT_EQ(ClipboardHistory::rowDetail(c.entry), c.detail) << c.entry.text;
    }
    // A long first line is cut for the row, at a character's first byte.
    std::string cutLine = "x";
    // Each "é" takes two bytes, so the line is 1 + 150 * 2 = 301 bytes long. With a limit of 10,
    // "x" and four of them fill 9 bytes and a fifth would end at 11, so it is left out whole. The
    // default limit leaves all 301 bytes in place.
    for (int i = 0; i < 150; ++i) cutLine += "\u00E9";
    const ClipboardHistory::Entry accented{cutLine + "\ntail", false, ""};
    EXPECT_EQ(ClipboardHistory::rowTitle(accented, 10), "x\u00E9\u00E9\u00E9\u00E9");
    EXPECT_EQ(ClipboardHistory::rowTitle(accented).size(), 301u);
    const std::string longText = std::string(400, 'x') + "needle";
    EXPECT_EQ(ClipboardHistory::searchPrefix(longText).size(), 400u);
}

// A title cut short reads only the start of the text, yet trims and cuts
// exactly as the whole line would be trimmed and cut.
TEST(ClipboardRows, ShortTitlesReadOnlyTheStartOfTheText) {
    struct Case {
        std::string text;
        std::string title;
    };
    // The limit is 4 bytes, counted from the first character of the first line that isn't blank: "
    // \n\t\r\n  xyzzy  " skips two blank lines and the indent, then gives "xyzz". The three
    // no-break spaces after "ab" take 6 bytes, so the space to be trimmed runs well past the
    // limit.
    const Case cases[] = {
        {"abcdefgh", "abcd"},
        {"ab  \nnext", "ab"},
        {"ab        \nx", "ab"},  // only space after the cut: trimmed, not cut
        {"ab      \r\n", "ab"},
        {"ab    cd", "ab  "},  // text after the cut: cut, the space before it kept
        {"   \n\t\r\n  xyzzy  ", "xyzz"},
        {"abc\u00E9\u00E9", "abc"},      // cut at a character's first byte
        {"ab\u00A0\u00A0\u00A0", "ab"},  // no-break spaces are space too
        {"  \r  \nz", "\r"},             // a lone CR is text
        {" \t\n  \r\n", "(whitespace)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ClipboardHistory::rowTitle({c.text, false, ""}, 4), c.title) << c.text;
    }
    const std::string megabyte(ClipboardHistory::kMaxTextBytes, 'x');
    EXPECT_EQ(ClipboardHistory::rowTitle({megabyte, false, ""}, 512), std::string(512, 'x'));
}

TEST_F(ClipboardPanelTest, RowDetailsFollowTheEntriesAsTheHistoryChanges) {
    // Reads the details through the list's model, as the view does, so a value kept there from an
    // earlier show would be noticed.
    const auto details = [this] {
        std::vector<QString> out;
        auto* model = panel->picker().panel()->listView()->model();
        for (int row = 0; row < model->rowCount(); ++row) {
            out.push_back(model->index(row, 0).data(PickerModel::kSecondaryRole).toString());
        }
        return out;
    };
    panel->show();
    EXPECT_EQ(details(),
              (std::vector<QString>{" 6 chars", " 17 chars \u00B7 3 lines \u00B7 notes.txt",
                                    " 10 chars \u00B7 a.log"}));
    panel->close();
    // The same size and start as an entry that goes, in its place.
    history.remove(history.entries()[0]);
    history.record("newer\n", "b.log");
    panel->show();
    // "newest" and "newer\n" are both 6 bytes long and both start with "newe", so a detail matched
    // to its entry by row, length or first bytes would still read " 6 chars" here.
    EXPECT_EQ(details(), (std::vector<QString>{" 6 chars \u00B7 2 lines \u00B7 b.log",
                                               " 17 chars \u00B7 3 lines \u00B7 notes.txt",
                                               " 10 chars \u00B7 a.log"}));
}

// Made ahead of its first use (its row details worked out then, a sample
// pinned row drawn above them), the panel still lists the history as it is
// when shown.
TEST_F(ClipboardPanelTest, APreparedPanelShowsTheHistoryAsItIsWhenShown) {
    panel->prepare();
    EXPECT_FALSE(panel->picker().isVisible());
    // Preparing leaves no rows in the picker; they are filled in by show(), after the two changes
    // below.
    EXPECT_TRUE(titles().empty());
    history.remove(history.entries()[0]);
    history.record("newer\n", "b.log");
    panel->show();
    EXPECT_EQ(titles(), (std::vector<QString>{"newer", "foo bar", "older line"}));
    auto* model = panel->picker().panel()->listView()->model();
    std::vector<QString> details;
    for (int row = 0; row < model->rowCount(); ++row)
        details.push_back(model->index(row, 0).data(PickerModel::kSecondaryRole).toString());
    EXPECT_EQ(details, (std::vector<QString>{" 6 chars \u00B7 2 lines \u00B7 b.log",
                                             " 17 chars \u00B7 3 lines \u00B7 notes.txt",
                                             " 10 chars \u00B7 a.log"}));
}

TEST_F(ClipboardPanelTest, RowsFilterWithoutReorderingAndPinsComeFirst) {
    history.togglePin(2);  // "older line"
    panel->show();
    EXPECT_EQ(titles(), (std::vector<QString>{"\U0001F4CC older line", "newest", "foo bar"}));
    QTest::keyClicks(field(), "e");
    // "foo bar" drops out although its source, notes.txt, has an "e": the query is matched against
    // the text, not the source name.
    EXPECT_EQ(titles(), (std::vector<QString>{"\U0001F4CC older line", "newest"}));  // not ranked
    // Only the first 400 characters are searched.
    history.record(std::string(400, 'x') + "needle", "");
    field()->clear();
    QTest::keyClicks(field(), "needle");
    EXPECT_TRUE(titles().empty());
    // With no row to choose, Return must neither close the panel nor queue a paste. The pending
    // work is run first, so that a queued one would show up.
    QTest::keyClick(field(), Qt::Key_Return);
    loop().runPending();
    EXPECT_TRUE(pasted.empty());
    EXPECT_TRUE(panel->picker().isVisible());
}

TEST_F(ClipboardPanelTest, ReturnClickAndAltReturnPaste) {
    panel->show();
    // Moves from row 0 to "foo bar". The paste below gets the entry's whole text with its spaces
    // and line breaks, not the trimmed title.
    QTest::keyClick(field(), Qt::Key_Down);
    QTest::keyClick(field(), Qt::Key_Return);
    EXPECT_FALSE(panel->picker().isVisible());
    EXPECT_TRUE(pasted.empty());  // on the next turn
    loop().runPending();
    EXPECT_EQ(pasted, (std::vector<std::pair<std::string, bool>>{{"  \n\tfoo bar  \nbaz", false}}));

    panel->show();
    // The selection is back on the first row after reopening, though row 1 was chosen last time.
    // Alt arrives as the callback's second argument.
    QTest::keyClick(field(), Qt::Key_Return, Qt::AltModifier);
    loop().runPending();
    EXPECT_EQ(pasted.back(), (std::pair<std::string, bool>{"newest", true}));

    panel->show();
    auto* list = panel->picker().panel()->listView();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualRect(list->model()->index(2, 0)).center());
    loop().runPending();
    EXPECT_EQ(pasted.back(), (std::pair<std::string, bool>{"older line", false}));
    EXPECT_EQ(history.entries()[0].text, "newest");  // choosing records nothing
}

TEST_F(ClipboardPanelTest, CtrlPPinsAndNeverPrintsCtrlDeleteRemoves) {
    QMainWindow window;
    int prints = 0;
    auto* print = window.addAction("Print");
    print->setShortcut(QKeySequence("Ctrl+P"));
    // An application-wide shortcut fires whichever of the application's windows is active, so a
    // count of zero below means that the panel took Ctrl+P first.
    print->setShortcutContext(Qt::ApplicationShortcut);
    QObject::connect(print, &QAction::triggered, [&] { ++prints; });
    window.show();

    ASSERT_TRUE(showFocused());
    QTest::keyClick(field(), Qt::Key_Down);
    QTest::keyClick(field(), Qt::Key_P, Qt::ControlModifier);
    EXPECT_EQ(prints, 0);
    EXPECT_EQ(titles().front(), "\U0001F4CC foo bar");
    // The pinned entry moved from row 1 to row 0 and the selection went with it, so the next
    // Ctrl+Delete hits the same entry.
    EXPECT_EQ(panel->picker().selectedRow(), 0);
    EXPECT_NE(storedText(ClipboardHistory::kDefaultsKey).find("foo bar"), std::string::npos);

    // Ctrl+Delete removes the selected (pinned) entry, also from the stored pins.
    QTest::keyClick(field(), Qt::Key_Delete, Qt::ControlModifier);
    EXPECT_EQ(titles(), (std::vector<QString>{"newest", "older line"}));
    EXPECT_EQ(storedText(ClipboardHistory::kDefaultsKey), "[]");
    // Ctrl+Backspace removes as Ctrl+Delete does, instead of deleting a word in the query field.
    // The selection has landed on "newest", the first row left.
    QTest::keyClick(field(), Qt::Key_Backspace, Qt::ControlModifier);
    EXPECT_EQ(titles(), std::vector<QString>{"older line"});

    // Without Ctrl, P is typing.
    QTest::keyClick(field(), Qt::Key_P);
    EXPECT_EQ(field()->text(), "p");

    // Closed, the keys are the application's again.
    QTest::keyClick(field(), Qt::Key_Escape);
    EXPECT_FALSE(panel->picker().isVisible());
    window.activateWindow();
    QTest::keyClick(&window, Qt::Key_P, Qt::ControlModifier);
    EXPECT_EQ(prints, 1);
}

}  // namespace
}  // namespace tavrin::tools::ui
