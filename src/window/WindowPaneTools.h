#pragma once
// The editing tools a text pane of an editor window reaches through its
// services: the application's clipboard history records its copies, Tab
// expands the stored snippets, and Complete Word opens the application's
// completion popup for this very pane (the split pane too, when it has the
// focus). Owned by the window controller; main thread only.

#include <QObject>

#include <memory>

#include "window/WindowContext.h"

namespace tavrin::tools::ui {
class CompletionTarget;
}

namespace tavrin::window {

class WindowPaneTools final : public QObject {
    Q_OBJECT
public:
    explicit WindowPaneTools(WindowContext& context);
    ~WindowPaneTools() override;

    const WindowContext& context() const { return ctx; }
    // A pane as the completion popup sees it.
    std::shared_ptr<tools::ui::CompletionTarget> completionTarget(WindowPane& pane);
    // The clipboard history, the stored snippets and Complete Word on a pane.
    void installPaneTools(WindowPane& pane);

private:
    WindowContext& ctx;
};

}  // namespace tavrin::window
