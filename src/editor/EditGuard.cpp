// The edit guard: filtered-line refusals, the split of an edit into its
// visible pieces, and the large-edit question.

#include "editor/EditGuard.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "document/TavrinDocument.h"
#include "editor/TextInteraction.h"
#include "platform/ByteCountFormatter.h"
#include "search/FilterProjection.h"

namespace tavrin::editor {

namespace {

// Edits on a filtered pane are split into the byte ranges of its visible lines, and edits of
// kLargeEditThreshold bytes or more are weighed against the undo cap before they run. Both filter
// checks match the filter's bitset against a line snapshot. editFilteredLines takes pieces in the
// ascending, disjoint order visibleRanges yields, and applies them inside one undo batch.
// confirmLargeEdit applies the edit at once when its undo weight fits; otherwise it asks, and
// applies it afterwards only if the document has not changed meanwhile.
std::optional<document::UndoPreflight> preflightFor(int64_t undoCap, int64_t operationBytes,
                                                    bool confirmIfTooLarge) {
    // The cap and weight count only when no question may be asked; otherwise both are ignored and
    // the edit carries no preflight.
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

// Walks runs of visible lines instead of single lines. No value means no filter applies; an empty
// list means a filter applies but shows nothing of the range. With three 10-byte lines, the middle
// one hidden, {5, 25} gives {5, 10} and {20, 25}.
std::optional<std::vector<ByteRange>> EditGuard::visibleRanges(ByteRange in) const {
    auto pane = text_.geometry();
    if (!pane) return std::nullopt;
    const search::FilterProjection* filter = pane->filterProjection();
    if (!filter) return std::nullopt;
    const auto& bits = filter->bitset();
    const auto lines = text_.boundaries().lineSnapshot();
    std::vector<ByteRange> out;
    const int64_t lineCount = lines.lineCount();
    if (lineCount < 1) return out;
    const uint64_t lo = in.lower;
    const uint64_t hi = in.upper;
    auto firstLine = lines.line(lo);
    // The upper bound is exclusive, so the line of its last byte counts; a range ending at a
    // line's start does not take in that next line.
    auto lastLine = lo < hi ? lines.line(hi - 1) : firstLine;
    if (!firstLine || !lastLine) return out;
    const int64_t n = bits.lineCount();
    if (n < 1) return out;
    auto visible = bits.nextVisibleLine(*firstLine);
    if (!visible || *visible > *lastLine) return out;
    while (true) {
        const int64_t v = *visible;
        int64_t h = nextHiddenLine(bits, v + 1);
        // The bitset and the snapshot may differ in line count, so a run without a later hidden
        // line stops at the smaller of the two.
        if (h >= n) h = std::min(lineCount, n);
        const int64_t runEnd = std::min({h - 1, *lastLine, lineCount - 1});
        if (runEnd < v) break;
        auto start = lines.lineStart(v);
        if (!start) break;
        uint64_t end = 0;
        if (runEnd + 1 < lineCount) {
            auto next = lines.lineStart(runEnd + 1);
            // A run ends where the line after it starts, which keeps the last visible line's
            // terminator in the piece.
            end =
                next ? *next
                     : (lines.isComplete ? lines.bufferLength() : text_.boundaries().totalLength());
        } else {
            end = lines.isComplete ? lines.bufferLength() : text_.boundaries().totalLength();
        }
        const uint64_t a = std::max(*start, lo);
        const uint64_t b = std::min(end, hi);
        // Clipping to the requested range can leave nothing of a run, and an empty range never
        // yields a piece.
        if (a < b) out.push_back({a, b});
        if (h >= n) break;
        visible = bits.nextVisibleLine(h);
        if (!visible || *visible > *lastLine) break;
    }
    return out;
}

// True only when no line the range touches is visible; a partly visible range is not hidden. Lines
// the bitset does not cover count as not hidden.
bool EditGuard::isRangeHiddenByFilter(ByteRange range) const {
    auto pane = text_.geometry();
    if (!pane) return false;
    const search::FilterProjection* filter = pane->filterProjection();
    if (!filter) return false;
    const auto& bits = filter->bitset();
    const auto lines = text_.boundaries().lineSnapshot();
    if (lines.lineCount() < 1) return false;
    auto first = lines.line(range.lower);
    if (!first || *first >= bits.lineCount()) return false;
    // A caret has no last byte to look up, so its own line alone decides.
    if (range.lower >= range.upper) return !bits.isVisible(*first);
    auto last = lines.line(range.upper - 1);
    if (!last || *last >= bits.lineCount()) return false;
    auto visible = bits.nextVisibleLine(*first);
    return !visible || *visible > *last;
}

// Removes every piece, then inserts the replacement once, at the start of the first piece, so the
// new text is not repeated per piece.
void EditGuard::editFilteredLines(const std::vector<ByteRange>& pieces,
                                  std::span<const uint8_t> replacement, int64_t undoCap,
                                  int64_t operationBytes, bool confirmIfTooLarge) {
    if (pieces.empty()) return;
    const auto preflight = preflightFor(undoCap, operationBytes, confirmIfTooLarge);
    text_.document.history().beginUndoBatch(
        replacement.empty() ? kDeleteFilteredLinesName : kReplaceFilteredLinesName,
        text_.selection);
    // Goes from the last piece to the first so that the remaining offsets stay valid: removing {5,
    // 10} first would move {20, 25} to {15, 20}.
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
        static constexpr std::span<const uint8_t> kNothing;
        if (!text_.document.applyEdit(*it, kNothing, text_.selection, preflight).applied) {
            // Every exit after beginUndoBatch has to close the batch, a refused edit included.
            text_.document.history().endUndoBatch(text_.selection);
            return;
        }
    }
    // Still valid after the removals, since none of them touched a byte before the first piece.
    uint64_t caret = pieces.front().lower;
    if (!replacement.empty()) {
        auto outcome =
            text_.document.applyEdit({caret, caret}, replacement, text_.selection, preflight);
        if (!outcome.applied) {
            text_.document.history().endUndoBatch(text_.selection);
            return;
        }
        caret = outcome.caret;
    }
    text_.document.history().endUndoBatch({caret, caret});
    text_.setSelection({caret, caret}, true);
    text_.notifyEdited();
}

// True means the caller must not apply the edit itself, even when the user cancelled or has yet to
// answer.
bool EditGuard::confirmLargeEdit(ByteRange range, uint64_t insertedLength,
                                 std::span<const uint8_t> replacement) {
    const uint64_t removed = range.count();
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // The sum saturates at the int64_t maximum instead of wrapping, so a huge edit cannot pass for
    // a small one.
    const uint64_t total = removed > kMax - std::min(insertedLength, kMax)
                               ? kMax
                               : removed + std::min(insertedLength, kMax);
    if (total < kLargeEditThreshold) return false;
    const int64_t size =
        static_cast<int64_t>(std::min(total, kMax - TextInteraction::kPerSiteUndoOverhead)) +
        TextInteraction::kPerSiteUndoOverhead;
    const int64_t cap = text_.document.history().prepareOperationUndoCap();
    if (cap >= size) {
        text_.applyEdit(range, replacement, cap, size, false);
        return true;
    }
    // A sheet is answered later, when the range may no longer fit the text; these two values let
    // the answer detect a change.
    const uint64_t version = text_.document.contentVersion();
    const uint64_t generation = text_.document.localEditGeneration();
    const std::string removedText = byteCountText(removed);
    EditorAlert alert;
    alert.message = "This edit replaces " + removedText + " and is too large to undo. Continue?";
    alert.informative =
        "The edit will apply, but Ctrl+Z won't reverse it — the replaced text exceeds the undo "
        "memory cap. You'll be asked before closing unsaved changes.";
    alert.buttons = {"Continue", "Cancel"};

    // The span belongs to the caller and may be gone when a sheet completes, so the bytes are
    // copied. The weak pointer covers an interaction that is destroyed before the answer.
    std::vector<uint8_t> bytes(replacement.begin(), replacement.end());
    auto finish = [weak = text_.weak_from_this(), range, bytes = std::move(bytes), cap, size,
                   version, generation, removedText](int choice) {
        // Index 0 is "Continue"; "Cancel" and −1 both leave the document as it is.
        if (choice != 0) return;
        auto self = weak.lock();
        if (!self) return;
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
    if (giantGateDecisionForBench) {
        finish(giantGateDecisionForBench() ? 0 : 1);
        return true;
    }
    // A presenter that returns false has dropped its completion, so the modal answer is passed to
    // finish here and it still runs once.
    if (text_.alerts && text_.alerts->presentSheet(alert, finish)) return true;
    finish(runAlertModal(text_.alerts, alert));
    return true;
}

}  // namespace tavrin::editor
