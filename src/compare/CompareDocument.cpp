/*
 * Ties open documents to the comparison: it captures their pieces and lines, stamps their content,
 * and copies a change from one side into the other's document. A copy is planned first from the
 * target's present stamp and the recorded one, and only a plan of kind edit touches the document.
 * When an outcome asks for refreshed inputs, refreshInputs captures the open documents again and
 * returns the new stamps with them.
 */
#include "compare/CompareDocument.h"

#include <algorithm>

#include "document/TavrinDocument.h"

namespace tavrin::compare {

DocumentCapture captureDocument(const document::TavrinDocument& document) {
    DocumentCapture capture;
    // Pieces and lines come from this one snapshot, so the line offsets belong to the same bytes.
    const storage::DocumentSnapshot snapshot = document.snapshot();
    capture.title = document.displayName();
    capture.pieces = snapshot.pieces();
    capture.lines = snapshot.lines();
    capture.sliceStart = capture.lines.windowStart;
    // Never below the start: a window start of 500 with a buffer length of 300 gives the empty
    // slice 500 to 500.
    capture.sliceEnd = std::max(capture.lines.windowStart, capture.lines.bufferLength());
    capture.documentLength = capture.pieces.totalLength;
    capture.hasUnsavedEdits = document.isDirty();
    return capture;
}

ContentStamp contentStamp(const document::TavrinDocument& document) {
    return ContentStamp::of(document.snapshot().pieces());
}

CopyTarget copyTarget(const document::TavrinDocument& document, ContentStamp recorded) {
    return {contentStamp(document), recorded, document.isReadOnly(), document.lineEnding()};
}

CopyOutcome copyChange(CopySituation situation, bool toLeft, document::TavrinDocument* target,
                       std::optional<ContentStamp> recorded) {
    // Any target the caller filled in is discarded; only a document together with its recorded
    // stamp makes a new one.
    situation.target.reset();
    if (target && recorded) situation.target = copyTarget(*target, *recorded);
    CopyPlan plan = planCopyChange(situation, toLeft);
    CopyOutcome outcome;
    switch (plan.kind) {
        case CopyPlan::Kind::nothing:
            return outcome;
        case CopyPlan::Kind::outOfDate:
            outcome.notice = std::string(CopyMessage::kOutOfDate);
            outcome.refreshInputs = true;
            return outcome;
        case CopyPlan::Kind::tooLarge:
            outcome.notice = CopyMessage::tooLarge();
            return outcome;
        case CopyPlan::Kind::edit:
            break;
    }
    // An edit plan requires a non-null `target`, which is dereferenced here.
    const auto edit = target->applyEdit(plan.range, std::span<const uint8_t>(plan.replacement),
                                        storage::Selection{plan.range.lower, plan.range.lower});
    if (!edit.applied) {
        outcome.notice = std::string(CopyMessage::kRefused);
        return outcome;
    }
    outcome.notice = std::move(plan.message);
    outcome.refreshInputs = true;
    outcome.edited = true;
    return outcome;
}

RefreshedInputs refreshInputs(const Inputs& old, const document::TavrinDocument* left,
                              const document::TavrinDocument* right) {
    // Starting from a copy of `old` keeps the snapshot, ranges and stamp of a side whose document
    // is null.
    RefreshedInputs refreshed{old, ContentStamp::of(old.leftSnapshot), std::nullopt};
    if (left) {
        const auto capture = captureDocument(*left);
        refreshed.inputs.leftSnapshot = capture.pieces;
        refreshed.inputs.leftLineRanges =
            lineByteRanges(capture.lines, capture.pieces.totalLength).ranges;
        refreshed.leftVersion = ContentStamp::of(capture.pieces);
    }
    // A right document is ignored when the old inputs had no right snapshot; `rightVersion` then
    // stays empty.
    if (right && old.rightSnapshot) {
        const auto capture = captureDocument(*right);
        refreshed.inputs.rightSnapshot = capture.pieces;
        refreshed.inputs.rightLineRanges =
            lineByteRanges(capture.lines, capture.pieces.totalLength).ranges;
    }
    // Outside the branch above, so a right snapshot carried over from `old` is stamped too.
    if (refreshed.inputs.rightSnapshot)
        refreshed.rightVersion = ContentStamp::of(*refreshed.inputs.rightSnapshot);
    return refreshed;
}

}  // namespace tavrin::compare
