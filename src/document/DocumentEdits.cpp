// The mechanics of every change of a document's text: the piece table's
// change, the undo step, and the line index, anchors and observers kept in
// step with it.

#include "document/DocumentEdits.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "document/DocumentEvents.h"
#include "document/DocumentIndexUpkeep.h"
#include "document/DocumentStorage.h"
#include "document/TavrinDocument.h"
#include "platform/MainLoop.h"
#include "platform/Queues.h"
#include "platform/ThreadChecks.h"
#include "storage/BackgroundRelease.h"
#include "storage/DiskBackedLineOffsets.h"
#include "storage/HugePages.h"

namespace tavrin::document {

// Carries a change of the text through the piece table, the undo store, the line index, the
// anchors and the observers, in that dependency. Single edits change the table first and then go
// through propagateEdit, which shifts, patches or restarts the index. Lists of sites are applied
// as one bulk edit, and long ordered lists take the compact road: a base of snapshots, a
// preparation that works on that base, and a commit on the main thread. Line lookups rely on an
// index snapshot from before the change, so it has to be taken and read before the index is
// altered.
DocumentEdits::DocumentEdits(TavrinDocument& document, DocumentStorage& storage,
                             DocumentEventSender& events, AnchorRegistry& anchors,
                             DocumentIndexUpkeep& indexUpkeep)
    : document_(document),
      storage_(storage),
      events_(events),
      anchors_(anchors),
      indexUpkeep_(indexUpkeep) {}

// While this flag is set, propagateEdit does not restart the index for an edit beyond the scanned
// part. It only notes that a rebuild is needed, so a long replay does not start a build for one
// edit after another.
void DocumentEdits::beginRecoveryReplay() {
    isReplayingRecovery_ = true;
}

void DocumentEdits::endRecoveryReplay() {
    // One restart stands for all the replayed edits that ran ahead of the scan. If none did, the
    // index was kept in step edit by edit and is left as it is.
    if (recoveryReplayNeedsRebuild_) {
        recoveryReplayNeedsRebuild_ = false;
        storage_.lineIndex()->restart(indexUpkeep_.observed({}));
    }
    isReplayingRecovery_ = false;
}

using storage::IndexDelta;
using storage::LineIndexSnapshot;
using storage::PieceTable;
using storage::PieceTableSnapshot;
using storage::releaseInBackground;
using storage::UndoEntry;

// Hops from hit to hit with memchr instead of testing byte by byte. For "a\nb\n" and the line feed
// it finds offsets 1 and 3 and returns 2; an empty span never enters the loop and gives 0.
int64_t countByte(std::span<const uint8_t> bytes, uint8_t byte) {
    int64_t count = 0;
    const uint8_t* p = bytes.data();
    const uint8_t* end = p + bytes.size();
    while (p < end) {
        const void* hit = std::memchr(p, byte, static_cast<size_t>(end - p));
        if (!hit) break;
        ++count;
        p = static_cast<const uint8_t*>(hit) + 1;
    }
    return count;
}

namespace {

// Terminators of a range read through a snapshot in bounded chunks.
int64_t countTerminatorsChunked(const PieceTableSnapshot& snapshot, ByteRange range,
                                uint8_t terminator) {
    int64_t count = 0;
    std::vector<uint8_t> chunk;
    for (uint64_t at = range.lower; at < range.upper;) {
        // A chunk is at most kCountChunkBytes long, so counting in a huge removed range needs
        // little memory. A terminator is one byte, so none can be split between two chunks.
        uint64_t end = std::min(range.upper, at + DocumentEdits::kCountChunkBytes);
        chunk.resize(end - at);
        size_t got = snapshot.copyBytes({at, end}, chunk.data());
        count += countByte(std::span(chunk.data(), got), terminator);
        // The loop advances by what was really read. A read that yields nothing ends it, since the
        // offset would otherwise stand still; the count then covers the bytes read so far.
        if (got == 0) break;
        at += got;
    }
    return count;
}

// The empty check comes first because an empty span may have a null data pointer, which memchr
// must not be given.
bool containsByte(std::span<const uint8_t> bytes, uint8_t byte) {
    return !bytes.empty() && std::memchr(bytes.data(), byte, bytes.size()) != nullptr;
}

// Whether a site at the end of the text changes its last line without a
// terminator: bytes typed after a final line break start a new last line,
// and removing the whole last line after a line break leaves none. Either
// changes the line count, which a shift-only delta cannot describe.
bool changesLastLine(ByteRange range, uint64_t insertedLength, const PieceTableSnapshot& before,
                     uint8_t terminator) {
    // With the text "a\n", inserting "b" at 2 gives true, as the byte before is a terminator and
    // something is inserted. Removing the "b" of "a\nb" gives true as well, but replacing it with
    // "c" gives false, because a last line remains. A site at offset 0 has no byte before it to
    // look at.
    if (range.lower == 0 || range.upper != before.totalLength) return false;
    if (before.byte(range.lower - 1) != terminator) return false;
    return range.isEmpty() ? insertedLength > 0 : insertedLength == 0;
}

// The lines an edit removed after `line` and inserted there, for the state
// kept per line (filter bits, folds, line states), so that they change the
// count as the index did. Inside the text that is the terminators removed
// and inserted; at its end it is not: a final line break starts no line of
// its own, and text typed after it starts one.
struct LinesEdited {
    int64_t line = 0;
    int64_t removed = 0;
    int64_t inserted = 0;
};

LinesEdited linesEdited(int64_t line, int64_t removedTerminators, int64_t insertedTerminators,
                        int64_t lineCountChange, int64_t lineCountBefore) {
    LinesEdited e{line, removedTerminators, insertedTerminators};
    // The excess is what the index's line count changed beyond inserted minus removed. Both
    // branches spread it so that afterwards inserted minus removed equals lineCountChange, and
    // neither count falls below zero.
    const int64_t excess = lineCountChange - (e.inserted - e.removed);
    if (excess > 0) {
        // A positive excess is first taken off the removed lines, and the rest is added as
        // inserted ones. Typing "b" after "a\n" has no terminators but a change of 1, so the
        // result is 0 removed and 1 inserted.
        const int64_t fewerRemoved = std::min(e.removed, excess);
        e.removed -= fewerRemoved;
        e.inserted += excess - fewerRemoved;
    } else if (excess < 0) {
        const int64_t fewerInserted = std::min(e.inserted, -excess);
        e.inserted -= fewerInserted;
        e.removed += -excess - fewerInserted;
    }
    // More lines went than followed the edited line: that line went too
    // (the last line, emptied up to the end of the text).
    const int64_t following = std::max<int64_t>(0, lineCountBefore - 1 - e.line);
    if (e.removed > following) e.line = std::max<int64_t>(0, e.line - (e.removed - following));
    return e;
}

}  // namespace

// Decides whether an edit takes or adds whole lines, so that state kept per line can go with those
// lines instead of being counted from the line after. The flag at the end is true for whole lines
// and false for a change within or across lines. All lookups use the index from before the edit; a
// lookup that fails falls back to the plain terminator counts.
lognav::LineEdit lineEditForChange(const LineIndexSnapshot& pre, int64_t line, uint64_t start,
                                   uint64_t removedEnd, int64_t rb, int64_t ib,
                                   std::optional<uint8_t> lastInserted,
                                   std::optional<uint8_t> lastRemoved, uint8_t t) {
    auto lineStart = pre.lineStart(line);
    if (!lineStart || *lineStart != start) return {line, rb, ib, false};
    if (removedEnd <= start) {
        // For a plain insertion at a line's start, text that ends with a terminator pushes the old
        // line down untouched, so ib whole lines are new. Text without one at its end runs into
        // the old line, which is then an edited line.
        if (!lastInserted) return {line, 0, 0, false};
        return {line, 0, ib, *lastInserted == t};
    }
    const bool endOfText = pre.isComplete && removedEnd == pre.bufferLength();
    // The last line of a text may lack a terminator and would be missed by rb. Removing "c" from
    // "a\nb\nc" has rb 0, but the range reaches the end and its last byte is no terminator, so r
    // becomes 1. This needs a complete index, as otherwise bufferLength may not be the end of the
    // text.
    const int64_t extra = (endOfText && lastRemoved && *lastRemoved != t) ? 1 : 0;
    const int64_t r = rb + extra;
    if (r < 1) return {line, rb, ib, false};
    // The removal must stop exactly where its last line ends. If it stops inside a line, the rest
    // of that line survives and the change is reported by its terminator counts.
    auto end = pre.lineEnd(line + r - 1);
    if (!end || *end != removedEnd) return {line, rb, ib, false};
    if (!lastInserted) return {line, r, 0, true};
    if (*lastInserted == t) return {line, r, ib, true};
    // At the end of the text the inserted part may lack a final terminator and still be whole
    // lines, the last of which is the extra one: "x\ny" has ib 1 and makes 2 lines. Elsewhere such
    // text would join the line that follows, so the plain counts are used.
    if (endOfText) return {line, r, ib + 1, true};
    return {line, rb, ib, false};
}

// Sets the undo store's cap for the coming edit, which has to happen before the step is recorded
// or the history trimmed. tooLarge can become true only with a preflight, when the estimated
// weight is above the cap; an estimate equal to the cap still fits.
void DocumentEdits::setUndoCap(const std::optional<UndoPreflight>& preflight, bool& tooLarge) {
    tooLarge = false;
    if (preflight) {
        storage_.undoStore().activeOperationCapBytes = preflight->capBytes;
        tooLarge = preflight->capBytes < preflight->estimatedWeightBytes;
    } else if (!storage_.undoStore().isBatchOpen()) {
        // Without a preflight the cap is worked out afresh from the policy and the reclaimable
        // bytes. An open batch skips this, so the steps inside it share the cap that was in force.
        storage_.undoStore().activeOperationCapBytes =
            storage_.undoStore().capPolicy.capBytes(storage_.undoStore().reclaimableBytes());
    }
}

namespace {

// For each base offset, the last base line of the snapshot starting at or
// before it; the storage is read under one lock for them all.
std::vector<int64_t> baseLinesOf(std::span<const uint64_t> baseStarts,
                                 const LineIndexSnapshot& snapshot) {
    std::vector<int64_t> lines(baseStarts.size(), 0);
    const auto& storage = snapshot.storage;
    if (!storage) return lines;
    storage->readWith([&](const storage::LineOffsetStorage::Reader& reader) {
        // The storage may have grown past the snapshot: only its entries count.
        const int64_t count = std::min(reader.count(), snapshot.baseCount);
        if (count < 2) return;
        for (size_t k = 0; k < baseStarts.size(); ++k) {
            int64_t lower = 0;
            int64_t upper = count - 1;
            while (lower < upper) {
                int64_t mid = (lower + upper + 1) / 2;
                if (reader.at(mid) <= baseStarts[k]) {
                    lower = mid;
                } else {
                    upper = mid - 1;
                }
            }
            lines[k] = lower;
        }
    });
    return lines;
}

}  // namespace

int64_t DocumentEdits::baseLineFor(uint64_t baseStart, const LineIndexSnapshot& snapshot) const {
    return baseLinesOf(std::span<const uint64_t>(&baseStart, 1), snapshot).front();
}

// The fold is cancelled before the restart, since its work is on line starts that the new build
// replaces.
void DocumentEdits::restartIndex(const Progress& progress) {
    indexUpkeep_.cancelFold();
    storage_.lineIndex()->restart(progress);
}

// Applies one replacement as a deletion followed by an insertion at the same offset, then passes
// both results to propagateEdit and records an undo step. If the preflight finds the edit too
// heavy for the undo cap, it is still applied, but its bytes are not copied and no step is
// recorded. A refused edit returns before anything is changed.
EditOutcome DocumentEdits::applyEdit(ByteRange range, std::span<const uint8_t> replacement,
                                     Selection cursorBefore,
                                     std::optional<UndoPreflight> undoPreflight,
                                     Progress progress) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (auto refused = refusedEdit(cursorBefore)) return *refused;
    progress = indexUpkeep_.observed(std::move(progress));
    bool tooLarge = false;
    setUndoCap(undoPreflight, tooLarge);

    const uint8_t t = storage_.terminatorByte();
    auto snapshot = storage_.pieceTable()->snapshot();
    std::vector<uint8_t> removedBytes;
    int64_t precount = 0;
    std::optional<uint8_t> lastRemoved;
    std::optional<PieceTable::EditResult> deletion;
    std::optional<PieceTable::EditResult> insertion;
    if (!range.isEmpty()) {
        if (!tooLarge) {
            // The removed bytes come from the snapshot taken before the deletion, and they serve
            // twice: propagateEdit counts their terminators, and the undo step keeps them.
            removedBytes = snapshot.bytes(range);
        } else {
            // Without an undo step the bytes are not kept. The index upkeep needs just their
            // terminator count and the last byte, so these two are gathered in their place.
            precount = countTerminatorsChunked(snapshot, range, t);
            lastRemoved = snapshot.byte(range.upper - 1);
        }
        deletion = storage_.pieceTable()->deleteRange(range);
    }
    // Deleting first leaves range.lower valid as the insertion point, as a deletion does not move
    // the offset where it begins.
    if (!replacement.empty()) insertion = storage_.pieceTable()->insert(replacement, range.lower);

    propagateEdit(deletion, insertion, removedBytes, precount, !tooLarge, lastRemoved, progress);
    storage_.noteLocalChange();

    // The insertion's caret wins when both steps ran, since the insertion came last. With neither,
    // the caret is the start of the empty range.
    uint64_t caret = insertion  ? insertion->cursorByteOffset
                     : deletion ? deletion->cursorByteOffset
                                : range.lower;
    int64_t net =
        (deletion ? deletion->netByteDelta : 0) + (insertion ? insertion->netByteDelta : 0);

    bool undoable = false;
    if (!tooLarge) {
        UndoEntry entry;
        entry.docOffsetAtEdit = range.lower;
        // The memory is reserved and the huge page advice given before the copy, so that the
        // advice comes ahead of the first write to those pages. Filling the vector earlier would
        // make it come too late for them.
        entry.insertedBytes.reserve(replacement.size());
        storage::adviseHugePages(entry.insertedBytes.data(), replacement.size());
        entry.insertedBytes.assign(replacement.begin(), replacement.end());
        // This must be read before removedBytes is moved into the entry, as the description below
        // still depends on it.
        const bool removed = !removedBytes.empty();
        const bool inserted = !replacement.empty();
        entry.originalBytes = std::move(removedBytes);
        entry.cursorBefore = cursorBefore;
        entry.cursorAfter = {caret, caret};
        entry.description = storage_.undoStore().typingStepOf
                                ? storage::UndoStore::kTypingDescription
                            : inserted && removed ? "Replace"
                            : inserted            ? "Insert"
                            : removed             ? "Delete"
                                                  : "No-op";
        undoable = storage_.undoStore().record(std::move(entry));
    } else {
        // No step is recorded for this edit, so the store is only trimmed to the cap that
        // setUndoCap has just written.
        storage_.undoStore().trimToCap();
    }
    storage_.rearmCompaction();
    return {caret, net, undoable, true, EditStatus::applied};
}

void DocumentEdits::propagateEdit(const std::optional<PieceTable::EditResult>& deletion,
                                  const std::optional<PieceTable::EditResult>& insertion,
                                  std::span<const uint8_t> removedBytes, int64_t precount,
                                  bool copied, std::optional<uint8_t> lastRemovedByte,
                                  const Progress& progress,
                                  const std::vector<uint64_t>* insertedRelativeStarts) {
    const uint8_t t = storage_.terminatorByte();
    // The piece table has already changed here, but the index has not. This snapshot therefore
    // still has the lines of the text before the edit, and start and removedEnd are looked up in
    // it.
    const LineIndexSnapshot pre = storage_.lineIndex()->snapshot();
    // When the removed bytes were not copied, removedBytes is empty and the caller's count is
    // used. Counting the empty span would report that no line was removed.
    const int64_t rb = copied ? countByte(removedBytes, t) : precount;
    // A prepared insert's starts are relative to its offset; the table's
    // result lists none for it.
    const int64_t ib = !insertion ? 0
                       : insertedRelativeStarts
                           ? static_cast<int64_t>(insertedRelativeStarts->size())
                           : static_cast<int64_t>(insertion->insertedNewlineOffsets.size());
    const uint64_t start = deletion    ? deletion->docByteStart
                           : insertion ? insertion->docByteStart
                                       : 0;
    const uint64_t removed = deletion ? deletion->bytesRemoved : 0;
    const uint64_t inserted = insertion ? insertion->bytesInserted : 0;
    const uint64_t removedEnd = start + removed;

    // An edit the background build has not reached yet: the build picks it up.
    const bool unscanned = deletion ? pre.bytesScanned() < removedEnd
                                    : (insertion && pre.bytesScanned() < insertion->docByteStart);
    if (unscanned) {
        // In a replay the rebuild is put off until endRecoveryReplay. Anchors and observers are
        // still told of the edit at once.
        if (isReplayingRecovery_) {
            recoveryReplayNeedsRebuild_ = true;
        } else {
            restartIndex(progress);
        }
        // The index does not reach this place, so no line can be named: the line change is given
        // as inserted minus removed terminators, and onLinesEdited is not sent.
        anchors_.edit({start, removed, inserted}, ib - rb);
        events_.notify(&DocumentEvents::onEditApplied, start, removed, inserted, ib - rb);
        return;
    }

    // Bytes appended after a final terminator start a new last line.
    bool seam = false;
    if (!deletion && insertion && inserted >= 1 && start > 0 &&
        start == storage_.pieceTable()->totalLength() - inserted && pre.lineCount() >= 1) {
        // The table already has the insertion, so its length less the inserted bytes is the old
        // end. Adding "b" to "a\n" gives 3 - 1 = 2, equal to start, and the byte at 1 is a
        // terminator. The old last line starts at 0, not 2, so a new line begins and seam is true.
        // If the index already has a line starting at 2, none is added.
        auto before = storage_.pieceTable()->snapshot().byte(start - 1);
        auto lastStart = pre.lineStart(pre.lineCount() - 1);
        seam = before && *before == t && (!lastStart || *lastStart != start);
    }

    // A removal up to the end can empty the last line, which then is no
    // line any more: the index is patched at once rather than through a
    // pending shift.
    const bool removesToEnd = removed > 0 && removedEnd >= pre.bufferLength();
    // When no line starts or ends, later line starts merely move. A delta is recorded instead of
    // rewriting them, which keeps ordinary typing cheap. Replacing 2 bytes with 3 moves everything
    // behind it by 1. This requires a complete index and an edit that leaves the set of lines
    // alone.
    if (ib == 0 && rb <= 0 && pre.isComplete && !seam && !removesToEnd) {
        // Deltas are kept in the offsets of the base index, while start is an offset in the
        // document. The two differ as soon as other deltas are pending, so the offset is
        // translated before this one is recorded.
        const uint64_t baseStart = storage_.lineIndex()->baseOffset(start);
        IndexDelta delta;
        delta.baseLine = baseLineFor(baseStart, pre);
        delta.baseByteStart = baseStart;
        delta.bytesRemoved = removed;
        delta.lineCountChange = 0;
        delta.byteOffsetDelta = static_cast<int64_t>(inserted) - static_cast<int64_t>(removed);
        const auto line = pre.line(start);
        storage_.lineIndex()->record(std::move(delta));
        auto snapshot = storage_.lineIndex()->snapshot();
        anchors_.edit({start, removed, inserted}, 0);
        if (line) {
            anchors_.linesEdited(*line, 0, 0);
            events_.notify(&DocumentEvents::onLinesEdited, *line, 0, 0);
        }
        events_.notify(&DocumentEvents::onEditApplied, start, removed, inserted, 0);
        // The number of pending deltas is read before the snapshot is moved into the progress
        // report, because the coalescing below is scheduled by it.
        const size_t pending = snapshot.deltas.size();
        postIndexProgress(progress, std::move(snapshot));
        indexUpkeep_.scheduleCoalesce(progress, pending);
        return;
    }

    // Line lookups in the pre-snapshot happen before the index changes: the
    // fold and the splice rewrite the storage that snapshot shares.
    const auto line = pre.line(start);
    std::optional<lognav::LineEdit> lineReport;
    if (line) {
        std::optional<uint8_t> lastInserted;
        // The last inserted byte is read from the table after the edit, where the insertion
        // occupies start up to start + inserted. It tells lineEditForChange whether the new text
        // ends a line.
        if (insertion && inserted > 0)
            lastInserted = storage_.pieceTable()->snapshot().byte(start + inserted - 1);
        std::optional<uint8_t> lastRemoved = lastRemovedByte;
        if (copied)
            lastRemoved = removedBytes.empty() ? std::nullopt : std::optional(removedBytes.back());
        lineReport =
            lineEditForChange(pre, *line, start, removedEnd, rb, ib, lastInserted, lastRemoved, t);
    }

    const bool folded = !pre.deltas.empty();
    // Pending deltas go into the base before the line starts are patched, so the patch is made on
    // settled offsets. A fold that is under way is cancelled first, as two folds would work on the
    // same deltas.
    if (folded) {
        indexUpkeep_.cancelFold();
        storage_.lineIndex()->foldPendingDeltas();
    }
    // Translated after the fold, because folding changes what the base offsets are. A value taken
    // earlier could point to the wrong place.
    const uint64_t baseStart = storage_.lineIndex()->baseOffset(start);
    IndexDelta delta;
    // After a fold the base line is searched in a fresh snapshot, since pre describes the storage
    // as it was before folding.
    delta.baseLine = baseLineFor(baseStart, folded ? storage_.lineIndex()->snapshot() : pre);
    delta.baseByteStart = baseStart;
    delta.bytesRemoved = removed;
    delta.lineCountChange = ib - rb + (seam ? 1 : 0);
    delta.byteOffsetDelta = static_cast<int64_t>(inserted) - static_cast<int64_t>(removed);
    // The new last line begins where the insertion does. Its start goes in ahead of those from
    // inserted terminators, which lie further on, so the list stays ascending.
    if (seam) delta.insertedLineBaseStarts.push_back(baseStart);
    // Prepared starts go into the index as they are, in one pass.
    const bool relative = insertion && insertedRelativeStarts && !seam;
    if (insertion && !relative) {
        const size_t count = static_cast<size_t>(ib);
        delta.insertedLineBaseStarts.reserve(delta.insertedLineBaseStarts.size() + count);
        if (insertedRelativeStarts) {
            for (uint64_t offset : *insertedRelativeStarts)
                delta.insertedLineBaseStarts.push_back(offset + baseStart);
        } else {
            // The table reports document offsets, so they are made relative to the edit and moved
            // to its base offset. With start 100, baseStart 90 and an offset of 105, the entry is
            // 95.
            for (uint64_t offset : insertion->insertedNewlineOffsets)
                delta.insertedLineBaseStarts.push_back(offset - start + baseStart);
        }
    }
    // Passed to applyDirect by address and read again afterwards. Anchors and observers are given
    // this value rather than the first estimate, so they agree with the index.
    int64_t lineCountChange = delta.lineCountChange;
    auto snapshot = relative ? storage_.lineIndex()->applyDirect(delta, *insertedRelativeStarts,
                                                                 &lineCountChange)
                             : storage_.lineIndex()->applyDirect(delta, &lineCountChange);
    // An edit inside the scanned part can arrive while later text is still unscanned. The index is
    // patched for the edit, and the build is then started for the remainder.
    if (!snapshot.isComplete) storage_.lineIndex()->startBuild(progress);

    anchors_.edit({start, removed, inserted}, lineCountChange);
    if (line) {
        const auto edited = linesEdited(*line, rb, ib, lineCountChange, pre.lineCount());
        anchors_.linesEdited(edited.line, edited.removed, edited.inserted, lineReport);
        events_.notify(&DocumentEvents::onLinesEdited, edited.line, edited.removed,
                       edited.inserted);
    }
    events_.notify(&DocumentEvents::onEditApplied, start, removed, inserted, lineCountChange);
    postIndexProgress(progress, std::move(snapshot));
}

// ---- Many-site edits ----

namespace {

// For each site start (ascending), the line of the snapshot holding it; see
// DocumentEdits::siteLines.
template <typename StartOf>
std::optional<std::vector<int64_t>> linesOfSites(size_t n, StartOf&& startOf,
                                                 const LineIndexSnapshot& snapshot) {
    const int64_t count = snapshot.lineCount();
    // Without a first line that can be read there is nothing to place the sites in, and the caller
    // gets no list at all rather than zeros.
    if (count <= 0 || !snapshot.lineStart(0)) return std::nullopt;
    std::vector<int64_t> lines;
    lines.reserve(n);
    if (n < DocumentEdits::kBulkSiteWalkThreshold) {
        std::vector<uint64_t> starts;
        starts.reserve(n);
        for (size_t i = 0; i < n; ++i) starts.push_back(startOf(i));
        // A short list is looked up directly. Walking would read line starts from the top of the
        // text up to the last site, which pays off only for many sites.
        return snapshot.lines(starts);
    }
    // Walk the ascending sites together with windows of line starts.
    int64_t windowFirst = 0;
    std::vector<uint64_t> window;
    int64_t current = 0;  // last line whose start is at or before the site
    // Loads the line starts from first on, at most kBulkLineWindow of them, so the walk holds one
    // window at a time. A failed or empty read returns false and ends the walking.
    auto fetch = [&](int64_t first) {
        windowFirst = first;
        auto starts =
            snapshot.lineStarts({first, std::min(count, first + DocumentEdits::kBulkLineWindow)});
        window = starts ? std::move(*starts) : std::vector<uint64_t>{};
        return !window.empty();
    };
    bool walking = fetch(0);
    for (size_t i = 0; i < n; ++i) {
        const uint64_t at = startOf(i);
        if (!walking) {
            lines.push_back(snapshot.line(at).value_or(0));
            continue;
        }
        for (;;) {
            int64_t next = current + 1;
            if (next >= count) break;
            if (next >= windowFirst + static_cast<int64_t>(window.size())) {
                if (!fetch(next)) {
                    walking = false;
                    break;
                }
            }
            if (window[static_cast<size_t>(next - windowFirst)] > at) break;
            current = next;
        }
        lines.push_back(walking ? current : snapshot.line(at).value_or(0));
    }
    return lines;
}

}  // namespace

std::optional<std::vector<int64_t>> DocumentEdits::siteLines(
    const std::vector<PieceTable::BulkEditSite>& sites, const LineIndexSnapshot& snapshot) const {
    return linesOfSites(
        sites.size(), [&](size_t i) { return sites[i].range.lower; }, snapshot);
}

// A list long enough to be walked has its pending deltas coalesced first, so the walk reads line
// starts with fewer shifts to apply. A short list takes the snapshot with its deltas.
LineIndexSnapshot DocumentEdits::preBulkSnapshot(size_t siteCount, const Progress& progress) {
    if (siteCount >= kBulkSiteWalkThreshold && storage_.lineIndex()->pendingDeltaMemoryWeight() > 0)
        indexUpkeep_.coalesceDeltas(progress);
    return storage_.lineIndex()->snapshot();
}

// Turns the applied sites into line edits, all in the lines and offsets of the text before the
// edit. A missing applied list means that all sites were taken. If the lines could not be found,
// lines is empty and so is the report.
std::vector<BulkLineEdit> DocumentEdits::bulkLineEdits(
    const std::vector<int64_t>& lines, const std::vector<PieceTable::BulkEditSite>& sites,
    const std::vector<int64_t>& removedTerminators, const std::optional<std::vector<bool>>& applied,
    const LineIndexSnapshot& pre, const PieceTableSnapshot& pieceSnapshot) const {
    const uint8_t t = storage_.terminatorByte();
    std::vector<BulkLineEdit> edits;
    for (size_t i = 0; i < sites.size() && i < lines.size(); ++i) {
        if (applied && (i >= applied->size() || !(*applied)[i])) continue;
        const auto& site = sites[i];
        const int64_t ib = countByte(site.bytes, t);
        std::optional<uint8_t> lastInserted;
        if (!site.bytes.empty()) lastInserted = site.bytes.back();
        std::optional<uint8_t> lastRemoved;
        // The last removed byte matters to lineEditForChange only for a removal that reaches the
        // end of the text, so it is read for such a site alone.
        if (!site.range.isEmpty() && site.range.upper == pieceSnapshot.totalLength) {
            lastRemoved = pieceSnapshot.byte(site.range.upper - 1);
        }
        lognav::appendLineEdit(
            edits, lineEditForChange(pre, lines[i], site.range.lower, site.range.upper,
                                     removedTerminators[i], ib, lastInserted, lastRemoved, t));
    }
    return edits;
}

void moveAnchorsThroughSites(AnchorRegistry& anchors,
                             const std::vector<PieceTable::BulkEditSite>& sites,
                             const std::vector<bool>* applied) {
    // Without sets that move through the sites, none are listed (the sets
    // that go with such edits go all the same).
    if (!anchors.wantsSites()) return anchors.manySiteEdit({});
    std::vector<AnchorEdit> edits;
    edits.reserve(sites.size());
    for (size_t i = 0; i < sites.size(); ++i) {
        if (applied && (i >= applied->size() || !(*applied)[i])) continue;
        // Start, removed length and inserted length are listed as the sites give them, in offsets
        // from before the edit. No site is adjusted for the ones ahead of it.
        edits.push_back({sites[i].range.lower, sites[i].range.count(), sites[i].bytes.size()});
    }
    anchors.manySiteEdit(edits);
}

void moveAnchorsThroughSites(AnchorRegistry& anchors, const storage::CompactSites& sites,
                             const std::vector<bool>* applied) {
    if (!anchors.wantsSites()) return anchors.manySiteEdit({});
    std::vector<AnchorEdit> edits;
    edits.reserve(sites.size());
    for (size_t i = 0; i < sites.size(); ++i) {
        if (applied && (i >= applied->size() || !(*applied)[i])) continue;
        edits.push_back({sites.starts[i], sites.removedLength(i), sites.insertedLength(i)});
    }
    anchors.manySiteEdit(edits);
}

// The anchors take the line edits before the observers hear of them, so an observer that asks for
// an anchor finds it moved. An empty report sends nothing.
void DocumentEdits::publishBulkLineEdits(const std::vector<BulkLineEdit>& edits) {
    if (edits.empty()) return;
    anchors_.manyLinesEdited(edits);
    events_.notify(&DocumentEvents::onBulkLinesEdited, edits);
}

// Applies a list of replacements as one undoable step. Long ordered lists are handed to the
// compact road; the others are applied site by site with a sub-edit for each, and the index gets
// one delta per applied site if no line starts or ends.
EditOutcome DocumentEdits::applyLineEdits(const std::vector<PieceTable::BulkEditSite>& sites,
                                          const std::string& description, Selection cursorBefore,
                                          std::optional<UndoPreflight> undoPreflight,
                                          Progress progress) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (auto refused = refusedEdit(cursorBefore)) return *refused;
    // This outcome says that nothing was applied and nothing was refused, and it is returned for
    // an empty list. The later paths fill in what they did.
    EditOutcome outcome{cursorBefore.head, 0, true, false, EditStatus::applied};
    if (sites.empty()) return outcome;
    if (sites.size() >= kCompactSiteThreshold) {
        storage::CompactSites compact;
        compact.starts.reserve(sites.size());
        bool ordered = true;
        for (const auto& site : sites) {
            // Sites must ascend without overlap, but may touch: 0 to 3 followed by 3 to 5 passes,
            // while 0 to 4 followed by 3 to 5 does not. The first failure ends the loop, and the
            // partly filled compact list is dropped.
            ordered =
                ordered && site.range.upper >= site.range.lower &&
                (compact.empty() || site.range.lower >= compact.range(compact.size() - 1).upper);
            if (!ordered) break;
            compact.add(site.range.lower, site.range.count(), site.bytes);
        }
        // Out-of-order lists keep the site-by-site road, which skips the
        // sites it cannot take.
        if (ordered)
            return applyCompactEdits(std::move(compact), description, cursorBefore, undoPreflight,
                                     std::move(progress));
    }
    // The progress is wrapped only on this road. The compact one wraps it itself at its commit, so
    // wrapping it earlier would do so twice.
    progress = indexUpkeep_.observed(std::move(progress));

    bool tooLarge = false;
    setUndoCap(undoPreflight, tooLarge);
    const uint8_t t = storage_.terminatorByte();
    // Both snapshots precede the change. The removed bytes, the site lines and the line report are
    // all read from them, even after the table has been edited.
    const PieceTableSnapshot pieceSnapshot = storage_.pieceTable()->snapshot();
    const LineIndexSnapshot pre = preBulkSnapshot(sites.size(), progress);
    const auto lines = siteLines(sites, pre).value_or(std::vector<int64_t>{});

    // Called after the edit, so the caret is held within the new length. No applied site lies
    // before the first applied one, so its start is still valid in the new text.
    auto caretAfterFirst = [&](size_t first) {
        return std::min(sites[first].range.lower + sites[first].bytes.size(),
                        storage_.pieceTable()->totalLength());
    };

    if (tooLarge) {
        std::vector<int64_t> removedTerminators;
        removedTerminators.reserve(sites.size());
        // The terminators are counted in chunks through the snapshot, as the removed bytes are not
        // copied on this road. The line report still needs the count of each site.
        for (const auto& site : sites)
            removedTerminators.push_back(countTerminatorsChunked(pieceSnapshot, site.range, t));
        auto result = storage_.pieceTable()->applyBulkEdit(sites);
        if (result.sitesApplied > 0) storage_.noteLocalChange();
        const bool all = result.sitesApplied == static_cast<int64_t>(sites.size());
        auto edits = bulkLineEdits(lines, sites, removedTerminators,
                                   all ? std::nullopt : std::optional(result.siteApplied), pre,
                                   pieceSnapshot);
        restartIndex(progress);
        storage_.undoStore().trimToCap();
        moveAnchorsThroughSites(anchors_, sites, all ? nullptr : &result.siteApplied);
        publishBulkLineEdits(edits);
        storage_.rearmCompaction();
        events_.notify(&DocumentEvents::onBulkEditApplied);
        outcome.caret = caretAfterFirst(0);
        outcome.netByteDelta = result.netByteDelta;
        outcome.applied = result.sitesApplied > 0;
        outcome.undoable = false;
        outcome.sitesApplied = result.sitesApplied;
        return outcome;
    }

    // Sub-edits are built in place, highest offset first: the order the
    // batch stores them in.
    std::vector<UndoEntry> subEdits(sites.size());
    std::vector<int64_t> removedTerminators(sites.size());
    bool anyTerminator = false;
    for (size_t i = 0; i < sites.size(); ++i) {
        const auto& site = sites[i];
        // Site 0 goes to the last slot: of three sites, site 0 is in slot 2 and site 2 in slot 0.
        // Code that reads subEdits by site later has to reverse the index in the same way.
        UndoEntry& sub = subEdits[sites.size() - 1 - i];
        sub.docOffsetAtEdit = site.range.lower;
        if (!site.range.isEmpty()) sub.originalBytes = pieceSnapshot.bytes(site.range);
        sub.insertedBytes = site.bytes;
        sub.cursorBefore = cursorBefore;
        sub.cursorAfter = cursorBefore;
        sub.description = description;
        // Counted from the copied bytes, which avoids a second read of the text. An empty range
        // has no copy and gives 0.
        removedTerminators[i] = countByte(sub.originalBytes, t);
        anyTerminator = anyTerminator || removedTerminators[i] > 0 || containsByte(site.bytes, t);
    }

    auto result = storage_.pieceTable()->applyBulkEdit(sites);
    // The table took none of the sites. The sub-edits are dropped, no step is recorded and no
    // observer is notified.
    if (result.sitesApplied == 0) return outcome;
    const bool all = result.sitesApplied == static_cast<int64_t>(sites.size());
    auto isApplied = [&](size_t i) {
        return all || (i < result.siteApplied.size() && result.siteApplied[i]);
    };
    storage_.noteLocalChange();
    auto edits =
        bulkLineEdits(lines, sites, removedTerminators,
                      all ? std::nullopt : std::optional(result.siteApplied), pre, pieceSnapshot);

    // A new last line typed after a final terminator, or a last line
    // removed: the index is built again, like for an edit that adds or
    // removes terminators. Sites are ascending, so only the last applied one
    // can be at the end.
    bool lastLineChanges = false;
    for (size_t i = sites.size(); i-- > 0;) {
        if (!isApplied(i)) continue;
        lastLineChanges = changesLastLine(sites[i].range, sites[i].bytes.size(), pieceSnapshot, t);
        break;
    }
    // Pending deltas need a finished index; otherwise the build starts over.
    if (anyTerminator || lastLineChanges || !pre.isComplete) {
        restartIndex(progress);
    } else {
        struct Pending {
            uint64_t baseStart;
            uint64_t removed;
            int64_t delta;
        };
        std::vector<uint64_t> siteStarts;
        siteStarts.reserve(sites.size());
        for (size_t i = 0; i < sites.size(); ++i)
            if (isApplied(i)) siteStarts.push_back(sites[i].range.lower);
        // The starts are translated in one call, before any delta of this edit is recorded. They
        // are offsets in the text before the edit, and a recorded delta would alter what they
        // translate to.
        const std::vector<uint64_t> siteBases = storage_.lineIndex()->baseOffsets(siteStarts);
        std::vector<Pending> pending;
        pending.reserve(siteBases.size());
        for (size_t i = 0, k = 0; i < sites.size(); ++i) {
            if (!isApplied(i)) continue;
            // k counts only applied sites, in step with siteStarts, while i runs over all of them.
            // If site 1 of three was refused, site 2 takes the translated start in slot 1.
            pending.push_back({siteBases[k++], sites[i].range.count(),
                               static_cast<int64_t>(sites[i].bytes.size()) -
                                   static_cast<int64_t>(sites[i].range.count())});
        }
        // Recording deltas leaves the base storage as it is: one snapshot
        // serves every base-line search, all made under one lock.
        const LineIndexSnapshot base = storage_.lineIndex()->snapshot();
        std::vector<uint64_t> baseStarts;
        baseStarts.reserve(pending.size());
        for (const auto& p : pending) baseStarts.push_back(p.baseStart);
        const std::vector<int64_t> baseLines = baseLinesOf(baseStarts, base);
        std::vector<IndexDelta> deltas(pending.size());
        for (size_t k = 0; k < pending.size(); ++k) {
            // The line count change is not set, as this branch is reached only when no terminator
            // came or went and the last line is unchanged.
            deltas[k].baseLine = baseLines[k];
            deltas[k].baseByteStart = pending[k].baseStart;
            deltas[k].bytesRemoved = pending[k].removed;
            deltas[k].byteOffsetDelta = pending[k].delta;
        }
        storage_.lineIndex()->recordAll(std::move(deltas));
        auto after = storage_.lineIndex()->snapshot();
        const size_t count = after.deltas.size();
        postIndexProgress(progress, std::move(after));
        indexUpkeep_.scheduleCoalesce(progress, count);
    }

    // The search for the first applied site needs no bound, because the function has already
    // returned when none was applied.
    size_t first = 0;
    while (!isApplied(first)) ++first;
    const uint64_t caret = caretAfterFirst(first);

    UndoEntry batch;
    batch.docOffsetAtEdit = sites[first].range.lower;
    batch.cursorBefore = cursorBefore;
    batch.cursorAfter = {caret, caret};
    batch.isBatch = true;
    batch.description = description;
    if (!all) {
        // Leave out the sites the table refused (subEdits runs in reverse).
        size_t kept = 0;
        for (size_t k = 0; k < subEdits.size(); ++k) {
            if (!isApplied(sites.size() - 1 - k)) continue;
            // Packs the kept sub-edits forward in place and keeps their order. With site 1 of
            // three refused, slot 0 (site 2) stays, slot 1 is skipped and slot 2 (site 0) moves to
            // slot 1; the list is then cut to 2.
            if (kept != k) subEdits[kept] = std::move(subEdits[k]);
            ++kept;
        }
        subEdits.resize(kept);
    }
    batch.batchSubEdits = std::move(subEdits);
    outcome.undoable = storage_.undoStore().record(std::move(batch));
    storage_.rearmCompaction();
    moveAnchorsThroughSites(anchors_, sites, all ? nullptr : &result.siteApplied);
    publishBulkLineEdits(edits);
    events_.notify(&DocumentEvents::onBulkEditApplied);
    outcome.caret = caret;
    outcome.netByteDelta = result.netByteDelta;
    outcome.applied = true;
    outcome.sitesApplied = result.sitesApplied;
    return outcome;
}

// ---- Many-site edits stored compactly ----

std::optional<EditOutcome> DocumentEdits::refusedEdit(Selection cursorBefore) {
    // Gives a finished outcome when the edit must not happen, or nothing when it may go ahead. The
    // caret stays at the cursor's head. A read-only document is refused without a notice, while an
    // edit during a save also notifies the observers.
    EditOutcome refused{cursorBefore.head, 0, true, false, EditStatus::refusedReadOnly};
    if (document_.isReadOnly()) return refused;
    if (document_.isSaveInProgress()) {
        events_.notify(&DocumentEvents::onEditBlockedDuringSave);
        refused.status = EditStatus::refusedWhileSaving;
        return refused;
    }
    return std::nullopt;
}

// Collects the text, the line index and the terminator at one moment on the main thread, so that
// they fit each other. The preparation works from this base, not from the live document.
CompactEditBase DocumentEdits::compactEditBase(Progress progress) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Site lines and line shifts are base lines: nothing may be pending.
    if (storage_.lineIndex()->pendingDeltaMemoryWeight() > 0)
        indexUpkeep_.coalesceDeltas(std::move(progress));
    return {storage_.pieceTable()->snapshot(), storage_.lineIndex()->snapshot(),
            storage_.terminatorByte()};
}

// Does the long part of a compact edit: fills in the removed bytes, works out the new piece list,
// the line report and the line shifts. It reads only the base and the sites it is given and
// changes nothing in the document. The result takes effect through commitCompactEdits.
PreparedCompactEdits DocumentEdits::prepareCompactEdits(const CompactEditBase& base,
                                                        storage::CompactSites sites,
                                                        bool keepRemoved) {
    PreparedCompactEdits prepared;
    // Returned without sites, which the commit answers with an outcome that applied nothing.
    if (!sites.isWellFormed()) return prepared;
    // The removed bytes, read from the base for the undo step.
    const uint64_t removed = sites.totalRemoved();
    if (!keepRemoved) {
        sites.removedBytes.clear();
    } else if (sites.removedBytes.size() != removed) {
        sites.removedBytes.resize(removed);
        uint64_t at = 0;
        for (size_t i = 0; i < sites.size() && at < removed; ++i) {
            // The removed bytes of the sites are laid end to end in one buffer, in site order. at
            // is both the amount read so far and the place where the next site's bytes go.
            const ByteRange range = sites.range(i);
            if (!range.isEmpty())
                at += base.pieces.copyBytes(range, sites.removedBytes.data() + at);
        }
        // The file shrank under the snapshot: applied without undo.
        if (at != removed) {
            keepRemoved = false;
            sites.removedBytes.clear();
        }
    }
    prepared.keptRemoved = keepRemoved;
    // Shared and constant from here on, so the undo step can hold the same list without copying it
    // when all sites are applied.
    prepared.sites = std::make_shared<const storage::CompactSites>(std::move(sites));
    prepared.sitesChecked = true;
    prepareCompactPass(base, *prepared.sites, prepared);
    // An edit kept without undo builds the index again (see the commit).
    if (keepRemoved) prepareLineShifts(base, prepared);
    return prepared;
}

void DocumentEdits::prepareLineShifts(const CompactEditBase& base, PreparedCompactEdits& into) {
    // An index shifted at the commit would read and write every line start
    // there: the shifted starts are written out here instead.
    if (!into.shiftable || into.shifts.empty()) return;
    // Each of the two storages has its own form of shifted starts, and the one not in use stays
    // null. For any other storage both stay null, and the commit passes them on like that.
    if (auto disk = std::dynamic_pointer_cast<storage::DiskBackedLineOffsets>(base.lines.storage)) {
        into.preparedShifts =
            storage::DiskBackedLineOffsets::prepareShifts(disk, into.shifts, base.lines.baseCount);
    } else if (auto memory =
                   std::dynamic_pointer_cast<storage::InMemoryLineOffsets>(base.lines.storage)) {
        into.preparedMemoryShifts =
            storage::InMemoryLineOffsets::prepareShifts(memory, into.shifts, base.lines.baseCount);
    }
}

// Works out the table edit and what follows from it for the lines: the report, the first and last
// applied site, and whether the index can be shifted. If the table takes no site, the function
// ends early and these stay at their defaults.
void DocumentEdits::prepareCompactPass(const CompactEditBase& base,
                                       const storage::CompactSites& sites,
                                       PreparedCompactEdits& into) {
    const uint8_t t = base.terminator;
    into.lines = base.lines;
    const auto lines = linesOfSites(
                           sites.size(), [&](size_t i) { return sites.starts[i]; }, base.lines)
                           .value_or(std::vector<int64_t>{});
    const bool haveRemoved =
        sites.totalRemoved() > 0 && sites.removedBytes.size() == sites.totalRemoved();
    // Uses the copied removed bytes where they are complete and otherwise reads the range from the
    // text in chunks. The size comparison keeps a partial copy from being taken for the whole.
    auto removedTerminators = [&](size_t i) -> int64_t {
        if (haveRemoved) return countByte(sites.removed(i), t);
        if (sites.removedLength(i) == 0) return 0;
        return countTerminatorsChunked(base.pieces, sites.range(i), t);
    };
    // The pool holds every site's inserted bytes (or the one value all repeat).
    bool anyTerminator = containsByte(sites.insertedBytes, t);
    // Removed bytes are searched only while no terminator has been found. One is enough to rule
    // out shifting, so the loop stops at the first.
    for (size_t i = 0; i < sites.size() && !anyTerminator; ++i)
        anyTerminator = removedTerminators(i) > 0;

    into.table = PieceTable::prepareCompactEdit(base.pieces, sites);
    const auto& result = into.table.result;
    if (result.sitesApplied == 0) return;
    const bool all = result.sitesApplied == static_cast<int64_t>(sites.size());
    // siteApplied is looked at only when some site was refused; with all applied, its contents do
    // not matter.
    auto isApplied = [&](size_t i) { return all || result.siteApplied[i]; };

    // The line report, one entry per applied site; edits within lines in a
    // row of lines are one entry (a column edit of a table reports a few).
    for (size_t i = 0; i < sites.size() && i < lines.size(); ++i) {
        if (!isApplied(i)) continue;
        const ByteRange range = sites.range(i);
        const auto bytes = sites.inserted(i);
        std::optional<uint8_t> lastInserted;
        if (!bytes.empty()) lastInserted = bytes.back();
        std::optional<uint8_t> lastRemoved;
        if (!range.isEmpty() && range.upper == base.pieces.totalLength)
            lastRemoved = base.pieces.byte(range.upper - 1);
        lognav::appendLineEdit(
            into.edits,
            lineEditForChange(base.lines, lines[i], range.lower, range.upper, removedTerminators(i),
                              countByte(bytes, t), lastInserted, lastRemoved, t));
    }
    for (size_t i = 0; i < sites.size(); ++i) {
        if (!isApplied(i)) continue;
        // SIZE_MAX marks that no applied site has been seen yet. At least one exists here, so
        // first and last are valid indices after the loop.
        if (into.first == SIZE_MAX) into.first = i;
        into.last = i;
    }
    // A last line started or removed: as for the list of sites, the index
    // is built again.
    const bool lastLineChanges =
        changesLastLine(sites.range(into.last), sites.insertedLength(into.last), base.pieces, t);
    // An empty lines list rules out shifting because the shifts below are built from lines[i],
    // which would not be there.
    into.shiftable = !anyTerminator && !lastLineChanges && base.lines.isComplete && !lines.empty();
    if (!into.shiftable) return;
    // No line starts or ends here: every line after a site moves by the
    // sites' running sum, in one pass over the line starts. At most one
    // shift per applied site: reserved, so that millions of them (a column
    // edit) are not copied again and again as the list doubles.
    into.shifts.reserve(static_cast<size_t>(result.sitesApplied));
    for (size_t i = 0; i < sites.size(); ++i) {
        if (!isApplied(i)) continue;
        const int64_t delta = static_cast<int64_t>(sites.insertedLength(i)) -
                              static_cast<int64_t>(sites.removedLength(i));
        if (delta == 0) continue;
        if (!into.shifts.empty() && into.shifts.back().first == lines[i] + 1) {
            into.shifts.back().second += delta;
        } else {
            into.shifts.emplace_back(lines[i] + 1, delta);
        }
    }
}

// Puts the prepared table in place and brings the index up to date. False means that the table
// refused the commit, and the index is then untouched. True can also mean that no site was
// applied, which callers tell from sitesApplied.
bool DocumentEdits::commitCompactPass(PreparedCompactEdits& prepared, bool restartIndexAfter,
                                      const Progress& progress) {
    if (!storage_.pieceTable()->commitCompactEdit(prepared.table)) return false;
    if (prepared.table.result.sitesApplied == 0) return true;
    // The shifts were worked out on the index the base saw; an index built
    // or folded again since is built again here too.
    const auto& lines = prepared.lines;
    // A differing epoch means that the shifts no longer fit the index. A snapshot without an epoch
    // box has nothing to compare and counts as unchanged.
    const bool sameIndex = !lines.epochBox || lines.epochBox->value.load() == lines.epoch;
    if (prepared.shiftable && !restartIndexAfter && sameIndex) {
        postIndexProgress(progress,
                          storage_.lineIndex()->applyShifts(
                              prepared.shifts, prepared.table.result.netByteDelta,
                              prepared.preparedShifts.get(), prepared.preparedMemoryShifts.get()));
    } else {
        restartIndex(progress);
    }
    return true;
}

// Runs base, preparation and commit in one go on the main thread. The cap is set here to learn
// whether the removed bytes are worth copying, and the commit sets it again for the step itself.
EditOutcome DocumentEdits::applyCompactEdits(storage::CompactSites sites,
                                             const std::string& description, Selection cursorBefore,
                                             std::optional<UndoPreflight> undoPreflight,
                                             Progress progress) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (auto refused = refusedEdit(cursorBefore)) return *refused;
    if (sites.empty() || !sites.isWellFormed())
        return {cursorBefore.head, 0, true, false, EditStatus::applied};
    bool tooLarge = false;
    setUndoCap(undoPreflight, tooLarge);
    const auto base = compactEditBase(progress);
    return commitCompactEdits(prepareCompactEdits(base, std::move(sites), !tooLarge), description,
                              cursorBefore, undoPreflight, std::move(progress));
}

// Applies a prepared edit, provided that the document still allows it: time may have passed since
// the preparation, so read-only state, saving and teardown are checked here again. The table has
// the final word; if it refuses, neither the undo history nor the anchors change.
EditOutcome DocumentEdits::commitCompactEdits(PreparedCompactEdits prepared,
                                              const std::string& description,
                                              Selection cursorBefore,
                                              std::optional<UndoPreflight> undoPreflight,
                                              Progress progress) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (auto refused = refusedEdit(cursorBefore)) return *refused;
    EditOutcome outcome{cursorBefore.head, 0, true, false, EditStatus::applied};
    if (document_.isTornDown()) {
        outcome.status = EditStatus::refusedDocumentChanged;
        return outcome;
    }
    // Checking millions of sites takes a while: sites the preparation
    // checked are not checked again here.
    if (!prepared.sites || prepared.sites->empty() ||
        (!prepared.sitesChecked && !prepared.sites->isWellFormed()))
        return outcome;
    progress = indexUpkeep_.observed(std::move(progress));

    bool tooLarge = false;
    setUndoCap(undoPreflight, tooLarge);
    // Without the removed bytes there is no undo step: the edit is applied
    // as one past the undo budget, which drops the history and builds the
    // index again, like any such edit.
    tooLarge = tooLarge || !prepared.keptRemoved;
    if (!commitCompactPass(prepared, tooLarge, progress)) {
        // The piece count is read before the list is moved away, as it gives the size that is
        // passed along with the release.
        const size_t pieces = prepared.table.list ? prepared.table.list->pieceCount() : 0;
        releaseInBackground(std::move(prepared.table.list), pieces * sizeof(storage::Piece));
        outcome.status = EditStatus::refusedDocumentChanged;
        return outcome;
    }
    const auto& result = prepared.table.result;
    if (result.sitesApplied == 0) return outcome;
    const storage::CompactSites& sites = *prepared.sites;
    storage_.noteLocalChange();
    // The first applied site has no applied site before it, so its old offset also holds in the
    // new text. A start of 10 with 3 bytes inserted puts the caret at 13, held within the new
    // length.
    const uint64_t caret =
        std::min(sites.starts[prepared.first] + sites.insertedLength(prepared.first),
                 storage_.pieceTable()->totalLength());
    outcome.caret = caret;
    outcome.netByteDelta = result.netByteDelta;
    outcome.applied = true;
    outcome.sitesApplied = result.sitesApplied;

    if (tooLarge) {
        storage_.undoStore().trimToCap();
        outcome.undoable = false;
    } else {
        UndoEntry batch;
        batch.docOffsetAtEdit = sites.starts[prepared.first];
        batch.cursorBefore = cursorBefore;
        batch.cursorAfter = {caret, caret};
        batch.isBatch = true;
        batch.description = description;
        if (result.sitesApplied == static_cast<int64_t>(sites.size())) {
            batch.compactSites = prepared.sites;
        } else {
            // Only the sites the table took.
            auto applied = std::make_shared<storage::CompactSites>();
            // The step must describe exactly what the table did, or undo would touch places that
            // were not edited. Lengths, inserted bytes and removed bytes are added in the same
            // site order, so the removed bytes still line up with their sites.
            for (size_t i = 0; i < sites.size(); ++i) {
                if (!result.siteApplied[i]) continue;
                const auto removed = sites.removed(i);
                applied->add(sites.starts[i], removed.size(), sites.inserted(i));
                applied->removedBytes.insert(applied->removedBytes.end(), removed.begin(),
                                             removed.end());
            }
            batch.compactSites = std::move(applied);
        }
        outcome.undoable = storage_.undoStore().record(std::move(batch));
    }
    storage_.rearmCompaction();
    moveAnchorsThroughSites(
        anchors_, sites,
        result.sitesApplied == static_cast<int64_t>(sites.size()) ? nullptr : &result.siteApplied);
    // The report is published before it is handed to the background release below, since it is
    // empty or gone afterwards.
    publishBulkLineEdits(prepared.edits);
    events_.notify(&DocumentEvents::onBulkEditApplied);
    // Hundreds of megabytes of line report and pieces for a table of
    // millions of rows are freed off the main thread.
    const size_t reportBytes = prepared.edits.capacity() * sizeof(BulkLineEdit);
    releaseInBackground(std::move(prepared.edits), reportBytes);
    const size_t shiftBytes = prepared.shifts.capacity() * sizeof(prepared.shifts[0]);
    releaseInBackground(std::move(prepared.shifts), shiftBytes);
    return outcome;
}

// ---- Prepared edits and whole-text replacement ----

EditOutcome DocumentEdits::applyPreparedEdit(PreparedEdit& edit, Selection cursorBefore,
                                             Progress progress) {
    // Applies an edit whose bytes and line starts were worked out beforehand. Parts of the edit
    // are moved out once it is applied, so it can serve once; a refused edit is returned to the
    // caller untouched.
    TAVRIN_ASSERT_MAIN_THREAD();
    if (auto refused = refusedEdit(cursorBefore)) return *refused;
    // The range, the counts and the line starts hold only for the text they were prepared on. Both
    // the table's version and the local edit generation must match, and otherwise nothing is
    // changed.
    if (storage_.pieceTable()->version() != edit.version ||
        storage_.localEditGeneration() != edit.generation)
        return EditOutcome{cursorBefore.head, 0, true, false, EditStatus::refusedDocumentChanged};
    progress = indexUpkeep_.observed(std::move(progress));
    bool tooLarge = false;
    // Without a preflight the flag stays false, so this road goes on to record a step whatever the
    // size of the edit.
    setUndoCap(std::nullopt, tooLarge);

    const ByteRange range = edit.range;
    const bool inserted = !edit.insert.bytes.empty();
    const uint64_t insertedCount = edit.insert.bytes.size();
    std::optional<storage::PieceTable::EditResult> deletion;
    std::optional<storage::PieceTable::EditResult> insertion;
    if (!range.isEmpty()) deletion = storage_.pieceTable()->deleteRange(range);
    if (inserted) insertion = storage_.pieceTable()->insertPrepared(edit.insert, range.lower);
    // No removed bytes are passed, so the copied flag is false and the prepared count and last
    // byte are used. The line starts must still be in the edit here, as they are moved into the
    // undo pieces further down.
    propagateEdit(deletion, insertion, {}, edit.removedTerminators, false, edit.lastRemovedByte,
                  progress, &edit.insert.relativeLineStarts);
    storage_.noteLocalChange();

    const uint64_t caret = insertion  ? insertion->cursorByteOffset
                           : deletion ? deletion->cursorByteOffset
                                      : range.lower;
    const int64_t net =
        (deletion ? deletion->netByteDelta : 0) + (insertion ? insertion->netByteDelta : 0);

    storage::UndoEntry entry;
    entry.docOffsetAtEdit = range.lower;
    // Taken from the range and not from the removed bytes, because the bytes may be represented by
    // pieces alone.
    const bool removed = !range.isEmpty();
    entry.insertedBytes = std::move(edit.insertedBytes);
    entry.originalBytes = std::move(edit.removedBytes);
    entry.cursorBefore = cursorBefore;
    entry.cursorAfter = {caret, caret};
    if (edit.hasRemovedPieces) {
        // The bytes stay where they are (the removed ones in the snapshot's
        // buffers, the inserted ones adopted by the append buffer): undo and
        // redo put these pieces back.
        auto pieces = std::make_shared<storage::UndoEntryPieces>();
        pieces->original = edit.originalBuffer;
        pieces->append = edit.appendBuffer;
        pieces->removed = std::move(edit.removedPieces);
        pieces->removedLineStarts = std::move(edit.removedLineStarts);
        if (inserted) {
            pieces->inserted.push_back({storage::PieceSource::append, edit.insert.stored.lower,
                                        edit.insert.stored.count()});
        }
        // The index has already taken these starts, so they can be moved. Redo then has them
        // without scanning the inserted bytes again.
        pieces->insertedLineStarts = std::move(edit.insert.relativeLineStarts);
        if (edit.unheld) {
            // The pieces are the only copy of the bytes the entry has.
            entry.unheld = storage::UndoEntry::UnheldBytes{range.count(), insertedCount};
            pieces->heldOriginal = storage_.pieceTable()->originalBuffer;
            pieces->heldAppend = storage_.pieceTable()->appendBuffer;
        }
        entry.pieces = std::move(pieces);
    }
    entry.description = inserted && removed ? "Replace"
                        : inserted          ? "Insert"
                        : removed           ? "Delete"
                                            : "No-op";
    const bool undoable = storage_.undoStore().record(std::move(entry));
    storage_.rearmCompaction();
    return {caret, net, undoable, true, EditStatus::applied};
}

// Replaces the whole text with pieces that already lie in the append buffer, so no text is copied.
// The version must be the one the pieces were made for, and all pieces are checked before the
// first change, so a refusal leaves the document as it was. The undo step holds the piece lists
// from before and after.
EditOutcome DocumentEdits::replaceTextWithStored(std::vector<storage::Piece> pieces,
                                                 uint64_t baseVersion,
                                                 const std::string& description,
                                                 Selection cursorBefore, Progress progress) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (auto refused = refusedEdit(cursorBefore)) return *refused;
    if (storage_.pieceTable()->version() != baseVersion)
        return EditOutcome{cursorBefore.head, 0, true, false, EditStatus::refusedDocumentChanged};
    for (const storage::Piece& piece : pieces) {
        // Only bytes of this document's append buffer can stand in the text.
        if (piece.source != storage::PieceSource::append ||
            piece.offset + piece.length > storage_.pieceTable()->appendBuffer->count())
            return EditOutcome{cursorBefore.head, 0, true, false,
                               EditStatus::refusedDocumentChanged};
    }
    progress = indexUpkeep_.observed(std::move(progress));
    // Taken before the swap, because both the old pieces for undo and the old length for the byte
    // difference come from it.
    const storage::PieceTableSnapshot before = storage_.pieceTable()->snapshot();
    auto swap = std::make_shared<storage::WholeTextSwap>();
    swap->original = storage_.pieceTable()->originalBuffer;
    swap->append = storage_.pieceTable()->appendBuffer;
    swap->before = before.pieces();
    swap->after = std::move(pieces);
    // Uses the list inside the swap, since pieces has been moved from. The table and a later redo
    // thus work from the same pieces.
    swapWholeText(swap->after, progress);
    storage_.noteLocalChange();

    const uint64_t length = storage_.pieceTable()->totalLength();
    // The cursor stays at its offset where possible and moves to the end if the new text is
    // shorter: a head of 50 in a text of 20 bytes becomes 20.
    const uint64_t caret = std::min(cursorBefore.head, length);
    storage::UndoEntry entry;
    entry.cursorBefore = cursorBefore;
    entry.cursorAfter = {caret, caret};
    entry.description = description;
    entry.wholeText = std::move(swap);
    const bool undoable = storage_.undoStore().record(std::move(entry));
    // The step holds no bytes: the unsaved edits can no longer be patched
    // into the file or journalled.
    storage_.undoStore().savePointInvalidated = true;
    storage_.rearmCompaction();
    anchors_.wholeTextReplaced(length);
    events_.notify(&DocumentEvents::onBulkEditApplied);
    // The lengths are unsigned and the new text may be shorter, so both are made signed before
    // subtracting. Going from 100 bytes to 40 gives -60.
    return {caret, static_cast<int64_t>(length) - static_cast<int64_t>(before.totalLength),
            undoable, true, EditStatus::applied};
}

void DocumentEdits::swapWholeText(std::span<const storage::Piece> pieces,
                                  const Progress& progress) {
    // The length is tested so that an empty text is not given a deletion. An empty piece list is
    // skipped in the same way and leaves the text empty.
    if (const uint64_t length = storage_.pieceTable()->totalLength(); length > 0)
        storage_.pieceTable()->deleteRange({0, length});
    if (!pieces.empty()) storage_.pieceTable()->insertPieces(pieces, 0);
    // None of the old line starts can be relied on after the swap, so the index is built from the
    // beginning instead of being patched.
    restartIndex(progress);
}

}  // namespace tavrin::document
