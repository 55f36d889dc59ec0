#pragma once
// Window and tab commands of the Window menu: next and previous tab of the
// key window's group (wrapping, closing windows skipped) and moving a tab
// into a window of its own.

#include <vector>

class QWidget;

namespace tavrin::window {
class EditorWindowController;
}

namespace tavrin::app {

class AppDelegate;
class CommandRouter;

// Offset of a tab moved into a new window from its old place.
inline constexpr int kMovedTabOffset = 60;

void installWindowRouting(AppDelegate& delegate, CommandRouter& router);

// The tab `step` places away from the controller in its group (wrapping),
// skipping closing windows; none without another live member.
window::EditorWindowController* neighbourTab(AppDelegate& delegate,
                                             window::EditorWindowController* controller, int step);
void showNeighbourTab(AppDelegate& delegate, int step);
// The windows of the other live tabs of the group holding `window`, nearest
// first: the next tab, the previous, the one after next, and so on.
std::vector<QWidget*> nearestTabs(AppDelegate& delegate, QWidget* window);
void moveTabToNewWindow(AppDelegate& delegate, window::EditorWindowController* controller);

}  // namespace tavrin::app
