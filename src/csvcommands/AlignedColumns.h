#pragma once
// Column edits of a clean table as one small byte edit per row: add an
// empty column, or delete one or a block of columns, without rewriting the
// document. A plan lists the edit sites (one per edited row, ascending), how
// each row's length and field count change and what the edit weighs in the
// undo store; the window applies the sites as one multi-site edit and then
// patches the record index with the deltas instead of scanning it again.
//
// Only aligned rows are edited: a row whose anomaly bit is clear and whose
// field count is the index's expected column count. Every other row keeps
// its bytes and is counted as skipped. Builders read the index once (a copy
// taken under its lock) and the snapshot the command started from; they
// change nothing and run on any thread.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "csv/CSVRecordIndex.h"
#include "storage/PieceTable.h"
#include "storage/SnapshotReader.h"
#include "storage/UndoStore.h"

namespace tavrin::csvcommands {

struct AlignedColumnPlan {
    // One per edited row, ascending and never overlapping: an inserted
    // delimiter (stored once for all rows) or a removed range.
    storage::CompactSites sites;
    // One per row of the index: new minus old length (0 for rows left alone).
    std::vector<int64_t> byteDeltas;
    // One per row: the index's field counts with the edited rows' new counts.
    std::vector<uint16_t> newFieldCounts;
    // +1 for an added column, −k for k deleted columns.
    int64_t expectedColumnsDelta = 0;
    int64_t editedRows = 0;
    // Not aligned, or aligned but without the field the edit needs.
    int64_t skippedRows = 0;
    // Undo estimate: the step's fixed overhead, then for every edited row
    // the bytes inserted or removed plus what the compact undo step keeps
    // per site (its offset and its removed length).
    int64_t weight = 0;
    // The copy of the index's row table the plan was built from, and the
    // index patch prepareIndexPatch works out from it.
    csv::CSVRecordIndex::RowTable base;
    csv::CSVRecordIndex::PreparedRowPatch indexPatch;
};

inline constexpr int64_t kAlignedSiteWeight = 16;

// Where a row's text ends before its line break, from its last one or two
// bytes: before a final CR, before the CR LF or LF at its end; the range's
// end for an empty range, a row without a break, or an unreadable byte.
uint64_t rowContentEnd(const storage::SnapshotReader& snapshot, uint64_t start, uint64_t end);

// One empty field after the last field of every aligned row (the delimiter
// put at the row's content end; only the row's last bytes are read).
AlignedColumnPlan planAppendColumn(const csv::CSVRecordIndex& index,
                                   const storage::SnapshotReader& snapshot, uint8_t delimiter);
// One empty field at column `at` (the old field `at` and those after it move
// right). At or past the expected column count this is the append.
AlignedColumnPlan planInsertColumn(const csv::CSVRecordIndex& index,
                                   const storage::SnapshotReader& snapshot, int64_t at,
                                   uint8_t delimiter);
// Column `column` removed with one delimiter next to it.
AlignedColumnPlan planDeleteColumn(const csv::CSVRecordIndex& index,
                                   const storage::SnapshotReader& snapshot, int64_t column,
                                   uint8_t delimiter);
// Columns lo through hi removed with one delimiter next to the block.
AlignedColumnPlan planDeleteColumns(const csv::CSVRecordIndex& index,
                                    const storage::SnapshotReader& snapshot, int64_t lo, int64_t hi,
                                    uint8_t delimiter);

// Works out the plan's record index patch on the calling thread from its
// base table, its deltas and its field counts, which it consumes (the sites
// and the counts of rows stay). The index installs the patch with
// commitRowPatch while it is still the table the plan was built from.
void prepareIndexPatch(AlignedColumnPlan& plan);

// The record index patch of an undo (or redo) of an aligned column edit:
// `entry` are the edit's sites as its undo step keeps them (in the text
// before the edit), `fieldDelta` how the edit moved each edited row's field
// count and the expected count (+1 for an added column, -k for k deleted).
// Worked out on the calling thread from `base`, a copy of the complete index
// of the text the replay starts from: every site must lie in an aligned row
// of its own there (for an undo, with the edit's bytes in place); otherwise,
// or when the table does not cover the sites, the patch is invalid and the
// index has to be scanned again.
csv::CSVRecordIndex::PreparedRowPatch prepareReplayIndexPatch(csv::CSVRecordIndex::RowTable base,
                                                              const storage::CompactSites& entry,
                                                              bool undo, int64_t fieldDelta);

// "<title>: <N> rows[ · <M> malformed left unchanged]<undo suffix>", N with
// the locale's digit grouping, M in plain digits.
std::string alignedResultMessage(const std::string& title, int64_t editedRows, int64_t skippedRows,
                                 bool undoKept);

// A builder with its columns bound, run off the main thread on the index and
// snapshot a command started from.
using AlignedPlanBuilder =
    std::function<AlignedColumnPlan(const csv::CSVRecordIndex&, const storage::SnapshotReader&)>;

}  // namespace tavrin::csvcommands
