#pragma once
// The grid's edits in a window: fills, clears and pastes written into the
// fields they target as one many-site edit, row deletes, inserts, appends
// and drags, the grid's column gestures, the header and row commands of the
// CSV menu and its column view commands. Edits inside the table patch the
// record index in place when it is complete and current (row starts moved,
// rows removed or inserted); otherwise the window's own reaction to the edit
// rebuilds it. Owned by the window's CSV mode; main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ActionSpec.h"
#include "platform/OwnerToken.h"
#include "window/WindowPorts.h"

namespace tavrin::csvui {
class CSVGridView;
struct CellEdit;
}  // namespace tavrin::csvui

namespace tavrin::csvcommands {
struct CellEditPlan;
}

namespace tavrin::document {
struct EditOutcome;
}

namespace tavrin::window {

class CSVActionRegistrar;
class CSVWindowMode;

class CSVGridEdits {
public:
    CSVGridEdits(CSVWindowMode& mode, WindowText& text, WindowMessages& messages);
    ~CSVGridEdits();
    CSVGridEdits(const CSVGridEdits&) = delete;
    CSVGridEdits& operator=(const CSVGridEdits&) = delete;

    // The commands' names (the row commands' are the grid's context menu's:
    // CSVGridContextMenu::kInsertRowAboveAction and its neighbours).
    static constexpr std::string_view kPromoteRowToHeaderAction = "csvPromoteRowToHeader:";
    static constexpr std::string_view kAddHeaderRowAction = "csvAddHeaderRow:";
    static constexpr std::string_view kRenameColumnAction = "csvRenameColumn:";
    static constexpr std::string_view kHideColumnAction = "csvHideColumn:";
    static constexpr std::string_view kShowAllColumnsAction = "csvShowAllColumns:";
    static constexpr std::string_view kFreezeColumnsAction = "csvFreezeColumns:";
    static constexpr std::string_view kAutoFitAllColumnsAction = "csvAutoFitAllColumns:";
    static constexpr std::string_view kEditCellValueAction = "csvEditCellValue:";
    // The titles and default keys of the commands registerActions() registers.
    static platform::ActionSpecs actionSpecs();
    // Registers each command with its state for the CSV menu (Freeze
    // Columns marks the item, its tag, of the frozen count) and its run.
    static void registerActions(CSVActionRegistrar& registrar);
    // The grid context menu's row commands on the selected cell's record,
    // by name; whether the name is one of them.
    bool runRowCommand(std::string_view action);
    // The grid's fills, clears and pastes of one value over a range.
    void setCells(const std::vector<csvui::CellEdit>& edits, const std::string& actionName);
    // A pasted block: values into existing cells and rows appended at the end.
    void pasteBlock(const std::vector<csvui::CellEdit>& edits,
                    const std::vector<std::vector<std::string>>& rows, int64_t gridDropped,
                    const std::string& actionName);
    void deleteRows(const std::vector<int64_t>& rows);
    void addRow();
    // Rows dragged to a drop boundary; `completion` runs after an in-place move.
    void moveRows(const std::vector<int64_t>& rows, int64_t destination,
                  std::function<void()> completion = {});
    // The grid's column gestures: the "+" column or a value typed into the
    // blank column past the last one (`typed`, for `row`), a column block
    // deleted, a column block dragged to a drop boundary.
    void addColumn(int64_t row, std::optional<std::string> typed);
    void deleteColumns(int64_t first, int64_t last);
    void moveColumns(int64_t first, int64_t last, int64_t destination);
    // Widths, hidden columns, the sort indicator, sort types and the header
    // sort follow their columns (element i: old column at i, or -1 for new).
    void remapColumnState(const std::vector<int64_t>& mapping);
    void promoteRowToHeader();
    void addHeaderRow();
    void renameColumn();
    void deleteSelectedRow();
    void insertRow(bool above);
    void hideColumn();
    void showAllColumns();
    void freezeColumns(std::optional<int> tag);
    void autoFitAllColumns();
    void editCellValue();

private:
    void selectRowAfterDelete(int64_t firstDeleted);
    // Applies a plan of cell values as one undoable edit named
    // `actionName`, patching the record index in place when `patch`; none
    // when the document refused it (the refusal is shown).
    std::optional<document::EditOutcome> applyPlan(const csvcommands::CellEditPlan& plan,
                                                   bool patch, const std::string& actionName);

    CSVWindowMode& mode_;
    WindowText& text_;
    WindowMessages& messages_;
    platform::OwnerToken alive_;
};

}  // namespace tavrin::window
