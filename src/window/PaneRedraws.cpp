#include "window/PaneRedraws.h"

#include <QRegion>

#include <algorithm>
#include <cmath>

#include "render/ui/TextPane.h"
#include "render/ui/ViewportRenderer.h"
#include "window/WindowPane.h"

namespace tavrin::window {

namespace {

// The width of the pane's gutter strip within its viewport, in pixels.
int gutterStripWidth(render::TextPane& text) {
    const auto& renderer = text.renderer();
    return std::min(text.viewport()->width(),
                    static_cast<int>(std::ceil(renderer.gutterWidth(renderer.snapshots().lines))));
}

// The rows shown whose lines `picked` names, `width` pixels from the left,
// with a pixel either side (what a row draws on its edges, the caret).
QRegion shownRowsOf(render::TextPane& text, int width, const std::function<bool(int64_t)>& picked) {
    const auto& renderer = text.renderer();
    const double height = renderer.lineHeight;
    const int64_t origin = text.scrollOriginY();
    const auto first = static_cast<int64_t>(std::floor(static_cast<double>(origin) / height));
    const auto end = static_cast<int64_t>(
        std::ceil(static_cast<double>(origin + text.viewport()->height()) / height));
    QRegion rows;
    for (int64_t row = first; row < end; ++row) {
        const auto line = renderer.lineForRow(row);
        if (!line || !picked(*line)) continue;
        const double top = static_cast<double>(row) * height - static_cast<double>(origin);
        rows += QRect(0, static_cast<int>(std::floor(top)) - 1, width,
                      static_cast<int>(std::ceil(height)) + 2);
    }
    return rows;
}

}  // namespace

void updateDocumentSize(WindowPane& pane) {
    if (auto* text = qobject_cast<render::TextPane*>(pane.widget())) {
        text->documentChanged();
    } else if (pane.widget()) {
        pane.widget()->update();
    }
}

void redraw(WindowPane& pane) {
    if (auto* text = qobject_cast<render::TextPane*>(pane.widget())) {
        text->viewport()->update();
    } else if (pane.widget()) {
        pane.widget()->update();
    }
}

// Redraws what fold detection changes: the fold marks, which stand in the
// gutter strip only (a folded region's pill comes from the fold set).
void redrawFoldMarks(WindowPane& pane) {
    auto* text = qobject_cast<render::TextPane*>(pane.widget());
    if (!text) {
        redraw(pane);
        return;
    }
    QWidget* viewport = text->viewport();
    const int width = gutterStripWidth(*text);
    if (width > 0) viewport->update(QRect(0, 0, width, viewport->height()));
}

// Redraws the fold marks of the rows shown whose lines `changed` names: the
// gutter of those rows only.
void redrawFoldMarks(WindowPane& pane, const std::function<bool(int64_t)>& changed) {
    auto* text = qobject_cast<render::TextPane*>(pane.widget());
    if (!text) {
        redraw(pane);
        return;
    }
    const int width = gutterStripWidth(*text);
    if (width <= 0) return;
    if (!(text->renderer().lineHeight > 0)) {
        redrawFoldMarks(pane);
        return;
    }
    const QRegion rows = shownRowsOf(*text, width, changed);
    if (!rows.isEmpty()) text->viewport()->update(rows);
}

// Redraws what new line states change: the rows of the lines shown whose
// tokens they dropped (the others keep theirs, and their rows what they
// show), and the gutter, whose fold marks are detected again.
void redrawRestyledRows(WindowPane& pane) {
    auto* text = qobject_cast<render::TextPane*>(pane.widget());
    if (!text || text->renderer().isWrapping()) {
        redraw(pane);
        return;
    }
    const auto& renderer = text->renderer();
    if (!(renderer.lineHeight > 0)) {
        redraw(pane);
        return;
    }
    redrawFoldMarks(pane);
    const QRegion rows = shownRowsOf(*text, text->viewport()->width(), [&](int64_t line) {
        return !renderer.syntax->hasTokens(line);
    });
    if (!rows.isEmpty()) text->viewport()->update(rows);
}

}  // namespace tavrin::window
