#pragma once
// "Remove Duplicate Rows": which columns make the duplicate key, which
// occurrence to keep, delete or bookmark, and whether the first row is a
// header. Application-modal; answers a CSVDedupeConfig, or none for Cancel.
// A new panel object is made for every run.

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

#include "csv/CSVAnalysis.h"

class QCheckBox;
class QComboBox;

class QFrame;
class QPushButton;
class QRadioButton;
class QWidget;

namespace tavrin::csvui {

struct CSVDedupeConfig {
    std::optional<std::vector<int64_t>> columns;  // none: every column
    csv::CSVDedupeKeep keep = csv::CSVDedupeKeep::first;
    bool bookmarkInstead = false;
    bool skipHeader = false;
    bool operator==(const CSVDedupeConfig&) const = default;
};

class CSVDedupePanel final : public QObject {
    Q_OBJECT
public:
    CSVDedupePanel(QStringList columnTitles, std::optional<int64_t> initiallyCheckedColumn,
                   bool headerRowDefault);
    ~CSVDedupePanel() override;

    std::optional<CSVDedupeConfig> runModal(QWidget* over = nullptr);

    void buildPanel();
    void updateEnabledState();
    void scopeChanged(QRadioButton* sender);
    void columnCheckChanged(QCheckBox* sender);
    void cancelClicked();
    void runClicked();
    // The answers as they stand.
    CSVDedupeConfig result() const;

    QDialog* panel() const { return panel_; }
    QRadioButton* allColumnsRadio() const { return allColumnsRadio_; }
    QRadioButton* selectedColumnsRadio() const { return selectedColumnsRadio_; }
    const std::vector<QCheckBox*>& columnChecks() const { return columnChecks_; }
    QFrame* checklistBox() const { return checklistBox_; }
    QComboBox* keepPopup() const { return keepPopup_; }
    QComboBox* actionPopup() const { return actionPopup_; }
    QCheckBox* headerCheck() const { return headerCheck_; }
    QPushButton* runButton() const { return runButton_; }
    // 1 while the selected-columns scope is on, 0.5 otherwise.
    double checklistOpacity() const { return checklistOpacity_; }

private:
    QStringList columnTitles_;
    std::optional<int64_t> initiallyCheckedColumn_;
    bool headerRowDefault_ = false;
    QPointer<QDialog> panel_;
    QRadioButton* allColumnsRadio_ = nullptr;
    QRadioButton* selectedColumnsRadio_ = nullptr;
    std::vector<QCheckBox*> columnChecks_;
    QFrame* checklistBox_ = nullptr;
    QWidget* checklist_ = nullptr;
    QComboBox* keepPopup_ = nullptr;
    QComboBox* actionPopup_ = nullptr;
    QCheckBox* headerCheck_ = nullptr;
    QPushButton* runButton_ = nullptr;
    double checklistOpacity_ = 1.0;
};

}  // namespace tavrin::csvui
