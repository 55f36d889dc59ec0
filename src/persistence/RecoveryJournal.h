#pragma once
// The file that carries one open document's unsaved edits across a crash.
// The document's auto-save rewrites it whole while it has unsaved edits; at
// the next launch the restore offer reads it and replays the edits.
//
// File "<UUID>.recoveryjournal" in Application Support/Tavrin/recovery
// (folder 0700, file 0600), written to "<UUID>.recoveryjournal.tmp" and
// renamed over the journal. Little-endian, unaligned, no checksum or trailer:
//
//   "TVRJ"  version u32 (1)  pathLength u32  path (UTF-8)
//   dev u64  inode u64  size u64  mtimeSec u64  mtimeNsec u64
//   writtenAt i64 (whole seconds since 1970)  editCount u32
//   editCount × { offset u64  originalLength u32  originalBytes
//                 insertedLength u32  insertedBytes
//                 cursorBefore anchor u64, head u64  cursorAfter anchor u64, head u64
//                 descriptionLength u32  description (UTF-8)  isBatch u8 }

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "persistence/JournalFraming.h"
#include "platform/SystemError.h"
#include "storage/FileIdentity.h"

namespace tavrin::persistence {

namespace fs = std::filesystem;

using RecoveryJournalError = JournalError<RecoveryJournalFormat>;
// What reading a journal failed with: the platform's error for a file that
// cannot be read, passed on unchanged, or a journal error.
using RecoveryJournalFailure = JournalFailure<RecoveryJournalError>;

namespace RecoveryJournal {

inline constexpr char kMagic[4] = {'T', 'V', 'R', 'J'};
inline constexpr uint32_t kVersion = 1;
inline constexpr const char* kExtension = ".recoveryjournal";
inline constexpr const char* kTemporaryExtension = ".tmp";
// The header without the path: magic, version, pathLength, five identity
// fields, writtenAt and editCount.
inline constexpr size_t kFixedHeaderLength = journal::kSharedHeaderLength + 8 + 4;
// The least an edit record takes (two empty byte runs, an empty description).
// The edit count is checked against the bytes left at this size before the
// list is allocated.
inline constexpr size_t kMinimumRecordLength = 8 + 4 + 4 + 32 + 4 + 1;
// Leftover temporary files older than this are removed at launch.
inline constexpr double kStaleTemporaryAgeSeconds = 3'600.0;
// The largest journal read; a larger one is unreadable. Far above what is
// written: the coordinator journals at most 50 MiB of edit weight.
inline constexpr uint64_t kMaxFileBytes = 1'073'741'824;

// A caret or selection: anchor and head byte offsets.
struct Cursor {
    uint64_t anchor = 0;
    uint64_t head = 0;

    bool operator==(const Cursor&) const = default;
};

// One journalled edit: the stored fields of one undo step.
struct Edit {
    uint64_t docOffsetAtEdit = 0;
    std::vector<uint8_t> originalBytes;  // the bytes the edit removed
    std::vector<uint8_t> insertedBytes;  // the bytes it inserted
    Cursor cursorBefore;
    Cursor cursorAfter;
    std::string description;  // the undo action's name
    bool isBatch = false;

    bool operator==(const Edit&) const = default;
};

struct ParsedJournal {
    fs::path url;
    std::string targetPath;
    storage::FileIdentity identityAtSync;
    int64_t writtenAt = 0;  // whole seconds since 1970-01-01 00:00 UTC
    std::vector<Edit> edits;

    bool operator==(const ParsedJournal&) const = default;
};

// Application Support/Tavrin/recovery, created 0700 when missing.
std::expected<fs::path, platform::SystemError> directoryURL();

// "<journal>.tmp", the sibling a write goes through.
fs::path temporaryURL(const fs::path& journalURL);

// Replaces the journal atomically: the buffer goes to the temporary sibling,
// is synced and renamed over the journal, then the folder is synced. On any
// failure the temporary file is gone and the previous journal is untouched.
// `writtenAt` is seconds since 1970; its fraction is cut toward zero.
std::expected<void, RecoveryJournalError> write(const fs::path& journalURL,
                                                const fs::path& targetURL,
                                                const storage::FileIdentity& identity,
                                                double writtenAt, std::span<const Edit> edits);

// Reads and checks a journal file.
std::expected<ParsedJournal, RecoveryJournalFailure> read(const fs::path& url);

// Removes temporary leftovers ("*.tmp") of the recovery folder whose
// modification time is more than an hour before now; never fails. Journals
// themselves are never removed here.
void removeStale();

// The byte-level pieces of write and read.
std::vector<uint8_t> encode(const fs::path& targetURL, const storage::FileIdentity& identity,
                            double writtenAt, std::span<const Edit> edits);
std::expected<ParsedJournal, RecoveryJournalError> parse(std::span<const uint8_t> bytes,
                                                         const fs::path& url);
std::expected<void, RecoveryJournalError> writeAll(std::span<const uint8_t> bytes, int fd);

}  // namespace RecoveryJournal

}  // namespace tavrin::persistence
