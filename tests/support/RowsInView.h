#pragma once
// What a text pane shows row by row, held against the lines of its file:
// for the tests of views that must show, frame after frame, the lines the
// file holds where they are.

#include <QImage>
#include <QRegion>
#include <QWidget>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "PaintedRegion.h"
#include "document/TavrinDocument.h"
#include "render/ui/TextPane.h"
#include "render/ui/ViewportRenderer.h"

namespace tavrin::test {

// The lines of `bytes` without their terminators; a last line without one
// counts as a line.
inline std::vector<std::string> linesOfFile(std::string_view bytes) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t end = bytes.find('\n', at);
        if (end == std::string_view::npos) {
            lines.emplace_back(bytes.substr(at));
            break;
        }
        lines.emplace_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Every whole row in view of a pane that shows a row per line (no wrap, no
// filter, no folds): row r shows line r of the document, that line's text is
// `fileLines[r]` (the file's lines from the first byte the document loaded),
// and the screen shows on the row what a frame drawn anew draws there. Rows
// that a widget floating over the text covers (a chunk capsule) are left out
// of the last comparison only.
inline ::testing::AssertionResult rowsShowFileLines(render::TextPane& pane,
                                                    const document::TavrinDocument& document,
                                                    const std::vector<std::string>& fileLines) {
    const auto& renderer = pane.renderer();
    const double height = renderer.lineHeight;
    QWidget* viewport = pane.viewport();
    const QImage screen = onScreen(viewport);
    const QImage fresh = viewport->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    if (screen.size() != fresh.size()) return ::testing::AssertionFailure() << "no screen image";
    QRegion covered;
    for (QObject* child : pane.children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        if (!widget || widget == viewport || !widget->isVisible()) continue;
        covered +=
            widget->geometry().intersected(viewport->geometry()).translated(-viewport->pos());
    }
    const auto snapshot = document.snapshot();
    const auto& lines = snapshot.lines();
    const auto origin = static_cast<double>(pane.scrollOriginY());
    int checked = 0;
    for (auto row = static_cast<int64_t>(std::ceil(origin / height));; ++row) {
        const int top = static_cast<int>(std::lround(static_cast<double>(row) * height - origin));
        const int bottom =
            static_cast<int>(std::lround(static_cast<double>(row + 1) * height - origin));
        if (bottom > viewport->height()) break;
        const std::string where =
            "row " + std::to_string(row) + " (" + std::to_string(top) + " px from the top)";
        if (row < lines.lineCount()) {
            const auto line = renderer.lineForRow(row);
            if (!line || *line != row) {
                return ::testing::AssertionFailure()
                       << where << " shows line " << (line ? std::to_string(*line) : "none");
            }
            if (row >= static_cast<int64_t>(fileLines.size())) {
                return ::testing::AssertionFailure()
                       << where << " shows a line past the file's " << fileLines.size();
            }
            const auto start = lines.lineStart(row);
            const uint64_t end = lines.lineEnd(row).value_or(snapshot.totalLength());
            if (!start || end < *start) {
                return ::testing::AssertionFailure() << where << ": the line is not indexed";
            }
            const auto bytes = snapshot.bytes(*start, end);
            std::string text(bytes.begin(), bytes.end());
            if (text.ends_with('\n')) text.pop_back();
            if (text != fileLines[static_cast<size_t>(row)]) {
                return ::testing::AssertionFailure()
                       << where << " shows \"" << text << "\" where the file has \""
                       << fileLines[static_cast<size_t>(row)] << "\"";
            }
        } else if (row < static_cast<int64_t>(fileLines.size())) {
            return ::testing::AssertionFailure() << where << " shows no line where the file has \""
                                                 << fileLines[static_cast<size_t>(row)] << "\"";
        }
        const QRect band(0, top, viewport->width(), bottom - top);
        if (!covered.intersects(band) && screen.copy(band) != fresh.copy(band)) {
            return ::testing::AssertionFailure()
                   << where << " on screen is not what a frame draws there (line "
                   << (row < static_cast<int64_t>(fileLines.size())
                           ? "\"" + fileLines[static_cast<size_t>(row)] + "\""
                           : std::string("past the end"))
                   << ")";
        }
        ++checked;
    }
    if (checked == 0) return ::testing::AssertionFailure() << "no whole row in view";
    return ::testing::AssertionSuccess();
}

}  // namespace tavrin::test
