#include "app/WindowRouting.h"

#include <algorithm>

#include "app/AppDelegate.h"
#include "app/CommandRouter.h"
#include "platform/ThreadChecks.h"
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

std::vector<QWidget*> nearestTabs(AppDelegate& delegate, QWidget* window) {
    Controller* controller = AppDelegate::controllerOf(window);
    if (!controller) return {};
    const auto members = delegate.tabGroups().members(controller);
    const auto at = std::ranges::find(members, controller);
    if (at == members.end()) return {};
    const auto count = static_cast<std::ptrdiff_t>(members.size());
    const std::ptrdiff_t index = at - members.begin();
    std::vector<QWidget*> result;
    const auto add = [&](std::ptrdiff_t i) {
        Controller* member = members[static_cast<size_t>(((i % count) + count) % count)];
        if (member == controller || member->isWindowClosed || !member->window()) return;
        if (std::ranges::find(result, member->window()) == result.end())
            result.push_back(member->window());
    };
    for (std::ptrdiff_t distance = 1; distance < count; ++distance) {
        add(index + distance);
        add(index - distance);
    }
    return result;
}

void moveTabToNewWindow(AppDelegate& delegate, Controller* controller) {
    if (!controller || !controller->window()) return;
    delegate.windowRouting().detachTab(
        controller, controller->window()->pos() + QPoint(kMovedTabOffset, kMovedTabOffset));
}

// ---- Tab moves ----

std::vector<QWidget*> WindowRouting::windowsInTabGroup(QWidget* window) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!window) return {};
    Controller* controller = AppDelegate::controllerOf(window);
    if (!controller) return {window};
    std::vector<QWidget*> result;
    for (auto* member : delegate_.tabGroups_.members(controller)) {
        if (member->window()) result.push_back(member->window());
    }
    if (result.empty()) result.push_back(window);
    return result;
}

std::vector<Controller*> WindowRouting::windowsFrontToBack() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    std::vector<Controller*> result;
    for (const auto& controller : delegate_.frontToBack_) {
        if (controller && !controller->isWindowClosed) result.push_back(controller.data());
    }
    // Windows that never came forward go last, oldest first.
    for (auto* controller : delegate_.windows()) {
        if (std::ranges::find(result, controller) == result.end()) result.push_back(controller);
    }
    return result;
}

void WindowRouting::setTabPinned(Controller* controller, bool pinned) {
    TAVRIN_ASSERT_MAIN_THREAD();
    delegate_.tabGroups_.setPinned(controller, pinned);
    delegate_.postTabGroupsChanged();
}

void WindowRouting::moveTab(Controller* controller, std::ptrdiff_t index) {
    TAVRIN_ASSERT_MAIN_THREAD();
    delegate_.tabGroups_.move(controller, index);
    delegate_.postTabGroupsChanged();
}

void WindowRouting::moveTab(Controller* controller, Controller* target,
                            std::optional<std::ptrdiff_t> index, bool append) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!controller || !target || controller == target) return;
    const auto targetMembers = delegate_.tabGroups_.members(target);
    if (std::ranges::find(targetMembers, controller) != targetMembers.end()) return;
    std::vector<Controller*> leftBehind;
    for (auto* member : delegate_.tabGroups_.members(controller)) {
        if (member != controller) leftBehind.push_back(member);
    }
    auto* window = controller->window();
    const bool wasVisible = window && window->isVisible();
    const QRect frame = window ? window->geometry() : QRect();
    delegate_.tabGroups_.move(controller, target, append ? std::nullopt : index);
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
        delegate_.showController(controller);
    }
    delegate_.postTabGroupsChanged();
}

void WindowRouting::detachTab(Controller* controller, QPoint topLeft) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!controller || delegate_.tabGroups_.members(controller).size() <= 1) return;
    auto* window = controller->window();
    if (!window) return;
    const bool wasVisible = window->isVisible();
    const QRect frame = window->geometry();
    Controller* successor = nullptr;
    for (auto* member : delegate_.tabGroups_.members(controller)) {
        if (member != controller) {
            successor = member;
            break;
        }
    }
    delegate_.tabGroups_.moveToNewGroup(controller);
    if (wasVisible && successor && successor->window()) {
        successor->window()->setGeometry(frame);
        delegate_.showController(successor);
    }
    window->move(topLeft);
    delegate_.showController(controller);
    delegate_.postTabGroupsChanged();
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
