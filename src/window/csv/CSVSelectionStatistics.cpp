// The statistics of the grid's selected cells (see CSVSelectionStatistics.h).

#include "window/csv/CSVSelectionStatistics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "csv/CSVField.h"
#include "csvui/CSVGridView.h"
#include "document/TavrinDocument.h"
#include "platform/ByteCountFormatter.h"
#include "platform/MainLoop.h"
#include "text/ParseDouble.h"
#include "window/DocumentJobs.h"
#include "window/StatusBarView.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::window {

namespace {

// The texts of selected cells for the statistics, read on a worker: the
// fields of `cols` in each of `records`, at most `limit`, each decoded from
// a bounded prefix of its record (what the grid draws of it). Stops early
// once `current` no longer holds `generation` (a newer selection).
std::vector<std::string> readSelectionTexts(const storage::DocumentSnapshot& snapshot,
                                            const csv::CSVRecordIndex& index,
                                            const std::vector<int64_t>& records,
                                            csvui::ClosedRange cols, int64_t limit,
                                            const std::function<bool()>& stopped) {
    std::vector<std::string> values;
    values.reserve(static_cast<size_t>(std::min<int64_t>(limit, 1 << 20)));
    std::vector<uint8_t> bytes;
    std::vector<csv::CSVField> fields;
    const uint8_t delimiter = index.delimiter().byte;
    // Splitting can end at the last selected column: columns 2 to 4 need five fields. The display
    // cap wins when the selection reaches beyond it.
    const auto wanted =
        static_cast<size_t>(std::min<int64_t>(cols.hi + 1, csvui::CSVGridRows::kMaxDisplayFields));
    for (size_t i = 0; i < records.size(); ++i) {
        if (static_cast<int64_t>(values.size()) >= limit) break;
        if (i % 4096 == 0 && stopped()) break;
        // A record without a byte range gives no values at all, not blanks, so the result can hold
        // fewer texts than there are selected cells.
        const auto range = index.byteRange(records[i]);
        if (!range) continue;
        const int64_t end =
            std::min(range->end, range->start + csvui::CSVGridRows::kRecordPrefixBytes);
        bytes.clear();
        snapshot.read(static_cast<uint64_t>(range->start), static_cast<uint64_t>(end), bytes);
        csv::CSVField::splitInto(bytes, delimiter, fields, wanted);
        const csv::ByteSpan record(bytes);
        for (int64_t c = cols.lo; c <= cols.hi; ++c) {
            if (static_cast<int64_t>(values.size()) >= limit) break;
            // A record with too few fields, or one whose field lies past the prefix or the field
            // cap, still gives an empty text for the column, which the formatter counts as blank.
            if (c >= static_cast<int64_t>(fields.size())) {
                values.emplace_back();
                continue;
            }
            csv::ByteSpan field = fields[static_cast<size_t>(c)].bytes(record);
            // The cut is made on the raw bytes before decoding, so one huge field costs no more
            // than the cap.
            if (field.size() > static_cast<size_t>(csvui::CSVGridRows::kMaxFieldBytes))
                field = field.first(csvui::CSVGridRows::kMaxFieldBytes);
            values.push_back(csv::CSVField::text(field, fields[static_cast<size_t>(c)].quoted));
        }
    }
    return values;
}

// Four significant digits: 2.5 stays "2.5" and 1234567 becomes "1.235e+06". Even "-1.235e+308" is
// far shorter than the buffer.
std::string formatG(double v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.4g", v);
    return buffer;
}

}  // namespace

// The statistics text of selected cells (pure; any thread).
std::string formatCSVSelectionStats(const std::vector<std::string>& texts, int64_t total,
                                    bool truncated) {
    // A text that is neither empty nor a finite number, such as "abc", is counted in neither
    // group. The texts "3", "4.5", "" and "abc" with a total of 4 give 4 cells, Sum 7.5, Avg 3.75,
    // 2 numeric and 1 blank.
    double sum = 0;
    int64_t numeric = 0, blank = 0;
    for (const auto& text : texts) {
        if (text.empty()) {
            ++blank;
            continue;
        }
        // Only finite numbers count: "inf" and "nan" would poison the sum.
        if (const auto v = text::parseDouble(text); v && std::isfinite(*v)) {
            sum += *v;
            ++numeric;
        }
    }
    std::vector<std::string> parts;
    std::string first = platform::formatGroupedInteger(total) + " cells";
    // The total is the whole selection, while the sum, average and both counts cover the scanned
    // texts alone; this note tells the reader so.
    if (truncated)
        first += " (first " + platform::formatGroupedInteger(static_cast<int64_t>(texts.size())) +
                 " scanned)";
    parts.push_back(first);
    if (numeric > 0) {
        // A whole sum is printed with all its digits. Below 9e15 a double still holds every
        // integer exactly, and the bound also keeps a huge or infinite sum away from the integer
        // cast, which would be undefined for it.
        const bool integral = std::floor(sum) == sum && std::abs(sum) < 9e15;
        parts.push_back("Sum " +
                        (integral ? std::to_string(static_cast<int64_t>(sum)) : formatG(sum)));
        parts.push_back("Avg " + formatG(sum / static_cast<double>(numeric)));
        parts.push_back(platform::formatGroupedInteger(numeric) + " numeric");
    }
    if (blank > 0) parts.push_back(platform::formatGroupedInteger(blank) + " blank");
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? " \xC2\xB7 " : "") + parts[i];
    return out;
}

CSVSelectionStatistics::CSVSelectionStatistics(CSVWindowMode& mode, WindowText& text,
                                               WindowJobs& jobs)
    : mode_(mode), windowText_(text), windowJobs_(jobs) {}

CSVSelectionStatistics::~CSVSelectionStatistics() {
    if (timer_) platform::mainLoop().cancel(*timer_);
}

void CSVSelectionStatistics::schedule() {
    auto& loop = platform::mainLoop();
    if (timer_) {
        loop.cancel(*timer_);
        timer_.reset();
    }
    // The earlier timer is dropped before this test, so a selection that shrinks to one cell also
    // cancels the run that was waiting.
    if (!mode_.grid() || mode_.grid()->selection().selectionSnapshot(1).total < 2) return;
    timer_ = loop.schedule(kDelaySeconds, alive_.guard([this] {
        // The timer has fired, so its id is forgotten before the run; otherwise the next schedule
        // would cancel a timer that is already spent.
        timer_.reset();
        run();
    }));
}

void CSVSelectionStatistics::run() {
    if (!mode_.grid() || !mode_.grid()->rows().recordIndex()) return;
    // What is selected is decided here; the cells are read on a worker (a
    // whole column of a large table is 200,000 records read and split).
    const auto counted = mode_.grid()->selection().selectionSnapshot(0);
    if (counted.total == 0) return;
    csvui::ClosedRange rows{0, -1};
    csvui::ClosedRange cols{0, -1};
    // A cell range of two cells or more wins over a column selection. A range of a single cell
    // falls through to the column test.
    if (const auto& range = mode_.grid()->selection().selectedCellRange();
        range && range->rows.count() * range->cols.count() >= 2) {
        rows = range->rows;
        cols = range->cols;
    } else if (mode_.grid()->selection().selectedColumnRange() ||
               mode_.grid()->selection().selectedColumn()) {
        cols = mode_.grid()->selection().selectedColumnRange()
                   ? *mode_.grid()->selection().selectedColumnRange()
                   : csvui::ClosedRange{*mode_.grid()->selection().selectedColumn(),
                                        *mode_.grid()->selection().selectedColumn()};
        const int64_t data =
            mode_.grid()->rows().displayRowCount() - mode_.grid()->rows().extraRowCount();
        // A selected column covers the data rows without the header: 10 rows with a header give 1
        // to 9. With no data rows the range is 0 to -1, which the loops below treat as empty.
        rows = {mode_.grid()->rows().hasHeaderRow() && data > 0 ? 1 : 0, data - 1};
    } else {
        return;
    }
    // Enough rows for the cap: each gives one value per selected column.
    const int64_t perRow = std::max<int64_t>(cols.count(), 1);
    // Rounded up so that the last row may be used in part: three columns give 66,667 rows, or
    // 200,001 cells, and the reader stops at 200,000.
    const int64_t rowCap = (kLimit + perRow - 1) / perRow;
    const int64_t indexRows = mode_.grid()->rows().rowCount();
    auto records = std::make_shared<std::vector<int64_t>>();
    // With a row filter the selected rows are positions in the visible list, not record numbers.
    // If the list is 0, 5, 9, rows 1 to 2 mean records 5 and 9; entries at or past the index's row
    // count are skipped.
    if (const auto& visible = mode_.grid()->rows().visibleRows()) {
        const auto size = static_cast<int64_t>(visible->size());
        for (int64_t d = std::max<int64_t>(rows.lo, 0);
             d <= std::min(rows.hi, size - 1) && static_cast<int64_t>(records->size()) < rowCap;
             ++d)
            if ((*visible)[static_cast<size_t>(d)] < indexRows)
                records->push_back((*visible)[static_cast<size_t>(d)]);
    } else {
        const int64_t last = std::min(rows.hi, std::min(indexRows - 1, rows.lo + rowCap - 1));
        for (int64_t r = std::max<int64_t>(rows.lo, 0); r <= last; ++r) records->push_back(r);
    }
    // The number is kept twice: generation_ for the check on the main thread, and the shared
    // atomic for the worker. Relaxed order is enough because the atomic is just a stop signal and
    // publishes no other data.
    const uint64_t generation = ++generation_;
    current_->store(generation, std::memory_order_relaxed);
    auto snapshot = std::make_shared<storage::DocumentSnapshot>(windowText_.document()->snapshot());
    JobOptions options;
    options.from = snapshot;
    // A newer run (the selection moved on) stops this one early; its
    // result is not shown.
    windowJobs_.jobs().runJob(
        "Selection Statistics",
        [snapshot, index = mode_.grid()->rows().recordIndex(), records, cols, total = counted.total,
         generation, current = current_](const storage::DocumentSnapshot&,
                                         const platform::CancellationToken& cancel,
                                         JobProgress&) -> std::optional<std::string> {
            const auto superseded = [&] {
                return cancel.isCancelled() ||
                       current->load(std::memory_order_relaxed) != generation;
            };
            const auto values =
                readSelectionTexts(*snapshot, *index, *records, cols, kLimit, superseded);
            // A superseded read returns early with part of the values, so they are dropped here
            // instead of being summed as if complete.
            if (superseded()) return std::nullopt;
            return formatCSVSelectionStats(values, total,
                                           static_cast<int64_t>(values.size()) < total);
        },
        [this, generation](std::optional<std::string> text) {
            if (!text || !mode_.grid() || generation != generation_) return;
            // The generation alone does not catch a selection that shrank to one cell, since
            // schedule() then returns without starting a run. The size is therefore asked again
            // before the label is written.
            if (mode_.grid()->selection().selectionSnapshot(1).total < 2) return;
            text_ = *text;
            if (windowText_.statusBar())
                windowText_.statusBar()->setPositionText(QString::fromStdString(*text));
        },
        options);
}

}  // namespace tavrin::window
