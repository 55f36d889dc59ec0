// The grid view: display rows and records, fonts and zoom, column measuring
// and layout, hidden columns and user widths, the virtual scroll geometry and
// the view's life cycle; the Qt events, which the mouse goes on to its
// collaborator; the inline cell editor, the read-only cell inspector and the
// texts the grid gives assistive technology; the keyboard. The clipboard and
// fills, the selection, the mouse, the row cache and the drawing are
// collaborators of their own (CSVGridClipboard, CSVGridSelection,
// CSVGridMouse, CSVGridRows, CSVGridPainter); the context menu is in
// CSVGridViewMenu.cpp.

#include "csvui/CSVGridView.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTextLayout>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <string>

#include "csvui/CSVGridPainter.h"
#include "document/TavrinDocument.h"
#include "render/ui/FixedPitchFont.h"
#include "render/ui/FontFiles.h"
#include "render/ui/QtConversions.h"

namespace tavrin::csvui {

namespace {

// Scroll bars hold ints: content taller (or wider) than this is scaled.
constexpr double kBarRange = 1'000'000'000.0;
// How far the shadow of the frozen columns reaches over the columns that
// scroll under them (the painter draws it that wide).
constexpr double kFrozenShadowWidth = 5;

QFont makeCellFont(double size) {
    QFont font = render::fixedPitchFont();
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
    font.setWeight(QFont::Normal);
    return font;
}

QFont makeHeaderFont(double size) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
    font.setWeight(QFont::DemiBold);
    return font;
}

QFont makeGutterFont(double zoom, bool lit) {
    QFont font = render::fixedPitchFont();
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(10.5 * zoom))));
    font.setWeight(lit ? QFont::DemiBold : QFont::Normal);
    return font;
}

double clampWidth(double w, double lo, double hi) {
    return std::clamp(w, lo, hi);
}

// A scroll bar that repaints only when what it draws changes. Qt repaints a
// bar whole for every change of its range or steps; the grid's range grows
// with every report of a table still being scanned, mostly without moving
// or resizing the handle.
class SteadyScrollBar final : public QScrollBar {
public:
    explicit SteadyScrollBar(Qt::Orientation orientation) : QScrollBar(orientation) {}

protected:
    void sliderChange(SliderChange change) override {
        if (drawn_ && *drawn_ == look()) return;
        QScrollBar::sliderChange(change);
    }
    void paintEvent(QPaintEvent* event) override {
        drawn_ = look();
        QScrollBar::paintEvent(event);
    }

private:
    // What the bar's pixels depend on besides its size and style: where the
    // handle is and whether each end is reached (the arrows' states).
    struct Look {
        QRect handle;
        bool atMinimum = false;
        bool atMaximum = false;
        bool empty = false;
        bool operator==(const Look&) const = default;
    };
    Look look() const {
        QStyleOptionSlider option;
        initStyleOption(&option);
        return {style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider,
                                        this),
                value() <= minimum(), value() >= maximum(), minimum() == maximum()};
    }
    std::optional<Look> drawn_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Construction

CSVGridView::CSVGridView(QWidget* parent)
    : QAbstractScrollArea(parent),
      clipboard_(std::make_unique<CSVGridClipboard>(*this)),
      selection_(std::make_unique<CSVGridSelection>(*this)),
      mouse_(std::make_unique<CSVGridMouse>(*this)),
      rows_(std::make_unique<CSVGridRows>(*this)),
      contextMenu_(std::make_unique<CSVGridContextMenu>(*this)) {
    setVerticalScrollBar(new SteadyScrollBar(Qt::Vertical));
    setHorizontalScrollBar(new SteadyScrollBar(Qt::Horizontal));
    setFocusPolicy(Qt::StrongFocus);
    setFrameShape(QFrame::NoFrame);
    // Opaque, so that what the grid covers (the window's text pane) is left
    // out of every repaint instead of being drawn underneath it.
    setAutoFillBackground(true);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    viewport()->setMouseTracking(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    installAccessibility();
    cellFont_ = makeCellFont(12);
    headerFont_ = makeHeaderFont(11);
    gutterFonts_[0] = makeGutterFont(1.0, false);
    gutterFonts_[1] = makeGutterFont(1.0, true);
    // The bold row number comes with the first selected row, after the
    // first frame: its face's file is read ahead, so that the key that
    // selects does not wait for the disk.
    render::readFontFilesAhead({cellFont_, headerFont_, gutterFonts_[0], gutterFonts_[1]});
    charWidth_ = QFontMetricsF(cellFont_).horizontalAdvance(QLatin1Char('0'));
    updateScrollBars();
    // The user scrolling (wheel, bar) stops the selection following the end.
    connect(verticalScrollBar(), &QAbstractSlider::actionTriggered, this,
            [this](int) { selection_->stopFollowingTableEnd(); });
}

CSVGridView::~CSVGridView() {
    if (inlineEditor_) inlineEditor_->removeEventFilter(this);
}

void CSVGridView::setHost(CSVGridHost* host) {
    host_ = host ? host : &CSVGridHost::none();
}

// ---------------------------------------------------------------------------
// What the view shows besides the rows

bool CSVGridView::showsColumnBand() const {
    if (!rows_->recordIndex()) return false;
    const int64_t rows = rows_->rowCount();
    if (rows_->recordIndex()->isComplete() && rows == 0) return true;
    return !rows_->hasHeaderRow() && rows > 0;
}

bool CSVGridView::showsAddColumnSlot() const {
    if (!isEditable_ || rows_->visibleRows() || !host_->addsColumns() || !rows_->indexComplete())
        return false;
    const int64_t expected = rows_->recordIndex()->expectedColumns();
    const int64_t laidOut = columnCount();
    if (expected >= 1 && laidOut >= expected) return true;
    if (expected < 1 && laidOut >= 1) return true;
    return rows_->rowCount() == 0;
}

// ---------------------------------------------------------------------------
// Fonts, zoom and columns

void CSVGridView::setZoomScale(double z) {
    if (z == zoomScale_) return;
    zoomScale_ = z;
    cellFont_ = makeCellFont(12 * z);
    headerFont_ = makeHeaderFont(11 * z);
    gutterFonts_[0] = makeGutterFont(z, false);
    gutterFonts_[1] = makeGutterFont(z, true);
    rowHeight_ = std::round(30 * z);
    charWidth_ = QFontMetricsF(cellFont_).horizontalAdvance(QLatin1Char('0'));
    rows_->clear();
    columnLayoutBuilt_ = false;
    endEditing(true);
    rebuildColumnLayout();
}

double CSVGridView::addColumnSlotWidth() const {
    return clampWidth(charWidth_ * 10 + 16, 50, 420);
}

double CSVGridView::colX(int64_t column) const {
    if (column <= 0 || columnXOffsets_.empty()) return 0;
    const auto i = static_cast<size_t>(std::min<int64_t>(column, columnCount()) - 1);
    return columnXOffsets_[i];
}

// The columns whose values, down the rows measured, are whole numbers that
// grow from each row to the next (ids, running counts): at the end of the
// table they have grown with its rows, at the pace they grow in the head.
class CSVGridView::GrowingNumbers {
public:
    explicit GrowingNumbers(size_t columns) : runs_(columns) {}

    void see(size_t column, int64_t row, std::string_view text) {
        Run& run = runs_[column];
        if (!run.growing) return;
        const auto value = wholeNumber(text);
        if (!value || (run.seen && *value <= run.lastValue)) {
            run.growing = false;
            return;
        }
        if (!run.seen) {
            run.seen = true;
            run.firstRow = row;
            run.firstValue = *value;
        }
        run.lastRow = row;
        run.lastValue = *value;
    }

    // The digits a growing column's value has at `row`; 0 for another column.
    int64_t digitsAt(size_t column, int64_t row) const {
        const Run& run = runs_[column];
        if (!run.growing || !run.seen || run.lastRow <= run.firstRow || row <= run.lastRow)
            return 0;
        const double pace = static_cast<double>(run.lastValue - run.firstValue) /
                            static_cast<double>(run.lastRow - run.firstRow);
        const double value =
            static_cast<double>(run.lastValue) + pace * static_cast<double>(row - run.lastRow);
        int64_t digits = 1;
        for (double v = value; v >= 10 && digits < CSVGridRows::kMeasuredCharacters; v /= 10)
            ++digits;
        return digits;
    }

private:
    // 1 to 18 ASCII digits.
    static std::optional<int64_t> wholeNumber(std::string_view text) {
        if (text.empty() || text.size() > 18) return std::nullopt;
        int64_t value = 0;
        for (const char ch : text) {
            if (ch < '0' || ch > '9') return std::nullopt;
            value = value * 10 + (ch - '0');
        }
        return value;
    }
    struct Run {
        bool growing = true;
        bool seen = false;
        int64_t firstRow = 0, lastRow = 0;
        int64_t firstValue = 0, lastValue = 0;
    };
    std::vector<Run> runs_;
};

void CSVGridView::measureColumns(bool keepingLaidOut) {
    const std::vector<double> before = keepingLaidOut ? columnWidths_ : std::vector<double>();
    if (!rows_->recordIndex()) return;
    const int64_t rows = rows_->rowCount();
    const int64_t base = rows == 0 ? std::max<int64_t>(blankColumnFallback_, 1) : 1;
    const int64_t expected = rows_->recordIndex()->expectedColumns();
    const int64_t sample = std::min<int64_t>(rows, kMeasuredRows);
    // Until the index has seen enough rows to settle its column count (the
    // head of a file still being scanned), the widest sampled row counts.
    int64_t sampledWidth = 0;
    if (expected < 1)
        for (int64_t r = 0; r < sample; ++r)
            if (const auto row = rows_->cells(r))
                sampledWidth = std::max<int64_t>(sampledWidth, row->size());
    const int64_t columns =
        std::min<int64_t>(std::max({base, expected, sampledWidth}), CSVGridRows::kMaxDisplayFields);
    std::vector<int64_t> counts(static_cast<size_t>(columns), rows == 0 ? 10 : 1);
    // Rows already decoded are measured from their cells; the others from
    // their bytes, neither decoded nor kept (most of them are never drawn).
    std::vector<csv::CSVField> fields;
    GrowingNumbers growing(static_cast<size_t>(columns));
    const int64_t firstData = rows_->headerRecordPresent() ? 1 : 0;
    for (int64_t r = 0; r < sample; ++r) {
        GrowingNumbers* numbers = r >= firstData ? &growing : nullptr;
        if (const QStringList* cached = rows_->cachedCells(r)) {
            const QStringList& row = *cached;
            const int64_t n = std::min<int64_t>(columns, row.size());
            for (int64_t c = 0; c < n; ++c) {
                auto& count = counts[static_cast<size_t>(c)];
                count = std::max(
                    count, CSVGridRows::characterCount(row[c], CSVGridRows::kMeasuredCharacters));
                if (numbers) numbers->see(static_cast<size_t>(c), r, row[c].toStdString());
            }
            continue;
        }
        countFieldCharacters(r, fields, counts, numbers);
    }
    // Nothing widens a column after this measure (it would move the columns
    // in view), so the values further down that the head does not show are
    // allowed for now: the last rows of a table indexed whole are measured;
    // while the scan goes on, a whole number that grows down the rows (an
    // id, a running count) gets the digits it will have at the end the scan
    // expects.
    if (!keepingLaidOut && rows > 0) {
        if (rows_->recordIndex()->isComplete()) {
            for (int64_t r = std::max(sample, rows - kMeasuredRows); r < rows; ++r)
                countFieldCharacters(r, fields, counts, nullptr);
        } else {
            const int64_t lastRow = expectedRowCount() - 1;
            for (size_t c = 0; c < counts.size(); ++c)
                counts[c] = std::max(counts[c], std::min(growing.digitsAt(c, lastRow),
                                                         CSVGridRows::kMeasuredCharacters));
        }
    }
    columnWidths_.assign(static_cast<size_t>(columns), 0);
    for (size_t c = 0; c < counts.size(); ++c)
        columnWidths_[c] = clampWidth(charWidth_ * static_cast<double>(counts[c]) + 16, 50, 420);
    // Header names are drawn in the header font beside the sort glyph: the
    // column is as wide as the name needs there, under the same caps.
    if (rows_->headerRecordPresent()) {
        if (const auto header = rows_->cells(0)) {
            const QFontMetricsF metrics(headerFont_);
            for (int64_t c = 0; c < columns && c < header->size(); ++c) {
                const QString name = (*header)[c].left(CSVGridRows::kMeasuredCharacters);
                if (name.isEmpty()) continue;
                auto& width = columnWidths_[static_cast<size_t>(c)];
                width = std::max(width, clampWidth(metrics.horizontalAdvance(name) +
                                                       CSVGridRows::kHeaderTextInsets,
                                                   50, 420));
            }
        }
    }
    // Measured again because the scan settled the column count: the columns
    // already laid out keep their widths (they show; none of them moves),
    // only the columns the count adds are measured.
    const size_t kept = std::min(before.size(), columnWidths_.size());
    std::copy_n(before.begin(), kept, columnWidths_.begin());
    applyColumnOverrides();
    measuredExpectedColumns_ = expected;
    columnLayoutBuilt_ = rows > 0 || (rows_->recordIndex()->isComplete() && rows == 0);
}

void CSVGridView::countFieldCharacters(int64_t row, std::vector<csv::CSVField>& fields,
                                       std::vector<int64_t>& counts, GrowingNumbers* numbers) {
    const auto bytes = rows_->recordBytes(row);
    if (!bytes) return;
    csv::CSVField::splitInto(*bytes, rows_->recordIndex()->delimiter().byte, fields, counts.size());
    const csv::ByteSpan record(*bytes);
    const size_t n = std::min(counts.size(), fields.size());
    for (size_t c = 0; c < n; ++c) {
        const auto& field = fields[c];
        csv::ByteSpan value = field.bytes(record);
        counts[c] = std::max(counts[c], CSVGridRows::fieldCharacterCount(
                                            value, field.quoted, CSVGridRows::kMeasuredCharacters));
        if (!numbers) continue;
        if (field.quoted && value.size() >= 2) value = value.subspan(1, value.size() - 2);
        numbers->see(c, row,
                     std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
    }
}

void CSVGridView::applyColumnOverrides() {
    const int64_t n = columnCount();
    for (const auto& [c, w] : userColumnWidths_)
        if (c >= 0 && c < n) columnWidths_[static_cast<size_t>(c)] = w;
    for (const int64_t c : hiddenColumns_)
        if (c >= 0 && c < n) columnWidths_[static_cast<size_t>(c)] = 0;
    recomputeColumnOffsets();
}

void CSVGridView::recomputeColumnOffsets() {
    columnXOffsets_.resize(columnWidths_.size());
    double sum = 0;
    for (size_t i = 0; i < columnWidths_.size(); ++i) {
        sum += columnWidths_[i];
        columnXOffsets_[i] = sum;
    }
}

void CSVGridView::rebuildColumnLayout() {
    if (!rows_->recordIndex()) {
        contentWidth_ = 400;
        contentHeight_ = 100;
        updateScrollBars();
        redraw();
        return;
    }
    const int64_t rows = rows_->rowCount();
    // A layout measured before the scan settled the column count is measured again.
    bool remeasure = false;
    if (columnLayoutBuilt_ && rows_->recordIndex()->expectedColumns() != measuredExpectedColumns_) {
        columnLayoutBuilt_ = false;
        remeasure = true;
    }
    if (!columnLayoutBuilt_ && (rows > 0 || rows_->recordIndex()->isComplete()))
        measureColumns(remeasure);
    gutterWidth_ = reservedGutterWidth();
    const double columnsWidth = columnXOffsets_.empty() ? 400 : columnXOffsets_.back();
    const double margin = showsAddColumnSlot() ? addColumnSlotWidth() + 12 : 40;
    contentWidth_ =
        std::max(gutterWidth_ + columnsWidth + margin, static_cast<double>(viewport()->width()));
    laidOutDisplayRows_ = rows_->displayRowCount();
    contentHeight_ = contentHeightFor(laidOutDisplayRows_);
    updateScrollBars();
    redraw();
    followTableEnd();
}

double CSVGridView::gutterWidthFor(int64_t rows) const {
    int digits = 1;
    for (int64_t v = rows; v >= 10; v /= 10) ++digits;
    return std::max(60.0, charWidth_ * digits + 16);
}

int64_t CSVGridView::expectedRowCount() const {
    const int64_t rows = rows_->rowCount();
    if (!rows_->recordIndex() || rows_->recordIndex()->isComplete()) return rows;
    const int64_t scanned = rows_->recordIndex()->bytesScanned();
    const int64_t total = rows_->recordIndex()->totalBytes();
    if (rows < 1 || scanned < 1 || total <= scanned) return rows;
    const double estimate =
        static_cast<double>(rows) * static_cast<double>(total) / static_cast<double>(scanned);
    return std::max(rows, static_cast<int64_t>(std::ceil(estimate * 1.1)));
}

double CSVGridView::reservedGutterWidth() {
    if (gutterReservedFor_ != rows_->recordIndex().get()) {
        gutterReservedFor_ = rows_->recordIndex().get();
        gutterReservedRows_ = 0;
    }
    gutterReservedRows_ = std::max(gutterReservedRows_, expectedRowCount());
    return gutterWidthFor(gutterReservedRows_);
}

double CSVGridView::contentHeightFor(int64_t displayRows) const {
    return rowHeight_ * static_cast<double>(std::max<int64_t>(displayRows, 1)) +
           (showsColumnBand() ? rowHeight_ : 0);
}

void CSVGridView::recordsPublished() {
    if (!rows_->recordIndex()) return;
    const int64_t rows = rows_->rowCount();
    // Rows arriving under a laid-out table change nothing already drawn:
    // published rows are final, the header, the column band and the
    // add-column slot depend only on whether there are rows and whether the
    // scan is done, and the columns on the sample they were measured from.
    const bool unchangedLayout =
        columnLayoutBuilt_ && !rows_->recordIndex()->isComplete() && laidOutDisplayRows_ > 0 &&
        rows > 0 && rows_->recordIndex()->expectedColumns() == measuredExpectedColumns_ &&
        reservedGutterWidth() == gutterWidth_;
    if (!unchangedLayout) {
        rebuildColumnLayout();
        return;
    }
    const int64_t before = laidOutDisplayRows_;
    const int64_t after = rows_->displayRowCount();
    if (after != before) {
        laidOutDisplayRows_ = after;
        contentHeight_ = contentHeightFor(after);
        updateScrollBars();
        // Where the view shows them: the rows that arrived (below the old
        // last row, the canvas) and the old last row, whose end the scan had
        // not reached (it showed empty), from a few pixels above it (the
        // edge it shares with the row before).
        constexpr double kEdgeReach = 8;
        const double top =
            topInset() +
            rowHeight_ * static_cast<double>(std::max<int64_t>(std::min(before, after) - 1, 0)) -
            originY_ - kEdgeReach;
        const double bottom =
            topInset() + rowHeight_ * static_cast<double>(std::max(before, after)) - originY_;
        const int y0 = static_cast<int>(std::floor(std::max(top, 0.0)));
        const int y1 = static_cast<int>(
            std::ceil(std::min(bottom, static_cast<double>(viewport()->height()))));
        if (y1 > y0) {
            repaintPending_ = true;
            viewport()->update(QRect(0, y0, viewport()->width(), y1 - y0));
        }
    }
    followTableEnd();
}

void CSVGridView::setColumnWidth(int64_t column, double width) {
    if (column < 0 || column >= columnCount()) return;
    columnWidths_[static_cast<size_t>(column)] = width;
    userColumnWidths_[column] = width;
    recomputeColumnOffsets();
    rebuildColumnLayout();
}

void CSVGridView::autosizeColumn(int64_t column) {
    if (column < 0 || column >= columnCount() || hiddenColumns_.count(column) ||
        !rows_->recordIndex())
        return;
    double header = 0;
    if (rows_->headerRecordPresent()) {
        if (const auto row = rows_->cells(0); row && column < row->size())
            header =
                charWidth_ * static_cast<double>(CSVGridRows::characterCount((*row)[column], 80)) +
                24;
    } else if (showsColumnBand()) {
        header =
            charWidth_ * static_cast<double>(QStringLiteral("Column %1").arg(column + 1).size()) +
            24;
    }
    const int64_t rows = rows_->rowCount();
    int64_t widest = 1;
    const int64_t first = rows_->hasHeaderRow() ? 1 : 0;
    for (int64_t r = first; r < rows && r < first + 400; ++r) {
        const auto row = rows_->cells(r);
        if (row && column < row->size())
            widest = std::max(widest, CSVGridRows::characterCount((*row)[column], 80));
    }
    const double width =
        clampWidth(std::max(charWidth_ * static_cast<double>(widest), header) + 16, 24, 600);
    setColumnWidth(column, width);
}

void CSVGridView::setHiddenColumns(std::set<int64_t> columns) {
    if (columns == hiddenColumns_) return;
    hiddenColumns_ = std::move(columns);
    if (columnWidths_.empty() || !rows_->recordIndex()) return;
    measureColumns();
    rebuildColumnLayout();
    redraw();
    selection_->columnsShownChanged();
}

void CSVGridView::hideColumns(const std::vector<int64_t>& columns) {
    std::set<int64_t> together = hiddenColumns_;
    together.insert(columns.begin(), columns.end());
    if (static_cast<int64_t>(together.size()) < columnCount())
        setHiddenColumns(std::move(together));
}

void CSVGridView::setBlankColumnFallback(int64_t columns) {
    if (columns == blankColumnFallback_) return;
    blankColumnFallback_ = columns;
    if (rows_->recordIndex() && rows_->rowCount() == 0) {
        columnLayoutBuilt_ = false;
        rebuildColumnLayout();
    }
}

// ---------------------------------------------------------------------------
// Life cycle

void CSVGridView::invalidateRows() {
    rows_->clear();
    columnLayoutBuilt_ = false;
    selection_->clearSelection();
    rows_->setVisibleRows(std::nullopt);
    rebuildColumnLayout();
}

void CSVGridView::replaceRecordIndex(std::shared_ptr<csv::CSVRecordIndex> index) {
    const auto cell = selection_->selectedCell();
    const auto column = selection_->selectedColumn();
    rows_->setRecordIndex(std::move(index));
    invalidateRows();
    if (cell && cell->row < rows_->rowCount()) selection_->setSelectedCell(cell);
    if (column) selection_->setSelectedColumn(column);
}

// ---------------------------------------------------------------------------
// Virtual geometry: a double origin over scaled scroll bars

QRectF CSVGridView::visibleRect() const {
    return QRectF(originX_, originY_, viewport()->width(), viewport()->height());
}

void CSVGridView::updateScrollBars() {
    const double maxX = std::max(0.0, contentWidth_ - viewport()->width());
    const double maxY = std::max(0.0, contentHeight_ - viewport()->height());
    originX_ = std::clamp(originX_, 0.0, maxX);
    originY_ = std::clamp(originY_, 0.0, maxY);
    settingBars_ = true;
    auto setBar = [](QScrollBar* bar, double max, double origin, double page, double step) {
        // A bar that stays needed (or unneeded) keeps its range change to
        // itself: told of it, the scroll area lays its bars out again and
        // raises them, which repaints both bars and the grid between them
        // at every report of a scan that adds rows.
        const bool needed = std::ceil(max) >= 1;
        const QSignalBlocker quiet((bar->maximum() > bar->minimum()) == needed ? bar : nullptr);
        if (max <= kBarRange) {
            bar->setRange(0, static_cast<int>(std::ceil(max)));
            bar->setPageStep(static_cast<int>(page));
            bar->setSingleStep(static_cast<int>(step));
            bar->setValue(static_cast<int>(std::lround(origin)));
        } else {
            const double scale = kBarRange / max;
            bar->setRange(0, static_cast<int>(kBarRange));
            bar->setPageStep(std::max(1, static_cast<int>(page * scale)));
            bar->setSingleStep(std::max(1, static_cast<int>(step * scale)));
            bar->setValue(static_cast<int>(std::lround(origin * scale)));
        }
    };
    setBar(horizontalScrollBar(), maxX, originX_, viewport()->width(), charWidth_ * 4);
    setBar(verticalScrollBar(), maxY, originY_, viewport()->height(), rowHeight_);
    settingBars_ = false;
}

void CSVGridView::syncOriginFromBars() {
    const double maxX = std::max(0.0, contentWidth_ - viewport()->width());
    const double maxY = std::max(0.0, contentHeight_ - viewport()->height());
    auto fromBar = [](QScrollBar* bar, double max) {
        if (max <= kBarRange) return static_cast<double>(bar->value());
        return static_cast<double>(bar->value()) * (max / kBarRange);
    };
    originX_ = std::clamp(fromBar(horizontalScrollBar(), maxX), 0.0, maxX);
    originY_ = std::clamp(fromBar(verticalScrollBar(), maxY), 0.0, maxY);
}

void CSVGridView::scrollContentsBy(int, int) {
    if (settingBars_) return;
    syncOriginFromBars();
    // The pixels move before the editor does: moving it marks where it was
    // for repainting, and those pixels must not move along.
    repaintAfterScroll();
    if (cellEditor_ && editingCell_) {
        // The field rides with its cell.
        if (const auto d = rows_->displayRowForRecord(editingCell_->row)) {
            const QRectF cell = cellRectFor(*d, editingCell_->col);
            const double h = QFontMetricsF(cellFont_).height();
            cellEditor_->move(static_cast<int>(cell.x() + 8 - originX_),
                              static_cast<int>(cell.y() + (rowHeight_ - h) / 2 - originY_));
        }
    }
}

void CSVGridView::repaintAfterScroll() {
    const double dx = originX_ - pixelOriginX_;
    const double dy = originY_ - pixelOriginY_;
    if (dx == 0 && dy == 0) return;
    if (!copyScrolledPixels(dx, dy)) viewport()->update();
    pixelOriginX_ = originX_;
    pixelOriginY_ = originY_;
    repaintPending_ = true;
}

bool CSVGridView::copyScrolledPixels(double dx, double dy) {
    // Pixels move only when all of them are current and the move is a whole
    // number of pixels along one axis, with nothing drawn at a fixed place in
    // the view that would move along (the fill preview and its badge, drop
    // marks) and no overlay appearing or going with the move.
    if (repaintPending_ || !viewport()->isVisible() || !rows_->recordIndex() ||
        rows_->rowCount() == 0)
        return false;
    if ((dx != 0) == (dy != 0) || dx != std::round(dx) || dy != std::round(dy)) return false;
    if (clipboard_->fillPreview() || clipboard_->postFillContext() || mouse_->moveDropBoundary() ||
        mouse_->dragKind() != CSVGridMouse::ActiveDrag::Kind::none)
        return false;
    const int width = viewport()->width();
    const int height = viewport()->height();
    if (std::abs(dx) >= width / 2 || std::abs(dy) >= height / 2) return false;
    const double h = rowHeight_;
    // The strip at the top that stays put: the pinned header or the column
    // band, with the shadow they cast on the rows scrolling under them.
    const bool pinnedBefore = rows_->headerRecordPresent() && pixelOriginY_ > h;
    const bool pinnedAfter = rows_->headerRecordPresent() && originY_ > h;
    if (pinnedBefore != pinnedAfter || (pixelOriginY_ > 0) != (originY_ > 0)) return false;
    // The strip at the left that stays put while the columns move: the
    // frozen columns (their right edge here), else the row numbers.
    auto frozenEdge = [&](double x) -> double {
        if (frozenLeadingColumns_ < 1 || columnCount() == 0 || x <= 0) return 0;
        const double edge = columnXOffsets_[static_cast<size_t>(
            std::min(frozenLeadingColumns_, columnCount()) - 1)];
        return edge > 0 ? edge + gutterWidth_ : 0;
    };
    const double edgeBefore = frozenEdge(pixelOriginX_);
    const double edgeAfter = frozenEdge(originX_);
    if (dy != 0) {
        // Rows move under the strip at the top that stays put: the pinned
        // header or the column band, with the shadow they cast on the rows.
        if (edgeBefore != edgeAfter) return false;
        const int top = (pinnedAfter || showsColumnBand()) ? static_cast<int>(std::ceil(h)) + 4 : 0;
        const QRect moving(0, top, width, height - top);
        if (moving.height() <= std::abs(dy)) return false;
        viewport()->scroll(0, static_cast<int>(-dy), moving);
        if (top > 0) viewport()->update(QRect(0, 0, width, top));
        return true;
    }
    // Columns move, with the header or band above them, right of the strip
    // at the left. Of that strip only its right edge changes: the shadow the
    // frozen columns cast and the pixel the edge shares with the columns
    // passing under it. The strip appears as the view leaves the left edge
    // and goes when it comes back; its columns are drawn where they were,
    // only its shadow and, under the pinned header or the band, the shadow
    // they cast across it come or go.
    const double inner = std::min(edgeBefore > 0 ? edgeBefore : gutterWidth_,
                                  edgeAfter > 0 ? edgeAfter : gutterWidth_);
    const double outer =
        std::max({edgeBefore > 0 ? edgeBefore + kFrozenShadowWidth : 0.0,
                  edgeAfter > 0 ? edgeAfter + kFrozenShadowWidth : 0.0, gutterWidth_});
    const int left = static_cast<int>(std::ceil(outer));
    const int edge = std::max(0, static_cast<int>(std::floor(inner)) - 1);
    const QRect moving(left, 0, width - left, height);
    if (moving.width() <= std::abs(dx)) return false;
    viewport()->scroll(static_cast<int>(-dx), 0, moving);
    viewport()->update(QRect(edge, 0, left - edge, height));
    if (edgeBefore != edgeAfter && (pinnedAfter || showsColumnBand()))
        viewport()->update(QRect(0, 0, left, static_cast<int>(std::ceil(h)) + 4));
    return true;
}

void CSVGridView::scrollTo(QPointF point) {
    const double maxX = std::max(0.0, contentWidth_ - viewport()->width());
    const double maxY = std::max(0.0, contentHeight_ - viewport()->height());
    originX_ = std::clamp(point.x(), 0.0, maxX);
    originY_ = std::clamp(point.y(), 0.0, maxY);
    updateScrollBars();
    scrollContentsBy(0, 0);
}

void CSVGridView::scrollRectToVisible(const QRectF& rect) {
    const QRectF v = visibleRect();
    double x = v.x(), y = v.y();
    // The row numbers stay at the left of the view, and so do the frozen
    // columns once it leaves the left edge: the columns that scroll pass
    // under them, and show only right of them.
    double covered = gutterWidth_;
    if (frozenLeadingColumns_ > 0 && columnCount() > 0) {
        const double frozenEdge = columnXOffsets_[static_cast<size_t>(
            std::min(frozenLeadingColumns_, columnCount()) - 1)];
        if (rect.center().x() >= gutterWidth_ + frozenEdge) covered += frozenEdge;
    }
    if (rect.right() > v.right()) x = rect.right() - v.width();
    if (rect.left() - covered < x) x = std::max(0.0, rect.left() - covered);
    if (rect.bottom() > v.bottom()) y = rect.bottom() - v.height();
    if (rect.top() < y) y = rect.top();
    if (x != v.x() || y != v.y()) scrollTo({x, y});
}

void CSVGridView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    if (rows_->recordIndex()) {
        rebuildColumnLayout();
    } else {
        updateScrollBars();
    }
}

void CSVGridView::redraw() {
    repaintPending_ = true;
    if (redrawOnlyRows_) {
        // The fill handle reaches a few pixels past its cell's bottom edge.
        constexpr double kHandleReach = 8;
        const double top = topInset() + rowHeight_ * static_cast<double>(redrawOnlyRows_->lo) -
                           originY_ - kHandleReach;
        const double bottom = topInset() +
                              rowHeight_ * static_cast<double>(redrawOnlyRows_->hi + 1) - originY_ +
                              kHandleReach;
        const int y0 = static_cast<int>(std::floor(std::max(top, 0.0)));
        const int y1 = static_cast<int>(
            std::ceil(std::min(bottom, static_cast<double>(viewport()->height()))));
        if (y1 > y0) viewport()->update(QRect(0, y0, viewport()->width(), y1 - y0));
        return;
    }
    viewport()->update();
}

std::optional<ClosedRange> CSVGridView::selectedCellMoveRows(int64_t record) const {
    if (!selection_->selectedCell() || selection_->selectedColumn() ||
        selection_->selectedColumnRange() || selection_->selectedDisplayRowRange() ||
        selection_->selectedCellRange() || clipboard_->fillPreview() ||
        clipboard_->postFillContext() || editingCell_)
        return std::nullopt;
    const auto from = rows_->displayRowForRecord(selection_->selectedCell()->row);
    const auto to = rows_->displayRowForRecord(record);
    if (!from || !to) return std::nullopt;
    return ClosedRange{std::min(*from, *to), std::max(*from, *to)};
}

QRectF CSVGridView::cellRectFor(int64_t displayRow, int64_t column) const {
    double x = colX(column);
    double width = 100;
    if (column >= 0 && column < columnCount()) {
        width = columnWidths_[static_cast<size_t>(column)];
    } else if (column == columnCount()) {
        x = columnXOffsets_.empty() ? 0 : columnXOffsets_.back();
        width = addColumnSlotWidth();
    }
    return QRectF(gutterWidth_ + x, topInset() + rowHeight_ * static_cast<double>(displayRow),
                  width, rowHeight_);
}

std::optional<QRectF> CSVGridView::rectForDisplayRows(ClosedRange rows, ClosedRange cols) const {
    if (columnWidths_.empty() || cols.lo >= columnCount()) return std::nullopt;
    const int64_t c1 = std::min(cols.hi, columnCount() - 1);
    const double x0 = colX(cols.lo);
    return QRectF(gutterWidth_ + x0, topInset() + rowHeight_ * static_cast<double>(rows.lo),
                  columnXOffsets_[static_cast<size_t>(c1)] - x0,
                  rowHeight_ * static_cast<double>(rows.hi - rows.lo + 1));
}

std::optional<QRectF> CSVGridView::fillHandleRect() const {
    if (!isEditable_) return std::nullopt;
    std::optional<QRectF> r;
    if (selection_->selectedCellRange()) {
        r = rectForDisplayRows(selection_->selectedCellRange()->rows,
                               selection_->selectedCellRange()->cols);
    } else if (selection_->selectedCell() &&
               selection_->selectedCell()->row != rows_->addRowRecord().value_or(-1)) {
        if (const auto d = rows_->displayRowForRecord(selection_->selectedCell()->row))
            r = rectForDisplayRows(
                {*d, *d}, {selection_->selectedCell()->col, selection_->selectedCell()->col});
    }
    if (!r) return std::nullopt;
    return QRectF(r->right() - 4.5 - 1, r->bottom() - 4.5 - 1, 9, 9);
}

// ---------------------------------------------------------------------------
// Mouse events: the press, drag and release go to the mouse collaborator

QPointF CSVGridView::contentPoint(QPointF viewportPoint) const {
    return viewportPoint + QPointF(originX_, originY_);
}

void CSVGridView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    mouse_->pressGesture(contentPoint(event->position()),
                         event->modifiers().testFlag(Qt::ShiftModifier), false);
}

void CSVGridView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mouseDoubleClickEvent(event);
        return;
    }
    mouse_->pressGesture(contentPoint(event->position()),
                         event->modifiers().testFlag(Qt::ShiftModifier), true);
}

void CSVGridView::mouseMoveEvent(QMouseEvent* event) {
    const QPointF p = contentPoint(event->position());
    if (!(event->buttons() & Qt::LeftButton)) {
        viewport()->setCursor(mouse_->columnResizeBorder(p) ? Qt::SplitHCursor : Qt::ArrowCursor);
        return;
    }
    mouse_->dragGesture(p);
    mouse_->autoscrollFor(event->position());
}

void CSVGridView::mouseReleaseEvent(QMouseEvent* event) {
    mouse_->releaseGesture(event->modifiers().testFlag(Qt::AltModifier));
    QAbstractScrollArea::mouseReleaseEvent(event);
}

void CSVGridView::leaveEvent(QEvent* event) {
    viewport()->unsetCursor();
    QAbstractScrollArea::leaveEvent(event);
}

bool CSVGridView::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        if (const auto tip = toolTipAt(contentPoint(help->pos())))
            QToolTip::showText(help->globalPos(), *tip, viewport());
        else
            QToolTip::hideText();
        return true;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

std::optional<QString> CSVGridView::toolTipAt(QPointF contentPoint) {
    if (auto tip = mouse_->headerToolTip(contentPoint)) return tip;
    const auto cell = mouse_->cellAt(contentPoint);
    if (!cell || !rows_->isCutCell(cell->row, cell->col)) return std::nullopt;
    return QString::fromStdString(CSVGridRows::cutCellNotice(rows_->rowNumber(cell->row)));
}

// ---------------------------------------------------------------------------
// Assistive technology

namespace {

// What assistive technology reads of the grid: a group whose name is the
// table's size and whose value is the selected cell.
class CSVGridAccessible final : public QAccessibleWidget {
public:
    explicit CSVGridAccessible(CSVGridView* grid)
        : QAccessibleWidget(grid, QAccessible::Grouping), grid_(grid) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return grid_->accessibilityLabel();
        if (t == QAccessible::Value) return grid_->accessibilityValue();
        return QAccessibleWidget::text(t);
    }

private:
    CSVGridView* grid_;
};

QAccessibleInterface* gridAccessibleFactory(const QString&, QObject* object) {
    if (auto* grid = qobject_cast<CSVGridView*>(object)) return new CSVGridAccessible(grid);
    return nullptr;
}
}  // namespace

void CSVGridView::installAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(gridAccessibleFactory);
        return true;
    }();
    (void)installed;
}

// ---------------------------------------------------------------------------
// Inline editor

std::optional<std::string> CSVGridView::cellTextForEditing(int64_t record, int64_t column) {
    if (column < 0) return std::nullopt;
    bool cut = false;
    const auto bytes = rows_->recordBytes(record, &cut);
    if (!bytes) return std::nullopt;
    std::vector<csv::CSVField> fields;
    csv::CSVField::splitInto(*bytes, rows_->recordIndex()->delimiter().byte, fields,
                             static_cast<size_t>(column) + 1);
    if (column >= static_cast<int64_t>(fields.size())) return std::nullopt;
    const auto& field = fields[static_cast<size_t>(column)];
    const csv::ByteSpan all(*bytes);
    // The field runs on past the part of the record that was read.
    const bool fieldCut = cut && field.offset + field.length == static_cast<int64_t>(bytes->size());
    if (field.length > CSVGridRows::kMaxFieldBytes || fieldCut)
        return csv::CSVField::text(field.bytes(all).first(CSVGridRows::kMaxFieldBytes),
                                   field.quoted) +
               "\n\xE2\x80\xA6[truncated]";
    return field.textIn(all);
}

void CSVGridView::beginEditing(GridCell cell, std::optional<double> clickX,
                               std::optional<QString> initialText) {
    const int64_t r = cell.row, c = cell.col;
    if (!isEditable_) {
        showCellInspector(r, c);
        return;
    }
    std::string text;
    if (r < rows_->rowCount() && rows_->isCutCell(r, c)) {
        // Not read in full here: the cell editor reads the value (or says
        // it cannot).
        host_->openCellEditor(r, c);
        return;
    }
    if (r >= rows_->rowCount() && !rows_->visibleRows() && rows_->indexComplete()) {
        // The starter row or the add row.
    } else if (c >= columnCount() && showsAddColumnSlot()) {
        // The add-column slot.
    } else if (auto t = cellTextForEditing(r, c)) {
        text = std::move(*t);
    } else if (!(r < rows_->rowCount() && rows_->recordIndex() &&
                 rows_->recordIndex()->byteRange(r) && c >= 0 && c < columnCount())) {
        return;
    }
    if (text.find_first_of("\r\n") != std::string::npos ||
        text.size() >= static_cast<size_t>(CSVGridRows::kMaxFieldBytes)) {
        host_->openCellEditor(r, c);
        return;
    }
    endEditing(true);
    // Opening the editor on the selected cell changes that row only (its text
    // gives way to the editor); on another cell, the two rows.
    const auto display = rows_->displayRowForRecord(r);
    const bool opens =
        display && c >= 0 && c <= columnCount() && (c < columnCount() || showsAddColumnSlot());
    const QRectF rect = opens ? cellRectFor(*display, c) : QRectF();
    if (opens) scrollRectToVisible(rect.adjusted(-20, -rowHeight_, 20, rowHeight_));
    redrawOnlyRows_ = selectedCellMoveRows(r);
    selection_->setSelectedCell(cell);
    redrawOnlyRows_.reset();
    if (!opens) return;

    const double h = QFontMetricsF(cellFont_).height();
    const QRectF frame(rect.x() + 8 - originX_, rect.y() + (rowHeight_ - h) / 2 - originY_,
                       rect.width() - 16, h + 1);
    const QString opening = QString::fromStdString(text);
    QLineEdit* editor = inlineEditor();
    if (editor->font() != cellFont_) editor->setFont(cellFont_);
    const QColor textColour = render::toQColor(render::EditorTheme::current().text);
    if (editor->palette().color(QPalette::Text) != textColour) {
        QPalette palette = editor->palette();
        palette.setColor(QPalette::Text, textColour);
        editor->setPalette(palette);
    }
    editor->setGeometry(frame.toAlignedRect());
    // A typed character replaces the cell's text: the editor is given only
    // the text it shows (each setText lays the text out again).
    editor->setText(initialText ? *initialText : opening);
    editorOpeningText_ = opening;
    cellEditor_ = editor;
    editingCell_ = cell;
    if (initialText) {
        editor->setCursorPosition(static_cast<int>(initialText->size()));
    } else if (clickX) {
        QTextLayout layout(opening, cellFont_);
        layout.beginLayout();
        QTextLine line = layout.createLine();
        layout.endLayout();
        int index = static_cast<int>(opening.size());
        if (line.isValid())
            index = line.xToCursor(std::max(*clickX - (rect.x() + 8), 0.0),
                                   QTextLine::CursorBetweenCharacters);
        editor->setCursorPosition(std::clamp(index, 0, static_cast<int>(opening.size())));
    } else {
        editor->selectAll();
    }
    editor->show();
    editor->setFocus(Qt::OtherFocusReason);
    redrawOnlyRows_ = ClosedRange{*display, *display};
    redraw();
    redrawOnlyRows_.reset();
}

QLineEdit* CSVGridView::inlineEditor() {
    if (inlineEditor_) return inlineEditor_;
    auto* editor = new QLineEdit(viewport());
    editor->hide();
    editor->setFrame(false);
    editor->setTextMargins(0, 0, 0, 0);
    editor->setContentsMargins(0, 0, 0, 0);
    QPalette palette = editor->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    editor->setPalette(palette);
    editor->setAttribute(Qt::WA_MacShowFocusRect, false);
    editor->installEventFilter(this);
    inlineEditor_ = editor;
    return editor;
}

std::optional<GridCell> CSVGridView::endEditing(bool commit) {
    if (!editingCell_ || !cellEditor_) return std::nullopt;
    const GridCell cell = *editingCell_;
    QLineEdit* editor = cellEditor_;
    editingCell_.reset();
    cellEditor_ = nullptr;
    const QString text = editor->text();
    // The grid takes the focus before the editor hides, so that hiding it
    // passes the focus nowhere else; the editor stays for the next edit.
    setFocus(Qt::OtherFocusReason);
    editor->hide();
    // The cell's text comes back: its row changes.
    redrawOnlyRows_ = rows_->displayRowForRecord(cell.row).transform([](int64_t d) {
        return ClosedRange{d, d};
    });
    redraw();
    redrawOnlyRows_.reset();
    // Only a changed text is committed: writing back what was opened would
    // turn invalid UTF-8 of the file into U+FFFD unasked.
    if (commit && text != editorOpeningText_)
        host_->commitCell(cell.row, cell.col, text.toStdString());
    return cell;
}

bool CSVGridView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == cellEditor_ && cellEditor_) {
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            return editorKey(key);
        }
        if (event->type() == QEvent::FocusOut) {
            auto* focus = static_cast<QFocusEvent*>(event);
            if (focus->reason() != Qt::PopupFocusReason) endEditing(true);
            return false;
        }
    }
    return QAbstractScrollArea::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------
// Inspector

void CSVGridView::showCellInspector(int64_t record, int64_t column) {
    const auto text = cellTextForEditing(record, column);
    if (!text) return;
    if (inspector_) {
        inspector_->close();
        inspector_->deleteLater();
        inspector_ = nullptr;
    }
    auto* popup = new QWidget(this, Qt::Popup);
    popup->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(popup);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view = new QPlainTextEdit(popup);
    view->setReadOnly(true);
    view->setFrameShape(QFrame::NoFrame);
    QFont font = render::fixedPitchFont();
    font.setPixelSize(12);
    view->setFont(font);
    view->document()->setDocumentMargin(8);
    view->setPlainText(QString::fromStdString(*text));
    layout->addWidget(view);
    popup->resize(420, 260);
    const int64_t d = rows_->displayRowForRecord(record).value_or(record);
    const QRectF cell = cellRectFor(d, column);
    const QPoint below = viewport()->mapToGlobal(
        QPoint(static_cast<int>(cell.x() - originX_), static_cast<int>(cell.bottom() - originY_)));
    popup->move(below);
    inspector_ = popup;
    popup->show();
}

// ---------------------------------------------------------------------------
// Accessibility

QString CSVGridView::accessibilityLabel() const {
    if (!rows_->recordIndex()) return QStringLiteral("CSV grid");
    const auto stats = rows_->recordIndex()->stats();
    return QStringLiteral("CSV grid, %1 rows, %2 columns")
        .arg(stats.rowCount)
        .arg(stats.expectedColumns);
}

QString CSVGridView::accessibilityValue() const {
    if (!selection_->selectedCell())
        return QStringLiteral("No cell selected. Use arrow keys to select a cell.");
    const auto [r, c] = *selection_->selectedCell();
    QString text;
    if (const auto row = rows_->cells(r); row && c < row->size()) text = (*row)[c];
    QString column = QStringLiteral("column %1").arg(c + 1);
    if (rows_->hasHeaderRow() && r != 0) {
        if (const auto header = rows_->cells(0);
            header && c < header->size() && !(*header)[c].isEmpty())
            column = (*header)[c];
    }
    QString rowLabel;
    if (rows_->hasHeaderRow() && r == 0)
        rowLabel = QStringLiteral("Header");
    else if (rows_->hasHeaderRow())
        rowLabel = QStringLiteral("Row %1").arg(r);
    else
        rowLabel = QStringLiteral("Row %1").arg(r + 1);
    const QString value = rows_->isCutCell(r, c) ? QStringLiteral("not shown in full")
                          : text.isEmpty()       ? QStringLiteral("empty")
                                                 : text;
    return rowLabel + QStringLiteral(", ") + column + QStringLiteral(": ") + value;
}

// ---------------------------------------------------------------------------
// The grid's keyboard: moving the selected cell (arrows, Home, End, the page
// keys, Ctrl to the table's edges, Shift extending a cell range), starting an
// edit by typing, the inline editor's Return, Tab, Backtab and Escape,
// delete-or-clear, and undo and redo, which the window routes (the grid
// keeps no undo of its own).

int64_t CSVGridView::keyboardColumnCount() const {
    return std::max<int64_t>(columnCount(), 1);
}

void CSVGridView::selectAndReveal(int64_t record, int64_t column) {
    // A move from one selected cell to another changes only the two rows on
    // screen (their tint, the cell box, the row numbers, the fill handle).
    // The view scrolls first, so that the pixels it moves are current ones,
    // then the two rows are repainted where they now are.
    const auto changedRows = selectedCellMoveRows(record);
    if (const auto d = rows_->displayRowForRecord(record))
        scrollRectToVisible(cellRectFor(*d, column).adjusted(-20, -rowHeight_, 20, rowHeight_));
    redrawOnlyRows_ = changedRows;
    selection_->setSelectedCell(GridCell{record, column});
    redrawOnlyRows_.reset();
}

// Nothing the grid draws depends on its focus, so gaining or losing it
// repaints nothing (the default repaints the whole widget, scroll bars
// included, each time the inline editor opens or closes).
void CSVGridView::focusInEvent(QFocusEvent*) {}

void CSVGridView::focusOutEvent(QFocusEvent*) {}

void CSVGridView::keyPressEvent(QKeyEvent* event) {
    selection_->stopFollowingTableEnd();
    if (event->key() == Qt::Key_F10 &&
        (event->modifiers() & ~Qt::KeypadModifier) == Qt::ShiftModifier) {
        contextMenu_->popUpKeyboardMenu();
        return;
    }
    // The grid is the focused pane: the clipboard and undo keys are its own
    // unless a menu action took them first.
    if (event->matches(QKeySequence::Copy)) {
        if (validateAction("copy:")) clipboard_->copy();
        return;
    }
    if (event->matches(QKeySequence::Paste)) {
        if (validateAction("paste:")) clipboard_->paste();
        return;
    }
    if (event->matches(QKeySequence::Undo) || event->matches(QKeySequence::Redo)) {
        if (event->matches(QKeySequence::Undo) ? validateAction("undo:") : validateAction("redo:"))
            event->matches(QKeySequence::Undo) ? undo() : redo();
        return;
    }
    if (!rows_->recordIndex() || rows_->displayRowCount() < 1) {
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    const GridCell current =
        selection_->selectedCell().value_or(GridCell{rows_->recordForDisplayRow(0).value_or(0), 0});
    const int64_t currentDisplay = rows_->displayRowForRecord(current.row).value_or(0);
    const auto modifiers = event->modifiers();
    if (navigationKey(event, current, currentDisplay)) return;
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (selection_->selectedCell()) beginEditing(*selection_->selectedCell());
            return;
        case Qt::Key_Space:
            if (selection_->selectedCell() && event->text() == QStringLiteral(" ") &&
                !(modifiers & (Qt::ControlModifier | Qt::MetaModifier))) {
                showCellInspector(selection_->selectedCell()->row, selection_->selectedCell()->col);
                return;
            }
            break;
        case Qt::Key_Backspace:
        case Qt::Key_Delete:
            deleteOrClear();
            return;
        default:
            break;
    }
    const QString text = event->text();
    if (!(modifiers & (Qt::ControlModifier | Qt::MetaModifier)) && isEditable_ &&
        selection_->selectedCell() && !text.isEmpty()) {
        const char32_t first = text.toUcs4().value(0);
        // Keys of the private-use range (function keys on some platforms)
        // are not typing.
        if (first >= 0x20 && first != 0x7F && !(first >= 0xE000 && first <= 0xF8FF)) {
            beginEditing(*selection_->selectedCell(), std::nullopt, text);
            return;
        }
    }
    QAbstractScrollArea::keyPressEvent(event);
}

int64_t CSVGridView::pageRowCount() const {
    double height = viewport()->height() - topInset();
    if (rows_->headerRecordPresent()) height -= rowHeight_;
    return std::max<int64_t>(1, static_cast<int64_t>(std::floor(height / rowHeight_)));
}

int64_t CSVGridView::lastRecordDisplayRow() const {
    int64_t records = rows_->displayRowCount() - rows_->extraRowCount();
    // While the scan runs, the last row found so far may go on past what it
    // has read: the row before it is the last one whose text is all known.
    if (!rows_->visibleRows() && !rows_->indexComplete()) --records;
    return std::max<int64_t>(records - 1, 0);
}

bool CSVGridView::navigationKey(QKeyEvent* event, const GridCell& current, int64_t currentDisplay) {
    const int key = event->key();
    switch (key) {
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_Left:
        case Qt::Key_Right:
        case Qt::Key_Home:
        case Qt::Key_End:
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
            break;
        default:
            return false;
    }
    // Every target below is a fixed row or column, or a step from where the
    // selection is: nothing here depends on the size of the table.
    const auto modifiers = event->modifiers();
    const bool extend = (modifiers & Qt::ShiftModifier) && selection_->selectedCell();
    const bool toEdge = modifiers & Qt::ControlModifier;
    const GridCell from =
        extend ? extensionHead(current, currentDisplay) : GridCell{currentDisplay, current.col};
    const int64_t columns = keyboardColumnCount();
    const int64_t lastRow = rows_->displayRowCount() - 1;
    const int64_t firstColumn = selection_->visibleColumn(0, +1);
    const int64_t lastColumn = selection_->visibleColumn(columns - 1, -1);
    int64_t row = from.row;
    int64_t column = from.col;
    switch (key) {
        case Qt::Key_Up:
            row = toEdge ? 0 : std::max<int64_t>(row - 1, 0);
            break;
        case Qt::Key_Down:
            row = toEdge ? lastRecordDisplayRow() : std::min(row + 1, lastRow);
            break;
        case Qt::Key_Left:
            column = toEdge ? firstColumn
                            : selection_->visibleColumn(std::max<int64_t>(column - 1, 0), -1);
            break;
        case Qt::Key_Right:
            if (toEdge) {
                column = lastColumn;
            } else if (column >= columns - 1 && showsAddColumnSlot() && !extend) {
                column = columnCount();
            } else {
                column = selection_->visibleColumn(std::min(column + 1, columns - 1), +1);
            }
            break;
        case Qt::Key_Home:
            column = firstColumn;
            if (toEdge) row = 0;
            break;
        case Qt::Key_End:
            column = lastColumn;
            if (toEdge) row = lastRecordDisplayRow();
            break;
        default: {
            // A page of rows: the view scrolls by the same amount, so the
            // selection keeps its place on the screen.
            const int64_t step = key == Qt::Key_PageUp ? -pageRowCount() : pageRowCount();
            row = std::clamp<int64_t>(row + step, 0, std::max<int64_t>(lastRow, 0));
            scrollTo({originX_, originY_ + static_cast<double>(row - from.row) * rowHeight_});
            break;
        }
    }
    moveByKey(row, column, extend);
    // The table's end before the index has found it: follow it as it grows.
    if (toEdge && key == Qt::Key_End && !rows_->indexComplete()) selection_->followTableEnd(extend);
    return true;
}

GridCell CSVGridView::extensionHead(const GridCell& current, int64_t currentDisplay) const {
    if (keyboardHead_ && keyboardRange_ && selection_->selectedCellRange() == keyboardRange_)
        return *keyboardHead_;
    // A range made with the mouse: its corner away from the selected cell.
    if (const auto& range = selection_->selectedCellRange();
        range && range->rows.contains(currentDisplay) && range->cols.contains(current.col)) {
        return {currentDisplay == range->rows.lo ? range->rows.hi : range->rows.lo,
                current.col == range->cols.lo ? range->cols.hi : range->cols.lo};
    }
    return {currentDisplay, current.col};
}

void CSVGridView::moveByKey(int64_t displayRow, int64_t column, bool extend) {
    const auto record = rows_->recordForDisplayRow(displayRow);
    if (!record) return;
    keyboardHead_.reset();
    keyboardRange_.reset();
    if (!extend || !selection_->selectedCell()) {
        selectAndReveal(*record, column);
        return;
    }
    // The selected cell stays where the range started; rows or columns
    // selected in the headers give way to the cell range.
    const GridCell anchor = *selection_->selectedCell();
    if (selection_->selectedDisplayRowRange() || selection_->selectedColumn() ||
        selection_->selectedColumnRange())
        selection_->setSelectedCell(anchor);
    const int64_t anchorRow = rows_->displayRowForRecord(anchor.row).value_or(0);
    scrollRectToVisible(cellRectFor(displayRow, column).adjusted(-20, -rowHeight_, 20, rowHeight_));
    if (anchorRow == displayRow && anchor.col == column) {
        selection_->setSelectedCellRange(std::nullopt);
        return;
    }
    const CellRect range{{std::min(anchorRow, displayRow), std::max(anchorRow, displayRow)},
                         {std::min(anchor.col, column), std::max(anchor.col, column)}};
    selection_->setSelectedCellRange(range);
    keyboardHead_ = GridCell{displayRow, column};
    keyboardRange_ = range;
}

void CSVGridView::followTableEnd() {
    selection_->stepFollowingTableEnd([this](bool extend) {
        if (!rows_->recordIndex() || !selection_->selectedCell() || rows_->displayRowCount() < 1)
            return false;
        moveByKey(lastRecordDisplayRow(), selection_->visibleColumn(keyboardColumnCount() - 1, -1),
                  extend);
        return !rows_->indexComplete();
    });
}

void CSVGridView::deleteOrClear() {
    if (!isEditable_) return;
    const auto addRow = rows_->addRowRecord();
    if (selection_->selectedDisplayRowRange()) {
        std::vector<int64_t> records;
        for (const int64_t r : selection_->selectedRecords())
            if (r != addRow.value_or(-1)) records.push_back(r);
        if (!records.empty()) host_->deleteRows(records);
        return;
    }
    if (selection_->selectedColumnRange()) {
        host_->deleteColumns(*selection_->selectedColumnRange());
        return;
    }
    if (selection_->selectedColumn()) {
        host_->deleteColumns({*selection_->selectedColumn(), *selection_->selectedColumn()});
        return;
    }
    if (selection_->selectedCellRange()) {
        std::vector<CellEdit> edits;
        const int64_t columns = keyboardColumnCount();
        for (int64_t d = selection_->selectedCellRange()->rows.lo;
             d <= selection_->selectedCellRange()->rows.hi; ++d) {
            const auto record = rows_->recordForDisplayRow(d);
            if (!record || *record == addRow.value_or(-1)) continue;
            for (int64_t c = selection_->selectedCellRange()->cols.lo;
                 c <= selection_->selectedCellRange()->cols.hi; ++c)
                if (c < columns) edits.push_back({*record, c, std::string()});
        }
        if (!edits.empty()) host_->setCells(edits, "Clear Cells");
        return;
    }
    if (selection_->selectedCell() && selection_->selectedCell()->row != addRow.value_or(-1))
        host_->commitCell(selection_->selectedCell()->row, selection_->selectedCell()->col,
                          std::string());
}

bool CSVGridView::editorKey(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter: {
            const auto cell = endEditing(true);
            if (!cell) return true;
            const auto d = rows_->displayRowForRecord(cell->row);
            if (!d) return true;
            const int64_t next = *d + ((event->modifiers() & Qt::ShiftModifier) ? -1 : 1);
            if (next < 0 || next >= rows_->displayRowCount()) return true;
            if (const auto record = rows_->recordForDisplayRow(next))
                selectAndReveal(*record, cell->col);
            return true;
        }
        case Qt::Key_Escape:
            endEditing(false);
            return true;
        case Qt::Key_Tab:
        case Qt::Key_Backtab: {
            const int step =
                (event->key() == Qt::Key_Backtab || (event->modifiers() & Qt::ShiftModifier)) ? -1
                                                                                              : 1;
            const auto cell = endEditing(true);
            if (!cell) return true;
            const int64_t columns = keyboardColumnCount();
            const int64_t target = cell->col + step;
            if (target >= 0 && target < columns) {
                selection_->setSelectedCell(GridCell{cell->row, target});
                beginEditing(GridCell{cell->row, target});
                return true;
            }
            const int64_t d = rows_->displayRowForRecord(cell->row).value_or(0) + step;
            if (const auto record = rows_->recordForDisplayRow(d)) {
                const GridCell next{*record, step > 0 ? 0 : columns - 1};
                selection_->setSelectedCell(next);
                beginEditing(next);
                return true;
            }
            selectAndReveal(cell->row, std::clamp<int64_t>(target, 0, columns - 1));
            return true;
        }
        default:
            return false;
    }
}

void CSVGridView::undo() {
    host_->undoRedo(false);
}

void CSVGridView::redo() {
    host_->undoRedo(true);
}

// ---------------------------------------------------------------------------
// Drawing: each pass is the painter's

CSVGridView::GridColors CSVGridView::GridColors::fromTheme(const render::EditorTheme& theme) {
    GridColors c;
    c.themed = true;
    c.canvas = render::toQColor(theme.background);
    c.stripe = render::toQColor(theme.currentLine);
    c.headerBackground = render::toQColor(theme.background);
    c.headerText = render::toQColor(theme.caret);
    c.typeTag = render::toQColor(theme.mutedText);
    c.gutterBackground = render::toQColor(theme.gutterBackground);
    c.gutterText = render::toQColor(theme.gutterText);
    if (theme.gutterSeparator) c.gutterSeparator = render::toQColor(*theme.gutterSeparator);
    c.columnSeparator = render::toQColor(theme.text.withAlpha(0.06));
    c.accent = render::toQColor(theme.caret);
    c.cellText = render::toQColor(theme.text);
    c.hint = render::toQColor(theme.mutedText);
    c.separator =
        render::toQColor(render::systemColor(render::SystemColor::separator, theme.dark()));
    c.orange = render::toQColor(render::systemColor(render::SystemColor::orange, theme.dark()));
    return c;
}

void CSVGridView::paintEvent(QPaintEvent* event) {
    QPainter painter(viewport());
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    // Everything asked for is painted now, at this origin.
    pixelOriginX_ = originX_;
    pixelOriginY_ = originY_;
    repaintPending_ = false;
    lastBadgeRect_ = CSVGridPainter::paint(*this, painter, event->region());
}

bool CSVGridView::mayEdit() const {
    const auto doc = rows_->document().lock();
    return doc && !doc->isTornDown() && !doc->isReadOnly();
}

bool CSVGridView::fillDownTest() {
    if (!isEditable_) return false;
    if (selection_->selectedCellRange() && selection_->selectedCellRange()->rows.count() > 1)
        return true;
    const auto source = selection_->fillSource();
    if (!source) return false;
    const int64_t neighbour = source->cols.lo >= 1 ? source->cols.lo - 1 : source->cols.hi + 1;
    if (neighbour >= columnCount()) return false;
    const int64_t n = rows_->displayRowCount() - rows_->extraRowCount();
    const int64_t next = source->rows.hi + 1;
    if (next >= n) return false;
    const auto record = rows_->recordForDisplayRow(next);
    if (!record) return false;
    const auto row = rows_->cells(*record);
    return row && neighbour < row->size() && !(*row)[neighbour].isEmpty();
}

bool CSVGridView::validateAction(const std::string& action) {
    // Each command the grid judges, with its test; any other is enabled.
    using Test = bool (*)(CSVGridView&);
    using Menu = CSVGridContextMenu;
    constexpr Test fillAcrossTest = [](CSVGridView& g) {
        return g.fillDownTest() && g.selection_->selectedCellRange() &&
               g.selection_->selectedCellRange()->cols.count() > 1;
    };
    constexpr Test rowCommandTest = [](CSVGridView& g) {
        return g.mayEdit() && g.isEditable_ && g.selection_->selectedCell().has_value();
    };
    static const std::map<std::string, Test, std::less<>> tests = {
        {"undo:",
         [](CSVGridView& g) {
             const auto doc = g.rows_->document().lock();
             return g.mayEdit() && doc && doc->history().canUndo();
         }},
        {"redo:",
         [](CSVGridView& g) {
             const auto doc = g.rows_->document().lock();
             return g.mayEdit() && doc && doc->history().canRedo();
         }},
        {"copy:",
         [](CSVGridView& g) {
             const CSVGridSelection& s = *g.selection_;
             return s.selectedCell() || s.selectedColumn() || s.selectedColumnRange() ||
                    s.selectedDisplayRowRange();
         }},
        {"paste:",
         [](CSVGridView& g) {
             if (!g.mayEdit() || !g.isEditable_) return false;
             if (!(g.selection_->selectedCell() || g.selection_->selectedCellRange() ||
                   (g.rows_->indexComplete() && g.rows_->rowCount() == 0)))
                 return false;
             return !g.clipboard_->presenter().readClipboard().value_or(std::string()).empty();
         }},
        {std::string(Menu::kFillDownAction), [](CSVGridView& g) { return g.fillDownTest(); }},
        {std::string(Menu::kFillSeriesAction),
         [](CSVGridView& g) { return g.isEditable_ && g.selection_->fillSource().has_value(); }},
        {std::string(Menu::kFillUpAction),
         [](CSVGridView& g) {
             return g.fillDownTest() && g.selection_->selectedCellRange() &&
                    g.selection_->selectedCellRange()->rows.count() > 1;
         }},
        {std::string(Menu::kFillRightAction), fillAcrossTest},
        {std::string(Menu::kFillLeftAction), fillAcrossTest},
        {"contextClear:",
         [](CSVGridView& g) {
             return g.mayEdit() && g.isEditable_ &&
                    (g.selection_->selectedCell() || g.selection_->selectedCellRange());
         }},
        {std::string(Menu::kInsertRowAboveAction), rowCommandTest},
        {std::string(Menu::kInsertRowBelowAction), rowCommandTest},
        {std::string(Menu::kDeleteRowAction), rowCommandTest},
    };
    const auto test = tests.find(action);
    return test == tests.end() || test->second(*this);
}

void CSVGridView::applyColumnState(const std::vector<int64_t>& newToOld) {
    std::map<int64_t, double> widths;
    std::set<int64_t> hidden;
    for (size_t p = 0; p < newToOld.size(); ++p) {
        const int64_t old = newToOld[p];
        if (old < 0) continue;
        if (const auto it = userColumnWidths_.find(old); it != userColumnWidths_.end())
            widths[static_cast<int64_t>(p)] = it->second;
        if (hiddenColumns_.count(old)) hidden.insert(static_cast<int64_t>(p));
    }
    userColumnWidths_ = std::move(widths);
    if (headerSortIndicator_) {
        const auto it = std::find(newToOld.begin(), newToOld.end(), headerSortIndicator_->first);
        if (it != newToOld.end())
            headerSortIndicator_->first = static_cast<int64_t>(it - newToOld.begin());
        else
            headerSortIndicator_.reset();
        redraw();
    }
    setHiddenColumns(std::move(hidden));
}

void CSVGridView::contextMenuEvent(QContextMenuEvent* event) {
    // The menu key's request carries no point of the user's: hit-testing it
    // would select whatever cell lies there.
    if (event->reason() == QContextMenuEvent::Keyboard) {
        contextMenu_->popUpKeyboardMenu();
        return;
    }
    contextMenu_->popUpAt(contentPoint(event->pos()), event->globalPos());
}

}  // namespace tavrin::csvui
