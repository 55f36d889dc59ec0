#pragma once
// The application's side of the quit flow: which editor windows are dirty
// and in which order, the quit's alerts through the application's, the
// notice of saves the quit waits for, and what termination does. Owned by
// the application delegate. Main thread only.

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

class AppAlerts;
class AppWindows;
class SessionRestore;

class AppQuitHost final : public QuitHost {
public:
    // `terminate`: termination is certain (the session is written, the
    // documents torn down) and the event loop ends.
    AppQuitHost(AppWindows& windows, AppAlerts& alerts, SessionRestore& session,
                std::function<void()> terminate)
        : windows_(windows), alerts_(alerts), session_(session), terminate_(std::move(terminate)) {}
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
    AppWindows& windows_;
    AppAlerts& alerts_;
    SessionRestore& session_;
    std::function<void()> terminate_;
    // Closed (and deleted) by the user or by Qt at any time.
    QPointer<QMessageBox> panel_;
    std::function<void()> cancel_;
};

}  // namespace tavrin::app
