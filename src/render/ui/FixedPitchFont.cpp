#include "render/ui/FixedPitchFont.h"

namespace tavrin::render {

QFont fixedPitchFont() {
    QFont font(QString::fromLatin1(kEditorFontFamily));
    font.setStyleHint(QFont::Monospace, QFont::PreferDefault);
    font.setFixedPitch(true);
    return font;
}

}  // namespace tavrin::render
