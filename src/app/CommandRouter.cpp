#include "app/CommandRouter.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

#include <algorithm>

#include "app/AppPorts.h"
#include "app/AppWindows.h"
#include "app/MenuInstallers.h"
#include "platform/Paths.h"
#include "tools/KeyBindings.h"
#include "tools/ui/KeyBindingMenus.h"
#include "window/EditorWindowController.h"

namespace tavrin::app {

namespace {

constexpr const char* kRecentAction = "openRecentDocument:";

}  // namespace

CommandRouter::CommandRouter(AppWindows& windows, AppOpening& opening)
    : windows_(windows), opening_(opening) {
    makeModel();
    // The actions are made when first needed (makeActionsIfNeeded): at
    // launch, after the first window's first frame.
    qApp->installEventFilter(this);
}

CommandRouter::~CommandRouter() {
    qApp->removeEventFilter(this);
    for (auto& bar : menuBars_) {
        if (bar) bar->clear();
    }
    delete mainMenu_.data();
    for (QAction* action : ordered_) delete action;
    delete clearRecents_;
}

std::string CommandRouter::normalized(const std::string& name) {
    if (name.empty() || name.back() == ':') return name;
    return name + ":";
}

std::string CommandRouter::actionKey(const std::string& name, int tag) const {
    return normalized(name) + "#" + std::to_string(tag);
}

void CommandRouter::makeModel() {
    model_ = MenuInstallers::buildModel();
}

void CommandRouter::makeActionsIfNeeded() {
    if (actionsMade_) return;
    actionsMade_ = true;
    for (const auto& menu : model_) makeActions(menu.items);
    // The menus of menu bars installed while the menus waited get their
    // items now.
    auto pending = std::move(menusToFill_);
    menusToFill_.clear();
    for (const auto& [menu, index] : pending) {
        if (menu) fillMenu(menu, model_[index].items);
    }
}

void CommandRouter::makeActions(const std::vector<MenuItemSpec>& items) {
    for (const auto& item : items) {
        if (!item.submenu.empty()) makeActions(item.submenu);
        if (item.action.empty()) continue;
        const std::string key = actionKey(item.action, item.tag);
        if (actions_.contains(key)) continue;
        auto* action = new QAction(QString::fromStdString(item.title));
        action->setObjectName(QString::fromStdString(normalized(item.action)));
        action->setData(item.tag);
        // The item's own key, else the Linux table (which replaces keys the
        // desktop takes). Fill Down keeps Ctrl+D: the router gives the key to
        // Select Next Occurrence first and to Fill Down when that is off.
        QKeySequence shortcut;
        if (!item.key.empty()) {
            shortcut = QKeySequence(QString::fromStdString(item.key));
        } else if (auto key = tools::KeyBindingStore::linuxDefaultShortcut(normalized(item.action),
                                                                           item.tag)) {
            shortcut = tools::ui::KeyBindingMenus::toKeySequence(*key);
        }
        // A hidden twin that keeps its key is a second shortcut of the
        // visible item ("=" for Zoom In).
        if (item.hidden && item.action == "editorZoomIn:") {
            if (QAction* twin = this->action(item.action, 0)) {
                auto keys = twin->shortcuts();
                keys.append(shortcut);
                twin->setShortcuts(keys);
            }
        }
        if (!shortcut.isEmpty()) action->setShortcut(shortcut);
        addAdditionalKeys(action, item.action, item.tag);
        // Keys come through the router (eventFilter), never through Qt's
        // shortcut map: two items may share a key.
        action->setShortcutContext(Qt::WidgetShortcut);
        action->setCheckable(item.checkable);
        action->setVisible(!item.hidden);
        action->setEnabled(false);
        connect(action, &QAction::triggered, this, [this, action] { dispatch(action); });
        actions_[key] = action;
        ordered_.push_back(action);
    }
}

void CommandRouter::buildMenus() {
    makeActionsIfNeeded();
    // The application's own menu bar (never shown): the model every window
    // copies and the one the key bindings walk.
    if (!mainMenu_) {
        mainMenu_ = new QMenuBar;
        for (const auto& menu : model_) {
            fillMenu(mainMenu_->addMenu(QString::fromStdString(menu.title)), menu.items);
        }
    }
    built_ = true;
}

void CommandRouter::deferMenusUntilNeeded(std::function<void(const std::string&)> step) {
    menusPending_ = true;
    menusStep_ = std::move(step);
}

void CommandRouter::ensureMenus() {
    if (!menusPending_) return;
    menusPending_ = false;
    auto step = std::move(menusStep_);
    menusStep_ = nullptr;
    buildMenus();
    if (step) step("menus");
    applyKeyBindingOverrides();
    if (step) step("keyBindings");
}

void CommandRouter::applyKeyBindingOverrides() {
    if (!mainMenu_) return;
    tools::ui::KeyBindingMenus::applyOverrides(mainMenu_);
    // The table's additional keys come back after the overrides, each only
    // while no command's own shortcut takes it.
    for (QAction* action : ordered_)
        addAdditionalKeys(action, action->objectName().toStdString(), action->data().toInt());
    // The hidden "=" twin stays a second key of Zoom In.
    QAction* zoom = action("editorZoomIn:", 0);
    QAction* twin = action("editorZoomIn:", 1);
    if (zoom && twin && !twin->shortcut().isEmpty() &&
        !zoom->shortcuts().contains(twin->shortcut())) {
        auto keys = zoom->shortcuts();
        keys.append(twin->shortcut());
        zoom->setShortcuts(keys);
    }
}

void CommandRouter::installMenus(QWidget* window) {
    auto* main = qobject_cast<QMainWindow*>(window);
    if (!main) return;
    QMenuBar* bar = main->menuBar();
    bar->clear();
    // While the menus wait (a launch's first window), the bar gets its
    // titles, so that it has its height in the window's first frame; the
    // items come with the actions (makeActionsIfNeeded), before any key is
    // routed or any menu opens.
    const bool waiting = menusPending_ && !actionsMade_;
    if (!waiting) makeActionsIfNeeded();
    for (size_t i = 0; i < model_.size(); ++i) {
        QMenu* qmenu = bar->addMenu(QString::fromStdString(model_[i].title));
        if (waiting) {
            menusToFill_.emplace_back(qmenu, i);
        } else {
            fillMenu(qmenu, model_[i].items);
        }
    }
    menuBars_.emplace_back(bar);
    std::erase_if(menuBars_, [](const auto& b) { return b.isNull(); });
}

void CommandRouter::fillMenu(QMenu* menu, const std::vector<MenuItemSpec>& items) {
    for (const auto& item : items) {
        if (item.title.empty()) {
            menu->addSeparator();
        } else if (item.title == "Open Recent") {
            QMenu* recent = menu->addMenu(QStringLiteral("Open Recent"));
            recentMenus_.emplace_back(recent);
            fillRecentMenu(recent);
        } else if (item.title == "Workspaces" && item.action.empty()) {
            // Rebuilt from the stored workspaces each time it opens.
            QMenu* workspaces = menu->addMenu(QStringLiteral("Workspaces"));
            connect(workspaces, &QMenu::aboutToShow, this, [this, workspaces] {
                if (fillWorkspacesMenu) fillWorkspacesMenu(workspaces, true);
            });
            if (fillWorkspacesMenu) fillWorkspacesMenu(workspaces, false);
        } else if (!item.submenu.empty()) {
            QMenu* submenu = menu->addMenu(QString::fromStdString(item.title));
            fillMenu(submenu, item.submenu);
        } else if (QAction* action = this->action(item.action, item.tag)) {
            menu->addAction(action);
        }
    }
    connect(menu, &QMenu::aboutToShow, this, &CommandRouter::validateAll);
}

void CommandRouter::fillRecentMenu(QMenu* menu) {
    // Its own actions (one per file); the submenu is left out of key bindings.
    for (QAction* old : menu->actions()) {
        menu->removeAction(old);
        if (old != clearRecents_) old->deleteLater();
    }
    const auto recents = opening_.recentDocuments();
    for (size_t i = 0; i < recents.size(); ++i) {
        auto* item =
            menu->addAction(QString::fromStdString(platform::displayPath(recents[i].filename())));
        item->setToolTip(QString::fromStdString(platform::displayPath(recents[i])));
        item->setObjectName(QString::fromLatin1(kRecentAction));
        const std::filesystem::path path = recents[i];
        connect(item, &QAction::triggered, this, [this, path] { opening_.openDocument(path); });
    }
    if (!clearRecents_) {
        clearRecents_ = new QAction(QStringLiteral("Clear Menu"));
        clearRecents_->setObjectName(
            QString::fromLatin1(tools::ui::KeyBindingMenus::kClearRecentDocumentsAction));
        connect(clearRecents_, &QAction::triggered, this,
                [this] { opening_.clearRecentDocuments(); });
    }
    menu->addSeparator();
    menu->addAction(clearRecents_);
    clearRecents_->setEnabled(!recents.empty());
}

void CommandRouter::recentDocumentsChanged() {
    std::erase_if(recentMenus_, [](const auto& m) { return m.isNull(); });
    for (auto& menu : recentMenus_) fillRecentMenu(menu);
}

QAction* CommandRouter::action(const std::string& name, int tag) {
    makeActionsIfNeeded();
    auto it = actions_.find(actionKey(name, tag));
    return it == actions_.end() ? nullptr : it->second;
}

void CommandRouter::setResponder(const std::string& action, Responder responder) {
    responders_[normalized(action)] = std::move(responder);
}

bool CommandRouter::isApplicationAction(const std::string& action) const {
    const auto it = responders_.find(normalized(action));
    return it != responders_.end() && it->second.validate;
}

bool CommandRouter::hasResponder(const std::string& action) const {
    if (isApplicationAction(action)) return true;
    Controller* controller = windows_.focusedWindow();
    return controller && controller->actions().contains(action);
}

std::optional<CommandRouter::State> CommandRouter::stateFor(Controller* controller,
                                                            const std::string& name,
                                                            int tag) const {
    const std::string key = normalized(name);
    if (auto it = responders_.find(key); it != responders_.end())
        return it->second.validate ? it->second.validate(controller, tag) : std::nullopt;
    if (!controller) return std::nullopt;
    return controller->actions().validate(key, tag);
}

bool CommandRouter::run(Controller* controller, const std::string& name, int tag) {
    // A shortcut fires without a menu: the guard is checked again.
    const auto state = stateFor(controller, name, tag);
    if (!state || !state->enabled) return false;
    const std::string key = normalized(name);
    if (performProbe) performProbe(key, tag);
    if (auto it = responders_.find(key); it != responders_.end()) {
        if (it->second.perform) it->second.perform(controller, tag);
    } else if (const auto* action = controller->actions().find(key); action && action->perform) {
        action->perform(tag);
    }
    return true;
}

void CommandRouter::validateAll() {
    makeActionsIfNeeded();
    Controller* controller = windows_.focusedWindow();
    for (QAction* action : ordered_) {
        const std::string name = action->objectName().toStdString();
        const int tag = action->data().toInt();
        const std::optional<State> state = stateFor(controller, name, tag);
        action->setEnabled(state && state->enabled);
        if (state && state->checked) {
            action->setCheckable(true);
            action->setChecked(*state->checked);
        } else if (action->isCheckable()) {
            action->setChecked(false);
        }
        if (state && state->visible) action->setVisible(*state->visible);
        if (state && state->title) action->setText(QString::fromStdString(*state->title));
        if (state && state->toolTip) {
            action->setToolTip(state->toolTip->empty() ? QString()
                                                       : QString::fromStdString(*state->toolTip));
        }
    }
}

bool CommandRouter::perform(const std::string& name, int tag) {
    QAction* command = action(name, tag);
    if (!command) return false;
    validateAll();
    if (!command->isEnabled()) return false;
    dispatch(command);
    return true;
}

bool CommandRouter::validateFor(Controller* controller, const std::string& name, int tag) const {
    const auto state = stateFor(controller, name, tag);
    return state && state->enabled;
}

bool CommandRouter::performFor(Controller* controller, const std::string& name, int tag) {
    return run(controller, name, tag);
}

void CommandRouter::dispatch(QAction* action) {
    run(windows_.focusedWindow(), action->objectName().toStdString(), action->data().toInt());
}

void CommandRouter::addAdditionalKeys(QAction* action, const std::string& name, int tag) {
    const auto additional = tools::KeyBindingStore::linuxAdditionalShortcuts(normalized(name), tag);
    if (additional.empty()) return;
    auto keys = action->shortcuts();
    for (const auto& shortcut : additional) {
        const QKeySequence key = tools::ui::KeyBindingMenus::toKeySequence(shortcut);
        if (key.isEmpty() || keys.contains(key)) continue;
        const bool taken = std::ranges::any_of(ordered_, [&](const QAction* other) {
            return other != action && other->shortcut() == key;
        });
        if (!taken) keys.append(key);
    }
    action->setShortcuts(keys);
}

QList<QKeySequence> CommandRouter::sequencesForKey(int key, Qt::KeyboardModifiers modifiers) {
    if (key == Qt::Key_Backtab) key = Qt::Key_Tab;
    QList<QKeySequence> sequences;
    const auto add = [&](Qt::KeyboardModifiers m) {
        const QKeySequence sequence(QKeyCombination(m, Qt::Key(key)));
        if (!sequences.contains(sequence)) sequences.append(sequence);
    };
    add(modifiers);
    const Qt::KeyboardModifiers plain = modifiers & ~Qt::KeypadModifier;
    add(plain);
    // Printable characters other than letters and the space: what Shift
    // produced is the key itself.
    const bool shiftedCharacter =
        key > Qt::Key_Space && key <= Qt::Key_AsciiTilde && !(key >= Qt::Key_A && key <= Qt::Key_Z);
    if (shiftedCharacter && (plain & Qt::ShiftModifier)) add(plain & ~Qt::ShiftModifier);
    return sequences;
}

QAction* CommandRouter::actionForKey(const QKeySequence& key) {
    if (key.isEmpty()) return nullptr;
    makeActionsIfNeeded();
    validateAll();
    for (QAction* action : ordered_) {
        const auto shortcuts = action->shortcuts();
        if (std::ranges::find(shortcuts, key) == shortcuts.end()) continue;
        if (action->isEnabled() && action->isVisible()) return action;
    }
    return nullptr;
}

bool CommandRouter::carriesMenus(const QWidget* widget) const {
    const QWidget* top = widget->window();
    return std::ranges::any_of(menuBars_,
                               [top](const auto& bar) { return bar && bar->window() == top; });
}

bool CommandRouter::eventFilter(QObject* watched, QEvent* event) {
    if (menusPending_) {
        // The first key or click in a window with the menus finds the
        // stored keys in place (a menu bar opens with a click or a key).
        // Input to a window without them (the large-file chooser answered
        // before the first window) routes nothing and opens no menu: the
        // menus keep waiting for that window's first frame.
        switch (event->type()) {
            case QEvent::KeyPress:
            case QEvent::ShortcutOverride:
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonDblClick:
            case QEvent::ContextMenu:
                // (A menu's popup is a window of its own, opened from a bar.)
                if (auto* widget = qobject_cast<QWidget*>(watched);
                    widget && (carriesMenus(widget) || qobject_cast<QMenu*>(widget)))
                    ensureMenus();
                break;
            default:
                break;
        }
    }
    if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget) return false;
    // Only keys typed in a window that carries the menus.
    if (!carriesMenus(widget)) return false;
    auto* keyEvent = static_cast<QKeyEvent*>(event);
    const auto modifiers = keyEvent->modifiers() & ~Qt::KeypadModifier;
    if (modifiers == Qt::NoModifier || modifiers == Qt::ShiftModifier) {
        // Plain typing never reaches a menu item (none is bound to it).
        const int k = keyEvent->key();
        if (k < Qt::Key_F1 || k > Qt::Key_F35) return false;
    }
    for (const QKeySequence& sequence : sequencesForKey(keyEvent->key(), keyEvent->modifiers())) {
        if (QAction* action = actionForKey(sequence)) {
            dispatch(action);
            return true;
        }
    }
    return false;
}

}  // namespace tavrin::app
