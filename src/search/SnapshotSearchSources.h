#pragma once
// The search sources over a document's real snapshots.

#include "search/SearchSources.h"
#include "storage/LineIndexSnapshot.h"
#include "storage/PieceTableSnapshot.h"

namespace tavrin::search {

// Bytes of a piece-table snapshot; bulk reads of the mapped file go through
// pread into the caller's buffer and come back short when the file shrank.
class PieceTableSearchBytes final : public SearchBytesSource {
public:
    explicit PieceTableSearchBytes(storage::PieceTableSnapshot snapshot)
        : snapshot_(std::move(snapshot)) {}
    uint64_t totalLength() const override { return snapshot_.totalLength; }
    uint64_t version() const override { return snapshot_.version; }
    size_t read(uint64_t offset, std::span<uint8_t> out) const override {
        return snapshot_.copyBytes(storage::ByteRange{offset, offset + out.size()}, out.data());
    }
    std::optional<uint8_t> byte(uint64_t offset) const override { return snapshot_.byte(offset); }
    const storage::PieceTableSnapshot& snapshot() const { return snapshot_; }

private:
    storage::PieceTableSnapshot snapshot_;
};

// Lines of a line-index snapshot. It is current while the index's epoch box
// still holds the snapshot's epoch.
class LineIndexSearchLines final : public SearchLineSource {
public:
    explicit LineIndexSearchLines(storage::LineIndexSnapshot snapshot)
        : snapshot_(std::move(snapshot)) {}
    int64_t lineCount() const override { return snapshot_.lineCount(); }
    std::optional<std::vector<uint64_t>> lineStarts(int64_t from, int64_t to) const override {
        return snapshot_.lineStarts(storage::LineRange{from, to});
    }
    std::optional<uint64_t> lineStart(int64_t line) const override {
        return snapshot_.lineStart(line);
    }
    std::optional<uint64_t> lineEnd(int64_t line) const override { return snapshot_.lineEnd(line); }
    std::optional<int64_t> lineContaining(uint64_t offset) const override {
        return snapshot_.line(offset);
    }
    bool isCurrent() const override {
        return !snapshot_.epochBox || snapshot_.epochBox->value.load() == snapshot_.epoch;
    }
    const storage::LineIndexSnapshot& snapshot() const { return snapshot_; }

private:
    storage::LineIndexSnapshot snapshot_;
};

}  // namespace tavrin::search
