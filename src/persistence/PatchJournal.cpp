/*
 * Records an in-place patch on disk and reads that record back. On the way out, encode() lays
 * target, identity and regions into one exactly sized buffer, and write() puts it into a new file
 * in the scratch folder, syncing first the file and then the folder. On the way in, read() loads a
 * file up to the size limit and hands it to parse(), which checks header and count before copying
 * out the regions. The target may be overwritten only after write() has succeeded.
 */
#include "persistence/PatchJournal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "persistence/DurableFile.h"
#include "platform/Paths.h"
#include "storage/ScratchDirectory.h"

namespace tavrin::persistence {

namespace {

// The length is given explicitly because kMagic has no terminating null.
const journal::HeaderFormat kPatchHeader{std::string_view(PatchJournal::kMagic, 4),
                                         PatchJournal::kOldestReadableVersion,
                                         PatchJournal::kVersion};

}  // namespace

namespace PatchJournal {

std::vector<uint8_t> encode(const fs::path& target, const storage::FileIdentity& identity,
                            std::span<const Entry> entries) {
    const std::string& path = target.native();
    // Must match what putHeader and putRegion emit, since the writer does not grow the buffer: a
    // 10-byte path and one region of 3 old and 3 new bytes take 56 + 10 + 16 + 6 = 88.
    size_t length = kFixedHeaderLength + path.size();
    for (const auto& entry : entries) {
        length +=
            journal::kRegionFixedLength + entry.originalBytes.size() + entry.insertedBytes.size();
    }
    std::vector<uint8_t> out(length);
    journal::ByteWriter writer(out);
    journal::putHeader(writer, kPatchHeader, path, identity);
    writer.putUInt32(static_cast<uint32_t>(entries.size()));
    for (const auto& entry : entries) {
        journal::putRegion(writer, entry.offset, entry.originalBytes, entry.insertedBytes);
    }
    return out;
}

std::expected<void, PatchJournalError> writeAll(std::span<const uint8_t> bytes, int fd) {
    return journal::writeAll<PatchJournalError>(bytes, fd);
}

std::expected<fs::path, PatchJournalFailure> write(const fs::path& target,
                                                   const storage::FileIdentity& identity,
                                                   std::span<const Entry> entries,
                                                   std::optional<timespec> modifiedAt) {
    auto folder = storage::ScratchDirectory::url();
    if (!folder) return std::unexpected(PatchJournalFailure{folder.error()});
    // createSynced replaces a file of the same name, so a fresh UUID keeps an earlier journal
    // still awaiting rollback intact.
    fs::path url = *folder / (platform::uuidString() + kNameSuffix);
    std::vector<uint8_t> buffer = encode(target, identity, entries);

    // A journal that is not wholly on disk must not outlive the failure:
    // nothing may later mistake it for the record of a patch.
    auto fd = journal::createSynced<PatchJournalError>(url, buffer, [&](int written) {
        // After the write, which would move the time again. A time that
        // cannot be set only loses the mark, not the journal.
        if (!modifiedAt) return;
        // UTIME_OMIT leaves the access time as it is.
        const timespec times[2] = {{0, UTIME_OMIT}, *modifiedAt};
        (void)::futimens(written, times);
    });
    // createSynced has already closed and removed the file here.
    if (!fd) return std::unexpected(PatchJournalFailure{fd.error()});
    // The file's own sync need not cover its directory entry; without this one a crash could lose
    // the name of a fully written journal.
    if (int error = syncFolder(*folder)) {
        ::close(*fd);
        removeFileAndSyncParent(url);
        return std::unexpected(PatchJournalFailure{PatchJournalError::fsyncFailed(error)});
    }
    ::close(*fd);
    return url;
}

std::expected<uint32_t, PatchJournalError> readUInt32(std::span<const uint8_t> bytes,
                                                      size_t& cursor) {
    return journal::readUInt32<PatchJournalError>(bytes, cursor);
}

std::expected<uint64_t, PatchJournalError> readUInt64(std::span<const uint8_t> bytes,
                                                      size_t& cursor) {
    return journal::readUInt64<PatchJournalError>(bytes, cursor);
}

std::expected<ParsedJournal, PatchJournalError> parse(std::span<const uint8_t> bytes,
                                                      const fs::path& url) {
    size_t cursor = 0;
    auto header = journal::readHeader<PatchJournalError>(bytes, cursor, url, kPatchHeader);
    if (!header) return std::unexpected(header.error());
    ParsedJournal parsed{url, std::move(header->targetPath), header->identity, {}};

    // The smallest record is a version-1 region with an empty pre-image, 12 bytes. With 30 bytes
    // left a count of 3 is refused, since 30 / 12 gives 2.
    auto entryCount =
        journal::readRecordCount<PatchJournalError>(bytes, cursor, url, kMinimumEntryLength);
    if (!entryCount) return std::unexpected(entryCount.error());
    parsed.entries.reserve(*entryCount);
    // A version-1 region has no post-image.
    const bool withInserted = header->version >= 2;
    for (uint32_t i = 0; i < *entryCount; ++i) {
        auto region = journal::readRegion<PatchJournalError>(bytes, cursor, url, withInserted);
        if (!region) return std::unexpected(region.error());
        // The region's spans point into `bytes`, which readFile frees on return, so the entry
        // takes copies.
        parsed.entries.push_back(Entry{region->offset,
                                       {region->original.begin(), region->original.end()},
                                       {region->inserted.begin(), region->inserted.end()}});
    }
    return parsed;
}

std::expected<ParsedJournal, PatchJournalFailure> read(const fs::path& url) {
    return journal::readFile(url, kMaxFileBytes, &parse);
}

}  // namespace PatchJournal

}  // namespace tavrin::persistence
