#pragma once
// The "Find & Replace" panel of an editor window: query and replacement
// fields with their histories, match case, whole word, three search modes,
// a backward direction, an in-selection scope, wrap-around, saved searches
// with JSON import and export, and buttons for every find and replace
// request. The panel holds no search logic: each request first reports the
// panel's whole state through `apply`, then calls one of the window's hooks.
// The panel window is built on the first show and only hidden afterwards.
// Main thread only.

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "findui/ToolPanelWindow.h"
#include "search/SearchOptions.h"
#include "tools/Presets.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QRadioButton;

namespace tavrin::findui {

class AdvancedFindPanel final : public QObject {
    Q_OBJECT
public:
    static constexpr int kButtonWidth = 172;
    static constexpr int kFieldMinimumWidth = 380;
    static constexpr int kVisibleHistoryItems = 12;

    struct Hooks {
        std::function<void(const search::SearchOptions&, const std::string& replacement,
                           bool wrapAround, bool inSelection)>
            apply;
        std::function<void()> next;
        std::function<void()> previous;
        std::function<void()> count;
        std::function<void()> findAll;
        std::function<void()> findAllOpenDocuments;
        std::function<void()> bookmarkAll;
        std::function<void(const std::string&)> replaceCurrent;
        std::function<void(const std::string&)> replaceAll;
        std::function<void()> panelClosed;
    };

    // The modal questions of the presets menu. Each default runs a Qt dialog
    // over the panel; tests answer them directly.
    struct Prompts {
        // "Save Search as Preset": the typed name, none on Cancel.
        std::function<std::optional<std::string>(QWidget* parent)> presetName;
        // "Delete Search Preset": the chosen index, none on Cancel.
        std::function<std::optional<int>(QWidget* parent, const std::vector<std::string>& names)>
            presetToDelete;
        // The JSON file to import, none on Cancel.
        std::function<std::optional<std::filesystem::path>(QWidget* parent)> importFile;
        // Where to export, suggesting a file name; none on Cancel.
        std::function<std::optional<std::filesystem::path>(QWidget* parent,
                                                           const QString& suggested)>
            exportFile;
    };

    AdvancedFindPanel();
    ~AdvancedFindPanel() override;

    std::optional<Hooks> hooks;
    Prompts prompts;

    // Builds the panel on first use, seeds the fields, reloads histories and
    // presets, and brings the panel to the front, above `owner`'s window
    // (else the active one), with the query selected.
    void show(const search::SearchOptions& options, const std::string& replacement, bool wrapAround,
              QWidget* owner = nullptr);
    // An empty text shows as one space so that the line keeps its height.
    void setSummary(const QString& text, const QColor& color);

    // The panel window (none before the first show).
    QWidget* panel() const { return panel_; }
    bool isVisible() const;
    QCheckBox* inSelectionCheck() const { return inSelectionCheck_; }

    // The options the controls describe (regex mode carries escapes too).
    search::SearchOptions currentOptions() const;
    const std::vector<tools::NamedSearch>& searchPresets() const { return searchPresets_; }

    // Controls, for tests.
    QComboBox* queryCombo() const { return queryCombo_; }
    QComboBox* replaceCombo() const { return replaceCombo_; }
    QCheckBox* matchCaseCheck() const { return matchCaseCheck_; }
    QCheckBox* wholeWordCheck() const { return wholeWordCheck_; }
    QCheckBox* backwardCheck() const { return backwardCheck_; }
    QCheckBox* wrapCheck() const { return wrapCheck_; }
    QRadioButton* modeNormalRadio() const { return modeNormalRadio_; }
    QRadioButton* modeExtendedRadio() const { return modeExtendedRadio_; }
    QRadioButton* modeRegexRadio() const { return modeRegexRadio_; }
    QComboBox* presetPopup() const { return presetPopup_; }
    QLabel* summaryLabel() const { return summaryLabel_; }
    // The button titled `title` ("Find Next", …, "Close"); null when none.
    QPushButton* button(const QString& title) const;

    // ---- Actions (the buttons, keys and menu) ----
    void presetChanged(int index);
    void findNextClicked();
    void findPreviousClicked();
    void findAllOpenDocsClicked();
    void countClicked();
    void findAllClicked();
    void bookmarkAllClicked();
    void replaceClicked();
    void replaceAllClicked();
    void closeClicked();
    // The window's own close button: hides like Close and reports it too, so
    // that the window drops its in-selection scope.
    void titleBarClosed();

    static QColor secondaryColor();
    static QColor orangeColor();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildPanel();
    void reloadHistory();
    void reloadPresets();
    void setModeFrom(bool regex, bool escapes);
    void fireApply();
    void savePreset();
    void deletePreset();
    void importPresets();
    void exportPresets();
    template <typename Call>
    void request(Call&& call);

    QPointer<ToolPanelWindow> panel_;
    QComboBox* queryCombo_;
    QComboBox* replaceCombo_;
    QCheckBox* matchCaseCheck_;
    QCheckBox* wholeWordCheck_;
    QRadioButton* modeNormalRadio_;
    QRadioButton* modeExtendedRadio_;
    QRadioButton* modeRegexRadio_;
    QCheckBox* backwardCheck_;
    QCheckBox* inSelectionCheck_;
    QCheckBox* wrapCheck_;
    QComboBox* presetPopup_;
    std::vector<tools::NamedSearch> searchPresets_;
    QLabel* summaryLabel_;
    std::vector<QPushButton*> buttons_;
    // Controls live in the panel once it is built; until then this holds them.
    std::unique_ptr<QWidget> unbuilt_;
};

}  // namespace tavrin::findui
