#pragma once
// The Text commands of an editor window: what they need of the window (its
// status bar, narrowing through the filter, the active pane's language, tab
// width and scrolling, the stored wrap column) and the commands themselves,
// made on first use and pointed at the active pane each time they are asked
// for. Owned by the window controller; main thread only.

#include <memory>

#include "window/ActionRegistry.h"
#include "window/FeaturePorts.h"
#include "window/WindowPorts.h"

namespace tavrin::textcommands::ui {
class TextCommandActions;
class TextCommandDialogs;
}  // namespace tavrin::textcommands::ui

namespace tavrin::window {

class WindowTextCommands {
public:
    // Narrowing goes through `filter`; the commands on folds through
    // `folding`.
    WindowTextCommands(WindowText& text, WindowJobs& jobs, WindowShell& shell,
                       WindowViewModes& modes, WindowLineFilter& filter, WindowFolds& folding);
    ~WindowTextCommands();
    WindowTextCommands(const WindowTextCommands&) = delete;
    WindowTextCommands& operator=(const WindowTextCommands&) = delete;

    // The Text commands on the active pane, made on first use.
    textcommands::ui::TextCommandActions& actions();
    // The dialogs of the Text commands (window-modal Qt dialogs unless set
    // before the first command).
    std::shared_ptr<textcommands::ui::TextCommandDialogs> dialogs;
    // Registers every Text command (textcommands::ui::TextCommandActions
    // lists them, actionSpecs(), and judges them); all are off while the
    // grid shows.
    static platform::ActionSpecs actionSpecs();
    void registerActions(ActionRegistry& registry);

private:
    struct Glue;
    WindowText& text_;
    WindowJobs& windowJobs_;
    WindowShell& shell_;
    WindowViewModes& modes_;
    WindowLineFilter& filter_;
    WindowFolds& folding_;
    std::unique_ptr<Glue> glue_;
};

}  // namespace tavrin::window
