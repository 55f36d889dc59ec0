#pragma once
// Closed tabs: the records of the windows closed last (their file, open
// mode, caret, scroll and pin), newest last, and File ▸ Reopen Closed Tab,
// which brings the newest one back. Owned by the application delegate. Main
// thread only.

#include <functional>
#include <vector>

#include "platform/ObserverList.h"

#include "window/SessionWindowState.h"

namespace tavrin::window {
class EditorWindowController;
}

namespace tavrin::app {

class AppStartWindow;
class AppWindows;
class CommandRouter;
class OpenPipeline;

class ClosedTabs {
public:
    static constexpr int kMaximumClosedTabs = 20;

    // Installs the router's responder of Reopen Closed Tab and records the
    // windows as they close. `beep`: there is no tab to reopen.
    ClosedTabs(CommandRouter& router, AppWindows& windows, OpenPipeline& opening,
               AppStartWindow& startWindow, std::function<void()> beep);
    ClosedTabs(const ClosedTabs&) = delete;
    ClosedTabs& operator=(const ClosedTabs&) = delete;

    // Records a window about to close (when its file still exists); the
    // oldest record goes beyond the maximum.
    void windowWillClose(window::EditorWindowController& controller);
    // File ▸ Reopen Closed Tab: the newest record whose file still exists,
    // in its mode, at its caret and scroll, pinned again; a beep when none.
    window::EditorWindowController* reopenClosedTab();
    const std::vector<window::SessionWindowState>& closedTabStack() const { return stack_; }

private:
    AppWindows& windows_;
    OpenPipeline& opening_;
    AppStartWindow& startWindow_;
    std::function<void()> beep_;
    std::vector<window::SessionWindowState> stack_;
    platform::ObserverToken windowWillClose_;
};

}  // namespace tavrin::app
