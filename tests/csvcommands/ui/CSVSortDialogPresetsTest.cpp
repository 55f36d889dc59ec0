// The Sort Rows dialog's preset pop-up over the stored presets: items by
// index (the separator takes one), a chosen preset setting the controls,
// deleting a preset.

#include <QCheckBox>
#include <QComboBox>

#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "csvcommands/ui/CSVCommandDialogs.h"
#include "platform/UserDefaults.h"

namespace tavrin::test {
namespace {

using csv::CSVColumnSortType;
using csvcommands::ui::CSVSortDialogPresets;

// The fixture fills plain combo boxes and a check box the way the dialog would, and a preset
// controller is then built over pointers to them. Presets are written through the sort store, the
// controller lists them in the pop-up, and a call to presetChanged either copies a preset into the
// controls or asks which one to delete. Each test runs with its own temporary home and freshly
// reset defaults, so stored presets do not carry over.
class CSVSortDialogPresetsTest : public ::testing::Test {
protected:
    void SetUp() override {
        uiApplication();
        pointXdgFoldersAt(home.path());
        platform::UserDefaults::resetStandard();
        columns.addItems({"1: a", "2: b", "3: c"});
        // Six items let the type be checked by index: the test expects currency at 4 and date at
        // 5.
        types.addItems({"t0", "t1", "t2", "t3", "t4", "t5"});
        order.addItems({"Ascending", "Descending"});
        // "None" takes item 0, so column n is item n + 1 here, unlike in the list of primary
        // columns.
        secondary.addItems({"None", "1: a", "2: b", "3: c"});
    }
    void TearDown() override {
        pointXdgFoldersAt(testRoot() / "default-home");
        platform::UserDefaults::resetStandard();
    }
    QStringList items() const {
        QStringList list;
        for (int i = 0; i < presets.count(); ++i) list << presets.itemText(i);
        return list;
    }

    TempDir home;
    // Members are built in declaration order and before SetUp runs, and Qt needs an application
    // object before the first widget is constructed.
    QApplication& app = uiApplication();  // before the widgets
    QComboBox presets, columns, types, order, secondary;
    QCheckBox header;
};

TEST_F(CSVSortDialogPresetsTest, PresetsFillThePopUpAndSetTheControls) {
    {
        // The inner scope ends this controller before another one takes over the same widgets.
        // Without presets there is neither a separator nor a delete item.
        CSVSortDialogPresets empty(&presets, &columns, &types, &order, &secondary, &header);
        EXPECT_EQ(items(), QStringList{"Custom"});
    }
    tools::NamedCSVSortStore::save(
        {"by c",
         {{2, CSVColumnSortType::currency, false}, {0, CSVColumnSortType::text, true}},
         true});
    // One sort key and column 7 of a three-column table exercise the missing secondary key and the
    // out-of-range column.
    tools::NamedCSVSortStore::save({"wide", {{7, CSVColumnSortType::date, true}}, false});
    CSVSortDialogPresets controller(&presets, &columns, &types, &order, &secondary, &header);
    // Newest first, then the separator (an item of its own) and the delete item.
    EXPECT_EQ(items(), (QStringList{"Custom", "wide", "by c", "", "Delete a Preset\u2026"}));
    EXPECT_EQ(presets.currentIndex(), 0);

    // Item 2 is "by c": its first key is descending, so the order box goes to 1, and its second
    // key on column 0 selects item 1 of the secondary box.
    controller.presetChanged(2);
    EXPECT_EQ(columns.currentIndex(), 2);
    EXPECT_EQ(types.currentIndex(), 4);
    EXPECT_EQ(order.currentIndex(), 1);
    EXPECT_EQ(secondary.currentIndex(), 1);
    EXPECT_TRUE(header.isChecked());
    controller.presetChanged(1);  // its column is past the table's: the last column
    EXPECT_EQ(columns.currentIndex(), 2);
    EXPECT_EQ(types.currentIndex(), 5);
    EXPECT_EQ(secondary.currentIndex(), 0);
    EXPECT_FALSE(header.isChecked());

    controller.reloadPresets(std::string("by c"));
    EXPECT_EQ(presets.currentIndex(), 2);

    std::vector<std::string> offered;
    // The hook stands in for the prompt: it gets the stored names and returns the one to delete.
    controller.askDelete = [&](const std::vector<std::string>& names) {
        offered = names;
        return std::optional<std::string>("wide");
    };
    // The separator takes index 3, so the delete item is at 4.
    controller.presetChanged(4);
    EXPECT_EQ(offered, (std::vector<std::string>{"wide", "by c"}));
    EXPECT_EQ(items(), (QStringList{"Custom", "by c", "", "Delete a Preset\u2026"}));
    EXPECT_EQ(presets.currentIndex(), 0);
    ASSERT_EQ(tools::NamedCSVSortStore::load().size(), 1u);
}

}  // namespace
}  // namespace tavrin::test
