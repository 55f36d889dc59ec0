#pragma once
// Named workspaces: File ▸ Workspaces, rebuilt each time it opens from
// workspaces.json; saves the open windows under a name, opens, exports to a
// file, imports from one, deletes. Owned by the application delegate. Main
// thread only.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "persistence/PatchJournalRecovery.h"
#include "platform/OwnerToken.h"
#include "window/SessionWindowState.h"

class QMenu;

namespace tavrin::app {

class AppAlerts;
class AppQuitting;
class AppStartWindow;
class SessionRestore;

class WorkspaceCommands {
public:
    using AlertText = persistence::PatchJournalRecovery::AlertText;

    // Installs the Qt dialogs as the seams. Workspaces are captured and
    // restored through `session`.
    WorkspaceCommands(SessionRestore& session, AppAlerts& alerts, const AppQuitting& quitting,
                      AppStartWindow& startWindow);
    WorkspaceCommands(const WorkspaceCommands&) = delete;
    WorkspaceCommands& operator=(const WorkspaceCommands&) = delete;

    // File ▸ Workspaces, rebuilt from workspaces.json each time it opens;
    // without `readStored` only its first item (a new window's menu bar,
    // made without reading the file).
    void rebuildWorkspacesMenu(QMenu* menu, bool readStored = true);
    void saveWorkspaceAs();
    // Stores the records under the name (with their common folder).
    static void saveWorkspace(const std::string& name,
                              std::vector<window::SessionWindowState> records);
    void openWorkspace(const std::string& name);
    void exportWorkspace(const std::string& name);
    void importWorkspace();
    void importWorkspaceFile(const std::filesystem::path& source);
    void deleteWorkspace(const std::string& name);
    // The deepest folder holding every path's file; never the root itself.
    static std::optional<std::string> commonParentFolder(const std::vector<std::string>& paths);

    // The workspace name question: `done` gets the typed text, none when
    // cancelled (at once, or when the dialog is answered).
    std::function<void(const AlertText&, std::function<void(std::optional<std::string>)> done)>
        askWorkspaceName;
    // The export and import panels: `done` gets the chosen file, or none.
    std::function<void(const std::string& suggestedName,
                       std::function<void(std::optional<std::filesystem::path>)> done)>
        chooseWorkspaceExportFile;
    std::function<void(std::function<void(std::optional<std::filesystem::path>)> done)>
        chooseWorkspaceImportFile;

private:
    SessionRestore& session_;
    AppAlerts& alerts_;
    const AppQuitting& quitting_;
    AppStartWindow& startWindow_;
    // Answers that come after this has gone are dropped.
    platform::OwnerToken alive_;
};

}  // namespace tavrin::app
