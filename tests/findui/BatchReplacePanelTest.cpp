// The batch replace panel offscreen: rows, results, import and export
// through scripted file choosers, and presets in fresh user defaults.

#include "findui/BatchReplacePanel.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include "UiTestSupport.h"
#include "platform/UserDefaults.h"

namespace tavrin::findui {
namespace {

using Pairs = std::vector<ReplacePair>;
using search::BatchReplaceEngine::ReplacePairOutcome;

// Answers each dialog at once from a field the test sets beforehand; an empty optional plays the
// part of a cancelled dialog. Since done runs before the call returns, a test can check the effect
// right after the click. An answer stays in force until the test changes it.
struct ScriptedDialogs : BatchReplaceDialogs {
    std::optional<fs::path> importFile;
    std::optional<fs::path> exportFile;
    std::optional<std::string> presetName;
    std::optional<int> deleteIndex;
    // Copy of the names last offered for deletion, kept so that a test can compare their order
    // after the dialog is over.
    std::vector<std::string> deleteNames;
    std::string suggested;
    void chooseImportFile(QWidget*, std::function<void(std::optional<fs::path>)> done) override {
        done(importFile);
    }
    void chooseExportFile(QWidget*, const std::string& name,
                          std::function<void(std::optional<fs::path>)> done) override {
        suggested = name;
        done(exportFile);
    }
    void askPresetName(QWidget*, std::function<void(std::optional<std::string>)> done) override {
        done(presetName);
    }
    void choosePresetToDelete(QWidget*, const std::vector<std::string>& names,
                              std::function<void(std::optional<int>)> done) override {
        deleteNames = names;
        done(deleteIndex);
    }
};

// Opens a new panel over reset user defaults for each test, with scripted dialogs in place of the
// choosers and a run hook that only records. No replacement is carried out here: tests see the
// request the panel sends, and feed results back through showResults themselves.
class BatchReplacePanelTest : public test::ManualLoopTest {
protected:
    void SetUp() override {
        ManualLoopTest::SetUp();
        test::uiApplication();
        platform::UserDefaults::resetStandard();
        panel = std::make_shared<BatchReplacePanel>();
        // The fixture and the panel share this object, so setting a field on it changes the answer
        // the panel gets next.
        panel->dialogs = dialogs;
        panel->hooks.run = [this](Pairs pairs, Mode mode, bool all) {
            runs.push_back({std::move(pairs), mode, all});
        };
        panel->show();
    }
    void TearDown() override {
        // Released first, while the list its run hook writes to still exists; runs is declared
        // after panel and would be destroyed before it.
        panel.reset();
        platform::UserDefaults::resetStandard();
        ManualLoopTest::TearDown();
    }
    // Fills both fields of an existing row; the index is not checked, so rows have to be added
    // first. Leaving out the second text clears the replacement.
    void type(size_t row, const std::string& find, const std::string& replace = "") {
        panel->pairRows[row]->findField->setText(QString::fromStdString(find));
        panel->pairRows[row]->replaceField->setText(QString::fromStdString(replace));
    }
    std::vector<std::string> finds() const {
        std::vector<std::string> out;
        for (const auto& row : panel->pairRows) out.push_back(row->findField->text().toStdString());
        return out;
    }
    std::string summary() const { return panel->summaryLabel->text().toStdString(); }
    std::vector<std::string> presetItems() const {
        std::vector<std::string> out;
        for (int i = 0; i < panel->presetPopup->count(); ++i)
            out.push_back(panel->presetPopup->itemText(i).toStdString());
        return out;
    }
    // presetChanged takes no index, so the popup has to be set before it is called. Calling it
    // directly stands for the user's choice, as setting the index from code does not send the
    // activated signal of a combo box.
    void choosePreset(int index) {
        panel->presetPopup->setCurrentIndex(index);
        panel->presetChanged();
    }

    // One request as the hook received it; all is true when the second entry of the scope popup is
    // chosen.
    struct Run {
        Pairs pairs;
        Mode mode;
        bool all;
    };
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    std::shared_ptr<BatchReplacePanel> panel;
    std::vector<Run> runs;
    test::TempDir dir;
};

TEST_F(BatchReplacePanelTest, RowsAreAddedMovedAndRemovedWithOneAlwaysLeft) {
    ASSERT_EQ(panel->pairRows.size(), 1u);
    EXPECT_EQ(panel->pairRows[0]->pair(), ReplacePair{});  // enabled, match case on
    EXPECT_TRUE(panel->pairRows[0]->pair().caseSensitive);
    // One row and the area's margins.
    EXPECT_EQ(panel->rowsHeightValue(), panel->pairRows[0]->view->sizeHint().height() + 20);

    panel->addClicked();
    panel->addClicked();
    type(0, "a");
    type(1, "b");
    type(2, "c");
    // Moves past either end must leave the order as it is.
    panel->pairRows[0]->moveUp();    // already first
    panel->pairRows[2]->moveDown();  // already last
    EXPECT_EQ(finds(), (std::vector<std::string>{"a", "b", "c"}));
    panel->pairRows[2]->moveUp();
    EXPECT_EQ(finds(), (std::vector<std::string>{"a", "c", "b"}));
    panel->pairRows[0]->moveDown();
    EXPECT_EQ(finds(), (std::vector<std::string>{"c", "a", "b"}));

    // Indexes follow the current order: the rows are c, a, b at this point, so this takes out "a".
    panel->pairRows[1]->remove();
    EXPECT_EQ(finds(), (std::vector<std::string>{"c", "b"}));
    panel->pairRows[0]->remove();
    // The first removal moved "b" up to index 0, so this one removes the last row. The panel must
    // then still hold one row, blank and with default settings.
    panel->pairRows[0]->remove();
    ASSERT_EQ(panel->pairRows.size(), 1u);
    EXPECT_EQ(panel->pairRows[0]->pair(), ReplacePair{});
    loop().runPending();
    // Delivers deletions posted with deleteLater now, since no Qt event loop is running here that
    // would do it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(BatchReplacePanelTest, TheRowsAreaGrowsToEightRows) {
    const int row = panel->pairRows[0]->view->sizeHint().height();
    // Starts at 1 because the panel opens with one row; eight clicks make nine.
    for (int i = 1; i < 9; ++i) panel->addClicked();
    EXPECT_EQ(panel->pairRows.size(), 9u);
    // Eight row heights, the seven gaps of 6 between them and 20 for the margins. With rows 30
    // high that is 240 + 42 + 20 = 302, and the ninth row adds nothing.
    EXPECT_EQ(panel->rowsHeightValue(), 8 * row + 7 * 6 + 20);
    panel->pairRows[8]->remove();
    // Going from nine rows to eight changes nothing, as eight is the limit. Only the next removal
    // shrinks the area, by one row and one gap.
    EXPECT_EQ(panel->rowsHeightValue(), 8 * row + 7 * 6 + 20);
    panel->pairRows[7]->remove();
    EXPECT_EQ(panel->rowsHeightValue(), 7 * row + 6 * 6 + 20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(BatchReplacePanelTest, RunSendsTheNonBlankPairsModeAndScope) {
    panel->runClicked();
    EXPECT_EQ(summary(), "Nothing to run — every pair is blank");
    // With nothing but blank rows the hook is not called at all.
    EXPECT_TRUE(runs.empty());

    type(0, "a", "1");
    panel->addClicked();
    panel->addClicked();
    // Row 1 stays blank between two filled rows, so the request must close the gap and hold two
    // pairs.
    type(2, "b", "2");
    // A pair that is switched off is not blank: it is still sent, marked as off, and keeps its
    // place in the list.
    panel->pairRows[2]->enabledCheck->setChecked(false);
    panel->pairRows[2]->regexButton->setChecked(true);
    panel->modePopup->setCurrentIndex(1);
    panel->scopePopup->setCurrentIndex(1);
    panel->runClicked();
    // The recording hook returns no results, so the text set at the start of a run stays.
    EXPECT_EQ(summary(), "Running…");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].pairs, (Pairs{{"a", "1"}, {"b", "2", false, true, false, true}}));
    EXPECT_EQ(runs[0].mode, Mode::sequential);
    EXPECT_TRUE(runs[0].all);
    EXPECT_EQ(panel->modeCaption->text().toStdString(), BatchReplacePanel::kInOrderCaption);
}

TEST_F(BatchReplacePanelTest, ResultsLandOnTheNonBlankRowsInOrder) {
    // Five rows, of which row 1 stays blank.
    for (int i = 0; i < 4; ++i) panel->addClicked();
    type(0, "a");
    type(2, "b");
    type(3, "c");
    type(4, "d");
    // The first number of an outcome counts the non-blank pairs and not the rows. With row 1
    // blank, outcome 1 belongs to row 2, outcome 2 to row 3 and outcome 3 to row 4. The next three
    // numbers are found, replaced and dropped.
    panel->showResults({{0, 1300, 1234, 0, std::nullopt, false},
                        {1, 0, 0, 0, std::nullopt, true},
                        {2, 3, 0, 0, "Invalid regex: x", false},
                        {3, 5, 3, 2, std::nullopt, false}},
                       "done");
    struct Expected {
        std::string label;
        std::string tip;
    };
    // Listed by row, so the second entry is the blank row, which shows nothing. The label gives
    // the replaced count with a thousands separator, while the tip writes plain numbers and
    // mentions dropped matches only when there are some.
    const std::vector<Expected> expected{
        {"1,234", "1300 found, 1234 replaced"},
        {"", ""},
        {"off", ""},
        {"error", "Invalid regex: x"},
        {"3",
         "5 found, 3 replaced, 2 dropped (the match could not be relocated in the current text, "
         "or its site overlapped an earlier one)"},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(panel->pairRows[i]->resultLabel->text().toStdString(), expected[i].label) << i;
        EXPECT_EQ(panel->pairRows[i]->resultLabel->toolTip().toStdString(), expected[i].tip) << i;
    }
    EXPECT_EQ(summary(), "done");
}

// A failed pair says why in its row, and a count shows whole, in the
// panel as it opens: nothing of either is cut, and the rows' area grows to
// show the reason.
TEST_F(BatchReplacePanelTest, AFailedPairShowsItsReasonAndCountsShowInFull) {
    panel->addClicked();
    type(0, "e");
    type(1, "(");
    panel->pairRows[1]->regexButton->setChecked(true);
    // Height with two rows and no reason shown, the value the area must return to at the end.
    const int before = panel->rowsHeightValue();
    const std::string reason =
        "Invalid regular expression: missing closing parenthesis (U_REGEX_MISMATCHED_PAREN)";
    panel->showResults({{0, 98'044, 98'044, 0, std::nullopt, false}, {1, 0, 0, 0, reason, false}},
                       "98,044 replacements");
    // Lets Qt carry out the pending layout, as the sizes checked below are settled only after
    // that.
    QCoreApplication::processEvents();
    const auto fits = [](const QLabel* label) {
        // Compares the label's width with the width its text needs in the label's own font, so a
        // cut number fails whatever font is in use.
        return label->width() >= label->fontMetrics().horizontalAdvance(label->text());
    };
    const BatchPairRow& counted = *panel->pairRows[0];
    EXPECT_EQ(counted.resultLabel->text().toStdString(), "98,044");
    EXPECT_TRUE(fits(counted.resultLabel)) << counted.resultLabel->width();
    EXPECT_TRUE(counted.errorLabel->isHidden());

    // Read again after the second showResults, which is possible because the test removes no row
    // in between.
    const BatchPairRow& failed = *panel->pairRows[1];
    EXPECT_EQ(failed.resultLabel->text().toStdString(), "error");
    EXPECT_TRUE(fits(failed.resultLabel)) << failed.resultLabel->width();
    // isVisible also requires every parent to be shown, so it asks for more than a label that is
    // merely not hidden.
    ASSERT_TRUE(failed.errorLabel->isVisible());
    EXPECT_EQ(failed.errorLabel->text().toStdString(), reason);
    // The reason may wrap over several lines; heightForWidth gives the height that takes at the
    // label's present width.
    EXPECT_GE(failed.errorLabel->height(),
              failed.errorLabel->heightForWidth(failed.errorLabel->width()));
    EXPECT_GT(panel->rowsHeightValue(), before);
    // The reason lies inside the part of the rows' area shown.
    const QRect shown = panel->rowsScroll->viewport()->rect();
    // Converts the label's position to viewport coordinates, so a reason scrolled partly out of
    // sight would fall outside the rectangle.
    const QRect reasonRect(failed.errorLabel->mapTo(panel->rowsScroll->viewport(), QPoint(0, 0)),
                           failed.errorLabel->size());
    EXPECT_TRUE(shown.contains(reasonRect)) << reasonRect.y() << "+" << reasonRect.height();

    // A later run that succeeds takes the reason away.
    panel->showResults({{0, 1, 1, 0, std::nullopt, false}, {1, 2, 2, 0, std::nullopt, false}},
                       "3 replacements");
    EXPECT_TRUE(failed.errorLabel->isHidden());
    EXPECT_EQ(panel->rowsHeightValue(), before);
}

TEST_F(BatchReplacePanelTest, ExportThenImportThroughFiles) {
    panel->exportClicked();
    EXPECT_EQ(summary(), "Nothing to export — every pair is blank");

    // One value contains a comma and the other a tab, so whichever separator a file uses also
    // occurs inside a value, and the export has to keep the two apart.
    type(0, "a,b", "x\ty");
    panel->addClicked();
    type(1, "q");
    panel->pairRows[1]->wordButton->setChecked(true);
    // Taken before the export as the value to compare with after the import, including the whole
    // word setting of the second pair.
    const Pairs pairs = panel->currentPairs();

    struct Case {
        std::string name;
        std::string expectedHeader;
    };
    // The file extension picks the separator. TSV in capitals still gives tabs, while .tab is
    // written with commas just like .csv.
    for (const Case& c : {Case{"list.TSV", "find\treplace"}, Case{"list.tab", "find,replace"},
                          Case{"list.csv", "find,replace"}}) {
        dialogs->exportFile = dir / c.name;
        panel->exportClicked();
        EXPECT_EQ(dialogs->suggested, "replace-pairs.csv");
        EXPECT_EQ(summary(), "Exported 2 pairs to " + c.name);
        EXPECT_TRUE(test::readFile(dir / c.name).starts_with(c.expectedHeader)) << c.name;
    }

    // Importing keeps the selected mode.
    panel->modePopup->setCurrentIndex(1);
    // Clears the rows, so the pairs found after the import can only have come from the file.
    panel->loadPairs({}, Mode::sequential);
    dialogs->importFile = dir / "list.TSV";
    panel->importClicked();
    EXPECT_EQ(panel->currentPairs(), pairs);
    EXPECT_EQ(panel->selectedMode(), Mode::sequential);
    EXPECT_EQ(summary(), "Imported 2 pairs from list.TSV");

    // No header line here: the first line already counts as a pair, and tabs are recognised in a
    // .txt file too.
    test::writeFile(dir / "one.txt", "a\tb\n");
    dialogs->importFile = dir / "one.txt";
    panel->importClicked();
    EXPECT_EQ(panel->currentPairs(), (Pairs{{"a", "b"}}));
    EXPECT_EQ(summary(), "Imported 1 pair from one.txt");

    // The header is not taken for a pair, and a line with a single field gives none, so nothing is
    // left to import. The rows from the previous import must then stay.
    test::writeFile(dir / "none.csv", "find,replace\njust-one-field\n");
    dialogs->importFile = dir / "none.csv";
    panel->importClicked();
    EXPECT_EQ(summary(), "Nothing imported — no find/replace rows in none.csv");
    EXPECT_EQ(panel->currentPairs(), (Pairs{{"a", "b"}}));

    // Unreadable or cancelled: silent.
    panel->setSummary("before");
    for (auto file : {std::optional<fs::path>{}, std::optional(dir / "missing.csv")}) {
        dialogs->importFile = file;
        panel->importClicked();
    }
    // The bytes ff and fe never occur in valid UTF-8, so the file exists and can be opened but is
    // not text the import accepts.
    test::writeFile(dir / "binary.csv", "a,\xff\xfe\n");
    dialogs->importFile = dir / "binary.csv";
    panel->importClicked();
    EXPECT_EQ(summary(), "before");

    dialogs->exportFile = dir / "no-such-folder" / "x.csv";
    panel->exportClicked();
    EXPECT_TRUE(summary().starts_with("Export failed: ")) << summary();
}

TEST_F(BatchReplacePanelTest, PresetsSaveLoadAndDeleteWithTheirMode) {
    EXPECT_EQ(presetItems(), (std::vector<std::string>{"Presets", "", "Save as Preset…"}));
    choosePreset(2);
    EXPECT_EQ(summary(), "Nothing to save — every pair is blank");

    type(0, "a", "b");
    panel->modePopup->setCurrentIndex(1);
    // Only white space, including a line break, which trimming reduces to an empty name.
    dialogs->presetName = "  \n ";
    choosePreset(2);
    EXPECT_EQ(summary(), "Preset not saved — name was empty");
    dialogs->presetName = " mine ";
    choosePreset(2);
    EXPECT_EQ(summary(), "Preset “mine” saved");
    EXPECT_EQ(presetItems(), (std::vector<std::string>{"Presets", "mine", "", "Save as Preset…",
                                                       "Delete a Preset…"}));
    // After saving, the popup returns to its title although the new preset is now in the list.
    EXPECT_EQ(panel->presetPopup->currentIndex(), 0);
    EXPECT_EQ(tools::NamedPairListStore::load(),
              (std::vector<tools::NamedPairList>{{"mine", {{"a", "b"}}, "sequential"}}));

    // Written straight to the store with a mode name the panel does not know and a pair whose find
    // text is blank. It was saved after "mine" but appears ahead of it in the menu.
    tools::NamedPairListStore::save({"odd", {{"x", "y"}, {"", "blank"}}, "neither"});
    panel->show();  // reloads the menu
    EXPECT_EQ(presetItems()[1], "odd");
    // Sets the other mode first, so that falling back to simultaneous for the unknown name shows
    // as a change.
    panel->modePopup->setCurrentIndex(1);
    choosePreset(1);
    EXPECT_EQ(summary(), "Loaded preset “odd”");
    EXPECT_EQ(panel->selectedMode(), Mode::simultaneous);
    // The pair without a find text still gets its row when a preset is loaded.
    EXPECT_EQ(finds(), (std::vector<std::string>{"x", ""}));
    EXPECT_EQ(panel->presetPopup->currentText().toStdString(), "odd");
    choosePreset(2);
    EXPECT_EQ(panel->selectedMode(), Mode::sequential);

    dialogs->deleteIndex = std::nullopt;
    // With two presets the items are the title, odd, mine, a separator, Save at 4 and Delete at 5.
    // The dialog is cancelled, so both presets stay.
    choosePreset(5);
    EXPECT_EQ(dialogs->deleteNames, (std::vector<std::string>{"odd", "mine"}));
    EXPECT_EQ(tools::NamedPairListStore::load().size(), 2u);
    dialogs->deleteIndex = 0;
    choosePreset(5);
    dialogs->deleteIndex = 0;
    // The first deletion took out "odd" and moved Delete up from 5 to 4; index 0 now means "mine".
    choosePreset(4);
    EXPECT_TRUE(tools::NamedPairListStore::load().empty());
    EXPECT_EQ(presetItems(), (std::vector<std::string>{"Presets", "", "Save as Preset…"}));
}

// The panel's keys, from a pair's field: Return runs the pairs (the run
// button's key, as in a dialog), a modified Return does not, Escape closes
// and keeps the rows.
TEST_F(BatchReplacePanelTest, ReturnRunsThePairsAndEscapeCloses) {
    type(0, "a", "1");
    QLineEdit* field = panel->pairRows[0]->replaceField;
    QTest::keyClick(field, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_TRUE(runs.empty());
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].pairs, (Pairs{{"a", "1"}}));
    // The keypad's Enter arrives with a modifier of its own, which must not count as a modified
    // Return.
    QTest::keyClick(panel->pairRows[0]->findField, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(runs.size(), 2u);
    QTest::keyClick(field, Qt::Key_Escape);
    // Escape hides the window only; the rows are still there to be read on the next line.
    EXPECT_FALSE(panel->panel->isVisible());
    EXPECT_EQ(finds(), std::vector<std::string>{"a"});
}

TEST_F(BatchReplacePanelTest, ClosingHidesThePanelAndKeepsItsRows) {
    type(0, "kept");
    // Closes the window itself, without going through a button or a key.
    panel->panel->close();
    EXPECT_FALSE(panel->panel->isVisible());
    panel->show();
    EXPECT_TRUE(panel->panel->isVisible());
    EXPECT_EQ(finds(), std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace tavrin::findui
