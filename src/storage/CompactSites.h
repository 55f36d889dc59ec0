#pragma once
// A many-site edit stored compactly: the sites' start offsets in one sorted
// array, the removed lengths as running sums, and the inserted bytes in one
// pool, or stored once when every site inserts the same bytes. A column
// added to seven million rows costs eight bytes a row here, against a piece
// of bookkeeping and two heap blocks a row for a list of separate sites.
//
// The same record serves as the edit's undo step once the document has read
// the removed bytes into `removedBytes`.

#include <cstdint>
#include <span>
#include <vector>

#include "storage/ByteRange.h"

namespace tavrin::storage {

struct CompactSites {
    // Range starts in the text before the edit, ascending.
    std::vector<uint64_t> starts;
    // Running sums of the removed lengths; empty when no site removes bytes.
    std::vector<uint64_t> removedEnds;
    // The removed bytes of every site, in order; filled by the document
    // when it keeps the edit for undo, empty in a request.
    std::vector<uint8_t> removedBytes;
    // Running sums of the inserted lengths; empty when every site inserts
    // `insertedBytes` whole (possibly nothing).
    std::vector<uint64_t> insertedEnds;
    std::vector<uint8_t> insertedBytes;

    size_t size() const { return starts.size(); }
    bool empty() const { return starts.empty(); }
    bool insertsRepeated() const { return insertedEnds.empty(); }

    uint64_t removedLength(size_t i) const {
        if (removedEnds.empty()) return 0;
        return removedEnds[i] - (i == 0 ? 0 : removedEnds[i - 1]);
    }
    ByteRange range(size_t i) const { return {starts[i], starts[i] + removedLength(i)}; }
    // Offset of site i's bytes in `insertedBytes`, and their length.
    uint64_t insertedOffset(size_t i) const {
        return insertedEnds.empty() || i == 0 ? 0 : insertedEnds[i - 1];
    }
    uint64_t insertedLength(size_t i) const {
        return insertedEnds.empty() ? insertedBytes.size() : insertedEnds[i] - insertedOffset(i);
    }
    std::span<const uint8_t> inserted(size_t i) const {
        return std::span(insertedBytes).subspan(insertedOffset(i), insertedLength(i));
    }
    // Site i's removed bytes (only after they were read).
    std::span<const uint8_t> removed(size_t i) const {
        const uint64_t from = removedEnds.empty() || i == 0 ? 0 : removedEnds[i - 1];
        return std::span(removedBytes).subspan(from, removedLength(i));
    }
    uint64_t totalRemoved() const { return removedEnds.empty() ? 0 : removedEnds.back(); }
    uint64_t totalInserted() const {
        if (!insertedEnds.empty()) return insertedEnds.back();
        return static_cast<uint64_t>(insertedBytes.size()) * starts.size();
    }

    // Appends a site after the last one (the caller keeps them ascending).
    // Equal inserted bytes stay stored once until a site differs.
    void add(uint64_t start, uint64_t removedLength, std::span<const uint8_t> bytes);

    // True when the sites ascend without overlapping and the arrays agree.
    bool isWellFormed() const;

    // The edit that undoes this one, in the coordinates after it: each site
    // removes what this one inserted and puts back what it removed (which
    // must have been read).
    CompactSites inverse() const;

    // Memory held by the arrays, for the undo store's weight.
    int64_t memoryBytes() const;
};

}  // namespace tavrin::storage
