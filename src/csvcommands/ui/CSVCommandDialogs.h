#pragma once
// The dialogs of the CSV commands behind one interface, so that tests
// answer them without a modal loop: Sort Rows (with its preset pop-up),
// Filter Rows by Column and Remove Duplicate Rows. The Qt presenter runs
// them modally over the document window.

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "csvcommands/SortCommand.h"
#include "csvui/CSVDedupePanel.h"
#include "tools/Presets.h"

class QCheckBox;
class QComboBox;
class QWidget;

namespace tavrin::csvcommands::ui {

struct SortDialogRequest {
    std::string informative;
    std::vector<std::string> columnTitles;
    int column = 0;
    int typeIndex = 0;
    bool headerOn = false;
};

struct FilterDialogRequest {
    std::vector<std::string> columnTitles;
    std::optional<int64_t> preselectedColumn;
};
struct FilterDialogAnswer {
    int scopeItem = 0;  // 0: "Any column"
    std::string value;
    bool equals = false;
    bool matchCase = false;
    bool exclude = false;
};

struct DedupeRequest {
    std::vector<std::string> columnTitles;
    std::optional<int64_t> checkedColumn;
    bool headerDefault = false;
};

class CSVCommandDialogs {
public:
    virtual ~CSVCommandDialogs() = default;
    // "Sort" answers the choice; anything else none.
    virtual void runSortDialog(QWidget* window, const SortDialogRequest& request,
                               std::function<void(std::optional<SortDialogChoice>)> done) = 0;
    // "Filter" answers the fields; anything else none.
    virtual void runFilterDialog(QWidget* window, const FilterDialogRequest& request,
                                 std::function<void(std::optional<FilterDialogAnswer>)> done) = 0;
    virtual void runDedupePanel(
        QWidget* window, const DedupeRequest& request,
        std::function<void(std::optional<csvui::CSVDedupeConfig>)> done) = 0;

    // The presenter the windows use (the Qt one unless replaced).
    static std::shared_ptr<CSVCommandDialogs> shared();
    static void setShared(std::shared_ptr<CSVCommandDialogs> dialogs);
};

std::shared_ptr<CSVCommandDialogs> makeQtCSVCommandDialogs();

// The Sort Rows dialog's preset pop-up: "Custom", the stored presets, a
// separator and "Delete a Preset…"; choosing a preset sets the dialog's
// controls, choosing the last item asks which preset to delete.
class CSVSortDialogPresets final : public QObject {
    Q_OBJECT
public:
    CSVSortDialogPresets(QComboBox* presetPopup, QComboBox* columnPopup, QComboBox* typePopup,
                         QComboBox* orderPopup, QComboBox* secondaryPopup, QCheckBox* headerCheck);
    void reloadPresets(const std::optional<std::string>& selecting);
    void presetChanged(int index);
    void applyPreset(const tools::NamedCSVSort& preset);
    void confirmDeletePreset();
    // Which preset the delete alert names (tests replace the question).
    std::function<std::optional<std::string>(const std::vector<std::string>& names)> askDelete;
    const std::vector<tools::NamedCSVSort>& presets() const { return presets_; }
    QComboBox* presetPopup() const { return presetPopup_; }

private:
    QComboBox* presetPopup_;
    QPointer<QComboBox> columnPopup_;
    QPointer<QComboBox> typePopup_;
    QPointer<QComboBox> orderPopup_;
    QPointer<QComboBox> secondaryPopup_;
    QPointer<QCheckBox> headerCheck_;
    std::vector<tools::NamedCSVSort> presets_;
    bool reloading_ = false;
};

}  // namespace tavrin::csvcommands::ui
