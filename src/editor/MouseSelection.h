#pragma once
// Mouse selection of a text interaction: clicks, word and line selection
// (gutter included), drags by character, word or line, adding and removing
// carets, and column (rectangular) selection from points and from keys.

#include <cstdint>
#include <optional>

#include "editor/PaneGeometry.h"
#include "storage/ByteRange.h"

namespace tavrin::editor {

class SelectionNotices;
class TextInteraction;

class MouseSelection {
public:
    // The unit by which a mouse drag extends the selection.
    enum class DragGranularity { character, word, line };

    struct GeometryStamp {
        uint64_t version = 0;
        double lineHeight = 0;
        bool operator==(const GeometryStamp&) const = default;
    };

    static constexpr int64_t kColumnRowCap = 1'000;
    static constexpr double kColumnDragMinimumX = 3.0;
    static constexpr double kColumnDragMinimumRowShare = 0.6;

    MouseSelection(TextInteraction& text, SelectionNotices& notices)
        : text_(text), notices_(notices) {}
    MouseSelection(const MouseSelection&) = delete;
    MouseSelection& operator=(const MouseSelection&) = delete;

    void click(ViewPoint at, bool extending);
    void selectWord(ViewPoint at);
    void selectLine(ViewPoint at);
    void extendLineSelection(ViewPoint to);
    void dragSelect(ViewPoint to);
    void addCursor(ViewPoint at);
    void setColumnSelection(ViewPoint from, ViewPoint to);
    bool extendColumnSelection(int64_t rows, int64_t columns);
    // Whether an Alt+Shift drag (or middle-button drag) has moved far
    // enough from its press point to become a column selection.
    bool isColumnDrag(ViewPoint pressed, ViewPoint now) const;
    // Forgets the column selection's corners (its cursors went).
    void forgetColumn();

    std::optional<ViewPoint> columnAnchorPoint;
    std::optional<ViewPoint> columnHeadPoint;
    std::optional<GeometryStamp> columnGeometryStamp;
    DragGranularity dragGranularity = DragGranularity::character;
    std::optional<storage::ByteRange> dragOrigin;

private:
    TextInteraction& text_;
    SelectionNotices& notices_;
};

}  // namespace tavrin::editor
