#include "window/DebugOverlayView.h"

#include <QLabel>
#include <QLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "platform/ByteCountFormatter.h"
#include "render/EditorTheme.h"
#include "render/ui/UiMetrics.h"
#include "render/ui/ViewportRenderer.h"
#include "window/StatusBarView.h"

namespace tavrin::window {

namespace {

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::string bytes(int64_t count) {
    return formatStatusBytes(static_cast<uint64_t>(std::max<int64_t>(count, 0)));
}

}  // namespace

std::vector<OverlayRow> overlayRows(const document::DocumentDiagnostics& d, int64_t firstLine,
                                    int64_t endLine, const std::optional<std::string>& csvText,
                                    double frameMs, double fps, double cacheHitFraction) {
    using platform::formatGroupedInteger;
    std::vector<OverlayRow> rows;
    rows.push_back({"File", d.url.filename().string()});
    rows.push_back({"Size", formatStatusBytes(d.fileSize) + " \u00b7 doc " +
                                formatStatusBytes(d.documentLength)});
    rows.push_back({"Enc", d.encoding + " (" + upper(d.lineEnding) + ")"});
    rows.push_back({"Mode",
                    d.openModeLabel + (d.isReadOnly ? " \u00b7 read-only" : "") +
                        (d.isDegraded ? " \u00b7 degraded" : ""),
                    true});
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
    if (d.isTailFollowing || d.tailBytesAppendedSinceOpen != 0) {
        std::string rate = "\u2014";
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

DebugOverlayView::DebugOverlayView(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("debugOverlay"));
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    QColor background = palette.color(QPalette::Window);
    background.setAlphaF(0.92f);
    palette.setColor(QPalette::Window, background);
    setPalette(palette);
    // A style sheet replaces the palette's fill: the panel's colour goes in it.
    const QColor separator = render::toQColor(
        render::systemColor(render::SystemColor::separator, render::EditorTheme::current().dark()));
    setStyleSheet(QStringLiteral("#debugOverlay { background-color: %1; border-radius: 8px; "
                                 "border: 1px solid %2; }")
                      .arg(background.name(QColor::HexArgb), separator.name(QColor::HexArgb)));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    textView_ = new QLabel(this);
    textView_->setTextFormat(Qt::RichText);
    textView_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // A long value wraps inside the panel's width instead of being cut.
    textView_->setWordWrap(true);
    layout->addWidget(textView_);
    setMinimumHeight(kMinimumHeight);
    setMaximumWidth(kMaximumWidth);
}

void DebugOverlayView::update(const document::DocumentDiagnostics& diagnostics, int64_t firstLine,
                              int64_t endLine, const std::optional<std::string>& csvText,
                              double frameMs, double fps, double cacheHitFraction) {
    rows_ = overlayRows(diagnostics, firstLine, endLine, csvText, frameMs, fps, cacheHitFraction);
    if (!isVisible()) {
        textStale_ = true;
        return;
    }
    renderRows();
}

void DebugOverlayView::showEvent(QShowEvent* event) {
    if (textStale_) renderRows();
    QFrame::showEvent(event);
}

void DebugOverlayView::renderRows() {
    textStale_ = false;
    const QString title = QString::number(render::uiPointSize(12), 'f', 1);
    const QString text = QString::number(render::uiPointSize(13), 'f', 1);
    QString html = QStringLiteral(
                       "<div style=\"font-size:%1pt;font-weight:600;letter-spacing:0.8px;"
                       "color:gray\">DIAGNOSTICS</div><table cellspacing=\"0\" cellpadding=\"1\">")
                       .arg(title);
    for (const auto& row : rows_) {
        html += QStringLiteral(
                    "<tr><td style=\"font-size:%4pt;font-weight:500;color:gray;padding-right:8px;"
                    "%3\">%1</td><td style=\"font-family:monospace;font-size:%4pt;%3\">%2</td>"
                    "</tr>")
                    .arg(QString::fromStdString(row.label).toHtmlEscaped(),
                         QString::fromStdString(row.value).toHtmlEscaped(),
                         row.endsGroup ? QStringLiteral("padding-bottom:7px;") : QString(), text);
    }
    html += QStringLiteral("</table>");
    textView_->setText(html);
    fitToContents();
}

void DebugOverlayView::fitToContents() {
    if (QLayout* column = layout()) column->activate();
    const int width = std::min(kMaximumWidth, sizeHint().width());
    const int height = hasHeightForWidth() ? heightForWidth(width) : sizeHint().height();
    resize(width, std::max({height, minimumHeight(), minimumSizeHint().height()}));
}

}  // namespace tavrin::window
