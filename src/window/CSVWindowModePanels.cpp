// The window's side of the CSV panels: column titles, the cell editor and
// its raw commit, the row filter and value browser panels with the
// background runs behind them, clearing a row filter, and the fill series
// dialog the grid asks for.

#include <QStringList>

#include <algorithm>

#include "csv/CSVAnalysis.h"
#include "csvcommands/CSVCommandFrame.h"
#include "csvcommands/TableCommands.h"
#include "csvui/CSVCellEditorPanel.h"
#include "csvui/CSVFilterPanel.h"
#include "csvui/CSVValueBrowserPanel.h"
#include "platform/Queues.h"
#include "render/ui/ViewportRenderer.h"
#include "window/CSVJobResults.h"
#include "window/CSVWindowMode.h"
#include "window/EditorWindowController.h"
#include "window/JobRunner.h"
#include "window/WindowPane.h"

namespace tavrin::window {

namespace {

// A record is read whole for the cell editor up to this size; a field that
// does not end inside it is larger than the editor takes anyway.
constexpr int64_t kCellEditorRecordBytes = 4 * csvui::CSVCellEditorPanel::kEditorByteLimit;

}  // namespace

// Titles for the table's expected number of columns, using record 0 as the header when a header
// row is set. Without an index the list is empty. Without a header row, or when record 0 has no
// byte range, `header` stays nullopt, which is not the same as a header with no fields.
std::vector<std::string> CSVWindowMode::columnTitles() const {
    if (!index_) return {};
    std::optional<std::vector<std::string>> header;
    if (hasHeaderRow_) {
        if (const auto range = index_->byteRange(0)) {
            std::vector<uint8_t> bytes;
            // The cap keeps a very long first record from being read whole just for its titles;
            // fields beyond the cut are then missing from the header.
            const int64_t end = std::min(range->end, range->start + kCellEditorRecordBytes);
            context_.document()->snapshot().read(static_cast<uint64_t>(range->start),
                                                 static_cast<uint64_t>(end), bytes);
            header.emplace();
            for (const auto& field : csv::CSVField::split(bytes, index_->delimiter().byte))
                header->push_back(field.textIn(bytes));
        }
    }
    return csvcommands::columnTitles(index_->stats().expectedColumns, header);
}

static QStringList toQStringList(const std::vector<std::string>& texts) {
    QStringList list;
    for (const auto& t : texts) list << QString::fromStdString(t);
    return list;
}

// ---------------------------------------------------------------------------
// Cell editor

void CSVWindowMode::presentCellEditor(int64_t record, int64_t column) {
    // A read-only document shows the editor too.
    if (!commandGuard(false) || !index_) return;
    // A column past the record's last field is let through: in a record of 3 fields that was read
    // whole, column 5 opens the editor with empty text and no raw bytes.
    if (record < 0 || record >= index_->rowCount() || column < 0) return;
    std::string decoded;
    std::optional<std::vector<uint8_t>> raw;
    if (const auto range = index_->byteRange(record)) {
        std::vector<uint8_t> bytes;
        const int64_t end = std::min(range->end, range->start + kCellEditorRecordBytes);
        context_.document()->snapshot().read(static_cast<uint64_t>(range->start),
                                             static_cast<uint64_t>(end), bytes);
        const auto fields = csv::CSVField::split(bytes, index_->delimiter().byte);
        const bool cut = end < range->end;
        if (column < static_cast<int64_t>(fields.size())) {
            const auto& field = fields[static_cast<size_t>(column)];
            // A cut read leaves only the last field found in doubt, since its end may lie further
            // on. If the bytes stop inside column 2, columns 0 and 1 can still be opened, column 2
            // is refused here, and column 3 is refused by the branch for a cut record below.
            const bool lastAndCut = cut && column + 1 == static_cast<int64_t>(fields.size());
            if (field.length > csvui::CSVCellEditorPanel::kEditorByteLimit || lastAndCut) {
                context_.showMessage("Cell is larger than the 10 MB editor limit");
                return;
            }
            decoded = field.textIn(bytes);
            // The editor gets both forms, the decoded text and the stored bytes. The bytes are
            // copied into a vector of their own because `bytes` ends with this block.
            const auto stored = field.bytes(bytes);
            raw = std::vector<uint8_t>(stored.begin(), stored.end());
        } else if (cut) {
            context_.showMessage("Cell is larger than the 10 MB editor limit");
            return;
        }
    }
    if (!cellEditor_) cellEditor_ = std::make_unique<csvui::CSVCellEditorPanel>();
    // The hooks hold a bare `this` and may be called long after this method returns, so each one
    // tests the weak token first and does nothing once `alive_` is gone.
    std::weak_ptr<bool> alive = alive_;
    cellEditor_->hooks = csvui::CSVCellEditorPanel::Hooks{
        [this, alive](int64_t r, int64_t c, const std::string& text) {
            if (!alive.expired()) commitCellEdit(r, c, text);
        },
        [this, alive](int64_t r, int64_t c, const std::vector<uint8_t>& bytes) {
            if (!alive.expired()) commitRawCell(r, c, bytes);
        }};
    const auto titles = columnTitles();
    // The header may name fewer columns than the record has; such a column gets an empty title
    // instead of an index past the end.
    const QString title = column < static_cast<int64_t>(titles.size())
                              ? QString::fromStdString(titles[static_cast<size_t>(column)])
                              : QString();
    cellEditor_->open(grid_ ? static_cast<QWidget*>(grid_) : context_.window(), record, column,
                      decoded, std::move(raw), title);
}

// Replaces the stored bytes of one field exactly as given, with no quoting added, and then starts
// a full rebuild of the index. Returns true only when the document took the edit; a missing row or
// column and unchanged bytes return false without a message.
bool CSVWindowMode::commitRawCell(int64_t row, int64_t column, const std::vector<uint8_t>& bytes) {
    auto& doc = *context_.document();
    if (!commandGuard(true) || !index_ || !delimiter_) {
        showMessage(doc.isReadOnly() ? "Read-Only \u2014 cannot edit cells"
                                     : "Raw edit not applied \u2014 index catching up; try again");
        return false;
    }
    // Tested apart from the guard above so that the message can name the save as the reason.
    if (doc.isSaveInProgress()) {
        showMessage("Raw edit not applied \u2014 save in progress; try again");
        return false;
    }
    // The row is looked up in the current index, not in the one the editor was opened from. The
    // record is read to its end, without the cap used by presentCellEditor, so its last field is
    // never a cut one.
    const auto range = index_->byteRange(row);
    if (!range) return false;
    std::vector<uint8_t> record;
    doc.snapshot().read(static_cast<uint64_t>(range->start), static_cast<uint64_t>(range->end),
                        record);
    const auto fields = csv::CSVField::split(record, delimiter_->byte);
    if (column >= static_cast<int64_t>(fields.size())) return false;
    const auto& field = fields[static_cast<size_t>(column)];
    const auto stored = field.bytes(record);
    // Committing the same bytes ends here, which spares the document an edit and the table a
    // rebuild.
    if (std::equal(stored.begin(), stored.end(), bytes.begin(), bytes.end())) return false;
    // field.offset counts from the start of the record, while the edit needs a document position.
    // For a record at byte 100 and a field at offset 4 with length 3, bytes 104 up to but not
    // including 107 are replaced.
    const uint64_t start = static_cast<uint64_t>(range->start + field.offset);
    // Raw bytes may hold quotes, delimiters or line breaks: the structure is
    // read again rather than patched.
    const auto outcome = applyDocumentEdit(false, [&] {
        return doc.applyEdit(
            storage::ByteRange{start, start + static_cast<uint64_t>(field.length)},
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
            context_.editorView().selection());
    });
    if (!outcome.applied) return false;
    // A reparse still waiting is dropped first, because rebuildIndex starts that work directly.
    // The display flag is set before the rebuild begins, not after it.
    cancelScheduledReparse();
    oldIndexValidForDisplay = true;
    rebuildIndex();
    showMessage("Raw cell edit applied \u2014 reparsing structure");
    return true;
}

// ---------------------------------------------------------------------------
// Row filters

bool CSVWindowMode::csvGuard() const {
    // Asks for no write access, since filtering and browsing leave the text as it is. After a true
    // result the methods below use `index_` without testing it again.
    return commandGuard(false) && index_ && grid_;
}

void CSVWindowMode::presentFilterPanel() {
    if (!csvGuard()) return;
    // The panel is created on first use and kept, while its hooks and column titles are given anew
    // each time it is shown.
    if (!filterPanel_) filterPanel_ = std::make_unique<csvui::CSVFilterPanel>();
    std::weak_ptr<bool> alive = alive_;
    filterPanel_->hooks = csvui::CSVFilterPanel::Hooks{
        [this, alive](const std::vector<csv::CSVAnalysis::CSVFilterCondition>& conditions,
                      const std::vector<csv::FilterCombinator>& joiners) {
            if (!alive.expired()) applyAdvancedFilter(conditions, joiners);
        },
        [this, alive] {
            if (!alive.expired()) clearRowFilter();
        }};
    filterPanel_->show(toQStringList(columnTitles()), context_.window());
}

void CSVWindowMode::applyAdvancedFilter(
    const std::vector<csv::CSVAnalysis::CSVFilterCondition>& conditions,
    const std::vector<csv::FilterCombinator>& joiners) {
    // The guard runs again because the panel calls back later than presentFilterPanel, and the
    // index or the grid may have gone in between.
    if (!csvGuard()) {
        showMessage(csvcommands::csvGuardRefusal(guardState(), false, "Filter Rows"));
        return;
    }
    showMessage("Filtering rows\u2026", true);
    // The index and the header flag are captured by value, so the job works on the table as it was
    // at the start and reads no member of this window.
    const auto index = index_;
    const bool keepHeader = hasHeaderRow_;
    runRowFilter(
        [index, conditions, joiners, keepHeader](const storage::DocumentSnapshot& snapshot) {
            return csv::CSVAnalysis::filter(*index, snapshot, conditions, joiners, keepHeader);
        },
        "Filter Rows");
}

void CSVWindowMode::runRowFilter(
    std::function<std::vector<int64_t>(const storage::DocumentSnapshot&)> run,
    const std::string& title) {
    // Taken in the same call as the copy inside `run`, so the comparison in the result callback
    // tests the very table that the row numbers belong to.
    const auto index = index_;
    std::weak_ptr<bool> alive = alive_;
    context_.jobs().runJob(
        title,
        [run](const storage::DocumentSnapshot& snapshot, const platform::CancellationToken&,
              JobProgress&) { return run(snapshot); },
        [this, alive, index, title](std::vector<int64_t> rows) {
            // This test comes first because everything after it, even the stale message, needs the
            // window.
            if (alive.expired()) return;
            // The table was parsed again meanwhile: its row numbers moved.
            if (index != index_ || !grid_) {
                showMessage(JobRunner::staleMessage(title));
                return;
            }
            // The size is read here because `rows` is moved away in the next call.
            const auto counts = csvcommands::filterCounts(static_cast<int64_t>(rows.size()),
                                                          index->rowCount(), hasHeaderRow_);
            applyRowFilterResult(std::move(rows), counts.matched, counts.total);
        });
}

void CSVWindowMode::clearRowFilter() {
    // With no grid, or with no row restriction on it, there is nothing to clear and no message is
    // shown.
    if (!grid_ || !grid_->visibleRows()) return;
    if (rowFilterOwner == RowFilterOwner::textFilter) {
        showMessage("Rows are filtered by the filter bar \u2014 clear the filter there");
        return;
    }
    // The grid and the owner are both reset before the position label is updated, so the label is
    // not worked out from a filter that has just ended.
    grid_->setVisibleRows(std::nullopt);
    rowFilterOwner = RowFilterOwner::none;
    updatePositionLabel();
    if (!context_.editorView().renderer().filterProjection) {
        showMessage("Row filter cleared");
        return;
    }
    // The text filter's rows come back (converted again: the CSV filter had
    // replaced them).
    syncedProjection_.reset();
    std::weak_ptr<bool> alive = alive_;
    // The callback may run after this method has returned, hence the token; `owned` only chooses
    // which message is shown.
    textFilterReplacedCSVFilter([this, alive](bool owned) {
        if (alive.expired()) return;
        showMessage(owned ? "CSV row filter cleared \u2014 showing the text filter's rows"
                          : "Row filter cleared");
    });
}

// ---------------------------------------------------------------------------
// Value browser

void CSVWindowMode::presentValueBrowser(int64_t column) {
    if (!csvGuard()) return;
    if (!valueBrowser_) valueBrowser_ = std::make_unique<csvui::CSVValueBrowserPanel>();
    std::weak_ptr<bool> alive = alive_;
    // The column comes back as an argument of the hooks and is not captured, so they serve
    // whichever column the panel asks about, not only the one it was opened with.
    valueBrowser_->hooks = csvui::CSVValueBrowserPanel::Hooks{
        [this, alive](
            int64_t c,
            std::function<void(std::optional<csv::CSVAnalysis::ColumnValueCounts>)> done) {
            if (!alive.expired()) computeColumnValueCounts(c, std::move(done));
        },
        [this, alive](int64_t c, const std::set<std::string>& allowed) {
            if (!alive.expired()) applyValueFilter(c, allowed);
        },
        [this, alive] {
            if (!alive.expired()) clearRowFilter();
        }};
    valueBrowser_->show(toQStringList(columnTitles()), column, context_.window());
}

void CSVWindowMode::computeColumnValueCounts(
    int64_t column,
    std::function<void(std::optional<csv::CSVAnalysis::ColumnValueCounts>)> completion) {
    // A refusal answers inside this very call, whereas counts arrive later from the job. A caller
    // must be ready for both.
    if (!csvGuard()) {
        completion(std::nullopt);
        return;
    }
    const auto index = index_;
    const bool skipHeader = hasHeaderRow_;
    std::weak_ptr<bool> alive = alive_;
    // Shared because two paths can answer: the result callback, and the drop path when that
    // callback never runs.
    auto answer =
        std::make_shared<std::function<void(std::optional<csv::CSVAnalysis::ColumnValueCounts>)>>(
            std::move(completion));
    // Counts dropped by the job runner (cancelled, or the text changed)
    // answer none, as do counts of a table parsed again meanwhile; once the
    // window is gone there is no answer at all.
    auto unanswered = [alive, answer] {
        // The token is tested again inside the posted function, since the window may close between
        // the drop and the answer.
        postFromDroppedResult([alive, answer] {
            if (!alive.expired()) (*answer)(std::nullopt);
        });
    };
    // The drop guard travels inside the result, so a result thrown away before delivery takes the
    // guard with it and still causes the nullopt answer.
    struct Counted {
        csv::CSVAnalysis::ColumnValueCounts counts;
        OnResultDropped unanswered;
    };
    context_.jobs().runJob(
        "Value Counts",
        [index, column, skipHeader, unanswered](const storage::DocumentSnapshot& snapshot,
                                                const platform::CancellationToken& cancel,
                                                JobProgress& progress) {
            // The guard is in place before counting starts, so it covers the whole run and not
            // just a finished count.
            Counted result{{}, OnResultDropped(unanswered)};
            result.counts = csv::CSVAnalysis::columnValueCounts(
                *index, snapshot, column, skipHeader, csv::CSVAnalysis::kValueBrowserDistinctCap,
                &cancel, [&progress](double fraction) { progress.report(fraction); });
            return result;
        },
        [this, alive, index, answer](Counted result) {
            // Released before any return: from here on this callback is in charge of the answer,
            // and a guard still armed would send a second one.
            result.unanswered.release();
            if (alive.expired()) return;
            if (index != index_) {
                (*answer)(std::nullopt);
                return;
            }
            (*answer)(std::move(result.counts));
        });
}

void CSVWindowMode::applyValueFilter(int64_t column, const std::set<std::string>& allowed) {
    if (!csvGuard()) {
        showMessage(csvcommands::csvGuardRefusal(guardState(), false, "Filter"));
        return;
    }
    showMessage("Filtering rows\u2026", true);
    const auto index = index_;
    const bool keepHeader = hasHeaderRow_;
    // `allowed` is copied into the job because the reference belongs to the hook's caller, while
    // the job runs later. The result takes the same path as that of applyAdvancedFilter.
    runRowFilter(
        [index, column, allowed, keepHeader](const storage::DocumentSnapshot& snapshot) {
            return csv::CSVAnalysis::rowsMatchingValues(*index, snapshot, column, allowed,
                                                        keepHeader);
        },
        "Filter");
}

}  // namespace tavrin::window
