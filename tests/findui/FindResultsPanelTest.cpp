/*
 * Drives the results panel without its window: a real search over a small document fills the
 * panel, and the tests then call its methods directly and read back header, rows and button
 * states. A recording delegate stands in for the owner, so a click or a sort request shows up as a
 * string in its list of calls. Sorting takes two steps, because the panel only asks for it; the
 * test plays the owner and hands the order back through sortDidEnd().
 */
#include "findui/FindResultsPanel.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTableView>

#include "FindTestSupport.h"
#include "UiTestSupport.h"
#include "findui/FindResultsWork.h"
#include "search/SearchEngine.h"

namespace tavrin::findui {
namespace {

using search::SearchMatch;

// Turns each request into one short string, so a test can check kind, argument and order of the
// calls with a single comparison, and a call too many fails as well.
struct RecordingPanelDelegate : FindResultsPanelDelegate {
    std::vector<std::string> calls;
    void findResultsPanelDidSelectMatch(FindResultsPanel&, int64_t i) override {
        calls.push_back("match " + std::to_string(i));
    }
    void findResultsPanelDidSelectOutOfSliceHit(FindResultsPanel&, int64_t row) override {
        calls.push_back("hit " + std::to_string(row));
    }
    void findResultsPanelRequestedGrouping(FindResultsPanel&, bool byColumn) override {
        calls.push_back(byColumn ? "group column" : "group capture");
    }
    void findResultsPanelRequestedSortByMatchText(FindResultsPanel&) override {
        calls.push_back("sort");
    }
    void findResultsPanelRequestedFilterToMatches(FindResultsPanel&) override {
        calls.push_back("filter");
    }
    void findResultsPanelRequestedExport(FindResultsPanel&) override { calls.push_back("export"); }
    void findResultsPanelRequestedRerun(FindResultsPanel&) override { calls.push_back("rerun"); }
    void findResultsPanelRequestedClose(FindResultsPanel&) override { calls.push_back("close"); }
};

class FindResultsPanelTest : public test::DocumentTest {
protected:
    void SetUp() override {
        DocumentTest::SetUp();
        // Qt needs the application object before the first widget is built, and open() builds one.
        tavrin::test::uiApplication();
    }
    void TearDown() override {
        // The panel was built on the document, so it goes before the base class tears the
        // documents down.
        panel.reset();
        DocumentTest::TearDown();
    }
    // Leaves the panel as it is after a finished search: the matches, and the version of the
    // snapshot they were found in, come from the same snapshot. The tests for stale results count
    // from that version.
    void open(std::string_view text, const search::SearchOptions& options) {
        doc = openText(text);
        panel = std::make_unique<FindResultsPanel>(doc);
        panel->setDelegate(delegate);
        panel->resize(800, 300);
        storage::DocumentSnapshot snapshot = doc->snapshot();
        platform::CancellationToken cancellation;
        list = std::make_shared<const std::vector<SearchMatch>>(
            search::SearchEngine::run(search::SearchEngine::kMatchCap, options, snapshot,
                                      cancellation)
                .matches);
        panel->snapshotVersion = snapshot.version();
        panel->resetList(list);
        panel->updateHeader();
    }
    std::string header() { return panel->headerLabel()->text().toStdString(); }
    // The order the window's sort job computes for the list.
    std::vector<int64_t> matchTextOrder() {
        const auto snapshot = doc->snapshot();
        return orderByMatchText(*list, snapshot.pieces(), snapshot.lines());
    }
    // Reads the rows in display order, so with groups set the group rows are included, as in "b
    // (3)".
    std::vector<std::string> contexts() {
        std::vector<std::string> out;
        for (int64_t row = 0; row < panel->rowCount(); ++row)
            out.push_back(panel->rowText(row).context);
        return out;
    }

    std::shared_ptr<document::TavrinDocument> doc;
    std::unique_ptr<FindResultsPanel> panel;
    MatchList list;
    std::shared_ptr<RecordingPanelDelegate> delegate = std::make_shared<RecordingPanelDelegate>();
};

TEST_F(FindResultsPanelTest, HeaderAndToolbarFollowTheContent) {
    open("one hit\r\nhit two\n", {.query = "hit"});
    EXPECT_EQ(header(), "2 matches");
    // The index is zero-based and the header shows it plus one. The field alone changes nothing on
    // screen; updateHeader() brings the new text.
    panel->currentMatchIndex = 0;
    panel->updateHeader();
    EXPECT_EQ(header(), "1 of 2 matches");
    EXPECT_TRUE(panel->exportButton()->isEnabled());
    EXPECT_TRUE(panel->staleLabel()->isHidden());

    panel->showOutOfSlice({{10, 4, "far hit"}}, 3);
    EXPECT_EQ(header(), "3 additional matches outside loaded slice (showing first 1)");
    EXPECT_FALSE(panel->exportButton()->isEnabled());
    EXPECT_FALSE(panel->groupPopup()->isEnabled());
    EXPECT_TRUE(panel->rerunButton()->isEnabled());
    EXPECT_EQ(panel->rowText(0).line, "5");
    panel->showOutOfSlice({{10, 4, "far hit"}}, 1);
    EXPECT_EQ(header(), "1 additional match outside loaded slice");
    // The same click that reports a match in a normal list reports a hit here, with the row as its
    // argument.
    panel->rowClicked(0);
    EXPECT_EQ(delegate->calls, std::vector<std::string>{"hit 0"});

    panel->resetList(std::make_shared<const std::vector<SearchMatch>>());
    panel->updateHeader();
    EXPECT_EQ(header(), "No matches");
    EXPECT_FALSE(panel->rerunButton()->isEnabled());
}

TEST_F(FindResultsPanelTest, RowsShowTheLineWithTheMatchHighlighted) {
    // The match starts at byte 4,500, past the part of the line that a row shows.
    std::string longLine(5000, 'x');
    longLine.replace(4500, 3, "hit");
    open("caf\xC3\xA9 hit\r\n" + longLine + "\n\xFF hit\n", {.query = "hit"});
    ASSERT_EQ(panel->rowCount(), 3);
    const auto first = panel->rowText(0);
    EXPECT_EQ(first.line, "1");
    EXPECT_EQ(first.context, "caf\xC3\xA9 hit");
    // The "é" takes two bytes but one UTF-16 unit, so the match at byte 6 is highlighted from
    // position 5.
    EXPECT_EQ(first.highlight, (std::pair<int, int>{5, 3}));  // UTF-16 positions
    // Beyond the first 4,096 bytes: the text without a highlight.
    EXPECT_EQ(panel->rowText(1).context.size(), 4096u);
    EXPECT_FALSE(panel->rowText(1).highlight);
    // An invalid byte shows as U+FFFD; the match is still highlighted.
    EXPECT_EQ(panel->rowText(2).context, "\xEF\xBF\xBD hit");
    EXPECT_TRUE(panel->rowText(2).highlight);
    // Rows 1 and 2 were read twice, yet each of the three rows is cached once.
    EXPECT_EQ(panel->cachedRowCount(), 3u);
}

TEST_F(FindResultsPanelTest, StalenessFollowsTheDocumentVersion) {
    open("hit\n", {.query = "hit"});
    panel->noteSnapshotVersion(panel->snapshotVersion + 1);
    EXPECT_TRUE(panel->isStale);
    EXPECT_FALSE(panel->staleLabel()->isHidden());
    panel->resetList(std::make_shared<const std::vector<SearchMatch>>());
    // An empty list has nothing that could be out of date, so a newer document version does not
    // mark it stale.
    panel->noteSnapshotVersion(panel->snapshotVersion + 2);
    EXPECT_FALSE(panel->isStale);
}

TEST_F(FindResultsPanelTest, GroupsAndSortOrderReplaceEachOther) {
    open("b a\nb\na b\n", {.query = "[ab]", .regex = true});
    ASSERT_EQ(panel->rowCount(), 5);
    // The matches are b, a, b, a, b, numbered 0 to 4 in document order, and a group holds such
    // numbers. Index 99 lies outside the list, and its group "gone" gets no row at all.
    panel->setGroups(std::vector<ResultGroup>{{"b", {0, 2, 4}}, {"a", {1, 3}}, {"gone", {99}}});
    EXPECT_EQ(contexts(),
              (std::vector<std::string>{"b  (3)", "b a", "b", "a b", "a  (2)", "b a", "a b"}));
    panel->rowClicked(0);  // a group row does nothing
    panel->rowClicked(4);
    // Row 5 is the first row below the group "a", which sits at row 4, so it stands for match 1.
    panel->rowClicked(5);
    EXPECT_EQ(delegate->calls, std::vector<std::string>{"match 1"});

    panel->sortByMatchText();
    // The popup stays disabled until sortDidEnd(), which keeps a second sort from being chosen
    // while one is running.
    EXPECT_FALSE(panel->sortPopup()->isEnabled());
    EXPECT_EQ(delegate->calls.back(), "sort");
    panel->sortDidEnd(panel->sortGeneration(), list, matchTextOrder());
    ASSERT_TRUE(panel->sortOrder().has_value());
    // The sort order has taken the place of the groups set above; the two are not kept together.
    EXPECT_FALSE(panel->displayRows());
    // Equal texts keep document order.
    EXPECT_EQ(*panel->sortOrder(), (std::vector<int64_t>{1, 3, 0, 2, 4}));
    EXPECT_TRUE(panel->sortPopup()->isEnabled());
}

TEST_F(FindResultsPanelTest, SortResultForAnOlderListIsDropped) {
    open("b a\n", {.query = "[ab]", .regex = true});
    panel->sortByMatchText();
    const uint64_t generation = panel->sortGeneration();
    // A new list of the same length arrives before the sort ends.
    panel->resetList(std::make_shared<const std::vector<SearchMatch>>(*list));
    // The result carries the generation and the list it was made for. Both are old here, and the
    // length, being equal, could not tell the lists apart.
    panel->sortDidEnd(generation, list, matchTextOrder());
    EXPECT_FALSE(panel->sortOrder());
}

TEST_F(FindResultsPanelTest, ACancelledSortLeavesDocumentOrderAndTheToolbarEnabled) {
    open("b a\n", {.query = "[ab]", .regex = true});
    // Selects the sort entry as a user would, so that the return to entry 0 after the cancelled
    // sort can be seen.
    panel->sortPopup()->setCurrentIndex(1);
    panel->sortByMatchText();
    EXPECT_FALSE(panel->sortPopup()->isEnabled());
    // No order means the sort was cancelled. The generation is still the current one, so the panel
    // accepts the end of the job and only the order is lacking.
    panel->sortDidEnd(panel->sortGeneration(), list, std::nullopt);
    EXPECT_TRUE(panel->sortPopup()->isEnabled());
    EXPECT_EQ(panel->sortPopup()->currentIndex(), 0);
    EXPECT_FALSE(panel->sortOrder());
}

}  // namespace
}  // namespace tavrin::findui
