/*
 * Turns a plain Escape press on one window into close(), through an event filter that the window
 * owns as its child.
 */
#include "render/ui/EscapeToClose.h"

#include <QKeyEvent>
#include <QWidget>

namespace tavrin::render {

EscapeToClose::EscapeToClose(QWidget* window) : QObject(window) {}

void EscapeToClose::install(QWidget* window) {
    if (!window) return;
    window->installEventFilter(new EscapeToClose(window));
}

bool EscapeToClose::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress || watched != parent()) return false;
    const auto* key = static_cast<const QKeyEvent*>(event);
    // Escape from a keypad counts too; with Shift, Ctrl or Alt it passes on.
    if (key->key() != Qt::Key_Escape || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
        return false;
    static_cast<QWidget*>(watched)->close();
    return true;
}

}  // namespace tavrin::render
