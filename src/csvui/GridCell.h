#pragma once
// Cells, cell rectangles and cell edits of the CSV grid, as plain values.

#include <cstdint>
#include <string>

namespace tavrin::csvui {

// A closed range of integers: both bounds are inside.
struct ClosedRange {
    int64_t lo = 0;
    int64_t hi = 0;
    bool contains(int64_t v) const { return v >= lo && v <= hi; }
    int64_t count() const { return hi - lo + 1; }
    bool operator==(const ClosedRange&) const = default;
};

struct GridCell {
    int64_t row = 0;  // a record unless said otherwise
    int64_t col = 0;
    bool operator==(const GridCell&) const = default;
};

struct CellRect {
    ClosedRange rows;  // display rows
    ClosedRange cols;
    bool operator==(const CellRect&) const = default;
};

struct CellEdit {
    int64_t row = 0;  // a record
    int64_t col = 0;
    std::string value;
    bool operator==(const CellEdit&) const = default;
};

}  // namespace tavrin::csvui
