// The CSV mode's panels (see CSVPanels.h).

#include "window/csv/CSVPanels.h"
#include "window/csv/CSVCellCommits.h"
#include "window/csv/CSVIndexUpkeep.h"

#include <QStringList>

#include <algorithm>

#include <QMainWindow>
#include "csvcommands/CSVCommandFrame.h"
#include "csvui/CSVCellEditorPanel.h"
#include "csvui/CSVFilterPanel.h"
#include "csvui/CSVGridView.h"
#include "csvui/CSVValueBrowserPanel.h"
#include "document/TavrinDocument.h"
#include "platform/ByteCountFormatter.h"
#include "window/DocumentJobs.h"
#include "window/WindowPane.h"
#include "window/csv/CSVRowFilters.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::window {

namespace {

// A record is read whole for the cell editor up to this size; a field that
// does not end inside it is larger than the editor takes anyway.
constexpr int64_t kCellEditorRecordBytes = 4 * csvui::CSVCellEditorPanel::kEditorByteLimit;

// "Cell is larger than the <limit> editor limit".
std::string cellTooLargeMessage() {
    return "Cell is larger than the " +
           platform::formatByteCount(
               static_cast<uint64_t>(csvui::CSVCellEditorPanel::kEditorByteLimit)) +
           " editor limit";
}

// The order is kept, so an entry's place in the list is the column number the panels hand back to
// their hooks.
QStringList toQStringList(const std::vector<std::string>& texts) {
    QStringList list;
    for (const auto& t : texts) list << QString::fromStdString(t);
    return list;
}

}  // namespace

// Only the references are kept, so what they refer to must outlive this object. The panels
// themselves are made the first time each is presented.
CSVPanels::CSVPanels(CSVWindowMode& mode, WindowText& text, WindowMessages& messages,
                     WindowJobs& jobs, WindowShell& shell)
    : mode_(mode), text_(text), messages_(messages), windowJobs_(jobs), shell_(shell) {}

// Defined here because the header only forward-declares the panel classes: destroying the
// unique_ptr members needs the complete types.
CSVPanels::~CSVPanels() {}

// ---------------------------------------------------------------------------
// Cell editor

void CSVPanels::presentCellEditor(int64_t record, int64_t column) {
    // A read-only document shows the editor too.
    if (!mode_.commandGuard(false) || !mode_.index()) return;
    // A column past the record's last field is let through: a short row still opens the editor,
    // with an empty value.
    if (record < 0 || record >= mode_.index()->rowCount() || column < 0) return;
    // Both stay empty when the record has no byte range or, read whole, has no such column. An
    // unset `raw` tells that case from a field stored as zero bytes.
    std::string decoded;
    std::optional<std::vector<uint8_t>> raw;
    if (const auto range = mode_.index()->byteRange(record)) {
        std::vector<uint8_t> bytes;
        // With a limit of L bytes, a record of 10 L is read only for its first 4 L, and `cut`
        // below becomes true.
        const int64_t end = std::min(range->end, range->start + kCellEditorRecordBytes);
        text_.document()->snapshot().read(static_cast<uint64_t>(range->start),
                                          static_cast<uint64_t>(end), bytes);
        const auto fields = csv::CSVField::split(bytes, mode_.index()->delimiter().byte);
        const bool cut = end < range->end;
        if (column < static_cast<int64_t>(fields.size())) {
            const auto& field = fields[static_cast<size_t>(column)];
            // The last field found in a cut record may go on past the bytes read, so its length is
            // not known. If the cut part splits into three fields, columns 0 and 1 are whole and
            // column 2 is refused, however short it looks.
            const bool lastAndCut = cut && column + 1 == static_cast<int64_t>(fields.size());
            if (field.length > csvui::CSVCellEditorPanel::kEditorByteLimit || lastAndCut) {
                messages_.showWarning(cellTooLargeMessage());
                return;
            }
            decoded = field.textIn(bytes);
            // Copied into a vector of its own because `bytes` ends with this block, while `raw` is
            // handed to the editor after it.
            const auto stored = field.bytes(bytes);
            raw = std::vector<uint8_t>(stored.begin(), stored.end());
        } else if (cut) {
            // In a cut record a missing column may lie beyond the part read, so an empty editor
            // would misstate what the cell holds.
            messages_.showWarning(cellTooLargeMessage());
            return;
        }
    }
    if (!cellEditor_) cellEditor_ = std::make_unique<csvui::CSVCellEditorPanel>();
    // Text and raw bytes take separate ways back: text goes through the cell commits, bytes
    // through commitRawCell, whose result is dropped here.
    cellEditor_->hooks = csvui::CSVCellEditorPanel::Hooks{
        alive_.guard([this](int64_t r, int64_t c, const std::string& text) {
            mode_.cellCommits().commit(r, c, text);
        }),
        alive_.guard([this](int64_t r, int64_t c, const std::vector<uint8_t>& bytes) {
            commitRawCell(r, c, bytes);
        })};
    const auto titles = mode_.columnTitles();
    // There may be fewer titles than columns; a column without one gets an empty title.
    const QString title = column < static_cast<int64_t>(titles.size())
                              ? QString::fromStdString(titles[static_cast<size_t>(column)])
                              : QString();
    cellEditor_->open(mode_.grid() ? static_cast<QWidget*>(mode_.grid()) : shell_.window(), record,
                      column, decoded, std::move(raw), title);
}

// Finds the field afresh in the current index and document rather than trusting what the editor
// was opened with. False means nothing was written: a refusal by the guard or a running save is
// reported, while a missing row or field, unchanged bytes or an edit not applied returns silently.
bool CSVPanels::commitRawCell(int64_t row, int64_t column, const std::vector<uint8_t>& bytes) {
    auto& doc = *text_.document();
    if (!mode_.commandGuard(true) || !mode_.index() || !mode_.delimiter()) {
        messages_.showWarning(doc.isReadOnly()
                                  ? "Read-Only \u2014 cannot edit cells"
                                  : "Raw edit not applied \u2014 index catching up; try again");
        return false;
    }
    if (doc.isSaveInProgress()) {
        messages_.showWarning("Raw edit not applied \u2014 save in progress; try again");
        return false;
    }
    const auto range = mode_.index()->byteRange(row);
    if (!range) return false;
    std::vector<uint8_t> record;
    doc.snapshot().read(static_cast<uint64_t>(range->start), static_cast<uint64_t>(range->end),
                        record);
    const auto fields = csv::CSVField::split(record, mode_.delimiter()->byte);
    if (column >= static_cast<int64_t>(fields.size())) return false;
    const auto& field = fields[static_cast<size_t>(column)];
    const auto stored = field.bytes(record);
    // Bytes equal to the stored ones make no edit, which also spares a scan of the whole table.
    if (std::equal(stored.begin(), stored.end(), bytes.begin(), bytes.end())) return false;
    // The field's offset counts from the start of its record: with the record at 1000, offset 4
    // and length 3, bytes 1004 up to but not including 1007 are replaced.
    const uint64_t start = static_cast<uint64_t>(range->start + field.offset);
    // Raw bytes may hold quotes, delimiters or line breaks: the structure is
    // read again rather than patched.
    const auto outcome = mode_.applyDocumentEdit(false, [&] {
        return doc.applyEdit(
            storage::ByteRange{start, start + static_cast<uint64_t>(field.length)},
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
            text_.editorView().selection());
    });
    if (!outcome.applied) return false;
    // A delayed rebuild left waiting would scan the table a second time after the one started
    // here. The display flag is set before rebuild(), which goes by it when deciding whether the
    // grid keeps the old index.
    mode_.indexUpkeep().cancelScheduledReparse();
    mode_.indexUpkeep().setOldIndexValidForDisplay(true);
    mode_.indexUpkeep().rebuild();
    // True tells the caller that the bytes are in the document, not that the new scan has
    // finished.
    messages_.showMessage("Raw cell edit applied \u2014 reparsing structure");
    return true;
}

// ---------------------------------------------------------------------------
// Row filters

void CSVPanels::presentFilterPanel() {
    if (!mode_.csvGuard()) return;
    if (!filterPanel_) filterPanel_ = std::make_unique<csvui::CSVFilterPanel>();
    filterPanel_->hooks = csvui::CSVFilterPanel::Hooks{
        alive_.guard([this](const std::vector<csv::CSVAnalysis::CSVFilterCondition>& conditions,
                            const std::vector<csv::FilterCombinator>& joiners) {
            mode_.rowFilters().applyAdvancedFilter(conditions, joiners);
        }),
        alive_.guard([this] { mode_.rowFilters().clearRowFilter(); })};
    filterPanel_->show(toQStringList(mode_.columnTitles()), shell_.window());
}

// ---------------------------------------------------------------------------
// Value browser

void CSVPanels::presentValueBrowser(int64_t column) {
    if (!mode_.csvGuard()) return;
    if (!valueBrowser_) valueBrowser_ = std::make_unique<csvui::CSVValueBrowserPanel>();
    // The panel asks for counts through the first hook and gets them later through `done`; the
    // values the user allows then become a row filter.
    valueBrowser_->hooks = csvui::CSVValueBrowserPanel::Hooks{
        alive_.guard(
            [this](int64_t c,
                   std::function<void(std::optional<csv::CSVAnalysis::ColumnValueCounts>)> done) {
                computeColumnValueCounts(c, std::move(done));
            }),
        alive_.guard([this](int64_t c, const std::set<std::string>& allowed) {
            mode_.rowFilters().applyValueFilter(c, allowed);
        }),
        alive_.guard([this] { mode_.rowFilters().clearRowFilter(); })};
    valueBrowser_->show(toQStringList(mode_.columnTitles()), column, shell_.window());
}

// `completion` can run before this returns, with none, when the guard refuses.
void CSVPanels::computeColumnValueCounts(
    int64_t column,
    std::function<void(std::optional<csv::CSVAnalysis::ColumnValueCounts>)> completion) {
    if (!mode_.csvGuard()) {
        completion(std::nullopt);
        return;
    }
    // This copy keeps the index alive for the job even if a rebuild replaces it, and is what the
    // delivery compares against.
    const auto index = mode_.index();
    const bool skipHeader = mode_.hasHeaderRow();
    // Shared because both the dropped and the delivery callbacks need the one completion, which
    // can be moved from only once.
    auto answer =
        std::make_shared<std::function<void(std::optional<csv::CSVAnalysis::ColumnValueCounts>)>>(
            std::move(completion));
    // Counts dropped by the job runner (cancelled, or the text changed)
    // answer none, as do counts of a table parsed again meanwhile; once the
    // window is gone there is no answer at all.
    JobOptions options;
    options.dropped = [answer] { (*answer)(std::nullopt); };
    windowJobs_.jobs().runJob(
        "Value Counts",
        [index, column, skipHeader](const storage::DocumentSnapshot& snapshot,
                                    const platform::CancellationToken& cancel,
                                    JobProgress& progress) {
            // Runs in the background, so it works only from the snapshot and the captured values
            // and does not touch the mode.
            return csv::CSVAnalysis::columnValueCounts(
                *index, snapshot, column, skipHeader, csv::CSVAnalysis::kValueBrowserDistinctCap,
                &cancel, [&progress](double fraction) { progress.report(fraction); });
        },
        [this, index, answer](csv::CSVAnalysis::ColumnValueCounts counts) {
            // Compares the index objects, not their contents: the same text read again, say with
            // another delimiter, still makes these counts stale.
            if (index != mode_.index()) {
                (*answer)(std::nullopt);
                return;
            }
            (*answer)(std::move(counts));
        },
        std::move(options));
}

}  // namespace tavrin::window
