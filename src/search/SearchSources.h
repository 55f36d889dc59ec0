#pragma once
// What the search engine reads of a document: the bytes of a piece-table
// snapshot and the lines of a line-index snapshot, behind two small
// interfaces so that the scanners can read the original file in bulk and
// tests can search plain memory. Implementations are immutable snapshots:
// any number of threads read them at once without locks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavrin::search {

class SearchBytesSource {
public:
    virtual ~SearchBytesSource() = default;
    virtual uint64_t totalLength() const = 0;
    virtual uint64_t version() const = 0;
    // Copies the bytes from `offset` into `out`; returns how many were read,
    // fewer than asked when the end of the readable bytes (a shrunken file)
    // comes first.
    virtual size_t read(uint64_t offset, std::span<uint8_t> out) const = 0;
    // The byte at `offset`; none outside the document or the readable bytes.
    virtual std::optional<uint8_t> byte(uint64_t offset) const = 0;
};

class SearchLineSource {
public:
    virtual ~SearchLineSource() = default;
    virtual int64_t lineCount() const = 0;
    // Start offsets of the lines [from, to); none when the index moved on
    // since the snapshot, or the range is beyond the lines it knows.
    virtual std::optional<std::vector<uint64_t>> lineStarts(int64_t from, int64_t to) const = 0;
    virtual std::optional<uint64_t> lineStart(int64_t line) const = 0;
    // End of a line (start of the next, or the indexed length for the last
    // line of a complete index); none while the last line is still open.
    virtual std::optional<uint64_t> lineEnd(int64_t line) const = 0;
    virtual std::optional<int64_t> lineContaining(uint64_t offset) const = 0;
    // False once the index was rebuilt or folded its pending changes.
    virtual bool isCurrent() const = 0;
};

}  // namespace tavrin::search
