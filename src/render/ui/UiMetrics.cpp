/*
 * Scales design text sizes to the application's font and fits windows and short buttons to their
 * contents and screen. The font functions go through uiPointSize, so text scales by one rule.
 * sizeWindowToContents is meant for a window before it shows, keepFrameOnScreen for one whose
 * frame margins are known.
 */
#include "render/ui/UiMetrics.h"

#include <QApplication>
#include <QFontInfo>
#include <QLayout>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace tavrin::render {

// With a regular size of 10 points, a design size of 26 gives 20, while 9 would give 6.9 and is
// held at 8.5 by the smallest factor.
double uiPointSize(double designPoints) {
    const QFont regular = QApplication::font();
    double points = regular.pointSizeF();
    // A font sized in pixels has no point size: its pixels at 96 per inch.
    if (points <= 0) points = QFontInfo(regular).pixelSize() * 72.0 / 96.0;
    if (points <= 0) points = 10;
    return points * std::max(designPoints / kDesignRegularPoints, kSmallestTextFactor);
}

QFont uiFont(QFont font, double designPoints) {
    font.setPointSizeF(uiPointSize(designPoints));
    return font;
}

void sizeWindowToContents(QWidget& window, QSize designed) {
    // Brings the layout up to date first, so the hints read below reflect the current contents.
    if (QLayout* layout = window.layout()) layout->activate();
    QSize size = designed.expandedTo(window.sizeHint()).expandedTo(window.minimumSizeHint());
    if (window.hasHeightForWidth())
        size.setHeight(std::max(size.height(), window.heightForWidth(size.width())));
    // Applied last, so the screen's limit wins over both the design and the contents.
    if (QScreen* screen = window.screen())
        size = size.boundedTo(screen->availableGeometry().size());
    window.resize(size);
}

void fitButtonToText(QPushButton& button) {
    QStyleOptionButton option;
    option.initFrom(&button);
    option.text = button.text();
    option.icon = button.icon();
    option.iconSize = button.iconSize();
    if (button.isFlat()) option.features |= QStyleOptionButton::Flat;
    int text = button.fontMetrics().size(Qt::TextShowMnemonic, button.text()).width() + 4;
    if (!button.icon().isNull()) text += button.iconSize().width() + 4;
    const int height = button.sizeHint().height();
    // The least width whose label area holds the label.
    int width = text;
    // Asks the style about one width after another, as its padding cannot be read directly. After
    // 200 extra pixels the search gives up and uses the width reached.
    for (; width < text + 200; ++width) {
        option.rect = QRect(0, 0, width, height);
        if (button.style()
                ->subElementRect(QStyle::SE_PushButtonContents, &option, &button)
                .width() >= text)
            break;
    }
    button.setFixedWidth(std::max(width, height));
}

void keepFrameOnScreen(QWidget& window) {
    QScreen* screen = window.screen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    const QMargins frame =
        window.windowHandle() ? window.windowHandle()->frameMargins() : QMargins();
    QRect client = window.geometry();
    if (area.contains(client.marginsAdded(frame))) return;
    const QRect room = area.marginsRemoved(frame);
    // The minimum size is applied last and wins over the room available.
    client.setSize(client.size().boundedTo(room.size()).expandedTo(window.minimumSize()));
    // QRect::right() is left + width - 1, hence the + 1. The inner max keeps the upper bound from
    // falling below the lower one, which std::clamp requires, when the window is wider than the
    // room.
    const int x = std::clamp(client.x(), room.left(),
                             std::max(room.left(), room.right() - client.width() + 1));
    const int y = std::clamp(client.y(), room.top(),
                             std::max(room.top(), room.bottom() - client.height() + 1));
    window.setGeometry(QRect(QPoint(x, y), client.size()));
}

}  // namespace tavrin::render
