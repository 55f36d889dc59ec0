#pragma once
// Edit ▸ Keyboard…: every command of the menus with its shortcut. "Record
// Shortcut" takes the next key press anywhere in the application as the
// selected command's new shortcut (the key runs nothing: an application
// event filter accepts the shortcut override and eats the key press); a
// shortcut another command has is offered for reassignment first. "Clear
// Override" gives the command its own shortcut back. Changes reach the
// menus at once and are stored for the next launch.

#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QTableWidget>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "tools/ui/KeyBindingMenus.h"

class QKeyEvent;

namespace tavrin::tools::ui {

class KeyBindingsWindow final : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kSelectFirstHint = "Select a command first";
    static constexpr const char* kRecordingHint = "Press the new shortcut\u2026 (Esc cancels)";

    // The application's menu bar (the commands' actions).
    explicit KeyBindingsWindow(std::function<const QMenuBar*()> menuBar);
    ~KeyBindingsWindow() override;

    // Rebuilds the list from the menus and brings the window forward.
    void show();
    QTableWidget* table() const { return table_; }
    QPushButton* recordButton() const { return recordButton_; }
    QPushButton* clearButton() const { return clearButton_; }
    QLabel* hintLabel() const { return hintLabel_; }
    const std::vector<MenuCommand>& commands() const { return commands_; }
    bool isRecording() const { return recording_; }

    void startRecording();
    // The key press that ends a recording.
    void finishRecording(const QKeyEvent& event);
    void clearOverride();

    // The conflict question ("Shortcut already in use"): true for Reassign.
    // A modal alert unless replaced.
    std::function<bool(const QString& informative)> askReassign;
    // After every stored change (the application's own shortcut touches).
    std::function<void()> afterChange;

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void reloadTable();
    void stopRecording();
    int selectedRow() const;

    std::function<const QMenuBar*()> menuBar_;
    std::vector<MenuCommand> commands_;
    QTableWidget* table_;
    QPushButton* recordButton_;
    QPushButton* clearButton_;
    QLabel* hintLabel_;
    bool recording_ = false;
};

}  // namespace tavrin::tools::ui
