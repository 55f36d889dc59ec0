#pragma once
// The multi-cursor edit engine of a text interaction: every cursor becomes a
// range, the ranges are merged, split around lines a filter hides, and
// applied as one undo step ("Multi-Cursor Edit"): single edits inside an
// undo batch below 64 sites, one many-site edit from 64 sites on.
// Afterwards there is one caret per merged range.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "storage/ByteRange.h"

namespace tavrin::editor {

class SelectionNotices;
class TextInteraction;

class MultiCursorEditor {
public:
    static constexpr size_t kManySiteThreshold = 64;
    static constexpr const char* kMultiCursorEditName = "Multi-Cursor Edit";

    MultiCursorEditor(TextInteraction& text, SelectionNotices& notices)
        : text_(text), notices_(notices) {}
    MultiCursorEditor(const MultiCursorEditor&) = delete;
    MultiCursorEditor& operator=(const MultiCursorEditor&) = delete;

    void insertAtCursors(std::span<const uint8_t> payload, int64_t undoCap = 0,
                         int64_t operationBytes = 0, bool confirmIfTooLarge = true);
    void replaceSelectionsAtCursors(std::span<const uint8_t> payload, int64_t undoCap = 0,
                                    int64_t operationBytes = 0, bool confirmIfTooLarge = true);
    void replaceBeforeCursors(std::span<const uint8_t> payload, uint64_t length,
                              int64_t undoCap = 0, int64_t operationBytes = 0,
                              bool confirmIfTooLarge = true);
    void deleteBackwardAtCursors(const std::function<uint64_t(uint64_t)>& step);
    void deleteForwardAtCursors(uint64_t limit, const std::function<uint64_t(uint64_t)>& step);

private:
    // One site of a multi-cursor edit.
    struct FlatSite {
        storage::ByteRange range;
        std::vector<uint8_t> payload;
        int64_t mergedIndex = 0;
        bool isHead = false;
    };
    // Cursor ranges in, one undoable edit out.
    void runMultiCursorEdit(std::vector<storage::ByteRange> ranges, uint64_t locator,
                            std::span<const uint8_t> payload, int64_t undoCap,
                            int64_t operationBytes, bool confirmIfTooLarge);

    TextInteraction& text_;
    SelectionNotices& notices_;
};

}  // namespace tavrin::editor
