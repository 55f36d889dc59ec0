// Copy, cut and paste: plain text only, the lines a filter shows only,
// several cursors joined by the document's line ending, a question above
// 100 MiB and a refusal above 2 GiB, and a question before a paste too large
// to undo. "Paste to Cursors" gives one line of a text to each cursor.

#include <algorithm>

#include "document/TavrinDocument.h"
#include "editor/TextInteraction.h"
#include "platform/ByteCountFormatter.h"

namespace tavrin::editor {

namespace {

// Copies and cuts the selected bytes to the clipboard and pastes text at the cursors. Copy and cut
// first settle which bytes are to go, weigh them and ask or refuse, and only then build the
// string; a cut removes the text last. The plain paste weighs its text against the undo cap and
// inserts it at once or after an answer. The paste that takes a text gives each cursor one line,
// or puts the text on the clipboard and falls back to the plain paste.
std::string byteText(uint64_t bytes) {
    return platform::formatByteCount(bytes, platform::kUnitsKBtoGB);
}

// The anchor may lie after the head: anchor 9 and head 4 give {4, 9}. The unsigned counts taken
// from these ranges rely on lower not exceeding upper.
ByteRange rangeOf(const Selection& s) {
    return {std::min(s.anchor, s.head), std::max(s.anchor, s.head)};
}

// allSelections() puts the primary first wherever it stands, so a primary at 50 with cursors at 10
// and 90 has to be brought into the order 10, 50, 90.
std::vector<Selection> sortedByLowerEnd(std::vector<Selection> all) {
    std::stable_sort(all.begin(), all.end(), [](const Selection& a, const Selection& b) {
        return std::min(a.anchor, a.head) < std::min(b.anchor, b.head);
    });
    return all;
}

}  // namespace

// Decides what a single selection may transfer. No value means stop: nothing is selected or
// visible, the filter could not be brought up to date, or the size was refused. In the result, an
// unset `visible` means that the whole range counts.
std::optional<TextInteraction::ClipboardSource> TextInteraction::prepareClipboardTransfer(
    bool isCut) {
    if (selection.isCaret()) return std::nullopt;
    // This must come before visibleRanges(), which reads the filter's line map.
    if (auto pane = geometry(); pane && pane->filterProjection() &&
                                ensureProjectionFreshForExport && !ensureProjectionFreshForExport())
        return std::nullopt;
    ClipboardSource source{rangeOf(selection), {}};
    source.visible = visibleRanges(source.range);
    uint64_t total = source.range.count();
    // Under a filter only the visible bytes are weighed: 100 selected bytes with 30 of them
    // visible count as 30. A selection with no visible bytes leaves the clipboard as it is.
    if (source.visible) {
        total = 0;
        for (const auto& r : *source.visible) total += r.count();
        if (total == 0) return std::nullopt;
    }
    // The refusal is tested first so that nobody is asked about a size that would then be turned
    // down. Both limits are exclusive: a transfer of exactly the limit passes.
    if (total > kClipboardRefusalBytes) {
        showClipboardTooLargeAlert(total, isCut);
        return std::nullopt;
    }
    if (total > kClipboardQuestionBytes && !confirmLargeClipboardTransfer(total, isCut))
        return std::nullopt;
    return source;
}

void TextInteraction::copy() {
    if (!secondarySelections.empty()) {
        copySelections(false);
        return;
    }
    auto source = prepareClipboardTransfer(false);
    if (!source) return;
    if (source->visible) {
        copyRanges(*source->visible);
    } else {
        copyRange(source->range.lower, source->range.upper);
    }
}

void TextInteraction::cut() {
    if (!secondarySelections.empty()) {
        copySelections(true);
        return;
    }
    // The copy has to come before the edit, because the text is read from the document at these
    // offsets. If the large-edit question is then declined, the text stays but is already on the
    // clipboard.
    auto source = prepareClipboardTransfer(true);
    if (!source) return;
    static constexpr std::span<const uint8_t> kNothing;
    const ByteRange range = source->range;
    if (!source->visible) {
        copyRange(range.lower, range.upper);
        applyEdit(range, kNothing, 0, 0, true);
        return;
    }
    const auto& visible = *source->visible;
    copyRanges(visible);
    // One piece equal to the range means no hidden line lies inside it, so a plain edit will do.
    // Otherwise only the visible pieces are removed and the hidden lines between them stay.
    if (visible.size() == 1 && visible.front() == range) {
        applyEdit(range, kNothing, 0, 0, true);
    } else {
        editFilteredLines(visible, kNothing, 0, 0, true);
    }
}

void TextInteraction::copySelections(bool isCut) {
    if (auto pane = geometry(); pane && pane->filterProjection() &&
                                ensureProjectionFreshForExport && !ensureProjectionFreshForExport())
        return;
    const auto sorted = sortedByLowerEnd(allSelections());
    // One entry for each selection that has bytes to give, holding its visible pieces. The
    // separator goes between entries and not between the pieces of one entry.
    std::vector<std::vector<ByteRange>> parts;
    uint64_t total = 0;
    for (const auto& s : sorted) {
        if (s.isCaret()) continue;
        const ByteRange range = rangeOf(s);
        auto visible = visibleRanges(range);
        std::vector<ByteRange> pieces = visible ? *visible : std::vector<ByteRange>{range};
        if (pieces.empty()) continue;
        for (const auto& p : pieces) total += p.count();
        parts.push_back(std::move(pieces));
    }
    if (parts.empty()) return;
    const std::string separator = lineEndingBytes();
    // Selections of 5 and 7 bytes with a one-byte line ending weigh 13. The subtraction cannot
    // wrap, since an empty list has already returned.
    total += separator.size() * (parts.size() - 1);
    if (total > kClipboardRefusalBytes) {
        showClipboardTooLargeAlert(total, isCut);
        return;
    }
    if (total > kClipboardQuestionBytes && !confirmLargeClipboardTransfer(total, isCut)) return;
    const auto pieces = pieceSnapshot();
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) text += separator;
        for (const auto& p : parts[i]) text += pieces.string(p);
    }
    if (text.empty()) return;
    // The history takes the text first, because the next line moves it away.
    if (clipboardHistory) clipboardHistory->record(text, document.displayName());
    if (clipboard) clipboard->setPlainText(std::move(text));
    if (isCut) replaceSelectionsAtCursors({}, 0, 0, true);
}

void TextInteraction::copyRange(uint64_t lower, uint64_t upper) {
    copyRanges({{lower, upper}});
}

// Joins the ranges with no separator: a visible run that is followed by another one reaches up to
// the start of a hidden line and so brings its own line break.
void TextInteraction::copyRanges(const std::vector<ByteRange>& ranges) {
    const auto pieces = pieceSnapshot();
    std::string text;
    for (const auto& r : ranges) {
        // The first range is taken over rather than appended, which spares a second copy of what
        // may be a very large string.
        if (text.empty()) {
            text = pieces.string(r);
        } else {
            text += pieces.string(r);
        }
    }
    if (text.empty()) return;
    if (clipboardHistory) clipboardHistory->record(text, document.displayName());
    if (clipboard) clipboard->setPlainText(std::move(text));
}

// Here Cancel is button 0 and the go-ahead is 1, the reverse of the paste question. The -1 that
// runAlertModal() gives without a presenter counts as a no.
bool TextInteraction::confirmLargeClipboardTransfer(uint64_t byteCount, bool isCut) {
    const std::string verb = isCut ? "Cut" : "Copy";
    EditorAlert alert;
    alert.message = verb + " " + byteText(byteCount) + " to clipboard?";
    alert.informative = std::string(isCut ? "Cutting" : "Copying") +
                        " this much data may freeze the app for several seconds and use a "
                        "comparable amount of memory.";
    alert.buttons = {"Cancel", verb + " Anyway"};
    return runAlertModal(alert) == 1;
}

void TextInteraction::showClipboardTooLargeAlert(uint64_t byteCount, bool isCut) {
    EditorAlert alert;
    alert.message = std::string("Selection too large to ") + (isCut ? "cut" : "copy");
    alert.informative = "The selection is " + byteText(byteCount) + ". Selections larger than " +
                        byteText(kClipboardRefusalBytes) +
                        " cannot be placed on the clipboard.\n\nUse Save As or a slice "
                        "operation to extract a portion of the document.";
    alert.buttons = {"OK"};
    runAlertModal(alert);
}

// Each cursor counts the inserted text, the bytes it replaces and a fixed overhead. Ten bytes
// pasted at two carets weigh 2 * (10 + 256) = 532; with 4 bytes selected at one of them, 536.
int64_t TextInteraction::pasteWeight(uint64_t textLength) const {
    int64_t weight = 0;
    for (const auto& s : allSelections())
        weight += static_cast<int64_t>(textLength) + kPerSiteUndoOverhead +
                  static_cast<int64_t>(rangeOf(s).count());
    return weight;
}

void TextInteraction::paste() {
    const auto text = clipboard ? clipboard->plainText() : std::nullopt;
    if (!text) return;
    // A read-only document goes to insert() before any weighing, so it never raises the undo
    // question.
    if (document.isReadOnly()) {
        insert(*text, 0, 0, true);
        return;
    }
    const int64_t weight = pasteWeight(text->size());
    const int64_t cap = operationUndoCap();
    // The weight has been settled here, so insert() gets the cap and weight and is told not to run
    // the large-edit check again.
    if (cap >= weight) {
        insert(*text, cap, weight, false);
        return;
    }
    EditorAlert alert;
    alert.message = "This paste is too large to undo on this computer. Paste anyway?";
    alert.informative = "Pasting " + byteText(text->size()) +
                        " exceeds the undo memory cap — the paste will apply, but Ctrl+Z won't "
                        "reverse it. You'll be asked before closing unsaved changes.";
    alert.buttons = {"Paste", "Cancel"};
    // Both counters are taken before the question, since a sheet may be answered after the
    // document has changed.
    const uint64_t version = document.contentVersion();
    const uint64_t generation = document.localEditGeneration();
    // The closure owns a copy of the text and holds the interaction weakly, because it can run
    // after this method has returned and the pane has closed.
    auto finish = [weak = weak_from_this(), text = *text, cap, weight, version,
                   generation](int choice) {
        if (choice != 0) return;
        if (auto self = weak.lock()) {
            if (self->document.localEditGeneration() != generation) {
                if (self->onOperationTooLargeToUndo)
                    self->onOperationTooLargeToUndo(kPasteCancelledMessage);
                return;
            }
            self->finishConfirmedPaste(text, cap, weight, version);
        }
    };
    // The sheet calls `finish` itself when it can be shown; only otherwise is the modal question
    // run, so the answer is handled once.
    if (alerts && alerts->presentSheet(alert, finish)) return;
    finish(runAlertModal(alert));
}

void TextInteraction::finishConfirmedPaste(const std::string& text, int64_t cap, int64_t weight,
                                           uint64_t version) {
    if (document.contentVersion() != version) {
        if (onOperationTooLargeToUndo) onOperationTooLargeToUndo(kPasteCancelledMessage);
        return;
    }
    insert(text, cap, weight, false);
    // A changed version shows that the insert really took place; without this test a refused one
    // would be reported as pasted.
    if (document.contentVersion() != version && onOperationTooLargeToUndo)
        onOperationTooLargeToUndo("Pasted " + byteText(text.size()) +
                                  " — too large to undo on this computer");
}

void TextInteraction::paste(const std::string& text) {
    std::string normalised;
    normalised.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Only the CR of a CRLF pair is dropped, so a lone CR stays part of its line.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        normalised += text[i];
    }
    std::vector<std::string> lines;
    size_t start = 0;
    while (true) {
        const size_t lf = normalised.find('\n', start);
        if (lf == std::string::npos) {
            lines.push_back(normalised.substr(start));
            break;
        }
        lines.push_back(normalised.substr(start, lf - start));
        start = lf + 1;
    }
    // A final line break ends the last line rather than opening another, so "a\nb\n" fits two
    // cursors. Only one empty line is dropped, and an empty text leaves no lines at all.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();

    const auto cursors = sortedByLowerEnd(allSelections());
    bool overlapping = false;
    // After the sort, comparing neighbours is enough. Ranges that only touch, such as {3, 5} and
    // {5, 8}, do not overlap.
    for (size_t i = 1; i < cursors.size(); ++i)
        overlapping = overlapping || rangeOf(cursors[i]).lower < rangeOf(cursors[i - 1]).upper;
    if (cursors.size() < 2 || lines.size() != cursors.size() || overlapping) {
        // paste() reads from the clipboard, so the text has to be put there first, with its line
        // breaks as they came.
        if (clipboard) clipboard->setPlainText(text);
        paste();
        return;
    }
    if (document.isReadOnly()) return;
    std::vector<storage::PieceTable::BulkEditSite> sites;
    sites.reserve(cursors.size());
    int64_t weight = 0;
    for (size_t i = 0; i < cursors.size(); ++i) {
        const ByteRange range = rangeOf(cursors[i]);
        sites.push_back({range, std::vector<uint8_t>(lines[i].begin(), lines[i].end())});
        weight += static_cast<int64_t>(range.count() + lines[i].size()) + kPerSiteUndoOverhead;
    }
    const int64_t cap = operationUndoCap();
    const auto outcome = document.applyLineEdits(sites, kPasteToCursorsName, selection,
                                                 document::UndoPreflight{cap, weight});
    if (!outcome.applied) return;
    // The remembered expansions hold offsets from before the edit. They are dropped only once the
    // edit has been applied.
    smartSelectionStack.clear();
    std::vector<Selection> carets;
    carets.reserve(cursors.size());
    // The ranges still hold offsets from before the edit, so each caret adds the growth of the
    // sites before it. Carets at 10 and 20 given "abc" and "de" end at 13 and 20 + 3 + 2 = 25. The
    // sum is signed because a line may be shorter than what it replaces.
    int64_t shift = 0;
    for (size_t i = 0; i < cursors.size(); ++i) {
        const ByteRange range = rangeOf(cursors[i]);
        const auto caret = static_cast<uint64_t>(static_cast<int64_t>(range.lower) + shift +
                                                 static_cast<int64_t>(lines[i].size()));
        carets.push_back({caret, caret});
        shift += static_cast<int64_t>(lines[i].size()) - static_cast<int64_t>(range.count());
    }
    const auto primary = static_cast<int64_t>(carets.size()) - 1;
    setSelections(std::move(carets), primary);
    notifyEdited();
}

}  // namespace tavrin::editor
