/*
 * Turns colour indices, characters and rectangles into what the painters draw with. A marker's
 * index is looked up in the marker palette, mapped to the theme's system colour for light or dark,
 * and made translucent. The functions keep no state between calls.
 */
#include "render/ui/RenderFrame.h"

#include <algorithm>

#include "render/EditorTheme.h"
#include "render/ui/QtConversions.h"

namespace tavrin::render {

QColor withAlpha(const QColor& color, double alpha) {
    QColor out = color;
    out.setAlphaF(static_cast<float>(alpha));
    return out;
}

namespace {

SystemColor markerSystemColor(lognav::MarkerSystemColor color) {
    switch (color) {
        case lognav::MarkerSystemColor::yellow:
            return SystemColor::yellow;
        case lognav::MarkerSystemColor::green:
            return SystemColor::green;
        case lognav::MarkerSystemColor::blue:
            return SystemColor::blue;
        case lognav::MarkerSystemColor::pink:
            return SystemColor::pink;
        case lognav::MarkerSystemColor::orange:
            return SystemColor::orange;
        case lognav::MarkerSystemColor::purple:
            return SystemColor::purple;
    }
    // Reached only by a value outside the enumerators; with no default above, compilers can warn
    // when a new one lacks a case.
    return SystemColor::yellow;
}

// The tallest band fillInBands fills at once.
constexpr double kFillBand = 48;

}  // namespace

QColor markerMatchColor(int64_t colorIndex, bool dark) {
    const auto color = lognav::MarkerStore::paletteEntry(colorIndex).color;
    return toQColor(systemColor(markerSystemColor(color), dark).withAlpha(0.35));
}

InvisibleMark invisibleMark(char32_t c) {
    switch (c) {
        case 0x0020:
            return {u"\u00B7", false};
        case 0x0009:
            return {u"\u2192", false};
        case 0x00A0:
        case 0x202F:
        case 0x3000:
            return {u"\u00B7", true};
        case 0x200B:
        case 0xFEFF:
            // A null glyph with the warning set still asks for the box, unlike the default, which
            // asks for nothing.
            return {nullptr, true};
        default:
            return {};
    }
}

void fillInBands(QPainter& painter, const QRectF& rect, const QColor& color) {
    // A rect 100 high is filled as 48, 48 and 4; one of zero or negative height paints nothing.
    for (double y = rect.top(); y < rect.bottom(); y += kFillBand) {
        painter.fillRect(
            QRectF(rect.left(), y, rect.width(), std::min(kFillBand, rect.bottom() - y)), color);
    }
}

}  // namespace tavrin::render
