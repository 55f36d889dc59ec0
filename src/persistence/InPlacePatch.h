#pragma once
// The fast save strategy: when every unsaved edit keeps its byte length, the
// edited regions are few and small, and the file on disk is still the one
// that was opened, only those regions are written into the file with
// positioned writes. A durable patch journal holding every region's old and
// new bytes is written first, so an interruption can be rolled back at the
// next launch. Every refusal is an InPlaceRejection; none is an error.

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "persistence/AtomicRewrite.h"
#include "persistence/SaveOutcome.h"
#include "storage/FileIdentity.h"
#include "storage/UndoStore.h"

namespace tavrin::persistence::InPlacePatch {

namespace fs = std::filesystem;

// A merged edit list of this many regions or more is refused.
inline constexpr int64_t kRegionLimit = 1000;
// The largest region patched in place.
inline constexpr uint64_t kMaxRegionBytes = 8'388'608;

// One region to patch; the bytes belong to the undo entries it came from.
struct PatchEdit {
    uint64_t docOffsetAtEdit = 0;
    std::span<const uint8_t> originalBytes;  // pre-image
    std::span<const uint8_t> insertedBytes;  // post-image
    // An entry that keeps no copy of its bytes (larger than any region):
    // their sizes; the region is refused.
    std::optional<storage::UndoEntry::UnheldBytes> unheld;
};

// The unsaved entries with every batch replaced by its sub-edits
// (recursively), oldest first.
std::vector<const storage::UndoEntry*> unsavedLeafEdits(storage::UndoStore::EntryRange unsaved);

// Leaf edits to regions; a pure deletion directly followed by a pure
// insertion at the same offset (typing over a character) becomes one region.
std::vector<PatchEdit> patchEdits(const std::vector<const storage::UndoEntry*>& leaves);

// The regions of the unsaved entries, oldest first: patchEdits() of their
// leaves, with batches of compact sites opened site by site (highest offset
// first, as stored sub-edits are). Stops past kRegionLimit regions, which
// patch() refuses anyway.
std::vector<PatchEdit> unsavedPatchEdits(storage::UndoStore::EntryRange unsaved);

// False for network and FUSE file systems and when statfs fails.
bool isOnLocalVolume(const fs::path& path);
// Tests: decides the answer instead of statfs; an empty function restores it.
void setLocalVolumeProvider(std::function<bool(const fs::path&)> provider);

// One positioned read: the bytes and the count pread returned (-1 on error).
std::pair<std::vector<uint8_t>, ssize_t> preRead(int fd, size_t count, uint64_t offset);

struct Request {
    fs::path target;
    std::vector<PatchEdit> edits;
    // Length of the byte-order mark: file offset = contentStart + doc offset.
    uint64_t contentStart = 0;
    // The inode and modification time the file must still have.
    ExternalChangeBaseline baseline;
};

// What a patch leaves for the next save of the same document.
struct State {
    // The journal of a patch that failed after writing it; it stays on disk
    // until a later save succeeds or the launch rollback handles it.
    std::optional<fs::path> pendingJournal;
    // Set once a positioned write put bytes into the file.
    bool wroteToDisk = false;
    // The file's identity after a patch that wrote bytes (completed, or
    // failed part way): the baseline later external-change checks compare
    // against, since the patch itself moved the modification time.
    std::optional<storage::FileIdentity> identityAfterWrite;
};

// The journal's modification time marks how long its patch may still be
// writing: set ahead of the clock by a minute plus the time the region bytes
// take, and back to now when a patch fails after writing. A target modified
// after the mark was changed by someone else (the launch rollback then does
// not offer to overwrite it by default).
inline constexpr double kJournalActivityBaseSeconds = 60.0;
inline constexpr double kJournalActivityBytesPerSecond = 16.0 * 1024 * 1024;
// The wall-clock time `secondsAhead` from now.
timespec journalActivityMark(double secondsAhead);
// Sets the journal's modification time to journalActivityMark(secondsAhead)
// and syncs it. A new journal gets its first mark as it is written.
void markJournalActivity(const fs::path& journal, double secondsAhead);

// Patches the file; returns the bytes written (the sum of region lengths).
std::expected<uint64_t, InPlaceRejection> patch(const Request& request, State& state);

// Fault injection for tests: runs instead of each positioned write of the
// patch and returns what pwrite would; absent lets the real write run.
using PwriteHook =
    std::function<std::optional<ssize_t>(int fd, std::span<const uint8_t> bytes, uint64_t offset)>;
void setPwriteHook(PwriteHook hook);

}  // namespace tavrin::persistence::InPlacePatch
