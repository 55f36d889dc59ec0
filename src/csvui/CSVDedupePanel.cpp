// The dedupe dialog (see CSVDedupePanel.h).

#include "csvui/CSVDedupePanel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

#include "csvui/CSVPanelSupport.h"
#include "render/ui/ThemedButtons.h"
#include "render/ui/UiMetrics.h"

namespace tavrin::csvui {

namespace {

// Asks which rows count as duplicates and what to do with them, and returns the choice as a
// CSVDedupeConfig, or nullopt on cancel. runModal() builds the dialog if needed, runs it and,
// after Run, has result() read the controls. Clicks on the radio buttons and column boxes pass
// through scopeChanged() and columnCheckChanged() to updateEnabledState(), which decides whether
// Run is available. The choices live only in the widgets, so buildPanel() must come before the
// other steps.
QFont sized(QFont font, double designPoints, QFont::Weight weight = QFont::Normal) {
    font.setPointSizeF(render::uiPointSize(designPoints));
    font.setWeight(weight);
    return font;
}

}  // namespace

// Only stores the starting values; they take effect when buildPanel() creates the controls, not on
// later runs of the same panel.
CSVDedupePanel::CSVDedupePanel(QStringList columnTitles,
                               std::optional<int64_t> initiallyCheckedColumn, bool headerRowDefault)
    : columnTitles_(std::move(columnTitles)),
      initiallyCheckedColumn_(initiallyCheckedColumn),
      headerRowDefault_(headerRowDefault) {}

// The dialog is created without a parent, so it is deleted here, and its child widgets go with it.
CSVDedupePanel::~CSVDedupePanel() {
    if (panel_) delete panel_.data();
}

void CSVDedupePanel::buildPanel() {
    auto* dialog = new QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    dialog->setWindowTitle(QStringLiteral("Remove Duplicate Rows"));
    dialog->setWindowModality(Qt::ApplicationModal);
    panel_ = dialog;

    auto* description = new QLabel(
        QStringLiteral("Rows with identical values in the key columns are duplicates."), dialog);
    description->setFont(sized(description->font(), 11));
    description->setForegroundRole(QPalette::PlaceholderText);

    allColumnsRadio_ = new QRadioButton(QStringLiteral("Match on all columns"), dialog);
    selectedColumnsRadio_ = new QRadioButton(QStringLiteral("Match on selected columns:"), dialog);
    for (QRadioButton* radio : {allColumnsRadio_, selectedColumnsRadio_}) {
        radio->setFont(sized(radio->font(), 13, QFont::Medium));
        // The panel keeps the two exclusive itself.
        radio->setAutoExclusive(false);
        connect(radio, &QRadioButton::clicked, this, [this, radio] { scopeChanged(radio); });
    }

    auto* list = new QWidget;
    auto* listStack = new QVBoxLayout(list);
    listStack->setContentsMargins(8, 6, 8, 6);
    listStack->setSpacing(4);
    // One box per column, in column order: the position in columnChecks_ is the column number that
    // result() reports.
    for (qsizetype c = 0; c < columnTitles_.size(); ++c) {
        auto* check = new QCheckBox(columnTitles_[c], list);
        check->setFont(sized(check->font(), 11));
        // An empty optional equals no index, so nothing is ticked then. With column 2 given, the
        // third box starts ticked and the selected-columns scope is chosen below.
        check->setChecked(initiallyCheckedColumn_ == c);
        connect(check, &QCheckBox::clicked, this, [this, check] { columnCheckChanged(check); });
        listStack->addWidget(check);
        columnChecks_.push_back(check);
    }
    // The stretch takes up spare height, so a short list stays at the top of the box.
    listStack->addStretch(1);
    auto* scroll = new QScrollArea;
    scroll->setWidget(list);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    checklistBox_ = new QFrame(dialog);
    checklistBox_->setFrameShape(QFrame::StyledPanel);
    // The fixed height keeps a table with many columns from growing the dialog; the list scrolls
    // instead.
    checklistBox_->setFixedHeight(132);
    auto* boxLayout = new QVBoxLayout(checklistBox_);
    boxLayout->setContentsMargins(1, 1, 1, 1);
    boxLayout->addWidget(scroll);
    // The dimming goes on the list the scroll area shows, not on the frame
    // around the scroll area: under X11 an effect on a widget holding a
    // scroll area's viewport draws that viewport over an unfilled, dark image.
    list->setGraphicsEffect(new QGraphicsOpacityEffect(list));
    checklist_ = list;
    auto* indented = new QHBoxLayout;
    indented->setContentsMargins(20, 0, 0, 0);
    indented->addWidget(checklistBox_);

    (initiallyCheckedColumn_ ? selectedColumnsRadio_ : allColumnsRadio_)->setChecked(true);

    keepPopup_ = new QComboBox(dialog);
    // The order must match kKeep in result(), which maps the item's index to the keep rule.
    keepPopup_->addItems(
        {"First occurrence", "Last occurrence", "Nothing \u2014 remove every occurrence"});
    actionPopup_ = new QComboBox(dialog);
    // result() tests for index 1, so the bookmark item must stay second.
    actionPopup_->addItems({"Remove duplicate rows", "Bookmark duplicate rows"});
    auto* popups = new QGridLayout;
    popups->setHorizontalSpacing(8);
    popups->setVerticalSpacing(8);
    auto label = [dialog](const QString& text) {
        auto* l = new QLabel(text, dialog);
        l->setFont(sized(l->font(), 13));
        l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        return l;
    };
    popups->addWidget(label("Keep:"), 0, 0);
    popups->addWidget(keepPopup_, 0, 1);
    popups->addWidget(label("Action:"), 1, 0);
    popups->addWidget(actionPopup_, 1, 1);
    popups->setColumnStretch(1, 1);

    headerCheck_ = new QCheckBox(QStringLiteral("First row is a header (exclude it)"), dialog);
    headerCheck_->setFont(sized(headerCheck_->font(), 11));
    headerCheck_->setChecked(headerRowDefault_);

    auto* cancel = new QPushButton(QStringLiteral("Cancel"), dialog);
    // Without this, Cancel would become the default button when focused and Return would cancel
    // instead of running.
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, [this] { cancelClicked(); });
    runButton_ = render::AccentButton::make(
        QStringLiteral("Run"), [this] { runClicked(); }, dialog);
    runButton_->setDefault(true);
    runButton_->setMinimumWidth(80);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(runButton_);

    auto* stack = new QVBoxLayout(dialog);
    stack->setContentsMargins(20, 16, 20, 16);
    stack->setSpacing(8);
    // The column list sits closer to its radio button than the stack's spacing.
    auto* selectedScope = new QVBoxLayout;
    selectedScope->setSpacing(4);
    selectedScope->addWidget(selectedColumnsRadio_);
    selectedScope->addLayout(indented);
    stack->addWidget(description);
    stack->addSpacing(6);
    stack->addWidget(allColumnsRadio_);
    stack->addLayout(selectedScope);
    stack->addSpacing(8);
    stack->addLayout(popups);
    stack->addSpacing(4);
    stack->addWidget(headerCheck_);
    stack->addSpacing(8);
    stack->addLayout(buttons);
    // The height is the dialog's own size hint, which is meaningful only now that the layouts are
    // filled.
    render::sizeWindowToContents(*dialog, QSize(440, dialog->sizeHint().height()));
    applyPanelTheme(dialog);
    // Setting the starting states sends no clicked signal, so dimming and the Run button are
    // brought into line here.
    updateEnabledState();
}

// Run is off in one case: the selected-columns scope with no box ticked, which would leave no key
// to compare. The list is only dimmed, not disabled, in the all-columns scope, since
// columnCheckChanged() relies on its boxes still taking clicks.
void CSVDedupePanel::updateEnabledState() {
    const bool selected = selectedColumnsRadio_->isChecked();
    checklistOpacity_ = selected ? 1.0 : 0.5;
    if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(checklist_->graphicsEffect()))
        effect->setOpacity(checklistOpacity_);
    const bool anyTicked = std::any_of(columnChecks_.begin(), columnChecks_.end(),
                                       [](QCheckBox* c) { return c->isChecked(); });
    runButton_->setEnabled(!selected || anyTicked);
}

// With auto-exclusion off, clicking the button that is already on would turn it off. Setting both
// from the sender turns it on again and keeps exactly one checked.
void CSVDedupePanel::scopeChanged(QRadioButton* sender) {
    allColumnsRadio_->setChecked(sender == allColumnsRadio_);
    selectedColumnsRadio_->setChecked(sender == selectedColumnsRadio_);
    updateEnabledState();
}

// Ticking a column while all columns are matched switches to the selected scope. Unticking never
// changes the scope, even when it removes the last tick.
void CSVDedupePanel::columnCheckChanged(QCheckBox* sender) {
    if (sender->isChecked() && allColumnsRadio_->isChecked()) {
        allColumnsRadio_->setChecked(false);
        selectedColumnsRadio_->setChecked(true);
    }
    updateEnabledState();
}

// Code 0 equals QDialog::Rejected, so Cancel and Escape end runModal() the same way.
void CSVDedupePanel::cancelClicked() {
    panel_->done(0);
}

void CSVDedupePanel::runClicked() {
    panel_->done(1);
}

// Reads the controls as they stand, so the panel must have been built. Ticks count only in the
// selected scope: boxes 0 and 2 give columns {0, 2}, in ascending order. In the all-columns scope
// config.columns keeps its default, whatever is ticked.
CSVDedupeConfig CSVDedupePanel::result() const {
    CSVDedupeConfig config;
    if (selectedColumnsRadio_->isChecked()) {
        std::vector<int64_t> columns;
        for (size_t c = 0; c < columnChecks_.size(); ++c)
            if (columnChecks_[c]->isChecked()) columns.push_back(static_cast<int64_t>(c));
        if (!columns.empty()) config.columns = std::move(columns);
    }
    static constexpr csv::CSVDedupeKeep kKeep[] = {
        csv::CSVDedupeKeep::first, csv::CSVDedupeKeep::last, csv::CSVDedupeKeep::none};
    // The clamp keeps the lookup inside the array: a pop-up with no current item reports -1, which
    // becomes 0, the first occurrence.
    config.keep = kKeep[std::clamp(keepPopup_->currentIndex(), 0, 2)];
    config.bookmarkInstead = actionPopup_->currentIndex() == 1;
    config.skipHeader = headerCheck_->isChecked();
    return config;
}

// Blocks until the dialog is answered. The dialog is hidden, not destroyed, so running the same
// panel again shows the previous choices.
std::optional<CSVDedupeConfig> CSVDedupePanel::runModal(QWidget* over) {
    if (!panel_) buildPanel();
    centreOver(panel_, over);
    const int response = panel_->exec();
    panel_->hide();
    // Only the code that runClicked() passes counts as consent; any other ending gives no config.
    if (response != 1) return std::nullopt;
    return result();
}

}  // namespace tavrin::csvui
