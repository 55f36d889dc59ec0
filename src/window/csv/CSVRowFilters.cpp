// Which records the CSV grid shows (see CSVRowFilters.h).

#include "window/csv/CSVRowFilters.h"
#include "window/csv/CSVIndexUpkeep.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "csvcommands/CSVCommandFrame.h"
#include "csvcommands/TableCommands.h"
#include "csvui/CSVGridView.h"
#include "document/TavrinDocument.h"
#include "platform/MainLoop.h"
#include "render/ui/ViewportRenderer.h"
#include "search/FilterProjection.h"
#include "storage/LineIndexSnapshot.h"
#include "storage/LineVisibilityBitset.h"
#include "window/DocumentJobs.h"
#include "window/WindowPane.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::window {

// Decides which records the grid shows and which filter owns that choice. This function maps the
// visible lines of a text filter to ascending record numbers in one forward walk over both
// indexes; no value means there were no lines or the walk was stopped, while an empty list is a
// real result. The class below lets a CSV filter and the text filter replace each other: `owner_`
// says whose rows are installed, `syncedProjection_` which text filter was last dealt with, and
// `conversion_` holds a walk running on a worker.
std::optional<std::vector<int64_t>> csvRowsForVisibleLines(const csv::CSVRecordIndex& index,
                                                           const storage::LineIndexSnapshot& lines,
                                                           const storage::VisibilityBits& visible,
                                                           bool hasHeaderRow,
                                                           const std::function<bool()>& stop) {
    if (lines.lineCount() == 0) return std::nullopt;
    const int64_t rows = index.rowCount();
    std::vector<int64_t> result;
    if (rows == 0) return result;
    // The header record is listed even when its lines are filtered out.
    if (hasHeaderRow) result.push_back(0);
    // Keeps the list ascending and free of duplicates: a record spanning several visible lines, or
    // the header added above, is offered again and ignored.
    auto include = [&](int64_t row) {
        if (result.empty() || result.back() < row) result.push_back(row);
    };
    constexpr int64_t kUnbounded = std::numeric_limits<int64_t>::max();
    // Rows below `row` are decided; `range` is row's byte range when known.
    int64_t row = 0;
    std::optional<csv::ByteRange> range;
    // Tells "not read yet" from "read, but has no range", so a record without a range is not
    // looked up repeatedly.
    bool rangeRead = false;
    auto readRange = [&] {
        if (!rangeRead) {
            range = index.byteRange(row);
            rangeRead = true;
        }
    };
    // Staying on the same row keeps the range already read; moving on marks it stale.
    auto advance = [&](int64_t to) {
        if (to != row) rangeRead = false;
        row = to;
    };
    int64_t walked = 0;
    for (auto line = visible.nextVisibleLine(0); line && row < rows;
         line = visible.nextVisibleLine(*line + 1)) {
        // Polls for a stop once per 65,536 visible lines, which keeps the check cheap. A stopped
        // walk returns no value rather than a partial list.
        if ((++walked & 0xFFFF) == 0 && stop && stop()) return std::nullopt;
        const auto start = lines.lineStart(*line);
        if (!start) break;
        const int64_t lineStart = static_cast<int64_t>(*start);
        // A line reaches to the start of the next, line ending included; the last one is
        // unbounded.
        const auto next = lines.lineStart(*line + 1);
        const int64_t lineEnd = next ? static_cast<int64_t>(*next) : kUnbounded;
        // Skip the rows that end at or before this line: a few by stepping,
        // a long run by a search for the row holding the line's start.
        int steps = 0;
        while (row < rows) {
            readRange();
            // Strictly greater: a record ending exactly where the line starts belongs to the text
            // before. With records at 0-5 and 5-15, a line starting at 10 skips the first and
            // stops at the second.
            if (range && range->end > lineStart) break;
            if (!range && row == rows - 1) break;  // the unfinished last row
            // Eight single steps are allowed; the ninth attempt searches instead. From row 0 that
            // happens at row 8.
            if (++steps > 8) {
                // The max guarantees progress: from row 8, an answer of 5000 jumps there, while no
                // answer or an earlier row moves to 9. Without it the loop could stand still or go
                // back.
                const auto holding = index.row(lineStart);
                advance(holding ? std::max(row + 1, *holding) : row + 1);
                steps = 0;
                continue;
            }
            advance(row + 1);
        }
        // The row holding the line's start and every row starting inside it.
        while (row < rows) {
            readRange();
            if (!range) {
                if (row == rows - 1) break;
                advance(row + 1);
                continue;
            }
            // This record belongs to a later line; the row stays put so that the next visible line
            // can test it.
            if (range->start >= lineEnd) break;
            include(row);
            if (range->end > lineEnd) break;  // it goes on past this line
            advance(row + 1);
        }
    }
    return result;
}

CSVRowFilters::CSVRowFilters(CSVWindowMode& mode, WindowText& text, WindowMessages& messages,
                             WindowJobs& jobs)
    : mode_(mode), text_(text), messages_(messages), windowJobs_(jobs) {}

CSVRowFilters::~CSVRowFilters() {}

// Installs the rows of a CSV filter, taking over from whichever filter owned the grid.
void CSVRowFilters::applyRowFilterResult(std::vector<int64_t> rows, int64_t matched,
                                         int64_t total) {
    // Read before it is overwritten, so the message can say that a text filter was replaced.
    const Owner previous = owner_;
    owner_ = Owner::csvFilter;
    // Lets a text filter conversion still under way notice that a CSV filter arrived after it
    // began.
    ++rowFilterInstalls_;
    if (mode_.grid()) mode_.grid()->rows().setVisibleRows(std::move(rows));
    messages_.showMessage(
        csvcommands::filterResultMessage({matched, total}, previous == Owner::textFilter));
    mode_.updatePositionLabel();
}

// ---------------------------------------------------------------------------
// The CSV row filters

void CSVRowFilters::applyAdvancedFilter(
    const std::vector<csv::CSVAnalysis::CSVFilterCondition>& conditions,
    const std::vector<csv::FilterCombinator>& joiners) {
    if (!mode_.csvGuard()) {
        messages_.showMessage(
            csvcommands::csvGuardRefusal(mode_.guardState(), false, "Filter Rows"));
        return;
    }
    messages_.showMessage("Filtering rows\u2026", true);
    // The job holds this index, and runRowFilter() later compares it with the mode's current one.
    const auto index = mode_.index();
    const bool keepHeader = mode_.hasHeaderRow();
    runRowFilter(
        [index, conditions, joiners, keepHeader](const storage::DocumentSnapshot& snapshot) {
            return csv::CSVAnalysis::filter(*index, snapshot, conditions, joiners, keepHeader);
        },
        "Filter Rows");
}

void CSVRowFilters::runRowFilter(
    std::function<std::vector<int64_t>(const storage::DocumentSnapshot&)> run,
    const std::string& title) {
    const auto index = mode_.index();
    windowJobs_.jobs().runJob(
        title,
        [run](const storage::DocumentSnapshot& snapshot, const platform::CancellationToken&,
              JobProgress&) { return run(snapshot); },
        [this, index, title](std::vector<int64_t> rows) {
            // The table was parsed again meanwhile: its row numbers moved.
            if (index != mode_.index() || !mode_.grid()) {
                messages_.showWarning(platform::documentChangedMessage(title));
                return;
            }
            // Counted before `rows` is moved from. The header flag goes along because a kept
            // header is among the rows but is not a match.
            const auto counts = csvcommands::filterCounts(static_cast<int64_t>(rows.size()),
                                                          index->rowCount(), mode_.hasHeaderRow());
            applyRowFilterResult(std::move(rows), counts.matched, counts.total);
        });
}

// Drops a stale ownership when the grid is gone or no longer has a row set. Returns true only if
// `owner_` changed.
bool CSVRowFilters::forgetCSVFilterIfGone() {
    if (owner_ != Owner::csvFilter || (mode_.grid() && mode_.grid()->rows().visibleRows()))
        return false;
    owner_ = Owner::none;
    return true;
}

void CSVRowFilters::clearRowFilter() {
    if (!mode_.grid() || !mode_.grid()->rows().visibleRows()) return;
    // Rows of the text filter are not cleared here: the filter bar would still be active and the
    // grid would disagree with it.
    if (owner_ == Owner::textFilter) {
        messages_.showWarning("Rows are filtered by the filter bar \u2014 clear the filter there");
        return;
    }
    mode_.grid()->rows().setVisibleRows(std::nullopt);
    owner_ = Owner::none;
    mode_.updatePositionLabel();
    // With no text filter waiting behind the CSV filter, all rows show and the work is done.
    if (!text_.editorView().renderer().filterProjection) {
        messages_.showMessage("Row filter cleared");
        return;
    }
    // The text filter's rows come back (converted again: the CSV filter had
    // replaced them).
    syncedProjection_.reset();
    // The message waits for the callback because a large table is converted on a worker, and only
    // then is it known whose rows are shown.
    textFilterReplacedCSVFilter(alive_.guard([this](bool owned) {
        messages_.showMessage(owned ? "CSV row filter cleared \u2014 showing the text filter's rows"
                                    : "Row filter cleared");
    }));
}

void CSVRowFilters::applyValueFilter(int64_t column, const std::set<std::string>& allowed) {
    if (!mode_.csvGuard()) {
        messages_.showWarning(csvcommands::csvGuardRefusal(mode_.guardState(), false, "Filter"));
        return;
    }
    messages_.showMessage("Filtering rows\u2026", true);
    const auto index = mode_.index();
    const bool keepHeader = mode_.hasHeaderRow();
    runRowFilter(
        [index, column, allowed, keepHeader](const storage::DocumentSnapshot& snapshot) {
            return csv::CSVAnalysis::rowsMatchingValues(*index, snapshot, column, allowed,
                                                        keepHeader);
        },
        "Filter");
}

// ---------------------------------------------------------------------------
// The text filter's rows

struct CSVRowFilters::TextFilterConversion {
    // Weak, so a conversion does not keep a discarded filter alive; a failed lock shows that the
    // filter is gone.
    std::weak_ptr<search::FilterProjection> projection;
    // Atomic because the main thread sets it while the worker polls it.
    std::atomic<bool> cancelled{false};
    // The value of `rowFilterInstalls_` at the start, compared again when the rows arrive.
    uint64_t rowFilterInstalls = 0;
    std::vector<std::function<void(bool)>> done;
};

// The direct form for small tables: it runs on the caller's thread and cannot be stopped.
std::optional<std::vector<int64_t>> CSVRowFilters::rowsForVisibleLines(
    const search::FilterProjection& projection) const {
    if (!mode_.index()) return std::nullopt;
    const auto snapshot = text_.document()->snapshot();
    return csvRowsForVisibleLines(*mode_.index(), snapshot.lines(), *projection.bitset().snapshot(),
                                  mode_.hasHeaderRow());
}

void CSVRowFilters::cancelTextFilterConversion() {
    if (!conversion_) return;
    // The flag is set before the pointer is let go. The worker and the callbacks hold the object
    // themselves, see the flag and leave the grid alone.
    conversion_->cancelled = true;
    conversion_.reset();
}

// Brings the grid in line with the editor's current text filter. `done` hears whether the text
// filter owns the rows, either before this returns or, for a conversion on a worker, later.
void CSVRowFilters::textFilterReplacedCSVFilter(std::function<void(bool)> done) {
    // Captures `done` by reference, so it serves the immediate answers alone; waiting paths move
    // the callback into the conversion.
    auto finish = [&](bool owned) {
        if (done) done(owned);
    };
    if (!mode_.isActive() || !mode_.grid()) return finish(false);
    const auto projection = text_.editorView().renderer().filterProjection;
    if (!projection) {
        cancelTextFilterConversion();
        // Rows are released only if the text filter had installed them; those of a CSV filter
        // stay.
        if (owner_ == Owner::textFilter) {
            owner_ = Owner::none;
            syncedProjection_.reset();
            mode_.grid()->rows().setVisibleRows(std::nullopt);
            mode_.updatePositionLabel();
        }
        return finish(false);
    }
    // Already dealt with, yet not necessarily shown: a CSV filter may lie over it, in which case
    // the answer is false.
    if (syncedProjection_.lock() == projection) return finish(owner_ == Owner::textFilter);
    if (conversion_ && conversion_->projection.lock() == projection) {
        // The same projection is being converted: its result answers.
        if (done) conversion_->done.push_back(std::move(done));
        return;
    }
    // A conversion for a different filter is obsolete by now.
    cancelTextFilterConversion();
    if (!mode_.index()) return finish(false);
    if (mode_.index()->rowCount() <= inlineConversionRowLimit_) {
        auto rows = rowsForVisibleLines(*projection);
        if (rows) installTextFilterRows(projection, std::move(*rows));
        // Moving the list out leaves the optional engaged, so `rows` still tells whether the walk
        // succeeded.
        return finish(rows && owner_ == Owner::textFilter);
    }

    // Off the main thread: the line index and the visible bits as they are
    // now; the record index is read row by row under its lock, and a result
    // computed while anything changed is not used.
    auto conversion = std::make_shared<TextFilterConversion>();
    conversion->projection = projection;
    conversion->rowFilterInstalls = rowFilterInstalls_;
    if (done) conversion->done.push_back(std::move(done));
    conversion_ = conversion;
    auto lines = std::make_shared<storage::LineIndexSnapshot>(text_.document()->snapshot().lines());
    auto bits = projection->bitset().snapshot();
    const auto index = mode_.index();
    // Remembered so that a dropped job can tell a changed text from a cancelled job.
    const uint64_t version = mode_.currentVersion();
    const bool header = mode_.hasHeaderRow();
    // A conversion the job runner drops (the text changed, or its Cancel)
    // gives way: after a change it starts again on the new text, after a
    // Cancel its waiters hear that the text filter does not own the rows.
    JobOptions options;
    options.dropped = [this, conversion, version] {
        if (conversion->cancelled || conversion_ != conversion) return;
        // Cleared before any restart; otherwise the call below would find this dead conversion and
        // queue its callback there.
        conversion_.reset();
        auto callbacks = std::move(conversion->done);
        if (version != mode_.currentVersion()) {
            // The first callback starts the new conversion or is answered at once; later ones can
            // join it. With no waiters one plain call still restarts the work.
            for (auto& callback : callbacks) textFilterReplacedCSVFilter(std::move(callback));
            if (callbacks.empty()) textFilterReplacedCSVFilter();
            return;
        }
        for (auto& callback : callbacks) callback(false);
    };
    windowJobs_.jobs().runJob(
        "Grid Rows of the Filter",
        [conversion, lines, bits, index, header, hold = beforeConversion_](
            const storage::DocumentSnapshot&, const platform::CancellationToken& cancel,
            JobProgress&) -> std::optional<std::vector<int64_t>> {
            if (hold) hold();
            // Two things stop the walk: the job's own token and the flag set when another
            // conversion takes over.
            return csvRowsForVisibleLines(*index, *lines, *bits, header, [&] {
                return cancel.isCancelled() || conversion->cancelled.load();
            });
        },
        [this, conversion, index](std::optional<std::vector<int64_t>> rows) {
            // A result that was cancelled or overtaken must not touch the newer conversion's
            // state.
            if (conversion->cancelled || conversion_ != conversion) return;
            conversion_.reset();
            auto callbacks = std::move(conversion->done);
            auto answer = [&](bool owned) {
                for (auto& callback : callbacks) callback(owned);
            };
            // The filter must still exist and still be the one in the editor, otherwise these rows
            // answer a question nobody asks any more.
            const auto projection = conversion->projection.lock();
            if (!projection || !mode_.isActive() || !mode_.grid() ||
                text_.editorView().renderer().filterProjection != projection)
                return answer(false);
            if (index != mode_.index()) {
                // The records moved on meanwhile: convert again.
                for (auto& callback : callbacks) textFilterReplacedCSVFilter(std::move(callback));
                if (callbacks.empty()) textFilterReplacedCSVFilter();
                return;
            }
            if (!rows) return answer(false);
            // If the count was 4 at the start and is 5 now, a CSV filter was applied in between.
            if (rowFilterInstalls_ != conversion->rowFilterInstalls) {
                // A CSV row filter was installed meanwhile: it stays over
                // the text filter's rows until the text filter changes.
                syncedProjection_ = projection;
                return answer(false);
            }
            installTextFilterRows(projection, std::move(*rows));
            answer(owner_ == Owner::textFilter);
        },
        std::move(options));
}

// Records the projection as dealt with and hands the grid to the text filter. It does not raise
// `rowFilterInstalls_`, which counts CSV filters alone.
void CSVRowFilters::installTextFilterRows(
    const std::shared_ptr<search::FilterProjection>& projection, std::vector<int64_t> rows) {
    syncedProjection_ = projection;
    // Tested before `owner_` changes, as the message depends on who held the rows until now.
    if (owner_ == Owner::csvFilter)
        messages_.showMessage("Text filter replaced the CSV row filter");
    owner_ = Owner::textFilter;
    if (mode_.grid()) mode_.grid()->rows().setVisibleRows(std::move(rows));
    mode_.updatePositionLabel();
}

// Forgets owner, projection and running conversion first, so the last call cannot take its early
// exits and derives the rows anew. With the owner already none, a missing text filter leaves the
// grid's row set untouched.
void CSVRowFilters::forgetTextFilterRows() {
    owner_ = Owner::none;
    syncedProjection_.reset();
    cancelTextFilterConversion();
    textFilterReplacedCSVFilter();
}

void CSVRowFilters::documentEdited() {
    // One posted pass is enough for several edits in the same turn, hence the flag.
    if (owner_ != Owner::textFilter || resyncPosted_) return;
    // Once the edit's index patch is in (later in this turn), rows that
    // follow the text filter are derived again; a rebuild does it itself.
    resyncPosted_ = true;
    platform::postToMainLoop(alive_.guard([this] {
        resyncPosted_ = false;
        const auto& index = mode_.index();
        // Rows are derived only from a complete index built for the current version; with an older
        // one the record numbers would not fit the text.
        if (index && index->isComplete() &&
            mode_.indexUpkeep().builtVersion() == mode_.currentVersion())
            recordsChangedUnderTextFilter();
    }));
}

void CSVRowFilters::recordsChangedUnderTextFilter() {
    if (owner_ != Owner::textFilter) return;
    // The projection object may be unchanged although the records moved, so without this reset the
    // call below would take the rows for current and return.
    syncedProjection_.reset();
    textFilterReplacedCSVFilter();
}

}  // namespace tavrin::window
