/*
 * Turns a line number into its row among the visible lines; hidden lines have none.
 */
#include "search/FilterProjection.h"

namespace tavrin::search {

std::optional<int64_t> FilterProjection::visibleRow(int64_t forLine) const {
    if (!bitset_->isVisible(forLine)) return std::nullopt;
    return bitset_->visibleCount(forLine);
}

}  // namespace tavrin::search
