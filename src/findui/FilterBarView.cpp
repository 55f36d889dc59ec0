/*
 * Builds the filter bar and translates between its controls and a FilterOptions value, in both
 * directions. The query field and its toggles hold the first condition; further conditions, and
 * settings the controls can't show, are carried beside them so that a filter read in by setOptions
 * comes back out of currentOptions. User actions go to the delegate, which is told of an edit
 * first and then, for Enter, history, presets and imported files, of a change to apply. The bar
 * runs no filter itself: render turns a status value into the counter text and the state of the
 * Refresh and Extract buttons.
 */
#include "findui/FilterBarView.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStringDecoder>
#include <QStyle>
#include <QTimeZone>
#include <QToolButton>
#include <QVBoxLayout>

#include <limits>

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "findui/GroupedCount.h"
#include "lognav/LogSeverity.h"
#include "platform/OwnFiles.h"
#include "render/ui/BadgeColors.h"
#include "render/ui/ElidingLabel.h"
#include "render/ui/QtConversions.h"
#include "render/ui/UiMetrics.h"
#include "tools/Presets.h"

namespace tavrin::findui {

using lognav::LogSeverityRange;
using search::FilterCombinator;
using search::FilterCondition;
using search::FilterOptions;

namespace {

constexpr const char* kNoRecentFilters = "No Recent Filters";
// The query field's least width, and the width the counter asks for.
constexpr int kQueryMinimumWidth = 120;
constexpr int kCounterWidth = 100;

// The match counter: its own width when there is room (at least
// kCounterWidth, so that it does not jump as it counts), cut with "…" where
// the bar is narrow.
class CounterLabel final : public render::ElidingLabel {
public:
    explicit CounterLabel(QWidget* parent) : ElidingLabel(parent, Qt::ElideRight) {
        // Preferred lets the layout shrink the label below its size hint, which is what brings the
        // eliding into play; a fixed or minimum policy would hold the bar wide instead.
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    }
    QSize sizeHint() const override {
        // The larger of each dimension is taken, so a text needing 60 pixels asks for 100, one
        // needing 240 still asks for 240, and the 0 leaves the height alone.
        return ElidingLabel::sizeHint().expandedTo(QSize(kCounterWidth, 0));
    }
};

QColor secondaryColor(const QPalette& palette) {
    return palette.color(QPalette::PlaceholderText);
}
const QColor kRed(0xd7, 0x26, 0x1e);
const QColor kOrange(0xd2, 0x6a, 0x00);

// A small clock face for the recent-queries button.
QIcon clockIcon(const QColor& color) {
    QPixmap pixmap(32, 32);
    // A new pixmap has undefined contents, so it must be filled before the strokes are drawn over
    // it.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, 2.6));
    painter.drawEllipse(QRectF(4, 4, 24, 24));
    painter.drawLine(QPointF(16, 16), QPointF(16, 8.5));
    painter.drawLine(QPointF(16, 16), QPointF(21.5, 19));
    return QIcon(pixmap);
}

// Two diagonal arrows pointing apart: the advanced filter panel.
QIcon expandIcon(const QColor& color) {
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, 2.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawLine(QPointF(7, 25), QPointF(25, 7));
    painter.drawPolyline(QPolygonF({QPointF(7, 17), QPointF(7, 25), QPointF(15, 25)}));
    painter.drawPolyline(QPolygonF({QPointF(17, 7), QPointF(25, 7), QPointF(25, 15)}));
    return QIcon(pixmap);
}

QToolButton* makeButton(QWidget* parent, const QString& title, const QString& toolTip,
                        const QString& accessibleName, bool checkable) {
    auto* button = new QToolButton(parent);
    button->setText(title);
    button->setToolTip(toolTip);
    button->setAccessibleName(accessibleName);
    button->setCheckable(checkable);
    // Checkable buttons keep their frame so that the pressed state can be seen; plain ones are
    // flat until the pointer is over them.
    button->setAutoRaise(!checkable);
    QFont font = button->font();
    font.setPointSizeF(render::uiPointSize(9));
    font.setWeight(QFont::Medium);
    button->setFont(font);
    // With tab focus alone, clicking a button leaves the keyboard focus in the query field, and
    // the user can go on typing.
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

// Splits at every kind of line break, trims spaces and tabs, drops empty
// pieces and exact repeats.
std::vector<QString> termsOf(const QString& text) {
    // Terms keep the order of their first appearance, and the comparison is case-sensitive. For
    // example "a\r\n b \n\na" gives a and b: the empty pieces between \r and \n and between the
    // two \n are dropped, and the last a is a repeat.
    std::vector<QString> terms;
    QString piece;
    const auto flush = [&] {
        // Both loops stop where the ends meet, so a piece of nothing but spaces and tabs becomes
        // empty and is dropped.
        qsizetype from = 0, to = piece.size();
        while (from < to && (piece[from] == u' ' || piece[from] == u'\t')) ++from;
        while (to > from && (piece[to - 1] == u' ' || piece[to - 1] == u'\t')) --to;
        QString term = piece.mid(from, to - from);
        piece.clear();
        if (term.isEmpty()) return;
        if (std::find(terms.begin(), terms.end(), term) == terms.end())
            terms.push_back(std::move(term));
    };
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'\n' || u == u'\v' || u == u'\f' || u == u'\r' || u == 0x85 || u == 0x2028 ||
            u == 0x2029) {
            flush();
        } else {
            piece.append(c);
        }
    }
    // The last line may have no line break after it, so what is left in the piece is flushed here.
    flush();
    return terms;
}

}  // namespace

FilterBarView::FilterBarView(QWidget* parent) : QWidget(parent) {
    setAcceptDrops(true);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);

    queryField_ = new QLineEdit(this);
    queryField_->setPlaceholderText(QStringLiteral("Filter lines"));
    queryField_->setAccessibleName(QStringLiteral("Filter Lines"));
    queryField_->setClearButtonEnabled(true);
    // Narrower when the window is (the bar fits an 800-pixel-wide window).
    queryField_->setMinimumWidth(kQueryMinimumWidth);
    // A term from a dropped file or a saved filter may be far longer than
    // the 32,767 characters a line edit keeps by default.
    queryField_->setMaxLength(std::numeric_limits<int>::max());
    // The field gets its key events before the bar does, so Escape typed there is caught by
    // eventFilter.
    queryField_->installEventFilter(this);
    connect(queryField_, &QLineEdit::textEdited, this, [this] {
        // Typing, pasting and the clear button; never the bar's own writes.
        if (ignoreFieldEdits_) return;
        tellDelegate([&](FilterBarDelegate& d) { d.filterBarDidEdit(*this); });
    });
    connect(queryField_, &QLineEdit::returnPressed, this,
            [this] { tellDelegate([&](FilterBarDelegate& d) { d.filterBarDidChange(*this); }); });

    matchCase_ = makeButton(this, QStringLiteral("Aa"), QStringLiteral("Match case"),
                            QStringLiteral("Match Case"), true);
    wholeWord_ = makeButton(this, QStringLiteral("W"),
                            QStringLiteral("Match whole word (ignored in regex mode)"),
                            QStringLiteral("Match Whole Word"), true);
    regex_ = makeButton(this, QStringLiteral(".*"),
                        QStringLiteral("Interpret query as ICU regular expression"),
                        QStringLiteral("Regular Expression"), true);
    exclude_ =
        makeButton(this, QStringLiteral("≠"),
                   QStringLiteral("Exclude: this condition matches lines WITHOUT the pattern"),
                   QStringLiteral("Exclude Matching Lines"), true);
    // The clicked signal comes from user actions and not from setChecked, so setOptions and clear
    // can set these toggles without telling the delegate of an edit. Connecting toggled instead
    // would report every such write.
    for (auto* toggle : {matchCase_, wholeWord_, regex_, exclude_})
        connect(toggle, &QToolButton::clicked, this, [this] { toggleChanged(false); });

    severity_ = new QComboBox(this);
    // The items are added in the order of gatePresets, so an item's index is also its preset's
    // index. currentOptions and setOptions rely on this, and an extra item may therefore only be
    // added after the presets.
    for (const auto& preset : LogSeverityRange::gatePresets())
        severity_->addItem(render::toQString(preset.title));
    severity_->setToolTip(QStringLiteral(
        "Show only lines at these severities, applied over every condition (log documents)"));
    severity_->setAccessibleName(QStringLiteral("Severity"));
    severity_->setVisible(false);
    // Like clicked, activated is sent for a choice by the user and not for setCurrentIndex, which
    // the code calls in several places.
    connect(severity_, &QComboBox::activated, this, [this] { toggleChanged(true); });

    entireFile_ = new QCheckBox(QStringLiteral("Entire File"), this);
    entireFile_->setToolTip(QStringLiteral(
        "Also scan the parts of the file outside the loaded slice (streams from disk)"));
    entireFile_->setAccessibleName(QStringLiteral("Filter Entire File"));
    entireFile_->setVisible(false);
    // The box has already changed when this runs; the delegate gets the new state and the bar, and
    // decides what follows.
    connect(entireFile_, &QCheckBox::clicked, this, [this](bool on) {
        tellDelegate([&](FilterBarDelegate& d) { d.validateEntireFileFilter(*this, on); });
    });

    addCondition_ = makeButton(this, QStringLiteral("+"),
                               QStringLiteral("Add another filter condition (AND/OR)"),
                               QStringLiteral("Add Filter Condition"), false);
    connect(addCondition_, &QToolButton::clicked, this,
            [this] { tellDelegate([](FilterBarDelegate& d) { d.addFilterCondition(); }); });

    const QColor iconColor = palette().color(QPalette::ButtonText);
    history_ = makeButton(this, QString(), QStringLiteral("Recent filter queries"),
                          QStringLiteral("Recent Filter Queries"), false);
    history_->setIcon(clockIcon(iconColor));
    connect(history_, &QToolButton::clicked, this,
            [this] { popUpMenu(buildHistoryMenu(this), history_); });

    presets_ =
        makeButton(this, QStringLiteral("Filters ▾"), QStringLiteral("Saved filter configurations"),
                   QStringLiteral("Saved Filters"), false);
    connect(presets_, &QToolButton::clicked, this,
            [this] { popUpMenu(buildPresetsMenu(this), presets_); });

    counter_ = new CounterLabel(this);
    counter_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QFont counterFont = counter_->font();
    counterFont.setPointSizeF(render::uiPointSize(9));
    counter_->setFont(counterFont);
    // This needs counter_ to exist already, as it sets both its text and its colour.
    setCounter(QString(), CounterTone::secondary);

    refresh_ = makeButton(this, QStringLiteral("Refresh"),
                          QStringLiteral("Re-apply the filter against the current document"),
                          QStringLiteral("Refresh Filter"), false);
    refresh_->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
    refresh_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // Hidden until render finds results that are stale or suspended; minimumSizeHint reserves its
    // room in the meantime.
    refresh_->setVisible(false);
    connect(refresh_, &QToolButton::clicked, this,
            [this] { tellDelegate([](FilterBarDelegate& d) { d.refreshFilter(); }); });

    extract_ = makeButton(this, QStringLiteral("Extract"),
                          QStringLiteral("Extract all filtered lines to a new document"),
                          QStringLiteral("Extract Filtered Lines"), false);
    extract_->setEnabled(false);
    connect(extract_, &QToolButton::clicked, this,
            [this] { tellDelegate([](FilterBarDelegate& d) { d.extractFilteredLines(); }); });

    advanced_ = makeButton(this, QString(), QStringLiteral("Open the Filter panel"),
                           QStringLiteral("Advanced Filter Panel"), false);
    advanced_->setIcon(expandIcon(iconColor));
    connect(advanced_, &QToolButton::clicked, this,
            [this] { tellDelegate([](FilterBarDelegate& d) { d.openFilterPanel(); }); });

    close_ = makeButton(this, QStringLiteral("✕"), QStringLiteral("Clear filter and close"),
                        QStringLiteral("Clear Filter and Close"), false);
    connect(close_, &QToolButton::clicked, this,
            [this] { tellDelegate([](FilterBarDelegate& d) { d.hideFilterBar(); }); });

    summary_ = new QPushButton(this);
    summary_->setFlat(true);
    summary_->setToolTip(QStringLiteral("Edit conditions in the Advanced Filter panel"));
    summary_->setAccessibleName(QStringLiteral("Edit Filter Conditions"));
    summary_->setStyleSheet(QStringLiteral("text-align: left; padding: 0 2px;"));
    summary_->setFixedHeight(16);
    QFont summaryFont = summary_->font();
    summaryFont.setPointSizeF(render::uiPointSize(9));
    summary_->setFont(summaryFont);
    summary_->setVisible(false);
    connect(summary_, &QPushButton::clicked, this,
            [this] { tellDelegate([](FilterBarDelegate& d) { d.openFilterPanel(); }); });

    auto* controls = new QHBoxLayout;
    controls->setSpacing(controlSpacing_);
    for (QWidget* w : std::initializer_list<QWidget*>{
             matchCase_, wholeWord_, regex_, exclude_, severity_, entireFile_, addCondition_,
             history_, presets_, counter_, refresh_, extract_, advanced_, close_})
        controls->addWidget(w, 0, Qt::AlignVCenter);
    auto* top = new QHBoxLayout;
    top->setSpacing(12);
    // The stretch of 1 gives the spare width of the row to the query field, while the controls
    // keep to what they ask for.
    top->addWidget(queryField_, 1);
    top->addLayout(controls);
    auto* main = new QVBoxLayout(this);
    main->setSpacing(4);
    main->setContentsMargins(10, 5, 10, 5);
    main->addLayout(top);
    main->addWidget(summary_);
}

FilterBarView::~FilterBarView() = default;

// A layout leaves hidden widgets out of its minimum, so the bar's least width would jump when
// Refresh appears. Adding the button's width and one spacing while it is hidden keeps the figure
// the same in both states. isHidden is used and not !isVisible, because a button that is merely
// waiting for its window to be shown is already counted by the layout.
QSize FilterBarView::minimumSizeHint() const {
    QSize size = QWidget::minimumSizeHint();
    if (refresh_ && refresh_->isHidden() && layout()) {
        size.rwidth() += refresh_->minimumSizeHint().width() + controlSpacing_;
    }
    return size;
}

void FilterBarView::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    // The one-pixel separator along the bottom edge.
    QPainter painter(this);
    painter.fillRect(QRect(0, height() - 1, width(), 1), palette().color(QPalette::Mid));
}

// ---- Options ----

FilterOptions FilterBarView::currentOptions() const {
    // The result lists the field's condition first, then the extras, with one joiner fewer than
    // conditions. With a in the field and extras (OR, b) and (AND, c), it holds a, b, c and the
    // joiners OR, AND. With the field empty it holds b, c and the single joiner AND, as b has
    // nothing before it to be joined to.
    FilterOptions options;
    const std::string query = queryField_->text().toStdString();
    // With no query text the toggles have no condition to apply to, so their state is left out.
    if (!query.empty()) {
        FilterCondition main;
        main.query = query;
        main.caseSensitive = matchCase_->isChecked();
        main.wholeWord = wholeWord_->isChecked();
        main.regex = regex_->isChecked();
        main.negate = exclude_->isChecked();
        options.conditions.push_back(std::move(main));
    }
    for (const auto& extra : extraConditions_) {
        // An empty extra is skipped together with its joiner, which keeps the two lists in step.
        if (extra.condition.isEmpty()) continue;
        if (!options.conditions.empty()) options.joiners.push_back(extra.joiner);
        options.conditions.push_back(extra.condition);
    }
    // The combinator repeats the first joiner; with fewer than two conditions there is none, and
    // AND is used.
    options.combinator = options.joiners.empty() ? FilterCombinator::and_ : options.joiners.front();
    options.exclude = carriedExclude_ && !options.conditions.empty();
    // With the severity list in use, its index decides: 0 means no gate, 1 to 6 name a preset, and
    // the custom item stands for the range kept in carriedGate_. Without it, the carried gate is
    // passed on as it is, so a filter that came with a gate keeps it although no control shows it.
    if (logModeAvailable_) {
        const int index = severity_->currentIndex();
        const auto& presets = LogSeverityRange::gatePresets();
        if (index >= 1 && index <= 6) {
            options.severityGate = presets[static_cast<size_t>(index)].range;
        } else if (index >= 1 && index == customGateItemIndex_) {
            options.severityGate = carriedGate_;
        }
    } else {
        options.severityGate = carriedGate_;
    }
    options.recordScopedSignals = recordScopedSignals_;
    return options;
}

void FilterBarView::setOptions(const FilterOptions& given) {
    // Setting options replaces everything the bar holds and tells the delegate nothing; a caller
    // that wants the filter to run must send the edit and change calls afterwards, as applyPreset
    // does.
    const FilterOptions options = given.normalized();
    ignoreFieldEdits_ = true;
    std::vector<ExtraCondition> pairs;
    for (size_t i = 0; i < options.conditions.size(); ++i) {
        // Each condition is paired with the joiner in front of it. For a OR b AND c, the pairs end
        // with (OR, b) and (AND, c); the first condition has no joiner in front, so it takes the
        // combinator as a filler.
        const FilterCombinator joiner =
            i == 0 ? options.combinator : options.effectiveJoiner(i - 1);
        pairs.push_back({joiner, options.conditions[i]});
    }
    // The field can hold a text query but not a signal condition. When a signal comes first, the
    // field is emptied and the signal stays at the head of the extras.
    if (!pairs.empty() && !pairs.front().condition.isSignal()) {
        const FilterCondition& main = pairs.front().condition;
        queryField_->setText(QString::fromStdString(main.query));
        matchCase_->setChecked(main.caseSensitive);
        wholeWord_->setChecked(main.wholeWord);
        regex_->setChecked(main.regex);
        exclude_->setChecked(main.negate);
        // The first condition now lives in the field; left in the list as well, it would appear
        // twice in currentOptions.
        pairs.erase(pairs.begin());
    } else {
        queryField_->clear();
        for (auto* toggle : {matchCase_, wholeWord_, regex_, exclude_}) toggle->setChecked(false);
    }

    // The list moves to the first item before the custom one is removed, so that removing the
    // selected item can't make Qt pick a neighbour. Both steps must come before the new gate is
    // stored, because removeCustomGateItem also clears carriedGate_.
    severity_->setCurrentIndex(0);
    removeCustomGateItem();
    if (options.severityGate) {
        if (logModeAvailable_) {
            const auto index = LogSeverityRange::gatePresetIndex(options.severityGate);
            // A range that equals a preset is held by the list index alone. Any other range is
            // kept in carriedGate_, with a custom item to show it.
            if (index && *index >= 1) {
                severity_->setCurrentIndex(static_cast<int>(*index));
            } else {
                carriedGate_ = options.severityGate;
                addCustomGateItem(*options.severityGate);
            }
        } else {
            carriedGate_ = options.severityGate;
        }
    }
    // These two have no control in the bar; they are stored so that currentOptions can hand them
    // back.
    carriedExclude_ = options.exclude;
    recordScopedSignals_ = options.recordScopedSignals;
    ignoreFieldEdits_ = false;
    extraConditions_ = std::move(pairs);
    // This comes last because the summary text is made from the new extras and, through
    // currentOptions, the new gate.
    refreshExtraSummary();
}

void FilterBarView::clear() {
    // Emptying the bar tells the delegate nothing, and the check box is reset without a clicked
    // signal, so the caller decides whether a filter run follows.
    setOptions(FilterOptions::empty());
    refresh_->setVisible(false);
    extract_->setEnabled(false);
    entireFile_->setChecked(false);
    setCounter(QString(), CounterTone::secondary);
}

// ---- Severity gate ----

void FilterBarView::setLogModeAvailable(bool available) {
    if (available == logModeAvailable_) return;
    // This must be read before the flag changes, since currentOptions takes the gate from the list
    // in one state and from carriedGate_ in the other.
    const bool hadGate = currentOptions().severityGate.has_value();
    logModeAvailable_ = available;
    severity_->setVisible(available);
    if (available) {
        // A gate carried while the list was hidden moves into it. A preset is then held by the
        // index and the carried copy is dropped; for any other range the copy stays, as the custom
        // item has no value of its own. The gate itself is unchanged, so the delegate isn't told.
        if (carriedGate_) {
            const auto index = LogSeverityRange::gatePresetIndex(carriedGate_);
            if (index && *index >= 1) {
                severity_->setCurrentIndex(static_cast<int>(*index));
                carriedGate_.reset();
            } else {
                addCustomGateItem(*carriedGate_);
            }
        }
        return;
    }
    // Leaving log mode drops the gate, in the list and carried, so the delegate hears of an edit
    // if there was one before.
    severity_->setCurrentIndex(0);
    removeCustomGateItem();
    if (hadGate) tellDelegate([&](FilterBarDelegate& d) { d.filterBarDidEdit(*this); });
}

// Shows a range that no preset matches. The item holds just a title; the caller must have put the
// same range in carriedGate_, which is what currentOptions reads when this item is selected.
void FilterBarView::addCustomGateItem(const LogSeverityRange& gate) {
    const auto title = LogSeverityRange::gateTitle(gate);
    const QString text = render::toQString(title ? std::string(*title) : gate.description());
    // There is at most one custom item: a second gate retitles it. It goes at the end so that the
    // indexes of the presets don't move.
    if (customGateItemIndex_ < 0) {
        severity_->addItem(text);
        customGateItemIndex_ = severity_->count() - 1;
    } else {
        severity_->setItemText(customGateItemIndex_, text);
    }
    severity_->setCurrentIndex(customGateItemIndex_);
}

// Clears the carried gate even when there is no custom item, so a caller that still needs the
// range must store it again afterwards.
void FilterBarView::removeCustomGateItem() {
    if (customGateItemIndex_ >= 0) severity_->removeItem(customGateItemIndex_);
    customGateItemIndex_ = -1;
    carriedGate_.reset();
}

void FilterBarView::toggleChanged(bool fromPopup) {
    if (fromPopup) {
        // Once the user picks another severity, the custom item has served its purpose and is
        // removed. Being the last item, its removal leaves the chosen index valid, and setting
        // that index again doesn't send activated, so this isn't entered twice.
        if (customGateItemIndex_ >= 0 && severity_->currentIndex() != customGateItemIndex_) {
            const int chosen = severity_->currentIndex();
            removeCustomGateItem();
            severity_->setCurrentIndex(chosen);
        }
        // The summary line ends with the gate, so a new severity changes its text; the other
        // toggles belong to the field's condition, which the line doesn't show.
        if (!extraConditions_.empty()) refreshExtraSummary();
    }
    tellDelegate([&](FilterBarDelegate& d) { d.filterBarDidEdit(*this); });
}

// ---- Extra conditions ----

std::optional<std::string> FilterBarView::summaryTimeZone() const {
    // No zone is returned when there is no provider or it has no settings, and the labels are then
    // made without one.
    std::optional<lognav::LogTimestampSettings> settings;
    if (timestampSettingsProvider) settings = timestampSettingsProvider();
    if (!settings) return std::nullopt;
    const auto zone = settings->resolvedTimeZone();
    icu::UnicodeString id;
    zone->getID(id);
    std::string out;
    id.toUTF8String(out);
    return out;
}

QString FilterBarView::extraSummaryText() const {
    const auto zone = summaryTimeZone();
    // Two extras with the labels x and y, the second negated, read "▸ 2 more · OR x · AND ≠y". The
    // first joiner is shown too, as it ties that extra to the query in the field.
    std::string text = "▸ " + std::to_string(extraConditions_.size()) + " more · ";
    for (size_t i = 0; i < extraConditions_.size(); ++i) {
        const auto& extra = extraConditions_[i];
        if (i > 0) text += " · ";
        text += extra.joiner == FilterCombinator::or_ ? "OR" : "AND";
        text += " ";
        if (extra.condition.negate) text += "≠";
        text += extra.condition.label(zone);
    }
    if (const auto gate = currentOptions().severityGate) {
        const auto title = LogSeverityRange::gateTitle(*gate);
        text += " · Severity: " + (title ? std::string(*title) : gate->description()) +
                " over all rows";
    }
    return QString::fromStdString(text);
}

void FilterBarView::refreshExtraSummary() {
    // Adding is blocked once the extras reach the limit and allowed again when they fall below it,
    // so this must run after each change to the list.
    addCondition_->setEnabled(static_cast<int>(extraConditions_.size()) < kMaxExtraConditions);
    if (extraConditions_.empty()) {
        summary_->setVisible(false);
    } else {
        summary_->setText(extraSummaryText());
        summary_->setVisible(true);
    }
    // The summary line adds to the bar's height when shown, so the parent layout has to ask for
    // the size again.
    updateGeometry();
}

// ---- Status ----

void FilterBarView::setCounter(const QString& text, CounterTone tone) {
    // The tone is kept because a palette change needs it to work out the colour again without a
    // new text.
    tone_ = tone;
    counter_->setText(text);
    applyCounterColor();
}

void FilterBarView::applyCounterColor() {
    // The tone's colour, made lighter or darker where it would read too
    // faintly on the bar (red on a dark bar).
    const QColor background = palette().color(QPalette::Window);
    const QColor color =
        render::readableOn(tone_ == CounterTone::red      ? kRed
                           : tone_ == CounterTone::orange ? kOrange
                                                          : secondaryColor(palette()),
                           background);
    // The colour goes into the label's own palette and not the bar's, so setting it doesn't bring
    // changeEvent back here.
    QPalette counterPalette = counter_->palette();
    counterPalette.setColor(QPalette::WindowText, color);
    counter_->setPalette(counterPalette);
    render::setBadgeColors(*counter_, color, background);
}

void FilterBarView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && counter_) applyCounterColor();
}

void FilterBarView::render(const FilterBarStatus& status) {
    // Refresh is offered when an active filter has results that no longer match or was suspended.
    // Extract is held back while a run is going or suspended, when the set of lines isn't
    // complete.
    refresh_->setVisible(status.active && (status.isStale || status.suspended));
    extract_->setEnabled(status.active && !status.isFiltering && !status.suspended);
    const auto percent = [](double fraction) {
        // The cast cuts off the fraction, so 0.999 shows as 99% and 100% appears when the work is
        // really done.
        return QString::number(static_cast<int64_t>(fraction * 100)) + QStringLiteral("%");
    };

    // Several flags may be set at once, and the order of these tests decides which one is shown.
    // An error in the pattern wins over all others, and a stale filter that is running again reads
    // as filtering, not as outdated.
    if (status.compileError) {
        setCounter(QStringLiteral("Invalid regex: ") + QString::fromStdString(*status.compileError),
                   CounterTone::red);
    } else if (status.suspended) {
        setCounter(QStringLiteral("Filter suspended"), CounterTone::orange);
    } else if (status.pressEnterMode) {
        setCounter(QStringLiteral("Press Enter to filter"), CounterTone::orange);
    } else if (status.isFiltering) {
        // A progress of zero is shown without a percentage, the same as no progress at all.
        if (status.progressFraction && *status.progressFraction > 0)
            setCounter(QStringLiteral("Filtering… ") + percent(*status.progressFraction),
                       CounterTone::secondary);
        else
            setCounter(QStringLiteral("Filtering…"), CounterTone::secondary);
    } else if (status.timedOut) {
        setCounter(QStringLiteral("Timed out — partial results"), CounterTone::orange);
    } else if (!status.active) {
        setCounter(QString(), CounterTone::secondary);
    } else if (status.isStale) {
        setCounter(QStringLiteral("Results may be outdated"), CounterTone::orange);
    } else {
        // The counts come first, then one note about the rest of the file: scan running, scan
        // failed, slice label, or lines found outside. With 12 of 90 lines and 3 outside it reads
        // "12 of 90 lines · 3 more outside slice"; a count of zero is still shown, as it differs
        // from having no count.
        QString text = QString::fromStdString(groupedCount(status.visibleLines) + " of " +
                                              groupedCount(status.totalLines) + " lines");
        CounterTone tone = CounterTone::secondary;
        if (status.scanningEntireFile) {
            text += QStringLiteral(" · scanning entire file…");
            if (status.entireFileProgress)
                text += QStringLiteral(" ") + percent(*status.entireFileProgress);
        } else if (status.entireFileScanFailed) {
            text += QStringLiteral(" · entire-file scan failed");
            tone = CounterTone::orange;
        } else if (!status.outOfSliceCount) {
            if (status.sliceLabel)
                text += QStringLiteral(" · ") + QString::fromStdString(*status.sliceLabel);
        } else {
            text += QString::fromStdString(" · " + groupedCount(*status.outOfSliceCount) +
                                           " more outside slice");
        }
        setCounter(text, tone);
    }
}

// ---- Menus ----

void FilterBarView::popUpMenu(QMenu* menu, QWidget* button) {
    // popup returns at once while the menu is still open, so the menu has to delete itself when it
    // closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(button->mapToGlobal(QPoint(0, button->height() + 4)));
}

QMenu* FilterBarView::buildHistoryMenu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    // The history is read each time the menu is built, so the menu shows the queries as they are
    // at that click.
    const auto queries = tools::history(tools::kFilterQueryHistoryKey);
    if (queries.empty()) {
        QAction* none = menu->addAction(QString::fromLatin1(kNoRecentFilters));
        none->setEnabled(false);
        return menu;
    }
    for (const auto& query : queries) {
        const QString text = QString::fromStdString(query);
        QAction* item = menu->addAction(text);
        connect(item, &QAction::triggered, this, [this, text] { applyHistoryEntry(text); });
    }
    return menu;
}

void FilterBarView::applyHistoryEntry(const QString& query) {
    // Just the query text is replaced; the toggles, the severity and the extra conditions stay and
    // apply to the old query again.
    ignoreFieldEdits_ = true;
    queryField_->setText(query);
    ignoreFieldEdits_ = false;
    // The delegate first learns that the contents are new, then gets the same call as for Enter,
    // so the choice takes effect without another key.
    tellDelegate([&](FilterBarDelegate& d) { d.filterBarDidEdit(*this); });
    tellDelegate([&](FilterBarDelegate& d) { d.filterBarDidChange(*this); });
}

QMenu* FilterBarView::buildPresetsMenu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    QAction* save = menu->addAction(QStringLiteral("Save Filter As…"));
    connect(save, &QAction::triggered, this,
            [this] { tellDelegate([&](FilterBarDelegate& d) { d.promptSaveFilter(*this); }); });
    const auto saved = tools::NamedFilterStore::load();
    // With nothing saved, the menu ends after the save item, without separators or an empty Delete
    // submenu.
    if (saved.empty()) return menu;
    menu->addSeparator();
    for (const auto& preset : saved) {
        const QString name = QString::fromStdString(preset.name);
        QAction* item = menu->addAction(name);
        // The item keeps the name and not the options, and applyPreset looks it up again in the
        // store.
        connect(item, &QAction::triggered, this, [this, name] { applyPreset(name); });
    }
    menu->addSeparator();
    QMenu* remove = menu->addMenu(QStringLiteral("Delete"));
    for (const auto& preset : saved) {
        const QString name = QString::fromStdString(preset.name);
        QAction* item = remove->addAction(name);
        // Deleting changes the store alone: the filter in the bar stays, even if it came from this
        // preset.
        connect(item, &QAction::triggered, this,
                [name] { tools::NamedFilterStore::deleteNamed(name.toStdString()); });
    }
    return menu;
}

void FilterBarView::applyPreset(const QString& name) {
    const std::string wanted = name.toStdString();
    // The first preset with the name is used. If it is no longer in the store, the loop ends and
    // the bar stays as it was.
    for (const auto& preset : tools::NamedFilterStore::load()) {
        if (preset.name != wanted) continue;
        setOptions(preset.options);
        tellDelegate([&](FilterBarDelegate& d) { d.filterBarDidEdit(*this); });
        tellDelegate([&](FilterBarDelegate& d) { d.filterBarDidChange(*this); });
        return;
    }
}

// ---- Keys and drops ----

bool FilterBarView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == queryField_ && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        tellDelegate([](FilterBarDelegate& d) { d.dismissFilterBar(); });
        // Returning true stops the event here, so the field and the bar's keyPressEvent don't see
        // the same Escape and the delegate is told once.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void FilterBarView::keyPressEvent(QKeyEvent* event) {
    // Escape pressed on one of the bar's buttons arrives here, as Qt passes a key the child
    // ignores to its parent.
    if (event->key() == Qt::Key_Escape) {
        tellDelegate([](FilterBarDelegate& d) { d.dismissFilterBar(); });
        return;
    }
    QWidget::keyPressEvent(event);
}

void FilterBarView::dragEnterEvent(QDragEnterEvent* event) {
    const auto urls = event->mimeData()->urls();
    // One local file among the dragged items is enough to accept; links to other places are passed
    // over here and again in dropEvent.
    const bool hasFile =
        std::any_of(urls.begin(), urls.end(), [](const QUrl& url) { return url.isLocalFile(); });
    if (hasFile) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void FilterBarView::dropEvent(QDropEvent* event) {
    for (const QUrl& url : event->mimeData()->urls()) {
        if (!url.isLocalFile()) continue;
        if (importTerms(url.toLocalFile())) {
            event->setDropAction(Qt::CopyAction);
            event->accept();
        } else {
            event->ignore();
        }
        // The first local file settles the drop, whether its import worked or not; files after it
        // are not read.
        return;
    }
    event->ignore();
}

bool FilterBarView::importTerms(const QString& path) {
    // A regular file within the limit, checked on the open file (a named
    // pipe swapped in after a check by name would never end).
    const auto read =
        platform::readChosenFile(std::filesystem::path(QFile::encodeName(path).toStdString()),
                                 static_cast<uint64_t>(kTermsFileLimit));
    // Both early exits, here and for a file without terms, come before setOptions, so a refused
    // file leaves the current filter untouched.
    if (!read) return false;
    const QByteArray bytes = QByteArray::fromStdString(*read);
    // Stateless makes a character cut off at the end count as an error at once, where a stateful
    // decoder would wait for more bytes. The whole text is then read as Latin-1.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (utf8.hasError()) text = QString::fromLatin1(bytes);  // every byte is a Latin-1 character
    auto terms = termsOf(text);
    if (terms.empty()) return false;
    // Counted after repeats are dropped but before the list is cut, so the delegate can tell how
    // many terms were left out; the two numbers are equal when nothing was.
    const auto found = static_cast<int64_t>(terms.size());
    if (terms.size() > kTermsKept) terms.resize(kTermsKept);

    FilterOptions options;
    for (const QString& term : terms) {
        FilterCondition condition;
        condition.query = term.toStdString();
        options.conditions.push_back(std::move(condition));
    }
    options.combinator = FilterCombinator::or_;
    // Three terms need two joiners. The size is unsigned and 0 - 1 would wrap to a huge count, so
    // the check for empty terms above must stay.
    options.joiners.assign(options.conditions.size() - 1, FilterCombinator::or_);
    // This replaces the whole filter: the first term lands in the query field and the others
    // become extra conditions joined by OR.
    setOptions(options);
    const auto kept = static_cast<int64_t>(terms.size());
    tellDelegate([&](FilterBarDelegate& d) { d.importFilterTerms(kept, found); });
    tellDelegate([&](FilterBarDelegate& d) { d.filterBarDidEdit(*this); });
    tellDelegate([&](FilterBarDelegate& d) { d.filterBarDidChange(*this); });
    return true;
}

}  // namespace tavrin::findui
