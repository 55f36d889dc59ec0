/*
 * Presents a marker store as a three-column table above a row of controls that add a marker or
 * remove the selected one. The table model holds no copy of the markers: each cell is read from
 * the store when the view asks for it. Adding and removing therefore change the store alone, and
 * the view learns of it when reload() resets the model. The panel and its model both keep a
 * reference to the store, so the store must outlive them.
 */
#include "lognav/ui/MarkersPanel.h"

#include <QAbstractTableModel>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "lognav/LogNavChoices.h"
#include "render/ui/EscapeToClose.h"
#include "render/ui/QtConversions.h"
#include "render/ui/UiMetrics.h"

namespace tavrin::lognav::ui {

// A value that matches no case falls out of the switch and gives an invalid QColor.
QColor markerDisplayColor(MarkerSystemColor color) {
    switch (color) {
        case MarkerSystemColor::yellow:
            return QColor(0xE6, 0xB4, 0x00);
        case MarkerSystemColor::green:
            return QColor(0x28, 0xA7, 0x45);
        case MarkerSystemColor::blue:
            return QColor(0x1E, 0x6F, 0xE6);
        case MarkerSystemColor::pink:
            return QColor(0xE8, 0x3E, 0x8C);
        case MarkerSystemColor::orange:
            return QColor(0xF2, 0x7A, 0x1A);
        case MarkerSystemColor::purple:
            return QColor(0x8E, 0x44, 0xAD);
    }
    return {};
}

namespace {

// The dot is ordinary text, so the foreground colour set for a cell or list entry tints it
// together with the name.
QString colorTitle(int64_t colorIndex) {
    const auto& entry = MarkerStore::paletteEntry(colorIndex);
    return QString::fromUtf8("\u25cf ") + render::toQString(entry.name);
}

}  // namespace

class MarkersPanel::Model final : public QAbstractTableModel {
public:
    Model(MarkerStore& store, QObject* parent) : QAbstractTableModel(parent), store_(store) {}
    int rowCount(const QModelIndex& parent) const override {
        // A valid parent is a cell, and cells have no children; answering with the row count there
        // would describe a tree instead of a flat table.
        return parent.isValid() ? 0 : static_cast<int>(store_.markers().size());
    }
    int columnCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : MarkersPanel::columnCount;
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
        switch (section) {
            case colorColumn:
                return QStringLiteral("Color");
            case patternColumn:
                return QStringLiteral("Pattern");
            case optionsColumn:
                return QStringLiteral("Options");
            default:
                return {};
        }
    }
    QVariant data(const QModelIndex& index, int role) const override {
        const auto& markers = store_.markers();
        // The store can shrink before the view is reset, so the view may still ask for a row that
        // is gone: with two markers left, row 2 gets an empty value instead of reading past the
        // end.
        if (index.row() < 0 || index.row() >= static_cast<int>(markers.size())) return {};
        const Marker& marker = markers[static_cast<size_t>(index.row())];
        if (role == Qt::ForegroundRole && index.column() == colorColumn)
            return markerDisplayColor(MarkerStore::paletteEntry(marker.colorIndex).color);
        if (role != Qt::DisplayRole) return {};
        switch (index.column()) {
            case colorColumn:
                return colorTitle(marker.colorIndex);
            case patternColumn:
                return QString::fromStdString(marker.pattern);
            case optionsColumn:
                return QString::fromStdString(markerOptionsText(marker));
            default:
                return {};
        }
    }
    // The store has already changed by the time this runs, so nothing happens between the two
    // calls. The pair makes the view drop its row count and selection and ask for everything
    // again.
    void resetRows() {
        beginResetModel();
        endResetModel();
    }

private:
    MarkerStore& store_;
};

MarkersPanel::MarkersPanel(MarkerStore& store, QWidget* parent)
    : QWidget(parent, Qt::Tool), store_(store) {
    setWindowTitle(QStringLiteral("Markers"));
    render::EscapeToClose::install(this);

    model_ = new Model(store_, this);
    tableView_ = new QTableView(this);
    // setModel gives the view a new selection model, so the selectionChanged connection below has
    // to be made after it.
    tableView_->setModel(model_);
    tableView_->setSelectionBehavior(QAbstractItemView::SelectRows);
    tableView_->setSelectionMode(QAbstractItemView::SingleSelection);
    tableView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tableView_->setAlternatingRowColors(true);
    tableView_->verticalHeader()->hide();
    // Colour and options as wide as their widest text; the pattern takes
    // the rest of the width.
    QHeaderView* header = tableView_->horizontalHeader();
    header->setSectionResizeMode(colorColumn, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(patternColumn, QHeaderView::Stretch);
    header->setSectionResizeMode(optionsColumn, QHeaderView::ResizeToContents);
    tableView_->setAccessibleName(QStringLiteral("Markers"));

    patternField_ = new QLineEdit(this);
    patternField_->setPlaceholderText(QStringLiteral("Pattern to mark"));
    // Room for the whole placeholder and four average characters more: a 100 pixel text with 7
    // pixel characters gives 128.
    patternField_->setMinimumWidth(
        patternField_->fontMetrics().horizontalAdvance(patternField_->placeholderText()) +
        patternField_->fontMetrics().averageCharWidth() * 4);
    colorPopup_ = new QComboBox(this);
    for (size_t i = 0; i < kMarkerColorCount; ++i) {
        const auto index = static_cast<int64_t>(i);
        // Each entry carries its palette index as item data, which addClicked() reads back as the
        // marker's colour.
        colorPopup_->addItem(colorTitle(index), static_cast<int>(i));
        colorPopup_->setItemData(static_cast<int>(i),
                                 markerDisplayColor(MarkerStore::paletteEntry(index).color),
                                 Qt::ForegroundRole);
    }
    colorPopup_->setCurrentIndex(0);
    regexCheck_ = new QCheckBox(QStringLiteral("Regex"), this);
    caseCheck_ = new QCheckBox(QStringLiteral("Match case"), this);
    addButton_ = new QPushButton(QStringLiteral("Add"), this);
    removeButton_ = new QPushButton(QString::fromUtf8("\u2212"), this);
    removeButton_->setToolTip(QStringLiteral("Remove selected marker"));
    removeButton_->setEnabled(false);

    connect(addButton_, &QPushButton::clicked, this, [this] { addClicked(); });
    connect(patternField_, &QLineEdit::returnPressed, this, [this] { addClicked(); });
    connect(removeButton_, &QPushButton::clicked, this, [this] { removeClicked(); });
    connect(tableView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { removeButton_->setEnabled(tableView_->selectionModel()->hasSelection()); });

    auto* controls = new QHBoxLayout;
    controls->setSpacing(8);
    controls->addWidget(patternField_, 1);
    controls->addWidget(colorPopup_);
    controls->addWidget(regexCheck_);
    controls->addWidget(caseCheck_);
    controls->addWidget(addButton_);
    controls->addWidget(removeButton_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(10);
    layout->addWidget(tableView_, 1);
    layout->addLayout(controls);
    render::sizeWindowToContents(*this, QSize(460, 320));
    // The panel opens for typing a pattern: the field takes the keys first,
    // and Tab goes through the controls before the list.
    setTabOrder(patternField_, colorPopup_);
    // Each call starts from the widget that ended the one before, which links the pairs into a
    // single chain.
    setTabOrder(colorPopup_, regexCheck_);
    setTabOrder(regexCheck_, caseCheck_);
    setTabOrder(caseCheck_, addButton_);
    setTabOrder(addButton_, removeButton_);
    setTabOrder(removeButton_, tableView_);
    patternField_->setFocus(Qt::OtherFocusReason);
}

MarkersPanel::~MarkersPanel() = default;

void MarkersPanel::reload() {
    model_->resetRows();
    // A model reset clears the selection without emitting selectionChanged, so the button would
    // stay enabled if it were not updated here.
    removeButton_->setEnabled(tableView_->selectionModel()->hasSelection());
}

// An empty pattern is ignored, while spaces count as text because nothing is trimmed. Only the
// field is cleared afterwards, so the colour and both options carry over to the next marker.
void MarkersPanel::addClicked() {
    const std::string pattern = patternField_->text().toStdString();
    if (pattern.empty()) return;
    Marker marker;
    marker.pattern = pattern;
    marker.caseSensitive = caseCheck_->isChecked();
    marker.regex = regexCheck_->isChecked();
    // With no current entry the index is -1 and colour 0 is used; picking the third entry gives 2.
    marker.colorIndex = colorPopup_->currentIndex() < 0 ? 0 : colorPopup_->currentData().toInt();
    store_.add(marker);
    patternField_->clear();
}

void MarkersPanel::removeClicked() {
    const auto selected = tableView_->selectionModel()->selectedRows();
    if (selected.isEmpty()) return;
    // Rows are in store order, so the row number is also the position to remove. Sorting or
    // filtering the view would break that.
    const int row = selected.first().row();
    // The selection may date from before the last store change, so the row is checked against the
    // present size.
    if (row >= 0 && row < static_cast<int>(store_.markers().size()))
        store_.removeAt(static_cast<size_t>(row));
}

}  // namespace tavrin::lognav::ui
