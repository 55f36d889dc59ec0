/*
 * Keeps the undo and redo history of edits within a memory cap. An edit enters through record,
 * which parks it in the open batch or pushes it on the undo stack; endBatch folds the parked edits
 * into one entry and pushes that. undo and redo move entries between the two stacks, and a new
 * entry empties redo. One running total, memoryWeight, covers both stacks and the open batch, so
 * code that adds or drops an entry must adjust it. Above the cap the oldest undo entries go first,
 * and the save point, kept as a stack depth, moves down with them.
 */
#include "storage/UndoStore.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

#include "platform/ByteCountFormatter.h"
#include "platform/Clock.h"
#include "platform/MainLoop.h"
#include "platform/MemoryPressure.h"
#include "storage/BackgroundRelease.h"

namespace tavrin::storage {

// Sums the entry with its sub-edits, recursively. The store's own memoryWeight is a running sum of
// these values, so an entry changed while on a stack must change the total by the same amount, as
// joinTypingRun does.
int64_t UndoEntry::memoryWeight() const {
    int64_t weight =
        static_cast<int64_t>(originalSize() + insertedSize()) + kUndoEntryOverheadBytes;
    if (batchSubEdits) {
        for (const auto& sub : *batchSubEdits) weight += sub.memoryWeight();
    }
    if (compactSites) weight += compactSites->memoryBytes();
    if (pieces) weight += pieces->memoryBytes();
    if (wholeText) weight += wholeText->memoryBytes();
    return weight;
}

uint64_t HostStatisticsMemoryProvider::availableBytes() const {
    auto info = platform::readMemoryInfo();
    return info ? info->availableBytes : 0;
}

UndoStore::UndoStore(int64_t floorBytes, int64_t ceilingBytes, double percentOfReclaimable)
    : capPolicy{percentOfReclaimable, floorBytes, ceilingBytes},
      memoryProvider(std::make_shared<HostStatisticsMemoryProvider>()),
      activeOperationCapBytes(floorBytes) {
    // The monitor calls on a background thread; the store belongs to the
    // main thread, so the work is posted there and finds the store only while
    // it still exists.
    auto release = owner_.guard([this] { releaseMemoryToFloor(); });
    pressureSource_ = std::make_unique<platform::MemoryPressureMonitor>(
        [release](platform::MemoryPressureLevel level) {
            if (level == platform::MemoryPressureLevel::normal) return;
            // Without a main loop there is no thread to post to, and the store must not be touched
            // from this one.
            if (!platform::hasMainLoop()) return;
            platform::mainLoop().post(release);
        });
}

UndoStore::~UndoStore() {
    pressureSource_.reset();  // no handler runs after this; posted work that is
                              // still queued finds the owner token gone
}

bool UndoStore::record(UndoEntry entry) {
    if (batchBuffer) {
        int64_t weight = entry.memoryWeight();
        batchBuffer->push_back(std::move(entry));
        batchBufferWeight += weight;
        memoryWeight += weight;
        return true;
    }
    return push(std::move(entry));
}

// Returns false when the new or extended entry was itself trimmed away, which happens when it
// alone outweighs the cap.
bool UndoStore::push(UndoEntry entry) {
    std::optional<TypingRun> opened;
    if (typingStepOf) {
        const uint64_t now = platform::uptimeNanoseconds();
        // A joined step skips clearRedo: redo is already empty while a run is open, since push
        // clears it before opening one and each move onto the redo stack ends the run.
        if (joinTypingRun(entry, *typingStepOf, now)) {
            typingRun->lastStepNanos = now;
            trimTo(activeOperationCapBytes);
            return !undoStack.empty();
        }
        opened = TypingRun{*typingStepOf, now};
    }
    typingRun.reset();
    memoryWeight += entry.memoryWeight();
    undoStack.push_back(std::move(entry));
    clearRedo();
    trimTo(activeOperationCapBytes);
    if (!undoStack.empty()) typingRun = opened;
    return !undoStack.empty();
}

// Merges a typed step into the newest undo entry. All checks come before the first change, so
// false leaves that entry as it was.
bool UndoStore::joinTypingRun(const UndoEntry& step, uint64_t typist, uint64_t now) {
    constexpr auto kPauseNanos = static_cast<uint64_t>(kTypingPauseSeconds * 1e9);
    if (!typingRun || typingRun->typist != typist || undoStack.empty()) return false;
    // The min turns a clock reading earlier than the last step into a pause of 0 instead of an
    // unsigned wraparound.
    if (now - std::min(now, typingRun->lastStepNanos) >= kPauseNanos) return false;
    // The saved state is never extended: the run ends at a save, and an
    // entry at or below the save point stays as it was saved.
    if (!savePointInvalidated && static_cast<int64_t>(undoStack.size()) <= savePointDepth)
        return false;
    UndoEntry& run = undoStack.back();
    if (run.description != step.description || run.isBatch != step.isBatch || run.pieces ||
        step.pieces || run.compactSites || step.compactSites || run.bookmarkLinesBefore ||
        run.bookmarkLinesAfter)
        return false;
    int64_t added = 0;
    if (!run.isBatch) {
        // A run at offset 10 that holds three bytes accepts only a pure insertion at 13.
        if (!step.originalBytes.empty() || step.insertedBytes.empty() ||
            step.docOffsetAtEdit != run.docOffsetAtEdit + run.insertedBytes.size())
            return false;
        run.insertedBytes.insert(run.insertedBytes.end(), step.insertedBytes.begin(),
                                 step.insertedBytes.end());
        added = static_cast<int64_t>(step.insertedBytes.size());
    } else {
        if (!run.batchSubEdits || !step.batchSubEdits) return false;
        auto& sites = *run.batchSubEdits;
        const auto& typed = *step.batchSubEdits;
        if (sites.empty() || sites.size() != typed.size()) return false;
        // Both lists run from the highest offset down; the run's offsets are
        // those before the run, the step's those before the step. Each typed
        // insertion must sit right after its site's text as it is now, which
        // the lower sites have moved by their growth.
        int64_t shift = 0;
        // With two-byte insertions at 20 and 10, the lowest site must be typed at 10 + 0 + 2 = 12;
        // it shifts the next by 2, which must be typed at 20 + 2 + 2 = 24.
        for (size_t i = sites.size(); i-- > 0;) {
            const UndoEntry& site = sites[i];
            const UndoEntry& key = typed[i];
            const int64_t end = static_cast<int64_t>(site.docOffsetAtEdit) + shift +
                                static_cast<int64_t>(site.insertedBytes.size());
            if (!key.originalBytes.empty() || key.insertedBytes.empty() ||
                static_cast<int64_t>(key.docOffsetAtEdit) != end)
                return false;
            shift += static_cast<int64_t>(site.insertedBytes.size()) -
                     static_cast<int64_t>(site.originalBytes.size());
        }
        for (size_t i = 0; i < sites.size(); ++i) {
            const auto& bytes = typed[i].insertedBytes;
            sites[i].insertedBytes.insert(sites[i].insertedBytes.end(), bytes.begin(), bytes.end());
            added += static_cast<int64_t>(bytes.size());
        }
    }
    run.cursorAfter = step.cursorAfter;
    // Only the new bytes count, because the step is not kept as an entry with its own overhead.
    memoryWeight += added;
    return true;
}

void UndoStore::clearRedo() {
    int64_t dropped = 0;
    for (const auto& e : redoStack) dropped += e.memoryWeight();
    memoryWeight -= dropped;
    // Entries of hundreds of megabytes are freed off the calling thread.
    releaseInBackground(std::move(redoStack), static_cast<size_t>(dropped));
    redoStack.clear();
}

void UndoStore::dropOldestUndo() {
    const int64_t weight = undoStack.front().memoryWeight();
    memoryWeight -= weight;
    UndoEntry dropped = std::move(undoStack.front());
    undoStack.pop_front();
    releaseInBackground(std::move(dropped), static_cast<size_t>(weight));
    // The save point is a count of entries from the bottom, so it sinks by one with each entry
    // removed there.
    if (savePointDepth >= 1) {
        --savePointDepth;
    } else {
        // The saved state lay below the entry just removed.
        savePointInvalidated = true;
    }
}

void UndoStore::trimTo(int64_t cap) {
    while (memoryWeight > cap && !undoStack.empty()) dropOldestUndo();
    if (undoStack.empty()) typingRun.reset();
}

void UndoStore::beginBatch(std::string description, Selection cursorBefore) {
    assert(!batchBuffer && "a batch is already open");
    // Should it happen anyway, the abandoned batch's entries are dropped
    // with their weight so that the running total stays right.
    memoryWeight -= batchBufferWeight;
    batchBufferWeight = 0;
    // The cap is measured as the batch opens; push trims to this figure when it closes.
    activeOperationCapBytes = currentCapBytes();
    batchBuffer.emplace();
    batchCursorBefore = cursorBefore;
    batchDescription = std::move(description);
}

bool UndoStore::endBatch(Selection cursorAfter) {
    if (!batchBuffer || !batchCursorBefore) return true;
    std::vector<UndoEntry> subEdits = std::move(*batchBuffer);
    Selection before = *batchCursorBefore;
    batchBuffer.reset();
    batchCursorBefore.reset();
    // push adds the finished batch's weight, sub-edits included, so the weight counted while they
    // were parked comes off first; otherwise they would count twice.
    memoryWeight -= batchBufferWeight;
    batchBufferWeight = 0;
    if (subEdits.empty()) return true;

    UndoEntry batch;
    batch.docOffsetAtEdit = subEdits.front().docOffsetAtEdit;
    batch.cursorBefore = before;
    batch.cursorAfter = cursorAfter;
    batch.isBatch = true;
    batch.description = batchDescription;
    batch.batchSubEdits = std::move(subEdits);
    return push(std::move(batch));
}

// The entry moves to the redo stack and the pointer refers to it there, so it holds only until
// that stack changes. memoryWeight stays the same because it covers both stacks.
const UndoEntry* UndoStore::undo() {
    typingRun.reset();
    if (undoStack.empty()) return nullptr;
    redoStack.push_back(std::move(undoStack.back()));
    undoStack.pop_back();
    if (static_cast<int64_t>(undoStack.size()) < savePointDepth) savePointInvalidated = true;
    return &redoStack.back();
}

const UndoEntry* UndoStore::redo() {
    typingRun.reset();
    if (redoStack.empty()) return nullptr;
    undoStack.push_back(std::move(redoStack.back()));
    redoStack.pop_back();
    return &undoStack.back();
}

void UndoStore::returnRedoTopToUndo() {
    typingRun.reset();
    if (redoStack.empty()) return;
    undoStack.push_back(std::move(redoStack.back()));
    redoStack.pop_back();
}

// Unlike undo this leaves savePointInvalidated alone; entriesSinceSavePoint has its own check for
// a stack shorter than the save depth.
void UndoStore::returnUndoTopToRedo() {
    typingRun.reset();
    if (undoStack.empty()) return;
    redoStack.push_back(std::move(undoStack.back()));
    undoStack.pop_back();
}

// Empties both stacks whatever the cap is, and no save point is valid until the next markSavePoint
// or removeAll.
void UndoStore::trimToCap() {
    typingRun.reset();
    while (!undoStack.empty()) dropOldestUndo();
    savePointInvalidated = true;
    clearRedo();
}

void UndoStore::removeAll() {
    typingRun.reset();
    undoStack.clear();
    redoStack.clear();
    memoryWeight = 0;
    batchBufferWeight = 0;
    savePointDepth = 0;
    savePointInvalidated = false;
}

// With depth 3 and five entries this is the last two. An empty range also stands for a lost save
// point, so it does not prove that nothing changed.
UndoStore::EntryRange UndoStore::entriesSinceSavePoint() const {
    if (savePointInvalidated || static_cast<int64_t>(undoStack.size()) < savePointDepth) {
        return {undoStack.end(), undoStack.end()};
    }
    return {undoStack.begin() + savePointDepth, undoStack.end()};
}

void UndoStore::markSavePoint() {
    typingRun.reset();
    savePointDepth = static_cast<int64_t>(undoStack.size());
    savePointInvalidated = false;
}

// The history's own weight counts as reclaimable, so the cap does not shrink just because the
// history has grown. The sum stops at the int64_t maximum; held cannot exceed kMax, so the
// subtraction cannot wrap.
uint64_t UndoStore::reclaimableBytes() const {
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t held = memoryWeight > 0 ? static_cast<uint64_t>(memoryWeight) : 0;
    uint64_t available = memoryProvider ? memoryProvider->availableBytes() : 0;
    if (available > kMax - held) return kMax;
    return held + available;
}

std::string UndoStore::capSummary() const {
    uint64_t reclaimable = reclaimableBytes();
    int64_t cap = capPolicy.capBytes(reclaimable);
    auto percent = static_cast<long long>(std::llround(capPolicy.percentOfReclaimable * 100.0));
    uint64_t weight = memoryWeight > 0 ? static_cast<uint64_t>(memoryWeight) : 0;
    using platform::formatByteCount;
    return formatByteCount(static_cast<uint64_t>(cap), platform::kUnitsMBtoGB) + " = " +
           std::to_string(percent) + "% of " +
           formatByteCount(reclaimable, platform::kUnitsMBtoGB) + " reclaimable · history " +
           formatByteCount(weight, platform::kUnitsMBtoGB);
}

void UndoStore::releaseMemoryToFloor() {
    // The front of the redo stack is the entry that would be redone last, so what remains can
    // still be redone in order.
    while (memoryWeight > capPolicy.floorBytes && !redoStack.empty()) {
        memoryWeight -= redoStack.front().memoryWeight();
        redoStack.pop_front();
    }
    trimTo(capPolicy.floorBytes);
}

}  // namespace tavrin::storage
