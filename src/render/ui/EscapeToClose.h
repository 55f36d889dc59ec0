#pragma once
// Escape closes a tool window the way it cancels a dialog. The key reaches
// the window only when no widget inside it took it: a line edit or a combo
// box lets it through, while an item view's open editor, a completer's list
// and a key recorder keep theirs. Closing is what the title bar's close
// button does, so the window's own close handling runs as it would there.

#include <QObject>

class QWidget;

namespace tavrin::render {

class EscapeToClose final : public QObject {
public:
    // Makes Escape close `window` (a top-level widget); the filter lives as
    // long as the window.
    static void install(QWidget* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit EscapeToClose(QWidget* window);
};

}  // namespace tavrin::render
