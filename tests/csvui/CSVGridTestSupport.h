/*
 * Supplies printers for test failure messages, host and presenter doubles whose behaviour is set
 * through callbacks, and a fixture that ties them to a live grid. openGrid writes the bytes to a
 * file, opens it, attaches a record index and returns the grid once it has been shown and its
 * pending work run. A test then calls host or presenter to attach a double, sets the callbacks it
 * cares about and drives the grid. The fixture owns what it hands out, so those references are
 * valid only while its containers hold the objects.
 */
#pragma once
// Fixture of the grid tests: a CSV file in a temporary folder opened as a
// real document, its record index built by the real scan (or left empty, as
// while a scan has published nothing), and a grid showing it in a window.

#include <QScrollBar>
#include <QTest>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "UiTestSupport.h"
#include "csvui/CSVGridHost.h"
#include "csvui/CSVGridPresenter.h"
#include "csvui/CSVGridView.h"
#include "document/TavrinDocument.h"
#include "render/EditorTheme.h"

namespace tavrin::csvui {
// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads must stay in the
// namespace of the types they print. The value is written unescaped: an edit of row 2, column 1 to
// an empty text prints (2,1,"").
inline void PrintTo(const CellEdit& e, std::ostream* os) {
    *os << "(" << e.row << "," << e.col << ",\"" << e.value << "\")";
}
// Both ends are inclusive: rows 1-2 means two rows.
inline void PrintTo(const CellRect& r, std::ostream* os) {
    *os << "rows " << r.rows.lo << "-" << r.rows.hi << " cols " << r.cols.lo << "-" << r.cols.hi;
}
inline void PrintTo(const GridCell& c, std::ostream* os) {
    *os << "(" << c.row << "," << c.col << ")";
}
}  // namespace tavrin::csvui

namespace tavrin::test {

// A grid host whose requests a test sets one by one: a request left unset
// does nothing, and the add row, the add-column slot and the row commands
// show only while theirs is set.
struct TestGridHost final : csvui::CSVGridHost {
    // Receives an empty text when Delete clears a single cell, and is not called when the inline
    // editor closes with its text unchanged.
    std::function<void(int64_t record, int64_t column, const std::string& text)> onCellEdit;
    // The string names the action, for example "Clear Cells" when Delete empties a range.
    std::function<void(const std::vector<csvui::CellEdit>&, const std::string&)> onSetCells;
    std::function<void(const std::vector<csvui::CellEdit>&,
                       const std::vector<std::vector<std::string>>&, int64_t)>
        onPasteBlock;
    std::function<void()> onAddRow;
    std::function<void()> onAddColumn;
    // Receives records without the add row: with records 1 and 2 and the add row 3 selected,
    // Delete passes two rows.
    std::function<void(const std::vector<int64_t>&)> onDeleteRows;
    std::function<void(csvui::ClosedRange)> onDeleteColumns;
    std::function<void(csvui::ClosedRange, int64_t)> onMoveColumns;
    std::function<void(const std::vector<int64_t>&, int64_t)> onMoveRows;
    std::function<void(const std::string&)> onRowCommand;
    std::function<void(int64_t)> onHeaderClick;
    std::function<void(int64_t, const std::string&, csvui::CSVQuickFilterKind)> onQuickFilter;
    std::function<void(int64_t)> onOpenValueBrowser;
    // Called in place of inline editing for cells with line breaks and for large ones: a cell of
    // 102,399 bytes is still edited inline, one of 102,400 comes here.
    std::function<void(int64_t, int64_t)> onOpenCellEditor;
    std::function<void(bool)> onUndoRedo;
    std::function<void(const std::string&)> onNotice;

    void commitCell(int64_t r, int64_t c, const std::string& t) override {
        if (onCellEdit) onCellEdit(r, c, t);
    }
    void setCells(const std::vector<csvui::CellEdit>& e, const std::string& n) override {
        if (onSetCells) onSetCells(e, n);
    }
    void pasteBlock(const std::vector<csvui::CellEdit>& e,
                    const std::vector<std::vector<std::string>>& rows, int64_t dropped) override {
        if (onPasteBlock) onPasteBlock(e, rows, dropped);
    }
    // The cast is needed because std::function converts to bool only explicitly. The answer is
    // computed at each call, so setting or clearing the callback later changes it.
    bool addsRows() const override { return static_cast<bool>(onAddRow); }
    void addRow() override {
        if (onAddRow) onAddRow();
    }
    bool addsColumns() const override { return static_cast<bool>(onAddColumn); }
    void addColumn() override {
        if (onAddColumn) onAddColumn();
    }
    void deleteRows(const std::vector<int64_t>& r) override {
        if (onDeleteRows) onDeleteRows(r);
    }
    void deleteColumns(csvui::ClosedRange c) override {
        if (onDeleteColumns) onDeleteColumns(c);
    }
    void moveColumns(csvui::ClosedRange c, int64_t t) override {
        if (onMoveColumns) onMoveColumns(c, t);
    }
    void moveRows(const std::vector<int64_t>& r, int64_t t) override {
        if (onMoveRows) onMoveRows(r, t);
    }
    bool runsRowCommands() const override { return static_cast<bool>(onRowCommand); }
    void rowCommand(const std::string& a) override {
        if (onRowCommand) onRowCommand(a);
    }
    void sortByHeader(int64_t c) override {
        if (onHeaderClick) onHeaderClick(c);
    }
    void quickFilter(int64_t c, const std::string& v, csvui::CSVQuickFilterKind k) override {
        if (onQuickFilter) onQuickFilter(c, v, k);
    }
    void openValueBrowser(int64_t c) override {
        if (onOpenValueBrowser) onOpenValueBrowser(c);
    }
    void openCellEditor(int64_t r, int64_t c) override {
        if (onOpenCellEditor) onOpenCellEditor(r, c);
    }
    void undoRedo(bool redo) override {
        if (onUndoRedo) onUndoRedo(redo);
    }
    void notice(const std::string& m) override {
        if (onNotice) onNotice(m);
    }
};

// A presenter whose answers a test sets one by one; one left unset is Qt's.
struct TestGridPresenter final : csvui::CSVGridPresenter {
    std::function<void(const std::string&)> clipboardWriter;
    std::function<std::optional<std::string>()> clipboardReader;
    std::function<int(const std::string& message, const std::string& info,
                      const std::vector<std::string>& buttons)>
        alertPresenter;
    std::function<std::optional<csvui::FillSeriesConfig>(const csvui::FillSeriesContext&)>
        fillSeriesPresenter;

    void writeClipboard(const std::string& text) override {
        // The qualified call goes straight to the base class; an unqualified one would dispatch
        // back to this override and recurse without end.
        clipboardWriter ? clipboardWriter(text) : CSVGridPresenter::writeClipboard(text);
    }
    std::optional<std::string> readClipboard() override {
        return clipboardReader ? clipboardReader() : CSVGridPresenter::readClipboard();
    }
    int runAlert(QWidget* over, const std::string& message, const std::string& info,
                 const std::vector<std::string>& buttons) override {
        // The callback is not given the parent widget; its result is returned as the chosen button
        // without any check against the list.
        return alertPresenter ? alertPresenter(message, info, buttons)
                              : CSVGridPresenter::runAlert(over, message, info, buttons);
    }
    std::optional<csvui::FillSeriesConfig> runFillSeries(
        QWidget* over, const csvui::FillSeriesContext& context) override {
        return fillSeriesPresenter ? fillSeriesPresenter(context)
                                   : CSVGridPresenter::runFillSeries(over, context);
    }
};

class CSVGridTest : public PaneTest {
protected:
    // The order matters: hosts are given to grids as raw pointers, so the grids must be destroyed
    // before them. The base teardown runs last, when no grid or host is left.
    void TearDown() override {
        grids.clear();
        hosts.clear();
        documents.clear();
        PaneTest::TearDown();
    }

    // The grid's test host and presenter, given to it when first asked for.
    TestGridHost& host(csvui::CSVGridView& grid) {
        // operator[] inserts an empty pointer for a grid not seen before, and because this is a
        // reference, the assignment below fills the map's own slot.
        auto& made = hosts[&grid];
        if (!made) {
            made = std::make_unique<TestGridHost>();
            grid.setHost(made.get());
        }
        return *made;
    }
    TestGridPresenter& presenter(csvui::CSVGridView& grid) {
        // Works as host does, but the clipboard receives a shared pointer, so it can hold the
        // presenter together with this map.
        auto& made = presenters[&grid];
        if (!made) {
            made = std::make_shared<TestGridPresenter>();
            grid.clipboard().setPresenter(made);
        }
        return *made;
    }

    // The name selects the file inside the test's folder, so a test that needs a second file
    // beside the first passes another name.
    std::shared_ptr<document::TavrinDocument> openDocument(std::string_view bytes,
                                                           const std::string& name = "t.csv") {
        const fs::path path = dir / name;
        writeFile(path, bytes);
        auto opened = document::TavrinDocument::open(
            path, document::LargeFileOpenMode::wholeFileVirtual(), storage::DetectedEncoding::utf8);
        if (!opened) {
            ADD_FAILURE() << opened.error().description();
            // A fatal assertion needs a function returning void, and there is no document to
            // return, so the whole test process ends here.
            std::abort();
        }
        // Keeps the document alive for the test: the grid's rows hand it out as a weak reference
        // that has to be locked.
        documents.push_back(*opened);
        return *opened;
    }

    // Scans on the calling thread, so the index is complete on return. A failed scan is recorded
    // as a test failure, but the index is still returned.
    static std::shared_ptr<csv::CSVRecordIndex> scanIndex(const document::TavrinDocument& doc) {
        auto index = std::make_shared<csv::CSVRecordIndex>(csv::CSVDelimiter::comma());
        const auto snapshot = doc.snapshot();
        index->setTotalBytes(static_cast<int64_t>(snapshot.totalLength()));
        EXPECT_TRUE(index->scan(snapshot, {}));
        return index;
    }

    // With build false the grid gets an index that was never scanned, which has no rows and no
    // settled columns.
    csvui::CSVGridView& openGrid(std::string_view bytes, bool build = true,
                                 QSize size = QSize(800, 400)) {
        auto doc = openDocument(bytes);
        auto grid = std::make_unique<csvui::CSVGridView>();
        grid->rows().setDocument(doc);
        grid->rows().setRecordIndex(
            build ? scanIndex(*doc)
                  : std::make_shared<csv::CSVRecordIndex>(csv::CSVDelimiter::comma()));
        grid->resize(size);
        grid->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(grid.get()));
        grid->invalidateRows();
        // Moving the pointer leaves the grid at the same address, so references from earlier
        // openGrid calls survive the vector's growth, until the test clears grids.
        grids.push_back(std::move(grid));
        loop().runPending();
        return *grids.back();
    }

    // Renders the viewport alone, so image coordinates start at the view's top left corner,
    // without frame or scroll bars.
    static QImage grab(csvui::CSVGridView& grid) { return grid.viewport()->grab().toImage(); }

    // Takes the colour by value, so the caller's stays as it was; alpha runs from 0 to 1.
    static QColor withAlpha(QColor c, double a) {
        c.setAlphaF(static_cast<float>(a));
        return c;
    }
    static QColor hintColour() {
        return csvui::CSVGridView::GridColors::fromTheme(render::EditorTheme::current()).hint;
    }

    std::vector<std::shared_ptr<document::TavrinDocument>> documents;
    std::vector<std::unique_ptr<csvui::CSVGridView>> grids;
    std::map<const csvui::CSVGridView*, std::unique_ptr<TestGridHost>> hosts;
    // Not cleared in TearDown: ownership is shared, so these go with the fixture, after the grids.
    std::map<const csvui::CSVGridView*, std::shared_ptr<TestGridPresenter>> presenters;
};

}  // namespace tavrin::test
