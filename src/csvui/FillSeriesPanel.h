#pragma once
// The Fill Series dialog: direction, kind of series, step, unit, list,
// token, count, stop value and destination policy for the selected cells.
// It plans the first lane again on every change and shows what would be
// written (or why the settings cannot work); on Fill it returns the
// configuration and the grid plans and writes every lane itself. It knows
// the grid only through a FillSeriesContext and never edits the document.

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "csv/fill/FillModel.h"
#include "csvui/FillSeries.h"

class QButtonGroup;
class QComboBox;

class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QWidget;

namespace tavrin::csvui {

class FillSeriesPanel final : public QObject {
    Q_OBJECT
public:
    // The Type pop-up's rows, by index.
    enum class TypeRow {
        auto_ = 0,
        copy = 1,
        linear = 2,
        growth = 3,
        dateTime = 4,
        textNumber = 5,
        customList = 6,
        repeatPattern = 7
    };
    struct Resolution {
        FillSeriesConfig config;
        csv::FillLanePlan plan;
    };

    FillSeriesPanel(FillSeriesContext context, std::vector<csv::FillList> lists);
    ~FillSeriesPanel() override;

    // Builds the dialog, runs it application-modal over `over`'s window and
    // answers the configuration of Fill, or none for Cancel.
    std::optional<FillSeriesConfig> runModal(QWidget* over = nullptr);

    void buildPanel();
    // Controls, validation and preview after any change.
    void refresh();
    void updateControls();
    void rebuildTokenPopup();
    std::optional<Resolution> resolve();
    void applyTapped();
    void cancelTapped();

    static QString listTitle(const csv::FillList& list);
    csv::FillDirection direction() const;
    TypeRow typeRow() const;
    // The first lane's seeds for the chosen direction.
    std::vector<std::string> currentSeeds() const;
    // The `count` seeds used: the first ones down and right, the last ones up and left.
    std::vector<std::string> orderedSeeds(const std::vector<std::string>& seeds,
                                          int64_t count) const;
    int64_t autoSeedCount(const std::vector<std::string>& seeds) const;
    std::optional<csv::Decimal> parseDecimalStep() const;
    std::optional<int64_t> parseCount() const;
    std::expected<int64_t, csv::FillError> stopCount(const std::string& stop,
                                                     const csv::FillLanePlan& plan,
                                                     const std::vector<std::string>& seeds,
                                                     int64_t limit) const;
    bool isDescendingDateSeries(const csv::FillLanePlan& plan, int64_t seedCount) const;
    // The generated text of destination cell i (0 next to the seeds).
    std::optional<std::string> destinationValue(const csv::FillLanePlan& plan, int64_t seedCount,
                                                int64_t i) const;

    QDialog* panel() const { return panel_; }
    QComboBox* directionPopup() const { return directionPopup_; }
    QComboBox* typePopup() const { return typePopup_; }
    QLabel* stepLabel() const { return stepLabel_; }
    QLineEdit* stepField() const { return stepField_; }
    QComboBox* unitPopup() const { return unitPopup_; }
    QComboBox* listPopup() const { return listPopup_; }
    QComboBox* tokenPopup() const { return tokenPopup_; }
    QLineEdit* countField() const { return countField_; }
    QLineEdit* stopField() const { return stopField_; }
    QRadioButton* replaceRadio() const { return replaceRadio_; }
    QRadioButton* emptyOnlyRadio() const { return emptyOnlyRadio_; }
    QLabel* previewLabel() const { return previewLabel_; }
    QLabel* validationLabel() const { return validationLabel_; }
    QPushButton* applyButton() const { return applyButton_; }

    static constexpr int64_t kStopScanLimit = 100'000;

private:
    void fail(const std::string& message);

    FillSeriesContext context_;
    std::vector<csv::FillList> lists_;
    QPointer<QDialog> panel_;
    QComboBox* directionPopup_ = nullptr;
    QComboBox* typePopup_ = nullptr;
    QLabel* stepLabel_ = nullptr;
    QLineEdit* stepField_ = nullptr;
    QComboBox* unitPopup_ = nullptr;
    QComboBox* listPopup_ = nullptr;
    QComboBox* tokenPopup_ = nullptr;
    QLineEdit* countField_ = nullptr;
    QLineEdit* stopField_ = nullptr;
    QRadioButton* replaceRadio_ = nullptr;
    QRadioButton* emptyOnlyRadio_ = nullptr;
    QLabel* previewLabel_ = nullptr;
    QLabel* validationLabel_ = nullptr;
    QPushButton* applyButton_ = nullptr;
    std::string note_;
};

}  // namespace tavrin::csvui
