#pragma once
// The framing the two crash-safety journals share. Both files start with the
// same header and both describe byte regions the same way:
//
//   magic (4 ASCII bytes)  version u32  pathLength u32  path (UTF-8)
//   dev u64  inode u64  size u64  mtimeSec u64  mtimeNsec u64
//   … the format's own header fields, then count u32 and the records, each
//   starting with offset u64  originalLength u32  originalBytes
//   insertedLength u32  insertedBytes
//
// Little-endian and unaligned. A fixed-width field cut short fails as a bare
// `truncated`; a byte run or a record count that passes the end fails as
// `truncated` naming the journal. Here too: the errors both journals report
// (each with its own name in the texts), and the private, synced write of a
// journal's bytes.

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "persistence/DurableFile.h"
#include "persistence/JournalCodec.h"
#include "platform/Paths.h"
#include "platform/SystemError.h"
#include "storage/FileIdentity.h"

namespace tavrin::persistence {

namespace fs = std::filesystem;

// The names the two journals' error texts carry.
struct PatchJournalFormat {
    static constexpr const char* kName = "patch journal";
};
struct RecoveryJournalFormat {
    static constexpr const char* kName = "recovery journal";
};

template <typename Format>
struct JournalError {
    enum class Kind {
        openFailed,
        writeFailed,
        fsyncFailed,
        // Only a journal replaced by a rename reports it.
        renameFailed,
        badMagic,
        unsupportedVersion,
        truncated,
        badPathEncoding,
        // The stored device number does not fit 32 bits.
        badDeviceNumber,
    };

    Kind kind = Kind::truncated;
    int32_t errorNumber = 0;      // openFailed, writeFailed, fsyncFailed, renameFailed
    std::string path;             // openFailed: the path that failed to open
    uint32_t version = 0;         // unsupportedVersion: the version found
    std::optional<fs::path> url;  // the journal read (absent for a bare truncated)

    static JournalError openFailed(int32_t errorNumber, std::string path) {
        return {.kind = Kind::openFailed, .errorNumber = errorNumber, .path = std::move(path)};
    }
    static JournalError writeFailed(int32_t errorNumber) {
        return {.kind = Kind::writeFailed, .errorNumber = errorNumber};
    }
    static JournalError fsyncFailed(int32_t errorNumber) {
        return {.kind = Kind::fsyncFailed, .errorNumber = errorNumber};
    }
    static JournalError renameFailed(int32_t errorNumber) {
        return {.kind = Kind::renameFailed, .errorNumber = errorNumber};
    }
    static JournalError badMagic(fs::path url) {
        return {.kind = Kind::badMagic, .url = std::move(url)};
    }
    static JournalError unsupportedVersion(uint32_t found, fs::path url) {
        return {.kind = Kind::unsupportedVersion, .version = found, .url = std::move(url)};
    }
    static JournalError truncated(std::optional<fs::path> url = std::nullopt) {
        return {.kind = Kind::truncated, .url = std::move(url)};
    }
    static JournalError badPathEncoding(fs::path url) {
        return {.kind = Kind::badPathEncoding, .url = std::move(url)};
    }
    static JournalError badDeviceNumber(fs::path url) {
        return {.kind = Kind::badDeviceNumber, .url = std::move(url)};
    }

    // "open(<path>) failed for <name>: <text>", "<name> at <file> has bad
    // magic", "<name> truncated", … with the journal's name.
    std::string description() const;
    bool operator==(const JournalError&) const = default;
};

// What a journal operation failed with: the platform's own error (reading
// the file, obtaining a folder) passed on unchanged, or a journal error.
template <typename Error>
struct JournalFailure {
    std::variant<platform::SystemError, Error> error;

    std::string description() const {
        return std::visit([](const auto& e) { return e.description(); }, error);
    }
    // The journal error, or null when the platform's error is held.
    const Error* journalError() const { return std::get_if<Error>(&error); }
};

namespace journal {

// The header fields both journals start with.
struct Header {
    uint32_t version = 0;
    std::string targetPath;
    storage::FileIdentity identity;
};

// What tells one journal's header from the other's.
struct HeaderFormat {
    std::string_view magic;  // four ASCII bytes
    uint32_t oldestVersion = 0;
    uint32_t newestVersion = 0;  // the one written
};

// The header without the path: magic, version, pathLength and the five
// identity fields.
inline constexpr size_t kSharedHeaderLength = 4 + 4 + 4 + 5 * 8;
// A region's fixed part: offset and the two run lengths.
inline constexpr size_t kRegionFixedLength = 8 + 4 + 4;
// The largest device number the header carries. A negative device number is
// stored as its 32-bit pattern and read back as the same negative value.
inline constexpr uint64_t kLargestStoredDevice = 0xFFFF'FFFFull;

// Writes magic, the newest version, the target path and its identity.
void putHeader(ByteWriter& writer, const HeaderFormat& format, const std::string& targetPath,
               const storage::FileIdentity& identity);
// Writes a region: offset, pre-image and post-image.
void putRegion(ByteWriter& writer, uint64_t offset, std::span<const uint8_t> original,
               std::span<const uint8_t> inserted);

// Little-endian integers at the cursor, which they advance; a bare
// `truncated` when fewer bytes remain.
template <typename Error>
std::expected<uint32_t, Error> readUInt32(std::span<const uint8_t> bytes, size_t& cursor);
template <typename Error>
std::expected<uint64_t, Error> readUInt64(std::span<const uint8_t> bytes, size_t& cursor);
// A u32 length and that many bytes; `truncated` naming the journal when the
// bytes pass the end.
template <typename Error>
std::expected<std::span<const uint8_t>, Error> readRun(std::span<const uint8_t> bytes,
                                                       size_t& cursor, const fs::path& url);

// Checks the magic and the version and reads the path and the identity.
template <typename Error>
std::expected<Header, Error> readHeader(std::span<const uint8_t> bytes, size_t& cursor,
                                        const fs::path& url, const HeaderFormat& format);
// Reads the record count, refused (`truncated` naming the journal) when the
// bytes left cannot hold that many records of `minimumRecordLength`: a
// damaged count never makes the reader reserve room for it.
template <typename Error>
std::expected<uint32_t, Error> readRecordCount(std::span<const uint8_t> bytes, size_t& cursor,
                                               const fs::path& url, size_t minimumRecordLength);

struct Region {
    uint64_t offset = 0;
    std::span<const uint8_t> original;
    std::span<const uint8_t> inserted;  // empty when not read
};
// A region at the cursor; the post-image only `withInserted`.
template <typename Error>
std::expected<Region, Error> readRegion(std::span<const uint8_t> bytes, size_t& cursor,
                                        const fs::path& url, bool withInserted = true);

// Writes the whole buffer to the descriptor; `writeFailed` with the error.
template <typename Error>
std::expected<void, Error> writeAll(std::span<const uint8_t> bytes, int fd);

// Creates `path` afresh (0600, even over an older file of another mode),
// writes `bytes` whole, runs `beforeSync` with the descriptor and syncs it.
// Returns the open descriptor. On failure the file is closed and removed:
// nothing half written is left for a reader to take for a journal.
template <typename Error>
std::expected<int, Error> createSynced(const fs::path& path, std::span<const uint8_t> bytes,
                                       const std::function<void(int fd)>& beforeSync = {});

// Reads a whole journal of at most `maxBytes` and parses it.
template <typename Parsed, typename Error>
std::expected<Parsed, JournalFailure<Error>> readFile(
    const fs::path& url, uint64_t maxBytes,
    std::expected<Parsed, Error> (*parse)(std::span<const uint8_t>, const fs::path&)) {
    auto bytes = readWholeFile(url, maxBytes);
    if (!bytes) return std::unexpected(JournalFailure<Error>{bytes.error()});
    auto parsed = parse(*bytes, url);
    if (!parsed) return std::unexpected(JournalFailure<Error>{parsed.error()});
    return std::move(*parsed);
}

}  // namespace journal

// ---- Definitions of the templates above ----

template <typename Format>
std::string JournalError<Format>::description() const {
    const std::string name = Format::kName;
    switch (kind) {
        case Kind::openFailed:
            return "open(" + platform::displayPath(path) + ") failed for " + name + ": " +
                   platform::errorText(errorNumber);
        case Kind::writeFailed:
            return "write failed for " + name + ": " + platform::errorText(errorNumber);
        case Kind::fsyncFailed:
            return "fsync failed for " + name + ": " + platform::errorText(errorNumber);
        case Kind::renameFailed:
            return "rename failed for " + name + ": " + platform::errorText(errorNumber);
        case Kind::badMagic:
            return name + " at " + journal::fileName(url) + " has bad magic";
        case Kind::unsupportedVersion:
            return name + " at " + journal::fileName(url) + " has unsupported version " +
                   std::to_string(version);
        case Kind::truncated:
            return url ? name + " truncated at " + journal::fileName(url) : name + " truncated";
        case Kind::badPathEncoding:
            return name + " at " + journal::fileName(url) + " has invalid path encoding";
        case Kind::badDeviceNumber:
            return name + " at " + journal::fileName(url) + " has invalid device number";
    }
    return {};
}

namespace journal {

template <typename Error>
std::expected<uint32_t, Error> readUInt32(std::span<const uint8_t> bytes, size_t& cursor) {
    if (cursor > bytes.size() || bytes.size() - cursor < 4)
        return std::unexpected(Error::truncated());
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | bytes[cursor + static_cast<size_t>(i)];
    cursor += 4;
    return value;
}

template <typename Error>
std::expected<uint64_t, Error> readUInt64(std::span<const uint8_t> bytes, size_t& cursor) {
    if (cursor > bytes.size() || bytes.size() - cursor < 8)
        return std::unexpected(Error::truncated());
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[cursor + static_cast<size_t>(i)];
    cursor += 8;
    return value;
}

template <typename Error>
std::expected<std::span<const uint8_t>, Error> readRun(std::span<const uint8_t> bytes,
                                                       size_t& cursor, const fs::path& url) {
    auto length = readUInt32<Error>(bytes, cursor);
    if (!length) return std::unexpected(length.error());
    if (bytes.size() - cursor < *length) return std::unexpected(Error::truncated(url));
    auto run = bytes.subspan(cursor, *length);
    cursor += *length;
    return run;
}

template <typename Error>
std::expected<Header, Error> readHeader(std::span<const uint8_t> bytes, size_t& cursor,
                                        const fs::path& url, const HeaderFormat& format) {
    if (bytes.size() < 4 || std::memcmp(bytes.data(), format.magic.data(), 4) != 0) {
        return std::unexpected(Error::badMagic(url));
    }
    cursor = 4;
    Header header;
    auto version = readUInt32<Error>(bytes, cursor);
    if (!version) return std::unexpected(version.error());
    if (*version < format.oldestVersion || *version > format.newestVersion) {
        return std::unexpected(Error::unsupportedVersion(*version, url));
    }
    header.version = *version;

    auto path = readRun<Error>(bytes, cursor, url);
    if (!path) return std::unexpected(path.error());
    if (!isValidUTF8(*path)) return std::unexpected(Error::badPathEncoding(url));
    header.targetPath.assign(path->begin(), path->end());

    uint64_t identity[5];  // dev, inode, size, mtimeSec, mtimeNsec
    for (auto& field : identity) {
        auto value = readUInt64<Error>(bytes, cursor);
        if (!value) return std::unexpected(value.error());
        field = *value;
    }
    if (identity[0] > kLargestStoredDevice) return std::unexpected(Error::badDeviceNumber(url));
    header.identity =
        storage::FileIdentity{static_cast<int32_t>(static_cast<uint32_t>(identity[0])), identity[1],
                              static_cast<int64_t>(identity[2]), static_cast<int64_t>(identity[3]),
                              static_cast<int64_t>(identity[4])};
    return header;
}

template <typename Error>
std::expected<uint32_t, Error> readRecordCount(std::span<const uint8_t> bytes, size_t& cursor,
                                               const fs::path& url, size_t minimumRecordLength) {
    auto count = readUInt32<Error>(bytes, cursor);
    if (!count) return std::unexpected(count.error());
    if (*count > (bytes.size() - cursor) / minimumRecordLength) {
        return std::unexpected(Error::truncated(url));
    }
    return *count;
}

template <typename Error>
std::expected<Region, Error> readRegion(std::span<const uint8_t> bytes, size_t& cursor,
                                        const fs::path& url, bool withInserted) {
    Region region;
    auto offset = readUInt64<Error>(bytes, cursor);
    if (!offset) return std::unexpected(offset.error());
    region.offset = *offset;
    auto original = readRun<Error>(bytes, cursor, url);
    if (!original) return std::unexpected(original.error());
    region.original = *original;
    if (withInserted) {
        auto inserted = readRun<Error>(bytes, cursor, url);
        if (!inserted) return std::unexpected(inserted.error());
        region.inserted = *inserted;
    }
    return region;
}

template <typename Error>
std::expected<void, Error> writeAll(std::span<const uint8_t> bytes, int fd) {
    if (int error = persistence::writeAll(fd, bytes)) {
        return std::unexpected(Error::writeFailed(error));
    }
    return {};
}

template <typename Error>
std::expected<int, Error> createSynced(const fs::path& path, std::span<const uint8_t> bytes,
                                       const std::function<void(int fd)>& beforeSync) {
    int fd = createTruncatedFile(path.string());
    if (fd < 0) return std::unexpected(Error::openFailed(errno, path.string()));
    // A journal holds file contents: private even where the umask or an
    // older file would say otherwise.
    (void)::fchmod(fd, 0600);
    auto fail = [&](Error error) {
        ::close(fd);
        removeFileAndSyncParent(path);
        return std::unexpected(std::move(error));
    };
    if (auto written = writeAll<Error>(bytes, fd); !written) return fail(written.error());
    if (beforeSync) beforeSync(fd);
    if (int error = fullSync(fd)) return fail(Error::fsyncFailed(error));
    return fd;
}

}  // namespace journal

}  // namespace tavrin::persistence
