#pragma once
// A document's undo and redo history as commands and menus use it: what the
// next step is, undo and redo (also of compact many-site steps, in three
// steps off the main thread), batches and typed steps, the operation cap,
// the replay of edits recovered from a crash-recovery journal, and the
// bookmark lines a step restores. The document owns it (doc.history()); the
// undo store is the document's storage, and the text changes through the
// document's edits (DocumentEdits).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "document/CompactEdits.h"
#include "document/EditOutcome.h"
#include "lognav/BookmarkStore.h"
#include "storage/InMemoryLineIndex.h"
#include "storage/Selection.h"
#include "storage/UndoStore.h"

namespace tavrin::document {

class AnchorRegistry;
class DocumentEdits;
class DocumentEventSender;
class DocumentIndexUpkeep;
class DocumentStorage;
class TavrinDocument;

class DocumentHistory {
public:
    using Progress = storage::InMemoryLineIndex::Progress;

    // Batches with this many sub-edits are undone and redone in one pass.
    static constexpr size_t kBulkUndoThreshold = 64;
    static constexpr const char* kUndoRefusedMessage =
        "Undo couldn't rebuild that batch — nothing was changed";
    static constexpr const char* kRedoRefusedMessage =
        "Redo couldn't rebuild that batch — nothing was changed";

    DocumentHistory(TavrinDocument& document, DocumentStorage& storage, DocumentEventSender& events,
                    DocumentEdits& edits, DocumentIndexUpkeep& indexUpkeep, AnchorRegistry& anchors,
                    lognav::BookmarkStore& bookmarkStore)
        : doc_(document),
          storage_(storage),
          events_(events),
          edits_(edits),
          indexUpkeep_(indexUpkeep),
          anchors_(anchors),
          bookmarkStore_(bookmarkStore) {}
    DocumentHistory(const DocumentHistory&) = delete;
    DocumentHistory& operator=(const DocumentHistory&) = delete;

    const storage::UndoStore& store() const;
    // Whether undo (redo) has a step to take. Read-only documents and saves
    // in progress are the caller's own checks.
    bool canUndo() const;
    bool canRedo() const;
    // The step the next undo (redo) takes, valid until the history changes
    // next; nullptr when there is none.
    const storage::UndoEntry* nextUndoStep() const;
    const storage::UndoEntry* nextRedoStep() const;
    // That step's name ("Typing", "Replace All", a command's title); empty
    // when there is none.
    std::string nextUndoName() const;
    std::string nextRedoName() const;

    // Takes the newest step back (puts the newest undone one in again); the
    // selection to show, or absent when nothing changed.
    std::optional<storage::Selection> undoBatch(Progress progress = {});
    std::optional<storage::Selection> redoBatch(Progress progress = {});
    // Edits between these two calls undo and redo as one step named
    // `description` (commands that edit at several places one by one).
    void beginUndoBatch(std::string description, storage::Selection cursorBefore);
    bool endUndoBatch(storage::Selection cursorAfter);
    // Typed text: the edits between these calls are one typed step of
    // `typist` (any number that tells typists apart), named "Typing" when it
    // is a single edit, and join that typist's open typing run when they
    // continue it (storage::UndoStore). A caret that moved, another kind of
    // edit, undo and redo, a save and a pause of a second end the run.
    void beginTypedStep(uint64_t typist);
    void endTypedStep();
    // Ends the open typing run (the typist's caret moved).
    void breakTypingRun();
    // The undo cap for one operation whose size the caller estimates (the
    // history's weight plus the memory the system could give, through the
    // cap policy), stored as the history's active operation cap.
    int64_t prepareOperationUndoCap();
    ReplayResult replayRecoveredEdits(const std::vector<storage::UndoEntry>& edits);

    // Bookmark commands: records the bookmark lines (and notes, when given)
    // before and after the change on the newest undo entry, so that undo and
    // redo restore them with the text. Only when that entry is the one named
    // `description`; false otherwise.
    struct BookmarkState {
        std::vector<int64_t> lines;
        std::optional<lognav::BookmarkStore::Notes> notes;
    };
    bool recordBookmarksOnLastUndo(std::string_view description, const BookmarkState& before,
                                   const BookmarkState& after);

    // Undo or redo of a compact entry in three steps (CompactEdits.h).
    // The top entry's site count when it is a compact entry, else 0.
    size_t compactReplaySites(bool undo) const;
    std::optional<CompactReplay> compactReplayBase(bool undo, Progress progress = {});
    static void prepareCompactReplay(CompactReplay& replay);
    ReplayOutcome commitCompactReplay(CompactReplay replay, Progress progress = {});

private:
    // Undo or redo of a compact batch (the inverse for undo).
    bool replayCompactSites(const storage::CompactSites& sites, const Progress& progress);
    // The commit of a prepared replay and what follows it.
    bool commitCompactReplayPass(PreparedCompactEdits& prepared, const Progress& progress);
    // The pieces an entry is replayed from, when they are this table's.
    const storage::UndoEntryPieces* replayPieces(const storage::UndoEntry& entry) const;
    // Replaces the `leaving` bytes at `at` by `returning` (copied into the
    // append buffer).
    void replayEntryBytes(std::span<const uint8_t> leaving, std::span<const uint8_t> returning,
                          uint64_t at, const Progress& progress);
    // The bytes an entry that keeps no copy puts back, read from the
    // buffers its pieces hold.
    static std::vector<uint8_t> heldBytes(const storage::UndoEntryPieces& pieces, bool undo);
    // Swaps in the other piece list of a whole-text step; false (nothing
    // changed) when the document no longer holds the list it replaces.
    bool replayWholeText(const storage::UndoEntry& entry, bool undo, const Progress& progress);
    // Takes an entry back (undo) or applies it again (redo).
    // False (nothing changed) when an entry that keeps no copy of its bytes
    // cannot read them back.
    bool replayEntry(const storage::UndoEntry& entry, bool undo, const Progress& progress);
    bool applyBulkLineEdits(const std::vector<storage::UndoEntry>& subEdits, bool undo,
                            const Progress& progress);
    std::optional<storage::Selection> undoOrRedo(bool undo, const Progress& progress);
    // What every replayed entry does after its text is back: the edit
    // generation, the entry's bookmarks, and the selection to show.
    storage::Selection finishReplay(const storage::UndoEntry& entry, bool undo);

    TavrinDocument& doc_;
    DocumentStorage& storage_;
    DocumentEventSender& events_;
    DocumentEdits& edits_;
    DocumentIndexUpkeep& indexUpkeep_;
    AnchorRegistry& anchors_;
    lognav::BookmarkStore& bookmarkStore_;
};

}  // namespace tavrin::document
