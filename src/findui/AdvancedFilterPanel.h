#pragma once
// The "Filter Lines" panel of an editor window: up to twelve condition rows
// (text, severity or time window) joined by AND and OR, turned into one
// FilterOptions value and handed to the window through three hooks (apply,
// extract all, clear). Three providers give the document's timestamp
// settings, the day that completes clock times and the severity gate the
// filter bar holds now. Conditions beyond the twelfth and a loaded exclude
// that the rows cannot show are carried through Apply unchanged. The panel
// window is built on the first show and only hidden afterwards; every show
// reloads the rows. Main thread only.

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "findui/FilterConditionRow.h"
#include "findui/ToolPanelWindow.h"
#include "platform/OwnerToken.h"
#include "search/FilterOptions.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace tavrin::findui {

class AdvancedFilterPanel final : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxRows = 12;
    static constexpr int kVisibleRows = 6;
    static constexpr int kRowHeight = 28;
    static constexpr int kRowSpacing = 6;
    static constexpr int kStackInset = 10;
    static constexpr int kWidth = 560;

    struct Hooks {
        std::function<void(const search::FilterOptions&, bool scanEntireFile)> apply;
        std::function<void()> extractAll;
        std::function<void()> clear;
    };

    AdvancedFilterPanel();
    ~AdvancedFilterPanel() override;

    std::optional<Hooks> hooks;
    std::function<std::optional<lognav::LogTimestampSettings>()> timestampSettingsProvider;
    std::function<std::optional<lognav::LogInstant>()> dayAnchorProvider;
    std::function<std::optional<lognav::LogSeverityRange>()> liveSeverityGateProvider;

    // Above `owner`'s window (else the active one).
    void show(const search::FilterOptions& options, bool canScanEntireFile, bool scanEntireFile,
              QWidget* owner = nullptr);
    // As show, then one empty row more when the options held a condition.
    void showAddingCondition(const search::FilterOptions& options, bool canScanEntireFile,
                             bool scanEntireFile, QWidget* owner = nullptr);
    void load(const search::FilterOptions& options);
    // The options the rows describe (reads every row, setting its message).
    search::FilterOptions currentOptions();

    // ---- Actions ----
    void addClicked();
    void applyClicked();
    void extractClicked();
    void clearClicked();
    void closeClicked();

    // Rows, controls and state, for the window and tests.
    QWidget* panel() const { return panel_; }
    bool isVisible() const;
    const std::vector<PanelConditionRow*>& conditionRows() const { return conditionRows_; }
    QScrollArea* conditionsScroll() const { return conditionsScroll_; }
    QPushButton* addButton() const { return addButton_; }
    QPushButton* button(const QString& title) const;
    QCheckBox* entireFileCheck() const { return entireFileCheck_; }
    QLabel* gateLabel() const { return gateLabel_; }
    QLabel* statusLabel() const { return statusLabel_; }
    const std::optional<lognav::LogSeverityRange>& loadedGate() const { return loadedGate_; }
    bool loadedRecordScoped() const { return loadedRecordScoped_; }
    bool loadedExclude() const { return loadedExclude_; }
    // Loaded conditions beyond the twelfth row, each with its joiner.
    const std::vector<std::pair<search::FilterCombinator, search::FilterCondition>>&
    hiddenConditions() const {
        return hidden_;
    }

    void addRow(const std::optional<search::FilterCondition>& condition,
                search::FilterCombinator joiner);
    void removeRow(PanelConditionRow& row);

private:
    void buildPanel();
    void refreshRows();
    // A row's height: the designed one, more when its controls need it.
    static int rowHeight(const PanelConditionRow& row);
    void fitPanel();
    void updateGateLabel(const std::optional<lognav::LogSeverityRange>& gate);
    void focusFirstField();
    // The first failing row's message in the status line; false when one failed.
    bool validate();
    // After a successful Apply or a load: the note about conditions not shown.
    void showHiddenNotice();
    void removeAllRows();
    void setStatus(const QString& text, bool error);

    QPointer<ToolPanelWindow> panel_;
    std::unique_ptr<QWidget> unbuilt_;
    QWidget* rowsView_ = nullptr;
    QVBoxLayout* conditionsStack_ = nullptr;
    QScrollArea* conditionsScroll_ = nullptr;
    QVBoxLayout* mainStack_ = nullptr;
    std::vector<PanelConditionRow*> conditionRows_;
    QPushButton* addButton_ = nullptr;
    std::vector<QPushButton*> buttons_;
    QCheckBox* entireFileCheck_;
    QLabel* gateLabel_;
    QLabel* statusLabel_;
    std::optional<lognav::LogSeverityRange> loadedGate_;
    bool loadedRecordScoped_ = true;
    bool loadedExclude_ = false;
    std::vector<std::pair<search::FilterCombinator, search::FilterCondition>> hidden_;
    bool placed_ = false;
    // Rows asking after the panel has gone get nothing.
    platform::OwnerToken alive_;
};

}  // namespace tavrin::findui
