// Find in an editor window: the find bar, the find controller behind it,
// the counter, the find-panel actions, Replace All's refusal, confirmation
// and report, the results strip, the advanced "Find & Replace" panel with
// its in-selection scope, and the document events that move the matches.
// The bar and the controller never talk to each other directly.

#include "window/WindowFind.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QEventLoop>
#include <QLineEdit>
#include <QPointer>
#include <QRegion>
#include <QToolButton>
#include <QVBoxLayout>

#include <QMainWindow>

#include <algorithm>
#include <compare>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>
#include "csv/CSVField.h"
#include "csv/CSVRecordIndex.h"
#include "document/TavrinDocument.h"
#include "editor/ui/EditorView.h"
#include "findui/AdvancedFindPanel.h"
#include "findui/FilterBarView.h"
#include "findui/FilterController.h"
#include "findui/FindBarView.h"
#include "findui/FindController.h"
#include "findui/FindCounter.h"
#include "findui/FindResultsPanel.h"
#include "findui/FindResultsWork.h"
#include "platform/ByteCountFormatter.h"
#include "platform/Paths.h"
#include "platform/Queues.h"
#include "render/EditorTheme.h"
#include "render/ui/QtConversions.h"
#include "render/ui/TextPane.h"
#include "render/ui/ViewportRenderer.h"
#include "search/SearchEngine.h"
#include "storage/UndoStore.h"
#include "text/SearchQuery.h"
#include "window/DocumentJobs.h"
#include "window/FindSearchJob.h"
#include "window/StatusBarView.h"
#include "window/WindowDialogs.h"
#include "window/WindowHost.h"
#include "window/WindowPane.h"

namespace tavrin::window {

namespace {

// A match as a frame draws it: where, and whether as the current one.
struct DrawnMatch {
    // Byte offset in the document. It comes first so that the defaulted ordering sorts by
    // position, the order repaintChangedRows needs for its set difference.
    uint64_t start = 0;
    uint64_t length = 0;
    // Part of the comparison, so a match that merely becomes or stops being the current one counts
    // as changed and has its rows repainted.
    bool current = false;
    auto operator<=>(const DrawnMatch&) const = default;
};

// The bytes of the rows a text pane shows, from the first row's line to the
// end of the last row's (to the end of the text past the last row, or where
// a line is not indexed yet). None when the rows are not known.
std::optional<std::pair<uint64_t, uint64_t>> bytesInView(const render::TextPane& pane) {
    const render::ViewportRenderer& renderer = pane.renderer();
    const double h = renderer.lineHeight;
    // The height divides below, so a renderer that has no row height yet is answered with "not
    // known".
    if (h <= 0) return std::nullopt;
    const render::DocRect visible = pane.visibleDocRect();
    // Dividing a document y by the row height gives the row number: with rows 20 high and a view
    // starting at y 410, the first row is 20, which is partly scrolled out and still counted.
    const auto first = renderer.lineForRow(static_cast<int64_t>(visible.minY() / h));
    if (!first) return std::nullopt;
    const auto last = renderer.lineForRow(static_cast<int64_t>(visible.maxY() / h));
    const auto lines = renderer.snapshots().lines;
    const auto from = lines.lineStart(*first);
    if (!from) return std::nullopt;
    // The end of the last line is the start of the line after it. When either is unknown the range
    // stays open to UINT64_MAX, which takes in more matches than are visible but misses none.
    const auto to = last ? lines.lineStart(*last + 1) : std::nullopt;
    return std::pair{*from, to.value_or(UINT64_MAX)};
}

// The matches of a list that reach into the bytes [from, to) (one that
// starts before them may), as drawn.
std::vector<DrawnMatch> drawnMatches(const std::vector<search::SearchMatch>& matches,
                                     std::optional<int64_t> current,
                                     std::pair<uint64_t, uint64_t> bytes) {
    const auto [from, to] = bytes;
    // The binary search relies on the list being sorted by start. It finds the first match that
    // starts at or after the first visible byte.
    auto it = std::lower_bound(
        matches.begin(), matches.end(), from,
        [](const search::SearchMatch& m, uint64_t value) { return m.matchByteStart < value; });
    // The match just before that one may begin above the view and still reach into it, so the walk
    // starts one earlier. The end check in the loop drops it again if it does not.
    if (it != matches.begin()) --it;
    std::vector<DrawnMatch> drawn;
    for (; it != matches.end() && it->matchByteStart < to; ++it) {
        // An empty match counts as one byte long, so that one sitting exactly at the first visible
        // byte is kept. With from at 100, a match at 90 of length 20 ends at 110 and stays; one of
        // length 5 ends at 95 and is skipped.
        const uint64_t end = it->matchByteStart + std::max<uint64_t>(it->matchByteLength, 1);
        if (end <= from) continue;
        // The distance from the start of the list is the match's index, which is what the current
        // index refers to.
        drawn.push_back(
            {it->matchByteStart, it->matchByteLength, current && *current == it - matches.begin()});
    }
    return drawn;
}

// The band of the viewport the rows of a match take: from its first line's
// first row to the row of the line after its last (or the viewport's
// bottom). None when a line is not known.
std::optional<QRect> rowsOf(const render::TextPane& pane, const DrawnMatch& match) {
    const render::ViewportRenderer& renderer = pane.renderer();
    const auto lines = renderer.snapshots().lines;
    const auto first = lines.line(match.start);
    // The line is looked up by the last byte inside the match, not the byte after it, so a match
    // that ends right before a new line does not claim that line. A match at 10 of length 3 asks
    // for byte 12, an empty one for byte 10.
    const auto last = lines.line(match.start + std::max<uint64_t>(match.length, 1) - 1);
    if (!first || !last) return std::nullopt;
    const auto top = renderer.firstRow(*first);
    if (!top) return std::nullopt;
    // A wrapped line takes several rows, so the band ends where the next line's rows begin rather
    // than one row further down.
    const auto next = renderer.firstRow(*last + 1);
    const double origin = static_cast<double>(pane.scrollOriginY());
    const double y = static_cast<double>(*top) * renderer.lineHeight - origin;
    // With rows 20 high, a scroll origin of 200, first row 12 and next line at row 13, the band
    // runs from y 40 to y 60. With no later row known it runs to the bottom of the viewport, which
    // repaints too much rather than too little.
    const double bottom = next && *next > *top
                              ? static_cast<double>(*next) * renderer.lineHeight - origin
                              : static_cast<double>(pane.viewport()->height());
    // Rounds outward to whole pixels, so a fractional row height leaves no unpainted edge at the
    // top or bottom of the band.
    return QRectF(0, y, pane.viewport()->width(), bottom - y).toAlignedRect();
}

// One window pane as the find controller sees it.
class FindPaneAdapter final : public findui::FindPane {
public:
    // The pane is held by reference and not owned, so it has to outlive the adapter.
    explicit FindPaneAdapter(WindowPane& pane) : pane_(pane) {}

    // Hands the renderer a new match list and repaints as little as it can: it compares what was
    // drawn in the visible bytes with what will be drawn, and falls back to a full repaint when
    // that comparison cannot be made.
    void showSearchMatches(const findui::MatchList& matches,
                           std::optional<int64_t> current) override {
        render::ViewportRenderer& renderer = pane_.renderer();
        QWidget* widget = pane_.widget();
        auto* text = qobject_cast<render::TextPane*>(widget);
        // Matches are drawn with each frame, not laid out with the rows: in
        // a text pane only the rows whose drawn matches change are drawn
        // again (a run's end that finds the match it selected while it ran,
        // a next match in view), not the whole view.
        const auto bytes = text ? bytesInView(*text) : std::nullopt;
        // Must be taken before the renderer's list and current index are replaced below;
        // afterwards the old state is gone and no difference could be found.
        const auto before = bytes ? drawnMatches(renderer.paintedSearchMatches(),
                                                 renderer.currentSearchMatchIndex, *bytes)
                                  : std::vector<DrawnMatch>{};
        // The list is shared with the controller. The renderer's other list, searchMatches, is
        // emptied in the same step so that old matches do not linger there.
        renderer.sharedSearchMatches = matches;
        renderer.searchMatches.clear();
        renderer.currentSearchMatchIndex = current;
        if (bytes &&
            repaintChangedRows(*text, before,
                               drawnMatches(renderer.paintedSearchMatches(), current, *bytes)))
            return;
        // Reached for widgets that are not text panes, and when the visible bytes or the rows of a
        // changed match are not known: the cached layout is dropped and the whole view redrawn.
        renderer.invalidateLayoutCaches();
        // A scroll area paints its content in its viewport, so that is the widget to update;
        // updating the area itself would leave the text as it was.
        if (auto* area = qobject_cast<QAbstractScrollArea*>(widget))
            area->viewport()->update();
        else if (widget)
            widget->update();
    }
    storage::Selection selection() const override { return pane_.selection(); }
    // Extra carets are cleared first, so that a found match becomes the one selection in the view.
    // A pane without an editor view takes just the selection; resetDesiredX has no use there.
    void setSelection(storage::Selection selection, bool resetDesiredX) override {
        if (auto* view = pane_.editorView()) {
            view->interaction().clearSecondarySelections();
            view->interaction().setSelection(selection, resetDesiredX);
        } else {
            pane_.setSelection(selection);
        }
    }
    // The selection was just set to the range: its head, the range's end,
    // is the caret the view scrolls into sight.
    void scrollRangeIntoView(uint64_t, uint64_t) override {
        if (auto* view = pane_.editorView()) view->scrollCaretIntoView();
    }

private:
    // Repaints the rows of the matches drawn before or after but not both;
    // false when a row is not known (nothing was repainted).
    static bool repaintChangedRows(render::TextPane& pane, const std::vector<DrawnMatch>& before,
                                   const std::vector<DrawnMatch>& after) {
        // Both inputs come from drawnMatches in list order, as the set difference requires. When
        // the current match moves from A to B, each appears twice in the result, once as current
        // and once as not, and both bands are repainted.
        std::vector<DrawnMatch> changed;
        std::set_symmetric_difference(before.begin(), before.end(), after.begin(), after.end(),
                                      std::back_inserter(changed));
        QRegion rows;
        for (const DrawnMatch& match : changed) {
            const auto band = rowsOf(pane, match);
            // The bands are gathered before any update is requested, so giving up here leaves
            // nothing half done and the caller can do the full repaint.
            if (!band) return false;
            rows += *band;
        }
        // An empty region means the visible matches look the same as before. The method still
        // returns true, which spares the caller the full repaint.
        if (!rows.isEmpty()) pane.viewport()->update(rows);
        return true;
    }

    WindowPane& pane_;
};

// Red and orange come from the theme's system colors in their light or dark variant; the secondary
// tone leaves the switch and uses the widget's placeholder color.
QColor toneColor(findui::CounterTone tone, const QWidget* widget) {
    // A theme that does not say whether it is dark is treated as light.
    const bool dark = render::EditorTheme::current().isDark.value_or(false);
    const auto system = [dark](render::SystemColor c) {
        return render::toQColor(render::systemColor(c, dark));
    };
    switch (tone) {
        case findui::CounterTone::red:
            return system(render::SystemColor::red);
        case findui::CounterTone::orange:
            return system(render::SystemColor::orange);
        case findui::CounterTone::secondary:
            break;
    }
    return widget ? widget->palette().color(QPalette::PlaceholderText) : QColor(Qt::gray);
}

// The controller does not know what the field holds at this moment, so whether it has text is
// passed along with it to choose the wording.
void showFindCounter(findui::FindBarView& bar, const findui::FindController& controller) {
    const findui::CounterText counter =
        findui::findBarCounterText(controller, !bar.queryField()->text().isEmpty());
    bar.setCounter(QString::fromStdString(counter.text), toneColor(counter.tone, &bar));
}

// The history step of a Replace All inside the scope, and the scope on
// either side of it. Undo and redo replay the step in one pass that does
// not tell where each site went, so the scope cannot follow them edit by
// edit; it is put back whole instead.
struct ScopedReplaceAll {
    // The step, recognised by the storage its sites live in (moved, never
    // copied, between the undo and redo stacks) and by its own fields.
    const void* storage = nullptr;
    // Together with the two selections this tells the step from a later one whose sites happen to
    // be allocated at the same address once this step's storage has been freed.
    uint64_t offset = 0;
    storage::Selection cursorBefore;
    storage::Selection cursorAfter;
    // The scope as it was when the replacements were confirmed, restored by undo. The field after
    // it holds the scope as the edits left it, restored by redo.
    findui::FindScope before;
    findui::FindScope after;
    // Says which stack to look at next: false while the step lies on the undo stack, true while it
    // lies on the redo stack. advancedFindFollowHistory flips it.
    bool undone = false;

    // The address serves purely as an identity and is not read through. An entry with neither kind
    // of site storage gives null, and advancedFindRecordReplaceAll then records nothing.
    static const void* storageOf(const storage::UndoEntry& entry) {
        if (entry.compactSites) return entry.compactSites.get();
        if (entry.batchSubEdits) return entry.batchSubEdits->data();
        return nullptr;
    }
    // The address alone could be taken over by a new allocation, so the description, the offset
    // and both selections must agree as well.
    bool is(const storage::UndoEntry& entry) const {
        return storageOf(entry) == storage && entry.description == "Replace All" &&
               entry.docOffsetAtEdit == offset && entry.cursorBefore == cursorBefore &&
               entry.cursorAfter == cursorAfter;
    }
};

}  // namespace

// The bar's delegate and the owner of the find pieces of one window.
struct WindowFind::FindGlue final : findui::FindBarDelegate, findui::FindResultsPanelDelegate {
    explicit FindGlue(WindowFind& owner) : window(&owner) {}

    void findBarQueryDidChange(findui::FindBarView&,
                               const search::SearchOptions& options) override {
        if (!window) return;
        // Editing the query in the bar lifts the controller's scope, and this comes before the
        // search is scheduled so that the new search covers the whole document.
        controller->setScope(std::nullopt);
        controller->scheduleSearch(options);
    }
    void findBarFindNext(findui::FindBarView&) override { controller->findNext(); }
    void findBarFindPrevious(findui::FindBarView&) override { controller->findPrevious(); }
    void findBarReplace(findui::FindBarView&, const std::string& replacement) override {
        controller->replaceCurrent(replacement);
    }
    // Goes through the window rather than straight to the controller, because replaceAllPreflight
    // holds the refusal of cut-off lists and the confirmation.
    void findBarReplaceAll(findui::FindBarView&, const std::string& replacement) override {
        if (window) window->replaceAllPreflight(replacement);
    }
    void findBarClose(findui::FindBarView&) override {
        if (window) window->closeFindBar();
    }
    void findBarShowAdvanced(findui::FindBarView&) override {
        if (window) window->showAdvancedFindPanel();
    }

    void findResultsPanelDidSelectMatch(findui::FindResultsPanel&, int64_t index) override {
        if (window) window->goToFindResult(index);
    }
    // These rows are not in the find controller's list, so the row number is passed on to whoever
    // subscribed instead of going through goToFindResult.
    void findResultsPanelDidSelectOutOfSliceHit(findui::FindResultsPanel&, int64_t row) override {
        if (window) window->onOutOfSliceResultChosen.notify(row);
    }
    void findResultsPanelRequestedGrouping(findui::FindResultsPanel&, bool byColumn) override {
        if (window) window->groupFindResults(byColumn);
    }
    void findResultsPanelRequestedSortByMatchText(findui::FindResultsPanel& panel) override {
        if (window) window->sortFindResultsByMatchText(panel);
    }
    void findResultsPanelRequestedFilterToMatches(findui::FindResultsPanel&) override {
        if (window) window->filterToSearchQuery();
    }
    void findResultsPanelRequestedExport(findui::FindResultsPanel&) override {
        if (window) window->exportFindResults();
    }
    void findResultsPanelRequestedRerun(findui::FindResultsPanel& panel) override {
        // Out-of-slice hits come from the filter's scan of the file.
        if (panel.content == findui::FindResultsPanel::Content::outOfSliceFilter) {
            // Running the find again would not refresh this list, so the filter's own scan is
            // started and the method returns before the search below.
            if (window) window->filter_.controller().startWholeFileScan();
            return;
        }
        // Passes true, unlike the searches that follow edits, which pass false to leave the
        // selection where it is.
        controller->searchNow(true);
    }
    void findResultsPanelRequestedClose(findui::FindResultsPanel&) override {
        if (window) window->setFindResultsVisible(false);
    }

    // The glue is shared with the bar and the results panel as their delegate, so it may outlast
    // the window object. The pointer then reads as null, which the handlers that use it check.
    QPointer<WindowFind> window;
    // The bar and the panel belong to the central widget as its children. These pointers become
    // null when Qt deletes them, and null also means "not built yet".
    QPointer<findui::FindBarView> bar;
    QPointer<findui::FindResultsPanel> panel;
    std::shared_ptr<findui::FindController> controller;
    // Kept here as well as given to the controller, so that the pane provider and goToFindResult
    // can reach the main pane directly.
    std::shared_ptr<FindPaneAdapter> primaryPane;
    std::shared_ptr<FindPaneAdapter> secondaryPane;
};

// Called with a pane when a split opens and with null when it goes. The null case removes both the
// adapter and the provider, so the controller is left without a reference to the closed pane.
void WindowFind::attachSplitToFind(WindowPane* pane) {
    if (!find_ || !find_->controller) return;
    find_->secondaryPane = pane ? std::make_shared<FindPaneAdapter>(*pane) : nullptr;
    find_->controller->secondaryPane = find_->secondaryPane;
    if (!pane) {
        find_->controller->activePaneProvider = nullptr;
        return;
    }
    // Find Next and the results act on the pane that has the focus.
    find_->controller->activePaneProvider = alive_.guardOr(
        std::shared_ptr<findui::FindPane>(), [this]() -> std::shared_ptr<findui::FindPane> {
            if (!find_) return std::shared_ptr<findui::FindPane>();
            // Asked anew on each call, so the answer follows the focus. The views are compared by
            // address; whatever is not the split's view counts as the main pane.
            if (&text_.activeEditorView() == text_.splitEditorView()) return find_->secondaryPane;
            return find_->primaryPane;
        });
}

// The advanced find panel and its in-selection scope, made on first use.
struct WindowFind::AdvancedGlue {
    // Stays null until showAdvancedFindPanel first runs; advancedGlue can exist before that, since
    // applying a query needs the scope but not the panel.
    std::unique_ptr<findui::AdvancedFindPanel> findPanel;
    // Moved by the document with its edits.
    findui::TrackedFindScope findScope;
    // Holds the latest scoped Replace All and no earlier ones: recording a new one, unchecking the
    // scope or closing the panel empties it.
    std::optional<ScopedReplaceAll> scopedReplaceAll;
    // The "needs a selection" message stays until a search result replaces it.
    bool holdSummaryUntilResult = false;
};

WindowFind::WindowFind(WindowText& text, WindowMessages& messages, WindowJobs& jobs,
                       WindowShell& shell, WindowViewModes& modes, WindowLineFilter& filter,
                       WindowLineJumps& lineCommands)
    : text_(text),
      messages_(messages),
      windowJobs_(jobs),
      shell_(shell),
      modes_(modes),
      filter_(filter),
      lineCommands_(lineCommands) {
    // The bar and the results panel are built when first needed: most
    // windows never show them, and a window's first frame should not pay
    // for them.
    find_ = std::make_shared<FindGlue>(*this);
    // The adapter has to exist before the controller is made on the next line, since the
    // controller takes it as its pane.
    find_->primaryPane = std::make_shared<FindPaneAdapter>(text_.editorView());
    find_->controller = findui::FindController::make(text_.document(), find_->primaryPane);

    auto& controller = *find_->controller;
    // From here on each state change of the controller reaches the bar's counter, the advanced
    // panel and the results panel through updateFindCounter.
    findStateObserver_ =
        controller.onStateChanged.add(alive_.guard([this] { updateFindCounter(); }));
    // A bar not built yet shows its default: wrap around on.
    controller.wrapAroundProvider =
        alive_.guardOr(true, [this] { return !find_->bar || find_->bar->wrapAround(); });
    controller.beep = [] { QApplication::beep(); };
    // The search job shows its progress and its Cancel in the strip that the line filter owns, so
    // a find and a filter share one place in the window.
    searchJob_ = std::make_unique<FindSearchJob>(
        controller, [this](const std::string& title, std::function<void()> cancel) {
            return filter_.beginStripJob(title, std::move(cancel));
        });
    // This callback and the ones from installDocumentHooks capture the window object directly.
    // Keeping their registrations in observers_ lets windowWillClose end them together.
    observers_.push_back(filter_.controller().onOutOfSliceResultsChanged.add(
        [this] { filterOutOfSliceResultsDidChange(); }));
    installDocumentHooks();
}

// Defined here, where AdvancedGlue is a complete type: the unique_ptr that holds it could not be
// destroyed from a place that sees just its declaration.
WindowFind::~WindowFind() = default;

void WindowFind::installDocumentHooks() {
    auto& d = *text_.document();
    // An undone or redone change can bring matches back where none were to
    // move (the undo of a Replace All, replayed site by site when small): the
    // find searches again, as after any change at many sites.
    observers_.push_back(d.events().onReplayApplied.add([this] { findHandleBulkEdit(); }));
    // A reload's new line index is complete: a search it cleared runs again.
    observers_.push_back(
        d.events().onIndexProgress.add([this](const storage::LineIndexSnapshot& snapshot) {
            // Progress is reported for ordinary indexing too. That does no harm, because
            // findHandleIndexComplete acts only when a reload has set needsCompletionRerun.
            if (snapshot.isComplete) findHandleIndexComplete();
        }));
}

// The observers go first, so that document and filter events arriving during the close no longer
// start searches or touch the panels.
void WindowFind::windowWillClose() {
    observers_.clear();
    if (advanced_ && advanced_->findPanel && advanced_->findPanel->panel())
        advanced_->findPanel->panel()->hide();
}

// Builds the bar on the first call that finds a window with a central widget and returns the same
// one afterwards. Without such a widget the result is null, which callers have to expect. Code
// that must not build the bar reads find_->bar instead.
findui::FindBarView* WindowFind::findBar() const {
    if (find_->bar || !shell_.window() || !shell_.window()->centralWidget()) return find_->bar;
    auto* bar = new findui::FindBarView(shell_.window()->centralWidget());
    bar->setDelegate(find_);
    // Hidden before it enters the column, so that merely asking for the bar, to read its query for
    // example, does not make it appear.
    bar->hide();
    find_->bar = bar;
    // The bar goes above everything else in the column.
    if (auto* column = qobject_cast<QVBoxLayout*>(shell_.window()->centralWidget()->layout()))
        column->insertWidget(0, bar);
    // State changes that came before the bar existed had no counter to write to, so the present
    // state is shown once here.
    showFindCounter(*bar, *find_->controller);
    return bar;
}

findui::FindController& WindowFind::findController() const {
    return *find_->controller;
}

// Shows the bar, with or without its replace row, and puts the focus in the query field. It starts
// no search; callers that need one schedule it themselves.
void WindowFind::showFindBar(bool replace) {
    findui::FindBarView* bar = findBar();
    if (!bar) return;
    bar->show();
    bar->setReplaceVisible(replace);
    // Lays the column out at once rather than on a later pass of the event loop, so the panes
    // already have their new size when the focus moves.
    if (auto* layout = shell_.window()->centralWidget()->layout()) layout->activate();
    bar->queryField()->setFocus(Qt::ShortcutFocusReason);
    // With the old query selected, the first key typed replaces it.
    bar->queryField()->selectAll();
}

void WindowFind::closeFindBar() {
    // Reads the stored pointer instead of calling findBar, so closing a bar that was never opened
    // does not build one.
    findui::FindBarView* bar = find_->bar;
    if (!bar || bar->isHidden()) return;
    // Stops a running search and removes the matches, but the query stays in the field;
    // performFindPanelAction relies on that when a later step opens the bar again.
    find_->controller->cancelAndClear();
    bar->hide();
    if (auto* layout = shell_.window()->centralWidget()->layout()) layout->activate();
    text_.focusActiveEditor();
}

void WindowFind::toggleFindBar() {
    // A bar that was not built yet counts as hidden, so the first toggle shows it.
    if (find_->bar && !find_->bar->isHidden())
        closeFindBar();
    else
        showFindBar(false);
}

// Turns a menu tag into an action, or nothing for a tag that is none of the listed values. A new
// action must be added to this switch as well, or its tag is refused here and its menu item does
// nothing.
std::optional<FindPanelAction> findPanelActionFromRaw(int tag) {
    switch (static_cast<FindPanelAction>(tag)) {
        case FindPanelAction::showFindInterface:
        case FindPanelAction::next:
        case FindPanelAction::previous:
        case FindPanelAction::replaceAll:
        case FindPanelAction::replace:
        case FindPanelAction::replaceAndFind:
        case FindPanelAction::setFindString:
        case FindPanelAction::showResults:
        case FindPanelAction::showReplaceInterface:
        case FindPanelAction::hideReplaceInterface:
            return static_cast<FindPanelAction>(tag);
    }
    return std::nullopt;
}

platform::ActionSpecs WindowFind::actionSpecs() {
    // The entries other than the advanced panel's share one action name and differ in their tag,
    // which is what findPanelActionFromRaw decodes when one of them is chosen.
    static constexpr platform::ActionSpec kSpecs[] = {
        {kFindPanelAction, "Find\u2026", "Ctrl+F", toRaw(FindPanelAction::showFindInterface)},
        {.name = kFindPanelAction,
         .title = "Find and Replace\u2026",
         .key = "Ctrl+Alt+F",
         .tag = toRaw(FindPanelAction::showReplaceInterface),
         .alsoKey = "Ctrl+H"},
        {kShowAdvancedFindPanelAction, "Advanced Find and Replace\u2026"},
        {.name = kFindPanelAction,
         .title = "Find Next",
         .key = "Ctrl+G",
         .tag = toRaw(FindPanelAction::next),
         .alsoKey = "F3"},
        {.name = kFindPanelAction,
         .title = "Find Previous",
         .key = "Ctrl+Shift+G",
         .tag = toRaw(FindPanelAction::previous),
         .alsoKey = "Shift+F3"},
        {kFindPanelAction, "Use Selection for Find", "Ctrl+E",
         toRaw(FindPanelAction::setFindString)},
        {kFindPanelAction, "Replace", "", toRaw(FindPanelAction::replace)},
        {kFindPanelAction, "Replace All", "", toRaw(FindPanelAction::replaceAll)},
        {kFindPanelAction, "Replace and Find", "", toRaw(FindPanelAction::replaceAndFind)},
        {kFindPanelAction, "Find Results", "", toRaw(FindPanelAction::showResults)},
    };
    return kSpecs;
}

void WindowFind::registerActions(ActionRegistry& registry) {
    // Hide Replace has no menu item.
    registry.add(
        kFindPanelAction,
        [](int tag) {
            const auto action = findPanelActionFromRaw(tag);
            // Unknown tags and hideReplaceInterface report false here. The handler below still
            // carries out hideReplaceInterface when it is called with that tag.
            return ActionState{action && *action != FindPanelAction::hideReplaceInterface};
        },
        [this](int tag) {
            if (const auto action = findPanelActionFromRaw(tag)) performFindPanelAction(*action);
        });
    registry.add(
        kShowAdvancedFindPanelAction, [](int) { return ActionState{true}; },
        [this](int) { showAdvancedFindPanel(); });
}

void WindowFind::performFindPanelAction(FindPanelAction action) {
    // Builds the bar if needed even for actions that leave it hidden, because Replace and Replace
    // All take their replacement text from it.
    findui::FindBarView* bar = findBar();
    if (!bar) return;
    auto& controller = *find_->controller;
    // Used by the two stepping actions. A bar that is already visible is left alone, so stepping
    // neither moves the focus to the query field nor searches again.
    const auto showIfHidden = [&] {
        if (!bar->isHidden()) return;
        showFindBar(false);
        // Closing the bar cleared the search but left the query in its
        // field: the step goes on with that query, as Return in the field
        // would, instead of stepping through no matches.
        controller.scheduleSearch(bar->currentQuery());
    };
    switch (action) {
        case FindPanelAction::showFindInterface:
            showFindBar(false);
            break;
        case FindPanelAction::next:
            showIfHidden();
            controller.findNext();
            break;
        case FindPanelAction::previous:
            showIfHidden();
            controller.findPrevious();
            break;
        case FindPanelAction::replaceAll:
            replaceAllPreflight(bar->replacement());
            break;
        case FindPanelAction::replace:
            controller.replaceCurrent(bar->replacement());
            break;
        case FindPanelAction::replaceAndFind:
            // The order matters: the current match is replaced first, and the step then moves on
            // from the replaced text.
            controller.replaceCurrent(bar->replacement());
            controller.findNext();
            break;
        case FindPanelAction::setFindString:
            useSelectionForFind();
            break;
        case FindPanelAction::showResults:
            setFindResultsVisible(true);
            break;
        case FindPanelAction::showReplaceInterface:
            showFindBar(true);
            break;
        case FindPanelAction::hideReplaceInterface:
            bar->setReplaceVisible(false);
            break;
    }
}

void WindowFind::useSelectionForFind() {
    const storage::Selection selection = text_.editorView().selection();
    // With nothing selected the existing query is kept rather than replaced by an empty one.
    if (selection.anchor == selection.head) return;
    const auto snapshot = text_.document()->snapshot();
    // A selection dragged backwards has its head before its anchor. Anchor 30 and head 12 read
    // bytes 12 to 30, the same as the other way round.
    const std::string text = snapshot.pieces().string(
        {std::min(selection.anchor, selection.head), std::max(selection.anchor, selection.head)});
    findui::FindBarView* bar = findBar();
    // Starts from the bar's present options and changes the query alone, so case, whole word and
    // the other switches stay as the user set them.
    search::SearchOptions options = bar->currentQuery();
    options.query = text;
    bar->load(options, bar->replacement(), bar->wrapAround());
    bar->queryDidChange();
    // Passes the replace row's present state back in, so that taking over a selection neither
    // opens nor closes it.
    showFindBar(bar->isReplaceVisible());
}

// Replace All from the bar, the menu and the advanced panel comes through here. It refuses a
// cut-off list, then gives the controller two callbacks: one that asks before anything changes and
// one that reports afterwards.
void WindowFind::replaceAllPreflight(const std::string& replacement) {
    auto& controller = *find_->controller;
    // A truncated search holds just part of its matches; replacing those would leave the rest in
    // the text while looking complete.
    if (controller.truncated) {
        messages_.showWarning(
            "Replace All needs the complete match list \u2014 this search found " +
                platform::formatGroupedInteger(controller.totalMatchCount) + " matches, over the " +
                platform::formatGroupedInteger(search::SearchEngine::kMatchCap) +
                " cap. Narrow the query.",
            true);
        return;
    }
    // The in-selection scope as the replacements start (the controller may
    // search first), so that undoing them can put it back.
    auto scopeBefore = std::make_shared<std::optional<std::pair<int64_t, int64_t>>>();
    // The two callbacks share scopeBefore: the first fills it when the question is asked, the
    // second reads it when the edits are done. If the window is gone by then, the fallback false
    // declines the replacement.
    controller.replaceAll(
        replacement,
        alive_.guardOr(false,
                       [this, scopeBefore](int64_t count, int64_t cap, int64_t estimate) {
                           *scopeBefore = advancedFindScope();
                           // The controller passes the cap before the estimate;
                           // the alert takes the estimate first.
                           return confirmReplaceAll(count, estimate, cap);
                       }),
        alive_.guard([this, scopeBefore](int64_t count, bool undoable) {
            // By now the document has moved the tracked scope along with the edits, so the copy
            // taken at the question is the one record of where it was before.
            advancedFindRecordReplaceAll(*scopeBefore, count, undoable);
            reportReplaceAll(count, undoable);
        }));
}

// Builds the alert's text and buttons without showing it. Two things decide the wording: whether
// the count is past the recommended cap, and whether the undo data fits.
AlertRequest WindowFind::replaceAllAlert(int64_t count, int64_t undoBytes, int64_t undoCap) {
    constexpr int64_t kRecommendedCap = 10'000;
    AlertRequest request;
    request.message = "Replace " + platform::formatGroupedInteger(count) +
                      (count == 1 ? " occurrence?" : " occurrences?");
    // Undo data exactly as large as the cap still fits; one byte more is too large.
    const bool tooLarge = undoCap < undoBytes;
    const std::string tooLargeSentence =
        "This operation is too large to undo on this computer \u2014 you'll be asked before "
        "closing unsaved changes.";
    // The cap itself belongs to the mild form: 10,000 matches get the plain question, 10,001 the
    // critical alert. In the plain form the size warning takes the place of the promise that
    // Ctrl+Z works.
    if (count <= kRecommendedCap) {
        request.question = true;
        request.informative =
            tooLarge ? tooLargeSentence
                     : "All replacements apply as a single undoable batch \u2014 Ctrl+Z reverses "
                       "the entire operation.";
    } else {
        request.critical = true;
        request.informative =
            "This is a very large batch \u2014 past Tavrin's recommended cap of " +
            platform::formatGroupedInteger(kRecommendedCap) +
            " matches. Replace All can still proceed, but consider narrowing the search scope "
            "first.";
        // Here the warning is added as its own paragraph, since the advice about the batch size
        // applies as well.
        if (tooLarge) request.informative += "\n\n" + tooLargeSentence;
    }
    // The order is part of the contract with confirmReplaceAll, which reads choice 0 as consent.
    request.buttons = {"Replace All", "Cancel"};
    return request;
}

// Turns the asynchronous alert into a plain yes or no by running a local event loop. Other events
// are handled during the wait, so the state of the window can change before this returns.
bool WindowFind::confirmReplaceAll(int64_t count, int64_t undoBytes, int64_t undoCap) {
    // The alert is window-modal and answers through its completion; the
    // question must be answered before anything is replaced, so wait here.
    auto answer = std::make_shared<std::optional<int>>();
    // Shared with the completion, which may run after this function has returned. The QPointer
    // inside becomes null when the loop is destroyed, so a late answer finds nothing to quit.
    auto waiting = std::make_shared<QPointer<QEventLoop>>();
    messages_.runAlert(replaceAllAlert(count, undoBytes, undoCap), [answer, waiting](int choice) {
        *answer = choice;
        if (*waiting) (*waiting)->quit();
    });
    // The alert may answer before runAlert returns. A loop started then would wait for a quit that
    // has already passed, so it is entered only while there is no answer.
    if (!answer->has_value()) {
        QEventLoop loop;
        *waiting = &loop;
        loop.exec();
    }
    // The loop can also end without an answer, for instance when the application quits; that
    // counts as a refusal, like any choice other than the first button.
    return answer->has_value() && **answer == 0;
}

void WindowFind::reportReplaceAll(int64_t count, bool undoable) {
    // A count of zero shows no message, but the counter is still brought up to date below.
    if (count >= 1) {
        std::string text = "Replaced " + platform::formatGroupedInteger(count) +
                           (count == 1 ? " occurrence" : " occurrences");
        if (!undoable) text += " \u2014 too large to undo on this computer";
        messages_.showMessage(text);
    }
    updateFindCounter();
}

// The one place from which a change in the find reaches its three displays: the bar, the advanced
// panel and the results panel. Each of them is skipped when it does not exist.
void WindowFind::updateFindCounter() {
    // A bar not built yet gets its counter when it is built.
    if (findui::FindBarView* bar = find_->bar) showFindCounter(*bar, *find_->controller);
    advancedFindCounterDidChange();
    syncFindResultsPanel();
}

// ---- Results panel ----

findui::FindResultsPanel* WindowFind::findResultsPanel() const {
    // Built on first need like the find bar, and null when there is no window to hold it.
    if (find_->panel || !shell_.window() || !shell_.window()->centralWidget()) return find_->panel;
    auto* panel = new findui::FindResultsPanel(text_.document(), shell_.window()->centralWidget());
    panel->setDelegate(find_);
    panel->hide();
    panel->setMinimumHeight(kFindResultsHeight);
    find_->panel = panel;
    // Right above the status bar (under the panes and the job strip).
    if (auto* column = qobject_cast<QVBoxLayout*>(shell_.window()->centralWidget()->layout())) {
        // The index is negative when the status bar is not in this column; the panel then goes to
        // the end.
        const int index = column->indexOf(text_.statusBar());
        column->insertWidget(index < 0 ? column->count() : index, panel);
    }
    return panel;
}

void WindowFind::setFindResultsVisible(bool visible) {
    // Showing builds the panel if need be, while hiding uses the one that exists, so a hide
    // request creates nothing.
    findui::FindResultsPanel* panel = visible ? findResultsPanel() : find_->panel.data();
    if (!panel) return;
    if (!visible && !panel->isHidden()) {
        panel->hide();
    } else {
        panel->show();
        // The sync has to follow show, because it returns early for a hidden panel and would leave
        // the rows from before it was hidden.
        syncFindResultsPanel();
    }
    if (auto* layout = shell_.window()->centralWidget()->layout()) layout->activate();
}

// Copies the controller's list, current match and version into the panel. It runs on each state
// change of the find, so it avoids rebuilding the rows when the matches are the same.
void WindowFind::syncFindResultsPanel() {
    findui::FindResultsPanel* panel = find_->panel;
    auto& controller = *find_->controller;
    if (!panel || panel->isHidden()) return;
    // An empty find must not wipe the filter's hits off the panel; they stay until a search has
    // matches of its own to show.
    if (panel->content == findui::FindResultsPanel::Content::outOfSliceFilter &&
        controller.matchVector().empty())
        return;
    const uint64_t version = text_.document()->contentVersion();
    panel->canGroupByCapture = controller.options.regex;
    panel->canGroupByColumn = canGroupFindResultsByColumn();
    panel->updateToolbarEnabling();
    // The pointers are compared first because that is cheap; the contents are compared only when
    // they differ. A new search with equal matches therefore keeps the rows as they are.
    const bool changed =
        panel->content != findui::FindResultsPanel::Content::searchMatches ||
        (panel->matches != controller.matches() && *panel->matches != controller.matchVector());
    if (changed) {
        panel->resetList(controller.matches());
    } else {
        // The new pointer is taken over even though the contents are equal: background grouping
        // and sorting recognise their list by this pointer when they finish.
        panel->matches = controller.matches();
    }
    panel->currentMatchIndex = controller.currentMatchIndex;
    panel->snapshotVersion = controller.snapshotVersion;
    // A list found in version 7 of a document now at version 8 is stale. An empty list is not
    // marked, as it has no positions that could be out of date.
    panel->isStale = controller.snapshotVersion != version && !controller.matchVector().empty();
    panel->selectCurrentRow();
    panel->updateHeader();
}

// The light counterpart of the sync: it tells a visible panel the document's version and leaves
// its rows and current match alone.
void WindowFind::findNoteSnapshotVersion() {
    if (!find_ || !find_->panel || find_->panel->isHidden()) return;
    find_->panel->noteSnapshotVersion(text_.document()->contentVersion());
}

void WindowFind::goToFindResult(int64_t index) {
    auto& controller = *find_->controller;
    const auto& matches = controller.matchVector();
    // The index comes from a panel row, which may refer to a longer list than the controller has
    // now.
    if (index < 0 || index >= static_cast<int64_t>(matches.size())) return;
    // Copied out of the list, so it stays usable even if the calls below make the controller
    // replace its matches.
    const search::SearchMatch match = matches[static_cast<size_t>(index)];
    const auto snapshot = text_.document()->snapshot();
    const auto& lines = snapshot.lines();
    // After an edit the document may have fewer lines than when the match was found. A missing
    // line ends in the warning, which counts lines from 1 while the stored number counts from 0.
    const auto lineStart =
        match.line < lines.lineCount() ? lines.lineStart(match.line) : std::nullopt;
    if (!lineStart) {
        messages_.showWarning("Line " + std::to_string(match.line + 1) + " no longer exists");
        return;
    }
    const uint64_t lineEnd = lines.lineEnd(match.line).value_or(snapshot.pieces().totalLength);
    const uint64_t end = match.matchByteStart + match.matchByteLength;
    // The stored bytes are trusted as a match only if the document is still at the searched
    // version and they lie within their line. Otherwise the caret goes to the start of that line,
    // the nearest place still known.
    const bool valid = match.matchByteStart >= *lineStart && end <= lineEnd &&
                       controller.snapshotVersion == text_.document()->contentVersion();
    find_->primaryPane->setSelection(valid ? storage::Selection{match.matchByteStart, end}
                                           : storage::Selection{*lineStart, *lineStart},
                                     true);
    if (valid) {
        // Only a jump to the match itself makes it the current one; landing on its line start
        // leaves the controller's current match as it was.
        controller.currentMatchIndex = index;
        controller.revealCurrentMatch();
    } else if (auto* view = text_.editorView().editorView()) {
        view->scrollCaretIntoView();
    }
    syncFindResultsPanel();
}

namespace {

// Groups matches by the CSV column each one starts in (the last field that
// starts at or before it), largest group first, equal sizes by column; the
// matches no row holds form a last group "(outside rows)". Matches come in
// document order, so the matches of one row are read and split once, and
// only up to the last of them.
std::vector<findui::ResultGroup> groupMatchesByCSVColumn(
    const std::vector<search::SearchMatch>& matches, const csv::CSVRecordIndex& index,
    uint8_t delimiter, const storage::DocumentSnapshot& snapshot,
    const std::vector<std::string>& titles) {
    // Keyed by column number, so the groups leave the map in column order. The stable sort further
    // down then keeps that order among groups of equal size.
    std::map<int64_t, std::vector<int64_t>> columns;
    std::vector<int64_t> outside;
    std::vector<uint8_t> bytes;
    std::vector<csv::CSVField> fields;
    size_t i = 0;
    while (i < matches.size()) {
        const int64_t start = static_cast<int64_t>(matches[i].matchByteStart);
        const auto row = index.row(start);
        const auto range = row ? index.byteRange(*row) : std::nullopt;
        // A match belongs to a row when its first byte lies in the row's half-open range. One with
        // no row, or whose start falls beside the range found, is put aside and the loop moves on
        // by one.
        if (!range || start < range->start || start >= range->end) {
            outside.push_back(static_cast<int64_t>(i++));
            continue;
        }
        size_t end = i;
        int64_t last = start;
        // Collects the run of matches starting in this row. The first one passed the same range
        // test above, so the run has at least one member and the outer loop advances.
        while (end < matches.size() &&
               static_cast<int64_t>(matches[end].matchByteStart) >= range->start &&
               static_cast<int64_t>(matches[end].matchByteStart) < range->end) {
            last = std::max(last, static_cast<int64_t>(matches[end].matchByteStart));
            ++end;
        }
        bytes.clear();
        // Reading stops after the first byte of the row's last match: the column depends on where
        // a match starts, so the fields behind it need not be split.
        snapshot.read(static_cast<uint64_t>(range->start), static_cast<uint64_t>(last + 1), bytes);
        csv::CSVField::splitInto(bytes, delimiter, fields);
        for (; i < end; ++i) {
            const int64_t offset = static_cast<int64_t>(matches[i].matchByteStart) - range->start;
            int64_t column = 0;
            // In the row "ab,cde,f" the fields start at 0, 3 and 7. A match at offset 4 passes 0
            // and 3 but not 7 and gets column 1; one on the comma at offset 2 belongs to column 0.
            for (size_t f = 0; f < fields.size() && fields[f].offset <= offset; ++f) {
                column = static_cast<int64_t>(f);
            }
            columns[column].push_back(static_cast<int64_t>(i));
        }
    }
    std::vector<std::pair<int64_t, std::vector<int64_t>>> ordered(columns.begin(), columns.end());
    std::ranges::stable_sort(
        ordered, [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
    std::vector<findui::ResultGroup> groups;
    for (auto& [column, members] : ordered) {
        // A row can have more fields than there are titles. Column index 4 in a table with three
        // titles is then called "5", counting from 1.
        const std::string title = column < static_cast<int64_t>(titles.size())
                                      ? titles[static_cast<size_t>(column)]
                                      : std::to_string(column + 1);
        groups.push_back({title, std::move(members)});
    }
    if (!outside.empty()) groups.push_back({"(outside rows)", std::move(outside)});
    return groups;
}

}  // namespace

// True while the grid is active, its table has been built and the record index is complete; with a
// partial index, matches further down would be taken for lying outside the rows.
bool WindowFind::canGroupFindResultsByColumn() const {
    const WindowCSVTable* table = modes_.builtCSVTable();
    if (!table || !modes_.csvModeActive()) return false;
    const auto& index = table->index();
    return index && index->isComplete();
}

// Groups the results panel's rows. Grouping by column runs here at once from the table's index,
// while grouping by capture goes through a background job.
void WindowFind::groupFindResults(bool byCSVColumn) {
    findui::FindResultsPanel* panel = find_->panel;
    auto& controller = *find_->controller;
    if (!panel) return;
    const auto count = static_cast<int64_t>(controller.matchVector().size());
    if (count == 0) return;
    constexpr int64_t kGroupingCap = 100'000;
    if (count > kGroupingCap) {
        messages_.showWarning("Grouping caps at " + platform::formatGroupedInteger(kGroupingCap) +
                              " matches \u2014 this search found " +
                              platform::formatGroupedInteger(count));
        // Resetting to no groups puts the panel back on its flat list, so that its state agrees
        // with the refusal. The other refusals below do the same.
        panel->setGroups(std::nullopt);
        return;
    }
    if (byCSVColumn) {
        const WindowCSVTable* table = modes_.builtCSVTable();
        // Checked again although the toolbar is enabled by the same test, because the grid may
        // have changed since the last sync. A missing table fails the first half, so the delimiter
        // is not asked of a null pointer.
        if (!canGroupFindResultsByColumn() || !table->delimiter()) {
            messages_.showWarning("Group by CSV column needs the grid");
            panel->setGroups(std::nullopt);
            return;
        }
        panel->setGroups(groupMatchesByCSVColumn(
            controller.matchVector(), *table->index(), table->delimiter()->byte,
            text_.document()->snapshot(), table->columnTitles()));
        return;
    }
    // The options and the list are copied into the job, so a search started meanwhile does not
    // change what is being grouped.
    const search::SearchOptions options = controller.options;
    const findui::MatchList list = controller.matches();
    messages_.showMessage("Grouping by capture\u2026", true);
    QPointer<findui::FindResultsPanel> target = panel;
    // Positions refer to the list that was grouped, whatever the document
    // does meanwhile: a panel that shows another list by then keeps its rows.
    JobOptions job = listJobClearingMessage();
    windowJobs_.jobs().runJob(
        "Group by Capture",
        [options, list](const storage::DocumentSnapshot& snapshot,
                        const platform::CancellationToken& cancel, JobProgress&) {
            return findui::groupMatchesByCapture(options, *list, snapshot.pieces(),
                                                 snapshot.lines(), &cancel);
        },
        [this, target, list](std::vector<findui::ResultGroup> groups) {
            // Compares the list pointers: the groups hold indexes into the list that was grouped
            // and would point at the wrong matches in another one.
            if (!target || target->matches != list) return;
            if (groups.empty()) {
                messages_.showWarning("Group by capture needs a regex search");
                target->setGroups(std::nullopt);
                return;
            }
            // The count is taken before the groups are moved into the panel.
            const auto n = static_cast<int64_t>(groups.size());
            messages_.showMessage(platform::formatGroupedInteger(n) +
                                  (n == 1 ? " group" : " groups"));
            target->setGroups(std::move(groups));
        },
        std::move(job));
}

JobOptions WindowFind::listJobClearingMessage() {
    // The job works on a list of matches taken when it starts, whatever the
    // document does meanwhile; when it is dropped, its progress message goes.
    JobOptions job;
    job.keepsAfterChanges = true;
    job.dropped = alive_.guard([this] { text_.statusBar()->clearMessage(); });
    return job;
}

void WindowFind::sortFindResultsByMatchText(findui::FindResultsPanel& panel) {
    // The number identifies this sort request. The panel gets it back with the list when the job
    // ends and can tell an outdated result from the one it waits for.
    const uint64_t generation = panel.sortGeneration();
    const findui::MatchList list = panel.matches;
    QPointer<findui::FindResultsPanel> target = &panel;
    JobOptions job;
    job.keepsAfterChanges = true;  // the order is of the list, which the panel checks
    // A dropped job still reports its end, with no order, so that the panel does not go on waiting
    // for this sort.
    job.dropped = [target, generation, list] {
        if (target) target->sortDidEnd(generation, list, std::nullopt);
    };
    windowJobs_.jobs().runJob(
        "Sort by Match Text",
        [list](const storage::DocumentSnapshot& snapshot, const platform::CancellationToken& cancel,
               JobProgress&) {
            return findui::orderByMatchText(*list, snapshot.pieces(), snapshot.lines(), &cancel);
        },
        [target, generation, list](std::vector<int64_t> order) {
            if (target) target->sortDidEnd(generation, list, std::move(order));
        },
        std::move(job));
}

// Turns the find's query and switches into a one-condition line filter, leaving out an empty
// query.
void WindowFind::filterToSearchQuery() {
    const search::SearchOptions& find = findController().options;
    if (find.query.empty()) return;
    search::FilterCondition condition;
    // With escapes on, the find bar looks for the expanded text: so does
    // the filter.
    condition.query = find.escapes && !find.regex ? text::unescape(find.query) : find.query;
    condition.caseSensitive = find.caseSensitive;
    condition.wholeWord = find.wholeWord;
    condition.regex = find.regex;
    search::FilterOptions options;
    options.conditions = {condition};
    // With a single condition the combinator makes no difference to the result.
    options.combinator = search::FilterCombinator::and_;
    if (filter_.filterTo(options)) messages_.showMessage("Filtered to the search query");
}

// Follows the filter's scan for hits outside the shown lines: new hits are put into the panel, and
// when the results are withdrawn the find matches take their place.
void WindowFind::filterOutOfSliceResultsDidChange() {
    findui::FindResultsPanel* panel = findResultsPanel();
    if (!panel) return;
    const auto& filter = filter_.controller();
    if (!filter.outOfSliceTotalCount) {
        // Nothing to undo when the panel is hidden or already lists the find matches.
        if (panel->isHidden() ||
            panel->content != findui::FindResultsPanel::Content::outOfSliceFilter)
            return;
        // Back to the find matches.
        panel->canGroupByCapture = false;
        panel->canGroupByColumn = false;
        panel->updateToolbarEnabling();
        const auto& find = findController();
        panel->resetList(find.matches());
        panel->currentMatchIndex = find.currentMatchIndex;
        panel->snapshotVersion = find.snapshotVersion;
        panel->isStale = false;
        panel->selectCurrentRow();
        panel->updateHeader();
        return;
    }
    // Hits open the panel by themselves, but a count of zero does not. A panel that is already
    // open shows the zero as well.
    if (*filter.outOfSliceTotalCount >= 1 && panel->isHidden()) setFindResultsVisible(true);
    if (!panel->isHidden())
        panel->showOutOfSlice(filter.outOfSliceMatches, *filter.outOfSliceTotalCount);
}

void WindowFind::exportFindResults() {
    auto& controller = *find_->controller;
    if (controller.matchVector().empty()) return;
    const findui::MatchList list = controller.matches();
    const std::filesystem::path url = text_.document()->url();
    // The time is written with dots because a colon is not allowed in file names on every
    // platform, and the stamp becomes part of one.
    const std::string stamp =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH.mm.ss")).toStdString();
    messages_.showMessage("Exporting " +
                              platform::formatGroupedInteger(static_cast<int64_t>(list->size())) +
                              " matches\u2026",
                          true);
    // The lines of the snapshot are written whatever the document does
    // meanwhile; a Cancel removes the file.
    JobOptions job = listJobClearingMessage();
    windowJobs_.jobs().runJob(
        "Export Matches",
        [list, url, stamp](const storage::DocumentSnapshot& snapshot,
                           const platform::CancellationToken& cancel, JobProgress&) {
            // Stays empty when there is no temporary folder or the export gives no path; the
            // completion reads the empty path as a failure.
            JobOutputFile written;
            if (auto folder = platform::privateTemporaryDirectory()) {
                if (auto path =
                        findui::exportMatches(*folder, findui::exportFileName(url, stamp), *list,
                                              snapshot.pieces(), snapshot.lines(), &cancel))
                    written = JobOutputFile(std::move(*path));
            }
            return written;
        },
        [this, url](JobOutputFile written) {
            if (written.path().empty()) {
                messages_.showError("Export failed");
                return;
            }
            messages_.showMessage("Matches exported \u2192 new document");
            // Releasing the path hands the finished file over to the host, which opens it as a new
            // document.
            shell_.host().openExport(written.release(), findui::exportTitle(url),
                                     text_.document()->openMode());
        },
        std::move(job));
}

findui::CounterText WindowFind::findCounterText() const {
    return findui::advancedFindSummaryText(*find_->controller);
}

// The message points to Replace All because that works on the match list and needs no caret for
// each match.
void WindowFind::reportCursorCap(int64_t cap) {
    messages_.showWarning("Cursor cap reached (" + platform::formatGroupedInteger(cap) +
                          ") \u2014 use Replace All for bulk changes");
}

void WindowFind::findHandleBulkEdit() {
    if (!find_) return;
    auto& controller = *find_->controller;
    // The old positions are dropped before the new search starts, so nothing is drawn or stepped
    // to at places that the edit has moved.
    controller.clearMatches();
    // A change at many sites (Replace All, its undo, line commands) leaves no
    // list to move; the query is searched again (leaving the selection where
    // the change put it) so that the counter and Find Next answer for the
    // text as it now is.
    if (!controller.options.query.empty()) controller.searchNow(false);
}

void WindowFind::findHandleReload() {
    if (!find_) return;
    auto& controller = *find_->controller;
    controller.clearMatches();
    // The search is put off rather than run: a reload builds the line index anew, and
    // findHandleIndexComplete starts the search once the index is complete.
    if (!controller.options.query.empty()) controller.needsCompletionRerun = true;
}

void WindowFind::findHandleIndexComplete() {
    if (!find_) return;
    auto& controller = *find_->controller;
    if (!controller.needsCompletionRerun) return;
    // Cleared before searching, so one reload leads to one search even if the index reports
    // completion again.
    controller.needsCompletionRerun = false;
    if (!controller.options.query.empty()) controller.searchNow(false);
}

// ---- Advanced find panel ----

WindowFind::AdvancedGlue& WindowFind::advancedGlue() {
    // The scope is attached to the document as soon as it is made, before a range can be set, so
    // that a range is moved by edits from the start.
    if (!advanced_) {
        advanced_ = std::make_unique<AdvancedGlue>();
        advanced_->findScope.attach(text_.document());
    }
    return *advanced_;
}

findui::AdvancedFindPanel* WindowFind::advancedFindPanel() const {
    return advanced_ ? advanced_->findPanel.get() : nullptr;
}

// Gives the scope's bounds as plain numbers, or nothing when the panel was never used or no scope
// is set.
std::optional<std::pair<int64_t, int64_t>> WindowFind::advancedFindScope() const {
    if (!advanced_ || !advanced_->findScope) return std::nullopt;
    return std::pair{advanced_->findScope->lower, advanced_->findScope->upper};
}

// Builds the panel and connects its hooks once, then fills it from the find bar on each call. The
// bar stays the owner of the query, which is why it is opened with its replace row first.
findui::AdvancedFindPanel* WindowFind::showAdvancedFindPanel() {
    AdvancedGlue& glue = advancedGlue();
    if (!glue.findPanel) {
        glue.findPanel = std::make_unique<findui::AdvancedFindPanel>();
        findui::AdvancedFindPanel::Hooks hooks;
        hooks.apply =
            alive_.guard([this](const search::SearchOptions& options,
                                const std::string& replacement, bool wrapAround, bool inSelection) {
                advancedFindApply(options, replacement, wrapAround, inSelection);
            });
        hooks.next = alive_.guard([this] { findController().findNext(); });
        hooks.previous = alive_.guard([this] { findController().findPrevious(); });
        hooks.count = alive_.guard([this] { advancedFindCount(); });
        hooks.findAll = alive_.guard([this] { advancedFindAll(); });
        hooks.findAllOpenDocuments = alive_.guard([this] { advancedFindAllOpenDocuments(); });
        hooks.bookmarkAll = alive_.guard([this] { advancedBookmarkAll(); });
        hooks.replaceCurrent = alive_.guard([this](const std::string& replacement) {
            findController().replaceCurrent(replacement);
        });
        hooks.replaceAll = alive_.guard(
            [this](const std::string& replacement) { replaceAllPreflight(replacement); });
        hooks.panelClosed = alive_.guard([this] { advancedFindPanelClosed(); });
        glue.findPanel->hooks = std::move(hooks);
    }
    showFindBar(true);
    findui::FindBarView* bar = findBar();
    glue.findPanel->show(bar->currentQuery(), bar->replacement(), bar->wrapAround(),
                         shell_.window());
    // Has to come after show, since a panel that is not visible gets no summary.
    advancedFindCounterDidChange();
    return glue.findPanel.get();
}

void WindowFind::advancedFindApply(const search::SearchOptions& options,
                                   const std::string& replacement, bool wrapAround,
                                   bool inSelection) {
    findui::FindBarView* bar = findBar();
    if (!bar) return;
    // The bar takes over the panel's query too, so both show the same search and Find Next from
    // either continues it.
    bar->load(options, replacement, wrapAround);
    AdvancedGlue& glue = advancedGlue();
    if (!inSelection) {
        // Without a scope there is nothing for undo to restore, so the recorded step goes with it.
        glue.findScope.reset();
        glue.scopedReplaceAll.reset();
    } else if (!glue.findScope) {
        // Runs only while no scope is set. Once taken, the range is kept through later queries;
        // otherwise the selection that a search puts on its match would shrink the scope to that
        // match.
        const storage::Selection selection = text_.activeEditorView().selection();
        if (selection.anchor != selection.head) {
            glue.findScope =
                findui::FindScope{static_cast<int64_t>(std::min(selection.anchor, selection.head)),
                                  static_cast<int64_t>(std::max(selection.anchor, selection.head))};
        } else if (glue.findPanel) {
            glue.findPanel->inSelectionCheck()->setChecked(false);
            glue.findPanel->setSummary(QStringLiteral("In selection needs a selection first"),
                                       findui::AdvancedFindPanel::orangeColor());
            glue.holdSummaryUntilResult = true;
        }
    }
    auto& controller = findController();
    // Set before the search is scheduled, so that the search is confined to it. An empty scope
    // means the whole document.
    controller.setScope(glue.findScope);
    controller.scheduleSearch(options);
}

void WindowFind::advancedFindCount() {
    // Passing false keeps the selection in place; the count reaches the panel's summary through
    // the controller's state change.
    findController().searchNow(false);
}

void WindowFind::advancedFindAll() {
    findController().searchNow(false);
    setFindResultsVisible(true);
}

void WindowFind::advancedFindAllOpenDocuments() {
    findui::FindBarView* bar = findBar();
    if (!bar) return;
    // Whole word and escapes do not travel: find in files has neither.
    const search::SearchOptions options = bar->currentQuery();
    shell_.host().findInOpenDocuments(options.query, options.caseSensitive, options.regex);
}

void WindowFind::advancedBookmarkAll() {
    // The bookmarks are set from the callback, after the search, so they use the matches of the
    // present text and not an older list.
    findController().searchNow(
        false, alive_.guard([this] { lineCommands_.bookmarkAllMatches(findController()); }));
}

void WindowFind::advancedFindPanelClosed() {
    if (advanced_) {
        advanced_->findScope.reset();
        advanced_->scopedReplaceAll.reset();
    }
    // The controller has its own copy of the scope, which has to be lifted separately or later
    // searches from the bar would stay inside a range no longer shown.
    if (find_) findController().setScope(std::nullopt);
}

void WindowFind::advancedFindRecordReplaceAll(std::optional<std::pair<int64_t, int64_t>> before,
                                              int64_t replaced, bool undoable) {
    if (!advanced_) return;
    AdvancedGlue& glue = *advanced_;
    // The old record is dropped before the checks, so a Replace All that does not qualify also
    // leaves none behind.
    glue.scopedReplaceAll.reset();
    // There is something to restore only if a scope existed before and after, text was replaced
    // and the step can be undone.
    if (!before || !glue.findScope || replaced == 0 || !undoable) return;
    // Called right after the edits, when the step just made is the next one to undo. The
    // description and storage are still checked before it is recorded.
    const storage::UndoEntry* top = text_.document()->history().nextUndoStep();
    if (!top) return;
    const storage::UndoEntry& step = *top;
    if (step.description != "Replace All" || !ScopedReplaceAll::storageOf(step)) return;
    // If five matches of "ab" in the scope 100 to 200 become "abcd", the text grows by 10 bytes:
    // before is 100 to 200, after is 100 to 210, and undo and redo switch between the two.
    glue.scopedReplaceAll = ScopedReplaceAll{ScopedReplaceAll::storageOf(step),
                                             step.docOffsetAtEdit,
                                             step.cursorBefore,
                                             step.cursorAfter,
                                             findui::FindScope{before->first, before->second},
                                             *glue.findScope,
                                             false};
}

void WindowFind::advancedFindFollowHistory() {
    if (!advanced_ || !advanced_->scopedReplaceAll || !advanced_->findScope) return;
    ScopedReplaceAll& step = *advanced_->scopedReplaceAll;
    // Undo moves the step to the top of the redo stack, redo back to the
    // top of the undo stack.
    const storage::UndoEntry* top = step.undone ? text_.document()->history().nextUndoStep()
                                                : text_.document()->history().nextRedoStep();
    // Another step at the top means that the undo or redo concerned a different change, which
    // leaves this record and the scope as they are.
    if (!top || !step.is(*top)) return;
    step.undone = !step.undone;
    advanced_->findScope = step.undone ? step.before : step.after;
    // The tracked scope and the controller's copy are set together, so the next search runs within
    // the restored range.
    if (find_) findController().setScope(advanced_->findScope);
}

void WindowFind::advancedFindCounterDidChange() {
    findui::AdvancedFindPanel* panel = advancedFindPanel();
    if (!panel || !panel->isVisible()) return;
    if (advanced_->holdSummaryUntilResult) {
        const auto& controller = findController();
        // While a search is running or waiting to start, the held message stays; the first call
        // after that releases it and shows the result.
        if (controller.isSearching || controller.hasPendingDebounce()) return;
        advanced_->holdSummaryUntilResult = false;
    }
    const findui::CounterText summary = findCounterText();
    const bool dark = render::EditorTheme::current().dark();
    QColor color = findui::AdvancedFindPanel::secondaryColor();
    // The secondary tone uses the panel's own color; red and orange are looked up for the theme's
    // light or dark variant, as toneColor does for the bar.
    if (summary.tone != findui::CounterTone::secondary) {
        const render::Rgba rgba = render::systemColor(summary.tone == findui::CounterTone::red
                                                          ? render::SystemColor::red
                                                          : render::SystemColor::orange,
                                                      dark);
        color = render::toQColor(rgba);
    }
    panel->setSummary(QString::fromStdString(summary.text), color);
}

}  // namespace tavrin::window
