/*
 * Creates the application's tool windows on first use, keeps them for later calls and ties menu
 * commands to them. What the user does in a window flows back out through callbacks: a chosen
 * clipboard entry goes to a document window, changed key bindings to the command router, and
 * changed severity patterns to the open log documents. The accessors assert the main thread, which
 * lets them create windows lazily without locking.
 */
#include "app/ToolWindows.h"

#include <QApplication>

#include "app/AppWindows.h"
#include "app/CommandRouter.h"
#include "document/TavrinDocument.h"
#include "editor/EditorServices.h"
#include "editor/TextInteraction.h"
#include "editor/ui/EditorView.h"
#include "lognav/LogSeverityPatternStore.h"
#include "platform/ThreadChecks.h"
#include "tools/ClipboardHistory.h"
#include "tools/FilePatternRule.h"
#include "tools/ui/ClipboardHistoryPanel.h"
#include "tools/ui/CompletionPopup.h"
#include "tools/ui/FilePatternRulesWindow.h"
#include "tools/ui/KeyBindingsWindow.h"
#include "tools/ui/LogSeverityPatternsWindow.h"
#include "tools/ui/SnippetsWindow.h"
#include "window/EditorWindowController.h"
#include "window/WindowPane.h"

namespace tavrin::app {

namespace {

using C = window::EditorWindowController;

// The document window a chosen clipboard entry goes to: the key window when
// it is a document window; with no key window (the panel has just closed)
// the window that had the focus last.
C* pasteTarget(AppWindows& windows) {
    // An active window that is not an open document window gives null instead of falling back to
    // the last focused one, so the entry is not pasted into a window behind it.
    if (QWidget* active = QApplication::activeWindow()) {
        C* controller = AppWindows::controllerOf(active);
        return controller && !controller->isWindowClosed ? controller : nullptr;
    }
    return windows.focusedWindow();
}

}  // namespace

ToolWindows::ToolWindows(AppWindows& windows, CommandRouter& router)
    : windows_(windows), router_(router) {
    // Ignores its arguments, so the answer is the same with no document window at all.
    auto always = [](C*, int) -> std::optional<CommandRouter::State> {
        return CommandRouter::State{true};
    };
    // The handlers capture this, so the router must not run them once this object is gone. This
    // command toggles its panel, while the four below only show their windows.
    router.setResponder("showClipboardHistory",
                        {always, [this](C*, int) { clipboardHistoryPanel().toggle(); }});
    router.setResponder("showPreferences", {always, [this](C*, int) { showKeyBindings(); }});
    router.setResponder("showFilePatternRules",
                        {always, [this](C*, int) { showFilePatternRules(); }});
    router.setResponder("showLogSeverityPatterns",
                        {always, [this](C*, int) { showLogSeverityPatterns(); }});
    router.setResponder("showSnippetsWindow", {always, [this](C*, int) { showSnippets(); }});
}

// Defaulted here, where the window types are complete, because unique_ptr needs the full type to
// delete its object.
ToolWindows::~ToolWindows() = default;

tools::ui::ClipboardHistoryController& ToolWindows::clipboardHistoryPanel() {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto& panel = clipboardHistory_;
    if (!panel) {
        panel = std::make_unique<tools::ui::ClipboardHistoryController>(
            [this](const std::string& text, bool alternative) {
                // Looked up when an entry is chosen, not when the panel is created, since the
                // panel is kept while the focus moves between windows.
                C* controller = pasteTarget(windows_);
                if (!controller) return;
                if (controller->isCSVModeActive) {
                    // The grid pastes what the clipboard holds.
                    if (alternative) return;
                    // The clipboard must be filled before the paste command is sent, or the grid
                    // would paste its earlier content.
                    if (auto* view = controller->editorView().editorView();
                        view && view->interaction().clipboard) {
                        view->interaction().clipboard->setPlainText(text);
                    }
                    router_.performFor(controller, "paste");
                    return;
                }
                // The focused pane: the split pane when it has the focus.
                auto* view = controller->activeEditorView().editorView();
                if (!view) return;
                auto& interaction = view->interaction();
                // The alternative choice hands the text straight to paste() without setting the
                // clipboard here. The normal choice sets the clipboard first and then pastes from
                // it, so the entry also becomes the current clipboard text.
                if (alternative) {
                    interaction.clipboardTransfer().paste(text);
                } else {
                    if (interaction.clipboard) interaction.clipboard->setPlainText(text);
                    interaction.clipboardTransfer().paste();
                }
            },
            &tools::ClipboardHistory::shared());
        // Evaluated on each call, so the panel gets the window focused at that moment, or null
        // when there is none.
        panel->mainWindow = [this]() -> QWidget* {
            C* controller = windows_.focusedWindow();
            return controller ? controller->window() : nullptr;
        };
    }
    return *panel;
}

// Only creates the controller; unlike the show methods below, it displays nothing.
tools::ui::CompletionPopupController& ToolWindows::completionPopup() {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto& popup = completion_;
    if (!popup) popup = std::make_unique<tools::ui::CompletionPopupController>();
    return *popup;
}

tools::ui::KeyBindingsWindow& ToolWindows::showKeyBindings() {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto& window = keyBindings_;
    if (!window) {
        window = std::make_unique<tools::ui::KeyBindingsWindow>([this]() -> const QMenuBar* {
            router_.ensureMenus();
            // Builds the menus only if ensureMenus() left no main menu, so that the window has a
            // menu bar to work from.
            if (!router_.mainMenu()) router_.buildMenus();
            return router_.mainMenu();
        });
        window->afterChange = [this] { router_.applyKeyBindingOverrides(); };
    }
    window->show();
    return *window;
}

tools::ui::FilePatternRulesWindow& ToolWindows::showFilePatternRules() {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto& window = filePatternRules_;
    if (!window) window = std::make_unique<tools::ui::FilePatternRulesWindow>();
    window->show();
    return *window;
}

tools::ui::LogSeverityPatternsWindow& ToolWindows::showLogSeverityPatterns() {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto& window = logSeverityPatterns_;
    if (!window) {
        window = std::make_unique<tools::ui::LogSeverityPatternsWindow>();
        // Subscribed only on creation: opening the window three times still leaves one observer,
        // so each change applies the rules once. The returned handle is kept in a member beside
        // the window.
        logSeverityPatternsObserver_ =
            window->onChanged.add([this] { applyLogSeverityPatterns(); });
    }
    window->show();
    return *window;
}

tools::ui::SnippetsWindow& ToolWindows::showSnippets() {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto& window = snippets_;
    if (!window) window = std::make_unique<tools::ui::SnippetsWindow>();
    window->show();
    return *window;
}

void ToolWindows::applyLogSeverityPatterns() {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Loaded once before the loop, so every window gets the same set of rules.
    const auto rules = lognav::LogSeverityPatternStore::loadRules();
    for (auto* controller : windows_.windows()) {
        // The closed check comes first, so a closed window's document is not touched.
        if (controller->isWindowClosed || !controller->isLogDocument()) continue;
        // The document tells its window when the rules differ from its own.
        controller->tavrinDocument()->setLogSeverityRules(rules);
    }
}

}  // namespace tavrin::app
