#include "app/AppDelegate.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>

#include "app/AppQuitHost.h"
#include "app/AppServices.h"
#include "app/AppWindowHost.h"
#include "app/AppWindows.h"
#include "app/BenchHarness.h"
#include "app/ClosedTabs.h"
#include "app/CommandRouter.h"
#include "app/EditingResponders.h"
#include "app/HiddenTabWarmUp.h"
#include "app/JobsPanelController.h"
#include "app/LaunchRecovery.h"
#include "app/OpenPipeline.h"
#include "app/QtMainLoop.h"
#include "app/ReopenWithEncoding.h"
#include "app/SessionRecords.h"
#include "app/SessionRestore.h"
#include "app/StartWindowController.h"
#include "app/TabStripView.h"
#include "app/ToolWindows.h"
#include "app/WindowRouting.h"
#include "app/WorkspaceCommands.h"
#include "compare/ui/DiffWindowController.h"
#include "document/DocumentBookmarks.h"
#include "document/TavrinDocument.h"
#include "persistence/AtomicRewrite.h"
#include "persistence/ui/LaunchAlerts.h"
#include "platform/Clock.h"
#include "platform/InstanceLock.h"
#include "platform/Log.h"
#include "platform/MainLoop.h"
#include "platform/NotificationCenter.h"
#include "platform/ThreadChecks.h"
#include "platform/UserDefaults.h"
#include "render/EditorTheme.h"
#include "render/ui/WindowStacking.h"
#include "storage/ScratchDirectory.h"
#include "tools/WordCompletion.h"
#include "tools/ui/ClipboardHistoryPanel.h"
#include "tools/ui/CompletionPopup.h"
#include "tools/ui/FindInFilesWindow.h"
#include "window/EditorWindowController.h"
#include "window/FirstWindowWarmUp.h"
#include "window/StatusBarView.h"
#include "window/WindowPane.h"
#include "window/WindowPrinting.h"

namespace tavrin::app {

namespace {

// The application's alerts: application-modal (they are about the
// application, not one window) but shown without exec(), so that no event
// loop runs inside whatever callback asked; the answer comes through `done`.
// (open() would make them window-modal.)
// Above the window in front (no widget parent: the alert outlives a window
// that closes meanwhile); one shown before any window is given the first
// window that comes (AppWindows::keepAlertInFront).
void presentMessageBox(const AppDelegate::AlertText& alert, QWidget* owner,
                       std::function<void(int)> done) {
    auto* box = new QMessageBox(alert.style == AppDelegate::AlertText::Style::critical
                                    ? QMessageBox::Critical
                                    : QMessageBox::Warning,
                                QStringLiteral("Tavrin"), QString::fromStdString(alert.message));
    box->setInformativeText(QString::fromStdString(alert.informative));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    std::vector<QAbstractButton*> buttons;
    for (size_t i = 0; i < alert.buttons.size(); ++i) {
        const auto role = i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole;
        buttons.push_back(box->addButton(QString::fromStdString(alert.buttons[i]), role));
    }
    if (buttons.empty()) buttons.push_back(box->addButton(QMessageBox::Ok));
    QObject::connect(box, &QMessageBox::finished, box, [box, buttons, done = std::move(done)] {
        const auto it = std::ranges::find(buttons, box->clickedButton());
        const int answer = it == buttons.end() ? static_cast<int>(buttons.size()) - 1
                                               : static_cast<int>(it - buttons.begin());
        if (done) done(answer);
    });
    render::setTransientOwner(*box, owner);
    box->show();
    box->raise();
    box->activateWindow();
}

}  // namespace

AppDelegate::AppDelegate() : AppDelegate(std::make_unique<window::FirstWindowWarmUp>()) {}

AppDelegate::AppDelegate(std::unique_ptr<window::FirstWindowWarmUp> warmUp)
    : firstWindowWarmUp_(std::move(warmUp)) {
    // While the application launches, the first window's libraries load on
    // a background thread.
    firstWindowWarmUp_->start();
    // The parts, each given the ports and parts it works with.
    windows_ = std::make_unique<AppWindows>(*this);
    opening_ = std::make_unique<OpenPipeline>(OpenPipeline::Parts{
        *windows_, *this, *this, *this, *firstWindowWarmUp_,
        [this](const std::string& title,
               std::function<void()> cancel) -> std::shared_ptr<platform::ListedJob> {
            return jobRegistry->begin(title, std::move(cancel));
        }});
    router_ = std::make_unique<CommandRouter>(*windows_, *opening_);
    windowRouting_ = std::make_unique<WindowRouting>(*windows_);
    openDocuments_ = std::make_shared<AppOpenDocuments>(*windows_);
    hiddenTabWarmUp_ = std::make_unique<HiddenTabWarmUp>(
        [this](QWidget* window) { return nearestTabs(*windows_, window); });
    compare::ui::setCompareHost(openDocuments_);
    chooseCompareFile = [](QWidget* parent, std::function<void(std::optional<fs::path>)> done) {
        auto* panel = new QFileDialog(parent, QStringLiteral("Compare With"));
        panel->setFileMode(QFileDialog::ExistingFile);
        panel->setLabelText(QFileDialog::Accept, QStringLiteral("Compare"));
        panel->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(panel, &QFileDialog::fileSelected, panel,
                         [done](const QString& file) { done(fs::path(file.toStdString())); });
        panel->open();
    };
    showInformation = [](const std::string& title, const std::string& text) {
        auto* box = new QMessageBox(QMessageBox::Information, QString::fromStdString(title),
                                    QString::fromStdString(text), QMessageBox::Ok,
                                    render::panelOwnerWindow(nullptr));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
        box->raise();
        box->activateWindow();
    };
    presentAlert = [this](const AlertText& text, std::function<void(int)> done) {
        presentMessageBox(text, frontWindow(), std::move(done));
    };
    render::setFrontWindowProvider([this] { return frontWindow(); });
    rollbackPrompts = std::make_shared<persistence::ui::RollbackDialogs>();
    restorePrompts = std::make_shared<persistence::ui::RestoreDialogs>();
    toolWindows_ = std::make_unique<ToolWindows>(*windows_, *router_);
    windows_->windowHost = std::make_shared<AppWindowHost>(windowHostParts());
    platform::JobList::install(
        std::make_shared<RegistryWindowJobs>([this] { return jobRegistry; }));
    quitApplication = [] { QApplication::quit(); };
    beep = [] { QApplication::beep(); };
    sessionRestore_ = std::make_unique<SessionRestore>(*windows_, *opening_, *this, *this, *this);
    quitHost_ = std::make_unique<AppQuitHost>(*windows_, *this, *sessionRestore_, [this] {
        applicationWillTerminate();
        if (quitApplication) quitApplication();
    });
    quit_ = std::make_unique<QuitController>(*quitHost_);
    closedTabs_ = std::make_unique<ClosedTabs>(*router_, *windows_, *opening_, *this, [this] {
        if (beep) beep();
    });
    reopenWithEncoding_ =
        std::make_unique<ReopenWithEncoding>(*router_, *windows_, *this, *this, *opening_);
    workspaces_ = std::make_unique<WorkspaceCommands>(*sessionRestore_, *this, *this, *this);
    router_->fillWorkspacesMenu = [this](QMenu* menu, bool readStored) {
        workspaces_->rebuildWorkspacesMenu(menu, readStored);
    };
    installCommands();
    // What the application does as its windows come and go.
    windowObservers_.push_back(windows_->onWindowAdopted.add([this](Controller& controller) {
        router_->installMenus(controller.window());
        installTabStrip(*windowRouting_, controller, alive_.guard([this](QWidget* window) {
            opening_->newUntitledDocument(window);
        }));
    }));
    windowObservers_.push_back(windows_->onWindowDidBecomeKey.add([this] {
        if (Controller* key = windows_->lastKeyWindow())
            hiddenTabWarmUp_->keyWindowChanged(key->window());
    }));
    windowObservers_.push_back(windows_->onWindowShown.add([this](QWidget* window) {
        preparePanelsWhenIdle(window);
        reportDamagedSettings();
    }));
    windowObservers_.push_back(windows_->onWindowGone.add([this] { windowGone(); }));
    windowObservers_.push_back(
        opening_->onRecentDocumentsChanged.add([this] { router_->recentDocumentsChanged(); }));
}

AppDelegate::~AppDelegate() {
    firstWindowWarmUp_->finish();
    hiddenTabWarmUp_.reset();
    // Window events no longer reach the application.
    qApp->removeEventFilter(windows_.get());
    windowObservers_.clear();
    delete findInFiles_.data();
    commandPalette_.reset();
    quickOpen_.reset();
    toolWindows_.reset();
    // Windows closing from here on no longer reach the application.
    if (auto* host = dynamic_cast<AppWindowHost*>(windows_->windowHost.get())) host->detach();
    if (compare::ui::compareHost() == openDocuments_.get()) compare::ui::setCompareHost(nullptr);
    platform::JobList::install(nullptr);
    render::setFrontWindowProvider(nullptr);
    windows_->deleteWindows();
    startWindow_.reset();
    router_.reset();
}

AppWindowHost::Parts AppDelegate::windowHostParts() {
    return {*windows_, *opening_, *router_, *toolWindows_, [this] { return showFindInFiles(); }};
}

void AppDelegate::installCommands() {
    using C = Controller;
    using State = CommandRouter::State;
    CommandRouter& router = *router_;
    auto always = [](C*, int) -> std::optional<State> { return State{true}; };
    auto withWindow = [](C* c, int) -> std::optional<State> { return State{c != nullptr}; };
    auto windowCommand = [&router, withWindow](const std::string& name,
                                               std::function<void(C*)> run) {
        router.setResponder(name, {withWindow, [run](C* c, int) {
                                       if (c) run(c);
                                   }});
    };
    router.setResponder("newDocument",
                        {always, [this](C*, int) { opening_->newUntitledDocument(); }});
    router.setResponder("openDocument", {always, [this](C*, int) { opening_->runOpenPanel(); }});
    router.setResponder("terminate", {always, [this](C*, int) { terminate(); }});
    // Page Setup edits the application's page settings: a sheet of the
    // window when one is open, else a dialog of its own.
    router.setResponder("runPageLayout", {always, [this](C* c, int) {
                                              window::WindowPrinting::runPageLayout(
                                                  c ? c->host() : *windows_->windowHost,
                                                  c ? c->window() : nullptr);
                                          }});
    router.setResponder("showFindInFiles", {always, [this](C*, int) { showFindInFiles(); }});
    router.setResponder("showCommandPalette",
                        {always, [this](C*, int) { commandPalette().toggle(); }});
    router.setResponder("showQuickOpen", {always, [this](C*, int) { quickOpen().toggle(); }});
    router.setResponder("showJobsPanel", {always, [this](C*, int) { showJobsPanel(); }});
    windowCommand("compareWithFile", [this](C* c) { compareWithFile(c); });
    // A new untitled document as a tab of the window's group (the tab
    // strip's plus button does the same).
    windowCommand("newWindowForTab", [this](C* c) { opening_->newUntitledDocument(c->window()); });
    router.setResponder("orderFrontStandardAboutPanel",
                        {always, [this](C*, int) { showAboutPanel(); }});
    router.setResponder("checkForUpdates", {always, [this](C*, int) { checkForUpdates(); }});
    router.setResponder("setTabWidth", {[](C*, int tag) -> std::optional<State> {
                                            return State{true, tag == effectiveTabWidth()};
                                        },
                                        [this](C*, int tag) { setTabWidth(tag); }});
    router.setResponder("toggleAutoCloseBrackets",
                        {[](C*, int) -> std::optional<State> {
                             return State{true, autoCloseBracketsEnabled()};
                         },
                         [this](C*, int) { toggleAutoCloseBrackets(); }});
    router.setResponder("editorThemePicked",
                        {[](C*, int tag) -> std::optional<State> {
                             const auto stored = render::EditorTheme::storedPreference();
                             return State{true, static_cast<int>(stored) == tag};
                         },
                         [this](C*, int tag) {
                             static constexpr const char* kNames[] = {"system", "dark", "light"};
                             if (tag >= 0 && tag < 3) editorThemePicked(kNames[tag]);
                         }});
    installEditingResponders(router, *windows_);
    installWindowRouting(*windowRouting_, router);
}

void AppDelegate::probe(const std::string& step) {
    if (launchProbe) launchProbe(step);
}

// ---- Launch ----

void AppDelegate::applicationWillFinishLaunching() {
    TAVRIN_ASSERT_MAIN_THREAD();
    // The stored appearance is installed with the application's look
    // (installApplicationLook) before any window exists. Files handed over
    // from here on wait for the launch's restore.
    opening_->holdHandedOverFiles();
    probe("willFinishLaunching");
}

void AppDelegate::applicationDidFinishLaunching() {
    TAVRIN_ASSERT_MAIN_THREAD();
    opening_->holdHandedOverFiles();
    // 1. Window observers: the windows' event filter, installed at
    //    construction, reports activation; closes come from the controllers.
    probe("observers");
    // 2–4. Scratch clean-up. This instance's lock is held from here on, so
    //      that later launches see it running.
    storage::ScratchDirectory::migrateLegacyDirectory();
    // Copies left beside files by rewrites whose process was killed (before
    // the notes that lead to them could age out of the scratch folder).
    persistence::AtomicRewrite::removeLeftoversOfEndedProcesses();
    // Working copies of transcoded files whose process ended (a multi-GB
    // file's copy is as large), at once rather than a day later.
    storage::ScratchDirectory::removeFilesOfEndedOwners();
    storage::ScratchDirectory::removeStaleFiles(kStaleScratchSeconds);
    bool soleInstance = true;
    if (auto lock = platform::InstanceLock::acquire()) {
        instanceLock_ = std::move(*lock);
        soleInstance = !instanceLock_->otherInstanceRunning();
    } else {
        platform::log("[Tavrin] no instance lock: " + lock.error().description());
    }
    storage::ScratchDirectory::removeStaleLineIndexFiles(soleInstance);
    probe(soleInstance ? "scratch:sole" : "scratch:shared");
    // 5–7. Crash recovery: its questions run modally, before any window. A
    //      timed quit may come while one is up: what is not yet decided
    //      stays for the next launch, and the launch ends there.
    sessionAwaitingRestore_ = true;
    std::vector<RestoreRequest> recovery;
    if (rollbackPrompts && restorePrompts) {
        recovery = runLaunchRecovery(*rollbackPrompts, *restorePrompts,
                                     [this] { return isTerminating(); });
    }
    probe("recovery");
    if (isTerminating()) return;
    // 8. The restore runs after this returns, so the menus exist by then.
    platform::mainLoop().post(alive_.guard([this, recovery = std::move(recovery)]() mutable {
        restoreSessionAtLaunch(std::move(recovery));
    }));
    // 9–10. Menus, then the stored shortcut overrides last: made once the
    // first window has drawn its first frame, or before the first key or
    // click that comes earlier (they are no part of that frame).
    router_->deferMenusUntilNeeded(alive_.guard([this](const std::string& step) { probe(step); }));
    launched_ = true;
}

void AppDelegate::restoreSessionAtLaunch(std::vector<RestoreRequest> recovery) {
    TAVRIN_ASSERT_MAIN_THREAD();
    probe("restore");
    // Each step runs only while the delegate is still there (an open may
    // end the application).
    auto openRequest = alive_.guard(
        [this](const RestoreRequest& request) { opening_->openDocument(request.url, request); });
    for (const auto& request : recovery) openRequest(request);
    const bool hadRecovery = !recovery.empty();
    auto restoreSession = alive_.guard([this, hadRecovery] {
        sessionRestore_->runAtLaunch(alive_.guard([this, hadRecovery](int restored) {
            sessionAwaitingRestore_ = false;
            // Then the files named at launch or handed over while the
            // launch's questions ran: they come forward over the restored
            // windows (a file of the session only comes forward). A later
            // launch's reopen request is answered by what the restore shows.
            auto afterHandedOver = alive_.guard([this, hadRecovery, restored] {
                if (!hadRecovery && restored == 0 && windows_->openControllers().empty() &&
                    !opening_->hasOpensPending() && !isTerminating()) {
                    showStartWindow();
                }
                // Benchmark runs: the report of what opened, or a timed quit.
                BenchHarness::scheduleSessionReport(
                    [report = alive_.guard([this](std::vector<std::string>& paths) {
                        paths = windows_->openDocumentPaths();
                    })]() mutable {
                        std::vector<std::string> paths;
                        report(paths);
                        return paths;
                    });
                BenchHarness::scheduleQuitIfRequested(alive_.guard([this] { terminate(); }));
            });
            opening_->releaseHandedOverFiles();
            afterHandedOver();
        }));
    });
    restoreSession();
}

void AppDelegate::windowGone() {
    if (isTerminating()) return;
    platform::mainLoop().post(alive_.guard([this] {
        if (windows_->windows().empty() && !isTerminating()) showStartWindow();
    }));
}

// ---- The open road and the windows, in short ----

AppDelegate::Controller* AppDelegate::openDocument(const fs::path& url) {
    return opening_->openDocument(url);
}

AppDelegate::Controller* AppDelegate::openDocument(const fs::path& url, int64_t line) {
    return opening_->openDocument(url, line);
}

void AppDelegate::openFiles(const std::vector<fs::path>& files) {
    opening_->openFiles(files);
}

std::vector<AppDelegate::Controller*> AppDelegate::windows() const {
    return windows_->windows();
}

AppDelegate::Controller* AppDelegate::focusedWindow() const {
    return windows_->focusedWindow();
}

QWidget* AppDelegate::frontWindow() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (auto* controller = focusedWindow();
        controller && controller->window() && controller->window()->isVisible())
        return controller->window();
    if (startWindow_ && startWindow_->window() && startWindow_->window()->isVisible())
        return startWindow_->window();
    return nullptr;
}

void AppDelegate::preparePanelsWhenIdle(QWidget* window) {
    // A window closed before the loop went idle takes its watch along; the
    // next window shown watches again.
    if (panelsPrepared_ || !window) return;
    if (panelsWatchedWindow_ && panelsWatchedWindow_->isVisible()) return;
    panelsWatchedWindow_ = window;
    window::whenIdleAfterFirstFrame(window, alive_.guard([this] {
        // The launch's warm-up goes on with the fonts of other scripts.
        firstWindowWarmUp_->firstWindowFramePainted();
        // The menus the launch left for after the first frame, then the
        // panels from the next idle moment on.
        if (router_->menusPending()) router_->ensureMenus();
        preparePanels();
    }));
}

// ---- Start window ----

void AppDelegate::showStartWindow() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!startWindow_) {
        startWindow_ = std::make_unique<StartWindowController>(*windows_, *opening_, *this);
        router_->installMenus(startWindow_->window());
    }
    startWindow_->showWindow();
    // An alert of the launch (a file that could not be opened) shown
    // before this window stays in front of it.
    AppWindows::keepAlertInFront(startWindow_->window());
    // Launched without a document, the palette and the clipboard history
    // are first shown over the start window.
    preparePanelsWhenIdle(startWindow_->window());
}

void AppDelegate::orderOutStartWindow() {
    if (startWindow_) startWindow_->orderOut();
}

void AppDelegate::closeStartWindow() {
    if (startWindow_) startWindow_->close();
}

// ---- Panels and settings ----

JobsPanelController* AppDelegate::showJobsPanel() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!jobsPanel_) jobsPanel_ = std::make_unique<JobsPanelController>(jobRegistry);
    jobsPanel_->show(frontWindow());
    return jobsPanel_.get();
}

tools::ui::FindInFilesWindow* AppDelegate::showFindInFiles() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!findInFiles_) {
        tools::ui::FindInFilesWindow::Services services;
        services.session.openDocuments = openDocuments_;
        services.presenter = findInFilesPresenter;
        services.openAtLine = alive_.guard(
            [this](const fs::path& file, int64_t line) { opening_->openDocument(file, line); });
        // The front window while the delegate is there (none after).
        services.frontDocumentFolder = [focused = alive_.guard([this](Controller*& window) {
            window = focusedWindow();
        })]() mutable -> std::optional<fs::path> {
            Controller* front = nullptr;
            focused(front);
            if (!front || front->tavrinDocument()->isUntitled()) return std::nullopt;
            return front->tavrinDocument()->url().parent_path();
        };
        findInFiles_ = new tools::ui::FindInFilesWindow(std::move(services));
    }
    findInFiles_->showWindow();
    return findInFiles_.data();
}

tools::ui::CommandPaletteController& AppDelegate::commandPalette() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!commandPalette_) {
        tools::ui::CommandPaletteController::Services services;
        services.menuBar = [this]() -> const QMenuBar* {
            // Made at launch; made now when the palette comes first.
            router_->ensureMenus();
            if (!router_->mainMenu()) router_->buildMenus();
            return router_->mainMenu();
        };
        services.recentDocuments = [this] { return opening_->recentDocuments(); };
        services.openDocument = [this](const fs::path& url) { opening_->openDocument(url); };
        services.performCommand = [this](QAction* action) {
            // Validated as when its menu opens; performed as a click would.
            router_->validateAll();
            if (!action->isEnabled()) return false;
            action->trigger();
            return true;
        };
        services.beep = [this] {
            if (beep) beep();
        };
        commandPalette_ =
            std::make_unique<tools::ui::CommandPaletteController>(std::move(services));
    }
    return *commandPalette_;
}

namespace {

// Room beyond the completion's word buffer in the heap readied for it (the
// string's terminator and the heap's own records).
constexpr size_t kWordBufferSlackBytes = size_t{64} << 10;

}  // namespace

void AppDelegate::preparePanels() {
    if (panelsPrepared_ || isTerminating()) return;
    panelsPrepared_ = true;
    // One piece per idle moment, the first at the next one (each takes a
    // frame's time or so): a key pressed meanwhile waits for one of them at
    // most, and none joins the turn that drew the frame before it.
    auto guarded = [this](std::function<void(AppDelegate&)> prepare) {
        return std::function<void()>(alive_.guard([this, prepare = std::move(prepare)] {
            if (!isTerminating()) prepare(*this);
        }));
    };
    std::vector<std::function<void()>> steps;
    // The heap the completion's word buffer will come from, its pages
    // touched on a worker meanwhile: written first from the main thread,
    // that buffer's page faults alone held the loop for over a frame.
    steps.push_back(guarded([](AppDelegate&) {
        window::readyHeapInBackground(2 * tools::WordCompletion::kWindowRadius +
                                      kWordBufferSlackBytes);
    }));
    steps.push_back(guarded([](AppDelegate& self) { self.commandPalette().picker().prepare(); }));
    for (int part = 0; part < tools::ui::ClipboardHistoryController::kPrepareParts; ++part) {
        steps.push_back(guarded([part](AppDelegate& self) {
            self.toolWindows().clipboardHistoryPanel().preparePart(part);
        }));
    }
    // The word buffer apart from the popup's list.
    steps.push_back(guarded([](AppDelegate&) { tools::WordCompletion::prepare(); }));
    steps.push_back(
        guarded([](AppDelegate& self) { self.toolWindows().completionPopup().prepare(); }));
    window::runWhenIdle(this, std::move(steps));
}

tools::ui::QuickOpenController& AppDelegate::quickOpen() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!quickOpen_) {
        tools::ui::QuickOpenController::Services services;
        services.openTabs = [this] {
            // The tabs of the active window's group first, then the others.
            std::vector<Controller*> ordered;
            if (auto* focused = focusedWindow()) ordered = windows_->tabGroups().members(focused);
            for (auto* controller : windows()) {
                if (std::ranges::find(ordered, controller) == ordered.end())
                    ordered.push_back(controller);
            }
            std::vector<fs::path> urls;
            for (auto* controller : ordered) {
                if (!controller->isWindowClosed)
                    urls.push_back(controller->tavrinDocument()->url());
            }
            return urls;
        };
        services.recentDocuments = [this] { return opening_->recentDocuments(); };
        services.workspaceFiles = [] {
            std::vector<std::pair<fs::path, std::string>> files;
            for (const auto& workspace : WorkspaceStore::loadAll()) {
                for (const auto& state : workspace.windows)
                    files.emplace_back(fs::path(state.path), workspace.name);
            }
            return files;
        };
        services.bringOpenTabForward = [this](const fs::path& url) {
            const fs::path wanted = url.lexically_normal();
            for (auto* controller : windows()) {
                if (controller->tavrinDocument()->url().lexically_normal() == wanted) {
                    windows_->showController(controller);
                    return true;
                }
            }
            return false;
        };
        services.openDocument = [this](const fs::path& url) { opening_->openDocument(url); };
        quickOpen_ = std::make_unique<tools::ui::QuickOpenController>(std::move(services));
    }
    return *quickOpen_;
}

void AppDelegate::compareWithFile(Controller* controller) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!controller || controller->isWindowClosed || !chooseCompareFile) return;
    QPointer<Controller> weak = controller;
    chooseCompareFile(controller->window(), [weak](std::optional<fs::path> right) {
        if (!weak || weak->isWindowClosed || !right) return;
        // The adapter lives with the window whose status bar it writes to.
        compare::ui::DiffWindowController::present(weak->tavrinDocument(), *right,
                                                   window::statusBarCompareStatus(*weak));
    });
}

std::string AppDelegate::aboutText() {
    return std::string("Tavrin ") + TAVRIN_VERSION_TEXT + " (build " + TAVRIN_BUILD_TEXT +
           ")\nLarge-file text editor for Linux.\nBuilt with Qt " + qVersion() + ".";
}

std::string AppDelegate::updatesText() {
    return "Tavrin is updated through your system's package manager.";
}

void AppDelegate::showAboutPanel() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (showInformation) showInformation("About Tavrin", aboutText());
}

void AppDelegate::checkForUpdates() {
    TAVRIN_ASSERT_MAIN_THREAD();
    // No update feed: updates come from the distribution.
    if (showInformation) showInformation("Check for Updates", updatesText());
}

bool AppDelegate::autoCloseBracketsEnabled() {
    return platform::UserDefaults::standard().boolValue("TavrinAutoCloseBrackets").value_or(true);
}

void AppDelegate::toggleAutoCloseBrackets() {
    TAVRIN_ASSERT_MAIN_THREAD();
    platform::UserDefaults::standard().setBool("TavrinAutoCloseBrackets",
                                               !autoCloseBracketsEnabled());
    platform::NotificationCenter::defaultCenter().post("TavrinAutoCloseBracketsChanged");
}

int64_t AppDelegate::effectiveTabWidth() {
    const int64_t stored = platform::UserDefaults::standard().integerForKey("TavrinTabWidth");
    if (stored == 0) return 4;
    return std::clamp<int64_t>(stored, 1, 16);
}

void AppDelegate::setTabWidth(int64_t width) {
    TAVRIN_ASSERT_MAIN_THREAD();
    platform::UserDefaults::standard().setInteger("TavrinTabWidth", width);
    // Every window applies it to its panes on the notification.
    platform::NotificationCenter::defaultCenter().post("TavrinTabWidthChanged");
}

void AppDelegate::editorThemePicked(const std::string& preference) {
    TAVRIN_ASSERT_MAIN_THREAD();
    const auto parsed = render::themePreferenceFromRaw(preference);
    if (!parsed) return;
    render::EditorTheme::setPreference(*parsed);
}

// ---- Quit ----

QuitController::Reply AppDelegate::terminate(std::function<void(bool)> finished) {
    TAVRIN_ASSERT_MAIN_THREAD();
    return quit_->requestQuit(std::move(finished));
}

void AppDelegate::quitNowWithoutSaving() {
    TAVRIN_ASSERT_MAIN_THREAD();
    // No window asks about its edits on the way out.
    for (auto* controller : windows()) controller->forceClose = true;
    quit_->terminateNow();
    // Panels and alerts still up (the large-file chooser, a question, a save
    // prompt) go; their answers find the application terminating.
    std::vector<QPointer<QDialog>> shown;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(widget);
        if (dialog && dialog->isVisible()) shown.emplace_back(dialog);
    }
    for (const auto& dialog : shown) {
        if (dialog) dialog->reject();
    }
}

void AppDelegate::applicationWillTerminate() {
    auto records = quit_->takeSessionSnapshot();
    if (!records) records = sessionRestore_->captureSessionSnapshot(true);
    // A quit before the launch restored the session (a timed quit during
    // the launch's questions) keeps the stored one for the next launch.
    if (!sessionAwaitingRestore_)
        SessionStore::save(SessionSnapshot{std::move(*records), platform::wallSeconds()});
    sessionRestore_->applicationWillTerminate();
    windows_->tearDownDocuments();
    document::DocumentBookmarks::flushSidecarWrites();
}

void AppDelegate::reportDamagedSettings() {
    if (damagedSettingsReported_) return;
    damagedSettingsReported_ = true;
    auto aside = platform::UserDefaults::standard().damagedFileSetAside();
    if (!aside) return;
    // Said once the launch has settled, in the window then in front (a
    // restored session shows several before its front one).
    window::whenIdle(this, alive_.guard([this, name = aside->filename().string()] {
        auto* controller = focusedWindow();
        if (!controller || !controller->statusBar()) return;
        controller->statusBar()->showMessage(
            "Settings could not be read — the damaged file is kept as " + name +
                "; defaults are used",
            true, 4.0, platform::MessageSeverity::warning);
    }));
}

// ---- Commands ----

QAction* AppDelegate::action(const std::string& name, int tag) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!router_) return nullptr;
    // Its keys as a user finds them.
    router_->ensureMenus();
    return router_->action(name, tag);
}

bool AppDelegate::perform(const std::string& name) {
    TAVRIN_ASSERT_MAIN_THREAD();
    return router_->perform(name);
}

void AppDelegate::alert(const AlertText& text, std::function<void(int)> done) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (runAlert) {
        const int answer = runAlert(text);
        if (done) done(answer);
        return;
    }
    if (presentAlert) {
        presentAlert(text, std::move(done));
        return;
    }
    if (done) done(-1);
}

}  // namespace tavrin::app
