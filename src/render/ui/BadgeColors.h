#pragma once
// Badges: the small coloured status words of a window (the status bar's
// mode badges, the filter bar's counter, a batch replace pair's failure).
// Their text colour is made readable on what it is drawn on, and the two
// colours they are painted in stay on the widget for checks.

#include <QColor>

#include <optional>
#include <utility>

class QWidget;

namespace tavrin::render {

// The least contrast ratio of a badge's text and background (WCAG AA for
// body text).
inline constexpr double kMinimumBadgeContrast = 4.5;

// WCAG's contrast ratio of two opaque colours, 1 to 21.
double contrastRatio(const QColor& a, const QColor& b);

// `color` (with its alpha) painted over the opaque `under`.
QColor composited(const QColor& color, const QColor& under);

// `preferred` when it contrasts enough with `background` (opaque), else the
// same hue made darker or lighter (towards the side of more contrast) just
// far enough; black or white when even that is short.
QColor readableOn(const QColor& preferred, const QColor& background,
                  double minimum = kMinimumBadgeContrast);

// Records the opaque colours `badge` paints its text and background in.
void setBadgeColors(QWidget& badge, const QColor& text, const QColor& background);
// The colours recorded for a badge (text, background); none for other widgets.
std::optional<std::pair<QColor, QColor>> badgeColors(const QWidget& widget);

}  // namespace tavrin::render
