#pragma once
// The general save strategy: the whole document is written (unchanged
// stretches of the file copied by the kernel, the rest 4 MiB at a time) into
// a private temporary file beside the target, synced, given the target's
// mode, owner and extended attributes, and renamed over the target in one
// step. Readers see either the previous file or the complete new one; every
// failure before the rename leaves the target untouched.
//
// Functions without state; they run on the calling thread (the save road
// calls them from a background task).

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "persistence/SaveOutcome.h"
#include "storage/DetectedEncoding.h"
#include "storage/FileIdentity.h"
#include "storage/PieceTableSnapshot.h"

namespace tavrin::persistence {

namespace fs = std::filesystem;

// Inode and modification time a target is expected to still have.
struct ExternalChangeBaseline {
    uint64_t inode = 0;
    int64_t mtimeSec = 0;
    int64_t mtimeNsec = 0;

    static ExternalChangeBaseline of(const storage::FileIdentity& identity) {
        return {identity.inode, identity.mtimeSec, identity.mtimeNsec};
    }
    bool operator==(const ExternalChangeBaseline&) const = default;
};

namespace AtomicRewrite {

// Stretches of the original file at least this long are copied file to file
// (copy_file_range), in calls of at most kCopySliceBytes; a refused copy
// falls back to the chunked write below for the rest of the save.
inline constexpr uint64_t kCopyMinimumBytes = 65'536;
inline constexpr uint64_t kCopySliceBytes = 67'108'864;
// On a local volume only stretches that lie at the same offset within a
// page of this size in the original and in the new file are copied file to
// file; a stretch an edit shifted is read and written like the edits
// (measured on ext4: a shifted copy of 1 GiB ran a fifth slower than
// reading and writing it, and no file system can share blocks for it).
inline constexpr uint64_t kCopyAlignmentBytes = 4'096;
// Writeback of the temporary starts after every this many bytes (measured:
// the disk then writes while the rest is copied, instead of all at the final
// sync); the final full sync stays what makes the file durable.
inline constexpr uint64_t kWritebackBytes = 67'108'864;
// Other bytes are copied out of the snapshot and written in chunks of this
// size.
inline constexpr uint64_t kWriteChunkBytes = 4'194'304;
// Each chunk goes to the file in write calls of this size: single 4 MiB
// writes measured two to three times slower than 128 KiB ones here (the
// kernel's copy of a large buffer no longer runs from the processor's cache).
inline constexpr uint64_t kWriteSliceBytes = 131'072;
// Free space needed: the document's length times this margin.
inline constexpr double kFreeSpaceMargin = 1.1;
// Temporaries are private to the user; so is the folder that holds them.
inline constexpr mode_t kTemporaryMode = 0600;
inline constexpr mode_t kReplacementFolderMode = 0700;
// A new file (nothing to take metadata from) gets this mode less the umask.
inline constexpr mode_t kNewFileMode = 0644;
inline constexpr const char* kReplacementFolderPrefix = ".tavrin-save-";
inline constexpr const char* kEncodedSuffix = ".encoded";

// Byte-order mark written before the content of an untranscoded document.
std::span<const uint8_t> byteOrderMark(storage::DetectedEncoding encoding);

// The free space a document of `length` bytes needs, cut toward zero.
uint64_t requiredFreeSpace(uint64_t length);

// Available bytes on the volume holding `folder`; absent when unreadable or 0.
std::optional<uint64_t> availableCapacity(const fs::path& folder);
// Replaces the volume query (tests); an empty function restores it.
void setAvailableCapacityProvider(std::function<std::optional<uint64_t>(const fs::path&)> provider);

// Writes a whole buffer; writeFailed with the error number.
std::expected<void, SaveError> writeAll(std::span<const uint8_t> bytes, int fd);

// Creates `to` (exclusive, mode 0600), writes the prefix and the snapshot
// (copying long original stretches file to file, the rest in chunks) and
// fully syncs it. On failure the partial file stays for the caller to remove
// with its folder.
std::expected<void, SaveError> writeSnapshot(const storage::PieceTableSnapshot& snapshot,
                                             const fs::path& to, std::span<const uint8_t> prefix);

// Replacement folders are named ".tavrin-save-<pid>-XXXXXX" after the
// process that made them. A folder without a process id (made by an earlier
// version) counts as a leftover once it is this old.
inline constexpr double kLeftoverFolderAgeSeconds = 3'600.0;
// The scratch folder keeps a note "<UUID>-pid<pid>-<this suffix>" naming the
// folder a replacement folder is made in, while the rewrite runs: a launch
// finds there the leftovers of rewrites whose process was killed.
inline constexpr const char* kReplacementNoteSuffix = "savefolder";
// The largest note read: it holds one path.
inline constexpr uint64_t kMaxReplacementNoteBytes = 4'096;

// The process id a replacement folder's name carries; none for another name.
std::optional<pid_t> replacementFolderProcess(const std::string& name);

// Removes this user's replacement folders in `folder` (and what they hold)
// whose process has ended, and those without a process id whose modification
// time is older than kLeftoverFolderAgeSeconds. A folder of a process still
// running (this one included) stays. Errors are ignored.
void removeLeftoverReplacementFolders(const fs::path& folder);

// The launch's sweep: for every note in the scratch folder (or `scratch`)
// whose process has ended, the leftover replacement folders of the folder it
// names go (as above), then the note. Returns the folders swept.
std::vector<fs::path> removeLeftoversOfEndedProcesses(
    std::optional<fs::path> scratch = std::nullopt);

// A private folder (0700) made beside a target, on the target's volume;
// removed with everything in it when the object goes, and with its note.
class ReplacementFolder {
public:
    static std::expected<ReplacementFolder, SaveError> beside(const fs::path& target);
    ReplacementFolder(ReplacementFolder&& other) noexcept
        : path_(std::move(other.path_)), note_(std::move(other.note_)) {
        other.path_.clear();
        other.note_.clear();
    }
    ReplacementFolder& operator=(ReplacementFolder&&) = delete;
    ~ReplacementFolder();
    const fs::path& path() const { return path_; }

private:
    ReplacementFolder(fs::path path, fs::path note)
        : path_(std::move(path)), note_(std::move(note)) {}
    fs::path path_;
    fs::path note_;  // empty when the scratch folder took no note
};

// Gives `file` the permission bits, owner, group and extended attributes of
// `model` as far as this user may set them; with no model, kNewFileMode less
// the umask. Failures to carry the owner or an attribute are ignored.
void carryMetadata(const fs::path& file, const std::optional<struct stat>& model);

struct Request {
    fs::path target;
    storage::PieceTableSnapshot snapshot;
    // Encoding of the original buffer: picks the byte-order mark.
    storage::DetectedEncoding bufferEncoding = storage::DetectedEncoding::utf8;
    // The file starts with its encoding's byte-order mark: the rewrite writes
    // one only then (a file without one stays without one).
    bool byteOrderMark = true;
    // The file's own encoding when the document edits a UTF-8 working copy of
    // it: the content is converted back before the swap.
    std::optional<storage::DetectedEncoding> transcodedFrom;
    // A transcoded save that would write replacement characters goes ahead
    // only when the user accepted that.
    bool allowReplacementCharacters = false;
    // Source sequences the working copy could not decode (written as U+FFFD
    // when it was made): saving cannot bring their original bytes back.
    uint64_t workingCopyReplacementCount = 0;
    // The target must still have this inode and modification time, before
    // the write and again before the swap; absent skips the check.
    std::optional<ExternalChangeBaseline> checkAgainst;
    bool tailMode = false;  // a changed target is liveFileGrew instead of externallyModified
    // Where the next working copy of a transcoded document goes (the scratch
    // folder); absent keeps none.
    std::optional<fs::path> nextWorkingCopyFolder;
};

struct Result {
    uint64_t bytesWritten = 0;  // content length plus the byte-order mark
    std::optional<fs::path> nextWorkingCopy;
    std::optional<storage::FileIdentity> identityAfter;  // the target after the swap
};

// The checks, the write and the swap. Reloading the document is the caller's.
std::expected<Result, SaveError> rewrite(const Request& request);

// Save As: writes the snapshot with the prefix to a temporary beside the
// destination and renames it into place (replacing a file that is there, and
// keeping that file's metadata). Returns the bytes written.
std::expected<uint64_t, SaveError> saveSnapshotAs(const storage::PieceTableSnapshot& snapshot,
                                                  std::span<const uint8_t> prefix,
                                                  const fs::path& destination);

}  // namespace AtomicRewrite
}  // namespace tavrin::persistence
