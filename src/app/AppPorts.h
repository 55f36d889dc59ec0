#pragma once
// The application as its parts see it: a few small ports, each a question or
// a request the parts put to the application (the delegate answers them),
// so that no part depends on the delegate itself. The editor windows and
// the open road are parts of their own (AppWindows.h, OpenPipeline.h).
// Main thread only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "app/QuitController.h"
#include "persistence/PatchJournalRecovery.h"

class QWidget;

namespace tavrin::window {
class EditorWindowController;
}

namespace tavrin::app {

// The application's alerts.
class AppAlerts {
public:
    using AlertText = persistence::PatchJournalRecovery::AlertText;

    // Shows an alert; `done` (when given) gets the index of the chosen
    // button (-1 when it went otherwise), at once or later.
    virtual void alert(const AlertText& text, std::function<void(int)> done = {}) = 0;

protected:
    ~AppAlerts() = default;
};

// The quit: whether one is under way (answers that come meanwhile do
// nothing), and asking for one.
class AppQuitting {
public:
    virtual bool isTerminating() const = 0;
    // Reviews the unsaved documents, waits for running saves, then ends the
    // application; `finished` learns whether the quit went on.
    virtual QuitController::Reply terminate(std::function<void(bool)> finished = {}) = 0;

protected:
    ~AppQuitting() = default;
};

// The start window, shown while no document window is: it leaves the
// screen when a document's window comes (ordered out before the window
// shows, closed once it has).
class AppStartWindow {
public:
    virtual void showStartWindow() = 0;
    virtual void orderOutStartWindow() = 0;
    virtual void closeStartWindow() = 0;

protected:
    ~AppStartWindow() = default;
};

// Opening documents, as the menus, the start window and the panels ask for
// it: each file goes the one open road (OpenPipeline).
class AppOpening {
public:
    using Controller = window::EditorWindowController;

    // The window of the file when it is there on return (an open may go on
    // later: the large-file chooser, a transcode).
    virtual Controller* openDocument(const std::filesystem::path& url) = 0;
    // The same, the caret placed at a 1-based line once the open has ended.
    virtual Controller* openDocument(const std::filesystem::path& url, int64_t line) = 0;
    // A new untitled document, as a tab of that window's group when given.
    virtual Controller* newUntitledDocument(QWidget* inWindowOf = nullptr) = 0;
    // The open panel; the files chosen open one after another.
    virtual void runOpenPanel() = 0;
    // Recent documents, newest first.
    virtual std::vector<std::filesystem::path> recentDocuments() const = 0;
    virtual void clearRecentDocuments() = 0;

protected:
    ~AppOpening() = default;
};

}  // namespace tavrin::app
