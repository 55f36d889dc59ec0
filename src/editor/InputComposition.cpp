// Input methods: committed text and provisional (marked) text. Every
// position is a document byte offset; UTF-16 offsets inside a composition
// are converted through the composed text itself.

#include "editor/InputComposition.h"

#include <algorithm>

#include "document/TavrinDocument.h"
#include "editor/SelectionNotices.h"
#include "editor/TextInteraction.h"

namespace tavrin::editor {

uint64_t InputComposition::utf8Offset(int64_t utf16Offset, std::string_view text) {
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

void InputComposition::insertText(const std::string& text, ByteRange replacementRange) {
    if (text_.document.isReadOnly()) return;
    const uint64_t total = text_.boundaries().totalLength();
    const uint64_t lo = std::min(total, replacementRange.lower);
    const uint64_t hi = std::min(std::max(lo, replacementRange.upper), total);
    text_.clearSecondarySelections();
    text_.setSelection({lo, hi}, true);
    text_.insert(text);
}

void InputComposition::setMarkedText(const std::string& text,
                                     std::optional<UTF16Range> selectedRange,
                                     std::optional<UTF16Range> replacementRange) {
    if (!text_.secondarySelections.empty()) {
        text_.secondarySelections.clear();
        text_.mouse().forgetColumn();
        notices_.tellSelectionChanged();
    }
    if (text_.document.isReadOnly()) return;
    const std::vector<uint8_t> bytes = text_.encodeForDocument(text);
    ByteRange target{std::min(text_.selection.anchor, text_.selection.head),
                     std::max(text_.selection.anchor, text_.selection.head)};
    if (markedRange_) {
        target = *markedRange_;
    } else if (replacementRange) {
        const uint64_t total = text_.boundaries().totalLength();
        const uint64_t lo = std::min(
            total, static_cast<uint64_t>(std::max<int64_t>(0, replacementRange->location)));
        const uint64_t hi = std::min(
            total, lo + static_cast<uint64_t>(std::max<int64_t>(0, replacementRange->length)));
        target = {lo, hi};
    }
    const auto previousMarked = markedRange_;
    const Selection previousSelection = text_.selection;
    if (!text_.applyEdit(target, bytes, 0, 0, true)) {
        // Refused (a save running, hidden lines, a pending question): the
        // document did not take the composition, so the marked range must
        // not grow over bytes that were never inserted.
        markedRange_ = previousMarked;
        if (text_.selection != previousSelection) text_.setSelection(previousSelection, true);
        return;
    }
    const uint64_t lo = target.lower;
    const uint64_t end = lo + bytes.size();
    Selection inside{end, end};
    if (bytes.empty()) {
        markedRange_.reset();
        inside = {lo, lo};
    } else {
        markedRange_ = ByteRange{lo, end};
        if (selectedRange) {
            // Byte lengths in the document's encoding of the composed prefixes.
            auto bytesOfPrefix = [&](int64_t units) {
                const uint64_t cut = utf8Offset(units, text);
                return static_cast<uint64_t>(text_.encodeForDocument(text.substr(0, cut)).size());
            };
            const uint64_t start = std::min(end, lo + bytesOfPrefix(selectedRange->location));
            const uint64_t stop = std::max(
                start,
                std::min(lo + bytesOfPrefix(selectedRange->location + selectedRange->length), end));
            inside = {start, stop};
        }
    }
    text_.setSelection(inside, true);
    notices_.tellSelectionChanged();
}

void InputComposition::unmarkText() {
    if (!markedRange_) return;
    markedRange_.reset();
    notices_.tellSelectionChanged();
}

}  // namespace tavrin::editor
