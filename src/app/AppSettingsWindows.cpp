// Clipboard History…, Complete Word and the settings windows of the Edit
// and Log menus: made on first use, kept, and answered by the router.

#include <QApplication>

#include "app/AppDelegate.h"
#include "app/AppSettingsWindows.h"
#include "app/CommandRouter.h"
#include "document/TavrinDocument.h"
#include "editor/EditorServices.h"
#include "editor/TextInteraction.h"
#include "editor/ui/EditorView.h"
#include "lognav/LogSeverityPatternStore.h"
#include "tools/ClipboardHistory.h"
#include "tools/FilePatternRule.h"
#include "window/EditorWindowController.h"
#include "window/WindowPane.h"

namespace tavrin::app {

namespace {

using C = window::EditorWindowController;

// The document window a chosen clipboard entry goes to: the key window when
// it is a document window; with no key window (the panel has just closed)
// the window that had the focus last.
C* pasteTarget(AppDelegate& delegate) {
    if (QWidget* active = QApplication::activeWindow()) {
        C* controller = AppDelegate::controllerOf(active);
        // An active window that belongs to no document, or to a closed one, gives null, and the
        // chosen entry is then pasted nowhere instead of into a window the user isn't in.
        return controller && !controller->isWindowClosed ? controller : nullptr;
    }
    return delegate.focusedWindow();
}

}  // namespace

void AppDelegate::installSettingsCommands() {
    // Must exist before any of the commands below runs, since the functions that make the windows
    // dereference it without a check.
    settingsWindows_ = std::make_unique<SettingsWindows>();
    // Keeps these commands enabled even with no document open; neither this nor the actions below
    // look at the controller they are given.
    auto always = [](C*, int) -> std::optional<CommandRouter::State> {
        return CommandRouter::State{true};
    };
    router_->setResponder("showClipboardHistory",
                          {always, [this](C*, int) { clipboardHistoryPanel().toggle(); }});
    router_->setResponder("showPreferences", {always, [this](C*, int) { showKeyBindings(); }});
    router_->setResponder("showFilePatternRules",
                          {always, [this](C*, int) { showFilePatternRules(); }});
    router_->setResponder("showLogSeverityPatterns",
                          {always, [this](C*, int) { showLogSeverityPatterns(); }});
    router_->setResponder("showSnippetsWindow", {always, [this](C*, int) { showSnippets(); }});
}

tools::ui::ClipboardHistoryController& AppDelegate::clipboardHistoryPanel() {
    auto& panel = settingsWindows_->clipboardHistory;
    if (!panel) {
        panel = std::make_unique<tools::ui::ClipboardHistoryController>(
            [this](const std::string& text, bool alternative) {
                // Looked up when an entry is chosen, not when the panel is made, because the panel
                // is kept and the target window changes between uses.
                C* controller = pasteTarget(*this);
                if (!controller) return;
                if (controller->isCSVModeActive) {
                    // The grid pastes what the clipboard holds.
                    if (alternative) return;
                    // The text has to be on the clipboard before the router's paste runs, as that
                    // command is given no text. It goes by way of the router so that the grid
                    // handles it, not the text view.
                    if (auto* view = controller->editorView().editorView();
                        view && view->interaction().clipboard) {
                        view->interaction().clipboard->setPlainText(text);
                    }
                    router_->performFor(controller, "paste");
                    return;
                }
                // The focused pane: the split pane when it has the focus.
                auto* view = controller->activeEditorView().editorView();
                if (!view) return;
                auto& interaction = view->interaction();
                // The alternative hands the text straight to paste and leaves the clipboard unset
                // here. The normal way puts the entry on the clipboard first, because paste()
                // without an argument has no other way to learn what was chosen.
                if (alternative) {
                    interaction.clipboardTransfer().paste(text);
                } else {
                    if (interaction.clipboard) interaction.clipboard->setPlainText(text);
                    interaction.clipboardTransfer().paste();
                }
            },
            &tools::ClipboardHistory::shared());
        // Asked for at each use, so the kept panel doesn't hold on to a window that has since
        // closed; null when no window has the focus.
        panel->mainWindow = [this]() -> QWidget* {
            C* controller = focusedWindow();
            return controller ? controller->window() : nullptr;
        };
    }
    return *panel;
}

tools::ui::CompletionPopupController& AppDelegate::completionPopup() {
    auto& popup = settingsWindows_->completion;
    if (!popup) popup = std::make_unique<tools::ui::CompletionPopupController>();
    return *popup;
}

tools::ui::KeyBindingsWindow& AppDelegate::showKeyBindings() {
    auto& window = settingsWindows_->keyBindings;
    if (!window) {
        // The menu bar is fetched on demand, and built first if there is none yet, so the window
        // can list bindings even when no menu was needed before.
        window = std::make_unique<tools::ui::KeyBindingsWindow>([this]() -> const QMenuBar* {
            router_->ensureMenus();
            if (!router_->mainMenu()) router_->buildMenus();
            return router_->mainMenu();
        });
        // Applies changed shortcuts to the menus at once, without a restart.
        window->afterChange = [this] { router_->applyKeyBindingOverrides(); };
    }
    window->show();
    return *window;
}

tools::ui::FilePatternRulesWindow& AppDelegate::showFilePatternRules() {
    auto& window = settingsWindows_->filePatternRules;
    if (!window) window = std::make_unique<tools::ui::FilePatternRulesWindow>();
    window->show();
    return *window;
}

tools::ui::LogSeverityPatternsWindow& AppDelegate::showLogSeverityPatterns() {
    auto& window = settingsWindows_->logSeverityPatterns;
    if (!window) {
        window = std::make_unique<tools::ui::LogSeverityPatternsWindow>();
        // Added only when the window is first made, so showing it again doesn't register a second
        // observer. The handle is stored with the kept window, and each change then reaches the
        // open logs.
        settingsWindows_->logSeverityPatternsObserver =
            window->onChanged.add([this] { applyLogSeverityPatterns(); });
    }
    window->show();
    return *window;
}

tools::ui::SnippetsWindow& AppDelegate::showSnippets() {
    auto& window = settingsWindows_->snippets;
    if (!window) window = std::make_unique<tools::ui::SnippetsWindow>();
    window->show();
    return *window;
}

void AppDelegate::applyLogSeverityPatterns() {
    // Loaded once and given to each open log document, so all of them get the same rules even if
    // the store changes in between.
    const auto rules = lognav::LogSeverityPatternStore::loadRules();
    for (auto* controller : windows()) {
        if (controller->isWindowClosed || !controller->isLogDocument()) continue;
        // The document tells its window when the rules differ from its own.
        controller->tavrinDocument()->setLogSeverityRules(rules);
    }
}

}  // namespace tavrin::app
