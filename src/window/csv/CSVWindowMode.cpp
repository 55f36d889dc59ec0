// The editor window's CSV mode (see CSVWindowMode.h).

#include "window/csv/CSVWindowMode.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QLabel>
#include <QScrollBar>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <utility>

#include "csv/CSVAnalysis.h"
#include "csv/fill/FillModel.h"
#include "csvcommands/RowOrder.h"
#include "csvui/CSVCellEditorPanel.h"
#include "csvui/CSVFilterPanel.h"
#include "csvui/CSVGridView.h"
#include "csvui/CSVValueBrowserPanel.h"
#include "document/TavrinDocument.h"
#include "editor/TextInteraction.h"
#include "editor/ui/EditorView.h"
#include "platform/ByteCountFormatter.h"
#include "platform/Queues.h"
#include "platform/ThreadPriority.h"
#include "platform/UserDefaults.h"
#include "render/DocumentLanguage.h"
#include "render/EditorTheme.h"
#include "render/ui/MinimapView.h"
#include "text/ParseDouble.h"
#include "window/DocumentJobs.h"
#include "window/StatusBarView.h"
#include "window/WindowPane.h"
#include "window/csv/CSVCellCommits.h"
#include "window/csv/CSVColumnEdits.h"
#include "window/csv/CSVFirstChunkWait.h"
#include "window/csv/CSVGridEdits.h"
#include "window/csv/CSVGridRequests.h"
#include "window/csv/CSVIndexUpkeep.h"
#include "window/csv/CSVPanels.h"
#include "window/csv/CSVRewrites.h"
#include "window/csv/CSVRowFilters.h"
#include "window/csv/CSVSelectionStatistics.h"
#include "window/csv/CSVTableCommands.h"
#include "window/csv/CSVTableWriter.h"

namespace tavrin::window {

namespace {

// The header record is read for the column titles up to this size (what
// the cell editor takes of a record).
constexpr int64_t kHeaderRecordBytes = 4 * csvui::CSVCellEditorPanel::kEditorByteLimit;

// The pause between two looks at the scan's progress. The wait can end up to about one pause after
// the first rows are in or the deadline has passed.
constexpr auto kFirstChunkPoll = std::chrono::microseconds(200);

// The least pane height whose rows get their fonts before the first frame
// (a window not laid out yet has no height of its own).
constexpr int kFirstFrameMinimumHeight = 600;

// Blocks the calling thread until the scan has reported its first bytes, has finished, or the time
// limit is reached. The test for a finished scan matters for an empty document, whose byte count
// stays at zero. After a timeout the caller goes on with whatever the index holds so far.
void waitForFirstChunk(const csv::CSVRecordIndex& index) {
    // The deadline is fixed once on the steady clock, so neither the sleeps nor a change of the
    // system time can stretch it.
    const auto deadline = std::chrono::steady_clock::now() + csvFirstChunkWait();
    while (index.bytesScanned() == 0 && !index.isComplete() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(kFirstChunkPoll);
}

}  // namespace

// Returns a reference to one process-wide value, so an assignment through it changes the limit of
// each later wait. A wait already running keeps the deadline it computed.
std::chrono::milliseconds& csvFirstChunkWait() {
    static std::chrono::milliseconds wait = kCSVFirstChunkWait;
    return wait;
}

// The members are built in the order the header declares them, whatever the order here, and each
// feature receives this mode while it is still being built. The index upkeep is declared first of
// the features, so it exists before the others and is destroyed after them.
CSVWindowMode::CSVWindowMode(WindowText& text, WindowMessages& messages, WindowJobs& jobs,
                             WindowShell& shell, WindowViewModes& modes)
    : text_(text),
      messages_(messages),
      modes_(modes),
      indexUpkeep_(std::make_unique<CSVIndexUpkeep>(*this, text, messages)),
      cellCommits_(std::make_unique<CSVCellCommits>(*this, text, messages)),
      rowFilters_(std::make_unique<CSVRowFilters>(*this, text, messages, jobs)),
      statistics_(std::make_unique<CSVSelectionStatistics>(*this, text, jobs)),
      gridEdits_(std::make_unique<CSVGridEdits>(*this, text, messages)),
      columnEdits_(std::make_unique<CSVColumnEdits>(*this, text, messages, jobs, shell)),
      panels_(std::make_unique<CSVPanels>(*this, text, messages, jobs, shell)),
      rewrites_(std::make_unique<CSVRewrites>(*this, text, messages, jobs, shell)),
      tableWriter_(std::make_unique<CSVTableWriter>(*this, text, messages, jobs, shell)),
      tableCommands_(std::make_unique<CSVTableCommands>(*this, text, messages, jobs, shell)),
      gridRequests_(std::make_unique<CSVGridRequests>(*this, messages, modes)) {}

// The host pointer is taken back before the members go, since the grid's host is owned by this
// mode. The guarded pointer reads null when Qt has already deleted the grid, and then there is
// nothing to take back.
CSVWindowMode::~CSVWindowMode() {
    if (grid_) grid_->setHost(nullptr);
}

WindowCSVTable& WindowViewModes::csvTable() {
    return csvMode();
}

// Gives null while no mode has been made and does not make one, unlike csvTable(), which goes
// through the call that makes the mode on demand.
const WindowCSVTable* WindowViewModes::builtCSVTable() const {
    return builtCSVMode();
}

csvui::CSVGridView* CSVWindowMode::grid() const {
    return grid_;
}

bool CSVWindowMode::isActive() const {
    return modes_.csvModeActive();
}

uint64_t CSVWindowMode::currentVersion() const {
    return text_.document()->contentVersion();
}

// Every line ending other than a lone CR is scanned by its LF. The answer follows the document's
// current line ending, so detection and the first-frame row count agree on it.
uint8_t CSVWindowMode::recordTerminator() const {
    return text_.document()->lineEnding() == storage::LineEnding::cr ? csv::kCR : csv::kLF;
}

void CSVWindowMode::showMessage(const std::string& text, bool persistent,
                                platform::MessageSeverity severity) {
    messages_.showMessage(text, persistent, severity);
}

// ---------------------------------------------------------------------------
// Entering and leaving

void CSVWindowMode::toggle() {
    if (isActive())
        exit();
    else
        enter(false);
}

// Fills all three output parameters before the first return, so a caller can still use the sample,
// the extension flag and the fallback when no delimiter was found. An empty document gives no
// delimiter.
std::optional<csv::CSVDelimiter> CSVWindowMode::detectDelimiter(
    const storage::DocumentSnapshot& snapshot, std::vector<uint8_t>& sample, bool& csvExtension,
    csv::CSVDelimiter& fallback) const {
    const auto& doc = *text_.document();
    const uint64_t length = snapshot.totalLength();
    const std::string extension = render::lowercasedExtension(doc.url());
    csvExtension =
        extension == "csv" || extension == "tsv" || extension == "psv" || extension == "dsv";
    // Names with no delimiter of their own, .dsv among them, fall back to the comma.
    fallback = extension == "tsv"   ? csv::CSVDelimiter::tab()
               : extension == "psv" ? csv::CSVDelimiter::pipe()
                                    : csv::CSVDelimiter::comma();
    sample = snapshot.bytes(0, std::min<uint64_t>(length, kSniffBytes));
    if (length == 0) return std::nullopt;
    // Only a table extension passes a hint to the detection, and the delimiter already in use goes
    // before the extension's. A .tsv file whose table was read with commas is therefore tried with
    // the comma as its hint, not the tab.
    return csv::CSVDelimiter::detect(
        sample, recordTerminator(),
        csvExtension ? std::optional(indexUpkeep_->delimiter().value_or(fallback)) : std::nullopt);
}

// Does nothing when the mode is active or an index already exists, so it cannot disturb a scan
// under way. When no delimiter is found, no state has been changed and the entry starts from
// scratch.
void CSVWindowMode::startBuildAhead() {
    if (isActive() || index()) return;
    const auto snapshot = text_.document()->snapshot();
    std::vector<uint8_t> sample;
    bool csvExtension = false;
    csv::CSVDelimiter fallback = csv::CSVDelimiter::comma();
    const auto detected = detectDelimiter(snapshot, sample, csvExtension, fallback);
    if (!detected) return;
    indexUpkeep_->structure().reset();
    indexUpkeep_->startBuild(*detected);
    // Kept only once a scan has started, so that a stored head belongs to the same snapshot as
    // that scan.
    headAhead_ = std::move(sample);
}

// Takes one of two ways to configureGrid(). An index built from the current version is used as it
// is; otherwise the delimiter is detected again and a new scan started. `automatic` is false for
// the user's toggle and true after a reload, and decides how a blank file and a failure are
// handled.
void CSVWindowMode::enter(bool automatic) {
    auto& doc = *text_.document();
    auto snapshot = doc.snapshot();
    // Emptied on each entry, whichever way it goes, so a head left from an older version cannot
    // serve a later one. If the versions differ below, it is dropped and the head is read again.
    std::vector<uint8_t> head = std::exchange(headAhead_, {});
    // An edit made after the early scan began changes the content version, and the stale index is
    // then not used. Leaving the mode and coming back with the text unchanged also lands here,
    // with the grid already made, and needs no wait.
    if (index() && indexUpkeep_->builtVersion() == snapshot.version()) {
        // A scan started ahead of the first entry: its first rows are
        // waited for here, as for a scan started by the entry itself.
        if (!grid_) {
            // The head the scan was started from (the same snapshot), unless
            // the scan came from elsewhere.
            if (head.empty()) {
                // Only the head is wanted from this call. The delimiter it returns is ignored
                // because the scan has already settled on one.
                bool csvExtension = false;
                csv::CSVDelimiter fallback = csv::CSVDelimiter::comma();
                detectDelimiter(snapshot, head, csvExtension, fallback);
            }
            // Before the wait, so that the font loading overlaps with the scan. In the other order
            // the two delays would add up.
            prepareFirstFrame(head);
            waitForFirstChunk(*index());
        }
        configureGrid();
        return;
    }
    const uint64_t length = snapshot.totalLength();
    std::vector<uint8_t> sample;
    bool csvExtension = false;
    csv::CSVDelimiter fallback = csv::CSVDelimiter::comma();
    std::optional<csv::CSVDelimiter> detected =
        detectDelimiter(snapshot, sample, csvExtension, fallback);
    // The one way out for text that cannot be shown as a table. If a reload hits a grid on screen,
    // the mode is left and the raw text shown; otherwise the grid was never brought up, and a
    // message is enough.
    auto fail = [&] {
        if (automatic && isActive()) {
            if (grid_) {
                // The index describes the earlier text, so the grid lets go of it before it is
                // hidden.
                grid_->rows().setRecordIndex(nullptr);
                grid_->invalidateRows();
            }
            exit();
            showWarning("File no longer parses as CSV \xE2\x80\x94 showing raw text");
        } else {
            showError("Could not parse as CSV.");
        }
    };
    if (!detected) {
        // The sample stops at 102,400 bytes, so a longer file cannot be called blank from it. A
        // file of 102,400 bytes or less is in the sample entirely.
        if (length > kSniffBytes) return fail();
        const bool blank = std::all_of(sample.begin(), sample.end(), [](uint8_t b) {
            return b == ' ' || b == '\t' || b == '\n' || b == '\r';
        });
        if (!blank) return fail();
        // A blank document becomes an empty grid to type into, which needs a document that takes
        // edits. On an automatic entry it also needs a table extension: a blank .txt file fails
        // here, while a blank .csv file goes on.
        if (doc.isReadOnly() || (automatic && !csvExtension)) return fail();
        // Stray blanks in an untitled document are removed so that the grid starts from zero
        // bytes. A blank file that has a name keeps its contents.
        if (length > 0 && doc.isUntitled()) {
            applyDocumentEdit(false, [&] {
                return doc.applyEdit(storage::ByteRange{0, length}, std::string_view(),
                                     text_.editorView().selection());
            });
            // The old snapshot still shows the text before the edit, and both the length test
            // below and the scan must see the result. If the edit was refused, the length stays
            // above zero and the empty-grid setup is skipped.
            snapshot = doc.snapshot();
        }
        // An empty document has no record to serve as a header. It gets three blank columns unless
        // a count is already kept, for instance by tableEmptied() after the last row went.
        if (snapshot.totalLength() == 0) {
            if (!blankGridColumns_) blankGridColumns_ = 3;
            hasHeaderRow_ = false;
        }
        detected = indexUpkeep_->delimiter().value_or(fallback);
    }
    indexUpkeep_->structure().reset();
    indexUpkeep_->startBuild(*detected);
    // A grid kept from an earlier entry skips this step. On a first entry the scan is already
    // running by now, so the work here costs little extra waiting.
    if (!grid_) prepareFirstFrame(sample);
    waitForFirstChunk(*index());
    configureGrid();
}

// The common end of both ways through enter(), also run when a reload finds the grid on screen. It
// therefore sets each property again instead of assuming a new grid.
void CSVWindowMode::configureGrid() {
    // The grid replaces the text panes: a second pane goes.
    modes_.closeSplitPane();
    makeGrid();
    grid_->rows().setRecordIndex(index());
    grid_->invalidateRows();
    grid_->setEditable(!text_.document()->isReadOnly());
    // The header setting may have changed while there was no grid or in the empty-document branch
    // of enter(). The column layout is rebuilt only when the two really differ.
    if (grid_->rows().hasHeaderRow() != hasHeaderRow_) {
        grid_->rows().setHasHeaderRow(hasHeaderRow_);
        grid_->rebuildColumnLayout();
    }
    grid_->setBlankColumnFallback(blankGridColumns_.value_or(1));
    const auto& delimiter = indexUpkeep_->delimiter();
    grid_->clipboard().setSpillDelimiter(delimiter ? std::optional(delimiter->byte) : std::nullopt);
    // The switch comes before the steps that depend on it: updatePositionLabel() returns early
    // while the mode is inactive. The minimap's visibility is settled next, because placeGrid()
    // reads it to decide how wide the grid is.
    modes_.setCSVModeActive(true);
    modes_.updateMinimapVisibility();
    placeGrid();
    grid_->show();
    grid_->raise();
    coverTextPane(true);
    // The grid starts with every record; an active text filter then takes
    // over its rows.
    rowFilters_->forgetTextFilterRows();
    updatePositionLabel();
    grid_->setFocus(Qt::OtherFocusReason);
    text_.refreshStatus();
}

void CSVWindowMode::coverTextPane(bool covered) {
    WindowPane& pane = text_.editorView();
    // The text under the grid takes no keys and no edits, whatever gives it
    // the focus; and whatever gives the text pane the focus (the window
    // becoming active, a bar closing) gives it to the grid instead.
    if (auto* view = pane.editorView()) view->setCovered(covered);
    // The proxy is cleared when the text is uncovered, and also when there is no grid to receive
    // the focus.
    if (QWidget* widget = pane.widget())
        widget->setFocusProxy(covered && grid_ ? static_cast<QWidget*>(grid_) : nullptr);
}

// The window's focus widget is asked for, not the application's, so the check also works while
// another window is active.
void CSVWindowMode::focusGrid() {
    if (!grid_ || !isActive()) return;
    // The inline editor, open in the grid, keeps the keys.
    if (QWidget* focus = grid_->window()->focusWidget();
        focus && (focus == grid_ || grid_->isAncestorOf(focus)))
        return;
    grid_->setFocus(Qt::OtherFocusReason);
}

void CSVWindowMode::prepareFirstFrame(const std::vector<uint8_t>& head) {
    // While the scan reads its first rows, the main thread makes the grid and
    // loads the fonts its first frame needs: the font files that cover the
    // other scripts of the rows that frame shows are found and opened here
    // instead of in the middle of it. Rows further down load theirs when
    // they are drawn, after the first frame.
    modes_.closeSplitPane();
    // The row height and both fonts used below are read from the grid, so it has to exist first.
    // It stays hidden until configureGrid().
    makeGrid();
    // The header row is the only one drawn in the header font; a screen of
    // the pane holds the rest (counted in line ends: a quoted line break only
    // makes the span shorter).
    const int paneHeight = std::max(pane_ ? pane_->height() : 0, kFirstFrameMinimumHeight);
    // The two extra rows cover one cut off by the division and one more. For a pane of 600 pixels
    // and rows of 24, this is 600 / 24 + 2 = 27.
    const auto screenRows = static_cast<int64_t>(paneHeight / grid_->rowHeight()) + 2;
    const uint8_t terminator = recordTerminator();
    // Both ends start at the end of the head, which is right when the head has fewer lines than a
    // screen, or no line end at all.
    size_t headerEnd = head.size(), screenEnd = head.size();
    int64_t lines = 0;
    for (size_t i = 0; i < head.size(); ++i) {
        if (head[i] != terminator) continue;
        if (lines == 0) headerEnd = i;
        // The count includes the header's line end, so with 27 screen rows the loop stops at the
        // 28th: the header and 27 rows below it.
        if (++lines > screenRows) {
            screenEnd = i;
            break;
        }
    }
    // Gathers each character beyond ASCII once, from the start of the head up to `end`. Repeats
    // add no new font to find, and the limit of 512 distinct characters bounds the measuring for
    // text in large scripts.
    const auto charactersBeyondASCII = [&](size_t end) {
        const QString text = QString::fromUtf8(reinterpret_cast<const char*>(head.data()),
                                               static_cast<qsizetype>(end));
        QString others;
        std::set<char32_t> seen;
        for (qsizetype k = 0; k < text.size() && seen.size() < 512; ++k) {
            const QChar c = text[k];
            if (c.unicode() < 0x80) continue;
            char32_t code = c.unicode();
            qsizetype units = 1;
            // A character outside the basic plane takes two UTF-16 units. They are joined to one
            // code for the duplicate check and copied together, since half a pair cannot be drawn.
            if (c.isHighSurrogate() && k + 1 < text.size() && text[k + 1].isLowSurrogate()) {
                code = QChar::surrogateToUcs4(c, text[k + 1]);
                units = 2;
            }
            // The replacement character is left out: decoding yields it for invalid bytes and for
            // a character cut in two at the end of the range.
            if (code != 0xFFFD && seen.insert(code).second) others += text.mid(k, units);
            k += units - 1;
        }
        return others;
    };
    // The measured width is thrown away. Measuring is what makes Qt look up and load fonts for
    // these characters, and plain ASCII text skips it.
    if (const QString cells = charactersBeyondASCII(screenEnd); !cells.isEmpty())
        QFontMetricsF(grid_->cellFont()).horizontalAdvance(cells);
    if (const QString header = charactersBeyondASCII(headerEnd); !header.isEmpty())
        QFontMetricsF(grid_->headerFont()).horizontalAdvance(header);
}

// Runs its body once; later calls find the grid and return. If Qt has deleted the grid, the
// guarded pointer is null and a new one is made.
void CSVWindowMode::makeGrid() {
    if (grid_) return;
    QWidget* pane = text_.editorView().widget();
    // The grid becomes a sibling of the text pane, not its child, so that it can also lie over the
    // minimap. Both then share the coordinates placeGrid() works in.
    grid_ = new csvui::CSVGridView(pane->parentWidget());
    grid_->hide();
    grid_->rows().setDocument(text_.document());
    // The grid is a child widget: it can outlive this mode until Qt deletes
    // it (the mode takes its requests back as it goes).
    grid_->setHost(gridRequests_.get());
    // The observer captures this mode, which is why its token is kept among the mode's own
    // members.
    gridObservers_.push_back(grid_->selection().onChange.add([this] { updatePositionLabel(); }));
    pane_ = pane;
    // The grid is in no layout here, so the pane's resize and move events are what keep it in
    // place (see eventFilter).
    pane->installEventFilter(this);
    const double size = platform::UserDefaults::standard()
                            .doubleValue(render::EditorTheme::kFontSizeKey)
                            .value_or(0);
    // The zoom is the editor's font size relative to 13: a size of 26 gives 2.0. A missing setting
    // reads as 0 and, like any size outside 9 to 36, gives 1.0.
    grid_->setZoomScale(size >= 9 && size <= 36 ? size / 13 : 1.0);
}

// The geometry is recomputed in full on each call, so calls may repeat in any order. A hidden
// minimap adds nothing to the area.
void CSVWindowMode::placeGrid() {
    if (!grid_ || !pane_) return;
    QWidget* pane = pane_;
    // The grid covers the text pane and the minimap beside it.
    QRect area = pane->geometry();
    if (modes_.minimapView() && modes_.minimapView()->isVisible())
        area = area.united(modes_.minimapView()->geometry());
    grid_->setGeometry(area);
}

bool CSVWindowMode::eventFilter(QObject* watched, QEvent* event) {
    if (grid_ && pane_ && watched == pane_ &&
        (event->type() == QEvent::Resize || event->type() == QEvent::Move))
        placeGrid();
    // The event is passed on to the base class after the grid has been placed, so the pane still
    // handles its own resize or move.
    return QObject::eventFilter(watched, event);
}

// Leaves the grid and the index in place, which lets the next entry reuse both if the text has not
// changed.
void CSVWindowMode::exit() {
    if (!isActive()) return;
    // Uncovering comes first: while the focus proxy is set, the setFocus() call below would send
    // the keys to the hidden grid instead of the text.
    coverTextPane(false);
    if (grid_) grid_->hide();
    modes_.setCSVModeActive(false);
    modes_.updateMinimapVisibility();
    text_.editorView().widget()->setFocus(Qt::OtherFocusReason);
    text_.updateCaretPosition();
    text_.refreshStatus();
}

// ---------------------------------------------------------------------------
// What the window tells the mode

void CSVWindowMode::documentEdited() {
    rowFilters_->documentEdited();
    indexUpkeep_->documentEdited();
}

void CSVWindowMode::documentReloaded() {
    // Pending cell values were typed against the old text, so they are dropped before anything is
    // scanned again.
    cellCommits_->discardPending("the file changed on disk");
    // Makes the version test in enter() fail, so the reloaded text is scanned anew. With the mode
    // inactive nothing is scanned now, and the next entry does it.
    indexUpkeep_->forgetBuiltVersion();
    if (isActive()) enter(true);
}

void CSVWindowMode::windowWillClose() {
    indexUpkeep_->stop();
}

void CSVWindowMode::prepareUndoRedo(bool isUndo) {
    indexUpkeep_->prepareUndoRedo(isUndo);
}

void CSVWindowMode::undoRedoApplied() {
    indexUpkeep_->undoRedoApplied();
}

bool CSVWindowMode::routeBackgroundReplay(bool isUndo) {
    return columnEdits_->routeBackgroundReplay(isUndo);
}

std::optional<std::string> CSVWindowMode::statusSummary() const {
    return indexUpkeep_->statusSummary();
}

// ---------------------------------------------------------------------------
// The table

const std::shared_ptr<csv::CSVRecordIndex>& CSVWindowMode::index() const {
    return indexUpkeep_->index();
}

std::optional<csv::CSVDelimiter> CSVWindowMode::delimiter() const {
    return indexUpkeep_->delimiter();
}

platform::ObserverToken CSVWindowMode::observeIndex(
    std::function<void(const csv::CSVRecordIndex&)> observer) {
    return indexUpkeep_->observe(std::move(observer));
}

// ---------------------------------------------------------------------------
// Editing the document

document::EditOutcome CSVWindowMode::applyDocumentEdit(
    bool patch, const std::function<document::EditOutcome()>& edit,
    const std::function<void(const document::EditOutcome&)>& updateIndex,
    std::optional<storage::Selection> caret) {
    // While the flag is set the window's reaction to the edit leaves the
    // index alone; without it the index is rebuilt after the edit.
    indexUpkeep_->setExpectAlignedEdit(patch);
    const document::EditOutcome outcome = edit();
    // Cleared before the outcome is examined, so a refused edit does not leave the flag set for
    // the next one.
    indexUpkeep_->setExpectAlignedEdit(false);
    // A refusal changes nothing: records, caret, panes and status line stay as they were, and the
    // caller reports the reason.
    if (!outcome.applied) return outcome;
    // The records are brought up to date before the text pane and the status line are refreshed,
    // since the status line's summary is drawn from the index.
    if (updateIndex) updateIndex(outcome);
    if (caret)
        if (auto* view = text_.editorView().editorView())
            view->interaction().setSelection(*caret, true);
    text_.editorView().documentDidChange();
    text_.refreshStatus();
    return outcome;
}

// Goes through as an edit that does not patch, so the index is built again instead of adjusted.
// The selection at the time of the call is handed to the edit, while the caret itself moves to the
// start only if the edit applied.
document::EditOutcome CSVWindowMode::replaceWholeText(
    uint64_t length, std::span<const uint8_t> text, const std::string& title,
    std::optional<document::UndoPreflight> preflight) {
    auto& doc = *text_.document();
    const auto outcome = applyDocumentEdit(
        false,
        [&] {
            return doc.applyEdit(storage::ByteRange{0, length}, text,
                                 text_.editorView().selection(), preflight);
        },
        {}, storage::Selection{0, 0});
    if (!outcome.applied) showWarning(doc.editUnavailableMessage(title, outcome));
    return outcome;
}

void CSVWindowMode::setBlankGridColumns(int64_t columns) {
    blankGridColumns_ = columns;
    if (grid_) grid_->setBlankColumnFallback(columns);
}

// Changes the header setting quietly: unlike setHasHeaderRow(), it shows no message and does not
// refresh the position label.
void CSVWindowMode::tableEmptied(int64_t columns) {
    setBlankGridColumns(columns);
    hasHeaderRow_ = false;
    if (grid_) {
        if (grid_->rows().hasHeaderRow()) {
            grid_->rows().setHasHeaderRow(false);
            grid_->markLayoutUnmeasured();
            grid_->rebuildColumnLayout();
        }
    }
}

// ---------------------------------------------------------------------------
// The commands' frame

std::vector<std::string> CSVWindowMode::columnTitles() const {
    // Without an index there is no column count, so the list is empty. When the header row is off
    // or the first record is not yet known, the titles are made without names.
    if (!index()) return {};
    std::optional<std::vector<std::string>> header;
    if (hasHeaderRow_) {
        if (const auto range = index()->byteRange(0)) {
            std::vector<uint8_t> bytes;
            // Limits how much of a very long first record is read. The number of titles does not
            // depend on it, since the index's expected column count is passed separately.
            const int64_t end = std::min(range->end, range->start + kHeaderRecordBytes);
            text_.document()->snapshot().read(static_cast<uint64_t>(range->start),
                                              static_cast<uint64_t>(end), bytes);
            header.emplace();
            for (const auto& field : csv::CSVField::split(bytes, index()->delimiter().byte))
                header->push_back(field.textIn(bytes));
        }
    }
    return csvcommands::columnTitles(index()->stats().expectedColumns, header);
}

// Adds the grid to the guard for commands that do not edit, for callers that go on to use the
// index and the grid directly.
bool CSVWindowMode::csvGuard() const {
    return commandGuard(false) && index() && grid_;
}

bool CSVWindowMode::indexIsCurrent(bool forEditing) const {
    if (!modes_.csvModeActive() || !index() || !index()->isComplete()) return false;
    const auto& doc = *text_.document();
    // Compares versions, so an index built from version 7 does not count once the document is at
    // 8, even though its scan is complete.
    if (indexUpkeep_->builtVersion() != doc.contentVersion()) return false;
    const csv::CSVParseState state = indexUpkeep_->parseState();
    // A table parsed with warnings is still good enough for the commands; the remaining parse
    // states are not.
    if (state != csv::CSVParseState::normal && state != csv::CSVParseState::warning) return false;
    return !forEditing || !doc.isReadOnly();
}

// Asks for the mode without making it, so opening a menu does not create one. With no mode yet,
// the defaults of CSVMenuState stand.
CSVMenuState CSVWindowMode::menuState(const WindowText& text, const WindowViewModes& modes) {
    CSVMenuState state;
    state.text = &text;
    state.modes = &modes;
    const CSVWindowMode* mode = modes.builtCSVMode();
    if (!mode) return state;
    state.grid = mode->grid();
    state.index = mode->index().get();
    state.ready = mode->indexIsCurrent(false);
    state.editable = mode->indexIsCurrent(true);
    const csvui::CSVGridView* grid = state.grid;
    state.cellSelected = grid && grid->selection().selectedCell().has_value();
    state.columnOrCell =
        grid && (grid->selection().selectedColumn() || grid->selection().selectedCell());
    // Tests whether the grid has a list of visible rows, not how long it is: a filter that matches
    // nothing still counts as a filter.
    state.unfiltered = !grid || !grid->rows().visibleRows().has_value();
    state.hasHeader = mode->hasHeaderRow();
    return state;
}

void CSVActionRegistrar::add(std::string_view name, Judge judge, Run run) {
    // The callbacks hold pointers to the window's parts and not to this registrar, which is a
    // local object in registerActions() and is gone when they run. The parts must outlive the
    // registry's use of them.
    const WindowText* text = &text_;
    WindowViewModes* modes = &modes_;
    registry_.add(
        name,
        [text, modes, judge = std::move(judge)](int tag) {
            return judge(CSVWindowMode::menuState(*text, *modes), tag);
        },
        [modes, run = std::move(run)](int tag) { run(modes->csvMode(), tag); });
}

platform::ActionSpecs CSVWindowMode::actionSpecs() {
    using Menu = csvui::CSVGridContextMenu;
    static constexpr platform::ActionSpec kSpecs[] = {
        {.name = WindowViewModes::kToggleCSVModeAction, .title = "CSV Grid", .checkable = true},
        {.name = kToggleHeaderRowAction, .title = "First Row Is Header", .checkable = true},
        {Menu::kFillDownAction, "Fill Down", "Ctrl+D"},
        {Menu::kFillUpAction, "Fill Up"},
        {Menu::kFillRightAction, "Fill Right", "Ctrl+R"},
        {Menu::kFillLeftAction, "Fill Left"},
        {Menu::kFillSeriesAction, "Fill Series\u2026"},
    };
    return kSpecs;
}

void CSVWindowMode::registerActions(ActionRegistry& registry, const WindowText& windowText,
                                    WindowViewModes& windowModes) {
    WindowViewModes* modes = &windowModes;
    // Registered directly, because this command must be available before there is a mode: its
    // state needs only the view modes, and running it makes the mode.
    registry.add(
        WindowViewModes::kToggleCSVModeAction,
        [modes](int) {
            return ActionState{true, modes->csvModeActive()};
        },
        [modes](int) { modes->csvMode().toggle(); });
    CSVActionRegistrar csv(registry, windowText, windowModes);
    csv.add(
        kToggleHeaderRowAction,
        [](const CSVMenuState& state, int) {
            // Enabled as soon as there is an index, even while the grid is hidden or the scan is
            // still running.
            return ActionState{state.index != nullptr, state.hasHeader};
        },
        [](CSVWindowMode& mode, int) { mode.toggleHeaderRow(); });
    // The features' commands, each registered by its feature.
    CSVTableCommands::registerActions(csv);
    CSVRewrites::registerActions(csv);
    CSVGridEdits::registerActions(csv);
    CSVColumnEdits::registerActions(csv);
    // The fills are the grid's own commands, while it shows; the grid
    // judges them.
    const auto visibleGrid = [modes]() -> csvui::CSVGridView* {
        // Asks only for a mode that already exists, so judging a fill command does not create one.
        CSVWindowMode* mode = modes->builtCSVMode();
        return modes->csvModeActive() && mode ? mode->grid() : nullptr;
    };
    using Grid = csvui::CSVGridView;
    using Menu = csvui::CSVGridContextMenu;
    // A direction selects a plain fill; the entry without one stands for the series command.
    const std::pair<std::string_view, std::optional<csv::FillDirection>> fills[] = {
        {Menu::kFillDownAction, csv::FillDirection::down},
        {Menu::kFillUpAction, csv::FillDirection::up},
        {Menu::kFillRightAction, csv::FillDirection::right},
        {Menu::kFillLeftAction, csv::FillDirection::left},
        {Menu::kFillSeriesAction, std::nullopt},
    };
    for (const auto& [name, direction] : fills) {
        registry.add(
            name,
            [visibleGrid, action = std::string(name)](int) {
                Grid* grid = visibleGrid();
                return ActionState{grid && grid->validateAction(action)};
            },
            [visibleGrid, direction](int) {
                Grid* grid = visibleGrid();
                // The grid is looked up again at run time and may no longer be showing, in which
                // case the command does nothing.
                if (!grid) return;
                if (direction)
                    grid->clipboard().fillCommand(*direction);
                else
                    grid->clipboard().fillSeries();
            });
    }
}

// Collects plain values for csvGuardPasses(), so the decision itself needs no window. Completeness
// is false when there is no index.
csvcommands::CSVGuardState CSVWindowMode::guardState() const {
    csvcommands::CSVGuardState state;
    state.csvModeActive = isActive();
    state.hasIndex = index() != nullptr;
    state.indexComplete = index() && index()->isComplete();
    state.builtVersion = indexUpkeep_->builtVersion();
    state.currentVersion = currentVersion();
    state.readOnly = text_.document()->isReadOnly();
    state.parseState = indexUpkeep_->parseState();
    return state;
}

bool CSVWindowMode::commandGuard(bool forEditing) const {
    return csvcommands::csvGuardPasses(guardState(), forEditing);
}

// A selected column takes precedence over a selected cell. The result counts from zero, while the
// labels shown to the user count from one.
std::optional<int64_t> CSVWindowMode::selectedColumnForCommand() {
    if (grid_ && grid_->selection().selectedColumn()) return *grid_->selection().selectedColumn();
    if (grid_ && grid_->selection().selectedCell()) return grid_->selection().selectedCell()->col;
    showWarning("Select a cell in the target column first");
    return std::nullopt;
}

document::UndoPreflight CSVWindowMode::undoPreflight() {
    const auto& undo = text_.document()->history().store();
    return csvcommands::measureUndoPreflight(text_.document()->snapshot().totalLength(),
                                             undo.currentCapBytes());
}

// ---------------------------------------------------------------------------
// Header, status, label, statistics

void CSVWindowMode::setHasHeaderRow(bool hasHeader) {
    // Stored first, because the label below reads it, and stored even with no grid:
    // configureGrid() carries the setting over once there is one.
    hasHeaderRow_ = hasHeader;
    if (grid_ && grid_->rows().hasHeaderRow() != hasHeader) {
        grid_->rows().setHasHeaderRow(hasHeader);
        grid_->markLayoutUnmeasured();
        grid_->rebuildColumnLayout();
    }
    updatePositionLabel();
    showMessage(hasHeader ? "First row treated as header" : "First row treated as data");
}

void CSVWindowMode::updateEditability() {
    if (grid_) grid_->setEditable(!text_.document()->isReadOnly());
}

std::string CSVWindowMode::statisticsText() const {
    return statistics_->text();
}

void CSVWindowMode::updatePositionLabel() {
    // While the grid is not showing, the label keeps its last text and no statistics run is
    // scheduled.
    if (!isActive() || !grid_) return;
    std::string label;
    if (index() && grid_->rows().recordIndex()) {
        std::optional<QStringList> headers;
        // The first record is read once per update and shared by both label forms below.
        if (hasHeaderRow_) headers = grid_->rows().cells(0);
        auto columnName = [&](int64_t c) {
            // With a header, column index 2 titled Price gives "3: Price", the name cut to 20
            // characters. An index past the header's last field gives "Column 7" for index 6.
            std::string title = std::to_string(c + 1);
            if (headers) {
                if (c < headers->size())
                    title += ": " + (*headers)[c].left(20).toStdString();
                else
                    return "Column " + std::to_string(c + 1);
            } else if (c >= std::max<int64_t>(grid_->columnCount(), index()->expectedColumns())) {
                // Without a header, a column inside the table is just its number; one beyond both
                // the grid's columns and the expected count gets the word in front.
                return "Column " + std::to_string(c + 1);
            }
            return title;
        };
        if (const auto& cell = grid_->selection().selectedCell()) {
            // Rows are numbered as data rows. Row index 4 reads "Row 5" without a header, but "Row
            // 4" with one, because the header takes index 0 and has a label of its own.
            if (!hasHeaderRow_)
                label = "Row " + platform::formatGroupedInteger(cell->row + 1) + " \xC2\xB7 " +
                        columnName(cell->col);
            else if (cell->row == 0)
                label = "Header \xC2\xB7 " + columnName(cell->col);
            else
                label = "Row " + platform::formatGroupedInteger(cell->row) + " \xC2\xB7 " +
                        columnName(cell->col);
        } else if (const auto& column = grid_->selection().selectedColumn()) {
            label = "Column \xC2\xB7 " + columnName(*column);
        }
    }
    // An empty label is stored and shown too, which clears the old position when nothing is
    // selected.
    positionLabel_ = label;
    if (text_.statusBar()) text_.statusBar()->setPositionText(QString::fromStdString(label));
    // Scheduled on every update that gets this far, also with nothing selected, so the statistics
    // follow a cleared selection as well.
    statistics_->schedule();
}

}  // namespace tavrin::window
