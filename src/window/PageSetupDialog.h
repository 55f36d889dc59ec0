#pragma once
// Page Setup: the paper size, the orientation and the four margins (in
// millimetres) of the page settings every print starts from. One dialog for
// every printer: Qt's own page setup dialog refuses the PDF printer, and
// only applies its choice when run through a nested event loop.

#include <QDialog>
#include <QPageLayout>
#include <QPageSize>

#include <vector>

class QComboBox;
class QDialogButtonBox;
class QDoubleSpinBox;
class QRadioButton;

namespace tavrin::window {

class PageSetupDialog final : public QDialog {
    Q_OBJECT
public:
    // Paper sizes offered, besides the current one when it is another.
    static const std::vector<QPageSize::PageSizeId>& paperSizes();
    // The part of the paper's width and height that the margins leave at
    // least (mm).
    static constexpr double kMinimumPrintedMillimetres = 20.0;

    PageSetupDialog(const QPageLayout& layout, QWidget* parent);

    // The settings as the fields show them (millimetres).
    QPageLayout pageLayout() const;

private:
    QPageSize pageSize() const;
    QPageLayout::Orientation orientation() const;
    // Keeps the margins within the paper as it is now oriented.
    void limitMargins();

    std::vector<QPageSize> sizes_;  // the paper sizes of the list, in its order
    QComboBox* paper_ = nullptr;
    QRadioButton* portrait_ = nullptr;
    QRadioButton* landscape_ = nullptr;
    QDoubleSpinBox* top_ = nullptr;
    QDoubleSpinBox* bottom_ = nullptr;
    QDoubleSpinBox* left_ = nullptr;
    QDoubleSpinBox* right_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
};

}  // namespace tavrin::window
