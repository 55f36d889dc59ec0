#pragma once
// Cell values written into the document's bytes: a field replaced in place
// (the record index patched when the record follower verifies the edit), a
// short record lengthened, a value typed into the add row or the starter
// row appended as a new record. A value typed while the index is still
// being built, or no longer describes the text, waits as a pending commit
// and lands after the rebuild where its record's bytes still are. Owned by
// the window's CSV mode; main thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "csvui/GridCell.h"
#include "window/WindowPorts.h"

namespace tavrin::csv {
class CSVRecordIndex;
}

namespace tavrin::window {

class CSVWindowMode;

class CSVCellCommits {
public:
    CSVCellCommits(CSVWindowMode& mode, WindowText& text, WindowMessages& messages);
    CSVCellCommits(const CSVCellCommits&) = delete;
    CSVCellCommits& operator=(const CSVCellCommits&) = delete;

    static constexpr const char* kUnclosedLastRowMessage =
        "Row not added \u2014 the last row's quoted field is never closed";
    static constexpr const char* kUnclosedLastRowMoveMessage =
        "Rows not moved \u2014 the last row's quoted field is never closed";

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

    // A cell's new text (a row past the last appends a record).
    void commit(int64_t row, int64_t column, const std::string& text);
    // Appends one record of these values; patches the index only when it is
    // complete and current.
    bool appendRow(const std::vector<std::string>& values);
    // The last record is cut inside a quoted field (the file ends before the
    // closing quote): a record written after it would become part of that
    // field, so rows are not added below it, and it is not moved.
    bool lastRowQuoteUnclosed() const;

    // ---- Waiting for a rebuild ----
    void recordPending(int64_t row, int64_t column, const std::string& text);
    void discardPending(const std::string& reason);
    const std::vector<PendingCellCommit>& pending() const { return pending_; }
    // The debounce ran out: the pending commits land now when the index
    // describes the text, else after a rebuild.
    void commitPending();
    // The cell the inline editor opens on once the rebuilt index has it.
    void editAfterRebuild(csvui::GridCell cell) { editAfterRebuild_ = cell; }
    // A rebuild finished: the editor opens, and the pending commits land
    // where their records' bytes still are (the others are dropped, said).
    void indexRebuilt(const csv::CSVRecordIndex& index);

private:
    std::optional<uint64_t> recordDigest(int64_t row) const;

    CSVWindowMode& mode_;
    WindowText& text_;
    WindowMessages& messages_;
    std::vector<PendingCellCommit> pending_;
    std::optional<csvui::GridCell> editAfterRebuild_;
};

}  // namespace tavrin::window
