/*
 * Builds one condition row of the filter panel and translates between its controls and a
 * `FilterCondition`. The kind pop-up drives everything: its index decides the kind, updateKind()
 * shows and enables the matching controls, and condition() reads only the controls of that kind.
 * load() goes the other way and ends in updateKind(), so text, severity and time rows share one
 * set of widgets. Time edges pass through parseEdge(), which asks the two providers for the zone
 * and the day; its failures land in `validationMessage`, which each condition() call resets first.
 */
#include "findui/FilterConditionRow.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QToolButton>

#include <unicode/timezone.h>

#include <algorithm>
#include <variant>

#include "lognav/GoToTarget.h"
#include "lognav/GoToTargets.h"
#include "render/ui/QtConversions.h"
#include "render/ui/UiMetrics.h"
#include "text/AsciiCase.h"

namespace tavrin::findui {

namespace {

using lognav::LogSeverityRange;
using search::FilterCombinator;
using search::FilterCondition;

QFont smallMediumFont(const QWidget* widget) {
    QFont font = widget->font();
    font.setPointSizeF(render::uiPointSize(11));
    font.setWeight(QFont::Medium);
    return font;
}

QToolButton* makeToggle(QWidget* parent, const QString& title, const QString& tip,
                        const QString& accessible) {
    auto* button = new QToolButton(parent);
    button->setText(title);
    button->setCheckable(true);
    button->setAutoRaise(true);
    button->setToolTip(tip);
    button->setAccessibleName(accessible);
    button->setFont(smallMediumFont(button));
    return button;
}

QLineEdit* makeField(QWidget* parent, const QString& placeholder, int minimumWidth) {
    auto* field = new QLineEdit(parent);
    field->setPlaceholderText(placeholder);
    // The font is set before the width is measured below, because the field's font metrics follow
    // its current font.
    QFont font = field->font();
    font.setPointSizeF(render::uiPointSize(13));
    field->setFont(font);
    // Wide enough for the placeholder, which says what to type.
    const QMargins margins = field->textMargins();
    // The larger of the given minimum and the placeholder's own width plus margins and 12 spare
    // pixels. A 300 pixel placeholder without text margins gives max(130, 312) = 312 for a time
    // field.
    field->setMinimumWidth(
        std::max(minimumWidth, field->fontMetrics().horizontalAdvance(placeholder) +
                                   margins.left() + margins.right() + 12));
    field->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return field;
}

}  // namespace

PanelConditionRow::PanelConditionRow(QWidget* parent) : QWidget(parent) {
    joinerPopup_ = new QComboBox(this);
    joinerPopup_->addItems({QStringLiteral("and"), QStringLiteral("or")});
    joinerPopup_->setToolTip(QStringLiteral(
        "How this condition combines with the one above (AND binds tighter than OR)"));
    joinerPopup_->setAccessibleName(QStringLiteral("Combine With Previous Condition"));
    joinerPopup_->setFont(smallMediumFont(joinerPopup_));
    // Measured after the font is set. The pop-up never gets narrower than kJoinerWidth but widens
    // when its own size hint needs more room.
    joinerPopup_->setFixedWidth(std::max(kJoinerWidth, joinerPopup_->sizeHint().width()));
    // The first row's joiner is invisible but keeps its place.
    QSizePolicy keep = joinerPopup_->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    joinerPopup_->setSizePolicy(keep);

    severityPopup_ = new QComboBox(this);
    for (const auto& preset : LogSeverityRange::gatePresets())
        severityPopup_->addItem(render::toQString(preset.title));
    severityPopup_->insertSeparator(severityPopup_->count());
    severityPopup_->addItem(QStringLiteral("Time window"));
    // The time item is the last one: with seven presets at 0 to 6 and the separator at 7 it sits
    // at 8. kind() compares against this index, so it must follow any item inserted before it.
    timeItemIndex = severityPopup_->count() - 1;
    severityPopup_->setToolTip(QStringLiteral(
        "Match by text, by the line's log severity, or by a time window instead of text"));
    severityPopup_->setAccessibleName(QStringLiteral("Condition Kind"));
    severityPopup_->setFont(smallMediumFont(severityPopup_));
    // Connected only after the items are in: adding the first item to an empty pop-up selects it
    // and emits this signal, and updateKind() would then use fields that are not built yet.
    connect(severityPopup_, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [this](int) { updateKind(); });

    queryField_ = makeField(this, QStringLiteral("Condition"), kQueryMinimumWidth);
    const QString timeTip =
        QStringLiteral("Same forms as Go to Time; a clock time means the caret line's day");
    fromField_ = makeField(this, QStringLiteral("From (14:03 or 2026-09-04 14:03, blank = open)"),
                           kTimeFieldMinimumWidth);
    fromField_->setToolTip(timeTip);
    fromField_->setAccessibleName(QStringLiteral("Time Window From"));
    toField_ =
        makeField(this, QStringLiteral("To (14:10:59, blank = open)"), kTimeFieldMinimumWidth);
    toField_->setToolTip(timeTip);
    toField_->setAccessibleName(QStringLiteral("Time Window To"));
    fromField_->hide();
    toField_->hide();

    matchCaseButton_ = makeToggle(this, QStringLiteral("Aa"), QStringLiteral("Match case"),
                                  QStringLiteral("Match Case"));
    wholeWordButton_ = makeToggle(this, QStringLiteral("W"),
                                  QStringLiteral("Match whole word (ignored in regex mode)"),
                                  QStringLiteral("Match Whole Word"));
    regexButton_ = makeToggle(this, QStringLiteral(".*"),
                              QStringLiteral("Interpret as ICU regular expression"),
                              QStringLiteral("Regular Expression"));
    negateButton_ =
        makeToggle(this, QStringLiteral("\u2260"),
                   QStringLiteral("Exclude: this condition matches lines WITHOUT the pattern"),
                   QStringLiteral("Exclude Matching Lines"));
    removeButton_ = new QToolButton(this);
    removeButton_->setText(QStringLiteral("\u2212"));
    removeButton_->setToolTip(QStringLiteral("Remove this condition"));
    removeButton_->setAccessibleName(QStringLiteral("Remove Condition"));
    // Without an `onRemove` callback the click does nothing. The row does not remove itself; the
    // callback gets the row and decides.
    connect(removeButton_, &QToolButton::clicked, this, [this] {
        if (onRemove) onRemove(*this);
    });

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    // The query field and the two time fields sit side by side because updateKind() shows either
    // the query or the pair, so they take the same place in the row.
    for (QWidget* w : std::initializer_list<QWidget*>{
             joinerPopup_, severityPopup_, queryField_, fromField_, toField_, matchCaseButton_,
             wholeWordButton_, regexButton_, negateButton_, removeButton_})
        layout->addWidget(w, 0, Qt::AlignVCenter);
}

PanelConditionRow::~PanelConditionRow() = default;

FilterCombinator PanelConditionRow::joiner() const {
    return joinerPopup_->currentIndex() == 1 ? FilterCombinator::or_ : FilterCombinator::and_;
}

void PanelConditionRow::setJoiner(FilterCombinator joiner) {
    joinerPopup_->setCurrentIndex(joiner == FilterCombinator::or_ ? 1 : 0);
}

// The time item is tested first, since its index is above 0 too and would otherwise count as a
// severity. Index 0, and -1 for no selection, mean a text row.
PanelConditionRow::Kind PanelConditionRow::kind() const {
    const int index = severityPopup_->currentIndex();
    if (index == timeItemIndex) return Kind::timeWindow;
    if (index <= 0) return Kind::text;
    return Kind::severity;
}

// The custom item is looked up before the presets and lies at kPresetCount, just past their range.
// Preset 0 is the "any" entry and gives no range, like the time item.
std::optional<LogSeverityRange> PanelConditionRow::selectedSeverityRange() const {
    const int index = severityPopup_->currentIndex();
    if (customItemIndex >= 1 && index == customItemIndex) return customSeverityRange;
    if (index >= 1 && index < kPresetCount)
        return LogSeverityRange::gatePresets()[static_cast<size_t>(index)].range;
    return std::nullopt;
}

// A row has at most one custom item: the first call inserts it and later calls only change its
// title and range. The range is stored before the item is selected, so selectedSeverityRange()
// already answers with it when the selection signal fires.
void PanelConditionRow::setCustomSeverity(const LogSeverityRange& range) {
    customSeverityRange = range;
    const auto preset = LogSeverityRange::gateTitle(range);
    const QString title =
        preset ? QString::fromUtf8(preset->data(), static_cast<qsizetype>(preset->size()))
               : QString::fromStdString(range.description());
    if (customItemIndex < 0) {
        // Inserted right after the presets, in front of the separator. With seven presets the
        // custom item takes 7, the separator moves to 8 and the time item from 8 to 9, which is
        // why `timeItemIndex` is computed again.
        customItemIndex = kPresetCount;
        severityPopup_->insertItem(customItemIndex, title);
        timeItemIndex = severityPopup_->count() - 1;
    } else {
        severityPopup_->setItemText(customItemIndex, title);
    }
    severityPopup_->setCurrentIndex(customItemIndex);
}

// Runs on each change of the kind pop-up and at the end of load(). Severity rows keep the query
// field visible but disabled, while time rows hide it to make room for From and To.
void PanelConditionRow::updateKind() {
    const Kind k = kind();
    queryField_->setVisible(k != Kind::timeWindow);
    queryField_->setEnabled(k == Kind::text);
    // The query is lost when the row leaves the text kind; switching back shows an empty field.
    // The checked state of the toggles is left as it was.
    if (k != Kind::text) queryField_->clear();
    fromField_->setVisible(k == Kind::timeWindow);
    toField_->setVisible(k == Kind::timeWindow);
    for (QToolButton* toggle : {matchCaseButton_, wholeWordButton_, regexButton_}) {
        toggle->setVisible(k != Kind::timeWindow);
        toggle->setEnabled(k == Kind::text);
    }
    // Excluding applies to all three kinds: the text, severity and time-window branches of
    // condition() each read this button.
    negateButton_->setEnabled(true);
    removeButton_->setEnabled(true);
}

std::optional<lognav::LogTimestampSettings> PanelConditionRow::settings() const {
    if (!timestampSettingsProvider) return std::nullopt;
    return timestampSettingsProvider();
}

// The query is filled in first, whatever the kind; updateKind() clears it again for a severity or
// time row.
void PanelConditionRow::load(const FilterCondition& condition) {
    queryField_->setText(QString::fromStdString(condition.query));
    matchCaseButton_->setChecked(condition.caseSensitive);
    wholeWordButton_->setChecked(condition.wholeWord);
    regexButton_->setChecked(condition.regex);
    negateButton_->setChecked(condition.negate);
    if (condition.timeWindow) {
        severityPopup_->setCurrentIndex(timeItemIndex);
        const auto current = settings();
        // Both sources hand over a zone this pointer must own. It is declared before the
        // formatter, so it is destroyed after it. With no settings the edges are shown in the
        // system's default zone.
        const std::unique_ptr<icu::TimeZone> zone(current ? current->resolvedTimeZone().release()
                                                          : icu::TimeZone::createDefault());
        const lognav::LogTimeFormatter formatter(*zone);
        const auto show = [&formatter](QLineEdit* field, std::optional<lognav::LogInstant> at) {
            field->setText(at ? QString::fromStdString(formatter.format(*at)) : QString());
        };
        show(fromField_, condition.timeWindow->from);
        show(toField_, condition.timeWindow->to);
    } else {
        if (condition.severity) {
            const auto index = LogSeverityRange::gatePresetIndex(condition.severity);
            // Index 0 is the "any" entry, so only 1 and up counts as a preset; a range that
            // matches none becomes the custom item.
            if (index && *index >= 1)
                severityPopup_->setCurrentIndex(static_cast<int>(*index));
            else
                setCustomSeverity(*condition.severity);
        } else {
            severityPopup_->setCurrentIndex(0);
        }
        fromField_->clear();
        toField_->clear();
    }
    // Called directly because the pop-up emits no signal when the index stays the same, as when a
    // text condition is loaded into a text row.
    updateKind();
}

FilterCondition PanelConditionRow::condition() {
    // Cleared on each call, so a message from an earlier failed reading does not outlive the
    // corrected input.
    validationMessage.reset();
    switch (kind()) {
        case Kind::timeWindow:
            return timeWindowCondition();
        // Only the exclude flag and the range are taken. The case, word and regex toggles may
        // still be checked from an earlier text condition and must not leak into this one.
        case Kind::severity: {
            FilterCondition c;
            c.negate = negateButton_->isChecked();
            c.severity = selectedSeverityRange();
            return c;
        }
        case Kind::text:
            break;
    }
    FilterCondition c;
    c.query = queryField_->text().toStdString();
    c.caseSensitive = matchCaseButton_->isChecked();
    c.wholeWord = wholeWordButton_->isChecked();
    c.regex = regexButton_->isChecked();
    c.negate = negateButton_->isChecked();
    return c;
}

// From is read before To and the first failure ends the reading, so with two bad edges the message
// names From. An empty condition is returned along with each message, so the caller has to look at
// `validationMessage` to tell it from a blank row.
FilterCondition PanelConditionRow::timeWindowCondition() {
    const Edge from = parseEdge(fromField_->text().toStdString(), "From");
    if (from.failure) {
        validationMessage = from.failure;
        return {};
    }
    const Edge to = parseEdge(toField_->text().toStdString(), "To");
    if (to.failure) {
        validationMessage = to.failure;
        return {};
    }
    if (!from.instant && !to.instant) {
        validationMessage = "Give a From or a To time for the time window";
        return {};
    }
    // Equal edges pass: From 14:03 and To 14:03 give a window of a single instant, while From
    // 14:04 and To 14:03 are refused.
    if (from.instant && to.instant && *from.instant > *to.instant) {
        validationMessage = "From is after To";
        return {};
    }
    FilterCondition c;
    c.negate = negateButton_->isChecked();
    c.timeWindow = lognav::LogTimeWindow{from.instant, to.instant, to.instant.has_value()};
    return c;
}

// Returns one of three results: an instant, a failure text starting with the label ("From: ..."),
// or neither for a blank field, which leaves that side open.
PanelConditionRow::Edge PanelConditionRow::parseEdge(std::string_view text,
                                                     std::string_view label) const {
    const std::string prefix = std::string(label) + ": ";
    const std::string trimmed = text::asciiLowercased(lognav::trimHorizontalSpace(text));
    if (trimmed.empty()) return {};
    const auto parsed = lognav::GoToTarget::parseTime(trimmed);
    if (const auto* failure = std::get_if<lognav::GoToTarget::ParseFailure>(&parsed))
        return {std::nullopt, prefix + lognav::goToFailureMessage(*failure)};
    const auto& target = std::get<lognav::GoToTarget>(parsed);
    if (target.kind != lognav::GoToTarget::Kind::time)
        return {std::nullopt, prefix + "offsets like +5m are not window edges; give a time"};
    const auto current = settings();
    if (!current) return {std::nullopt, prefix + "no timestamps recognized in this document"};
    const auto zone = current->resolvedTimeZone();
    std::optional<lognav::LogInstant> anchor;
    const auto& time = target.time;
    // A time without a full date, such as 14:03, borrows its day from the anchor. The provider is
    // asked only in that case, so "2026-09-04 14:03" works without a timestamp near the caret.
    if (!(time.year && time.month && time.day)) {
        if (dayAnchorProvider) anchor = dayAnchorProvider();
        if (!anchor)
            return {std::nullopt,
                    prefix + "give a full date; no timestamp near the caret to take the day from"};
    }
    // A Gregorian calendar in the log's zone; a wall time inside a daylight
    // saving gap resolves forward, past the gap.
    const auto instant = lognav::instantOfTimeTarget(time, *zone, anchor);
    if (!instant) return {std::nullopt, prefix + "not a valid time"};
    return {instant, std::nullopt};
}

}  // namespace tavrin::findui
