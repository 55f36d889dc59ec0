// The multi-cursor edit engine: every cursor becomes a range, the ranges are
// merged, split around lines a filter hides, and applied as one undo step
// ("Multi-Cursor Edit"): single edits inside an undo batch below 64 sites,
// one many-site edit from 64 sites on. Afterwards there is one caret per
// merged range.

#include "editor/MultiCursorEditor.h"

#include <algorithm>

#include "document/TavrinDocument.h"
#include "editor/SelectionNotices.h"
#include "editor/TextInteraction.h"

namespace tavrin::editor {

namespace {

// With confirmation asked for, the document gets no preflight and the cap and byte count go unused
// on the multi-site path; they reach it only when confirmIfTooLarge is false.
std::optional<document::UndoPreflight> multiCursorPreflight(int64_t undoCap, int64_t operationBytes,
                                                            bool confirmIfTooLarge) {
    if (confirmIfTooLarge) return std::nullopt;
    return document::UndoPreflight{undoCap, operationBytes};
}

// The anchor may lie after the head, so anchor 9 and head 4 give {4, 9}; a caret gives an empty
// range.
ByteRange cursorRangeOf(const Selection& s) {
    return {std::min(s.anchor, s.head), std::max(s.anchor, s.head)};
}

}  // namespace

// All offsets in ranges and the locator refer to the text before the edit. The locator does not
// limit what is edited; it only picks which merged range's caret becomes the primary selection.
void MultiCursorEditor::runMultiCursorEdit(std::vector<ByteRange> ranges, uint64_t locator,
                                           std::span<const uint8_t> payload, int64_t undoCap,
                                           int64_t operationBytes, bool confirmIfTooLarge) {
    if (text_.document.isReadOnly()) return;
    text_.smartSelector().forgetExpansions();
    if (ranges.empty()) return;
    // The merge below compares each range with the last one kept and nothing earlier, so it
    // depends on this order, which also puts duplicates next to each other.
    std::stable_sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) {
        return a.lower != b.lower ? a.lower < b.lower : a.upper < b.upper;
    });
    std::vector<ByteRange> merged;
    merged.reserve(ranges.size());
    for (const auto& r : ranges) {
        if (!merged.empty()) {
            ByteRange& last = merged.back();
            // Equal ranges need their own test because two carets {5, 5} do not overlap by the
            // test below. Ranges that merely touch, such as {2, 5} and {5, 8}, stay apart and each
            // receive the payload.
            if (r == last) continue;
            if (r.lower < last.upper) {
                last.upper = std::max(last.upper, r.upper);
                continue;
            }
        }
        merged.push_back(r);
    }
    // A single remaining range, for instance from duplicate carets, takes the ordinary edit path,
    // with the secondary cursors cleared first.
    if (merged.size() < 2) {
        text_.secondarySelections.clear();
        if (merged.size() == 1)
            text_.applyEdit(merged.front(), payload, undoCap, operationBytes, confirmIfTooLarge);
        return;
    }

    // One merged range may give several sites, but exactly one is its head, which carries the
    // payload and later fixes the caret. The sites must stay in ascending order for the reverse
    // pass and the running delta below.
    std::vector<FlatSite> flat;
    flat.reserve(merged.size());
    const std::vector<uint8_t> payloadBytes(payload.begin(), payload.end());
    for (size_t i = 0; i < merged.size(); ++i) {
        const ByteRange& r = merged[i];
        const auto index = static_cast<int64_t>(i);
        // A wholly hidden range becomes an empty site with no payload: its text is left alone, yet
        // it still yields a caret at its start.
        if (text_.editGuard().isRangeHiddenByFilter(r)) {
            flat.push_back({{r.lower, r.lower}, {}, index, true});
            continue;
        }
        auto pieces = text_.editGuard().visibleRanges(r);
        if (!pieces || pieces->empty() || (pieces->size() == 1 && pieces->front() == r)) {
            flat.push_back({r, payloadBytes, index, true});
            continue;
        }
        // Only the first visible piece takes the payload; the others are plain deletions. If {10,
        // 40} shows {10, 20} and {30, 40}, the payload replaces the first, the second is removed
        // and the hidden bytes 20 to 30 stay.
        for (size_t k = 0; k < pieces->size(); ++k)
            flat.push_back(
                {(*pieces)[k], k == 0 ? payloadBytes : std::vector<uint8_t>{}, index, k == 0});
    }

    // Sites that neither remove nor insert are left out of the edit but stay in flat for the caret
    // arithmetic. The pointers refer into flat, so it must not grow from here on.
    std::vector<const FlatSite*> editSites;
    editSites.reserve(flat.size());
    for (const auto& site : flat) {
        if (!site.range.isEmpty() || !site.payload.empty()) editSites.push_back(&site);
    }
    if (editSites.empty()) return;

    const auto preflight = multiCursorPreflight(undoCap, operationBytes, confirmIfTooLarge);
    const Selection before = text_.selection;
    // The threshold counts edit sites, not cursors: 40 ranges split into two visible pieces each
    // make 80 sites and take the bulk path.
    const bool batched = editSites.size() < kManySiteThreshold;
    bool allApplied = true;
    if (batched) {
        text_.document.history().beginUndoBatch(kMultiCursorEditName, before);
        // Going from the last site to the first keeps the offsets of the sites still to come
        // valid, since an edit moves only the text after it.
        for (auto it = editSites.rbegin(); it != editSites.rend(); ++it) {
            if (!text_.document.applyEdit((*it)->range, (*it)->payload, before, preflight)
                     .applied) {
                allApplied = false;
                break;
            }
        }
    } else {
        std::vector<storage::PieceTable::BulkEditSite> sites;
        sites.reserve(editSites.size());
        for (const FlatSite* site : editSites) sites.push_back({site->range, site->payload});
        const auto outcome =
            text_.document.applyLineEdits(sites, kMultiCursorEditName, before, preflight);
        // A bulk edit that reports fewer sites than were handed in counts as failed.
        allApplied = outcome.applied && outcome.sitesApplied == static_cast<int64_t>(sites.size());
    }

    std::vector<uint64_t> carets(merged.size(), 0);
    // delta is the net growth from the sites already passed, signed because deletions make it
    // negative. With a 3-byte payload on {2, 4} and {10, 10}, the first caret is 2 + 0 + 3 = 5,
    // delta becomes 1, and the second is 10 + 1 + 3 = 14.
    int64_t delta = 0;
    for (const auto& site : flat) {
        if (site.isHead) {
            const int64_t caret = static_cast<int64_t>(site.range.lower) + delta +
                                  static_cast<int64_t>(site.payload.size());
            carets[static_cast<size_t>(site.mergedIndex)] =
                static_cast<uint64_t>(std::max<int64_t>(0, caret));
        }
        delta +=
            static_cast<int64_t>(site.payload.size()) - static_cast<int64_t>(site.range.count());
    }
    // Both ends count as inside, so that a caret range {5, 5} matches locator 5. When no range
    // holds the locator, the last one becomes primary.
    size_t primary = merged.size() - 1;
    for (size_t i = 0; i < merged.size(); ++i) {
        if (merged[i].lower <= locator && locator <= merged[i].upper) {
            primary = i;
            break;
        }
    }
    // The batch is closed after a refused edit too, then with the old selection as its closing
    // one.
    if (batched)
        text_.document.history().endUndoBatch(
            allApplied ? Selection{carets[primary], carets[primary]} : before);
    if (!allApplied) return;

    // The selection, the secondary carets and the remembered x are all updated before the notices
    // go out, so observers find the new state.
    text_.selection = text_.clampedSelection({carets[primary], carets[primary]});
    text_.secondarySelections.clear();
    text_.secondarySelections.reserve(merged.size() - 1);
    for (size_t i = 0; i < merged.size(); ++i) {
        if (i != primary) text_.secondarySelections.push_back({carets[i], carets[i]});
    }
    text_.motion().forgetDesiredX();
    notices_.tellSelectionChanged();
    text_.notifyEdited();
}

// Each cursor gets the same payload; a non-empty selection is replaced by it, a caret just inserts
// it.
void MultiCursorEditor::insertAtCursors(std::span<const uint8_t> payload, int64_t undoCap,
                                        int64_t operationBytes, bool confirmIfTooLarge) {
    std::vector<ByteRange> ranges;
    ranges.reserve(text_.secondarySelections.size() + 1);
    for (const auto& s : text_.allSelections()) ranges.push_back(cursorRangeOf(s));
    runMultiCursorEdit(std::move(ranges), cursorRangeOf(text_.selection).lower, payload, undoCap,
                       operationBytes, confirmIfTooLarge);
}

// Carets contribute no range, so they are gone after a successful edit, which rebuilds the cursors
// from the merged ranges. With carets alone the text and cursors stay as they are.
void MultiCursorEditor::replaceSelectionsAtCursors(std::span<const uint8_t> payload,
                                                   int64_t undoCap, int64_t operationBytes,
                                                   bool confirmIfTooLarge) {
    std::vector<ByteRange> ranges;
    for (const auto& s : text_.allSelections()) {
        if (!s.isCaret()) ranges.push_back(cursorRangeOf(s));
    }
    runMultiCursorEdit(std::move(ranges), cursorRangeOf(text_.selection).lower, payload, undoCap,
                       operationBytes, confirmIfTooLarge);
}

// Takes only carets with at least length bytes before them, which also keeps the unsigned
// subtraction from wrapping. With length 2, a caret at 7 gives {5, 7}, and the locator is moved to
// 5 to match that range.
void MultiCursorEditor::replaceBeforeCursors(std::span<const uint8_t> payload, uint64_t length,
                                             int64_t undoCap, int64_t operationBytes,
                                             bool confirmIfTooLarge) {
    std::vector<ByteRange> ranges;
    for (const auto& s : text_.allSelections()) {
        if (s.isCaret() && s.head >= length) ranges.push_back({s.head - length, s.head});
    }
    uint64_t locator = cursorRangeOf(text_.selection).lower;
    if (text_.selection.isCaret() && text_.selection.head >= length)
        locator = text_.selection.head - length;
    runMultiCursorEdit(std::move(ranges), locator, payload, undoCap, operationBytes,
                       confirmIfTooLarge);
}

void MultiCursorEditor::deleteBackwardAtCursors(const std::function<uint64_t(uint64_t)>& step) {
    // Nothing before the indexed range's start is ever deleted: a tail or
    // slice window hides those bytes.
    const uint64_t floor = text_.indexedRange().lower;
    std::vector<ByteRange> ranges;
    for (const auto& s : text_.allSelections()) {
        if (!s.isCaret()) {
            ranges.push_back(cursorRangeOf(s));
        } else if (s.head > floor) {
            // step maps a caret to where its deletion begins. std::clamp needs floor <= s.head,
            // which the branch condition ensures.
            const uint64_t from = std::clamp(step(s.head), floor, s.head);
            ranges.push_back({from, s.head});
        }
    }
    // Computed by the same step and clamp as the primary caret's range, so that it equals that
    // range's start.
    uint64_t locator = cursorRangeOf(text_.selection).lower;
    if (text_.selection.isCaret())
        locator = text_.selection.head > floor
                      ? std::clamp(step(text_.selection.head), floor, text_.selection.head)
                      : text_.selection.head;
    runMultiCursorEdit(std::move(ranges), locator, {}, 0, 0, true);
}

void MultiCursorEditor::deleteForwardAtCursors(uint64_t limit,
                                               const std::function<uint64_t(uint64_t)>& step) {
    // Keeps the deletion inside the indexed range even when the caller's limit lies beyond it.
    limit = std::min(limit, text_.indexedRange().upper);
    std::vector<ByteRange> ranges;
    for (const auto& s : text_.allSelections()) {
        if (!s.isCaret()) {
            ranges.push_back(cursorRangeOf(s));
        } else if (s.head < limit) {
            ranges.push_back({s.head, std::clamp(step(s.head), s.head, limit)});
        }
    }
    // Forward ranges begin at the caret, so the locator needs no step here.
    runMultiCursorEdit(std::move(ranges), cursorRangeOf(text_.selection).lower, {}, 0, 0, true);
}

}  // namespace tavrin::editor
