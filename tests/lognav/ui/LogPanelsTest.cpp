// The bookmarks and markers panels over real stores, with a host that
// stands in for the editor window.

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "UiTestSupport.h"
#include "lognav/ui/BookmarksPanel.h"
#include "lognav/ui/MarkersPanel.h"

namespace tavrin::lognav::ui {
namespace {

// Each bookmark test changes a store or acts on the panel, then reads back rows, cell texts,
// buttons and what the fake host recorded. The store's change signal ties them together: the
// fixture passes it on as a reload request, which waits while a note is being edited, whereas the
// markers fixture further down reloads at once. Lines count from 0 in the store and the host and
// from 1 in what the panel shows. The host must outlive any use of its store, because the store is
// a part of it.
struct FakeHost final : BookmarksPanelHost {
    BookmarkStore store;
    std::string name = "app.log";
    // Takes effect only for lines below lineCount, and only once the panel asks again for that
    // line.
    std::map<int64_t, BookmarkRowInfo> infos;
    std::vector<int64_t> jumps;
    int extracts = 0;
    int64_t lineCount = 100;

    BookmarkStore& bookmarkStore() override { return store; }
    std::string documentDisplayName() const override { return name; }
    std::optional<BookmarkRowInfo> bookmarkInfo(int64_t line) override {
        if (line >= lineCount) return std::nullopt;
        if (auto it = infos.find(line); it != infos.end()) return it->second;
        return BookmarkRowInfo{std::nullopt, std::nullopt, "line " + std::to_string(line + 1)};
    }
    void jumpToLine(int64_t line) override { jumps.push_back(line); }
    void extractIncidentWindow() override { ++extracts; }
};

class BookmarksPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::uiApplication();
        host = std::make_shared<FakeHost>();
        panel = std::make_unique<BookmarksPanel>(host);
        // The window reloads the panel on every store change.
        token = host->store.onChanged.add([this] {
            // Counts every store signal, including those from a test's own setup, so a test that
            // checks the count sets it to 0 first.
            ++changes;
            panel->requestReload();
        });
        panel->show();
    }
    // Replaces the selection rather than adding to it. Only column 0 is indexed; the Rows flag
    // widens that to the whole row, and Select without a clear lets several rows add up.
    void selectRows(std::initializer_list<int> rows) {
        auto* table = panel->tableView();
        table->clearSelection();
        for (int row : rows)
            table->selectionModel()->select(
                table->model()->index(row, 0),
                QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    // The delegate commits on its next turn and the deferred reload runs on
    // the turn after.
    void flushEvents() {
        // One turn more than the two the note needs, so a test does not depend on the exact turn.
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
    }

    // Members are destroyed from the last to the first: the token goes before the panel its
    // callback uses, and the panel before the fixture lets go of the host.
    std::shared_ptr<FakeHost> host;
    std::unique_ptr<BookmarksPanel> panel;
    platform::ObserverToken token;
    int changes = 0;
};

TEST_F(BookmarksPanelTest, CountLabelButtonsAndCells) {
    EXPECT_EQ(panel->countLabel()->text(), "No bookmarks");
    EXPECT_FALSE(panel->copyButton()->isEnabled());
    EXPECT_FALSE(panel->extractButton()->isEnabled());
    EXPECT_FALSE(panel->removeButton()->isEnabled());

    // Set before the toggle, since a cell once computed is kept until a refresh.
    host->infos[4] = {"2031-09-04 10:00:00", "Error", "disk full"};
    host->store.toggle(4);
    EXPECT_EQ(panel->countLabel()->text(), "1 bookmark");
    EXPECT_TRUE(panel->copyButton()->isEnabled());
    // Removing needs a selection, while copying needs only rows, so the two buttons differ here.
    EXPECT_FALSE(panel->removeButton()->isEnabled());
    EXPECT_EQ(panel->cellText(0, BookmarksPanel::lineColumn), "5");
    EXPECT_EQ(panel->cellText(0, BookmarksPanel::timeColumn), "2031-09-04 10:00:00");
    EXPECT_EQ(panel->cellText(0, BookmarksPanel::levelColumn), "Error");
    EXPECT_EQ(panel->cellText(0, BookmarksPanel::textColumn), "disk full");
    // There is no row 1; asking for it gives an empty text.
    EXPECT_EQ(panel->cellText(1, BookmarksPanel::textColumn), "");

    std::vector<int64_t> many;
    for (int64_t i = 0; i < 1204; ++i) many.push_back(i * 2);
    host->lineCount = 10'000;
    host->store.setLines(many, true);
    EXPECT_EQ(panel->countLabel()->text(), "1,204 bookmarks");
    EXPECT_EQ(panel->cellText(600, BookmarksPanel::lineColumn), "1,201");
    selectRows({3});
    EXPECT_TRUE(panel->removeButton()->isEnabled());
}

TEST_F(BookmarksPanelTest, CellsAreComputedOncePerLineUntilARefresh) {
    host->store.setLines({1, 2, 3}, true);
    for (int k = 0; k < 3; ++k)
        for (int row = 0; row < 3; ++row) panel->cellText(row, BookmarksPanel::textColumn);
    // Nine cell reads over three lines cost three requests, one for each line.
    EXPECT_EQ(panel->infoRequests(), 3);
    // This does not touch the store, so no signal tells the panel; the kept text stays until the
    // refresh below.
    host->infos[2] = {{}, {}, "changed"};
    panel->refreshVisibleRows();
    EXPECT_EQ(panel->cellText(1, BookmarksPanel::textColumn), "changed");
    // A line gone from the document shows no cells.
    host->store.setLines({1, 500}, true);
    EXPECT_EQ(panel->cellText(1, BookmarksPanel::textColumn), "");
}

TEST_F(BookmarksPanelTest, SelectionFollowsTheLinesAcrossAReload) {
    host->store.setLines({10, 20, 30}, true);
    selectRows({1, 2});
    host->store.toggle(5);  // a new row above the selection
    ASSERT_EQ(panel->rows(), (std::vector<int64_t>{5, 10, 20, 30}));
    auto selected = panel->tableView()->selectionModel()->selectedRows();
    std::vector<int> rows;
    for (const auto& index : selected) rows.push_back(index.row());
    // The selection model promises no order for its rows, so they are sorted before the
    // comparison.
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<int>{2, 3}));
}

TEST_F(BookmarksPanelTest, RemoveTakesTheSelectedBookmarksAndTheirNotes) {
    host->store.setLines({1, 2, 3, 4}, true);
    host->store.setNote("why", 2, false);
    // Setting the lines and the note has already raised the count.
    changes = 0;
    selectRows({0, 1, 3});
    panel->removeClicked();
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(host->store.lines(), (std::vector<int64_t>{3}));
    EXPECT_TRUE(host->store.notes().empty());
    EXPECT_EQ(panel->rows(), (std::vector<int64_t>{3}));
}

TEST_F(BookmarksPanelTest, NoteEditingByReturnDefersReloadsUntilItEnds) {
    host->store.setLines({7, 8}, true);
    selectRows({1});
    panel->tableView()->setFocus();
    // The keypad's Enter opens the editor here and the main Return does so further down; Qt
    // reports them as different keys.
    QTest::keyClick(panel->tableView(), Qt::Key_Enter);
    ASSERT_TRUE(panel->isEditingNote());
    auto* field = qobject_cast<QLineEdit*>(panel->noteEditor());
    ASSERT_NE(field, nullptr);

    // A store change while the note is typed waits.
    host->store.toggle(1);
    EXPECT_TRUE(panel->reloadPending());
    EXPECT_EQ(panel->rows(), (std::vector<int64_t>{7, 8}));

    field->setText("  root cause  ");
    QTest::keyClick(field, Qt::Key_Return);
    // Both the commit and the reload that waited happen in here; the checks below would fail
    // without it.
    flushEvents();
    EXPECT_FALSE(panel->isEditingNote());
    // The note went to line 8 (the edited row), trimmed by the store.
    EXPECT_EQ(host->store.notes().at(8), "root cause");
    EXPECT_FALSE(panel->reloadPending());
    EXPECT_EQ(panel->rows(), (std::vector<int64_t>{1, 7, 8}));
    EXPECT_EQ(panel->cellText(2, BookmarksPanel::noteColumn), "root cause");

    // Only spaces remove the note; the bookmark stays.
    selectRows({2});
    QTest::keyClick(panel->tableView(), Qt::Key_Return);
    ASSERT_TRUE(panel->isEditingNote());
    // The earlier pointer belongs to the edit that ended, so the new editor is fetched.
    field = qobject_cast<QLineEdit*>(panel->noteEditor());
    ASSERT_NE(field, nullptr);
    field->setText("   ");
    QTest::keyClick(field, Qt::Key_Return);
    flushEvents();
    EXPECT_TRUE(host->store.notes().empty());
    EXPECT_EQ(host->store.lines(), (std::vector<int64_t>{1, 7, 8}));
}

TEST_F(BookmarksPanelTest, ReturnWithoutASelectionGoesToTheTable) {
    host->store.setLines({7}, true);
    panel->tableView()->clearSelection();
    // With no row selected there is no note to edit, so the key must not open an editor.
    QTest::keyClick(panel->tableView(), Qt::Key_Return);
    EXPECT_FALSE(panel->isEditingNote());
}

TEST_F(BookmarksPanelTest, ANoteForALineThatLostItsBookmarkIsDropped) {
    host->store.setLines({7}, true);
    selectRows({0});
    panel->editSelectedNote();
    ASSERT_TRUE(panel->isEditingNote());
    host->store.toggle(7);  // gone while typing (the reload waits)
    auto* field = qobject_cast<QLineEdit*>(panel->noteEditor());
    ASSERT_NE(field, nullptr);
    field->setText("late");
    EXPECT_TRUE(panel->endNoteEditing());
    flushEvents();
    EXPECT_TRUE(host->store.lines().empty());
    EXPECT_TRUE(host->store.notes().empty());
    EXPECT_TRUE(panel->rows().empty());
}

TEST_F(BookmarksPanelTest, CopyJumpExtractAndTitle) {
    host->infos[2] = {"2024-01-05 10:00:00", "Error", "disk full"};
    host->store.setLines({2, 40}, true);
    host->store.setNote("root cause", 2, false);
    selectRows({1});  // copying takes every row, not the selection
    panel->copyClicked();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(),
              "Incident notes: app.log\n"
              "Line  Time                 Level  Text\n"
              "3     2024-01-05 10:00:00  Error  disk full\n"
              "      Note: root cause\n"
              "41                                line 41\n");

    panel->rowDoubleClicked(1);
    // Row 9 does not exist, so only the first double click reaches the host.
    panel->rowDoubleClicked(9);
    EXPECT_EQ(host->jumps, (std::vector<int64_t>{40}));
    panel->extractClicked();
    EXPECT_EQ(host->extracts, 1);

    panel->setDocumentName("moved.log");
    EXPECT_EQ(panel->windowTitle(), "Bookmarks: moved.log");
    // An empty name drops the colon as well.
    panel->setDocumentName("");
    EXPECT_EQ(panel->windowTitle(), "Bookmarks");
}

TEST_F(BookmarksPanelTest, WithoutItsWindowThePanelEmptiesAndDoesNothing) {
    host->store.setLines({2}, true);
    // The fixture's reference has to be the last one, so the panel may not keep the host alive.
    // The store goes with the host and can no longer signal, which is why the reload is called by
    // hand.
    host.reset();
    panel->reload();
    EXPECT_TRUE(panel->rows().empty());
    EXPECT_EQ(panel->countLabel()->text(), "No bookmarks");
    // With no host left there is nothing to check but that these calls return.
    panel->copyClicked();
    panel->extractClicked();
}

class MarkersPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::uiApplication();
        panel = std::make_unique<MarkersPanel>(store);
        // Reloads directly, so a test sees a store change in the table without running events.
        token = store.onChanged.add([this] { panel->reload(); });
        panel->show();
    }
    // Reads through the table's model, as the view does. A row that does not exist gives an empty
    // string, since an invalid index has no data.
    QString cell(int row, int column, int role = Qt::DisplayRole) {
        return panel->tableView()->model()->index(row, column).data(role).toString();
    }
    MarkerStore store;
    std::unique_ptr<MarkersPanel> panel;
    platform::ObserverToken token;
};

TEST_F(MarkersPanelTest, AddByButtonOrReturnAndRemove) {
    panel->patternField()->setText("timeout");
    panel->caseCheck()->setChecked(true);
    panel->colorPopup()->setCurrentIndex(2);
    panel->addButton()->click();
    EXPECT_TRUE(panel->patternField()->text().isEmpty());
    ASSERT_EQ(store.markers().size(), 1u);
    EXPECT_EQ(store.markers()[0], (Marker{"timeout", true, false, 2}));

    // The case box is still checked from the first add, which is why the new markers show "Aa"
    // too.
    panel->regexCheck()->setChecked(true);
    // An unclosed group is not a valid regex, yet the marker is added and labelled as a literal.
    // The pattern is typed again for the second marker because each add empties the field.
    panel->patternField()->setText("(");
    QTest::keyClick(panel->patternField(), Qt::Key_Return);
    panel->patternField()->setText("(");
    QTest::keyClick(panel->patternField(), Qt::Key_Return);
    ASSERT_EQ(store.markers().size(), 3u);  // duplicates are kept
    EXPECT_EQ(cell(1, MarkersPanel::optionsColumn).toStdString(),
              "invalid regex \u2192 literal Aa");
    EXPECT_EQ(cell(0, MarkersPanel::optionsColumn), "Aa");
    EXPECT_EQ(cell(0, MarkersPanel::colorColumn).toStdString(), "\u25cf Blue");
    EXPECT_EQ(cell(0, MarkersPanel::patternColumn), "timeout");

    // An empty pattern adds nothing.
    panel->addClicked();
    // The field was left empty by the last add.
    EXPECT_EQ(store.markers().size(), 3u);

    // Adding markers selects none of them.
    EXPECT_FALSE(panel->removeButton()->isEnabled());
    panel->tableView()->selectRow(0);
    EXPECT_TRUE(panel->removeButton()->isEnabled());
    panel->removeButton()->click();
    // Row 0 was "timeout", so the two equal "(" markers are left.
    EXPECT_EQ(store.markers().size(), 2u);
    EXPECT_EQ(store.markers()[0].pattern, "(");
    panel->tableView()->clearSelection();
    // Called directly, without the disabled button in the way: with no selection it must remove
    // nothing.
    panel->removeClicked();
    EXPECT_EQ(store.markers().size(), 2u);
    panel->tableView()->selectRow(1);
    panel->removeClicked();
    panel->tableView()->selectRow(0);
    panel->removeClicked();
    EXPECT_EQ(panel->tableView()->model()->rowCount(), 0);
    EXPECT_FALSE(panel->removeButton()->isEnabled());
}

// The panel opens with the keys in its pattern field; Tab goes through the
// controls and then to the list.
TEST_F(MarkersPanelTest, OpensForTypingAPattern) {
    panel->activateWindow();
    // Activating a window is a request the window system may answer late or not at all; this makes
    // the panel the active one within the application at once.
    QApplication::setActiveWindow(panel.get());
    EXPECT_EQ(panel->focusWidget(), panel->patternField());
    std::vector<QWidget*> order;
    // The focus chain is a ring, so the walk ends when it is back at the pattern field. Widgets
    // that do not take focus by Tab are in the ring too and are left out.
    for (QWidget* w = panel->patternField()->nextInFocusChain(); w != panel->patternField();
         w = w->nextInFocusChain()) {
        if (w->focusPolicy() & Qt::TabFocus) order.push_back(w);
    }
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), panel->colorPopup());
    EXPECT_EQ(order.back(), panel->tableView());
}

TEST_F(MarkersPanelTest, ColourIndexesWrapAndOtherChangesShowAtOnce) {
    // Index 8 shows the same blue as index 2 in the add test, so a large index wraps round instead
    // of leaving the cell without a colour.
    store.add(Marker{"x", false, false, 8});
    EXPECT_EQ(panel->tableView()->model()->rowCount(), 1);
    EXPECT_EQ(cell(0, MarkersPanel::colorColumn).toStdString(), "\u25cf Blue");
    EXPECT_EQ(panel->tableView()->model()->index(0, 0).data(Qt::ForegroundRole).value<QColor>(),
              markerDisplayColor(MarkerSystemColor::blue));
    // Neither regex nor case is set, so the cell has no "Aa".
    EXPECT_EQ(cell(0, MarkersPanel::optionsColumn), "literal");
}

}  // namespace
}  // namespace tavrin::lognav::ui
