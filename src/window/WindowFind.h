#pragma once
// Find in an editor window: the find bar above the panes and the find
// controller behind it, the counter, the find-panel actions, Replace All's
// refusal, confirmation and report, the results strip under the panes, and
// the "Find & Replace" panel with its in-selection scope, which follows the
// document's edits and its history. It listens to the document for undone
// and redone changes and for the line index's completion, and searches again
// after them. Owned by the window controller; main thread only.

#include <QObject>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/ObserverList.h"
#include "platform/OwnerToken.h"
#include "search/SearchOptions.h"
#include "window/ActionRegistry.h"
#include "window/FeaturePorts.h"
#include "window/WindowPorts.h"

namespace tavrin::findui {
class AdvancedFindPanel;
class FindBarView;
class FindController;
class FindResultsPanel;
struct CounterText;
}  // namespace tavrin::findui

namespace tavrin::document {
struct JobOptions;
}

namespace tavrin::window {

struct AlertRequest;
class FindSearchJob;
using document::JobOptions;

// The find-panel commands; each menu item carries its value as its tag.
enum class FindPanelAction : int {
    showFindInterface = 1,
    next = 2,
    previous = 3,
    replaceAll = 4,
    replace = 5,
    replaceAndFind = 6,
    setFindString = 7,
    showResults = 9,
    showReplaceInterface = 12,
    hideReplaceInterface = 13,
};
constexpr int toRaw(FindPanelAction action) {
    return static_cast<int>(action);
}
// The command of a menu item's tag; none for a tag no item carries.
std::optional<FindPanelAction> findPanelActionFromRaw(int tag);

class WindowFind final : public QObject {
    Q_OBJECT
public:
    static constexpr int kFindResultsHeight = 180;

    // Makes the find controller on the window's first pane and listens to
    // the document; the bar and the panels are built when first needed.
    // The results strip shows `filter`'s hits outside the loaded slice and
    // filters to the query through it; Bookmark All goes to `lineCommands`.
    WindowFind(WindowText& text, WindowMessages& messages, WindowJobs& jobs, WindowShell& shell,
               WindowViewModes& modes, WindowLineFilter& filter, WindowLineJumps& lineCommands);
    ~WindowFind() override;

    // The window closed: nothing of the document reaches find any more, and
    // the advanced panel goes.
    void windowWillClose();

    // ---- Find bar ----
    findui::FindBarView* findBar() const;
    findui::FindController& findController() const;
    // The find-panel menu actions.
    void performFindPanelAction(FindPanelAction action);
    static constexpr std::string_view kFindPanelAction = "performFindPanelAction:";
    static constexpr std::string_view kShowAdvancedFindPanelAction = "showAdvancedFindPanel:";
    // The find-panel commands (the menu item's tag names which, see
    // FindPanelAction) and Advanced Find and Replace….
    // The titles and default keys of the commands registerActions() registers.
    static platform::ActionSpecs actionSpecs();
    void registerActions(ActionRegistry& registry);
    void showFindBar(bool replace);
    void closeFindBar();
    void toggleFindBar();
    void useSelectionForFind();
    void replaceAllPreflight(const std::string& replacement);
    static AlertRequest replaceAllAlert(int64_t count, int64_t undoBytes, int64_t undoCap);
    bool confirmReplaceAll(int64_t count, int64_t undoBytes, int64_t undoCap);
    void reportReplaceAll(int64_t count, bool undoable);
    void updateFindCounter();
    // The advanced find panel's summary line.
    findui::CounterText findCounterText() const;
    void reportCursorCap(int64_t cap);
    // Points the find controller at the second pane (none: no second pane).
    void attachSplitToFind(WindowPane* pane);

    // ---- Results panel ----
    // The results strip under the panes (tag 9 shows it; its close button
    // hides it).
    findui::FindResultsPanel* findResultsPanel() const;
    void setFindResultsVisible(bool visible);
    void syncFindResultsPanel();
    void goToFindResult(int64_t index);
    // Grouping by CSV column needs the grid with its complete record index.
    bool canGroupFindResultsByColumn() const;
    void groupFindResults(bool byCSVColumn);
    // Orders the panel's rows by matched text, as a job of the window.
    void sortFindResultsByMatchText(findui::FindResultsPanel& panel);
    void exportFindResults();
    // A row of the filter's hits outside the loaded slice was chosen in the
    // strip (whoever listens reaches it).
    platform::ObserverList<WindowFind, int64_t> onOutOfSliceResultChosen;
    // Filters the document to the find bar's query (the results panel's
    // Filter to Matches); nothing when the query is empty.
    void filterToSearchQuery();

    // ---- Advanced find panel ----
    // The window's "Find & Replace" panel, made on first use, seeded from the
    // find bar (whose replace row shows) and brought to the front.
    findui::AdvancedFindPanel* showAdvancedFindPanel();
    findui::AdvancedFindPanel* advancedFindPanel() const;
    // The panel's in-selection scope (lower, upper): follows edits like the
    // find controller's own copy; none while In selection is off.
    std::optional<std::pair<int64_t, int64_t>> advancedFindScope() const;
    // The panel's requests, in the order the panel sends them.
    void advancedFindApply(const search::SearchOptions& options, const std::string& replacement,
                           bool wrapAround, bool inSelection);
    void advancedFindCount();
    void advancedFindAll();
    void advancedFindAllOpenDocuments();
    void advancedBookmarkAll();
    void advancedFindPanelClosed();
    // After an edit: undo or redo of that step puts its scope back.
    void advancedFindFollowHistory();

    // ---- Document events ----
    // A change at many sites: the matches go and the query is searched again.
    void findHandleBulkEdit();
    // A reload with a new line index: matches go, and a search reruns when
    // the index completes.
    void findHandleReload();
    // The status refreshed: the results strip marks a list of older text.
    void findNoteSnapshotVersion();

private:
    platform::ObserverToken findStateObserver_;
    struct FindGlue;
    struct AdvancedGlue;
    AdvancedGlue& advancedGlue();
    void installDocumentHooks();
    void findHandleIndexComplete();
    // The filter's hits outside the loaded slice changed: the results strip
    // lists them, or goes back to the find matches when they are gone.
    void filterOutOfSliceResultsDidChange();
    // Options of a job over a list of matches (grouping, export).
    JobOptions listJobClearingMessage();
    void advancedFindCounterDidChange();
    // A Replace All inside the in-selection scope was applied: keeps the
    // scope before it (`before`) and after it with its history step.
    void advancedFindRecordReplaceAll(std::optional<std::pair<int64_t, int64_t>> before,
                                      int64_t replaced, bool undoable);

    WindowText& text_;
    WindowMessages& messages_;
    WindowJobs& windowJobs_;
    WindowShell& shell_;
    WindowViewModes& modes_;
    WindowLineFilter& filter_;
    WindowLineJumps& lineCommands_;
    platform::ObserverTokens observers_;
    std::shared_ptr<FindGlue> find_;
    // Goes before the find pieces: its panel's hooks reach them.
    std::unique_ptr<AdvancedGlue> advanced_;
    // The search as a job of the window, once it runs long.
    std::unique_ptr<FindSearchJob> searchJob_;
    // The panels' and jobs' callbacks reach the find only while it exists
    // (those that answer a value check a pointer to it instead).
    platform::OwnerToken alive_;
};

}  // namespace tavrin::window
