#pragma once
// Conversions from the engines' plain types to Qt's at the interface
// boundary: theme colours to QColor, UTF-8 text to QString.

#include <QColor>
#include <QString>

#include <string_view>

#include "render/EditorTheme.h"

namespace tavrin::render {

// The colour with its alpha kept at QColor's full precision.
inline QColor toQColor(const Rgba& color) {
    QColor out(color.red, color.green, color.blue);
    out.setAlphaF(static_cast<float>(color.alpha));
    return out;
}

// UTF-8 bytes as a QString (invalid sequences become U+FFFD).
inline QString toQString(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace tavrin::render
