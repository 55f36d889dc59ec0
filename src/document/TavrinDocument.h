#pragma once
// One open file. The document owns the file's storage stack (mapping,
// original buffer, append buffer, piece table, line index, undo store), the
// services that watch the file, the crash-recovery journal writer, idle
// compaction and the bookmark and marker stores. It is the only writer of its
// storage: every change goes through applyEdit, applyLineEdits, undoBatch,
// redoBatch or replayRecoveredEdits. It talks to its window only through the
// callback properties below. Main thread only.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "document/DegradedModePolicy.h"
#include "document/FileWatcher.h"
#include "document/LargeFileOpenMode.h"
#include "document/TailFollower.h"
#include "lognav/BookmarkStore.h"
#include "lognav/LineEdit.h"
#include "lognav/LogSeverity.h"
#include "lognav/MarkerStore.h"
#include "persistence/AutoSaveCoordinator.h"
#include "platform/MainLoop.h"
#include "storage/AppendBuffer.h"
#include "storage/CompactionScheduler.h"
#include "storage/EncodingDetector.h"
#include "storage/InMemoryLineIndex.h"
#include "storage/MMapWrapper.h"
#include "storage/OriginalBuffer.h"
#include "storage/PieceTable.h"
#include "storage/Selection.h"
#include "storage/Transcoder.h"
#include "storage/UndoStore.h"
// file lifecycle
#include "lognav/BookmarkSidecar.h"
#include "lognav/LogTimestampSettings.h"
#include "platform/SystemError.h"

namespace tavrin::document {

namespace fs = std::filesystem;
using storage::ByteRange;
using storage::Selection;
using BulkLineEdit = lognav::BulkLineEdit;
using Progress = storage::InMemoryLineIndex::Progress;

// Why an edit entry did or did not change the document.
enum class EditStatus { refusedReadOnly, refusedWhileSaving, applied };

// The result of an edit entry; callers read what they need of it.
struct EditOutcome {
    uint64_t caret = 0;        // where the caret belongs afterwards
    int64_t netByteDelta = 0;  // inserted minus removed
    bool undoable = true;      // false only when an applied edit is not in the history
    bool applied = false;      // the piece table changed
    EditStatus status = EditStatus::applied;
    // Many-site edits: sites the piece table applied.
    int64_t sitesApplied = 0;

    bool operator==(const EditOutcome&) const = default;
};

// A caller's own undo budget for one operation.
struct UndoPreflight {
    int64_t capBytes = 0;
    int64_t estimatedWeightBytes = 0;
};

// What a replay of recovered edits did. `refused` counts the edits turned
// away because the document takes no edits now (read-only, saving);
// `skipped` counts the ones left out because the document no longer matched.
struct ReplayResult {
    int64_t applied = 0;
    int64_t skipped = 0;
    int64_t refused = 0;

    bool wasRefused() const { return refused > 0; }
    bool operator==(const ReplayResult&) const = default;
};

// Opening failed; the text names the cause.
struct DocumentOpenError {
    std::variant<storage::MMapError, storage::TranscodeError> underlying;
    std::string description() const;
};

class TavrinDocument : public persistence::AutoSaveSource,
                       public std::enable_shared_from_this<TavrinDocument> {
public:
    // A UTF-8 working copy the caller made before opening.
    struct PretranscodedWorkingCopy {
        storage::EncodingDetectionResult detection;
        fs::path scratchURL;
        std::optional<uint64_t> sourceBytesConsumed;
    };
    enum class ExternalLifecycleEvent { deleted, volumeRevoked, movedOrRenamed };
    enum class TailEventDuringSave { rotation, truncation };
    enum class CatchUpRefusal {
        notTail,
        saveInProgress,
        unsavedEdits,
        noBacklog,
        reloadFailed,
        sourceUnavailable
    };
    struct TierPromotionState {
        enum class Kind { failed, started, completed };
        Kind kind = Kind::started;
        std::string error;  // failed only
    };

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
    static constexpr int64_t kPromotionLineThreshold = 20'000'000;
    // Many-site edits from this many sites coalesce first and walk line
    // starts in windows instead of searching each site.
    static constexpr size_t kBulkSiteWalkThreshold = 1'024;
    static constexpr int64_t kBulkLineWindow = 65'536;
    // Batches with this many sub-edits are undone and redone in one pass.
    static constexpr size_t kBulkUndoThreshold = 64;

    static constexpr const char* kUndoRefusedMessage =
        "Undo couldn't rebuild that batch — nothing was changed";
    static constexpr const char* kRedoRefusedMessage =
        "Redo couldn't rebuild that batch — nothing was changed";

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

    // Encoding of a file: a forced one as given, else detected from its head.
    static storage::EncodingDetectionResult detectEncoding(
        const fs::path& url, std::optional<storage::DetectedEncoding> forced);
    // Where a tail of `lastBytes` starts: the first line start after
    // length − lastBytes within 8 MiB, else exactly there.
    static uint64_t tailStartOffset(const storage::PieceTable& pieceTable,
                                    const storage::OriginalBuffer& buffer, uint64_t lastBytes);
    // The size of a file by stat of its path; absent when stat fails.
    static std::optional<uint64_t> fileSizeAtPath(const fs::path& url);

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
    // Many sites in ascending, non-overlapping order, applied in one pass as
    // one undo step. Reports through onBulkLinesEdited and onBulkEditApplied.
    EditOutcome applyLineEdits(const std::vector<storage::PieceTable::BulkEditSite>& sites,
                               const std::string& description, Selection cursorBefore,
                               std::optional<UndoPreflight> undoPreflight = std::nullopt,
                               Progress progress = {});
    // The status-bar sentence for an entry that refused.
    std::string editUnavailableMessage(std::string_view action,
                                       const std::optional<EditOutcome>& outcome) const;
    void setLogSeverityRules(const lognav::LogSeverityRules& rules);

    // ---- Undo, redo, recovery ----
    std::optional<Selection> undoBatch(Progress progress = {});
    std::optional<Selection> redoBatch(Progress progress = {});
    ReplayResult replayRecoveredEdits(const std::vector<storage::UndoEntry>& edits);

    // ---- Line-index upkeep ----
    void scheduleIndexCoalesce(Progress progress);
    void coalesceIndexDeltas(Progress progress);
    void promoteIndexIfNeeded();
    // Starts the line-index build (the window does this after opening).
    void startIndexBuild(Progress progress = {});

    // ---- Save bracket (minimal: edits are refused while it is open) ----
    void beginSave();
    void endSave();

    // Stops the timers and services; removes the recovery journal unless a
    // save runs. The document is not used afterwards.
    void tearDown();

    // ---- Watcher ----
    void handleWatcherEvent(FileWatcher::Event event);

    // ---- AutoSaveSource ----
    const storage::UndoStore& autoSaveUndoStore() const override { return *undoStore; }
    fs::path autoSaveTargetURL() const override { return url; }
    bool autoSaveOverwriteAuthorized() const override { return externalOverwriteAuthorized; }

    // ---- Fields ----
    const fs::path url;
    std::shared_ptr<storage::MMapWrapper> mmap;
    std::shared_ptr<storage::OriginalBuffer> buffer;
    std::shared_ptr<storage::AppendBuffer> appendBuffer;
    std::shared_ptr<storage::PieceTable> pieceTable;
    std::shared_ptr<storage::InMemoryLineIndex> lineIndex;
    const std::unique_ptr<storage::UndoStore> undoStore;
    const double openedAt;
    LargeFileOpenMode openMode;
    bool isReplayingRecovery = false;
    bool recoveryReplayNeedsRebuild = false;
    const bool modeIsReadOnly;
    DegradedModePolicy degradedPolicy;
    bool initialIndexComplete = false;
    uint64_t localEditGeneration = 0;
    std::shared_ptr<FileWatcher> fileWatcher;
    std::shared_ptr<TailFollower> tailFollower;  // tail mode, once following starts
    std::shared_ptr<persistence::AutoSaveCoordinator> autoSaveCoordinator;
    std::shared_ptr<storage::CompactionScheduler> compactionScheduler;
    const std::shared_ptr<lognav::BookmarkStore> bookmarkStore;
    const std::shared_ptr<lognav::MarkerStore> markerStore;
    storage::DetectedEncoding sourceEncoding = storage::DetectedEncoding::utf8;
    std::optional<storage::DetectedEncoding> forcedEncoding;
    double encodingConfidence = 1.0;
    std::optional<storage::DetectedEncoding> encodingDamageSuspect;
    std::optional<fs::path> transcodeScratchURL;
    lognav::LogSeverityRules logSeverityRules;
    const bool isUntitled;
    const std::string displayName;
    bool isTornDown = false;
    bool isSaveInProgress = false;
    bool externalOverwriteAuthorized = false;
    std::optional<FileWatcher::Event> pendingWatcherEventDuringSave;
    std::optional<uint64_t> sourceLengthAtLoad;
    std::optional<uint64_t> sourceInodeAtLoad;
    platform::Timer coalesceTimer;

    // ---- Callback properties (installed by the window; any may be empty) ----
    std::function<void()> onDidReload;
    std::function<void(uint64_t start, uint64_t removed, uint64_t inserted,
                       int64_t lineCountChange)>
        onEditApplied;
    std::function<void()> onBulkEditApplied;
    std::function<void(const std::vector<BulkLineEdit>&)> onBulkLinesEdited;
    std::function<void(const std::string&)> onReplayRefused;
    std::function<void(int64_t line, int64_t removed, int64_t inserted)> onLinesEdited;
    std::function<void(ExternalLifecycleEvent)> onExternalLifecycleEvent;
    std::function<void()> onLogRulesChanged;
    std::function<void()> onEditBlockedDuringSave;
    std::function<void(const TierPromotionState&)> onTierPromotionStateChanged;
    std::function<void()> onExternalChangeNeedsPrompt;
    // Every watcher event as it arrives (before the document's own handling).
    std::function<void(FileWatcher::Event)> onWatcherEvent;

    // --- save bracket and reload ---
    // Documents between beginSave() and endSave(); quitting waits until it is empty.
    static std::vector<std::shared_ptr<TavrinDocument>>& documentsSaving();
    // Calls `resume` at once when no save runs, else when endSave() runs.
    void waitForSaveCompletion(std::function<void()> resume);
    // Whether the user's choice to keep this version over an external change
    // still applies to the file as it is now.
    bool authorizeExternalOverwrite();
    // Rebuilds the storage from the file on disk; false when nothing changed.
    // After a save the undo history stays and the finished index may be kept.
    bool reloadFromDisk(bool afterSave);
    // Replays a watcher or tail event held while a save ran.
    void replayDeferredEventsAfterSave();
    struct OverwriteIdentity {
        uint64_t inode = 0;
        int64_t modificationSeconds = 0;
        int64_t modificationNanoseconds = 0;
        bool operator==(const OverwriteIdentity&) const = default;
    };
    std::optional<OverwriteIdentity> authorizedOverwriteIdentity;
    std::vector<std::function<void()>> saveCompletionWaiters;
    std::optional<fs::path> pendingPostSaveWorkingCopyURL;
    bool lastSwapReusedWorkingCopy = false;
    bool lastSwapAdoptedIndex = false;
    bool tier1WroteToDiskSinceBaseline = false;
    std::optional<fs::path> pendingTier1PatchJournalURL;

    // --- external changes ---
    static constexpr double kDeletionRecheckDelay = 0.5;
    // No unsaved edits: the undo store sits at a valid save point.
    bool isClean() const;
    void handleExternalModification();
    void handleExternalDeletion(int64_t retriesLeft);
    // Looks for the file under a new path; true when one was found and recorded.
    bool followMovedFile();
    void restartFileWatcher();
    std::optional<std::string> movedToPath;
    std::vector<std::string> movedToPaths;

    // --- tail mode and slice windows ---
    static constexpr double kTailPollInterval = 1.0;
    static constexpr uint64_t kCatchUpKeepBytes = 67'108'864;      // 64 MiB
    static constexpr uint64_t kWindowExtensionBytes = 10'485'760;  // 10 MiB
    static constexpr uint64_t kSliceMoveWidth = 20'971'520;        // 20 MiB
    struct WindowExtensionResult {
        int64_t lineCountChange = 0;
        storage::LineIndexSnapshot snapshot;
        ByteRange newLoadedRange;
    };
    void setTailFollowing(bool on);
    std::shared_ptr<TailFollower> startTailFollower(std::optional<uint64_t> from);
    void stopTailFollower();
    // Bytes read by the follower; false declines them for a later tick.
    bool ingestTailBytes(std::span<const uint8_t> bytes);
    std::vector<uint8_t> transcodeTailBytes(std::span<const uint8_t> bytes);
    // The skipped source range, or absent with the reason in lastCatchUpRefusal.
    std::optional<ByteRange> catchUpToLive(uint64_t keepingLastBytes, bool force);
    std::optional<WindowExtensionResult> extendWindowBackward(uint64_t bytes);
    std::optional<WindowExtensionResult> extendWindowForward(uint64_t bytes,
                                                             Progress progress = {});
    bool moveSliceWindow(uint64_t centeredOn, uint64_t width);
    std::optional<TailEventDuringSave> pendingTailEventDuringSave;
    uint64_t tailBytesAppendedSinceOpen = 0;
    std::vector<uint8_t> tailTranscodeCarry;
    std::optional<ByteRange> lastTailSkip;
    std::optional<CatchUpRefusal> lastCatchUpRefusal;
    std::optional<std::vector<lognav::BookmarkAnchor>> pendingWindowMoveAnchors;
    std::function<void(uint64_t lag)> onTailLagChanged;
    std::function<void(uint64_t bytes)> onTailAppended;
    std::function<void()> onTailRotationDetected;
    std::function<void()> onTailTruncationDetected;
    std::function<void(int errorNumber)> onTailReadError;

    // --- bookmarks and markers ---
    static constexpr double kBookmarkPersistDelay = 2.0;
    static constexpr double kBookmarkPersistAfterRestoreDelay = 0.5;
    using BookmarkCompletion =
        std::function<void(const std::optional<lognav::BookmarkRestoreSummary>&)>;
    std::vector<lognav::BookmarkAnchor> currentBookmarkAnchors() const;
    void scheduleBookmarkPersist(double after);
    void persistBookmarksInBackground();
    void persistBookmarksNow();
    void restoreBookmarksIfNeeded(BookmarkCompletion completion);
    void reanchorBookmarks(std::vector<lognav::BookmarkAnchor> anchors, int64_t passesLeft,
                           BookmarkCompletion completion);
    void loadMarkersIfNeeded();
    void carryMarkerSidecarsAcrossMoves();
    // Anchors merged for an immediate write while the sidecar is unread.
    static std::vector<lognav::BookmarkAnchor> mergeSidecarAnchors(
        const std::vector<lognav::BookmarkAnchor>& current,
        const std::vector<lognav::BookmarkAnchor>& sidecar);
    // Writes the sidecar of `path` and mirrors it under every moved-to path.
    static void writeBookmarkSidecars(const std::vector<lognav::BookmarkAnchor>& anchors,
                                      const std::string& path,
                                      const std::vector<std::string>& movedToPaths);
    // Returns once every bookmark sidecar write queued so far has finished
    // (quitting waits for them).
    static void flushBookmarkSidecarWrites();
    bool markersLoaded = false;
    platform::Timer bookmarkPersistTimer;
    bool bookmarksRestored = false;
    bool bookmarkRestoreInFlight = false;
    bool bookmarkPersistDeferredUntilRestore = false;
    bool bookmarkPersistInFlight = false;
    // A status sentence for the window (bookmarks that could not be re-anchored).
    std::function<void(const std::string&)> onBookmarkStatusMessage;

    // --- log timestamps ---
    static constexpr double kTailTimestampInterval = 1.0;
    std::optional<lognav::LogTimestampFormat> detectLogTimestamps(bool notify);
    void setLogTimestampOverride(std::optional<lognav::LogTimestampSettings> settings);
    void noteTailGrowthForTimestamps();
    void refreshSyslogReference();
    // Modification time of the file (seconds since 1970), absent when stat fails.
    std::optional<double> fileModificationDate() const;
    std::optional<lognav::LogTimestampSettings> logTimestampSettings;
    bool logTimestampDetectionSettled = false;
    bool logTimestampDetectionRequested = false;
    double lastSyslogReferenceRefresh = 0;
    double lastTailGrowthDetection = 0;
    bool logTimestampOverridden = false;
    std::function<void()> onLogTimestampSettingsChanged;

    // --- untitled documents, diagnostics, teardown ---
    static constexpr const char* kUntitledFolderName = "untitled";
    static constexpr const char* kUntitledPrefix = "tavrin-untitled-";
    static constexpr uint64_t kMinimapSuppressedLength = 524'288'001;
    static constexpr double kConfidentEncoding = 0.9;
    struct UntitledError {
        std::variant<platform::SystemError, DocumentOpenError> underlying;
        std::string description() const;
    };
    struct DocumentDiagnostics {
        fs::path url;
        uint64_t fileSize = 0;
        std::string encoding;
        std::string lineEnding;
        int64_t indexedLines = 0;
        int64_t estimatedLines = 0;
        bool indexComplete = false;
        double indexProgressFraction = 0;
        double indexBuildSeconds = 0;
        int64_t indexChunks = 0;
        std::string indexTierName;
        int64_t deltaCount = 0;
        int64_t deltaMemoryBytes = 0;
        int64_t pieceCount = 0;
        uint64_t appendBufferBytes = 0;
        uint64_t documentLength = 0;
        int64_t undoDepth = 0;
        int64_t redoDepth = 0;
        int64_t undoMemoryBytes = 0;
        std::string undoCapSummary;
        bool isReadOnly = false;
        std::string openModeLabel;
        bool isDegraded = false;
        bool minimapSuppressed = false;
        bool isTailFollowing = false;
        uint64_t tailBytesAppendedSinceOpen = 0;
        uint64_t tailLagBytes = 0;
        std::optional<ByteRange> tailLastSkip;
        double secondsSinceOpen = 0;
        int64_t compactionRuns = 0;
        int64_t compactionPiecesMerged = 0;
        bool compactionRunning = false;
    };
    // Counts untitled requests in this process (also failed ones).
    static inline int64_t untitledCounter = 0;
    static std::expected<std::shared_ptr<TavrinDocument>, UntitledError> makeUntitled();
    // Application Support/Tavrin/untitled, created 0700 when missing.
    static std::expected<fs::path, platform::SystemError> untitledDirectory();
    void removeUntitledBackingFile();
    DocumentDiagnostics makeDiagnostics() const;
    void discardScratchFiles(bool includingJournalAndBackingFile);
    static std::string openModeLabel(const LargeFileOpenMode& mode);

private:
    struct Private {};

public:
    TavrinDocument(Private, const fs::path& url, LargeFileOpenMode openMode, bool isUntitled,
                   std::string displayName);

private:
    struct RemovedInfo;
    void startServices();
    uint8_t terminatorByte() const;
    void setUndoCap(const std::optional<UndoPreflight>& preflight, bool& tooLarge);
    // Keeps the line index, bookmarks and window in step with one change.
    void propagateEdit(const std::optional<storage::PieceTable::EditResult>& deletion,
                       const std::optional<storage::PieceTable::EditResult>& insertion,
                       std::span<const uint8_t> removedBytes, int64_t removedTerminatorPrecount,
                       bool removedBytesCopied, std::optional<uint8_t> lastRemovedByte,
                       const Progress& progress);
    // The last base line starting at or before a base offset.
    int64_t baseLineFor(uint64_t baseStart, const storage::LineIndexSnapshot& snapshot) const;
    // The same as the public entry, with the pending-delta count known.
    void scheduleIndexCoalesce(Progress progress, size_t pendingCount);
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
    void revertEntry(const storage::UndoEntry& entry, const Progress& progress);
    void reapplyEntry(const storage::UndoEntry& entry, const Progress& progress);
    bool applyBulkLineEdits(const std::vector<storage::UndoEntry>& subEdits, bool undo,
                            const Progress& progress);
    std::optional<Selection> undoOrRedo(bool undo, const Progress& progress);

    // --- file lifecycle ---
    // Hands followed bytes to the document while it exists.
    std::shared_ptr<TailSink> tailSink_;
    // The line index of the current open mode over the current piece table.
    std::shared_ptr<storage::InMemoryLineIndex> makeLineIndexForOpenMode() const;
    // A build of the current line index that stops because the file lost
    // bytes under it is handled as a change of the file on disk.
    void watchLineIndexBuild();
    void finishSaveBracket();
    void routeWatcherEvent(FileWatcher::Event event);
    // Reloads when possible; otherwise reports movedOrRenamed.
    void reloadOrReportMoved();
    void tearDownLifecycle();
};

// Counts one byte in a span.
int64_t countByte(std::span<const uint8_t> bytes, uint8_t byte);

// The line edit a single change makes of the numbering, for bookmarks:
// `line` is the line holding `start` in `pre`.
lognav::LineEdit lineEditForChange(const storage::LineIndexSnapshot& pre, int64_t line,
                                   uint64_t start, uint64_t removedEnd, int64_t removedTerminators,
                                   int64_t insertedTerminators,
                                   std::optional<uint8_t> lastInsertedByte,
                                   std::optional<uint8_t> lastRemovedByte, uint8_t terminator);

// Whether a file is an untitled backing file: named with the untitled prefix,
// in the untitled folder or the private temporary folder.
bool isUntitledScratchURL(const fs::path& url);
using DocumentDiagnostics = TavrinDocument::DocumentDiagnostics;

}  // namespace tavrin::document
