/*
 * Draws two aligned texts as one scrolled list of fixed-height rows and describes the same rows to
 * assistive technology. originY_ alone decides the scroll position: keys, wheel, scroll bar and
 * scrollToVisible() all go through setOriginY(), which clamps it, puts the bar in step and
 * repaints if it moved. Painting and the accessibility classes both take their row range from
 * visibleRows(). The sources, the alignment and the highlighted block are plain public fields, and
 * setting them repaints nothing, so updateSize() has to follow a new alignment.
 */
#include "compare/ui/DiffContentView.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "platform/NotificationCenter.h"
#include "platform/ThreadChecks.h"
#include "render/ui/ChunkLine.h"
#include "render/ui/FixedPitchFont.h"
#include "render/ui/QtConversions.h"

namespace tavrin::compare::ui {

namespace {

constexpr int kWheelRowsPerNotch = 3;
// Tabs stand at every fourth column.
constexpr double kTabColumns = 4;

QColor withAlpha(render::Rgba c, double alpha) {
    return render::toQColor(c.withAlpha(alpha));
}

// The start of a line as drawn: a line is up to 4,096 bytes and only what
// the column can show is laid out. ASCII characters take one column and a
// tab runs to the next stop; other characters count as none (a combining
// mark takes no room), so the cut never hides what would show.
QString displayText(const std::string& line, int columns) {
    int column = 0;
    size_t cut = 0;
    // The loop stops one column past the limit: with columns at 10, a line of plain letters is cut
    // after 11 of them. Bytes of 0x80 and above move the cut but not the column.
    while (cut < line.size() && column <= columns) {
        const auto byte = static_cast<uint8_t>(line[cut]);
        if (byte == '\t') {
            // A tab at column 5 adds 4 - 1 = 3 and lands on 8; one already on a stop, at 4, adds
            // the full 4.
            column += static_cast<int>(kTabColumns) - column % static_cast<int>(kTabColumns);
        } else if (byte < 0x80) {
            ++column;
        }
        ++cut;
    }
    // Not inside a character.
    while (cut < line.size() && (static_cast<uint8_t>(line[cut]) & 0xC0) == 0x80) ++cut;
    return QString::fromUtf8(line.data(), static_cast<qsizetype>(cut));
}

// One visible row for assistive technology: static text labelled "Row <n>"
// whose value reads both sides.
class RowAccessible final : public QAccessibleInterface {
public:
    RowAccessible(DiffContentView* view, int64_t row) : view_(view), row_(row) {}
    bool isValid() const override { return view_ != nullptr; }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override {
        return view_ ? QAccessible::queryAccessibleInterface(view_)->window() : nullptr;
    }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override {
        return view_ ? QAccessible::queryAccessibleInterface(view_) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text t) const override {
        if (!view_) return {};
        if (t == QAccessible::Name) return view_->rowAccessibleLabel(row_);
        if (t == QAccessible::Value) return view_->rowAccessibleValue(row_);
        return {};
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!view_ || !view_->isVisible()) return {};
        QWidget* port = view_->viewport();
        // Worked out anew on each call, so the rectangle follows scrolling. The subtraction is
        // done in 64 bits and only its result, small for a row in view, is narrowed to int.
        const auto top = static_cast<int>(row_ * DiffContentView::kRowHeight - view_->originY());
        const QRect local(0, top, port->width(), DiffContentView::kRowHeight);
        return QRect(port->mapToGlobal(local.topLeft()), local.size());
    }
    QAccessible::Role role() const override { return QAccessible::StaticText; }
    QAccessible::State state() const override {
        QAccessible::State s;
        s.readOnly = true;
        return s;
    }
    int64_t row() const { return row_; }

private:
    // Turns null by itself when the view is destroyed; isValid() then says no and the methods that
    // need the view return empty results.
    QPointer<DiffContentView> view_;
    int64_t row_;
};

// The view for assistive technology: a group labelled with its row count
// whose children are the rows in view.
class ContentAccessible final : public QAccessibleWidget {
public:
    explicit ContentAccessible(DiffContentView* view)
        : QAccessibleWidget(view, QAccessible::Grouping) {}
    // The range from -1 to -2 keeps nothing: row numbers are at least 0 and so above -2, and every
    // registered row is deleted.
    ~ContentAccessible() override { dropRows(-1, -2); }

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return view()->accessibleLabel();
        if (t == QAccessible::Value) return view()->accessibleValue();
        return QAccessibleWidget::text(t);
    }
    int childCount() const override {
        auto [first, last] = rows();
        return last < first ? 0 : static_cast<int>(last - first + 1);
    }
    QAccessibleInterface* child(int index) const override {
        auto [first, last] = rows();
        if (index < 0 || first + index > last) return nullptr;
        // Rows that scrolled out of view are let go.
        const_cast<ContentAccessible*>(this)->dropRows(first, last);
        const int64_t row = first + index;
        auto it = ids_.find(row);
        if (it == ids_.end()) {
            // Registering hands the object to Qt's accessibility cache; only the id is kept here,
            // and dropRows() deletes the object through it. A pointer returned earlier is
            // therefore good only until its row leaves the view and a later child() call drops it.
            auto* element = new RowAccessible(view(), row);
            it = ids_.emplace(row, QAccessible::registerAccessibleInterface(element)).first;
        }
        return QAccessible::accessibleInterface(it->second);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        auto* element = dynamic_cast<const RowAccessible*>(child);
        if (!element) return -1;
        auto [first, last] = rows();
        // The row number decides, not the pointer, so the index always refers to the range now in
        // view and changes with scrolling.
        if (element->row() < first || element->row() > last) return -1;
        return static_cast<int>(element->row() - first);
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        for (int i = 0; i < childCount(); ++i) {
            QAccessibleInterface* c = child(i);
            if (c && c->rect().contains(x, y)) return c;
        }
        return nullptr;
    }

private:
    DiffContentView* view() const { return static_cast<DiffContentView*>(widget()); }
    std::pair<int64_t, int64_t> rows() const {
        const DiffContentView* v = view();
        // Without an alignment and both sources a row has nothing to read, so the range is the
        // empty one, 0 to -1, which childCount() turns into 0.
        if (!v->alignment || !v->leftSource || !v->rightSource || v->rowCount() == 0)
            return {0, -1};
        return v->visibleRows();
    }
    void dropRows(int64_t first, int64_t last) {
        for (auto it = ids_.begin(); it != ids_.end();) {
            if (it->first < first || it->first > last) {
                QAccessible::deleteAccessibleInterface(it->second);
                it = ids_.erase(it);
            } else {
                ++it;
            }
        }
    }
    mutable std::map<int64_t, QAccessible::Id> ids_;
};

QAccessibleInterface* accessibleFactory(const QString& className, QObject* object) {
    // Qt asks with the class names of an object from the most derived upwards, and null tells it
    // to look further.
    if (className == QLatin1String(DiffContentView::staticMetaObject.className()) && object &&
        object->isWidgetType())
        return new ContentAccessible(static_cast<DiffContentView*>(object));
    return nullptr;
}

}  // namespace

DiffContentView::DiffContentView(QWidget* parent) : QAbstractScrollArea(parent) {
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(accessibleFactory);
        return true;
    }();
    (void)factoryInstalled;

    font_ = render::fixedPitchFont();
    // The size has to be set before the metrics and the raw font are taken, as both derive from
    // it.
    font_.setPixelSize(12);
    const QFontMetricsF metrics(font_);
    ascent_ = metrics.ascent();
    // At least 1, because drawSide() divides by it.
    columnWidth_ = std::max(1.0, metrics.horizontalAdvance(QLatin1Char('0')));
    rawFont_ = QRawFont::fromFont(font_);

    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    // Qt no longer clears the viewport before a paint event, so paintEvent() has to fill the whole
    // dirty rectangle itself.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &DiffContentView::onScrollBar);

    // A theme change moves no row, so a repaint is enough: paintEvent() looks the colours up for
    // each frame.
    themeObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
        render::EditorTheme::kThemeChangedNotification,
        alive_.guard([this](const platform::Notification&) { viewport()->update(); }));
    updateScrollBar();
}

DiffContentView::~DiffContentView() {
    platform::NotificationCenter::defaultCenter().removeObserver(themeObserver_);
}

DiffContentView::Palette DiffContentView::palette(bool dark) {
    using render::SystemColor;
    using render::systemColor;
    Palette p;
    p.background = dark ? QColor(30, 30, 30) : QColor(255, 255, 255);
    p.text = dark ? QColor(255, 255, 255, 217) : QColor(0, 0, 0, 217);
    p.number = dark ? QColor(255, 255, 255, 140) : QColor(0, 0, 0, 128);
    // The row tints are translucent, so the background must be painted before them.
    p.modified = withAlpha(systemColor(SystemColor::yellow, dark), 0.18);
    p.removed = withAlpha(systemColor(SystemColor::red, dark), 0.16);
    p.added = withAlpha(systemColor(SystemColor::green, dark), 0.16);
    // The unemphasised selection grey of each appearance.
    p.padding = withAlpha(dark ? render::Rgba{70, 70, 70} : render::Rgba{220, 220, 220}, 0.25);
    p.separator = render::toQColor(systemColor(SystemColor::separator, dark));
    p.accent = render::toQColor(systemColor(SystemColor::blue, dark));
    return p;
}

int64_t DiffContentView::contentHeight() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return std::max<int64_t>(rowCount() * kRowHeight, kMinimumHeight);
}

int64_t DiffContentView::maximumOriginY() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Zero when the content fits: 100 rows are 1,800 pixels, so a view of 500 gives 1,300 and one
    // of 2,000 gives 0.
    return std::max<int64_t>(0, contentHeight() - viewport()->height());
}

void DiffContentView::updateSize() {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Clamps the old origin again, since a shorter alignment or a taller view may have put it out
    // of range. The repaint below is still needed, as setOriginY() does none when the origin
    // stays.
    setOriginY(originY_);
    updateScrollBar();
    viewport()->update();
}

double DiffContentView::scale() const {
    // Pixels per scroll bar step, never under 1. A maximum of 2^31 pixels over 2^30 steps gives 2,
    // while contents within the step limit keep one step per pixel.
    const int64_t maximum = maximumOriginY();
    return maximum > kScrollBarSteps ? static_cast<double>(maximum) / kScrollBarSteps : 1.0;
}

void DiffContentView::updateScrollBar() {
    // setRange() and setValue() can emit valueChanged; without the flag onScrollBar() would turn
    // the rounded bar value back into an origin and move the view.
    updatingBar_ = true;
    const double s = scale();
    QScrollBar* bar = verticalScrollBar();
    bar->setRange(0, static_cast<int>(std::llround(static_cast<double>(maximumOriginY()) / s)));
    bar->setPageStep(std::max(1, static_cast<int>(std::lround(viewport()->height() / s))));
    // A row is 9 steps at scale 2. The floor of 1 keeps the arrows working at scales where 18
    // pixels would round to 0 steps.
    bar->setSingleStep(std::max(1, static_cast<int>(std::lround(kRowHeight / s))));
    bar->setValue(static_cast<int>(std::llround(static_cast<double>(originY_) / s)));
    updatingBar_ = false;
}

void DiffContentView::onScrollBar(int value) {
    if (updatingBar_) return;
    // The last step means the exact end; multiplying a rounded value back could stop some pixels
    // short of it.
    const int64_t y = value >= verticalScrollBar()->maximum()
                          ? maximumOriginY()
                          : static_cast<int64_t>(std::llround(value * scale()));
    setOriginY(y);
}

void DiffContentView::scrollContentsBy(int, int) {
    // Scrolling follows the 64-bit origin, not Qt's int offsets.
}

void DiffContentView::setOriginY(int64_t y) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // The key and wheel handlers pass targets below 0 or past the end and rely on this clamp.
    const int64_t clamped = std::clamp<int64_t>(y, 0, maximumOriginY());
    if (clamped == originY_) {
        updateScrollBar();
        return;
    }
    originY_ = clamped;
    updateScrollBar();
    viewport()->update();
}

void DiffContentView::scrollToVisible(int64_t top, int64_t height) {
    TAVRIN_ASSERT_MAIN_THREAD();
    const int64_t view = viewport()->height();
    const int64_t bottom = top + height;
    if (top < originY_) {
        setOriginY(top);
    } else if (bottom > originY_ + view) {
        // With the origin at 0 and a view of 100, a row from 90 to 108 scrolls to 8. A rectangle
        // 200 high from 90 would give 190, past its own top, so the minimum settles on 90.
        setOriginY(std::min(top, bottom - view));
    }
}

double DiffContentView::gutterWidth() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    int64_t largest = 1;
    if (leftSource) largest = std::max(largest, leftSource->lineCount);
    if (rightSource) largest = std::max(largest, rightSource->lineCount);
    const auto digits = static_cast<double>(std::to_string(largest).size());
    // At 7 pixels a digit, six digits need 42 + 8 + 4 = 54 and stay within 56, while seven need 61
    // and widen both gutters alike.
    return std::max(kGutterWidth, std::ceil(digits * columnWidth_) + kNumberGap + kNumberMargin);
}

std::pair<int64_t, int64_t> DiffContentView::visibleRows() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    const int64_t first = std::max<int64_t>(originY_ / kRowHeight, 0);
    const int64_t bottom = originY_ + viewport()->height();
    // Rounded up, then capped at the last row: a view of 100 pixels from 0 gives 117 / 18 = 6, one
    // past row 5, which covers 90 to 108. With no rows the cap is -1 and the range is empty.
    const int64_t last = std::min(rowCount() - 1, (bottom + kRowHeight - 1) / kRowHeight);
    return {first, last};
}

void DiffContentView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    updateSize();
}

void DiffContentView::drawSide(QPainter& painter, const QString& number, const std::string& text,
                               double numberEnd, double textStart, double textWidth, double y,
                               const Palette& colours) {
    const double tab = kTabColumns * columnWidth_;
    painter.setPen(colours.number);
    const render::ChunkLine digits(number, {}, font_, rawFont_, tab);
    digits.draw(painter, QPointF(numberEnd - digits.width(), y + 1.5), ascent_);
    if (textWidth <= 0 || text.empty()) return;
    painter.save();
    // displayText() may leave more than a column too much, and the clip keeps that inside the
    // pane. save() and restore() confine the clip to this one text.
    painter.setClipRect(QRectF(textStart, y, textWidth, kRowHeight), Qt::IntersectClip);
    painter.setPen(colours.text);
    const int columns = static_cast<int>(std::ceil(textWidth / columnWidth_));
    const render::ChunkLine line(displayText(text, columns), {}, font_, rawFont_, tab);
    line.draw(painter, QPointF(textStart, y + 1.5), ascent_);
    painter.restore();
}

void DiffContentView::paintEvent(QPaintEvent* event) {
    QElapsedTimer timer;
    timer.start();
    QPainter painter(viewport());
    const Palette colours = palette(render::EditorTheme::current().dark());
    const QRect dirty = event->rect();
    painter.fillRect(dirty, colours.background);

    const bool drawable = alignment && leftSource && rightSource;
    auto [first, last] = drawable ? visibleRows() : std::pair<int64_t, int64_t>{0, -1};
    const double width = viewport()->width();
    // One pixel goes to the divider: a width of 801 gives panes of 400, the divider at 400 and the
    // right pane from 401.
    const double half = (width - 1) / 2;
    const double gutter = drawable ? gutterWidth() : kGutterWidth;
    painter.setFont(font_);
    // Rows in viewport coordinates: content y minus the origin.
    const auto top = [&](int64_t row) { return static_cast<double>(row * kRowHeight - originY_); };
    for (int64_t r = first; r <= last; ++r) {
        const double y = top(r);
        const int64_t l = alignment->leftLine(r);
        const int64_t rr = alignment->rightLine(r);
        if (alignment->isChanged(r)) {
            // A line on both sides means a modified row, tinted across the full width. One missing
            // on the left was added on the right, one missing on the right was removed, and the
            // side without a line gets the padding tint.
            if (l >= 0 && rr >= 0) {
                painter.fillRect(QRectF(0, y, width, kRowHeight), colours.modified);
            } else if (l < 0) {
                painter.fillRect(QRectF(half + 1, y, half, kRowHeight), colours.added);
                painter.fillRect(QRectF(0, y, half, kRowHeight), colours.padding);
            } else {
                painter.fillRect(QRectF(0, y, half, kRowHeight), colours.removed);
                painter.fillRect(QRectF(half + 1, y, half, kRowHeight), colours.padding);
            }
        }
        // Each pane: its gutter, then the text up to 4 short of its right edge.
        const double textWidth = half - gutter - 4;
        const double rightPane = half + 1;
        // Lines count from 0 and are shown from 1. A negative line means this side has none, and
        // the check against lineCount keeps the source from being asked for a line it lacks.
        if (l >= 0 && l < leftSource->lineCount)
            drawSide(painter, QString::number(l + 1), leftSource->line(l), gutter - kNumberGap,
                     gutter, textWidth, y, colours);
        if (rr >= 0 && rr < rightSource->lineCount)
            drawSide(painter, QString::number(rr + 1), rightSource->line(rr),
                     rightPane + gutter - kNumberGap, rightPane + gutter, textWidth, y, colours);
    }
    if (drawable) {
        painter.fillRect(QRectF(half, dirty.top(), 1, dirty.height()), colours.separator);
        const auto& blocks = alignment->blocks();
        // Drawn after the rows so that their tints do not cover the outline. An index outside the
        // blocks, such as -1, draws nothing.
        if (highlightedBlock >= 0 && highlightedBlock < static_cast<int64_t>(blocks.size())) {
            const RowRange block = blocks[static_cast<size_t>(highlightedBlock)];
            const QRectF outline(0.5, top(block.lower), width - 1,
                                 static_cast<double>(block.count() * kRowHeight));
            if (outline.intersects(QRectF(dirty)) || outline.contains(QRectF(dirty))) {
                painter.setPen(QPen(colours.accent, 2));
                painter.setBrush(Qt::NoBrush);
                painter.drawRect(outline);
            }
        }
    }
    // Ended here rather than by the destructor, so that finishing the painter counts in the
    // measured time and no painter is active on the viewport while slots run.
    painter.end();
    lastFrameMs_ = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    Q_EMIT framePainted(lastFrameMs_);
}

void DiffContentView::mousePressEvent(QMouseEvent* event) {
    const double y = static_cast<double>(originY_) + event->position().y();
    // An origin of 180 and a click at 20 make 200, and 200 / 18 is row 11. A click under the last
    // row reaches no callback, yet the event is still accepted.
    const auto row = static_cast<int64_t>(std::floor(y / kRowHeight));
    if (alignment && row >= 0 && row < rowCount() && onRowClick) onRowClick(row);
    event->accept();
}

void DiffContentView::keyPressEvent(QKeyEvent* event) {
    // A page is the view less one row, so a row of context stays: 500 pixels move by 482. A view
    // lower than two rows still moves by one row.
    const int64_t page = std::max<int64_t>(kRowHeight, viewport()->height() - kRowHeight);
    switch (event->key()) {
        case Qt::Key_Down:
            setOriginY(originY_ + kRowHeight);
            break;
        case Qt::Key_Up:
            setOriginY(originY_ - kRowHeight);
            break;
        case Qt::Key_PageDown:
        case Qt::Key_Space:
            setOriginY(originY_ + page);
            break;
        case Qt::Key_PageUp:
            setOriginY(originY_ - page);
            break;
        case Qt::Key_Home:
            setOriginY(0);
            break;
        case Qt::Key_End:
            setOriginY(maximumOriginY());
            break;
        default:
            QAbstractScrollArea::keyPressEvent(event);
            return;
    }
    event->accept();
}

void DiffContentView::wheelEvent(QWheelEvent* event) {
    // A pixel delta is used as it is; otherwise one notch, 120 units of angle, makes 3 * 18 = 54
    // pixels. Positive values scroll towards the top, hence the subtraction.
    int dy = event->pixelDelta().y();
    if (dy == 0)
        dy = static_cast<int>(
            std::lround(event->angleDelta().y() * kWheelRowsPerNotch * kRowHeight / 120.0));
    setOriginY(originY_ - dy);
    event->accept();
}

QString DiffContentView::accessibleLabel() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!alignment) return QStringLiteral("Comparison");
    return QStringLiteral("Comparison, %1 rows").arg(rowCount());
}

QString DiffContentView::accessibleValue() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (highlightedBlock < 0) return {};
    return QStringLiteral("Difference %1 selected").arg(highlightedBlock + 1);
}

QString DiffContentView::rowAccessibleLabel(int64_t row) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return QStringLiteral("Row %1").arg(row + 1);
}

QString DiffContentView::rowAccessibleValue(int64_t row) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!alignment || !leftSource || !rightSource) return {};
    const int64_t l = alignment->leftLine(row);
    const int64_t r = alignment->rightLine(row);
    const auto side = [](const char* name, int64_t line, DiffPaneSource& source) {
        if (line < 0 || line >= source.lineCount) return QStringLiteral("%1: no line").arg(name);
        const std::string& text = source.line(line);
        // The line's text is filled in last, so a %1 inside it is not taken for a placeholder by a
        // later arg(). A row reads, for example, "left 12: abc; right: no line".
        return QStringLiteral("%1 %2: %3").arg(name).arg(line + 1).arg(render::toQString(text));
    };
    return side("left", l, *leftSource) + QStringLiteral("; ") + side("right", r, *rightSource);
}

}  // namespace tavrin::compare::ui
