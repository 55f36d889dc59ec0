#pragma once
// The lines a line filter shows, with the filter that produced them. The
// projection object stays while edits splice its bitset; a new filter run
// makes a new projection.

#include <cstdint>
#include <memory>

#include "search/FilterOptions.h"
#include "storage/LineProjection.h"
#include "storage/LineVisibilityBitset.h"

namespace tavrin::search {

using storage::LineVisibilityBitset;

class FilterProjection final : public storage::LineProjection {
public:
    FilterProjection(std::shared_ptr<LineVisibilityBitset> bitset, FilterOptions options,
                     uint64_t snapshotVersion, int64_t rulesGeneration)
        : bitset_(std::move(bitset)),
          options_(std::move(options)),
          snapshotVersion_(snapshotVersion),
          rulesGeneration_(rulesGeneration) {}

    // The bits are changed in place by splices after edits (main thread only);
    // a background reader gets `bitset().snapshot()`, taken on the main thread.
    LineVisibilityBitset& bitset() const { return *bitset_; }
    const std::shared_ptr<LineVisibilityBitset>& sharedBitset() const { return bitset_; }
    const FilterOptions& options() const { return options_; }
    uint64_t snapshotVersion() const { return snapshotVersion_; }
    int64_t rulesGeneration() const { return rulesGeneration_; }

    int64_t visibleLineCount() const override { return bitset_->visibleCount(); }
    bool isVisible(int64_t line) const override { return bitset_->isVisible(line); }
    std::optional<int64_t> visibleRow(int64_t forLine) const override;
    std::optional<int64_t> line(int64_t forVisibleRow) const override {
        return bitset_->line(forVisibleRow);
    }
    std::optional<int64_t> nextVisibleLine(int64_t atOrAfter) const override {
        return bitset_->nextVisibleLine(atOrAfter);
    }
    std::optional<int64_t> previousVisibleLine(int64_t atOrBefore) const override {
        return bitset_->previousVisibleLine(atOrBefore);
    }

private:
    std::shared_ptr<LineVisibilityBitset> bitset_;
    const FilterOptions options_;
    const uint64_t snapshotVersion_;
    const int64_t rulesGeneration_;
};

}  // namespace tavrin::search
