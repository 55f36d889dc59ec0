// The grid's model side: display rows and records, row fetching and the row
// cache, fonts and zoom, column measuring and layout, hidden columns and user
// widths, the virtual scroll geometry and the view's life cycle.

#include "csvui/CSVGridView.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QScrollBar>
#include <QToolTip>

#include <algorithm>
#include <climits>
#include <cmath>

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

}  // namespace

// ---------------------------------------------------------------------------
// Construction

CSVGridView::CSVGridView(QWidget* parent)
    : QAbstractScrollArea(parent),
      clipboard_(std::make_unique<CSVGridClipboard>(*this)),
      selection_(std::make_unique<CSVGridSelection>(*this)),
      mouse_(std::make_unique<CSVGridMouse>(*this)),
      rows_(std::make_unique<CSVGridRows>(*this)) {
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
            [this](int) { followingEnd_.reset(); });
}

CSVGridView::~CSVGridView() {
    if (inlineEditor_) inlineEditor_->removeEventFilter(this);
}

// ---------------------------------------------------------------------------
// Display rows and records

int64_t CSVGridView::rowCount() const {
    return recordIndex ? recordIndex->rowCount() : 0;
}

bool CSVGridView::indexComplete() const {
    return recordIndex && recordIndex->isComplete();
}

bool CSVGridView::showsStarterRow() const {
    return isEditable && !visibleRows_ && recordIndex && recordIndex->isComplete() &&
           recordIndex->rowCount() == 0;
}

int64_t CSVGridView::extraRowCount() const {
    if (!isEditable || visibleRows_ || !indexComplete()) return 0;
    return showsStarterRow() ? 2 : 1;
}

std::optional<int64_t> CSVGridView::addRowRecord() const {
    if (!isEditable || visibleRows_ || !indexComplete()) return std::nullopt;
    return showsStarterRow() ? rowCount() + 1 : rowCount();
}

int64_t CSVGridView::displayRowCount() const {
    const int64_t base = visibleRows_ ? static_cast<int64_t>(visibleRows_->size()) : rowCount();
    return base + extraRowCount();
}

std::optional<int64_t> CSVGridView::recordForDisplayRow(int64_t displayRow) const {
    if (visibleRows_) {
        if (displayRow < 0 || displayRow >= static_cast<int64_t>(visibleRows_->size()))
            return std::nullopt;
        return (*visibleRows_)[static_cast<size_t>(displayRow)];
    }
    if (!recordIndex || displayRow < 0 || displayRow >= rowCount() + extraRowCount())
        return std::nullopt;
    return displayRow;
}

std::optional<int64_t> CSVGridView::displayRowForRecord(int64_t record) const {
    if (!visibleRows_) return record;
    const auto& rows = *visibleRows_;
    const auto it = std::lower_bound(rows.begin(), rows.end(), record);
    if (it == rows.end() || *it != record) return std::nullopt;
    return static_cast<int64_t>(it - rows.begin());
}

bool CSVGridView::headerRecordPresent() const {
    return hasHeaderRow && rowCount() > 0;
}

bool CSVGridView::showsColumnBand() const {
    if (!recordIndex) return false;
    const int64_t rows = rowCount();
    if (recordIndex->isComplete() && rows == 0) return true;
    return !hasHeaderRow && rows > 0;
}

bool CSVGridView::showsAddColumnSlot() const {
    if (!isEditable || visibleRows_ || !onAddColumn || !indexComplete()) return false;
    const int64_t expected = recordIndex->expectedColumns();
    const int64_t laidOut = columnCount();
    if (expected >= 1 && laidOut >= expected) return true;
    if (expected < 1 && laidOut >= 1) return true;
    return rowCount() == 0;
}

// ---------------------------------------------------------------------------
// Rows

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

void CSVGridView::measureColumns(bool keepingWider) {
    const std::vector<double> before = keepingWider ? columnWidths_ : std::vector<double>();
    if (!recordIndex) return;
    const int64_t rows = rowCount();
    const int64_t base = rows == 0 ? std::max<int64_t>(blankColumnFallback_, 1) : 1;
    const int64_t expected = recordIndex->expectedColumns();
    const int64_t sample = std::min<int64_t>(rows, kMeasuredRows);
    // Until the index has seen enough rows to settle its column count (the
    // head of a file still being scanned), the widest sampled row counts.
    int64_t sampledWidth = 0;
    if (expected < 1)
        for (int64_t r = 0; r < sample; ++r)
            if (const auto row = rows_->cells(r))
                sampledWidth = std::max<int64_t>(sampledWidth, row->size());
    const int64_t columns =
        std::min<int64_t>(std::max({base, expected, sampledWidth}), kMaxDisplayFields);
    std::vector<int64_t> counts(static_cast<size_t>(columns), rows == 0 ? 10 : 1);
    // Rows already decoded are measured from their cells; the others from
    // their bytes, neither decoded nor kept (most of them are never drawn).
    std::vector<csv::CSVField> fields;
    for (int64_t r = 0; r < sample; ++r) {
        if (const QStringList* cached = rows_->cachedCells(r)) {
            const QStringList& row = *cached;
            const int64_t n = std::min<int64_t>(columns, row.size());
            for (int64_t c = 0; c < n; ++c) {
                auto& count = counts[static_cast<size_t>(c)];
                count = std::max(count, CSVGridRows::characterCount(row[c], kMeasuredCharacters));
            }
            continue;
        }
        countFieldCharacters(r, fields, counts);
    }
    columnWidths_.assign(static_cast<size_t>(columns), 0);
    for (size_t c = 0; c < counts.size(); ++c)
        columnWidths_[c] = clampWidth(charWidth_ * static_cast<double>(counts[c]) + 16, 50, 420);
    // Header names are drawn in the header font beside the sort glyph: the
    // column is as wide as the name needs there, under the same caps.
    if (headerRecordPresent()) {
        if (const auto header = rows_->cells(0)) {
            const QFontMetricsF metrics(headerFont_);
            for (int64_t c = 0; c < columns && c < header->size(); ++c) {
                const QString name = (*header)[c].left(kMeasuredCharacters);
                if (name.isEmpty()) continue;
                auto& width = columnWidths_[static_cast<size_t>(c)];
                width = std::max(
                    width,
                    clampWidth(metrics.horizontalAdvance(name) + kHeaderTextInsets, 50, 420));
            }
        }
    }
    // Measured again from the same rows for the same columns: a column the
    // first measure made wider keeps that width (its values needed it).
    if (before.size() == columnWidths_.size()) {
        for (size_t c = 0; c < columnWidths_.size(); ++c)
            columnWidths_[c] = std::max(columnWidths_[c], before[c]);
    }
    applyColumnOverrides();
    measuredExpectedColumns_ = expected;
    columnLayoutBuilt_ = rows > 0 || (recordIndex->isComplete() && rows == 0);
    tailMeasured_ = false;
}

void CSVGridView::countFieldCharacters(int64_t row, std::vector<csv::CSVField>& fields,
                                       std::vector<int64_t>& counts) {
    const auto bytes = rows_->recordBytes(row);
    if (!bytes) return;
    csv::CSVField::splitInto(*bytes, recordIndex->delimiter().byte, fields, counts.size());
    const csv::ByteSpan record(*bytes);
    const size_t n = std::min(counts.size(), fields.size());
    for (size_t c = 0; c < n; ++c) {
        const auto& field = fields[c];
        counts[c] =
            std::max(counts[c], CSVGridRows::fieldCharacterCount(field.bytes(record), field.quoted,
                                                                 kMeasuredCharacters));
    }
}

void CSVGridView::widenColumnsFor(int64_t from, int64_t to) {
    const int64_t columns = columnCount();
    if (columns == 0) return;
    std::vector<int64_t> counts(static_cast<size_t>(columns), 0);
    std::vector<csv::CSVField> fields;
    for (int64_t r = std::max<int64_t>(from, 0); r < to; ++r) {
        countFieldCharacters(r, fields, counts);
    }
    bool widened = false;
    for (int64_t c = 0; c < columns; ++c) {
        if (userColumnWidths_.contains(c) || hiddenColumns_.contains(c)) continue;
        auto& width = columnWidths_[static_cast<size_t>(c)];
        const double needed = clampWidth(
            charWidth_ * static_cast<double>(counts[static_cast<size_t>(c)]) + 16, 50, 420);
        if (needed > width) {
            width = needed;
            widened = true;
        }
    }
    if (widened) recomputeColumnOffsets();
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
    if (!recordIndex) {
        contentWidth_ = 400;
        contentHeight_ = 100;
        updateScrollBars();
        redraw();
        return;
    }
    const int64_t rows = rowCount();
    // A layout measured before the scan settled the column count is measured again.
    bool remeasure = false;
    if (columnLayoutBuilt_ && recordIndex->expectedColumns() != measuredExpectedColumns_) {
        columnLayoutBuilt_ = false;
        remeasure = true;
    }
    if (!columnLayoutBuilt_ && (rows > 0 || recordIndex->isComplete())) measureColumns(remeasure);
    // Once the whole table is indexed, its last rows widen the columns
    // measured from its first ones (growing ids and counts show in full).
    if (columnLayoutBuilt_ && !tailMeasured_ && recordIndex->isComplete()) {
        tailMeasured_ = true;
        if (rows > kMeasuredRows) widenColumnsFor(rows - kMeasuredRows, rows);
    }
    gutterWidth_ = reservedGutterWidth();
    const double columnsWidth = columnXOffsets_.empty() ? 400 : columnXOffsets_.back();
    const double margin = showsAddColumnSlot() ? addColumnSlotWidth() + 12 : 40;
    contentWidth_ =
        std::max(gutterWidth_ + columnsWidth + margin, static_cast<double>(viewport()->width()));
    laidOutDisplayRows_ = displayRowCount();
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
    const int64_t rows = rowCount();
    if (!recordIndex || recordIndex->isComplete()) return rows;
    const int64_t scanned = recordIndex->bytesScanned();
    const int64_t total = recordIndex->totalBytes();
    if (rows < 1 || scanned < 1 || total <= scanned) return rows;
    const double estimate =
        static_cast<double>(rows) * static_cast<double>(total) / static_cast<double>(scanned);
    return std::max(rows, static_cast<int64_t>(std::ceil(estimate * 1.1)));
}

double CSVGridView::reservedGutterWidth() {
    if (gutterReservedFor_ != recordIndex.get()) {
        gutterReservedFor_ = recordIndex.get();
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
    if (!recordIndex) return;
    const int64_t rows = rowCount();
    // Rows arriving under a laid-out table change nothing already drawn:
    // published rows are final, the header, the column band and the
    // add-column slot depend only on whether there are rows and whether the
    // scan is done, and the columns on the sample they were measured from.
    const bool unchangedLayout = columnLayoutBuilt_ && !recordIndex->isComplete() &&
                                 laidOutDisplayRows_ > 0 && rows > 0 &&
                                 recordIndex->expectedColumns() == measuredExpectedColumns_ &&
                                 reservedGutterWidth() == gutterWidth_;
    if (!unchangedLayout) {
        rebuildColumnLayout();
        return;
    }
    const int64_t before = laidOutDisplayRows_;
    const int64_t after = displayRowCount();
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
    if (column < 0 || column >= columnCount() || hiddenColumns_.count(column) || !recordIndex)
        return;
    double header = 0;
    if (headerRecordPresent()) {
        if (const auto row = rows_->cells(0); row && column < row->size())
            header =
                charWidth_ * static_cast<double>(CSVGridRows::characterCount((*row)[column], 80)) +
                24;
    } else if (showsColumnBand()) {
        header =
            charWidth_ * static_cast<double>(QStringLiteral("Column %1").arg(column + 1).size()) +
            24;
    }
    const int64_t rows = rowCount();
    int64_t widest = 1;
    const int64_t first = hasHeaderRow ? 1 : 0;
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
    if (columnWidths_.empty() || !recordIndex) return;
    measureColumns();
    rebuildColumnLayout();
    redraw();
    onSelectionChange.notify();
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
    if (recordIndex && rowCount() == 0) {
        columnLayoutBuilt_ = false;
        rebuildColumnLayout();
    }
}

// ---------------------------------------------------------------------------
// Life cycle and row filter

void CSVGridView::invalidateRows() {
    rows_->clear();
    columnLayoutBuilt_ = false;
    selection_->clearSelection();
    setVisibleRows(std::nullopt);
    rebuildColumnLayout();
}

void CSVGridView::setVisibleRows(std::optional<std::vector<int64_t>> rows) {
    const bool bothNone = !visibleRows_ && !rows;
    visibleRows_ = std::move(rows);
    if (bothNone) return;
    clipboard_->postFillContext.reset();
    redraw();
    selection_->clearSelection();
    rebuildColumnLayout();
}

void CSVGridView::replaceRecordIndex(std::shared_ptr<csv::CSVRecordIndex> index) {
    const auto cell = selectedCell_;
    const auto column = selectedColumn_;
    recordIndex = std::move(index);
    invalidateRows();
    if (cell && cell->row < rowCount()) selection_->setSelectedCell(cell);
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
        if (const auto d = displayRowForRecord(editingCell_->row)) {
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
    if (repaintPending_ || !viewport()->isVisible() || !recordIndex || rowCount() == 0)
        return false;
    if ((dx != 0) == (dy != 0) || dx != std::round(dx) || dy != std::round(dy)) return false;
    if (clipboard_->fillPreview || clipboard_->postFillContext || mouse_->moveDropBoundary ||
        mouse_->activeDrag.kind != CSVGridMouse::ActiveDrag::Kind::none)
        return false;
    const int width = viewport()->width();
    const int height = viewport()->height();
    if (std::abs(dx) >= width / 2 || std::abs(dy) >= height / 2) return false;
    const double h = rowHeight_;
    // The strip at the top that stays put: the pinned header or the column
    // band, with the shadow they cast on the rows scrolling under them.
    const bool pinnedBefore = freezeHeader && headerRecordPresent() && pixelOriginY_ > h;
    const bool pinnedAfter = freezeHeader && headerRecordPresent() && originY_ > h;
    if (pinnedBefore != pinnedAfter || (pixelOriginY_ > 0) != (originY_ > 0)) return false;
    // The strip at the left that stays put while the columns move: the
    // frozen columns (their right edge here), else the row numbers.
    auto frozenEdge = [&](double x) -> double {
        if (frozenLeadingColumns < 1 || columnCount() == 0 || x <= 0) return 0;
        const double edge =
            columnXOffsets_[static_cast<size_t>(std::min(frozenLeadingColumns, columnCount()) - 1)];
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
    if (frozenLeadingColumns > 0 && columnCount() > 0) {
        const double frozenEdge =
            columnXOffsets_[static_cast<size_t>(std::min(frozenLeadingColumns, columnCount()) - 1)];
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
    if (recordIndex) {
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
    if (!selectedCell_ || selectedColumn_ || selectedColumnRange_ || selectedDisplayRowRange_ ||
        selectedCellRange_ || clipboard_->fillPreview || clipboard_->postFillContext ||
        editingCell_)
        return std::nullopt;
    const auto from = displayRowForRecord(selectedCell_->row);
    const auto to = displayRowForRecord(record);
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
    if (!isEditable) return std::nullopt;
    std::optional<QRectF> r;
    if (selectedCellRange_) {
        r = rectForDisplayRows(selectedCellRange_->rows, selectedCellRange_->cols);
    } else if (selectedCell_ && selectedCell_->row != addRowRecord().value_or(-1)) {
        if (const auto d = displayRowForRecord(selectedCell_->row))
            r = rectForDisplayRows({*d, *d}, {selectedCell_->col, selectedCell_->col});
    }
    if (!r) return std::nullopt;
    return QRectF(r->right() - 4.5 - 1, r->bottom() - 4.5 - 1, 9, 9);
}

// ---------------------------------------------------------------------------
// Mouse events: the press, drag and release go to the mouse collaborator

QPointF CSVGridView::contentPoint(QPointF viewportPoint) const {
    return viewportPoint + QPointF(originX_, originY_);
}

std::optional<CellRect> CSVGridView::fillSource() const {
    if (selectedCellRange_) return selectedCellRange_;
    if (selectedCell_ && selectedCell_->row != addRowRecord().value_or(-1))
        if (const auto d = displayRowForRecord(selectedCell_->row))
            return CellRect{{*d, *d}, {selectedCell_->col, selectedCell_->col}};
    return std::nullopt;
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
        if (const auto tip = mouse_->headerToolTip(contentPoint(help->pos())))
            QToolTip::showText(help->globalPos(), *tip, viewport());
        else
            QToolTip::hideText();
        return true;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

}  // namespace tavrin::csvui
