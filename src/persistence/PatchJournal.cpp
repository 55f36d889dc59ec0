#include "persistence/PatchJournal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "persistence/DurableFile.h"
#include "persistence/JournalCodec.h"
#include "platform/Paths.h"
#include "storage/ScratchDirectory.h"

namespace tavrin::persistence {

namespace {

using journal::ByteWriter;
using journal::fileName;
using journal::isValidUTF8;
using journal::readWholeFile;

// Takes a byte run of `length` at the cursor, or none when fewer bytes remain.
std::optional<std::span<const uint8_t>> takeBytes(std::span<const uint8_t> bytes, size_t& cursor,
                                                  uint32_t length) {
    if (bytes.size() - cursor < length) return std::nullopt;
    auto run = bytes.subspan(cursor, length);
    cursor += length;
    return run;
}

}  // namespace

PatchJournalError PatchJournalError::openFailed(int32_t errorNumber, std::string path) {
    return {.kind = Kind::openFailed, .errorNumber = errorNumber, .path = std::move(path)};
}
PatchJournalError PatchJournalError::writeFailed(int32_t errorNumber) {
    return {.kind = Kind::writeFailed, .errorNumber = errorNumber};
}
PatchJournalError PatchJournalError::fsyncFailed(int32_t errorNumber) {
    return {.kind = Kind::fsyncFailed, .errorNumber = errorNumber};
}
PatchJournalError PatchJournalError::badMagic(fs::path url) {
    return {.kind = Kind::badMagic, .url = std::move(url)};
}
PatchJournalError PatchJournalError::unsupportedVersion(uint32_t version, fs::path url) {
    return {.kind = Kind::unsupportedVersion, .version = version, .url = std::move(url)};
}
PatchJournalError PatchJournalError::truncated(std::optional<fs::path> url) {
    return {.kind = Kind::truncated, .url = std::move(url)};
}
PatchJournalError PatchJournalError::badPathEncoding(fs::path url) {
    return {.kind = Kind::badPathEncoding, .url = std::move(url)};
}
PatchJournalError PatchJournalError::badDeviceNumber(fs::path url) {
    return {.kind = Kind::badDeviceNumber, .url = std::move(url)};
}

std::string PatchJournalError::description() const {
    switch (kind) {
        case Kind::openFailed:
            return "open(" + platform::displayPath(path) +
                   ") failed for patch journal: " + platform::errorText(errorNumber);
        case Kind::writeFailed:
            return "write failed for patch journal: " + platform::errorText(errorNumber);
        case Kind::fsyncFailed:
            return "fsync failed for patch journal: " + platform::errorText(errorNumber);
        case Kind::badMagic:
            return "patch journal at " + fileName(url) + " has bad magic";
        case Kind::unsupportedVersion:
            return "patch journal at " + fileName(url) + " has unsupported version " +
                   std::to_string(version);
        case Kind::truncated:
            return url ? "patch journal truncated at " + fileName(url) : "patch journal truncated";
        case Kind::badPathEncoding:
            return "patch journal at " + fileName(url) + " has invalid path encoding";
        case Kind::badDeviceNumber:
            return "patch journal at " + fileName(url) + " has invalid device number";
    }
    return {};
}

std::string PatchJournalFailure::description() const {
    return std::visit([](const auto& e) { return e.description(); }, error);
}

namespace PatchJournal {

std::vector<uint8_t> encode(const fs::path& target, const storage::FileIdentity& identity,
                            std::span<const Entry> entries) {
    const std::string& path = target.native();
    size_t length = kFixedHeaderLength + path.size();
    for (const auto& entry : entries) {
        length += 16 + entry.originalBytes.size() + entry.insertedBytes.size();
    }
    std::vector<uint8_t> out(length);
    ByteWriter writer(out);
    writer.putRaw(std::span(reinterpret_cast<const uint8_t*>(kMagic), sizeof kMagic));
    writer.putUInt32(kVersion);
    writer.putBytes(std::span(reinterpret_cast<const uint8_t*>(path.data()), path.size()));
    // The device number travels as its 32-bit pattern.
    writer.putUInt64(static_cast<uint32_t>(identity.dev));
    writer.putUInt64(identity.inode);
    writer.putUInt64(static_cast<uint64_t>(identity.size));
    writer.putUInt64(static_cast<uint64_t>(identity.mtimeSec));
    writer.putUInt64(static_cast<uint64_t>(identity.mtimeNsec));
    writer.putUInt32(static_cast<uint32_t>(entries.size()));
    for (const auto& entry : entries) {
        writer.putUInt64(entry.offset);
        writer.putBytes(entry.originalBytes);
        writer.putBytes(entry.insertedBytes);
    }
    return out;
}

std::expected<void, PatchJournalError> writeAll(std::span<const uint8_t> bytes, int fd) {
    if (int error = persistence::writeAll(fd, bytes)) {
        return std::unexpected(PatchJournalError::writeFailed(error));
    }
    return {};
}

std::expected<fs::path, PatchJournalFailure> write(const fs::path& target,
                                                   const storage::FileIdentity& identity,
                                                   std::span<const Entry> entries,
                                                   std::optional<timespec> modifiedAt) {
    auto folder = storage::ScratchDirectory::url();
    if (!folder) return std::unexpected(PatchJournalFailure{folder.error()});
    fs::path url = *folder / (platform::uuidString() + kNameSuffix);
    std::vector<uint8_t> buffer = encode(target, identity, entries);

    int fd = createTruncatedFile(url.string());
    if (fd < 0) {
        return std::unexpected(
            PatchJournalFailure{PatchJournalError::openFailed(errno, url.string())});
    }
    // The journal holds file contents: private even where the umask or an
    // older file would say otherwise.
    (void)::fchmod(fd, 0600);

    // A journal that is not wholly on disk must not outlive the failure:
    // nothing may later mistake it for the record of a patch.
    auto fail = [&](PatchJournalError error) {
        ::close(fd);
        removeFileAndSyncParent(url);
        return std::unexpected(PatchJournalFailure{std::move(error)});
    };
    if (auto written = writeAll(buffer, fd); !written) return fail(written.error());
    if (modifiedAt) {
        // After the write, which would move the time again. A time that
        // cannot be set only loses the mark, not the journal.
        const timespec times[2] = {{0, UTIME_OMIT}, *modifiedAt};
        (void)::futimens(fd, times);
    }
    if (int error = fullSync(fd)) return fail(PatchJournalError::fsyncFailed(error));
    if (int error = syncFolder(*folder)) return fail(PatchJournalError::fsyncFailed(error));
    ::close(fd);
    return url;
}

std::expected<uint32_t, PatchJournalError> readUInt32(std::span<const uint8_t> bytes,
                                                      size_t& cursor) {
    if (cursor > bytes.size() || bytes.size() - cursor < 4) {
        return std::unexpected(PatchJournalError::truncated());
    }
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | bytes[cursor + static_cast<size_t>(i)];
    cursor += 4;
    return value;
}

std::expected<uint64_t, PatchJournalError> readUInt64(std::span<const uint8_t> bytes,
                                                      size_t& cursor) {
    if (cursor > bytes.size() || bytes.size() - cursor < 8) {
        return std::unexpected(PatchJournalError::truncated());
    }
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[cursor + static_cast<size_t>(i)];
    cursor += 8;
    return value;
}

std::expected<ParsedJournal, PatchJournalError> parse(std::span<const uint8_t> bytes,
                                                      const fs::path& url) {
    if (bytes.size() < 4 || std::memcmp(bytes.data(), kMagic, 4) != 0) {
        return std::unexpected(PatchJournalError::badMagic(url));
    }
    size_t cursor = 4;
    auto version = readUInt32(bytes, cursor);
    if (!version) return std::unexpected(version.error());
    if (*version < kOldestReadableVersion || *version > kVersion) {
        return std::unexpected(PatchJournalError::unsupportedVersion(*version, url));
    }

    ParsedJournal journal;
    journal.url = url;
    auto pathLength = readUInt32(bytes, cursor);
    if (!pathLength) return std::unexpected(pathLength.error());
    auto path = takeBytes(bytes, cursor, *pathLength);
    if (!path) return std::unexpected(PatchJournalError::truncated(url));
    if (!isValidUTF8(*path)) return std::unexpected(PatchJournalError::badPathEncoding(url));
    journal.targetPath.assign(path->begin(), path->end());

    uint64_t identity[5];
    for (auto& field : identity) {
        auto value = readUInt64(bytes, cursor);
        if (!value) return std::unexpected(value.error());
        field = *value;
    }
    if (identity[0] > kLargestStoredDevice) {
        return std::unexpected(PatchJournalError::badDeviceNumber(url));
    }
    journal.identity =
        storage::FileIdentity{static_cast<int32_t>(static_cast<uint32_t>(identity[0])), identity[1],
                              static_cast<int64_t>(identity[2]), static_cast<int64_t>(identity[3]),
                              static_cast<int64_t>(identity[4])};

    auto entryCount = readUInt32(bytes, cursor);
    if (!entryCount) return std::unexpected(entryCount.error());
    if (*entryCount > (bytes.size() - cursor) / kMinimumEntryLength) {
        return std::unexpected(PatchJournalError::truncated(url));
    }
    journal.entries.reserve(*entryCount);
    for (uint32_t i = 0; i < *entryCount; ++i) {
        Entry entry;
        auto offset = readUInt64(bytes, cursor);
        if (!offset) return std::unexpected(offset.error());
        entry.offset = *offset;
        auto originalLength = readUInt32(bytes, cursor);
        if (!originalLength) return std::unexpected(originalLength.error());
        auto original = takeBytes(bytes, cursor, *originalLength);
        if (!original) return std::unexpected(PatchJournalError::truncated(url));
        entry.originalBytes.assign(original->begin(), original->end());
        if (*version >= 2) {
            auto insertedLength = readUInt32(bytes, cursor);
            if (!insertedLength) return std::unexpected(insertedLength.error());
            auto inserted = takeBytes(bytes, cursor, *insertedLength);
            if (!inserted) return std::unexpected(PatchJournalError::truncated(url));
            entry.insertedBytes.assign(inserted->begin(), inserted->end());
        }
        journal.entries.push_back(std::move(entry));
    }
    return journal;
}

std::expected<ParsedJournal, PatchJournalFailure> read(const fs::path& url) {
    auto bytes = readWholeFile(url, kMaxFileBytes);
    if (!bytes) return std::unexpected(PatchJournalFailure{bytes.error()});
    auto journal = parse(*bytes, url);
    if (!journal) return std::unexpected(PatchJournalFailure{journal.error()});
    return std::move(*journal);
}

}  // namespace PatchJournal

}  // namespace tavrin::persistence
