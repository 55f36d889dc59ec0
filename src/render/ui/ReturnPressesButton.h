#pragma once
// Return presses a tool window's default button, as it does in a dialog:
// a plain window ignores the button's default flag. The key reaches the
// window only when no widget inside it took it (a line edit, having told
// its own listeners, lets it through; an open cell editor, a combo box's
// list and a multi-line text keep theirs). Enter on the keypad counts as
// Return; with a modifier held it is another key.

#include <QObject>
#include <QPointer>

class QAbstractButton;
class QWidget;

namespace tavrin::render {

class ReturnPressesButton final : public QObject {
public:
    // Makes Return in `window` click `button` while the button is shown and
    // enabled; the filter lives as long as the window.
    static void install(QWidget* window, QAbstractButton* button);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ReturnPressesButton(QWidget* window, QAbstractButton* button);
    QPointer<QAbstractButton> button_;
};

}  // namespace tavrin::render
