#pragma once
// The floating markers panel of an editor window: the document's highlight
// markers as a table (colour, pattern, options) and one row of controls to
// add a marker or remove the selected one. It edits the store directly and
// is reloaded by the window whenever the store changes.

#include <QColor>
#include <QTableView>
#include <QWidget>

#include "lognav/MarkerStore.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

namespace tavrin::lognav::ui {

// The colour a marker colour stands for in the panel's cells.
QColor markerDisplayColor(MarkerSystemColor color);

class MarkersPanel final : public QWidget {
    Q_OBJECT
public:
    enum Column { colorColumn, patternColumn, optionsColumn, columnCount };

    explicit MarkersPanel(MarkerStore& store, QWidget* parent = nullptr);
    ~MarkersPanel() override;

    // Re-reads the store and enables "−" only with a selected row.
    void reload();
    void addClicked();
    void removeClicked();

    QTableView* tableView() const { return tableView_; }
    QLineEdit* patternField() const { return patternField_; }
    QComboBox* colorPopup() const { return colorPopup_; }
    QCheckBox* regexCheck() const { return regexCheck_; }
    QCheckBox* caseCheck() const { return caseCheck_; }
    QPushButton* addButton() const { return addButton_; }
    QPushButton* removeButton() const { return removeButton_; }

private:
    class Model;
    MarkerStore& store_;
    Model* model_ = nullptr;
    QTableView* tableView_ = nullptr;
    QLineEdit* patternField_ = nullptr;
    QComboBox* colorPopup_ = nullptr;
    QCheckBox* regexCheck_ = nullptr;
    QCheckBox* caseCheck_ = nullptr;
    QPushButton* addButton_ = nullptr;
    QPushButton* removeButton_ = nullptr;
};

}  // namespace tavrin::lognav::ui
