#pragma once
// An undo memory figure that stays what the test says, so that caps and
// summaries derived from free memory do not change between two reads.

#include <cstdint>

#include "storage/UndoStore.h"

namespace tavrin::test {

class FixedMemory final : public storage::AvailableMemoryProvider {
public:
    explicit FixedMemory(uint64_t bytes) : bytes_(bytes) {}
    uint64_t availableBytes() const override { return bytes_; }

private:
    uint64_t bytes_;
};

}  // namespace tavrin::test
