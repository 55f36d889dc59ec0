#include "app/WindowRouting.h"

#include <algorithm>

#include "app/AppDelegate.h"
#include "app/CommandRouter.h"
#include "window/EditorWindowController.h"

namespace tavrin::app {

using Controller = window::EditorWindowController;

Controller* neighbourTab(AppDelegate& delegate, Controller* controller, int step) {
    if (!controller) return nullptr;
    const auto members = delegate.tabGroups().members(controller);
    const auto at = std::ranges::find(members, controller);
    if (at == members.end() || members.size() < 2) return nullptr;
    const auto count = static_cast<int>(members.size());
    int index = static_cast<int>(at - members.begin());
    for (int i = 1; i < count; ++i) {
        index = ((index + step) % count + count) % count;
        if (!members[static_cast<size_t>(index)]->isWindowClosed) {
            return members[static_cast<size_t>(index)];
        }
    }
    return nullptr;
}

void showNeighbourTab(AppDelegate& delegate, int step) {
    Controller* current = delegate.focusedWindow();
    Controller* next = neighbourTab(delegate, current, step);
    if (!next || !next->window()) return;
    if (current && current->window()) next->window()->setGeometry(current->window()->geometry());
    delegate.showController(next);
}

void moveTabToNewWindow(AppDelegate& delegate, Controller* controller) {
    if (!controller || delegate.tabGroups().members(controller).size() < 2) return;
    auto* window = controller->window();
    // The group it leaves shows its next member where the tab was.
    Controller* successor = neighbourTab(delegate, controller, 1);
    delegate.tabGroups().moveToNewGroup(controller);
    if (window && successor && successor->window()) {
        successor->window()->setGeometry(window->geometry());
        successor->window()->show();
    }
    if (window) window->move(window->pos() + QPoint(kMovedTabOffset, kMovedTabOffset));
    delegate.showController(controller);
    delegate.postTabGroupsChanged();
}

void installWindowRouting(AppDelegate& delegate, CommandRouter& router) {
    using State = CommandRouter::State;
    auto hasSiblings = [&delegate](Controller* c, int) -> std::optional<State> {
        return State{c && delegate.tabGroups().members(c).size() > 1};
    };
    router.setResponder("showNextTab", {hasSiblings, [&delegate](Controller*, int) {
                                            showNeighbourTab(delegate, 1);
                                        }});
    router.setResponder("showPreviousTab", {hasSiblings, [&delegate](Controller*, int) {
                                                showNeighbourTab(delegate, -1);
                                            }});
    router.setResponder("moveTabToNewWindow", {hasSiblings, [&delegate](Controller* c, int) {
                                                   moveTabToNewWindow(delegate, c);
                                               }});
}

}  // namespace tavrin::app
