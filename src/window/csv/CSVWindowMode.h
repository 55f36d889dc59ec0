#pragma once
// The editor window's CSV mode: entering and leaving it (the table
// recognised from the file's head, the grid laid over the text panes), the
// header-row toggle, the position label, the CSV commands' guard and the
// one way the mode edits the document. The mode owns its features, each in
// window/csv/ under its own name: the record index kept in step with the
// document (CSVIndexUpkeep), cell values written into the document
// (CSVCellCommits), the table commands of the CSV menu (CSVTableCommands)
// and the writer of their results (CSVTableWriter), the rewrites
// (CSVRewrites), column edits (CSVColumnEdits), grid edits (CSVGridEdits),
// the row filters (CSVRowFilters), the panels (CSVPanels), the selection
// statistics (CSVSelectionStatistics) and the grid's requests
// (CSVGridRequests). Owned by the window controller; main thread only.

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "csv/CSVRecordIndex.h"
#include "csvcommands/CSVCommandFrame.h"
#include "csvui/GridCell.h"
#include "document/EditOutcome.h"
#include "platform/ActionSpec.h"
#include "platform/MessageSeverity.h"
#include "platform/ObserverList.h"
#include "storage/Selection.h"
#include "window/ActionRegistry.h"
#include "window/WindowPorts.h"

namespace tavrin::csvui {
class CSVGridView;
}
namespace tavrin::storage {
class DocumentSnapshot;
}

namespace tavrin::window {

class CSVCellCommits;
class CSVColumnEdits;
class CSVGridEdits;
class CSVGridRequests;
class CSVIndexUpkeep;
class CSVPanels;
class CSVRewrites;
class CSVRowFilters;
class CSVSelectionStatistics;
class CSVTableCommands;
class CSVTableWriter;

// What the CSV commands' validation reads of the window, once per item: the
// grid and its index (whether or not the grid shows), the index current
// (for editing also a document that takes edits), the grid's selection and
// row filter, the header row. Before CSV mode is made there is no grid, no
// index and a header row.
struct CSVMenuState {
    const WindowText* text = nullptr;
    const WindowViewModes* modes = nullptr;
    csvui::CSVGridView* grid = nullptr;
    const csv::CSVRecordIndex* index = nullptr;
    bool ready = false;
    bool editable = false;
    bool cellSelected = false;
    bool columnOrCell = false;
    bool unfiltered = true;
    bool hasHeader = true;
};

// How a CSV feature registers its commands with the window's registry: each
// command once, with its state for the CSV menu (judged on CSVMenuState) and
// its run. The mode is made when first needed, so a run reaches it (and
// through it the feature) only when the command runs.
class CSVActionRegistrar {
public:
    using Judge = std::function<ActionState(const CSVMenuState& state, int tag)>;
    using Run = std::function<void(CSVWindowMode& mode, int tag)>;

    CSVActionRegistrar(ActionRegistry& registry, const WindowText& text, WindowViewModes& modes)
        : registry_(registry), text_(text), modes_(modes) {}
    void add(std::string_view name, Judge judge, Run run);

private:
    ActionRegistry& registry_;
    const WindowText& text_;
    WindowViewModes& modes_;
};

class CSVWindowMode final : public QObject, public WindowCSVTable {
    Q_OBJECT
public:
    // The mode reaches the window through its parts; `jobs` and `shell`
    // are for the mode's features.
    CSVWindowMode(WindowText& text, WindowMessages& messages, WindowJobs& jobs, WindowShell& shell,
                  WindowViewModes& modes);
    ~CSVWindowMode() override;

    static constexpr std::string_view kToggleHeaderRowAction = "csvToggleHeaderRow:";
    // The titles and default keys of the commands the mode registers itself
    // (CSV Grid, First Row Is Header and the grid's fills); each CSV feature
    // lists its own.
    static platform::ActionSpecs actionSpecs();
    // Registers CSV Grid, First Row Is Header, the grid's fills and the
    // commands of the CSV features (each registered by its feature). The
    // mode is made when first needed: the commands reach it through `modes`.
    static void registerActions(ActionRegistry& registry, const WindowText& text,
                                WindowViewModes& modes);
    // The window's state for the CSV commands (see CSVMenuState).
    static CSVMenuState menuState(const WindowText& text, const WindowViewModes& modes);
    // How much of a file's head is read to recognise a table.
    static constexpr uint64_t kSniffBytes = 102'400;

    // ---- Mode ----
    void enter(bool automatic);
    // The window found a table to open as one: the record index scan starts
    // now, while the window is still being built and shown, so that its
    // first rows are ready (or nearly) when the posted entry lays out the
    // grid. Nothing starts unless the delimiter is plain from the file's
    // head; enter() then decides as before.
    void startBuildAhead();
    void exit();
    void toggle();
    void configureGrid();
    // Gives the grid the keys (unless its inline editor has them); nothing
    // unless the grid shows.
    void focusGrid();
    bool isActive() const;
    csvui::CSVGridView* grid() const override;

    // ---- What the window tells the mode ----
    // Every applied edit of the document; the file reloaded from disk.
    void documentEdited();
    void documentReloaded();
    // Stops the record index build and waits for its thread (the window is
    // closing; nothing may run on past it).
    void windowWillClose();
    // Around the window's undo or redo (CSVIndexUpkeep); Undo or Redo of a
    // column edit of a large table runs in the background (CSVColumnEdits):
    // true when it took the request.
    void prepareUndoRedo(bool isUndo);
    void undoRedoApplied();
    bool routeBackgroundReplay(bool isUndo);
    // The status line's summary of the table (CSVIndexUpkeep).
    std::optional<std::string> statusSummary() const;

    // ---- The table (WindowCSVTable) ----
    const std::shared_ptr<csv::CSVRecordIndex>& index() const override;
    std::optional<csv::CSVDelimiter> delimiter() const override;
    platform::ObserverToken observeIndex(
        std::function<void(const csv::CSVRecordIndex&)> observer) override;
    bool hasHeaderRow() const override { return hasHeaderRow_; }
    void setHasHeaderRow(bool hasHeader);
    void toggleHeaderRow() { setHasHeaderRow(!hasHeaderRow_); }
    // One title per column: "3", or "3: name" from a header row (20 characters).
    std::vector<std::string> columnTitles() const override;
    // Every row went: the empty grid keeps `columns` blank columns (as many
    // as the table had) and shows no header row.
    void tableEmptied(int64_t columns);
    // The blank columns an empty grid shows (none: the default), and a new
    // count of them (the grid shows it at once).
    std::optional<int64_t> blankGridColumns() const { return blankGridColumns_; }
    void setBlankGridColumns(int64_t columns);

    // ---- Status line ----
    void updatePositionLabel();
    std::string positionLabel() const { return positionLabel_; }
    // The statistics line of the last run ("" when none).
    std::string statisticsText() const;
    void updateEditability();

    // ---- The mode's features ----
    CSVIndexUpkeep& indexUpkeep() const { return *indexUpkeep_; }
    CSVCellCommits& cellCommits() const { return *cellCommits_; }
    // Which records the grid shows: the CSV row filters and the text
    // filter's rows.
    CSVRowFilters& rowFilters() const { return *rowFilters_; }
    // The cell editor, the filter panel and the value browser.
    CSVPanels& panels() const { return *panels_; }
    // The table commands (Sort Rows, Delete Duplicates, Frequency Counts,
    // Filter Rows), and how a new table is handed over (in place or
    // streamed to a new document).
    CSVTableCommands& tableCommands() const { return *tableCommands_; }
    CSVTableWriter& tableWriter() const { return *tableWriter_; }
    // Whole-table rewrites; grid edits with the header and row commands and
    // the column view commands; column edits.
    CSVRewrites& rewrites() const { return *rewrites_; }
    CSVGridEdits& gridEdits() const { return *gridEdits_; }
    CSVColumnEdits& columnEdits() const { return *columnEdits_; }

    // ---- The commands' frame ----
    // The CSV commands' guard: the grid shows, its index is complete, built
    // from the current content and parsed well enough; for editing also a
    // document that takes edits.
    bool indexIsCurrent(bool forEditing) const;
    csvcommands::CSVGuardState guardState() const;
    bool commandGuard(bool forEditing) const;
    // CSV mode on, an index and a grid.
    bool csvGuard() const;
    // The target column of a column command (a whole column, else the
    // selected cell's); none after saying why.
    std::optional<int64_t> selectedColumnForCommand();
    // The undo preflight of a whole-document replacement (the edit that
    // takes it keeps the cap for the operation).
    document::UndoPreflight undoPreflight();
    uint64_t currentVersion() const;
    // The one way CSV mode edits the document: `edit` runs with the index
    // patch flag set when `patch` holds (the window's reaction to the edit
    // then leaves the record index alone). When it applied, `updateIndex`
    // brings the records and the grid up to date, the caret moves to `caret`
    // when given, and the text pane and the status line are updated once.
    document::EditOutcome applyDocumentEdit(
        bool patch, const std::function<document::EditOutcome()>& edit,
        const std::function<void(const document::EditOutcome&)>& updateIndex = {},
        std::optional<storage::Selection> caret = std::nullopt);
    // Replaces the whole text (of `length` bytes when the job's snapshot was
    // taken) through applyDocumentEdit, the caret at the start; a refusal is
    // shown under `title`.
    document::EditOutcome replaceWholeText(
        uint64_t length, std::span<const uint8_t> text, const std::string& title,
        std::optional<document::UndoPreflight> preflight = std::nullopt);

private:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // The delimiter the head of the file shows (a table's extension picks
    // the fallback); `sample` receives the head.
    std::optional<csv::CSVDelimiter> detectDelimiter(const storage::DocumentSnapshot& snapshot,
                                                     std::vector<uint8_t>& sample,
                                                     bool& csvExtension,
                                                     csv::CSVDelimiter& fallback) const;
    // Makes the grid (once) with its wiring and fonts.
    void makeGrid();
    // What the grid's first frame needs, made while the scan starts.
    void prepareFirstFrame(const std::vector<uint8_t>& head);
    void placeGrid();
    // The grid covers the text pane (or stops covering it): the text view
    // takes no keys and no edits, and the pane passes the focus on to the grid.
    void coverTextPane(bool covered);
    void showMessage(const std::string& text, bool persistent = false,
                     platform::MessageSeverity severity = platform::MessageSeverity::neutral);
    void showWarning(const std::string& text, bool persistent = false) {
        showMessage(text, persistent, platform::MessageSeverity::warning);
    }
    void showError(const std::string& text, bool persistent = false) {
        showMessage(text, persistent, platform::MessageSeverity::error);
    }
    uint8_t recordTerminator() const;

    // The window around the mode: document, panes and status line, the
    // messages, the CSV mode switch, split pane, undo routing and minimap.
    WindowText& text_;
    WindowMessages& messages_;
    WindowViewModes& modes_;
    QPointer<csvui::CSVGridView> grid_;
    QPointer<QWidget> pane_;
    // The head of the file startBuildAhead read, kept for the entry's first
    // frame (read and detected once); the entry takes it.
    std::vector<uint8_t> headAhead_;
    bool hasHeaderRow_ = true;
    std::optional<int64_t> blankGridColumns_;
    std::string positionLabel_;
    std::unique_ptr<CSVIndexUpkeep> indexUpkeep_;
    std::unique_ptr<CSVCellCommits> cellCommits_;
    std::unique_ptr<CSVRowFilters> rowFilters_;
    std::unique_ptr<CSVSelectionStatistics> statistics_;
    std::unique_ptr<CSVGridEdits> gridEdits_;
    std::unique_ptr<CSVColumnEdits> columnEdits_;
    std::unique_ptr<CSVPanels> panels_;
    std::unique_ptr<CSVRewrites> rewrites_;
    std::unique_ptr<CSVTableWriter> tableWriter_;
    std::unique_ptr<CSVTableCommands> tableCommands_;
    // What the grid asks, answered by the features above.
    std::unique_ptr<CSVGridRequests> gridRequests_;
    platform::ObserverTokens gridObservers_;
};

}  // namespace tavrin::window
