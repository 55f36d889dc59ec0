#pragma once
// The start window: shown when no document is open. Open a file, start a new
// document, or double-click one of the ten most recent files. Closing it
// only hides it; the application keeps it for the next time.

#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

#include <filesystem>
#include <string>
#include <vector>

#include <QListWidget>
#include <QPushButton>

#include "platform/OwnerToken.h"

namespace tavrin::app {

class AppOpening;
class AppQuitting;
class AppWindows;

// The folder as the list shows it: a leading home folder becomes "~" (only
// as a whole leading component).
std::string abbreviatedFolder(const std::string& folder, const std::string& home);

class StartWindowController final : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaximumRecents = 10;
    static constexpr int kWidth = 680;
    static constexpr int kHeight = 420;
    static constexpr int kLeftPaneWidth = 290;

    // Its buttons and list open through `opening`; closed by the user with
    // no window of `windows` open, it asks `quitting` to end the
    // application.
    StartWindowController(const AppWindows& windows, AppOpening& opening, AppQuitting& quitting);
    ~StartWindowController() override;

    QMainWindow* window() const { return window_; }
    const std::vector<std::filesystem::path>& recents() const { return recents_; }
    QListWidget* tableView() const { return tableView_; }
    QPushButton* openButton() const { return openButton_; }
    QPushButton* newButton() const { return newButton_; }

    // Refreshes the list and the colours and brings the window forward.
    void showWindow();
    void orderOut();
    void close();
    bool isVisible() const;

    void openClicked();
    void newClicked();
    // Opens the recent file of that row; nothing for a row past the list.
    void openClickedRecent(int row);
    // Tests: replaces the window being closed by the user (the application
    // quits when the start window closes with no document open).
    std::function<void()> onUserClose;

private:
    void buildContent();
    void applyTheme();
    void reloadTable();

    const AppWindows& windows_;
    AppOpening& opening_;
    AppQuitting& quitting_;
    QPointer<QMainWindow> window_;
    QPointer<QWidget> rightPane_;
    QPointer<QWidget> divider_;
    QPointer<QListWidget> tableView_;
    QPointer<QPushButton> openButton_;
    QPointer<QPushButton> newButton_;
    std::vector<std::filesystem::path> recents_;
    // The window's close and its buttons after the controller has gone do
    // nothing.
    platform::OwnerToken alive_;
};

}  // namespace tavrin::app
