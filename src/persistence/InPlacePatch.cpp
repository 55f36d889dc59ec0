/*
 * Saves same-length edits by overwriting their bytes inside the existing file, guarded by a
 * journal of the old bytes. The undo history is first flattened into a list of edits by
 * unsavedPatchEdits; patch then checks the list, the volume, the file's identity and the bytes on
 * disk before it changes anything. Only then does it write the journal, the regions and a full
 * sync, in that order, and remove the journal last. State carries the outcome between attempts: a
 * journal still pending, whether bytes reached the file, and the file's identity afterwards.
 */
#include "persistence/InPlacePatch.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "persistence/DurableFile.h"
#include "persistence/PatchJournal.h"
#include "storage/FileOpen.h"

namespace tavrin::persistence::InPlacePatch {

// Every journal this patcher writes must read back: its regions with both
// images and a generous allowance for headers and the path.
static_assert(static_cast<uint64_t>(InPlacePatch::kRegionLimit) *
                      (2 * InPlacePatch::kMaxRegionBytes + 4'096) +
                  1'048'576 <
              PatchJournal::kMaxFileBytes);

namespace {

// Guards both the write hook and the volume provider below.
std::mutex hookMutex;
PwriteHook& pwriteHook() {
    static PwriteHook hook;
    return hook;
}
std::function<bool(const fs::path&)>& localVolumeProvider() {
    static std::function<bool(const fs::path&)> provider;
    return provider;
}

// File systems whose data lives elsewhere: network shares and FUSE mounts.
constexpr unsigned long kNonLocalFileSystems[] = {
    0x6969,      // NFS
    0x517B,      // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x65735546,  // FUSE
    0x73757245,  // Coda
    0x5346414F,  // AFS
    0x6B414653,  // kAFS
    0x01021997,  // 9P
    0x00C36400,  // Ceph
    0x564C,      // NCP
    0x47504653,  // GPFS
    0x0BD00BD0,  // Lustre
};

// Walks batches depth first, so leaves come out in the order they were made. A batch contributes
// its sub-edits but not itself, and an empty batch contributes nothing. The pointers refer into
// the entries, which must outlive the list.
void collectLeaves(const storage::UndoEntry& entry, std::vector<const storage::UndoEntry*>& out) {
    if (entry.batchSubEdits) {
        for (const auto& sub : *entry.batchSubEdits) collectLeaves(sub, out);
        return;
    }
    out.push_back(&entry);
}

// The hook is copied under the lock and called without it. It may answer in place of the system
// call, for example with a short count; an empty optional lets the real pwrite run.
ssize_t positionedWrite(int fd, std::span<const uint8_t> bytes, uint64_t offset) {
    PwriteHook hook;
    {
        std::lock_guard lock(hookMutex);
        hook = pwriteHook();
    }
    if (hook) {
        if (auto result = hook(fd, bytes, offset)) return *result;
    }
    return ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
}

InPlaceRejection withErrno(InPlaceRejection::Kind kind, int error) {
    InPlaceRejection r = InPlaceRejection::make(kind);
    r.errorNumber = error;
    return r;
}

InPlaceRejection identityMismatch(std::string reason) {
    InPlaceRejection r = InPlaceRejection::make(InPlaceRejection::Kind::identityMismatch);
    r.text = std::move(reason);
    return r;
}

}  // namespace

void setPwriteHook(PwriteHook hook) {
    std::lock_guard lock(hookMutex);
    pwriteHook() = std::move(hook);
}

void setLocalVolumeProvider(std::function<bool(const fs::path&)> provider) {
    std::lock_guard lock(hookMutex);
    localVolumeProvider() = std::move(provider);
}

std::vector<const storage::UndoEntry*> unsavedLeafEdits(storage::UndoStore::EntryRange unsaved) {
    std::vector<const storage::UndoEntry*> leaves;
    for (const auto& entry : unsaved) collectLeaves(entry, leaves);
    return leaves;
}

// Joins a pure deletion with a pure insertion that directly follows at the same offset. Deleting 3
// bytes at 10 and then inserting 3 there becomes one 3-for-3 replacement, which patch accepts;
// left apart, each half would be refused as changing the length.
std::vector<PatchEdit> patchEdits(const std::vector<const storage::UndoEntry*>& leaves) {
    std::vector<PatchEdit> edits;
    edits.reserve(leaves.size());
    for (size_t i = 0; i < leaves.size();) {
        const storage::UndoEntry& entry = *leaves[i];
        if (!entry.originalBytes.empty() && entry.insertedBytes.empty() && i + 1 < leaves.size()) {
            const storage::UndoEntry& next = *leaves[i + 1];
            if (next.originalBytes.empty() && !next.insertedBytes.empty() &&
                next.docOffsetAtEdit == entry.docOffsetAtEdit) {
                edits.push_back({entry.docOffsetAtEdit, entry.originalBytes, next.insertedBytes});
                i += 2;
                continue;
            }
        }
        edits.push_back(
            {entry.docOffsetAtEdit, entry.originalBytes, entry.insertedBytes, entry.unheld});
        i += 1;
    }
    return edits;
}

// Ordinary entries collect in `leaves` until a compact entry or the end flushes them through
// patchEdits. Flushing first keeps the history order and stops a deletion before the compact entry
// from joining an insertion after it.
std::vector<PatchEdit> unsavedPatchEdits(storage::UndoStore::EntryRange unsaved) {
    std::vector<PatchEdit> edits;
    std::vector<const storage::UndoEntry*> leaves;
    auto flush = [&] {
        auto merged = patchEdits(leaves);
        edits.insert(edits.end(), merged.begin(), merged.end());
        leaves.clear();
    };
    for (const auto& entry : unsaved) {
        if (!entry.compactSites) {
            collectLeaves(entry, leaves);
            continue;
        }
        flush();
        const auto& sites = *entry.compactSites;
        for (size_t i = sites.size(); i-- > 0;) {
            // Stops expanding once the list exceeds the limit: patch refuses that many anyway, so
            // the incomplete list can never be written, and a huge compact entry is not copied in
            // full.
            if (static_cast<int64_t>(edits.size()) > kRegionLimit) return edits;
            edits.push_back({sites.starts[i], sites.removed(i), sites.inserted(i)});
        }
    }
    flush();
    return edits;
}

// A path that statfs cannot examine counts as not local, so patch refuses it. The provider, when
// set, replaces the check entirely; it runs with hookMutex held and must not call either setter.
bool isOnLocalVolume(const fs::path& path) {
    {
        std::lock_guard lock(hookMutex);
        if (localVolumeProvider()) return localVolumeProvider()(path);
    }
    struct statfs info {};
    if (::statfs(path.c_str(), &info) != 0) return false;
    auto type = static_cast<unsigned long>(info.f_type);
    return std::ranges::find(kNonLocalFileSystems, type) == std::end(kNonLocalFileSystems);
}

// Returns the current time plus a non-negative number of seconds, split into whole seconds and
// nanoseconds. With 2.75 ahead and a clock at 0.5 s past the second, the nanoseconds reach
// 1,250,000,000, so one carry gives 3 seconds more and 250,000,000 ns. One carry is enough, since
// both parts are below a second.
timespec journalActivityMark(double secondsAhead) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    auto whole = static_cast<time_t>(secondsAhead);
    now.tv_sec += whole;
    now.tv_nsec += static_cast<long>((secondsAhead - static_cast<double>(whole)) * 1e9);
    if (now.tv_nsec >= 1'000'000'000) {
        now.tv_sec += 1;
        now.tv_nsec -= 1'000'000'000;
    }
    return now;
}

// Sets only the modification time, leaving the access time as it was, and syncs it so that the
// mark survives a crash. Best effort: a failure at any step is dropped.
void markJournalActivity(const fs::path& journal, double secondsAhead) {
    timespec times[2] = {{0, UTIME_OMIT}, journalActivityMark(secondsAhead)};
    if (::utimensat(AT_FDCWD, journal.c_str(), times, 0) != 0) return;
    int fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)fullSync(fd);
    ::close(fd);
}

// Returns the raw pread result beside the bytes, so the caller can tell an error (-1) from a short
// read at the end of the file. The vector is cut to what was read and is empty on error.
std::pair<std::vector<uint8_t>, ssize_t> preRead(int fd, size_t count, uint64_t offset) {
    std::vector<uint8_t> bytes(count);
    ssize_t n;
    do {
        n = ::pread(fd, bytes.data(), count, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return {std::move(bytes), n};
}

// Returns the number of bytes written. Every rejection up to the journal write leaves the target's
// content untouched; from the first region on, a failure leaves the journal in
// `state.pendingJournal`, with the old bytes needed to roll back.
std::expected<uint64_t, InPlaceRejection> patch(const Request& request, State& state) {
    using Kind = InPlaceRejection::Kind;
    const auto& edits = request.edits;
    if (edits.empty()) return std::unexpected(InPlaceRejection::make(Kind::noUnsavedEdits));
    // A list of exactly kRegionLimit edits is already refused.
    if (static_cast<int64_t>(edits.size()) >= kRegionLimit) {
        InPlaceRejection r = InPlaceRejection::make(Kind::tooManyRegions);
        r.count = static_cast<int64_t>(edits.size());
        r.limit = kRegionLimit;
        return std::unexpected(r);
    }
    for (size_t i = 0; i < edits.size(); ++i) {
        const auto& edit = edits[i];
        const uint64_t originalSize =
            edit.unheld ? edit.unheld->original : edit.originalBytes.size();
        const uint64_t insertedSize =
            edit.unheld ? edit.unheld->inserted : edit.insertedBytes.size();
        // Overwriting cannot move the bytes after a region, so every edit must put back as many
        // bytes as it takes out.
        if (originalSize != insertedSize) {
            InPlaceRejection r = InPlaceRejection::make(Kind::lengthChangingEdit);
            r.index = static_cast<int64_t>(i);
            r.originalLen = static_cast<int64_t>(originalSize);
            r.insertedLen = static_cast<int64_t>(insertedSize);
            return std::unexpected(r);
        }
        // A region whose bytes the history does not hold is always larger.
        if (originalSize > kMaxRegionBytes || edit.unheld) {
            InPlaceRejection r = InPlaceRejection::make(Kind::regionTooLarge);
            r.index = static_cast<int64_t>(i);
            r.bytes = static_cast<int64_t>(originalSize);
            return std::unexpected(r);
        }
    }
    if (!isOnLocalVolume(request.target))
        return std::unexpected(InPlaceRejection::make(Kind::nonLocalVolume));

    // Never opens a pipe or device put in the file's place (that would wait
    // or write to it): those are refused here and by the rewrite after.
    auto opened = storage::openRegularFile(request.target.string(), O_RDWR);
    if (!opened) {
        const storage::FileOpenError& error = opened.error();
        return std::unexpected(
            withErrno(Kind::openRdwrFailed, error.kind ? ENODEV : error.errorNumber));
    }
    const int fd = *opened;
    // Taken from the descriptor rather than the path, so the checks concern the very file that
    // will be written, even if the path is renamed over meanwhile.
    auto identity = storage::FileIdentity::of(fd);
    if (!identity) {
        // Saved first because close may overwrite errno.
        int error = errno;
        ::close(fd);
        return std::unexpected(withErrno(Kind::fstatFailed, error));
    }
    const auto& baseline = request.baseline;
    if (identity->inode != baseline.inode) {
        ::close(fd);
        return std::unexpected(
            identityMismatch(fmt::format("inode {} != opened inode {} (file replaced or rotated)",
                                         identity->inode, baseline.inode)));
    }
    if (identity->mtimeSec != baseline.mtimeSec || identity->mtimeNsec != baseline.mtimeNsec) {
        ::close(fd);
        return std::unexpected(identityMismatch(fmt::format(
            "mtime {}.{} != opened {}.{} (file modified externally)", identity->mtimeSec,
            identity->mtimeNsec, baseline.mtimeSec, baseline.mtimeNsec)));
    }
    // Does not wait: a lock held elsewhere fails the patch at once. The lock is advisory and stops
    // only programs that also use flock.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        ::close(fd);
        return std::unexpected(withErrno(Kind::flockFailed, error));
    }
    auto release = [fd] {
        ::flock(fd, LOCK_UN);
        ::close(fd);
    };

    std::vector<PatchJournal::Entry> entries;
    entries.reserve(edits.size());
    // All regions are compared with the disk before any is written, so a mismatch in the last one
    // still leaves the file whole. This also refuses stacked edits: after A to B and then B to C
    // at one offset, the second expects B while the disk still holds A.
    for (const auto& edit : edits) {
        // Document offsets exclude whatever precedes the content: with contentStart 3, document
        // offset 10 is file offset 13.
        const uint64_t fileOffset = request.contentStart + edit.docOffsetAtEdit;
        auto [bytes, count] = preRead(fd, edit.originalBytes.size(), fileOffset);
        if (count != static_cast<ssize_t>(edit.originalBytes.size())) {
            release();
            InPlaceRejection r = InPlaceRejection::make(Kind::preReadFailed);
            r.offset = fileOffset;
            r.expected = static_cast<int64_t>(edit.originalBytes.size());
            r.actual = count;
            return std::unexpected(r);
        }
        if (!std::ranges::equal(bytes, edit.originalBytes)) {
            release();
            InPlaceRejection r = InPlaceRejection::make(Kind::preImageMismatch);
            r.offset = fileOffset;
            return std::unexpected(r);
        }
        entries.push_back(
            {fileOffset, std::move(bytes),
             std::vector<uint8_t>(edit.insertedBytes.begin(), edit.insertedBytes.end())});
    }

    // A journal left by an earlier failed patch holds pre-images of content
    // that is about to be superseded: rolling it back later would overwrite
    // this save, so it goes before the new one is written.
    if (state.pendingJournal) {
        removeFileAndSyncParent(*state.pendingJournal);
        state.pendingJournal.reset();
    }
    // The journal is marked as active for as long as the regions may take
    // to write; the mark is synced with the journal itself.
    uint64_t regionBytes = 0;
    for (const auto& entry : entries) regionBytes += entry.insertedBytes.size();
    // The allowance grows with the amount to write: a fixed base plus the region bytes divided by
    // the assumed write rate.
    const timespec activity =
        journalActivityMark(kJournalActivityBaseSeconds +
                            static_cast<double>(regionBytes) / kJournalActivityBytesPerSecond);
    auto journal = PatchJournal::write(request.target, *identity, entries, activity);
    if (!journal) {
        release();
        InPlaceRejection r = InPlaceRejection::make(Kind::journalWriteFailed);
        r.text = journal.error().description();
        return std::unexpected(r);
    }
    // Recorded before the first region is written, so that any later failure leaves the journal
    // known to the next attempt, which removes it.
    state.pendingJournal = *journal;

    // After bytes reached the file, a failure keeps the file's new identity
    // as the baseline of later checks.
    auto failAfterWriting = [&](InPlaceRejection rejection) {
        if (state.wroteToDisk) state.identityAfterWrite = storage::FileIdentity::of(fd);
        release();
        // Brings the modification time back from the future to now, since no more writing follows.
        // The journal itself stays.
        markJournalActivity(*state.pendingJournal, 0);
        return std::unexpected(std::move(rejection));
    };
    uint64_t total = 0;
    for (const auto& entry : entries) {
        ssize_t written = positionedWrite(fd, entry.insertedBytes, entry.offset);
        if (written >= 1) state.wroteToDisk = true;
        // A short write is not continued. If 5 of 8 bytes go out, the patch fails with expected 8
        // and actual 5, and wroteToDisk is already set, so the new identity is recorded.
        if (written != static_cast<ssize_t>(entry.insertedBytes.size())) {
            InPlaceRejection r = InPlaceRejection::make(Kind::partialPwrite);
            r.offset = entry.offset;
            r.expected = static_cast<int64_t>(entry.insertedBytes.size());
            r.actual = written;
            return failAfterWriting(r);
        }
        total += entry.insertedBytes.size();
    }
    // Must succeed before the journal goes: until then a crash could leave regions half written,
    // and the journal holds the only record here of the old bytes.
    if (int error = fullSync(fd)) return failAfterWriting(withErrno(Kind::fsyncFailed, error));
    // The writes changed the modification time, so the old baseline would no longer match; this is
    // read while the descriptor is still open and locked.
    state.identityAfterWrite = storage::FileIdentity::of(fd);
    release();

    removeFileAndSyncParent(*state.pendingJournal);
    state.pendingJournal.reset();
    return total;
}

}  // namespace tavrin::persistence::InPlacePatch
