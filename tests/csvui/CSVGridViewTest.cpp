// The CSV grid over real documents opened from files in a temporary folder,
// with record indexes built by the real scan.

#include <QAccessible>
#include <QApplication>
#include <QFontMetricsF>
#include <QLineEdit>
#include <QPaintEvent>
#include <QRawFont>
#include <QScreen>
#include <QStaticText>
#include <QTest>
#include <QTextLayout>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "CSVGridTestSupport.h"

namespace tavrin::test {
namespace {

using csvui::CellRect;
using csvui::ClosedRange;
using csvui::CSVGridView;
using csvui::GridCell;

// ---------------------------------------------------------------------------
// Display rows and records

TEST_F(CSVGridTest, DisplayRowsMapRecordsWithAndWithoutAFilter) {
    auto& grid = openGrid("h1,h2\na,1\nb,2\nc,3\n");
    EXPECT_EQ(grid.rows().rowCount(), 4);
    EXPECT_EQ(grid.rows().displayRowCount(), 5);  // the add row
    EXPECT_EQ(grid.rows().addRowRecord(), 4);
    EXPECT_EQ(grid.rows().recordForDisplayRow(4), 4);
    EXPECT_EQ(grid.rows().recordForDisplayRow(5), std::nullopt);
    EXPECT_FALSE(grid.showsColumnBand());
    EXPECT_TRUE(grid.rows().headerRecordPresent());

    grid.selection().setSelectedCell(GridCell{1, 0});
    grid.rows().setVisibleRows(std::vector<int64_t>{0, 2, 3});
    EXPECT_FALSE(grid.selection().selectedCell()) << "a new row filter clears the selection";
    EXPECT_EQ(grid.rows().displayRowCount(), 3);  // no placeholder rows under a filter
    EXPECT_EQ(grid.rows().addRowRecord(), std::nullopt);
    EXPECT_EQ(grid.rows().recordForDisplayRow(1), 2);
    EXPECT_EQ(grid.rows().recordForDisplayRow(3), std::nullopt);
    EXPECT_EQ(grid.rows().displayRowForRecord(3), 2);
    EXPECT_EQ(grid.rows().displayRowForRecord(1), std::nullopt);

    grid.rows().setVisibleRows(std::nullopt);
    grid.setEditable(false);
    EXPECT_EQ(grid.rows().displayRowCount(), 4);
    EXPECT_EQ(grid.rows().addRowRecord(), std::nullopt);
}

TEST_F(CSVGridTest, AnEmptyFileShowsTheStarterRowAddRowAndColumnBand) {
    auto& grid = openGrid("");
    host(grid).onAddColumn = [] {};
    grid.setBlankColumnFallback(3);
    EXPECT_TRUE(grid.rows().showsStarterRow());
    EXPECT_EQ(grid.rows().displayRowCount(), 2);
    EXPECT_EQ(grid.rows().addRowRecord(), 1);
    EXPECT_TRUE(grid.showsColumnBand());
    EXPECT_TRUE(grid.showsAddColumnSlot());
    ASSERT_EQ(grid.columnCount(), 3);
    EXPECT_DOUBLE_EQ(grid.columnWidths()[0], std::max(50.0, grid.charWidth() * 10 + 16));

    grid.setEditable(false);
    EXPECT_EQ(grid.rows().displayRowCount(), 0);
    EXPECT_FALSE(grid.showsAddColumnSlot());
}

TEST_F(CSVGridTest, AGridWhoseIndexHasPublishedNothingStaysUnmeasured) {
    auto& grid = openGrid("a,b\n1,2\n", /*build=*/false);
    EXPECT_FALSE(grid.columnLayoutBuilt());
    EXPECT_EQ(grid.rows().displayRowCount(), 0);
    EXPECT_DOUBLE_EQ(grid.contentHeight(), grid.rowHeight());
    EXPECT_GE(grid.contentWidth(), grid.gutterWidth() + 400 + 40);
    const QImage image = grab(grid);
    EXPECT_TRUE(containsColor(image, image.rect(), hintColour()))
        << "\"Parsing CSV…\" in the muted colour";
}

TEST_F(CSVGridTest, TheHeadOfAFileStillBeingScannedIsLaidOutWithAllItsColumns) {
    // Records of 10 KB: the first chunks hold fewer than the 1,000 rows
    // after which the index settles its column count. The scan stops there.
    std::string table;
    const std::string wide(10000, 'x');
    for (int i = 0; table.size() < 2 * static_cast<size_t>(csv::kScanChunkBytes) + 10; ++i)
        table += std::to_string(i) + "," + wide + ",z\n";
    auto& grid = openGrid(table, /*build=*/false);
    struct StoppingSource final : storage::SnapshotReader {
        storage::DocumentSnapshot snapshot;
        std::shared_ptr<platform::CancellationToken> token =
            std::make_shared<platform::CancellationToken>();
        explicit StoppingSource(storage::DocumentSnapshot s) : snapshot(std::move(s)) {}
        uint64_t totalLength() const override { return snapshot.totalLength(); }
        size_t read(uint64_t offset, std::span<uint8_t> out) const override {
            if (offset >= static_cast<uint64_t>(csv::kScanChunkBytes)) token->cancel();
            return snapshot.read(offset, out);
        }
        using SnapshotReader::read;
    };
    const StoppingSource source(documents.back()->snapshot());
    csv::CSVRecordIndex::ScanOptions options;
    options.cancellation = source.token;
    EXPECT_FALSE(grid.rows().recordIndex()->scan(source, options));
    ASSERT_GT(grid.rows().rowCount(), 0);
    ASSERT_EQ(grid.rows().recordIndex()->expectedColumns(), 0) << "not settled yet";
    grid.rebuildColumnLayout();  // what the window does on progress
    EXPECT_TRUE(grid.columnLayoutBuilt());
    EXPECT_EQ(grid.columnCount(), 3);
    const QImage image = grab(grid);
    const auto colours = csvui::CSVGridView::GridColors::fromTheme(render::EditorTheme::current());
    ASSERT_TRUE(colours.stripe);
    EXPECT_TRUE(containsColor(image, image.rect(), composite({colours.canvas, *colours.stripe}), 1))
        << "striped rows, not \"Parsing CSV…\"";
}

TEST_F(CSVGridTest, HeaderNamesGetTheWidthTheyNeedUpToTheCapAndElideBeyondIt) {
    const std::string longName(200, 'n');
    auto& grid = openGrid("CUSTOMER_IDENTIFIER,id," + longName + "\n1,2,3\n4,5,6\n");
    ASSERT_EQ(grid.columnCount(), 3);
    const QFontMetricsF metrics(grid.headerFont());
    EXPECT_GE(grid.columnWidths()[0], metrics.horizontalAdvance("CUSTOMER_IDENTIFIER") +
                                          csvui::CSVGridRows::kHeaderTextInsets);
    EXPECT_EQ(grid.rows().headerDisplayText(0), "CUSTOMER_IDENTIFIER");
    EXPECT_DOUBLE_EQ(grid.columnWidths()[1], 50) << "a short name keeps the narrow column";
    EXPECT_DOUBLE_EQ(grid.columnWidths()[2], 420) << "capped";
    const QString shown = grid.rows().headerDisplayText(2);
    EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    EXPECT_LE(metrics.horizontalAdvance(shown), 420 - csvui::CSVGridRows::kHeaderTextInsets);

    const double y = grid.rowHeight() / 2;
    const double x2 = grid.gutterWidth() + grid.columnXOffsets()[1] + 40;
    EXPECT_EQ(grid.mouse().headerToolTip({x2, y}), QString::fromStdString(longName));
    EXPECT_FALSE(grid.mouse().headerToolTip({grid.gutterWidth() + 10, y}))
        << "shown in full already";
    EXPECT_FALSE(grid.mouse().headerToolTip({x2, grid.rowHeight() * 1.5})) << "a data row";
    // A user width narrower than the name elides it too.
    grid.setColumnWidth(0, 60);
    EXPECT_TRUE(grid.rows().headerDisplayText(0).endsWith(QChar(0x2026)));
    EXPECT_EQ(grid.mouse().headerToolTip({grid.gutterWidth() + 10, y}), "CUSTOMER_IDENTIFIER");
}

// Numbers get columns as wide as they are; a text longer than its column
// is drawn cut with "…", never cut off in the middle of a letter.
TEST_F(CSVGridTest, NumbersFitTheirColumnsAndLongerCellsEndInAnEllipsis) {
    std::string table = "id,name\n";
    for (int i = 0; i < 20; ++i)
        table += std::to_string(7'308'012 + i * 37) + ",WWWWWWWWWWWWWWWWWWWWWWWW\n";
    auto& grid = openGrid(table);
    grid.rows().setHasHeaderRow(false);
    grid.invalidateRows();
    loop().runPending();
    for (const auto& cell : grid.rows().shownCells()) {
        if (cell.column == 0) {
            EXPECT_EQ(cell.shown, cell.text) << cell.record;
        }
    }

    // The name column narrowed below its text.
    grid.setColumnWidth(1, 80);
    loop().runPending();
    bool sawName = false;
    for (const auto& cell : grid.rows().shownCells()) {
        // The header's "name" fits; the long names do not.
        if (cell.column != 1 || cell.text == QStringLiteral("name")) continue;
        sawName = true;
        EXPECT_TRUE(cell.shown.endsWith(QChar(0x2026))) << cell.shown.toStdString();
        EXPECT_LE(
            QFontMetricsF(grid.cellFont()).horizontalAdvance(cell.shown),
            80 - csvui::CSVGridRows::kCellTextLeading - csvui::CSVGridRows::kCellTextTrailing);
    }
    EXPECT_TRUE(sawName);
    EXPECT_EQ(csvui::CSVGridRows::cellDisplayText(QStringLiteral("abc"),
                                                  QFontMetricsF(grid.cellFont()), 400),
              "abc");

    // Ids that grow past the rows the columns were measured from: the
    // measure of a table indexed whole takes its last rows in.
    std::string growing;
    for (int i = 0; i < 600; ++i) growing += std::to_string(i < 500 ? i : 7'308'012 + i) + ",x\n";
    auto& tall = openGrid(growing);
    tall.rows().setHasHeaderRow(false);
    tall.invalidateRows();
    loop().runPending();
    const double digits =
        QFontMetricsF(tall.cellFont()).horizontalAdvance(QStringLiteral("7308611"));
    EXPECT_GE(tall.columnWidths()[0] - csvui::CSVGridRows::kCellTextLeading -
                  csvui::CSVGridRows::kCellTextTrailing,
              digits);

    // Drawn: where the ellipsis stands, only its dots are inked (a cut W
    // inks the whole height of the text there).
    grid.repaint();
    const QImage image = grab(grid);
    const QFontMetricsF metrics(grid.cellFont());
    const double row = grid.rowHeight();
    const int right = static_cast<int>(grid.gutterWidth() + grid.columnXOffsets()[1] + 80 -
                                       csvui::CSVGridRows::kCellTextTrailing) -
                      1;
    const int dots = static_cast<int>(metrics.horizontalAdvance(QChar(0x2026)));
    for (int d : {2, 3}) {  // data rows in view, below the first
        const int top = static_cast<int>(row * d);
        const int textTop = top + static_cast<int>((row - metrics.height()) / 2);
        const int upperEnd = textTop + static_cast<int>(metrics.ascent() * 0.6);
        const QColor cellBackground = image.pixelColor(
            static_cast<int>(grid.gutterWidth() + grid.columnXOffsets()[1]) + 3, top + 3);
        int inked = 0;
        for (int x = right - dots + 2; x <= right; ++x)
            for (int y = textTop; y < upperEnd; ++y)
                if (image.pixelColor(x, y) != cellBackground) ++inked;
        EXPECT_EQ(inked, 0) << "row " << d;
    }
}

// ---------------------------------------------------------------------------
// Rows: fetching, cuts and the cache

TEST_F(CSVGridTest, CellsAreCutToBoundedOneLineTexts) {
    std::string wide;
    for (int i = 0; i < 600; ++i) wide += (i ? "," : "") + std::to_string(i);
    const std::string longCell(5000, 'x');
    auto& grid = openGrid(wide + "\n" + longCell + "\n\"a\r\nb\",\"a\rb\",\"a\nb\"\n");
    const auto row0 = grid.rows().cells(0);
    ASSERT_TRUE(row0);
    EXPECT_EQ(row0->size(), 512);
    EXPECT_EQ(row0->back(), "511");
    const auto row1 = grid.rows().cells(1);
    ASSERT_TRUE(row1);
    EXPECT_EQ((*row1)[0], QString(1000, 'x') + QChar(0x2026));
    const auto row2 = grid.rows().cells(2);
    ASSERT_TRUE(row2);
    const QString arrowed = QStringLiteral("a") + QChar(0x21B5) + QStringLiteral("b");
    EXPECT_EQ(*row2, QStringList({arrowed, arrowed, arrowed}));
    // Measuring counts at most 60 characters, autosizing 80.
    grid.rows().setHasHeaderRow(false);
    grid.invalidateRows();
    EXPECT_DOUBLE_EQ(grid.columnWidths()[0], std::min(420.0, grid.charWidth() * 60 + 16));
    grid.autosizeColumn(0);
    EXPECT_DOUBLE_EQ(grid.columnWidths()[0], std::min(600.0, grid.charWidth() * 80 + 16));
}

// Measuring reads the rows it has not decoded from their bytes: each field
// counts what its cell shows, and the widths match those measured from
// decoded rows.
TEST_F(CSVGridTest, MeasuringFromBytesCountsWhatTheCellsShow) {
    const std::vector<std::string> lines = {
        "\"a\"\"b\",\"Smith\" Jr,12\",\"\"\"\",\"\"",
        "\"a\r\nb\",\"a\rb\",\"a\nb\",x\ry,\"\"\"\"\"\"",
        "\"Zo\xC3\xAB\",\xCE\x94\xCE\xB7,e\xCC\x81"
        "e,\xFF\xFEz,\"\xE7\x94\xB0\xE4\xB8\xAD\"",
        std::string(100, 'x') + ",\"" + std::string(70, 'y') + "\"\"\",,\"\",q",
    };
    std::string doc;
    for (const auto& line : lines) doc += line + "\n";
    auto& grid = openGrid(doc);
    for (size_t r = 0; r < lines.size(); ++r) {
        const auto shown = grid.rows().cells(static_cast<int64_t>(r));
        ASSERT_TRUE(shown);
        const auto record = csv::asBytes(lines[r]);
        const auto fields = csv::CSVField::split(record, ',');
        ASSERT_EQ(static_cast<qsizetype>(fields.size()), shown->size()) << r;
        for (size_t c = 0; c < fields.size(); ++c) {
            EXPECT_EQ(
                csvui::CSVGridRows::fieldCharacterCount(fields[c].bytes(record), fields[c].quoted,
                                                        csvui::CSVGridRows::kMeasuredCharacters),
                csvui::CSVGridRows::characterCount((*shown)[static_cast<qsizetype>(c)],
                                                   csvui::CSVGridRows::kMeasuredCharacters))
                << "row " << r << " column " << c;
        }
    }
    grid.rows().setHasHeaderRow(false);
    grid.invalidateRows();  // nothing decoded: every row measured from its bytes
    const auto fromBytes = grid.columnWidths();
    for (size_t r = 0; r < lines.size(); ++r)
        ASSERT_TRUE(grid.rows().cells(static_cast<int64_t>(r)));
    grid.measureColumns();  // every row decoded
    EXPECT_EQ(grid.columnWidths(), fromBytes);
}

TEST_F(CSVGridTest, TheRowCacheKeepsThreeHundredRecordsInInsertionOrder) {
    std::string doc;
    for (int i = 0; i < 400; ++i) doc += std::to_string(i) + ",v\n";
    auto& grid = openGrid(doc);
    grid.rows().forgetRows();
    for (int r = 0; r < 300; ++r) ASSERT_TRUE(grid.rows().cells(r));
    const int64_t reads = grid.rows().recordReads();
    ASSERT_TRUE(grid.rows().cells(0));  // a hit: no read, no reordering
    EXPECT_EQ(grid.rows().recordReads(), reads);
    ASSERT_TRUE(grid.rows().cells(300));
    EXPECT_EQ(grid.rows().cachedRecordCount(), 300u);
    EXPECT_FALSE(grid.rows().isCached(0)) << "the oldest entry goes, even though it was just read";
    EXPECT_TRUE(grid.rows().isCached(1));
}

TEST_F(CSVGridTest, AnUnterminatedQuoteIsReadOnlyAsABoundedPrefix) {
    // The quote never closes: the rest of the file is one record.
    std::string doc = "a,b\n\"open,";
    doc += std::string(6 * 1024 * 1024, 'y');
    doc += "\n1,2\n";
    auto& grid = openGrid(doc);
    ASSERT_EQ(grid.rows().rowCount(), 2);
    const auto row = grid.rows().cells(1);
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)[0].size(), 1001);  // cut to 1,000 characters and "…"
    const auto text = grid.cellTextForEditing(1, 0);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), 102'399u + std::string("\n\xE2\x80\xA6[truncated]").size())
        << "a field is decoded from at most 102,400 bytes (its opening quote included)";
}

// A record longer than the grid reads (4 MiB) shows where its values stop
// being read: the value the limit cuts ends in "…" and the cells after it
// show a grey "…" (not the blank tint of a short row); a selected one says
// so on the status bar and in its tooltip, and editing one opens the cell
// editor, which reads the record further, instead of an empty inline field.
TEST_F(CSVGridTest, ARecordLongerThanTheGridReadsShowsWhereItsValuesAreCut) {
    const std::string big(5'000'000, 'x');
    auto& grid = openGrid("a,b,c\n1,\"" + big + "\",3\n4,5,6\n");
    ASSERT_EQ(grid.rows().rowCount(), 3);
    std::vector<std::string> notices;
    host(grid).onNotice = [&](const std::string& text) { notices.push_back(text); };
    std::optional<GridCell> opened;
    host(grid).onOpenCellEditor = [&](int64_t r, int64_t c) { opened = GridCell{r, c}; };
    EXPECT_EQ(grid.rows().cutColumn(1), 1);
    EXPECT_EQ(grid.rows().cutColumn(2), std::nullopt);

    std::map<std::pair<int64_t, int64_t>, csvui::CSVGridRows::ShownCell> shown;
    for (const auto& cell : grid.rows().shownCells()) shown[{cell.record, cell.column}] = cell;
    const auto at = [&](int64_t record, int64_t column) {
        const auto it = shown.find({record, column});
        return it == shown.end() ? csvui::CSVGridRows::ShownCell{-1, -1, {}, {}, false}
                                 : it->second;
    };
    EXPECT_TRUE(at(1, 1).shown.endsWith(QChar(0x2026)));
    EXPECT_EQ(at(1, 2).record, 1) << "the cell past the cut shows something";
    EXPECT_TRUE(at(1, 2).notRead);
    EXPECT_EQ(at(1, 2).shown, QString(QChar(0x2026)));
    EXPECT_EQ(at(2, 2).shown, "6");

    // Drawn: grey ink where the unread value would start; a short row's
    // missing cell is one flat tint.
    const QImage image = grab(grid);
    const double h = grid.rowHeight();
    const QRect unread(static_cast<int>(grid.gutterWidth() + grid.columnXOffsets()[1]) + 4,
                       static_cast<int>(h) + 3, 30, static_cast<int>(h) - 6);
    const QColor background = image.pixelColor(unread.topLeft());
    int inked = 0;
    for (int y = unread.top(); y <= unread.bottom(); ++y)
        for (int x = unread.left(); x <= unread.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
                    std::abs(c.blue() - background.blue()) >
                60)
                ++inked;
        }
    EXPECT_GT(inked, 0) << "the unread cell is marked";

    // Selected: the status bar says it; the tooltip too.
    for (const GridCell cell : {GridCell{1, 2}, GridCell{1, 1}}) {
        notices.clear();
        grid.selection().setSelectedCell(cell);
        ASSERT_EQ(notices.size(), 1u) << cell.col;
        EXPECT_EQ(notices[0],
                  "Row 1 is not shown in full \u2014 the grid reads only the first "
                  "4.2 MB of a row");
    }
    notices.clear();
    grid.selection().setSelectedCell(GridCell{2, 2});
    EXPECT_TRUE(notices.empty());
    const QPointF overUnread(grid.gutterWidth() + grid.columnXOffsets()[1] + 10, h * 1.5);
    EXPECT_EQ(grid.toolTipAt(overUnread).value_or(QString()).toStdString(),
              csvui::CSVGridRows::cutCellNotice(1));
    EXPECT_NE(grid.accessibilityValue().toStdString().find("6"), std::string::npos);
    grid.selection().setSelectedCell(GridCell{1, 2});
    EXPECT_NE(grid.accessibilityValue().toStdString().find("not shown in full"), std::string::npos);

    // Typing on either cut cell opens the cell editor, never an inline field
    // holding a part of the value (or nothing).
    for (const GridCell cell : {GridCell{1, 2}, GridCell{1, 1}}) {
        opened.reset();
        grid.beginEditing(cell, std::nullopt, QStringLiteral("z"));
        EXPECT_FALSE(grid.editingCell()) << cell.col;
        EXPECT_EQ(opened, cell);
    }
}

// ---------------------------------------------------------------------------
// Columns: measuring, user widths, hiding, zoom, gutter

TEST_F(CSVGridTest, UserWidthsAndHiddenColumnsSurviveRemeasuring) {
    auto& grid = openGrid("name,amount,city\nalpha,12.50,Oslo\nbeta,7,Bergen\n");
    ASSERT_EQ(grid.columnCount(), 3);
    grid.setColumnWidth(1, 222);
    grid.hideColumns({2});
    grid.invalidateRows();  // unmeasured, measured again on layout
    EXPECT_DOUBLE_EQ(grid.columnWidths()[1], 222);
    EXPECT_DOUBLE_EQ(grid.columnWidths()[2], 0);
    EXPECT_DOUBLE_EQ(grid.columnXOffsets()[2], grid.columnXOffsets()[1]);

    int changes = 0;
    const auto changesToken = grid.selection().onChange.add([&] { ++changes; });
    grid.hideColumns({2});  // already hidden: no reaction
    EXPECT_EQ(changes, 0);
    grid.hideColumns({0, 1});  // would hide everything: refused
    EXPECT_EQ(grid.hiddenColumns(), (std::set<int64_t>{2}));
    grid.setHiddenColumns({});
    EXPECT_GT(grid.columnWidths()[2], 0);
    EXPECT_EQ(changes, 1);
}

TEST_F(CSVGridTest, ZoomScalesFontsAndRowHeight) {
    auto& grid = openGrid("a,b\n1,2\n");
    const int64_t reads = grid.rows().recordReads();
    grid.setZoomScale(1.5);
    EXPECT_DOUBLE_EQ(grid.rowHeight(), 45);
    EXPECT_DOUBLE_EQ(grid.cellFontSize(), 18);
    EXPECT_DOUBLE_EQ(grid.headerFontSize(), 16.5);
    EXPECT_EQ(grid.cellFont().pixelSize(), 18);
    EXPECT_GE(grid.rows().recordReads() - reads, 2) << "both rows measured again";
}

TEST_F(CSVGridTest, AMillionRowFileScrollsToItsLastRowReadingOnlyVisibleRows) {
    std::string doc = "id,value\n";
    for (int i = 1; i <= 1'200'000; ++i) doc += std::to_string(i) + ",v\n";
    auto& grid = openGrid(doc);
    EXPECT_DOUBLE_EQ(grid.gutterWidth(), std::max(60.0, 7 * grid.charWidth() + 16));
    EXPECT_GT(grid.contentHeight(), double(QWIDGETSIZE_MAX)) << "taller than a widget can be";
    const int64_t before = grid.rows().recordReads();
    grid.verticalScrollBar()->setValue(grid.verticalScrollBar()->maximum());
    const QImage image = grab(grid);
    const QRectF v = grid.visibleRect();
    EXPECT_NEAR(v.bottom(), grid.contentHeight(), 1.0);
    const int64_t lastVisible = grid.rows().displayRowCount() - 1;
    EXPECT_TRUE(grid.rows().isCached(lastVisible - 1)) << "the last record was read";
    EXPECT_LT(grid.rows().recordReads() - before, 40) << "only the visible rows were read";
    EXPECT_TRUE(grid.selection().goToCell(600'000, 1));
    EXPECT_GE(600'000 * grid.rowHeight(), grid.visibleRect().top());
    EXPECT_LE(600'001 * grid.rowHeight(), grid.visibleRect().bottom());
}

// ---------------------------------------------------------------------------
// Selection

TEST_F(CSVGridTest, SelectionSnapshotCountsWhatIsSelected) {
    std::string doc = "h,a,b\n";
    for (int i = 1; i <= 9; ++i) doc += "r" + std::to_string(i) + "," + std::to_string(i) + ",x\n";
    auto& grid = openGrid(doc);
    struct Case {
        const char* name;
        std::function<void()> select;
        int64_t limit;
        size_t values;
        int64_t total;
        bool truncated;
    };
    const std::vector<Case> cases = {
        {"one cell",
         [&] {
             grid.selection().setSelectedCell(GridCell{1, 1});
         },
         200000, 0, 0, false},
        {"3x2 range",
         [&] {
             grid.selection().setSelectedCellRange(CellRect{{1, 3}, {0, 1}});
         },
         200000, 6, 6, false},
        {"range past the last record",
         [&] {
             grid.selection().setSelectedCellRange(CellRect{{8, 10}, {0, 0}});
         },
         200000, 2, 3, true},
        {"limit 1 over two cells",
         [&] {
             grid.selection().setSelectedCellRange(CellRect{{1, 1}, {0, 1}});
         },
         1, 1, 2, true},
        {"a column under a header",
         [&] {
             grid.selection().setSelectedCellRange(std::nullopt);
             grid.selection().setSelectedColumn(1);
         },
         200000, 9, 9, false},
    };
    for (const auto& c : cases) {
        c.select();
        const auto snap = grid.selection().selectionSnapshot(c.limit);
        EXPECT_EQ(snap.values.size(), c.values) << c.name;
        EXPECT_EQ(snap.total, c.total) << c.name;
        EXPECT_EQ(snap.truncated, c.truncated) << c.name;
    }
    grid.selection().setSelectedCellRange(CellRect{{1, 2}, {1, 1}});
    EXPECT_EQ(grid.selection().selectionSnapshot(10).values, (std::vector<std::string>{"1", "2"}));
}

TEST_F(CSVGridTest, SelectingACellClearsTheOthersAndReportsEachChange) {
    auto& grid = openGrid("a,b\n1,2\n3,4\n");
    int changes = 0;
    const auto changesToken = grid.selection().onChange.add([&] { ++changes; });
    grid.selection().setSelectedColumn(1);
    changes = 0;
    grid.selection().setSelectedCell(GridCell{1, 0});
    EXPECT_FALSE(grid.selection().selectedColumn());
    EXPECT_GT(changes, 1);
    grid.selection().selectRows({1, 2});
    EXPECT_EQ(grid.selection().selectedCell(), (GridCell{1, 0}));
    EXPECT_EQ(grid.selection().selectedRecords(), (std::vector<int64_t>{1, 2}));
}

TEST_F(CSVGridTest, GoToCellSkipsHiddenColumnsAndRefusesFilteredRecords) {
    auto& grid = openGrid("a,b,c,d\n1,2,3,4\n5,6,7,8\n");
    grid.hideColumns({1});
    EXPECT_TRUE(grid.selection().goToCell(1, 1));
    EXPECT_EQ(grid.selection().selectedCell(), (GridCell{1, 2}));
    grid.hideColumns({3});
    grid.selection().setSelectedCell(std::nullopt);
    grid.setHiddenColumns({2, 3});
    EXPECT_TRUE(grid.selection().goToCell(1, 2));
    EXPECT_EQ(grid.selection().selectedCell(), (GridCell{1, 2})) << "nothing visible to the right";
    grid.rows().setVisibleRows(std::vector<int64_t>{0, 2});
    EXPECT_FALSE(grid.selection().goToCell(1, 0));
    EXPECT_FALSE(grid.selection().selectedCell());
    EXPECT_FALSE(grid.selection().goToCell(7, 0));
    EXPECT_FALSE(grid.selection().goToCell(0, 9));
}

TEST_F(CSVGridTest, AccessibilityTextsNameTheCell) {
    auto& grid = openGrid("Item,Amount\nx,1\ny,2\nz,12.50\nw,\n");
    EXPECT_EQ(grid.accessibilityLabel(), "CSV grid, 5 rows, 2 columns");
    EXPECT_EQ(grid.accessibilityValue(), "No cell selected. Use arrow keys to select a cell.");
    struct Case {
        bool header;
        GridCell cell;
        const char* value;
    };
    for (const Case& c :
         {Case{true, {3, 1}, "Row 3, Amount: 12.50"}, Case{false, {3, 1}, "Row 4, column 2: 12.50"},
          Case{true, {4, 1}, "Row 4, Amount: empty"},
          Case{true, {0, 1}, "Header, column 2: Amount"}}) {
        grid.rows().setHasHeaderRow(c.header);
        grid.selection().setSelectedCell(c.cell);
        EXPECT_EQ(grid.accessibilityValue().toStdString(), c.value);
    }
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&grid);
    ASSERT_TRUE(accessible);
    EXPECT_EQ(accessible->role(), QAccessible::Grouping);
    EXPECT_EQ(accessible->text(QAccessible::Name), "CSV grid, 5 rows, 2 columns");
    EXPECT_EQ(accessible->text(QAccessible::Value), "Header, column 2: Amount");
}

// ---------------------------------------------------------------------------
// Inline editor

TEST_F(CSVGridTest, TheInlineEditorCommitsOnlyChangedText) {
    auto& grid = openGrid("a,b\nabc,\xE9\n");  // a Latin-1 byte: invalid UTF-8
    std::vector<std::tuple<int64_t, int64_t, std::string>> commits;
    host(grid).onCellEdit = [&](int64_t r, int64_t c, const std::string& t) {
        commits.emplace_back(r, c, t);
    };
    grid.setFocus();
    grid.selection().setSelectedCell(GridCell{1, 1});
    QTest::keyClick(&grid, Qt::Key_Return);
    ASSERT_TRUE(grid.cellEditor());
    EXPECT_EQ(grid.cellEditor()->selectedText(), QString(QChar(0xFFFD)));
    QTest::keyClick(grid.cellEditor(), Qt::Key_Return);
    EXPECT_TRUE(commits.empty()) << "an unchanged text writes nothing";
    EXPECT_EQ(grid.selection().selectedCell(), (GridCell{2, 1}))
        << "Return moves down (into the add row)";

    grid.selection().setSelectedCell(GridCell{1, 0});
    QTest::keyClicks(&grid, "x");
    ASSERT_TRUE(grid.cellEditor());
    EXPECT_EQ(grid.cellEditor()->text(), "x");
    EXPECT_EQ(grid.cellEditor()->cursorPosition(), 1);
    QTest::keyClick(grid.cellEditor(), Qt::Key_Escape);
    EXPECT_FALSE(grid.cellEditor());
    EXPECT_TRUE(commits.empty());
    EXPECT_EQ(grid.selection().selectedCell(), (GridCell{1, 0}));

    QTest::keyClicks(&grid, "q");
    QTest::keyClick(grid.cellEditor(), Qt::Key_Tab);
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0], std::make_tuple(int64_t{1}, int64_t{0}, std::string("q")));
    ASSERT_TRUE(grid.cellEditor()) << "Tab opens the next cell";
    EXPECT_EQ(grid.editingCell(), (GridCell{1, 1}));
    grid.endEditing(false);
}

TEST_F(CSVGridTest, MultiLineAndLargeCellsGoToTheCellEditor) {
    const std::string small(102'399, 's'), large(102'400, 'l');
    auto& grid = openGrid("a,b\n\"x\ny\"," + small + "\n" + large + ",z\n");
    std::optional<GridCell> opened;
    host(grid).onOpenCellEditor = [&](int64_t r, int64_t c) { opened = GridCell{r, c}; };
    struct Case {
        GridCell cell;
        bool inline_;
    };
    for (const Case& c : {Case{{1, 0}, false}, Case{{1, 1}, true}, Case{{2, 0}, false}}) {
        opened.reset();
        grid.beginEditing(c.cell);
        EXPECT_EQ(grid.editingCell().has_value(), c.inline_) << c.cell.row << "," << c.cell.col;
        EXPECT_EQ(opened.has_value(), !c.inline_);
        grid.endEditing(false);
    }
}

TEST_F(CSVGridTest, ADoubleClickPositionPlacesTheCaret) {
    auto& grid = openGrid("a,b\nhello,x\n");
    const QRectF cell = *grid.rectForDisplayRows({1, 1}, {0, 0});
    grid.beginEditing(GridCell{1, 0}, cell.left() + 2);
    ASSERT_TRUE(grid.cellEditor());
    EXPECT_EQ(grid.cellEditor()->cursorPosition(), 0);
    grid.beginEditing(GridCell{1, 0}, cell.right() - 1);
    EXPECT_EQ(grid.cellEditor()->cursorPosition(), 5);
    grid.endEditing(false);
}

TEST_F(CSVGridTest, AReadOnlyGridInspectsInsteadOfEditing) {
    auto& grid = openGrid("a,b\nhello,x\n");
    grid.setEditable(false);
    grid.beginEditing(GridCell{1, 0});
    EXPECT_FALSE(grid.cellEditor());
    ASSERT_TRUE(grid.inspector());
    grid.inspector()->close();
}

// ---------------------------------------------------------------------------
// Keyboard

TEST_F(CSVGridTest, ArrowKeysMoveTheSelectedCell) {
    auto& grid = openGrid("a,b,c\n1,2,3\n4,5,6\n");
    host(grid).onAddColumn = [] {};
    grid.setFocus();
    struct Step {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        GridCell expected;
    };
    const std::vector<Step> steps = {
        {Qt::Key_Down, Qt::NoModifier, {1, 0}},  // from display row 0
        {Qt::Key_Down, Qt::NoModifier, {2, 0}},
        {Qt::Key_Down, Qt::NoModifier, {3, 0}},  // the add row
        {Qt::Key_Down, Qt::NoModifier, {3, 0}},
        {Qt::Key_Up, Qt::NoModifier, {2, 0}},
        {Qt::Key_Right, Qt::NoModifier, {2, 2}},  // column 1 is hidden
        {Qt::Key_Right, Qt::NoModifier, {2, 3}},  // the add-column slot
        {Qt::Key_Left, Qt::NoModifier, {2, 2}},
        {Qt::Key_Left, Qt::NoModifier, {2, 0}},
        {Qt::Key_Left, Qt::NoModifier, {2, 0}},
    };
    grid.hideColumns({1});
    for (const auto& s : steps) {
        QTest::keyClick(&grid, s.key, s.modifiers);
        EXPECT_EQ(grid.selection().selectedCell(), s.expected) << s.key;
    }
    QTest::keyClick(&grid, Qt::Key_A, Qt::ControlModifier);
    EXPECT_FALSE(grid.cellEditor()) << "Ctrl+A is no typing";
}

// Home and End, the page keys and Ctrl with the arrows, Home and End move as
// in a spreadsheet; Shift extends a cell range from the selected cell.
TEST_F(CSVGridTest, EdgeAndPageKeysMoveAndShiftExtends) {
    std::string table = "h0,h1,h2,h3\n";
    for (int i = 1; i <= 200; ++i)
        table += "r" + std::to_string(i) + "," + std::to_string(i) + ",x,y\n";
    auto& grid = openGrid(table);
    host(grid).onAddColumn = [] {};
    grid.hideColumns({3});
    grid.setFocus();
    const int64_t page = grid.pageRowCount();
    ASSERT_GT(page, 3);
    ASSERT_LT(3 * page, 200);
    constexpr auto C = Qt::ControlModifier;
    constexpr auto S = Qt::ShiftModifier;
    struct Step {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        GridCell cell;
        std::optional<CellRect> range;
    };
    const Step steps[] = {
        // Record 200 is the last one (the add row follows); column 3 is hidden.
        {"Ctrl+End", Qt::Key_End, C, {200, 2}, {}},
        {"Ctrl+Home", Qt::Key_Home, C, {0, 0}, {}},
        {"End", Qt::Key_End, {}, {0, 2}, {}},
        {"Home", Qt::Key_Home, {}, {0, 0}, {}},
        {"Ctrl+Down", Qt::Key_Down, C, {200, 0}, {}},
        {"Down to the add row", Qt::Key_Down, {}, {201, 0}, {}},
        {"Ctrl+Up", Qt::Key_Up, C, {0, 0}, {}},
        {"Ctrl+Right", Qt::Key_Right, C, {0, 2}, {}},
        {"Ctrl+Left", Qt::Key_Left, C, {0, 0}, {}},
        {"Page Down", Qt::Key_PageDown, {}, {page, 0}, {}},
        {"Page Down again", Qt::Key_PageDown, {}, {2 * page, 0}, {}},
        {"Page Up", Qt::Key_PageUp, {}, {page, 0}, {}},
        {"Page Up to the top", Qt::Key_PageUp, {}, {0, 0}, {}},
        {"Page Up at the top", Qt::Key_PageUp, {}, {0, 0}, {}},
        {"Down", Qt::Key_Down, {}, {1, 0}, {}},
        {"Shift+Down", Qt::Key_Down, S, {1, 0}, CellRect{{1, 2}, {0, 0}}},
        {"Shift+Right", Qt::Key_Right, S, {1, 0}, CellRect{{1, 2}, {0, 1}}},
        {"Shift+Ctrl+End", Qt::Key_End, S | C, {1, 0}, CellRect{{1, 200}, {0, 2}}},
        {"Shift+Page Up", Qt::Key_PageUp, S, {1, 0}, CellRect{{1, 200 - page}, {0, 2}}},
        {"Shift+Ctrl+Home", Qt::Key_Home, S | C, {1, 0}, CellRect{{0, 1}, {0, 0}}},
        {"Shift+Down back to the cell", Qt::Key_Down, S, {1, 0}, {}},
        {"Shift+Page Down", Qt::Key_PageDown, S, {1, 0}, CellRect{{1, 1 + page}, {0, 0}}},
        {"Down leaves the range from the selected cell", Qt::Key_Down, {}, {2, 0}, {}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        QTest::keyClick(&grid, s.key, s.modifiers);
        EXPECT_EQ(grid.selection().selectedCell(), s.cell);
        EXPECT_EQ(grid.selection().selectedCellRange(), s.range);
        // The moving end is on the screen.
        const GridCell head =
            s.range
                ? GridCell{s.range->rows.lo == s.cell.row ? s.range->rows.hi : s.range->rows.lo, 0}
                : s.cell;
        EXPECT_TRUE(grid.visibleRect().contains(
            QPointF(grid.visibleRect().center().x(),
                    grid.topInset() + (static_cast<double>(head.row) + 0.5) * grid.rowHeight())));
    }
}

// Every key lands where it goes without reading the rows on its way: on a
// long table it reads no more than the screen it shows.
TEST_F(CSVGridTest, KeysToTheEndOfALongTableReadOnlyTheRowsShown) {
    std::string table = "id,value\n";
    for (int i = 1; i <= 300'000; ++i) table += std::to_string(i) + ",v\n";
    auto& grid = openGrid(table);
    grid.setFocus();
    for (const auto& [key, modifiers, row] :
         {std::tuple{Qt::Key_End, Qt::ControlModifier, int64_t{300'000}},
          std::tuple{Qt::Key_Home, Qt::ControlModifier, int64_t{0}},
          std::tuple{Qt::Key_Down, Qt::ControlModifier, int64_t{300'000}}}) {
        const int64_t before = grid.rows().recordReads();
        QTest::keyClick(&grid, key, modifiers);
        grab(grid);
        ASSERT_TRUE(grid.selection().selectedCell());
        EXPECT_EQ(grid.selection().selectedCell()->row, row);
        EXPECT_LT(grid.rows().recordReads() - before, 60)
            << "only the rows on the screen were read";
        EXPECT_TRUE(grid.rows().isCached(row)) << "the selected row is on the screen";
    }
}

// A reader that stops at a byte offset until it is let go: a scan reading
// through it publishes what lies before and waits there.
class GatedSource final : public storage::SnapshotReader {
public:
    GatedSource(storage::DocumentSnapshot snapshot, uint64_t gate)
        : snapshot_(std::move(snapshot)), gate_(gate) {}
    uint64_t totalLength() const override { return snapshot_.totalLength(); }
    size_t read(uint64_t offset, std::span<uint8_t> out) const override {
        std::unique_lock lock(mutex_);
        if (!open_ && offset + out.size() > gate_) {
            reached_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_ || offset + out.size() <= gate_; });
        }
        lock.unlock();
        return snapshot_.read(offset, out);
    }
    using SnapshotReader::read;
    void waitUntilReached() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return reached_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Lets the reader on to `gate`, where it stops again.
    void moveGate(uint64_t gate) {
        std::lock_guard lock(mutex_);
        gate_ = gate;
        reached_ = false;
        changed_.notify_all();
    }

private:
    storage::DocumentSnapshot snapshot_;
    uint64_t gate_;  // under mutex_
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable bool reached_ = false;
    bool open_ = false;
};

// An index scan over a gated source on a thread of its own; the gate opens
// and the thread ends at finish() or when the test leaves, failed or not.
class GatedScan {
public:
    GatedScan(csv::CSVRecordIndex& index, GatedSource& source)
        : source_(source), thread_([&index, &source] { index.scan(source, {}); }) {}
    ~GatedScan() { finish(); }
    void finish() {
        source_.open();
        if (thread_.joinable()) thread_.join();
    }

private:
    GatedSource& source_;
    std::thread thread_;
};

// Jumps to a row of seven digits and back: the row numbers never cover a
// column (the columns that scroll pass under the gutter, and a jump to the
// first column brings it out right of it), and the first column keeps the
// width its values need.
TEST_F(CSVGridTest, AJumpToTheLastRowAndBackLeavesTheFirstColumnRightOfTheRowNumbers) {
    // Columns wider together than the view: the last one is reached by
    // scrolling sideways.
    std::string table = "id,first_name,last_name\n";
    for (int i = 1; i <= 1'200'000; ++i) table += std::to_string(i) + ",a,b\n";
    auto& grid = openGrid(table, true, QSize(260, 300));
    grid.setFocus();
    ASSERT_GT(grid.contentWidth(), grid.viewport()->width() + 60);
    const double gutter = grid.gutterWidth();
    const auto firstColumnShows = [&]() -> ::testing::AssertionResult {
        const auto cell = grid.rectForDisplayRows({0, 0}, {0, 0});
        if (!cell) return ::testing::AssertionFailure() << "no column";
        const double left = cell->left() - grid.visibleRect().left();
        if (left < grid.gutterWidth())
            return ::testing::AssertionFailure()
                   << "the first column starts at " << left << ", under the row numbers up to "
                   << grid.gutterWidth();
        return ::testing::AssertionSuccess();
    };
    struct Jump {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    };
    const Jump jumps[] = {{"Ctrl+End", Qt::Key_End, Qt::ControlModifier},
                          {"Home on the last row", Qt::Key_Home, Qt::NoModifier},
                          {"Ctrl+End again", Qt::Key_End, Qt::ControlModifier},
                          {"Ctrl+Home", Qt::Key_Home, Qt::ControlModifier}};
    for (const Jump& jump : jumps) {
        SCOPED_TRACE(jump.name);
        QTest::keyClick(&grid, jump.key, jump.modifiers);
        grab(grid);
        EXPECT_EQ(grid.gutterWidth(), gutter);
        ASSERT_TRUE(grid.selection().selectedCell());
        if (grid.selection().selectedCell()->col == 0) {
            EXPECT_TRUE(firstColumnShows());
        }
        const auto* number = grid.rows().drawnRowNumber(grid.selection().selectedCell()->row,
                                                        grid.selection().selectedCell()->row, true);
        ASSERT_TRUE(number);
        EXPECT_LE(number->size.width() + 8, grid.gutterWidth());
    }
    EXPECT_EQ(grid.visibleRect().left(), 0);
    EXPECT_GE(grid.columnWidths()[0], 7 * grid.charWidth() + 16)
        << "ids of seven digits show whole";
}

// The gutter is as wide from the first frame as the table's row numbers
// will need once it is scanned, and no column changes its width when the
// scan ends unless its values need more: nothing moves sideways.
TEST_F(CSVGridTest, WidthsOfTheFirstFrameHoldWhenTheScanEnds) {
    std::string table = "name,flag\n";
    while (table.size() < 10'800'000) table += "abcdef,x\n";
    auto doc = openDocument(table);
    auto index = std::make_shared<csv::CSVRecordIndex>(csv::CSVDelimiter::comma());
    index->setTotalBytes(static_cast<int64_t>(table.size()));
    GatedSource source(doc->snapshot(), uint64_t(csv::kScanChunkBytes));
    GatedScan scan(*index, source);
    source.waitUntilReached();
    ASSERT_LT(index->rowCount(), 1'000'000);

    auto& grid = *grids.emplace_back(std::make_unique<CSVGridView>());
    grid.rows().setDocument(doc);
    grid.rows().setRecordIndex(index);
    grid.resize(800, 400);
    grid.show();
    grid.invalidateRows();
    grab(grid);
    const double gutter = grid.gutterWidth();
    const std::vector<double> widths = grid.columnWidths();
    scan.finish();
    ASSERT_TRUE(index->isComplete());
    ASSERT_GT(index->rowCount(), 1'000'000);
    grid.recordsPublished();  // what the window does when the index reports
    grid.rebuildColumnLayout();
    grab(grid);
    EXPECT_EQ(grid.gutterWidth(), gutter);
    EXPECT_EQ(grid.gutterWidth(), std::max(60.0, 7 * grid.charWidth() + 16));
    EXPECT_EQ(grid.columnWidths(), widths);
}

// Ctrl+End while the index is still being built goes to the last row read
// whole, showing that row's own text, and follows the end as rows arrive
// until the index is complete; a key of the user's stops the following.
TEST_F(CSVGridTest, CtrlEndWhileTheIndexBuildsFollowsTheEndUntilItIsKnown) {
    std::string table = "id,value\n";
    int64_t rows = 0;
    while (table.size() < uint64_t(csv::kScanChunkBytes) * 3 / 2)
        table += std::to_string(++rows) + ",value\n";
    auto doc = openDocument(table);
    auto index = std::make_shared<csv::CSVRecordIndex>(csv::CSVDelimiter::comma());
    index->setTotalBytes(static_cast<int64_t>(table.size()));
    GatedSource source(doc->snapshot(), uint64_t(csv::kScanChunkBytes));
    GatedScan scan(*index, source);
    source.waitUntilReached();
    const int64_t published = index->rowCount();
    ASSERT_GT(published, 3);
    ASSERT_FALSE(index->isComplete());

    auto& grid = *grids.emplace_back(std::make_unique<CSVGridView>());
    grid.rows().setDocument(doc);
    grid.rows().setRecordIndex(index);
    grid.resize(800, 400);
    grid.show();
    grid.invalidateRows();
    grid.setFocus();
    QTest::keyClick(&grid, Qt::Key_End, Qt::ControlModifier);
    // The last published row's end is not known yet: the one before it is
    // the last row the grid can show whole.
    ASSERT_TRUE(grid.selection().selectedCell());
    EXPECT_EQ(grid.selection().selectedCell(), (GridCell{published - 2, 1}));
    ASSERT_TRUE(grid.rows().cells(published - 2));
    EXPECT_EQ(grid.rows().cells(published - 2)->front(), QString::number(published - 2));
    EXPECT_TRUE(grid.selection().followsTableEnd());
    QTest::keyClick(&grid, Qt::Key_Up);
    EXPECT_FALSE(grid.selection().followsTableEnd());
    QTest::keyClick(&grid, Qt::Key_End, Qt::ControlModifier);
    EXPECT_TRUE(grid.selection().followsTableEnd());

    scan.finish();
    ASSERT_TRUE(index->isComplete());
    // What the window does when the index reports.
    grid.rebuildColumnLayout();
    EXPECT_EQ(grid.selection().selectedCell(), (GridCell{rows, 1}));
    EXPECT_FALSE(grid.selection().followsTableEnd());
}

// Records the parts of the grid's view each paint covers.
struct GridPaintLog : QObject {
    std::vector<QRegion> regions;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            regions.push_back(static_cast<QPaintEvent*>(event)->region());
        return false;
    }
    // Rows of pixels the paints covered, summed over their parts (the
    // editor, drawn over the grid, has the part under it painted apart).
    double height(int width) const {
        double area = 0;
        for (const QRegion& region : regions)
            for (const QRect& r : region) area += double(r.width()) * r.height();
        return area / width;
    }
};

// The grid's view as the screen shows it.
QImage shownViewport(CSVGridView& grid) {
    const QPoint at = grid.viewport()->mapTo(&grid, QPoint());
    return QGuiApplication::primaryScreen()
        ->grabWindow(grid.winId(), at.x(), at.y(), grid.viewport()->width(),
                     grid.viewport()->height())
        .toImage();
}

// Rows the index publishes while it builds: the scroll range grows, and the
// view paints only where the rows that arrived show, leaving the rows it
// already drew alone; what it shows is what a repaint of all of it shows.
TEST_F(CSVGridTest, RowsArrivingWhileTheIndexBuildsPaintOnlyWhereTheyShow) {
    // The scan publishes the first 512 KiB of its first chunk on its own,
    // then the rest of the chunk. Rows of 100 KB: a few in that head, more
    // than a view's worth in the chunk.
    constexpr uint64_t kHeadBytes = 512 * 1024;
    const std::string wide(100'000, 'w');
    std::string table = "id,value\n";
    for (int64_t row = 1; table.size() < uint64_t(csv::kScanChunkBytes) * 3 / 2; ++row)
        table += std::to_string(row) + "," + wide + "\n";
    auto doc = openDocument(table);
    auto index = std::make_shared<csv::CSVRecordIndex>(csv::CSVDelimiter::comma());
    index->setTotalBytes(static_cast<int64_t>(table.size()));
    GatedSource source(doc->snapshot(), kHeadBytes);
    GatedScan scan(*index, source);
    source.waitUntilReached();
    const int64_t head = index->rowCount();
    ASSERT_GT(head, 1);

    auto& grid = *grids.emplace_back(std::make_unique<CSVGridView>());
    grid.rows().setDocument(doc);
    grid.rows().setRecordIndex(index);
    grid.resize(800, 400);
    grid.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&grid));
    grid.invalidateRows();
    QApplication::sendPostedEvents(&grid, QEvent::UpdateRequest);
    const double h = grid.rowHeight();
    const double headBottom = grid.topInset() + h * static_cast<double>(head);
    ASSERT_LT(headBottom + 2 * h, grid.viewport()->height()) << "the head leaves the view's foot";
    const int barMaximum = grid.verticalScrollBar()->maximum();

    source.moveGate(uint64_t(csv::kScanChunkBytes));
    source.waitUntilReached();
    ASSERT_GT(index->rowCount(), head + grid.viewport()->height() / h);
    ASSERT_FALSE(index->isComplete());
    GridPaintLog log;
    grid.viewport()->installEventFilter(&log);
    grid.recordsPublished();  // what the window does on the scan's progress
    QApplication::sendPostedEvents(&grid, QEvent::UpdateRequest);
    grid.viewport()->removeEventFilter(&log);
    EXPECT_GT(grid.verticalScrollBar()->maximum(), barMaximum);
    ASSERT_FALSE(log.regions.empty());
    for (const QRegion& region : log.regions) {
        // From a few pixels above the old last row, whose end was not known.
        EXPECT_GE(region.boundingRect().top(), static_cast<int>(headBottom - h) - 10);
    }
    const QImage afterRows = shownViewport(grid);
    grid.viewport()->repaint();
    EXPECT_EQ(afterRows, shownViewport(grid));
}

// The scroll bars of a table still being scanned repaint only when what
// they draw changes: rows arriving grow the vertical range without moving
// or resizing a handle already at its least length, and the horizontal bar
// does not change at all (nor does the grid under and between them);
// scrolling off the top does change the bar.
TEST_F(CSVGridTest, TheScrollBarsRepaintOnlyWhenWhatTheyDrawChanges) {
    constexpr uint64_t kHeadBytes = 512 * 1024;
    std::string table = "id,value\n";
    for (int64_t row = 1; table.size() < uint64_t(csv::kScanChunkBytes) * 3 / 2; ++row)
        table += std::to_string(row) + ",value of the row\n";
    auto doc = openDocument(table);
    auto index = std::make_shared<csv::CSVRecordIndex>(csv::CSVDelimiter::comma());
    index->setTotalBytes(static_cast<int64_t>(table.size()));
    GatedSource source(doc->snapshot(), kHeadBytes);
    GatedScan scan(*index, source);
    source.waitUntilReached();

    auto& grid = *grids.emplace_back(std::make_unique<CSVGridView>());
    grid.rows().setDocument(doc);
    grid.rows().setRecordIndex(index);
    grid.resize(200, 300);  // columns wider than the view: both bars show
    grid.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&grid));
    grid.invalidateRows();
    QApplication::processEvents();
    QScrollBar* vertical = grid.verticalScrollBar();
    QScrollBar* horizontal = grid.horizontalScrollBar();
    ASSERT_TRUE(vertical->isVisible());
    ASSERT_TRUE(horizontal->isVisible());
    const int range = vertical->maximum();

    GridPaintLog bars;
    vertical->installEventFilter(&bars);
    horizontal->installEventFilter(&bars);
    grid.installEventFilter(&bars);  // its background shows between the bars
    // A bar raised over its siblings again is repainted by the display
    // (on X, both bars and the grid between them, at every report).
    struct Restacks : QObject {
        int count = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::ZOrderChange) ++count;
            return false;
        }
    } restacks;
    vertical->parentWidget()->installEventFilter(&restacks);
    horizontal->parentWidget()->installEventFilter(&restacks);
    source.moveGate(uint64_t(csv::kScanChunkBytes));
    source.waitUntilReached();
    grid.recordsPublished();  // what the window does on the scan's progress
    QApplication::processEvents();
    vertical->parentWidget()->removeEventFilter(&restacks);
    horizontal->parentWidget()->removeEventFilter(&restacks);
    EXPECT_GT(vertical->maximum(), range);
    EXPECT_TRUE(bars.regions.empty()) << "the bars look the same";
    EXPECT_EQ(restacks.count, 0) << "nor are they laid out and raised again";

    grid.scrollTo({0, grid.rowHeight() * 20});
    QApplication::processEvents();
    EXPECT_FALSE(bars.regions.empty()) << "off the top: the bar's up arrow comes alive";
    vertical->removeEventFilter(&bars);
    horizontal->removeEventFilter(&bars);
    grid.removeEventFilter(&bars);
}

// The columns are measured once, before the first frame that shows rows,
// from the head the scan has published; they keep those widths as the rows
// arrive and when the scan ends, and the view is not painted again while
// what it shows stays the same. Ids that grow down the table have their
// last digits allowed for from the start: the last row's id shows whole.
TEST_F(CSVGridTest, ColumnsKeepTheirFirstFrameWidthsAsTheScanGoesOnAndEnds) {
    std::string table = "id,name,city\n";
    int64_t rows = 0;
    while (rows < 1'100'000) table += std::to_string(++rows) + ",ab,Oslo\n";
    auto doc = openDocument(table);
    auto index = std::make_shared<csv::CSVRecordIndex>(csv::CSVDelimiter::comma());
    index->setTotalBytes(static_cast<int64_t>(table.size()));
    GatedSource source(doc->snapshot(), uint64_t(csv::kScanChunkBytes));
    GatedScan scan(*index, source);
    source.waitUntilReached();
    ASSERT_LT(index->rowCount(), 1'000'000);

    auto& grid = *grids.emplace_back(std::make_unique<CSVGridView>());
    grid.rows().setDocument(doc);
    grid.rows().setRecordIndex(index);
    grid.resize(800, 400);
    grid.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&grid));
    grid.invalidateRows();
    QApplication::sendPostedEvents(&grid, QEvent::UpdateRequest);
    const double gutter = grid.gutterWidth();
    const std::vector<double> widths = grid.columnWidths();
    const std::vector<double> offsets = grid.columnXOffsets();
    ASSERT_EQ(widths.size(), 3u);
    const QImage firstFrame = shownViewport(grid);

    // Reports of the scan (what the window passes on to the grid), then its
    // end.
    GridPaintLog log;
    grid.viewport()->installEventFilter(&log);
    for (int report = 0; report < 3; ++report) {
        grid.recordsPublished();
        QApplication::sendPostedEvents(&grid, QEvent::UpdateRequest);
    }
    EXPECT_TRUE(log.regions.empty()) << "nothing in view changed";
    scan.finish();
    ASSERT_TRUE(index->isComplete());
    grid.recordsPublished();
    grid.rebuildColumnLayout();
    QApplication::sendPostedEvents(&grid, QEvent::UpdateRequest);
    grid.viewport()->removeEventFilter(&log);
    EXPECT_EQ(grid.gutterWidth(), gutter);
    EXPECT_EQ(grid.columnWidths(), widths);
    EXPECT_EQ(grid.columnXOffsets(), offsets);
    // The end of the scan adds the add row far below; what shows is what
    // the first frame showed.
    EXPECT_EQ(shownViewport(grid), firstFrame);

    grid.setFocus();
    QTest::keyClick(&grid, Qt::Key_End, Qt::ControlModifier);
    grab(grid);
    bool sawLast = false;
    for (const auto& cell : grid.rows().shownCells()) {
        if (cell.column != 0 || cell.record != rows) continue;
        sawLast = true;
        EXPECT_EQ(cell.text, QString::number(rows));
        EXPECT_EQ(cell.shown, cell.text) << "the last id shows whole";
    }
    EXPECT_TRUE(sawLast);
    EXPECT_EQ(grid.columnWidths(), widths);
}

TEST_F(CSVGridTest, KeysRepaintOnlyTheRowsTheyChangeAndScrollingMovesThePixelsDrawn) {
    std::string table = "h1,h2\n";
    for (int i = 0; i < 200; ++i) table += std::to_string(i) + ",x\n";
    auto& grid = openGrid(table);  // 400 px: about 13 rows in view
    // An active window, so that the editor's opening and closing move the
    // focus (with focus events) as in the application.
    grid.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&grid));
    GridPaintLog log, bars;
    grid.viewport()->installEventFilter(&log);
    grid.verticalScrollBar()->installEventFilter(&bars);
    grid.horizontalScrollBar()->installEventFilter(&bars);
    auto flush = [&] {
        log.regions.clear();
        bars.regions.clear();
        QApplication::sendPostedEvents(&grid, QEvent::UpdateRequest);
    };
    grid.setFocus();
    grid.selection().goToCell(3, 0);
    flush();
    const double h = grid.rowHeight();
    const int width = grid.viewport()->width();
    struct Step {
        Qt::Key key;
        int presses;
        double maxHeight;  // rows of pixels the last key's frame painted
    };
    for (const Step& s : {Step{Qt::Key_Down, 1, 2 * h + 16}, Step{Qt::Key_Right, 1, h + 16},
                          Step{Qt::Key_Up, 1, 2 * h + 16},
                          // Down past the bottom edge: the view scrolls a row;
                          // the pinned header, the uncovered row and the
                          // two rows that changed are painted.
                          Step{Qt::Key_Down, 20, (h + 4) + h + 2 * (h + 16)},
                          // Typing opens the editor in the selected cell's row
                          // (and the part under the editor is painted).
                          Step{Qt::Key_X, 1, 2 * h + 16}, Step{Qt::Key_Escape, 1, h + 16}}) {
        for (int i = 0; i < s.presses; ++i) {
            flush();
            QWidget* target = grid.cellEditor() ? static_cast<QWidget*>(grid.cellEditor()) : &grid;
            QTest::keyClick(target, s.key);
        }
        flush();
        ASSERT_FALSE(log.regions.empty()) << s.key;
        EXPECT_LE(log.height(width), s.maxHeight) << s.key;
        // The grid's pixels do not depend on its focus: the focus moving to
        // the editor and back repaints neither the view nor the scroll bars.
        if (s.key == Qt::Key_X || s.key == Qt::Key_Escape) {
            EXPECT_TRUE(bars.regions.empty()) << s.key;
        }
    }
    const auto selected = grid.selection().selectedCell();
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->row, 23);
    EXPECT_FALSE(grid.cellEditor());
    grid.viewport()->removeEventFilter(&log);
    grid.verticalScrollBar()->removeEventFilter(&bars);
    grid.horizontalScrollBar()->removeEventFilter(&bars);
}

TEST_F(CSVGridTest, AScrolledViewShowsWhatARepaintOfAllOfItShows) {
    // After each key the view's pixels (moved by the scroll, then partly
    // repainted) must equal a repaint of the whole view: under the pinned
    // header, the column band, with frozen columns scrolled sideways.
    std::string table = "h1,h2,h3,h4,h5,h6,h7,h8\n";
    for (int i = 0; i < 120; ++i) {
        table += std::to_string(i * 7919);
        for (int c = 1; c < 8; ++c)
            table += ",v" + std::to_string(i * c) + "_" + std::string(c * 3, 'w');
        table += "\n";
    }
    struct Case {
        const char* name;
        bool header;
        int64_t frozen;
        Qt::Key key;
        int presses;
    };
    for (const Case& c : {Case{"down, pinned header", true, 0, Qt::Key_Down, 24},
                          Case{"up, pinned header", true, 0, Qt::Key_Up, 12},
                          Case{"down, column band", false, 0, Qt::Key_Down, 24},
                          Case{"right, two frozen columns", true, 2, Qt::Key_Right, 8},
                          Case{"left, no frozen columns", true, 0, Qt::Key_Left, 8}}) {
        SCOPED_TRACE(c.name);
        auto& grid = openGrid(table, true, QSize(420, 300));
        grid.rows().setHasHeaderRow(c.header);
        grid.setFrozenLeadingColumns(c.frozen);
        grid.rebuildColumnLayout();
        grid.setFocus();
        const bool fromEnd = c.key == Qt::Key_Up || c.key == Qt::Key_Left;
        grid.selection().goToCell(fromEnd ? 40 : 5, fromEnd ? 7 : 0);
        QApplication::sendPostedEvents(&grid, QEvent::UpdateRequest);
        auto shown = [&] { return shownViewport(grid); };
        GridPaintLog log;
        grid.viewport()->installEventFilter(&log);
        int partial = 0;
        for (int i = 0; i < c.presses; ++i) {
            log.regions.clear();
            QTest::keyClick(&grid, c.key);
            QApplication::sendPostedEvents(&grid, QEvent::UpdateRequest);
            const QImage afterKey = shown();
            if (!log.regions.empty() &&
                log.height(grid.viewport()->width()) < grid.viewport()->height() - 1)
                ++partial;
            grid.viewport()->repaint();
            ASSERT_EQ(afterKey, shown()) << "key " << i;
        }
        EXPECT_GT(partial, c.presses / 2) << "most keys paint part of the view";
        grid.viewport()->removeEventFilter(&log);
        grids.clear();
    }
}

TEST_F(CSVGridTest, APaintCoversEveryPixelOfTheView) {
    // The view paints the canvas only where no row is drawn: rows at a
    // fractional scroll, the space below a short table or a filter's rows,
    // and the view before any row is known must leave no pixel unpainted.
    std::string table = "h1,h2,h3\n";
    for (int i = 0; i < 200; ++i) table += std::to_string(i) + ",x" + std::to_string(i) + ",y\n";
    struct Case {
        const char* name;
        std::string_view bytes;
        bool build;
        std::function<void(csvui::CSVGridView&)> set;
    };
    const Case cases[] = {
        {"a short table", "a,b\n1,2\n", true, [](auto&) {}},
        {"scrolled to a fractional row", table, true,
         [](csvui::CSVGridView& g) {
             g.scrollTo({0, g.rowHeight() * 37.5 + 0.25});
         }},
        {"a filter's rows", table, true,
         [](csvui::CSVGridView& g) {
             g.rows().setVisibleRows(std::vector<int64_t>{0, 5, 9});
         }},
        {"a cell selected, scrolled by a third of a row", table, true,
         [](csvui::CSVGridView& g) {
             g.selection().goToCell(12, 1);
             g.scrollTo({0, g.rowHeight() * (4 + 1.0 / 3)});
         }},
        {"nothing scanned yet", table, false, [](auto&) {}},
    };
    const QColor unpainted(255, 0, 255);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& grid = openGrid(c.bytes, c.build, QSize(500, 360));
        c.set(grid);
        QImage image(grid.viewport()->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(unpainted);
        grid.viewport()->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        int left = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y) == unpainted) ++left;
        EXPECT_EQ(left, 0);
        grids.clear();
    }
}

TEST_F(CSVGridTest, ScrollingSidewaysMovesThePixelsAndShowsWhatARepaintShows) {
    // Steps of the scroll bar (a drag, a wheel) move the drawn columns and
    // paint only what they uncovered and the right edge of the strip at the
    // left; the view must then equal a repaint of all of it. With and without
    // frozen columns, as their strip appears (leaving the left edge) and goes
    // (coming back), under the pinned header and the column band, with a
    // cell and its fill handle beside the strip's edge or in a frozen column.
    std::string table = "id,name,city,amount,status,note,code,when,extra,last\n";
    for (int i = 0; i < 120; ++i) {
        table += std::to_string(i * 7919) + ",n" + std::to_string(i) + std::string(i % 5, 'q');
        for (int c = 2; c < 10; ++c)
            table += ",v" + std::to_string(i * c) + "_" + std::string(c * 2 + i % 3, 'w');
        table += "\n";
    }
    struct Case {
        const char* name;
        bool header;
        int64_t frozen;
        double rowsDown;
        std::optional<GridCell> selected;
    };
    const std::vector<double> steps = {7, 14, 40, 33, 5, 0, 1, 0, 60, 121, 100, 3, 0};
    for (const Case& c : {Case{"no frozen columns", true, 0, 0, std::nullopt},
                          Case{"two frozen columns, pinned header", true, 2, 30, std::nullopt},
                          Case{"two frozen columns, column band", false, 2, 10, std::nullopt},
                          Case{"cell beside the strip's edge", true, 2, 5, GridCell{8, 2}},
                          Case{"cell in a frozen column", true, 2, 5, GridCell{8, 1}}}) {
        SCOPED_TRACE(c.name);
        auto& grid = openGrid(table, true, QSize(420, 300));
        grid.rows().setHasHeaderRow(c.header);
        grid.setFrozenLeadingColumns(c.frozen);
        grid.rebuildColumnLayout();
        ASSERT_GT(grid.contentWidth() - grid.viewport()->width(), 130);
        const double y = grid.rowHeight() * c.rowsDown;
        grid.scrollTo({0, y});
        grid.selection().setSelectedCell(c.selected);
        QApplication::sendPostedEvents(&grid, QEvent::UpdateRequest);
        const QPoint at = grid.viewport()->mapTo(&grid, QPoint());
        const int height = grid.viewport()->height();
        auto shown = [&] {
            return QGuiApplication::primaryScreen()
                ->grabWindow(grid.winId(), at.x(), at.y(), grid.viewport()->width(), height)
                .toImage();
        };
        GridPaintLog log;
        grid.viewport()->installEventFilter(&log);
        double x = 0;
        for (const double to : steps) {
            log.regions.clear();
            grid.scrollTo({to, y});
            QApplication::sendPostedEvents(&grid, QEvent::UpdateRequest);
            const QImage afterStep = shown();
            // Columns of pixels painted: what the step uncovered and the
            // strip's edge (its shadow and the pixel it shares); as the
            // strip comes or goes, the strip's height of header too.
            if (x > 0 && to > 0)
                EXPECT_LE(log.height(height), std::abs(to - x) + 10) << "to " << to;
            else
                EXPECT_LT(log.height(height), std::abs(to - x) + grid.viewport()->width() / 2)
                    << "to " << to;
            x = to;
            grid.viewport()->repaint();
            ASSERT_EQ(afterStep, shown()) << "to " << to;
        }
        grid.viewport()->removeEventFilter(&log);
        grids.clear();
    }
}

TEST_F(CSVGridTest, DeleteClearsOrDeletesWhatIsSelected) {
    auto& grid = openGrid("a,b\n1,2\n3,4\n");
    std::vector<std::string> calls;
    host(grid).onDeleteRows = [&](const std::vector<int64_t>& r) {
        calls.push_back("rows " + std::to_string(r.size()));
    };
    host(grid).onDeleteColumns = [&](ClosedRange c) {
        calls.push_back("columns " + std::to_string(c.lo) + "-" + std::to_string(c.hi));
    };
    host(grid).onSetCells = [&](const std::vector<csvui::CellEdit>& e, const std::string& name) {
        calls.push_back(name + " " + std::to_string(e.size()));
    };
    host(grid).onCellEdit = [&](int64_t r, int64_t c, const std::string& t) {
        calls.push_back("cell " + std::to_string(r) + "," + std::to_string(c) + "=" + t);
    };
    grid.selection().selectRows({3, 3});  // only the add row
    grid.deleteOrClear();
    grid.selection().selectRows({1, 3});
    grid.deleteOrClear();
    grid.selection().setSelectedCell(GridCell{1, 1});
    grid.selection().setSelectedColumnRange(ClosedRange{0, 1});
    grid.deleteOrClear();
    grid.selection().setSelectedCell(GridCell{1, 1});
    grid.selection().setSelectedCellRange(CellRect{{1, 3}, {0, 1}});
    grid.deleteOrClear();
    grid.selection().setSelectedCell(GridCell{3, 0});  // the add row
    grid.deleteOrClear();
    grid.selection().setSelectedCell(GridCell{2, 1});
    grid.deleteOrClear();
    EXPECT_EQ(calls,
              (std::vector<std::string>{"rows 2", "columns 0-1", "Clear Cells 4", "cell 2,1="}));
}

// ---------------------------------------------------------------------------
// Drawing

TEST_F(CSVGridTest, DrawingShowsStripesHeaderShortRowsAndMalformedDots) {
    auto& grid = openGrid("h1,h2\na,b\nc,d\nshort\n\"bad\"x,y\n12\",z\n");
    host(grid).onAddColumn = [] {};  // shows the blank add-column slot after the last column
    ASSERT_TRUE(grid.showsAddColumnSlot());
    const auto colours = CSVGridView::GridColors::fromTheme(render::EditorTheme::current());
    const QImage image = grab(grid);
    if (const char* out = std::getenv("TAVRIN_GRID_PNG")) image.save(out);
    const double h = grid.rowHeight();
    auto rowStrip = [&](int64_t d, double x0, double x1) {
        return QRect(int(x0), int(d * h + 3), int(x1 - x0), int(h - 6));
    };
    const double col0 = grid.gutterWidth() + 2;
    EXPECT_TRUE(containsColor(image, rowStrip(2, col0 + 40, col0 + 45), colours.canvas, 1));
    EXPECT_TRUE(containsColor(image, rowStrip(1, col0 + 40, col0 + 45),
                              composite({colours.canvas, *colours.stripe}), 1))
        << "odd display rows carry the stripe";
    // The add-column slot is blank like the rest of its row: the same canvas
    // and stripe, not a second stripe over the first.
    const double slot = grid.gutterWidth() + grid.columnXOffsets().back() + 4;
    EXPECT_TRUE(containsColor(image, rowStrip(1, slot, slot + 10),
                              composite({colours.canvas, *colours.stripe}), 1));
    EXPECT_TRUE(containsColor(image, rowStrip(2, slot, slot + 10), colours.canvas, 1));
    // Record 3 has one field: its second cell is tinted.
    const double col1 = grid.gutterWidth() + grid.columnXOffsets()[0] + 3;
    EXPECT_TRUE(containsColor(
        image, rowStrip(3, col1, col1 + 20),
        composite({colours.canvas, *colours.stripe, withAlpha(colours.typeTag, 0.1)}), 3));
    // Record 4 broke the quoting rules: an orange dot in its gutter.
    EXPECT_TRUE(containsColor(image, rowStrip(4, 3, 9), colours.orange, 40));
    EXPECT_FALSE(containsColor(image, rowStrip(2, 3, 9), colours.orange, 40));
    // So did record 5, with a quote inside an unquoted field.
    EXPECT_TRUE(containsColor(image, rowStrip(5, 3, 9), colours.orange, 40));
    // The header marker: gutter text at alpha 0.55 in row 0's gutter.
    EXPECT_TRUE(containsColor(
        image, rowStrip(0, grid.gutterWidth() - 16, grid.gutterWidth() - 8),
        composite({colours.headerBackground, withAlpha(colours.gutterText, 0.55)}), 12));
}

TEST_F(CSVGridTest, MalformedDotsMoveWithTheirRecordAtAnUnchangedCount) {
    // One malformed record before and after each change: only its row moves.
    struct Case {
        const char* name;
        std::function<void(CSVGridView&)> change;
    };
    const std::vector<Case> cases = {
        {"a record inserted above it",
         [](CSVGridView& grid) {
             grid.rows().document().lock()->applyEdit(storage::ByteRange{6, 6}, "x,y\n", {});
             grid.rows().recordIndex()->insertRow(1, 6, 2, 4);
             grid.invalidateRows();
         }},
        {"the index replaced by another scan",
         [this](CSVGridView& grid) {
             auto other = openDocument("h1,h2\na,b\nc,d\n\"bad\"x,y\n", "other.csv");
             grid.rows().setDocument(other);
             grid.replaceRecordIndex(scanIndex(*other));
         }},
    };
    const auto colours = CSVGridView::GridColors::fromTheme(render::EditorTheme::current());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& grid = openGrid("h1,h2\na,b\n\"bad\"x,y\nc,d\n");
        const double h = grid.rowHeight();
        auto dotIn = [&](const QImage& image, int64_t row) {
            return containsColor(image, QRect(3, int(row * h + 3), 6, int(h - 6)), colours.orange,
                                 40);
        };
        QImage image = grab(grid);
        EXPECT_EQ(grid.rows().malformedRows(), std::vector<int64_t>({2}));
        EXPECT_TRUE(dotIn(image, 2));
        c.change(grid);
        ASSERT_EQ(grid.rows().recordIndex()->stats().malformedRowCount, 1);
        image = grab(grid);
        EXPECT_EQ(grid.rows().malformedRows(), std::vector<int64_t>({3}));
        EXPECT_TRUE(dotIn(image, 3));
        EXPECT_FALSE(dotIn(image, 2));
    }
}

TEST_F(CSVGridTest, CellTextsStayInsideTheirCellsAndFollowWidthChanges) {
    // A long first cell beside an empty second one, and a short one below.
    auto& grid = openGrid("h1,h2\n" + std::string(200, 'W') + ",\nab,\n");
    grid.setColumnWidth(0, 80);
    const auto colours = CSVGridView::GridColors::fromTheme(render::EditorTheme::current());
    const double h = grid.rowHeight();
    auto textIn = [&](const QImage& image, double x0, double x1, int64_t displayRow) {
        return countColor(image, QRect(int(x0), int(displayRow * h + 3), int(x1 - x0), int(h - 6)),
                          colours.cellText, 40) > 0;
    };
    const double left = grid.gutterWidth();
    double edge = left + grid.columnXOffsets()[0];
    QImage image = grab(grid);
    EXPECT_TRUE(textIn(image, left + 8, edge - 4, 1));
    EXPECT_FALSE(textIn(image, edge, edge + 60, 1)) << "a long text is cut at its cell's edge";
    EXPECT_TRUE(textIn(image, left + 8, left + 30, 2)) << "a short text is drawn";
    EXPECT_FALSE(textIn(image, left + 40, edge + 60, 2));

    // Drawn again from the same cached rows: the wider cell shows more.
    grid.setColumnWidth(0, 400);
    edge = left + grid.columnXOffsets()[0];
    image = grab(grid);
    EXPECT_TRUE(textIn(image, left + 100, left + 300, 1));
    EXPECT_FALSE(textIn(image, edge, edge + 60, 1));
    // Zoomed, the cached texts are laid out in the larger font.
    const double shortWidth = [&] {
        double right = 0;
        for (int x = int(left + 8); x < int(left + 120); ++x)
            if (textIn(image, x, x + 1, 2)) right = x;
        return right - left;
    }();
    grid.setZoomScale(2);
    image = grab(grid);
    double zoomedRight = 0;
    for (int x = int(left + 8); x < int(left + 240); ++x)
        if (countColor(image, QRect(x, int(2 * grid.rowHeight() + 3), 1, int(grid.rowHeight() - 6)),
                       colours.cellText, 40) > 0)
            zoomedRight = x;
    EXPECT_GT(zoomedRight - grid.gutterWidth(), shortWidth * 1.6);
}

TEST_F(CSVGridTest, TextDrawnFromTheFontsGlyphsLooksAsShapedText) {
    // Printable ASCII and the letters, digits, punctuation and symbols of
    // the Latin, Greek and Cyrillic blocks are laid out from the font's first
    // face, where shaping would not change their glyphs; anything else
    // (other scripts, marks, tabs, controls, characters the face lacks, a
    // face that kerns or joins letters) is shaped.
    CSVGridView view;
    QFont kerning = view.headerFont();  // a proportional face with kerning pairs
    kerning.setPixelSize(17);
    struct Text {
        QString text;
        bool plain;  // laid out from the cells' face
    };
    std::vector<Text> texts = {
        {"plain 12.50 ~!@#$%^&*()_+{}|:\"<>?", true},
        {"  lead and trail  ", true},
        {"   ", true},
        {"ffi fl ->=> != == AVAV To Wa", true},
        {QString::fromUtf8("Zo\u00eb \u0394\u03b7\u03bc\u03ae\u0442\u0440\u0438 \u015eahin"), true},
        {QString::fromUtf8("e\u0301tude"), false},
        {QString::fromUtf8("soft\u00adhyphen"), false},
        {QString::fromUtf8("no\u00a0break"), false},
        {QString::fromUtf8("\u65e5\u672c"), false},
        {"tab\there", false},
        {QString(QChar(0x7F)), false}};
    // Every character of those blocks laid out alone is, in a row with its
    // neighbours, what shaping makes of it.
    const QRawFont cellFace = csvui::CSVGridRows::plainFace(view.cellFont());
    for (const auto& [from, to] : {std::pair{0xA1, 0x250}, {0x370, 0x400}, {0x400, 0x500}}) {
        QString block;
        for (char16_t u = char16_t(from); u < to; ++u) {
            const auto alone =
                csvui::CSVGridRows::layOutText(QString(QChar(u)), view.cellFont(), cellFace);
            if (!alone.shaped) block += QChar(u);
        }
        EXPECT_GT(block.size(), 100);
        texts.push_back({block, true});
    }
    for (const QFont& font : {view.cellFont(), kerning}) {
        const QRawFont raw = csvui::CSVGridRows::plainFace(font);
        for (const Text& t : texts) {
            SCOPED_TRACE(font.family().toStdString() + ": " + t.text.toStdString());
            const auto drawn = csvui::CSVGridRows::layOutText(t.text, font, raw);
            if (font == view.cellFont()) {
                EXPECT_EQ(!drawn.shaped, t.plain);
            }
            if (drawn.shaped) continue;
            // Glyphs, positions and size as shaped text has them.
            QTextLayout layout(t.text, font);
            layout.beginLayout();
            layout.createLine();
            layout.endLayout();
            QList<quint32> glyphs;
            QList<QPointF> positions;
            for (const QGlyphRun& run : layout.glyphRuns()) {
                EXPECT_EQ(run.rawFont(), raw);
                glyphs += run.glyphIndexes();
                positions += run.positions();
            }
            EXPECT_EQ(drawn.glyphs, glyphs);
            EXPECT_EQ(drawn.positions, positions);
            QStaticText shaped(t.text);
            shaped.setTextFormat(Qt::PlainText);
            shaped.prepare(QTransform(), font);
            EXPECT_EQ(drawn.size, shaped.size());
        }
    }

    // The pixels of whole views: cells that fit, cells cut at their edge,
    // other scripts beside them, row numbers plain and lit, at fractional
    // offsets and another zoom.
    std::string table = "id,name,note,amount,code\n";
    const char* words[] = {"alpha",        "Zo\xc3\xab", "  lead",
                           "trail  ",      "a b  c",     "~!@#$%^&*()_+",
                           "12.50",        "-0.001",     "\xe6\x97\xa5\xe6\x9c\xac",
                           "\"tab\there\""};
    for (int i = 0; i < 60; ++i) {
        table += std::to_string(i * 7919);
        for (int c = 1; c < 5; ++c) table += std::string(",") + words[(i * c + c) % 10];
        if (i % 7 == 3) table += std::string(70, 'x');
        table += "\n";
    }
    struct Case {
        const char* name;
        double zoom;
        QPointF scroll;
        int64_t frozen;
    };
    for (const Case& c : {Case{"top", 1, {0, 0}, 0}, Case{"fractional scroll", 1, {37.3, 95.7}, 0},
                          Case{"zoomed, frozen column", 1.3, {61.6, 40.2}, 1}}) {
        SCOPED_TRACE(c.name);
        auto& grid = openGrid(table, true, QSize(560, 420));
        grid.setZoomScale(c.zoom);
        grid.setFrozenLeadingColumns(c.frozen);
        grid.rebuildColumnLayout();
        grid.scrollTo(c.scroll);
        grid.selection().selectRows({4, 5});
        const QImage fromGlyphs = grab(grid);
        grid.rows().setShapesAllText(true);
        const QImage shaped = grab(grid);
        EXPECT_EQ(fromGlyphs, shaped);
        grids.clear();
    }
}

// A cell whose text takes a taller fallback font (CJK, Hangul) sits on the
// cell font's baseline, as its neighbours do.
TEST_F(CSVGridTest, TextInAFallbackFontKeepsTheRowsBaseline) {
    auto& grid =
        openGrid("a,b\nHH,HH \xe6\x97\xa5\xe6\x9c\xac\xea\xb9\x80\n", true, QSize(400, 160));
    const QImage image = grab(grid);
    const auto row = grid.rows().displayRowForRecord(1);
    ASSERT_TRUE(row);
    // Rows of dark pixels over the cell's first letter, from the cell's top.
    auto ink = [&](int64_t column) {
        const auto rect = grid.rectForDisplayRows({*row, *row}, {column, column});
        if (!rect) return std::vector<int>();
        const QRectF cell = *rect;
        std::vector<int> rows;
        for (int y = static_cast<int>(cell.top()); y < static_cast<int>(cell.bottom()); ++y) {
            for (int x = static_cast<int>(cell.left()) + 8; x < static_cast<int>(cell.left()) + 14;
                 ++x) {
                if (qGray(image.pixel(x, y)) < 110) {
                    rows.push_back(y - static_cast<int>(cell.top()));
                    break;
                }
            }
        }
        return rows;
    };
    const auto plain = ink(0);
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(ink(1), plain);
}

TEST_F(CSVGridTest, ThePinnedHeaderAndFrozenColumnsStayInView) {
    std::string doc = "head,b,c,d,e,f,g,h\n";
    for (int i = 0; i < 100; ++i)
        doc += "row" + std::to_string(i) + "," + std::string(40, 'b') + ",c,d,e,f,g,h\n";
    auto& grid = openGrid(doc, true, QSize(500, 300));
    const auto colours = CSVGridView::GridColors::fromTheme(render::EditorTheme::current());
    grid.scrollTo({0, grid.rowHeight() * 0.5});
    QImage image = grab(grid);
    grid.scrollTo({0, grid.rowHeight() * 20});
    image = grab(grid);
    EXPECT_TRUE(
        containsColor(image, QRect(int(grid.gutterWidth()) + 2, 2, 40, 20), colours.headerText, 60))
        << "the header text drawn at the top";
    // Frozen columns: scrolled right, column 0 still shows at the left with a shadow.
    grid.setFrozenLeadingColumns(1);
    grid.scrollTo({300, grid.rowHeight() * 20});
    image = grab(grid);
    const int edge = int(grid.gutterWidth() + grid.columnXOffsets()[0]);
    EXPECT_TRUE(containsColor(image, QRect(int(grid.gutterWidth()) + 6, 40, 40, 200),
                              colours.cellText, 60));
    EXPECT_NE(image.pixelColor(edge + 1, 150), image.pixelColor(edge + 7, 150))
        << "a shadow right of the frozen strip";
}

TEST_F(CSVGridTest, TheFillPreviewBadgeFlipsNearTheEdges) {
    auto& grid = openGrid("a,b,c\n1,2,3\n4,5,6\n7,8,9\n", true, QSize(600, 300));
    // The fill handle of a cell dragged one row down.
    const auto dragFill = [&](GridCell cell) {
        grid.selection().setSelectedCell(cell);
        grid.mouse().pressGesture(grid.fillHandleRect()->center(), false, false);
        grid.mouse().dragGesture(
            grid.rectForDisplayRows({cell.row + 1, cell.row + 1}, {cell.col, cell.col})->center());
    };
    dragFill(GridCell{1, 0});
    ASSERT_EQ(grid.clipboard().fillPreview(), (CellRect{{1, 2}, {0, 0}}));
    ASSERT_TRUE(grid.clipboard().fillPreviewSummary());
    grab(grid);
    ASSERT_TRUE(grid.lastBadgeRect());
    const QRectF preview = *grid.rectForDisplayRows({1, 2}, {0, 0});
    EXPECT_DOUBLE_EQ(grid.lastBadgeRect()->left(), preview.right() + 8);
    EXPECT_DOUBLE_EQ(grid.lastBadgeRect()->top(), preview.bottom() + 6);
    grid.mouse().cancelDrag();
    EXPECT_FALSE(grid.clipboard().fillPreview()) << "a cancelled drag leaves no preview";
    dragFill(GridCell{2, 2});
    ASSERT_EQ(grid.clipboard().fillPreview(), (CellRect{{2, 3}, {2, 2}}));
    grid.resize(int(grid.gutterWidth() + grid.columnXOffsets()[2] + 20),
                int(grid.rowHeight() * 4.2));
    grab(grid);
    const QRectF edgePreview = *grid.rectForDisplayRows({2, 3}, {2, 2});
    EXPECT_LT(grid.lastBadgeRect()->left(), edgePreview.right()) << "flipped to the left";
    EXPECT_LT(grid.lastBadgeRect()->top(), edgePreview.bottom()) << "flipped above";
}

}  // namespace
}  // namespace tavrin::test
