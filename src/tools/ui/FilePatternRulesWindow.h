#pragma once
// Edit ▸ File Pattern Rules…: the ordered glob rules that give files opened
// afterwards their word wrap, tab width, encoding and syntax defaults. Each
// edit saves the whole list (the fields when their editing ends, the menus
// at once); open documents keep what they were opened with.

#include <QComboBox>
#include <QLineEdit>

#include <array>
#include <vector>

#include "tools/FilePatternRule.h"
#include "tools/ui/ListEditorWindow.h"

namespace tavrin::tools::ui {

class FilePatternRulesWindow final : public ListEditorWindow {
    Q_OBJECT
public:
    static constexpr std::array<int64_t, 5> kTabChoices = {0, 2, 3, 4, 8};
    static constexpr const char* kNewPattern = "*.log";

    FilePatternRulesWindow();
    ~FilePatternRulesWindow() override;

    // Refills the window from the stored rules, the first one selected.
    void show();
    const std::vector<FilePatternRule>& rules() const { return rules_; }
    QLineEdit* patternField() const { return patternField_; }
    QComboBox* wrapPopup() const { return wrapPopup_; }
    QComboBox* tabPopup() const { return tabPopup_; }
    QComboBox* encodingPopup() const { return encodingPopup_; }
    QLineEdit* syntaxField() const { return syntaxField_; }

    void addRule();
    void removeRule();
    // Writes the editors into the selected rule and saves the list.
    void storeSelection();
    static QString rowTitle(const FilePatternRule& rule);

protected:
    int count() const override { return static_cast<int>(rules_.size()); }
    QString rowTitle(int row) const override { return rowTitle(rules_[static_cast<size_t>(row)]); }
    void fillEditors(int row) override;

private:
    std::vector<FilePatternRule> rules_;
    QLineEdit* patternField_;
    QComboBox* wrapPopup_;
    QComboBox* tabPopup_;
    QComboBox* encodingPopup_;
    QLineEdit* syntaxField_;
};

}  // namespace tavrin::tools::ui
