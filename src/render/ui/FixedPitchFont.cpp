/*
 * Builds a fixed-pitch font by family name, with a monospace hint for the fallback, and derives
 * the editor's variant from it.
 */
#include "render/ui/FixedPitchFont.h"

#include <algorithm>
#include <cmath>

namespace tavrin::render {

QFont fixedPitchFont() {
    QFont font(QString::fromLatin1(kEditorFontFamily));
    font.setStyleHint(QFont::Monospace, QFont::PreferDefault);
    font.setFixedPitch(true);
    return font;
}

QFont editorFont(double size) {
    QFont font = fixedPitchFont();
    // 12.5 becomes 13 and 0.3 becomes 1: a pixel size must be above zero.
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
    font.setWeight(QFont::Normal);
    font.setKerning(false);
    return font;
}

}  // namespace tavrin::render
