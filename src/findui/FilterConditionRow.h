#pragma once
// One row of the advanced filter panel: shows and edits one filter
// condition. Its kind pop-up makes it a text row (query with case, word,
// regex and exclude toggles), a severity row (a range of log levels, with a
// custom item for ranges outside the presets) or a time-window row (From and
// To edges typed as clock times or dates). Time edges are parsed, completed
// with the document's day and checked here; a row that cannot be read keeps
// a message for the panel. The row never reads the document: two providers
// give the timestamp settings and the day anchor. Main thread only.

#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lognav/LogTimestampSettings.h"
#include "search/FilterOptions.h"

class QComboBox;
class QLineEdit;
class QToolButton;

namespace tavrin::findui {

class PanelConditionRow final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kJoinerWidth = 62;
    static constexpr int kQueryMinimumWidth = 220;
    static constexpr int kTimeFieldMinimumWidth = 130;
    static constexpr int kPresetCount = 7;  // "Severity: Any" and six ranges

    enum class Kind { text, severity, timeWindow };

    explicit PanelConditionRow(QWidget* parent = nullptr);
    ~PanelConditionRow() override;

    // Shows a condition: a time window wins over a severity, a severity over
    // the query (the query is dropped for both).
    void load(const search::FilterCondition& condition);
    // The condition the controls describe. A time-window row that cannot be
    // read sets `validationMessage` and gives the empty condition.
    search::FilterCondition condition();
    // Shows and enables the controls the selected kind uses.
    void updateKind();
    Kind kind() const;
    // The range of the selected severity item (none for text, time, or an
    // index without a range).
    std::optional<lognav::LogSeverityRange> selectedSeverityRange() const;
    // Inserts (or retitles) the custom item for a range and selects it.
    void setCustomSeverity(const lognav::LogSeverityRange& range);

    // One edge of the time window: an instant, open (neither), or a failure text.
    struct Edge {
        std::optional<lognav::LogInstant> instant;
        std::optional<std::string> failure;
    };
    Edge parseEdge(std::string_view text, std::string_view label) const;

    std::function<void(PanelConditionRow&)> onRemove;
    std::function<std::optional<lognav::LogTimestampSettings>()> timestampSettingsProvider;
    std::function<std::optional<lognav::LogInstant>()> dayAnchorProvider;
    std::optional<std::string> validationMessage;
    std::optional<lognav::LogSeverityRange> customSeverityRange;
    int customItemIndex = -1;
    int timeItemIndex = -1;

    QLineEdit* queryField() const { return queryField_; }
    QComboBox* joinerPopup() const { return joinerPopup_; }
    QToolButton* matchCaseButton() const { return matchCaseButton_; }
    QToolButton* wholeWordButton() const { return wholeWordButton_; }
    QToolButton* regexButton() const { return regexButton_; }
    QToolButton* negateButton() const { return negateButton_; }
    QComboBox* severityPopup() const { return severityPopup_; }
    QLineEdit* fromField() const { return fromField_; }
    QLineEdit* toField() const { return toField_; }
    QToolButton* removeButton() const { return removeButton_; }
    search::FilterCombinator joiner() const;
    void setJoiner(search::FilterCombinator joiner);

private:
    search::FilterCondition timeWindowCondition();
    std::optional<lognav::LogTimestampSettings> settings() const;

    QComboBox* joinerPopup_;
    QComboBox* severityPopup_;
    QLineEdit* queryField_;
    QLineEdit* fromField_;
    QLineEdit* toField_;
    QToolButton* matchCaseButton_;
    QToolButton* wholeWordButton_;
    QToolButton* regexButton_;
    QToolButton* negateButton_;
    QToolButton* removeButton_;
};

}  // namespace tavrin::findui
