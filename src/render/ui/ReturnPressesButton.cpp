/*
 * An event filter on a window turns an otherwise unhandled Return into a click on one button. The
 * window owns the filter, while the button is only watched, so either may be destroyed first.
 */
#include "render/ui/ReturnPressesButton.h"

#include <QAbstractButton>
#include <QKeyEvent>
#include <QWidget>

namespace tavrin::render {

ReturnPressesButton::ReturnPressesButton(QWidget* window, QAbstractButton* button)
    : QObject(window), button_(button) {}

void ReturnPressesButton::install(QWidget* window, QAbstractButton* button) {
    if (!window || !button) return;
    window->installEventFilter(new ReturnPressesButton(window, button));
}

bool ReturnPressesButton::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress || watched != parent()) return false;
    const auto* key = static_cast<const QKeyEvent*>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
    // The pointer reads null once the button is destroyed; the key then goes on to the window as
    // usual.
    if (!button_ || !button_->isVisible() || !button_->isEnabled()) return false;
    button_->click();
    return true;
}

}  // namespace tavrin::render
