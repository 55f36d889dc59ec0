#pragma once
// Copy, cut and paste of a text interaction: plain text only, the lines a
// filter shows only, several cursors joined by the document's line ending,
// a question above 100 MiB and a refusal above 2 GiB, and a question before
// a paste too large to undo. "Paste to Cursors" gives one line of a text to
// each cursor.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/ByteRange.h"

namespace tavrin::editor {

class TextInteraction;

class ClipboardTransfer {
public:
    static constexpr uint64_t kClipboardQuestionBytes = 104'857'600;
    static constexpr uint64_t kClipboardRefusalBytes = 2'147'483'648;
    static constexpr const char* kPasteToCursorsName = "Paste to Cursors";
    static constexpr const char* kPasteCancelledMessage =
        "Paste cancelled — the document changed while the dialog was open";

    explicit ClipboardTransfer(TextInteraction& text) : text_(text) {}
    ClipboardTransfer(const ClipboardTransfer&) = delete;
    ClipboardTransfer& operator=(const ClipboardTransfer&) = delete;

    void copy();
    void cut();
    void paste();
    // Paste to Cursors: one line of the text per cursor.
    void paste(const std::string& text);

private:
    // The main selection's range and, under a filter, its visible parts, once
    // the filter is fresh and the size passed the question and the refusal;
    // none when there is nothing to transfer.
    struct ClipboardSource {
        storage::ByteRange range;
        std::optional<std::vector<storage::ByteRange>> visible;
    };
    std::optional<ClipboardSource> prepareClipboardTransfer(bool isCut);
    void copySelections(bool cut);
    void copyRange(uint64_t lower, uint64_t upper);
    void copyRanges(const std::vector<storage::ByteRange>& ranges);
    bool confirmLargeClipboardTransfer(uint64_t byteCount, bool isCut);
    void showClipboardTooLargeAlert(uint64_t byteCount, bool isCut);
    // The estimated undo weight of pasting `textLength` bytes at every cursor.
    int64_t pasteWeight(uint64_t textLength) const;
    void finishConfirmedPaste(const std::string& text, int64_t cap, int64_t weight,
                              uint64_t version);

    TextInteraction& text_;
};

}  // namespace tavrin::editor
