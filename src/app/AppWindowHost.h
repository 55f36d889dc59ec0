#pragma once
// The application as its editor windows see it: files the windows write or
// name open through the application's open road, Find All in Open Docs goes
// to the Find in Files window, Complete Word to the completion popup, the
// file pattern rules come from the open road's, and toolbar commands travel
// the menus' chain for the toolbar's own window. Comparing and printing are
// the standalone window's. Main thread only.

#include <functional>
#include <optional>

#include "window/WindowHost.h"

namespace tavrin::tools::ui {
class FindInFilesWindow;
}

namespace tavrin::app {

class AppWindows;
class CommandRouter;
class OpenPipeline;
class ToolWindows;

namespace fs = std::filesystem;

class AppWindowHost : public window::DefaultWindowHost {
public:
    // The parts of the application the windows' requests go to.
    struct Parts {
        AppWindows& windows;
        OpenPipeline& opening;
        CommandRouter& router;
        ToolWindows& toolWindows;
        // Find ▸ Find in Files…: the window, shown.
        std::function<tools::ui::FindInFilesWindow*()> showFindInFiles;
    };

    explicit AppWindowHost(Parts parts) : parts_(std::move(parts)) {}
    // The application is going away: every request does nothing from now on
    // (comparing and printing still work). Windows may outlive the
    // application's parts (a window closing late).
    void detach() { parts_.reset(); }

    void documentSavedAs(window::EditorWindowController& window) override;
    // Derived documents open under their display name, not noted as recent,
    // the way their source document opened.
    void openExport(const fs::path& path, const std::string& title,
                    const document::LargeFileOpenMode& sourceMode) override;
    void openSkippedRange(const fs::path& path, uint64_t start, uint64_t end,
                          storage::DetectedEncoding encoding) override;
    void findInOpenDocuments(const std::string& query, bool caseSensitive, bool regex) override;
    void completeWord(std::shared_ptr<tools::ui::CompletionTarget> target) override;
    std::optional<window::ResolvedFileRule> fileRule(const fs::path& path) override;
    bool toolbarCommand(window::EditorWindowController& window, const std::string& action,
                        bool perform) override;

private:
    std::optional<Parts> parts_;
};

}  // namespace tavrin::app
