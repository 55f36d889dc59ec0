/*
 * Writes the given bytes to a temporary file, maps it and builds a piece table with an empty
 * append buffer on top, so that tests can use the snapshot through * and -> as if they held it
 * directly.
 */
#pragma once
// A document snapshot over a small file for the text command tests.

#include <memory>
#include <string>
#include <string_view>

#include "storage/AppendBuffer.h"
#include "storage/MMapWrapper.h"
#include "storage/OriginalBuffer.h"
#include "storage/PieceTable.h"
#include "support/TestSupport.h"

namespace tavrin::textcommands::testing {

class SnapshotOver {
public:
    explicit SnapshotOver(std::string_view bytes) {
        auto path = dir_ / "file.txt";
        test::writeFile(path, bytes);
        auto mapped = storage::MMapWrapper::open(path);
        // Not an ASSERT, since those macros return from the function and cannot be used in a
        // constructor.
        EXPECT_TRUE(mapped.has_value());
        auto original =
            std::make_shared<storage::OriginalBuffer>(mapped ? *mapped : nullptr, std::nullopt);
        table_ = std::make_shared<storage::PieceTable>(original,
                                                       std::make_shared<storage::AppendBuffer>());
        snapshot_ = table_->snapshot();
    }
    const storage::PieceTableSnapshot& operator*() const { return snapshot_; }
    const storage::PieceTableSnapshot* operator->() const { return &snapshot_; }

private:
    // Declared first and so destroyed last, after the snapshot and the table over the mapped file.
    test::TempDir dir_;
    std::shared_ptr<storage::PieceTable> table_;
    storage::PieceTableSnapshot snapshot_;
};

}  // namespace tavrin::textcommands::testing
