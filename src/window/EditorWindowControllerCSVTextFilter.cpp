// The text filter bar drives the CSV grid's rows: the lines the filter shows
// become the records the grid shows. The grid follows one projection at a
// time; a CSV row filter installed over it stays until the text filter makes
// a new projection or goes away. Large tables are converted off the main
// thread over a snapshot of the lines and the visible bits, and the result is
// installed only when the projection, the index and the text are unchanged.

#include <algorithm>
#include <atomic>
#include <limits>

#include "platform/MainLoop.h"
#include "platform/Queues.h"
#include "render/ui/ViewportRenderer.h"
#include "search/FilterProjection.h"
#include "storage/LineIndexSnapshot.h"
#include "storage/LineVisibilityBitset.h"
#include "window/CSVJobResults.h"
#include "window/CSVWindowMode.h"
#include "window/EditorWindowController.h"
#include "window/JobRunner.h"
#include "window/WindowPane.h"

namespace tavrin::window {

std::optional<std::vector<int64_t>> csvRowsForVisibleLines(const csv::CSVRecordIndex& index,
                                                           const storage::LineIndexSnapshot& lines,
                                                           const storage::VisibilityBits& visible,
                                                           bool hasHeaderRow,
                                                           const std::function<bool()>& stop) {
    if (lines.lineCount() == 0) return std::nullopt;
    const int64_t rows = index.rowCount();
    std::vector<int64_t> result;
    if (rows == 0) return result;
    if (hasHeaderRow) result.push_back(0);
    auto include = [&](int64_t row) {
        if (result.empty() || result.back() < row) result.push_back(row);
    };
    constexpr int64_t kUnbounded = std::numeric_limits<int64_t>::max();
    // Rows below `row` are decided; `range` is row's byte range when known.
    int64_t row = 0;
    std::optional<csv::ByteRange> range;
    bool rangeRead = false;
    auto readRange = [&] {
        if (!rangeRead) {
            range = index.byteRange(row);
            rangeRead = true;
        }
    };
    auto advance = [&](int64_t to) {
        if (to != row) rangeRead = false;
        row = to;
    };
    int64_t walked = 0;
    for (auto line = visible.nextVisibleLine(0); line && row < rows;
         line = visible.nextVisibleLine(*line + 1)) {
        if ((++walked & 0xFFFF) == 0 && stop && stop()) return std::nullopt;
        const auto start = lines.lineStart(*line);
        if (!start) break;
        const int64_t lineStart = static_cast<int64_t>(*start);
        const auto next = lines.lineStart(*line + 1);
        const int64_t lineEnd = next ? static_cast<int64_t>(*next) : kUnbounded;
        // Skip the rows that end at or before this line: a few by stepping,
        // a long run by a search for the row holding the line's start.
        int steps = 0;
        while (row < rows) {
            readRange();
            if (range && range->end > lineStart) break;
            if (!range && row == rows - 1) break;  // the unfinished last row
            if (++steps > 8) {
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
            if (range->start >= lineEnd) break;
            include(row);
            if (range->end > lineEnd) break;  // it goes on past this line
            advance(row + 1);
        }
    }
    return result;
}

struct CSVWindowMode::TextFilterConversion {
    std::weak_ptr<search::FilterProjection> projection;
    std::atomic<bool> cancelled{false};
    uint64_t rowFilterInstalls = 0;
    std::vector<std::function<void(bool)>> done;
};

std::optional<std::vector<int64_t>> CSVWindowMode::rowsForVisibleLines(
    const search::FilterProjection& projection) const {
    if (!index_) return std::nullopt;
    const auto snapshot = context_.document()->snapshot();
    return csvRowsForVisibleLines(*index_, snapshot.lines(), *projection.bitset().snapshot(),
                                  hasHeaderRow_);
}

void CSVWindowMode::cancelTextFilterConversion() {
    if (!conversion_) return;
    conversion_->cancelled = true;
    conversion_.reset();
}

void CSVWindowMode::textFilterReplacedCSVFilter(std::function<void(bool)> done) {
    auto finish = [&](bool owned) {
        if (done) done(owned);
    };
    if (!isActive() || !grid_) return finish(false);
    const auto projection = context_.editorView().renderer().filterProjection;
    if (!projection) {
        cancelTextFilterConversion();
        if (rowFilterOwner == RowFilterOwner::textFilter) {
            rowFilterOwner = RowFilterOwner::none;
            syncedProjection_.reset();
            grid_->setVisibleRows(std::nullopt);
            updatePositionLabel();
        }
        return finish(false);
    }
    if (syncedProjection_.lock() == projection)
        return finish(rowFilterOwner == RowFilterOwner::textFilter);
    if (conversion_ && conversion_->projection.lock() == projection) {
        // The same projection is being converted: its result answers.
        if (done) conversion_->done.push_back(std::move(done));
        return;
    }
    cancelTextFilterConversion();
    if (!index_) return finish(false);
    if (index_->rowCount() <= inlineConversionRowLimit) {
        auto rows = rowsForVisibleLines(*projection);
        if (rows) installTextFilterRows(projection, std::move(*rows));
        return finish(rows && rowFilterOwner == RowFilterOwner::textFilter);
    }

    // Off the main thread: the line index and the visible bits as they are
    // now; the record index is read row by row under its lock, and a result
    // computed while anything changed is not used.
    auto conversion = std::make_shared<TextFilterConversion>();
    conversion->projection = projection;
    conversion->rowFilterInstalls = rowFilterInstalls_;
    if (done) conversion->done.push_back(std::move(done));
    conversion_ = conversion;
    auto lines =
        std::make_shared<storage::LineIndexSnapshot>(context_.document()->snapshot().lines());
    auto bits = projection->bitset().snapshot();
    const auto index = index_;
    const uint64_t version = currentVersion();
    const bool header = hasHeaderRow_;
    std::weak_ptr<bool> alive = alive_;
    // A conversion the job runner drops (the text changed, or its Cancel)
    // gives way: after a change it starts again on the new text, after a
    // Cancel its waiters hear that the text filter does not own the rows.
    auto dropped = [this, alive, conversion, version] {
        postFromDroppedResult([this, alive, conversion, version] {
            if (alive.expired() || conversion->cancelled || conversion_ != conversion) return;
            conversion_.reset();
            auto callbacks = std::move(conversion->done);
            if (version != currentVersion()) {
                for (auto& callback : callbacks) textFilterReplacedCSVFilter(std::move(callback));
                if (callbacks.empty()) textFilterReplacedCSVFilter();
                return;
            }
            for (auto& callback : callbacks) callback(false);
        });
    };
    struct Converted {
        std::optional<std::vector<int64_t>> rows;
        OnResultDropped dropped;
    };
    context_.jobs().runJob(
        "Grid Rows of the Filter",
        [conversion, lines, bits, index, header, dropped, hold = beforeConversion](
            const storage::DocumentSnapshot&, const platform::CancellationToken& cancel,
            JobProgress&) {
            Converted result{std::nullopt, OnResultDropped(dropped)};
            if (hold) hold();
            result.rows = csvRowsForVisibleLines(*index, *lines, *bits, header, [&] {
                return cancel.isCancelled() || conversion->cancelled.load();
            });
            return result;
        },
        [this, alive, conversion, index](Converted result) {
            result.dropped.release();
            if (alive.expired() || conversion->cancelled || conversion_ != conversion) return;
            conversion_.reset();
            auto callbacks = std::move(conversion->done);
            auto answer = [&](bool owned) {
                for (auto& callback : callbacks) callback(owned);
            };
            const auto projection = conversion->projection.lock();
            if (!projection || !isActive() || !grid_ ||
                context_.editorView().renderer().filterProjection != projection)
                return answer(false);
            if (index != index_) {
                // The records moved on meanwhile: convert again.
                for (auto& callback : callbacks) textFilterReplacedCSVFilter(std::move(callback));
                if (callbacks.empty()) textFilterReplacedCSVFilter();
                return;
            }
            if (!result.rows) return answer(false);
            if (rowFilterInstalls_ != conversion->rowFilterInstalls) {
                // A CSV row filter was installed meanwhile: it stays over
                // the text filter's rows until the text filter changes.
                syncedProjection_ = projection;
                return answer(false);
            }
            installTextFilterRows(projection, std::move(*result.rows));
            answer(rowFilterOwner == RowFilterOwner::textFilter);
        });
}

void CSVWindowMode::installTextFilterRows(
    const std::shared_ptr<search::FilterProjection>& projection, std::vector<int64_t> rows) {
    syncedProjection_ = projection;
    if (rowFilterOwner == RowFilterOwner::csvFilter)
        showMessage("Text filter replaced the CSV row filter");
    rowFilterOwner = RowFilterOwner::textFilter;
    if (grid_) grid_->setVisibleRows(std::move(rows));
    updatePositionLabel();
}

void CSVWindowMode::recordsChangedUnderTextFilter() {
    if (rowFilterOwner != RowFilterOwner::textFilter) return;
    syncedProjection_.reset();
    textFilterReplacedCSVFilter();
}

// ---------------------------------------------------------------------------
// The window's names for the two

void EditorWindowController::textFilterReplacedCSVFilter() {
    if (csvMode_) csvMode_->textFilterReplacedCSVFilter();
}

std::optional<std::vector<int64_t>> EditorWindowController::csvRowsForVisibleLines(
    const search::FilterProjection& projection) {
    return csvMode_ ? csvMode_->rowsForVisibleLines(projection) : std::nullopt;
}

}  // namespace tavrin::window
