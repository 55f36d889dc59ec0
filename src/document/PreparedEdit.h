#pragma once
// A one-range replacement made ready on a worker from a snapshot: the bytes
// the range held and a copy of the replacement for the undo entry, the
// replacement's buffer with its line starts for the piece table, and the
// removed terminators the line index needs. All the large copies, scans and
// fresh pages happen where it is made; TavrinDocument::applyPreparedEdit then
// only splices, and only while the document is still the one it was read
// from.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "persistence/AutoSaveCoordinator.h"
#include "storage/ByteRange.h"
#include "storage/PieceTableSnapshot.h"
#include "storage/PreparedInsert.h"

namespace tavrin::document {

struct PreparedEdit {
    storage::ByteRange range;
    uint64_t version = 0;                // the piece table's version the range was read at
    uint64_t generation = 0;             // the document's local edit generation then
    std::vector<uint8_t> removedBytes;   // for the undo entry
    std::vector<uint8_t> insertedBytes;  // for the undo entry
    int64_t removedTerminators = 0;
    std::optional<uint8_t> lastRemovedByte;
    storage::PreparedInsert insert;
    // Where the removed bytes lie in the snapshot's buffers, and the line
    // starts they hold (relative to the range): the undo puts these pieces
    // back instead of copying the bytes. No pieces when there were too many
    // (the undo then copies).
    std::vector<storage::Piece> removedPieces;
    std::vector<uint64_t> removedLineStarts;
    bool hasRemovedPieces = false;
    std::weak_ptr<const storage::OriginalBuffer> originalBuffer;
    std::weak_ptr<const storage::AppendBuffer> appendBuffer;
    // A replacement of more than kUnheldBytes (removed and inserted bytes
    // together), whose removed bytes lie in at most kMaxUndoPieces pieces,
    // copies neither: the undo entry keeps their sizes and the pieces (see
    // UndoEntry::unheld), and removedBytes and insertedBytes stay empty.
    // The save and recovery roads could not use such copies (a journal and
    // an in-place patch take far less), and they would hold twice the text.
    bool unheld = false;

    // More pieces than this are not kept for the undo: putting them back one
    // by one would cost more than the copy.
    static constexpr size_t kMaxUndoPieces = 1024;
    // The recovery journal's cap: an edit over it is never journalled.
    static constexpr uint64_t kUnheldBytes = persistence::AutoSaveCoordinator::kMemoryCapBytes;

    // Any thread. `generation` is TavrinDocument::localEditGeneration() read
    // on the main thread together with the snapshot.
    // `unheldFrom` is kUnheldBytes; tests pass a smaller one.
    static PreparedEdit make(const storage::PieceTableSnapshot& snapshot, uint64_t generation,
                             storage::ByteRange range, std::string replacement,
                             uint64_t unheldFrom = kUnheldBytes);
    // Bytes held by the buffers (for freeing them off the main thread).
    size_t heldBytes() const;
};

}  // namespace tavrin::document
