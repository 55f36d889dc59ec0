// Qt dialogs of the table rewrites.

#include "csvcommands/ui/CSVRewriteDialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "csvcommands/FixedWidth.h"
#include "csvcommands/Rewrites.h"
#include "render/ui/ElidingLabel.h"
#include "render/ui/FixedPitchFont.h"
#include "render/ui/UiMetrics.h"

namespace tavrin::csvcommands::ui {

namespace {

// Asks the user for the settings of two table rewrites and hands the answer to a callback. One
// static slot holds the presenter: shared() fills it with the Qt one when it is empty and
// setShared() replaces it. The Qt presenter wraps its controls in a RewriteAccessoryDialog, blocks
// in exec() and calls done before it returns, with nullopt unless the dialog was accepted. The
// fixed-width controls come from a FixedWidthDialog, whose preview follows the widths field.
std::shared_ptr<CSVRewriteDialogs>& sharedRewriteDialogsSlot() {
    static std::shared_ptr<CSVRewriteDialogs> slot;
    return slot;
}

QFont monospaced(int points) {
    QFont font = render::fixedPitchFont();
    font.setPointSizeF(render::uiPointSize(points));
    return font;
}

// A message box style dialog: bold message, informative text, an accessory
// widget, the confirming button (the default) and Cancel.
struct RewriteAccessoryDialog {
    // Held by value, so the dialog and the widgets its layout took over are destroyed when this
    // object leaves scope.
    QDialog dialog;
    QVBoxLayout* layout = nullptr;

    RewriteAccessoryDialog(QWidget* window, const QString& message, const QString& informative,
                           QWidget* accessory, const QString& confirmTitle)
        : dialog(window) {
        dialog.setWindowTitle(message);
        layout = new QVBoxLayout(&dialog);
        auto* title = new QLabel(message);
        QFont bold = title->font();
        bold.setBold(true);
        title->setFont(bold);
        layout->addWidget(title);
        auto* info = new QLabel(informative);
        info->setWordWrap(true);
        layout->addWidget(info);
        // The layout makes the accessory a child of the dialog, which deletes it from now on.
        // Callers must read their controls while this object is still alive.
        layout->addWidget(accessory);
        auto* buttons = new QDialogButtonBox;
        QPushButton* confirm = buttons->addButton(confirmTitle, QDialogButtonBox::AcceptRole);
        confirm->setDefault(true);
        buttons->addButton(QObject::tr("Cancel"), QDialogButtonBox::RejectRole);
        QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
        QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
        layout->addWidget(buttons);
    }
};

}  // namespace

class QtCSVRewriteDialogs final : public CSVRewriteDialogs {
public:
    void runNormalizeDialog(QWidget* window, int64_t columns,
                            std::function<void(std::optional<bool>)> done) override {
        // The length is passed along with the data, so the text needs no terminating zero. The box
        // has no parent until the dialog below adopts it.
        auto* trim = new QCheckBox(QString::fromUtf8(kNormalizeTrimBox.data(),
                                                     static_cast<int>(kNormalizeTrimBox.size())));
        RewriteAccessoryDialog d(window, "Normalize Column Count",
                                 QString::fromStdString(normalizeInformative(columns)), trim,
                                 "Normalize");
        if (d.dialog.exec() != QDialog::Accepted) {
            done(std::nullopt);
            return;
        }
        // d is still in scope here, so the check box it owns can be read.
        done(trim->isChecked());
    }

    void runFixedWidthDialog(QWidget* window, const std::string& sampleLine,
                             std::function<void(std::optional<FixedWidthAnswer>)> done) override {
        // Declared before d, so d is destroyed first and deletes the view with it; the QPointer in
        // controls then reads null and its destructor has nothing left to delete.
        FixedWidthDialog controls(sampleLine);
        RewriteAccessoryDialog d(
            window, "Convert Fixed-Width to Columns",
            "Splits every line at the given column widths (in characters) into a "
            "new delimited document. Text beyond the last width becomes a final "
            "column.",
            controls.view(), "Convert to New Document");
        controls.widthsField()->setFocus();
        if (d.dialog.exec() != QDialog::Accepted) {
            done(std::nullopt);
            return;
        }
        done(controls.answer());
    }
};

// Returns a copy of the pointer, so a caller keeps its presenter alive even if setShared()
// replaces it meanwhile.
std::shared_ptr<CSVRewriteDialogs> CSVRewriteDialogs::shared() {
    auto& slot = sharedRewriteDialogsSlot();
    if (!slot) slot = makeQtCSVRewriteDialogs();
    return slot;
}

// Setting null empties the slot, and the next shared() call builds the Qt presenter again.
void CSVRewriteDialogs::setShared(std::shared_ptr<CSVRewriteDialogs> dialogs) {
    sharedRewriteDialogsSlot() = std::move(dialogs);
}

std::shared_ptr<CSVRewriteDialogs> makeQtCSVRewriteDialogs() {
    return std::make_shared<QtCSVRewriteDialogs>();
}

// ---------------------------------------------------------------------------
// The fixed-width controls

FixedWidthDialog::FixedWidthDialog(std::string sampleLine) : sampleLine_(std::move(sampleLine)) {
    view_ = new QWidget;
    view_->setMinimumWidth(360);
    auto* stack = new QVBoxLayout(view_);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);
    stack->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    widthsField_ = new QLineEdit;
    widthsField_->setPlaceholderText("Column widths, e.g. 10, 8, 12");
    widthsField_->setFont(monospaced(12));
    widthsField_->setMinimumWidth(344);
    delimiterPopup_ = new QComboBox;
    for (const auto& title : fixedWidthDelimiterTitles())
        delimiterPopup_->addItem(QString::fromStdString(title));
    delimiterPopup_->setCurrentIndex(0);
    trimCheck_ = new QCheckBox("Trim spaces in each cell");
    trimCheck_->setChecked(true);
    // The sample line cut at the tail (in full in the tooltip).
    previewLabel_ = new render::ElidingLabel(nullptr, Qt::ElideRight);
    previewLabel_->setFont(monospaced(10));
    previewLabel_->setForegroundRole(QPalette::PlaceholderText);
    previewLabel_->setMinimumWidth(344);
    stack->addWidget(widthsField_);
    stack->addWidget(delimiterPopup_, 0, Qt::AlignLeft);
    stack->addWidget(trimCheck_, 0, Qt::AlignLeft);
    stack->addWidget(previewLabel_);
    connect(widthsField_, &QLineEdit::textChanged, this, &FixedWidthDialog::widthsChanged);
    // An empty field has sent no textChanged yet, so the first preview is filled in by hand.
    widthsChanged();
}

FixedWidthDialog::~FixedWidthDialog() {
    // Placed in a dialog the view belongs to it; alone it is ours.
    if (view_ && !view_->parent()) delete view_.data();
}

// The label may cut the preview to its width, so the same text also goes into the tooltip.
void FixedWidthDialog::widthsChanged() {
    const std::string preview = fixedWidthPreview(sampleLine_, widthsField_->text().toStdString());
    const QString text = QString::fromStdString(preview);
    previewLabel_->setText(text);
    previewLabel_->setToolTip(text);
}

// The widths go out as typed and unparsed, such as "10, 8, 12". The delimiter is an index into the
// order of fixedWidthDelimiterTitles(). Needs the controls to exist still, so call it before the
// dialog that owns the view is destroyed.
FixedWidthAnswer FixedWidthDialog::answer() const {
    return {widthsField_->text().toStdString(), delimiterPopup_->currentIndex(),
            trimCheck_->isChecked()};
}

}  // namespace tavrin::csvcommands::ui
