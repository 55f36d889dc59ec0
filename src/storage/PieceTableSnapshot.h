#pragma once
// A constant-time copy of a piece table's state: the shared piece list, the
// length, both buffers, the encoding and the version. Any number of threads
// read one snapshot at once without locks on the table.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/AppendBuffer.h"
#include "storage/ByteRange.h"
#include "storage/DetectedEncoding.h"
#include "storage/OriginalBuffer.h"
#include "storage/PieceList.h"

namespace tavrin::storage {

struct PieceTableSnapshot {
    std::shared_ptr<const PieceList> list;
    uint64_t totalLength = 0;
    std::shared_ptr<OriginalBuffer> originalBuffer;
    std::shared_ptr<AppendBuffer> appendBuffer;
    DetectedEncoding encoding = DetectedEncoding::utf8;
    uint64_t version = 0;

    size_t pieceCount() const { return list ? list->pieceCount() : 0; }
    // Flat copies of the piece list and its running sums (linear time).
    std::vector<Piece> pieces() const;
    std::vector<uint64_t> prefixLengths() const;

    // Index of the piece holding a document offset; the piece count at or
    // past the end, 0 with no pieces.
    size_t pieceIndex(uint64_t offset) const;

    // The bytes of a document range (clamped to the length). Shorter than
    // asked when the mapped file shrank on disk.
    std::vector<uint8_t> bytes(ByteRange range) const;
    // The same into a caller's buffer of at least range.count() bytes;
    // returns the count written. Large reads of the file go through pread.
    size_t copyBytes(ByteRange range, uint8_t* destination) const;
    // The range decoded piece by piece in the snapshot's encoding (UTF-8
    // with U+FFFD where decoding fails).
    std::string string(ByteRange range) const;
    // One byte: absent past the end; 0 for a file byte the file lost on disk.
    std::optional<uint8_t> byte(uint64_t offset) const;
    // Offset of the first invalid UTF-8 sequence in the range, or absent.
    std::optional<uint64_t> scanBytes(ByteRange range) const;

    // Parts of the mapped file at least this long are read with pread.
    static constexpr uint64_t kPreadThreshold = 64 * 1024;
    // Chunk size of the UTF-8 validity scan.
    static constexpr uint64_t kValidityScanChunk = 4'194'304;
};

}  // namespace tavrin::storage
