#pragma once
// The editing tools a text pane of an editor window reaches through its
// services: the application's clipboard history records its copies, Tab
// expands the stored snippets, and Complete Word opens the application's
// completion popup for this very pane (the split pane too, when it has the
// focus). Owned by the window controller; main thread only.

#include <QObject>

#include <memory>
#include <string_view>

#include "platform/OwnerToken.h"
#include "window/ActionRegistry.h"
#include "window/WindowPorts.h"

namespace tavrin::tools::ui {
class CompletionTarget;
}

namespace tavrin::window {

class WindowPaneTools final : public QObject {
    Q_OBJECT
public:
    explicit WindowPaneTools(WindowText& text, WindowShell& shell, WindowViewModes& modes);
    ~WindowPaneTools() override;

    // A pane as the completion popup sees it.
    std::shared_ptr<tools::ui::CompletionTarget> completionTarget(WindowPane& pane);
    // The clipboard history, the stored snippets and Complete Word on a pane.
    void installPaneTools(WindowPane& pane);

    // Expand and Contract Selection and Complete Word, as the active pane
    // judges and runs them (the text view lists them, actionSpecs()); off
    // while the grid shows.
    static platform::ActionSpecs actionSpecs();
    void registerActions(ActionRegistry& registry);

private:
    WindowText& text_;
    WindowShell& shell_;
    WindowViewModes& modes_;
    // A pane's completion request reaches the tools only while they exist
    // (the completion targets keep a pointer to them for their own check).
    platform::OwnerToken alive_;
};

}  // namespace tavrin::window
