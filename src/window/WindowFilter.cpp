// The editor window's filter bar, filter controller and scan job, and the
// strip that shows the scan's progress.

#include "window/WindowFilter.h"

#include <QCheckBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <expected>

#include "document/TavrinDocument.h"
#include "editor/ui/EditorView.h"
#include "findui/AdvancedFilterPanel.h"
#include "findui/FindBarView.h"
#include "findui/FindController.h"
#include "findui/FindResultsPanel.h"
#include "lognav/LogTimeNavigator.h"
#include "persistence/DurableFile.h"
#include "platform/ByteCountFormatter.h"
#include "platform/Paths.h"
#include "platform/Queues.h"
#include "render/ui/ViewportRenderer.h"
#include "search/SearchEngine.h"
#include "tools/Presets.h"
#include "window/DocumentJobs.h"
#include "window/LineRanges.h"
#include "window/StatusBarView.h"
#include "window/WindowFilter.h"
#include "window/WindowPane.h"

namespace tavrin::window {

namespace {

// The window's pane as the filter controller sees it.
class PaneAdapter final : public findui::FilterPane {
public:
    // Keeps a reference, not ownership: the pane must outlive its adapter.
    explicit PaneAdapter(WindowPane& pane) : pane_(pane) {}

    void setFilterProjection(std::shared_ptr<search::FilterProjection> projection) override {
        pane_.renderer().setFilterProjection(std::move(projection));
    }
    // Through the pane's own repaint, which a key's edit holds back until it
    // knows the rows it changed.
    void redraw() override {
        // The wrap map is rebuilt before the pane is told of the change, so that what the pane
        // does in response reads the new map.
        pane_.renderer().wrap->rebuildWrapMap();
        pane_.documentDidChange();
    }
    uint64_t caretOffset() const override { return pane_.selection().head; }
    std::optional<int64_t> firstRow(int64_t line) const override {
        return pane_.renderer().firstRow(line);
    }
    double lineHeight() const override { return pane_.renderer().lineHeight; }
    void scrollToTop() override { pane_.setScrollOffsetY(0); }
    // Scrolls as little as needed. With top 100 and 300 visible, a row at y 380 of height 40 ends
    // at 420, past 400, so the offset becomes 120. A rectangle already in view moves nothing.
    void scrollRectToVisible(double y, double height) override {
        const double top = pane_.scrollOffsetY();
        const double visible = std::max(1, pane_.widget()->height());
        if (y < top) {
            pane_.setScrollOffsetY(y);
        } else if (y + height > top + visible) {
            // The smaller value matters for a rectangle taller than the pane: y 500 and height 400
            // in 300 visible would give 600 and hide its start, so 500 is used.
            pane_.setScrollOffsetY(std::min(y, y + height - visible));
        }
    }

private:
    WindowPane& pane_;
};

bool constrainsAnything(const search::FilterOptions& options) {
    return findui::FilterController::constrains(options);
}

}  // namespace

// ---- The job strip ----

class WindowJobStrip::Job final : public platform::ListedJob {
public:
    // The job may outlive the strip (a widget of the window): it tracks it.
    Job(WindowJobStrip& strip, std::shared_ptr<platform::ListedJob> listed,
        std::function<void()> cancelAction)
        : strip_(&strip), listed_(std::move(listed)), cancelAction_(std::move(cancelAction)) {}
    bool isFinished() const override { return finished_; }
    void report(double progress) override {
        if (finished_) return;
        // The application's list is told before the strip is tested, so its progress goes on after
        // the strip's widget is gone.
        if (listed_) listed_->report(progress);
        if (!strip_) return;
        // Scales to the bar's range of 0 to 1000 after clamping: 0.375 becomes 375, and 1.7
        // becomes 1000.
        strip_->progress_->setValue(static_cast<int>(std::clamp(progress, 0.0, 1.0) * 1000));
    }
    void finish(const std::string& summary) override {
        if (finished_) return;
        // Set before anything else is called, so that a call coming back into this job finds it
        // finished and returns. The first summary stands.
        finished_ = true;
        if (listed_) listed_->finish(summary);
        if (!strip_) return;
        strip_->lastSummary_ = summary;
        // A job begun later has taken the strip over by then, and an older one that ends must not
        // hide it.
        if (strip_->current_.lock().get() == this) strip_->hide();
    }
    // Cancels through the application's list when the job is listed there,
    // so that the list records it as cancelled.
    void cancel() override {
        if (finished_) return;
        // The list received the same cancel action in begin, so it is not run here as well. The
        // job is not marked finished at this point; that waits for finish.
        if (listed_) {
            listed_->cancel();
            return;
        }
        // Called through a local copy, which lives until the call ends. If the action finishes the
        // job itself, the finish below does nothing and the earlier summary is kept.
        if (auto action = cancelAction_) action();
        finish("cancelled");
    }

private:
    // Becomes null when the strip is destroyed, which is what report and finish test before
    // touching it.
    QPointer<WindowJobStrip> strip_;
    std::shared_ptr<platform::ListedJob> listed_;
    std::function<void()> cancelAction_;
    bool finished_ = false;
};

WindowJobStrip::WindowJobStrip(QWidget* parent) : QWidget(parent) {
    title_ = new QLabel(this);
    progress_ = new QProgressBar(this);
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    progress_->setMaximumWidth(160);
    progress_->setMaximumHeight(10);
    cancel_ = new QToolButton(this);
    cancel_->setText(QStringLiteral("Cancel"));
    cancel_->setAccessibleName(QStringLiteral("Cancel Job"));
    connect(cancel_, &QToolButton::clicked, this, [this] {
        // The strip holds the job weakly, so a click after the job has gone does nothing. The
        // locked pointer keeps the job alive while it cancels.
        if (auto job = current_.lock()) job->cancel();
    });
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 2, 8, 2);
    row->setSpacing(8);
    row->addWidget(title_);
    row->addWidget(progress_);
    row->addWidget(cancel_);
    row->addStretch(1);
    hide();
}

std::shared_ptr<platform::ListedJob> WindowJobStrip::begin(const std::string& title,
                                                           std::function<void()> cancel) {
    std::shared_ptr<platform::ListedJob> listed;
    // The list is optional: with none installed, the job reports to the strip alone. The action is
    // passed on here before the next line moves it away.
    if (auto jobs = platform::JobList::installed()) listed = jobs->begin(title, cancel);
    auto job = std::make_shared<Job>(*this, std::move(listed), std::move(cancel));
    // The newest job takes the strip: its title shows and Cancel reaches it, while an earlier one
    // keeps running. As this is a weak pointer, the caller must hold the returned job for as long
    // as it runs.
    current_ = job;
    title_->setText(QString::fromStdString(title));
    progress_->setValue(0);
    show();
    return job;
}

// ---- The window's filter ----

WindowFilter::WindowFilter(WindowText& text, WindowMessages& messages, WindowJobs& jobs,
                           WindowShell& shell, QWidget* barParent, QWidget* jobParent)
    : text_(text),
      messages_(messages),
      windowJobs_(jobs),
      shell_(shell),
      barParent_(barParent),
      jobParent_(jobParent) {
    auto document = text.document();
    primaryPane_ = std::make_shared<PaneAdapter>(text.editorView());
    controller_ = findui::FilterController::make(document, primaryPane_);
    observers_.push_back(controller_->onStateChanged.add([this] { renderStatus(); }));
    // The strip is looked up when a job begins, not now, so a window that has not filtered yet has
    // no strip. Without a place for one the controller gets a null job.
    controller_->beginJob =
        [this](const std::string& title,
               std::function<void()> cancel) -> std::shared_ptr<platform::ListedJob> {
        WindowJobStrip* strip = jobStrip();
        if (!strip) return nullptr;
        return strip->begin(title, std::move(cancel));
    };
    controller_->logRulesDidChange();  // the first context seen

    // A replaceable member, so the name can be asked for in another way. Whatever replaces it
    // should call done with no value for a cancel, as the dialog here does.
    namePrompt = [](QWidget* parent, std::function<void(std::optional<std::string>)> done) {
        auto* dialog = new QInputDialog(parent);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setWindowModality(Qt::WindowModal);
        dialog->setWindowTitle(QStringLiteral("Save Filter"));
        dialog->setLabelText(QStringLiteral(
            "Name this filter configuration. An existing filter with the same name is replaced."));
        dialog->setOkButtonText(QStringLiteral("Save"));
        dialog->setCancelButtonText(QStringLiteral("Cancel"));
        // QInputDialog has no setter for placeholder text, so its inner line edit is looked up,
        // and left alone when it is not found.
        if (auto* field = dialog->findChild<QLineEdit*>())
            field->setPlaceholderText(QStringLiteral("Filter name"));
        QObject::connect(dialog, &QInputDialog::finished, dialog, [dialog, done](int result) {
            if (result == QDialog::Accepted)
                done(dialog->textValue().toStdString());
            else
                done(std::nullopt);
        });
        dialog->open();
    };

    auto& d = *document;
    // After the window's own handlers have given the renderers the new rules.
    observers_.push_back(
        d.events().onLogRulesChanged.add([this] { controller_->logRulesDidChange(); }));
    observers_.push_back(
        d.events().onLogTimestampSettingsChanged.add([this] { controller_->logRulesDidChange(); }));
    // Slices and tails that load more, followed files that grow and
    // reloads: the filter follows the lines there are now.
    observers_.push_back(
        d.events().onLoadedRangeChanged.add([this](const document::LoadedRangeChange& change) {
            // The controller follows the change first; the status drawn next then shows its new
            // state.
            controller_->loadedRangeDidChange(change);
            renderStatus();
        }));
    observers_.push_back(
        d.events().onIndexProgress.add([this](const storage::LineIndexSnapshot& lines) {
            // Progress events of an unfinished index are passed over; a rerun waits for the
            // complete set of lines.
            if (!lines.isComplete) return;
            if (controller_->needsCompletionRerun) {
                // Cleared before the refresh, so that one request gives one rerun, and a request
                // made during the refresh is not wiped out.
                controller_->needsCompletionRerun = false;
                controller_->isSuspended = false;
                controller_->refresh();
            }
        }));

    observers_.push_back(
        text.editorView().onSelectionChanged.add([this] { paneSelectionChanged(); }));
    // A copy from a filtered pane first makes the filter fresh.
    if (auto* view = text.editorView().editorView()) {
        // Returning false stops the copy. The user then reads the controller's reason instead of
        // getting text that does not match the rows shown.
        view->interaction().ensureProjectionFreshForExport = [this] {
            if (controller_->prepareExport()) return true;
            message("Copy cancelled — " + controller_->exportBlockReason,
                    platform::MessageSeverity::warning);
            return false;
        };
    }
}

std::shared_ptr<WindowFilter> WindowFilter::make(WindowText& text, WindowMessages& messages,
                                                 WindowJobs& jobs, WindowShell& shell,
                                                 QWidget* barParent, QWidget* jobParent) {
    // A filter has to be created through here. self_ can be set only once a shared pointer exists,
    // and the cancel hook, the bar's delegate and the panel's callbacks all draw on it, so the
    // hook cannot be installed in the constructor.
    auto filter = std::make_shared<WindowFilter>(text, messages, jobs, shell, barParent, jobParent);
    filter->self_ = filter;
    filter->installCancelHook(text.editorView());
    return filter;
}

void WindowFilter::installCancelHook(WindowPane& pane) {
    auto* view = pane.editorView();
    if (!view) return;
    std::weak_ptr<WindowFilter> weak = self_;
    // The result tells the view whether the cancel was used up. False, when the filter is gone or
    // there is nothing to clear, leaves it to the view.
    view->onCancelOperation = [weak] {
        const auto self = weak.lock();
        if (!self) return false;
        const auto state = self->validateAction("clearFilter");
        if (!state || !state->enabled) return false;
        self->clearFilter();
        return true;
    };
}

findui::FilterBarView* WindowFilter::bar() const {
    // Builds the bar on first demand and returns the same one afterwards. The result is null when
    // there is neither a bar nor a parent to build it in, so callers test it.
    if (bar_ || !barParent_) return bar_;
    auto* bar = new findui::FilterBarView(barParent_);
    // Hidden before it joins the layout, so that building a bar, which a mere query may cause,
    // does not make it appear.
    bar->hide();
    std::weak_ptr<document::TavrinDocument> weakDocument = text_.document();
    bar->timestampSettingsProvider =
        [weakDocument]() -> std::optional<lognav::LogTimestampSettings> {
        if (auto doc = weakDocument.lock()) return doc->logTimestamps().settings();
        return std::nullopt;
    };
    bar->setDelegate(self_);
    bar_ = bar;
    // Under the find bar when there is one, else first in the column.
    if (auto* column = qobject_cast<QVBoxLayout*>(barParent_->layout())) {
        QLayoutItem* first = column->count() > 0 ? column->itemAt(0) : nullptr;
        // A column that starts with the find bar gets the filter bar at index 1; an empty column,
        // or one that starts with something else, gets it at 0.
        const bool findBarFirst =
            first && dynamic_cast<findui::FindBarView*>(first->widget()) != nullptr;
        column->insertWidget(findBarFirst ? 1 : 0, bar);
    }
    const auto s = status();
    // Records what the new bar is about to show, so that noteStatusRefresh compares with the right
    // value from the start.
    lastPushedFilterStale_ = s.isStale;
    bar->render(s);
    return bar;
}

WindowJobStrip* WindowFilter::jobStrip() const {
    if (jobs_ || !jobParent_) return jobs_;
    jobs_ = new WindowJobStrip(jobParent_);
    // Right under the panes: above the results panel when there is one,
    // else above the status bar.
    if (auto* column = qobject_cast<QVBoxLayout*>(jobParent_->layout())) {
        // Starts at the end of the column and stops at the first widget that has to stay below the
        // strip. In a column of panes, results panel and status bar the strip goes in at index 1.
        int index = column->count();
        for (int i = 0; i < column->count(); ++i) {
            QWidget* widget = column->itemAt(i)->widget();
            if (dynamic_cast<findui::FindResultsPanel*>(widget) != nullptr ||
                (widget && widget == text_.statusBar())) {
                index = i;
                break;
            }
        }
        column->insertWidget(index, jobs_);
    }
    return jobs_;
}

WindowFilter::~WindowFilter() {
    // The work is cancelled first, while the bar and the strip still exist for whatever the
    // controller reports as it stops.
    controller_->cancel();
    delete bar_;
    delete jobs_;
}

// Called with a pane when the window splits and with null when the split ends. The former pane's
// observer is dropped in both cases, so a closed pane no longer reaches the controller.
void WindowFilter::attachSecondaryPane(WindowPane* pane) {
    secondaryPane_ = pane ? std::make_shared<PaneAdapter>(*pane) : nullptr;
    controller_->secondaryPane = secondaryPane_;
    secondaryPaneObserver_.reset();
    if (!pane) return;
    installCancelHook(*pane);
    secondaryPaneObserver_ = pane->onSelectionChanged.add([this] { paneSelectionChanged(); });
}

void WindowFilter::paneSelectionChanged() {
    // Both panes lead here: a selection that moves makes the controller do now the re-evaluation
    // it had put off.
    controller_->flushPendingReevaluation();
}

void WindowFilter::windowWillClose() {
    controller_->cancel();
    // From here on, events of the document and the main pane no longer reach the filter, which may
    // still exist for a while after the window has closed. The panel is hidden, not destroyed.
    observers_.clear();
    if (advancedPanel_ && advancedPanel_->panel()) advancedPanel_->panel()->hide();
}

void WindowFilter::message(const std::string& text, platform::MessageSeverity severity) {
    messages_.showMessage(text, false, severity);
}

findui::FilterBarStatus WindowFilter::status() const {
    const auto& c = *controller_;
    findui::FilterBarStatus s;
    // A query and an active filter are separate things: options can constrain the lines before a
    // projection exists, for instance while the first scan runs or Enter is awaited.
    s.hasQuery = constrainsAnything(c.options);
    s.active = c.projection != nullptr;
    s.isFiltering = c.isFiltering;
    s.progressFraction = c.progressFraction;
    s.pressEnterMode = c.pendingManualRun;
    s.compileError = c.compileError;
    s.timedOut = c.timedOut;
    s.isStale = c.isProjectionStale();
    s.suspended = c.isSuspended;
    const auto snapshot = text_.document()->snapshot();
    const auto& lines = snapshot.lines();
    if (c.projection) s.visibleLines = c.projection->visibleLineCount();
    // Takes the larger count, because the projection and the index can be of different ages. A
    // projection over 1000 lines with an index that has reached 200 reports 1000, so the visible
    // count does not exceed the total.
    s.totalLines = std::max<int64_t>(
        {c.projection ? c.projection->bitset().lineCount() : 0, lines.lineCount(), 0});
    if (c.filtersLoadedSliceOnly()) {
        // Both values are unsigned, so the comparison comes before the subtraction. A buffer end
        // of 10 MB and a window start of 4 MB cover 6 MB; an end at or before the start gives 0
        // instead of a huge number.
        const uint64_t covered =
            lines.bufferLength() > lines.windowStart ? lines.bufferLength() - lines.windowStart : 0;
        s.sliceLabel = "filtering loaded slice (" +
                       platform::formatByteCount(covered, platform::kUnitsKBtoGB) + " of " +
                       platform::formatByteCount(snapshot.totalLength(), platform::kUnitsKBtoGB) +
                       ")";
    }
    s.scanningEntireFile = c.isScanningWholeFile;
    s.entireFileProgress = c.wholeFileProgress;
    s.entireFileScanFailed = c.wholeFileScanFailed;
    s.outOfSliceCount = c.outOfSliceTotalCount;
    return s;
}

void WindowFilter::renderStatus() {
    if (bar_) {
        const auto s = status();
        lastPushedFilterStale_ = s.isStale;
        bar_->render(s);
    }
    // Runs without a bar too, since the status line is there either way. The staleness flag is
    // already up to date here, so a noteStatusRefresh that follows finds no difference.
    text_.refreshStatus();
}

void WindowFilter::noteStatusRefresh() {
    if (!bar_ || bar_->isHidden()) return;
    // Staleness can change with an edit that sends no filter event. Comparing this one flag keeps
    // frequent status refreshes cheap: the full status is built just when the flag has flipped.
    if (controller_->isProjectionStale() == lastPushedFilterStale_) return;
    const auto s = status();
    lastPushedFilterStale_ = s.isStale;
    bar_->render(s);
}

// ---- Showing ----

std::shared_ptr<platform::ListedJob> WindowFilter::beginStripJob(const std::string& title,
                                                                 std::function<void()> cancel) {
    return jobStrip()->begin(title, std::move(cancel));
}

bool WindowFilter::filterTo(const search::FilterOptions& options) {
    auto* shown = bar();
    if (!shown) return false;
    if (shown->isHidden()) showFilterBar();
    shown->setOptions(options);
    // Reads the options back from the bar, so that what runs is what the bar shows. The refresh
    // then applies them at once, where scheduling alone leaves the moment to the controller.
    controller_->scheduleFilter(shown->currentOptions());
    controller_->refresh();
    return true;
}

bool WindowFilter::entireFileOffered() const {
    // Takes both conditions: the filter covers just a loaded slice, so there is more file to scan,
    // and the document has no transcoding scratch file.
    return controller_->filtersLoadedSliceOnly() && !text_.document()->transcodeScratchURL();
}

void WindowFilter::showFilterBar() {
    findui::FilterBarView* shown = bar();
    if (!shown) return;
    // Asked again at each showing, as the document may have come to read as a log since the last
    // one.
    shown->setLogModeAvailable(text_.isLogDocument());
    shown->show();
    const bool offered = entireFileOffered();
    shown->entireFileButton()->setVisible(offered);
    // A button that is hidden but still checked would mislead the filter panel, which reads its
    // state when it opens.
    if (!offered) shown->entireFileButton()->setChecked(false);
    shown->queryField()->setFocus(Qt::ShortcutFocusReason);
    shown->queryField()->selectAll();
}

void WindowFilter::toggleFilterBar() {
    // No bar built yet counts as hidden.
    if (!bar_ || bar_->isHidden())
        showFilterBar();
    else
        hideFilterBar();
}

void WindowFilter::hideFilterBar() {
    if (!bar_ || bar_->isHidden()) return;
    // Hiding the bar this way also removes the filter, so no lines stay hidden without a bar to
    // explain it. dismissFilterBar closes the bar and leaves the filter in force.
    controller_->clear();
    bar_->clear();
    bar_->hide();
    focusActiveEditor();
}

void WindowFilter::clearFilter() {
    controller_->clear();
    if (bar_) bar_->clear();
    renderStatus();
}

namespace {

std::string_view actionName(std::string_view name) {
    // Accepts both forms of a name: "clearFilter:" and "clearFilter" mean the same action.
    if (name.ends_with(':')) name.remove_suffix(1);
    return name;
}

}  // namespace

// No value means that the name is not a filter action and may be asked about elsewhere; a disabled
// state means that it is one, but not usable now.
std::optional<WindowFilter::ActionState> WindowFilter::validateAction(std::string_view name) const {
    name = actionName(name);
    const bool shown = bar_ && !bar_->isHidden();
    const auto& c = *controller_;
    // A bar that can still be built counts as available, so the query itself does not build one.
    const bool available = bar_ || barParent_;
    if (name == "toggleFilterBar") return ActionState{available, shown};
    if (name == "showFilterBar") return ActionState{available};
    if (name == "hideFilterBar") return ActionState{shown};
    // There can be something to clear without a projection: a typed query, a run waiting for
    // Enter, or an expression that failed to compile. The panes' cancel hook relies on this same
    // test.
    if (name == "clearFilter")
        return ActionState{c.projection != nullptr || constrainsAnything(c.options) ||
                           c.pendingManualRun || c.compileError.has_value()};
    if (name == "refreshFilter") return ActionState{shown && constrainsAnything(c.options)};
    if (name == "saveFilterAs") return ActionState{shown};
    if (name == "toggleEntireFileFilter")
        return ActionState{shown && entireFileOffered(), c.wholeFileEnabled};
    if (name == "extractFilteredLines")
        return ActionState{c.projection != nullptr && !c.isSuspended};
    return std::nullopt;
}

bool WindowFilter::performAction(std::string_view name) {
    const auto state = validateAction(name);
    if (!state) return false;
    // True here means that the name was recognised, not that something was done. A disabled action
    // is thereby swallowed and not passed on to another handler.
    if (!state->enabled) return true;
    name = actionName(name);
    if (name == "toggleFilterBar") {
        toggleFilterBar();
    } else if (name == "showFilterBar") {
        showFilterBar();
    } else if (name == "hideFilterBar") {
        hideFilterBar();
    } else if (name == "clearFilter") {
        clearFilter();
    } else if (name == "refreshFilter") {
        refreshFilter();
    } else if (name == "saveFilterAs") {
        // The bar can be used without a test, because validation has just required it to be shown.
        // The same holds for the Entire File branch.
        promptSaveFilter(*bar_);
    } else if (name == "toggleEntireFileFilter") {
        const bool on = !controller_->wholeFileEnabled;
        // The button is set before the check, which may turn it off again when it refuses the
        // scan.
        bar_->entireFileButton()->setChecked(on);
        validateEntireFileFilter(*bar_, on);
    } else if (name == "extractFilteredLines") {
        extractFilteredLines();
    }
    return true;
}

platform::ActionSpecs WindowFilter::actionSpecs() {
    static constexpr platform::ActionSpec kSpecs[] = {
        {.name = kToggleFilterBarAction,
         .title = "Filter Lines",
         .key = "Ctrl+Shift+L",
         .checkable = true},
        {kRefreshFilterAction, "Refresh Filter"},
        {kClearFilterAction, "Clear Filter"},
        {kOpenFilterPanelAction, "Filter Panel\u2026"},
        {.name = kToggleEntireFileFilterAction, .title = "Filter Entire File", .checkable = true},
        {kSaveFilterAsAction, "Save Filter As\u2026"},
        {kExtractFilteredLinesAction, "Extract Filtered Lines"},
    };
    return kSpecs;
}

void WindowFilter::registerActions(ActionRegistry& registry) {
    for (const std::string_view name :
         {kToggleFilterBarAction, kRefreshFilterAction, kClearFilterAction,
          kToggleEntireFileFilterAction, kSaveFilterAsAction, kExtractFilteredLinesAction}) {
        // Two of the actions are toggles and carry a check mark; for the others the checked field
        // is left as it is by default.
        const bool marked = name == kToggleFilterBarAction || name == kToggleEntireFileFilterAction;
        registry.add(
            name,
            [this, name, marked](int) {
                // A closed window answers with the default state, without looking at the bar or
                // the controller.
                const auto state = shell_.isClosed() ? std::nullopt : validateAction(name);
                if (!state) return window::ActionState{};
                window::ActionState result{state->enabled};
                if (marked) result.checked = state->checked;
                return result;
            },
            [this, name](int) { performAction(name); });
    }
    registry.add(
        kOpenFilterPanelAction,
        [this](int) {
            // The panel works on the bar's options, so it borrows the state of showFilterBar:
            // where no bar can be had, the panel is not offered either.
            const auto state = shell_.isClosed() ? std::nullopt : validateAction("showFilterBar");
            return window::ActionState{state && state->enabled};
        },
        [this](int) { openAdvancedFilterPanel(false); });
}

void WindowFilter::dismissFilterBar() {
    // Leaves the controller alone: the lines stay filtered after the bar has gone, unlike with
    // hideFilterBar.
    if (bar_) bar_->hide();
    focusActiveEditor();
}

void WindowFilter::focusActiveEditor() {
    text_.activeEditorView().widget()->setFocus(Qt::OtherFocusReason);
}

// ---- Editing and applying ----

void WindowFilter::filterBarDidEdit(findui::FilterBarView& bar) {
    // Schedules without a refresh, so the controller can wait while the user is still typing. No
    // query is recorded here either, which keeps half-typed text out of the history.
    controller_->scheduleFilter(bar.currentOptions());
}

void WindowFilter::filterBarDidChange(findui::FilterBarView& bar) {
    const auto options = bar.currentOptions();
    controller_->scheduleFilter(options);
    controller_->refresh();
    // The history takes the first condition's query when it has text; further conditions of a
    // chain are not recorded.
    if (!options.conditions.empty() && !options.conditions.front().query.empty())
        tools::recordFilterQuery(options.conditions.front().query);
}

void WindowFilter::refreshFilter() {
    // An explicit refresh lifts a suspension, which would otherwise go on blocking things such as
    // the extract action.
    controller_->isSuspended = false;
    controller_->refresh();
}

void WindowFilter::validateEntireFileFilter(findui::FilterBarView& bar, bool enabled) {
    // Only turning the scan on is refused for a transcoded document. The button is unchecked again
    // to match wholeFileEnabled, which has not been touched.
    if (enabled && text_.document()->transcodeScratchURL()) {
        bar.entireFileButton()->setChecked(false);
        message(kTranscodedRefusal, platform::MessageSeverity::warning);
        return;
    }
    // A call for the state already in force returns here, so a second one does not start the scan
    // again.
    if (controller_->wholeFileEnabled == enabled) return;
    controller_->wholeFileEnabled = enabled;
    if (enabled) {
        controller_->startWholeFileScan();
    } else {
        // Stopped before the results are cleared, so that a running scan does not add hits to the
        // emptied list.
        controller_->stopWholeFileScan();
        controller_->clearOutOfSliceResults();
    }
    renderStatus();
}

void WindowFilter::promptSaveFilter(findui::FilterBarView& bar) {
    // The options are read before the prompt opens and kept for its answer. What is saved is the
    // filter as it was then, even if the bar has changed in the meantime.
    const auto options = bar.currentOptions();
    if (!constrainsAnything(options)) {
        message("Nothing to save — filter is empty");
        return;
    }
    // Guards the captured this as well: the destructor deletes the bar, so when the bar is gone
    // the answer is dropped before the filter is touched.
    QPointer<findui::FilterBarView> alive = bar_;
    namePrompt(shell_.window(), [this, alive, options](std::optional<std::string> answer) {
        if (!alive || !answer) return;
        const std::string& raw = *answer;
        const auto first = raw.find_first_not_of(" \t");
        // A name that is empty or made of spaces and tabs saves nothing, without a message.
        if (first == std::string::npos) return;
        const auto last = raw.find_last_not_of(" \t");
        // Cuts spaces and tabs off both ends: in "  errors " the first kept character is at 2 and
        // the last at 7, so 6 characters remain, "errors".
        const std::string name = raw.substr(first, last - first + 1);
        tools::NamedFilterStore::save({name, options});
        message("Saved filter “" + name + "”");
    });
}

void WindowFilter::extractFilteredLines() {
    // Must come before the runs are read: it makes the filter fresh or refuses with a reason.
    // Otherwise the new file could hold lines chosen for an older text.
    if (!controller_->prepareExport()) {
        message("Extract cancelled — " + controller_->exportBlockReason,
                platform::MessageSeverity::warning);
        return;
    }
    const auto runs = controller_->visibleLineRuns();
    // Covers two cases with one message: no runs to be had, and a filter that hides every line.
    if (!runs || runs->empty()) {
        message("Nothing to extract — no visible lines");
        return;
    }
    windowJobs_.extractToNewDocument(*runs, "filtered");
}

void WindowFilter::addFilterCondition() {
    openAdvancedFilterPanel(true);
}

void WindowFilter::openFilterPanel() {
    openAdvancedFilterPanel(false);
}

void WindowFilter::importFilterTerms(int64_t kept, int64_t found) {
    // Two outcomes: 1 of 1 reads "Imported 1 filter term as OR chain", while 50 of 80 reads
    // "Imported first 50 of 80 filter terms as OR chain" and is a warning, as terms were left out.
    if (kept >= found)
        message("Imported " + std::to_string(kept) +
                (kept == 1 ? " filter term" : " filter terms") + " as OR chain");
    else
        message("Imported first " + std::to_string(kept) + " of " + std::to_string(found) +
                    " filter terms as OR chain",
                platform::MessageSeverity::warning);
}

// ---- Filter panel ----

findui::AdvancedFilterPanel* WindowFilter::showAdvancedFilterPanel() {
    // Builds the panel on first use and returns the same one later. It does not put it on screen;
    // openAdvancedFilterPanel does that.
    if (advancedPanel_) return advancedPanel_.get();
    auto panel = std::make_unique<findui::AdvancedFilterPanel>();
    // The panel's callbacks hold the filter weakly: they do not keep it alive, and once it is gone
    // the providers give no value and the hooks do nothing.
    std::weak_ptr<WindowFilter> weak = self_;
    panel->timestampSettingsProvider = [weak]() -> std::optional<lognav::LogTimestampSettings> {
        const auto self = weak.lock();
        if (!self) return std::nullopt;
        return self->text_.document()->logTimestamps().settings();
    };
    panel->liveSeverityGateProvider = [weak]() -> std::optional<lognav::LogSeverityRange> {
        const auto self = weak.lock();
        if (!self) return std::nullopt;
        return self->liveSeverityGate();
    };
    panel->dayAnchorProvider = [weak]() -> std::optional<lognav::LogInstant> {
        const auto self = weak.lock();
        if (!self) return std::nullopt;
        return self->dayAnchor();
    };
    findui::AdvancedFilterPanel::Hooks hooks;
    hooks.apply = [weak](const search::FilterOptions& options, bool scanEntireFile) {
        if (const auto self = weak.lock()) self->advancedFilterApply(options, scanEntireFile);
    };
    hooks.extractAll = [weak] {
        if (const auto self = weak.lock()) self->extractFilteredLines();
    };
    hooks.clear = [weak] {
        if (const auto self = weak.lock()) self->advancedFilterClear();
    };
    panel->hooks = std::move(hooks);
    advancedPanel_ = std::move(panel);
    return advancedPanel_.get();
}

void WindowFilter::openAdvancedFilterPanel(bool addingCondition) {
    WindowFilter& f = *this;
    findui::FilterBarView* bar = f.bar();
    if (!bar) return;
    if (bar->isHidden()) f.showFilterBar();
    findui::AdvancedFilterPanel* panel = showAdvancedFilterPanel();
    const bool offered = f.entireFileOffered();
    // Read after showFilterBar, which unchecks the button where a scan of the entire file is not
    // offered.
    const bool scanning = bar->entireFileButton()->isChecked();
    if (addingCondition)
        panel->showAddingCondition(bar->currentOptions(), offered, scanning, shell_.window());
    else
        panel->show(bar->currentOptions(), offered, scanning, shell_.window());
}

void WindowFilter::advancedFilterApply(const search::FilterOptions& options, bool scanEntireFile) {
    WindowFilter& f = *this;
    findui::FilterBarView* bar = f.bar();
    if (!bar) return;
    bar->setOptions(options);
    auto& controller = f.controller();
    // The new options go to the controller before the scan flag is dealt with, because turning the
    // scan on starts it right away and it should look for the new query. The refresh for the
    // loaded lines follows last.
    controller.scheduleFilter(options);
    // The scan flag counts only where the bar offers Entire File (a UTF-8
    // slice); it then works as the bar's own toggle does.
    if (f.entireFileOffered() && bar->entireFileButton()->isChecked() != scanEntireFile) {
        bar->entireFileButton()->setChecked(scanEntireFile);
        f.validateEntireFileFilter(*bar, scanEntireFile);
    }
    controller.refresh();
    if (!options.conditions.empty() && !options.conditions.front().query.empty())
        tools::recordFilterQuery(options.conditions.front().query);
    f.renderStatus();
}

void WindowFilter::advancedFilterClear() {
    clearFilter();
}

// Finds a day for times entered without one. The timestamp near the active caret comes first, then
// the first one at the top of the loaded text; without timestamp settings, or with neither found,
// there is no anchor.
std::optional<lognav::LogInstant> WindowFilter::dayAnchor() {
    const auto& document = text_.document();
    const auto& settings = document->logTimestamps().settings();
    if (!settings) return std::nullopt;
    if (auto near =
            timestampNearCaret(*document, text_.activeEditorView().selection().head, *settings))
        return near;
    // Only the first 64 lines, and only the start of each: never a long scan.
    constexpr int64_t kAnchorScanLines = 64;
    // One snapshot serves both the lines and the pieces, so that they describe the same state of
    // the text. It stays in a local for as long as the source reads from it.
    const auto snapshot = document->snapshot();
    const lognav::LogSnapshotLineSource source{snapshot.lines(), snapshot.pieces()};
    const lognav::LogTimestampConverter converter(*settings);
    if (auto stamped =
            lognav::LogTimeNavigator::scanLineTimestamp(source, converter, 0, kAnchorScanLines))
        return stamped->date;
    return std::nullopt;
}

std::optional<lognav::LogSeverityRange> WindowFilter::liveSeverityGate() const {
    // A bar never built has no gate.
    if (!builtBar()) return std::nullopt;
    // Takes the gate from the bar's present options, so an edit that has not been run yet already
    // counts.
    return builtBar()->currentOptions().severityGate;
}

}  // namespace tavrin::window
