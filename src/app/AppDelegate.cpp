#include "app/AppDelegate.h"

#include <QApplication>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>

#include <algorithm>

#include "document/ui/LargeFileController.h"
#include "platform/MainLoop.h"
#include "storage/FileOpen.h"

namespace tavrin::app {

namespace {

AppDelegate*& sharedDelegate() {
    static AppDelegate* delegate = nullptr;
    return delegate;
}

struct CommandSpec {
    const char* name;
    const char* title;
    QKeySequence shortcut;
};

}  // namespace

AppDelegate::AppDelegate() {
    sharedDelegate() = this;
    chooseOpenMode = [](const fs::path& path, uint64_t size) {
        document::ui::LargeFileController chooser(path, size);
        return chooser.runModal();
    };
    reportOpenError = [](const std::string& text) {
        QMessageBox alert(QMessageBox::Warning, QStringLiteral("Tavrin"),
                          QString::fromStdString(text), QMessageBox::Ok);
        alert.exec();
    };
    makeActions();
    window::EditorWindowController::openDocumentHook() = [](const fs::path& path) {
        if (auto* delegate = AppDelegate::shared()) delegate->openDocument(path);
    };
}

AppDelegate::~AppDelegate() {
    window::EditorWindowController::openDocumentHook() = nullptr;
    for (auto& controller : windows_) controller->onWindowWillClose = nullptr;
    windows_.clear();
    for (auto& [name, action] : actions_) delete action;
    if (sharedDelegate() == this) sharedDelegate() = nullptr;
}

AppDelegate* AppDelegate::shared() {
    return sharedDelegate();
}

void AppDelegate::makeActions() {
    const CommandSpec specs[] = {
        {"newDocument", "New", QKeySequence::New},
        {"saveDocument", "Save", QKeySequence::Save},
        {"saveDocumentAs", "Save As\u2026", QKeySequence(QStringLiteral("Ctrl+Shift+S"))},
        {"revertDocumentToSaved", "Revert to Saved", QKeySequence()},
        {"performClose", "Close", QKeySequence::Close},
        {"terminate", "Quit", QKeySequence::Quit},
        {"undo", "Undo", QKeySequence::Undo},
        {"redo", "Redo", QKeySequence(QStringLiteral("Ctrl+Shift+Z"))},
        {"toggleDebugOverlay", "Show Diagnostics", QKeySequence(QStringLiteral("Ctrl+Alt+D"))},
    };
    for (const auto& spec : specs) {
        auto* action = new QAction(QString::fromUtf8(spec.title));
        action->setObjectName(QString::fromUtf8(spec.name));
        action->setShortcut(spec.shortcut);
        const std::string name = spec.name;
        connect(action, &QAction::triggered, this, [this, name] { dispatch(name); });
        actions_[name] = action;
    }
}

QAction* AppDelegate::action(const std::string& name) const {
    auto it = actions_.find(name);
    return it == actions_.end() ? nullptr : it->second;
}

bool AppDelegate::perform(const std::string& name) {
    QAction* command = action(name);
    if (!command) return false;
    validateMenu();
    if (!command->isEnabled()) return false;
    command->trigger();
    return true;
}

void AppDelegate::installMenus(window::EditorWindowController& controller) {
    QMenuBar* bar = controller.window()->menuBar();
    auto add = [this](QMenu* menu, std::initializer_list<const char*> names) {
        for (const char* name : names) {
            if (name == nullptr) {
                menu->addSeparator();
            } else {
                menu->addAction(action(name));
            }
        }
        connect(menu, &QMenu::aboutToShow, this, &AppDelegate::validateMenu);
    };
    add(bar->addMenu(QStringLiteral("&File")),
        {"newDocument", nullptr, "saveDocument", "saveDocumentAs", "revertDocumentToSaved", nullptr,
         "performClose", "terminate"});
    add(bar->addMenu(QStringLiteral("&Edit")), {"undo", "redo"});
    add(bar->addMenu(QStringLiteral("&View")), {"toggleDebugOverlay"});
}

void AppDelegate::validateMenu() {
    auto* controller = focusedWindow();
    const auto document = controller ? controller->tavrinDocument() : nullptr;
    const bool hasWindow = document != nullptr;
    const bool saving = hasWindow && document->isSaveInProgress();
    for (const char* name :
         {"saveDocument", "saveDocumentAs", "performClose", "toggleDebugOverlay"}) {
        action(name)->setEnabled(hasWindow);
    }
    action("revertDocumentToSaved")
        ->setEnabled(hasWindow && !document->isUntitled() && !saving && document->isDirty());
    action("undo")->setEnabled(hasWindow && !document->undoStore().undoStack.empty());
    action("redo")->setEnabled(hasWindow && !document->undoStore().redoStack.empty());
}

void AppDelegate::dispatch(const std::string& name) {
    // The window's controller first, then the application.
    if (auto* controller = focusedWindow()) {
        if (name == "saveDocument") return controller->saveDocument();
        if (name == "saveDocumentAs") return controller->presentSavePanel();
        if (name == "revertDocumentToSaved") return controller->revertToSaved();
        if (name == "undo") return controller->routeUndoRedo(true);
        if (name == "redo") return controller->routeUndoRedo(false);
        if (name == "toggleDebugOverlay") return controller->toggleDebugOverlay();
        if (name == "performClose") {
            if (controller->window()) controller->window()->close();
            return;
        }
    }
    if (name == "newDocument") {
        openUntitled();
    } else if (name == "terminate") {
        terminate();
    }
}

std::vector<window::EditorWindowController*> AppDelegate::windows() const {
    std::vector<window::EditorWindowController*> list;
    for (const auto& controller : windows_) {
        if (!controller->isWindowClosed) list.push_back(controller.get());
    }
    return list;
}

window::EditorWindowController* AppDelegate::focusedWindow() const {
    window::EditorWindowController* last = nullptr;
    for (const auto& controller : windows_) {
        if (controller->isWindowClosed) continue;
        if (controller->window() && controller->window()->isActiveWindow()) return controller.get();
        last = controller.get();
    }
    return last;
}

window::EditorWindowController* AppDelegate::adopt(
    std::shared_ptr<document::TavrinDocument> document) {
    auto controller = std::make_unique<window::EditorWindowController>(std::move(document));
    auto* raw = controller.get();
    QPointer<window::EditorWindowController> weak = raw;
    raw->onWindowWillClose = [this, weak] {
        auto it = std::find_if(windows_.begin(), windows_.end(),
                               [&](const auto& c) { return c.get() == weak.data(); });
        if (it == windows_.end()) return;
        // The controller is inside its own close: it goes once that returns.
        it->release()->deleteLater();
        windows_.erase(it);
    };
    installMenus(*raw);
    windows_.push_back(std::move(controller));
    raw->window()->show();
    return raw;
}

window::EditorWindowController* AppDelegate::openDocument(
    const fs::path& path, const std::optional<window::SessionWindowState>& restoreRequest,
    bool /*addToRecents*/, std::optional<std::string> displayName,
    std::optional<document::TavrinDocument::PretranscodedWorkingCopy> pretranscoded) {
    const fs::path url = storage::canonicalFileURL(fs::absolute(path));
    for (const auto& controller : windows_) {
        if (!controller->isWindowClosed && controller->tavrinDocument()->url() == url) {
            controller->window()->raise();
            controller->window()->activateWindow();
            return controller.get();
        }
    }
    document::LargeFileOpenMode mode = document::LargeFileOpenMode::wholeFileVirtual();
    if (restoreRequest) {
        mode = document::LargeFileOpenMode::fromPersisted(
            restoreRequest->modeCode, restoreRequest->modeByteStart, restoreRequest->modeByteEnd,
            restoreRequest->modeLastBytes);
    } else if (const auto size = document::TavrinDocument::fileSizeAtPath(url);
               size && document::LargeFileOpenMode::needsChooser(*size)) {
        auto chosen = chooseOpenMode ? chooseOpenMode(url, *size) : std::nullopt;
        if (!chosen) return nullptr;
        mode = *chosen;
    }
    auto opened = document::TavrinDocument::open(url, mode, std::nullopt, false,
                                                 std::move(displayName), std::move(pretranscoded));
    if (!opened) {
        if (reportOpenError) reportOpenError(opened.error().description());
        return nullptr;
    }
    auto* controller = adopt(*opened);
    if (restoreRequest) {
        const auto size = document::TavrinDocument::fileSizeAtPath(url);
        const auto modified = (*opened)->fileModificationDate();
        const bool unchanged = size && *size == restoreRequest->fileSize &&
                               modified == restoreRequest->fileModificationTime;
        controller->restoreSessionState(*restoreRequest, unchanged);
    }
    return controller;
}

window::EditorWindowController* AppDelegate::openUntitled() {
    auto made = document::TavrinDocument::makeUntitled();
    if (!made) {
        if (reportOpenError) reportOpenError(made.error().description());
        return nullptr;
    }
    return adopt(*made);
}

void AppDelegate::terminate(std::function<void(bool)> finished) {
    if (quitting_) return;
    quitting_ = true;
    std::vector<QPointer<window::EditorWindowController>> pending;
    for (auto* controller : windows()) pending.emplace_back(controller);
    reviewNext(std::move(pending), std::move(finished));
}

void AppDelegate::reviewNext(std::vector<QPointer<window::EditorWindowController>> pending,
                             std::function<void(bool)> finished) {
    while (!pending.empty() && (!pending.front() || pending.front()->isWindowClosed)) {
        pending.erase(pending.begin());
    }
    if (pending.empty()) {
        quitting_ = false;
        if (finished) finished(true);
        QApplication::quit();
        return;
    }
    QPointer<window::EditorWindowController> next = pending.front();
    pending.erase(pending.begin());
    QPointer<AppDelegate> weakSelf = this;
    next->reviewUnsavedChangesForQuit([weakSelf, pending, finished](bool closed) mutable {
        if (!weakSelf) return;
        if (!closed) {
            weakSelf->quitting_ = false;
            if (finished) finished(false);
            return;
        }
        // The next window is asked once this one's answer is in.
        platform::mainLoop().post([weakSelf, pending, finished]() mutable {
            if (weakSelf) weakSelf->reviewNext(std::move(pending), std::move(finished));
        });
    });
}

}  // namespace tavrin::app
