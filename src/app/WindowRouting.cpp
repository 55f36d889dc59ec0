/*
 * Finds and shows neighbouring tabs, and moves tabs within and between groups. Each tab is a
 * controller with its own window, so switching tabs means giving the next window the geometry of
 * the one it replaces. The free functions search the group and show a neighbour, while the members
 * of WindowRouting change the groups and then call tabGroupsChanged. What a move needs to know of
 * the old group and frame is read before the groups change. installWindowRouting ties the router's
 * tab commands to these functions.
 */
#include "app/WindowRouting.h"

#include <algorithm>

#include "app/AppWindows.h"
#include "app/CommandRouter.h"
#include "platform/ThreadChecks.h"
#include "window/EditorWindowController.h"

namespace tavrin::app {

using Controller = window::EditorWindowController;

// Walks the group from the controller's place and takes the first member whose window isn't
// closing. With a step of 1 or -1, the count - 1 turns visit each other member once and never
// return to the controller itself.
Controller* neighbourTab(AppWindows& windows, Controller* controller, int step) {
    if (!controller) return nullptr;
    const auto members = windows.tabGroups().members(controller);
    const auto at = std::ranges::find(members, controller);
    if (at == members.end() || members.size() < 2) return nullptr;
    const auto count = static_cast<int>(members.size());
    int index = static_cast<int>(at - members.begin());
    for (int i = 1; i < count; ++i) {
        // A negative remainder stays negative in C++, hence the added count: with three tabs,
        // stepping back from 0 gives -1, then 2, the last tab.
        index = ((index + step) % count + count) % count;
        if (!members[static_cast<size_t>(index)]->isWindowClosed) {
            return members[static_cast<size_t>(index)];
        }
    }
    return nullptr;
}

void showNeighbourTab(AppWindows& windows, int step) {
    Controller* current = windows.focusedWindow();
    Controller* next = neighbourTab(windows, current, step);
    if (!next || !next->window()) return;
    // The next window takes the place and size before it is shown, so it appears where the current
    // tab is.
    if (current && current->window()) next->window()->setGeometry(current->window()->geometry());
    windows.showController(next);
}

std::vector<QWidget*> nearestTabs(AppWindows& windows, QWidget* window) {
    Controller* controller = AppWindows::controllerOf(window);
    if (!controller) return {};
    const auto members = windows.tabGroups().members(controller);
    const auto at = std::ranges::find(members, controller);
    if (at == members.end()) return {};
    const auto count = static_cast<std::ptrdiff_t>(members.size());
    const std::ptrdiff_t index = at - members.begin();
    std::vector<QWidget*> result;
    const auto add = [&](std::ptrdiff_t i) {
        Controller* member = members[static_cast<size_t>(((i % count) + count) % count)];
        if (member == controller || member->isWindowClosed || !member->window()) return;
        // The two directions wrap into each other, so members come up twice: with four tabs and
        // the controller at 1, distance 1 adds 2 and 0, distance 2 reaches 3 both ways, and
        // distance 3 repeats 0 and 2. Only the first, nearest hit counts, which gives 2, 0, 3.
        if (std::ranges::find(result, member->window()) == result.end())
            result.push_back(member->window());
    };
    for (std::ptrdiff_t distance = 1; distance < count; ++distance) {
        add(index + distance);
        add(index - distance);
    }
    return result;
}

void moveTabToNewWindow(WindowRouting& routing, Controller* controller) {
    // The window is needed here for its position; a tab alone in its group passes this check, but
    // detachTab then leaves it as it is.
    if (!controller || !controller->window()) return;
    routing.detachTab(controller,
                      controller->window()->pos() + QPoint(kMovedTabOffset, kMovedTabOffset));
}

// ---- Tab moves ----

std::vector<QWidget*> WindowRouting::windowsInTabGroup(QWidget* window) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!window) return {};
    Controller* controller = AppWindows::controllerOf(window);
    if (!controller) return {window};
    std::vector<QWidget*> result;
    for (auto* member : windows_.tabGroups().members(controller)) {
        if (member->window()) result.push_back(member->window());
    }
    // A group whose members have no windows still answers with the window asked about, so the
    // result is empty only for a null window.
    if (result.empty()) result.push_back(window);
    return result;
}

void WindowRouting::setTabPinned(Controller* controller, bool pinned) {
    TAVRIN_ASSERT_MAIN_THREAD();
    windows_.tabGroups().setPinned(controller, pinned);
    AppWindows::tabGroupsChanged();
}

void WindowRouting::moveTab(Controller* controller, std::ptrdiff_t index) {
    TAVRIN_ASSERT_MAIN_THREAD();
    windows_.tabGroups().move(controller, index);
    AppWindows::tabGroupsChanged();
}

// A null controller, a target equal to the tab, or a target in the same group changes nothing;
// reordering inside a group belongs to the other overload.
void WindowRouting::moveTab(Controller* controller, Controller* target,
                            std::optional<std::ptrdiff_t> index, bool append) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!controller || !target || controller == target) return;
    const auto targetMembers = windows_.tabGroups().members(target);
    if (std::ranges::find(targetMembers, controller) != targetMembers.end()) return;
    // Collected before the move, because afterwards members(controller) would list the target's
    // group.
    std::vector<Controller*> leftBehind;
    for (auto* member : windows_.tabGroups().members(controller)) {
        if (member != controller) leftBehind.push_back(member);
    }
    auto* window = controller->window();
    const bool wasVisible = window && window->isVisible();
    // Kept for the successor: the moved window takes on the target's geometry further down.
    const QRect frame = window ? window->geometry() : QRect();
    // Appending overrides any index that was passed.
    windows_.tabGroups().move(controller, target, append ? std::nullopt : index);
    // The group it left shows its first remaining tab in the same place,
    // without taking the focus from the moved tab.
    if (wasVisible && !leftBehind.empty() && leftBehind.front()->window()) {
        auto* successor = leftBehind.front()->window();
        successor->setGeometry(frame);
        successor->show();
        successor->raise();
    }
    if (window && target->window()) {
        window->setGeometry(target->window()->geometry());
        windows_.showController(controller);
    }
    AppWindows::tabGroupsChanged();
}

void WindowRouting::detachTab(Controller* controller, QPoint topLeft) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // A tab alone in its group has a window of its own already.
    if (!controller || windows_.tabGroups().members(controller).size() <= 1) return;
    auto* window = controller->window();
    if (!window) return;
    const bool wasVisible = window->isVisible();
    const QRect frame = window->geometry();
    Controller* successor = nullptr;
    for (auto* member : windows_.tabGroups().members(controller)) {
        if (member != controller) {
            successor = member;
            break;
        }
    }
    windows_.tabGroups().moveToNewGroup(controller);
    if (wasVisible && successor && successor->window()) {
        successor->window()->setGeometry(frame);
        windows_.showController(successor);
    }
    window->move(topLeft);
    // Shown after the successor, so the detached tab is the last one brought up.
    windows_.showController(controller);
    AppWindows::tabGroupsChanged();
}

// The responders keep references to the routing and its AppWindows, so both must outlive the
// responders' use.
void installWindowRouting(WindowRouting& routing, CommandRouter& router) {
    using State = CommandRouter::State;
    AppWindows& windows = routing.windows();
    // Closing tabs count here too, so a command can be enabled with no live neighbour;
    // showNeighbourTab then does nothing.
    auto hasSiblings = [&windows](Controller* c, int) -> std::optional<State> {
        return State{c && windows.tabGroups().members(c).size() > 1};
    };
    router.setResponder("showNextTab", {hasSiblings, [&windows](Controller*, int) {
                                            showNeighbourTab(windows, 1);
                                        }});
    router.setResponder("showPreviousTab", {hasSiblings, [&windows](Controller*, int) {
                                                showNeighbourTab(windows, -1);
                                            }});
    router.setResponder("moveTabToNewWindow", {hasSiblings, [&routing](Controller* c, int) {
                                                   moveTabToNewWindow(routing, c);
                                               }});
}

}  // namespace tavrin::app
