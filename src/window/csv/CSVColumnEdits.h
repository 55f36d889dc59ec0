#pragma once
// The CSV menu's column edits in a window: Insert and Delete Column, Move
// Column Left and Right, Split Column, Combine Columns, Insert Sequential
// Numbers and Remove Embedded Newlines. Inserting or deleting a column of a
// clean table (a complete, current index, no save running, no row filter)
// is a plan of one small edit per row built off the main thread and applied
// as one multi-site edit, after which the record index is patched instead
// of scanned again; Undo and Redo of such an edit on a large table are
// prepared in the background the same way. Everything else goes through
// the whole-table rewrite. After an in-place edit the per-column state
// follows the new numbering. Owned by the window's CSV mode; main thread
// only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "csv/CSVRecordIndex.h"
#include "csvcommands/AlignedColumns.h"
#include "csvcommands/ColumnEdits.h"
#include "document/CompactEdits.h"
#include "platform/ActionSpec.h"
#include "platform/OwnerToken.h"
#include "window/WindowPorts.h"

namespace tavrin::window {

class CSVActionRegistrar;
class CSVWindowMode;

class CSVColumnEdits {
public:
    CSVColumnEdits(CSVWindowMode& mode, WindowText& text, WindowMessages& messages,
                   WindowJobs& jobs, WindowShell& shell);
    ~CSVColumnEdits();
    CSVColumnEdits(const CSVColumnEdits&) = delete;
    CSVColumnEdits& operator=(const CSVColumnEdits&) = delete;

    // The commands' names.
    static constexpr std::string_view kInsertColumnAction = "csvInsertColumn:";
    static constexpr std::string_view kDeleteColumnAction = "csvDeleteColumn:";
    static constexpr std::string_view kMoveColumnLeftAction = "csvMoveColumnLeft:";
    static constexpr std::string_view kMoveColumnRightAction = "csvMoveColumnRight:";
    static constexpr std::string_view kSplitColumnAction = "csvSplitColumn:";
    static constexpr std::string_view kCombineWithNextColumnAction = "csvCombineWithNextColumn:";
    static constexpr std::string_view kInsertSequentialNumbersAction =
        "csvInsertSequentialNumbers:";
    static constexpr std::string_view kRemoveEmbeddedNewlinesAction = "csvRemoveEmbeddedNewlines:";
    // The titles and default keys of the commands registerActions() registers.
    static platform::ActionSpecs actionSpecs();
    // Registers each command with its state for the CSV menu and its run.
    static void registerActions(CSVActionRegistrar& registrar);
    // Builds the plan off the main thread on a snapshot and the index, then
    // applies it as one edit and patches the index; every outcome goes to
    // the status bar. `completion` runs after a successful apply.
    void applyAlignedColumnPlan(std::string title, csvcommands::AlignedPlanBuilder build,
                                std::function<void()> completion = {});
    // What the grid's add-column request runs once the column exists: the
    // typed text into (row, newColumn), else an edit of (0, newColumn).
    std::function<void()> addColumnCompletion(int64_t row, std::optional<std::string> typed,
                                              int64_t newColumn);
    void insertColumn();
    void deleteColumn();
    void moveColumn(bool right);
    void splitColumn();
    void combineWithNextColumn();
    void insertSequentialNumbers();
    void removeEmbeddedNewlines();

    // Undo or Redo of a compact entry of at least kCompactSiteThreshold
    // sites (a column edit of a large table; tests lower the threshold) is
    // prepared on a worker and committed here if nothing changed meanwhile;
    // while it runs a second Undo or Redo is refused. True when this took
    // the request.
    bool routeBackgroundReplay(bool isUndo);
    bool isReplayRunning() const { return replayRunning_; }
    void setBackgroundReplaySitesForTesting(size_t sites) { backgroundReplaySites_ = sites; }

    // A replay on a worker, with the record index patch prepared beside it
    // when the entry is an aligned column edit and the index was current.
    struct BackgroundReplay {
        document::CompactReplay replay;
        std::shared_ptr<csv::CSVRecordIndex> index;
        std::optional<int64_t> fieldDelta;
        csv::CSVRecordIndex::PreparedRowPatch indexPatch;
    };

private:
    void finishBackgroundReplay(BackgroundReplay& work, const std::string& title);
    void finishAlignedColumnPlan(const std::string& title, csvcommands::AlignedColumnPlan& plan,
                                 document::PreparedCompactEdits& prepared,
                                 const std::shared_ptr<csv::CSVRecordIndex>& index,
                                 const std::function<void()>& completion);
    void rememberAlignedEntry(std::weak_ptr<const storage::CompactSites> sites, int64_t fieldDelta);
    std::optional<int64_t> alignedEntryDelta(
        const std::shared_ptr<const storage::CompactSites>& sites) const;
    // max(expected column count, 1); 1 without an index.
    int64_t columnCountForCommands() const;
    // The column-state remap of a mapping, for after an in-place edit.
    std::function<void()> columnRemap(csvcommands::ColumnMapping mapping);

    CSVWindowMode& mode_;
    WindowText& text_;
    WindowMessages& messages_;
    WindowJobs& windowJobs_;
    WindowShell& shell_;
    bool replayRunning_ = false;
    size_t backgroundReplaySites_ = document::kCompactSiteThreshold;
    // The undo steps of aligned column edits (their sites, shared with the
    // undo store) and how each moved the edited rows' field counts: an undo
    // or redo of one patches the record index as the edit did.
    std::vector<std::pair<std::weak_ptr<const storage::CompactSites>, int64_t>> alignedEntries_;
    platform::OwnerToken alive_;
};

}  // namespace tavrin::window
