/*
 * Drives the filter panel and its condition rows through their real widgets and checks the filter
 * conditions and options read back from them. The row tests set the popup and fields, then call
 * condition(), which returns a condition and leaves a message in validationMessage when a time
 * cannot be used. The panel tests load options with show(), edit rows, and press the buttons'
 * handlers, with hooks that record what reaches the caller. Time zone, day and severity gate come
 * in through provider callbacks, so the tests control them without a document.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>

#include <ctime>

#include "UiTestSupport.h"
#include "findui/AdvancedFilterPanel.h"
#include "findui/FilterConditionRow.h"

namespace tavrin::findui {
namespace {

using lognav::LogSeverity;
using lognav::LogSeverityRange;
using search::FilterCombinator;
using search::FilterCondition;
using search::FilterOptions;

// Seconds since 1970 of a UTC wall time.
double utc(int year, int month, int day, int hour, int minute, int second) {
    // Years count from 1900 and months from 0, so March 2025 is stored as 125 and 2. timegm reads
    // the fields as UTC; mktime would use the machine's own zone and make the expected values
    // differ from one machine to another.
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return static_cast<double>(timegm(&tm));
}

lognav::LogTimestampSettings zoned(const std::string& zone) {
    lognav::LogTimestampSettings settings;
    settings.timeZoneIdentifier = zone;
    return settings;
}

FilterCondition text(std::string query) {
    FilterCondition c;
    c.query = std::move(query);
    return c;
}

// One row on its own, with no panel around it. The providers read the members settings and anchor
// through this, so a test can change or reset either one after SetUp and the next condition()
// works with the new value. The row is destroyed in TearDown, while the members its callbacks
// refer to still exist.
class ConditionRowTest : public test::ManualLoopTest {
protected:
    void SetUp() override {
        ManualLoopTest::SetUp();
        test::uiApplication();
        row = std::make_unique<PanelConditionRow>();
        row->timestampSettingsProvider = [this] { return settings; };
        row->dayAnchorProvider = [this] { return anchor; };
    }
    void TearDown() override {
        row.reset();
        ManualLoopTest::TearDown();
    }
    // Switches the row to a time window before filling the edges. The index is taken from the row
    // because it is not fixed: it starts at 8 and becomes 9 once a custom severity item has been
    // added.
    void setTimes(const QString& from, const QString& to) {
        row->severityPopup()->setCurrentIndex(row->timeItemIndex);
        row->fromField()->setText(from);
        row->toField()->setText(to);
    }

    std::unique_ptr<PanelConditionRow> row;
    std::optional<lognav::LogTimestampSettings> settings = zoned("UTC");
    std::optional<lognav::LogInstant> anchor = utc(2025, 3, 14, 9, 30, 0);
};

TEST_F(ConditionRowTest, KindFollowsThePopupAndTogglesKeepTheirState) {
    EXPECT_EQ(row->kind(), PanelConditionRow::Kind::text);
    EXPECT_TRUE(row->queryField()->isEnabled());
    EXPECT_TRUE(row->fromField()->isHidden() && row->toField()->isHidden());
    EXPECT_EQ(row->joinerPopup()->currentText(), "and");
    EXPECT_EQ(row->timeItemIndex, 8);

    // Sets up two kinds of state that fare differently when the popup leaves text: the typed query
    // is thrown away, while the match-case tick stays on the button.
    row->queryField()->setText("boom");
    row->matchCaseButton()->setChecked(true);
    row->severityPopup()->setCurrentIndex(2);  // Error and above
    EXPECT_EQ(row->kind(), PanelConditionRow::Kind::severity);
    EXPECT_TRUE(row->queryField()->text().isEmpty());
    EXPECT_FALSE(row->queryField()->isEnabled());
    EXPECT_FALSE(row->matchCaseButton()->isEnabled());
    EXPECT_TRUE(row->negateButton()->isEnabled());
    const FilterCondition severity = row->condition();
    EXPECT_EQ(severity.severity, (LogSeverityRange{LogSeverity::error, LogSeverity::fatal}));
    EXPECT_TRUE(severity.query.empty());
    // The tick is still on the disabled button, but a severity condition must not report it.
    EXPECT_FALSE(severity.caseSensitive);

    row->severityPopup()->setCurrentIndex(0);
    EXPECT_TRUE(row->queryField()->isEnabled());
    EXPECT_TRUE(row->matchCaseButton()->isEnabled() && row->matchCaseButton()->isChecked());
    // Going back to text restores the tick but not "boom", which was cleared when the severity was
    // picked.
    EXPECT_TRUE(row->queryField()->text().isEmpty());

    row->severityPopup()->setCurrentIndex(row->timeItemIndex);
    EXPECT_TRUE(row->queryField()->isHidden());
    EXPECT_FALSE(row->fromField()->isHidden());
    EXPECT_TRUE(row->matchCaseButton()->isHidden());
    EXPECT_FALSE(row->negateButton()->isHidden());

    // A text row keeps its query exactly as typed.
    row->severityPopup()->setCurrentIndex(0);
    row->queryField()->setText("   ");
    EXPECT_EQ(row->condition().query, "   ");
}

// Loading a severity range selects the matching preset if there is one, otherwise it adds an item
// for that range. The query "ERROR" is dropped on load, since a severity row has no use for it.
TEST_F(ConditionRowTest, LoadingPicksPresetsOrMakesTheCustomItem) {
    FilterCondition loud = text("ERROR");
    loud.severity = LogSeverityRange{LogSeverity::error, LogSeverity::fatal};
    row->load(loud);
    EXPECT_EQ(row->severityPopup()->currentIndex(), 2);
    EXPECT_TRUE(row->queryField()->text().isEmpty());
    EXPECT_EQ(row->condition().severity, loud.severity);
    EXPECT_TRUE(row->condition().query.empty());

    FilterCondition band;
    band.severity = LogSeverityRange{LogSeverity::warn, LogSeverity::error};
    row->load(band);
    // Warn to Error matches no preset, so an item for it goes in at index 7 and the time item
    // moves from 8 to 9. Code that kept the old index 8 would no longer select the time window.
    EXPECT_EQ(row->customItemIndex, 7);
    EXPECT_EQ(row->severityPopup()->itemText(7), "Warn to Error");
    EXPECT_EQ(row->severityPopup()->currentIndex(), 7);
    EXPECT_EQ(row->timeItemIndex, 9);
    EXPECT_EQ(row->severityPopup()->itemText(9), "Time window");
    // Picking a preset leaves the custom item in the popup, so the loaded range can be chosen
    // again afterwards.
    row->severityPopup()->setCurrentIndex(3);  // Fatal only
    EXPECT_EQ(row->condition().severity,
              (LogSeverityRange{LogSeverity::fatal, LogSeverity::fatal}));
    row->severityPopup()->setCurrentIndex(7);
    EXPECT_EQ(row->condition().severity, band.severity);

    // A time window wins over a severity and drops the query.
    FilterCondition both = loud;
    // The half second is there to be lost: the field shows whole seconds, so reading the row back
    // gives 14:03:00 and not 14:03:00.5.
    both.timeWindow = lognav::LogTimeWindow{utc(2025, 3, 14, 14, 3, 0) + 0.5, std::nullopt, false};
    row->load(both);
    EXPECT_EQ(row->kind(), PanelConditionRow::Kind::timeWindow);
    EXPECT_EQ(row->fromField()->text(), "2025-03-14 14:03:00");
    EXPECT_TRUE(row->toField()->text().isEmpty());
    const FilterCondition back = row->condition();
    ASSERT_TRUE(back.timeWindow);
    EXPECT_EQ(back.timeWindow->from, utc(2025, 3, 14, 14, 3, 0));
    EXPECT_FALSE(back.severity);
}

// Runs pairs of edge texts through one row. An accepted pair gives a window and no message; a
// rejected one gives an empty condition and a message that starts with the failing edge's label
// when a single edge is at fault.
TEST_F(ConditionRowTest, TimeEdgesParseCompleteAndFailWithTheirLabel) {
    const std::string notRecognized =
        "Not a line, percentage, byte offset, record or time: try 42, 50%, b1234, r1234, "
        "12:34:56, 2026-09-04 12:34 or +5m";
    struct Case {
        QString from, to;
        std::optional<double> wantFrom, wantTo;
        std::string message;  // empty: accepted
    };
    // Midnight UTC of the anchor's day. A bare clock time is added to it: 14:03 is 14 * 3600 + 180
    // = 50580 seconds later, and 14:10:59 is 14 * 3600 + 659 = 51059 seconds later.
    const double day = utc(2025, 3, 14, 0, 0, 0);
    // Equal edges are accepted and only From later than To is refused. A date without a time means
    // its midnight. 29 February passes for 2024, a leap year, and fails for 2025. When both edges
    // are bad, From is reported first.
    const std::vector<Case> cases = {
        {"14:03", "", day + 14 * 3600 + 180, std::nullopt, ""},
        {" \t14:03 ", "14:10:59", day + 14 * 3600 + 180, day + 14 * 3600 + 659, ""},
        {"14:03", "14:03", day + 14 * 3600 + 180, day + 14 * 3600 + 180, ""},
        {"2024-02-29 10:00", "", utc(2024, 2, 29, 10, 0, 0), std::nullopt, ""},
        {"2025-03-14T14:03:05", "", utc(2025, 3, 14, 14, 3, 5), std::nullopt, ""},
        {"2025-03-14", "", day, std::nullopt, ""},
        {"", "", {}, {}, "Give a From or a To time for the time window"},
        {"14:10", "14:03", {}, {}, "From is after To"},
        {"2025-02-29 10:00", "", {}, {}, "From: Day must be 1 to 28 for that month"},
        {"24:00", "", {}, {}, "From: Hour must be 0 to 23"},
        {"+5m", "", {}, {}, "From: offsets like +5m are not window edges; give a time"},
        {"12pm", "", {}, {}, "From: " + notRecognized},
        {"12pm", "nonsense", {}, {}, "From: " + notRecognized},  // only From's message
        {"", "25:00", {}, {}, "To: Hour must be 0 to 23"},
    };
    for (const auto& c : cases) {
        setTimes(c.from, c.to);
        // condition() has to run before the message is looked at, because reading the row is what
        // validates it.
        const FilterCondition got = row->condition();
        const std::string label = (c.from + " | " + c.to).toStdString();
        if (c.message.empty()) {
            // The message is dereferenced only if the expectation fails, which is exactly when
            // there is one.
            EXPECT_FALSE(row->validationMessage) << label << ": " << *row->validationMessage;
            ASSERT_TRUE(got.timeWindow) << label;
            EXPECT_EQ(got.timeWindow->from, c.wantFrom) << label;
            EXPECT_EQ(got.timeWindow->to, c.wantTo) << label;
            // The flag is set whenever a To time was given, so a To of 14:10:59 takes in records
            // stamped within that second, such as 14:10:59.7.
            EXPECT_EQ(got.timeWindow->toCoversWholeSecond, c.wantTo.has_value()) << label;
        } else {
            EXPECT_EQ(row->validationMessage, c.message) << label;
            // The empty condition looks the same as one from a blank row, so a caller has to check
            // validationMessage to tell a rejected row from an unused one.
            EXPECT_TRUE(got.isEmpty()) << label;
        }
    }
}

// Takes the two inputs away one at a time. Without an anchor a clock time has no day to belong to,
// but a full date brings its own. Without timestamp settings even the full date fails.
TEST_F(ConditionRowTest, ClockTimesNeedSettingsAndADayWhileFullDatesNeedOnlySettings) {
    anchor.reset();
    setTimes("14:03", "");
    row->condition();
    EXPECT_EQ(row->validationMessage,
              "From: give a full date; no timestamp near the caret to take the day from");
    setTimes("2025-03-14 14:03", "");
    row->condition();
    // The earlier failure's message must be gone after a good read.
    EXPECT_FALSE(row->validationMessage);
    settings.reset();
    // The fields have not changed since the accepted read; only the provider's answer has, so the
    // row must ask for the settings again on each read.
    row->condition();
    EXPECT_EQ(row->validationMessage, "From: no timestamps recognized in this document");
}

TEST_F(ConditionRowTest, EdgesAreWallTimeInTheLogZoneAndAGapResolvesForward) {
    // Berlin moved from 02:00 CET to 03:00 CEST on 30 March 2025.
    settings = zoned("Europe/Berlin");
    // 01:30 is still CET, one hour ahead of UTC, so it is 00:30 UTC. 02:30 does not exist that
    // night; read with the same one-hour offset it is 01:30 UTC, which clocks there show as 03:30.
    setTimes("2025-03-30 01:30", "2025-03-30 02:30");
    const FilterCondition got = row->condition();
    ASSERT_TRUE(got.timeWindow) << row->validationMessage.value_or("");
    EXPECT_EQ(got.timeWindow->from, utc(2025, 3, 30, 0, 30, 0));
    EXPECT_EQ(got.timeWindow->to, utc(2025, 3, 30, 1, 30, 0));  // 03:30 CEST
    // The anchor's day is read in the log's zone: 23:30 UTC is the next day there.
    anchor = utc(2025, 3, 13, 23, 30, 0);
    // In Berlin the anchor is 00:30 on 14 March, so 08:00 CET on that day is 07:00 UTC. Taking the
    // day in UTC would put the edge a whole day earlier.
    setTimes("08:00", "");
    EXPECT_EQ(row->condition().timeWindow->from, utc(2025, 3, 14, 7, 0, 0));
}

// A whole panel with hooks that only record. applied and scans grow together, one entry for each
// apply, while calls keeps the order across all three hooks. Tests fetch rows through row(i) each
// time, because show(), removeRow() and clearClicked() change which rows exist and where they
// stand.
class AdvancedFilterPanelTest : public test::ManualLoopTest {
protected:
    void SetUp() override {
        ManualLoopTest::SetUp();
        test::uiApplication();
        panel = std::make_unique<AdvancedFilterPanel>();
        panel->timestampSettingsProvider = [] { return zoned("UTC"); };
        panel->dayAnchorProvider = [] { return std::optional(utc(2025, 3, 14, 9, 0, 0)); };
        AdvancedFilterPanel::Hooks h;
        h.apply = [this](const FilterOptions& o, bool scan) {
            applied.push_back(o);
            scans.push_back(scan);
            calls.push_back("apply");
        };
        h.extractAll = [this] { calls.push_back("extract"); };
        h.clear = [this] { calls.push_back("clear"); };
        panel->hooks = h;
    }
    void TearDown() override {
        panel.reset();
        ManualLoopTest::TearDown();
    }
    PanelConditionRow& row(size_t i) { return *panel->conditionRows().at(i); }

    std::unique_ptr<AdvancedFilterPanel> panel;
    std::vector<FilterOptions> applied;
    std::vector<bool> scans;
    std::vector<std::string> calls;
};

// The window's keys: Return applies like the Apply button; Escape and the
// title bar's close button hide the panel and call no hook.
TEST_F(AdvancedFilterPanelTest, ReturnAppliesWhileEscapeAndTheTitleBarHide) {
    FilterOptions options;
    options.conditions = {text("error")};
    panel->show(options, false, false);
    QTest::keyClick(panel->panel(), Qt::Key_Return);
    EXPECT_EQ(calls, std::vector<std::string>{"apply"});
    ASSERT_EQ(applied.size(), 1u);
    ASSERT_EQ(applied[0].conditions.size(), 1u);
    EXPECT_EQ(applied[0].conditions[0].query, "error");
    // Applying leaves the panel open, so the filter can be refined further.
    EXPECT_TRUE(panel->isVisible());

    QTest::keyClick(panel->panel(), Qt::Key_Escape);
    EXPECT_FALSE(panel->isVisible());
    // Escape has just hidden the panel, so it is shown again to give close() something to hide.
    panel->show(options, false, false);
    panel->panel()->close();
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(calls, std::vector<std::string>{"apply"});
}

TEST_F(AdvancedFilterPanelTest, RowsLoadWithJoinersAndReadBackAcrossBlankRows) {
    panel->show(FilterOptions::empty(), false, false);
    EXPECT_EQ(panel->panel()->windowTitle(), "Filter Lines");
    ASSERT_EQ(panel->conditionRows().size(), 1u);
    EXPECT_TRUE(row(0).joinerPopup()->isHidden());
    EXPECT_FALSE(row(0).joinerPopup()->isEnabled());
    EXPECT_TRUE(panel->entireFileCheck()->isHidden());
    panel->addClicked();
    ASSERT_EQ(panel->conditionRows().size(), 2u);
    EXPECT_FALSE(row(1).joinerPopup()->isHidden());

    // Conditions A, B, C with joiners [or] and combinator and.
    FilterOptions options;
    options.conditions = {text("A"), text("B"), text("C")};
    // Two joiners are needed for three conditions but only one is given. It joins A and B, and the
    // missing one before C falls back to the combinator.
    options.joiners = {FilterCombinator::or_};
    options.combinator = FilterCombinator::and_;
    panel->show(options, true, true);
    ASSERT_EQ(panel->conditionRows().size(), 3u);
    EXPECT_EQ(row(1).joiner(), FilterCombinator::or_);
    EXPECT_EQ(row(2).joiner(), FilterCombinator::and_);
    EXPECT_FALSE(panel->entireFileCheck()->isHidden());
    EXPECT_TRUE(panel->entireFileCheck()->isChecked());

    // A blank row between kept rows changes no joiner; its own is lost.
    row(0).joinerPopup()->setCurrentIndex(1);  // never read: the first row
    panel->addRow(std::nullopt, FilterCombinator::or_);
    panel->addRow(text("D"), FilterCombinator::and_);
    row(1).queryField()->clear();  // B becomes blank; its "or" is lost
    // The rows are now A, blank, C, blank, D. A kept row brings its own joiner along, so C and D
    // both arrive with "and", and the "or" of each blank row disappears with it.
    const FilterOptions read = panel->currentOptions();
    ASSERT_EQ(read.conditions.size(), 3u);
    EXPECT_EQ(read.conditions[0].query, "A");
    EXPECT_EQ(read.conditions[1].query, "C");
    EXPECT_EQ(read.conditions[2].query, "D");
    EXPECT_EQ(read.joiners, (std::vector{FilterCombinator::and_, FilterCombinator::and_}));
    EXPECT_EQ(read.combinator, FilterCombinator::and_);

    // With every row blank, Apply sends no conditions, the gate and the scoping.
    panel->liveSeverityGateProvider = [] {
        return std::optional(LogSeverityRange{LogSeverity::error, LogSeverity::fatal});
    };
    FilterOptions unscoped;
    // Set to false so that the check after Apply can show the panel hands back a value it was
    // loaded with.
    unscoped.recordScopedSignals = false;
    panel->show(unscoped, false, false);
    panel->applyClicked();
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_TRUE(applied[0].conditions.empty());
    EXPECT_EQ(applied[0].severityGate, (LogSeverityRange{LogSeverity::error, LogSeverity::fatal}));
    EXPECT_FALSE(applied[0].recordScopedSignals);
    EXPECT_EQ(panel->gateLabel()->text(),
              "Severity: Error and above applies over every row (set in the filter bar).");
    EXPECT_FALSE(panel->gateLabel()->isHidden());
}

// Fifteen conditions against a limit of twelve rows. The three that do not fit are held by the
// panel and appended again on Apply, so opening and applying a long filter does not shorten it.
TEST_F(AdvancedFilterPanelTest, TwelveRowsSixVisibleAndExtraConditionsKeptThroughApply) {
    FilterOptions many;
    for (int i = 0; i < 15; ++i) many.conditions.push_back(text("t" + std::to_string(i)));
    many.combinator = FilterCombinator::or_;
    panel->show(many, false, false);
    EXPECT_EQ(panel->conditionRows().size(), 12u);
    EXPECT_FALSE(panel->addButton()->isEnabled());
    // Calls the handler directly, past the disabled button, to show that the limit holds there
    // too.
    panel->addClicked();
    EXPECT_EQ(panel->conditionRows().size(), 12u);
    // Twelve rows get a height of 218, against 48 for a single row further down, so the list
    // scrolls instead of growing with every row.
    EXPECT_EQ(panel->conditionsScroll()->height(), 218);
    EXPECT_EQ(panel->statusLabel()->text(),
              "3 more conditions are not shown here; Apply keeps them.");
    panel->applyClicked();
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].conditions.size(), 15u);
    EXPECT_EQ(applied[0].conditions.back().query, "t14");
    // Fifteen conditions have fourteen gaps. No joiners were loaded, so each gap gets the
    // combinator, including those before the three hidden conditions.
    EXPECT_EQ(applied[0].joiners.size(), 14u);
    for (auto joiner : applied[0].joiners) EXPECT_EQ(joiner, FilterCombinator::or_);

    // Removing down to one row: the last remove does nothing, the new top
    // row's joiner goes away.
    panel->show(FilterOptions::empty(), false, false);
    EXPECT_EQ(panel->conditionsScroll()->height(), 48);
    panel->addRow(text("x"), FilterCombinator::or_);
    // Removes the blank row, which leaves "x" on top with an "or" that has nothing before it to
    // join.
    panel->removeRow(row(0));
    ASSERT_EQ(panel->conditionRows().size(), 1u);
    EXPECT_TRUE(row(0).joinerPopup()->isHidden());
    panel->removeRow(row(0));
    EXPECT_EQ(panel->conditionRows().size(), 1u);
    EXPECT_TRUE(panel->statusLabel()->isHidden());
}

TEST_F(AdvancedFilterPanelTest, ExcludeOverMixedJoinersIsCarriedIntoApply) {
    // and then or: normalizing cannot push the exclusion into the rows.
    FilterOptions mixed;
    // Joined as A and B or C. With both kinds of joiner present, the exclude flag and the joiners
    // must come back from Apply unchanged.
    mixed.conditions = {text("A"), text("B"), text("C")};
    mixed.joiners = {FilterCombinator::and_, FilterCombinator::or_};
    mixed.combinator = FilterCombinator::and_;
    mixed.exclude = true;
    panel->show(mixed, false, false);
    panel->applyClicked();
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_TRUE(applied[0].exclude);
    EXPECT_EQ(applied[0].joiners, mixed.joiners);

    // Uniform joiners: the rows themselves carry the exclusion.
    FilterOptions uniform;
    // Not (A and B) equals (not A) or (not B), so loading ticks negate on the rows and turns the
    // joiner into "or". The exclude flag must then be off in the result, or the exclusion would
    // apply twice.
    uniform.conditions = {text("A"), text("B")};
    uniform.joiners = {FilterCombinator::and_};
    uniform.combinator = FilterCombinator::and_;
    uniform.exclude = true;
    panel->show(uniform, false, false);
    EXPECT_TRUE(row(0).negateButton()->isChecked());
    EXPECT_EQ(row(1).joiner(), FilterCombinator::or_);
    panel->applyClicked();
    EXPECT_FALSE(applied.back().exclude);
}

// Every row must read without a message before either hook runs. Only the first failing row is
// reported, so fixing row 2 brings up the error of row 4.
TEST_F(AdvancedFilterPanelTest, FailingRowsBlockApplyAndExtractWithTheirRowNumber) {
    panel->show(FilterOptions::empty(), true, false);
    panel->addClicked();
    panel->addClicked();
    panel->addClicked();
    row(0).queryField()->setText("kept");
    // Rows 2 and 4 become time windows, the first with both edges empty. The row between them
    // stays blank, which is no error.
    for (size_t i : {1u, 3u}) row(i).severityPopup()->setCurrentIndex(row(i).timeItemIndex);
    row(3).fromField()->setText("99:00");
    panel->applyClicked();
    EXPECT_EQ(panel->statusLabel()->text(), "Row 2: Give a From or a To time for the time window");
    EXPECT_FALSE(panel->statusLabel()->isHidden());
    panel->extractClicked();
    EXPECT_TRUE(calls.empty());

    row(1).fromField()->setText("14:03");
    panel->applyClicked();
    // Numbers count rows as they stand on screen, blank ones included: index 3 is row 4, although
    // the row before it adds no condition.
    EXPECT_EQ(panel->statusLabel()->text(), "Row 4: From: Hour must be 0 to 23");
    row(3).fromField()->setText("2025-03-14 15:00");
    panel->entireFileCheck()->setChecked(true);
    panel->extractClicked();
    // Extract applies the current rows first and then calls its own hook, so it works on what the
    // panel shows. The blocked attempts above left no calls behind.
    EXPECT_EQ(calls, (std::vector<std::string>{"apply", "extract"}));
    EXPECT_TRUE(panel->statusLabel()->isHidden());
    ASSERT_EQ(applied.size(), 1u);
    // Four rows give three conditions, as the blank one is left out.
    EXPECT_EQ(applied[0].conditions.size(), 3u);
    // The ticked entire-file box reaches the hook as the scan argument.
    EXPECT_TRUE(scans[0]);

    // Clear: one empty row, no gate, then the hook; the check box stays.
    panel->clearClicked();
    EXPECT_EQ(calls.back(), "clear");
    EXPECT_EQ(panel->conditionRows().size(), 1u);
    EXPECT_TRUE(panel->gateLabel()->isHidden());
    EXPECT_TRUE(panel->entireFileCheck()->isChecked());
}

// With nothing loaded, the blank row that show() provides already serves as the new one, so no
// second is added. With "timeout" loaded, a blank row follows it.
TEST_F(AdvancedFilterPanelTest, AddingAConditionAppendsAnEmptyRowOnlyAfterLoadedOnes) {
    panel->showAddingCondition(FilterOptions::empty(), false, false);
    EXPECT_EQ(panel->conditionRows().size(), 1u);
    FilterOptions one;
    one.conditions = {text("timeout")};
    panel->showAddingCondition(one, false, false);
    ASSERT_EQ(panel->conditionRows().size(), 2u);
    EXPECT_TRUE(row(1).queryField()->text().isEmpty());
    // Closing and reopening discards what was not applied.
    row(1).queryField()->setText("unapplied");
    panel->closeClicked();
    EXPECT_FALSE(panel->isVisible());
    panel->show(one, false, false);
    EXPECT_EQ(panel->conditionRows().size(), 1u);
}

}  // namespace
}  // namespace tavrin::findui
