// The window's answer to menu validation: which of its items are enabled in
// the window's present mode (text or grid, read-only, tail following, row
// filter, transcoded working copy, a save in flight), with the check marks
// and tooltips some of them carry. It reads state and changes none.

#include <algorithm>
#include <set>
#include <string_view>

#include "csv/CSVRecordIndex.h"
#include "csvui/CSVGridView.h"
#include "document/TailFollower.h"
#include "platform/ByteCountFormatter.h"
#include "platform/UserDefaults.h"
#include "render/ui/MinimapView.h"
#include "render/ui/ViewportRenderer.h"
#include "window/EditorWindowController.h"
#include "window/WindowLineCommands.h"
#include "window/WindowLiveFiles.h"
#include "window/WindowPane.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::window {

namespace {

// A table of exactly this many cells is already refused, because csvTranspose: asks for fewer. The
// tooltip prints the same constant, so a change here alters both the test and the text.
constexpr int64_t kTransposeCellLimit = 100'000;

// Matches whole names only. The names passed in must end with a colon, because the action has been
// given one by the time it is compared.
bool among(std::string_view action, std::initializer_list<std::string_view> names) {
    for (auto name : names) {
        if (action == name) return true;
    }
    return false;
}

}  // namespace

// The text is built on the first call and kept for the life of the program, so the returned
// reference stays valid.
const std::string& EditorWindowController::transposeLimitToolTip() {
    static const std::string text = "Transpose unavailable \u2014 file exceeds " +
                                    platform::formatGroupedInteger(kTransposeCellLimit) +
                                    " cells. Transpose is designed for small-to-medium datasets.";
    return text;
}

// Answers whether the grid's index can be relied on for the text as it now stands. The null tests
// come first because CSV mode can be on before there is an index. Editing adds only the read-only
// test, so whatever is editable is also ready.
bool EditorWindowController::csvIndexIsCurrent(bool forEditing) const {
    if (!isCSVModeActive || !csvMode_) return false;
    const auto& index = csvMode_->index();
    if (!index || !index->isComplete()) return false;
    // An index built from another content version describes text the document no longer holds, so
    // it counts as not ready.
    if (csvMode_->builtVersion() != document_->contentVersion()) return false;
    // A parse state set on the CSV mode takes precedence over the one the index found. Warnings
    // still count as usable; other states apart from normal do not.
    const csv::CSVParseState state = csvMode_->effectiveParseState.value_or(index->parseState());
    if (state != csv::CSVParseState::normal && state != csv::CSVParseState::warning) return false;
    return !forEditing || !document_->isReadOnly();
}

// Gathers the window's state first, then lets the first branch that knows the action answer. A new
// command needs its own branch here if it is ever to be disabled.
MenuItemValidation EditorWindowController::validateMenuItem(const std::string& actionName,
                                                            int tag) const {
    std::string_view action = actionName;
    if (!action.empty() && action.back() != ':') {
        // Callers may leave the colon out.
        static thread_local std::string withColon;
        // The view must outlive this block, so the string it points into is static: "undo" becomes
        // "undo:" and is read until the method returns. One string per thread keeps concurrent
        // calls apart.
        withColon = actionName + ":";
        action = withColon;
    }
    const auto& doc = *document_;
    const bool readOnly = doc.isReadOnly();
    csvui::CSVGridView* grid = csvMode_ ? csvMode_->grid() : nullptr;
    const auto& index = csvMode_ ? csvMode_->index() : nullptr;
    const bool ready = csvIndexIsCurrent(false);
    const bool editable = csvIndexIsCurrent(true);
    // True only when there is a grid, which is what lets csvEditCellValue: dereference the grid
    // without testing it again.
    const bool cellSelected = grid && grid->selectedCell().has_value();
    const bool columnOrCell = grid && (grid->selectedColumn() || grid->selectedCell());
    // No grid counts as unfiltered. Only an active row filter turns this false.
    const bool unfiltered = !grid || !grid->visibleRows().has_value();
    const bool hasHeader = csvMode_ ? csvMode_->hasHeaderRow() : true;
    auto enabled = [](bool on) { return MenuItemValidation{on, std::nullopt, std::nullopt}; };
    auto checked = [](bool on, bool state) { return MenuItemValidation{on, state, std::nullopt}; };

    if (action.empty()) return enabled(true);
    // A save in flight is not tested here; routeUndoRedo answers that case with a message.
    if (action == "undo:") return enabled(!readOnly && doc.canUndo());
    if (action == "revertDocumentToSaved:")
        return enabled(!doc.isUntitled() && doc.isDirty() && !doc.isSaveInProgress());
    if (action == "redo:") return enabled(!readOnly && doc.canRedo());
    if (action == "toggleCSVMode:") return checked(true, isCSVModeActive);
    if (among(action, {"editBookmarkNote:", "showBookmarksPanel:", "extractIncidentWindow:"}))
        return enabled(!isCSVModeActive);
    // The line, change and bookmark commands act on the text panes.
    if (std::ranges::find(WindowLineCommands::lineActionNames(), action) !=
        WindowLineCommands::lineActionNames().end())
        return enabled(!isCSVModeActive);
    if (action == "openSkippedTailRangeAsSlice:") {
        const auto& skip = doc.lastTailSkip();
        const bool transcoded = doc.transcodeScratchURL().has_value();
        // A range whose ends meet, such as 100 to 100, holds nothing to open.
        MenuItemValidation result = enabled(skip && skip->lower < skip->upper && !transcoded);
        result.toolTip = skip && transcoded ? "Skipped ranges of reopened (transcoded) files "
                                              "cannot be opened as a slice yet"
                                            : "";
        return result;
    }
    const auto& language = editorView_->renderer().syntaxLanguage();
    const bool isLog = language && language->isLog;
    if (action == "showLogTimestampFormat:") return enabled(isLog);
    if (action == "goToTime:") return enabled(isLog && doc.logTimestampSettings().has_value());
    if (action == "catchUpTailToLive:") {
        // Paused by the user or by scrolling up it waits for following; a
        // pause whose message names Catch Up keeps it.
        const auto* follower = doc.tailFollower();
        return enabled(doc.openMode().kind == document::LargeFileOpenMode::Kind::tail && follower &&
                       (follower->isFollowing() || liveFiles_->followPausedForCatchUp));
    }
    if (action == "toggleSplitView:") return checked(!isCSVModeActive, splitEditorView_ != nullptr);
    if (action == "toggleMinimap:") {
        // A setting that was never stored counts as on.
        const bool stored =
            platform::UserDefaults::standard().boolValue("TavrinMinimapEnabled").value_or(true);
        return checked(!isCSVModeActive, stored);
    }
    if (action == "toggleWordWrap:") return checked(!isCSVModeActive, wordWrapEnabled);
    if (action == "toggleShowInvisibles:") return checked(!isCSVModeActive, showInvisiblesEnabled);
    if (action == "setWordWrapColumn:") {
        // Each item carries its column in the tag: with 80 stored, only the item tagged 80 is
        // checked. With nothing stored, the item tagged 0 is.
        const int64_t column =
            platform::UserDefaults::standard().integerValue("TavrinWordWrapColumn").value_or(0);
        return checked(!isCSVModeActive, tag == column);
    }
    if (action == "csvToggleHeaderRow:") return checked(index != nullptr, hasHeader);
    if (among(action, {"csvDeleteRow:", "csvInsertRowAbove:", "csvInsertRowBelow:"}))
        return enabled(editable && cellSelected);
    if (among(action, {"csvInsertColumn:", "csvDeleteColumn:", "csvMoveColumnLeft:",
                       "csvMoveColumnRight:", "csvSplitColumn:", "csvCombineWithNextColumn:"}))
        return enabled(editable && columnOrCell);
    if (among(action, {"csvInsertSequentialNumbers:", "csvRemoveEmbeddedNewlines:",
                       "csvConvertDelimiter:", "csvSortDialog:", "csvDeleteDuplicates:"}))
        return enabled(editable);
    // These and the filters below ask for ready, not editable, so a read-only document still
    // offers them.
    if (among(action, {"csvExtractColumn:", "csvCountFrequent:"}))
        return enabled(ready && columnOrCell);
    if (among(action, {"csvFilterRows:", "csvAdvancedFilterRows:", "csvFilterByColumnValues:"}))
        return enabled(ready);
    if (action == "csvHideColumn:") return enabled(ready && columnOrCell);
    // Needs hidden columns but no current index, so columns can be brought back while the index is
    // out of date.
    if (action == "csvShowAllColumns:") return enabled(grid && !grid->hiddenColumns().empty());
    if (action == "csvFreezeColumns:") {
        MenuItemValidation result = enabled(ready);
        // A negative tag gets no check mark. Otherwise the item matching the frozen count is
        // checked: with two columns frozen, the one tagged 2.
        if (tag >= 0) result.state = tag == (grid ? grid->frozenLeadingColumns : 0);
        return result;
    }
    if (action == "csvAutoFitAllColumns:") return enabled(ready);
    if (action == "csvPromoteRowToHeader:") return enabled(editable && cellSelected && unfiltered);
    if (action == "batchReplace:") return enabled(true);
    if (among(action,
              {"csvQuoteAllCells:", "csvRemoveUnnecessaryQuotes:", "csvNormalizeColumnCount:"}))
        return enabled(editable);
    if (action == "csvConvertFixedWidth:") {
        if (isCSVModeActive) return enabled(false);
        // One snapshot serves both tests, so completeness and line count describe the same text.
        const auto snapshot = doc.snapshot();
        return enabled(snapshot.lines().isComplete && snapshot.lineCount() >= 1);
    }
    if (action == "csvRenameColumn:") return enabled(editable && columnOrCell && hasHeader);
    if (action == "csvAddHeaderRow:") return enabled(editable && !hasHeader && unfiltered);
    if (action == "csvEditCellValue:") {
        // The selection may point past the end of the index: with a row count of 10, row 9 passes
        // and row 10 does not.
        return enabled(ready && cellSelected && index &&
                       grid->selectedCell()->row < index->rowCount());
    }
    if (action == "csvClearRowFilter:") return enabled(grid && grid->visibleRows().has_value());
    if (action == "csvTranspose:") {
        if (!index) return enabled(false);
        const auto stats = index->stats();
        // For 50 columns, 1,999 rows give 99,950 cells and pass, while 2,000 rows give 100,000 and
        // do not. The tooltip explains size alone, so an item disabled for another reason gets an
        // empty one.
        const bool small = stats.expectedColumns * stats.rowCount < kTransposeCellLimit;
        MenuItemValidation result = enabled(editable && small);
        result.toolTip = small ? "" : transposeLimitToolTip();
        return result;
    }
    // An action that no branch names is enabled.
    return enabled(true);
}

}  // namespace tavrin::window
