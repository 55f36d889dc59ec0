#pragma once
// The application's document road and commands until the full application
// shell exists: every file opens through openDocument (canonical path, the
// large-file chooser when the size asks for it, the document, its window),
// the window commands are QActions routed to the focused window's
// controller and then to the application, and Quit asks each window once.
// Main thread only.

#include <QAction>
#include <QObject>
#include <QPointer>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "document/LargeFileOpenMode.h"
#include "document/TavrinDocument.h"
#include "window/EditorWindowController.h"

class QMenuBar;

namespace tavrin::app {

namespace fs = std::filesystem;

class AppDelegate final : public QObject {
    Q_OBJECT
public:
    AppDelegate();
    ~AppDelegate() override;

    // The delegate of the running application, when there is one.
    static AppDelegate* shared();

    // Opens a file in a window of its own (or brings its window forward when
    // it is open already). None when the open was cancelled or failed; a
    // failure is reported to the user.
    window::EditorWindowController* openDocument(
        const fs::path& path, const std::optional<window::SessionWindowState>& restoreRequest = {},
        bool addToRecents = true, std::optional<std::string> displayName = std::nullopt,
        std::optional<document::TavrinDocument::PretranscodedWorkingCopy> pretranscoded =
            std::nullopt);
    // A window on a new untitled document.
    window::EditorWindowController* openUntitled();

    // Asks how a large file opens; none cancels. The chooser panel unless replaced.
    std::function<std::optional<document::LargeFileOpenMode>(const fs::path&, uint64_t)>
        chooseOpenMode;
    // Tells the user why a file did not open. A modal alert unless replaced.
    std::function<void(const std::string&)> reportOpenError;

    // The open windows, oldest first.
    std::vector<window::EditorWindowController*> windows() const;
    // The window a command goes to: the active one, else the last opened.
    window::EditorWindowController* focusedWindow() const;

    // The commands, by action name ("saveDocument", "undo", …).
    QAction* action(const std::string& name) const;
    // Runs a command the way its menu item does.
    bool perform(const std::string& name);
    // Asks every window about unsaved changes, one after the other; quits
    // when all of them closed. `finished` learns whether the quit went on.
    void terminate(std::function<void(bool)> finished = {});

private:
    void makeActions();
    void installMenus(window::EditorWindowController& controller);
    void validateMenu();
    void dispatch(const std::string& name);
    void reviewNext(std::vector<QPointer<window::EditorWindowController>> pending,
                    std::function<void(bool)> finished);
    window::EditorWindowController* adopt(std::shared_ptr<document::TavrinDocument> document);

    std::vector<std::unique_ptr<window::EditorWindowController>> windows_;
    std::map<std::string, QAction*> actions_;
    bool quitting_ = false;
};

}  // namespace tavrin::app
