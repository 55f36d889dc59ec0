/*
 * Mixes a badge's text colour towards white or black until it can be read on its background, and
 * keeps the painted pair on the widget. readableOn flattens the preferred colour with composited,
 * then tests each candidate with contrastRatio, which compares linear-light luminances.
 * setBadgeColors and badgeColors share two dynamic property names, so a pair stored by one is
 * found by the other.
 */
#include "render/ui/BadgeColors.h"

#include <QVariant>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace tavrin::render {

namespace {

const char* kTextProperty = "tavrinBadgeTextColor";
const char* kBackgroundProperty = "tavrinBadgeBackgroundColor";

double linear(double channel) {
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

double luminance(const QColor& color) {
    return 0.2126 * linear(color.redF()) + 0.7152 * linear(color.greenF()) +
           0.0722 * linear(color.blueF());
}

}  // namespace

double contrastRatio(const QColor& a, const QColor& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    // The larger luminance goes on top, so argument order does not matter; white and black give
    // 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor composited(const QColor& color, const QColor& under) {
    const double alpha = color.alphaF();
    return QColor::fromRgbF(
        static_cast<float>(color.redF() * alpha + under.redF() * (1 - alpha)),
        static_cast<float>(color.greenF() * alpha + under.greenF() * (1 - alpha)),
        static_cast<float>(color.blueF() * alpha + under.blueF() * (1 - alpha)));
}

QColor readableOn(const QColor& preferred, const QColor& background, double minimum) {
    // luminance ignores alpha, so a translucent colour must be flattened before it is measured.
    const QColor base = composited(preferred, background);
    if (contrastRatio(base, background) >= minimum) return base;
    // Towards white on a dark background, towards black on a light one:
    // the mix with the end colour grows until the contrast is enough.
    const bool darkBackground = luminance(background) < 0.18;
    // Near luminance 0.18 both ends contrast about equally: white gives 1.05 / 0.23 = 4.57, black
    // 0.23 / 0.05 = 4.6.
    const QColor end = darkBackground ? QColor(Qt::white) : QColor(Qt::black);
    // Steps of 5% start nearest to base, so the first mix that passes changes the colour least.
    for (int step = 1; step <= 20; ++step) {
        const double t = step / 20.0;
        const QColor mixed =
            QColor::fromRgbF(static_cast<float>(base.redF() * (1 - t) + end.redF() * t),
                             static_cast<float>(base.greenF() * (1 - t) + end.greenF() * t),
                             static_cast<float>(base.blueF() * (1 - t) + end.blueF() * t));
        if (contrastRatio(mixed, background) >= minimum) return mixed;
    }
    return end;
}

void setBadgeColors(QWidget& badge, const QColor& text, const QColor& background) {
    badge.setProperty(kTextProperty, text);
    badge.setProperty(kBackgroundProperty, background);
}

std::optional<std::pair<QColor, QColor>> badgeColors(const QWidget& widget) {
    const QVariant text = widget.property(kTextProperty);
    const QVariant background = widget.property(kBackgroundProperty);
    // A property that was never set reads as an invalid QVariant.
    if (!text.isValid() || !background.isValid()) return std::nullopt;
    return std::pair{text.value<QColor>(), background.value<QColor>()};
}

}  // namespace tavrin::render
