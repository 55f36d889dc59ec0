#pragma once
// "Filter by Column Values": the distinct values of one column with their
// counts, ticked to keep. The window counts in the background through a hook
// and calls back on the main thread; a newer request (another column, a new
// showing) makes older answers obsolete by its generation number. A
// non-modal panel kept by the window; it holds no counting or filtering.

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "csv/CSVAnalysis.h"
#include "platform/OwnerToken.h"

class QComboBox;

class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QWidget;

namespace tavrin::csvui {

class CSVValueBrowserPanel final : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        std::function<void(
            int64_t column,
            std::function<void(std::optional<csv::CSVAnalysis::ColumnValueCounts>)> completion)>
            computeCounts;
        std::function<void(int64_t column, const std::set<std::string>& allowed)> apply;
        std::function<void()> clearFilter;
    };

    CSVValueBrowserPanel();
    ~CSVValueBrowserPanel() override;

    // Shows the panel over `window` for these column titles, selects `column`
    // and starts a scan.
    void show(const QStringList& columns, int64_t column, QWidget* window = nullptr);

    void buildPanel();
    void startScan();
    void finishScan(std::optional<std::vector<csv::CSVAnalysis::ValueCount>> values, bool truncated,
                    int64_t rowsScanned, uint64_t generation);
    void refreshDisplay();
    void setDisplayedChecked(bool checked);
    void applyCheckedValues();
    void clearFilter();
    // A check box of the table changed (table row `row`).
    void checkToggled(int row, bool checked);

    std::optional<Hooks> hooks;

    QDialog* panel() const { return panel_; }
    QComboBox* columnPopup() const { return columnPopup_; }
    QLineEdit* searchField() const { return searchField_; }
    QTableWidget* table() const { return table_; }
    QLabel* summaryLabel() const { return summaryLabel_; }
    QPushButton* applyButton() const { return applyButton_; }
    const std::vector<csv::CSVAnalysis::ValueCount>& entries() const { return entries_; }
    const std::vector<bool>& checked() const { return checked_; }
    const std::vector<size_t>& displayIndexes() const { return displayIndexes_; }
    uint64_t scanGeneration() const { return scanGeneration_; }

    static constexpr int kValueCharacters = 120;

private:
    void reloadTable();

    QPointer<QDialog> panel_;
    QComboBox* columnPopup_ = nullptr;
    QLineEdit* searchField_ = nullptr;
    QTableWidget* table_ = nullptr;
    QLabel* summaryLabel_ = nullptr;
    QPushButton* applyButton_ = nullptr;
    std::vector<csv::CSVAnalysis::ValueCount> entries_;
    std::vector<bool> checked_;
    std::vector<size_t> displayIndexes_;
    bool truncated_ = false;
    int64_t rowsScanned_ = 0;
    uint64_t scanGeneration_ = 0;
    bool reloading_ = false;
    platform::OwnerToken alive_;
};

}  // namespace tavrin::csvui
