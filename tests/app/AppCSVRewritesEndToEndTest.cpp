// The CSV menu's rewrites end to end through the application, offscreen: a
// generated table is converted to tabs through the menu's "Tab" item in
// place, undone, redone and saved, and the file holds exactly the converted
// rows; a conversion of a table over the in-place limit streams to a new
// window named after its source, the source untouched.

#include <QAction>
#include <QTest>

#include "AppTestDialogs.h"
#include "Eventually.h"
#include "UiTestSupport.h"
#include "app/AppDelegate.h"
#include "app/CommandRouter.h"
#include "app/OpenPipeline.h"
#include "document/TavrinDocument.h"
#include "window/EditorWindowController.h"
#include "window/StatusBarView.h"
#include "window/csv/CSVTableCommands.h"
#include "window/csv/CSVTableWriter.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::test {
namespace {

class AppCSVRewritesEndToEndTest : public AppCSVTest {
protected:
    // The CSV menu's Convert Delimiter ▸ Tab item, chosen as the menu
    // offers it (validated when the menu opens).
    void convertToTab() {
        QAction* tab = delegate->router().action("csvConvertDelimiter", 9);
        ASSERT_TRUE(tab);
        EXPECT_EQ(tab->text().toStdString(), "Tab");
        delegate->router().validateAll();
        ASSERT_TRUE(tab->isEnabled());
        tab->trigger();
    }
};

// Rows with quoted commas, quotes, an empty field and CR LF breaks.
std::pair<std::string, std::string> generatedTable(int rows) {
    std::string comma = "id,name,note\r\n";
    std::string tabs = "id\tname\tnote\r\n";
    for (int i = 0; i < rows; ++i) {
        const std::string id = std::to_string(i);
        const std::string name = "n" + std::to_string(i % 17);
        switch (i % 4) {
            case 0:
                comma += id + "," + name + ",\"a, b\"\r\n";
                tabs += id + "\t" + name + "\ta, b\r\n";
                break;
            case 1:
                comma += id + ",\"" + name + "\",\"say \"\"hi\"\"\"\r\n";
                tabs += id + "\t" + name + "\t\"say \"\"hi\"\"\"\r\n";
                break;
            case 2:
                comma += id + "," + name + ",\r\n";
                tabs += id + "\t" + name + "\t\r\n";
                break;
            default:
                comma += id + "," + name + ",\"x\ty\"\r\n";
                tabs += id + "\t" + name + "\t\"x\ty\"\r\n";
                break;
        }
    }
    return {comma, tabs};
}

TEST_F(AppCSVRewritesEndToEndTest, ConvertToTabInPlaceIsSavedExactlyAndUndoesInOneStep) {
    const auto [original, converted] = generatedTable(300);
    const fs::path path = file("table.csv", original);
    auto* controller = openTable(path);
    ASSERT_TRUE(controller);
    convertToTab();
    if (HasFatalFailure()) return;
    TRY_COMPARE_WITH_TIMEOUT(
        controller->statusBar()->labelText(),
        std::string("Convert to Tab: 301 rows \u2014 Ctrl+Z restores exact text"), 30000);
    ASSERT_TRUE(delegate->perform("undo"));
    EXPECT_FALSE(controller->isEdited());
    ASSERT_TRUE(delegate->perform("redo"));
    ASSERT_TRUE(delegate->perform("saveDocument"));
    TRY_VERIFY_WITH_TIMEOUT(controller->statusBar()->labelText().starts_with("Saved"), 30000);
    EXPECT_EQ(readFile(path), converted);
    EXPECT_EQ(controller->csvMode().delimiter()->byte, '\t');
}

TEST_F(AppCSVRewritesEndToEndTest, AConversionOverTheLimitOpensInANewWindow) {
    const auto [original, converted] = generatedTable(40);
    const fs::path path = file("big.csv", original);
    auto* controller = openTable(path);
    ASSERT_TRUE(controller);
    controller->csvMode().tableWriter().setInPlaceLimitForTesting(64);
    const size_t before = delegate->windows().size();
    convertToTab();
    if (HasFatalFailure()) return;
    TRY_VERIFY_WITH_TIMEOUT(delegate->windows().size() == before + 1, 30000);
    EXPECT_EQ(dialogs->messages(), std::vector<std::string>{"File too large for an in-place edit"});
    EXPECT_EQ(controller->statusBar()->labelText(), "Convert to Tab: 41 rows \u2192 new document");
    window::EditorWindowController* derived = nullptr;
    for (auto* w : delegate->windows())
        if (w != controller) derived = w;
    ASSERT_TRUE(derived);
    EXPECT_NE(derived->window()->windowTitle().toStdString().find("big (convert to tab)"),
              std::string::npos)
        << derived->window()->windowTitle().toStdString();
    const auto snapshot = derived->tavrinDocument()->snapshot();
    const auto bytes = snapshot.bytes(0, snapshot.totalLength());
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), converted);
    EXPECT_EQ(readFile(path), original);
    for (const auto& recent : delegate->opening().recentDocuments())
        EXPECT_EQ(recent.filename().string().find("convert to tab"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::test
