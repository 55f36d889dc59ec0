#pragma once
// Clipboard History…, Complete Word and the settings windows of the Edit
// and Log menus: each made on first use, kept for the rest of the run, and
// answered by the router. Owned by the application delegate. Main thread
// only.

#include <memory>

#include "platform/ObserverList.h"

namespace tavrin::tools::ui {
class ClipboardHistoryController;
class CompletionPopupController;
class FilePatternRulesWindow;
class KeyBindingsWindow;
class LogSeverityPatternsWindow;
class SnippetsWindow;
}  // namespace tavrin::tools::ui

namespace tavrin::app {

class AppWindows;
class CommandRouter;

class ToolWindows {
public:
    // Installs the router's responders of the windows.
    ToolWindows(AppWindows& windows, CommandRouter& router);
    ~ToolWindows();
    ToolWindows(const ToolWindows&) = delete;
    ToolWindows& operator=(const ToolWindows&) = delete;

    // Edit ▸ Clipboard History…: pastes into the focused pane of the key window.
    tools::ui::ClipboardHistoryController& clipboardHistoryPanel();
    // The one Complete Word popup, made on first use.
    tools::ui::CompletionPopupController& completionPopup();
    // Hands the stored severity patterns to every open log document.
    void applyLogSeverityPatterns();
    // The settings windows, each made on first use, refilled and shown.
    tools::ui::KeyBindingsWindow& showKeyBindings();
    tools::ui::FilePatternRulesWindow& showFilePatternRules();
    tools::ui::LogSeverityPatternsWindow& showLogSeverityPatterns();
    tools::ui::SnippetsWindow& showSnippets();

private:
    AppWindows& windows_;
    CommandRouter& router_;
    std::unique_ptr<tools::ui::ClipboardHistoryController> clipboardHistory_;
    std::unique_ptr<tools::ui::CompletionPopupController> completion_;
    std::unique_ptr<tools::ui::KeyBindingsWindow> keyBindings_;
    std::unique_ptr<tools::ui::FilePatternRulesWindow> filePatternRules_;
    std::unique_ptr<tools::ui::LogSeverityPatternsWindow> logSeverityPatterns_;
    platform::ObserverToken logSeverityPatternsObserver_;
    std::unique_ptr<tools::ui::SnippetsWindow> snippets_;
};

}  // namespace tavrin::app
