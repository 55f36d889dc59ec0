// The Fill Series dialog (see FillSeriesPanel.h).

#include "csvui/FillSeriesPanel.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>

#include "csv/fill/FillDateTime.h"
#include "csv/fill/FillNumber.h"
#include "csv/fill/FillPlanner.h"
#include "csvui/CSVPanelSupport.h"
#include "render/ui/FixedPitchFont.h"
#include "render/ui/ThemedButtons.h"
#include "render/ui/UiMetrics.h"

namespace tavrin::csvui {

namespace {

using csv::Decimal;
using csv::FillDirection;
using csv::FillError;
using csv::FillLanePlan;
using csv::FillMode;

// Runs a modal dialog that turns the selected seed cells and the user's choices into a
// FillSeriesConfig. Each edit calls refresh(), which enables the fitting controls, lets resolve()
// check the input and plan the first lane, and draws the preview from that plan. The answer is not
// stored: the Fill button and runModal() call resolve() again on the same controls. Down and right
// take their seeds from the start of the lane and count destinations upwards after them; up and
// left take them from the end and count with negative indexes.
std::string trimmed(const QString& text) {
    return text.trimmed().toStdString();
}

// An optional "+" or "-" and decimal digits only, within 64 bits.
std::optional<int64_t> wholeNumber(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::string_view digits = text;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // Refuses a lone sign, a second sign as in "+-5", and spaces or separators between digits.
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    uint64_t magnitude = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    // The same limit holds for both signs, so the negation below cannot overflow. The smallest
    // 64-bit value, whose magnitude is one larger, is refused.
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    const auto value = static_cast<int64_t>(magnitude);
    return negative ? -value : value;
}

bool forward(FillDirection d) {
    return d == FillDirection::down || d == FillDirection::right;
}

// ⌊q⌋ of a non-negative quotient, as a count (saturating).
int64_t floorCount(const Decimal& q) {
    // Rounding may go up, so one is taken off when the result exceeds q: 2.7 rounded to 3 becomes
    // 2, while 2.2 rounded to 2 stays. A value beyond 64 bits becomes INT64_MAX, which stopCount()
    // tests for.
    const auto whole = q.rounded(0);
    Decimal value = whole.value;
    if (value > q) value = Decimal::subtract(value, Decimal(1)).value;
    return value.toInt64().value_or(INT64_MAX);
}

}  // namespace

FillSeriesPanel::FillSeriesPanel(FillSeriesContext context, std::vector<csv::FillList> lists)
    : context_(std::move(context)), lists_(std::move(lists)) {}

// The dialog is created without a Qt parent, so it is deleted here, and its child widgets go with
// it.
FillSeriesPanel::~FillSeriesPanel() {
    if (panel_) delete panel_.data();
}

// Names a list by its first three items, as in "Mon, Tue, Wed…".
QString FillSeriesPanel::listTitle(const csv::FillList& list) {
    QStringList first;
    for (size_t i = 0; i < list.items.size() && i < 3; ++i)
        first << QString::fromStdString(list.items[i]);
    QString title = first.join(QStringLiteral(", ")) + QStringLiteral("\u2026");
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test.
    if (list.id.rfind("user.", 0) == 0) title = QStringLiteral("Custom: ") + title;
    return title;
}

void FillSeriesPanel::buildPanel() {
    auto* dialog = new QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    dialog->setWindowTitle(QStringLiteral("Fill Series"));
    dialog->setWindowModality(Qt::ApplicationModal);
    panel_ = dialog;
    auto notify = [this] { refresh(); };

    auto label = [dialog](const QString& text) {
        auto* l = new QLabel(text, dialog);
        QFont font = l->font();
        font.setPointSizeF(render::uiPointSize(13));
        l->setFont(font);
        l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        return l;
    };
    auto* grid = new QGridLayout;
    grid->setVerticalSpacing(8);
    grid->setHorizontalSpacing(10);
    int row = 0;
    // A null title leaves the label column empty, which puts the second radio button below the
    // first under one "Destination:" label.
    auto addRow = [&](QWidget* title, QWidget* control) {
        if (title) grid->addWidget(title, row, 0);
        grid->addWidget(control, row, 1);
        ++row;
    };

    directionPopup_ = new QComboBox(dialog);
    // The order has to follow the values of FillDirection, because direction() casts the popup
    // index straight back and defaultDirection is cast the same way.
    directionPopup_->addItems({"Down", "Up", "Right", "Left"});
    directionPopup_->setCurrentIndex(static_cast<int>(context_.defaultDirection));
    addRow(label("Direction:"), directionPopup_);
    typePopup_ = new QComboBox(dialog);
    // The order has to follow the values of TypeRow, which typeRow() gets by casting the index.
    typePopup_->addItems({"Auto", "Copy", "Linear", "Growth", "Date / Time", "Text + Number",
                          "Custom List", "Repeat Pattern"});
    addRow(label("Type:"), typePopup_);
    stepLabel_ = label("Step:");
    stepField_ = new QLineEdit(QStringLiteral("1"), dialog);
    addRow(stepLabel_, stepField_);
    unitPopup_ = new QComboBox(dialog);
    // Added in the order of allDateTimeFillUnits(), as resolve() looks the unit up there by popup
    // index.
    for (const auto unit : csv::allDateTimeFillUnits())
        unitPopup_->addItem(QString::fromStdString(csv::displayName(unit)));
    addRow(label("Unit:"), unitPopup_);
    listPopup_ = new QComboBox(dialog);
    // One item for each list in order, so the popup index is also the index into lists_.
    for (const auto& list : lists_) listPopup_->addItem(listTitle(list));
    addRow(label("List:"), listPopup_);
    tokenPopup_ = new QComboBox(dialog);
    addRow(label("Token:"), tokenPopup_);
    countField_ = new QLineEdit(dialog);
    countField_->setPlaceholderText(QStringLiteral("Fill selection"));
    addRow(label("Count:"), countField_);
    stopField_ = new QLineEdit(dialog);
    stopField_->setPlaceholderText(QStringLiteral("Optional"));
    addRow(label("Stop value:"), stopField_);
    replaceRadio_ = new QRadioButton(QStringLiteral("Replace destination cells"), dialog);
    emptyOnlyRadio_ = new QRadioButton(QStringLiteral("Fill empty cells only"), dialog);
    auto* group = new QButtonGroup(dialog);
    group->addButton(replaceRadio_);
    group->addButton(emptyOnlyRadio_);
    replaceRadio_->setChecked(true);
    addRow(label("Destination:"), replaceRadio_);
    addRow(nullptr, emptyOnlyRadio_);

    // activated, clicked and textEdited report only what the user does. Code that sets these
    // controls, such as rebuildTokenPopup() during a refresh, therefore does not call refresh()
    // again.
    for (QComboBox* popup : {directionPopup_, typePopup_, unitPopup_, listPopup_, tokenPopup_})
        connect(popup, &QComboBox::activated, this, notify);
    for (QRadioButton* radio : {replaceRadio_, emptyOnlyRadio_})
        connect(radio, &QRadioButton::clicked, this, notify);
    // Every keystroke of the three fields plans again.
    for (QLineEdit* field : {stepField_, countField_, stopField_})
        connect(field, &QLineEdit::textEdited, this, notify);

    previewLabel_ = new QLabel(QStringLiteral("\u2014"), dialog);
    previewLabel_->setWordWrap(true);
    // The preview contains cell text, which must appear literally even when it looks like markup.
    previewLabel_->setTextFormat(Qt::PlainText);
    QFont mono = render::fixedPitchFont();
    mono.setPointSizeF(render::uiPointSize(11));
    previewLabel_->setFont(mono);
    previewLabel_->setForegroundRole(QPalette::PlaceholderText);
    previewLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    auto* box = new QFrame(dialog);
    box->setFrameShape(QFrame::StyledPanel);
    box->setMinimumHeight(88);
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(10, 8, 10, 8);
    boxLayout->addWidget(previewLabel_);
    boxLayout->addStretch(1);

    validationLabel_ = new QLabel(dialog);
    validationLabel_->setWordWrap(true);
    validationLabel_->setTextFormat(Qt::PlainText);
    QFont small = validationLabel_->font();
    small.setPointSizeF(render::uiPointSize(11));
    validationLabel_->setFont(small);
    QPalette orange = validationLabel_->palette();
    orange.setColor(QPalette::WindowText, QColor(255, 149, 0));
    validationLabel_->setPalette(orange);

    auto* cancel = new QPushButton(QStringLiteral("Cancel"), dialog);
    // Keeps Enter for the Fill button.
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, [this] { cancelTapped(); });
    applyButton_ = render::AccentButton::make(
        QStringLiteral("Fill"), [this] { applyTapped(); }, dialog);
    applyButton_->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(applyButton_);

    auto* stack = new QVBoxLayout(dialog);
    stack->setContentsMargins(20, 18, 20, 18);
    stack->setSpacing(14);
    stack->addLayout(grid);
    stack->addWidget(box);
    stack->addWidget(validationLabel_);
    stack->addLayout(buttons);
}

FillDirection FillSeriesPanel::direction() const {
    // A popup without a current item reports -1, which falls back to down, as does a dialog not
    // built yet.
    const int i = directionPopup_ ? directionPopup_->currentIndex() : 0;
    return i >= 0 && i <= 3 ? static_cast<FillDirection>(i) : FillDirection::down;
}

FillSeriesPanel::TypeRow FillSeriesPanel::typeRow() const {
    const int i = typePopup_ ? typePopup_->currentIndex() : 0;
    return i >= 0 && i <= 7 ? static_cast<TypeRow>(i) : TypeRow::auto_;
}

// Enables the controls the chosen type makes use of. Disabled fields keep their text, so it is
// still there when the user switches back.
void FillSeriesPanel::updateControls() {
    const TypeRow type = typeRow();
    stepField_->setEnabled(type == TypeRow::linear || type == TypeRow::growth ||
                           type == TypeRow::dateTime || type == TypeRow::textNumber ||
                           type == TypeRow::customList);
    stepLabel_->setText(type == TypeRow::growth       ? QStringLiteral("Multiplier:")
                        : type == TypeRow::customList ? QStringLiteral("Stride:")
                                                      : QStringLiteral("Step:"));
    unitPopup_->setEnabled(type == TypeRow::dateTime);
    listPopup_->setEnabled(type == TypeRow::customList);
    tokenPopup_->setEnabled(type == TypeRow::textNumber);
    // The tokens come from a seed that depends on the direction, so they are read again at each
    // refresh.
    if (type == TypeRow::textNumber) rebuildTokenPopup();
    // Auto is among them because stopCount() goes by the kind of the finished plan, not by the row
    // chosen here.
    stopField_->setEnabled(type == TypeRow::auto_ || type == TypeRow::linear ||
                           type == TypeRow::growth || type == TypeRow::dateTime);
}

// Only the first lane counts: the checks, the plan and the preview all rest on it. Without a hook
// or lanes the result is empty, which resolve() reports as nothing to fill from.
std::vector<std::string> FillSeriesPanel::currentSeeds() const {
    if (!context_.seeds) return {};
    const auto lanes = context_.seeds(direction());
    return lanes.empty() ? std::vector<std::string>{} : lanes.front();
}

// Takes the count seeds at the end where the lane starts reading. Of a, b, c, d with count 2, down
// and right give a, b while up and left give c, d, still in sheet order. A count outside the range
// is clamped, so the iterators stay within the vector.
std::vector<std::string> FillSeriesPanel::orderedSeeds(const std::vector<std::string>& seeds,
                                                       int64_t count) const {
    const auto n = static_cast<int64_t>(seeds.size());
    const int64_t k = std::clamp<int64_t>(count, 0, n);
    if (forward(direction())) return {seeds.begin(), seeds.begin() + k};
    return {seeds.end() - k, seeds.end()};
}

void FillSeriesPanel::rebuildTokenPopup() {
    // Read before clear(), which resets the index to -1.
    const int remembered = tokenPopup_->currentIndex();
    const QSignalBlocker block(tokenPopup_);
    tokenPopup_->clear();
    const auto seed = orderedSeeds(currentSeeds(), 1);
    std::optional<csv::FillTextNumberTokens> tokens;
    if (!seed.empty()) tokens = csv::FillTextNumberTokens::parse(seed.front());
    const auto numeric = tokens ? tokens->numericRunIndexes() : std::vector<int64_t>{};
    // The placeholder takes index 0, but resolve() refuses a seed without numeric tokens before it
    // reads the index.
    if (numeric.empty()) {
        tokenPopup_->addItem(QStringLiteral("No numeric token"));
        return;
    }
    const auto n = static_cast<int64_t>(numeric.size());
    // The popup position counts numeric runs only, while numeric[k] is the place among all runs.
    // resolve() passes on the popup position.
    for (int64_t k = 0; k < n; ++k)
        tokenPopup_->addItem(
            QStringLiteral("Token %1 of %2: \u201C%3\u201D")
                .arg(k + 1)
                .arg(n)
                .arg(QString::fromStdString(tokens->runs[static_cast<size_t>(numeric[k])].text)));
    // Keeps the user's choice while that token exists and otherwise takes the last one: index 2
    // with only two tokens left becomes 1. A popup that was empty before, with -1, also starts at
    // the last token.
    tokenPopup_->setCurrentIndex(remembered >= 0 && remembered < n ? remembered
                                                                   : static_cast<int>(n - 1));
}

// Tries three seeds, then two, and takes the first number for which the planner finds more than a
// repeat pattern; otherwise one seed is used. Trying the larger number first lets a series rest on
// as many seeds as possible.
int64_t FillSeriesPanel::autoSeedCount(const std::vector<std::string>& seeds) const {
    const int64_t laneLength =
        context_.selectionLaneLength ? context_.selectionLaneLength(direction()) : 0;
    for (int64_t k = std::min<int64_t>(static_cast<int64_t>(seeds.size()), 3); k >= 2; --k) {
        // Seeds must lie within the selection: with three seeds and a selected lane of 2, only the
        // pair is tried.
        if (k > laneLength) continue;
        const auto plan = csv::FillPlanner::autoPlan(orderedSeeds(seeds, k), lists_);
        if (plan.mode.kind() != FillMode::Kind::repeatPattern) return k;
    }
    return 1;
}

// Empty text gives no value rather than a default of 1, so linear, growth and text series insist
// on a typed step.
std::optional<Decimal> FillSeriesPanel::parseDecimalStep() const {
    const std::string text = trimmed(stepField_->text());
    if (text.empty()) return std::nullopt;
    const auto parsed = csv::FillParsedNumber::parse(text);
    if (!parsed) return std::nullopt;
    return parsed->value;
}

// An empty field gives no value, which resolve() takes as filling the selection; a typed 0 is a
// real count.
std::optional<int64_t> FillSeriesPanel::parseCount() const {
    return wholeNumber(trimmed(countField_->text()));
}

std::optional<std::string> FillSeriesPanel::destinationValue(const FillLanePlan& plan,
                                                             int64_t seedCount, int64_t i) const {
    if (!plan.generator) return std::nullopt;
    // The seeds hold indexes 0 to seedCount - 1. With three seeds, destinations 0 and 1 are
    // indexes 3 and 4 going forward, and -1 and -2 going backward, so i always counts away from
    // the seeds.
    return plan.generator->value(forward(direction()) ? seedCount + i : -(i + 1));
}

// Compares the first two generated cells instead of the sign of the step, because filling up or
// left turns the order round. When either is missing or unreadable, the series counts as not
// descending.
bool FillSeriesPanel::isDescendingDateSeries(const FillLanePlan& plan, int64_t seedCount) const {
    const auto first = destinationValue(plan, seedCount, 0);
    const auto second = destinationValue(plan, seedCount, 1);
    if (!first || !second) return false;
    const auto a = csv::FillParsedDateTime::parse(*first);
    const auto b = csv::FillParsedDateTime::parse(*second);
    return a && b && b->date < a->date;
}

// Counts the destination cells up to the stop; a value equal to the stop is still included. Dates,
// growth and backward linear series are walked cell by cell, while a forward linear series is
// calculated. That calculated count is not cut to limit, so the caller has to take the smaller of
// the two.
std::expected<int64_t, FillError> FillSeriesPanel::stopCount(const std::string& stop,
                                                             const FillLanePlan& plan,
                                                             const std::vector<std::string>& seeds,
                                                             int64_t limit) const {
    const auto invalid = [](std::string message) {
        return std::unexpected(FillError::invalidStop(std::move(message)));
    };
    const auto seedCount = static_cast<int64_t>(seeds.size());
    // Walks the destination cells until a value is missing, unreadable or
    // beyond the stop; `beyond` compares one generated text with the stop.
    auto scan = [&](const std::function<std::optional<bool>(const std::string&)>& beyond)
        -> std::expected<int64_t, FillError> {
        const int64_t walk = std::min(limit, kStopScanLimit);
        for (int64_t i = 0; i < walk; ++i) {
            const auto value = destinationValue(plan, seedCount, i);
            if (!value) return i;
            const auto past = beyond(*value);
            if (!past || *past) return i;
        }
        // Reached only when no cell of the walk passed the stop. If there is room beyond the walk,
        // the true count is unknown, so this is an error and not a shortened fill.
        if (limit > kStopScanLimit)
            return invalid("The stop value is more than 100,000 cells away \u2014 use Count.");
        return limit;
    };
    const std::string quotedStop = "\u201C" + stop + "\u201D";
    switch (plan.mode.kind()) {
        case FillMode::Kind::dateTime: {
            const auto target = csv::FillParsedDateTime::parse(stop);
            if (!target) return invalid(quotedStop + " is not a valid stop date or time.");
            // Fixed once before the walk, since the comparison has to point the same way for all
            // cells.
            const bool descending = isDescendingDateSeries(plan, seedCount);
            return scan([&](const std::string& text) -> std::optional<bool> {
                const auto value = csv::FillParsedDateTime::parse(text);
                if (!value) return std::nullopt;
                return descending ? value->date < target->date : value->date > target->date;
            });
        }
        case FillMode::Kind::growth: {
            const Decimal multiplier = std::get<FillMode::Growth>(plan.mode.value).multiplier;
            // A negative multiplier changes the sign at each cell and zero collapses the series,
            // so neither has one point where it passes the stop.
            if (!(multiplier > Decimal(0)))
                return invalid(
                    "A stop value is ambiguous for an oscillating sequence \u2014 use Count.");
            const auto target = csv::FillParsedNumber::parse(stop);
            if (!target) return invalid(quotedStop + " is not a numeric stop value.");
            // Going backward divides by the multiplier: from 8 with multiplier 2, down gives 16,
            // 32 and up gives 4, 2. With 0.5 it is the other way round.
            const bool rising = (multiplier > Decimal(1) && forward(direction())) ||
                                (multiplier < Decimal(1) && !forward(direction()));
            return scan([&](const std::string& text) -> std::optional<bool> {
                const auto value = csv::FillParsedNumber::parse(text);
                if (!value) return std::nullopt;
                return rising ? value->value > target->value : value->value < target->value;
            });
        }
        case FillMode::Kind::linear: {
            const Decimal step = std::get<FillMode::Linear>(plan.mode.value).step;
            const auto target = csv::FillParsedNumber::parse(stop);
            if (!target) return invalid(quotedStop + " is not a numeric stop value.");
            // A constant series never moves towards the stop, and the step is the divisor further
            // down.
            if (step.isZero())
                return invalid(
                    "A zero step cannot reach a stop value \u2014 use Count or a selected "
                    "destination.");
            // The first seed is index 0 of the series, the point the calculation below counts
            // from.
            const auto start =
                seeds.empty() ? std::nullopt : csv::FillParsedNumber::parse(seeds.front());
            if (!start) return invalid("The start value is not numeric.");
            if (!forward(direction())) {
                // Read backwards: a positive step falls.
                const bool rising = step.isNegative();
                return scan([&](const std::string& text) -> std::optional<bool> {
                    const auto value = csv::FillParsedNumber::parse(text);
                    if (!value) return std::nullopt;
                    return rising ? value->value > target->value : value->value < target->value;
                });
            }
            // These two checks also keep the quotient from being negative, which floorCount()
            // relies on.
            if (!step.isNegative() && target->value < start->value)
                return invalid("The stop value is behind the start value for a positive step.");
            if (step.isNegative() && target->value > start->value)
                return invalid("The stop value is ahead of the start value for a negative step.");
            const auto difference = Decimal::subtract(target->value, start->value);
            if (!difference.ok()) return std::unexpected(FillError::overflow());
            const auto quotient = csv::fillDecimalDivide(difference.value, step);
            if (!quotient) return std::unexpected(FillError::overflow());
            // k is the last index not beyond the stop. Start 1, step 2 and stop 10 give 9 / 2 =
            // 4.5, so k = 4, and indexes 0 to 4 hold 1, 3, 5, 7, 9.
            const int64_t k = floorCount(*quotient);
            // Returned as it is, because k + 1 would overflow; resolve() cuts it down to the room
            // there is.
            if (k == INT64_MAX) return INT64_MAX;
            // k + 1 cells include the seeds: with k = 4 and one seed, 4 destinations remain. A
            // stop that lies within the seeds would go below zero and gives 0.
            return std::max<int64_t>(k + 1 - seedCount, 0);
        }
        // An Auto plan that turned out as another kind, such as a repeat pattern, ends here too.
        default:
            return invalid(
                "Stop values apply to Linear, Growth, and Date / Time series \u2014 use Count.");
    }
}

void FillSeriesPanel::fail(const std::string& message) {
    validationLabel_->setText(QString::fromStdString(message));
}

// Checks the controls from top to bottom and stops at the first problem, which fail() shows before
// the empty result is returned. On success it gives the config together with the plan it was
// checked against, so that the preview shows values from that same plan.
std::optional<FillSeriesPanel::Resolution> FillSeriesPanel::resolve() {
    // Otherwise the clamping note of an earlier call would show up again.
    note_.clear();
    const FillDirection dir = direction();
    const auto seeds = currentSeeds();
    const int64_t lanes = context_.laneCount ? context_.laneCount(dir) : 0;
    if (seeds.empty() || lanes < 1) {
        fail("Select at least one cell to fill from.");
        return std::nullopt;
    }
    const int64_t laneLength = context_.selectionLaneLength ? context_.selectionLaneLength(dir) : 0;
    FillMode mode;
    // Linear, growth, date, list and text series continue from a single seed; the other types set
    // their own number below.
    int64_t seedCount = 1;
    const TypeRow type = typeRow();
    switch (type) {
        case TypeRow::auto_:
            seedCount = autoSeedCount(seeds);
            mode = FillMode::automatic();
            break;
        case TypeRow::copy:
        case TypeRow::repeatPattern:
            // These types cycle through the whole selected lane, so a context that supplies fewer
            // seeds than selected cells cannot serve them.
            if (static_cast<int64_t>(seeds.size()) < laneLength) {
                fail("Repeat Pattern cycles at most " + std::to_string(seeds.size()) +
                     " selected cells \u2014 shrink the selection.");
                return std::nullopt;
            }
            // The seeds take up the entire selection here, so destinations can only come from
            // Count or a stop value.
            seedCount = std::max<int64_t>(laneLength, 1);
            mode = type == TypeRow::copy ? FillMode::copy() : FillMode::repeatPattern();
            break;
        case TypeRow::linear:
        case TypeRow::growth: {
            const auto step = parseDecimalStep();
            if (!step) {
                fail(type == TypeRow::linear ? "Enter a numeric step."
                                             : "Enter a numeric multiplier.");
                return std::nullopt;
            }
            mode = type == TypeRow::linear ? FillMode::linear(*step) : FillMode::growth(*step);
            break;
        }
        case TypeRow::dateTime: {
            std::string text = trimmed(stepField_->text());
            // An empty field means 1. Zero is refused because the series would not advance.
            const auto step = wholeNumber(text.empty() ? "1" : text);
            if (!step || *step == 0) {
                fail("Enter a whole-number step.");
                return std::nullopt;
            }
            // Without a current item the first unit is used instead of index -1.
            const int unit = std::max(unitPopup_->currentIndex(), 0);
            mode =
                FillMode::dateTime(csv::allDateTimeFillUnits()[static_cast<size_t>(unit)], *step);
            break;
        }
        case TypeRow::customList: {
            const int list = listPopup_->currentIndex();
            if (list < 0 || list >= static_cast<int>(lists_.size())) {
                fail("Choose a list.");
                return std::nullopt;
            }
            std::string text = trimmed(stepField_->text());
            const auto stride = wholeNumber(text.empty() ? "1" : text);
            if (!stride || *stride == 0) {
                fail("Enter a whole-number stride.");
                return std::nullopt;
            }
            // The list is passed by its id, and the planner gets lists_ as well to find it.
            mode = FillMode::customList(lists_[static_cast<size_t>(list)].id, *stride);
            break;
        }
        case TypeRow::textNumber: {
            // The same single seed that rebuildTokenPopup() reads, so the token index below refers
            // to the text the user saw.
            const auto used = orderedSeeds(seeds, 1);
            const std::string seed = used.empty() ? std::string() : used.front();
            const auto tokens = csv::FillTextNumberTokens::parse(seed);
            if (!tokens || tokens->numericRunIndexes().empty()) {
                fail("\u201C" + seed + "\u201D has no numeric token to increment.");
                return std::nullopt;
            }
            const auto step = parseDecimalStep();
            if (!step) {
                fail("Enter a numeric step.");
                return std::nullopt;
            }
            mode =
                FillMode::textNumber(std::max(tokenPopup_->currentIndex(), 0), *step, std::nullopt);
            break;
        }
    }
    // Planned from exactly seedCount seeds, because destinationValue() places its indexes by that
    // number.
    const auto used = orderedSeeds(seeds, seedCount);
    auto plan = FillLanePlan::plan(used, mode, lists_);
    if (!plan) {
        fail(plan.error().message());
        return std::nullopt;
    }
    // With 10 selected cells, 3 seeds and 90 cells free beyond, selected is 7 and room is 97.
    // Without Count or a stop, 7 cells are filled; Count 20 runs past the selection, and Count 200
    // is clamped to 97.
    const int64_t selected = laneLength - seedCount;
    const int64_t room =
        selected + (context_.availableExtension ? context_.availableExtension(dir) : 0);
    int64_t destinations = selected;
    const auto count = parseCount();
    if (count) {
        if (*count < 0) {
            fail("Count cannot be negative.");
            return std::nullopt;
        }
        if (*count > room) {
            destinations = room;
            note_ = " (clamped to " + groupedNumber(room) + " existing cells)";
        } else {
            destinations = *count;
        }
    }
    const std::string stop = trimmed(stopField_->text());
    if (!stop.empty()) {
        const auto n = stopCount(stop, *plan, used, room);
        if (!n) {
            fail(n.error().message());
            return std::nullopt;
        }
        // Without a Count the stop may carry the series past the selection, up to room; with both,
        // the smaller wins. With room 97 and a stop after 4 cells the result is 4, or 3 if Count
        // says 3.
        destinations = std::min(count ? destinations : room, *n);
    }
    // Happens when the seeds fill the selection, when Count is 0, or when the stop is already
    // reached within the seeds.
    if (destinations <= 0) {
        fail("No destination cells \u2014 extend the selection or set a Count.");
        return std::nullopt;
    }
    // Shows the clamping note or, when there is none, clears the label.
    validationLabel_->setText(QString::fromStdString(note_));
    FillSeriesConfig config;
    config.direction = dir;
    // This is the mode that was chosen, not the one the plan arrived at: Auto stays automatic in
    // the answer.
    config.mode = mode;
    config.seedCount = seedCount;
    config.destinationCount = destinations;
    config.policy = emptyOnlyRadio_->isChecked() ? csv::FillDestinationPolicy::emptyOnly
                                                 : csv::FillDestinationPolicy::replace;
    return Resolution{config, std::move(*plan)};
}

void FillSeriesPanel::refresh() {
    // Comes before resolve(), which reads the index of the token popup that is rebuilt here.
    updateControls();
    validationLabel_->clear();
    const auto resolution = resolve();
    if (!resolution) {
        previewLabel_->setText(QStringLiteral("\u2014"));
        applyButton_->setEnabled(false);
        return;
    }
    applyButton_->setEnabled(true);
    const auto& config = resolution->config;
    const int64_t k = config.destinationCount;
    // An empty or missing value is drawn as an open box, so that it does not vanish between the
    // commas.
    auto shown = [&](int64_t i) {
        const auto value = destinationValue(resolution->plan, config.seedCount, i);
        return !value || value->empty() ? std::string("\u2423") : *value;
    };
    std::string values;
    // Shows the first five values and then the last: 8 cells give indexes 0 to 4, an ellipsis and
    // index 7.
    for (int64_t i = 0; i < std::min<int64_t>(k, 5); ++i) values += (i ? ", " : "") + shown(i);
    if (k > 5) {
        const auto last = destinationValue(resolution->plan, config.seedCount, k - 1);
        values += last ? ", \u2026 " + (last->empty() ? std::string("\u2423") : *last)
                       : std::string(", \u2026");
    }
    // The values above come from the first lane, but the total covers all of them: 3 lanes of 20
    // cells make 60.
    const int64_t lanes = context_.laneCount ? context_.laneCount(config.direction) : 1;
    const std::string fills =
        lanes <= 1 ? "Fills " + groupedNumber(k) + " cell" + (k == 1 ? "" : "s")
                   : "Fills " + groupedNumber(lanes * k) + " cells (" + std::to_string(lanes) +
                         " lanes \u00D7 " + groupedNumber(k) + ")";
    const std::string policy = config.policy == csv::FillDestinationPolicy::emptyOnly
                                   ? "Only empty destination cells are written."
                                   : "Existing values in the destination are replaced.";
    previewLabel_->setText(QString::fromStdString("Detected: " + resolution->plan.explanation +
                                                  "\nValues: " + values + "\n" + fills + "\n" +
                                                  policy));
}

void FillSeriesPanel::applyTapped() {
    // Checks once more before closing. On failure the dialog stays open with the message from
    // resolve() showing.
    if (!resolve()) {
        applyButton_->setEnabled(false);
        return;
    }
    // 1 is the result runModal() tests for; anything else counts as cancelled.
    panel_->done(1);
}

void FillSeriesPanel::cancelTapped() {
    // The same result QDialog gives when Escape closes it.
    panel_->done(0);
}

std::optional<FillSeriesConfig> FillSeriesPanel::runModal(QWidget* over) {
    // Built once and reused, so a later run starts with the entries of the one before.
    if (!panel_) {
        buildPanel();
        render::sizeWindowToContents(*panel_, QSize(460, 470));
    }
    // Needed before showing, because setting up the controls in code triggers no refresh: it fills
    // the preview and sets the state of the Fill button.
    refresh();
    centreOver(panel_, over);
    const int response = panel_->exec();
    panel_->hide();
    if (response != 1) return std::nullopt;
    // The hidden dialog still holds the user's input, so the config is worked out from the
    // controls again.
    const auto resolution = resolve();
    if (!resolution) return std::nullopt;
    return resolution->config;
}

}  // namespace tavrin::csvui
