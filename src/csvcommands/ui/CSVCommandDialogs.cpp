// The Qt dialogs of the CSV commands.

#include "csvcommands/ui/CSVCommandDialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "render/ui/UiMetrics.h"

namespace tavrin::csvcommands::ui {

namespace {

// Shows the modal Qt dialogs of the CSV commands and hands their answers to callbacks. A
// process-wide slot holds the dialogs object in use: shared() fills it on demand and setShared()
// replaces it. Each run method builds its widgets on the stack of one call, blocks until the user
// answers, and calls done before returning, with an empty optional on cancel. In the sort dialog a
// presets object works on the same controls while the dialog is open, reading the stored presets
// again after a delete request.
std::shared_ptr<CSVCommandDialogs>& sharedCommandDialogsSlot() {
    // Built on the first call, so the slot is ready even when another static object asks for it
    // during startup.
    static std::shared_ptr<CSVCommandDialogs> slot;
    return slot;
}

QStringList toList(const std::vector<std::string>& texts) {
    QStringList list;
    for (const auto& t : texts) list << QString::fromStdString(t);
    return list;
}

// A labelled row: a label of at least 110 pixels in the 12-point system
// font, the control.
QWidget* labelled(const QString& text, QWidget* control) {
    // The row starts without a parent. Its layout makes label and control children of the row, and
    // the row itself gets an owner once the caller adds it to a dialog's layout.
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* label = new QLabel(text);
    QFont font = label->font();
    font.setPointSizeF(render::uiPointSize(12));
    label->setFont(font);
    label->setMinimumWidth(110);
    layout->addWidget(label);
    layout->addWidget(control);
    return row;
}

// A message box style dialog with an accessory widget and two buttons.
struct AccessoryDialog {
    // Lives by value and owns the widgets placed in its layouts, so the two pointers below, and
    // any control a caller adds, are valid only as long as this object.
    QDialog dialog;
    QVBoxLayout* accessory = nullptr;
    QPushButton* confirm = nullptr;

    AccessoryDialog(QWidget* window, const QString& message, const QString& informative,
                    const QString& confirmTitle)
        : dialog(window) {
        dialog.setWindowTitle(message);
        auto* layout = new QVBoxLayout(&dialog);
        auto* title = new QLabel(message);
        QFont bold = title->font();
        bold.setBold(true);
        title->setFont(bold);
        layout->addWidget(title);
        auto* info = new QLabel(informative);
        info->setWordWrap(true);
        layout->addWidget(info);
        accessory = new QVBoxLayout;
        accessory->setSpacing(8);
        // Attached to the dialog's layout while still empty: widgets that callers add later then
        // become children of the dialog and appear between the text and the buttons.
        layout->addLayout(accessory);
        auto* buttons = new QDialogButtonBox;
        confirm = buttons->addButton(confirmTitle, QDialogButtonBox::AcceptRole);
        // Enter confirms the dialog.
        confirm->setDefault(true);
        buttons->addButton(QObject::tr("Cancel"), QDialogButtonBox::RejectRole);
        QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
        QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
        layout->addWidget(buttons);
    }
};

class QtCSVCommandDialogs final : public CSVCommandDialogs {
public:
    // The controls outlive exec(), since they belong to d, so their values can still be read after
    // the dialog has closed.
    void runSortDialog(QWidget* window, const SortDialogRequest& request,
                       std::function<void(std::optional<SortDialogChoice>)> done) override {
        AccessoryDialog d(window, "Sort Rows", QString::fromStdString(request.informative), "Sort");
        auto* presetPopup = new QComboBox;
        auto* columnPopup = new QComboBox;
        columnPopup->addItems(toList(request.columnTitles));
        // A column past the end selects the last one: 7 with three titles gives 2. Without titles
        // the inner maximum keeps the clamp's upper bound at 0.
        columnPopup->setCurrentIndex(
            std::clamp(request.column, 0, std::max(0, columnPopup->count() - 1)));
        auto* typePopup = new QComboBox;
        typePopup->addItems(toList(sortTypeTitles()));
        typePopup->setCurrentIndex(request.typeIndex);
        auto* orderPopup = new QComboBox;
        orderPopup->addItems({"Ascending", "Descending"});
        auto* secondaryPopup = new QComboBox;
        // "None" in front shifts the columns by one, which is the numbering sortSpecs expects in
        // thenByItem.
        secondaryPopup->addItem("None");
        secondaryPopup->addItems(toList(request.columnTitles));
        auto* headerCheck = new QCheckBox("First row is a header (keep in place)");
        headerCheck->setChecked(request.headerOn);
        auto* saveCheck = new QCheckBox("Save as preset:");
        auto* nameField = new QLineEdit;
        nameField->setPlaceholderText("Preset name");
        nameField->setFixedWidth(150);
        auto* saveRow = new QWidget;
        auto* saveLayout = new QHBoxLayout(saveRow);
        saveLayout->setContentsMargins(0, 0, 0, 0);
        saveLayout->setSpacing(8);
        saveLayout->addWidget(saveCheck);
        saveLayout->addWidget(nameField);
        d.accessory->addWidget(labelled("Preset:", presetPopup));
        d.accessory->addWidget(labelled("Sort by:", columnPopup));
        d.accessory->addWidget(labelled("Type:", typePopup));
        d.accessory->addWidget(labelled("Order:", orderPopup));
        d.accessory->addWidget(labelled("Then by:", secondaryPopup));
        d.accessory->addWidget(headerCheck);
        d.accessory->addWidget(saveRow);
        // Created after the popups are filled, because applying a preset relies on the column
        // count. Declared after d, it is destroyed first, while the controls it points to still
        // exist.
        CSVSortDialogPresets presets(presetPopup, columnPopup, typePopup, orderPopup,
                                     secondaryPopup, headerCheck);
        if (d.dialog.exec() != QDialog::Accepted) {
            done(std::nullopt);
            return;
        }
        SortDialogChoice choice;
        choice.column = columnPopup->currentIndex();
        choice.typeIndex = typePopup->currentIndex();
        // Follows the item order set above: item 0 is "Ascending".
        choice.ascending = orderPopup->currentIndex() == 0;
        choice.thenByItem = secondaryPopup->currentIndex();
        choice.skipHeader = headerCheck->isChecked();
        choice.savePreset = saveCheck->isChecked();
        // Taken as typed, spaces included, and also filled in when the box for saving is not
        // checked.
        choice.presetName = nameField->text().toStdString();
        done(choice);
    }

    void runFilterDialog(QWidget* window, const FilterDialogRequest& request,
                         std::function<void(std::optional<FilterDialogAnswer>)> done) override {
        AccessoryDialog d(window, "Filter Rows by Column",
                          "Shows only matching rows in the grid (the header stays). The "
                          "underlying text is not modified.",
                          "Filter");
        auto* scope = new QComboBox;
        scope->addItem("Any column");
        scope->addItems(toList(request.columnTitles));
        // Item 0 is "Any column", so column 2 selects item 3; no preselected column selects item
        // 0.
        scope->setCurrentIndex(
            request.preselectedColumn ? static_cast<int>(*request.preselectedColumn) + 1 : 0);
        auto* value = new QLineEdit;
        value->setPlaceholderText("Value");
        value->setFixedWidth(260);
        auto* match = new QComboBox;
        match->addItems({"Contains", "Equals"});
        auto* matchCase = new QCheckBox("Match case");
        auto* exclude = new QCheckBox("Exclude: hide matching rows");
        for (QWidget* w : std::initializer_list<QWidget*>{scope, value, match, matchCase, exclude})
            d.accessory->addWidget(w);
        // Lets the user type the value at once, without clicking past the scope popup that comes
        // first.
        value->setFocus();
        if (d.dialog.exec() != QDialog::Accepted) {
            done(std::nullopt);
            return;
        }
        // The values are given by position, so their order must follow the fields of
        // FilterDialogAnswer. The scope goes out as an item number, the form simpleFilterCondition
        // takes, and match item 1 is "Equals".
        done(FilterDialogAnswer{scope->currentIndex(), value->text().toStdString(),
                                match->currentIndex() == 1, matchCase->isChecked(),
                                exclude->isChecked()});
    }

    void runDedupePanel(QWidget* window, const DedupeRequest& request,
                        std::function<void(std::optional<csvui::CSVDedupeConfig>)> done) override {
        csvui::CSVDedupePanel panel(toList(request.columnTitles), request.checkedColumn,
                                    request.headerDefault);
        // Blocks until the panel closes and passes its result on unchanged.
        done(panel.runModal(window));
    }
};

}  // namespace

// Returns a shared owner, so a caller's dialogs stay alive even if setShared() swaps the slot in
// the middle of a run.
std::shared_ptr<CSVCommandDialogs> CSVCommandDialogs::shared() {
    auto& slot = sharedCommandDialogsSlot();
    if (!slot) slot = makeQtCSVCommandDialogs();
    return slot;
}

// Passing null empties the slot, and the next shared() call then creates the Qt dialogs again.
void CSVCommandDialogs::setShared(std::shared_ptr<CSVCommandDialogs> dialogs) {
    sharedCommandDialogsSlot() = std::move(dialogs);
}

// Makes a new object on each call and leaves the slot alone; only shared() stores one there.
std::shared_ptr<CSVCommandDialogs> makeQtCSVCommandDialogs() {
    return std::make_shared<QtCSVCommandDialogs>();
}

// ---------------------------------------------------------------------------
// Presets

CSVSortDialogPresets::CSVSortDialogPresets(QComboBox* presetPopup, QComboBox* columnPopup,
                                           QComboBox* typePopup, QComboBox* orderPopup,
                                           QComboBox* secondaryPopup, QCheckBox* headerCheck)
    : presetPopup_(presetPopup),
      columnPopup_(columnPopup),
      typePopup_(typePopup),
      orderPopup_(orderPopup),
      secondaryPopup_(secondaryPopup),
      headerCheck_(headerCheck) {
    // Kept as a replaceable function, so the question can be answered without opening a dialog.
    // The default opens a second modal dialog over the sort dialog and returns the chosen name, or
    // nothing on cancel or when the list is empty.
    askDelete = [this](const std::vector<std::string>& names) -> std::optional<std::string> {
        AccessoryDialog d(presetPopup_->window(), "Delete Sort Preset",
                          "The preset is removed from this computer. Files are not affected.",
                          "Delete");
        auto* popup = new QComboBox;
        popup->addItems(toList(names));
        popup->setMinimumWidth(220);
        d.accessory->addWidget(popup);
        if (d.dialog.exec() != QDialog::Accepted || popup->currentIndex() < 0) return std::nullopt;
        return popup->currentText().toStdString();
    };
    // The activated signal comes only from a user's choice, even of the item already shown, so
    // picking the same preset again restores its values.
    connect(presetPopup_, &QComboBox::activated, this, &CSVSortDialogPresets::presetChanged);
    // Fills the popup and starts on "Custom", which leaves the controls as the request set them.
    reloadPresets(std::nullopt);
}

// Replaces presets_ and the popup's items together, because presetChanged uses an item number to
// index presets_. References into the old list are invalid afterwards.
void CSVSortDialogPresets::reloadPresets(const std::optional<std::string>& selecting) {
    presets_ = tools::NamedCSVSortStore::load();
    // Clearing and refilling change the current item; the flag makes presetChanged ignore calls
    // until the popup and presets_ match again.
    reloading_ = true;
    presetPopup_->clear();
    const auto items = presetPopupItems(presets_);
    // The separator is recognised by its place, second from the end, and not by its text, so a
    // preset named "-" still gets an ordinary item. With two presets there are five items and i =
    // 3 is the separator; without presets "Custom" is the only item.
    for (size_t i = 0; i < items.size(); ++i) {
        // The separator takes an index of its own, so preset i stays item i + 1.
        if (!presets_.empty() && i + 2 == items.size())
            presetPopup_->insertSeparator(static_cast<int>(i));
        else
            presetPopup_->addItem(QString::fromStdString(items[i]));
    }
    // Falls back to "Custom" when no name is given or the name is not among the loaded presets.
    int selected = 0;
    if (selecting) {
        const auto at = std::ranges::find_if(
            presets_, [&](const tools::NamedCSVSort& p) { return p.name == *selecting; });
        if (at != presets_.end()) selected = static_cast<int>(at - presets_.begin()) + 1;
    }
    presetPopup_->setCurrentIndex(selected);
    reloading_ = false;
}

void CSVSortDialogPresets::presetChanged(int index) {
    if (reloading_) return;
    // An apply pick always lies inside presets_, as presetPicked checks the item against the size
    // passed here. "Custom" and the separator do nothing.
    const PresetPick pick = presetPicked(index, presets_.size());
    if (pick.kind == PresetPick::Kind::remove) confirmDeletePreset();
    if (pick.kind == PresetPick::Kind::apply) applyPreset(presets_[pick.preset]);
}

// Only changes the controls; the sort runs with whatever they show when the dialog is accepted, so
// the user can still adjust a preset's values.
void CSVSortDialogPresets::applyPreset(const tools::NamedCSVSort& preset) {
    if (!columnPopup_ || !typePopup_ || !orderPopup_ || !secondaryPopup_ || !headerCheck_) return;
    // The column popup holds one item per column, so its count is the column limit. A preset
    // without specs, or a table without columns, leaves every control untouched.
    const auto controls = presetControls(preset, columnPopup_->count());
    if (!controls) return;
    columnPopup_->setCurrentIndex(controls->column);
    typePopup_->setCurrentIndex(controls->typeIndex);
    orderPopup_->setCurrentIndex(controls->ascending ? 0 : 1);
    // The popup has one item more than there are columns because of "None", so the highest value,
    // the column count, is still a valid item.
    secondaryPopup_->setCurrentIndex(controls->thenByItem);
    headerCheck_->setChecked(controls->skipHeader);
}

void CSVSortDialogPresets::confirmDeletePreset() {
    if (!presets_.empty()) {
        std::vector<std::string> names;
        for (const auto& p : presets_) names.push_back(p.name);
        // With no askDelete function set, or no name returned, nothing is deleted.
        if (const auto name = askDelete ? askDelete(names) : std::nullopt)
            tools::NamedCSVSortStore::deleteNamed(*name);
    }
    // Needed after a cancel as well: the popup still shows the delete entry the user picked, and
    // reloading returns it to "Custom".
    reloadPresets(std::nullopt);
}

}  // namespace tavrin::csvcommands::ui
