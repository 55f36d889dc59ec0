#pragma once
// One open file. The document owns the file's storage (DocumentStorage:
// mapping, original buffer, append buffer, piece table, line index, undo
// store), the services that watch the file, the crash-recovery journal
// writer, idle compaction and the bookmark and marker stores. It is the only
// writer of its storage: every change goes through its edit entries, its
// history's undo, redo and replay of recovered edits, and its tail's
// followed bytes (DocumentEdits).
//
// What views, windows and other subsystems see of it:
//   - Reading: snapshot() gives the piece-table and line-index snapshots of
//     one moment, taken together; the small getters below give versions,
//     mode and window, encoding, state flags and the stores. A view holds
//     the document, never its storage objects: a reload replaces the piece
//     table, index and mapping, and every view sees that at its next
//     snapshot().
//   - Events: events() (DocumentEvents.h), each a list of observers
//     (platform::ObserverList). Adding one returns a token; dropping the
//     token removes the observer, and nothing is delivered to it afterwards.
//     Only the document and its parts tell them. Events are delivered on
//     the main thread.
//   - Commands: the edit entries, saving (with the save road in
//     DocumentSaving), reloading and tearing down.
//   - Parts it owns and hands out, each owning the state it works on and
//     handed the storage, the events and the other parts it needs (none
//     reaches into the document): history() (undo, redo and recovered
//     edits, DocumentHistory), tail() (tail mode and slice windows,
//     DocumentTail), bookmarks() (DocumentBookmarks), logTimestamps()
//     (DocumentLogTimestamps), indexUpkeep() (the line index's build,
//     folding and promotion, DocumentIndexUpkeep), externalChanges() (the
//     file watcher and other programs' changes, DocumentExternalChanges)
//     and saveState() (the save bracket, the reload after a save and the
//     recovery journal, DocumentSaveState). Untitled documents are made by
//     UntitledDocuments.
// Everything else is private. The document lives on the main thread; in a
// debug build its public entries assert that they are called there.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "document/Anchors.h"
#include "document/BulkLineEdit.h"
#include "document/DegradedModePolicy.h"
#include "document/DocumentBookmarks.h"
#include "document/DocumentDiagnostics.h"
#include "document/DocumentEdits.h"
#include "document/DocumentEvents.h"
#include "document/DocumentExternalChanges.h"
#include "document/DocumentHistory.h"
#include "document/DocumentIndexUpkeep.h"
#include "document/DocumentLogTimestamps.h"
#include "document/DocumentOpenError.h"
#include "document/DocumentSaveState.h"
#include "document/DocumentStorage.h"
#include "document/DocumentTail.h"
#include "document/EditOutcome.h"
#include "document/FileWatcherEvent.h"
#include "document/LargeFileOpenMode.h"
#include "document/PreparedEdit.h"
#include "document/PretranscodedWorkingCopy.h"
#include "lognav/BookmarkStore.h"
#include "lognav/LineEdit.h"
#include "lognav/LogSeverity.h"
#include "lognav/MarkerStore.h"
#include "persistence/AutoSaveCoordinator.h"
#include "platform/MainLoop.h"
#include "platform/ObserverList.h"
#include "storage/AppendBuffer.h"
#include "storage/EncodingDetector.h"
#include "storage/FileIdentity.h"
#include "storage/InMemoryLineIndex.h"
#include "storage/OriginalBuffer.h"
#include "storage/PieceTable.h"
#include "storage/Selection.h"
#include "storage/SnapshotReader.h"
#include "storage/UndoStore.h"

namespace tavrin::document {

namespace fs = std::filesystem;
using storage::ByteRange;
using storage::Selection;
using Progress = storage::InMemoryLineIndex::Progress;

class TavrinDocument : public persistence::AutoSaveSource,
                       public std::enable_shared_from_this<TavrinDocument> {
public:
    using PretranscodedWorkingCopy = document::PretranscodedWorkingCopy;
    using ExternalLifecycleEvent = document::ExternalLifecycleEvent;
    using TailEventDuringSave = document::TailEventDuringSave;
    using CatchUpRefusal = document::CatchUpRefusal;
    using TierPromotionState = document::TierPromotionState;
    using LoadedRangeChange = document::LoadedRangeChange;
    using WindowExtensionResult = document::WindowExtensionResult;
    using OverwriteIdentity = DocumentExternalChanges::OverwriteIdentity;
    using UntitledError = document::UntitledError;
    using DocumentDiagnostics = document::DocumentDiagnostics;
    using BookmarkCompletion = DocumentBookmarks::Completion;

    // ---- Making documents ----

    // Opens a document on a file. Fails when the file cannot be mapped or
    // converted to UTF-8.
    static std::expected<std::shared_ptr<TavrinDocument>, DocumentOpenError> open(
        const fs::path& url, LargeFileOpenMode openMode,
        std::optional<storage::DetectedEncoding> forcedEncoding = std::nullopt,
        bool isUntitled = false, std::optional<std::string> displayName = std::nullopt,
        std::optional<PretranscodedWorkingCopy> pretranscoded = std::nullopt);
    ~TavrinDocument() override;
    TavrinDocument(const TavrinDocument&) = delete;
    TavrinDocument& operator=(const TavrinDocument&) = delete;

    // Encoding of a file: a forced one as given, else detected from its head
    // (or taken from a DetectionInHand of the calling thread for that file).
    static storage::EncodingDetectionResult detectEncoding(
        const fs::path& url, std::optional<storage::DetectedEncoding> forced);
    // While one lives, detectEncoding on the thread that made it answers for
    // its file with its result instead of reading the file's head again: an
    // open that detected the encoding to choose its road hands the result
    // to the document it then makes. Made and ended on one thread, nested
    // in order.
    class DetectionInHand {
    public:
        DetectionInHand(fs::path url, storage::EncodingDetectionResult result);
        ~DetectionInHand();
        DetectionInHand(const DetectionInHand&) = delete;
        DetectionInHand& operator=(const DetectionInHand&) = delete;

        const fs::path& url() const { return url_; }
        const storage::EncodingDetectionResult& result() const { return result_; }
        // The one made before it on the same thread, still alive.
        const DetectionInHand* outer() const { return outer_; }

    private:
        fs::path url_;
        storage::EncodingDetectionResult result_;
        DetectionInHand* outer_ = nullptr;
    };

    // ---- Reading ----

    // The piece-table and line-index snapshots of this moment, taken
    // together; any thread may read the result.
    storage::DocumentSnapshot snapshot() const;
    // The piece table's content version (changes with every change of bytes).
    uint64_t contentVersion() const;
    // Raised by every local change of content or loaded range (edits,
    // reloads, window growth); background results compare it.
    uint64_t localEditGeneration() const;
    // Bytes of the whole document.
    uint64_t length() const;

    // The document's file, its title and whether it is untitled; any thread
    // (Save As gives the document another file, on the main thread).
    fs::path url() const;
    std::string displayName() const;
    bool isUntitled() const;
    const LargeFileOpenMode& openMode() const;
    // The part of the document the line index covers: all of it, or the
    // window of a slice or tail (whole-document offsets).
    ByteRange loadedRange() const;
    // A slice: the window has an end of its own.
    bool hasBoundedWindow() const;
    storage::LineEnding lineEnding() const;
    const DegradedModePolicy& degradedPolicy() const;

    storage::DetectedEncoding sourceEncoding() const;
    std::optional<storage::DetectedEncoding> forcedEncoding() const;
    double encodingConfidence() const;
    std::optional<storage::DetectedEncoding> encodingDamageSuspect() const;
    // The UTF-8 working copy mapped instead of the file (legacy encodings).
    const std::optional<fs::path>& transcodeScratchURL() const;
    // Length of the file on disk the content corresponds to.
    std::optional<uint64_t> sourceLengthAtLoad() const;
    // The file the document reads started with its encoding's byte-order
    // mark (a UTF-8 file: read from the mapping; a transcoded one: from the
    // transcoder).
    bool sourceHasByteOrderMark() const;
    DocumentDiagnostics makeDiagnostics() const;

    bool isReadOnly() const;
    // Unsaved edits: the undo store is not at a save point.
    bool isDirty() const;
    // No unsaved edits: the undo store sits at a valid save point.
    bool isClean() const;
    bool isSaveInProgress() const;
    bool isTornDown() const;
    // The first index build the window started has completed.
    bool initialIndexComplete() const;
    // Source sequences the UTF-8 working copy could not decode; a save warns
    // before it writes their replacement characters.
    uint64_t workingCopyReplacementCount() const;
    // Crash recovery: auto-save runs (not for read-only inspection), and the
    // journal it last wrote.
    bool isAutoSaving() const;
    std::optional<fs::path> recoveryJournalURL() const;
    bool hasIdleCompaction() const;

    // The stores of bookmarks and markers (their changes are observed on the
    // stores themselves).
    lognav::BookmarkStore& bookmarkStore() const;
    lognav::MarkerStore& markerStore() const;
    // Byte ranges and lines that features keep of this document: moved with
    // every change of the text before observers hear of it (Anchors.h).
    AnchorRegistry& anchors() const { return *anchors_; }
    const lognav::LogSeverityRules& logSeverityRules() const;

    // ---- Parts ----
    // The undo and redo history (DocumentHistory.h).
    DocumentHistory& history() { return history_; }
    const DocumentHistory& history() const { return history_; }
    // Tail mode and slice windows (DocumentTail.h).
    DocumentTail& tail() { return tail_; }
    const DocumentTail& tail() const { return tail_; }
    // The document's side of bookmarks and markers (DocumentBookmarks.h).
    DocumentBookmarks& bookmarks() { return bookmarks_; }
    const DocumentBookmarks& bookmarks() const { return bookmarks_; }
    // Log timestamp detection and its override (DocumentLogTimestamps.h).
    DocumentLogTimestamps& logTimestamps() { return logTimestamps_; }
    const DocumentLogTimestamps& logTimestamps() const { return logTimestamps_; }
    // The line index's build, delta folding and tier promotion
    // (DocumentIndexUpkeep.h).
    DocumentIndexUpkeep& indexUpkeep() { return indexUpkeep_; }
    const DocumentIndexUpkeep& indexUpkeep() const { return indexUpkeep_; }
    // The file watcher and other programs' changes to the file
    // (DocumentExternalChanges.h).
    DocumentExternalChanges& externalChanges() { return externalChanges_; }
    const DocumentExternalChanges& externalChanges() const { return externalChanges_; }
    // The save bracket, the reload after a save and the recovery journal
    // (DocumentSaveState.h).
    DocumentSaveState& saveState() { return saveState_; }
    const DocumentSaveState& saveState() const { return saveState_; }

    // ---- Events ----
    // The document's events (DocumentEvents.h); main thread, any number of
    // observers each.
    DocumentEvents& events() { return events_; }

    // ---- Edits ----
    EditOutcome applyEdit(ByteRange range, std::span<const uint8_t> replacement,
                          Selection cursorBefore,
                          std::optional<UndoPreflight> undoPreflight = std::nullopt,
                          Progress progress = {});
    EditOutcome applyEdit(ByteRange range, std::string_view replacement, Selection cursorBefore,
                          std::optional<UndoPreflight> undoPreflight = std::nullopt,
                          Progress progress = {}) {
        return applyEdit(
            range,
            std::span(reinterpret_cast<const uint8_t*>(replacement.data()), replacement.size()),
            cursorBefore, undoPreflight, std::move(progress));
    }
    // A replacement prepared on a worker (PreparedEdit::make): applied as
    // applyEdit would, with its buffers moved into the piece table and the
    // undo entry, only when the document is still the version and generation
    // it was read at; else refusedDocumentChanged and nothing changes. The
    // edit's buffers are taken only when it applies.
    EditOutcome applyPreparedEdit(PreparedEdit& edit, Selection cursorBefore,
                                  Progress progress = {});
    // Makes `pieces` (ranges of this document's append buffer where a
    // command stored its result, in order) the whole text, when the document
    // is still at `baseVersion`; else refusedDocumentChanged and nothing
    // changes. One undo step that keeps only the piece lists before and
    // after (undo and redo swap them); the line index is built again and
    // bookmarks keep their line numbers. Such a step cannot be written as
    // patches or journalled, so the save point is given up: the next save
    // rewrites the file. Reports through onBulkEditApplied.
    EditOutcome replaceTextWithStored(std::vector<storage::Piece> pieces, uint64_t baseVersion,
                                      const std::string& description, Selection cursorBefore,
                                      Progress progress = {});
    // Many sites in ascending, non-overlapping order, applied in one pass as
    // one undo step. Reports through onBulkLinesEdited and onBulkEditApplied.
    EditOutcome applyLineEdits(const std::vector<storage::PieceTable::BulkEditSite>& sites,
                               const std::string& description, Selection cursorBefore,
                               std::optional<UndoPreflight> undoPreflight = std::nullopt,
                               Progress progress = {});
    // The same for sites stored compactly (ascending, not overlapping; a
    // malformed list changes nothing); the undo step keeps them compactly
    // too. The vector entry above takes this road from kCompactSiteThreshold
    // sites on (CompactEdits.h).
    EditOutcome applyCompactEdits(storage::CompactSites sites, const std::string& description,
                                  Selection cursorBefore,
                                  std::optional<UndoPreflight> undoPreflight = std::nullopt,
                                  Progress progress = {});
    // A compact edit in three steps, so that its work on every site happens
    // off the main thread (CompactEdits.h): the snapshots it starts from
    // (main thread; the line index's pending changes are folded first), the
    // preparation on any thread, and the commit on the main thread, which
    // takes it in one short step when the document has not changed since the
    // base was taken, and otherwise refuses it with
    // EditStatus::refusedDocumentChanged.
    using CompactEditBase = document::CompactEditBase;
    using PreparedCompactEdits = document::PreparedCompactEdits;
    CompactEditBase compactEditBase(Progress progress = {});
    static PreparedCompactEdits prepareCompactEdits(const CompactEditBase& base,
                                                    storage::CompactSites sites, bool keepRemoved);
    EditOutcome commitCompactEdits(PreparedCompactEdits prepared, const std::string& description,
                                   Selection cursorBefore,
                                   std::optional<UndoPreflight> undoPreflight = std::nullopt,
                                   Progress progress = {});
    using BookmarkState = DocumentHistory::BookmarkState;
    using CompactReplay = document::CompactReplay;
    using ReplayOutcome = document::ReplayOutcome;
    // The status-bar sentence for an entry that refused.
    std::string editUnavailableMessage(std::string_view action,
                                       const std::optional<EditOutcome>& outcome) const;
    void setLogSeverityRules(const lognav::LogSeverityRules& rules);

    // ---- Save bracket and reload ----
    // Edits are refused between beginSave() and endSave() (saveState()
    // keeps the bracket and lists the documents saving now).
    void beginSave();
    void endSave();
    // Calls `resume` at once when no save runs, else when endSave() runs.
    void waitForSaveCompletion(std::function<void()> resume);
    // Rebuilds the storage from the file on disk; false when nothing changed.
    // After a save the undo history stays and the finished index may be
    // kept; `nextWorkingCopy` is a UTF-8 working copy the save left, mapped
    // instead of converting the file again, and `writtenIdentity` the
    // identity of the file that save wrote, which the copy stands for.
    bool reloadFromDisk(bool afterSave, std::optional<fs::path> nextWorkingCopy = std::nullopt,
                        std::optional<storage::FileIdentity> writtenIdentity = std::nullopt);
    // Save As wrote the document to `destination` (the save bracket is
    // open): that file becomes the document's own. Bookmarks and markers go
    // with it (their sidecars are written now and copied to the new name),
    // an untitled document's backing file goes, and the document is titled
    // after the new file. The caller then reloads it after the save, which
    // maps the new file and keeps the history.
    void adoptSavedAsFile(const fs::path& destination);

    // Stops the timers and services; removes the recovery journal unless a
    // save runs. The document is not used afterwards.
    void tearDown();

    // ---- AutoSaveSource ----
    const storage::UndoStore& autoSaveUndoStore() const override { return storage_.undoStore(); }
    fs::path autoSaveTargetURL() const override { return url_; }
    bool autoSaveOverwriteAuthorized() const override {
        return externalChanges_.externalOverwriteAuthorized();
    }

private:
    struct Private {};

public:
    TavrinDocument(Private, const fs::path& url, LargeFileOpenMode openMode, bool isUntitled,
                   std::string displayName);

private:
    // What tests set and read of the document beyond its entries
    // (TavrinDocumentTesting.h).
    friend struct TavrinDocumentTesting;

    void removeUntitledBackingFile();
    void discardScratchFiles(bool includingJournalAndBackingFile);
    // Starts auto-save and idle compaction (not for read-only inspection).
    void startServices();
    // A build of the current line index that stops because the file lost
    // bytes under it is handled as a change of the file on disk.
    void watchLineIndexBuild();
    bool reloadStorage(bool afterSave);
    // Replays a watcher or tail event held while a save ran.
    void replayDeferredEventsAfterSave();
    void tearDownLifecycle();

    // ---- State ----
    // The file, title and untitled flag: written on the main thread only
    // (adoptSavedAsFile), under fileLock_ for readers elsewhere.
    mutable std::mutex fileLock_;
    fs::path url_;
    bool isUntitled_;
    std::string displayName_;
    const double openedAt;
    const bool modeIsReadOnly;
    DegradedModePolicy degradedPolicy_;
    bool isTornDown_ = false;
    lognav::LogSeverityRules logSeverityRules_;
    // Runs inside a reload after the file was read and before it is watched
    // again, where another program's write can fall between the two.
    std::function<void()> reloadReadHook;

    // The storage, the events and the stores the parts work on: declared
    // before the parts, so that they outlive them.
    DocumentStorage storage_;
    DocumentEventSender events_;
    const std::shared_ptr<lognav::BookmarkStore> bookmarkStore_;
    const std::shared_ptr<lognav::MarkerStore> markerStore_;
    const std::shared_ptr<AnchorRegistry> anchors_ = std::make_shared<AnchorRegistry>();

    // The parts, each handed what it works on (and the others it asks).
    DocumentSaveState saveState_{storage_};
    DocumentIndexUpkeep indexUpkeep_{*this, storage_, events_};
    DocumentEdits edits_{*this, storage_, events_, *anchors_, indexUpkeep_};
    DocumentHistory history_{*this,        storage_,  events_,        edits_,
                             indexUpkeep_, *anchors_, *bookmarkStore_};
    DocumentLogTimestamps logTimestamps_{*this, storage_, events_};
    DocumentBookmarks bookmarks_{*this,           storage_,      events_, *anchors_,
                                 *bookmarkStore_, *markerStore_, tail_};
    DocumentTail tail_{*this,     storage_,       events_,    edits_,          indexUpkeep_,
                       *anchors_, logTimestamps_, bookmarks_, externalChanges_};
    DocumentExternalChanges externalChanges_{*this, storage_, events_, bookmarks_, tail_};
};

}  // namespace tavrin::document
