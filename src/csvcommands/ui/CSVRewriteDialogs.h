#pragma once
// The dialogs of the table rewrites behind one interface, so that tests
// answer them without a modal loop: Normalize Column Count (its trim box)
// and Convert Fixed-Width to Columns (widths, delimiter, trim and a live
// preview of the first line). The Qt presenter runs them modally over the
// document window.

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;

namespace tavrin::csvcommands::ui {

struct FixedWidthAnswer {
    std::string widthsText;
    int delimiterIndex = 0;
    bool trim = true;
};

class CSVRewriteDialogs {
public:
    virtual ~CSVRewriteDialogs() = default;
    // "Normalize" answers whether the trim box was on; "Cancel" none.
    virtual void runNormalizeDialog(QWidget* window, int64_t columns,
                                    std::function<void(std::optional<bool>)> done) = 0;
    // "Convert to New Document" answers the controls; "Cancel" none.
    virtual void runFixedWidthDialog(QWidget* window, const std::string& sampleLine,
                                     std::function<void(std::optional<FixedWidthAnswer>)> done) = 0;
    // The presenter the windows use (the Qt one unless replaced).
    static std::shared_ptr<CSVRewriteDialogs> shared();
    static void setShared(std::shared_ptr<CSVRewriteDialogs> dialogs);
};

std::shared_ptr<CSVRewriteDialogs> makeQtCSVRewriteDialogs();

// The fixed-width dialog's controls: the widths field (its edits refresh the
// preview), the delimiter pop-up, the trim box and the preview label.
class FixedWidthDialog final : public QObject {
    Q_OBJECT
public:
    explicit FixedWidthDialog(std::string sampleLine);
    ~FixedWidthDialog() override;
    // The accessory view, owned by this object until a dialog takes it.
    QWidget* view() const { return view_; }
    QLineEdit* widthsField() const { return widthsField_; }
    QComboBox* delimiterPopup() const { return delimiterPopup_; }
    QCheckBox* trimCheck() const { return trimCheck_; }
    QLabel* previewLabel() const { return previewLabel_; }
    FixedWidthAnswer answer() const;
    void widthsChanged();

private:
    QPointer<QWidget> view_;
    QLineEdit* widthsField_;
    QComboBox* delimiterPopup_;
    QCheckBox* trimCheck_;
    QLabel* previewLabel_;
    std::string sampleLine_;
};

}  // namespace tavrin::csvcommands::ui
