#include "persistence/AutoSaveCoordinator.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "persistence/DurableFile.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/OwnerToken.h"
#include "platform/Paths.h"
#include "platform/Queues.h"

namespace tavrin::persistence {

namespace {

// The unsaved edits, batches opened into their sub-edits in stored order; a
// batch of compact sites stays one entry here (journalled site by site).
std::vector<const storage::UndoEntry*> flattenedUnsavedEdits(const storage::UndoStore& store) {
    std::vector<const storage::UndoEntry*> flat;
    for (const auto& entry : store.entriesSinceSavePoint()) {
        if (entry.batchSubEdits) {
            for (const auto& sub : *entry.batchSubEdits) flat.push_back(&sub);
        } else {
            flat.push_back(&entry);
        }
    }
    return flat;
}

storage::FileIdentity targetIdentity(const AutoSaveSource& document) {
    if (document.autoSaveOverwriteAuthorized()) return {};
    struct stat st {};
    if (::stat(document.autoSaveTargetURL().c_str(), &st) != 0) return {};
    storage::FileIdentity identity;
    identity.dev = static_cast<int32_t>(st.st_dev);
    identity.inode = st.st_ino;
    identity.size = st.st_size;
    identity.mtimeSec = st.st_mtim.tv_sec;
    identity.mtimeNsec = st.st_mtim.tv_nsec;
    return identity;
}

}  // namespace

std::shared_ptr<AutoSaveCoordinator> AutoSaveCoordinator::make(
    std::weak_ptr<AutoSaveSource> document, double interval) {
    return std::shared_ptr<AutoSaveCoordinator>(
        new AutoSaveCoordinator(std::move(document), interval));
}

AutoSaveCoordinator::AutoSaveCoordinator(std::weak_ptr<AutoSaveSource> document, double interval)
    : interval(interval), document_(std::move(document)) {
    auto folder = RecoveryJournal::directoryURL();
    if (folder) {
        journalURL = *folder / (platform::uuidString() + RecoveryJournal::kExtension);
    } else {
        lastWriteError = "journal location unavailable: " + folder.error().description();
        platform::log(*lastWriteError);
    }
}

AutoSaveCoordinator::~AutoSaveCoordinator() = default;

void AutoSaveCoordinator::start() {
    if (timer.isActive() || discarded_) return;
    auto tick =
        platform::whileAlive(weak_from_this(), [](AutoSaveCoordinator& self) { self.tick(false); });
    timer = platform::Timer(platform::mainLoop().scheduleRepeating(
        interval, [tick] { platform::mainLoop().post(tick); }));
}

void AutoSaveCoordinator::stop() {
    timer.cancel();
}

void AutoSaveCoordinator::discardJournal() {
    stop();
    discarded_ = true;
    removeJournal();
}

void AutoSaveCoordinator::removeJournal() {
    // Once removed, the journal stays gone until a write starts again: every
    // timer pass at the save point would otherwise unlink nothing and sync
    // the recovery folder on the main thread (milliseconds each time).
    if (!journalURL || !journalMayExist_) return;
    journalMayExist_ = false;
    gate_->epoch.fetch_add(1);
    // No journal on disk (none was written, or the last one went): nothing
    // to remove, and no folder to sync, which would wait for every write the
    // disk has queued (at the close of a document whose line index fills a
    // scratch file, seconds). A write still running sees the new epoch and
    // takes back what it puts in place.
    struct stat st {};
    if (::lstat(journalURL->c_str(), &st) != 0 && errno == ENOENT) return;
    removeFileAndSyncParent(*journalURL);
}

RecoveryJournal::Edit AutoSaveCoordinator::journalEdit(const storage::UndoEntry& entry) {
    RecoveryJournal::Edit edit;
    edit.docOffsetAtEdit = entry.docOffsetAtEdit;
    edit.originalBytes = entry.originalBytes;
    edit.insertedBytes = entry.insertedBytes;
    edit.cursorBefore = {entry.cursorBefore.anchor, entry.cursorBefore.head};
    edit.cursorAfter = {entry.cursorAfter.anchor, entry.cursorAfter.head};
    edit.description = entry.description;
    edit.isBatch = entry.isBatch;
    return edit;
}

void AutoSaveCoordinator::tick(bool synchronous) {
    auto document = document_.lock();
    if (!document || discarded_) return;
    const storage::UndoStore& store = document->autoSaveUndoStore();

    if (!journalURL) {
        if (!store.isAtSavePoint() && !reportedWriteFailure) {
            reportedWriteFailure = true;
            onCoverageLapsed.notify(kNoLocationText);
        }
        return;
    }
    if (store.isAtSavePoint()) {
        removeJournal();
        lastWriteAt.reset();
        reportedUnexpressible = false;
        return;
    }

    auto flat = flattenedUnsavedEdits(store);
    if (flat.empty()) {
        // The history cannot rebuild the unsaved content from the file on
        // disk (undone below the save point, or the save point was lost).
        // A journal written earlier would bring back edits the user undid.
        lastWriteError = kUnexpressibleError;
        removeJournal();
        if (!reportedUnexpressible) {
            reportedUnexpressible = true;
            onCoverageLapsed.notify(kUnexpressibleText);
        }
        return;
    }
    reportedUnexpressible = false;

    int64_t weight = 0;
    for (const auto* entry : flat) {
        if (const auto& compact = entry->compactSites) {
            // What the sites weigh as separate edits, as the journal holds them.
            weight += static_cast<int64_t>(compact->size()) * storage::kUndoEntryOverheadBytes +
                      static_cast<int64_t>(compact->totalRemoved() + compact->totalInserted());
        } else {
            weight += entry->memoryWeight();
        }
    }
    // An edit that keeps no copy of its bytes cannot be journalled: it is
    // larger than the cap allows anyway.
    const bool unheld =
        std::ranges::any_of(flat, [](const auto* e) { return e->unheld.has_value(); });
    if (weight > memoryCapBytes || unheld) {
        if (!skippedDueToSizeCap) onCoverageLapsed.notify(kSizeCapText);
        skippedDueToSizeCap = true;
        lastWriteError = unheld ? std::string("skipped: an unsaved edit holds no copy of its bytes")
                                : fmt::format("skipped: pending-edit weight {} > cap {}", weight,
                                              memoryCapBytes);
        return;
    }
    skippedDueToSizeCap = false;

    const storage::FileIdentity identity = targetIdentity(*document);
    const double writtenAt = platform::wallSeconds();
    std::vector<RecoveryJournal::Edit> edits;
    edits.reserve(flat.size());
    for (const auto* entry : flat) {
        const auto& compact = entry->compactSites;
        if (!compact) {
            edits.push_back(journalEdit(*entry));
            continue;
        }
        // Highest offset first, like stored sub-edits: each site's offset
        // before the edit still holds when the ones after it are replayed.
        for (size_t i = compact->size(); i-- > 0;) {
            RecoveryJournal::Edit edit;
            edit.docOffsetAtEdit = compact->starts[i];
            const auto removed = compact->removed(i);
            const auto inserted = compact->inserted(i);
            edit.originalBytes.assign(removed.begin(), removed.end());
            edit.insertedBytes.assign(inserted.begin(), inserted.end());
            edit.cursorBefore = {entry->cursorBefore.anchor, entry->cursorBefore.head};
            edit.cursorAfter = edit.cursorBefore;
            edit.description = entry->description;
            edits.push_back(std::move(edit));
        }
    }
    const fs::path target = document->autoSaveTargetURL();
    const fs::path journal = *journalURL;

    journalMayExist_ = true;
    if (synchronous) {
        std::optional<RecoveryJournalError> error;
        {
            std::lock_guard lock(gate_->writeLock);
            auto result = RecoveryJournal::write(journal, target, identity, writtenAt, edits);
            if (!result) error = result.error();
        }
        recordWriteOutcome(error, writtenAt);
        return;
    }

    if (writeInFlight) return;
    writeInFlight = true;
    std::weak_ptr<AutoSaveCoordinator> weak = weak_from_this();
    auto gate = gate_;
    const uint64_t epoch = gate->epoch.load();
    platform::globalQueue().async([weak, gate, epoch, journal, target, identity, writtenAt,
                                   edits = std::move(edits)] {
        std::optional<RecoveryJournalError> error;
        bool voided = false;
        {
            std::lock_guard lock(gate->writeLock);
            if (gate->epoch.load() != epoch) {
                voided = true;
            } else {
                auto result = RecoveryJournal::write(journal, target, identity, writtenAt, edits);
                if (!result) error = result.error();
                // The journal was removed while this write ran: take back
                // what this write put in place.
                if (gate->epoch.load() != epoch) {
                    voided = true;
                    if (result) removeFileAndSyncParent(journal);
                }
            }
        }
        platform::mainLoop().post(
            platform::whileAlive(weak, [error, writtenAt, voided](AutoSaveCoordinator& self) {
                self.writeInFlight = false;
                if (!voided) self.recordWriteOutcome(error, writtenAt);
            }));
    });
}

void AutoSaveCoordinator::recordWriteOutcome(const std::optional<RecoveryJournalError>& error,
                                             double writtenAt) {
    if (!error) {
        lastWriteAt = writtenAt;
        lastWriteError.reset();
        reportedWriteFailure = false;
        return;
    }
    lastWriteError = error->description();
    if (!reportedWriteFailure) {
        reportedWriteFailure = true;
        onCoverageLapsed.notify(kWriteFailedText);
    }
}

}  // namespace tavrin::persistence
