#include "storage/PreparedInsert.h"

#include <cstdlib>

#include "storage/AppendBuffer.h"
#include "storage/PieceTable.h"
#include "storage/TerminatorScanner.h"

namespace tavrin::storage {

PreparedInsert PreparedInsert::make(std::string bytes, uint8_t terminator) {
    PreparedInsert prepared;
    prepared.relativeLineStarts =
        terminatorStarts(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), terminator);
    prepared.bytes = std::move(bytes);
    return prepared;
}

ByteRange AppendBuffer::adopt(std::string bytes) {
    if (bytes.size() < kAdoptMinimumBytes) return append(std::string_view(bytes));
    std::lock_guard lock(lock_);
    const uint64_t start = count_;
    // The rest of the last chunk is never handed out: readers walk the chunks
    // by their capacities, which must meet end to end. (An unused last chunk
    // stays with no capacity: the chunk list only grows.)
    Chunk& last = chunks_.back();
    last.capacity = static_cast<size_t>(count_ - last.start);
    const size_t size = bytes.size();
    chunks_.push_back({nullptr, start, size, std::make_unique<std::string>(std::move(bytes))});
    count_ += size;
    return {start, count_};
}

PieceTable::EditResult PieceTable::insertPrepared(PreparedInsert& prepared, uint64_t at) {
    if (at > totalLength()) std::abort();  // callers clamp first
    const ByteRange stored = appendBuffer->adopt(std::move(prepared.bytes));
    prepared.bytes.clear();
    prepared.stored = stored;
    // The caller hands the relative starts to the line index as they are.
    return insertStored(stored, {}, at);
}

PieceTable::EditResult PieceTable::insertPieces(std::span<const Piece> pieces, uint64_t at) {
    std::lock_guard lock(lock_);
    if (at > totalLength_) std::abort();  // callers clamp first
    EditResult result;
    result.docByteStart = at;
    uint64_t offset = at;
    for (const Piece& piece : pieces) {
        if (piece.length == 0) continue;
        spliceLocked(offset, offset, piece);
        offset += piece.length;
    }
    result.bytesInserted = offset - at;
    result.netByteDelta = static_cast<int64_t>(offset - at);
    result.cursorByteOffset = offset;
    result.newVersion = version_;
    return result;
}

}  // namespace tavrin::storage
