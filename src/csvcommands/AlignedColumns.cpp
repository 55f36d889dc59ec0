/*
 * Turns an added column or a deleted block of columns into one byte edit per row and works out how
 * the record index changes with it. The planners hand buildPlan a callback that places the edit
 * within one row's byte range; buildPlan walks a copy of the row table, skips rows that are not
 * aligned, and gathers sites, length deltas, field counts and undo weight. Where field positions
 * matter, the callback gets the row's bytes through RowBytes. prepareIndexPatch then uses up the
 * plan's table, deltas and counts; prepareReplayIndexPatch works out such a patch for undo or redo
 * from stored sites.
 */
#include "csvcommands/AlignedColumns.h"

#include <algorithm>
#include <span>

#include "csv/CSVField.h"
#include "csvcommands/CSVCommandFrame.h"
#include "platform/ByteCountFormatter.h"

namespace tavrin::csvcommands {

namespace {

using csv::CSVField;
using csv::CSVRecordIndex;
using storage::PieceTable;

// Rows are read in blocks of this size (a longer row gets a block of its own).
constexpr size_t kReadBlockBytes = 4 * 1024 * 1024;

// Hands out the bytes of rows in ascending order from large sequential reads
// of the snapshot, so a plan over millions of rows makes few reads.
class RowBytes {
public:
    // The snapshot is held by reference, so it must outlive the reader.
    explicit RowBytes(const storage::SnapshotReader& snapshot) : snapshot_(snapshot) {}

    // The bytes of [start, end); empty when they cannot all be read.
    std::span<const uint8_t> get(uint64_t start, uint64_t end) {
        // The returned span points into block_, so it holds until a later call refills the block.
        // An empty range also gives an empty span, which is why callers compare start and end
        // before they treat empty as a failed read.
        if (end <= start) return {};
        // A range not wholly inside the block starts a new block at `start`. With ascending rows
        // the earlier bytes are no longer needed; a step back still works but costs another read.
        if (start < blockStart_ || end > blockStart_ + block_.size()) {
            const uint64_t want = std::max<uint64_t>(kReadBlockBytes, end - start);
            const uint64_t upper = std::min(start + want, snapshot_.totalLength());
            if (upper < end) return {};
            block_.resize(static_cast<size_t>(upper - start));
            const size_t got = snapshot_.read(start, block_);
            // After a short read the block keeps its true length, so later calls do not take
            // unread bytes for present ones.
            block_.resize(got);
            blockStart_ = start;
            if (start + got < end) return {};
        }
        return std::span<const uint8_t>(block_).subspan(static_cast<size_t>(start - blockStart_),
                                                        static_cast<size_t>(end - start));
    }

private:
    const storage::SnapshotReader& snapshot_;
    std::vector<uint8_t> block_;
    uint64_t blockStart_ = 0;
};

// What a builder does to one aligned row: a site, or none when the row
// lacks the field the edit needs.
struct RowEdit {
    uint64_t lower = 0;
    uint64_t upper = 0;  // == lower for an insertion
    bool insertsDelimiter = false;
};

// The walk shared by the planners. editRow returns where the edit goes, or none to skip the row.
// Rows are visited in order and each adds at most one site, which keeps the sites ascending.
template <typename EditRow>
AlignedColumnPlan buildPlan(const CSVRecordIndex& index, uint8_t delimiter,
                            int64_t expectedColumnsDelta, EditRow&& editRow) {
    AlignedColumnPlan plan;
    plan.base = index.copyRows(true);
    const CSVRecordIndex::RowTable& table = plan.base;
    plan.expectedColumnsDelta = expectedColumnsDelta;
    const size_t rows = table.rowStarts.size();
    // Zero deltas and the old counts are the defaults, so a skipped row needs nothing more below.
    plan.byteDeltas.assign(rows, 0);
    plan.newFieldCounts = table.fieldCounts;
    plan.newFieldCounts.resize(rows, 0);
    plan.weight = storage::kUndoEntryOverheadBytes;
    if (rows == 0) return plan;
    plan.sites.starts.reserve(rows);
    const std::vector<uint8_t> inserted{delimiter};
    for (size_t r = 0; r < rows; ++r) {
        // A row runs to the start of the next one, line break included; the last row runs to the
        // end of the scanned bytes.
        const uint64_t start = table.rowStarts[r];
        const uint64_t end =
            r + 1 < rows ? table.rowStarts[r + 1] : static_cast<uint64_t>(table.bytesScanned);
        const int64_t count = table.fieldCounts.size() > r ? table.fieldCounts[r] : 0;
        const bool aligned =
            !table.isAnomalous(static_cast<int64_t>(r)) && count == table.expectedColumns;
        const std::optional<RowEdit> edit =
            aligned && end >= start ? editRow(start, end, count) : std::nullopt;
        if (!edit) {
            ++plan.skippedRows;
            continue;
        }
        const int64_t removed = static_cast<int64_t>(edit->upper - edit->lower);
        // An inserted delimiter weighs 1 + 16 = 17. A removed range of 6 bytes weighs 6 + 16 = 22
        // and gives a delta of -6.
        if (edit->insertsDelimiter) {
            plan.sites.add(edit->lower, 0, inserted);
            plan.byteDeltas[r] = 1;
            plan.weight += 1 + kAlignedSiteWeight;
        } else {
            plan.sites.add(edit->lower, static_cast<uint64_t>(removed), {});
            plan.byteDeltas[r] = -removed;
            plan.weight += removed + kAlignedSiteWeight;
        }
        // Counts are stored in 16 bits, so the new one is clamped before the cast; 5 fields with a
        // delta of -2 become 3.
        plan.newFieldCounts[r] = static_cast<uint16_t>(
            std::clamp<int64_t>(count + expectedColumnsDelta, 0, csv::kMaxStoredFieldCount));
        ++plan.editedRows;
    }
    return plan;
}

}  // namespace

// With start 10 and end 15 over abc CR LF, the last byte is LF and the one before it CR, so the
// text ends at 13.
uint64_t rowContentEnd(const storage::SnapshotReader& snapshot, uint64_t start, uint64_t end) {
    if (end <= start) return end;
    const auto last = snapshot.byte(end - 1);
    if (!last) return end;
    if (*last == csv::kCR) return end - 1;
    // The byte before the LF is read only when it belongs to this row; for a row holding just LF
    // it would be the end of the previous row.
    if (*last == csv::kLF) {
        if (end - 1 > start && snapshot.byte(end - 2) == std::optional<uint8_t>(csv::kCR))
            return end - 2;
        return end - 1;
    }
    return end;
}

AlignedColumnPlan planAppendColumn(const CSVRecordIndex& index,
                                   const storage::SnapshotReader& snapshot, uint8_t delimiter) {
    return buildPlan(index, delimiter, 1,
                     [&](uint64_t start, uint64_t end, int64_t) -> std::optional<RowEdit> {
                         const uint64_t at = rowContentEnd(snapshot, start, end);
                         return RowEdit{at, at, true};
                     });
}

// In a,bb,c with column 1, the field bb starts at offset 2; a delimiter put there gives a,,bb,c,
// so the new empty field takes index 1 and bb moves to 2.
AlignedColumnPlan planInsertColumn(const CSVRecordIndex& index,
                                   const storage::SnapshotReader& snapshot, int64_t at,
                                   uint8_t delimiter) {
    const int64_t column = std::max<int64_t>(at, 0);
    RowBytes reader(snapshot);
    std::vector<CSVField> fields;
    return buildPlan(
        index, delimiter, 1,
        [&](uint64_t start, uint64_t end, int64_t count) -> std::optional<RowEdit> {
            // An aligned row has the expected count: at or past it
            // the new field goes at the end, as for an append.
            if (column >= count) {
                const uint64_t site = rowContentEnd(snapshot, start, end);
                return RowEdit{site, site, true};
            }
            const auto bytes = reader.get(start, end);
            // No bytes for a non-empty range means the read failed, and the row is skipped.
            if (bytes.empty() && end > start) return std::nullopt;
            // Fields after `column` do not affect the site, so the split is limited to column + 1
            // fields.
            CSVField::splitInto(bytes, delimiter, fields, static_cast<size_t>(column) + 1);
            if (static_cast<int64_t>(fields.size()) <= column) return std::nullopt;
            const uint64_t site =
                start + static_cast<uint64_t>(fields[static_cast<size_t>(column)].offset);
            return RowEdit{site, site, true};
        });
}

AlignedColumnPlan planDeleteColumns(const CSVRecordIndex& index,
                                    const storage::SnapshotReader& snapshot, int64_t lo, int64_t hi,
                                    uint8_t delimiter) {
    // lo is clamped before k is worked out, so lo = -1 with hi = 1 deletes two columns, not three.
    lo = std::max<int64_t>(lo, 0);
    const int64_t k = hi - lo + 1;
    if (k < 1) {
        AlignedColumnPlan none;
        none.byteDeltas.assign(static_cast<size_t>(index.rowCount()), 0);
        return none;
    }
    RowBytes reader(snapshot);
    std::vector<CSVField> fields;
    return buildPlan(
        index, delimiter, -k, [&](uint64_t start, uint64_t end, int64_t) -> std::optional<RowEdit> {
            const auto bytes = reader.get(start, end);
            if (bytes.empty() && end > start) return std::nullopt;
            // The field after the block is enough to place the edit.
            CSVField::splitInto(bytes, delimiter, fields, static_cast<size_t>(hi) + 2);
            const int64_t n = static_cast<int64_t>(fields.size());
            if (n <= hi) return std::nullopt;
            auto at = [&](int64_t i) -> const CSVField& { return fields[static_cast<size_t>(i)]; };
            // With a field after the block, the cut ends where that field starts and so takes the
            // delimiter following the block: in a,b,c,d with lo 1 and hi 2 it is bytes 2 to 6,
            // leaving a,d.
            if (hi + 1 < n)
                return RowEdit{start + static_cast<uint64_t>(at(lo).offset),
                               start + static_cast<uint64_t>(at(hi + 1).offset), false};
            // The block ends the row: the delimiter before it goes with it.
            if (lo == 0) return std::nullopt;
            // In a,b,c with lo 1 and hi 2 the cut runs from the end of a, offset 1, to the end of
            // c, offset 5. The line break stays, because the cut stops with the last field.
            const CSVField& before = at(lo - 1);
            const CSVField& last = at(hi);
            return RowEdit{start + static_cast<uint64_t>(before.offset + before.length),
                           start + static_cast<uint64_t>(last.offset + last.length), false};
        });
}

AlignedColumnPlan planDeleteColumn(const CSVRecordIndex& index,
                                   const storage::SnapshotReader& snapshot, int64_t column,
                                   uint8_t delimiter) {
    return planDeleteColumns(index, snapshot, column, column, delimiter);
}

// The table and the counts are moved into the patch and the members are then reset, so this is
// meant to run once per plan, after planning.
void prepareIndexPatch(AlignedColumnPlan& plan) {
    plan.indexPatch = CSVRecordIndex::prepareRowByteDeltas(std::move(plan.base), plan.byteDeltas,
                                                           std::move(plan.newFieldCounts),
                                                           plan.expectedColumnsDelta);
    plan.base = {};
    plan.byteDeltas = {};
    plan.newFieldCounts = {};
}

// Walks sites and rows together in one pass, since both ascend, and gives up with an empty patch
// at the first site that does not fit.
CSVRecordIndex::PreparedRowPatch prepareReplayIndexPatch(CSVRecordIndex::RowTable base,
                                                         const storage::CompactSites& entry,
                                                         bool undo, int64_t fieldDelta) {
    const size_t rows = base.rowStarts.size();
    if (rows == 0 || entry.empty() || !base.isComplete || base.fieldCounts.size() != rows)
        return {};
    const int64_t step = undo ? -fieldDelta : fieldDelta;
    // From here on the counts live in `counts`; base.fieldCounts has been moved from and must not
    // be read.
    std::vector<uint16_t> counts = std::move(base.fieldCounts);
    std::vector<int64_t> deltas(rows, 0);
    const auto textEnd = static_cast<uint64_t>(base.bytesScanned);
    // Undo finds each site where the edit left it: after the length changes
    // of the sites before it.
    int64_t moved = 0;
    size_t r = 0;
    bool first = true;
    for (size_t i = 0; i < entry.size(); ++i) {
        const auto inserted = static_cast<int64_t>(entry.insertedLength(i));
        const auto removed = static_cast<int64_t>(entry.removedLength(i));
        // The bytes the replay takes out, at their place in the current text.
        const int64_t at = static_cast<int64_t>(entry.starts[i]) + (undo ? moved : 0);
        const int64_t present = undo ? inserted : removed;
        if (at < static_cast<int64_t>(base.rowStarts[0])) return {};
        // `r` only moves forward, so an unchanged value means two sites share a row. The first
        // site is exempt, as it may lie in row 0.
        const size_t before = r;
        while (r + 1 < rows && base.rowStarts[r + 1] <= static_cast<uint64_t>(at)) ++r;
        if (!first && r == before) return {};  // a second site in one row
        first = false;
        const uint64_t rowEnd = r + 1 < rows ? base.rowStarts[r + 1] : textEnd;
        // The bytes taken out must not reach into the next row, since the whole delta is booked to
        // row `r`.
        if (static_cast<uint64_t>(at + present) > rowEnd) return {};
        // base.expectedColumns is the count in the text the replay starts from, so the row has to
        // match it before `step` is applied.
        if (base.isAnomalous(static_cast<int64_t>(r)) ||
            static_cast<int64_t>(counts[r]) != base.expectedColumns)
            return {};
        const int64_t count = counts[r] + step;
        if (count < 0 || count > static_cast<int64_t>(csv::kMaxStoredFieldCount)) return {};
        counts[r] = static_cast<uint16_t>(count);
        deltas[r] = undo ? removed - inserted : inserted - removed;
        // Redo finds the sites at their stored offsets and needs no shift. When one-byte
        // insertions stored at 3, 9 and 15 are undone, they are found at 3, 10 and 17.
        if (undo) moved += inserted - removed;
    }
    return CSVRecordIndex::prepareRowByteDeltas(std::move(base), deltas, std::move(counts), step);
}

std::string alignedResultMessage(const std::string& title, int64_t editedRows, int64_t skippedRows,
                                 bool undoKept) {
    std::string message = title + ": " + platform::formatGroupedInteger(editedRows) + " rows";
    if (skippedRows >= 1)
        message += " \u00B7 " + std::to_string(skippedRows) + " malformed left unchanged";
    message += undoSuffix(undoKept);
    return message;
}

}  // namespace tavrin::csvcommands
