#pragma once
// The window the advanced panels (Find & Replace, Filter Lines) live in, and
// the pieces of their layout they share. The window is a tool window, which
// the window manager keeps above its document window; closing it only hides
// it (the panel keeps its controls for the next show). Escape is the panel's
// Close, Return its main action. Main thread only.

#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

class QLabel;
class QPushButton;

namespace tavrin::findui {

class ToolPanelWindow final : public QWidget {
    Q_OBJECT
public:
    // What the window's keys and its title bar's close button ask of the
    // panel. Every one is set.
    struct Requests {
        std::function<void()> close;           // Escape
        std::function<void()> closeFromTitle;  // the title bar's close button
        std::function<void()> confirm;         // Return or Enter
    };

    explicit ToolPanelWindow(Requests requests);

    // The theme's status bar colour behind the controls (again at every
    // show: the theme may have changed meanwhile).
    void applyTheme();

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    Requests requests_;
};

// A panel's button: the accent one for its main action, none of them the
// default button (Return is handled by the window). `addPanelButton` also
// has it call `action` (for as long as `owner` lives) and adds it to
// `buttons`, the panel's list.
QPushButton* makePanelButton(const QString& title, bool accent, QWidget* parent);
QPushButton* addPanelButton(std::vector<QPushButton*>& buttons, const QString& title, bool accent,
                            QWidget* parent, QObject* owner, std::function<void()> action);

// The button titled `title` among `buttons`; null when none.
QPushButton* buttonTitled(const std::vector<QPushButton*>& buttons, const QString& title);

// A caption in the panels' small secondary text: plain text, 11 points.
void styleCaption(QLabel& label);

}  // namespace tavrin::findui
