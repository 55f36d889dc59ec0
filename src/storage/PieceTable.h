#pragma once
// A document's bytes as a list of pieces over the mapped file and the append
// buffer. The table is the single writer (insert, deleteRange, bulk edits,
// idle compaction); readers take snapshots and never touch it again.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "storage/AppendBuffer.h"
#include "storage/ByteRange.h"
#include "storage/CompactSites.h"
#include "storage/OriginalBuffer.h"
#include "storage/PieceList.h"
#include "storage/PieceTableSnapshot.h"
#include "storage/PreparedInsert.h"

namespace tavrin::storage {

class PieceTable {
public:
    struct EditResult {
        uint64_t docByteStart = 0;
        uint64_t bytesRemoved = 0;
        uint64_t bytesInserted = 0;
        int64_t netByteDelta = 0;
        uint64_t cursorByteOffset = 0;
        uint64_t newVersion = 0;
        // Line starts created by the inserted bytes (document offsets).
        std::vector<uint64_t> insertedNewlineOffsets;

        bool operator==(const EditResult&) const = default;
    };

    struct BulkEditSite {
        ByteRange range;             // document offsets before the edit
        std::vector<uint8_t> bytes;  // the replacement; empty deletes

        bool operator==(const BulkEditSite&) const = default;
    };

    struct BulkEditResult {
        int64_t sitesApplied = 0;
        uint64_t bytesRemoved = 0;
        uint64_t bytesInserted = 0;
        int64_t netByteDelta = 0;
        uint64_t newVersion = 0;
        std::vector<bool> siteApplied;

        bool operator==(const BulkEditResult&) const = default;
    };

    struct CompactionResult {
        int64_t piecesBefore = 0;
        int64_t piecesAfter = 0;
        bool swapped = false;
        double elapsedSeconds = 0;
    };

    // One original piece covering the file after its byte order mark (none
    // for an empty text); version 0.
    PieceTable(std::shared_ptr<OriginalBuffer> original, std::shared_ptr<AppendBuffer> append);

    const std::shared_ptr<OriginalBuffer> originalBuffer;
    const std::shared_ptr<AppendBuffer> appendBuffer;

    PieceTableSnapshot snapshot() const;

    // Inserts bytes at a document offset (at most the length; a larger
    // offset is a precondition failure). Empty bytes change nothing.
    EditResult insert(std::span<const uint8_t> bytes, uint64_t at);
    EditResult insert(std::string_view bytes, uint64_t at) {
        return insert(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), at);
    }
    // Inserts bytes already stored in the append buffer at `stored` (a
    // followed file read there off the main thread), given the line starts
    // their scan found, relative to the range's first byte.
    EditResult insertStored(ByteRange stored, std::span<const uint64_t> relativeLineStarts,
                            uint64_t at);
    // Inserts bytes prepared on a worker: the append buffer adopts their
    // buffer (no copy, no scan here). Leaves `prepared.bytes` empty. The
    // result lists no line starts: they are `prepared.relativeLineStarts`
    // past `at`.
    EditResult insertPrepared(PreparedInsert& prepared, uint64_t at);
    // Inserts bytes that pieces of this table's buffers hold already (an
    // undo or redo putting back what an edit removed): no copy, no scan;
    // the result lists no line starts. Empty pieces are skipped.
    EditResult insertPieces(std::span<const Piece> pieces, uint64_t at);
    // Deletes a document range (bounds clamped to the length).
    EditResult deleteRange(ByteRange range);
    // Applies sites given in ascending order against the text before the
    // call, with one version increment; overlapping or out-of-order sites
    // are skipped and flagged false.
    BulkEditResult applyBulkEdit(const std::vector<BulkEditSite>& sites);
    // The same for sites stored compactly; their inserted bytes reach the
    // append buffer in one piece.
    BulkEditResult applyCompactEdit(const CompactSites& sites);

    // A compact edit worked out from a snapshot, off the main thread: the
    // piece list after it and what it did. Its inserted bytes are in the
    // append buffer already (unused when it is never committed).
    struct PreparedCompactEdit {
        uint64_t baseVersion = 0;
        std::shared_ptr<AppendBuffer> baseBuffer;  // identifies the table
        std::shared_ptr<const PieceList> list;     // absent when no site applied
        BulkEditResult result;
    };
    // Any thread; reads only the snapshot (and appends to its buffer).
    static PreparedCompactEdit prepareCompactEdit(const PieceTableSnapshot& base,
                                                  const CompactSites& sites);
    // Publishes the prepared list, with one version increment, when the
    // table is still the one and at the version it was prepared from; false
    // (nothing changed) otherwise. Fills the result's new version.
    bool commitCompactEdit(PreparedCompactEdit& prepared);
    // Merges runs of pieces contiguous in one buffer, giving up after
    // `budgetSeconds`; swaps the result in only when no edit happened.
    // `beforeSwap` runs after the merge, before the table's lock is taken
    // again (tests use it to edit in between).
    CompactionResult compact(double budgetSeconds, const std::function<void()>& beforeSwap = {});

    uint64_t totalLength() const;
    uint64_t version() const;
    size_t pieceCount() const;

    // Terminator byte of this document's lines: CR for cr, LF otherwise.
    uint8_t terminatorByte() const;

private:
    void publish(std::shared_ptr<const PieceList> list, bool bumpVersion);
    void spliceLocked(uint64_t lower, uint64_t upper, std::optional<Piece> insert);
    // The current list as readers outside the lock hold it: through the
    // lease of the current list (made on first use).
    std::shared_ptr<const PieceList> leasedListLocked() const;

    mutable std::mutex lock_;
    std::shared_ptr<const PieceList> list_;
    mutable std::shared_ptr<const PieceList> lease_;
    uint64_t totalLength_ = 0;
    uint64_t version_ = 0;
};

}  // namespace tavrin::storage
