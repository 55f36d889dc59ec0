#pragma once
// Log ▸ Severity Patterns…: the user's ordered severity patterns. Each edit
// saves the list (the pattern field when its editing ends, the level and
// the check boxes at once) and then calls `onChanged`, with which the
// application re-tints its open log documents. Entries written by a newer
// version are listed greyed, cannot be edited, keep their place and are
// written back unchanged; blank patterns are never stored.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <functional>
#include <vector>

#include "lognav/LogSeverityPatternStore.h"
#include "platform/ObserverList.h"
#include "tools/ui/ListEditorWindow.h"

namespace tavrin::tools::ui {

class LogSeverityPatternsWindow final : public ListEditorWindow {
    Q_OBJECT
public:
    using Element = lognav::LogSeverityPatternStore::StoredElement;
    static constexpr const char* kOpaqueMessage =
        "This entry was saved by a newer version of Tavrin. It is kept as stored and skipped "
        "here; remove it or leave it in place.";
    static constexpr const char* kExactCaseMessage =
        "Match case cannot be turned off for letters outside ASCII; this pattern matches its "
        "exact case.";

    LogSeverityPatternsWindow();
    ~LogSeverityPatternsWindow() override;

    void show();
    const std::vector<Element>& elements() const { return elements_; }
    QLineEdit* patternField() const { return patternField_; }
    QComboBox* levelPopup() const { return levelPopup_; }
    QCheckBox* regexCheck() const { return regexCheck_; }
    QCheckBox* caseCheck() const { return caseCheck_; }
    QLabel* errorLabel() const { return errorLabel_; }
    QPushButton* moveUpButton() const { return moveUpButton_; }
    QPushButton* moveDownButton() const { return moveDownButton_; }

    void addPattern();
    void removePattern();
    void movePattern(int step);
    void storeSelection();
    static QString rowTitle(const Element& element);

    // After every save.
    platform::ObserverList<LogSeverityPatternsWindow> onChanged;

protected:
    int count() const override { return static_cast<int>(elements_.size()); }
    QString rowTitle(int row) const override;
    bool rowGreyed(int row) const override;
    void fillEditors(int row) override;

private:
    void persist();
    void validatePattern(const lognav::LogSeverityPattern& pattern);
    void updateMoveButtons();
    void setEditorsEnabled(bool enabled);

    std::vector<Element> elements_;
    QLineEdit* patternField_;
    QComboBox* levelPopup_;
    QCheckBox* regexCheck_;
    QCheckBox* caseCheck_;
    QLabel* errorLabel_;
    QLabel* orderNote_;
    QPushButton* moveUpButton_;
    QPushButton* moveDownButton_;
};

}  // namespace tavrin::tools::ui
