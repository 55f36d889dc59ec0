#pragma once
// The application as its editor windows see it: files the windows write or
// name open through the application's open road, Find All in Open Docs goes
// to the Find in Files window, Complete Word to the completion popup, the
// file pattern rules come from the settings, and toolbar commands travel the
// menus' chain for the toolbar's own window. Comparing and printing are the
// standalone window's. Main thread only.

#include <QPointer>

#include "window/WindowHost.h"

namespace tavrin::app {

class AppDelegate;

namespace fs = std::filesystem;

class AppWindowHost : public window::DefaultWindowHost {
public:
    explicit AppWindowHost(AppDelegate& delegate);
    // The application is going away: every request does nothing from now on
    // (comparing and printing still work).
    void detach() { delegate_ = nullptr; }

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
    // Windows may outlive the application object (a window closing late).
    QPointer<AppDelegate> delegate_;
};

}  // namespace tavrin::app
