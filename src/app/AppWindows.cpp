#include "app/AppWindows.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>

#include <algorithm>

#include "app/AppPorts.h"
#include "app/QtMainLoop.h"
#include "document/LargeFileOpenMode.h"
#include "document/TavrinDocument.h"
#include "platform/MainLoop.h"
#include "platform/NotificationCenter.h"
#include "platform/ThreadChecks.h"
#include "render/ui/WindowStacking.h"
#include "storage/FileOpen.h"
#include "window/EditorWindowController.h"

namespace tavrin::app {

namespace fs = std::filesystem;

AppWindows::AppWindows(const AppQuitting& quitting) : quitting_(quitting) {
    qApp->installEventFilter(this);
}

AppWindows::~AppWindows() {
    qApp->removeEventFilter(this);
    deleteWindows();
}

// ---- The registry ----

fs::path AppWindows::registryURL(const fs::path& url) {
    std::error_code error;
    const fs::path absolute = fs::absolute(url, error);
    fs::path canonical = storage::canonicalFileURL(error ? url : absolute);
    // The file system's own spelling when the whole path resolves.
    if (auto resolved = fs::canonical(canonical, error); !error) canonical = resolved;
    return canonical.lexically_normal();
}

std::string AppWindows::sliceRegistryKey(const std::string& plainKey,
                                         const document::LargeFileOpenMode& mode) {
    if (mode.kind != document::LargeFileOpenMode::Kind::windowedSlice) return {};
    return plainKey + "#slice-" + std::to_string(mode.byteStart) + "-" +
           std::to_string(mode.byteEnd);
}

std::pair<std::string, AppWindows::Controller*> AppWindows::existingController(
    const fs::path& url, const document::LargeFileOpenMode& mode) {
    using Kind = document::LargeFileOpenMode::Kind;
    const std::string plain = registryURL(url).string();
    auto lookup = [this](const std::string& key) -> Controller* {
        auto it = openControllers_.find(key);
        return it == openControllers_.end() ? nullptr : it->second;
    };
    Controller* registered = lookup(plain);
    if (!registered) return {plain, nullptr};
    const auto& registeredMode = registered->tavrinDocument()->openMode();
    if (registeredMode == mode) return {plain, registered};
    if (mode.kind == Kind::windowedSlice) {
        const std::string key = sliceRegistryKey(plain, mode);
        return {key, lookup(key)};
    }
    if (registeredMode.kind == Kind::windowedSlice) {
        const std::string key = sliceRegistryKey(plain, registeredMode);
        if (lookup(key)) return {plain, registered};
        openControllers_.erase(plain);
        openControllers_[key] = registered;
        return {plain, nullptr};
    }
    return {plain, registered};
}

std::vector<std::string> AppWindows::openDocumentPaths() const {
    std::vector<std::string> paths;
    for (const auto& [key, controller] : openControllers_) {
        paths.push_back(controller->tavrinDocument()->url().string());
    }
    return paths;
}

AppWindows::Controller* AppWindows::adopt(std::shared_ptr<document::TavrinDocument> document,
                                          const std::string& key) {
    auto owned = std::make_unique<Controller>(std::move(document), windowHost);
    Controller* controller = owned.get();
    QPointer<Controller> weak = controller;
    windowCloseObservers_[controller] = controller->onWindowWillClose.add([this, weak] {
        if (!weak) return;
        handleWindowWillClose(weak.data());
        unregisterController(weak.data());
    });
    onWindowAdopted.notify(*controller);
    owned_.push_back(std::move(owned));
    openControllers_[key] = controller;
    return controller;
}

fs::path AppWindows::documentSavedAs(Controller& window) {
    TAVRIN_ASSERT_MAIN_THREAD();
    Controller* controller = &window;
    std::erase_if(openControllers_, [&](const auto& entry) { return entry.second == controller; });
    const auto document = controller->tavrinDocument();
    const fs::path canonical = registryURL(document->url());
    std::string key = canonical.string();
    if (openControllers_.contains(key)) {
        // Another window has that file open and keeps its place: opening
        // the file brings that one forward, and this one is filed beside it.
        const std::string slice = sliceRegistryKey(key, document->openMode());
        if (!slice.empty() && !openControllers_.contains(slice)) {
            key = slice;
        } else {
            int n = 2;
            while (openControllers_.contains(key + "#saved-as-" + std::to_string(n))) ++n;
            key += "#saved-as-" + std::to_string(n);
        }
    }
    openControllers_[key] = controller;
    return canonical;
}

void AppWindows::unregisterController(Controller* controller) {
    std::erase_if(openControllers_, [&](const auto& entry) { return entry.second == controller; });
    windowCloseObservers_.erase(controller);
    auto it = std::ranges::find_if(owned_, [&](const auto& c) { return c.get() == controller; });
    if (it != owned_.end()) {
        // The controller is inside its own close: it goes once that returns,
        // and never inside a nested event loop (a dialog's, a wait's) that
        // may still return into it.
        closing_.push_back(std::move(*it));
        owned_.erase(it);
        runWhenNotNested(this, alive_.guard([this, controller] {
            std::erase_if(closing_, [&](const auto& c) { return c.get() == controller; });
        }));
    }
    onWindowGone.notify();
}

// ---- Windows ----

std::vector<AppWindows::Controller*> AppWindows::windows() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    std::vector<Controller*> list;
    for (const auto& controller : owned_) {
        if (!controller->isWindowClosed) list.push_back(controller.get());
    }
    return list;
}

AppWindows::Controller* AppWindows::keyEditorController() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto* stage = qobject_cast<window::TavrinShotStageWindow*>(QApplication::activeWindow());
    if (!stage || !stage->controller() || stage->controller()->isWindowClosed) return nullptr;
    return stage->controller();
}

AppWindows::Controller* AppWindows::lastKeyWindow() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (lastKeyEditorController_ && !lastKeyEditorController_->isWindowClosed)
        return lastKeyEditorController_.data();
    return nullptr;
}

AppWindows::Controller* AppWindows::focusedWindow() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (auto* key = keyEditorController()) return key;
    if (auto* last = lastKeyWindow()) return last;
    auto open = windows();
    return open.empty() ? nullptr : open.back();
}

std::vector<AppWindows::Controller*> AppWindows::windowsFrontToBack() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    std::vector<Controller*> result;
    for (const auto& controller : frontToBack_) {
        if (controller && !controller->isWindowClosed) result.push_back(controller.data());
    }
    // Windows that never came forward go last, oldest first.
    for (auto* controller : windows()) {
        if (std::ranges::find(result, controller) == result.end()) result.push_back(controller);
    }
    return result;
}

AppWindows::Controller* AppWindows::controllerOf(const QWidget* window) {
    const auto* stage = qobject_cast<const window::TavrinShotStageWindow*>(window);
    return stage ? stage->controller() : nullptr;
}

// ---- Tab groups ----

void AppWindows::attachToTabGroup(Controller* controller, QWidget* window) {
    Controller* anchor = nullptr;
    if (window) {
        if (auto* stage = qobject_cast<window::TavrinShotStageWindow*>(window)) {
            anchor = stage->controller();
        }
    } else {
        anchor = keyEditorController();
        if (!anchor) anchor = lastKeyEditorController_.data();
    }
    tabGroups_.add(controller, anchor);
}

void AppWindows::tabGroupsChanged() {
    platform::NotificationCenter::defaultCenter().post(kTabGroupsChanged);
}

// ---- Bringing forward ----

void AppWindows::keepAlertInFront(QWidget* window) {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !window || modal == window->window() ||
        modal->windowModality() != Qt::ApplicationModal)
        return;
    if (!render::transientOwner(*modal)) render::setTransientOwner(*modal, window);
    modal->raise();
    modal->activateWindow();
}

void AppWindows::showController(Controller* controller) {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto* window = controller->window();
    if (!window) return;
    // Hidden behind this tab, another tab with a panel up would leave the
    // panel over a window gone from the screen, its keys going nowhere.
    if (Controller* held = tabHeldByPanel(controller)) {
        frontAfterPanel_ = FrontAfterPanel{controller, held->window()};
        QWidget* heldWindow = held->window();
        heldWindow->show();
        heldWindow->raise();
        heldWindow->activateWindow();
        render::raisePanelsOver(*heldWindow);
        tabGroupsChanged();
        return;
    }
    if (frontAfterPanel_.tab == controller) frontAfterPanel_ = {};
    window->show();
    window->raise();
    window->activateWindow();
    // The window manager raised the window alone: its own panels come back
    // above it, the one waiting for an answer with the keys.
    render::raisePanelsOver(*window);
    // An application alert still waiting for its answer stays in front of
    // a window shown meanwhile (a file handed over while it is up).
    keepAlertInFront(window);
    // Activation arrives later (or never, offscreen); the group is settled now.
    handleWindowDidBecomeKey(controller);
    onWindowShown.notify(window);
}

AppWindows::Controller* AppWindows::tabWaitingForPanel() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return frontAfterPanel_.tab.data();
}

AppWindows::Controller* AppWindows::tabHeldByPanel(Controller* controller) {
    for (Controller* member : tabGroups_.members(controller)) {
        if (member == controller || member->isWindowClosed || !member->window()) continue;
        QWidget* shown = member->window();
        if (shown->isVisible() && !shown->isMinimized() && render::modalPanelOver(*shown))
            return member;
    }
    return nullptr;
}

void AppWindows::showTabAfterPanel() {
    frontAfterPanelPosted_ = false;
    Controller* tab = frontAfterPanel_.tab.data();
    if (!tab || tab->isWindowClosed || quitting_.isTerminating()) {
        frontAfterPanel_ = {};
        return;
    }
    // Still held while a panel (the next question of the same answer) is up.
    QWidget* heldBy = frontAfterPanel_.heldBy.data();
    if (heldBy && heldBy->isVisible() && render::modalPanelOver(*heldBy)) return;
    frontAfterPanel_ = {};
    showController(tab);
}

bool AppWindows::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::WindowActivate && watched->isWidgetType()) {
        // A window activated under a panel that waits for its answer (the
        // window manager activates a window mapped again after the panel
        // was raised): the panel comes above it and takes the keys.
        auto* widget = static_cast<QWidget*>(watched);
        if (widget->isWindow()) {
            if (QWidget* modal = render::modalPanelOver(*widget)) {
                QPointer<QWidget> weakModal = modal;
                QMetaObject::invokeMethod(
                    this,
                    [weakModal] {
                        if (!weakModal || !weakModal->isVisible()) return;
                        weakModal->raise();
                        weakModal->activateWindow();
                    },
                    Qt::QueuedConnection);
            }
        }
    }
    if (frontAfterPanel_.tab && !frontAfterPanelPosted_ &&
        (event->type() == QEvent::Hide || event->type() == QEvent::Close) &&
        watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow()) {
        // A window closing may be the panel that held a tab back.
        frontAfterPanelPosted_ = true;
        platform::mainLoop().post(alive_.guard([this] { showTabAfterPanel(); }));
    }
    if (event->type() == QEvent::WindowActivate) {
        // An activation can arrive after its window went behind a tab shown
        // since (windows opened in a row): a hidden window is no key window
        // and must not hide the tab its group shows.
        auto* stage = qobject_cast<window::TavrinShotStageWindow*>(watched);
        if (stage && stage->controller() && stage->isVisible())
            handleWindowDidBecomeKey(stage->controller());
    }
    return QObject::eventFilter(watched, event);
}

void AppWindows::handleWindowDidBecomeKey(Controller* controller) {
    if (!controller || controller->isWindowClosed || !controller->window()) return;
    lastKeyEditorController_ = controller;
    std::erase_if(frontToBack_, [&](const auto& c) { return !c || c == controller; });
    frontToBack_.insert(frontToBack_.begin(), controller);
    const auto siblings = tabGroups_.members(controller);
    auto* keyWindow = controller->window();
    bool changed = false;
    for (auto* sibling : siblings) {
        if (sibling == controller || sibling->isWindowClosed || !sibling->window()) continue;
        auto* other = sibling->window();
        if (!other->isVisible() || other->isMinimized()) continue;
        keyWindow->setGeometry(other->geometry());
        other->hide();
        changed = true;
    }
    if (changed) tabGroupsChanged();
    onWindowDidBecomeKey.notify();
}

void AppWindows::handleWindowWillClose(Controller* controller) {
    if (!controller) return;
    onWindowWillClose.notify(*controller);
    // Successor: the next live member after it, else before it.
    Controller* successor = nullptr;
    auto* closing = controller->window();
    if (!quitting_.isTerminating() && closing && closing->isVisible()) {
        const auto members = tabGroups_.members(controller);
        const auto at = std::ranges::find(members, controller);
        if (at != members.end()) {
            std::vector<Controller*> candidates(at + 1, members.end());
            candidates.insert(candidates.end(), members.begin(), at);
            for (auto* candidate : candidates) {
                if (!candidate->isWindowClosed) {
                    successor = candidate;
                    break;
                }
            }
        }
    }
    tabGroups_.remove(controller);
    if (successor && successor->window() && !successor->window()->isVisible() &&
        !successor->window()->isMinimized()) {
        successor->window()->setGeometry(closing->geometry());
        showController(successor);
    }
    platform::mainLoop().post(alive_.guard([] { tabGroupsChanged(); }));
}

// ---- The end ----

void AppWindows::tearDownDocuments() {
    for (const auto& [key, controller] : openControllers_) controller->tavrinDocument()->tearDown();
    openControllers_.clear();
}

void AppWindows::deleteWindows() {
    windowCloseObservers_.clear();
    openControllers_.clear();
    owned_.clear();
    closing_.clear();
}

}  // namespace tavrin::app
