#pragma once
// How views map visible rows to document lines, whatever hides lines (a line
// filter, folds, or both).

#include <cstdint>
#include <optional>

namespace tavrin::storage {

class LineProjection {
public:
    virtual ~LineProjection() = default;
    virtual int64_t visibleLineCount() const = 0;
    virtual bool isVisible(int64_t line) const = 0;
    // The number of visible lines before a visible line; none for a hidden one.
    virtual std::optional<int64_t> visibleRow(int64_t forLine) const = 0;
    virtual std::optional<int64_t> line(int64_t forVisibleRow) const = 0;
    virtual std::optional<int64_t> nextVisibleLine(int64_t atOrAfter) const = 0;
    virtual std::optional<int64_t> previousVisibleLine(int64_t atOrBefore) const = 0;
};

}  // namespace tavrin::storage
