// Cell values written into the document's bytes (see CSVCellCommits.h).

#include "window/csv/CSVCellCommits.h"

#include <algorithm>

#include "csv/CSVRecordIndex.h"
#include "csvcommands/RowOrder.h"
#include "csvui/CSVGridView.h"
#include "document/TavrinDocument.h"
#include "platform/ByteCountFormatter.h"
#include "window/WindowPane.h"
#include "window/csv/CSVGridEdits.h"
#include "window/csv/CSVIndexUpkeep.h"
#include "window/csv/CSVRecordFollower.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::window {

namespace {

// Folds the bytes into 64 bits; the xor comes before the multiply, so the order of the bytes
// counts as well as their values. The unsigned product wraps modulo 2^64, which is well defined.
// Results are only compared with one another, and empty input returns the starting value.
uint64_t digestOf(const std::vector<uint8_t>& bytes) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (const uint8_t b : bytes) {
        h ^= b;
        h *= 1099511628211ull;
    }
    return h;
}

std::string pendingEdits(int64_t count) {
    return count == 1 ? std::string("Pending cell edit")
                      : platform::formatGroupedInteger(count) + " pending cell edits";
}

}  // namespace

CSVCellCommits::CSVCellCommits(CSVWindowMode& mode, WindowText& text, WindowMessages& messages)
    : mode_(mode), text_(text), messages_(messages) {}

// Hashes the bytes now standing at the bounds the index holds for the row. Without an index or
// bounds there is no digest, and indexRebuilt() then lands the commit without comparing bytes.
std::optional<uint64_t> CSVCellCommits::recordDigest(int64_t row) const {
    const auto& index = mode_.index();
    if (!index) return std::nullopt;
    const auto bounds = index->recordBounds(row, false);
    if (!bounds) return std::nullopt;
    std::vector<uint8_t> bytes;
    text_.document()->snapshot().read(static_cast<uint64_t>(bounds->start),
                                      static_cast<uint64_t>(bounds->end), bytes);
    return digestOf(bytes);
}

// A cell has at most one pending value: typing "a" and then "b" leaves only "b", moved to the end
// of the queue.
void CSVCellCommits::recordPending(int64_t row, int64_t column, const std::string& text) {
    std::erase_if(pending_,
                  [&](const PendingCellCommit& p) { return p.row == row && p.column == column; });
    pending_.push_back({row, column, text, recordDigest(row)});
}

void CSVCellCommits::discardPending(const std::string& reason) {
    if (pending_.empty()) return;
    const auto n = static_cast<int64_t>(pending_.size());
    pending_.clear();
    messages_.showWarning(pendingEdits(n) + " discarded \xE2\x80\x94 " + reason);
}

// Without an index the commits stay queued. Equal versions mean the index still describes the
// text, so the digests are not consulted; otherwise the values stay pending and indexRebuilt()
// lands them.
void CSVCellCommits::commitPending() {
    CSVIndexUpkeep& upkeep = mode_.indexUpkeep();
    if (!upkeep.index()) return;
    if (upkeep.builtVersion() == text_.document()->contentVersion()) {
        // Moved out before the loop, since commit() may call recordPending() and grow the very
        // vector being walked. clear() gives the moved-from vector a definite empty state.
        auto commits = std::move(pending_);
        pending_.clear();
        for (const auto& c : commits) commit(c.row, c.column, c.text);
    } else {
        upkeep.rebuild();
    }
}

void CSVCellCommits::indexRebuilt(const csv::CSVRecordIndex& index) {
    csvui::CSVGridView* grid = mode_.grid();
    if (editAfterRebuild_) {
        const auto cell = *editAfterRebuild_;
        // Reset before the bounds test, so a cell the new index lacks is forgotten instead of
        // being tried again at a later rebuild.
        editAfterRebuild_.reset();
        if (grid && cell.col < index.expectedColumns() && cell.row < index.rowCount())
            grid->beginEditing(cell);
    }
    auto commits = std::move(pending_);
    pending_.clear();
    int64_t dropped = 0;
    for (const auto& c : commits) {
        // A row equal to the count is the add row and still lands: with 10 records, row 10 appends
        // a record and row 11 is dropped.
        if (c.row > index.rowCount()) {
            ++dropped;
            continue;
        }
        // The row must still hold the bytes the commit was made against.
        if (c.row < index.rowCount() && c.recordDigest && recordDigest(c.row) != c.recordDigest) {
            ++dropped;
            continue;
        }
        commit(c.row, c.column, c.text);
    }
    if (dropped > 0)
        messages_.showWarning(pendingEdits(dropped) + " discarded \xE2\x80\x94 the rows changed");
}

// Chooses the edit by where the cell lies: past the last row a record is appended, an existing
// field is replaced, a field the record lacks is added, and a column beyond the table goes to
// addColumn(). A read-only document or a bad parse state drops the value with a warning; a save or
// a stale index keeps it pending.
void CSVCellCommits::commit(int64_t row, int64_t column, const std::string& text) {
    CSVIndexUpkeep& upkeep = mode_.indexUpkeep();
    const auto& index = upkeep.index();
    if (!index) return;
    auto& doc = *text_.document();
    if (doc.isReadOnly()) {
        messages_.showWarning("Read-Only \xE2\x80\x94 cannot edit cells");
        return;
    }
    const auto state = upkeep.parseState();
    if (state != csv::CSVParseState::normal && state != csv::CSVParseState::warning) {
        messages_.showWarning(
            "CSV structure issues \xE2\x80\x94 cell editing disabled until repaired");
        return;
    }
    // The edits below take their byte offsets from the index, so a stale one would put the value
    // into the wrong bytes. The value waits for the reparse instead.
    if (doc.isSaveInProgress() || !upkeep.isCurrent()) {
        recordPending(row, column, text);
        upkeep.scheduleReparse();
        return;
    }
    const uint8_t delimiter = index->delimiter().byte;
    const std::string encoded = csv::CSVField::quotedText(text, delimiter, false);
    const int64_t expected = index->expectedColumns();
    const int64_t rows = index->rowCount();
    if (row >= rows) {
        if (text.empty()) return;
        const int64_t width = std::max<int64_t>(expected, 1);
        int64_t fields = width;
        // An empty table takes the blank grid's width into account: with no expected columns, a
        // blank grid of 5 and a value typed in column 1, the record gets max(1, 5, 2) = 5 fields.
        if (rows == 0) fields = std::max({width, mode_.blankGridColumns().value_or(0), column + 1});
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
    const auto range = index->byteRange(row);
    if (!range) return;
    const auto snapshot = doc.snapshot();
    std::vector<uint8_t> bytes;
    snapshot.read(static_cast<uint64_t>(range->start), static_cast<uint64_t>(range->end), bytes);
    const auto fields = csv::CSVField::split(bytes, delimiter);
    CSVRecordFollower& follower = upkeep.recordFollower();
    if (column < static_cast<int64_t>(fields.size())) {
        const auto& field = fields[static_cast<size_t>(column)];
        const auto current = field.bytes(bytes);
        // The encoded form is compared with the field's bytes as they stand in the document, so
        // committing an unchanged value makes no edit.
        if (std::equal(current.begin(), current.end(), encoded.begin(), encoded.end())) return;
        const uint64_t start = static_cast<uint64_t>(range->start + field.offset);
        // A record the scan marked as breaking the quoting rules (a quote
        // that never closes, bytes after a closing quote) may lose its mark
        // with the new value, which only a scan can tell: it is rebuilt.
        const bool patch = !index->isAnomalous(row);
        // Armed before the edit, with the same start, old length and new length that applyEdit()
        // gets below, because the follower verifies the reported edit against them.
        if (patch)
            follower.arm(
                index,
                {.edit = {start, static_cast<uint64_t>(field.length), encoded.size()}, .row = row});
        const auto outcome = mode_.applyDocumentEdit(
            patch,
            [&] {
                return doc.applyEdit(
                    storage::ByteRange{start, start + static_cast<uint64_t>(field.length)}, encoded,
                    text_.editorView().selection());
            },
            [&](const document::EditOutcome&) {
                if (follower.patched()) {
                    upkeep.markCurrent();
                } else if (patch) {
                    // The document reported another edit than the one
                    // verified: the index is stale.
                    upkeep.setOldIndexValidForDisplay(false);
                    upkeep.scheduleReparse();
                }
                if (auto* grid = mode_.grid()) {
                    grid->rows().forgetRows();
                    grid->rebuildColumnLayout();
                }
            });
        follower.disarm();
        // The document can refuse for a save even after the check above; the typed value is then
        // queued, not lost.
        if (!outcome.applied && outcome.status == document::EditStatus::refusedWhileSaving) {
            recordPending(row, column, text);
            upkeep.scheduleReparse();
        }
        return;
    }
    // A short record: delimiters, then the value, at the end of its content.
    if (text.empty()) return;
    // The blank column past the last one: the table gains a column first.
    if (column >= std::max<int64_t>(expected, 1)) {
        mode_.gridEdits().addColumn(row, text);
        return;
    }
    if (!(column < expected || (expected < 1 && column == 0))) return;
    // Steps back over the record's line break, so that the new fields go in front of it. LF is
    // tested before CR: for "a,b\r\n" the end moves from 5 to 4 to 3.
    size_t end = bytes.size();
    if (end > 0 && bytes[end - 1] == csv::kLF) --end;
    if (end > 0 && bytes[end - 1] == csv::kCR) --end;
    // One delimiter for each missing field up to the target: "a,b" has 2 fields, so a value x for
    // column 4 needs 4 - 2 + 1 = 3 delimiters and gives "a,b,,,x". The subtraction cannot wrap, as
    // the column is at least the field count here.
    const std::string insertion =
        std::string(static_cast<size_t>(column) - fields.size() + 1, static_cast<char>(delimiter)) +
        encoded;
    const uint64_t at = static_cast<uint64_t>(range->start) + end;
    mode_.applyDocumentEdit(
        false,
        [&] {
            return doc.applyEdit(storage::ByteRange{at, at}, insertion,
                                 text_.editorView().selection());
        },
        [&](const document::EditOutcome&) {
            if (auto* grid = mode_.grid()) {
                grid->rows().forgetRows();
                grid->rebuildColumnLayout();
            }
            mode_.updatePositionLabel();
        });
}

// An index still being built answers no, since its last record need not be the last one of the
// file.
bool CSVCellCommits::lastRowQuoteUnclosed() const {
    const auto& index = mode_.index();
    return index && index->isComplete() && csvcommands::lastRecordQuoteUnclosed(*index);
}

// Pads the values with empty fields to the table's width, or keeps them all when they are more: 2
// values in a table of 4 columns give "x,y,,". False means nothing was written. A save refuses the
// row with a warning here, while commit() queues its value before it gets this far.
bool CSVCellCommits::appendRow(const std::vector<std::string>& values) {
    CSVIndexUpkeep& upkeep = mode_.indexUpkeep();
    const auto& index = upkeep.index();
    auto& doc = *text_.document();
    if (!index || !upkeep.delimiter()) return false;
    if (lastRowQuoteUnclosed()) {
        messages_.showWarning(kUnclosedLastRowMessage);
        return false;
    }
    if (doc.isSaveInProgress()) {
        messages_.showWarning(
            "Editing is unavailable while saving \xE2\x80\x94 try again in a moment");
        return false;
    }
    const uint8_t delimiter = upkeep.delimiter()->byte;
    const int64_t width =
        std::max<int64_t>({static_cast<int64_t>(values.size()), index->expectedColumns(), 1});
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
    // Text that does not end in a line break gets one first, or the new record would run on from
    // the last: after "a,b" the row x,y is added as "\nx,y\n" in an LF document. An empty document
    // needs no prefix.
    if (length > 0) {
        const auto last = doc.snapshot().byte(length - 1);
        if (last && *last != csv::kLF && *last != csv::kCR) prefix = terminator;
    }
    // Only a complete index that describes the current bytes is patched.
    const bool patch = upkeep.isCurrent();
    const std::string appended = prefix + record + terminator;
    CSVRecordFollower& follower = upkeep.recordFollower();
    // The insertion at the end replaces 0 bytes. `row` names the last existing record, which is -1
    // in an empty table, and the prefix length tells the follower where in the inserted bytes the
    // new record starts.
    if (patch)
        follower.arm(index, {.edit = {length, 0, appended.size()},
                             .row = index->rowCount() - 1,
                             .append = CSVRecordFollower::Append{
                                 width, static_cast<int64_t>(prefix.size())}});
    const auto outcome = mode_.applyDocumentEdit(
        patch,
        [&] {
            return doc.applyEdit(storage::ByteRange{length, length}, appended,
                                 text_.editorView().selection());
        },
        [&](const document::EditOutcome&) {
            if (follower.patched()) {
                upkeep.markBuiltVersionCurrent();
            } else {
                if (patch) upkeep.setOldIndexValidForDisplay(false);
                upkeep.scheduleReparse();
            }
            if (auto* grid = mode_.grid()) {
                grid->rows().forgetRows();
                grid->rebuildColumnLayout();
            }
        });
    // Disarmed whether or not the edit was applied, so that a later edit is not measured against
    // this one.
    follower.disarm();
    return outcome.applied;
}

}  // namespace tavrin::window
