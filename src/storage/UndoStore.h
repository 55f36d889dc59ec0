#pragma once
// The undo and redo history of one document: the entries, the memory they
// hold, the cap that limits that memory, and the save point that tells the
// save roads which edits are not on disk yet. The store only keeps entries;
// turning an entry back into an edit is the document's work.
//
// Everything here runs on the main thread; there is no lock. Memory-pressure
// events arrive on a background thread and are handed to the main loop.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/OwnerToken.h"
#include "storage/AppendBuffer.h"
#include "storage/CompactSites.h"
#include "storage/OriginalBuffer.h"
#include "storage/PieceList.h"
#include "storage/Selection.h"
#include "storage/UndoCapPolicy.h"

namespace tavrin::platform {
class MemoryPressureMonitor;
}

namespace tavrin::storage {

// Fixed cost counted for every entry on top of its bytes.
inline constexpr int64_t kUndoEntryOverheadBytes = 256;

// Where the bytes of a one-range entry lie in its document's buffers, with
// the line starts they hold (relative to the edit's offset): undo and redo
// put the pieces back instead of copying the bytes into the append buffer
// and scanning them. Only for the table whose buffers these are.
struct UndoEntryPieces {
    std::weak_ptr<const OriginalBuffer> original;
    std::weak_ptr<const AppendBuffer> append;
    std::vector<Piece> removed;
    std::vector<uint64_t> removedLineStarts;
    std::vector<Piece> inserted;
    std::vector<uint64_t> insertedLineStarts;
    // Held for an entry that keeps no copy of its bytes: the pieces are then
    // the only place the bytes are read from, also once the document maps
    // another file (after a save).
    std::shared_ptr<OriginalBuffer> heldOriginal;
    std::shared_ptr<AppendBuffer> heldAppend;

    // Whether the pieces are in these buffers.
    bool belongsTo(const OriginalBuffer* originalBuffer, const AppendBuffer* appendBuffer) const {
        return original.lock().get() == originalBuffer && append.lock().get() == appendBuffer;
    }
    int64_t memoryBytes() const {
        return static_cast<int64_t>((removed.size() + inserted.size()) * sizeof(Piece) +
                                    (removedLineStarts.size() + insertedLineStarts.size()) *
                                        sizeof(uint64_t));
    }
};

// A replacement of the whole text, kept without its bytes: the piece lists
// of the text before and after, and the buffers they lie in. The buffers are
// held, so the text can be put back even after the document mapped another
// file (a save): it is then copied into the document's append buffer.
struct WholeTextSwap {
    std::shared_ptr<OriginalBuffer> original;
    std::shared_ptr<AppendBuffer> append;
    std::vector<Piece> before;
    std::vector<Piece> after;

    static uint64_t length(const std::vector<Piece>& pieces) {
        uint64_t total = 0;
        for (const Piece& piece : pieces) total += piece.length;
        return total;
    }
    int64_t memoryBytes() const {
        return static_cast<int64_t>((before.size() + after.size()) * sizeof(Piece));
    }
};

// One undo step, or a batch of sub-edits undone together.
struct UndoEntry {
    uint64_t docOffsetAtEdit = 0;        // for a batch: offset of its first site
    std::vector<uint8_t> originalBytes;  // bytes removed (empty for a batch)
    std::vector<uint8_t> insertedBytes;  // bytes inserted (empty for a batch)
    Selection cursorBefore;              // restored on undo
    Selection cursorAfter;               // restored on redo
    bool isBatch = false;
    std::string description;  // "Insert", "Delete", "Replace", "No-op" or a command title
    std::optional<std::vector<UndoEntry>> batchSubEdits;
    // A batch of many sites kept compactly instead of as sub-edits: the
    // edit as applied, with the bytes each site removed (undo applies its
    // inverse). Shared, never changed after recording.
    std::shared_ptr<const CompactSites> compactSites;
    // For a single edit whose bytes stay in the table's buffers: replayed
    // from those (the bytes above are kept for the save and recovery roads).
    std::shared_ptr<const UndoEntryPieces> pieces;
    // An edit too large for the save and recovery roads to use its bytes
    // (a whole-selection sort of hundreds of megabytes) keeps no copy of
    // them: the two vectors above stay empty, these are their sizes, and the
    // pieces (which hold their buffers) are where the bytes are read from.
    struct UnheldBytes {
        uint64_t original = 0;
        uint64_t inserted = 0;
    };
    std::optional<UnheldBytes> unheld;
    uint64_t originalSize() const { return unheld ? unheld->original : originalBytes.size(); }
    uint64_t insertedSize() const { return unheld ? unheld->inserted : insertedBytes.size(); }
    // A replacement of the whole text kept as its two piece lists alone:
    // undo and redo swap them and build the line index again.
    std::shared_ptr<const WholeTextSwap> wholeText;
    // The only fields changed after creation: commands that move lines
    // together with their bookmarks fill them on the newest entry.
    std::optional<std::vector<int64_t>> bookmarkLinesBefore;
    std::optional<std::vector<int64_t>> bookmarkLinesAfter;
    std::optional<std::map<int64_t, std::string>> bookmarkNotesBefore;
    std::optional<std::map<int64_t, std::string>> bookmarkNotesAfter;

    // Removed + inserted byte counts + the fixed overhead, plus the weight of
    // every sub-edit of a batch or the arrays of its compact sites. Titles
    // and bookmark lists do not count.
    int64_t memoryWeight() const;
};

// How many bytes the system could give.
class AvailableMemoryProvider {
public:
    virtual ~AvailableMemoryProvider() = default;
    virtual uint64_t availableBytes() const = 0;
};

// The host's figure: MemAvailable of /proc/meminfo (free memory plus what the
// kernel can drop, such as clean file-backed pages); 0 when unreadable.
class HostStatisticsMemoryProvider final : public AvailableMemoryProvider {
public:
    uint64_t availableBytes() const override;
};

class UndoStore {
public:
    // The document's policy: a floor of 100 MiB, a ceiling of 4 GiB and a
    // quarter of the reclaimable memory in between.
    static constexpr int64_t kDocumentFloorBytes = 104'857'600;
    static constexpr int64_t kDocumentCeilingBytes = 4'294'967'296;
    static constexpr double kDocumentPercentOfReclaimable = 0.25;

    using Stack = std::deque<UndoEntry>;
    // A view of consecutive entries (a plain range: clang 14 cannot check
    // std::ranges::subrange over deque iterators with libstdc++ 12).
    struct EntryRange {
        Stack::const_iterator first;
        Stack::const_iterator last;
        Stack::const_iterator begin() const { return first; }
        Stack::const_iterator end() const { return last; }
        bool empty() const { return first == last; }
        size_t size() const { return static_cast<size_t>(last - first); }
    };

    // Empty history with a valid save point at depth 0; starts watching
    // memory pressure.
    UndoStore(int64_t floorBytes, int64_t ceilingBytes, double percentOfReclaimable);
    ~UndoStore();
    UndoStore(const UndoStore&) = delete;
    UndoStore& operator=(const UndoStore&) = delete;

    // Adds an entry: into the open batch when there is one (no cap), else
    // onto the undo stack, emptying the redo stack and trimming to the active
    // cap. False exactly when the cap evicted the new entry itself.
    bool record(UndoEntry entry);

    // ---- Typing runs ----
    // Text typed in one go is one undo step: while a typist's step is being
    // recorded (typingStepOf set), an entry that reaches the undo stack
    // joins the newest entry when that entry is the same typist's open run
    // and the new text continues it at every caret: a single insertion right
    // after the run's inserted bytes, or, for several carets, one such
    // insertion per site of the run's batch. Otherwise it is pushed as
    // record() pushes and opens a new run. Anything else that changes the
    // stacks, marks the save point, or a pause of kTypingPauseSeconds or more
    // ends the run.
    static constexpr double kTypingPauseSeconds = 1.0;
    static constexpr const char* kTypingDescription = "Typing";
    struct TypingRun {
        uint64_t typist = 0;
        uint64_t lastStepNanos = 0;  // uptime of its newest step
    };
    std::optional<uint64_t> typingStepOf;
    std::optional<TypingRun> typingRun;
    void breakTypingRun() { typingRun.reset(); }

    // Opens a batch and computes the cap the batch will be pushed under.
    // Opening a second batch while one is open is a programming error.
    void beginBatch(std::string description, Selection cursorBefore);
    // Closes the batch and pushes it as one entry. True without an open
    // batch and for an empty batch (nothing pushed); else the push's result.
    bool endBatch(Selection cursorAfter);
    bool isBatchOpen() const { return batchBuffer.has_value(); }

    // Moves the newest undo entry to the redo stack and returns it (it stays
    // valid until the stacks change next); nullptr when there is none.
    const UndoEntry* undo();
    // Moves the next redo entry back to the undo stack and returns it.
    const UndoEntry* redo();
    // Put back an entry the document failed to apply.
    void returnRedoTopToUndo();
    void returnUndoTopToRedo();

    // Drops the whole history (an edit too large to record); the save point
    // becomes unreachable. An open batch is left alone.
    void trimToCap();
    void removeAll();

    // The unsaved entries, oldest first: empty when the save point is invalid
    // or lies above the current undo depth.
    EntryRange entriesSinceSavePoint() const;
    // After a successful save: the current depth is the saved state.
    void markSavePoint();
    // True when the document's content is the saved one.
    bool isAtSavePoint() const {
        return !savePointInvalidated && static_cast<int64_t>(undoStack.size()) == savePointDepth;
    }

    // The history's own weight plus what the system could still give.
    uint64_t reclaimableBytes() const;
    // The cap for the current reclaimable memory.
    int64_t currentCapBytes() const { return capPolicy.capBytes(reclaimableBytes()); }
    // Diagnostics: "268.4 MB = 25% of 1.07 GB reclaimable · history 1.2 MB".
    std::string capSummary() const;

    // Dropping history to the floor; what a memory-pressure event does on
    // the main thread.
    void releaseMemoryToFloor();

    const UndoCapPolicy capPolicy;
    std::shared_ptr<const AvailableMemoryProvider> memoryProvider;
    Stack undoStack;  // oldest first
    Stack redoStack;  // farthest from the present first, next redo last
    int64_t memoryWeight = 0;
    int64_t activeOperationCapBytes = 0;
    int64_t savePointDepth = 0;
    bool savePointInvalidated = false;
    std::optional<std::vector<UndoEntry>> batchBuffer;
    std::optional<Selection> batchCursorBefore;
    std::string batchDescription;
    int64_t batchBufferWeight = 0;

private:
    bool push(UndoEntry entry);
    // Adds a typed step's bytes to the newest entry when the step continues
    // the open run there; false (nothing changed) otherwise.
    bool joinTypingRun(const UndoEntry& step, uint64_t typist, uint64_t now);
    void clearRedo();
    void trimTo(int64_t cap);
    void dropOldestUndo();

    // Posted pressure work reaches the store only while this is alive.
    // Drops the pressure work still posted for a store that is gone.
    platform::OwnerToken owner_;
    std::unique_ptr<platform::MemoryPressureMonitor> pressureSource_;
};

}  // namespace tavrin::storage
