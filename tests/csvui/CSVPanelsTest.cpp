// The CSV panels driven through their controls: the cell editor's two
// views, the fill series dialog's validation, stop values and preview, the
// value browser's scans, the row filter's conditions and the dedupe dialog.

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <QScrollArea>
#include <QTableWidget>
#include "UiTestSupport.h"

#include "csvui/CSVCellEditorPanel.h"
#include "csvui/CSVDedupePanel.h"
#include "csvui/CSVFilterPanel.h"
#include "csvui/CSVValueBrowserPanel.h"
#include "csvui/FillSeriesPanel.h"

namespace tavrin::test {
namespace {

using csv::FillDirection;
using csvui::CSVCellEditorPanel;
using csvui::FillSeriesContext;
using csvui::FillSeriesPanel;

// Runs each panel in-process: a test fills its controls through accessors or simulated clicks and
// keys, then compares label texts, enabled states and the values handed back. Panels with hooks
// get recording lambdas that append to a local struct or vector, so a test can check both what was
// reported and that nothing was. The fill series panel reads its selection from a context of
// callbacks instead, and its dialog, like the dedupe one, is ended by a zero timer queued before
// the blocking modal call. Column and row numbers passed in are zero-based, while the titles shown
// count from one.
class CSVPanelTest : public PaneTest {};

// ---------------------------------------------------------------------------
// Cell editor

struct Commits {
    // Row, column and text of each save made from the decoded view, in call order.
    std::vector<std::tuple<int64_t, int64_t, std::string>> decoded;
    // The same for saves made from the raw view, which carry bytes instead of text. Two lists let
    // a test tell which hook a save went through.
    std::vector<std::tuple<int64_t, int64_t, std::vector<uint8_t>>> raw;
};

// Both lambdas hold a reference to `commits`, so the struct has to outlive every call the panel
// makes through these hooks.
CSVCellEditorPanel::Hooks hooksInto(Commits& commits) {
    return {
        [&](int64_t r, int64_t c, const std::string& t) { commits.decoded.emplace_back(r, c, t); },
        [&](int64_t r, int64_t c, const std::vector<uint8_t>& b) {
            commits.raw.emplace_back(r, c, b);
        }};
}

// The braces pick the iterator-range constructor, because string view iterators do not convert to
// `uint8_t`; the result is one element per character. A literal passed here ends at its first NUL,
// as the view measures it that way.
std::vector<uint8_t> bytesOf(std::string_view s) {
    return {s.begin(), s.end()};
}

// Opens one panel three times with different cells, which also shows that `open` replaces the
// title, text, counts and raw availability left by the cell before it.
TEST_F(CSVPanelTest, TheCellEditorShowsTheDecodedValueAndCountsItsBytesAndLines) {
    QWidget window;
    window.show();
    CSVCellEditorPanel panel;
    Commits commits;
    panel.hooks = hooksInto(commits);
    // Row 2 and column 1 are zero-based, hence "Cell 3" in the title, while the column part comes
    // from the label argument. The decoded text a,"b" has 5 bytes; its stored form has 9, with the
    // outer quotes and the doubled inner ones.
    panel.open(&window, 2, 1, "a,\"b\"", bytesOf("\"a,\"\"b\"\"\""), "2: name");
    EXPECT_EQ(panel.panel()->windowTitle(), "Cell 3 \u00B7 2: name");
    EXPECT_EQ(panel.textView()->toPlainText(), "a,\"b\"");
    // The decoded view counts the decoded text, so 5 is expected here and not the 9 stored bytes.
    EXPECT_EQ(panel.infoLabel()->text(), "5 bytes \u00B7 1 line \u2014 quoting handled on save");
    EXPECT_TRUE(panel.rawCheck()->isEnabled());
    EXPECT_FALSE(panel.rawCheck()->isChecked());
    // The cursor goes to the end so that Return appends one newline: 5 + 1 = 6 bytes on 2 lines.
    // Return without a modifier edits the text and does not save.
    panel.textView()->moveCursor(QTextCursor::End);
    QTest::keyClick(panel.textView(), Qt::Key_Return);
    EXPECT_EQ(panel.infoLabel()->text(), "6 bytes \u00B7 2 lines \u2014 quoting handled on save");

    // An empty existing field has raw bytes; a missing field has none.
    panel.open(&window, 0, 4, "", bytesOf("\"\""), "");
    // With an empty label the title falls back to the one-based column number, 4 + 1 = 5.
    EXPECT_EQ(panel.panel()->windowTitle(), "Cell 1 \u00B7 5");
    // Empty text counts as 0 lines, not as one empty line.
    EXPECT_EQ(panel.infoLabel()->text(), "0 bytes \u00B7 0 lines \u2014 quoting handled on save");
    EXPECT_TRUE(panel.rawCheck()->isEnabled());
    // `nullopt` says the row has no such field, so there are no stored bytes to show and the raw
    // box is disabled. An empty vector would not say the same thing.
    panel.open(&window, 0, 9, "", std::nullopt, "");
    EXPECT_FALSE(panel.rawCheck()->isEnabled());
    panel.saveClicked();
    EXPECT_TRUE(commits.decoded.empty()) << "an unchanged value is not written back";
}

// The question depends on whether the text was edited in the current view, not on the switch
// itself, so the test switches once untouched and twice after an edit.
TEST_F(CSVPanelTest, TheCellEditorSwitchesViewsAndAsksOnlyAfterAnEdit) {
    QWidget window;
    window.show();
    CSVCellEditorPanel panel;
    std::vector<std::string> asked;
    int answer = 1;
    // The presenter stands in for the message box and returns the index of the chosen button: 0
    // discards, 1 keeps editing. `answer` is captured by reference, so changing it later changes
    // the reply to the next question.
    panel.setAlertPresenter([&](const std::string& message, const std::string&,
                                const std::vector<std::string>& buttons) {
        asked.push_back(message);
        EXPECT_EQ(buttons, (std::vector<std::string>{"Discard and Switch", "Keep Editing"}));
        return answer;
    });
    panel.open(&window, 1, 0, "x\"y", bytesOf("\"x\"\"y\""), "1");
    panel.rawCheck()->click();  // no edit: no question
    EXPECT_TRUE(asked.empty());
    EXPECT_TRUE(panel.showingRaw());
    EXPECT_EQ(panel.textView()->toPlainText(), "\"x\"\"y\"");
    EXPECT_EQ(panel.infoLabel()->text(),
              "Raw stored bytes, quotes included \u2014 commits verbatim (6 bytes)");
    // The new text has 19 characters, but the label keeps the 6 bytes of the stored field, unlike
    // the decoded view, whose count follows typing.
    panel.textView()->setPlainText("changed, and longer");
    EXPECT_EQ(panel.infoLabel()->text(),
              "Raw stored bytes, quotes included \u2014 commits verbatim (6 bytes)")
        << "the raw view counts the stored bytes";

    // The click has already unticked the box by the time the question is answered, so on "Keep
    // Editing" the panel has to tick it again. Otherwise the box would say decoded while the raw
    // text is still shown.
    panel.rawCheck()->click();  // Keep Editing
    EXPECT_EQ(asked, std::vector<std::string>{"Discard edits?"});
    EXPECT_TRUE(panel.rawCheck()->isChecked());
    EXPECT_TRUE(panel.showingRaw());
    EXPECT_EQ(panel.textView()->toPlainText(), "changed, and longer");
    answer = 0;  // Discard and Switch
    panel.rawCheck()->click();
    EXPECT_FALSE(panel.showingRaw());
    // Discarding brings back the decoded value given to `open`; the edited raw text is not parsed
    // into it.
    EXPECT_EQ(panel.textView()->toPlainText(), "x\"y");
}

// Reopens the same cell three times to cover the three ways out: the keyboard shortcut, the save
// call from the raw view, and Escape.
TEST_F(CSVPanelTest, TheCellEditorSavesThroughTheHookOfItsViewAndCancelsWithEscape) {
    QWidget window;
    window.show();
    CSVCellEditorPanel panel;
    Commits commits;
    panel.hooks = hooksInto(commits);
    panel.open(&window, 4, 2, "old", bytesOf("old"), "3");
    panel.textView()->setPlainText("new\nvalue");
    // Control+Return saves and closes, which leaves plain Return free for line breaks inside a
    // value. The newline in the text reaches the hook unchanged.
    QTest::keyClick(panel.textView(), Qt::Key_Return, Qt::ControlModifier);
    ASSERT_EQ(commits.decoded.size(), 1u);
    EXPECT_EQ(commits.decoded[0],
              std::make_tuple(int64_t{4}, int64_t{2}, std::string("new\nvalue")));
    EXPECT_FALSE(panel.panel()->isVisible());

    panel.open(&window, 4, 2, "old", bytesOf("old"), "3");
    panel.rawCheck()->click();
    panel.textView()->setPlainText("\"q,\"");
    panel.saveClicked();
    ASSERT_EQ(commits.raw.size(), 1u);
    // Raw text is passed on byte for byte, with its own quotes and no further quoting. The user is
    // responsible for its syntax in this view.
    EXPECT_EQ(std::get<2>(commits.raw[0]), bytesOf("\"q,\""));

    panel.open(&window, 4, 2, "old", bytesOf("old"), "3");
    panel.textView()->setPlainText("typed");
    QTest::keyClick(panel.textView(), Qt::Key_Escape);
    EXPECT_FALSE(panel.panel()->isVisible());
    // The single entry is the one from the first save, so the count shows that the edited text
    // "typed" was dropped.
    EXPECT_EQ(commits.decoded.size(), 1u) << "Escape reports nothing";
}

// ---------------------------------------------------------------------------
// Fill series

// One or more lanes of the same seeds; `extension` cells of room beyond the
// selection in every direction.
FillSeriesContext contextOf(std::vector<std::string> seeds, int64_t laneLength, int64_t extension,
                            int64_t lanes = 1) {
    // The callbacks capture their values by copy, so the context stays valid after this function
    // returns. They ignore the direction; a test that fills upward sees the same seeds in the same
    // order.
    FillSeriesContext context;
    // At most 64 seeds are delivered per lane, whatever the selection holds. With 65 seeds the
    // panel receives 64 and can notice the excess from the lane length alone, which the "copy
    // beyond 64 seeds" case relies on.
    context.seeds = [seeds, lanes](FillDirection) {
        const auto delivered = std::vector<std::string>(
            seeds.begin(), seeds.begin() + std::min<size_t>(seeds.size(), 64));
        return std::vector<std::vector<std::string>>(static_cast<size_t>(lanes), delivered);
    };
    // The lane length is given apart from the seeds because a selection may reach past them: one
    // seed in a lane of 3 leaves 2 cells to fill when no count or stop is set.
    context.selectionLaneLength = [laneLength](FillDirection) { return laneLength; };
    context.availableExtension = [extension](FillDirection) { return extension; };
    context.laneCount = [lanes](FillDirection) { return lanes; };
    return context;
}

// One row of the table: the selection, the text typed into the controls, and the expected outcome.
// The three text fields go in as typed, so an empty or malformed entry can be tested too.
struct FillCase {
    const char* name;
    std::vector<std::string> seeds;
    int64_t laneLength;
    int64_t extension;
    FillDirection direction;
    FillSeriesPanel::TypeRow type;
    const char* step;
    const char* count;
    const char* stop;
    // Either a validation message, or the seed and destination counts.
    const char* message;
    // Compared when `message` is null. Rows that expect a refusal put 0 here as a filler.
    int64_t seedCount;
    int64_t destinations;
};

// Each case checks one rule for turning step, count and stop into a number of destination cells,
// or the message that refuses it. Where two refusals could apply, the expected text fixes which
// comes first: the stop "x" on a list reports that lists take no stop value, not that "x" is not
// numeric.
TEST_F(CSVPanelTest, FillSeriesResolvesCountsStopsAndRefusalsInOrder) {
    using T = FillSeriesPanel::TypeRow;
    const auto down = FillDirection::down, up = FillDirection::up;
    // Seeds are not counted as destinations. Linear from 1 to 10 by 1 writes 2 to 10, 9 cells, or
    // 4 if the room ends there. Growth by 2 from 1 towards 100 writes 2, 4, 8, 16, 32, 64, so 6
    // cells, as 128 would pass the stop. Filling up divides: 64 gives 32, 16, 8, 4, 2, so 5.
    // Automatic mode takes its step of 2 from 1, 3, 5 and not from the field. A count of 2.5 acts
    // like an empty one and leaves the 5 - 1 = 4 selected cells, whereas 0 is taken literally and
    // refused.
    const std::vector<FillCase> cases = {
        {"auto 1,3,5 to stop 11",
         {"1", "3", "5"},
         3,
         10,
         down,
         T::auto_,
         "1",
         "",
         "11",
         nullptr,
         3,
         3},
        {"linear to stop 10", {"1"}, 1, 20, down, T::linear, "1", "", "10", nullptr, 1, 9},
        {"stop within a short room", {"1"}, 1, 4, down, T::linear, "1", "", "10", nullptr, 1, 4},
        {"stop behind",
         {"1"},
         1,
         20,
         down,
         T::linear,
         "1",
         "",
         "0",
         "The stop value is behind the start value for a positive step.",
         0,
         0},
        {"stop ahead",
         {"1"},
         1,
         20,
         down,
         T::linear,
         "-1",
         "",
         "10",
         "The stop value is ahead of the start value for a negative step.",
         0,
         0},
        {"stop at the start",
         {"1"},
         1,
         20,
         down,
         T::linear,
         "1",
         "",
         "1",
         "No destination cells \u2014 extend the selection or set a Count.",
         0,
         0},
        {"zero step",
         {"1"},
         1,
         20,
         down,
         T::linear,
         "0",
         "",
         "5",
         "A zero step cannot reach a stop value \u2014 use Count or a selected destination.",
         0,
         0},
        {"empty linear step",
         {"1"},
         3,
         0,
         down,
         T::linear,
         "",
         "",
         "",
         "Enter a numeric step.",
         0,
         0},
        {"empty growth multiplier",
         {"1"},
         3,
         0,
         down,
         T::growth,
         " ",
         "",
         "",
         "Enter a numeric multiplier.",
         0,
         0},
        {"empty date step means 1",
         {"2024-01-31"},
         3,
         0,
         down,
         T::dateTime,
         "",
         "",
         "",
         nullptr,
         1,
         2},
        {"date step not whole",
         {"2024-01-31"},
         3,
         0,
         down,
         T::dateTime,
         "1.5",
         "",
         "",
         "Enter a whole-number step.",
         0,
         0},
        {"empty stride means 1", {"Monday"}, 3, 0, down, T::customList, "", "", "", nullptr, 1, 2},
        {"stop on a list",
         {"Monday"},
         3,
         0,
         down,
         T::customList,
         "",
         "",
         "x",
         "Stop values apply to Linear, Growth, and Date / Time series \u2014 use Count.",
         0,
         0},
        {"count clamped", {"1"}, 1, 120, down, T::linear, "1", "500", "", nullptr, 1, 120},
        {"count zero",
         {"1"},
         5,
         120,
         down,
         T::linear,
         "1",
         "0",
         "",
         "No destination cells \u2014 extend the selection or set a Count.",
         0,
         0},
        {"count negative",
         {"1"},
         5,
         120,
         down,
         T::linear,
         "1",
         "-2",
         "",
         "Count cannot be negative.",
         0,
         0},
        {"count not whole", {"1"}, 5, 120, down, T::linear, "1", "2.5", "", nullptr, 1, 4},
        {"growth to 100", {"1"}, 1, 50, down, T::growth, "2", "", "100", nullptr, 1, 6},
        {"growth up to 2", {"64"}, 1, 50, up, T::growth, "2", "", "2", nullptr, 1, 5},
        {"oscillating",
         {"1"},
         1,
         50,
         down,
         T::growth,
         "-2",
         "",
         "100",
         "A stop value is ambiguous for an oscillating sequence \u2014 use Count.",
         0,
         0},
        {"stop not numeric",
         {"1"},
         1,
         50,
         down,
         T::linear,
         "1",
         "",
         "ten",
         "\u201Cten\u201D is not a numeric stop value.",
         0,
         0},
        {"start not numeric",
         {"a1"},
         1,
         50,
         down,
         T::linear,
         "1",
         "",
         "10",
         "Cannot create a Number series because \u201Ca1\u201D is not a valid number.",
         0,
         0},
        {"auto up from 3,4", {"3", "4"}, 2, 10, up, T::auto_, "1", "3", "", nullptr, 2, 3},
        {"copy beyond 64 seeds", std::vector<std::string>(65, "x"), 65, 10, down, T::copy, "1", "",
         "", "Repeat Pattern cycles at most 64 selected cells \u2014 shrink the selection.", 0, 0},
        {"no numeric token",
         {"abc"},
         3,
         0,
         down,
         T::textNumber,
         "1",
         "",
         "",
         "\u201C"
         "abc"
         "\u201D has no numeric token to increment.",
         0,
         0},
        {"no seed",
         {},
         3,
         0,
         down,
         T::auto_,
         "1",
         "",
         "",
         "Select at least one cell to fill from.",
         0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new panel for each case keeps the control settings of one case from reaching the next.
        FillSeriesPanel panel(contextOf(c.seeds, c.laneLength, c.extension),
                              csv::FillList::builtIn());
        panel.buildPanel();
        // Casting the enum to an index works as long as the popup lists its items in the order of
        // the enumerators; the same holds for the type popup below. A reordered popup would select
        // the wrong entry without a compile error.
        panel.directionPopup()->setCurrentIndex(static_cast<int>(c.direction));
        panel.typePopup()->setCurrentIndex(static_cast<int>(c.type));
        panel.stepField()->setText(c.step);
        panel.countField()->setText(c.count);
        panel.stopField()->setText(c.stop);
        // Brings the labels and the button in line with the fields just set, so that they can be
        // compared with the result of `resolve`.
        panel.refresh();
        const auto resolution = panel.resolve();
        if (c.message) {
            // These are expectations and not assertions, so a wrong message is reported and the
            // remaining cases still run.
            EXPECT_FALSE(resolution);
            EXPECT_EQ(panel.validationLabel()->text().toStdString(), c.message);
            EXPECT_FALSE(panel.applyButton()->isEnabled());
            EXPECT_EQ(panel.previewLabel()->text(), "\u2014");
        } else {
            // This has to be an assertion because the next lines dereference the result. It ends
            // the whole test on failure, so the refusal text is printed to show what went wrong.
            ASSERT_TRUE(resolution) << panel.validationLabel()->text().toStdString();
            EXPECT_EQ(resolution->config.seedCount, c.seedCount);
            EXPECT_EQ(resolution->config.destinationCount, c.destinations);
            EXPECT_TRUE(panel.applyButton()->isEnabled());
        }
    }
}

// Three independent panels cover the preview text: its four lines, the order of values when
// filling up, and the shortening and lane count of longer fills.
TEST_F(CSVPanelTest, FillSeriesPreviewsValuesLanesAndThePolicy) {
    {
        FillSeriesPanel panel(contextOf({"1", "3", "5"}, 3, 10), csv::FillList::builtIn());
        panel.buildPanel();
        panel.stopField()->setText("11");
        panel.refresh();
        // The differences 3 - 1 and 5 - 3 give the detected step 2, so the values go on as 7, 9,
        // 11 and end exactly on the stop.
        EXPECT_EQ(panel.previewLabel()->text(),
                  "Detected: Linear series, step 2\nValues: 7, 9, 11\nFills 3 cells\n"
                  "Existing values in the destination are replaced.");
    }
    {
        FillSeriesPanel panel(contextOf({"3", "4"}, 2, 10), csv::FillList::builtIn());
        panel.buildPanel();
        panel.directionPopup()->setCurrentIndex(static_cast<int>(FillDirection::up));
        panel.countField()->setText("3");
        panel.emptyOnlyRadio()->setChecked(true);
        panel.refresh();
        const QStringList lines = panel.previewLabel()->text().split('\n');
        ASSERT_EQ(lines.size(), 4);
        // Upward fills list the value next to the selection first: from 3, 4 the cell above gets
        // 2, then 1, then 0.
        EXPECT_EQ(lines[1], "Values: 2, 1, 0");
        EXPECT_EQ(lines[2], "Fills 3 cells");
        EXPECT_EQ(lines[3], "Only empty destination cells are written.");
    }
    {
        FillSeriesPanel panel(contextOf({"1"}, 1, 100, 3), csv::FillList::builtIn());
        panel.buildPanel();
        panel.typePopup()->setCurrentIndex(static_cast<int>(FillSeriesPanel::TypeRow::linear));
        panel.countField()->setText("8");
        panel.refresh();
        const QStringList lines = panel.previewLabel()->text().split('\n');
        ASSERT_EQ(lines.size(), 4);
        // Eight values from 2 end at 9. The preview shows the first five, then an ellipsis and the
        // last one, so the end of a long fill stays visible.
        EXPECT_EQ(lines[1], "Values: 2, 3, 4, 5, 6, \u2026 9");
        // The count applies to each lane, so three lanes of 8 make 24 cells.
        EXPECT_EQ(lines[2], "Fills 24 cells (3 lanes \u00D7 8)");
        panel.countField()->setText("500");
        panel.refresh();
        // Too large a count is cut to the 100 cells of room and noted, not refused. Text in the
        // validation label therefore does not mean that the fill is blocked; the button state
        // tells that.
        EXPECT_EQ(panel.validationLabel()->text(), " (clamped to 100 existing cells)");
        EXPECT_TRUE(panel.applyButton()->isEnabled());
    }
}

// One panel passes through the types in turn, so each step also checks that controls enabled by
// the type before it are switched off again.
TEST_F(CSVPanelTest, FillSeriesControlsFollowTheTypeAndTheDirectionRereadsTheSeeds) {
    using T = FillSeriesPanel::TypeRow;
    FillSeriesPanel panel(contextOf({"item1", "box2-7"}, 2, 5), csv::FillList::builtIn());
    panel.buildPanel();
    // For each type, the step label and the enabled state of the five controls. In automatic mode
    // the step is disabled, as it is detected, but a stop value is still accepted.
    struct State {
        T type;
        const char* stepLabel;
        bool step, unit, list, token, stop;
    };
    for (const State& s :
         std::vector<State>{{T::auto_, "Step:", false, false, false, false, true},
                            {T::growth, "Multiplier:", true, false, false, false, true},
                            {T::dateTime, "Step:", true, true, false, false, true},
                            {T::customList, "Stride:", true, false, true, false, false},
                            {T::textNumber, "Step:", true, false, false, true, false},
                            {T::repeatPattern, "Step:", false, false, false, false, false}}) {
        panel.typePopup()->setCurrentIndex(static_cast<int>(s.type));
        panel.refresh();
        SCOPED_TRACE(panel.typePopup()->currentText().toStdString());
        EXPECT_EQ(panel.stepLabel()->text().toStdString(), s.stepLabel);
        EXPECT_EQ(panel.stepField()->isEnabled(), s.step);
        EXPECT_EQ(panel.unitPopup()->isEnabled(), s.unit);
        EXPECT_EQ(panel.listPopup()->isEnabled(), s.list);
        EXPECT_EQ(panel.tokenPopup()->isEnabled(), s.token);
        EXPECT_EQ(panel.stopField()->isEnabled(), s.stop);
    }
    EXPECT_EQ(panel.listPopup()->itemText(0), "Sunday, Monday, Tuesday\u2026");
    // A title shows the first three entries and an ellipsis, so "Top" is left out. This list also
    // gets the prefix "Custom:", which the built-in one above does not have.
    EXPECT_EQ(FillSeriesPanel::listTitle({"user.0", {"Low", "Medium", "High", "Top"}}),
              "Custom: Low, Medium, High\u2026");

    // Text + Number, down: the first seed "item1" has one numeric run.
    panel.typePopup()->setCurrentIndex(static_cast<int>(T::textNumber));
    panel.refresh();
    ASSERT_EQ(panel.tokenPopup()->count(), 1);
    EXPECT_EQ(panel.tokenPopup()->itemText(0), "Token 1 of 1: \u201C1\u201D");
    // Up: the last seed "box2-7" is read at once; the remembered first token stays chosen.
    panel.directionPopup()->setCurrentIndex(static_cast<int>(FillDirection::up));
    panel.refresh();
    // "box2-7" holds two digit runs, 2 and 7. The hyphen separates them and is not read as a minus
    // sign, so the second token is 7.
    ASSERT_EQ(panel.tokenPopup()->count(), 2);
    EXPECT_EQ(panel.tokenPopup()->itemText(1), "Token 2 of 2: \u201C7\u201D");
    EXPECT_EQ(panel.tokenPopup()->currentIndex(), 0);
}

// Runs the dialog twice on the same panel, once accepted and once cancelled, so it also checks
// that a second run does not return the configuration of the first.
TEST_F(CSVPanelTest, FillSeriesReturnsTheConfigurationOfFillAndNothingForCancel) {
    FillSeriesPanel panel(contextOf({"1", "2"}, 2, 5), csv::FillList::builtIn());
    panel.buildPanel();
    panel.countField()->setText("4");
    // The timer has to be queued before `runModal`, which blocks until the dialog is closed; it
    // fires inside that call's event loop. Queued afterwards, it would not get its turn and the
    // test would hang.
    QTimer::singleShot(0, &panel, [&] { panel.applyTapped(); });
    const auto config = panel.runModal();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->direction, FillDirection::down);
    EXPECT_EQ(config->seedCount, 2);
    EXPECT_EQ(config->destinationCount, 4);
    EXPECT_EQ(config->policy, csv::FillDestinationPolicy::replace);
    QTimer::singleShot(0, &panel, [&] { panel.cancelTapped(); });
    EXPECT_FALSE(panel.runModal());
}

// ---------------------------------------------------------------------------
// Value browser

struct CountRequests {
    // Completions are stored, not called, so a test decides when each scan ends and in what order.
    // The number beside each is the requested column.
    std::vector<
        std::pair<int64_t, std::function<void(std::optional<csv::CSVAnalysis::ColumnValueCounts>)>>>
        pending;
    std::vector<std::pair<int64_t, std::set<std::string>>> applied;
    // Counts how often the filter was removed, a separate signal from applying an empty set of
    // values.
    int cleared = 0;
};

csvui::CSVValueBrowserPanel::Hooks browserHooks(CountRequests& requests) {
    return {[&](int64_t column, auto completion) {
                requests.pending.emplace_back(column, std::move(completion));
            },
            [&](int64_t column, const std::set<std::string>& allowed) {
                requests.applied.emplace_back(column, allowed);
            },
            [&] { ++requests.cleared; }};
}

// The row count is passed in separately and not summed from the values, so tests can give totals
// that differ from the sum.
csv::CSVAnalysis::ColumnValueCounts countsOf(std::vector<csv::CSVAnalysis::ValueCount> values,
                                             int64_t rows, bool truncated = false) {
    csv::CSVAnalysis::ColumnValueCounts counts;
    counts.values = std::move(values);
    counts.rowsScanned = rows;
    counts.distinctTruncated = truncated;
    return counts;
}

TEST_F(CSVPanelTest, TheValueBrowserKeepsOnlyTheAnswerOfTheLatestScan) {
    csvui::CSVValueBrowserPanel panel;
    CountRequests requests;
    panel.hooks = browserHooks(requests);
    // Showing the panel starts the first scan by itself, which is why one request is already
    // pending.
    panel.show({"1: city", "2: name"}, 0);
    ASSERT_EQ(requests.pending.size(), 1u);
    EXPECT_EQ(panel.summaryLabel()->text(), "Scanning column\u2026");
    EXPECT_FALSE(panel.applyButton()->isEnabled());
    panel.columnPopup()->setCurrentIndex(1);
    // Setting the popup index from code does not start a scan: exactly two requests exist after
    // this explicit call.
    panel.startScan();  // another column while the first still counts
    ASSERT_EQ(requests.pending.size(), 2u);
    EXPECT_EQ(requests.pending[1].first, 1);
    // The newer scan is answered first. The older answer then arrives with other values and must
    // not replace the "Ann" list, or column 1 would show the values of column 0.
    requests.pending[1].second(countsOf({{"Ann", 2}}, 2));
    requests.pending[0].second(countsOf({{"Oslo", 5}, {"Rome", 1}}, 6));  // late: ignored
    ASSERT_EQ(panel.entries().size(), 1u);
    EXPECT_EQ(panel.entries()[0].first, "Ann");
    EXPECT_EQ(panel.summaryLabel()->text(), "1 distinct value in 2 rows");
    EXPECT_TRUE(panel.applyButton()->isEnabled());

    panel.startScan();
    // An empty optional means that the scan was given up. The earlier result is dropped as well,
    // so the table is empty and there is nothing to apply.
    requests.pending.back().second(std::nullopt);
    EXPECT_EQ(panel.summaryLabel()->text(), "Scan cancelled \u2014 document changed");
    EXPECT_FALSE(panel.applyButton()->isEnabled());
    EXPECT_EQ(panel.table()->rowCount(), 0);
}

// Ticks belong to the full list of values, while searching changes just what is displayed. The
// steps build on each other, so the expected tick states depend on their order.
TEST_F(CSVPanelTest, TheValueBrowserSearchesTicksAndApplies) {
    csvui::CSVValueBrowserPanel panel;
    CountRequests requests;
    panel.hooks = browserHooks(requests);
    panel.show({"1"}, 0);
    const std::string longValue(130, 'q');
    requests.pending.back().second(
        countsOf({{"Tab", 4}, {"cab", 3}, {"", 2}, {"dog", 1}, {longValue, 1}}, 11'000, true));
    // The 11,000 rows come from the scan's row count; the value counts add up to 11. The "First
    // 10,000" prefix follows the truncated flag, since just 5 values are listed here.
    EXPECT_EQ(panel.summaryLabel()->text(),
              "First 10,000 distinct values only \u2014 5 distinct values in 11,000 rows");
    ASSERT_EQ(panel.table()->rowCount(), 5);
    // An empty value would look like a missing entry, so the cell shows a placeholder and gives
    // assistive tools a plain word for it. Table columns are check box, value and count.
    EXPECT_EQ(panel.table()->item(2, 1)->text(), "(blank)");
    EXPECT_EQ(panel.table()->item(2, 1)->data(Qt::AccessibleTextRole).toString(), "blank");
    // The 130-character value is cut to 120 for display.
    EXPECT_EQ(panel.table()->item(4, 1)->text().size(), 120);
    EXPECT_EQ(panel.table()->item(0, 2)->text(), "4");

    panel.searchField()->setText("AB");  // any letter case
    // The indexes point into the full list of entries, not into table rows: "Tab" and "cab" match,
    // at positions 0 and 1.
    EXPECT_EQ(panel.displayIndexes(), (std::vector<size_t>{0, 1}));
    // Unticks the two matching values; the three hidden by the search keep their ticks.
    panel.setDisplayedChecked(false);
    panel.searchField()->setText("zzz");
    EXPECT_EQ(panel.table()->rowCount(), 0);
    EXPECT_EQ(panel.summaryLabel()->text(),
              "First 10,000 distinct values only \u2014 5 distinct values in 11,000 rows")
        << "the summary counts every value";
    panel.setDisplayedChecked(true);  // nothing shown: nothing changes
    panel.searchField()->clear();
    EXPECT_EQ(panel.checked(), (std::vector<bool>{false, false, true, true, true}));
    // A row's check box.
    panel.table()->item(2, 0)->setCheckState(Qt::Unchecked);
    // After the blank row is unticked, positions 3 and 4 remain, so "dog" and the long value are
    // allowed.
    panel.applyCheckedValues();
    ASSERT_EQ(requests.applied.size(), 1u);
    EXPECT_EQ(requests.applied[0].second, (std::set<std::string>{"dog", longValue}))
        << "the full value, not its shown cut";

    panel.clearFilter();
    EXPECT_EQ(requests.cleared, 1);
    EXPECT_EQ(panel.checked(), std::vector<bool>(5, true));
    // With every value ticked, applying reports a cleared filter and not a set naming all values,
    // so the counter goes from 1 to 2.
    panel.applyCheckedValues();  // every value kept: no filter
    EXPECT_EQ(requests.cleared, 2);
    panel.setDisplayedChecked(false);
    panel.applyCheckedValues();
    // Nothing ticked is still a real filter, passed on as an empty set. Treating it as "no filter"
    // would show every row, the opposite of what was asked.
    EXPECT_EQ(requests.applied.back().second, std::set<std::string>{}) << "an empty set";
}

// ---------------------------------------------------------------------------
// Row filter

TEST_F(CSVPanelTest, TheRowFilterCollectsConditionsAndJoiners) {
    csvui::CSVFilterPanel panel;
    std::vector<std::pair<std::vector<csv::CSVAnalysis::CSVFilterCondition>,
                          std::vector<csv::FilterCombinator>>>
        applied;
    int cleared = 0;
    // Both lambdas refer to local variables of the test. Conditions and joiners are copied into
    // `applied`, so later changes to the rows do not alter what was recorded.
    panel.hooks = csvui::CSVFilterPanel::Hooks{
        [&](const auto& c, const auto& j) { applied.emplace_back(c, j); }, [&] { ++cleared; }};
    panel.show({"1: city", "2: name", "3: amount"});
    ASSERT_EQ(panel.conditionRows().size(), 1u);
    // A joiner links a row to the one above it, so the first row has none to show.
    EXPECT_TRUE(panel.conditionRows()[0]->joinerPopup()->isHidden());
    EXPECT_EQ(panel.conditionsHeight(), 48);
    panel.applyClicked();
    EXPECT_TRUE(applied.empty()) << "no value: nothing happens";

    auto* a = panel.conditionRows()[0];
    a->queryField()->setText("Oslo");
    // The scope popup starts with whole line at 0 and any column at 1, so column n sits at index n
    // + 2.
    a->scopePopup()->setCurrentIndex(2);  // column 0
    // This row keeps an empty query on purpose, so that `applyClicked` has to leave it out
    // together with its joiner.
    auto* skipped = panel.addConditionRow(csv::FilterCombinator::or_);
    EXPECT_FALSE(skipped->joinerPopup()->isHidden());
    auto* b = panel.addConditionRow(csv::FilterCombinator::and_);
    b->queryField()->setText(" x ");
    b->matchPopup()->setCurrentIndex(1);  // Does Not Contain
    // A negative match and the exclude button cancel out, so the condition arrives as a plain
    // "contains" with its negation off.
    b->negateButton()->setChecked(true);  // … excluded again: contains
    b->matchCaseButton()->setChecked(true);
    auto* c = panel.addConditionRow(csv::FilterCombinator::or_);
    c->queryField()->setText("100");
    c->scopePopup()->setCurrentIndex(1);
    c->matchPopup()->setCurrentIndex(3);
    panel.applyClicked();
    ASSERT_EQ(applied.size(), 1u);
    const auto& [conditions, joiners] = applied[0];
    // Four rows give three conditions, as the empty one is skipped. The query " x " keeps its
    // spaces, because they are part of the text to look for.
    ASSERT_EQ(conditions.size(), 3u);
    EXPECT_EQ(conditions[0], (csv::CSVAnalysis::CSVFilterCondition{
                                 csv::CSVAnalysis::CSVFilterScope::columnAt(0), "Oslo",
                                 csv::CSVAnalysis::CSVFilterMatch::contains, false, false}));
    EXPECT_EQ(conditions[1], (csv::CSVAnalysis::CSVFilterCondition{
                                 csv::CSVAnalysis::CSVFilterScope::wholeLine(), " x ",
                                 csv::CSVAnalysis::CSVFilterMatch::contains, true, false}));
    EXPECT_EQ(conditions[2], (csv::CSVAnalysis::CSVFilterCondition{
                                 csv::CSVAnalysis::CSVFilterScope::anyColumn(), "100",
                                 csv::CSVAnalysis::CSVFilterMatch::greaterThan, false, false}));
    // Three conditions need two joiners. Each comes from the lower row of its pair, so `b` brings
    // "and" and `c` brings "or"; the joiner of the first condition is not reported.
    EXPECT_EQ(joiners, (std::vector<csv::FilterCombinator>{csv::FilterCombinator::and_,
                                                           csv::FilterCombinator::or_}))
        << "the skipped row's \"or\" goes with it";

    // Fewer columns: a row past the new count falls back to "Whole line".
    c->scopePopup()->setCurrentIndex(4);  // column 2
    panel.show({"1: city"});
    // With one column the popup ends at index 2. Index 4 no longer exists and becomes 0, while the
    // row on column 0 keeps its choice. Showing the panel again thus keeps the existing rows and
    // their text.
    EXPECT_EQ(c->scopePopup()->currentIndex(), 0);
    EXPECT_EQ(a->scopePopup()->currentIndex(), 2);
    // Removing the first row hides the joiner of the new first one.
    a->removeButton()->click();
    ASSERT_EQ(panel.conditionRows().size(), 3u);
    EXPECT_TRUE(panel.conditionRows()[0]->joinerPopup()->isHidden());
    panel.clearClicked();
    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(b->queryField()->text(), " x ") << "clearing keeps the rows";
}

// Checks both limits of the list: its height stops growing although rows can still be added, and
// its last row cannot be removed.
TEST_F(CSVPanelTest, TheRowFilterListGrowsToSixRowsAndKeepsOneEmptyRow) {
    csvui::CSVFilterPanel panel;
    panel.show({"1"});
    for (int i = 0; i < 6; ++i) panel.addConditionRow(csv::FilterCombinator::and_);
    EXPECT_EQ(panel.conditionRows().size(), 7u);
    // One row takes 48 and six take 48 + 5 × 34 = 218, so the seventh row adds no height.
    EXPECT_EQ(panel.conditionsHeight(), 218);
    while (panel.conditionRows().size() > 1) panel.removeConditionRow(panel.conditionRows().back());
    EXPECT_EQ(panel.conditionsHeight(), 48);
    auto* only = panel.conditionRows()[0];
    only->queryField()->setText("x");
    only->matchPopup()->setCurrentIndex(2);
    only->matchCaseButton()->setChecked(true);
    // Removing the sole row resets its fields and keeps the object, so the pointer `only` stays
    // usable in the checks that follow.
    only->removeButton()->click();
    ASSERT_EQ(panel.conditionRows().size(), 1u);
    EXPECT_EQ(only->queryField()->text(), "");
    EXPECT_EQ(only->matchPopup()->currentIndex(), 0);
    EXPECT_FALSE(only->matchCaseButton()->isChecked());
}

// ---------------------------------------------------------------------------
// Dedupe

TEST_F(CSVPanelTest, TheDedupeDialogFollowsItsScopeAndBuildsItsResult) {
    {
        // The arguments are the column titles, an optional column to start with, and the initial
        // state of the header box. Without a starting column the scope is all columns.
        csvui::CSVDedupePanel panel({"1: id", "2: name", "3: city"}, std::nullopt, true);
        panel.buildPanel();
        EXPECT_TRUE(panel.allColumnsRadio()->isChecked());
        EXPECT_DOUBLE_EQ(panel.checklistOpacity(), 0.5);
        // The list itself is dimmed, not the frame around its scroll area
        // (an effect there draws the viewport dark under X11).
        EXPECT_EQ(panel.checklistBox()->graphicsEffect(), nullptr);
        auto* scroll = panel.checklistBox()->findChild<QScrollArea*>();
        ASSERT_NE(scroll, nullptr);
        auto* dimming = qobject_cast<QGraphicsOpacityEffect*>(scroll->widget()->graphicsEffect());
        ASSERT_NE(dimming, nullptr);
        EXPECT_DOUBLE_EQ(dimming->opacity(), 0.5);
        EXPECT_TRUE(panel.runButton()->isEnabled());
        EXPECT_TRUE(panel.headerCheck()->isChecked());
        // The list is dimmed but still takes clicks, and a click on one of its boxes moves the
        // scope to selected columns and restores full opacity.
        panel.columnChecks()[1]->click();  // ticking switches the scope
        EXPECT_TRUE(panel.selectedColumnsRadio()->isChecked());
        EXPECT_FALSE(panel.allColumnsRadio()->isChecked());
        EXPECT_DOUBLE_EQ(panel.checklistOpacity(), 1.0);
        // Unticking the last box does not fall back to all columns. The scope stays on an empty
        // selection, so running is disabled until a column is ticked or the scope is changed.
        panel.columnChecks()[1]->click();  // the last one unticked
        EXPECT_TRUE(panel.selectedColumnsRadio()->isChecked());
        EXPECT_FALSE(panel.runButton()->isEnabled());
        panel.allColumnsRadio()->click();
        EXPECT_FALSE(panel.selectedColumnsRadio()->isChecked());
        EXPECT_TRUE(panel.runButton()->isEnabled());
        panel.keepPopup()->setCurrentIndex(2);
        panel.actionPopup()->setCurrentIndex(1);
        // No column list at all stands for all columns, which differs from an empty list.
        EXPECT_EQ(panel.result(),
                  (csvui::CSVDedupeConfig{std::nullopt, csv::CSVDedupeKeep::none, true, true}));
    }
    {
        // A starting column selects the narrower scope and ticks that column: index 2 is the third
        // box.
        csvui::CSVDedupePanel panel({"1", "2", "3", "4"}, 2, false);
        panel.buildPanel();
        EXPECT_TRUE(panel.selectedColumnsRadio()->isChecked());
        EXPECT_TRUE(panel.columnChecks()[2]->isChecked());
        EXPECT_FALSE(panel.headerCheck()->isChecked());
        panel.columnChecks()[0]->click();
        // As with the fill dialog, the click is queued first, because `runModal` does not return
        // until the dialog is closed.
        QTimer::singleShot(0, &panel, [&] { panel.runClicked(); });
        const auto config = panel.runModal();
        ASSERT_TRUE(config);
        // Columns come back in ascending order, although column 2 was ticked before column 0.
        EXPECT_EQ(config->columns, (std::vector<int64_t>{0, 2}));
        EXPECT_EQ(config->keep, csv::CSVDedupeKeep::first);
        QTimer::singleShot(0, &panel, [&] { panel.cancelClicked(); });
        EXPECT_FALSE(panel.runModal());
    }
}

}  // namespace
}  // namespace tavrin::test
