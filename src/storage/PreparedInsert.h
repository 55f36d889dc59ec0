#pragma once
// An insert made ready off the main thread: the bytes in a buffer of their
// own, which the append buffer adopts without copying, and the line starts
// their terminators create. The main thread then only splices the piece list
// and the line index.

#include <cstdint>
#include <string>
#include <vector>

#include "storage/ByteRange.h"

namespace tavrin::storage {

struct PreparedInsert {
    std::string bytes;
    // The offset after each terminator, relative to the first byte.
    std::vector<uint64_t> relativeLineStarts;
    // Where the append buffer keeps the bytes once inserted.
    ByteRange stored;

    // Scans `bytes` for `terminator` (the document's line terminator byte).
    static PreparedInsert make(std::string bytes, uint8_t terminator);
};

}  // namespace tavrin::storage
