/*
 * Hands the panel's close and confirm gestures to callbacks and builds the small widgets the
 * panels share. The window decides nothing itself: closeEvent refuses the close and keyPressEvent
 * catches Escape and Return, and each then calls its function from Requests. The calls are made
 * without a check, and an empty std::function would throw there.
 */
#include "findui/ToolPanelWindow.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

#include "render/EditorTheme.h"
#include "render/ui/QtConversions.h"
#include "render/ui/ThemedButtons.h"
#include "render/ui/UiMetrics.h"

namespace tavrin::findui {

ToolPanelWindow::ToolPanelWindow(Requests requests)
    : QWidget(nullptr, Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      requests_(std::move(requests)) {}

void ToolPanelWindow::applyTheme() {
    const render::EditorTheme theme = render::EditorTheme::current();
    // Starting from the current palette keeps its other roles.
    QPalette colours = palette();
    colours.setColor(QPalette::Window, render::toQColor(theme.statusBarBackground));
    setPalette(colours);
    setAutoFillBackground(true);
}

void ToolPanelWindow::closeEvent(QCloseEvent* event) {
    // Only hidden, never destroyed.
    event->ignore();
    requests_.closeFromTitle();
}

void ToolPanelWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        requests_.close();
        return;
    }
    // Keypad Enter carries KeypadModifier, so that bit is masked out; Return with Shift or Control
    // goes on to the base class.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        !(event->modifiers() & ~Qt::KeypadModifier)) {
        requests_.confirm();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

QPushButton* makePanelButton(const QString& title, bool accent, QWidget* parent) {
    QPushButton* button =
        accent ? render::AccentButton::make(title, {}, parent) : new QPushButton(title, parent);
    button->setAutoDefault(false);
    return button;
}

QPushButton* addPanelButton(std::vector<QPushButton*>& buttons, const QString& title, bool accent,
                            QWidget* parent, QObject* owner, std::function<void()> action) {
    QPushButton* button = makePanelButton(title, accent, parent);
    QObject::connect(button, &QPushButton::clicked, owner,
                     [action = std::move(action)] { action(); });
    buttons.push_back(button);
    return button;
}

QPushButton* buttonTitled(const std::vector<QPushButton*>& buttons, const QString& title) {
    // The first button wins when titles repeat, and the comparison is exact.
    for (QPushButton* button : buttons)
        if (button->text() == title) return button;
    return nullptr;
}

void styleCaption(QLabel& label) {
    QFont font = label.font();
    font.setPointSizeF(render::uiPointSize(11));
    label.setFont(font);
    label.setTextFormat(Qt::PlainText);
    // A role rather than a fixed colour lets the caption follow palette changes.
    label.setForegroundRole(QPalette::PlaceholderText);
}

}  // namespace tavrin::findui
