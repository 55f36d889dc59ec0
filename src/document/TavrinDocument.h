#pragma once
// One open file. The document owns the file's storage stack (mapping,
// original buffer, append buffer, piece table, line index, undo store), the
// services that watch the file, the crash-recovery journal writer, idle
// compaction and the bookmark and marker stores. It is the only writer of its
// storage: every change goes through applyEdit, applyLineEdits or its
// history's undo, redo and replay of recovered edits.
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
//     DocumentSaving), reloading and external changes.
//   - Collaborators it owns and hands out, which work on its storage as its
//     friends: history() (undo, redo and recovered edits, DocumentHistory),
//     tail() (tail mode and slice windows, DocumentTail), bookmarks()
//     (DocumentBookmarks), logTimestamps() (DocumentLogTimestamps) and
//     indexUpkeep() (the line index's build, folding and promotion,
//     DocumentIndexUpkeep). Untitled documents are made by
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
#include "document/DocumentEvents.h"
#include "document/DocumentHistory.h"
#include "document/DocumentIndexUpkeep.h"
#include "document/DocumentLogTimestamps.h"
#include "document/DocumentOpenError.h"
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
// file lifecycle

namespace tavrin::storage {
class CompactionScheduler;
class MMapWrapper;
}  // namespace tavrin::storage

namespace tavrin::document {

namespace fs = std::filesystem;
using storage::ByteRange;
using storage::Selection;
using Progress = storage::InMemoryLineIndex::Progress;

class DocumentSaving;
class FileWatcher;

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
    struct OverwriteIdentity {
        uint64_t inode = 0;
        int64_t modificationSeconds = 0;
        int64_t modificationNanoseconds = 0;
        bool operator==(const OverwriteIdentity&) const = default;
    };
    using UntitledError = document::UntitledError;
    using DocumentDiagnostics = document::DocumentDiagnostics;
    using BookmarkCompletion = DocumentBookmarks::Completion;

    // Constants of the document.
    static constexpr double kAutoSaveInterval = 30.0;
    static constexpr int64_t kCompactionPieceThreshold = 100'000;
    static constexpr double kCompactionIdleInterval = 2.0;
    static constexpr size_t kEncodingSampleBytes = 262'144;
    // Over-budget removals are counted in chunks of this size.
    static constexpr uint64_t kCountChunkBytes = 8'388'608;
    // Coalescing of pending line-index deltas.
    static constexpr double kCoalesceDelay = 2.0;
    static constexpr size_t kCoalesceMaxPendingDeltas = 999;
    static constexpr int64_t kCoalesceMaxDeltaWeight = 52'428'800;
    // Many-site edits from this many sites coalesce first and walk line
    // starts in windows instead of searching each site.
    static constexpr size_t kBulkSiteWalkThreshold = 1'024;
    static constexpr int64_t kBulkLineWindow = 65'536;
    // Batches with this many sub-edits are undone and redone in one pass.
    static constexpr size_t kBulkUndoThreshold = 64;
    static constexpr size_t kCompactSiteThreshold = document::kCompactSiteThreshold;
    static constexpr double kDeletionRecheckDelay = 0.5;
    static constexpr double kTailPollInterval = 1.0;
    static constexpr uint64_t kCatchUpKeepBytes = 67'108'864;      // 64 MiB
    static constexpr uint64_t kWindowExtensionBytes = 10'485'760;  // 10 MiB
    static constexpr uint64_t kSliceMoveWidth = 20'971'520;        // 20 MiB
    static constexpr double kBookmarkPersistDelay = 2.0;
    static constexpr double kBookmarkPersistAfterRestoreDelay = 0.5;
    static constexpr double kTailTimestampInterval = 1.0;
    static constexpr double kConfidentEncoding = 0.9;

    static constexpr const char* kUndoRefusedMessage =
        "Undo couldn't rebuild that batch — nothing was changed";
    static constexpr const char* kRedoRefusedMessage =
        "Redo couldn't rebuild that batch — nothing was changed";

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
    DocumentDiagnostics makeDiagnostics() const;

    bool isReadOnly() const;
    // Unsaved edits: the undo store is not at a save point.
    bool isDirty() const;
    bool isSaveInProgress() const;
    bool isTornDown() const;
    // The first index build the window started has completed.
    bool initialIndexComplete() const;
    // Source sequences the UTF-8 working copy could not decode; a save warns
    // before it writes their replacement characters.
    uint64_t workingCopyReplacementCount() const { return workingCopyReplacementCount_; }
    // The undo and redo history (DocumentHistory.h).
    DocumentHistory& history() { return history_; }
    const DocumentHistory& history() const { return history_; }
    // Crash recovery: auto-save runs (not for read-only inspection), and the
    // journal it last wrote.
    bool isAutoSaving() const;
    std::optional<fs::path> recoveryJournalURL() const;
    bool hasIdleCompaction() const;
    bool isWatchingFile() const;

    // The stores of bookmarks and markers (their changes are observed on the
    // stores themselves).
    lognav::BookmarkStore& bookmarkStore() const;
    lognav::MarkerStore& markerStore() const;
    // Byte ranges and lines that features keep of this document: moved with
    // every change of the text before observers hear of it (Anchors.h).
    AnchorRegistry& anchors() const { return *anchors_; }
    const lognav::LogSeverityRules& logSeverityRules() const;
    // Log timestamp detection and its override (DocumentLogTimestamps.h).
    DocumentLogTimestamps& logTimestamps() { return logTimestamps_; }
    const DocumentLogTimestamps& logTimestamps() const { return logTimestamps_; }
    // The document's side of bookmarks and markers (DocumentBookmarks.h).
    DocumentBookmarks& bookmarks() { return bookmarks_; }
    const DocumentBookmarks& bookmarks() const { return bookmarks_; }

    // Tail mode and slice windows (DocumentTail.h).
    DocumentTail& tail() { return tail_; }
    const DocumentTail& tail() const { return tail_; }

    // Saving and external changes.
    const std::optional<FileWatcherEvent>& pendingWatcherEventDuringSave() const;
    // The last reload after a save kept the finished line index (no new
    // build is needed) / mapped the working copy the save left.
    bool lastSwapAdoptedIndex() const;
    bool lastSwapReusedWorkingCopy() const;
    bool externalOverwriteAuthorized() const;
    const std::optional<OverwriteIdentity>& authorizedOverwriteIdentity() const;
    const std::optional<std::string>& movedToPath() const;
    const std::vector<std::string>& movedToPaths() const;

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
    // sites on.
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

    // The line index's build, delta folding and tier promotion
    // (DocumentIndexUpkeep.h).
    DocumentIndexUpkeep& indexUpkeep() { return indexUpkeep_; }
    const DocumentIndexUpkeep& indexUpkeep() const { return indexUpkeep_; }

    // ---- Save bracket and reload ----
    // Edits are refused between beginSave() and endSave().
    void beginSave();
    void endSave();
    // Documents between beginSave() and endSave(); quitting waits until it is empty.
    static std::vector<std::shared_ptr<TavrinDocument>>& documentsSaving();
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
    // The file the document reads started with its encoding's byte-order
    // mark (a UTF-8 file: read from the mapping; a transcoded one: from the
    // transcoder).
    bool sourceHasByteOrderMark() const;
    // "Keep Mine": the user keeps this version over an external change. The
    // watcher stops until the next reload, and a save may replace the file
    // while it stays the file it is now.
    void keepThisVersionOverExternalChange();
    // Whether that choice still applies to the file as it is now.
    bool authorizeExternalOverwrite();

    // Stops the timers and services; removes the recovery journal unless a
    // save runs. The document is not used afterwards.
    void tearDown();

    // ---- External changes ----
    // A watcher event (the document's watcher delivers them here).
    void handleWatcherEvent(FileWatcherEvent event);
    // No unsaved edits: the undo store sits at a valid save point.
    bool isClean() const;

    // ---- AutoSaveSource ----
    const storage::UndoStore& autoSaveUndoStore() const override { return *undoStore_; }
    fs::path autoSaveTargetURL() const override { return url_; }
    bool autoSaveOverwriteAuthorized() const override { return externalOverwriteAuthorized_; }

private:
    struct Private {};

public:
    TavrinDocument(Private, const fs::path& url, LargeFileOpenMode openMode, bool isUntitled,
                   std::string displayName);

private:
    // The save road works on the document's storage and flags.
    friend class DocumentSaving;
    // The collaborators the document hands out work on its storage.
    friend class DocumentBookmarks;
    friend class DocumentHistory;
    friend class DocumentIndexUpkeep;
    friend class DocumentLogTimestamps;
    friend class DocumentTail;
    // What tests set and read of the document beyond its entries
    // (TavrinDocumentTesting.h).
    friend struct TavrinDocumentTesting;

    // The size of a file by stat of its path; absent when stat fails.
    static std::optional<uint64_t> fileSizeAtPath(const fs::path& url);
    void removeUntitledBackingFile();
    void discardScratchFiles(bool includingJournalAndBackingFile);
    // Runs inside a reload after the file was read and before it is watched
    // again, where another program's write can fall between the two.
    std::function<void()> reloadReadHook;

    // ---- State ----
    // The document's events, with the right to tell them (handed to the
    // parts that work for it).
    DocumentEventSender events_;
    // The file, title and untitled flag: written on the main thread only
    // (adoptSavedAsFile), under fileLock_ for readers elsewhere.
    mutable std::mutex fileLock_;
    fs::path url_;
    std::shared_ptr<storage::MMapWrapper> mmap;
    std::shared_ptr<storage::OriginalBuffer> buffer;
    std::shared_ptr<storage::AppendBuffer> appendBuffer;
    std::shared_ptr<storage::PieceTable> pieceTable;
    std::shared_ptr<storage::InMemoryLineIndex> lineIndex;
    const std::unique_ptr<storage::UndoStore> undoStore_;
    const double openedAt;
    LargeFileOpenMode openMode_;
    bool isReplayingRecovery = false;
    bool recoveryReplayNeedsRebuild = false;
    const bool modeIsReadOnly;
    DegradedModePolicy degradedPolicy_;
    bool initialIndexComplete_ = false;
    uint64_t workingCopyReplacementCount_ = 0;
    uint64_t localEditGeneration_ = 0;
    std::shared_ptr<FileWatcher> fileWatcher;
    platform::ObserverToken fileWatcherObserver_;
    std::shared_ptr<persistence::AutoSaveCoordinator> autoSaveCoordinator;
    std::shared_ptr<storage::CompactionScheduler> compactionScheduler;
    const std::shared_ptr<lognav::BookmarkStore> bookmarkStore_;
    const std::shared_ptr<lognav::MarkerStore> markerStore_;
    const std::shared_ptr<AnchorRegistry> anchors_ = std::make_shared<AnchorRegistry>();
    storage::DetectedEncoding sourceEncoding_ = storage::DetectedEncoding::utf8;
    std::optional<storage::DetectedEncoding> forcedEncoding_;
    double encodingConfidence_ = 1.0;
    std::optional<storage::DetectedEncoding> encodingDamageSuspect_;
    std::optional<fs::path> transcodeScratchURL_;
    // A transcoded source started with its byte-order mark.
    bool sourceHadByteOrderMark_ = false;
    lognav::LogSeverityRules logSeverityRules_;
    bool isUntitled_;
    std::string displayName_;
    bool isTornDown_ = false;
    bool isSaveInProgress_ = false;
    bool externalOverwriteAuthorized_ = false;
    std::optional<FileWatcherEvent> pendingWatcherEventDuringSave_;
    std::optional<uint64_t> sourceLengthAtLoad_;
    std::optional<uint64_t> sourceInodeAtLoad;
    // A transcoded document's source file as its working copy was made from
    // it (the copy a save left stands for the file that save wrote): a save
    // replaces the file only while it is still this one, and a change seen
    // on disk is our own when the file is this one.
    std::optional<storage::FileIdentity> sourceIdentityAtLoad_;
    // save bracket and reload
    std::optional<OverwriteIdentity> authorizedOverwriteIdentity_;
    std::vector<std::function<void()>> saveCompletionWaiters;
    std::optional<fs::path> pendingPostSaveWorkingCopyURL;
    std::optional<storage::FileIdentity> pendingPostSaveSourceIdentity_;
    bool lastSwapReusedWorkingCopy_ = false;
    bool lastSwapAdoptedIndex_ = false;
    bool tier1WroteToDiskSinceBaseline = false;
    std::optional<fs::path> pendingTier1PatchJournalURL;

    // external changes
    std::optional<std::string> movedToPath_;
    std::vector<std::string> movedToPaths_;

    // The collaborators the document hands out: declared last, so that they
    // go first, while the storage they work on is still there.
    DocumentHistory history_{*this};
    DocumentTail tail_{*this};
    DocumentBookmarks bookmarks_{*this};
    DocumentLogTimestamps logTimestamps_{*this};
    DocumentIndexUpkeep indexUpkeep_{*this};

    // ---- Internals ----
    struct RemovedInfo;
    void startServices();
    uint8_t terminatorByte() const;
    // The progress a caller passed, also delivered to onIndexProgress.
    Progress indexProgress(Progress caller);
    void notifyIndexProgress(const storage::LineIndexSnapshot& snapshot);
    friend struct ObservedProgress;
    void setUndoCap(const std::optional<UndoPreflight>& preflight, bool& tooLarge);
    // Keeps the line index, bookmarks and window in step with one change.
    void propagateEdit(const std::optional<storage::PieceTable::EditResult>& deletion,
                       const std::optional<storage::PieceTable::EditResult>& insertion,
                       std::span<const uint8_t> removedBytes, int64_t removedTerminatorPrecount,
                       bool removedBytesCopied, std::optional<uint8_t> lastRemovedByte,
                       const Progress& progress,
                       const std::vector<uint64_t>* insertedRelativeStarts = nullptr);
    // The last base line starting at or before a base offset.
    int64_t baseLineFor(uint64_t baseStart, const storage::LineIndexSnapshot& snapshot) const;
    void restartIndex(const Progress& progress);
    std::optional<std::vector<int64_t>> siteLines(
        const std::vector<storage::PieceTable::BulkEditSite>& sites,
        const storage::LineIndexSnapshot& snapshot) const;
    storage::LineIndexSnapshot preBulkSnapshot(size_t siteCount, const Progress& progress);
    // The bulk report in two halves: the line edits are worked out from the
    // pre-edit snapshots before the index changes (a fold or restart
    // rewrites the storage those snapshots share), then published.
    std::vector<BulkLineEdit> bulkLineEdits(
        const std::vector<int64_t>& lines,
        const std::vector<storage::PieceTable::BulkEditSite>& sites,
        const std::vector<int64_t>& removedTerminators,
        const std::optional<std::vector<bool>>& applied,
        const storage::LineIndexSnapshot& lineSnapshot,
        const storage::PieceTableSnapshot& pieceSnapshot) const;
    void publishBulkLineEdits(const std::vector<BulkLineEdit>& edits);
    // The refusal of an edit entry while the document takes no edits
    // (read-only, saving), or absent.
    std::optional<EditOutcome> refusedEdit(Selection cursorBefore);
    // The sites' part of a compact preparation (any thread).
    static void prepareCompactPass(const CompactEditBase& base, const storage::CompactSites& sites,
                                   PreparedCompactEdits& into);
    // The line shifts of a prepared pass applied ahead to a copy of the
    // base's index entries (any thread), so that the commit swaps them in
    // instead of moving every line start on the main thread.
    static void prepareLineShifts(const CompactEditBase& base, PreparedCompactEdits& into);
    // The table and line index change of a prepared pass (main thread):
    // false when the table moved on since its base.
    bool commitCompactPass(PreparedCompactEdits& prepared, bool restartIndexAfter,
                           const Progress& progress);
    // Puts `pieces` in place of the whole text and builds the index again.
    void swapWholeText(std::span<const storage::Piece> pieces, const Progress& progress);

    // file lifecycle
    bool reloadStorage(bool afterSave);
    // The line index of the current open mode over the current piece table.
    std::shared_ptr<storage::InMemoryLineIndex> makeLineIndexForOpenMode() const;
    // A build of the current line index that stops because the file lost
    // bytes under it is handled as a change of the file on disk.
    void watchLineIndexBuild();
    void finishSaveBracket();
    // Replays a watcher or tail event held while a save ran.
    void replayDeferredEventsAfterSave();
    // Whether the file at the document's path is the one its storage was
    // loaded from: the mapped file, or a transcoded document's source.
    bool pathNamesLoadedFile() const;
    // Whether the file at the path is no longer the bytes the storage was
    // loaded from (another inode, size or modification time); false when
    // nothing is there or a transcoded source's identity is unknown.
    bool fileChangedSinceLoad() const;
    void routeWatcherEvent(FileWatcherEvent event);
    void handleExternalModification();
    void handleExternalDeletion(int64_t retriesLeft);
    // Looks for the file under a new path; true when one was found and recorded.
    bool followMovedFile();
    void restartFileWatcher();
    // Reloads when possible; otherwise reports movedOrRenamed.
    void reloadOrReportMoved();
    void tearDownLifecycle();
};

// Counts one byte in a span.
int64_t countByte(std::span<const uint8_t> bytes, uint8_t byte);

// Moves the registered anchors through the sites a many-site edit applied
// (`applied` absent: all of them).
void moveAnchorsThroughSites(AnchorRegistry& anchors,
                             const std::vector<storage::PieceTable::BulkEditSite>& sites,
                             const std::vector<bool>* applied);
void moveAnchorsThroughSites(AnchorRegistry& anchors, const storage::CompactSites& sites,
                             const std::vector<bool>* applied);

// The line edit a single change makes of the numbering, as reported to line
// anchors that follow reports (bookmarks):
// `line` is the line holding `start` in `pre`.
lognav::LineEdit lineEditForChange(const storage::LineIndexSnapshot& pre, int64_t line,
                                   uint64_t start, uint64_t removedEnd, int64_t removedTerminators,
                                   int64_t insertedTerminators,
                                   std::optional<uint8_t> lastInsertedByte,
                                   std::optional<uint8_t> lastRemovedByte, uint8_t terminator);

}  // namespace tavrin::document
