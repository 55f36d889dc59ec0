#include "storage/UndoStore.h"

#include <cassert>
#include <cmath>
#include <limits>

#include "platform/ByteCountFormatter.h"
#include "platform/MainLoop.h"
#include "platform/MemoryPressure.h"
#include "storage/BackgroundRelease.h"

namespace tavrin::storage {

int64_t UndoEntry::memoryWeight() const {
    int64_t weight =
        static_cast<int64_t>(originalBytes.size() + insertedBytes.size()) + kUndoEntryOverheadBytes;
    if (batchSubEdits) {
        for (const auto& sub : *batchSubEdits) weight += sub.memoryWeight();
    }
    if (compactSites) weight += compactSites->memoryBytes();
    if (pieces) weight += pieces->memoryBytes();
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

bool UndoStore::push(UndoEntry entry) {
    memoryWeight += entry.memoryWeight();
    undoStack.push_back(std::move(entry));
    clearRedo();
    trimTo(activeOperationCapBytes);
    return !undoStack.empty();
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
    if (savePointDepth >= 1) {
        --savePointDepth;
    } else {
        // The saved state lay below the entry just removed.
        savePointInvalidated = true;
    }
}

void UndoStore::trimTo(int64_t cap) {
    while (memoryWeight > cap && !undoStack.empty()) dropOldestUndo();
}

void UndoStore::beginBatch(std::string description, Selection cursorBefore) {
    assert(!batchBuffer && "a batch is already open");
    // Should it happen anyway, the abandoned batch's entries are dropped
    // with their weight so that the running total stays right.
    memoryWeight -= batchBufferWeight;
    batchBufferWeight = 0;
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

const UndoEntry* UndoStore::undo() {
    if (undoStack.empty()) return nullptr;
    redoStack.push_back(std::move(undoStack.back()));
    undoStack.pop_back();
    if (static_cast<int64_t>(undoStack.size()) < savePointDepth) savePointInvalidated = true;
    return &redoStack.back();
}

const UndoEntry* UndoStore::redo() {
    if (redoStack.empty()) return nullptr;
    undoStack.push_back(std::move(redoStack.back()));
    redoStack.pop_back();
    return &undoStack.back();
}

void UndoStore::returnRedoTopToUndo() {
    if (redoStack.empty()) return;
    undoStack.push_back(std::move(redoStack.back()));
    redoStack.pop_back();
}

void UndoStore::returnUndoTopToRedo() {
    if (undoStack.empty()) return;
    redoStack.push_back(std::move(undoStack.back()));
    undoStack.pop_back();
}

void UndoStore::trimToCap() {
    while (!undoStack.empty()) dropOldestUndo();
    savePointInvalidated = true;
    clearRedo();
}

void UndoStore::removeAll() {
    undoStack.clear();
    redoStack.clear();
    memoryWeight = 0;
    batchBufferWeight = 0;
    savePointDepth = 0;
    savePointInvalidated = false;
}

UndoStore::EntryRange UndoStore::entriesSinceSavePoint() const {
    if (savePointInvalidated || static_cast<int64_t>(undoStack.size()) < savePointDepth) {
        return {undoStack.end(), undoStack.end()};
    }
    return {undoStack.begin() + savePointDepth, undoStack.end()};
}

void UndoStore::markSavePoint() {
    savePointDepth = static_cast<int64_t>(undoStack.size());
    savePointInvalidated = false;
}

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
    while (memoryWeight > capPolicy.floorBytes && !redoStack.empty()) {
        memoryWeight -= redoStack.front().memoryWeight();
        redoStack.pop_front();
    }
    trimTo(capPolicy.floorBytes);
}

}  // namespace tavrin::storage
