#pragma once
// "Filter Rows": a list of conditions (scope, value, match kind, case,
// exclusion) joined by "and" and "or", handed to the window, which filters
// the grid's rows. A non-modal panel kept by the window for its lifetime,
// so its rows survive between showings; it holds no filter logic.

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "csv/CSVAnalysis.h"
#include "platform/OwnerToken.h"

class QComboBox;

class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace tavrin::csvui {

// One condition of the row filter panel.
class CSVConditionRow final : public QWidget {
    Q_OBJECT
public:
    explicit CSVConditionRow(const QStringList& columns, QWidget* parent = nullptr);

    // Refills the scope pop-up, keeping the chosen index when it still exists.
    void setColumns(const QStringList& columns);
    // Empty value, "Whole line", "Contains", both toggles off.
    void reset();
    void removeClicked();

    QLineEdit* queryField() const { return queryField_; }
    QComboBox* joinerPopup() const { return joinerPopup_; }
    QComboBox* scopePopup() const { return scopePopup_; }
    QComboBox* matchPopup() const { return matchPopup_; }
    QPushButton* matchCaseButton() const { return matchCaseButton_; }
    QPushButton* negateButton() const { return negateButton_; }
    QPushButton* removeButton() const { return removeButton_; }
    std::function<void(CSVConditionRow*)> onRemove;

private:
    QLineEdit* queryField_ = nullptr;
    QComboBox* joinerPopup_ = nullptr;
    QComboBox* scopePopup_ = nullptr;
    QComboBox* matchPopup_ = nullptr;
    QPushButton* matchCaseButton_ = nullptr;
    QPushButton* negateButton_ = nullptr;
    QPushButton* removeButton_ = nullptr;
};

class CSVFilterPanel final : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        std::function<void(const std::vector<csv::CSVAnalysis::CSVFilterCondition>& conditions,
                           const std::vector<csv::FilterCombinator>& joiners)>
            apply;
        std::function<void()> clear;
    };

    CSVFilterPanel();
    ~CSVFilterPanel() override;

    void show(const QStringList& columns, QWidget* window = nullptr);
    void buildPanel();
    CSVConditionRow* addConditionRow(csv::FilterCombinator joiner);
    void removeConditionRow(CSVConditionRow* row);
    void updateConditionsHeight();
    std::pair<std::vector<csv::CSVAnalysis::CSVFilterCondition>, std::vector<csv::FilterCombinator>>
    collectConditions() const;
    void addClicked();
    void applyClicked();
    void clearClicked();

    std::optional<Hooks> hooks;

    QDialog* panel() const { return panel_; }
    const std::vector<CSVConditionRow*>& conditionRows() const { return conditionRows_; }
    QScrollArea* conditionsScroll() const { return conditionsScroll_; }
    int conditionsHeight() const { return conditionsHeight_; }
    const QStringList& columnTitles() const { return columnTitles_; }

private:
    QPointer<QDialog> panel_;
    QWidget* conditionsView_ = nullptr;
    QVBoxLayout* conditionsStack_ = nullptr;
    QScrollArea* conditionsScroll_ = nullptr;
    int conditionsHeight_ = 48;
    std::vector<CSVConditionRow*> conditionRows_;
    QPushButton* addButton_ = nullptr;
    QStringList columnTitles_;
    // Rows removed after the panel has gone are left alone.
    platform::OwnerToken alive_;
};

}  // namespace tavrin::csvui
