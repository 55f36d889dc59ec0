// Copy, cut and paste: plain text only, the lines a filter shows only,
// several cursors joined by the document's line ending, a question above
// 100 MiB and a refusal above 2 GiB, and a question before a paste too large
// to undo. "Paste to Cursors" gives one line of a text to each cursor.

#include "editor/ClipboardTransfer.h"

#include <algorithm>

#include "document/TavrinDocument.h"
#include "editor/TextInteraction.h"
#include "platform/ByteCountFormatter.h"

namespace tavrin::editor {

namespace {

std::string byteText(uint64_t bytes) {
    return platform::formatByteCount(bytes, platform::kUnitsKBtoGB);
}

// A selection made backwards has its head before its anchor: anchor 8 and head 3 give the range 3
// to 8.
ByteRange rangeOf(const Selection& s) {
    return {std::min(s.anchor, s.head), std::max(s.anchor, s.head)};
}

// Works on its own copy, so the caller's order is untouched. Selections with the same lower end
// keep their relative order.
std::vector<Selection> sortedByLowerEnd(std::vector<Selection> all) {
    std::stable_sort(all.begin(), all.end(), [](const Selection& a, const Selection& b) {
        return std::min(a.anchor, a.head) < std::min(b.anchor, b.head);
    });
    return all;
}

}  // namespace

// The gate that copy and cut share for a single selection. None means there is nothing to do: a
// bare caret, a filter that could not be brought up to date, no shown bytes, a refused size or a
// declined question. In the result, an unset `visible` means that the whole range is taken.
std::optional<ClipboardTransfer::ClipboardSource> ClipboardTransfer::prepareClipboardTransfer(
    bool isCut) {
    if (text_.selection.isCaret()) return std::nullopt;
    // This has to come before the visible ranges are read, because a filter that lags behind the
    // text would give the wrong lines. Without the hook, the projection is used as it is.
    if (auto pane = text_.geometry(); pane && pane->filterProjection() &&
                                      text_.ensureProjectionFreshForExport &&
                                      !text_.ensureProjectionFreshForExport())
        return std::nullopt;
    ClipboardSource source{rangeOf(text_.selection), {}};
    source.visible = text_.editGuard().visibleRanges(source.range);
    uint64_t total = source.range.count();
    if (source.visible) {
        // Only shown bytes count towards the limits: a range of 1000 bytes with shown pieces of
        // 100 and 50 weighs 150.
        total = 0;
        for (const auto& r : *source.visible) total += r.count();
        if (total == 0) return std::nullopt;
    }
    // The refusal is tested before the question, so nobody is asked to confirm a size that would
    // then be refused. A total exactly at either limit passes that test.
    if (total > kClipboardRefusalBytes) {
        showClipboardTooLargeAlert(total, isCut);
        return std::nullopt;
    }
    if (total > kClipboardQuestionBytes && !confirmLargeClipboardTransfer(total, isCut))
        return std::nullopt;
    return source;
}

void ClipboardTransfer::copy() {
    if (!text_.secondarySelections.empty()) {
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

void ClipboardTransfer::cut() {
    if (!text_.secondarySelections.empty()) {
        copySelections(true);
        return;
    }
    auto source = prepareClipboardTransfer(true);
    if (!source) return;
    static constexpr std::span<const uint8_t> kNothing;
    const ByteRange range = source->range;
    if (!source->visible) {
        // The copy must come before the edit, since the bytes are read from the text that the edit
        // removes.
        copyRange(range.lower, range.upper);
        text_.applyEdit(range, kNothing, 0, 0, true);
        return;
    }
    const auto& visible = *source->visible;
    copyRanges(visible);
    // One shown piece equal to the whole range means that nothing in it is hidden, so an ordinary
    // edit will do. Otherwise only the shown pieces are handed over for removal, not the hidden
    // text between them.
    if (visible.size() == 1 && visible.front() == range) {
        text_.applyEdit(range, kNothing, 0, 0, true);
    } else {
        text_.editGuard().editFilteredLines(visible, kNothing, 0, 0, true);
    }
}

void ClipboardTransfer::copySelections(bool isCut) {
    if (auto pane = text_.geometry(); pane && pane->filterProjection() &&
                                      text_.ensureProjectionFreshForExport &&
                                      !text_.ensureProjectionFreshForExport())
        return;
    // The parts are joined in document order, not in the order the cursors were made.
    const auto sorted = sortedByLowerEnd(text_.allSelections());
    std::vector<std::vector<ByteRange>> parts;
    uint64_t total = 0;
    for (const auto& s : sorted) {
        if (s.isCaret()) continue;
        const ByteRange range = rangeOf(s);
        auto visible = text_.editGuard().visibleRanges(range);
        std::vector<ByteRange> pieces = visible ? *visible : std::vector<ByteRange>{range};
        // A selection whose lines are all hidden adds no part, and so no stray separator either.
        if (pieces.empty()) continue;
        for (const auto& p : pieces) total += p.count();
        parts.push_back(std::move(pieces));
    }
    if (parts.empty()) return;
    const std::string separator = text_.lineEndingBytes();
    // Separators stand between selections, not between the shown pieces of one selection: three
    // parts of 10 bytes with a 2-byte line ending make 34. The return on empty parts above keeps
    // the subtraction from wrapping round.
    total += separator.size() * (parts.size() - 1);
    if (total > kClipboardRefusalBytes) {
        showClipboardTooLargeAlert(total, isCut);
        return;
    }
    if (total > kClipboardQuestionBytes && !confirmLargeClipboardTransfer(total, isCut)) return;
    const auto pieces = text_.boundaries().pieceSnapshot();
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) text += separator;
        for (const auto& p : parts[i]) text += pieces.string(p);
    }
    // An empty result leaves the clipboard and its history as they were and, in a cut, the
    // document too.
    if (text.empty()) return;
    // The history has to record the text first, because the next line moves it into the clipboard.
    if (text_.clipboardHistory) text_.clipboardHistory->record(text, text_.document.displayName());
    if (text_.clipboard) text_.clipboard->setPlainText(std::move(text));
    // The removal comes last, after the text has been read and handed to the clipboard.
    if (isCut) text_.multiCursor().replaceSelectionsAtCursors({}, 0, 0, true);
}

void ClipboardTransfer::copyRange(uint64_t lower, uint64_t upper) {
    copyRanges({{lower, upper}});
}

void ClipboardTransfer::copyRanges(const std::vector<ByteRange>& ranges) {
    const auto pieces = text_.boundaries().pieceSnapshot();
    std::string text;
    for (const auto& r : ranges) {
        // The first piece is assigned, not appended, so a large single range is not copied a
        // second time into an empty string.
        if (text.empty()) {
            text = pieces.string(r);
        } else {
            text += pieces.string(r);
        }
    }
    if (text.empty()) return;
    if (text_.clipboardHistory) text_.clipboardHistory->record(text, text_.document.displayName());
    if (text_.clipboard) text_.clipboard->setPlainText(std::move(text));
}

bool ClipboardTransfer::confirmLargeClipboardTransfer(uint64_t byteCount, bool isCut) {
    const std::string verb = isCut ? "Cut" : "Copy";
    EditorAlert alert;
    alert.message = verb + " " + byteText(byteCount) + " to clipboard?";
    alert.informative = std::string(isCut ? "Cutting" : "Copying") +
                        " this much data may freeze the app for several seconds and use a "
                        "comparable amount of memory.";
    alert.buttons = {"Cancel", verb + " Anyway"};
    // The answer is an index into the buttons, where Cancel is 0. Reordering them means changing
    // this comparison too.
    return runAlertModal(text_.alerts, alert) == 1;
}

void ClipboardTransfer::showClipboardTooLargeAlert(uint64_t byteCount, bool isCut) {
    EditorAlert alert;
    alert.message = std::string("Selection too large to ") + (isCut ? "cut" : "copy");
    alert.informative = "The selection is " + byteText(byteCount) + ". Selections larger than " +
                        byteText(kClipboardRefusalBytes) +
                        " cannot be placed on the clipboard.\n\nUse Save As or a slice "
                        "operation to extract a portion of the document.";
    alert.buttons = {"OK"};
    runAlertModal(text_.alerts, alert);
}

// An estimate of what undo must hold: at each cursor, the inserted text, the text it replaces and
// a fixed overhead. Pasting 100 bytes at three cursors with 20 bytes selected at each gives 360
// plus three overheads.
int64_t ClipboardTransfer::pasteWeight(uint64_t textLength) const {
    int64_t weight = 0;
    for (const auto& s : text_.allSelections())
        weight += static_cast<int64_t>(textLength) + TextInteraction::kPerSiteUndoOverhead +
                  static_cast<int64_t>(rangeOf(s).count());
    return weight;
}

void ClipboardTransfer::paste() {
    const auto text = text_.clipboard ? text_.clipboard->plainText() : std::nullopt;
    if (!text) return;
    // Read-only documents go straight to insert, before any undo room is prepared or a question is
    // asked.
    if (text_.document.isReadOnly()) {
        text_.insert(*text, 0, 0, true);
        return;
    }
    const int64_t weight = pasteWeight(text->size());
    const int64_t cap = text_.document.history().prepareOperationUndoCap();
    if (cap >= weight) {
        text_.insert(*text, cap, weight, false);
        return;
    }
    EditorAlert alert;
    alert.message = "This paste is too large to undo on this computer. Paste anyway?";
    alert.informative = "Pasting " + byteText(text->size()) +
                        " exceeds the undo memory cap — the paste will apply, but Ctrl+Z won't "
                        "reverse it. You'll be asked before closing unsaved changes.";
    alert.buttons = {"Paste", "Cancel"};
    // Both counters are read before the question, because a sheet may be answered later, when the
    // document has moved on.
    const uint64_t version = text_.document.contentVersion();
    const uint64_t generation = text_.document.localEditGeneration();
    // The answer may arrive after the text interaction has gone, so the callback holds only a weak
    // reference to it. It owns a copy of the text, since the local one ends with this call.
    auto finish = [weak = text_.weak_from_this(), text = *text, cap, weight, version,
                   generation](int choice) {
        // Here the button that goes ahead is index 0, the other way round from the copy and cut
        // question.
        if (choice != 0) return;
        if (auto self = weak.lock()) {
            if (self->document.localEditGeneration() != generation) {
                if (self->onOperationTooLargeToUndo)
                    self->onOperationTooLargeToUndo(kPasteCancelledMessage);
                return;
            }
            self->clipboardTransfer().finishConfirmedPaste(text, cap, weight, version);
        }
    };
    // When the sheet is shown, it delivers the answer through `finish`. Otherwise the modal alert
    // asks, and `finish` runs before this method returns.
    if (text_.alerts && text_.alerts->presentSheet(alert, finish)) return;
    finish(runAlertModal(text_.alerts, alert));
}

void ClipboardTransfer::finishConfirmedPaste(const std::string& text, int64_t cap, int64_t weight,
                                             uint64_t version) {
    // The weight was worked out for the content as it was at the time of the question, so any
    // change since then cancels the paste with a message.
    if (text_.document.contentVersion() != version) {
        if (text_.onOperationTooLargeToUndo)
            text_.onOperationTooLargeToUndo(kPasteCancelledMessage);
        return;
    }
    text_.insert(text, cap, weight, false);
    // The version moves only if the insert changed the document, so a paste that did nothing is
    // not reported as done.
    if (text_.document.contentVersion() != version && text_.onOperationTooLargeToUndo)
        text_.onOperationTooLargeToUndo("Pasted " + byteText(text.size()) +
                                        " — too large to undo on this computer");
}

void ClipboardTransfer::paste(const std::string& text) {
    std::string normalised;
    normalised.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Only a carriage return directly before a line feed is dropped; a lone one stays in its
        // line. "a\r\nb\rc" becomes two lines, "a" and "b\rc".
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
    // A closing line break does not count as a further line: "a\nb\n" gives two lines, for two
    // cursors. Just one empty line is dropped, so "a\n\n" still gives "a" and an empty line.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();

    const auto cursors = sortedByLowerEnd(text_.allSelections());
    bool overlapping = false;
    // Comparing neighbours is enough because the cursors are sorted by lower end. Selections that
    // only touch do not overlap.
    for (size_t i = 1; i < cursors.size(); ++i)
        overlapping = overlapping || rangeOf(cursors[i]).lower < rangeOf(cursors[i - 1]).upper;
    // Without exactly one line for each cursor, the text goes to the clipboard as it was given,
    // line endings included, and an ordinary paste puts it in.
    if (cursors.size() < 2 || lines.size() != cursors.size() || overlapping) {
        if (text_.clipboard) text_.clipboard->setPlainText(text);
        paste();
        return;
    }
    if (text_.document.isReadOnly()) return;
    std::vector<storage::PieceTable::BulkEditSite> sites;
    sites.reserve(cursors.size());
    int64_t weight = 0;
    for (size_t i = 0; i < cursors.size(); ++i) {
        const ByteRange range = rangeOf(cursors[i]);
        // All sites are given in offsets from before the edit and applied in one call, so no range
        // needs shifting for the ones before it.
        sites.push_back({range, std::vector<uint8_t>(lines[i].begin(), lines[i].end())});
        weight += static_cast<int64_t>(range.count() + lines[i].size()) +
                  TextInteraction::kPerSiteUndoOverhead;
    }
    const int64_t cap = text_.document.history().prepareOperationUndoCap();
    const auto outcome = text_.document.applyLineEdits(sites, kPasteToCursorsName, text_.selection,
                                                       document::UndoPreflight{cap, weight});
    // When the edit is not applied, the cursors stay where they were and no edit is announced.
    if (!outcome.applied) return;
    text_.smartSelector().forgetExpansions();
    std::vector<Selection> carets;
    carets.reserve(cursors.size());
    int64_t shift = 0;
    for (size_t i = 0; i < cursors.size(); ++i) {
        const ByteRange range = rangeOf(cursors[i]);
        // The caret goes after its inserted line, moved by what the earlier sites added or
        // removed. With "abc" replacing 0 to 2 and "x" inserted at 10, the first caret is at 3,
        // the shift is +1 and the second caret is at 10 + 1 + 1 = 12.
        const auto caret = static_cast<uint64_t>(static_cast<int64_t>(range.lower) + shift +
                                                 static_cast<int64_t>(lines[i].size()));
        carets.push_back({caret, caret});
        // The shift is signed because a line shorter than the text it replaces pulls the later
        // carets back.
        shift += static_cast<int64_t>(lines[i].size()) - static_cast<int64_t>(range.count());
    }
    // The cursor furthest down the document becomes the primary one.
    const auto primary = static_cast<int64_t>(carets.size()) - 1;
    text_.setSelections(std::move(carets), primary);
    text_.notifyEdited();
}

}  // namespace tavrin::editor
