#pragma once
// The CSV engines' view of a document: a piece-table snapshot as a ByteSource.

#include "csv/ByteSource.h"
#include "storage/PieceTableSnapshot.h"

namespace tavrin::csv {

class PieceSnapshotSource final : public ByteSource {
public:
    explicit PieceSnapshotSource(storage::PieceTableSnapshot snapshot)
        : snapshot_(std::move(snapshot)) {}
    int64_t totalLength() const override { return static_cast<int64_t>(snapshot_.totalLength); }
    size_t copy(int64_t start, size_t count, uint8_t* destination) const override;
    const storage::PieceTableSnapshot& snapshot() const { return snapshot_; }
    uint64_t version() const { return snapshot_.version; }

private:
    storage::PieceTableSnapshot snapshot_;
};

}  // namespace tavrin::csv
