#pragma once
// The application: it makes its parts and wires them together, runs the
// launch sequence, and answers the few ports its parts ask of it (alerts,
// the quit, the start window). The parts: the editor windows and their tab
// groups (AppWindows), the one open road every file takes into a window
// (OpenPipeline), the menus and the command router (CommandRouter), the tab
// moves (WindowRouting), the session's capture and restore
// (SessionRestore), closed tabs (ClosedTabs), named workspaces
// (WorkspaceCommands), Reopen with Encoding, the editing tools and settings
// windows (ToolWindows) and the quit flow (QuitController with its host).
// The panels it keeps itself: the start window, Find in Files, the command
// palette, Quick Open and the Jobs panel. Main thread only.

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/AppPorts.h"
#include "app/AppWindowHost.h"
#include "app/JobRegistry.h"
#include "app/QuitController.h"
#include "persistence/AutoSaveRecovery.h"
#include "persistence/PatchJournalRecovery.h"
#include "platform/InstanceLock.h"
#include "platform/ObserverList.h"
#include "platform/OwnerToken.h"
#include "tools/ui/CommandPalette.h"
#include "tools/ui/FindInFilesWindow.h"
#include "tools/ui/QuickOpen.h"

class QWidget;

namespace tavrin::window {
class EditorWindowController;
class FirstWindowWarmUp;
}  // namespace tavrin::window

namespace tavrin::app {

namespace fs = std::filesystem;

class AppOpenDocuments;
class AppQuitHost;
class AppWindows;
class ClosedTabs;
class CommandRouter;
class HiddenTabWarmUp;
class JobsPanelController;
class OpenPipeline;
class ReopenWithEncoding;
class SessionRestore;
class StartWindowController;
class ToolWindows;
class WindowRouting;
class WorkspaceCommands;

class AppDelegate final : public QObject,
                          public AppAlerts,
                          public AppQuitting,
                          public AppStartWindow {
    Q_OBJECT
public:
    using RestoreRequest = persistence::AutoSaveRecovery::RestoreRequest;
    using Controller = window::EditorWindowController;

    static constexpr double kStaleScratchSeconds = 86'400.0;

    // With warm-ups of its own.
    AppDelegate();
    // `warmUp`: the launch's warm-ups, started already or not; the delegate
    // starts it and finishes it when it goes.
    explicit AppDelegate(std::unique_ptr<window::FirstWindowWarmUp> warmUp);
    ~AppDelegate() override;

    // ---- Launch ----
    void applicationWillFinishLaunching();
    // Takes this instance's lock (held while the delegate lives), cleans the
    // scratch folder and the leftovers of interrupted rewrites, offers the
    // rollback of interrupted saves and the restore of unsaved edits, queues
    // the restore of the accepted edits and of the session, builds the menus
    // and applies the stored shortcuts, in that order.
    void applicationDidFinishLaunching();
    bool launched() const { return launched_; }
    // This instance's lock, held for the life of the delegate (none when the
    // runtime folder was refused).
    const platform::InstanceLock* instanceLock() const { return instanceLock_.get(); }
    // Tests: the launch reports its steps here.
    std::function<void(const std::string&)> launchProbe;

    // ---- The parts ----
    AppWindows& appWindows() { return *windows_; }
    OpenPipeline& opening() { return *opening_; }
    CommandRouter& router() const { return *router_; }
    WindowRouting& windowRouting() { return *windowRouting_; }
    SessionRestore& sessionRestore() { return *sessionRestore_; }
    ClosedTabs& closedTabs() { return *closedTabs_; }
    WorkspaceCommands& workspaces() { return *workspaces_; }
    ToolWindows& toolWindows() { return *toolWindows_; }
    QuitController& quitController() { return *quit_; }
    // The launch's warm-ups (the first window's fonts, libraries and heap).
    window::FirstWindowWarmUp& firstWindowWarmUp() { return *firstWindowWarmUp_; }
    // The open documents, for Find in Files and comparisons.
    const std::shared_ptr<AppOpenDocuments>& openDocumentList() const { return openDocuments_; }
    // What an editor window's host reaches of the application (each window
    // asks AppWindows::windowHost; tests and tools make hosts of their own
    // over these parts).
    AppWindowHost::Parts windowHostParts();
    // The registry new jobs go to (the application's unless replaced).
    std::shared_ptr<JobRegistry> jobRegistry = JobRegistry::shared();

    // ---- The open road and the windows, in short ----
    // OpenPipeline::openDocument: the window when it is there on return.
    Controller* openDocument(const fs::path& url);
    // The same, the caret placed at a 1-based line once the open has ended.
    Controller* openDocument(const fs::path& url, int64_t line);
    // Files handed over by the system (arguments, a second launch), in order;
    // no files is a reopen request. From the start of the launch until its
    // restore they wait, and open with the launch's restore.
    void openFiles(const std::vector<fs::path>& files);
    // The open editor windows, oldest first.
    std::vector<Controller*> windows() const;
    // The window a command goes to: the key one, else the last key one,
    // else the last opened.
    Controller* focusedWindow() const;
    // The window in front that an application alert belongs to: the key
    // editor window, else the start window when shown.
    QWidget* frontWindow() const;

    // ---- Start window (AppStartWindow) ----
    void showStartWindow() override;
    void orderOutStartWindow() override;
    void closeStartWindow() override;
    StartWindowController* startWindow() const { return startWindow_.get(); }

    // ---- Commands ----
    // The command of that action name ("saveDocument", …).
    QAction* action(const std::string& name, int tag = 0) const;
    // Runs a command the way its menu item does (validation first).
    bool perform(const std::string& name);

    // ---- Quit (AppQuitting) ----
    // A quit is under way (no start window, no successor brought forward).
    bool isTerminating() const override { return quit_ && quit_->isTerminating(); }
    // A quit request (File ▸ Quit, the start window closed with nothing
    // open, the session manager, SIGTERM): reviews the unsaved documents,
    // waits for running saves, then ends the application. `finished` learns
    // whether the quit went on.
    QuitController::Reply terminate(std::function<void(bool)> finished = {}) override;
    // The timed quit (TAVRIN_QUIT_AFTER_MS): ends the application now
    // whatever is shown. Panels and alerts are dismissed, nothing is saved
    // or asked (unsaved edits stay in their recovery journals).
    void quitNowWithoutSaving();
    // Ends the event loop (QApplication::quit unless replaced).
    std::function<void()> quitApplication;

    // ---- Panels and settings ----
    // Find ▸ Find in Files…: the window, made on first use and kept.
    tools::ui::FindInFilesWindow* showFindInFiles();
    // The command palette, made on first use.
    tools::ui::CommandPaletteController& commandPalette();
    // Quick Open, made on first use.
    tools::ui::QuickOpenController& quickOpen();
    // The Jobs panel, made on first use and kept.
    JobsPanelController* showJobsPanel();
    // File ▸ Compare With…: asks for the right-hand file, then compares.
    void compareWithFile(Controller* controller);
    static bool autoCloseBracketsEnabled();
    static int64_t effectiveTabWidth();
    // View ▸ Theme: "system", "dark" or "light".
    void editorThemePicked(const std::string& preference);

    // ---- Alerts (AppAlerts) and the other seams (tests replace them) ----
    // Shows an alert through runAlert when that is set, else presentAlert.
    void alert(const AlertText& text, std::function<void(int)> done = {}) override;
    // Answers alerts at once (tests and tools); unset in the application.
    std::function<int(const AlertText&)> runAlert;
    // Shows an alert and answers through the completion: window-modal over
    // the key window (application-modal without one), never in an event
    // loop of its own, so that it may come from any callback.
    std::function<void(const AlertText&, std::function<void(int)>)> presentAlert;
    // The system beep (QApplication::beep unless replaced).
    std::function<void()> beep;
    // The right-hand file of a comparison: `done` gets it, or none.
    std::function<void(QWidget*, std::function<void(std::optional<fs::path>)>)> chooseCompareFile;
    // The Find in Files window's folder panel and alerts (Qt's dialogs when
    // absent); read when the window is first made.
    std::shared_ptr<tools::ui::FindInFilesPresenter> findInFilesPresenter;
    // The launch's recovery questions (modal alerts unless replaced).
    std::shared_ptr<persistence::PatchJournalRecovery::Prompts> rollbackPrompts;
    std::shared_ptr<persistence::AutoSaveRecovery::OfferPrompts> restorePrompts;
    // An information panel (About, the update check).
    std::function<void(const std::string& title, const std::string& text)> showInformation;

private:
    // The tests' accessor reaches the launch's restore run on its own and
    // the panels and warm-up the delegate keeps (AppDelegateTesting.h).
    friend struct AppDelegateTesting;

    // The application's own commands (File, Window, Help and the settings)
    // on the router.
    void installCommands();
    // Opens the accepted restores, then the session's windows, then the
    // files named at launch or handed over meanwhile; the start window shows
    // when nothing opened and nothing is still on its way (a chooser, a
    // transcode).
    void restoreSessionAtLaunch(std::vector<RestoreRequest> recovery);
    // A window left the registry: the start window comes when it was the
    // last one.
    void windowGone();
    // Makes the command palette, the clipboard history panel and the
    // Complete Word popup and draws each once off screen, so that their first
    // showing finds them ready. Runs once, when the loop first goes idle
    // after a window's first frame (a document window or the start window):
    // the palette then, the others at the next idle moments, one each.
    void preparePanels();
    // Watches a window just shown for that moment, unless the panels are
    // made or a window still on screen is watched already.
    void preparePanelsWhenIdle(QWidget* window);
    // Says once, after the first window is shown, that the settings file
    // could not be read and where it was kept.
    void reportDamagedSettings();
    void showAboutPanel();
    void checkForUpdates();
    void toggleAutoCloseBrackets();
    // Stores the width and applies it to every open editor.
    void setTabWidth(int64_t width);
    // The text of the About panel and of the update check.
    static std::string aboutText();
    static std::string updatesText();
    void probe(const std::string& step);
    // Termination is certain: writes the session, clears the restore
    // counter, tears every document down and empties the registry.
    void applicationWillTerminate();

    std::unique_ptr<AppWindows> windows_;
    std::unique_ptr<CommandRouter> router_;
    std::unique_ptr<WindowRouting> windowRouting_;
    std::shared_ptr<AppOpenDocuments> openDocuments_;
    std::unique_ptr<StartWindowController> startWindow_;
    std::unique_ptr<JobsPanelController> jobsPanel_;
    QPointer<tools::ui::FindInFilesWindow> findInFiles_;
    std::unique_ptr<tools::ui::CommandPaletteController> commandPalette_;
    std::unique_ptr<tools::ui::QuickOpenController> quickOpen_;
    bool launched_ = false;
    // From the launch's questions until its session restore has run: the
    // stored session is not replaced by a quit meanwhile.
    bool sessionAwaitingRestore_ = false;
    std::unique_ptr<platform::InstanceLock> instanceLock_;
    // The window whose first idle moment prepares the panels, until they are.
    QPointer<QWidget> panelsWatchedWindow_;
    bool panelsPrepared_ = false;
    bool damagedSettingsReported_ = false;
    std::unique_ptr<AppQuitHost> quitHost_;
    std::unique_ptr<QuitController> quit_;
    std::unique_ptr<SessionRestore> sessionRestore_;
    std::unique_ptr<ClosedTabs> closedTabs_;
    std::unique_ptr<WorkspaceCommands> workspaces_;
    std::unique_ptr<ToolWindows> toolWindows_;
    std::unique_ptr<ReopenWithEncoding> reopenWithEncoding_;
    platform::ObserverTokens windowObservers_;
    // Answers and posted work that come after the delegate has gone are
    // dropped.
    platform::OwnerToken alive_;
    std::unique_ptr<HiddenTabWarmUp> hiddenTabWarmUp_;
    std::unique_ptr<window::FirstWindowWarmUp> firstWindowWarmUp_;
    // The open road. Declared last: its transcodes end before the rest of
    // the delegate goes.
    std::unique_ptr<OpenPipeline> opening_;
};

}  // namespace tavrin::app
