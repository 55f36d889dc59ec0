#pragma once
// Which records the CSV grid shows. Two owners take turns: the CSV row
// filters (Filter Rows, the filter panel's conditions, the value browser's
// values), run in the background over the record index, and the text filter
// bar, whose visible lines become the records the grid shows. The grid
// follows one projection at a time; a CSV row filter installed over it stays
// until the text filter makes a new projection or goes away. Large tables
// are converted off the main thread over a snapshot of the lines and the
// visible bits, and the result is installed only when the projection, the
// index and the text are unchanged. Owned by the window's CSV mode; main
// thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "csv/CSVAnalysis.h"
#include "platform/OwnerToken.h"
#include "window/WindowPorts.h"

namespace tavrin::search {
class FilterProjection;
}
namespace tavrin::storage {
class DocumentSnapshot;
class VisibilityBits;
struct LineIndexSnapshot;
}  // namespace tavrin::storage

namespace tavrin::window {

class CSVWindowMode;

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

class CSVRowFilters {
public:
    CSVRowFilters(CSVWindowMode& mode, WindowText& text, WindowMessages& messages,
                  WindowJobs& jobs);
    ~CSVRowFilters();
    CSVRowFilters(const CSVRowFilters&) = delete;
    CSVRowFilters& operator=(const CSVRowFilters&) = delete;

    enum class Owner { none, textFilter, csvFilter };
    // Who set the grid's rows last.
    Owner owner() const { return owner_; }
    // The grid's rows were rebuilt: a CSV row filter they no longer show is
    // forgotten (true when there was one).
    bool forgetCSVFilterIfGone();

    // ---- CSV row filters ----
    // Background runs whose matching records become the grid's row filter.
    void applyAdvancedFilter(const std::vector<csv::CSVAnalysis::CSVFilterCondition>& conditions,
                             const std::vector<csv::FilterCombinator>& joiners);
    void applyValueFilter(int64_t column, const std::set<std::string>& allowed);
    void clearRowFilter();
    // Installs a row filter result: the grid shows `rows`, the owner becomes
    // the CSV filter, and the status line says how many rows match.
    void applyRowFilterResult(std::vector<int64_t> rows, int64_t matched, int64_t total);

    // ---- The text filter drives the grid's rows ----
    // Mirrors the main pane's filter projection into the grid's rows (owner
    // textFilter), or gives the rows back when the filter went away. Nothing
    // while the projection is the one already mirrored. A large table is
    // converted off the main thread; `done` then runs when the result is in
    // (with whether the text filter owns the rows).
    void textFilterReplacedCSVFilter(std::function<void(bool)> done = {});
    // The records changed (a rebuilt or patched index): a grid following the
    // text filter derives its rows again.
    void recordsChangedUnderTextFilter();
    // The grid starts over with every record (CSV mode entered): the text
    // filter's rows are derived again.
    void forgetTextFilterRows();
    // Every applied edit of the document (the mode forwards it): rows that
    // follow the text filter are derived again once the edit is in.
    void documentEdited();
    // The records the text filter's projection shows; none without an
    // index or without lines.
    std::optional<std::vector<int64_t>> rowsForVisibleLines(
        const search::FilterProjection& projection) const;
    // Whether a conversion runs off the main thread.
    bool isConvertingTextFilterRows() const { return conversion_ != nullptr; }
    // Tables of up to 10,000 records are converted on the main thread
    // (tests lower the limit).
    void setInlineConversionRowLimitForTesting(int64_t rows) { inlineConversionRowLimit_ = rows; }
    // Runs on the worker before a larger table's conversion (tests hold the
    // work there to look at a conversion in flight).
    void setBeforeConversionForTesting(std::function<void()> hold) {
        beforeConversion_ = std::move(hold);
    }

private:
    // Runs a row filter as the window's job `title`.
    void runRowFilter(std::function<std::vector<int64_t>(const storage::DocumentSnapshot&)> run,
                      const std::string& title);
    void installTextFilterRows(const std::shared_ptr<search::FilterProjection>& projection,
                               std::vector<int64_t> rows);
    void cancelTextFilterConversion();

    CSVWindowMode& mode_;
    WindowText& text_;
    WindowMessages& messages_;
    WindowJobs& windowJobs_;
    Owner owner_ = Owner::none;
    int64_t inlineConversionRowLimit_ = 10'000;
    std::function<void()> beforeConversion_;
    // The text filter's projection the grid's rows were last derived from.
    std::weak_ptr<search::FilterProjection> syncedProjection_;
    // A conversion under way off the main thread: its projection, its stop
    // flag, and the number of CSV row filters installed when it began.
    struct TextFilterConversion;
    std::shared_ptr<TextFilterConversion> conversion_;
    uint64_t rowFilterInstalls_ = 0;
    bool resyncPosted_ = false;
    platform::OwnerToken alive_;
};

}  // namespace tavrin::window
