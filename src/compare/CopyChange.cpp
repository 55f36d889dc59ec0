#include "compare/CopyChange.h"

#include "platform/ByteCountFormatter.h"

namespace tavrin::compare {

namespace CopyMessage {
std::string tooLarge() {
    return "block over " + platform::formatByteCount(kCopyLimitBytes) +
           " — use Find & Replace for a rewrite this size";
}

std::string copied(int64_t lines) {
    return "Copied " + std::to_string(lines) + " line" + (lines == 1 ? "" : "s") +
           " — Ctrl+Z in the document window restores";
}
}  // namespace CopyMessage

namespace {

bool isBreak(uint8_t byte) {
    return byte == 0x0A || byte == 0x0D;
}

}  // namespace

CopyPlan planCopyChange(const CopySituation& situation, bool toLeft) {
    CopyPlan plan;
    if (!situation.target || situation.target->readOnly || situation.computeInFlight ||
        !situation.alignment || !situation.inputs)
        return plan;
    const DiffAlignment& alignment = *situation.alignment;
    const Inputs& inputs = *situation.inputs;
    const auto blockCount = static_cast<int64_t>(alignment.blocks().size());
    if (situation.currentBlock < 0 || situation.currentBlock >= blockCount) return plan;
    const RowRange block = alignment.blocks()[static_cast<size_t>(situation.currentBlock)];

    const LineRanges& targetRanges = toLeft ? *inputs.leftLineRanges : *inputs.rightLineRanges;
    const LineRanges& sourceRanges = toLeft ? *inputs.rightLineRanges : *inputs.leftLineRanges;
    const BlockSpans spans = alignment.lineSpans(block);
    const auto& targetSpan = toLeft ? spans.left : spans.right;
    const auto& sourceSpan = toLeft ? spans.right : spans.left;

    // The block must lie within the ranges, and the target must still hold
    // the bytes the ranges describe: an edit, a reload or followed growth
    // since the inputs were taken moves them, and writing at the old offsets
    // would damage the text.
    if ((sourceSpan && sourceSpan->hi >= sourceRanges.count()) ||
        (targetSpan && targetSpan->hi >= targetRanges.count()) ||
        situation.target->now != situation.target->recorded) {
        plan.kind = CopyPlan::Kind::outOfDate;
        return plan;
    }

    ByteRange source;
    if (sourceSpan) source = {sourceRanges.start(sourceSpan->lo), sourceRanges.end(sourceSpan->hi)};

    ByteRange target;
    bool atEnd = false;
    if (targetSpan) {
        target = {targetRanges.start(targetSpan->lo), targetRanges.end(targetSpan->hi)};
    } else {
        // The lines go in before the first target line that follows the
        // block, else after the last compared line.
        std::optional<uint64_t> point;
        for (int64_t row = block.upper; row < alignment.rowCount(); ++row) {
            const int64_t line = toLeft ? alignment.leftLine(row) : alignment.rightLine(row);
            if (line >= 0 && line < targetRanges.count()) {
                point = targetRanges.start(line);
                break;
            }
        }
        if (!point) {
            point = targetRanges.lastEnd();
            atEnd = true;
        }
        target = {*point, *point};
    }

    if (source.count() > kCopyLimitBytes || target.count() > kCopyLimitBytes) {
        plan.kind = CopyPlan::Kind::tooLarge;
        return plan;
    }

    std::vector<uint8_t> bytes = toLeft ? inputs.rightBytes(source) : inputs.leftBytes(source);
    if (bytes.size() != source.count()) {
        // The source file lost bytes under the comparison.
        plan.kind = CopyPlan::Kind::outOfDate;
        return plan;
    }

    if (!targetSpan && !bytes.empty() && !targetRanges.empty()) {
        const std::string_view terminator = storage::lineEndingBytes(situation.target->lineEnding);
        if (atEnd) {
            // The target's bytes are those of the inputs (the stamps match).
            const auto& snapshot = toLeft ? inputs.leftSnapshot : *inputs.rightSnapshot;
            const auto before = target.lower > 0 ? snapshot.byte(target.lower - 1) : std::nullopt;
            if (target.lower > 0 && before && !isBreak(*before))
                bytes.insert(bytes.begin(), terminator.begin(), terminator.end());
        } else if (!isBreak(bytes.back())) {
            bytes.insert(bytes.end(), terminator.begin(), terminator.end());
        }
    }

    plan.kind = CopyPlan::Kind::edit;
    plan.range = target;
    plan.replacement = std::move(bytes);
    plan.message =
        sourceSpan ? CopyMessage::copied(sourceSpan->count()) : std::string(CopyMessage::kRemoved);
    return plan;
}

}  // namespace tavrin::compare
