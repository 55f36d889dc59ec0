// The CSV menu's commands end to end through the application, offscreen: a
// generated table is sorted through the menu action (its dialog answered by
// a script), undone, redone and saved, and the file holds exactly the sorted
// rows; a dedupe of a table over the in-place limit streams to a new window
// named after its source, the source untouched and nothing noted as recent.

#include <QTest>

#include <algorithm>
#include <deque>

#include "AppTestDialogs.h"
#include "Eventually.h"
#include "UiTestSupport.h"
#include "app/AppDelegate.h"
#include "app/OpenPipeline.h"
#include "csvcommands/ui/CSVCommandDialogs.h"
#include "document/TavrinDocument.h"
#include "window/EditorWindowController.h"
#include "window/StatusBarView.h"
#include "window/csv/CSVTableCommands.h"
#include "window/csv/CSVTableWriter.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::test {
namespace {

struct ScriptedDialogs final : csvcommands::ui::CSVCommandDialogs {
    void runSortDialog(
        QWidget*, const csvcommands::ui::SortDialogRequest&,
        std::function<void(std::optional<csvcommands::SortDialogChoice>)> done) override {
        done(sortChoice);
    }
    void runFilterDialog(
        QWidget*, const csvcommands::ui::FilterDialogRequest&,
        std::function<void(std::optional<csvcommands::ui::FilterDialogAnswer>)> done) override {
        done(std::nullopt);
    }
    void runDedupePanel(QWidget*, const csvcommands::ui::DedupeRequest&,
                        std::function<void(std::optional<csvui::CSVDedupeConfig>)> done) override {
        done(dedupe);
    }
    // Both answers start out empty, so a command whose answer a test has not set gets no choice
    // back.
    std::optional<csvcommands::SortDialogChoice> sortChoice;
    std::optional<csvui::CSVDedupeConfig> dedupe;
};

class AppCSVCommandsEndToEndTest : public AppCSVTest {
protected:
    void SetUp() override {
        AppCSVTest::SetUp();
        scripted = std::make_shared<ScriptedDialogs>();
        csvcommands::ui::CSVCommandDialogs::setShared(scripted);
    }
    void TearDown() override {
        // The scripted dialogs are removed before the base fixture tears down, so later tests do
        // not get this test's answers.
        csvcommands::ui::CSVCommandDialogs::setShared(nullptr);
        AppCSVTest::TearDown();
    }
    std::shared_ptr<ScriptedDialogs> scripted;
};

TEST_F(AppCSVCommandsEndToEndTest, ASortThroughTheMenuIsSavedExactlyAndUndoesInOneStep) {
    // 300 rows, amounts out of order, some repeated (the sort is stable).
    std::string original = "id,name,amount\n";
    std::vector<std::pair<int, std::string>> rows;
    for (int i = 0; i < 300; ++i) {
        // 7919 leaves 41 when divided by 101, so the amounts run 0, 41, 82, 22 and so on, and each
        // value from 0 to 100 occurs two or three times in 300 rows.
        const int amount = (i * 7919) % 101;
        std::string row =
            std::to_string(i) + ",n" + std::to_string(i % 13) + "," + std::to_string(amount) + "\n";
        original += row;
        rows.emplace_back(amount, row);
    }
    // Rows with equal amounts must keep their file order even though the sort is descending. Rows
    // 0, 101 and 202 all have amount 0 and so end the table in that order; reversing an ascending
    // sort would swap them.
    std::ranges::stable_sort(rows, [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string sorted = "id,name,amount\n";
    for (const auto& row : rows) sorted += row.second;

    const fs::path path = file("table.csv", original);
    auto* controller = openTable(path);
    ASSERT_TRUE(controller);
    csvcommands::SortDialogChoice choice;
    // Columns count from zero, so 2 is the amount.
    choice.column = 2;
    choice.typeIndex = 3;  // Numeric
    choice.ascending = false;
    // The header stays out of the sort, which is why the expected text puts it first and the
    // status bar reports 300 rows, not 301.
    choice.skipHeader = true;
    scripted->sortChoice = choice;
    ASSERT_TRUE(delegate->perform("csvSortDialog"));
    TRY_COMPARE_WITH_TIMEOUT(
        controller->statusBar()->labelText(),
        std::string("Sorted 300 rows (numeric, descending) \u2014 Ctrl+Z restores exact text"),
        30000);

    ASSERT_TRUE(delegate->perform("undo"));
    // A clean document after a single undo shows that the whole sort was one step.
    EXPECT_FALSE(controller->isEdited());
    ASSERT_TRUE(delegate->perform("redo"));
    ASSERT_TRUE(delegate->perform("saveDocument"));
    TRY_VERIFY_WITH_TIMEOUT(controller->statusBar()->labelText().starts_with("Saved"), 30000);
    EXPECT_EQ(readFile(path), sorted);
}

TEST_F(AppCSVCommandsEndToEndTest, ADedupeOverTheLimitOpensTheKeptRowsInANewWindow) {
    std::string text = "k,v\n";
    for (int i = 0; i < 40; ++i) text += "r" + std::to_string(i % 10) + ",x\n";
    const fs::path path = file("big.csv", text);
    auto* controller = openTable(path);
    ASSERT_TRUE(controller);
    // The table is 204 bytes long, a 4-byte header and 40 rows of 5 bytes, so a limit of 64 sends
    // it down the new-window path without a huge file.
    controller->csvMode().tableWriter().setInPlaceLimitForTesting(64);
    scripted->dedupe = csvui::CSVDedupeConfig{std::nullopt, csv::CSVDedupeKeep::first, false, true};
    const size_t before = delegate->windows().size();
    ASSERT_TRUE(delegate->perform("csvDeleteDuplicates"));
    // Exactly one more window must appear; the count was taken before the command because the
    // window opens later.
    TRY_VERIFY_WITH_TIMEOUT(delegate->windows().size() == before + 1, 30000);
    EXPECT_EQ(dialogs->messages(), std::vector<std::string>{"File too large for an in-place edit"});
    // Ten keys occur four times each, so keeping the first of each group removes 3 × 10 = 30 rows.
    EXPECT_EQ(controller->statusBar()->labelText(),
              "Removed 30 duplicate rows (10 groups) \u2192 new document");
    window::EditorWindowController* derived = nullptr;
    for (auto* w : delegate->windows())
        if (w != controller) derived = w;
    ASSERT_TRUE(derived);
    EXPECT_NE(derived->window()->windowTitle().toStdString().find("big (delete duplicates)"),
              std::string::npos)
        << derived->window()->windowTitle().toStdString();
    // The first ten rows already hold every key once, so the kept rows are those ten in their
    // original order.
    std::string kept = "k,v\n";
    for (int i = 0; i < 10; ++i) kept += "r" + std::to_string(i) + ",x\n";
    const auto snapshot = derived->tavrinDocument()->snapshot();
    const auto bytes = snapshot.bytes(0, snapshot.totalLength());
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), kept);
    // The file on disk is compared with the text it was made from, to show that the command wrote
    // only to the new document.
    EXPECT_EQ(readFile(path), text);
    for (const auto& recent : delegate->opening().recentDocuments())
        EXPECT_EQ(recent.filename().string().find("delete duplicates"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::test
