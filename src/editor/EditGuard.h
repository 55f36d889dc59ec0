#pragma once
// The guard on a text interaction's edits: the split of an edit into the
// pieces a filter shows (edited as one undo step), the refusal of edits on
// hidden lines, and the question before an edit too large to undo.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "storage/ByteRange.h"

namespace tavrin::editor {

class TextInteraction;

class EditGuard {
public:
    static constexpr uint64_t kLargeEditThreshold = 67'108'864;
    static constexpr const char* kDeleteFilteredLinesName = "Delete Filtered Lines";
    static constexpr const char* kReplaceFilteredLinesName = "Replace Filtered Lines";
    static constexpr const char* kEditCancelledMessage =
        "Edit cancelled — the document changed while the dialog was open";

    explicit EditGuard(TextInteraction& text) : text_(text) {}
    EditGuard(const EditGuard&) = delete;
    EditGuard& operator=(const EditGuard&) = delete;

    bool isRangeHiddenByFilter(storage::ByteRange range) const;
    // The parts of a range on lines the pane's filter shows; none without a
    // filter.
    std::optional<std::vector<storage::ByteRange>> visibleRanges(storage::ByteRange in) const;
    void editFilteredLines(const std::vector<storage::ByteRange>& pieces,
                           std::span<const uint8_t> replacement, int64_t undoCap,
                           int64_t operationBytes, bool confirmIfTooLarge);
    // The large-edit check: true when the edit was taken over here (applied
    // with the cap, or left to a question), false when the caller goes on.
    bool confirmLargeEdit(storage::ByteRange range, uint64_t insertedLength,
                          std::span<const uint8_t> replacement);

    // Answers the large-edit question at once (unattended benchmark runs
    // only; nothing in the application sets it).
    std::function<bool()> giantGateDecisionForBench;

private:
    TextInteraction& text_;
};

}  // namespace tavrin::editor
