#pragma once
// The editor window's side of the line filter: it owns the filter bar and
// the filter controller, answers the bar's requests, keeps the bar's counter
// in step with the controller, feeds the controller the document's edits,
// the caret's moves and log-rule changes, shows the entire-file scan as
// a job with progress and Cancel above the status bar, and owns the "Filter
// Lines" panel, whose requests become calls on the bar and the controller.

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "findui/FilterBarView.h"
#include "findui/FilterController.h"
#include "lognav/LogSeverity.h"
#include "lognav/LogTimestampSettings.h"
#include "platform/MessageSeverity.h"
#include "platform/ObserverList.h"
#include "window/ActionRegistry.h"
#include "window/FeaturePorts.h"
#include "window/WindowPorts.h"

class QLabel;
class QProgressBar;
class QToolButton;

namespace tavrin::findui {
class AdvancedFilterPanel;
}

namespace tavrin::window {

class WindowPane;

// One running job under the window's panes: title, progress and Cancel.
class WindowJobStrip final : public QWidget {
    Q_OBJECT
public:
    explicit WindowJobStrip(QWidget* parent = nullptr);
    std::shared_ptr<platform::ListedJob> begin(const std::string& title,
                                               std::function<void()> cancel);
    QLabel* titleLabel() const { return title_; }
    QProgressBar* progressBar() const { return progress_; }
    QToolButton* cancelButton() const { return cancel_; }
    // The summary of the last finished job ("cancelled", "1,234 matches …").
    const std::string& lastSummary() const { return lastSummary_; }

private:
    class Job;
    QLabel* title_;
    QProgressBar* progress_;
    QToolButton* cancel_;
    std::weak_ptr<Job> current_;
    std::string lastSummary_;
};

class WindowFilter final : public findui::FilterBarDelegate, public WindowLineFilter {
public:
    static constexpr const char* kTranscodedRefusal =
        "Entire File isn't available for non-UTF-8 files — the whole-file scan reads the "
        "original bytes, not the transcoded text";

    // The bar and the job strip are built under the given parents (the
    // window's column) when first needed: most windows never show them.
    // Its controller's events tell who listens that the filter's lines
    // changed and that its hits outside a loaded slice did.
    static std::shared_ptr<WindowFilter> make(WindowText& text, WindowMessages& messages,
                                              WindowJobs& jobs, WindowShell& shell,
                                              QWidget* barParent, QWidget* jobParent);
    WindowFilter(WindowText& text, WindowMessages& messages, WindowJobs& jobs, WindowShell& shell,
                 QWidget* barParent, QWidget* jobParent);
    ~WindowFilter() override;

    // Build on first call (hidden): the bar goes under the find bar, the job
    // strip above the results panel and the status bar.
    findui::FilterBarView* bar() const;
    WindowJobStrip* jobStrip() const;
    // None until built.
    findui::FilterBarView* builtBar() const { return bar_; }
    WindowJobStrip* builtJobStrip() const { return jobs_; }
    // The window's second pane gets the filter's projection too (none: unsplit).
    void attachSecondaryPane(WindowPane* pane);
    findui::FilterController& controller() const override { return *controller_; }
    const std::shared_ptr<findui::FilterController>& sharedController() const {
        return controller_;
    }

    // The window's filter actions by name, for menus and keys ("toggleFilterBar",
    // "showFilterBar", "hideFilterBar", "clearFilter", "refreshFilter",
    // "saveFilterAs", "toggleEntireFileFilter", "extractFilteredLines";
    // a trailing colon is ignored). False for a name that is not one of them.
    struct ActionState {
        bool enabled = false;
        bool checked = false;
        bool operator==(const ActionState&) const = default;
    };
    bool performAction(std::string_view name);
    // None for a name that is not a filter action.
    std::optional<ActionState> validateAction(std::string_view name) const;
    // The Filter menu's commands (Filter Lines and Filter Entire File with
    // their check marks) and the Filter Panel…, while the window is open.
    static constexpr std::string_view kToggleFilterBarAction = "toggleFilterBar:";
    static constexpr std::string_view kRefreshFilterAction = "refreshFilter:";
    static constexpr std::string_view kClearFilterAction = "clearFilter:";
    static constexpr std::string_view kToggleEntireFileFilterAction = "toggleEntireFileFilter:";
    static constexpr std::string_view kSaveFilterAsAction = "saveFilterAs:";
    static constexpr std::string_view kExtractFilteredLinesAction = "extractFilteredLines:";
    static constexpr std::string_view kOpenFilterPanelAction = "openFilterPanel:";
    // The titles and default keys of the commands registerActions() registers.
    static platform::ActionSpecs actionSpecs();
    void registerActions(ActionRegistry& registry);

    // ---- WindowLineFilter ----
    std::shared_ptr<platform::ListedJob> beginStripJob(const std::string& title,
                                                       std::function<void()> cancel) override;
    bool filterTo(const search::FilterOptions& options) override;

    void showFilterBar();
    void toggleFilterBar();
    // Empties the filter and the bar; the bar stays where it is.
    void clearFilter();
    // Whether "Entire File" is offered: a UTF-8 document loaded as a slice.
    bool entireFileOffered() const;
    // Builds the bar's status from the controller and renders it.
    void renderStatus();
    // The window refreshed its status: the bar's counter follows when the
    // projection went stale (an edit) or fresh since it was last shown.
    void noteStatusRefresh();
    findui::FilterBarStatus status() const;
    // The window closes: running work stops and the filter panel goes.
    void windowWillClose();

    // ---- Filter panel ----
    // The "Filter Lines" panel, made and wired on first use.
    findui::AdvancedFilterPanel* showAdvancedFilterPanel();
    findui::AdvancedFilterPanel* advancedFilterPanel() const { return advancedPanel_.get(); }
    // Opens it seeded with the filter bar's options (adding: one empty row more).
    void openAdvancedFilterPanel(bool addingCondition);
    void advancedFilterApply(const search::FilterOptions& options, bool scanEntireFile);
    void advancedFilterClear();
    // The day that completes a clock time: the caret's record, else the first
    // stamped line among the first 64; none without timestamp settings.
    std::optional<lognav::LogInstant> dayAnchor();
    std::optional<lognav::LogSeverityRange> liveSeverityGate() const;
    // The filter name for "Save Filter As…"; the default asks with a
    // window-modal dialog. Tests answer it directly.
    std::function<void(QWidget* window, std::function<void(std::optional<std::string>)>)>
        namePrompt;

    // ---- FilterBarDelegate ----
    void filterBarDidEdit(findui::FilterBarView& bar) override;
    void filterBarDidChange(findui::FilterBarView& bar) override;
    void validateEntireFileFilter(findui::FilterBarView& bar, bool enabled) override;
    void addFilterCondition() override;
    void promptSaveFilter(findui::FilterBarView& bar) override;
    void refreshFilter() override;
    void extractFilteredLines() override;
    void hideFilterBar() override;
    void openFilterPanel() override;
    void focusActiveEditor() override;
    void importFilterTerms(int64_t kept, int64_t found) override;
    void dismissFilterBar() override;

private:
    // Escape in a pane with nothing of its own to cancel clears an active
    // filter.
    void installCancelHook(WindowPane& pane);
    void message(const std::string& text,
                 platform::MessageSeverity severity = platform::MessageSeverity::neutral);
    void paneSelectionChanged();

    WindowText& text_;
    WindowMessages& messages_;
    WindowJobs& windowJobs_;
    WindowShell& shell_;
    std::weak_ptr<WindowFilter> self_;
    QPointer<QWidget> barParent_;
    QPointer<QWidget> jobParent_;
    mutable QPointer<findui::FilterBarView> bar_;
    mutable QPointer<WindowJobStrip> jobs_;
    std::shared_ptr<findui::FilterPane> primaryPane_;
    std::shared_ptr<findui::FilterPane> secondaryPane_;
    std::shared_ptr<findui::FilterController> controller_;
    platform::ObserverTokens observers_;
    platform::ObserverToken secondaryPaneObserver_;
    mutable bool lastPushedFilterStale_ = false;
    std::unique_ptr<findui::AdvancedFilterPanel> advancedPanel_;
};

}  // namespace tavrin::window
