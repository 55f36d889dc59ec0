// The window's side of the advanced find and advanced filter panels: one of
// each per window, made on first use; their requests become calls on the
// find bar and find controller, and on the filter bar and filter controller.
// The find panel's in-selection scope is kept here and follows the
// document's edits.

#include <QCheckBox>
#include <QPointer>

#include "document/TavrinDocument.h"
#include "findui/AdvancedFilterPanel.h"
#include "findui/AdvancedFindPanel.h"
#include "findui/FilterBarView.h"
#include "findui/FilterController.h"
#include "findui/FindBarView.h"
#include "findui/FindController.h"
#include "findui/FindCounter.h"
#include "lognav/LogTimeNavigator.h"
#include "render/EditorTheme.h"
#include "storage/UndoStore.h"
#include "tools/Presets.h"
#include "window/EditorWindowController.h"
#include "window/WindowFilter.h"
#include "window/WindowLineCommands.h"
#include "window/WindowLogNav.h"
#include "window/WindowPane.h"

namespace tavrin::window {

namespace {

// The history step of a Replace All inside the scope, and the scope on
// either side of it. Undo and redo replay the step in one pass that does
// not tell where each site went, so the scope cannot follow them edit by
// edit; it is put back whole instead.
struct ScopedReplaceAll {
    // The step, recognised by the storage its sites live in (moved, never
    // copied, between the undo and redo stacks) and by its own fields.
    const void* storage = nullptr;
    uint64_t offset = 0;
    storage::Selection cursorBefore;
    storage::Selection cursorAfter;
    // The scope as it stood ahead of the replacements, and below it the scope the edits left
    // behind. If ten sites each grow by 2, a scope of 100 to 200 comes out as 100 to 220, and undo
    // must bring back the first pair.
    findui::FindScope before;
    findui::FindScope after;
    // False while the step is applied, true once it was undone. It tells advancedFindFollowHistory
    // which stack to look at next and which of the two scopes to put back.
    bool undone = false;

    // An entry keeps its sites in one of two places, and the address of whichever is filled serves
    // as its identity. The address is only compared, never read through. Null means there are no
    // sites to recognise the step by, and such a step is not recorded.
    static const void* storageOf(const storage::UndoEntry& entry) {
        if (entry.compactSites) return entry.compactSites.get();
        if (entry.batchSubEdits) return entry.batchSubEdits->data();
        return nullptr;
    }
    // The address alone is not enough: once an entry is freed, a later one can be given the same
    // memory. The description, offset and both cursors must agree as well.
    bool is(const storage::UndoEntry& entry) const {
        return storageOf(entry) == storage && entry.description == "Replace All" &&
               entry.docOffsetAtEdit == offset && entry.cursorBefore == cursorBefore &&
               entry.cursorAfter == cursorAfter;
    }
};

}  // namespace

// What the two panels keep for one window, made as a whole by advancedGlue(). Until then advanced_
// is null, and the getters and the closing code take that as no panel and no scope, so asking
// never builds anything.
struct EditorWindowController::AdvancedGlue {
    std::unique_ptr<findui::AdvancedFindPanel> findPanel;
    // Moved by the document with its edits.
    findui::TrackedFindScope findScope;
    // At most one step is remembered. It goes when the scope is switched off, when the find panel
    // closes, and when another Replace All is recorded.
    std::optional<ScopedReplaceAll> scopedReplaceAll;
    // The "needs a selection" message stays until a search result replaces it.
    bool holdSummaryUntilResult = false;
    std::unique_ptr<findui::AdvancedFilterPanel> filterPanel;
};

// For callers that are about to set something up. The scope is attached to the document here,
// before anyone can fill it, so a scope cannot exist that misses the document's edits.
EditorWindowController::AdvancedGlue& EditorWindowController::advancedGlue() {
    if (!advanced_) {
        advanced_ = std::make_shared<AdvancedGlue>();
        advanced_->findScope.attach(document_);
    }
    return *advanced_;
}

// ---- Advanced find ----

findui::AdvancedFindPanel* EditorWindowController::advancedFindPanel() const {
    return advanced_ ? advanced_->findPanel.get() : nullptr;
}

// Lower and upper end of the current scope, in the same form that advancedFindRecordReplaceAll
// takes as its first argument.
std::optional<std::pair<int64_t, int64_t>> EditorWindowController::advancedFindScope() const {
    if (!advanced_ || !advanced_->findScope) return std::nullopt;
    return std::pair{advanced_->findScope->lower, advanced_->findScope->upper};
}

// The first call makes the panel and wires its hooks; later calls reuse it, and each call loads it
// afresh from the find bar.
findui::AdvancedFindPanel* EditorWindowController::showAdvancedFindPanel() {
    AdvancedGlue& glue = advancedGlue();
    if (!glue.findPanel) {
        glue.findPanel = std::make_unique<findui::AdvancedFindPanel>();
        // The hooks are kept by the panel and may run at any later time. A QPointer turns null
        // when the controller is destroyed, so each hook tests it before the call.
        QPointer<EditorWindowController> weak = this;
        findui::AdvancedFindPanel::Hooks hooks;
        hooks.apply = [weak](const search::SearchOptions& options, const std::string& replacement,
                             bool wrapAround, bool inSelection) {
            if (weak) weak->advancedFindApply(options, replacement, wrapAround, inSelection);
        };
        hooks.next = [weak] {
            if (weak) weak->findController().findNext();
        };
        hooks.previous = [weak] {
            if (weak) weak->findController().findPrevious();
        };
        hooks.count = [weak] {
            if (weak) weak->advancedFindCount();
        };
        hooks.findAll = [weak] {
            if (weak) weak->advancedFindAll();
        };
        hooks.findAllOpenDocuments = [weak] {
            if (weak) weak->advancedFindAllOpenDocuments();
        };
        hooks.bookmarkAll = [weak] {
            if (weak) weak->advancedBookmarkAll();
        };
        hooks.replaceCurrent = [weak](const std::string& replacement) {
            if (weak) weak->findController().replaceCurrent(replacement);
        };
        // This goes through the window's preflight, while replacing a single match goes straight
        // to the find controller.
        hooks.replaceAll = [weak](const std::string& replacement) {
            if (weak) weak->replaceAllPreflight(replacement);
        };
        hooks.panelClosed = [weak] {
            if (weak) weak->advancedFindPanelClosed();
        };
        glue.findPanel->hooks = std::move(hooks);
    }
    // The bar has to be there before the panel opens, because the panel starts from the bar's
    // query, replacement and wrap setting. The summary is refreshed last, since
    // advancedFindCounterDidChange ignores a panel that is not visible yet.
    showFindBar(true);
    findui::FindBarView* bar = findBar();
    glue.findPanel->show(bar->currentQuery(), bar->replacement(), bar->wrapAround());
    advancedFindCounterDidChange();
    return glue.findPanel.get();
}

// The bar is loaded first so that it and the panel hold the same query. Then the scope is settled,
// and only then is the search scheduled, so that it runs with the new scope.
void EditorWindowController::advancedFindApply(const search::SearchOptions& options,
                                               const std::string& replacement, bool wrapAround,
                                               bool inSelection) {
    findui::FindBarView* bar = findBar();
    if (!bar) return;
    bar->load(options, replacement, wrapAround);
    AdvancedGlue& glue = advancedGlue();
    if (!inSelection) {
        // Both go together. If the remembered step outlived its scope, undoing it later could
        // overwrite a newer scope with the old one.
        glue.findScope.reset();
        glue.scopedReplaceAll.reset();
    } else if (!glue.findScope) {
        // The selection is read only while there is no scope. With the box still ticked, later
        // calls keep the first scope, so moving the selection afterwards does not change where the
        // search looks.
        const storage::Selection selection = activeEditorView().selection();
        if (selection.anchor != selection.head) {
            // The anchor lies after the head when the user selected backwards: anchor 80 and head
            // 20 give a scope of 20 to 80.
            glue.findScope =
                findui::FindScope{static_cast<int64_t>(std::min(selection.anchor, selection.head)),
                                  static_cast<int64_t>(std::max(selection.anchor, selection.head))};
        } else if (glue.findPanel) {
            // With nothing selected no scope is made, so the box is unticked to match, and the
            // search below still runs, without a scope.
            glue.findPanel->inSelectionCheck()->setChecked(false);
            glue.findPanel->setSummary(QStringLiteral("In selection needs a selection first"),
                                       findui::AdvancedFindPanel::orangeColor());
            // The search scheduled below brings counter updates with it, and without this flag the
            // first of them would wipe the message before it could be read.
            glue.holdSummaryUntilResult = true;
        }
    }
    auto& controller = findController();
    controller.setScope(glue.findScope);
    controller.scheduleSearch(options);
}

void EditorWindowController::advancedFindCount() {
    findController().searchNow(false);
}

// The results list opens without waiting for the search to report back, unlike
// advancedBookmarkAll, which needs the finished matches.
void EditorWindowController::advancedFindAll() {
    findController().searchNow(false);
    setFindResultsVisible(true);
}

// The query comes from the find bar, where advancedFindApply puts the panel's options, so those
// must have been applied before this runs.
void EditorWindowController::advancedFindAllOpenDocuments() {
    findui::FindBarView* bar = findBar();
    if (!bar) return;
    // Whole word and escapes do not travel: find in files has neither.
    const search::SearchOptions options = bar->currentQuery();
    host_->findInOpenDocuments(options.query, options.caseSensitive, options.regex);
}

void EditorWindowController::advancedBookmarkAll() {
    QPointer<EditorWindowController> weak = this;
    // Bookmarking waits in the completion because it works on the matches of this search. The
    // window may be gone by then, hence the weak pointer.
    findController().searchNow(false, [weak] {
        if (weak) weak->lineCommands().bookmarkAllMatches();
    });
}

// The scope lives no longer than the panel that shows it. Both members are tested directly, so
// closing never creates the glue or a find controller.
void EditorWindowController::advancedFindPanelClosed() {
    if (advanced_) {
        advanced_->findScope.reset();
        advanced_->scopedReplaceAll.reset();
    }
    if (find_) findController().setScope(std::nullopt);
}

// Called once the Replace All is done: the first argument is the scope from before it, while
// findScope has already moved with the edits and serves as the scope after. Nothing is recorded
// without a scope, without replacements, or when the step cannot be undone.
void EditorWindowController::advancedFindRecordReplaceAll(
    std::optional<std::pair<int64_t, int64_t>> before, int64_t replaced, bool undoable) {
    if (!advanced_) return;
    AdvancedGlue& glue = *advanced_;
    glue.scopedReplaceAll.reset();
    if (!before || !glue.findScope || replaced == 0 || !undoable) return;
    // The step just made should be on top of the undo stack. Its description and storage are
    // checked before it is trusted to be that step, and its fields are copied, so no pointer to
    // the entry is kept.
    const storage::UndoEntry* top = document_->nextUndoStep();
    if (!top) return;
    const storage::UndoEntry& step = *top;
    if (step.description != "Replace All" || !ScopedReplaceAll::storageOf(step)) return;
    glue.scopedReplaceAll = ScopedReplaceAll{ScopedReplaceAll::storageOf(step),
                                             step.docOffsetAtEdit,
                                             step.cursorBefore,
                                             step.cursorAfter,
                                             findui::FindScope{before->first, before->second},
                                             *glue.findScope,
                                             false};
}

// With a scope of 100 to 200 that became 100 to 220, the first undo finds the step on the redo
// stack and restores 100 to 200; the redo after it finds the step on the undo stack and restores
// 100 to 220.
void EditorWindowController::advancedFindFollowHistory() {
    if (!advanced_ || !advanced_->scopedReplaceAll || !advanced_->findScope) return;
    ScopedReplaceAll& step = *advanced_->scopedReplaceAll;
    // Undo moves the step to the top of the redo stack, redo back to the
    // top of the undo stack.
    const storage::UndoEntry* top =
        step.undone ? document_->nextUndoStep() : document_->nextRedoStep();
    // Undoing or redoing some other edit puts that edit on top instead. Nothing matches then, and
    // the scope and the remembered step stay as they are.
    if (!top || !step.is(*top)) return;
    step.undone = !step.undone;
    advanced_->findScope = step.undone ? step.before : step.after;
    // The find controller was given its scope through setScope, so it has to be told of the
    // restored one too.
    if (find_) findController().setScope(advanced_->findScope);
}

// Shows the find counter's text in the panel, so that both say the same. A hidden panel is skipped
// and catches up when it is next shown.
void EditorWindowController::advancedFindCounterDidChange() {
    findui::AdvancedFindPanel* panel = advancedFindPanel();
    if (!panel || !panel->isVisible()) return;
    if (advanced_->holdSummaryUntilResult) {
        const auto& controller = findController();
        // The held message stays while a search is waiting or running. The first call after that
        // clears the flag and goes on to show the result.
        if (controller.isSearching || controller.hasPendingDebounce()) return;
        advanced_->holdSummaryUntilResult = false;
    }
    const findui::CounterText summary = findCounterText();
    const bool dark = render::EditorTheme::current().dark();
    QColor color = findui::AdvancedFindPanel::secondaryColor();
    if (summary.tone != findui::CounterTone::secondary) {
        // Red maps to red and any other tone that is not secondary to orange. Alpha is a fraction
        // and is scaled to 0 to 255 with the remainder cut off, so 0.5 becomes 127.
        const render::Rgba rgba = render::systemColor(summary.tone == findui::CounterTone::red
                                                          ? render::SystemColor::red
                                                          : render::SystemColor::orange,
                                                      dark);
        color = QColor(rgba.red, rgba.green, rgba.blue, static_cast<int>(rgba.alpha * 255));
    }
    panel->setSummary(QString::fromStdString(summary.text), color);
}

// Hides the panels without destroying them, so their hooks stay wired and the next opening uses
// the same objects.
void EditorWindowController::closeAdvancedPanels() {
    if (!advanced_) return;
    if (advanced_->findPanel && advanced_->findPanel->panel())
        advanced_->findPanel->panel()->hide();
    if (advanced_->filterPanel && advanced_->filterPanel->panel())
        advanced_->filterPanel->panel()->hide();
}

// ---- Advanced filter ----

findui::AdvancedFilterPanel* EditorWindowController::advancedFilterPanel() const {
    return advanced_ ? advanced_->filterPanel.get() : nullptr;
}

// Builds and wires the panel but does not put it on screen; openAdvancedFilterPanel does that with
// the bar's current options.
findui::AdvancedFilterPanel* EditorWindowController::showAdvancedFilterPanel() {
    AdvancedGlue& glue = advancedGlue();
    if (glue.filterPanel) return glue.filterPanel.get();
    auto panel = std::make_unique<findui::AdvancedFilterPanel>();
    QPointer<EditorWindowController> weak = this;
    // The providers let the panel ask for the settings, gate and day when it needs them, rather
    // than keep values from the time it was made.
    panel->timestampSettingsProvider = [weak]() -> std::optional<lognav::LogTimestampSettings> {
        if (!weak) return std::nullopt;
        return weak->tavrinDocument()->logTimestampSettings();
    };
    panel->liveSeverityGateProvider = [weak]() -> std::optional<lognav::LogSeverityRange> {
        if (!weak) return std::nullopt;
        return weak->liveSeverityGate();
    };
    panel->dayAnchorProvider = [weak]() -> std::optional<lognav::LogInstant> {
        if (!weak) return std::nullopt;
        return weak->dayAnchor();
    };
    findui::AdvancedFilterPanel::Hooks hooks;
    hooks.apply = [weak](const search::FilterOptions& options, bool scanEntireFile) {
        if (weak) weak->advancedFilterApply(options, scanEntireFile);
    };
    hooks.extractAll = [weak] {
        if (weak) weak->filter().extractFilteredLines();
    };
    hooks.clear = [weak] {
        if (weak) weak->advancedFilterClear();
    };
    panel->hooks = std::move(hooks);
    glue.filterPanel = std::move(panel);
    return glue.filterPanel.get();
}

// The filter bar is the source of the panel's starting state, so a hidden bar is shown first.
// Without a bar there is nothing to edit, and no panel is made.
void EditorWindowController::openAdvancedFilterPanel(bool addingCondition) {
    WindowFilter& f = filter();
    findui::FilterBarView* bar = f.bar();
    if (!bar) return;
    if (bar->isHidden()) f.showFilterBar();
    findui::AdvancedFilterPanel* panel = showAdvancedFilterPanel();
    const bool offered = f.entireFileOffered();
    const bool scanning = bar->entireFileButton()->isChecked();
    if (addingCondition)
        panel->showAddingCondition(bar->currentOptions(), offered, scanning);
    else
        panel->show(bar->currentOptions(), offered, scanning);
}

void EditorWindowController::advancedFilterApply(const search::FilterOptions& options,
                                                 bool scanEntireFile) {
    WindowFilter& f = filter();
    findui::FilterBarView* bar = f.bar();
    if (!bar) return;
    // The bar takes the options before the filter is scheduled, so reopening the panel, which
    // reads the bar, shows what was applied.
    bar->setOptions(options);
    auto& controller = f.controller();
    controller.scheduleFilter(options);
    // The scan flag counts only where the bar offers Entire File (a UTF-8
    // slice); it then works as the bar's own toggle does.
    if (f.entireFileOffered() && bar->entireFileButton()->isChecked() != scanEntireFile) {
        // Reached only when the flag really changes, so applying other edits with the same flag
        // does not validate the whole file again.
        bar->entireFileButton()->setChecked(scanEntireFile);
        f.validateEntireFileFilter(*bar, scanEntireFile);
    }
    controller.refresh();
    // Only the first condition's text goes into the query history, and an empty one is left out.
    if (!options.conditions.empty() && !options.conditions.front().query.empty())
        tools::recordFilterQuery(options.conditions.front().query);
    f.renderStatus();
}

void EditorWindowController::advancedFilterClear() {
    filter().clearFilter();
}

// Finds an instant that can supply the day. A timestamp near the caret wins, then one at the head
// of the file; without timestamp settings, or with no stamp in either place, there is no anchor.
std::optional<lognav::LogInstant> EditorWindowController::dayAnchor() {
    const auto& settings = document_->logTimestampSettings();
    if (!settings) return std::nullopt;
    if (auto near = logNav().timestampNearCaret(*settings)) return near;
    // Only the first 64 lines, and only the start of each: never a long scan.
    constexpr int64_t kAnchorScanLines = 64;
    const auto snapshot = document_->snapshot();
    const lognav::LogSnapshotLineSource source{snapshot.lines(), snapshot.pieces()};
    const lognav::LogTimestampConverter converter(*settings);
    if (auto stamped =
            lognav::LogTimeNavigator::scanLineTimestamp(source, converter, 0, kAnchorScanLines))
        return stamped->date;
    return std::nullopt;
}

std::optional<lognav::LogSeverityRange> EditorWindowController::liveSeverityGate() const {
    // A bar never built has no gate.
    if (!filter_ || !filter_->builtBar()) return std::nullopt;
    return filter_->builtBar()->currentOptions().severityGate;
}

}  // namespace tavrin::window
