#pragma once
// The menus and the command router. Every command is one QAction named after
// its action ("saveDocument:", "textSortLines:") with the item's tag as its
// data; each window installs the same menu model over those actions. Each
// action has one owner: the application (the responders its parts register
// here) or the focused window, whose features register their commands in its
// ActionRegistry (window/ActionRegistry.h); an action nobody answers is
// disabled. Validation runs when a menu is about
// to show and again before a command runs. Keys are routed here, not by Qt:
// a key goes to the first item, in menu order, that validation enables, so
// two items may share a key (Ctrl+D: Select Next Occurrence, else Fill Down).

#include <QAction>
#include <QKeySequence>
#include <QObject>
#include <QPointer>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/MenuModel.h"
#include "window/ActionRegistry.h"

class QMenu;
#include <QMenuBar>
class QWidget;
class QKeyEvent;

namespace tavrin::window {
class EditorWindowController;
}

namespace tavrin::app {

class AppOpening;
class AppWindows;

class CommandRouter final : public QObject {
    Q_OBJECT
public:
    using Controller = window::EditorWindowController;
    using State = window::ActionState;
    // The application's answer to an action: `validate` gives its state
    // (none: it does not answer), `perform` runs it with the item's tag.
    struct Responder {
        std::function<std::optional<State>(Controller*, int tag)> validate;
        std::function<void(Controller*, int tag)> perform;
    };

    // Commands go to `windows`' focused window; the Open Recent menus list
    // `opening`'s recent documents.
    CommandRouter(AppWindows& windows, AppOpening& opening);
    ~CommandRouter() override;

    // The base menus and every installer, in launch order.
    void buildMenus();
    // The stored shortcut overrides on the live menus (last at launch).
    void applyKeyBindingOverrides();
    // At launch: buildMenus() and applyKeyBindingOverrides() wait until
    // ensureMenus() (the delegate calls it once the first window has drawn
    // its first frame) or until something needs them first: a key or a
    // click reaching the application, the key bindings' walk of the menus,
    // an action asked for. So do the actions themselves (made at their
    // first use) and the items of window menu bars installed meanwhile
    // (they show their titles). Nothing a user sees differs: every window's
    // menu bar holds the same actions, which carry the stored keys before
    // any key is routed or any menu opens. `step` is told "menus", then
    // "keyBindings", as each is done.
    void deferMenusUntilNeeded(std::function<void(const std::string&)> step);
    void ensureMenus();
    bool menusPending() const { return menusPending_; }
    // Puts the menu model into a window's menu bar (editor and start windows).
    void installMenus(QWidget* window);
    const std::vector<MenuSpec>& model() const { return model_; }
    // The application's menu bar (not shown), made by buildMenus.
    QMenuBar* mainMenu() const { return mainMenu_.data(); }

    // The command (with or without the trailing colon) and its tag.
    QAction* action(const std::string& name, int tag = 0);
    // Every action in menu order.
    const std::vector<QAction*>& actionsInMenuOrder() {
        makeActionsIfNeeded();
        return ordered_;
    }
    // Validates and runs a command as its menu item does.
    bool perform(const std::string& name, int tag = 0);
    // A command for one window (its toolbar): whether its responder enables
    // it for that window's controller, and running it there after that check.
    bool validateFor(Controller* controller, const std::string& name, int tag = 0) const;
    bool performFor(Controller* controller, const std::string& name, int tag = 0);
    // The first enabled item for the key, in menu order; none when no item takes it.
    QAction* actionForKey(const QKeySequence& key);
    // The shortcuts a key press matches, most specific first: the key as it
    // came; without the keypad modifier; and, for a character typed with
    // Shift ("{" from Shift+[), that character without Shift, the way such
    // a shortcut is written ("Ctrl+{").
    static QList<QKeySequence> sequencesForKey(int key, Qt::KeyboardModifiers modifiers);
    // Computes every item's state now.
    void validateAll();

    // Registers the application's answer to an action (tests also stand in
    // for a window's command this way: the application's answer comes first).
    void setResponder(const std::string& action, Responder responder);
    // Whether anyone answers the action: the application, or the focused
    // window's registry (an item nobody answers stays disabled).
    bool hasResponder(const std::string& action) const;
    // Whether the application itself answers the action.
    bool isApplicationAction(const std::string& action) const;
    // Tests: every performed command reports (action, tag) here.
    std::function<void(const std::string&, int)> performProbe;

    // Refills the Open Recent menus.
    void recentDocumentsChanged();
    // Fills File ▸ Workspaces each time it opens (and, without readStored,
    // a new window's with its first item only).
    std::function<void(QMenu* menu, bool readStored)> fillWorkspacesMenu;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Whether the widget's window carries one of the menu bars installed.
    bool carriesMenus(const QWidget* widget) const;
    void makeModel();
    // Makes every action of the model once (and fills the menus that
    // waited for them); later calls do nothing.
    void makeActionsIfNeeded();
    void makeActions(const std::vector<MenuItemSpec>& items);
    void fillMenu(QMenu* menu, const std::vector<MenuItemSpec>& items);
    void fillRecentMenu(QMenu* menu);
    void dispatch(QAction* action);
    // The action's state for a window (none: nobody answers it), and
    // running it there after the same check; whether it ran.
    std::optional<State> stateFor(Controller* controller, const std::string& name, int tag) const;
    bool run(Controller* controller, const std::string& name, int tag);
    // Appends the Linux table's additional keys of the command that no other
    // command's shortcut takes.
    void addAdditionalKeys(QAction* action, const std::string& name, int tag);
    static std::string normalized(const std::string& name);
    std::string actionKey(const std::string& name, int tag) const;

    AppWindows& windows_;
    AppOpening& opening_;
    std::vector<MenuSpec> model_;
    std::map<std::string, QAction*> actions_;  // "name:#tag"
    std::vector<QAction*> ordered_;
    std::map<std::string, Responder> responders_;
    std::vector<QPointer<QMenuBar>> menuBars_;
    std::vector<QPointer<QMenu>> recentMenus_;
    QAction* clearRecents_ = nullptr;
    QPointer<QMenuBar> mainMenu_;
    bool built_ = false;
    bool menusPending_ = false;
    bool actionsMade_ = false;
    // Menus of window menu bars installed while the menus waited, with the
    // index of their menu in the model.
    std::vector<std::pair<QPointer<QMenu>, size_t>> menusToFill_;
    std::function<void(const std::string&)> menusStep_;
};

}  // namespace tavrin::app
