#pragma once
// The panel that asks how a large file opens: the whole file, a slice of it,
// its tail or read-only inspection. The panel is modal over the application
// but runs no event loop of its own: it answers through a completion, so it
// may be shown from any callback. Its field checks report through alerts
// and keep the panel up.

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "document/LargeFileOpenMode.h"
#include "platform/OwnerToken.h"

class QHBoxLayout;
class QLineEdit;
class QRadioButton;

namespace tavrin::document::ui {

namespace fs = std::filesystem;

// A selectable card of the chooser: a rounded box, outlined in the theme's
// caret colour while selected; a click anywhere on it selects its mode.
class ModeCardView final : public QWidget {
    Q_OBJECT
public:
    explicit ModeCardView(QWidget* parent = nullptr);
    bool isSelected = false;
    std::function<void()> onClick;

    static constexpr double kCornerRadius = 8.0;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
};

// A rounded box that panels put groups of controls in.
class GroupBoxView final : public QWidget {
    Q_OBJECT
public:
    explicit GroupBoxView(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

class LargeFileController final : public QObject {
    Q_OBJECT
public:
    // The fields' megabytes are the ones every size on screen is shown in
    // (1 MB = 1,000,000 bytes): a slice typed as 0 to 10 reads "Slice 0 MB…10 MB".
    static constexpr uint64_t kMegabyte = 1'000'000;
    static constexpr int kPanelWidth = 560;
    static constexpr int64_t kMaximumInitialSliceEndMB = 500;
    static constexpr int64_t kInitialTailMB = 100;

    LargeFileController(fs::path url, uint64_t fileSize);
    ~LargeFileController() override;

    // Builds and shows the panel; `done` gets the chosen mode, or none when
    // the user cancelled (or the panel was closed), once, from the panel's
    // own answer. The controller must live until then; with `deleteWhenDone`
    // it deletes itself afterwards.
    void present(std::function<void(std::optional<LargeFileOpenMode>)> done,
                 bool deleteWhenDone = false);

    // The pieces of present, for callers that drive the panel themselves.
    void buildPanel();
    QDialog* panel() const { return panel_; }
    void selectMode(QRadioButton* button);
    void updateControlStates();
    // Whether the fields make a mode; shows the alert that says why not.
    bool validate();
    // The mode the panel shows now (after a successful validate()).
    LargeFileOpenMode resultMode() const;
    void openClicked();
    void cancelClicked();

    // Alerts of the field checks; tests read them instead of a modal alert.
    std::function<void(const QString& message)> alertPresenter;

    QRadioButton* modeWholeFile = nullptr;
    QRadioButton* modeSlice = nullptr;
    QRadioButton* modeTail = nullptr;
    QRadioButton* modeReadOnly = nullptr;
    QLineEdit* sliceStartField = nullptr;
    QLineEdit* sliceEndField = nullptr;
    QLineEdit* tailField = nullptr;
    std::vector<std::pair<QRadioButton*, ModeCardView*>> modeCards;
    QWidget* sliceParamsRow = nullptr;
    QWidget* tailParamsRow = nullptr;

private:
    ModeCardView* makeCard(QRadioButton* radio, QWidget* content);
    void showAlert(const QString& message);

    fs::path url_;
    uint64_t fileSize_;
    QPointer<QDialog> panel_;
    // Clicks that come after the controller has gone are dropped.
    platform::OwnerToken alive_;
};

// The integer a field's text starts with: leading blanks, an optional sign
// and digits; text without a leading number reads as 0, and numbers beyond
// 64 bits stop at the largest (or smallest) value.
int64_t integerValueOfText(std::string_view text);

// Megabytes to bytes; none when the product does not fit in 64 bits.
std::optional<uint64_t> megabytesToBytes(int64_t megabytes);

// The first slice end the panel offers: the file's size in whole megabytes
// rounded up, at most 500 and at least 1.
int64_t initialSliceEndMB(uint64_t fileSize);

}  // namespace tavrin::document::ui
