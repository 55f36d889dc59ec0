#pragma once
// The application's side of the quit flow: which editor windows are dirty
// and in which order, the quit's alerts through the delegate, the notice of
// saves the quit waits for, and what termination does. Owned by the
// application delegate. Main thread only.

#include <QPointer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/QuitController.h"

class QMessageBox;

namespace tavrin::window {
class EditorWindowController;
}

namespace tavrin::app {

class AppDelegate;

class AppQuitHost final : public QuitHost {
public:
    explicit AppQuitHost(AppDelegate& delegate) : delegate_(delegate) {}
    ~AppQuitHost() override;
    AppQuitHost(const AppQuitHost&) = delete;
    AppQuitHost& operator=(const AppQuitHost&) = delete;

    std::vector<std::shared_ptr<QuitWindow>> dirtyWindows() override;
    void runQuitAlert(const AlertText& alert, std::function<void(int)> answer) override;
    std::vector<std::string> documentsBeingSaved() override;
    std::vector<window::SessionWindowState> captureSessionForQuit() override;
    void terminateApplication() override;
    void showSavesInFlight(const std::vector<std::string>& names,
                           std::function<void()> cancelQuit) override;
    void hideSavesInFlight() override;

    // The dirty windows, frontmost first.
    std::vector<window::EditorWindowController*> dirtyEditorControllers() const;
    // The notice of saves the quit waits for, while it is shown.
    QMessageBox* panel() const { return panel_.data(); }

private:
    AppDelegate& delegate_;
    // Closed (and deleted) by the user or by Qt at any time.
    QPointer<QMessageBox> panel_;
    std::function<void()> cancel_;
};

}  // namespace tavrin::app
