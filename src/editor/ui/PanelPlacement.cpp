/*
 * Works out the top-left corner for a panel and moves it there. centerOverActiveWindow picks a
 * reference window and passes its frame to centredOrigin, which does the arithmetic without
 * touching a widget; when no other window can serve as reference, the same arithmetic runs against
 * the screen area.
 */
#include "editor/ui/PanelPlacement.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace tavrin::editor::ui {

QPoint centredOrigin(const QRect& reference, QSize panel, std::optional<QRect> visible) {
    // A panel 400 wide over a frame at x 100 and 800 wide gets x 300. In a visible area from 0 to
    // 1920 the upper limit is 1520, so 300 stands.
    int x = reference.x() + (reference.width() - panel.width()) / 2;
    int y = reference.y() + (reference.height() - panel.height()) / 2;
    if (visible) {
        // max after min: a panel larger than the area starts at its edge.
        x = std::max(visible->x(), std::min(visible->x() + visible->width() - panel.width(), x));
        y = std::max(visible->y(), std::min(visible->y() + visible->height() - panel.height(), y));
    }
    return {x, y};
}

namespace {

QWidget* referenceWindow() {
    if (QWidget* active = QApplication::activeWindow()) return active;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top->isVisible() && qobject_cast<QMainWindow*>(top)) return top;
    }
    return nullptr;
}

void centreOnScreen(QWidget& panel) {
    QScreen* screen = panel.screen() ? panel.screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    // The area is both reference and limit, so an oversized panel starts at its top-left corner.
    panel.move(centredOrigin(area, panel.frameGeometry().size(), area));
}

}  // namespace

void centerOverActiveWindow(QWidget& panel) {
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) return;
    QWidget* reference = referenceWindow();
    if (!reference || reference == &panel) {
        centreOnScreen(panel);
        return;
    }
    QScreen* screen = reference->screen() ? reference->screen() : panel.screen();
    std::optional<QRect> visible;
    if (screen) visible = screen->availableGeometry();
    panel.move(centredOrigin(reference->frameGeometry(), panel.frameGeometry().size(), visible));
}

}  // namespace tavrin::editor::ui
