/*
 * Shows paper size, orientation and four margins for editing, and turns the fields back into a
 * QPageLayout. The constructor fills the controls from the given layout, and pageLayout reads them
 * back in millimetres. The combo box rows and sizes_ share one order, so the row index finds the
 * paper. limitMargins runs once the fields exist and again whenever the paper or orientation
 * changes, because the largest margins depend on both.
 */
#include "window/PageSetupDialog.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tavrin::window {

namespace {

QDoubleSpinBox* marginField(const char* name, double millimetres, QWidget* parent) {
    auto* field = new QDoubleSpinBox(parent);
    field->setObjectName(QString::fromLatin1(name));
    field->setDecimals(1);
    field->setSingleStep(1.0);
    field->setSuffix(QStringLiteral(" mm"));
    // Set before the value, which a spin box clips to its range; the default maximum is below 100.
    // limitMargins later replaces this wide upper limit.
    field->setRange(0.0, 1000.0);
    field->setValue(millimetres);
    return field;
}

}  // namespace

const std::vector<QPageSize::PageSizeId>& PageSetupDialog::paperSizes() {
    static const std::vector<QPageSize::PageSizeId> sizes = {
        QPageSize::A3,     QPageSize::A4,    QPageSize::A5,      QPageSize::B5,
        QPageSize::Letter, QPageSize::Legal, QPageSize::Tabloid, QPageSize::Executive,
    };
    return sizes;
}

PageSetupDialog::PageSetupDialog(const QPageLayout& layout, QWidget* parent) : QDialog(parent) {
    setWindowTitle(tr("Page Setup"));
    const QPageLayout current = layout.isValid() ? layout : QPageLayout();

    paper_ = new QComboBox(this);
    paper_->setObjectName(QStringLiteral("pageSizeCombo"));
    for (auto id : paperSizes()) sizes_.emplace_back(id);
    const QPageSize currentSize = current.pageSize();
    const bool listed = std::ranges::any_of(
        sizes_, [&](const QPageSize& size) { return size.isEquivalentTo(currentSize); });
    // A paper outside the standard list gets its own row at the top, so opening the dialog does
    // not swap it for another size. It must go in before the rows are filled, or rows and sizes_
    // would no longer match.
    if (currentSize.isValid() && !listed) sizes_.insert(sizes_.begin(), currentSize);
    for (const auto& size : sizes_) {
        paper_->addItem(size.name());
        if (size.isEquivalentTo(currentSize)) paper_->setCurrentIndex(paper_->count() - 1);
    }

    portrait_ = new QRadioButton(tr("Portrait"), this);
    portrait_->setObjectName(QStringLiteral("portrait"));
    landscape_ = new QRadioButton(tr("Landscape"), this);
    landscape_->setObjectName(QStringLiteral("landscape"));
    // The group is exclusive: checking one button unchecks the other, so orientation() needs to
    // look only at landscape_.
    auto* orientations = new QButtonGroup(this);
    orientations->addButton(portrait_);
    orientations->addButton(landscape_);
    (current.orientation() == QPageLayout::Landscape ? landscape_ : portrait_)->setChecked(true);
    auto* orientationRow = new QHBoxLayout();
    orientationRow->addWidget(portrait_);
    orientationRow->addWidget(landscape_);
    orientationRow->addStretch();

    // Converted to millimetres whatever unit the layout uses, to match the fields.
    const QMarginsF margins = current.margins(QPageLayout::Millimeter);
    top_ = marginField("topMargin", margins.top(), this);
    bottom_ = marginField("bottomMargin", margins.bottom(), this);
    left_ = marginField("leftMargin", margins.left(), this);
    right_ = marginField("rightMargin", margins.right(), this);

    auto* form = new QFormLayout();
    form->addRow(tr("Paper size:"), paper_);
    form->addRow(tr("Orientation:"), orientationRow);
    form->addRow(tr("Top margin:"), top_);
    form->addRow(tr("Bottom margin:"), bottom_);
    form->addRow(tr("Left margin:"), left_);
    form->addRow(tr("Right margin:"), right_);

    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* column = new QVBoxLayout(this);
    column->addLayout(form);
    column->addWidget(buttons_);
    // Keeps the dialog at its size hint, so the user cannot resize it.
    column->setSizeConstraint(QLayout::SetFixedSize);

    // Needs all four margin fields and the paper and orientation controls, so it comes after they
    // are set up.
    limitMargins();
    connect(paper_, &QComboBox::currentIndexChanged, this, [this] { limitMargins(); });
    // Watching one button is enough, as the exclusive pair always changes together.
    connect(landscape_, &QRadioButton::toggled, this, [this] { limitMargins(); });
}

QPageSize PageSetupDialog::pageSize() const {
    // -1 when no row is selected; the answer is then A4.
    const int index = paper_->currentIndex();
    return index >= 0 && static_cast<size_t>(index) < sizes_.size()
               ? sizes_[static_cast<size_t>(index)]
               : QPageSize(QPageSize::A4);
}

QPageLayout::Orientation PageSetupDialog::orientation() const {
    return landscape_->isChecked() ? QPageLayout::Landscape : QPageLayout::Portrait;
}

void PageSetupDialog::limitMargins() {
    QSizeF paper = pageSize().size(QPageSize::Millimeter);
    // QPageSize gives the size in portrait, so landscape swaps the sides: A4 becomes 297 mm across
    // and 210 mm down.
    if (orientation() == QPageLayout::Landscape) paper.transpose();
    // Each margin of a pair may take half of what is left after the minimum printed width, so both
    // at their maximum still leave that width. Paper smaller than the minimum gives 0, not a
    // negative limit.
    const double across = std::max(0.0, (paper.width() - kMinimumPrintedMillimetres) / 2);
    const double down = std::max(0.0, (paper.height() - kMinimumPrintedMillimetres) / 2);
    // Lowering a maximum also pulls a larger value down to it; returning to bigger paper does not
    // bring the old value back.
    left_->setMaximum(across);
    right_->setMaximum(across);
    top_->setMaximum(down);
    bottom_->setMaximum(down);
}

QPageLayout PageSetupDialog::pageLayout() const {
    // QMarginsF takes left, top, right, bottom, which is not the order of the form's rows.
    return QPageLayout(pageSize(), orientation(),
                       QMarginsF(left_->value(), top_->value(), right_->value(), bottom_->value()),
                       QPageLayout::Millimeter);
}

}  // namespace tavrin::window
