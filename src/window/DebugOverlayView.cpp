/*
 * Shows document diagnostics as a small panel of label and value rows lying over the editor's
 * text. Each update turns the figures into strings; while the panel is hidden it stops there and
 * marks the text stale, and showing the panel catches up. renderRows then wraps and measures the
 * values, and layOutRows stacks the rows and fits the panel to them. Painting reads only that
 * finished layout, so new strings must pass through renderRows before they can appear.
 */
#include "window/DebugOverlayView.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QImage>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "platform/ByteCountFormatter.h"
#include "platform/Paths.h"
#include "render/EditorTheme.h"
#include "render/ui/BandedPaint.h"
#include "render/ui/FixedPitchFont.h"
#include "render/ui/QtConversions.h"
#include "render/ui/UiMetrics.h"
#include "render/ui/ViewportRenderer.h"
#include "window/StatusBarView.h"

namespace tavrin::window {

namespace {

std::string upper(std::string text) {
    // The byte is taken as unsigned char because std::toupper is undefined for a negative char,
    // which bytes above 127 can be.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Negative counts are raised to 0 before the cast; -1 would otherwise turn into the largest 64-bit
// number.
std::string bytes(int64_t count) {
    return formatStatusBytes(static_cast<uint64_t>(std::max<int64_t>(count, 0)));
}

constexpr double kPadding = 10;
constexpr double kTabInterval = 56;    // the value starts at the next tab stop after the label
constexpr double kRowSpacing = 1.5;    // between the lines of the rows
constexpr double kGroupSpacing = 7;    // after a row that ends a group
constexpr double kHeadingSpacing = 6;  // after the heading
constexpr double kCornerRadius = 8;
// Device rows of the panel copied at a time (see paintEvent).
constexpr int kPanelBandDeviceRows = 16;
const QString kHeading = QStringLiteral("DIAGNOSTICS");

QFont sizedFont(QFont font, double designPoints, QFont::Weight weight) {
    font = render::uiFont(std::move(font), designPoints);
    font.setWeight(weight);
    return font;
}

// Where a value starts after its label: the first tab stop past the label.
double valueOffset(const QFontMetricsF& labels, const QString& label) {
    // A label ending exactly on a stop moves on to the next one, so a gap always remains. With
    // stops every 56, a label 40 wide puts its value at 56, and one 56 wide puts it at 112.
    const double width = labels.horizontalAdvance(label);
    return kTabInterval * (std::floor(width / kTabInterval) + 1);
}

// `text` broken at spaces into lines of at most `width` (a word wider than
// that is broken between characters).
std::vector<QString> wrapped(const QString& text, const QFontMetricsF& metrics, double width) {
    // The result holds at least one line, even for empty text, so each row keeps a height.
    if (metrics.horizontalAdvance(text) <= width) return {text};
    std::vector<QString> lines;
    QString line;
    auto fits = [&](const QString& candidate) {
        return metrics.horizontalAdvance(candidate) <= width;
    };
    // split keeps empty parts, so a run of several spaces inside a line survives the joining.
    for (const QString& word : text.split(QLatin1Char(' '))) {
        const QString joined = line.isEmpty() ? word : line + QLatin1Char(' ') + word;
        if (fits(joined)) {
            line = joined;
            continue;
        }
        if (!line.isEmpty()) lines.push_back(line);
        line = word;
        // Each pass cuts off the longest start that fits, or a single character when even that is
        // too wide, so the line shrinks every time and the loop ends. With room for 4 equal
        // characters, "abcdef" gives "abcd" and leaves "ef" to be joined by the next word.
        while (!fits(line) && line.size() > 1) {
            qsizetype cut = line.size() - 1;
            while (cut > 1 && !fits(line.left(cut))) --cut;
            lines.push_back(line.left(cut));
            line = line.mid(cut);
        }
    }
    if (!line.isEmpty() || lines.empty()) lines.push_back(line);
    return lines;
}

}  // namespace

// Builds the text from its arguments alone and touches no widget. The third member of a row, where
// given, marks the end of a group. The Tail and CSV rows come and go, so the position of the rows
// after them is not fixed.
std::vector<OverlayRow> overlayRows(const document::DocumentDiagnostics& d, int64_t firstLine,
                                    int64_t endLine, const std::optional<std::string>& csvText,
                                    double frameMs, double fps, double cacheHitFraction) {
    using platform::formatGroupedInteger;
    std::vector<OverlayRow> rows;
    rows.push_back({"File", platform::displayPath(d.url.filename())});
    rows.push_back({"Size", formatStatusBytes(d.fileSize) + " \u00b7 doc " +
                                formatStatusBytes(d.documentLength)});
    rows.push_back({"Enc", d.encoding + " (" + upper(d.lineEnding) + ")"});
    rows.push_back({"Mode",
                    d.openModeLabel + (d.isReadOnly ? " \u00b7 read-only" : "") +
                        (d.isDegraded ? " \u00b7 degraded" : ""),
                    true});
    // The line total is marked as an estimate with "~", and the fraction is rounded to a whole
    // percent: 0.427 shows as 43%.
    rows.push_back({"Index", formatGroupedInteger(d.indexedLines) + " / ~" +
                                 formatGroupedInteger(d.estimatedLines) + " (" +
                                 std::to_string(std::lround(d.indexProgressFraction * 100)) +
                                 "%)"});
    rows.push_back({"Tier", d.indexTierName});
    rows.push_back({"Build",
                    fmt::format("{:.2f}s \u00b7 {} chunks", d.indexBuildSeconds, d.indexChunks),
                    true});
    rows.push_back({"Pieces", std::to_string(d.pieceCount) +
                                  (d.compactionRunning ? " (compacting)" : "") + " \u00b7 append " +
                                  formatStatusBytes(d.appendBufferBytes) + " \u00b7 merged " +
                                  std::to_string(d.compactionPiecesMerged) + "/" +
                                  std::to_string(d.compactionRuns) + " runs"});
    rows.push_back(
        {"Deltas", std::to_string(d.deltaCount) + " \u00b7 " + bytes(d.deltaMemoryBytes)});
    rows.push_back({"Undo", std::to_string(d.undoDepth) + " \u00b7 " + bytes(d.undoMemoryBytes) +
                                " \u00b7 redo " + std::to_string(d.redoDepth)});
    rows.push_back({"Undo cap", d.undoCapSummary, true});
    // The row stays after following is switched off as long as appended bytes were counted, so the
    // total can still be read.
    if (d.isTailFollowing || d.tailBytesAppendedSinceOpen != 0) {
        std::string rate = "\u2014";
        // The rate is the average since opening, not the current speed: 6000 bytes in 3 seconds
        // give 2000 a second. During the first second a dash stands in, as a tiny divisor would
        // give wild figures.
        if (d.secondsSinceOpen > 1.0 && d.tailBytesAppendedSinceOpen > 0) {
            rate = formatStatusBytes(static_cast<uint64_t>(
                       static_cast<double>(d.tailBytesAppendedSinceOpen) / d.secondsSinceOpen)) +
                   "/s";
        }
        std::string tail = std::string("follow ") + (d.isTailFollowing ? "on" : "off") +
                           " \u00b7 +" + formatStatusBytes(d.tailBytesAppendedSinceOpen) +
                           " \u00b7 " + rate;
        if (d.tailLagBytes != 0) tail += " \u00b7 behind " + formatStatusBytes(d.tailLagBytes);
        if (d.tailLastSkip) {
            tail += " \u00b7 skipped bytes " +
                    formatGroupedInteger(static_cast<int64_t>(d.tailLastSkip->lower)) + " to " +
                    formatGroupedInteger(static_cast<int64_t>(d.tailLastSkip->upper));
        }
        rows.push_back({"Tail", tail});
    }
    if (csvText) rows.push_back({"CSV", *csvText});
    rows.push_back({"Frame", fmt::format("{:.2f} ms \u00b7 ~{:.0f} fps", frameMs, fps)});
    rows.push_back({"Cache", std::to_string(std::lround(cacheHitFraction * 100)) + "% hit"});
    rows.push_back({"View", "lines " + std::to_string(firstLine + 1) + "\u2026" +
                                std::to_string(std::max(endLine, firstLine))});
    return rows;
}

DebugOverlayView::DebugOverlayView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("debugOverlay"));
    // Opaque inside its rounded outline (the mask): a repaint of the panel,
    // which comes with every edit while it shows, never repaints the text
    // beneath it.
    setAttribute(Qt::WA_OpaquePaintEvent);
    const QFont general = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    headingFont_ = sizedFont(general, 9, QFont::DemiBold);
    headingFont_.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
    labelFont_ = sizedFont(general, 10, QFont::Medium);
    valueFont_ = render::uiFont(render::fixedPitchFont(), 10.5);
    // layOutRows keeps to the same two bounds, so the widget's own limits do not alter the size it
    // asks for.
    setMinimumHeight(kMinimumHeight);
    setMaximumWidth(kMaximumWidth);
}

// This method hides QWidget::update, which is why repaints in this class are requested with the
// qualified name.
void DebugOverlayView::update(const document::DocumentDiagnostics& diagnostics, int64_t firstLine,
                              int64_t endLine, const std::optional<std::string>& csvText,
                              double frameMs, double fps, double cacheHitFraction) {
    rows_ = overlayRows(diagnostics, firstLine, endLine, csvText, frameMs, fps, cacheHitFraction);
    // A hidden panel costs only the building of strings; measuring and wrapping wait for
    // showEvent.
    if (!isVisible()) {
        textStale_ = true;
        return;
    }
    renderRows();
}

void DebugOverlayView::showEvent(QShowEvent* event) {
    // Done before the base class handles the event, so the layout and size are current by the time
    // the panel is painted.
    if (textStale_) renderRows();
    QWidget::showEvent(event);
}

void DebugOverlayView::renderRows() {
    textStale_ = false;
    const QFontMetricsF labels(labelFont_);
    const QFontMetricsF values(valueFont_);
    // A row whose label and value did not change keeps its lines and
    // measurements; only the changed rows are measured and repainted.
    std::vector<LaidOutRow> next;
    next.reserve(rows_.size());
    std::vector<size_t> changed;
    for (size_t i = 0; i < rows_.size(); ++i) {
        const auto& row = rows_[i];
        LaidOutRow line;
        line.label = QString::fromStdString(row.label);
        line.value = QString::fromStdString(row.value);
        line.endsGroup = row.endsGroup;
        // Rows are matched by position, not by label. When a Tail row appears, the rows after it
        // meet a different neighbour and are measured again.
        const LaidOutRow* before = i < laidOut_.size() ? &laidOut_[i] : nullptr;
        if (before && before->label == line.label && before->endsGroup == line.endsGroup) {
            if (before->value == line.value) {
                next.push_back(*before);
                continue;
            }
            // The value's start depends on the label alone, so it carries over when only the value
            // changed.
            line.valueX = before->valueX;
        } else {
            line.valueX = valueOffset(labels, line.label);
        }
        // The room for a value is the maximum width less both paddings and the label's share: with
        // the value at 56, that is the maximum less 76.
        line.lines = wrapped(line.value, values, kMaximumWidth - 2 * kPadding - line.valueX);
        for (const QString& text : line.lines)
            line.width = std::max(line.width, values.horizontalAdvance(text));
        changed.push_back(i);
        next.push_back(std::move(line));
    }
    const bool sameRows = next.size() == laidOut_.size();
    laidOut_ = std::move(next);
    const QSize before = size();
    const bool moved = layOutRows();
    if (!sameRows || moved || size() != before) {
        QWidget::update();
        return;
    }
    for (const size_t i : changed) {
        const auto& row = laidOut_[i];
        QWidget::update(QRect(0, static_cast<int>(std::floor(row.top)), width(),
                              static_cast<int>(std::ceil(row.height)) + 1));
    }
}

// Stacks the rows below the heading and fits the panel around them. It relies on the lines and
// widths measured by renderRows and wraps nothing itself. Returns true when a row's top or the
// panel's size changed.
bool DebugOverlayView::layOutRows() {
    const QFontMetricsF heading(headingFont_);
    const QFontMetricsF labels(labelFont_);
    const QFontMetricsF values(valueFont_);
    const double lineHeight = std::max(labels.lineSpacing(), values.lineSpacing()) + kRowSpacing;
    double width = heading.horizontalAdvance(kHeading);
    double y = kPadding + heading.lineSpacing() + kHeadingSpacing;
    bool moved = false;
    for (auto& row : laidOut_) {
        width = std::max(width, row.valueX + row.width);
        // The old top must be compared before the next line overwrites it.
        moved = moved || row.top != y;
        row.top = y;
        // paintEvent steps through wrapped lines with the same line height formula; if the two
        // differed, text would run out of its row or leave gaps.
        row.height = lineHeight * static_cast<double>(row.lines.size());
        y += row.height + (row.endsGroup ? kGroupSpacing : 0);
    }
    // Rounded up with one spare pixel: content 200.3 wide plus 20 of padding becomes 221, then
    // 222, unless the maximum is smaller.
    const int newWidth =
        std::min(kMaximumWidth, static_cast<int>(std::ceil(width + 2 * kPadding)) + 1);
    const int newHeight = std::max(kMinimumHeight, static_cast<int>(std::ceil(y + kPadding)));
    // The mask depends on the size alone, so an unchanged size can keep the present one.
    if (newWidth == this->width() && newHeight == this->height()) return moved;
    // The panel sits against the window's right edge: a change of width
    // keeps that edge where it is.
    const int right = x() + this->width();
    // An x of 0 counts as not yet placed, and the panel is then resized without being moved.
    // Otherwise a panel at 700 and 200 wide, whose right edge is 900, moves to 660 when it grows
    // to 240.
    const bool placed = x() > 0;
    resize(newWidth, newHeight);
    if (placed) move(std::max(0, right - newWidth), this->y());
    QPainterPath outline;
    outline.addRoundedRect(QRectF(0, 0, newWidth, newHeight), kCornerRadius, kCornerRadius);
    // The mask is replaced with every new size, since the old outline would clip a panel that has
    // grown.
    setMask(QRegion(outline.toFillPolygon().toPolygon()));
    return true;
}

void DebugOverlayView::fitToContents() {
    // Repeats the placing and sizing from the rows already measured; no value is wrapped again.
    layOutRows();
}

void DebugOverlayView::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    // The panel and its rounded border are drawn once per size and colour
    // and copied where the panel repaints: stroking the outline on every
    // repaint would cost more than the rows' text.
    const QColor background = palette().color(QPalette::Window);
    const QColor separator = render::toQColor(
        render::systemColor(render::SystemColor::separator, render::EditorTheme::current().dark()));
    const qreal ratio = devicePixelRatioF();
    // The image is kept in device pixels: a 300 by 200 panel at a ratio of 1.5 needs 450 by 300. A
    // move to a screen with another ratio therefore changes `pixels` and redraws the image.
    const QSize pixels = (QSizeF(size()) * ratio).toSize();
    if (panel_.size() != pixels || panelColors_ != std::pair{background, separator}) {
        panel_ = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        panel_.setDevicePixelRatio(ratio);
        panel_.fill(background);
        QPainter outline(&panel_);
        outline.setRenderHint(QPainter::Antialiasing);
        outline.setPen(QPen(separator, 1));
        // A few spans a row down the whole panel: stroked in bands as well.
        render::paintInBands(outline, rect(), kPanelBandDeviceRows, 0, [&] {
            // The half-unit inset centres the 1-wide pen inside the edge, so the whole stroke lies
            // within the widget.
            outline.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kCornerRadius,
                                    kCornerRadius);
        });
        panelColors_ = {background, separator};
    }
    // Being declared opaque, the widget gets no background from Qt, so the image must cover all of
    // the dirty area before text is drawn or the old letters would stay.
    const QRect dirty = event->rect();
    // The window's rounded mask makes the copy a textured fill of a span or
    // two a row, which Qt's raster engine hands to its thread pool when
    // there are more than 96: copied in bands of a few rows.
    render::paintInBands(p, dirty, kPanelBandDeviceRows, 0, [&] {
        // The target is in widget units and the source in image pixels: at a ratio of 2, a dirty
        // corner at 10, 20 is copied from 20, 40.
        p.drawImage(dirty, panel_,
                    QRectF(QPointF(dirty.topLeft()) * ratio, QSizeF(dirty.size()) * ratio));
    });

    const QColor secondary = palette().color(QPalette::PlaceholderText);
    const QColor primary = palette().color(QPalette::WindowText);
    const QFontMetricsF heading(headingFont_);
    const QFontMetricsF labels(labelFont_);
    const QFontMetricsF values(valueFont_);
    const double lineHeight = std::max(labels.lineSpacing(), values.lineSpacing()) + kRowSpacing;
    // The larger ascent of the two fonts gives label and value a common baseline.
    const double ascent = std::max(labels.ascent(), values.ascent());
    if (dirty.top() < kPadding + heading.lineSpacing()) {
        p.setFont(headingFont_);
        p.setPen(secondary);
        p.drawText(QPointF(kPadding, kPadding + heading.ascent()), kHeading);
    }
    for (const auto& row : laidOut_) {
        // Rows outside the dirty area are skipped. QRect::bottom() is the last row inside the
        // rectangle, so 1 is added to get its true lower edge.
        if (row.top > dirty.bottom() + 1 || row.top + row.height < dirty.top()) continue;
        p.setFont(labelFont_);
        p.setPen(secondary);
        p.drawText(QPointF(kPadding, row.top + ascent), row.label);
        p.setFont(valueFont_);
        p.setPen(primary);
        // The label stands beside the first line only; further lines of a wrapped value go below
        // it at the same indent.
        double y = row.top;
        for (const QString& line : row.lines) {
            p.drawText(QPointF(kPadding + row.valueX, y + ascent), line);
            y += lineHeight;
        }
    }
}

}  // namespace tavrin::window
