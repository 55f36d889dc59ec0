#pragma once
// The batch replace panel: an ordered list of find/replace rows, the mode
// (one pass or in order) and scope (this document or all open ones), a run
// button whose request goes to the window through `hooks`, per-row results,
// named presets and CSV/TSV import and export. It holds no replace logic.
// A top-level, non-modal window built on the first show and only hidden
// when closed, so its rows survive. Main thread only.

#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/BatchReplace.h"
#include "tools/Presets.h"
#include "tools/ReplacePair.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace tavrin::findui {

namespace fs = std::filesystem;
using search::ReplacePair;
using search::BatchReplaceEngine::Mode;
using search::BatchReplaceEngine::ReplacePairOutcome;

// The file choosers and the two preset alerts, behind one interface so that
// tests answer them without a modal loop. Each completion gets none when the
// user cancelled.
class BatchReplaceDialogs {
public:
    virtual ~BatchReplaceDialogs() = default;
    // Comma-separated, tab-separated or plain text; one file.
    virtual void chooseImportFile(QWidget* panel,
                                  std::function<void(std::optional<fs::path>)> done) = 0;
    // Comma- or tab-separated text, the name proposed.
    virtual void chooseExportFile(QWidget* panel, const std::string& suggestedName,
                                  std::function<void(std::optional<fs::path>)> done) = 0;
    // "Save Pair List as Preset": the name as typed.
    virtual void askPresetName(QWidget* panel,
                               std::function<void(std::optional<std::string>)> done) = 0;
    // "Delete Batch Replace Preset": the index of the chosen name.
    virtual void choosePresetToDelete(QWidget* panel, const std::vector<std::string>& names,
                                      std::function<void(std::optional<int>)> done) = 0;

    // The one new panels use (the Qt dialogs unless replaced).
    static std::shared_ptr<BatchReplaceDialogs> shared();
    static void setShared(std::shared_ptr<BatchReplaceDialogs> dialogs);
};

class BatchPairRow {
public:
    explicit BatchPairRow(const ReplacePair& pair);
    ~BatchPairRow();
    BatchPairRow(const BatchPairRow&) = delete;
    BatchPairRow& operator=(const BatchPairRow&) = delete;

    // The pair as the controls show it.
    ReplacePair pair() const;
    // Blank rows (no find text) are never run, exported or saved.
    bool isBlank() const;

    void moveUp();
    void moveDown();
    void remove();

    QWidget* view = nullptr;  // owned by the rows stack once added
    QLineEdit* findField = nullptr;
    QLineEdit* replaceField = nullptr;
    QCheckBox* enabledCheck = nullptr;
    QPushButton* caseButton = nullptr;
    QPushButton* wordButton = nullptr;
    QPushButton* regexButton = nullptr;
    // The count of replacements (in full), "off" or "error".
    QLabel* resultLabel = nullptr;
    // Under the controls: why the pair failed, shown only then.
    QLabel* errorLabel = nullptr;
    QPushButton* upButton = nullptr;
    QPushButton* downButton = nullptr;
    QPushButton* removeButton = nullptr;
    std::function<void()> onRemove;
    std::function<void(bool up)> onMove;
};

class BatchReplacePanel : public std::enable_shared_from_this<BatchReplacePanel> {
public:
    // The panel opens at least this size and grows to what its rows need.
    static constexpr int kWidth = 720;
    static constexpr int kHeight = 400;
    static constexpr int kVisibleRows = 8;
    static constexpr const char* kExportName = "replace-pairs.csv";
    static constexpr const char* kOnePassCaption =
        "One pass: every pair matches the original text, overlaps go to the earlier pair, one "
        "undo step.";
    static constexpr const char* kInOrderCaption =
        "In order: each pair sees the previous pair's output and can match it, one undo step per "
        "pair.";

    struct Hooks {
        std::function<void(std::vector<ReplacePair> pairs, Mode mode, bool allDocuments)> run;
    };

    BatchReplacePanel();
    ~BatchReplacePanel();
    BatchReplacePanel(const BatchReplacePanel&) = delete;
    BatchReplacePanel& operator=(const BatchReplacePanel&) = delete;

    // Above `owner`'s window (else the active one).
    void show(QWidget* owner = nullptr);
    void showResults(const std::vector<ReplacePairOutcome>& outcomes, const std::string& summary);
    void setSummary(const std::string& text);

    // Control actions.
    void modeChanged();
    void addClicked();
    void runClicked();
    void importClicked();
    void exportClicked();
    void presetChanged();

    // The non-blank pairs in row order.
    std::vector<ReplacePair> currentPairs() const;
    void loadPairs(const std::vector<ReplacePair>& pairs, Mode mode);
    Mode selectedMode() const;
    int rowsHeightValue() const { return rowsHeightValue_; }

    Hooks hooks;
    std::shared_ptr<BatchReplaceDialogs> dialogs = BatchReplaceDialogs::shared();

    std::unique_ptr<QWidget> panel;
    QVBoxLayout* rowsStack = nullptr;
    QScrollArea* rowsScroll = nullptr;
    std::vector<std::unique_ptr<BatchPairRow>> pairRows;
    QComboBox* modePopup = nullptr;
    QLabel* modeCaption = nullptr;
    QComboBox* scopePopup = nullptr;
    QComboBox* presetPopup = nullptr;
    QLabel* summaryLabel = nullptr;
    QPushButton* runButton = nullptr;
    std::vector<tools::NamedPairList> presets;

private:
    void buildPanel();
    void applyTheme();
    BatchPairRow& addRow(const ReplacePair& pair);
    void removeRow(BatchPairRow* row);
    void moveRow(BatchPairRow* row, bool up);
    void restack();
    void updateRowsHeight();
    void reloadPresets(const std::optional<std::string>& select);
    static void showOutcome(const std::optional<ReplacePairOutcome>& outcome, BatchPairRow& row);
    void savePreset();
    void deletePreset();

    int rowsHeightValue_ = 48;
};

// Window-modal Qt file dialogs and alerts.
std::shared_ptr<BatchReplaceDialogs> makeQtBatchReplaceDialogs();

}  // namespace tavrin::findui
