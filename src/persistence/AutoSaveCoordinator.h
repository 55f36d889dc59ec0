#pragma once
// Keeps one writable document's crash-recovery journal in step with its
// unsaved edits. Every interval it looks at the document's undo history: it
// rewrites the journal while the unsaved edits can be listed as edits from
// the file on disk, removes it when the document is back at its save point
// or when the unsaved state can no longer be expressed that way, and tells
// the window once when the edits stop being covered. Decisions run on the
// main thread; the write itself runs on a background queue.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "persistence/RecoveryJournal.h"
#include "platform/MainLoop.h"
#include "platform/ObserverList.h"
#include "storage/UndoStore.h"

namespace tavrin::persistence {

namespace fs = std::filesystem;

// What the coordinator reads of its document.
class AutoSaveSource {
public:
    virtual ~AutoSaveSource() = default;
    virtual const storage::UndoStore& autoSaveUndoStore() const = 0;
    virtual fs::path autoSaveTargetURL() const = 0;
    // The user chose to keep the in-memory version over an external change.
    virtual bool autoSaveOverwriteAuthorized() const = 0;
};

class AutoSaveCoordinator : public std::enable_shared_from_this<AutoSaveCoordinator> {
public:
    static constexpr int64_t kMemoryCapBytes = 52'428'800;

    static constexpr const char* kNoLocationText =
        "Crash-recovery journal has no writable location — unsaved changes are not covered. Save "
        "soon.";
    static constexpr const char* kSizeCapText =
        "Crash-recovery journal paused — unsaved changes exceed its size cap. Save soon.";
    static constexpr const char* kWriteFailedText =
        "Crash-recovery journal couldn't be written — unsaved changes are not covered until it "
        "recovers. Save soon.";
    static constexpr const char* kUnexpressibleText =
        "Crash-recovery journal paused — unsaved changes can't be replayed onto the file on disk. "
        "Save soon.";
    static constexpr const char* kUnexpressibleError =
        "skipped: unsaved content without an expressible edit list";

    // Holds the document weakly. The journal is "<UUID>.recoveryjournal" in
    // the recovery folder, or absent (with a log line) when that folder
    // cannot be made. Never fails.
    static std::shared_ptr<AutoSaveCoordinator> make(std::weak_ptr<AutoSaveSource> document,
                                                     double interval);
    ~AutoSaveCoordinator();
    AutoSaveCoordinator(const AutoSaveCoordinator&) = delete;
    AutoSaveCoordinator& operator=(const AutoSaveCoordinator&) = delete;

    // Arms the repeating timer; a second call does nothing.
    void start();
    // Invalidates the timer.
    void stop();
    // The document is closing or its changes are thrown away: stops the
    // timer and removes the journal; a write still running removes the file
    // it placed when it finishes.
    void discardJournal();
    // One pass. The timer runs it with false; a restore runs it with true,
    // writing on the calling thread.
    void tick(bool synchronous);
    // Applies a write's result on the main thread.
    void recordWriteOutcome(const std::optional<RecoveryJournalError>& error, double writtenAt);

    // One undo step as a journal record.
    static RecoveryJournal::Edit journalEdit(const storage::UndoEntry& entry);

    std::optional<fs::path> journalURL;
    double interval = 30.0;
    platform::Timer timer;
    int64_t memoryCapBytes = kMemoryCapBytes;
    std::optional<double> lastWriteAt;
    std::optional<std::string> lastWriteError;
    bool skippedDueToSizeCap = false;
    bool writeInFlight = false;
    platform::ObserverList<AutoSaveCoordinator, std::string> onCoverageLapsed;
    bool reportedWriteFailure = false;
    bool reportedUnexpressible = false;

private:
    // Shared with background writes: a write holds the lock while it runs
    // (so a synchronous pass never writes the same temporary file at the
    // same time), and a removal bumps the epoch so that a write started
    // before it is dropped or removes what it placed.
    struct Gate {
        std::mutex writeLock;
        std::atomic<uint64_t> epoch{0};
    };

    AutoSaveCoordinator(std::weak_ptr<AutoSaveSource> document, double interval);
    void removeJournal();

    std::weak_ptr<AutoSaveSource> document_;
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    bool discarded_ = false;
    // Whether a journal may be on disk: one may be left from before this
    // coordinator (so the first removal always runs), or a write has started
    // since the last removal.
    bool journalMayExist_ = true;
};

}  // namespace tavrin::persistence
