#pragma once
// The editor of one CSV cell's full value, a sheet over the document window
// (a window-modal dialog). It shows the decoded value (the window quotes it
// again on saving) or, switched to raw, the field's stored bytes with their
// quotes (written back verbatim). It holds no CSV logic: the opener gives it
// the two texts, and Save reports through one of two hooks.

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "csvui/CSVPanelSupport.h"

class QCheckBox;

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace tavrin::csvui {

class CSVCellEditorPanel final : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        std::function<void(int64_t row, int64_t col, const std::string& text)> commitDecoded;
        std::function<void(int64_t row, int64_t col, const std::vector<uint8_t>& bytes)> commitRaw;
    };
    struct Cell {
        int64_t row = 0;
        int64_t col = 0;
        bool operator==(const Cell&) const = default;
    };

    CSVCellEditorPanel();
    ~CSVCellEditorPanel() override;

    // Fills the panel for record `row`, column `col` and shows it as a sheet
    // on `window`. `raw` is none when the record has no such field.
    void open(QWidget* window, int64_t row, int64_t col, const std::string& decoded,
              std::optional<std::vector<uint8_t>> raw, const QString& columnTitle);

    void buildPanel();
    void refreshInfo();
    // The check box has already changed state.
    void rawToggled();
    void saveClicked();
    void cancelClicked();
    void textDidChange() { refreshInfo(); }

    std::optional<Hooks> hooks;
    // Answers "Discard edits?" (a message box unless set).
    void setAlertPresenter(PanelAlert alert) { alertPresenter_ = std::move(alert); }

    QDialog* panel() const { return panel_; }
    QPlainTextEdit* textView() const { return textView_; }
    QLabel* infoLabel() const { return infoLabel_; }
    QCheckBox* rawCheck() const { return rawCheck_; }
    QPushButton* saveButton() const { return saveButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    Cell cell() const { return cell_; }
    const std::string& decodedValue() const { return decodedValue_; }
    const std::optional<std::vector<uint8_t>>& rawValue() const { return rawValue_; }
    bool showingRaw() const { return showingRaw_; }

    static constexpr int64_t kEditorByteLimit = 10'485'760;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QString rawText() const;
    void close();

    QPointer<QDialog> panel_;
    QPlainTextEdit* textView_ = nullptr;
    QLabel* infoLabel_ = nullptr;
    QCheckBox* rawCheck_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    Cell cell_;
    std::string decodedValue_;
    std::optional<std::vector<uint8_t>> rawValue_;
    bool showingRaw_ = false;
    // The text the shown view was loaded with: Save reports only a change.
    QString loadedText_;
    bool sized_ = false;
    PanelAlert alertPresenter_;
};

}  // namespace tavrin::csvui
