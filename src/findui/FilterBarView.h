#pragma once
// The one-line filter strip of an editor window: a query with case, word,
// regular-expression and exclude toggles, a severity gate for log
// documents, "Entire File" for slice documents, and buttons for more
// conditions, recent queries, saved filters, refresh, extract, the advanced
// panel and closing. It turns its controls into `FilterOptions` and back,
// shows the filter run's state in a counter, summarises the conditions that
// do not fit its query field on a second line, and takes a dropped file of
// terms. Every request goes to its delegate, the editor window.

#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lognav/LogTimestampSettings.h"
#include "search/FilterOptions.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QToolButton;

namespace tavrin::findui {

class FilterBarView;

// Implemented by the editor window. The bar calls it on the main thread.
class FilterBarDelegate {
public:
    virtual ~FilterBarDelegate() = default;
    // Schedule a debounced run of the bar's current options.
    virtual void filterBarDidEdit(FilterBarView& bar) = 0;
    // Run now and record the query.
    virtual void filterBarDidChange(FilterBarView& bar) = 0;
    virtual void validateEntireFileFilter(FilterBarView& bar, bool enabled) = 0;
    virtual void addFilterCondition() = 0;
    virtual void promptSaveFilter(FilterBarView& bar) = 0;
    virtual void refreshFilter() = 0;
    virtual void extractFilteredLines() = 0;
    virtual void hideFilterBar() = 0;
    virtual void openFilterPanel() = 0;
    virtual void focusActiveEditor() = 0;
    virtual void importFilterTerms(int64_t kept, int64_t found) = 0;
    // Escape in the bar: the bar closes, the filter stays in effect and the
    // keyboard goes back to the editor.
    virtual void dismissFilterBar() { focusActiveEditor(); }
};

// What the counter shows, built by the window from the filter controller.
struct FilterBarStatus {
    bool hasQuery = false;
    bool active = false;
    bool isFiltering = false;
    std::optional<double> progressFraction;
    bool pressEnterMode = false;
    std::optional<std::string> compileError;
    bool timedOut = false;
    bool isStale = false;
    bool suspended = false;
    int64_t visibleLines = 0;
    int64_t totalLines = 0;
    std::optional<std::string> sliceLabel;
    bool scanningEntireFile = false;
    std::optional<double> entireFileProgress;
    bool entireFileScanFailed = false;
    std::optional<int64_t> outOfSliceCount;
};

class FilterBarView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxExtraConditions = 11;  // twelve conditions with the main one
    static constexpr int64_t kTermsFileLimit = 1'048'576;
    static constexpr size_t kTermsKept = 12;

    enum class CounterTone { secondary, red, orange };
    struct ExtraCondition {
        search::FilterCombinator joiner = search::FilterCombinator::and_;
        search::FilterCondition condition;
        bool operator==(const ExtraCondition&) const = default;
    };

    explicit FilterBarView(QWidget* parent = nullptr);
    ~FilterBarView() override;

    // The delegate is held weakly: with it gone every request is dropped.
    void setDelegate(std::weak_ptr<FilterBarDelegate> delegate) { delegate_ = std::move(delegate); }
    std::function<std::optional<lognav::LogTimestampSettings>()> timestampSettingsProvider;

    search::FilterOptions currentOptions() const;
    // Shows a filter without telling the delegate.
    void setOptions(const search::FilterOptions& options);
    // Empties the bar: no filter, Refresh hidden, Extract disabled, Entire
    // File off, an empty counter.
    void clear();
    void render(const FilterBarStatus& status);
    void setLogModeAvailable(bool available);
    bool logModeAvailable() const { return logModeAvailable_; }

    // A file of terms, one per line: the first twelve become OR-ed conditions.
    // False (the bar unchanged) when it is unreadable, over 1 MiB or holds no term.
    bool importTerms(const QString& path);
    // The menus of the history and presets buttons, built fresh (the buttons
    // pop them up).
    QMenu* buildHistoryMenu(QWidget* parent);
    QMenu* buildPresetsMenu(QWidget* parent);

    // ---- Controls (the window and tests read them) ----
    QLineEdit* queryField() const { return queryField_; }
    QToolButton* matchCaseButton() const { return matchCase_; }
    QToolButton* wholeWordButton() const { return wholeWord_; }
    QToolButton* regexButton() const { return regex_; }
    QToolButton* excludeButton() const { return exclude_; }
    QComboBox* severityPopup() const { return severity_; }
    QCheckBox* entireFileButton() const { return entireFile_; }
    QToolButton* addConditionButton() const { return addCondition_; }
    QToolButton* historyButton() const { return history_; }
    QToolButton* presetsButton() const { return presets_; }
    QLabel* counterLabel() const { return counter_; }
    QToolButton* refreshButton() const { return refresh_; }
    QToolButton* extractButton() const { return extract_; }
    QToolButton* advancedButton() const { return advanced_; }
    QToolButton* closeButton() const { return close_; }
    QPushButton* extraSummaryButton() const { return summary_; }
    CounterTone counterTone() const { return tone_; }
    const std::vector<ExtraCondition>& extraConditions() const { return extraConditions_; }
    const std::optional<lognav::LogSeverityRange>& carriedGate() const { return carriedGate_; }
    int customGateItemIndex() const { return customGateItemIndex_; }
    QString extraSummaryText() const;

protected:
    // As wide as the bar with Refresh shown, whether it is or not: Refresh
    // appears after an edit, and the window must not widen then.
    QSize minimumSizeHint() const override;
    void keyPressEvent(QKeyEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    template <class F>
    void tellDelegate(F&& f) {
        if (auto delegate = delegate_.lock()) f(*delegate);
    }
    void toggleChanged(bool fromPopup);
    void addCustomGateItem(const lognav::LogSeverityRange& gate);
    void removeCustomGateItem();
    void refreshExtraSummary();
    void setCounter(const QString& text, CounterTone tone);
    void applyCounterColor();
    std::optional<std::string> summaryTimeZone() const;
    void popUpMenu(QMenu* menu, QWidget* button);
    void applyHistoryEntry(const QString& query);
    void applyPreset(const QString& name);

    QLineEdit* queryField_;
    QToolButton* matchCase_;
    QToolButton* wholeWord_;
    QToolButton* regex_;
    QToolButton* exclude_;
    QComboBox* severity_;
    QCheckBox* entireFile_;
    QToolButton* addCondition_;
    QToolButton* history_;
    QToolButton* presets_;
    QLabel* counter_ = nullptr;
    QToolButton* refresh_;
    QToolButton* extract_;
    QToolButton* advanced_;
    QToolButton* close_;
    QPushButton* summary_;

    std::weak_ptr<FilterBarDelegate> delegate_;
    bool logModeAvailable_ = false;
    std::optional<lognav::LogSeverityRange> carriedGate_;
    int customGateItemIndex_ = -1;
    std::vector<ExtraCondition> extraConditions_;
    bool ignoreFieldEdits_ = false;
    bool recordScopedSignals_ = true;
    // Carried through setOptions()/currentOptions() like the gate: the bar
    // has no control of its own for the whole-filter exclude switch.
    bool carriedExclude_ = false;
    CounterTone tone_ = CounterTone::secondary;
    static constexpr int controlSpacing_ = 5;
};

}  // namespace tavrin::findui
