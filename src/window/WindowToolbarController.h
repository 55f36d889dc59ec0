#pragma once
// The editor window's toolbar: items built from their identifiers (pills,
// the Find · Filter · CSV group, the Follow toggle, spaces), the display
// mode (icon only, icon and title inside the pill, or text only), the
// overflow of a toolbar too narrow for its items, the user's saved set and
// its customisation, and the actions the window answers itself. Owned by
// the window controller; main thread only.

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ObserverList.h"
#include "platform/OwnerToken.h"
#include "window/FeaturePorts.h"
#include "window/WindowPorts.h"
#include "window/WindowToolbar.h"

class QAction;
class QMenu;
class QPoint;
class QToolBar;
class QToolButton;
class QWidget;

namespace tavrin::window {

class ActionRegistry;

class WindowToolbarController final : public QObject {
    Q_OBJECT
public:
    // The toolbar commands the window answers itself, from its own
    // registered commands (they work without the application), and among
    // them Word Wrap, which the toolbar runs for this window alone.
    struct WindowCommands {
        std::vector<std::string> names;
        std::string wordWrap;
    };
    // `actions` answers `windowCommands`; `liveFiles` gives the Follow
    // toggle.
    WindowToolbarController(WindowText& text, WindowShell& shell, WindowViewModes& modes,
                            const ActionRegistry& actions, WindowCommands windowCommands,
                            WindowFollowToggle& liveFiles);
    ~WindowToolbarController() override;

    // Builds the toolbar on the window with the user's saved item set (or
    // the window's default) in the saved display mode.
    void installToolbar();

    // One item of the toolbar: its identifier, the label that names it
    // (blank while its pills show their own titles), its palette label, the
    // title of its menu form, its view and its menu form (the menu item
    // that stands for it in the overflow menu and, in the text-only mode,
    // the text button that is its view; none for spaces).
    struct ToolbarItem {
        std::string identifier;
        std::string label;
        std::string paletteLabel;
        std::string menuTitle;
        QPointer<QWidget> view;
        QPointer<QAction> action;
        QPointer<QAction> menuForm;
        // The view is the menu form's text button (text-only mode).
        bool showsMenuForm = false;
    };
    // The window's tool bar.
    QToolBar* bar() const;
    const std::vector<ToolbarItem>& toolbarItems() const { return toolbarItems_; }
    std::vector<std::string> toolbarItemIdentifiers() const;
    const ToolbarItem* toolbarItem(const std::string& identifier) const;
    // Display mode: icon only, icon and title inside each pill, or text
    // only (every item in its menu form); saved for every window.
    ToolbarDisplayMode toolbarDisplayMode() const;
    void setToolbarDisplayMode(ToolbarDisplayMode mode);
    // Whether pills show their titles (icon and label).
    bool toolbarShowsTitles() const;
    // The overflow: the button at the end of a toolbar too narrow for its
    // items, its menu (filled with the menu forms of the items that do not
    // fit as it opens) and the identifiers of those items.
    QToolButton* toolbarOverflowButton() const;
    QMenu* toolbarOverflowMenu() const;
    std::vector<std::string> toolbarOverflowIdentifiers() const;
    // The user's item set: saved for every window and shown here.
    void setToolbarItemIdentifiers(const std::vector<std::string>& identifiers);
    void restoreDefaultToolbarItems();
    // Adds an item at `index` (an unknown identifier adds nothing).
    void insertToolbarItem(const std::string& identifier, int index);
    void applyToolbarDisplayModeToAllItems();
    void toolbarDisplayModeChanged();
    void presentToolbarCustomization();
    // The toolbar's actions: Find toggles the find bar (whoever listens to
    // onFindClicked shows or hides it); the rest by name.
    void toolbarFind();
    platform::ObserverList<WindowToolbarController> onFindClicked;
    void performToolbarAction(const std::string& action);
    bool toolbarActionEnabled(const std::string& action) const;
    void validateToolbarItems();

private:
    std::optional<ToolbarItem> makeToolbarItem(const std::string& identifier);
    void applyToolbarDisplayMode(ToolbarItem& item, ToolbarDisplayMode mode);
    void removeToolbarItems();
    void layoutToolbarOverflow();
    void fillToolbarOverflowMenu();
    void refillToolbar(const std::vector<std::string>& identifiers);
    void showToolbarContextMenu(const QPoint& globalPosition);
    // Whether the window answers the action itself (windowCommands_).
    bool isWindowAction(std::string_view action) const;

    WindowText& text_;
    WindowShell& shell_;
    WindowViewModes& modes_;
    const ActionRegistry& actions_;
    const WindowCommands windowCommands_;
    WindowFollowToggle& liveFiles_;
    QPointer<QToolBar> toolbar_;
    std::vector<ToolbarItem> toolbarItems_;
    QMetaObject::Connection toolbarDisplayModeObservation_;
    QPointer<QAction> toolbarOverflowAction_;
    QPointer<QToolButton> toolbarOverflowButton_;
    QPointer<QMenu> toolbarOverflowMenu_;
    bool layingOutToolbarOverflow_ = false;
    // Posted work reaches the toolbar only while it exists (the Qt
    // connections end with it as their context).
    platform::OwnerToken alive_;
};

}  // namespace tavrin::window
