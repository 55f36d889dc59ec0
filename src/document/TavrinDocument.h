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
    enum class CatchUpRefusal { notTail, saveInProgress, unsavedEdits, noBacklog, reloadFailed, sourceUnavailable };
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

    static constexpr const char* kUndoRefusedMessage = "Undo couldn't rebuild that batch — nothing was changed";
    static constexpr const char* kRedoRefusedMessage = "Redo couldn't rebuild that batch — nothing was changed";

    // Opens a document on a file. Fails when the file cannot be mapped or
    // converted to UTF-8.
    static std::expected<std::shared_ptr<TavrinDocument>, DocumentOpenError> open(
        const fs::path& url, LargeFileOpenMode openMode,
        std::optional<storage::DetectedEncoding> forcedEncoding = std::nullopt, bool isUntitled = false,
        std::optional<std::string> displayName = std::nullopt,
        std::optional<PretranscodedWorkingCopy> pretranscoded = std::nullopt);
    ~TavrinDocument() override;
    TavrinDocument(const TavrinDocument&) = delete;
    TavrinDocument& operator=(const TavrinDocument&) = delete;

    // Encoding of a file: a forced one as given, else detected from its head.
    static storage::EncodingDetectionResult detectEncoding(const fs::path& url,
                                                           std::optional<storage::DetectedEncoding> forced);
    // Where a tail of `lastBytes` starts: the first line start after
    // length − lastBytes within 8 MiB, else exactly there.
    static uint64_t tailStartOffset(const storage::PieceTable& pieceTable, const storage::OriginalBuffer& buffer,
                                    uint64_t lastBytes);
    // The size of a file by stat of its path; absent when stat fails.
    static std::optional<uint64_t> fileSizeAtPath(const fs::path& url);

    // ---- Edits ----
    EditOutcome applyEdit(ByteRange range, std::span<const uint8_t> replacement, Selection cursorBefore,
                          std::optional<UndoPreflight> undoPreflight = std::nullopt, Progress progress = {});
    EditOutcome applyEdit(ByteRange range, std::string_view replacement, Selection cursorBefore,
                          std::optional<UndoPreflight> undoPreflight = std::nullopt, Progress progress = {}) {
        return applyEdit(range, std::span(reinterpret_cast<const uint8_t*>(replacement.data()), replacement.size()),
                         cursorBefore, undoPreflight, std::move(progress));
    }
    // Many sites in ascending, non-overlapping order, applied in one pass as
    // one undo step. Reports through onBulkLinesEdited and onBulkEditApplied.
    EditOutcome applyLineEdits(const std::vector<storage::PieceTable::BulkEditSite>& sites,
                               const std::string& description, Selection cursorBefore,
                               std::optional<UndoPreflight> undoPreflight = std::nullopt, Progress progress = {});
    // The status-bar sentence for an entry that refused.
    std::string editUnavailableMessage(std::string_view action, const std::optional<EditOutcome>& outcome) const;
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
    std::function<void(uint64_t start, uint64_t removed, uint64_t inserted, int64_t lineCountChange)> onEditApplied;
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
                       bool removedBytesCopied, std::optional<uint8_t> lastRemovedByte, const Progress& progress);
    int64_t baseLineFor(uint64_t baseStart) const;
    void restartIndex(const Progress& progress);
    std::optional<std::vector<int64_t>> siteLines(const std::vector<storage::PieceTable::BulkEditSite>& sites,
                                                  const storage::LineIndexSnapshot& snapshot) const;
    storage::LineIndexSnapshot preBulkSnapshot(size_t siteCount, const Progress& progress);
    // The bulk report in two halves: the line edits are worked out from the
    // pre-edit snapshots before the index changes (a fold or restart
    // rewrites the storage those snapshots share), then published.
    std::vector<BulkLineEdit> bulkLineEdits(const std::vector<int64_t>& lines,
                                            const std::vector<storage::PieceTable::BulkEditSite>& sites,
                                            const std::vector<int64_t>& removedTerminators,
                                            const std::optional<std::vector<bool>>& applied,
                                            const storage::LineIndexSnapshot& lineSnapshot,
                                            const storage::PieceTableSnapshot& pieceSnapshot) const;
    void publishBulkLineEdits(const std::vector<BulkLineEdit>& edits);
    void revertEntry(const storage::UndoEntry& entry, const Progress& progress);
    void reapplyEntry(const storage::UndoEntry& entry, const Progress& progress);
    bool applyBulkLineEdits(const std::vector<storage::UndoEntry>& subEdits, bool undo, const Progress& progress);
    std::optional<Selection> undoOrRedo(bool undo, const Progress& progress);
};

// Counts one byte in a span.
int64_t countByte(std::span<const uint8_t> bytes, uint8_t byte);

// The line edit a single change makes of the numbering, for bookmarks:
// `line` is the line holding `start` in `pre`.
lognav::LineEdit lineEditForChange(const storage::LineIndexSnapshot& pre, int64_t line, uint64_t start,
                                   uint64_t removedEnd, int64_t removedTerminators, int64_t insertedTerminators,
                                   std::optional<uint8_t> lastInsertedByte, std::optional<uint8_t> lastRemovedByte,
                                   uint8_t terminator);

}  // namespace tavrin::document
