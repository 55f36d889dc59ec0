#pragma once
// The application's editor windows: the registry (every open window under
// the canonical path of its file, or its slice key), the tab groups and the
// order the windows came forward in, bringing a tab's window forward (one
// window of a group visible, the panels it has up above it), and a window's
// close (its group's next tab takes its place). It owns the windows'
// controllers; the application reacts to its events. Main thread only.

#include <QObject>
#include <QPointer>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/TabGroups.h"
#include "platform/ObserverList.h"
#include "platform/OwnerToken.h"

class QWidget;

namespace tavrin::document {
class TavrinDocument;
struct LargeFileOpenMode;
}  // namespace tavrin::document
namespace tavrin::window {
class EditorWindowController;
class WindowHost;
}  // namespace tavrin::window

namespace tavrin::app {

class AppQuitting;

class AppWindows final : public QObject {
    Q_OBJECT
public:
    using Controller = window::EditorWindowController;
    static constexpr const char* kTabGroupsChanged = "TavrinTabGroupsChanged";

    explicit AppWindows(const AppQuitting& quitting);
    ~AppWindows() override;

    // ---- The registry ----
    // Standardised, symbolic links resolved: one key for every spelling.
    static std::filesystem::path registryURL(const std::filesystem::path& url);
    // The key a new document of that file and mode takes, and the window
    // registered for it.
    std::pair<std::string, Controller*> existingController(const std::filesystem::path& url,
                                                           const document::LargeFileOpenMode& mode);
    const std::map<std::string, Controller*>& openControllers() const { return openControllers_; }
    // The open files' paths (a benchmark's report).
    std::vector<std::string> openDocumentPaths() const;
    // A window for the document, filed under `key` (its menus and tab strip
    // come with onWindowAdopted).
    Controller* adopt(std::shared_ptr<document::TavrinDocument> document, const std::string& key);
    // A window's document was saved as another file: the window is filed
    // under the new path (when another window has that file open, under a
    // key of its own beside it); the canonical path it was filed under.
    std::filesystem::path documentSavedAs(Controller& window);
    // What each new window asks of the application.
    std::shared_ptr<window::WindowHost> windowHost;

    // ---- Windows ----
    // The open editor windows, oldest first.
    std::vector<Controller*> windows() const;
    // The window a command goes to: the key one, else the last key one,
    // else the last opened.
    Controller* focusedWindow() const;
    Controller* keyEditorController() const;
    // The last key window while it is open.
    Controller* lastKeyWindow() const;
    // Editor windows, front to back (the order they last came forward).
    std::vector<Controller*> windowsFrontToBack() const;
    // The editor controller of a window (none for other windows).
    static Controller* controllerOf(const QWidget* window);

    // ---- Tab groups ----
    TabGroups<Controller>& tabGroups() { return tabGroups_; }
    // Into the group of `window`'s controller when given, else of the key
    // (or last key) window.
    void attachToTabGroup(Controller* controller, QWidget* window);
    // Posts kTabGroupsChanged.
    static void tabGroupsChanged();

    // ---- Bringing forward ----
    // Brings a tab's window forward (its group's other tabs hide), above
    // it the panels it has up. While another tab of the group is on screen
    // under a panel waiting for its answer, that window and panel come
    // forward instead and the tab follows once the panel has closed.
    void showController(Controller* controller);
    // The tab that comes forward once a panel closes.
    Controller* tabWaitingForPanel() const;
    // An application-modal alert up while `window` comes forward stays in
    // front of it; one shown before any window belongs to it from now on.
    static void keepAlertInFront(QWidget* window);

    // ---- The end ----
    // Termination is certain: every document is torn down and the registry
    // emptied.
    void tearDownDocuments();
    // Deletes every window now (the application is going).
    void deleteWindows();

    // ---- Events ----
    // A window was made for a document (before it is filed and shown).
    platform::ObserverList<AppWindows, Controller&> onWindowAdopted;
    // A window was brought forward (after its group followed it).
    platform::ObserverList<AppWindows, QWidget*> onWindowShown;
    // The window in front changed (after the tab groups followed it). Tab
    // group changes are the notification kTabGroupsChanged.
    platform::ObserverList<AppWindows> onWindowDidBecomeKey;
    // A window is about to close (still filed and in its group).
    platform::ObserverList<AppWindows, Controller&> onWindowWillClose;
    // A window has left the registry.
    platform::ObserverList<AppWindows> onWindowGone;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    static std::string sliceRegistryKey(const std::string& plainKey,
                                        const document::LargeFileOpenMode& mode);
    void handleWindowDidBecomeKey(Controller* controller);
    void handleWindowWillClose(Controller* controller);
    void unregisterController(Controller* controller);
    // The group's tab on screen under a panel waiting for its answer, other
    // than `controller`.
    Controller* tabHeldByPanel(Controller* controller);
    // Shows the held tab once the panel holding it has closed.
    void showTabAfterPanel();

    const AppQuitting& quitting_;
    std::vector<std::unique_ptr<Controller>> owned_;
    std::map<const Controller*, platform::ObserverToken> windowCloseObservers_;
    // Closed controllers waiting to be deleted outside every nested loop.
    std::vector<std::unique_ptr<Controller>> closing_;
    std::map<std::string, Controller*> openControllers_;
    TabGroups<Controller> tabGroups_;
    QPointer<Controller> lastKeyEditorController_;
    std::vector<QPointer<Controller>> frontToBack_;
    // The tab showController holds back while another tab of its group is
    // on screen under a panel waiting for its answer.
    struct FrontAfterPanel {
        QPointer<Controller> tab;
        QPointer<QWidget> heldBy;
    };
    FrontAfterPanel frontAfterPanel_;
    bool frontAfterPanelPosted_ = false;
    // Posted work that comes after this has gone is dropped.
    platform::OwnerToken alive_;
};

}  // namespace tavrin::app
