#pragma once
// One selection in a document: the anchor stays put when the selection is
// extended, the head moves and carries the caret. Both are byte offsets.

#include <cstdint>

namespace tavrin::storage {

struct Selection {
    uint64_t anchor = 0;
    uint64_t head = 0;

    // A caret: an empty selection.
    bool isCaret() const { return anchor == head; }
    bool operator==(const Selection&) const = default;
};

}  // namespace tavrin::storage
