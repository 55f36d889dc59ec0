#pragma once
// Window and tab commands of the Window menu: next and previous tab of the
// key window's group (wrapping, closing windows skipped) and moving a tab
// into a window of its own; and the tab moves of the tab strips (pin,
// reorder, move into another group, tear off). Main thread only.

#include <QPoint>

#include <cstddef>
#include <optional>
#include <vector>

class QWidget;

namespace tavrin::window {
class EditorWindowController;
}

namespace tavrin::app {

class AppWindows;
class CommandRouter;

// Offset of a tab moved into a new window from its old place.
inline constexpr int kMovedTabOffset = 60;

class WindowRouting;

void installWindowRouting(WindowRouting& routing, CommandRouter& router);

// The tab groups' moves, owned by the application delegate. Each move
// changes the groups and posts "TavrinTabGroupsChanged".
class WindowRouting {
public:
    using Controller = window::EditorWindowController;

    explicit WindowRouting(AppWindows& windows) : windows_(windows) {}
    AppWindows& windows() const { return windows_; }
    WindowRouting(const WindowRouting&) = delete;
    WindowRouting& operator=(const WindowRouting&) = delete;

    // The windows of the tab group holding `window`, in tab order; the
    // window alone outside any group.
    std::vector<QWidget*> windowsInTabGroup(QWidget* window) const;
    void setTabPinned(Controller* controller, bool pinned);
    // Reorders within the group (index among all its tabs, clamped into the
    // tab's section).
    void moveTab(Controller* controller, std::ptrdiff_t index);
    // Moves into the target's group (at the index clamped into the tab's
    // section, or at the end of it when appending) and shows it there.
    void moveTab(Controller* controller, Controller* target, std::optional<std::ptrdiff_t> index,
                 bool append);
    // A window of its own with its top-left corner at `topLeft`; the group
    // left behind shows its first member in the old place.
    void detachTab(Controller* controller, QPoint topLeft);

private:
    AppWindows& windows_;
};

// The tab `step` places away from the controller in its group (wrapping),
// skipping closing windows; none without another live member.
window::EditorWindowController* neighbourTab(AppWindows& windows,
                                             window::EditorWindowController* controller, int step);
void showNeighbourTab(AppWindows& windows, int step);
// The windows of the other live tabs of the group holding `window`, nearest
// first: the next tab, the previous, the one after next, and so on.
std::vector<QWidget*> nearestTabs(AppWindows& windows, QWidget* window);
void moveTabToNewWindow(WindowRouting& routing, window::EditorWindowController* controller);

}  // namespace tavrin::app
