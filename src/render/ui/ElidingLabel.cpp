/*
 * Measures and paints one line of plain text, cut to the width at hand. The cut is worked out anew
 * at each paint, so a resize leaves nothing stale. The preferred width comes from the full text
 * and the minimum width from the ellipsis alone.
 */
#include "render/ui/ElidingLabel.h"

#include <QPainter>
#include <QStyle>

#include <cmath>

namespace tavrin::render {

ElidingLabel::ElidingLabel(QWidget* parent, Qt::TextElideMode mode) : QLabel(parent), mode_(mode) {
    // Markup in the text is shown literally, so what is measured is what is drawn.
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

QString ElidingLabel::shownText() const {
    // Must match the width of the area paintEvent draws in. The fractional comparison keeps text
    // whole when it just fits.
    const int room = contentsRect().width() - 2 * margin();
    if (QFontMetricsF(font()).horizontalAdvance(text()) <= room) return text();
    return fontMetrics().elidedText(text(), mode_, std::max(0, room));
}

QSize ElidingLabel::sizeHint() const {
    // The advance rounded up: a rounded-down width would cut the last letter.
    const QMargins margins = contentsMargins();
    return {static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(text()))) +
                margins.left() + margins.right() + 2 * margin(),
            QLabel::sizeHint().height()};
}

QSize ElidingLabel::minimumSizeHint() const {
    const QSize hint = QLabel::minimumSizeHint();
    const QMargins margins = contentsMargins();
    return {fontMetrics().horizontalAdvance(QStringLiteral("\u2026")) + margins.left() +
                margins.right() + 2 * margin(),
            hint.height()};
}

void ElidingLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    style()->drawItemText(&painter, area, static_cast<int>(alignment()), palette(), isEnabled(),
                          shownText(), foregroundRole());
}

}  // namespace tavrin::render
