#pragma once
// The application: the document registry (every open editor window under the
// canonical path of its file, or its slice key), the one open road every file
// takes into a window, the tab groups and the window observers that keep one
// window of a group visible, the launch sequence, the start window and the
// command router over the menus. Its parts, each owned by it: the session's
// capture and restore (SessionRestore), closed tabs (ClosedTabs), named
// workspaces (WorkspaceCommands), transcoding on open (TranscodeOnOpen), the
// editing tools and settings windows (ToolWindows), the tab moves
// (WindowRouting) and the quit flow's host (AppQuitHost). Main thread only.

#include <QAction>
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/JobRegistry.h"
#include "app/QuitController.h"
#include "app/SessionRecords.h"
#include "app/TabGroups.h"
#include "document/DocumentOpenError.h"
#include "document/LargeFileOpenMode.h"
#include "document/PretranscodedWorkingCopy.h"
#include "persistence/AutoSaveRecovery.h"
#include "persistence/PatchJournalRecovery.h"
#include "platform/InstanceLock.h"
#include "platform/Jobs.h"
#include "platform/MainLoop.h"
#include "platform/ObserverList.h"
#include "platform/OwnerToken.h"
#include "platform/SystemError.h"
#include "tools/ui/CommandPalette.h"
#include "tools/ui/FindInFilesWindow.h"
#include "tools/ui/QuickOpen.h"

class QMenu;
class QMenuBar;
class QMessageBox;
class QWidget;

namespace tavrin::document {
class TavrinDocument;
}
namespace tavrin::tools {
struct FilePatternRule;
}
namespace tavrin::window {
class EditorWindowController;
class FirstWindowWarmUp;
class WindowHost;
}  // namespace tavrin::window

namespace tavrin::app {

namespace fs = std::filesystem;

class AppOpenDocuments;
class AppQuitHost;
class ClosedTabs;
class CommandRouter;
class HiddenTabWarmUp;
class JobsPanelController;
class SessionRestore;
class StartWindowController;
class ToolWindows;
class TranscodeOnOpen;
class WindowRouting;
class WorkspaceCommands;

class AppDelegate final : public QObject {
    Q_OBJECT
public:
    using RestoreRequest = persistence::AutoSaveRecovery::RestoreRequest;
    using AlertText = persistence::PatchJournalRecovery::AlertText;
    using Controller = window::EditorWindowController;
    using DocumentResult =
        std::expected<std::shared_ptr<document::TavrinDocument>, document::DocumentOpenError>;

    static constexpr double kStaleScratchSeconds = 86'400.0;
    static constexpr int kLineRetryMilliseconds = 30;
    // The longest an opened window keeps its line index's whole-file scan
    // waiting for its first frame (a window that is not drawn).
    static constexpr int kIndexHoldMilliseconds = 300;
    static constexpr const char* kTabGroupsChanged = "TavrinTabGroupsChanged";

    // The outcome of asking for an open mode.
    struct OpenModeChoice {
        struct Cancelled {};
        std::variant<document::LargeFileOpenMode, platform::SystemError, Cancelled> value;
    };
    // A file transcoded to a UTF-8 working copy before it opens.
    struct PretranscodedSource {
        storage::EncodingDetectionResult detection;
        fs::path scratchURL;
        document::LargeFileOpenMode mode;
        uint64_t replacementCount = 0;
        // The file as the copy read it.
        std::optional<storage::FileIdentity> sourceIdentity;
        // The file started with its encoding's byte-order mark.
        bool sourceHadByteOrderMark = false;
    };

    // With warm-ups of its own.
    AppDelegate();
    // `warmUp`: the launch's warm-ups, started already or not; the delegate
    // starts it and finishes it when it goes.
    explicit AppDelegate(std::unique_ptr<window::FirstWindowWarmUp> warmUp);
    ~AppDelegate() override;

    // The delegate of the running application, when there is one.
    static AppDelegate* shared();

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

    // ---- The open road ----
    // Opens a file in a window (or brings its window forward when it is open
    // already). The window when it is there on return; none when the open
    // was cancelled or failed (a failure is reported to the user) or is
    // still on its way (the large-file chooser is up, or a transcode runs):
    // such an open finishes later, from the chooser's answer or the
    // transcode's end.
    Controller* openDocument(const fs::path& url,
                             const std::optional<RestoreRequest>& restoreRequest = std::nullopt,
                             bool addToRecents = true,
                             std::optional<std::string> displayName = std::nullopt,
                             std::optional<PretranscodedSource> pretranscoded = std::nullopt,
                             std::optional<document::LargeFileOpenMode> knownMode = std::nullopt);
    // The same road; `done` gets the window once the open has ended (none
    // when nothing opened), at once or later.
    void openDocumentThen(const fs::path& url, const std::optional<RestoreRequest>& restoreRequest,
                          bool addToRecents, std::optional<std::string> displayName,
                          std::optional<PretranscodedSource> pretranscoded,
                          std::optional<document::LargeFileOpenMode> knownMode,
                          std::function<void(Controller*)> done);
    // Opens at a 1-based line (once the open has ended).
    Controller* openDocument(const fs::path& url, int64_t line);
    // A window's document was saved as another file: the window is filed
    // under the new path (when another window has that file open, under a
    // key of its own beside it) and the file joins the recent documents.
    void documentSavedAs(window::EditorWindowController& window);
    // Opens the byte range a followed file's tail skipped as a windowed slice
    // of that file, a tab next to the key window's; the window of the same
    // slice when it is open. A transcoded source is refused on the key
    // window's status bar.
    Controller* openSkippedTailRangeAsSlice(const fs::path& url,
                                            const document::LargeFileOpenMode& mode,
                                            storage::DetectedEncoding sourceEncoding);
    // Standardised, symbolic links resolved: one key for every spelling.
    static fs::path registryURL(const fs::path& url);
    // The encoding of a file about to be opened (the launch's first file),
    // detected on a thread of its own while the application is set up; the
    // next open of a file takes it when that is this file, else drops it.
    static void detectEncodingAhead(const fs::path& url);

    // ---- Transcoding on open, Reopen with Encoding ----
    TranscodeOnOpen& transcodes() { return *transcodes_; }
    // What each new window asks of the application (an AppWindowHost on this
    // delegate unless replaced).
    std::shared_ptr<window::WindowHost> windowHost;
    // The registry new jobs go to (the application's unless replaced).
    std::shared_ptr<JobRegistry> jobRegistry = JobRegistry::shared();
    // The Jobs panel, made on first use and kept.
    JobsPanelController* showJobsPanel();

    // ---- New documents and the open panel ----
    Controller* newUntitledDocument(QWidget* inWindowOf = nullptr);
    void runOpenPanel();
    // Files handed over by the system (arguments, a second launch), in order;
    // no files is a reopen request. They open one after another (a file's
    // chooser is answered before the next file opens); from the start of the
    // launch until its restore (while its recovery questions run) they wait,
    // and open with the launch's restore.
    void openFiles(const std::vector<fs::path>& files);

    // ---- Windows ----
    // The open editor windows, oldest first.
    std::vector<Controller*> windows() const;
    // The window a command goes to: the key one, else the last key one,
    // else the last opened.
    Controller* focusedWindow() const;
    Controller* keyEditorController() const;
    const std::map<std::string, Controller*>& openControllers() const { return openControllers_; }
    TabGroups<Controller>& tabGroups() { return tabGroups_; }
    // Brings a tab's window forward (its group's other tabs hide), above
    // it the panels it has up. While another tab of the group is on screen
    // under a panel waiting for its answer, that window and panel come
    // forward instead and the tab follows once the panel has closed.
    void showController(Controller* controller);
    // The window in front that an application alert belongs to: the key
    // editor window, else the start window when shown.
    QWidget* frontWindow() const;
    // The launch's warm-ups (the first window's fonts, libraries and heap).
    window::FirstWindowWarmUp& firstWindowWarmUp() { return *firstWindowWarmUp_; }
    // The editor controller of a window (none for other windows).
    static Controller* controllerOf(const QWidget* window);

    // ---- Tab moves ----
    WindowRouting& windowRouting() { return *windowRouting_; }
    // A quit is under way (no start window, no successor brought forward).
    bool isTerminating() const { return quit_ && quit_->isTerminating(); }

    // ---- Start window ----
    void showStartWindow();
    StartWindowController* startWindow() const { return startWindow_.get(); }

    // ---- Commands ----
    CommandRouter& router() const { return *router_; }
    // The command of that action name ("saveDocument", …).
    QAction* action(const std::string& name, int tag = 0) const;
    // Runs a command the way its menu item does (validation first).
    bool perform(const std::string& name);
    // A quit request (File ▸ Quit, the start window closed with nothing
    // open, the session manager, SIGTERM): reviews the unsaved documents,
    // waits for running saves, then ends the application. `finished` learns
    // whether the quit went on.
    QuitController::Reply terminate(std::function<void(bool)> finished = {});
    QuitController& quitController() { return *quit_; }
    // The timed quit (TAVRIN_QUIT_AFTER_MS): ends the application now
    // whatever is shown. Panels and alerts are dismissed, nothing is saved
    // or asked (unsaved edits stay in their recovery journals).
    void quitNowWithoutSaving();
    // Ends the event loop (QApplication::quit unless replaced).
    std::function<void()> quitApplication;

    // ---- Session, closed tabs and named workspaces ----
    SessionRestore& sessionRestore() { return *sessionRestore_; }
    ClosedTabs& closedTabs() { return *closedTabs_; }
    WorkspaceCommands& workspaces() { return *workspaces_; }
    // The system beep (QApplication::beep unless replaced).
    std::function<void()> beep;

    // Recent documents, newest first.
    std::vector<fs::path> recentDocuments() const;
    void clearRecentDocuments();

    // ---- Panels and settings ----
    // Find ▸ Find in Files…: the window, made on first use and kept.
    tools::ui::FindInFilesWindow* showFindInFiles();
    // The command palette, made on first use.
    tools::ui::CommandPaletteController& commandPalette();
    // Quick Open, made on first use.
    tools::ui::QuickOpenController& quickOpen();
    // ---- Editing tools and settings windows ----
    ToolWindows& toolWindows() { return *toolWindows_; }
    // File ▸ Compare With…: asks for the right-hand file, then compares.
    void compareWithFile(Controller* controller);
    void showAboutPanel();
    void checkForUpdates();
    static bool autoCloseBracketsEnabled();
    void toggleAutoCloseBrackets();
    // Stores the width and applies it to every open editor.
    void setTabWidth(int64_t width);
    static int64_t effectiveTabWidth();
    void editorThemePicked(const std::string& preference);
    // The open documents, for Find in Files and comparisons.
    const std::shared_ptr<AppOpenDocuments>& openDocumentList() const { return openDocuments_; }

    // ---- Seams (dialogs and documents; tests replace them) ----
    // Shows an alert; `done` (when given) gets the index of the chosen button
    // (-1 when closed otherwise). Through runAlert when that is set, else
    // presentAlert.
    void alert(const AlertText& text, std::function<void(int)> done = {});
    // Answers alerts at once (tests and tools); unset in the application.
    std::function<int(const AlertText&)> runAlert;
    // Shows an alert and answers through the completion: window-modal over
    // the key window (application-modal without one), never in an event
    // loop of its own, so that it may come from any callback.
    std::function<void(const AlertText&, std::function<void(int)>)> presentAlert;
    // Answers the large-file chooser at once (tests and tools); none cancels.
    // Unset in the application.
    std::function<std::optional<document::LargeFileOpenMode>(const fs::path&, uint64_t)>
        runLargeFileChooser;
    // Shows the large-file chooser and answers through the completion (none
    // cancels); used when runLargeFileChooser is unset.
    std::function<void(const fs::path&, uint64_t,
                       std::function<void(std::optional<document::LargeFileOpenMode>)>)>
        presentLargeFileChooser;
    // Makes a document (TavrinDocument::open unless replaced).
    std::function<DocumentResult(
        const fs::path&, document::LargeFileOpenMode, std::optional<storage::DetectedEncoding>,
        bool, std::optional<std::string>, std::optional<document::PretranscodedWorkingCopy>)>
        makeDocument;
    // The file pattern rules (the stored rule table unless replaced).
    std::function<std::vector<tools::FilePatternRule>()> filePatternRules;
    // The open panel: the chosen files (none when cancelled) go to `done`.
    std::function<void(std::function<void(std::vector<fs::path>)>)> presentOpenPanel;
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

    // The window in front changed (after the tab groups and the router
    // followed it). Tab group changes are the notification kTabGroupsChanged.
    platform::ObserverList<AppDelegate> onWindowDidBecomeKey;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Controller* adopt(std::shared_ptr<document::TavrinDocument> document, const std::string& key);
    // Steps 4 to 16 of the open road, once the mode is known.
    Controller* finishOpen(const fs::path& canonical, const document::LargeFileOpenMode& mode,
                           const std::optional<RestoreRequest>& restoreRequest, bool addToRecents,
                           std::optional<std::string> displayName,
                           std::optional<PretranscodedSource> pretranscoded);
    // Opens the next handed-over file unless one is still opening.
    void openNextHandedOver();
    // Shows the next waiting chooser unless one is up.
    void presentNextChooser();
    // After an open that ended with nothing: the start window when nothing
    // else is open or on its way.
    void showStartWindowIfIdle();
    // The delegate's parts: they reach its registry, tab groups and open road.
    friend class AppQuitHost;
    friend class ClosedTabs;
    friend class SessionRestore;
    friend class TranscodeOnOpen;
    friend class WindowRouting;
    friend struct AppDelegateTesting;

    void replayRequest(const RestoreRequest& request, Controller& controller);
    // Opens the accepted restores, then the session's windows, then the
    // files named at launch or handed over meanwhile; the start window shows
    // when nothing opened and nothing is still on its way (a chooser, a
    // transcode).
    void restoreSessionAtLaunch(std::vector<RestoreRequest> recovery);
    // Whether an open is still on its way: a chooser up or waiting, files
    // handed over and not yet opened, or a transcode running.
    bool hasOpensPending() const;
    Controller* openForcingEncoding(const fs::path& url, const document::LargeFileOpenMode& mode,
                                    storage::DetectedEncoding encoding);
    // The tab that comes forward once a panel closes (see showController).
    Controller* tabWaitingForPanel() const;
    // The size check and, for a large file, the chooser; `done` gets the
    // answer (at once unless the chooser is shown). One chooser at a time:
    // a second request waits for the first answer. A large file the
    // application wrote from an open document opens in `knownMode` (the
    // mode that document's open implies) instead of asking again.
    void chooseOpenMode(const fs::path& url, std::optional<document::LargeFileOpenMode> knownMode,
                        std::function<void(OpenModeChoice)> done);
    static std::string sliceRegistryKey(const std::string& plainKey,
                                        const document::LargeFileOpenMode& mode);
    // The key a new document takes and the controller registered for it.
    std::pair<std::string, Controller*> existingController(const fs::path& url,
                                                           const document::LargeFileOpenMode& mode);
    void attachToTabGroup(Controller* controller, QWidget* window);
    void presentOpenFailure(const fs::path& url, const document::DocumentOpenError& error,
                            std::optional<document::LargeFileOpenMode> mode);
    void presentOpenFailure(const fs::path& url, const std::string& description);
    void openPanelDidEnd(const std::vector<fs::path>& chosen);
    void handleReopen();
    std::vector<std::string> openDocumentPaths() const;
    void handleWindowDidBecomeKey(Controller* controller);
    void handleWindowWillClose(Controller* controller);
    void unregisterController(Controller* controller);
    void postTabGroupsChanged();
    // Makes the command palette, the clipboard history panel and the
    // Complete Word popup and draws each once off screen, so that their first
    // showing finds them ready. Runs once, when the loop first goes idle
    // after a window's first frame (a document window or the start window):
    // the palette then, the others at the next idle moments, one each.
    void preparePanels();
    // The text of the About panel and of the update check.
    static std::string aboutText();
    static std::string updatesText();
    void noteRecent(const fs::path& url);
    void probe(const std::string& step);
    // Termination is certain: writes the session, clears the restore
    // counter, tears every document down and empties the registry.
    void applicationWillTerminate();

    std::vector<std::unique_ptr<Controller>> owned_;
    std::map<const Controller*, platform::ObserverToken> windowCloseObservers_;
    // Closed controllers waiting to be deleted outside every nested loop.
    std::vector<std::unique_ptr<Controller>> closing_;
    std::map<std::string, Controller*> openControllers_;
    TabGroups<Controller> tabGroups_;
    QPointer<Controller> lastKeyEditorController_;
    std::vector<QPointer<Controller>> frontToBack_;
    std::unique_ptr<StartWindowController> startWindow_;
    std::unique_ptr<JobsPanelController> jobsPanel_;
    std::unique_ptr<CommandRouter> router_;
    std::shared_ptr<AppOpenDocuments> openDocuments_;
    QPointer<tools::ui::FindInFilesWindow> findInFiles_;
    std::unique_ptr<tools::ui::CommandPaletteController> commandPalette_;
    std::unique_ptr<tools::ui::QuickOpenController> quickOpen_;
    bool launched_ = false;
    // From the launch's questions until its session restore has run: the
    // stored session is not replaced by a quit meanwhile.
    bool sessionAwaitingRestore_ = false;
    // Handed-over files open at once, except from the start of the launch
    // until its restore begins (they wait for the launch's questions).
    bool handedOverFilesOpen_ = true;
    std::unique_ptr<platform::InstanceLock> instanceLock_;
    // Files handed over (arguments, later launches) waiting to open, in order.
    std::deque<fs::path> handedOver_;
    bool handedOverOpening_ = false;
    // A reopen request (a later launch without files) that came before the
    // launch's restore.
    bool reopenRequested_ = false;
    struct ChooserRequest {
        fs::path url;
        uint64_t size = 0;
        std::function<void(OpenModeChoice)> done;
    };
    std::deque<ChooserRequest> choosersWaiting_;
    bool chooserShown_ = false;
    // The window whose first idle moment prepares the panels, until they are.
    QPointer<QWidget> panelsWatchedWindow_;
    // Watches a window just shown for that moment, unless the panels are
    // made or a window still on screen is watched already.
    void preparePanelsWhenIdle(QWidget* window);
    bool panelsPrepared_ = false;
    // The tab showController holds back while another tab of its group is
    // on screen under a panel waiting for its answer.
    struct FrontAfterPanel {
        QPointer<Controller> tab;
        QPointer<QWidget> heldBy;
    };
    FrontAfterPanel frontAfterPanel_;
    bool frontAfterPanelPosted_ = false;
    // The group's tab on screen under such a panel, other than `controller`.
    Controller* tabHeldByPanel(Controller* controller);
    // Shows the held tab once the panel holding it has closed.
    void showTabAfterPanel();
    // Says once, after the first window is shown, that the settings file
    // could not be read and where it was kept.
    void reportDamagedSettings();
    bool damagedSettingsReported_ = false;
    std::unique_ptr<AppQuitHost> quitHost_;
    std::unique_ptr<QuitController> quit_;
    std::unique_ptr<SessionRestore> sessionRestore_;
    std::unique_ptr<ClosedTabs> closedTabs_;
    std::unique_ptr<WorkspaceCommands> workspaces_;
    std::unique_ptr<ToolWindows> toolWindows_;
    std::unique_ptr<WindowRouting> windowRouting_;
    // Answers and posted work that come after the delegate has gone are
    // dropped.
    platform::OwnerToken alive_;
    std::unique_ptr<HiddenTabWarmUp> hiddenTabWarmUp_;
    std::unique_ptr<window::FirstWindowWarmUp> firstWindowWarmUp_;
    // The transcodes on open. Declared last: they end before the rest of the
    // delegate goes.
    std::unique_ptr<TranscodeOnOpen> transcodes_;
};

}  // namespace tavrin::app
