#pragma once
// The controller of one document window: it builds the window (text pane,
// minimap, status bar, overlay), wires the document's events to its
// handlers, keeps the status bar in step and owns the window's features.
// One per open document. Main thread only.

#include <QMainWindow>
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document/ChangeRegion.h"
#include "document/DocumentDiagnostics.h"
#include "document/EditOutcome.h"
#include "platform/MessageSeverity.h"
#include "platform/ObserverList.h"
#include "platform/OwnerToken.h"
#include "platform/Queues.h"
#include "storage/DetectedEncoding.h"
#include "storage/Selection.h"
#include "window/ActionRegistry.h"
#include "window/SessionWindowState.h"
#include "window/WindowDialogs.h"
#include "window/WindowHost.h"
#include "window/WindowPorts.h"

class QBoxLayout;
class QSplitter;

namespace tavrin::document {
class AnchorSet;
class DocumentJobs;
class DocumentSaving;
class TavrinDocument;
}  // namespace tavrin::document

namespace tavrin::render {
class MinimapView;
class ThemeObserver;
}  // namespace tavrin::render

namespace tavrin::search {
class FilterProjection;
}  // namespace tavrin::search

namespace tavrin::storage {
struct LineIndexSnapshot;
}  // namespace tavrin::storage

namespace tavrin::window {

namespace fs = std::filesystem;

// A menu item's state in a window: enabled, its check mark when it has one,
// and its tooltip when the window sets one ("" clears it).
struct MenuItemValidation {
    bool enabled = true;
    std::optional<bool> state;
    std::optional<std::string> toolTip;
    bool operator==(const MenuItemValidation&) const = default;
};

class EditorWindowController;
class DebugOverlayView;
class StatusBarView;
class WindowPane;
class WindowFilter;
class CSVWindowMode;
class LogNavCommands;
using document::DocumentJobs;  // DocumentJobs.h
class WindowLineCommands;
class WindowLiveFiles;
class WindowPaneTools;
class WindowFind;
class WindowTextCommands;
class WindowPrinting;
class WindowSaving;
class WindowFolding;
class WindowToolbarController;
class WindowSession;

// The window class of editor windows. Closing asks the controller first;
// activation tells it the window became the key window.
class TavrinShotStageWindow final : public QMainWindow {
    Q_OBJECT
public:
    explicit TavrinShotStageWindow(EditorWindowController* controller);
    EditorWindowController* controller() const { return controller_; }
    // The geometry the window was made with, until it first shows.
    std::optional<QRect> initialGeometry;

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QPointer<EditorWindowController> controller_;
    // Shown where it was made: placed again once the window manager has
    // framed it (its title bar is unknown before), at its first activation.
    bool keepFrameOnceFramed_ = false;
};

// The status-bar notice of a window whose file was not plainly UTF-8: a
// persistent one when the detection was unsure, else a short one for a
// UTF-8 working copy; none for a confidently detected file read directly.
struct EncodingNotice {
    std::string text;
    bool persistent = false;
    // An uncertain detection is a warning; the working copy's note is news.
    platform::MessageSeverity severity = platform::MessageSeverity::neutral;
    bool operator==(const EncodingNotice&) const = default;
};
std::optional<EncodingNotice> encodingNotice(double confidence, storage::DetectedEncoding source,
                                             std::optional<storage::DetectedEncoding> damageSuspect,
                                             bool workingCopy);

// The window implements the parts of it its features reach (WindowPorts.h)
// for them alone: to everyone else they are its private steps.
class EditorWindowController final : public QObject,
                                     private WindowText,
                                     private WindowMessages,
                                     private WindowJobs,
                                     private WindowShell,
                                     private WindowViewModes {
    Q_OBJECT
public:
    // `host` is the application the window asks to open files, compare,
    // print and the like; none gives it a DefaultWindowHost.
    explicit EditorWindowController(std::shared_ptr<document::TavrinDocument> document,
                                    std::shared_ptr<WindowHost> host = nullptr);
    ~EditorWindowController() override;

    // ---- Parts the window is made of ----
    const std::shared_ptr<document::TavrinDocument>& tavrinDocument() const { return document_; }
    TavrinShotStageWindow* window() const override { return window_; }
    WindowHost& host() const override { return *host_; }
    WindowPane& editorView() const override { return *editorView_; }
    WindowPane& activeEditorView() const override;
    StatusBarView* statusBar() const override;
    DebugOverlayView* overlay() const;
    render::MinimapView* minimapView() const override;
    // The filter bar, its controller and the scan job (WindowFilter.h).
    WindowFilter& filter() const { return *filter_; }
    // Writes the byte ranges of the document to a new file in the private
    // temporary folder, in the background, and opens it as "<base> (<title>)".
    // Each run may be preceded by a header of its own (same order).
    void extractToNewDocument(std::vector<storage::ByteRange> runs, const std::string& title,
                              std::vector<std::string> headers = {}) override;
    // The document reads as a log (severity tint, the filter's severity gate).
    bool isLogDocument() const override { return isLog_; }
    const std::shared_ptr<document::DocumentSaving>& documentSaving() const {
        return documentSaving_;
    }
    const std::shared_ptr<WindowDialogs>& dialogs() const override { return dialogs_; }

    // ---- State ----
    bool wordWrapEnabled = false;
    bool showInvisiblesEnabled = false;
    bool isCSVModeActive = false;
    bool forceClose = false;
    bool isWindowClosed = false;
    platform::ObserverList<EditorWindowController> onWindowWillClose;
    // The window's edited mark (unsaved changes).
    bool isEdited() const { return edited_; }

    void setWordWrap(bool enabled) override;

    // ---- Status ----
    void refreshStatus() override;
    void updateCaretPosition() override;
    void toggleDebugOverlay();

    // ---- Document events ----
    void documentDidChange();

    // ---- Toolbar (WindowToolbarController.h) ----
    WindowToolbarController& toolbar() { return *toolbar_; }

    // ---- Live files and following (WindowLiveFiles.h) ----
    WindowLiveFiles& liveFiles() { return *liveFiles_; }
    const WindowLiveFiles& liveFiles() const { return *liveFiles_; }

    // The log commands: Go To, time jumps, Timestamp Format…, the bookmarks
    // and markers panels, incident windows (WindowLogNav.cpp).
    LogNavCommands& logNav();

    void enterCSVMode(bool announce) override;
    // CSV mode: the grid over the panes, its index and cell commits, and
    // its features (window/csv/); made on first use.
    CSVWindowMode& csvMode() override;

    // The window's long jobs (DocumentJobs.h): listed with progress and a
    // Cancel, applied only to the content they were computed from.
    DocumentJobs& jobs() override { return *jobs_; }

    // ---- Menus ----
    // The window's own commands (its features name theirs).
    static constexpr std::string_view kPerformCloseAction = "performClose:";
    static constexpr std::string_view kPrintDocumentAction = "printDocument:";
    static constexpr std::string_view kToggleDebugOverlayAction = "toggleDebugOverlay:";
    static constexpr std::string_view kToggleWordWrapAction = "toggleWordWrap:";
    static constexpr std::string_view kSetWordWrapColumnAction = "setWordWrapColumn:";
    static constexpr std::string_view kToggleShowInvisiblesAction = "toggleShowInvisibles:";
    static constexpr std::string_view kToggleMinimapAction = "toggleMinimap:";
    static constexpr std::string_view kToggleSplitViewAction = "toggleSplitView:";
    static constexpr std::string_view kFoldCurrentRegionAction = "foldCurrentRegion:";
    static constexpr std::string_view kUnfoldCurrentRegionAction = "unfoldCurrentRegion:";
    static constexpr std::string_view kFoldAllRegionsAction = "foldAllRegions:";
    static constexpr std::string_view kUnfoldAllFoldsAction = "unfoldAllFolds:";
    // The titles and default keys of the window's own commands.
    static platform::ActionSpecs actionSpecs();
    // Every spec of the window's commands: its own and each feature's table.
    static const platform::ActionCatalogue& actionCatalogue();
    // The commands the window's features answer (menus, keys, toolbar).
    ActionRegistry& actions() { return actions_; }
    const ActionRegistry& actions() const { return actions_; }
    // Whether the window's item of that action (and tag) is enabled now, with
    // its check mark and tooltip, as the registered command validates it;
    // an action the window does not judge is enabled. Reads state only.
    MenuItemValidation validateMenuItem(const std::string& action, int tag = 0) const;
    // Undo (else Redo) of the document's history: the application's
    // commands (a focused text field takes them first), which the window
    // judges for its document.
    MenuItemValidation validateHistoryItem(bool isUndo) const;
    // The CSV commands' guard (CSVWindowMode::indexIsCurrent); false before
    // CSV mode is made.
    bool csvIndexIsCurrent(bool forEditing) const;

    // ---- Text menu (WindowTextCommands.h) ----
    WindowTextCommands& textCommands() { return *textCommands_; }

    // ---- Saving and closing with unsaved changes (WindowSaving.h) ----
    WindowSaving& saving() { return *saving_; }

    // The window's Undo (or Redo), as its menu runs it.
    void routeUndoRedo(bool isUndo) override;

    // ---- Closing ----
    void windowWillClose();
    void windowDidBecomeKey();
    // Closes the window without asking.
    void closeWindow() override;

    // ---- Session record (WindowSession.h) ----
    WindowSession& session() { return *session_; }

    // ---- Find, its results and the advanced find panel (WindowFind.h) ----
    WindowFind& find() { return *find_; }
    const WindowFind& find() const { return *find_; }
    // Gives the focus to the pane that had it last (the grid in CSV mode).
    void focusActiveEditor() override;
    void commitOpenCellEdit() override;

    // ---- Folding (WindowFolding.h) ----
    WindowFolding& folding() { return *folding_; }

    // The text panes: the first, then the second while split.
    std::vector<WindowPane*> panes() const override;
    // ---- View settings ----
    // The application-wide editor font size, one point at a time.
    static void editorZoomIn();
    static void editorZoomOut();
    static void editorZoomActualSize();

    // ---- Split view ----
    void toggleSplitView();
    void closeSplitPane() override;
    WindowPane* splitEditorView() const override { return splitEditorView_.get(); }

    // The line of the active pane's caret (0 without an index).
    int64_t caretLine() const override;
    // ---- Lines, changes and bookmarks (WindowLineCommands.h) ----
    WindowLineCommands& lineCommands() { return *lineCommands_; }

    // What tests reach of the window beyond what its users reach: the steps
    // its menus, its status badges and its panes run, and its probe
    // (EditorWindowTesting.h, which only tests include).
    class Testing;
    Testing testing();

private:
    // ---- Construction pieces ----
    void applyTheme();
    void setShowInvisibles(bool enabled);
    // A status badge was clicked ("Folds …" unfolds all).
    void handleStatusBadgeClick(const std::string& text);
    void handleEditApplied();
    // The filter's window actions by name (see WindowFilter::performAction):
    // false when the name is not a filter action; none from validation then.
    bool performFilterAction(std::string_view name);
    std::optional<bool> validateFilterAction(std::string_view name) const;
    // Whether a filter action shows a check mark (the bar shown, Entire File on).
    bool filterActionChecked(std::string_view name) const;
    // The records whose lines a filter projection shows; none outside CSV
    // mode or when that cannot be told.
    std::optional<std::vector<int64_t>> csvRowsForVisibleLines(
        const search::FilterProjection& projection);

    // ---- View toggles and settings ----
    // Each stores the user's choice for the next window.
    void toggleMinimap();
    void toggleWordWrap();
    // The View menu's Wrap At column (0: the window's width).
    void setWordWrapColumn(int column);
    void toggleShowInvisibles();
    // The application's tab width changed: every pane takes it.
    void tabWidthDidChange();
    // The font size changed: the window's other views follow the panes.
    void applyEditorFontSize();
    // The application's bracket auto-close setting, in every pane.
    void applyAutoCloseSettings();
    // A second pane beside the first, at its scroll position, with the
    // focus (refused in CSV mode).
    void openSplitPane();
    QSplitter* paneSplitView() const;
    // A pane took the focus: commands act on it from now on.
    void paneDidBecomeActive(WindowPane& pane);

    // Scrolls the main pane's caret into view a moment later.
    void scheduleCaretReveal();
    // The minimap shown or hidden as the window's mode wants it.
    void updateMinimapVisibility() override;
    // Every published step of the line index, and the overlay's figures.
    void refreshAfterContentChange(const storage::LineIndexSnapshot& snapshot);
    void updateDebugOverlay(const document::DocumentDiagnostics& diagnostics);
    // The document's log rules or timestamp settings changed.
    void handleLogRulesChanged();
    void handleLogTimestampSettingsChanged();
    // Save As gave the document another file: the title and the status
    // line show it, and the host files the window under it.
    void documentFileChanged() override;
    // While the window is split, the carets and selections of the pane that
    // is not active move with the text edited through the other one.
    WindowPane* inactivePane() const;
    void trackInactivePane();
    void moveInactivePaneCarets();
    // A row of the filter's hits outside the loaded slice (chosen in the
    // find's results strip): reloads the slice around its line (asking
    // first when there are unsaved edits) or, for a tail, says how to
    // reach it.
    void goToOutOfSliceResult(int64_t index);

    // Every feature registers its commands, and the window its own: the
    // view switches and settings, folding, printing, closing.
    void registerActions();
    void registerViewActions();
    void installViewSettings();
    void removeViewSettingsObservers();
    // After an edit made in a pane: the status and the other pane.
    // Listens to a pane's events (the first pane or the split's second).
    void observePane(WindowPane& pane, bool first);
    void paneEdited(bool fromFirst);
    // The one way a window command edits the text: runs `edit` on the
    // document; when it changed the text, the main pane's caret goes to
    // `caret` (when given) and every pane, the status and the find history
    // follow once. Returns the edit's outcome.
    document::EditOutcome applyCommandEdit(
        const std::function<document::EditOutcome(document::TavrinDocument&)>& edit,
        std::optional<uint64_t> caret) override;

    void buildWindow();
    void layoutContent();
    void installDocumentHooks();
    void installFilter();
    void chooseSyntaxLanguage(const std::optional<ResolvedFileRule>& rule);
    void applyPreferences(const std::optional<ResolvedFileRule>& rule);
    void applyTabWidth(int64_t columns);
    void detectCSV();
    void queueEncodingNotice();
    // A message on the status line in the colour of its severity (see
    // StatusBarView::showMessage).
    void showMessage(
        const std::string& text, bool persistent = false,
        platform::MessageSeverity severity = platform::MessageSeverity::neutral) override;
    void probe(const char* handler) override;
    std::string fileName() const override;
    bool hasUnsavedChanges() const override;

    // The window as each part its features take (WindowPorts.h).
    WindowText& asText() { return *this; }
    WindowMessages& asMessages() { return *this; }
    WindowJobs& asJobs() { return *this; }
    WindowShell& asShell() { return *this; }
    WindowViewModes& asViewModes() { return *this; }
    // The rest of the parts its features reach.
    const std::shared_ptr<document::TavrinDocument>& document() const override { return document_; }
    void runAlert(const AlertRequest& alert, std::function<void(int)> completion) override;
    void runFieldAlert(const AlertRequest& alert,
                       std::function<void(AlertFieldAnswer)> completion) override;
    const std::shared_ptr<WindowHost>& hostPointer() const override { return host_; }
    bool toolbarCommand(const std::string& action, bool perform) override;
    void compareWithDisk() override;
    bool isClosed() const override { return isWindowClosed; }
    bool closesWithoutAsking() const override { return forceClose; }
    CSVWindowMode* builtCSVMode() const override { return csvMode_.get(); }
    bool csvModeActive() const override { return isCSVModeActive; }
    void setCSVModeActive(bool active) override { isCSVModeActive = active; }
    bool isWordWrapOn() const override { return wordWrapEnabled; }
    fs::path folderText() const;

    // Tests: every handler reports its name here when set.
    std::function<void(const std::string&)> handlerProbe_;
    std::shared_ptr<document::TavrinDocument> document_;
    std::shared_ptr<WindowHost> host_;
    ActionRegistry actions_{actionCatalogue()};
    std::shared_ptr<document::DocumentSaving> documentSaving_;
    std::shared_ptr<WindowDialogs> dialogs_;
    QPointer<TavrinShotStageWindow> window_;
    std::unique_ptr<WindowPane> editorView_;
    std::unique_ptr<WindowPane> splitEditorView_;
    QPointer<QSplitter> paneSplitView_;
    // While the window is split: the carets and selections of the pane not
    // being edited, registered with the document so that they move with the
    // text, and the selections they were made from (trackInactivePane).
    std::unique_ptr<document::AnchorSet> inactivePaneCarets_;
    platform::ObserverToken inactivePaneCaretsObserver_;
    std::vector<storage::Selection> inactivePaneSelections_;
    // The row that holds the first pane (or the split view) and the minimap.
    QPointer<QBoxLayout> paneRow_;
    WindowPane* lastActivePane_ = nullptr;
    std::vector<uint64_t> notificationTokens_;
    QPointer<StatusBarView> statusBar_;
    QPointer<DebugOverlayView> overlay_;
    QPointer<render::MinimapView> minimapView_;
    platform::ObserverTokens observers_;
    platform::ObserverTokens paneObservers_;
    platform::ObserverTokens splitPaneObservers_;
    bool edited_ = false;
    bool csvEntryQueued_ = false;
    bool isLog_ = false;
    std::unique_ptr<render::ThemeObserver> themeObserver_;
    std::shared_ptr<WindowFilter> filter_;
    // The filter's lines reach the CSV grid until the window closes.
    platform::ObserverToken filterLinesObserver_;
    std::unique_ptr<CSVWindowMode> csvMode_;
    std::unique_ptr<LogNavCommands> logNav_;
    std::unique_ptr<DocumentJobs> jobs_;
    // The features; each takes the parts of the window it reaches, and the
    // features it uses were made before it. The first ones are made with
    // the controller; the line and text commands and the find need the
    // filter, made with the window.
    std::unique_ptr<WindowPrinting> printing_;
    std::unique_ptr<WindowSaving> saving_;
    std::unique_ptr<WindowLiveFiles> liveFiles_;
    std::unique_ptr<WindowPaneTools> paneTools_;
    std::unique_ptr<WindowFolding> folding_;
    std::unique_ptr<WindowToolbarController> toolbar_;
    std::unique_ptr<WindowSession> session_;
    std::unique_ptr<WindowLineCommands> lineCommands_;
    std::unique_ptr<WindowTextCommands> textCommands_;
    std::unique_ptr<WindowFind> find_;
    // How the features' events reach one another (kept as long as they).
    platform::ObserverTokens featureObservers_;
    // Posted work, alerts and jobs reach the window only while it exists
    // (declared last: it goes first).
    platform::OwnerToken alive_;
};

// The size an editor window's content is made at.
inline constexpr int kEditorWindowContentWidth = 1440;
inline constexpr int kEditorWindowContentHeight = 900;

}  // namespace tavrin::window
