/*
 * Pairs the CSV menu's action names with default titles and, for a few, a check mark, a shortcut
 * or a number, in one compile-time table that csvActionSpecs() hands out whole. The names are
 * constants owned by the classes that carry the commands out, so a value changed there needs no
 * change here. The table runs nothing and keeps no state; only the name links an entry to its
 * handler. The eight column commands have the same titles in CSVColumnEdits::actionSpecs(), so a
 * title changed in one place must be changed in the other to match.
 */
#include "window/csv/CSVActionSpecs.h"

#include "csvui/CSVGridContextMenu.h"
#include "window/csv/CSVColumnEdits.h"
#include "window/csv/CSVGridEdits.h"
#include "window/csv/CSVRewrites.h"
#include "window/csv/CSVTableCommands.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::window {

// A name alone does not identify an entry: the delimiter conversion and the column freeze have
// five entries each, told apart by their number. It is the command's argument: "Semicolon" carries
// 59, the ASCII code of ';', and "First 2 Columns" carries 2. "None" and "Custom…" give no number
// and take the field's default, so another entry under either name needs a number of its own.
platform::ActionSpecs csvActionSpecs() {
    // Static storage keeps the array in place after the return, so a result that merely refers to
    // it stays valid for as long as the program runs.
    static constexpr platform::ActionSpec kSpecs[] = {
        {.name = WindowViewModes::kToggleCSVModeAction, .title = "CSV Grid", .checkable = true},
        {CSVTableCommands::kSortDialogAction, "Sort\u2026"},
        {CSVTableCommands::kDeleteDuplicatesAction, "Delete Duplicates\u2026"},
        {CSVTableCommands::kCountFrequentAction, "Frequency Counts"},
        {CSVTableCommands::kFilterRowsAction, "Filter Rows\u2026"},
        {CSVTableCommands::kAdvancedFilterRowsAction, "Advanced Filter\u2026"},
        {CSVTableCommands::kFilterByColumnValuesAction, "Filter by Column Values\u2026"},
        {CSVTableCommands::kClearRowFilterAction, "Clear Row Filter"},
        {.name = CSVWindowMode::kToggleHeaderRowAction,
         .title = "First Row Is Header",
         .checkable = true},
        {CSVGridEdits::kPromoteRowToHeaderAction, "Promote Row to Header"},
        {CSVGridEdits::kEditCellValueAction, "Edit Cell Value\u2026"},
        {CSVGridEdits::kRenameColumnAction, "Rename Column\u2026"},
        {CSVGridEdits::kAddHeaderRowAction, "Add Header Row"},
        {csvui::CSVGridContextMenu::kInsertRowAboveAction, "Insert Row Above"},
        {csvui::CSVGridContextMenu::kInsertRowBelowAction, "Insert Row Below"},
        {csvui::CSVGridContextMenu::kDeleteRowAction, "Delete Row"},
        {CSVGridEdits::kHideColumnAction, "Hide Column"},
        {CSVGridEdits::kShowAllColumnsAction, "Show All Columns"},
        {CSVGridEdits::kFreezeColumnsAction, "None"},
        {CSVGridEdits::kFreezeColumnsAction, "First 1 Column", "", 1},
        {CSVGridEdits::kFreezeColumnsAction, "First 2 Columns", "", 2},
        {CSVGridEdits::kFreezeColumnsAction, "First 3 Columns", "", 3},
        {CSVGridEdits::kFreezeColumnsAction, "Up to Selected Column", "", -1},
        {CSVGridEdits::kAutoFitAllColumnsAction, "Auto-Fit All Columns"},
        {CSVColumnEdits::kInsertColumnAction, "Insert Column"},
        {CSVColumnEdits::kDeleteColumnAction, "Delete Column"},
        {CSVColumnEdits::kMoveColumnLeftAction, "Move Column Left"},
        {CSVColumnEdits::kMoveColumnRightAction, "Move Column Right"},
        {CSVColumnEdits::kSplitColumnAction, "Split Column\u2026"},
        {CSVColumnEdits::kCombineWithNextColumnAction, "Combine with Next Column\u2026"},
        {CSVColumnEdits::kInsertSequentialNumbersAction, "Insert Sequential Numbers\u2026"},
        {CSVColumnEdits::kRemoveEmbeddedNewlinesAction, "Remove Embedded Newlines\u2026"},
        {CSVRewrites::kConvertDelimiterAction, "Comma", "", 44},
        {CSVRewrites::kConvertDelimiterAction, "Semicolon", "", 59},
        {CSVRewrites::kConvertDelimiterAction, "Tab", "", 9},
        {CSVRewrites::kConvertDelimiterAction, "Pipe", "", 124},
        {CSVRewrites::kConvertDelimiterAction, "Custom\u2026"},
        {CSVRewrites::kQuoteAllCellsAction, "Quote All Cells"},
        {CSVRewrites::kRemoveUnnecessaryQuotesAction, "Remove Unnecessary Quotes"},
        {CSVRewrites::kNormalizeColumnCountAction, "Normalize Column Count\u2026"},
        {CSVRewrites::kTransposeAction, "Transpose"},
        {CSVRewrites::kExtractColumnAction, "Extract Column"},
        {CSVRewrites::kConvertFixedWidthAction, "Convert Fixed-Width to Columns\u2026"},
        {csvui::CSVGridContextMenu::kFillDownAction, "Fill Down", "Ctrl+D"},
        {csvui::CSVGridContextMenu::kFillUpAction, "Fill Up"},
        {csvui::CSVGridContextMenu::kFillRightAction, "Fill Right", "Ctrl+R"},
        {csvui::CSVGridContextMenu::kFillLeftAction, "Fill Left"},
        {csvui::CSVGridContextMenu::kFillSeriesAction, "Fill Series\u2026"},
    };
    return kSpecs;
}

}  // namespace tavrin::window
