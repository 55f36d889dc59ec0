#pragma once
// The CSV table of the editor window: a self-drawn grid over a document's
// record index. Rows are read on demand (one record's bytes at a time, at
// most 300 decoded records kept), so a multi-gigabyte file scrolls from its
// first to its last row without ever being read whole. The geometry is
// virtual and 64-bit: the grid's content size is a pair of doubles, its
// origin a double pair, and the scroll bars are scaled to fit Qt's int range.
// The grid never edits the document: every change leaves as a request to
// its host (CSVGridHost), which the window answers with its CSV commands.
//
// The view keeps the table's state, its layout and geometry, its Qt events,
// keys, inline editor and action validation; its other parts are
// collaborators it owns: clipboard() (copy, paste and fills), selection()
// (every change of the selection), mouse() (hit tests and gestures), rows()
// (the row cache and the text drawn) and contextMenu() (the right-click
// menu). CSVGridPainter draws each frame.

#include <QAbstractScrollArea>
#include <QColor>
#include <QFont>
#include <QMenu>
#include <QPointF>
#include <QPointer>
#include <QRawFont>
#include <QRectF>
#include <QStaticText>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <expected>

#include "csv/CSVRecordIndex.h"
#include "csv/fill/FillModel.h"
#include "csvui/CSVGridClipboard.h"
#include "csvui/CSVGridContextMenu.h"
#include "csvui/CSVGridHost.h"
#include "csvui/CSVGridMouse.h"
#include "csvui/CSVGridRows.h"
#include "csvui/CSVGridSelection.h"
#include "csvui/FillSeries.h"
#include "csvui/GridCell.h"
#include "platform/ObserverList.h"
#include "render/EditorTheme.h"

class QContextMenuEvent;
class QKeyEvent;
class QLineEdit;

class QMouseEvent;
class QPainter;

namespace tavrin::document {
class TavrinDocument;
}

namespace tavrin::csvui {

class CSVGridView : public QAbstractScrollArea {
    Q_OBJECT
public:
    // The palette of one drawing pass.
    struct GridColors {
        bool themed = true;
        QColor canvas, headerBackground, headerText, typeTag, gutterBackground, gutterText,
            columnSeparator, accent, cellText, hint, separator, orange;
        std::optional<QColor> stripe, gutterSeparator;
        static GridColors fromTheme(const render::EditorTheme& theme);
    };

    explicit CSVGridView(QWidget* parent = nullptr);
    ~CSVGridView() override;

    // ---- Collaborators ----
    CSVGridClipboard& clipboard() { return *clipboard_; }
    const CSVGridClipboard& clipboard() const { return *clipboard_; }
    CSVGridSelection& selection() { return *selection_; }
    const CSVGridSelection& selection() const { return *selection_; }
    CSVGridMouse& mouse() { return *mouse_; }
    const CSVGridMouse& mouse() const { return *mouse_; }
    CSVGridRows& rows() { return *rows_; }
    const CSVGridRows& rows() const { return *rows_; }
    CSVGridContextMenu& contextMenu() { return *contextMenu_; }

    // What the grid asks of its window (none: CSVGridHost::none()). The host
    // is kept until replaced: whoever sets it takes it back (sets null)
    // before it goes.
    void setHost(CSVGridHost* host);
    CSVGridHost& host() const { return *host_; }

    // ---- What the window sets ----
    // Whether the table takes edits (the inline editor, the add row and the
    // add-column slot, fills, pastes, drags). These three change only the
    // value: the caller repaints or lays the view out as it needs.
    bool isEditable() const { return isEditable_; }
    void setEditable(bool editable) { isEditable_ = editable; }
    // The column whose header shows the sort glyph, and whether ascending.
    const std::optional<std::pair<int64_t, bool>>& headerSortIndicator() const {
        return headerSortIndicator_;
    }
    void setHeaderSortIndicator(std::optional<std::pair<int64_t, bool>> indicator) {
        headerSortIndicator_ = indicator;
    }
    // The leading columns that stay at the left while the others scroll.
    int64_t frozenLeadingColumns() const { return frozenLeadingColumns_; }
    void setFrozenLeadingColumns(int64_t columns) { frozenLeadingColumns_ = columns; }

    // ---- What the view shows besides the rows ----
    bool showsColumnBand() const;
    bool showsAddColumnSlot() const;

    // ---- Fonts, zoom and column layout ----
    double zoomScale() const { return zoomScale_; }
    void setZoomScale(double z);
    const QFont& cellFont() const { return cellFont_; }
    const QFont& headerFont() const { return headerFont_; }
    // The row numbers' font: plain, or for a selected row (lit).
    const QFont& gutterFont(bool lit) const { return gutterFonts_[lit ? 1 : 0]; }
    double cellFontSize() const { return 12 * zoomScale_; }
    double headerFontSize() const { return 11 * zoomScale_; }
    double rowHeight() const { return rowHeight_; }
    double charWidth() const { return charWidth_; }
    double gutterWidth() const { return gutterWidth_; }
    const std::vector<double>& columnWidths() const { return columnWidths_; }
    const std::vector<double>& columnXOffsets() const { return columnXOffsets_; }
    int64_t columnCount() const { return static_cast<int64_t>(columnWidths_.size()); }
    // The left edge of a column past the gutter (0 for the first), and the
    // width of the add-column slot past the last one.
    double colX(int64_t column) const;
    double addColumnSlotWidth() const;
    bool columnLayoutBuilt() const { return columnLayoutBuilt_; }
    void markLayoutUnmeasured() { columnLayoutBuilt_ = false; }
    int64_t blankColumnFallback() const { return blankColumnFallback_; }
    void setBlankColumnFallback(int64_t columns);
    void rebuildColumnLayout();
    // The record index published more rows while it builds: the scroll range
    // grows and only the rows that arrived where the view shows them are
    // painted. The whole layout is rebuilt (and the view repainted) only when
    // what it was measured from changed: the column count, the row number
    // width, the first rows, the end of the scan.
    void recordsPublished();
    // Measures the columns from the table's first rows (those the first
    // frame shows among them). `keepingLaidOut`: measured again because the
    // scan settled the column count: the columns laid out keep their widths,
    // so nothing the view shows moves; only added columns are measured.
    void measureColumns(bool keepingLaidOut = false);
    void setColumnWidth(int64_t column, double width);
    void autosizeColumn(int64_t column);
    const std::map<int64_t, double>& userColumnWidths() const { return userColumnWidths_; }
    const std::set<int64_t>& hiddenColumns() const { return hiddenColumns_; }
    void setHiddenColumns(std::set<int64_t> columns);
    void hideColumns(const std::vector<int64_t>& columns);

    // ---- Lifecycle ----
    void invalidateRows();
    void replaceRecordIndex(std::shared_ptr<csv::CSVRecordIndex> index);

    // ---- Virtual geometry ----
    double contentWidth() const { return contentWidth_; }
    double contentHeight() const { return contentHeight_; }
    // The visible rectangle in content coordinates.
    QRectF visibleRect() const;
    // Scrolls to a clamped point of the content.
    void scrollTo(QPointF point);
    // Scrolls the least that brings a content rectangle into view.
    void scrollRectToVisible(const QRectF& rect);
    double topInset() const { return showsColumnBand() ? rowHeight_ : 0; }
    // Rows r0…r1 × columns c0…c1 in content coordinates.
    std::optional<QRectF> rectForDisplayRows(ClosedRange rows, ClosedRange cols) const;
    // One cell of a display row (the add-column slot past the last column).
    QRectF cellRectFor(int64_t displayRow, int64_t column) const;
    // Repaints the view (only the rows a move of the selected cell changes,
    // while the keyboard moves it).
    void redraw();
    std::optional<QRectF> fillHandleRect() const;

    // ---- Inline editor and inspector ----
    void beginEditing(GridCell cell, std::optional<double> clickX = std::nullopt,
                      std::optional<QString> initialText = std::nullopt);
    std::optional<GridCell> endEditing(bool commit);
    std::optional<std::string> cellTextForEditing(int64_t record, int64_t column);
    const std::optional<GridCell>& editingCell() const { return editingCell_; }
    QLineEdit* cellEditor() const { return cellEditor_; }
    QWidget* inspector() const { return inspector_; }
    // Where the last pass drew the fill preview's badge (viewport coordinates).
    const std::optional<QRectF>& lastBadgeRect() const { return lastBadgeRect_; }

    // ---- Validation and column state ----
    // Whether an action the grid answers ("copy:", "contextFillDown:", …) is enabled.
    bool validateAction(const std::string& action);
    void applyColumnState(const std::vector<int64_t>& newToOld);

    // ---- Keyboard ----
    // Rows Page Up and Page Down move: the rows the view shows whole under
    // its header (at least 1).
    int64_t pageRowCount() const;
    void deleteOrClear();

    // ---- Accessibility ----
    QString accessibilityLabel() const;
    QString accessibilityValue() const;

    // The tooltip at a content point: a header name drawn cut, or what the
    // grid says of a cell its record's read limit cuts.
    std::optional<QString> toolTipAt(QPointF contentPoint);

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Columns are measured from this many rows at the head of the table,
    // before the first frame that shows rows; they keep those widths while
    // the scan goes on (nothing moves sideways under the user's eyes).
    static constexpr int64_t kMeasuredRows = 200;
    // Used by the view and its collaborators only.
    // Whole numbers growing down the measured rows (CSVGridView.cpp).
    class GrowingNumbers;
    // Raises `counts` (one per column) to the characters of each field of
    // the row's record, read from its bytes without decoding the row, and,
    // with `numbers`, tells it the record's values.
    void countFieldCharacters(int64_t row, std::vector<csv::CSVField>& fields,
                              std::vector<int64_t>& counts, GrowingNumbers* numbers);
    void applyColumnOverrides();
    void recomputeColumnOffsets();
    void showCellInspector(int64_t record, int64_t column);
    // A viewport point in content coordinates (hit tests: mouse()).
    QPointF contentPoint(QPointF viewportPoint) const;
    bool mayEdit() const;
    // Undo and redo keys, routed through the grid's window (its host).
    void undo();
    void redo();
    // The last display row of the table's records (the add row and the
    // starter row left out; 0 when there is none). While the index is being
    // built: the last row read whole.
    int64_t lastRecordDisplayRow() const;
    // Registers the grid's accessible interface (once per process).
    static void installAccessibility();
    void updateScrollBars();
    void syncOriginFromBars();
    // Repaints the view after its origin moved: the pixels already drawn are
    // moved when the move can be copied, else everything is repainted.
    void repaintAfterScroll();
    bool copyScrolledPixels(double dx, double dy);
    // The display rows that change when the selected cell alone moves to
    // `record` (its old and new row), or none when more than they change.
    std::optional<ClosedRange> selectedCellMoveRows(int64_t record) const;
    // The one inline editor, made at the first edit and reused after.
    QLineEdit* inlineEditor();
    int64_t keyboardColumnCount() const;
    // Selects a cell and scrolls it (with a margin) into view.
    void selectAndReveal(int64_t record, int64_t column);
    bool fillDownTest();
    // Return, Escape, Tab and Backtab of the inline editor; true when taken.
    bool editorKey(QKeyEvent* event);
    // The moving keys (arrows, Home, End, the page keys, with Ctrl and
    // Shift); true when the key was one of them.
    bool navigationKey(QKeyEvent* event, const GridCell& current, int64_t currentDisplay);
    // Selects the record of a display row in a column, or with `extend`
    // selects the cell range from the selected cell to there; either way the
    // target is scrolled into view.
    void moveByKey(int64_t displayRow, int64_t column, bool extend);
    // Where keys that extend the selection move from: the moving corner of
    // the cell range (display row, column), the selected cell without one.
    GridCell extensionHead(const GridCell& current, int64_t currentDisplay) const;
    // One step of following the table's end (after the index grew).
    void followTableEnd();
    // The row number gutter's width for a table of `rows` records.
    double gutterWidthFor(int64_t rows) const;
    // The gutter's width for the widest row number the table can have: its
    // records, or while the scan runs their count estimated from the part
    // scanned. Reserved for the index it was made for, it never narrows
    // (the columns do not move when the count settles).
    double reservedGutterWidth();
    // Rows the table is expected to hold once scanned (its records when the
    // scan is done), with a tenth more for an estimate.
    int64_t expectedRowCount() const;
    // The canvas height for this many display rows (and the column band).
    double contentHeightFor(int64_t displayRows) const;

    std::unique_ptr<CSVGridClipboard> clipboard_;
    std::unique_ptr<CSVGridSelection> selection_;
    std::unique_ptr<CSVGridMouse> mouse_;
    std::unique_ptr<CSVGridRows> rows_;
    std::unique_ptr<CSVGridContextMenu> contextMenu_;
    CSVGridHost* host_ = &CSVGridHost::none();
    bool isEditable_ = true;
    std::optional<std::pair<int64_t, bool>> headerSortIndicator_;  // column, ascending
    int64_t frozenLeadingColumns_ = 0;
    int64_t blankColumnFallback_ = 1;
    double zoomScale_ = 1.0;
    QFont cellFont_;
    QFont headerFont_;
    double rowHeight_ = 30;
    double charWidth_ = 7;
    std::vector<double> columnWidths_;
    std::vector<double> columnXOffsets_;
    bool columnLayoutBuilt_ = false;
    int64_t measuredExpectedColumns_ = -1;
    // The display rows the content height was last laid out for.
    int64_t laidOutDisplayRows_ = 0;
    double gutterWidth_ = 60;
    // The rows the gutter is reserved for, and the index they were counted in.
    int64_t gutterReservedRows_ = 0;
    const csv::CSVRecordIndex* gutterReservedFor_ = nullptr;
    QFont gutterFonts_[2];  // row numbers: plain, highlighted
    std::map<int64_t, double> userColumnWidths_;
    std::set<int64_t> hiddenColumns_;

    std::optional<GridCell> editingCell_;
    QLineEdit* cellEditor_ = nullptr;
    QString editorOpeningText_;
    bool editorOpenedChanged_ = false;
    // Cleared by Qt when the popup goes (closed, replaced, or deleted with
    // the view): no connection back into a view that may be dying.
    QPointer<QWidget> inspector_;
    std::optional<QRectF> lastBadgeRect_;

    double contentWidth_ = 400;
    double contentHeight_ = 100;
    double originX_ = 0;
    double originY_ = 0;
    bool settingBars_ = false;
    // While set, redraw() repaints only these display rows (the selected cell
    // moved by itself: only its old and new rows change on screen).
    std::optional<ClosedRange> redrawOnlyRows_;
    // The origin the view's pixels were drawn at, and whether a repaint of
    // some part is still to come (then moving pixels could move stale ones).
    double pixelOriginX_ = 0;
    double pixelOriginY_ = 0;
    bool repaintPending_ = true;
    QLineEdit* inlineEditor_ = nullptr;
    // The moving corner of the cell range the keys made (display row,
    // column) and that range, to tell it from a range made otherwise.
    std::optional<GridCell> keyboardHead_;
    std::optional<CellRect> keyboardRange_;
};

}  // namespace tavrin::csvui
