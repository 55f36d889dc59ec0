// The CSV table's record index kept in step with the document (see
// CSVIndexUpkeep.h).

#include "window/csv/CSVIndexUpkeep.h"

#include <algorithm>

#include "csvui/CSVGridView.h"
#include "document/TavrinDocument.h"
#include "platform/ByteCountFormatter.h"
#include "platform/ThreadPriority.h"
#include "window/WindowPane.h"
#include "window/csv/CSVCellCommits.h"
#include "window/csv/CSVRecordFollower.h"
#include "window/csv/CSVRewrites.h"
#include "window/csv/CSVRowFilters.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::window {

// Keeps the table's record index matched to the document's text, by a background scan of a
// snapshot or by accepting row starts patched in place. builtVersion_ holds the content version
// the index stands for; any other version means it is out of date. Ordinary edits restart a delay
// timer, while an undo or redo is bracketed by prepareUndoRedo before and undoRedoApplied after
// it. Scan callbacks count only for the index now in index_. A finished scan's parse state passes
// through announce, which takes a worse state at once and a better one after two scans in a row.
std::optional<std::string> CSVStructureWatch::announce(csv::CSVParseState state) {
    if (!effective) {
        effective = state;
        return std::nullopt;
    }
    if (state == *effective) {
        // A scan that agrees with the effective state breaks the run, so a half-confirmed
        // improvement has to start counting again.
        pendingPromotion.reset();
        promotionStableCycles = 0;
        return std::nullopt;
    }
    // The comparison relies on the enum's order, a higher value being a worse state. Reordering
    // the enum would swap warnings and repairs.
    if (static_cast<int>(state) > static_cast<int>(*effective)) {
        effective = state;
        pendingPromotion.reset();
        promotionStableCycles = 0;
        if (state == csv::CSVParseState::degraded)
            return "CSV structure changed. Column editing disabled until structure is repaired.";
        return "CSV structure issues detected \xE2\x80\x94 state: " +
               std::string(csv::toRaw(state));
    }
    // The first sight of a better state, or of a different better one, only starts its count at 1
    // and says nothing.
    if (pendingPromotion != state) {
        pendingPromotion = state;
        promotionStableCycles = 1;
        return std::nullopt;
    }
    // With degraded in effect, a first normal scan leaves the count at 1; a second raises it to 2,
    // makes normal effective and returns the repair message.
    if (++promotionStableCycles < 2) return std::nullopt;
    effective = state;
    pendingPromotion.reset();
    promotionStableCycles = 0;
    if (state == csv::CSVParseState::normal)
        return "CSV structure repaired \xE2\x80\x94 full editing available";
    return "CSV state improved \xE2\x80\x94 " + std::string(csv::toRaw(state));
}

CSVIndexUpkeep::CSVIndexUpkeep(CSVWindowMode& mode, WindowText& text, WindowMessages& messages)
    : mode_(mode),
      text_(text),
      messages_(messages),
      recordFollower_(std::make_unique<CSVRecordFollower>(text.document()->anchors())) {}

// The timer sits in the main loop, outside this object, so it has to be taken back here; the
// cancelled token lets a running scan end early.
CSVIndexUpkeep::~CSVIndexUpkeep() {
    if (buildCancellation_) buildCancellation_->cancel();
    if (reparseTimer_) platform::mainLoop().cancel(*reparseTimer_);
}

uint64_t CSVIndexUpkeep::currentVersion() const {
    return text_.document()->contentVersion();
}

// Only text with lone CR line ends needs CR. CRLF also ends in LF, so LF serves for both.
uint8_t CSVIndexUpkeep::recordTerminator() const {
    return text_.document()->lineEnding() == storage::LineEnding::cr ? csv::kCR : csv::kLF;
}

// Any edit that moves the content version makes this false until a new scan completes or
// markCurrent stamps the patched index.
bool CSVIndexUpkeep::isCurrent() const {
    return index_ && index_->isComplete() && builtVersion_ == currentVersion();
}

// The announced state wins over the index's own, so an improvement still waiting for its second
// scan is not reported yet. Without either, the state is normal.
csv::CSVParseState CSVIndexUpkeep::parseState() const {
    return structure_.effective.value_or(index_ ? index_->parseState()
                                                : csv::CSVParseState::normal);
}

void CSVIndexUpkeep::setDelimiter(const csv::CSVDelimiter& delimiter) {
    delimiter_ = delimiter;
    // The grid's clipboard is given the delimiter separately, so both have to change together.
    // Nothing is rescanned here.
    if (auto* grid = mode_.grid()) grid->clipboard().setSpillDelimiter(delimiter.byte);
}

std::optional<std::string> CSVIndexUpkeep::statusSummary() const {
    if (!index_) return std::nullopt;
    const auto state = parseState();
    std::string text(csv::toRaw(state));
    // The count shown is 1/2: at 2 the state has become effective and the pending one is gone.
    if (structure_.pendingPromotion && *structure_.pendingPromotion != state)
        text += " (\xE2\x86\x92 " + std::string(csv::toRaw(*structure_.pendingPromotion)) + "? " +
                std::to_string(structure_.promotionStableCycles) + "/2)";
    const auto stats = index_->stats();
    text += " \xC2\xB7 " + platform::formatGroupedInteger(stats.rowCount) + " rows \xC3\x97 " +
            std::to_string(stats.expectedColumns) + " cols";
    if (!index_->isComplete()) {
        const int64_t total = index_->totalBytes();
        // An empty document counts as fully parsed, which also avoids dividing by zero. The cast
        // cuts the fraction off: 999 of 1000 bytes gives 99.
        const int64_t percent =
            total == 0 ? 100 : static_cast<int64_t>(100.0 * index_->bytesScanned() / total);
        text += " \xC2\xB7 parsing " + std::to_string(percent) + "%";
    }
    if (mode_.isActive()) text += " \xC2\xB7 grid";
    return text;
}

// ---------------------------------------------------------------------------
// Scans

void CSVIndexUpkeep::startBuild(const csv::CSVDelimiter& delimiter) {
    delimiter_ = delimiter;
    // Scans share one serial queue, so the new one would otherwise wait for the old one to run to
    // its end.
    if (buildCancellation_) buildCancellation_->cancel();
    // The scan reads this fixed snapshot on its own thread while the document can go on being
    // edited; the queued job shares its ownership.
    auto snapshot = std::make_shared<storage::DocumentSnapshot>(text_.document()->snapshot());
    auto index = std::make_shared<csv::CSVRecordIndex>(delimiter);
    index->setTotalBytes(static_cast<int64_t>(snapshot->totalLength()));
    auto cancellation = std::make_shared<platform::CancellationToken>();
    csv::CSVRecordIndex::ScanOptions options;
    options.newline = recordTerminator();
    options.cancellation = cancellation;
    // The index is held weakly so that the callback does not by itself keep a replaced index
    // alive.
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
        // Queued once, ahead of the first scan, so the priority is already lowered when that scan
        // starts.
        buildQueue_->async([] { platform::lowerCallingThreadPriority(); });
    }
    buildQueue_->async([index, snapshot, options] { index->scan(*snapshot, options); });
    // The index becomes the current one before it is complete; the grid can show records as they
    // are published, and callbacks are checked against it.
    index_ = index;
    buildCancellation_ = cancellation;
    // The version is the snapshot's, not the one at the scan's end, so an edit made during the
    // scan leaves the finished index marked out of date.
    builtVersion_ = snapshot->version();
}

void CSVIndexUpkeep::rebuild() {
    if (!delimiter_) return;
    startBuild(*delimiter_);
    csvui::CSVGridView* grid = mode_.grid();
    // The index on display still matches the text, so the grid keeps drawing it and
    // indexBuildDidFinish swaps in the new one. This avoids showing a partly filled table.
    if (oldIndexValidForDisplay_ && grid && grid->rows().recordIndex()) {
        text_.refreshStatus();
        return;
    }
    // Saved before the new, still unfilled index replaces the rows. A position already waiting is
    // kept, since a second rebuild would otherwise store the view as the first one left it.
    if (!pendingScrollRestore_ && grid) {
        const QRectF v = grid->visibleRect();
        if (v.x() > 0 || v.y() > 0) pendingScrollRestore_ = v.topLeft();
    }
    if (grid) {
        grid->rows().setRecordIndex(index_);
        grid->invalidateRows();
    }
    text_.refreshStatus();
}

void CSVIndexUpkeep::scheduleReparse() {
    if (!index_ || !delimiter_) return;
    auto& loop = platform::mainLoop();
    // Each edit replaces the waiting timer, so a burst of edits ends in one call after the last of
    // them.
    if (reparseTimer_) loop.cancel(*reparseTimer_);
    reparseTimer_ = loop.schedule(kReparseDelaySeconds, alive_.guard([this] {
        // The fired timer's handle is dropped first, so that nothing called from here tries to
        // cancel it.
        reparseTimer_.reset();
        mode_.cellCommits().commitPending();
    }));
}

void CSVIndexUpkeep::cancelScheduledReparse() {
    if (reparseTimer_) {
        platform::mainLoop().cancel(*reparseTimer_);
        reparseTimer_.reset();
    }
}

void CSVIndexUpkeep::documentEdited() {
    // An edit that prepareUndoRedo announced is left out: its row starts are patched, and
    // undoRedoApplied settles the rest.
    if (!index_ || expectAlignedEdit_) return;
    oldIndexValidForDisplay_ = false;
    scheduleReparse();
}

void CSVIndexUpkeep::stop() {
    if (buildCancellation_) buildCancellation_->cancel();
    // The cancel above comes first so that a running scan can end early. A later startBuild makes
    // a new queue.
    buildQueue_.reset();
    if (reparseTimer_) platform::mainLoop().cancel(*reparseTimer_);
    reparseTimer_.reset();
}

void CSVIndexUpkeep::indexProgress(const std::shared_ptr<csv::CSVRecordIndex>& index) {
    if (index != index_) return;
    if (auto* grid = mode_.grid()) {
        // During a rebuild behind the old rows the grid still draws another index and must not be
        // told of these records; the listeners below hear of them either way.
        if (grid->rows().recordIndex() == index) grid->recordsPublished();
        text_.refreshStatus();
    }
    onIndexAdvanced_.notify(*index);
}

void CSVIndexUpkeep::indexBuildDidFinish(const std::shared_ptr<csv::CSVRecordIndex>& index) {
    if (index != index_) return;  // a replaced build reports too late
    csvui::CSVGridView* grid = mode_.grid();
    if (grid) {
        // True when rebuild left the old index on display; otherwise the grid has had this one
        // since the scan began.
        if (grid->rows().recordIndex() != index) grid->replaceRecordIndex(index);
        grid->rebuildColumnLayout();
    }
    // Leave to keep an old index on display ends with this build; markCurrent grants it again.
    oldIndexValidForDisplay_ = false;
    // The scroll waits until now because the rows and column widths it depends on are complete
    // only here.
    if (pendingScrollRestore_ && grid) {
        grid->scrollTo(*pendingScrollRestore_);
        pendingScrollRestore_.reset();
    }
    if (mode_.rowFilters().forgetCSVFilterIfGone()) {
        messages_.showWarning(
            "CSV row filter cleared by the row change \xE2\x80\x94 CSV \xE2\x96\xB8 Filter "
            "Rows to reapply");
    }
    mode_.rowFilters().recordsChangedUnderTextFilter();
    mode_.cellCommits().indexRebuilt(*index);
    const auto state = index->parseState();
    // The first finished build sets the baseline and reports only problems; later ones report
    // changes against it.
    if (structure_.announcedInitialBuild) {
        // An emptied table takes its state silently, without a message about a changed structure.
        if (index->rowCount() == 0) {
            structure_.effective = state;
        } else {
            // Copied before the call, because announce overwrites the effective state and the
            // severity depends on both values.
            const auto before = structure_.effective;
            if (const auto text = structure_.announce(state)) {
                // A structure that got worse is a warning; a repair is news.
                const auto after = structure_.effective;
                const bool worse =
                    before && after && static_cast<int>(*after) > static_cast<int>(*before);
                messages_.showMessage(*text, after == csv::CSVParseState::degraded,
                                      worse ? platform::MessageSeverity::warning
                                            : platform::MessageSeverity::neutral);
            }
        }
    } else {
        structure_.announcedInitialBuild = true;
        structure_.effective = state;
        const auto stats = index->stats();
        if (state == csv::CSVParseState::warning)
            messages_.showWarning("CSV parsed with " +
                                  platform::formatGroupedInteger(stats.malformedRowCount) +
                                  " problematic row" + (stats.malformedRowCount == 1 ? "" : "s") +
                                  " \xE2\x80\x94 see gutter markers");
        else if (state == csv::CSVParseState::degraded)
            messages_.showWarning("CSV structure issues. Column editing disabled.", true);
    }
    text_.refreshStatus();
    onIndexAdvanced_.notify(*index);
}

// ---------------------------------------------------------------------------
// Edits patched in place

bool CSVIndexUpkeep::alignedEditPossible() const {
    const csvui::CSVGridView* grid = mode_.grid();
    // Patching needs row starts that match the text exactly, no save under way and no filtered row
    // list in the grid. Without a grid the last condition holds by itself.
    return index_ && index_->isComplete() && builtVersion_ == currentVersion() &&
           !text_.document()->isSaveInProgress() && (!grid || !grid->rows().visibleRows());
}

// Vouches for the index without checking it: the caller must already have adjusted the row starts
// to the present text, or isCurrent would accept wrong rows.
void CSVIndexUpkeep::markCurrent() {
    oldIndexValidForDisplay_ = true;
    builtVersion_ = currentVersion();
}

void CSVIndexUpkeep::patched() {
    // Comes first, so that the grid's redraw and layout below already find the index marked as
    // current.
    markCurrent();
    if (auto* grid = mode_.grid()) {
        grid->rows().forgetRows();
        grid->update();
        grid->rebuildColumnLayout();
    }
    mode_.updatePositionLabel();
    text_.refreshStatus();
}

void CSVIndexUpkeep::prepareUndoRedo(bool isUndo) {
    // What an earlier step left behind is cleared before any early return, so undoRedoApplied
    // cannot act on a stale plan.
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
    // The follower is armed with a single edit in a single row, which a batch does not fit.
    if (entry.isBatch || entry.batchSubEdits) return;
    // Undo takes out what the edit inserted and puts the original back; redo does the reverse. If
    // "12" became "345", undo removes 3 bytes and puts back 2.
    const auto& removed = isUndo ? entry.insertedBytes : entry.originalBytes;
    const auto& putBack = isUndo ? entry.originalBytes : entry.insertedBytes;
    // Undoing or redoing a delimiter conversion brings its text's delimiter
    // back with it.
    if (entry.docOffsetAtEdit == 0 && removed.size() == doc.snapshot().totalLength()) {
        const auto& swaps = mode_.rewrites().delimiterSwaps();
        // Newest swap first. One matches when the delimiter it led to is the present one and both
        // text lengths agree, so a whole-text edit of another kind is not readily taken for a
        // conversion.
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
    // These bytes can start or end a record or field, or change how the bytes after them are read.
    // Without them on either side, the edit only changes lengths within one record.
    auto structural = [delimiter](const std::vector<uint8_t>& bytes) {
        return std::any_of(bytes.begin(), bytes.end(), [delimiter](uint8_t b) {
            return b == csv::kLF || b == csv::kCR || b == csv::kQuote || b == delimiter;
        });
    };
    // A delimiter found above stays set through this return; undoRedoApplied uses it for the full
    // rebuild.
    if (structural(removed) || structural(putBack)) return;
    const auto row = index_->row(static_cast<int64_t>(entry.docOffsetAtEdit));
    if (!row) return;
    const auto range = index_->byteRange(*row);
    // The removed bytes must end inside the same record. In a record at 100 to 120, removing 10
    // bytes at 115 would reach 125, so the step is left to a rebuild.
    if (!range || range->end < static_cast<int64_t>(entry.docOffsetAtEdit + removed.size())) return;
    alignedUndo_ = AlignedUndo{*row, static_cast<int64_t>(entry.docOffsetAtEdit)};
    // The follower gets the edit in offsets from before the step, so it has to be armed before the
    // document changes.
    recordFollower_->arm(
        index_, {.edit = {entry.docOffsetAtEdit, removed.size(), putBack.size()}, .row = *row});
    // Makes documentEdited ignore the coming change; undoRedoApplied lifts this again, so the two
    // calls must stay paired.
    expectAlignedEdit_ = true;
}

void CSVIndexUpkeep::undoRedoApplied() {
    expectAlignedEdit_ = false;
    const auto plan = alignedUndo_;
    alignedUndo_.reset();
    // Asked before disarm, which ends the follower's watch on this edit.
    const bool followed = recordFollower_->patched();
    recordFollower_->disarm();
    if (!index_) return;
    csvui::CSVGridView* grid = mode_.grid();
    if (plan && followed) {
        // A step inside one record: the record follower moved the row starts
        // after it.
        markCurrent();
        if (grid) {
            grid->rows().forgetRows();
            grid->rebuildColumnLayout();
            if (const auto range = index_->byteRange(plan->row)) {
                std::vector<uint8_t> bytes;
                text_.document()->snapshot().read(static_cast<uint64_t>(range->start),
                                                  static_cast<uint64_t>(range->end), bytes);
                const auto fields = csv::CSVField::split(bytes, delimiter_->byte);
                int64_t column = 0;
                // The last field starting at or before the edit is the one selected. With the
                // record at 100, fields at 0, 4 and 9 and the edit at 106, the offset is 6 and the
                // column is 1.
                for (size_t i = 0; i < fields.size(); ++i)
                    if (fields[i].offset <= plan->offset - range->start)
                        column = static_cast<int64_t>(i);
                grid->selection().goToCell(plan->row, column);
            }
        }
        text_.refreshStatus();
        return;
    }
    // The index already stands for the present text, so no scan is needed.
    if (builtVersion_ == currentVersion()) return;
    // The undone bytes no longer match the index's row starts: rebuild at
    // once rather than draw torn rows until the debounce.
    cancelScheduledReparse();
    // Cleared before rebuild, which would otherwise keep the outdated rows on display.
    oldIndexValidForDisplay_ = false;
    // The delimiter has to be in place before rebuild, which scans with delimiter_.
    if (stepDelimiter_) {
        delimiter_ = *stepDelimiter_;
        if (grid) grid->clipboard().setSpillDelimiter(stepDelimiter_->byte);
        stepDelimiter_.reset();
    }
    rebuild();
}

}  // namespace tavrin::window
