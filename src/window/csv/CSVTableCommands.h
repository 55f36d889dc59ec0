#pragma once
// The CSV menu's table commands in a window: Sort Rows (its dialog and the
// grid's header clicks), Delete Duplicates, Frequency Counts and Filter Rows
// (the simple dialog; the advanced filter and the value browser are the
// panels'). Each passes the CSV guard, reads a frozen view of the record
// index and a snapshot off the main thread, and on its return drops results
// for text that changed meanwhile; a new row order goes through the mode's
// table writer. Owned by the window's CSV mode; main thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "csv/CSVAnalysis.h"
#include "platform/ActionSpec.h"
#include "platform/OwnerToken.h"
#include "window/WindowPorts.h"

namespace tavrin::csv {
class CSVRecordIndex;
}
namespace tavrin::document {
struct UndoPreflight;
}

namespace tavrin::window {

class CSVActionRegistrar;
class CSVWindowMode;

class CSVTableCommands {
public:
    CSVTableCommands(CSVWindowMode& mode, WindowText& text, WindowMessages& messages,
                     WindowJobs& jobs, WindowShell& shell);
    ~CSVTableCommands();
    CSVTableCommands(const CSVTableCommands&) = delete;
    CSVTableCommands& operator=(const CSVTableCommands&) = delete;

    // The commands' names.
    static constexpr std::string_view kSortDialogAction = "csvSortDialog:";
    static constexpr std::string_view kDeleteDuplicatesAction = "csvDeleteDuplicates:";
    static constexpr std::string_view kCountFrequentAction = "csvCountFrequent:";
    static constexpr std::string_view kFilterRowsAction = "csvFilterRows:";
    static constexpr std::string_view kAdvancedFilterRowsAction = "csvAdvancedFilterRows:";
    static constexpr std::string_view kFilterByColumnValuesAction = "csvFilterByColumnValues:";
    static constexpr std::string_view kClearRowFilterAction = "csvClearRowFilter:";
    // The titles and default keys of the commands registerActions() registers.
    static platform::ActionSpecs actionSpecs();
    // Registers each command with its state for the CSV menu and its run.
    static void registerActions(CSVActionRegistrar& registrar);

    // Sort Rows: the dialog, a header click, the run.
    void sortDialog();
    void sortByHeaderClick(int64_t column);
    csv::CSVColumnSortType sortType(int64_t column) const;
    // Past the table writer's in-place limit the stream to a new document
    // is offered first and the rows are sorted once it is chosen
    // (`streamChosen`: it was).
    void startSort(std::vector<csv::CSVSortSpec> specs, bool skipHeader,
                   std::optional<document::UndoPreflight> preflight, bool streamChosen = false);
    void deleteDuplicates();
    void countFrequent();
    // The "Filter Rows by Column" dialog and its run.
    void filterRowsDialog();
    // The advanced filter panel, and the value browser of the selected
    // column (the first without one).
    void advancedFilterRows();
    void filterByColumnValues();
    void clearRowFilter();

    // The sort type last chosen per column (in the dialog, or "Sort as
    // Text"), which the dialog preselects and header clicks sort by.
    const std::map<int64_t, csv::CSVColumnSortType>& columnTypeOverrides() const {
        return columnTypeOverrides_;
    }
    void rememberSortType(int64_t column, csv::CSVColumnSortType type) {
        columnTypeOverrides_[column] = type;
    }
    // The last sort (column, ascending), which the grid's header shows and
    // the next header click of that column reverses.
    const std::optional<std::pair<int64_t, bool>>& headerSort() const { return headerSort_; }
    void rememberHeaderSort(int64_t column, bool ascending) {
        headerSort_ = std::pair<int64_t, bool>{column, ascending};
    }
    // The columns were reordered (`mapping`: each old column's new position,
    // -1 when it went): both follow their columns.
    void followColumnOrder(const std::vector<int64_t>& mapping);

private:
    void bookmarkDuplicates(const csv::CSVRecordIndex& frozen,
                            const csv::CSVAnalysis::DedupeOutcome& outcome);

    CSVWindowMode& mode_;
    WindowText& text_;
    WindowMessages& messages_;
    WindowJobs& windowJobs_;
    WindowShell& shell_;
    std::map<int64_t, csv::CSVColumnSortType> columnTypeOverrides_;
    std::optional<std::pair<int64_t, bool>> headerSort_;
    platform::OwnerToken alive_;
};

}  // namespace tavrin::window
