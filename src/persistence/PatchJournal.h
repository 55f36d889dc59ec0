#pragma once
// The rollback record of one in-place patch. Before the patch writes its
// first byte into a file, it writes a journal naming the file, its identity
// and every region it is about to overwrite with the bytes found there and the
// bytes that will replace them. The journal reaches the disk before the patch
// starts; a journal that survives a crash tells the launch rollback which
// bytes to write back.
//
// File "<UUID>-patchjournal" in the scratch folder, mode 0600. Little-endian,
// unaligned, no checksum, padding or trailer:
//
//   "TVPJ"  version u32 (2; 1 and 2 are read)  pathLength u32  path (UTF-8)
//   dev u64  inode u64  size u64  mtimeSec u64  mtimeNsec u64  entryCount u32
//   entryCount × { offset u64  originalLength u32  originalBytes
//                  insertedLength u32  insertedBytes }   (inserted*: version 2)

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "persistence/JournalFraming.h"
#include "storage/FileIdentity.h"

namespace tavrin::persistence {

namespace fs = std::filesystem;

using PatchJournalError = JournalError<PatchJournalFormat>;
// What a journal operation failed with: the platform's own error (obtaining
// the scratch folder, reading the file) passed on unchanged, or a journal
// error.
using PatchJournalFailure = JournalFailure<PatchJournalError>;

namespace PatchJournal {

inline constexpr char kMagic[4] = {'T', 'V', 'P', 'J'};
inline constexpr uint32_t kVersion = 2;
inline constexpr uint32_t kOldestReadableVersion = 1;
inline constexpr const char* kNameSuffix = "-patchjournal";
// Offset and originalLength: the least a region record takes. The entry count
// is checked against the bytes left at this size before the list is allocated.
inline constexpr size_t kMinimumEntryLength = 12;
// The header without the path: magic, version, pathLength, five identity
// fields and entryCount.
inline constexpr size_t kFixedHeaderLength = journal::kSharedHeaderLength + 4;
// The largest journal read; a larger one is unreadable. An in-place patch
// journals fewer than 1,000 regions of at most 8 MiB, each with its pre- and
// post-image, which stays below this (checked where those limits are).
inline constexpr uint64_t kMaxFileBytes = 17'179'869'184;

struct Entry {
    uint64_t offset = 0;
    std::vector<uint8_t> originalBytes;  // pre-image: on disk before the patch
    std::vector<uint8_t> insertedBytes;  // post-image: what the patch writes

    bool operator==(const Entry&) const = default;
};

struct ParsedJournal {
    fs::path url;
    std::string targetPath;
    storage::FileIdentity identity;
    std::vector<Entry> entries;

    bool operator==(const ParsedJournal&) const = default;
};

// Writes a new journal into the scratch folder and syncs it and the folder;
// returns its path. With `modifiedAt` the journal carries that modification
// time, set before the sync so that one sync makes both durable. On any
// failure nothing is left behind.
std::expected<fs::path, PatchJournalFailure> write(const fs::path& target,
                                                   const storage::FileIdentity& identity,
                                                   std::span<const Entry> entries,
                                                   std::optional<timespec> modifiedAt = {});

// Reads and checks a journal file.
std::expected<ParsedJournal, PatchJournalFailure> read(const fs::path& url);

// The byte-level pieces of the two.
std::vector<uint8_t> encode(const fs::path& target, const storage::FileIdentity& identity,
                            std::span<const Entry> entries);
std::expected<ParsedJournal, PatchJournalError> parse(std::span<const uint8_t> bytes,
                                                      const fs::path& url);
std::expected<void, PatchJournalError> writeAll(std::span<const uint8_t> bytes, int fd);
// Read a little-endian integer at the cursor and advance it; `truncated`
// without a URL when fewer bytes remain.
std::expected<uint32_t, PatchJournalError> readUInt32(std::span<const uint8_t> bytes,
                                                      size_t& cursor);
std::expected<uint64_t, PatchJournalError> readUInt64(std::span<const uint8_t> bytes,
                                                      size_t& cursor);

}  // namespace PatchJournal

}  // namespace tavrin::persistence
