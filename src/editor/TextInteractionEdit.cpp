// The edit guard: read-only and filtered-line refusals, the split of an edit
// into its visible pieces, the large-edit question, and snippet stops kept in
// step with edits.

#include <algorithm>
#include <bit>
#include <limits>

#include "document/TavrinDocument.h"
#include "editor/TextInteraction.h"
#include "platform/ByteCountFormatter.h"
#include "search/FilterProjection.h"

namespace tavrin::editor {

namespace {

// Decides whether an edit may run and in what shape. applyEdit() refuses read-only documents, lets
// confirmLargeEdit() take over large edits, sends a range broken up by hidden lines to
// editFilteredLines(), and otherwise edits the document, moves the caret and tells the observers.
// confirmLargeEdit() comes back into applyEdit() with the check turned off, so an edit is asked
// about once. visibleRanges() also tells the clipboard commands what a filter shows.
std::optional<document::UndoPreflight> preflightFor(int64_t undoCap, int64_t operationBytes,
                                                    bool confirmIfTooLarge) {
    // While the check is still wanted, no cap or size is passed on; the numbers count only once a
    // caller has decided about undo.
    if (confirmIfTooLarge) return std::nullopt;
    return document::UndoPreflight{undoCap, operationBytes};
}

// The first hidden line at or after `from` (lineCount when there is none).
int64_t nextHiddenLine(const storage::LineVisibilityBitset& bits, int64_t from) {
    return bits.nextLineWithBit(from, false).value_or(bits.lineCount());
}

std::string byteCountText(uint64_t bytes) {
    return platform::formatByteCount(bytes, platform::kUnitsKBtoGB);
}

}  // namespace

int64_t TextInteraction::operationUndoCap() {
    return document.history().prepareOperationUndoCap();
}

// False does not always mean that nothing happened: it is also returned when confirmLargeEdit()
// took the edit over, even if it has applied it already.
bool TextInteraction::applyEdit(ByteRange range, std::span<const uint8_t> replacement,
                                int64_t undoCap, int64_t operationBytes, bool confirmIfTooLarge) {
    if (document.isReadOnly()) return false;
    smartSelectionStack.clear();
    // The flag spares the remembered closer while auto-close makes its own edits; any other edit
    // could leave that offset pointing at a different byte.
    if (!isAdjustingAutoClose) autoClosedCloserOffset.reset();
    if (confirmIfTooLarge && confirmLargeEdit(range, replacement.size(), replacement)) return false;

    // An insertion has an empty range and so yields no pieces; it passes on to the hidden-line
    // test below. A single piece equal to the range needs no splitting.
    if (auto pieces = visibleRanges(range);
        pieces && !pieces->empty() && !(pieces->size() == 1 && pieces->front() == range)) {
        editFilteredLines(*pieces, replacement, undoCap, operationBytes, confirmIfTooLarge);
        return true;
    }
    if (isRangeHiddenByFilter(range)) return false;

    const auto outcome = document.applyEdit(
        range, replacement, selection, preflightFor(undoCap, operationBytes, confirmIfTooLarge));
    if (!outcome.applied) return false;
    // The caret is set before the observers are told, so they find the new selection in place.
    setSelection({outcome.caret, outcome.caret}, true);
    notifyEdited();
    return true;
}

void TextInteraction::replace(ByteRange range, const std::string& text) {
    if (document.isReadOnly()) return;
    const auto bytes = bytesOf(text);
    if (!secondarySelections.empty()) {
        // With several cursors only the length of the range is used, not its position.
        replaceBeforeCursors(bytes, range.count());
        return;
    }
    applyEdit(range, bytes, 0, 0, true);
}

std::optional<std::vector<ByteRange>> TextInteraction::visibleRanges(ByteRange in) const {
    auto pane = geometry();
    if (!pane) return std::nullopt;
    const search::FilterProjection* filter = pane->filterProjection();
    if (!filter) return std::nullopt;
    const auto& bits = filter->bitset();
    const auto lines = lineSnapshot();
    std::vector<ByteRange> out;
    const int64_t lineCount = lines.lineCount();
    if (lineCount < 1) return out;
    const uint64_t lo = in.lower;
    const uint64_t hi = in.upper;
    auto firstLine = lines.line(lo);
    // The upper end is exclusive, so a range that stops at the start of a line does not take that
    // line in.
    auto lastLine = lo < hi ? lines.line(hi - 1) : firstLine;
    if (!firstLine || !lastLine) return out;
    const int64_t n = bits.lineCount();
    if (n < 1) return out;
    auto visible = bits.nextVisibleLine(*firstLine);
    if (!visible || *visible > *lastLine) return out;
    while (true) {
        const int64_t v = *visible;
        int64_t h = nextHiddenLine(bits, v + 1);
        // With no hidden line left, the run goes on to the last line that both the filter and the
        // line index know.
        if (h >= n) h = std::min(lineCount, n);
        const int64_t runEnd = std::min({h - 1, *lastLine, lineCount - 1});
        if (runEnd < v) break;
        auto start = lines.lineStart(v);
        if (!start) break;
        uint64_t end = 0;
        // A run ends where the next line starts, so it includes its last line break. The last
        // known line reaches to the end of the buffer or, while the index is incomplete, of the
        // document.
        if (runEnd + 1 < lineCount) {
            auto next = lines.lineStart(runEnd + 1);
            end = next ? *next : (lines.isComplete ? lines.bufferLength() : totalLength());
        } else {
            end = lines.isComplete ? lines.bufferLength() : totalLength();
        }
        const uint64_t a = std::max(*start, lo);
        const uint64_t b = std::min(end, hi);
        if (a < b) out.push_back({a, b});
        if (h >= n) break;
        visible = bits.nextVisibleLine(h);
        if (!visible || *visible > *lastLine) break;
    }
    return out;
}

// An empty range is hidden when its line is; a longer one only when none of its lines is visible.
// Lines the filter does not cover yet count as not hidden.
bool TextInteraction::isRangeHiddenByFilter(ByteRange range) const {
    auto pane = geometry();
    if (!pane) return false;
    const search::FilterProjection* filter = pane->filterProjection();
    if (!filter) return false;
    const auto& bits = filter->bitset();
    const auto lines = lineSnapshot();
    if (lines.lineCount() < 1) return false;
    auto first = lines.line(range.lower);
    if (!first || *first >= bits.lineCount()) return false;
    if (range.lower >= range.upper) return !bits.isVisible(*first);
    auto last = lines.line(range.upper - 1);
    if (!last || *last >= bits.lineCount()) return false;
    auto visible = bits.nextVisibleLine(*first);
    return !visible || *visible > *last;
}

void TextInteraction::editFilteredLines(const std::vector<ByteRange>& pieces,
                                        std::span<const uint8_t> replacement, int64_t undoCap,
                                        int64_t operationBytes, bool confirmIfTooLarge) {
    if (pieces.empty()) return;
    const auto preflight = preflightFor(undoCap, operationBytes, confirmIfTooLarge);
    // The separate edits form one undo step. Every way out below has to end this batch.
    document.history().beginUndoBatch(
        replacement.empty() ? kDeleteFilteredLinesName : kReplaceFilteredLinesName, selection);
    // From back to front, so that removing {30, 45} leaves the offsets of {5, 20} valid. The
    // replacement goes in once, at the start of the first piece, after all the removals.
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
        static constexpr std::span<const uint8_t> kNothing;
        if (!document.applyEdit(*it, kNothing, selection, preflight).applied) {
            document.history().endUndoBatch(selection);
            return;
        }
    }
    uint64_t caret = pieces.front().lower;
    if (!replacement.empty()) {
        auto outcome = document.applyEdit({caret, caret}, replacement, selection, preflight);
        if (!outcome.applied) {
            document.history().endUndoBatch(selection);
            return;
        }
        caret = outcome.caret;
    }
    document.history().endUndoBatch({caret, caret});
    setSelection({caret, caret}, true);
    notifyEdited();
}

// -1 matches no button, so without a presenter every question counts as declined.
int TextInteraction::runAlertModal(const EditorAlert& alert) {
    return alerts ? alerts->runModal(alert) : -1;
}

// True means the edit has been dealt with here, whether applied, waiting for an answer or
// declined, and the caller must not apply it. False means that it is below the threshold.
bool TextInteraction::confirmLargeEdit(ByteRange range, uint64_t insertedLength,
                                       std::span<const uint8_t> replacement) {
    const uint64_t removed = range.count();
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // The sum stops at kMax: removing kMax - 5 bytes and inserting 10 gives kMax, not a value too
    // large for int64_t. The next step leaves room for the overhead in the same way.
    const uint64_t total = removed > kMax - std::min(insertedLength, kMax)
                               ? kMax
                               : removed + std::min(insertedLength, kMax);
    if (total < kLargeEditThreshold) return false;
    const int64_t size =
        static_cast<int64_t>(std::min(total, kMax - kPerSiteUndoOverhead)) + kPerSiteUndoOverhead;
    const int64_t cap = operationUndoCap();
    // The cap can hold the edit, so it is applied without a question; the false keeps it from
    // coming back here.
    if (cap >= size) {
        applyEdit(range, replacement, cap, size, false);
        return true;
    }
    const uint64_t version = document.contentVersion();
    const uint64_t generation = document.localEditGeneration();
    const std::string removedText = byteCountText(removed);
    EditorAlert alert;
    alert.message = "This edit replaces " + removedText + " and is too large to undo. Continue?";
    alert.informative =
        "The edit will apply, but Ctrl+Z won't reverse it — the replaced text exceeds the undo "
        "memory cap. You'll be asked before closing unsaved changes.";
    alert.buttons = {"Continue", "Cancel"};

    // The span points into the caller's memory, which may be gone when a sheet is answered, so the
    // closure keeps its own copy.
    std::vector<uint8_t> bytes(replacement.begin(), replacement.end());
    auto finish = [weak = weak_from_this(), range, bytes = std::move(bytes), cap, size, version,
                   generation, removedText](int choice) {
        if (choice != 0) return;
        auto self = weak.lock();
        if (!self) return;
        // After any change the range could cover other bytes than those the user was asked about,
        // so the edit is dropped and the user told.
        if (self->document.contentVersion() != version ||
            self->document.localEditGeneration() != generation) {
            if (self->onOperationTooLargeToUndo)
                self->onOperationTooLargeToUndo(kEditCancelledMessage);
            return;
        }
        if (self->applyEdit(range, bytes, cap, size, false) && self->onOperationTooLargeToUndo)
            self->onOperationTooLargeToUndo("Replaced " + removedText +
                                            " — too large to undo on this computer");
    };
    // When set, this callback answers in place of the question: true becomes choice 0, which
    // continues.
    if (giantGateDecisionForBench) {
        finish(giantGateDecisionForBench() ? 0 : 1);
        return true;
    }
    if (alerts && alerts->presentSheet(alert, finish)) return true;
    finish(runAlertModal(alert));
    return true;
}

}  // namespace tavrin::editor
