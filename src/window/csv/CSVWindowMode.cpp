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
#include "window/csv/CSVColumnEdits.h"
#include "window/csv/CSVFirstChunkWait.h"
#include "window/csv/CSVGridEdits.h"
#include "window/csv/CSVPanels.h"
#include "window/csv/CSVRecordFollower.h"
#include "window/csv/CSVRewrites.h"
#include "window/csv/CSVRowFilters.h"
#include "window/csv/CSVSelectionStatistics.h"
#include "window/csv/CSVTableCommands.h"
#include "window/csv/CSVTableWriter.h"

namespace tavrin::window {

namespace {

uint64_t digestOf(const std::vector<uint8_t>& bytes) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (const uint8_t b : bytes) {
        h ^= b;
        h *= 1099511628211ull;
    }
    return h;
}

// The header record is read for the column titles up to this size (what
// the cell editor takes of a record).
constexpr int64_t kHeaderRecordBytes = 4 * csvui::CSVCellEditorPanel::kEditorByteLimit;

constexpr auto kFirstChunkPoll = std::chrono::microseconds(200);

// The least pane height whose rows get their fonts before the first frame
// (a window not laid out yet has no height of its own).
constexpr int kFirstFrameMinimumHeight = 600;

void waitForFirstChunk(const csv::CSVRecordIndex& index) {
    const auto deadline = std::chrono::steady_clock::now() + csvFirstChunkWait();
    while (index.bytesScanned() == 0 && !index.isComplete() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(kFirstChunkPoll);
}

}  // namespace

std::chrono::milliseconds& csvFirstChunkWait() {
    static std::chrono::milliseconds wait = kCSVFirstChunkWait;
    return wait;
}

CSVWindowMode::CSVWindowMode(WindowText& text, WindowMessages& messages, WindowJobs& jobs,
                             WindowShell& shell, WindowViewModes& modes)
    : text_(text),
      messages_(messages),
      modes_(modes),
      rowFilters_(std::make_unique<CSVRowFilters>(*this, text, messages, jobs)),
      statistics_(std::make_unique<CSVSelectionStatistics>(*this, text, jobs)),
      gridEdits_(std::make_unique<CSVGridEdits>(*this, text, messages)),
      columnEdits_(std::make_unique<CSVColumnEdits>(*this, text, messages, jobs, shell)),
      panels_(std::make_unique<CSVPanels>(*this, text, messages, jobs, shell)),
      rewrites_(std::make_unique<CSVRewrites>(*this, text, messages, jobs, shell)),
      tableWriter_(std::make_unique<CSVTableWriter>(*this, text, messages, jobs, shell)),
      tableCommands_(std::make_unique<CSVTableCommands>(*this, text, messages, jobs, shell)),
      recordFollower_(std::make_unique<CSVRecordFollower>(text.document()->anchors())) {}

CSVWindowMode::~CSVWindowMode() {
    if (buildCancellation_) buildCancellation_->cancel();
    if (reparseTimer_) platform::mainLoop().cancel(*reparseTimer_);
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

std::optional<csv::CSVDelimiter> CSVWindowMode::detectDelimiter(
    const storage::DocumentSnapshot& snapshot, std::vector<uint8_t>& sample, bool& csvExtension,
    csv::CSVDelimiter& fallback) const {
    const auto& doc = *text_.document();
    const uint64_t length = snapshot.totalLength();
    const std::string extension = render::lowercasedExtension(doc.url());
    csvExtension =
        extension == "csv" || extension == "tsv" || extension == "psv" || extension == "dsv";
    fallback = extension == "tsv"   ? csv::CSVDelimiter::tab()
               : extension == "psv" ? csv::CSVDelimiter::pipe()
                                    : csv::CSVDelimiter::comma();
    sample = snapshot.bytes(0, std::min<uint64_t>(length, kSniffBytes));
    if (length == 0) return std::nullopt;
    return csv::CSVDelimiter::detect(
        sample, recordTerminator(),
        csvExtension ? std::optional(delimiter_.value_or(fallback)) : std::nullopt);
}

void CSVWindowMode::resetParseAnnouncements() {
    announcedInitialBuild = false;
    effectiveParseState.reset();
    pendingPromotionState.reset();
    promotionStableCycles = 0;
}

void CSVWindowMode::startBuildAhead() {
    if (isActive() || index_) return;
    const auto snapshot = text_.document()->snapshot();
    std::vector<uint8_t> sample;
    bool csvExtension = false;
    csv::CSVDelimiter fallback = csv::CSVDelimiter::comma();
    const auto detected = detectDelimiter(snapshot, sample, csvExtension, fallback);
    if (!detected) return;
    resetParseAnnouncements();
    startBuild(*detected);
    headAhead_ = std::move(sample);
}

void CSVWindowMode::enter(bool automatic) {
    auto& doc = *text_.document();
    auto snapshot = doc.snapshot();
    std::vector<uint8_t> head = std::exchange(headAhead_, {});
    if (index_ && builtVersion_ == snapshot.version()) {
        // A scan started ahead of the first entry: its first rows are
        // waited for here, as for a scan started by the entry itself.
        if (!grid_) {
            // The head the scan was started from (the same snapshot), unless
            // the scan came from elsewhere.
            if (head.empty()) {
                bool csvExtension = false;
                csv::CSVDelimiter fallback = csv::CSVDelimiter::comma();
                detectDelimiter(snapshot, head, csvExtension, fallback);
            }
            prepareFirstFrame(head);
            waitForFirstChunk(*index_);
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
    auto fail = [&] {
        if (automatic && isActive()) {
            if (grid_) {
                grid_->recordIndex.reset();
                grid_->invalidateRows();
            }
            exit();
            showWarning("File no longer parses as CSV \xE2\x80\x94 showing raw text");
        } else {
            showError("Could not parse as CSV.");
        }
    };
    if (!detected) {
        if (length > kSniffBytes) return fail();
        const bool blank = std::all_of(sample.begin(), sample.end(), [](uint8_t b) {
            return b == ' ' || b == '\t' || b == '\n' || b == '\r';
        });
        if (!blank) return fail();
        if (doc.isReadOnly() || (automatic && !csvExtension)) return fail();
        if (length > 0 && doc.isUntitled()) {
            applyDocumentEdit(false, [&] {
                return doc.applyEdit(storage::ByteRange{0, length}, std::string_view(),
                                     text_.editorView().selection());
            });
            snapshot = doc.snapshot();
        }
        if (snapshot.totalLength() == 0) {
            if (!blankGridColumns) blankGridColumns = 3;
            hasHeaderRow_ = false;
        }
        detected = delimiter_.value_or(fallback);
    }
    resetParseAnnouncements();
    startBuild(*detected);
    if (!grid_) prepareFirstFrame(sample);
    waitForFirstChunk(*index_);
    configureGrid();
}

void CSVWindowMode::startBuild(const csv::CSVDelimiter& delimiter) {
    delimiter_ = delimiter;
    if (buildCancellation_) buildCancellation_->cancel();
    auto snapshot = std::make_shared<storage::DocumentSnapshot>(text_.document()->snapshot());
    auto index = std::make_shared<csv::CSVRecordIndex>(delimiter);
    index->setTotalBytes(static_cast<int64_t>(snapshot->totalLength()));
    auto cancellation = std::make_shared<platform::CancellationToken>();
    csv::CSVRecordIndex::ScanOptions options;
    options.newline = recordTerminator();
    options.cancellation = cancellation;
    options.progress = alive_.guard([this, weakIndex = std::weak_ptr(index)](double) {
        if (auto i = weakIndex.lock()) indexProgress(i);
    });
    options.completion = alive_.guard(
        [this](std::shared_ptr<csv::CSVRecordIndex> done) { indexBuildDidFinish(done); });
    // The scan has a thread of its own: on the shared pool it would wait
    // behind the line index build of the same file, and the grid would show
    // nothing until the pool came free. It yields to the main thread as the
    // pool's workers do, so the grid's frames do not queue behind it.
    if (!buildQueue_) {
        buildQueue_ = std::make_unique<platform::SerialQueue>("csv-record-index");
        buildQueue_->async([] { platform::lowerCallingThreadPriority(); });
    }
    buildQueue_->async([index, snapshot, options] { index->scan(*snapshot, options); });
    index_ = index;
    buildCancellation_ = cancellation;
    builtVersion_ = snapshot->version();
}

void CSVWindowMode::configureGrid() {
    // The grid replaces the text panes: a second pane goes.
    modes_.closeSplitPane();
    makeGrid();
    grid_->recordIndex = index_;
    grid_->invalidateRows();
    grid_->isEditable = !text_.document()->isReadOnly();
    if (grid_->hasHeaderRow != hasHeaderRow_) {
        grid_->hasHeaderRow = hasHeaderRow_;
        grid_->rebuildColumnLayout();
    }
    grid_->setBlankColumnFallback(blankGridColumns.value_or(1));
    grid_->spillDelimiter = delimiter_ ? std::optional(delimiter_->byte) : std::nullopt;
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
    if (QWidget* widget = pane.widget())
        widget->setFocusProxy(covered && grid_ ? static_cast<QWidget*>(grid_) : nullptr);
}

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
    makeGrid();
    // The header row is the only one drawn in the header font; a screen of
    // the pane holds the rest (counted in line ends: a quoted line break only
    // makes the span shorter).
    const int paneHeight = std::max(pane_ ? pane_->height() : 0, kFirstFrameMinimumHeight);
    const auto screenRows = static_cast<int64_t>(paneHeight / grid_->rowHeight()) + 2;
    const uint8_t terminator = recordTerminator();
    size_t headerEnd = head.size(), screenEnd = head.size();
    int64_t lines = 0;
    for (size_t i = 0; i < head.size(); ++i) {
        if (head[i] != terminator) continue;
        if (lines == 0) headerEnd = i;
        if (++lines > screenRows) {
            screenEnd = i;
            break;
        }
    }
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
            if (c.isHighSurrogate() && k + 1 < text.size() && text[k + 1].isLowSurrogate()) {
                code = QChar::surrogateToUcs4(c, text[k + 1]);
                units = 2;
            }
            if (code != 0xFFFD && seen.insert(code).second) others += text.mid(k, units);
            k += units - 1;
        }
        return others;
    };
    if (const QString cells = charactersBeyondASCII(screenEnd); !cells.isEmpty())
        QFontMetricsF(grid_->cellFont()).horizontalAdvance(cells);
    if (const QString header = charactersBeyondASCII(headerEnd); !header.isEmpty())
        QFontMetricsF(grid_->headerFont()).horizontalAdvance(header);
}

void CSVWindowMode::makeGrid() {
    if (grid_) return;
    QWidget* pane = text_.editorView().widget();
    grid_ = new csvui::CSVGridView(pane->parentWidget());
    grid_->hide();
    grid_->document = text_.document();
    // The grid is a child widget: it can outlive this mode until Qt deletes it.
    grid_->onCellEdit = alive_.guard(
        [this](int64_t r, int64_t c, const std::string& t) { commitCellEdit(r, c, t); });
    grid_->onHeaderClick =
        alive_.guard([this](int64_t column) { tableCommands_->sortByHeaderClick(column); });
    gridObservers_.push_back(grid_->onSelectionChange.add([this] { updatePositionLabel(); }));
    grid_->onNotice = alive_.guard([this](const std::string& text) { showWarning(text); });
    grid_->onUndoRedo = alive_.guard([this](bool redo) { routeUndoRedo(redo); });
    grid_->onQuickFilter = alive_.guard([this](int64_t column, const std::string& value,
                                               csvui::CSVGridView::CSVQuickFilterKind kind) {
        using Kind = csvui::CSVGridView::CSVQuickFilterKind;
        csv::CSVAnalysis::CSVFilterCondition condition;
        condition.scope = csv::CSVAnalysis::CSVFilterScope::columnAt(column);
        condition.query = value;
        condition.match = kind == Kind::greaterThan ? csv::CSVAnalysis::CSVFilterMatch::greaterThan
                          : kind == Kind::lessThan  ? csv::CSVAnalysis::CSVFilterMatch::lessThan
                                                    : csv::CSVAnalysis::CSVFilterMatch::equals;
        condition.caseSensitive = true;
        condition.negate = kind == Kind::exclude;
        rowFilters_->applyAdvancedFilter({condition}, {});
    });
    grid_->onOpenValueBrowser =
        alive_.guard([this](int64_t column) { panels_->presentValueBrowser(column); });
    grid_->onOpenCellEditor = alive_.guard(
        [this](int64_t record, int64_t column) { panels_->presentCellEditor(record, column); });
    grid_->onRowCommand = alive_.guard(
        [this](const std::string& action) { gridEdits_->perform(action, std::nullopt); });
    gridEdits_->wireHooks(*grid_);
    pane_ = pane;
    pane->installEventFilter(this);
    const double size = platform::UserDefaults::standard()
                            .doubleValue(render::EditorTheme::kFontSizeKey)
                            .value_or(0);
    grid_->setZoomScale(size >= 9 && size <= 36 ? size / 13 : 1.0);
}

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
    return QObject::eventFilter(watched, event);
}

void CSVWindowMode::exit() {
    if (!isActive()) return;
    coverTextPane(false);
    if (grid_) grid_->hide();
    modes_.setCSVModeActive(false);
    modes_.updateMinimapVisibility();
    text_.editorView().widget()->setFocus(Qt::OtherFocusReason);
    text_.updateCaretPosition();
    text_.refreshStatus();
}

// ---------------------------------------------------------------------------
// Index upkeep

void CSVWindowMode::indexProgress(const std::shared_ptr<csv::CSVRecordIndex>& index) {
    if (index != index_) return;
    if (grid_) {
        if (grid_->recordIndex == index) grid_->recordsPublished();
        text_.refreshStatus();
    }
    onIndexAdvanced.notify(*index);
}

void CSVWindowMode::indexBuildDidFinish(const std::shared_ptr<csv::CSVRecordIndex>& index) {
    if (index != index_) return;  // a replaced build reports too late
    if (grid_) {
        if (grid_->recordIndex != index) grid_->replaceRecordIndex(index);
        grid_->rebuildColumnLayout();
    }
    oldIndexValidForDisplay = false;
    if (pendingScrollRestore && grid_) {
        grid_->scrollTo(*pendingScrollRestore);
        pendingScrollRestore.reset();
    }
    if (rowFilters_->owner == CSVRowFilters::Owner::csvFilter &&
        (!grid_ || !grid_->visibleRows())) {
        rowFilters_->owner = CSVRowFilters::Owner::none;
        showWarning(
            "CSV row filter cleared by the row change \xE2\x80\x94 CSV \xE2\x96\xB8 Filter "
            "Rows to reapply");
    }
    rowFilters_->recordsChangedUnderTextFilter();
    if (pendingEditCell) {
        const auto cell = *pendingEditCell;
        pendingEditCell.reset();
        if (grid_ && cell.col < index->expectedColumns() && cell.row < index->rowCount())
            grid_->beginEditing(cell);
    }
    auto commits = std::move(pendingCommits_);
    pendingCommits_.clear();
    int64_t dropped = 0;
    for (const auto& commit : commits) {
        if (commit.row > index->rowCount()) {
            ++dropped;
            continue;
        }
        // The row must still hold the bytes the commit was made against.
        if (commit.row < index->rowCount() && commit.recordDigest &&
            recordDigest(commit.row) != commit.recordDigest) {
            ++dropped;
            continue;
        }
        commitCellEdit(commit.row, commit.column, commit.text);
    }
    if (dropped > 0)
        showWarning((dropped == 1
                         ? std::string("Pending cell edit")
                         : platform::formatGroupedInteger(dropped) + " pending cell edits") +
                    " discarded \xE2\x80\x94 the rows changed");
    const auto state = index->parseState();
    if (announcedInitialBuild) {
        if (index->rowCount() == 0) {
            effectiveParseState = state;
        } else {
            const auto before = effectiveParseState;
            if (const auto text = announceParseStateChange(state)) {
                // A structure that got worse is a warning; a repair is news.
                const bool worse =
                    before && effectiveParseState &&
                    static_cast<int>(*effectiveParseState) > static_cast<int>(*before);
                showMessage(*text, effectiveParseState == csv::CSVParseState::degraded,
                            worse ? platform::MessageSeverity::warning
                                  : platform::MessageSeverity::neutral);
            }
        }
    } else {
        announcedInitialBuild = true;
        effectiveParseState = state;
        const auto stats = index->stats();
        if (state == csv::CSVParseState::warning)
            showWarning("CSV parsed with " +
                        platform::formatGroupedInteger(stats.malformedRowCount) +
                        " problematic row" + (stats.malformedRowCount == 1 ? "" : "s") +
                        " \xE2\x80\x94 see gutter markers");
        else if (state == csv::CSVParseState::degraded)
            showWarning("CSV structure issues. Column editing disabled.", true);
    }
    text_.refreshStatus();
    onIndexAdvanced.notify(*index);
}

std::optional<std::string> CSVWindowMode::announceParseStateChange(csv::CSVParseState state) {
    if (!effectiveParseState) {
        effectiveParseState = state;
        return std::nullopt;
    }
    if (state == *effectiveParseState) {
        pendingPromotionState.reset();
        promotionStableCycles = 0;
        return std::nullopt;
    }
    if (static_cast<int>(state) > static_cast<int>(*effectiveParseState)) {
        effectiveParseState = state;
        pendingPromotionState.reset();
        promotionStableCycles = 0;
        if (state == csv::CSVParseState::degraded)
            return "CSV structure changed. Column editing disabled until structure is repaired.";
        return "CSV structure issues detected \xE2\x80\x94 state: " +
               std::string(csv::toRaw(state));
    }
    if (pendingPromotionState != state) {
        pendingPromotionState = state;
        promotionStableCycles = 1;
        return std::nullopt;
    }
    if (++promotionStableCycles < 2) return std::nullopt;
    effectiveParseState = state;
    pendingPromotionState.reset();
    promotionStableCycles = 0;
    if (state == csv::CSVParseState::normal)
        return "CSV structure repaired \xE2\x80\x94 full editing available";
    return "CSV state improved \xE2\x80\x94 " + std::string(csv::toRaw(state));
}

void CSVWindowMode::rebuildIndex() {
    if (!delimiter_) return;
    startBuild(*delimiter_);
    if (oldIndexValidForDisplay && grid_ && grid_->recordIndex) {
        text_.refreshStatus();
        return;
    }
    if (!pendingScrollRestore && grid_) {
        const QRectF v = grid_->visibleRect();
        if (v.x() > 0 || v.y() > 0) pendingScrollRestore = v.topLeft();
    }
    if (grid_) {
        grid_->recordIndex = index_;
        grid_->invalidateRows();
    }
    text_.refreshStatus();
}

void CSVWindowMode::scheduleReparse() {
    if (!index_ || !delimiter_) return;
    auto& loop = platform::mainLoop();
    if (reparseTimer_) loop.cancel(*reparseTimer_);
    reparseTimer_ = loop.schedule(kReparseDelaySeconds, alive_.guard([this] {
        reparseTimer_.reset();
        commitPendingCells();
    }));
}

void CSVWindowMode::cancelScheduledReparse() {
    if (reparseTimer_) {
        platform::mainLoop().cancel(*reparseTimer_);
        reparseTimer_.reset();
    }
}

void CSVWindowMode::setDelimiter(const csv::CSVDelimiter& delimiter) {
    delimiter_ = delimiter;
    if (grid_) grid_->spillDelimiter = delimiter.byte;
}

void CSVWindowMode::commitPendingCells() {
    if (!index_) return;
    if (builtVersion_ == currentVersion()) {
        auto commits = std::move(pendingCommits_);
        pendingCommits_.clear();
        for (const auto& commit : commits) commitCellEdit(commit.row, commit.column, commit.text);
    } else {
        rebuildIndex();
    }
}

void CSVWindowMode::documentEdited() {
    rowFilters_->documentEdited();
    if (!index_ || expectAlignedEdit) return;
    oldIndexValidForDisplay = false;
    scheduleReparse();
}

void CSVWindowMode::windowWillClose() {
    if (buildCancellation_) buildCancellation_->cancel();
    buildQueue_.reset();
    if (reparseTimer_) platform::mainLoop().cancel(*reparseTimer_);
    reparseTimer_.reset();
}

void CSVWindowMode::documentReloaded() {
    discardPendingCellCommits("the file changed on disk");
    builtVersion_.reset();
    if (isActive()) enter(true);
}

// ---------------------------------------------------------------------------
// The patch protocol

bool CSVWindowMode::alignedEditPossible() const {
    return index_ && index_->isComplete() && builtVersion_ == currentVersion() &&
           !text_.document()->isSaveInProgress() && (!grid_ || !grid_->visibleRows());
}

document::EditOutcome CSVWindowMode::applyDocumentEdit(
    bool patch, const std::function<document::EditOutcome()>& edit,
    const std::function<void(const document::EditOutcome&)>& updateIndex,
    std::optional<storage::Selection> caret) {
    // While the flag is set the window's reaction to the edit leaves the
    // index alone; without it the index is rebuilt after the edit.
    expectAlignedEdit = patch;
    const document::EditOutcome outcome = edit();
    expectAlignedEdit = false;
    if (!outcome.applied) return outcome;
    if (updateIndex) updateIndex(outcome);
    if (caret)
        if (auto* view = text_.editorView().editorView())
            view->interaction().setSelection(*caret, true);
    text_.editorView().documentDidChange();
    text_.refreshStatus();
    return outcome;
}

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

void CSVWindowMode::indexPatched() {
    oldIndexValidForDisplay = true;
    builtVersion_ = currentVersion();
    if (grid_) {
        grid_->rows().forgetRows();
        grid_->update();
        grid_->rebuildColumnLayout();
    }
    updatePositionLabel();
    text_.refreshStatus();
}

void CSVWindowMode::tableEmptied(int64_t columns) {
    blankGridColumns = columns;
    hasHeaderRow_ = false;
    if (grid_) {
        grid_->setBlankColumnFallback(*blankGridColumns);
        if (grid_->hasHeaderRow) {
            grid_->hasHeaderRow = false;
            grid_->markLayoutUnmeasured();
            grid_->rebuildColumnLayout();
        }
    }
}

// ---------------------------------------------------------------------------
// Cell commits

std::optional<uint64_t> CSVWindowMode::recordDigest(int64_t row) const {
    if (!index_) return std::nullopt;
    const auto bounds = index_->recordBounds(row, false);
    if (!bounds) return std::nullopt;
    std::vector<uint8_t> bytes;
    text_.document()->snapshot().read(static_cast<uint64_t>(bounds->start),
                                      static_cast<uint64_t>(bounds->end), bytes);
    return digestOf(bytes);
}

void CSVWindowMode::recordPendingCellCommit(int64_t row, int64_t column, const std::string& text) {
    std::erase_if(pendingCommits_,
                  [&](const PendingCellCommit& p) { return p.row == row && p.column == column; });
    pendingCommits_.push_back({row, column, text, recordDigest(row)});
}

void CSVWindowMode::discardPendingCellCommits(const std::string& reason) {
    if (pendingCommits_.empty()) return;
    const size_t n = pendingCommits_.size();
    pendingCommits_.clear();
    showWarning(
        (n == 1 ? std::string("Pending cell edit")
                : platform::formatGroupedInteger(static_cast<int64_t>(n)) + " pending cell edits") +
        " discarded \xE2\x80\x94 " + reason);
}

void CSVWindowMode::commitCellEdit(int64_t row, int64_t column, const std::string& text) {
    if (!index_) return;
    auto& doc = *text_.document();
    if (doc.isReadOnly()) {
        showWarning("Read-Only \xE2\x80\x94 cannot edit cells");
        return;
    }
    const auto state = effectiveParseState.value_or(index_->parseState());
    if (state != csv::CSVParseState::normal && state != csv::CSVParseState::warning) {
        showWarning("CSV structure issues \xE2\x80\x94 cell editing disabled until repaired");
        return;
    }
    if (doc.isSaveInProgress() || !index_->isComplete() || builtVersion_ != currentVersion()) {
        recordPendingCellCommit(row, column, text);
        scheduleReparse();
        return;
    }
    const uint8_t delimiter = index_->delimiter().byte;
    const std::string encoded = csv::CSVField::quotedText(text, delimiter, false);
    const int64_t expected = index_->expectedColumns();
    const int64_t rows = index_->rowCount();
    if (row >= rows) {
        if (text.empty()) return;
        const int64_t width = std::max<int64_t>(expected, 1);
        int64_t fields = width;
        if (rows == 0) fields = std::max({width, blankGridColumns.value_or(0), column + 1});
        if (rows > 0 && column >= width) {
            // Adding a column is a CSV command of its own; the typed value
            // goes into a new record's last column instead.
            fields = column + 1;
        }
        std::vector<std::string> values(static_cast<size_t>(fields));
        values[static_cast<size_t>(column)] = text;
        appendRow(values);
        return;
    }
    const auto range = index_->byteRange(row);
    if (!range) return;
    const auto snapshot = doc.snapshot();
    std::vector<uint8_t> bytes;
    snapshot.read(static_cast<uint64_t>(range->start), static_cast<uint64_t>(range->end), bytes);
    const auto fields = csv::CSVField::split(bytes, delimiter);
    if (column < static_cast<int64_t>(fields.size())) {
        const auto& field = fields[static_cast<size_t>(column)];
        const auto current = field.bytes(bytes);
        if (std::equal(current.begin(), current.end(), encoded.begin(), encoded.end())) return;
        const uint64_t start = static_cast<uint64_t>(range->start + field.offset);
        // A record the scan marked as breaking the quoting rules (a quote
        // that never closes, bytes after a closing quote) may lose its mark
        // with the new value, which only a scan can tell: it is rebuilt.
        const bool patch = !index_->isAnomalous(row);
        if (patch)
            recordFollower_->arm(
                index_,
                {.edit = {start, static_cast<uint64_t>(field.length), encoded.size()}, .row = row});
        const auto outcome = applyDocumentEdit(
            patch,
            [&] {
                return doc.applyEdit(
                    storage::ByteRange{start, start + static_cast<uint64_t>(field.length)}, encoded,
                    text_.editorView().selection());
            },
            [&](const document::EditOutcome&) {
                if (recordFollower_->patched()) {
                    oldIndexValidForDisplay = true;
                    builtVersion_ = currentVersion();
                } else if (patch) {
                    // The document reported another edit than the one
                    // verified: the index is stale.
                    oldIndexValidForDisplay = false;
                    scheduleReparse();
                }
                if (grid_) {
                    grid_->rows().forgetRows();
                    grid_->rebuildColumnLayout();
                }
            });
        recordFollower_->disarm();
        if (!outcome.applied && outcome.status == document::EditStatus::refusedWhileSaving) {
            recordPendingCellCommit(row, column, text);
            scheduleReparse();
        }
        return;
    }
    // A short record: delimiters, then the value, at the end of its content.
    if (text.empty()) return;
    // The blank column past the last one: the table gains a column first.
    if (column >= std::max<int64_t>(expected, 1)) {
        gridEdits_->addColumn(row, text);
        return;
    }
    if (!(column < expected || (expected < 1 && column == 0))) return;
    size_t end = bytes.size();
    if (end > 0 && bytes[end - 1] == csv::kLF) --end;
    if (end > 0 && bytes[end - 1] == csv::kCR) --end;
    const std::string insertion =
        std::string(static_cast<size_t>(column) - fields.size() + 1, static_cast<char>(delimiter)) +
        encoded;
    const uint64_t at = static_cast<uint64_t>(range->start) + end;
    applyDocumentEdit(
        false,
        [&] {
            return doc.applyEdit(storage::ByteRange{at, at}, insertion,
                                 text_.editorView().selection());
        },
        [&](const document::EditOutcome&) {
            if (grid_) {
                grid_->rows().forgetRows();
                grid_->rebuildColumnLayout();
            }
            updatePositionLabel();
        });
}

bool CSVWindowMode::lastRowQuoteUnclosed() const {
    return index_ && index_->isComplete() && csvcommands::lastRecordQuoteUnclosed(*index_);
}

bool CSVWindowMode::appendRow(const std::vector<std::string>& values) {
    auto& doc = *text_.document();
    if (!index_ || !delimiter_) return false;
    if (lastRowQuoteUnclosed()) {
        showWarning(kUnclosedLastRowMessage);
        return false;
    }
    if (doc.isSaveInProgress()) {
        showWarning("Editing is unavailable while saving \xE2\x80\x94 try again in a moment");
        return false;
    }
    const uint8_t delimiter = delimiter_->byte;
    const int64_t width =
        std::max<int64_t>({static_cast<int64_t>(values.size()), index_->expectedColumns(), 1});
    std::string record;
    for (int64_t i = 0; i < width; ++i) {
        if (i) record.push_back(static_cast<char>(delimiter));
        if (i < static_cast<int64_t>(values.size()))
            record += csv::CSVField::quotedText(values[static_cast<size_t>(i)], delimiter, false);
    }
    const std::string terminator = doc.lineEnding() == storage::LineEnding::crlf ? "\r\n"
                                   : doc.lineEnding() == storage::LineEnding::cr ? "\r"
                                                                                 : "\n";
    const uint64_t length = doc.length();
    std::string prefix;
    if (length > 0) {
        const auto last = doc.snapshot().byte(length - 1);
        if (last && *last != csv::kLF && *last != csv::kCR) prefix = terminator;
    }
    // Only a complete index that describes the current bytes is patched.
    const bool patch = index_->isComplete() && builtVersion_ == currentVersion();
    const std::string appended = prefix + record + terminator;
    if (patch)
        recordFollower_->arm(index_, {.edit = {length, 0, appended.size()},
                                      .row = index_->rowCount() - 1,
                                      .append = CSVRecordFollower::Append{
                                          width, static_cast<int64_t>(prefix.size())}});
    const auto outcome = applyDocumentEdit(
        patch,
        [&] {
            return doc.applyEdit(storage::ByteRange{length, length}, appended,
                                 text_.editorView().selection());
        },
        [&](const document::EditOutcome&) {
            if (recordFollower_->patched()) {
                builtVersion_ = currentVersion();
            } else {
                if (patch) oldIndexValidForDisplay = false;
                scheduleReparse();
            }
            if (grid_) {
                grid_->rows().forgetRows();
                grid_->rebuildColumnLayout();
            }
        });
    recordFollower_->disarm();
    return outcome.applied;
}

void CSVWindowMode::routeUndoRedo(bool redo) {
    modes_.routeUndoRedo(!redo);
}

void CSVWindowMode::prepareUndoRedo(bool isUndo) {
    alignedUndo_.reset();
    stepDelimiter_.reset();
    recordFollower_->disarm();
    auto& doc = *text_.document();
    if (!index_ || !index_->isComplete() || builtVersion_ != currentVersion() || !delimiter_)
        return;
    const storage::UndoEntry* top =
        isUndo ? doc.history().nextUndoStep() : doc.history().nextRedoStep();
    if (!top) return;
    const storage::UndoEntry& entry = *top;
    if (entry.isBatch || entry.batchSubEdits) return;
    const auto& removed = isUndo ? entry.insertedBytes : entry.originalBytes;
    const auto& putBack = isUndo ? entry.originalBytes : entry.insertedBytes;
    // Undoing or redoing a delimiter conversion brings its text's delimiter
    // back with it.
    if (entry.docOffsetAtEdit == 0 && removed.size() == doc.snapshot().totalLength()) {
        const auto& swaps = rewrites_->delimiterSwaps;
        for (auto swap = swaps.rbegin(); swap != swaps.rend(); ++swap) {
            const auto& from = isUndo ? swap->after : swap->before;
            const auto& to = isUndo ? swap->before : swap->after;
            const uint64_t fromLength = isUndo ? swap->lengthAfter : swap->lengthBefore;
            const uint64_t toLength = isUndo ? swap->lengthBefore : swap->lengthAfter;
            if (from.byte == delimiter_->byte && removed.size() == fromLength &&
                putBack.size() == toLength) {
                stepDelimiter_ = to;
                break;
            }
        }
    }
    const uint8_t delimiter = delimiter_->byte;
    auto structural = [delimiter](const std::vector<uint8_t>& bytes) {
        return std::any_of(bytes.begin(), bytes.end(), [delimiter](uint8_t b) {
            return b == csv::kLF || b == csv::kCR || b == csv::kQuote || b == delimiter;
        });
    };
    if (structural(removed) || structural(putBack)) return;
    const auto row = index_->row(static_cast<int64_t>(entry.docOffsetAtEdit));
    if (!row) return;
    const auto range = index_->byteRange(*row);
    if (!range || range->end < static_cast<int64_t>(entry.docOffsetAtEdit + removed.size())) return;
    alignedUndo_ = AlignedUndo{*row, static_cast<int64_t>(entry.docOffsetAtEdit)};
    recordFollower_->arm(
        index_, {.edit = {entry.docOffsetAtEdit, removed.size(), putBack.size()}, .row = *row});
    expectAlignedEdit = true;
}

bool CSVWindowMode::routeBackgroundReplay(bool isUndo) {
    return columnEdits_->routeBackgroundReplay(isUndo);
}

void CSVWindowMode::markIndexCurrent() {
    oldIndexValidForDisplay = true;
    builtVersion_ = currentVersion();
}

void CSVWindowMode::undoRedoApplied() {
    expectAlignedEdit = false;
    const auto plan = alignedUndo_;
    alignedUndo_.reset();
    const bool patched = recordFollower_->patched();
    recordFollower_->disarm();
    if (!index_) return;
    if (plan && patched) {
        // A step inside one record: the record follower moved the row starts
        // after it.
        oldIndexValidForDisplay = true;
        builtVersion_ = currentVersion();
        if (grid_) {
            grid_->rows().forgetRows();
            grid_->rebuildColumnLayout();
            if (const auto range = index_->byteRange(plan->row)) {
                std::vector<uint8_t> bytes;
                text_.document()->snapshot().read(static_cast<uint64_t>(range->start),
                                                  static_cast<uint64_t>(range->end), bytes);
                const auto fields = csv::CSVField::split(bytes, delimiter_->byte);
                int64_t column = 0;
                for (size_t i = 0; i < fields.size(); ++i)
                    if (fields[i].offset <= plan->offset - range->start)
                        column = static_cast<int64_t>(i);
                grid_->selection().goToCell(plan->row, column);
            }
        }
        text_.refreshStatus();
        return;
    }
    if (builtVersion_ == currentVersion()) return;
    // The undone bytes no longer match the index's row starts: rebuild at
    // once rather than draw torn rows until the debounce.
    if (reparseTimer_) {
        platform::mainLoop().cancel(*reparseTimer_);
        reparseTimer_.reset();
    }
    oldIndexValidForDisplay = false;
    if (stepDelimiter_) {
        delimiter_ = *stepDelimiter_;
        if (grid_) grid_->spillDelimiter = stepDelimiter_->byte;
        stepDelimiter_.reset();
    }
    rebuildIndex();
}

// ---------------------------------------------------------------------------
// The commands' frame

std::vector<std::string> CSVWindowMode::columnTitles() const {
    if (!index_) return {};
    std::optional<std::vector<std::string>> header;
    if (hasHeaderRow_) {
        if (const auto range = index_->byteRange(0)) {
            std::vector<uint8_t> bytes;
            const int64_t end = std::min(range->end, range->start + kHeaderRecordBytes);
            text_.document()->snapshot().read(static_cast<uint64_t>(range->start),
                                              static_cast<uint64_t>(end), bytes);
            header.emplace();
            for (const auto& field : csv::CSVField::split(bytes, index_->delimiter().byte))
                header->push_back(field.textIn(bytes));
        }
    }
    return csvcommands::columnTitles(index_->stats().expectedColumns, header);
}

bool CSVWindowMode::csvGuard() const {
    return commandGuard(false) && index_ && grid_;
}

bool CSVWindowMode::indexIsCurrent(bool forEditing) const {
    if (!modes_.csvModeActive() || !index_ || !index_->isComplete()) return false;
    const auto& doc = *text_.document();
    if (builtVersion_ != doc.contentVersion()) return false;
    const csv::CSVParseState state = effectiveParseState.value_or(index_->parseState());
    if (state != csv::CSVParseState::normal && state != csv::CSVParseState::warning) return false;
    return !forEditing || !doc.isReadOnly();
}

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
    state.cellSelected = grid && grid->selectedCell().has_value();
    state.columnOrCell = grid && (grid->selectedColumn() || grid->selectedCell());
    state.unfiltered = !grid || !grid->visibleRows().has_value();
    state.hasHeader = mode->hasHeaderRow();
    return state;
}

void CSVWindowMode::registerActions(ActionRegistry& registry, const WindowText& windowText,
                                    WindowViewModes& windowModes) {
    const WindowText* text = &windowText;
    WindowViewModes* modes = &windowModes;
    registry.add(
        kToggleCSVModeAction,
        [modes](int) {
            return ActionState{true, modes->csvModeActive()};
        },
        [modes](int) { modes->csvMode().toggle(); });
    registry.add(
        kToggleHeaderRowAction,
        [text, modes](int) {
            const CSVMenuState state = menuState(*text, *modes);
            return ActionState{state.index != nullptr, state.hasHeader};
        },
        [modes](int) { modes->csvMode().toggleHeaderRow(); });
    // The features' commands: each feature judges its own, and runs them
    // past its guard again.
    for (const std::string& action : CSVTableCommands::actionNames()) {
        registry.add(
            action,
            [text, modes, action](int) {
                return CSVTableCommands::validate(action, menuState(*text, *modes));
            },
            [modes, action](int) { modes->csvMode().performCommand(action); });
    }
    for (const std::string& action : CSVRewrites::actionNames()) {
        registry.add(
            action,
            [text, modes, action](int) {
                return CSVRewrites::validate(action, menuState(*text, *modes));
            },
            [modes, action](int tag) { modes->csvMode().performRewrite(action, tag); });
    }
    for (const std::string& action : CSVGridEdits::actionNames()) {
        registry.add(
            action,
            [text, modes, action](int tag) {
                return CSVGridEdits::validate(action, menuState(*text, *modes), tag);
            },
            [modes, action](int tag) { modes->csvMode().performEditCommand(action, tag); });
    }
    for (const std::string& action : CSVColumnEdits::actionNames()) {
        registry.add(
            action,
            [text, modes, action](int) {
                return CSVColumnEdits::validate(action, menuState(*text, *modes));
            },
            [modes, action](int) { modes->csvMode().performColumnCommand(action); });
    }
    // The fills are the grid's own commands, while it shows.
    const auto visibleGrid = [modes]() -> csvui::CSVGridView* {
        CSVWindowMode* mode = modes->builtCSVMode();
        return modes->csvModeActive() && mode ? mode->grid() : nullptr;
    };
    using Grid = csvui::CSVGridView;
    const std::pair<std::string_view, std::optional<csv::FillDirection>> fills[] = {
        {Grid::kFillDownAction, csv::FillDirection::down},
        {Grid::kFillUpAction, csv::FillDirection::up},
        {Grid::kFillRightAction, csv::FillDirection::right},
        {Grid::kFillLeftAction, csv::FillDirection::left},
        {Grid::kFillSeriesAction, std::nullopt},
    };
    for (const auto& [name, direction] : fills) {
        const std::string action(name);
        registry.add(
            action,
            [visibleGrid, action](int) {
                Grid* grid = visibleGrid();
                return ActionState{grid && grid->validateAction(action)};
            },
            [visibleGrid, direction](int) {
                Grid* grid = visibleGrid();
                if (!grid) return;
                if (direction)
                    grid->clipboard().fillCommand(*direction);
                else
                    grid->clipboard().fillSeries();
            });
    }
}

void CSVWindowMode::performCommand(std::string_view action) {
    tableCommands_->perform(action);
}

void CSVWindowMode::performRewrite(std::string_view action, int tag) {
    rewrites_->perform(action, tag);
}

void CSVWindowMode::performEditCommand(std::string_view action, std::optional<int> tag) {
    gridEdits_->perform(action, tag);
}

void CSVWindowMode::performColumnCommand(std::string_view action) {
    columnEdits_->perform(action);
}

csvcommands::CSVGuardState CSVWindowMode::guardState() const {
    csvcommands::CSVGuardState state;
    state.csvModeActive = isActive();
    state.hasIndex = index_ != nullptr;
    state.indexComplete = index_ && index_->isComplete();
    state.builtVersion = builtVersion_;
    state.currentVersion = currentVersion();
    state.readOnly = text_.document()->isReadOnly();
    state.parseState =
        effectiveParseState.value_or(index_ ? index_->parseState() : csv::CSVParseState::normal);
    return state;
}

bool CSVWindowMode::commandGuard(bool forEditing) const {
    return csvcommands::csvGuardPasses(guardState(), forEditing);
}

std::optional<int64_t> CSVWindowMode::selectedColumnForCommand() {
    if (grid_ && grid_->selectedColumn()) return *grid_->selectedColumn();
    if (grid_ && grid_->selectedCell()) return grid_->selectedCell()->col;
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
    hasHeaderRow_ = hasHeader;
    if (grid_ && grid_->hasHeaderRow != hasHeader) {
        grid_->hasHeaderRow = hasHeader;
        grid_->markLayoutUnmeasured();
        grid_->rebuildColumnLayout();
    }
    updatePositionLabel();
    showMessage(hasHeader ? "First row treated as header" : "First row treated as data");
}

void CSVWindowMode::updateEditability() {
    if (grid_) grid_->isEditable = !text_.document()->isReadOnly();
}

std::optional<std::string> CSVWindowMode::statusSummary() const {
    if (!index_) return std::nullopt;
    const auto state = effectiveParseState.value_or(index_->parseState());
    std::string text(csv::toRaw(state));
    if (pendingPromotionState && *pendingPromotionState != state)
        text += " (\xE2\x86\x92 " + std::string(csv::toRaw(*pendingPromotionState)) + "? " +
                std::to_string(promotionStableCycles) + "/2)";
    const auto stats = index_->stats();
    text += " \xC2\xB7 " + platform::formatGroupedInteger(stats.rowCount) + " rows \xC3\x97 " +
            std::to_string(stats.expectedColumns) + " cols";
    if (!index_->isComplete()) {
        const int64_t total = index_->totalBytes();
        const int64_t percent =
            total == 0 ? 100 : static_cast<int64_t>(100.0 * index_->bytesScanned() / total);
        text += " \xC2\xB7 parsing " + std::to_string(percent) + "%";
    }
    if (isActive()) text += " \xC2\xB7 grid";
    return text;
}

std::string CSVWindowMode::statisticsText() const {
    return statistics_->text();
}

void CSVWindowMode::updatePositionLabel() {
    if (!isActive() || !grid_) return;
    std::string label;
    if (index_ && grid_->recordIndex) {
        std::optional<QStringList> headers;
        if (hasHeaderRow_) headers = grid_->rows().cells(0);
        auto columnName = [&](int64_t c) {
            std::string title = std::to_string(c + 1);
            if (headers) {
                if (c < headers->size())
                    title += ": " + (*headers)[c].left(20).toStdString();
                else
                    return "Column " + std::to_string(c + 1);
            } else if (c >= std::max<int64_t>(grid_->columnCount(), index_->expectedColumns())) {
                return "Column " + std::to_string(c + 1);
            }
            return title;
        };
        if (const auto& cell = grid_->selectedCell()) {
            if (!hasHeaderRow_)
                label = "Row " + platform::formatGroupedInteger(cell->row + 1) + " \xC2\xB7 " +
                        columnName(cell->col);
            else if (cell->row == 0)
                label = "Header \xC2\xB7 " + columnName(cell->col);
            else
                label = "Row " + platform::formatGroupedInteger(cell->row) + " \xC2\xB7 " +
                        columnName(cell->col);
        } else if (const auto& column = grid_->selectedColumn()) {
            label = "Column \xC2\xB7 " + columnName(*column);
        }
    }
    positionLabel_ = label;
    if (text_.statusBar()) text_.statusBar()->setPositionText(QString::fromStdString(label));
    statistics_->schedule();
}

}  // namespace tavrin::window
