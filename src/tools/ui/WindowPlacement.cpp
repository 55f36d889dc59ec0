#include "tools/ui/WindowPlacement.h"

#include <QApplication>
#include <QScreen>
#include <QWidget>

namespace tavrin::tools::ui {

QRect placementScreenArea() {
    QScreen* screen = nullptr;
    if (QWidget* active = QApplication::activeWindow()) screen = active->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect(0, 0, 1200, 800);
}

QPoint centredIn(const QRect& area, QSize size) {
    return QPoint(area.x() + (area.width() - size.width()) / 2,
                  area.y() + (area.height() - size.height()) / 2);
}

void centreOnScreen(QWidget& window) {
    // Before the first show the frame is not known yet: the window's own
    // size stands for it (the window manager adds its decorations around).
    const QSize size = window.isVisible() ? window.frameGeometry().size() : window.size();
    window.move(centredIn(placementScreenArea(), size));
}

}  // namespace tavrin::tools::ui
