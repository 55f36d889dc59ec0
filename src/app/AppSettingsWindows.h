#pragma once
// The application's editing tools and settings windows, each made on first
// use and kept for the rest of the run.

#include <memory>

#include "app/AppDelegate.h"
#include "platform/ObserverList.h"

#include "tools/ui/ClipboardHistoryPanel.h"
#include "tools/ui/CompletionPopup.h"
#include "tools/ui/FilePatternRulesWindow.h"
#include "tools/ui/KeyBindingsWindow.h"
#include "tools/ui/LogSeverityPatternsWindow.h"
#include "tools/ui/SnippetsWindow.h"

namespace tavrin::app {

struct AppDelegate::SettingsWindows {
    std::unique_ptr<tools::ui::ClipboardHistoryController> clipboardHistory;
    std::unique_ptr<tools::ui::CompletionPopupController> completion;
    std::unique_ptr<tools::ui::KeyBindingsWindow> keyBindings;
    std::unique_ptr<tools::ui::FilePatternRulesWindow> filePatternRules;
    std::unique_ptr<tools::ui::LogSeverityPatternsWindow> logSeverityPatterns;
    platform::ObserverToken logSeverityPatternsObserver;
    std::unique_ptr<tools::ui::SnippetsWindow> snippets;
};

}  // namespace tavrin::app
