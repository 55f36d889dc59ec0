#pragma once
// The editor window's CSV mode: the grid laid over the text panes, the
// record index kept in step with the document (background scans, in-place
// patches for edits inside one record, a half-second debounced rebuild for
// everything else), cell commits written back into the document's bytes,
// pending commits that wait for a rebuilt index, the header-row toggle, the
// status summary, the position label and the selection statistics. Owned by
// the window controller; main thread only.

#include <QObject>
#include <QPointer>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "csv/CSVAnalysis.h"
#include "csv/CSVField.h"
#include "csv/CSVRecordIndex.h"
#include "csv/CSVTransformer.h"
#include "csvcommands/AlignedColumns.h"
#include "csvcommands/CSVCommandFrame.h"
#include "csvcommands/ColumnEdits.h"
#include "csvcommands/Rewrites.h"
#include "csvui/CSVGridView.h"
#include "document/TavrinDocument.h"
#include "platform/CancellationToken.h"
#include "platform/MainLoop.h"
#include "platform/Queues.h"
#include "window/WindowContext.h"

namespace tavrin::csvui {
class CSVCellEditorPanel;
class CSVFilterPanel;
class CSVValueBrowserPanel;
}  // namespace tavrin::csvui

namespace tavrin::storage {
class DocumentSnapshot;
class VisibilityBits;
struct LineIndexSnapshot;
}  // namespace tavrin::storage

namespace tavrin::search {
class FilterProjection;
}

namespace tavrin::window {

namespace fs = std::filesystem;
class EditorWindowController;

// The statistics line of selected cells: count, then sum, average and
// numeric count of the finite numbers, then blanks. Pure; any thread.
std::string formatCSVSelectionStats(const std::vector<std::string>& texts, int64_t total,
                                    bool truncated);

// The records a line filter leaves visible: a record is shown when the line
// holding its first byte, or any later line starting before its end, is
// visible; row 0 always when the table has a header row. Ascending. Records
// without a byte range (an unfinished last record) are left out. `stop` is
// polled now and then: when it answers true the walk gives up (none).
// Reads the index under its lock row by row; any thread.
std::optional<std::vector<int64_t>> csvRowsForVisibleLines(const csv::CSVRecordIndex& index,
                                                           const storage::LineIndexSnapshot& lines,
                                                           const storage::VisibilityBits& visible,
                                                           bool hasHeaderRow,
                                                           const std::function<bool()>& stop = {});

class CSVWindowMode final : public QObject {
    Q_OBJECT
public:
    explicit CSVWindowMode(EditorWindowController& window);
    ~CSVWindowMode() override;

    enum class RowFilterOwner { none, textFilter, csvFilter };

    struct PendingCellCommit {
        int64_t row = 0;
        int64_t column = 0;
        std::string text;
        // A digest of the record's bytes when the commit was recorded: after
        // a rebuild renumbers rows the commit lands only where those bytes
        // still are.
        std::optional<uint64_t> recordDigest;
        bool operator==(const PendingCellCommit&) const = default;
    };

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
    bool isActive() const;
    csvui::CSVGridView* grid() const { return grid_; }

    // ---- Index ----
    void rebuildIndex();
    void scheduleReparse();
    void commitPendingCells();
    void indexBuildDidFinish(const std::shared_ptr<csv::CSVRecordIndex>& index);
    void indexProgress(const std::shared_ptr<csv::CSVRecordIndex>& index);
    // Every applied edit of the document (the window forwards it).
    void documentEdited();
    void documentReloaded();
    // Stops the record index build and waits for its thread (the window is
    // closing; nothing may run on past it).
    void windowWillClose();
    const std::shared_ptr<csv::CSVRecordIndex>& index() const { return index_; }
    // The thread the index scans run on (made with the first scan); tests
    // queue work there to hold the next scan back.
    platform::SerialQueue* buildQueue() const { return buildQueue_.get(); }
    std::optional<uint64_t> builtVersion() const { return builtVersion_; }

    // ---- Cells and rows ----
    void commitCellEdit(int64_t row, int64_t column, const std::string& text);
    void recordPendingCellCommit(int64_t row, int64_t column, const std::string& text);
    void discardPendingCellCommits(const std::string& reason);
    const std::vector<PendingCellCommit>& pendingCellCommits() const { return pendingCommits_; }
    // Appends one record of these values; patches the index only when it is
    // complete and current.
    bool appendRow(const std::vector<std::string>& values);
    void routeUndoRedo(bool redo);
    // Around the window's undo or redo: a step inside one record (no line
    // break, quote or delimiter in its bytes) is patched into the index in
    // place; anything else rebuilds it.
    void prepareUndoRedo(bool isUndo);
    void undoRedoApplied();
    // Undo or Redo of a compact entry of at least backgroundReplaySites
    // sites (a column edit of a large table) is prepared on a worker and
    // committed here if nothing changed meanwhile; while it runs a second
    // Undo or Redo is refused. True when this took the request.
    bool routeBackgroundReplay(bool isUndo);
    bool isReplayRunning() const { return replayRunning_; }
    size_t backgroundReplaySites = document::TavrinDocument::kCompactSiteThreshold;

    // ---- Header, status, label, statistics ----
    void setHasHeaderRow(bool hasHeader);
    void toggleHeaderRow() { setHasHeaderRow(!hasHeaderRow_); }
    bool hasHeaderRow() const { return hasHeaderRow_; }
    std::optional<std::string> statusSummary() const;
    std::optional<std::string> announceParseStateChange(csv::CSVParseState state);
    void updatePositionLabel();
    std::string positionLabel() const { return positionLabel_; }
    // The statistics line of the last run ("" when none).
    std::string statisticsText() const { return statisticsText_; }
    void updateEditability();
    // The records the text filter's projection shows; none without an
    // index or without lines.
    std::optional<std::vector<int64_t>> rowsForVisibleLines(
        const search::FilterProjection& projection) const;

    // ---- The text filter drives the grid's rows
    //      (EditorWindowControllerCSVTextFilter.cpp) ----
    // Mirrors the main pane's filter projection into the grid's rows (owner
    // textFilter), or gives the rows back when the filter went away. Nothing
    // while the projection is the one already mirrored. A large table is
    // converted off the main thread; `done` then runs when the result is in
    // (with whether the text filter owns the rows).
    void textFilterReplacedCSVFilter(std::function<void(bool)> done = {});
    // The records changed (a rebuilt or patched index): a grid following the
    // text filter derives its rows again.
    void recordsChangedUnderTextFilter();
    // Whether a conversion runs off the main thread.
    bool isConvertingTextFilterRows() const { return conversion_ != nullptr; }
    // Tables of up to this many records are converted on the main thread.
    int64_t inlineConversionRowLimit = 10'000;
    // Runs on the worker before a larger table's conversion (tests hold the
    // work there to look at a conversion in flight).
    std::function<void()> beforeConversion;

    // ---- Panels ----
    // One title per column: "3", or "3: name" from a header row (20 characters).
    std::vector<std::string> columnTitles() const;
    // The cell editor for a cell; a field over 10 MB is refused.
    void presentCellEditor(int64_t record, int64_t column);
    // Writes a field's stored bytes verbatim and reads the structure again.
    bool commitRawCell(int64_t row, int64_t column, const std::vector<uint8_t>& bytes);
    void presentFilterPanel();
    void presentValueBrowser(int64_t column);
    // Background runs whose matching records become the grid's row filter.
    void applyAdvancedFilter(const std::vector<csv::CSVAnalysis::CSVFilterCondition>& conditions,
                             const std::vector<csv::FilterCombinator>& joiners);
    void applyValueFilter(int64_t column, const std::set<std::string>& allowed);
    void computeColumnValueCounts(
        int64_t column,
        std::function<void(std::optional<csv::CSVAnalysis::ColumnValueCounts>)> completion);
    void clearRowFilter();
    // Installs a row filter result: the grid shows `rows`, the owner becomes
    // the CSV filter, and the status line says how many rows match.
    void applyRowFilterResult(std::vector<int64_t> rows, int64_t matched, int64_t total);
    csvui::CSVCellEditorPanel* cellEditor() const { return cellEditor_.get(); }
    csvui::CSVFilterPanel* filterPanel() const { return filterPanel_.get(); }
    csvui::CSVValueBrowserPanel* valueBrowser() const { return valueBrowser_.get(); }

    // ---- Commands of the CSV menu (EditorWindowControllerCSVCommands.cpp) ----
    // The action names answered here, and the answer.
    static const std::vector<std::string>& commandActionNames();
    void performCommand(std::string_view action);
    // The guard every CSV command passes first.
    csvcommands::CSVGuardState guardState() const;
    bool commandGuard(bool forEditing) const;
    // The target column of a column command (a whole column, else the
    // selected cell's); none after saying why.
    std::optional<int64_t> selectedColumnForCommand();
    // The undo preflight of a whole-document replacement (the edit that
    // takes it keeps the cap for the operation).
    document::UndoPreflight undoPreflight();
    // Sort Rows: the dialog, a header click, the run.
    void sortDialog();
    void sortByHeaderClick(int64_t column);
    csv::CSVColumnSortType sortType(int64_t column) const;
    void startSort(std::vector<csv::CSVSortSpec> specs, bool skipHeader,
                   std::optional<document::UndoPreflight> preflight);
    void deleteDuplicates();
    void countFrequent();
    // The "Filter Rows by Column" dialog and its run.
    void filterRowsDialog();
    // The new row order in place (one undo step) or streamed to a new document.
    void applyRowOrder(std::vector<int64_t> order,
                       std::shared_ptr<const csv::CSVRecordIndex> frozenIndex,
                       std::shared_ptr<const storage::DocumentSnapshot> snapshot,
                       std::string description, std::string summary,
                       std::optional<document::UndoPreflight> preflight,
                       std::function<void()> completion = {});
    void streamRowOrder(std::vector<int64_t> order,
                        std::shared_ptr<const csv::CSVRecordIndex> frozenIndex,
                        std::shared_ptr<const storage::DocumentSnapshot> snapshot,
                        std::string description, std::string summary);
    // Asks whether to stream an over-limit result; runs `stream` when the
    // user chooses the stream.
    void offerStream(const std::string& operation, std::function<void()> stream);
    // Where derived documents are written and how they are stamped (tests
    // replace both).
    static std::function<std::optional<fs::path>()>& derivedFolder();
    static std::function<std::string()>& derivedStamp();
    // The in-place limit (tests lower it).
    int64_t inPlaceLimitBytes = csvcommands::kInPlaceLimitBytes;
    // The sort type last chosen in the dialog per column, and the last sort.
    std::map<int64_t, csv::CSVColumnSortType> columnTypeOverrides;
    std::optional<std::pair<int64_t, bool>> headerSort;

    // ---- Whole-table rewrites (EditorWindowControllerCSVRewrites.cpp) ----
    struct RewriteRequest {
        std::string title;
        // None: the current delimiter.
        std::optional<csv::CSVDelimiter> outputDelimiter;
        bool forceQuotes = false;
        bool includeCountMismatched = false;
        // Runs after a successful in-place apply (not after a stream).
        std::function<void()> completion;
        csv::CSVTransformer::Transform transform;
    };
    // Delimiter conversions applied in place, so that undo and redo bring
    // the delimiter back with the text (matched by the texts' lengths).
    struct DelimiterSwap {
        csv::CSVDelimiter before;
        csv::CSVDelimiter after;
        uint64_t lengthBefore = 0;
        uint64_t lengthAfter = 0;
    };
    std::vector<DelimiterSwap> delimiterSwaps;
    static const std::vector<std::string>& rewriteActionNames();
    void performRewrite(std::string_view action, int tag);
    // Every clean row through the transform: in place as one edit up to the
    // in-place limit, past it streamed to a new document when the user agrees.
    void runCSVRewrite(RewriteRequest request);
    void convertDelimiter(int tag);
    void normalizeColumnCount();
    void extractColumn();
    void transpose();
    void convertFixedWidth();

    // ---- Grid edits, header and row commands, column view commands
    //      (EditorWindowControllerCSVEdits.cpp) ----
    static const std::vector<std::string>& editActionNames();
    // `tag` is the menu item's tag (Freeze Columns); none from elsewhere.
    void performEditCommand(std::string_view action, std::optional<int> tag);
    // Whether an edit may patch the record index in place: the index is
    // complete and built for the current text, no save runs and the grid
    // shows no row filter.
    bool alignedEditPossible() const;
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

    // ---- Column edits (EditorWindowControllerCSVColumns.cpp) ----
    static const std::vector<std::string>& columnActionNames();
    void performColumnCommand(std::string_view action);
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

    std::optional<csv::CSVDelimiter> delimiter() const { return delimiter_; }
    std::optional<int64_t> blankGridColumns;
    bool oldIndexValidForDisplay = false;
    bool expectAlignedEdit = false;
    bool replayRunning_ = false;
    // A replay on a worker, with the record index patch prepared beside it
    // when the entry is an aligned column edit and the index was current.
    struct BackgroundReplay {
        document::TavrinDocument::CompactReplay replay;
        std::shared_ptr<csv::CSVRecordIndex> index;
        std::optional<int64_t> fieldDelta;
        csv::CSVRecordIndex::PreparedRowPatch indexPatch;
    };
    void finishBackgroundReplay(BackgroundReplay& work, const std::string& title);
    // The undo steps of aligned column edits (their sites, shared with the
    // undo store) and how each moved the edited rows' field counts: an undo
    // or redo of one patches the record index as the edit did.
    std::vector<std::pair<std::weak_ptr<const storage::CompactSites>, int64_t>> alignedEntries_;
    void rememberAlignedEntry(std::weak_ptr<const storage::CompactSites> sites, int64_t fieldDelta);
    std::optional<int64_t> alignedEntryDelta(
        const std::shared_ptr<const storage::CompactSites>& sites) const;
    std::optional<QPointF> pendingScrollRestore;
    std::optional<csvui::GridCell> pendingEditCell;
    RowFilterOwner rowFilterOwner = RowFilterOwner::none;
    std::optional<csv::CSVParseState> effectiveParseState;
    std::optional<csv::CSVParseState> pendingPromotionState;
    int64_t promotionStableCycles = 0;
    bool announcedInitialBuild = false;

    static constexpr double kReparseDelaySeconds = 0.5;
    static constexpr double kStatisticsDelaySeconds = 0.15;
    static constexpr int64_t kStatisticsLimit = 200'000;

private:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void startBuild(const csv::CSVDelimiter& delimiter);
    // The delimiter the head of the file shows (a table's extension picks
    // the fallback); `sample` receives the head.
    std::optional<csv::CSVDelimiter> detectDelimiter(const storage::DocumentSnapshot& snapshot,
                                                     std::vector<uint8_t>& sample,
                                                     bool& csvExtension,
                                                     csv::CSVDelimiter& fallback) const;
    void resetParseAnnouncements();
    // Makes the grid (once) with its wiring and fonts.
    void makeGrid();
    // What the grid's first frame needs, made while the scan starts.
    void prepareFirstFrame(const std::vector<uint8_t>& head);
    void placeGrid();
    void showMessage(const std::string& text, bool persistent = false);
    void scheduleStatistics();
    void runStatistics();
    uint8_t recordTerminator() const;
    std::optional<uint64_t> recordDigest(int64_t row) const;
    uint64_t currentVersion() const;
    // CSV mode on, an index and a grid.
    bool csvGuard() const;
    void bookmarkDuplicates(const csv::CSVRecordIndex& frozen,
                            const csv::CSVAnalysis::DedupeOutcome& outcome);
    // A rebuild scheduled for earlier edits is dropped (the caller reads
    // the structure again itself).
    void cancelScheduledReparse();
    // Writes the rewritten table to "<base> (<label>) <stamp>.<ext>" as the
    // window's job `title`; `done` gets the file (none on failure) and its
    // display name.
    void streamRewrite(
        std::string title, std::shared_ptr<const csv::CSVRecordIndex> frozenIndex,
        std::shared_ptr<const storage::DocumentSnapshot> snapshot,
        csv::CSVTransformer::Options options, csv::CSVTransformer::Transform transform,
        std::string label,
        std::function<void(const std::optional<csvcommands::StreamedRewrite>&, const std::string&)>
            done);

    // The grid hooks of the edits above.
    void wireEditHooks();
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
    // After an in-place patch: the index is current, the grid reads it again.
    void indexPatched();
    void selectRowAfterDelete(int64_t firstDeleted);
    void finishAlignedColumnPlan(const std::string& title, csvcommands::AlignedColumnPlan& plan,
                                 document::TavrinDocument::PreparedCompactEdits& prepared,
                                 uint64_t baseVersion,
                                 const std::shared_ptr<csv::CSVRecordIndex>& index,
                                 const std::function<void()>& completion);
    // max(expected column count, 1); 1 without an index.
    int64_t columnCountForCommands() const;
    // The column-state remap of a mapping, for after an in-place edit.
    std::function<void()> columnRemap(csvcommands::ColumnMapping mapping);
    // Runs a row filter as the window's job `title`.
    void runRowFilter(std::function<std::vector<int64_t>(const storage::DocumentSnapshot&)> run,
                      const std::string& title);

    // The window around the mode: document, panes, status line, alerts,
    // host, jobs, the CSV mode switch, split pane, undo routing and minimap.
    WindowContext context_;
    QPointer<csvui::CSVGridView> grid_;
    QPointer<QWidget> pane_;
    std::shared_ptr<csv::CSVRecordIndex> index_;
    std::optional<csv::CSVDelimiter> delimiter_;
    std::shared_ptr<platform::CancellationToken> buildCancellation_;
    // Declared after the token: destroyed first, after the token was set.
    std::unique_ptr<platform::SerialQueue> buildQueue_;
    std::optional<uint64_t> builtVersion_;
    // The head of the file startBuildAhead read, kept for the entry's first
    // frame (read and detected once); the entry takes it.
    std::vector<uint8_t> headAhead_;
    bool hasHeaderRow_ = true;
    std::vector<PendingCellCommit> pendingCommits_;
    std::optional<platform::TimerId> reparseTimer_;
    std::optional<platform::TimerId> statisticsTimer_;
    uint64_t statisticsGeneration_ = 0;
    // The generation the statistics worker reads for (a newer one stops it).
    std::shared_ptr<std::atomic<uint64_t>> statisticsCurrent_ =
        std::make_shared<std::atomic<uint64_t>>(0);
    std::string positionLabel_;
    std::string statisticsText_;
    struct AlignedUndo {
        int64_t row = 0;
        int64_t delta = 0;
        int64_t offset = 0;
    };
    std::optional<AlignedUndo> alignedUndo_;
    // The delimiter the undo or redo under way brings back.
    std::optional<csv::CSVDelimiter> stepDelimiter_;
    std::unique_ptr<csvui::CSVCellEditorPanel> cellEditor_;
    std::unique_ptr<csvui::CSVFilterPanel> filterPanel_;
    std::unique_ptr<csvui::CSVValueBrowserPanel> valueBrowser_;
    // The text filter's projection the grid's rows were last derived from.
    std::weak_ptr<search::FilterProjection> syncedProjection_;
    // A conversion under way off the main thread: its projection, its stop
    // flag, and the number of CSV row filters installed when it began.
    struct TextFilterConversion;
    std::shared_ptr<TextFilterConversion> conversion_;
    uint64_t rowFilterInstalls_ = 0;
    bool resyncPosted_ = false;
    void installTextFilterRows(const std::shared_ptr<search::FilterProjection>& projection,
                               std::vector<int64_t> rows);
    void cancelTextFilterConversion();
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavrin::window
