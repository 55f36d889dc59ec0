// Input methods: committed text and provisional (marked) text. Every
// position is a document byte offset; UTF-16 offsets inside a composition
// are converted through the composed text itself.

#include <algorithm>

#include "document/TavrinDocument.h"
#include "editor/TextInteraction.h"

namespace tavrin::editor {

uint64_t TextInteraction::utf8Offset(int64_t utf16Offset, std::string_view text) {
    int64_t units = 0;
    size_t at = 0;
    while (at < text.size() && units < utf16Offset) {
        const auto lead = static_cast<uint8_t>(text[at]);
        const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // A character outside the basic plane is two UTF-16 units.
        const int64_t width = length == 4 ? 2 : 1;
        if (units + width > utf16Offset) break;
        units += width;
        at = std::min(text.size(), at + length);
    }
    return at;
}

void TextInteraction::insertText(const std::string& text, ByteRange replacementRange) {
    if (document.isReadOnly()) return;
    const uint64_t total = totalLength();
    const uint64_t lo = std::min(total, replacementRange.lower);
    const uint64_t hi = std::min(std::max(lo, replacementRange.upper), total);
    clearSecondarySelections();
    setSelection({lo, hi}, true);
    insert(text);
}

void TextInteraction::setMarkedText(const std::string& text,
                                    std::optional<UTF16Range> selectedRange,
                                    std::optional<UTF16Range> replacementRange) {
    if (!secondarySelections.empty()) {
        secondarySelections.clear();
        columnAnchorPoint.reset();
        columnHeadPoint.reset();
        notifySelectionChanged();
    }
    if (document.isReadOnly()) return;
    const std::vector<uint8_t> bytes = encodeForDocument(text);
    ByteRange target{std::min(selection.anchor, selection.head),
                     std::max(selection.anchor, selection.head)};
    if (markedRange) {
        target = *markedRange;
    } else if (replacementRange) {
        const uint64_t total = totalLength();
        const uint64_t lo = std::min(
            total, static_cast<uint64_t>(std::max<int64_t>(0, replacementRange->location)));
        const uint64_t hi = std::min(
            total, lo + static_cast<uint64_t>(std::max<int64_t>(0, replacementRange->length)));
        target = {lo, hi};
    }
    const auto previousMarked = markedRange;
    const Selection previousSelection = selection;
    if (!applyEdit(target, bytes, 0, 0, true)) {
        // Refused (a save running, hidden lines, a pending question): the
        // document did not take the composition, so the marked range must
        // not grow over bytes that were never inserted.
        markedRange = previousMarked;
        if (selection != previousSelection) setSelection(previousSelection, true);
        return;
    }
    const uint64_t lo = target.lower;
    const uint64_t end = lo + bytes.size();
    Selection inside{end, end};
    if (bytes.empty()) {
        markedRange.reset();
        inside = {lo, lo};
    } else {
        markedRange = ByteRange{lo, end};
        if (selectedRange) {
            // Byte lengths in the document's encoding of the composed prefixes.
            auto bytesOfPrefix = [&](int64_t units) {
                const uint64_t cut = utf8Offset(units, text);
                return static_cast<uint64_t>(encodeForDocument(text.substr(0, cut)).size());
            };
            const uint64_t start = std::min(end, lo + bytesOfPrefix(selectedRange->location));
            const uint64_t stop = std::max(
                start,
                std::min(lo + bytesOfPrefix(selectedRange->location + selectedRange->length), end));
            inside = {start, stop};
        }
    }
    setSelection(inside, true);
    notifySelectionChanged();
}

void TextInteraction::unmarkText() {
    if (!markedRange) return;
    markedRange.reset();
    notifySelectionChanged();
}

}  // namespace tavrin::editor
