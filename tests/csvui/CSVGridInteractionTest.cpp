// The grid's mouse, clipboard, fills and context menu over real documents.

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QTest>

#include "CSVGridTestSupport.h"

namespace tavrin::test {
namespace {

using csvui::CellEdit;
using csvui::CellRect;
using csvui::ClosedRange;
using csvui::CSVGridView;
using csvui::CSVQuickFilterKind;
using csvui::GridCell;

// The centre of cell (display row, column) in content coordinates.
QPointF centreOf(CSVGridView& grid, int64_t d, int64_t c) {
    // The optional is dereferenced, so the cell has to exist. Display row 0 is the header row in
    // these tables, and data starts at row 1.
    return grid.rectForDisplayRows({d, d}, {c, c})->center();
}

// ---------------------------------------------------------------------------
// Mouse

TEST_F(CSVGridTest, PressesAreMatchedInOrder) {
    // The header is display row 0, the records are rows 1 to 3, and the add row follows as row 4.
    auto& grid = openGrid("name,amount,city\nalpha,1,Oslo\nbeta,2,Bergen\ngamma,3,Rome\n");
    std::vector<int64_t> headerClicks;
    int addRows = 0;
    host(grid).onHeaderClick = [&](int64_t c) { headerClicks.push_back(c); };
    host(grid).onAddRow = [&] { ++addRows; };
    // Rows share one height, so (n + 0.5) * h is the middle of display row n.
    const double h = grid.rowHeight();
    const double gutterX = grid.gutterWidth() / 2;

    // A header cell: the rightmost 24 points sort, the rest selects the column.
    const QRectF header1 = *grid.rectForDisplayRows({0, 0}, {1, 1});
    grid.mouse().pressGesture({header1.right() - 10, h / 2}, false, false);
    grid.mouse().releaseGesture(false);
    EXPECT_EQ(headerClicks, (std::vector<int64_t>{1}));
    // A press in the sort zone reports the click to the host and leaves the selection alone.
    EXPECT_FALSE(grid.selection().selectedColumn());
    grid.mouse().pressGesture({header1.left() + 5, h / 2}, false, false);
    grid.mouse().releaseGesture(false);
    EXPECT_EQ(grid.selection().selectedColumn(), 1);
    const QRectF header2 = *grid.rectForDisplayRows({0, 0}, {2, 2});
    // The second argument is the Shift state: the range grows from the selected column 1 to column
    // 2.
    grid.mouse().pressGesture({header2.left() + 5, h / 2}, true, false);
    grid.mouse().releaseGesture(false);
    EXPECT_EQ(grid.selection().selectedColumnRange(), (ClosedRange{1, 2}));

    // Cells: a click selects, Shift extends a range from the anchor and keeps the cell.
    grid.mouse().pressGesture(centreOf(grid, 1, 0), false, false);
    grid.mouse().releaseGesture(false);
    EXPECT_EQ(grid.selection().selectedCell(), (GridCell{1, 0}));
    // Selecting a cell has to clear the column range, as commands such as copy act on what is
    // selected.
    EXPECT_FALSE(grid.selection().selectedColumnRange());
    grid.mouse().pressGesture(centreOf(grid, 3, 1), true, false);
    grid.mouse().releaseGesture(false);
    EXPECT_EQ(grid.selection().selectedCellRange(), (CellRect{{1, 3}, {0, 1}}));
    EXPECT_EQ(grid.selection().selectedCell(), (GridCell{1, 0}));

    // The gutter: a row, the header's gutter selects every data row, the add row's "+".
    grid.mouse().pressGesture({gutterX, 2.5 * h}, false, false);
    grid.mouse().releaseGesture(false);
    EXPECT_EQ(grid.selection().selectedDisplayRowRange(), (ClosedRange{2, 2}));
    grid.mouse().pressGesture({gutterX, 0.5 * h}, false, false);
    grid.mouse().releaseGesture(false);
    // The range leaves out the header at row 0 and the add row at row 4.
    EXPECT_EQ(grid.selection().selectedDisplayRowRange(), (ClosedRange{1, 3}));
    // 4.5 row heights down is the middle of row 4, below the header and the three records.
    grid.mouse().pressGesture({gutterX, 4.5 * h}, false, false);
    grid.mouse().releaseGesture(false);
    EXPECT_EQ(addRows, 1);
}

TEST_F(CSVGridTest, AFillHandlePressWinsOverTheNeighbouringCell) {
    auto& grid = openGrid("a,b\n1,x\n2,y\n3,z\n");
    grid.selection().setSelectedCell(GridCell{1, 0});
    const QRectF handle = *grid.fillHandleRect();
    // 6 points right of the handle lies in column 1 but inside the hit zone.
    grid.mouse().pressGesture({handle.right() + 6, handle.center().y()}, false, false);
    // The press point belongs to two targets, so the drag kind shows which one was tested first.
    // If the cell won, the press would select column 1 and no fill could start.
    EXPECT_EQ(grid.mouse().dragKind(), csvui::CSVGridMouse::ActiveDrag::Kind::fill);
    grid.mouse().releaseGesture(false);
    grid.setEditable(false);
    EXPECT_FALSE(grid.fillHandleRect()) << "no handle on a read-only grid";
}

TEST_F(CSVGridTest, MovesReportOnlyDropsOutsideTheirBlock) {
    auto& grid = openGrid("a,b,c,d\n1,2,3,4\n5,6,7,8\n9,10,11,12\n");
    std::vector<std::pair<ClosedRange, int64_t>> columnMoves;
    std::vector<std::pair<std::vector<int64_t>, int64_t>> rowMoves;
    host(grid).onMoveColumns = [&](ClosedRange c, int64_t t) { columnMoves.emplace_back(c, t); };
    host(grid).onMoveRows = [&](const std::vector<int64_t>& r, int64_t t) {
        rowMoves.emplace_back(r, t);
    };
    const double h = grid.rowHeight();
    // The block must be selected before the press: a press on a header inside the selection starts
    // a move, where one on an unselected header selects that column.
    grid.selection().setSelectedColumnRange(ClosedRange{1, 2});
    auto dragColumnsTo = [&](double x) {
        grid.mouse().pressGesture({grid.rectForDisplayRows({0, 0}, {1, 1})->left() + 5, h / 2},
                                  false, false);
        ASSERT_EQ(grid.mouse().dragKind(), csvui::CSVGridMouse::ActiveDrag::Kind::moveColumns);
        grid.mouse().dragGesture({x, h / 2});
        grid.mouse().releaseGesture(false);
    };
    // Entry i of the offsets, added to the gutter width, is the right border of column i. Entry 0
    // is therefore the left edge of column 1, where the block already begins, and the drop changes
    // nothing.
    dragColumnsTo(grid.gutterWidth() + grid.columnXOffsets()[0] + 2);  // its own left edge
    dragColumnsTo(grid.gutterWidth() + grid.columnXOffsets()[3] - 2);  // past column 3
    // Two drags were made and one is reported, which shows that the drop in place stayed silent.
    EXPECT_EQ(columnMoves.size(), 1u);
    // The target is a gap in the old numbering, so 4 means behind column 3, the last one.
    EXPECT_EQ(columnMoves[0], std::make_pair(ClosedRange{1, 2}, int64_t{4}));

    grid.selection().selectRows({1, 2});
    grid.mouse().pressGesture({grid.gutterWidth() / 2, 1.5 * h}, false, false);
    ASSERT_EQ(grid.mouse().dragKind(), csvui::CSVGridMouse::ActiveDrag::Kind::moveRows);
    // 3.9 row heights is near the bottom of display row 3, so the nearest gap is the one after it,
    // number 4.
    grid.mouse().dragGesture({grid.gutterWidth() / 2, 3.9 * h});
    grid.mouse().releaseGesture(false);
    ASSERT_EQ(rowMoves.size(), 1u);
    EXPECT_EQ(rowMoves[0], std::make_pair(std::vector<int64_t>{1, 2}, int64_t{4}));
    // Rows that include the add row do not move.
    grid.selection().selectRows({3, 4});
    grid.mouse().pressGesture({grid.gutterWidth() / 2, 3.5 * h}, false, false);
    // Row 4 is the add row and holds no record, so a selection that reaches it cannot be dragged,
    // even though the press itself is on record row 3.
    EXPECT_EQ(grid.mouse().dragKind(), csvui::CSVGridMouse::ActiveDrag::Kind::none);
    grid.mouse().releaseGesture(false);
}

TEST_F(CSVGridTest, AResizeDragStopsAt24PointsAndSurvivesRemeasuring) {
    auto& grid = openGrid("alpha,beta\n1,2\n");
    const double h = grid.rowHeight();
    // This is the right border of column 0, and the press one point to its left takes hold of it.
    const double border = grid.gutterWidth() + grid.columnXOffsets()[0];
    grid.mouse().pressGesture({border - 1, h / 2}, false, false);
    ASSERT_EQ(grid.mouse().dragKind(), csvui::CSVGridMouse::ActiveDrag::Kind::resizeColumn);
    // Following the pointer for 500 points would make the width negative, so this drag runs into
    // the minimum.
    grid.mouse().dragGesture({border - 500, h / 2});
    grid.mouse().releaseGesture(false);
    EXPECT_DOUBLE_EQ(grid.columnWidths()[0], 24);
    // Invalidating the rows lets automatic widths be measured again. A width the user dragged must
    // win over the measured one.
    grid.invalidateRows();
    EXPECT_DOUBLE_EQ(grid.columnWidths()[0], 24);
}

TEST_F(CSVGridTest, TheFrozenStripIsHitAtItsUnscrolledPosition) {
    std::string doc = "a,b,c,d,e,f,g,h\n";
    // The 60-character cells make the table wider than the 400-point window, so that there is
    // something to scroll.
    for (int i = 0; i < 5; ++i) doc += "1," + std::string(60, 'x') + ",3,4,5,6,7,8\n";
    auto& grid = openGrid(doc, true, QSize(400, 300));
    grid.setFrozenLeadingColumns(1);
    grid.scrollTo({200, 0});
    // The visible rectangle is in content coordinates, so its left edge follows the scroll
    // position, and so does a point over the frozen strip.
    const QRectF v = grid.visibleRect();
    const double x = v.left() + grid.gutterWidth() + 5;  // over the frozen column 0
    // By its content position alone this point lies over a column that has scrolled there. The
    // frozen strip is drawn on top, so it has to be tested first.
    EXPECT_EQ(grid.mouse().cellAt({x, 1.5 * grid.rowHeight()}), (GridCell{1, 0}));
    grid.setFrozenLeadingColumns(0);
    // The same point with nothing frozen must no longer give column 0, which shows that the strip
    // made the difference.
    EXPECT_NE(grid.mouse().cellAt({x, 1.5 * grid.rowHeight()}), (GridCell{1, 0}));
}

// ---------------------------------------------------------------------------
// Copy

TEST_F(CSVGridTest, CopyPutsWhatIsSelectedOnTheClipboard) {
    // The text has what copying could get wrong: CRLF breaks, doubled quotes, a record with one
    // field, the byte E9 that is not valid UTF-8 on its own, and a last record without a break.
    // The invalid byte is copied as the replacement character, EF BF BD in UTF-8.
    auto& grid = openGrid("h1,h2,h3\r\n\"say \"\"hi\"\"\",b,c\r\nshort\r\nx,\xE9,z");
    std::vector<std::string> copied;
    // The hook catches the text in place of the system clipboard, and keeping a list lets the test
    // count the writes.
    presenter(grid).clipboardWriter = [&](const std::string& t) { copied.push_back(t); };
    struct Case {
        const char* name;
        std::function<void()> select;
        std::string expected;
    };
    // The cases run in order over one selection, so the column case first clears the range left by
    // the case before it. The range pads the one-field record to three cells, "short" and two
    // tabs, and the column copy gives that record an empty line so that the lines still match the
    // rows.
    const std::vector<Case> cases = {
        {"records keep the file's bytes and line endings",
         [&] {
             grid.selection().selectRows({1, 2});
         },
         "\"say \"\"hi\"\"\",b,c\r\nshort\r\n"},
        {"the last record has no line ending",
         [&] {
             grid.selection().selectRows({3, 3});
         },
         "x,\xEF\xBF\xBD,z"},
        {"a cell is decoded",
         [&] {
             grid.selection().setSelectedCell(GridCell{1, 0});
         },
         "say \"hi\""},
        {"a range fills missing cells with empty texts",
         [&] {
             grid.selection().setSelectedCellRange(CellRect{{1, 2}, {0, 2}});
         },
         "say \"hi\"\tb\tc\nshort\t\t"},
        {"a column",
         [&] {
             grid.selection().setSelectedCellRange(std::nullopt);
             grid.selection().setSelectedColumn(2);
         },
         "h3\nc\n\nz"},
    };
    for (const auto& c : cases) {
        copied.clear();
        c.select();
        grid.clipboard().copy();
        ASSERT_EQ(copied.size(), 1u) << c.name;
        EXPECT_EQ(copied[0], c.expected) << c.name;
    }
    // The column selection of the last case is cleared first, so that the copy below acts on the
    // cell.
    grid.selection().setSelectedColumn(std::nullopt);
    grid.selection().setSelectedCell(GridCell{2, 2});  // past a short record's end
    copied.clear();
    grid.clipboard().copy();
    // A cell that the record does not have leaves the clipboard as it was; it does not put an
    // empty text there.
    EXPECT_TRUE(copied.empty());
}

// The cap and the count are of data rows: a header row is copied with the
// column but not counted.
TEST_F(CSVGridTest, AColumnCopyIsCappedWithANotice) {
    std::string doc;
    doc.reserve(250'001 * 4);
    doc += "n\n";
    // Together with the first line this makes 250,001 records, well past the cap of 200,000.
    for (int i = 0; i < 250'000; ++i) doc += "1\n";
    auto& grid = openGrid(doc);
    struct Case {
        bool header;
        std::string notice;
        int64_t lines;
    };
    // With the header off, all 250,001 records count as data. With it on, 250,000 do, and the
    // header line comes on top of the 200,000 copied rows, giving 200,001 lines.
    const Case cases[] = {
        {false, "Column copy capped at 200,000 rows (of 250,001)", 200'000},
        {true, "Column copy capped at 200,000 rows (of 250,000)", 200'001},
    };
    for (const auto& c : cases) {
        grid.rows().setHasHeaderRow(c.header);
        // The hooks below hold references to these two, so each pass installs its own.
        std::string copied, notice;
        presenter(grid).clipboardWriter = [&](const std::string& t) { copied = t; };
        host(grid).onNotice = [&](const std::string& t) { notice = t; };
        grid.selection().setSelectedColumn(0);
        grid.clipboard().copy();
        EXPECT_EQ(notice, c.notice) << c.header;
        // The copied text has breaks between lines but none at the end, so the line count is the
        // breaks plus one.
        EXPECT_EQ(std::count(copied.begin(), copied.end(), '\n') + 1, c.lines) << c.header;
    }
}

// ---------------------------------------------------------------------------
// Paste

TEST_F(CSVGridTest, PastedTextIsParsedAsTabsOrTheTablesDelimiter) {
    struct Case {
        std::string text;
        bool tableIsEmpty;
        std::vector<std::vector<std::string>> rows;
    };
    // A tab settles the question, and commas then stay in their cells. Without tabs the table's
    // delimiter is used when several lines split into the same number of fields: "a,b" over "c,d"
    // splits, while "a,b" over "c" stays two whole cells. One line is not enough evidence, so
    // "a,b" remains a single cell unless the table is empty.
    const std::vector<Case> cases = {
        {"a,b", false, {{"a,b"}}},
        {"a,b\nc,d\n", false, {{"a", "b"}, {"c", "d"}}},
        {"a,b\r\nc", false, {{"a,b"}, {"c"}}},
        {"a,b", true, {{"a", "b"}}},
        {"x\ty,z\n1\t2", false, {{"x", "y,z"}, {"1", "2"}}},
        {"\"q,1\",2\n3,4", false, {{"q,1", "2"}, {"3", "4"}}},
        {"", false, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(csvui::CSVGridClipboard::parsePastedText(c.text, ',', c.tableIsEmpty), c.rows)
            << c.text;
}

TEST_F(CSVGridTest, PasteWritesCellsAddsRecordsAndCountsDrops) {
    auto& grid = openGrid("a,b,c\n1,2,3\n4,5,6\n");
    grid.clipboard().setSpillDelimiter(',');
    std::vector<CellEdit> edits;
    std::vector<std::vector<std::string>> records;
    // Starting at -1 tells a reported count of 0 from a handler that was not called.
    int64_t dropped = -1;
    std::string setName;
    host(grid).onPasteBlock = [&](const std::vector<CellEdit>& e,
                                  const std::vector<std::vector<std::string>>& r, int64_t d) {
        edits = e;
        records = r;
        dropped = d;
    };
    host(grid).onSetCells = [&](const std::vector<CellEdit>& e, const std::string& name) {
        edits = e;
        setName = name;
    };
    // Column 2 is the last one, so x fits and y and z have no column to go to: two dropped.
    grid.selection().setSelectedCell(GridCell{1, 2});
    grid.clipboard().pasteText("x\ty\tz");
    EXPECT_EQ(edits, (std::vector<CellEdit>{{1, 2, "x"}}));
    EXPECT_EQ(dropped, 2);

    // The paste starts in the last record. Its first line overwrites cells there, and the other
    // three become new records, each with an empty first field because the paste begins in column
    // 1.
    grid.selection().setSelectedCell(GridCell{2, 1});
    grid.clipboard().pasteText("p\tq\nr\ts\nt\tu\nv\tw");
    EXPECT_EQ(edits, (std::vector<CellEdit>{{2, 1, "p"}, {2, 2, "q"}}));
    EXPECT_EQ(records, (std::vector<std::vector<std::string>>{
                           {"", "r", "s"}, {"", "t", "u"}, {"", "v", "w"}}));
    EXPECT_EQ(dropped, 0);

    // A single value fills the whole range and goes through onSetCells, not through onPasteBlock.
    // Rows 1 to 3 by two columns would be six cells, but row 3 is the add row, which leaves four.
    grid.selection().setSelectedCellRange(CellRect{{1, 3}, {0, 1}});
    grid.clipboard().pasteText("v\n");
    EXPECT_EQ(setName, "Paste");
    EXPECT_EQ(edits.size(), 4u) << "the add row holds no record";
}

// ---------------------------------------------------------------------------
// Fills

TEST_F(CSVGridTest, FillCommandsCopyTheEdgeCells) {
    auto& grid = openGrid("a,b,c\n1,x,n\n2,,m\n3,y,\n4,z,k\n5,w,j\n");
    std::vector<CellEdit> edits;
    std::string name;
    host(grid).onSetCells = [&](const std::vector<CellEdit>& e, const std::string& n) {
        edits = e;
        name = n;
    };
    grid.selection().setSelectedCellRange(CellRect{{1, 5}, {0, 1}});
    grid.clipboard().fillCommand(csv::FillDirection::down);
    EXPECT_EQ(name, "Fill Down");
    // Row 1 is the seed and rows 2 to 5 are written in two columns, eight cells. They come column
    // by column, so the second column starts at index 4.
    ASSERT_EQ(edits.size(), 8u);
    EXPECT_EQ(edits[0], (CellEdit{2, 0, "1"}));
    EXPECT_EQ(edits[4], (CellEdit{2, 1, "x"}));
    // The arguments are the source rows and columns, then the target rows and columns, where the
    // target includes the source. Eight cells are written, but the one in row 2 of column 1 was
    // empty, so seven existing values change.
    const auto outcome = grid.clipboard().planFill(
        {1, 1}, {0, 1}, {1, 5}, {0, 1}, csv::FillDirection::down, csv::FillMode::copy(), false);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->changed, 7) << "only non-empty differing cells count";

    edits.clear();
    // A single row has no other row to copy into, so the vertical fill is idle, while the same
    // selection still fills sideways.
    grid.selection().setSelectedCellRange(CellRect{{2, 2}, {0, 2}});
    grid.clipboard().fillCommand(csv::FillDirection::up);
    EXPECT_TRUE(edits.empty()) << "Fill Up of one row does nothing";
    grid.clipboard().fillCommand(csv::FillDirection::left);
    EXPECT_EQ(name, "Fill Left");
    // A fill to the left takes the rightmost cell of the range as its seed, here m, and writes it
    // into the two cells before it.
    EXPECT_EQ(edits, (std::vector<CellEdit>{{2, 0, "m"}, {2, 1, "m"}}));
}

TEST_F(CSVGridTest, FillDownOfOneCellReachesAsFarAsTheNeighbourColumn) {
    std::string doc = "k,v\n";
    // Column 0 holds k0 to k9 in rows 1 to 10, and column 1 has a value in row 1 alone.
    for (int i = 0; i < 10; ++i) doc += "k" + std::to_string(i) + (i == 0 ? ",seed\n" : ",\n");
    // A record with an empty neighbour cell follows, which marks where the fill has to stop.
    doc += ",\n";
    auto& grid = openGrid(doc);
    std::vector<CellEdit> edits;
    host(grid).onSetCells = [&](const std::vector<CellEdit>& e, const std::string&) { edits = e; };
    grid.selection().setSelectedCell(GridCell{1, 1});
    EXPECT_TRUE(grid.validateAction("contextFillDown:"));
    grid.clipboard().fillCommand(csv::FillDirection::down);
    // The seed is in row 1 and the neighbour column is filled down to row 10, so rows 2 to 10 are
    // written: nine cells. Row 11 exists but its neighbour is empty.
    EXPECT_EQ(edits.size(), 9u);
    // The selection grows to cover the seed and the filled cells.
    EXPECT_EQ(grid.selection().selectedCellRange(), (CellRect{{1, 10}, {1, 1}}));
    grid.selection().setSelectedCell(GridCell{10, 1});
    EXPECT_FALSE(grid.validateAction("contextFillDown:")) << "no neighbour data below";
}

TEST_F(CSVGridTest, TheFillHandleDragPreviewsOneAxisWithABadge) {
    auto& grid = openGrid("n,t\n1,a\n2,b\n,\n,\n,\n,\n");
    std::vector<CellEdit> edits;
    std::string name;
    host(grid).onSetCells = [&](const std::vector<CellEdit>& e, const std::string& n) {
        edits = e;
        name = n;
    };
    // The seeds are 1 and 2 in rows 1 and 2 of column 0, with empty records below for the fill to
    // enter.
    grid.selection().setSelectedCellRange(CellRect{{1, 2}, {0, 0}});
    grid.mouse().pressGesture(grid.fillHandleRect()->center(), false, false);
    ASSERT_EQ(grid.mouse().dragKind(), csvui::CSVGridMouse::ActiveDrag::Kind::fill);
    grid.mouse().dragGesture(centreOf(grid, 5, 1));  // three rows down, one column right
    // The drag went further down than right, so the preview extends the rows and stays in column
    // 0.
    EXPECT_EQ(grid.clipboard().fillPreview(), (CellRect{{1, 5}, {0, 0}}));
    ASSERT_TRUE(grid.clipboard().fillPreviewSummary());
    // The bytes C2 B7 are a middle dot in UTF-8. The count is of new cells, rows 3 to 5, and the
    // seeds 1 and 2 continue as 3, 4 and 5, so the last value shown is 5.
    EXPECT_TRUE(grid.clipboard().fillPreviewSummary()->starts_with("Fill 3 cells \xC2\xB7 "));
    EXPECT_TRUE(grid.clipboard().fillPreviewSummary()->ends_with(" \xC2\xB7 last 5"))
        << *grid.clipboard().fillPreviewSummary();
    grid.mouse().releaseGesture(false);
    EXPECT_EQ(name, "Fill");
    EXPECT_EQ(edits, (std::vector<CellEdit>{{3, 0, "3"}, {4, 0, "4"}, {5, 0, "5"}}));
    // The context behind the post-fill button appears on release, when the preview goes away.
    ASSERT_TRUE(grid.clipboard().postFillContext());
    EXPECT_FALSE(grid.clipboard().fillPreview());

    // An Alt release repeats the pattern and leaves no post-fill button.
    grid.selection().setSelectedCellRange(CellRect{{1, 2}, {0, 0}});
    grid.mouse().pressGesture(grid.fillHandleRect()->center(), false, false);
    EXPECT_FALSE(grid.clipboard().postFillContext()) << "any other press removes the button";
    grid.mouse().dragGesture(centreOf(grid, 4, 0));
    // The argument is the Alt state at release. It turns the series 3, 4 into a repeat of the
    // seeds, 1, 2.
    grid.mouse().releaseGesture(true);
    EXPECT_EQ(edits, (std::vector<CellEdit>{{3, 0, "1"}, {4, 0, "2"}}));
    EXPECT_FALSE(grid.clipboard().postFillContext());

    // Dragging back inside the source does nothing.
    edits.clear();
    grid.mouse().pressGesture(grid.fillHandleRect()->center(), false, false);
    grid.mouse().dragGesture(centreOf(grid, 1, 0));
    // The pointer is still inside the source, so there is no target to describe and the release
    // must not send an edit.
    EXPECT_FALSE(grid.clipboard().fillPreviewSummary());
    grid.mouse().releaseGesture(false);
    EXPECT_TRUE(edits.empty());
}

TEST_F(CSVGridTest, PostFillModesReRunTheLastFill) {
    auto& grid = openGrid("n\n1\n2\n\n\n");
    // Without a header row the n is a record as well. The numbers stay at display rows 1 and 2,
    // and the empty rows 3 and 4 are the fill's target.
    grid.rows().setHasHeaderRow(false);
    grid.invalidateRows();
    std::vector<CellEdit> edits;
    std::string name;
    host(grid).onSetCells = [&](const std::vector<CellEdit>& e, const std::string& n) {
        edits = e;
        name = n;
    };
    grid.selection().setSelectedCellRange(CellRect{{1, 2}, {0, 0}});
    grid.mouse().pressGesture(grid.fillHandleRect()->center(), false, false);
    grid.mouse().dragGesture(centreOf(grid, 4, 0));
    grid.mouse().releaseGesture(false);
    ASSERT_TRUE(grid.clipboard().postFillContext());
    // The first fill has set the name already. Clearing it makes any further edit visible, and an
    // empty name proves that none was sent.
    name.clear();
    grid.clipboard().postFillModePicked(0, "Auto");  // the mode in effect
    EXPECT_TRUE(name.empty());
    // Another mode fills the same target again from the same seeds, and its title becomes part of
    // the edit's name.
    grid.clipboard().postFillModePicked(1, "Copy Cells");
    EXPECT_EQ(name, "Fill (Copy Cells)");
    // Copying two seeds repeats them.
    EXPECT_EQ(edits, (std::vector<CellEdit>{{3, 0, "1"}, {4, 0, "2"}}));
    // The context outlives the second fill and now holds the copy mode as the one in effect.
    EXPECT_EQ(grid.clipboard().postFillContext()->mode, csv::FillMode::copy());
}

TEST_F(CSVGridTest, FillSeriesClampsItsTargetAndCantFillReportsErrors) {
    auto& grid = openGrid("n\n1\n2\n3\n");
    std::vector<CellEdit> edits;
    std::vector<std::string> alerts;
    host(grid).onSetCells = [&](const std::vector<CellEdit>& e, const std::string&) { edits = e; };
    // The hook records the title and the details in place of an open dialog, and returns at once.
    presenter(grid).alertPresenter = [&](const std::string& m, const std::string& i,
                                         const std::vector<std::string>&) {
        alerts.push_back(m + ": " + i);
        return 0;
    };
    std::optional<csvui::FillSeriesContext> seen;
    // The context is kept so that the test can look at what the dialog would be offered, and the
    // returned configuration plays the user's answer.
    presenter(grid).fillSeriesPresenter = [&](const csvui::FillSeriesContext& context) {
        seen = context;
        return csvui::FillSeriesConfig{csv::FillDirection::up,
                                       csv::FillMode::linear(csv::Decimal(1)), 3, 20,
                                       csv::FillDestinationPolicy::replace};
    };
    grid.selection().setSelectedCellRange(CellRect{{1, 3}, {0, 0}});
    grid.clipboard().fillSeries();
    ASSERT_TRUE(seen);
    // The seeds are grouped in lines along the fill direction: one column gives one line with its
    // three values.
    EXPECT_EQ(seen->seeds(csv::FillDirection::down),
              (std::vector<std::vector<std::string>>{{"1", "2", "3"}}));
    // The selection begins at row 1, so row 0 is the only one above it.
    EXPECT_EQ(seen->availableExtension(csv::FillDirection::up), 1);
    ASSERT_EQ(edits.size(), 1u) << "clamped at row 0";
    EXPECT_EQ(edits[0].row, 0);
    // The selection takes in the row that was written, so it now runs from 0 to 3.
    EXPECT_EQ(grid.selection().selectedCellRange(), (CellRect{{0, 3}, {0, 0}}));

    // The seed is the plain number 1, which cannot be continued by days. The plan returns an error
    // for the alert and no edits.
    const auto failed =
        grid.clipboard().planFill({1, 1}, {0, 0}, {1, 3}, {0, 0}, csv::FillDirection::down,
                                  csv::FillMode::dateTime(csv::DateTimeFillUnit::day, 1), false);
    ASSERT_FALSE(failed);
    grid.clipboard().showCantFillAlert(failed.error());
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_TRUE(alerts[0].starts_with("Can't Fill: "));
}

// ---------------------------------------------------------------------------
// Context menu and validation

std::vector<std::string> titles(QMenu& menu) {
    std::vector<std::string> out;
    // Separators become "-" and disabled items get " (off)", so that one comparison covers the
    // order, the grouping and the enabled state.
    for (QAction* a : menu.actions())
        out.push_back(
            a->isSeparator() ? "-" : a->text().toStdString() + (a->isEnabled() ? "" : " (off)"));
    return out;
}

TEST_F(CSVGridTest, TheContextMenuFollowsTheSelection) {
    // Column 0 has a 45-character value and an empty one, and column 1 has a number with spaces
    // around it, one cell for each form of the filter titles.
    auto& grid = openGrid("name,amount\n" + std::string(45, 'q') + ", 12.5 \n,7\n");
    // A text on the clipboard is needed for Paste to be enabled in the expected titles.
    presenter(grid).clipboardReader = [] { return std::optional<std::string>("v"); };
    std::vector<std::tuple<int64_t, std::string, CSVQuickFilterKind>> filters;
    host(grid).onQuickFilter = [&](int64_t c, const std::string& v, CSVQuickFilterKind k) {
        filters.emplace_back(c, v, k);
    };
    // A right-click on a cell selects it; the numeric value gets the comparison items.
    auto menu = grid.contextMenu().menuAt(centreOf(grid, 1, 1));
    EXPECT_EQ(grid.selection().selectedCell(), (GridCell{1, 1}));
    EXPECT_EQ(titles(*menu), (std::vector<std::string>{
                                 "Edit Full Value\u2026", "-", "Copy", "Paste", "-", "Filter", "-",
                                 "Fill Down (off)", "Fill Up (off)", "Fill Right (off)",
                                 "Fill Left (off)", "Fill Series\u2026", "-", "Clear Contents"}));
    // Separators count as actions: Edit Full Value, a separator, Copy, Paste and another separator
    // come first, so Filter is at index 5.
    QMenu* filter = QMenu::menuInAction(menu->actions()[5]);
    ASSERT_TRUE(filter);
    EXPECT_EQ(titles(*filter),
              (std::vector<std::string>{
                  "Filter to \u201C 12.5 \u201D", "Exclude \u201C 12.5 \u201D",
                  "Filter Greater Than \u201C 12.5 \u201D", "Filter Less Than \u201C 12.5 \u201D",
                  "-", "Filter by Column Values\u2026"}));
    filter->actions()[2]->trigger();
    ASSERT_EQ(filters.size(), 1u);
    // The host gets the cell's text with its spaces, although the value was recognised as a number
    // despite them.
    EXPECT_EQ(filters[0],
              std::make_tuple(int64_t{1}, std::string(" 12.5 "), CSVQuickFilterKind::greaterThan));

    // A long value is cut to 30 characters; an empty cell is "(blank)".
    menu = grid.contextMenu().menuAt(centreOf(grid, 1, 0));
    // The submenu belongs to its menu, so it is looked up again for each new one.
    filter = QMenu::menuInAction(menu->actions()[5]);
    EXPECT_EQ(filter->actions()[0]->text().toStdString(),
              "Filter to \u201C" + std::string(30, 'q') + "\u201D");
    menu = grid.contextMenu().menuAt(centreOf(grid, 2, 0));
    filter = QMenu::menuInAction(menu->actions()[5]);
    // An empty cell is no number, so the two comparison items are missing from the six of the
    // first submenu.
    EXPECT_EQ(titles(*filter).size(), 4u);
    EXPECT_EQ(filter->actions()[0]->text().toStdString(), "Filter to (blank)");

    // A column selection stays and offers its deletion.
    grid.selection().setSelectedColumn(1);
    menu = grid.contextMenu().menuAt(centreOf(grid, 2, 0));
    // The click was in column 0, outside the selected column. A cell selection would have been
    // replaced by the clicked cell, but a column selection is kept, and the last menu item acts on
    // it.
    EXPECT_EQ(grid.selection().selectedColumn(), 1);
    EXPECT_EQ(titles(*menu).back(), "Delete Column");
    grid.selection().selectRows({1, 2});
    menu = grid.contextMenu().menuAt(centreOf(grid, 1, 0));
    EXPECT_EQ(titles(*menu).back(), "Delete Rows");
}

// The menu key and Shift+F10 open the selection's menu below the selected
// cell; the menu key's request, whose point is the grid's middle, selects
// no other cell.
TEST_F(CSVGridTest, TheMenuKeyAndShiftF10OpenTheMenuAtTheSelectedCell) {
    auto& grid = openGrid("name,amount\nalpha,1\nbeta,2\ngamma,3\n");
    grid.selection().setSelectedCell(GridCell{2, 1});
    const QRectF cell = *grid.rectForDisplayRows({2, 2}, {1, 1});
    // The point lies over a different cell, so a handler that treated the key's request like a
    // right-click would select that cell and fail below. It is mapped to the grid's own
    // coordinates because the event is sent to the grid and not to its viewport.
    const QPoint other = grid.viewport()->mapTo(&grid, centreOf(grid, 1, 0).toPoint());
    for (const bool menuKey : {true, false}) {
        SCOPED_TRACE(menuKey ? "menu key" : "Shift+F10");
        if (menuKey) {
            // The Keyboard reason is what tells this request from a click of the right mouse
            // button.
            QContextMenuEvent request(QContextMenuEvent::Keyboard, other, grid.mapToGlobal(other));
            QApplication::sendEvent(&grid, &request);
        } else {
            QTest::keyClick(&grid, Qt::Key_F10, Qt::ShiftModifier);
        }
        EXPECT_EQ(grid.selection().selectedCell(), (GridCell{2, 1}));
        QMenu* menu = grid.contextMenu().lastMenu();
        ASSERT_NE(menu, nullptr);
        ASSERT_TRUE(menu->isVisible());
        EXPECT_EQ(titles(*menu).front(), "Edit Full Value\u2026");
        // A pop-up's position is in screen coordinates. Mapped back into the viewport of the
        // unscrolled grid, it can be compared with the cell's rectangle.
        const QPoint at = grid.viewport()->mapFromGlobal(menu->pos());
        // Qt places windows at whole pixels while the cell's edges may be fractional, hence the
        // tolerance of one.
        EXPECT_NEAR(at.x(), cell.left(), 1);
        EXPECT_NEAR(at.y(), cell.bottom(), 1);
        // The menu is closed so that the second pass cannot find the first one still open.
        menu->close();
    }
}

TEST_F(CSVGridTest, ValidationAsATable) {
    auto& grid = openGrid("a,b,c\n1,2,3\n4,,6\n");
    std::optional<std::string> clipboard = "v";
    // The hook reads the variable by reference, so the reset further down empties the clipboard
    // without a new hook.
    presenter(grid).clipboardReader = [&] { return clipboard; };
    struct Case {
        const char* name;
        std::function<void()> select;
        std::map<std::string, bool> expected;
    };
    // Each case lists just the actions that matter to it. For the single cell in row 1, Fill Down
    // is on because a neighbour column has a value in row 2. The one-row range cannot fill up,
    // since that needs a second row to copy from.
    const std::vector<Case> cases = {
        {"nothing",
         [&] { grid.selection().clearSelection(); },
         {{"copy:", false}, {"paste:", false}, {"contextClear:", false}, {"undo:", false}}},
        {"a cell",
         [&] {
             grid.selection().setSelectedCell(GridCell{1, 1});
         },
         {{"copy:", true},
          {"paste:", true},
          {"contextClear:", true},
          {"contextFillSeries:", true},
          {"contextFillDown:", true}}},
        {"a one-row, two-column range",
         [&] {
             grid.selection().setSelectedCellRange(CellRect{{1, 1}, {0, 1}});
         },
         // Fill Right follows the fill-down test: the row below has a value
         // in the neighbour column (column 2).
         {{"contextFillUp:", false}, {"contextFillRight:", true}}},
        {"a two-row range",
         [&] {
             grid.selection().setSelectedCellRange(CellRect{{1, 2}, {0, 1}});
         },
         {{"contextFillUp:", true}, {"contextFillRight:", true}, {"contextFillDown:", true}}},
    };
    for (const auto& c : cases) {
        c.select();
        for (const auto& [action, enabled] : c.expected)
            EXPECT_EQ(grid.validateAction(action), enabled) << c.name << " " << action;
    }
    clipboard.reset();
    grid.selection().setSelectedCell(GridCell{1, 1});
    // The cell is the same kind of target that allowed a paste above, so the empty clipboard alone
    // turns the command off.
    EXPECT_FALSE(grid.validateAction("paste:"));
}

TEST_F(CSVGridTest, ColumnStateFollowsAReorder) {
    auto& grid = openGrid("a,b,c\n1,2,3\n");
    grid.setColumnWidth(0, 111);
    grid.hideColumns({1});
    grid.setHeaderSortIndicator(std::make_pair(int64_t{2}, false));
    // Position i shows old column order[i]. Old column 0 with its width goes to 1, the hidden
    // column 1 goes to 2, and the sorted column 2 goes to 0, so all three kinds of state move by
    // the same rule.
    grid.applyColumnState({2, 0, 1});
    EXPECT_EQ(grid.userColumnWidths(), (std::map<int64_t, double>{{1, 111}}));
    EXPECT_EQ(grid.hiddenColumns(), (std::set<int64_t>{2}));
    EXPECT_EQ(grid.headerSortIndicator(), std::make_pair(int64_t{0}, false));
    // The numbers now refer to the order after the first change. Column 0, which carries the sort,
    // is not listed, so the indicator has to go.
    grid.applyColumnState({1, 2});  // the sorted column went away
    EXPECT_FALSE(grid.headerSortIndicator());
}

}  // namespace
}  // namespace tavrin::test
