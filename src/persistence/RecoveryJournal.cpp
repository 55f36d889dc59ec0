#include "persistence/RecoveryJournal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "persistence/DurableFile.h"
#include "persistence/JournalCodec.h"
#include "platform/Clock.h"
#include "platform/Paths.h"

namespace tavrin::persistence {

namespace {

using journal::ByteWriter;
using journal::fileName;
using journal::isValidUTF8;
using journal::readWholeFile;

std::span<const uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Fixed-width reads: `truncated` without a URL when the field passes the end.
std::expected<uint32_t, RecoveryJournalError> readRecoveryUInt32(std::span<const uint8_t> bytes,
                                                                 size_t& cursor) {
    if (bytes.size() - cursor < 4) return std::unexpected(RecoveryJournalError::truncated());
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | bytes[cursor + static_cast<size_t>(i)];
    cursor += 4;
    return value;
}

std::expected<uint64_t, RecoveryJournalError> readRecoveryUInt64(std::span<const uint8_t> bytes,
                                                                 size_t& cursor) {
    if (bytes.size() - cursor < 8) return std::unexpected(RecoveryJournalError::truncated());
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[cursor + static_cast<size_t>(i)];
    cursor += 8;
    return value;
}

// A length-prefixed byte run: the length (a fixed-width read), then the run,
// which must end within the file or `truncated` names the journal.
std::expected<std::span<const uint8_t>, RecoveryJournalError> readRun(
    std::span<const uint8_t> bytes, size_t& cursor, const fs::path& url) {
    auto length = readRecoveryUInt32(bytes, cursor);
    if (!length) return std::unexpected(length.error());
    if (bytes.size() - cursor < *length)
        return std::unexpected(RecoveryJournalError::truncated(url));
    auto run = bytes.subspan(cursor, *length);
    cursor += *length;
    return run;
}

// Whole seconds, the fraction cut toward zero; out-of-range times are clamped.
int64_t wholeSeconds(double seconds) {
    if (std::isnan(seconds)) return 0;
    double whole = std::trunc(seconds);
    if (whole <= static_cast<double>(std::numeric_limits<int64_t>::min())) {
        return std::numeric_limits<int64_t>::min();
    }
    if (whole >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
        return std::numeric_limits<int64_t>::max();
    }
    return static_cast<int64_t>(whole);
}

}  // namespace

RecoveryJournalError RecoveryJournalError::openFailed(int32_t errorNumber, std::string path) {
    return {.kind = Kind::openFailed, .errorNumber = errorNumber, .path = std::move(path)};
}
RecoveryJournalError RecoveryJournalError::writeFailed(int32_t errorNumber) {
    return {.kind = Kind::writeFailed, .errorNumber = errorNumber};
}
RecoveryJournalError RecoveryJournalError::fsyncFailed(int32_t errorNumber) {
    return {.kind = Kind::fsyncFailed, .errorNumber = errorNumber};
}
RecoveryJournalError RecoveryJournalError::renameFailed(int32_t errorNumber) {
    return {.kind = Kind::renameFailed, .errorNumber = errorNumber};
}
RecoveryJournalError RecoveryJournalError::badMagic(fs::path url) {
    return {.kind = Kind::badMagic, .url = std::move(url)};
}
RecoveryJournalError RecoveryJournalError::unsupportedVersion(uint32_t found, fs::path url) {
    return {.kind = Kind::unsupportedVersion, .found = found, .url = std::move(url)};
}
RecoveryJournalError RecoveryJournalError::truncated(std::optional<fs::path> url) {
    return {.kind = Kind::truncated, .url = std::move(url)};
}
RecoveryJournalError RecoveryJournalError::badPathEncoding(fs::path url) {
    return {.kind = Kind::badPathEncoding, .url = std::move(url)};
}
RecoveryJournalError RecoveryJournalError::badDeviceNumber(fs::path url) {
    return {.kind = Kind::badDeviceNumber, .url = std::move(url)};
}

std::string RecoveryJournalError::description() const {
    switch (kind) {
        case Kind::openFailed:
            return "open(" + platform::displayPath(path) +
                   ") failed for recovery journal: " + platform::errorText(errorNumber);
        case Kind::writeFailed:
            return "write failed for recovery journal: " + platform::errorText(errorNumber);
        case Kind::fsyncFailed:
            return "fsync failed for recovery journal: " + platform::errorText(errorNumber);
        case Kind::renameFailed:
            return "rename failed for recovery journal: " + platform::errorText(errorNumber);
        case Kind::badMagic:
            return "recovery journal at " + fileName(url) + " has bad magic";
        case Kind::unsupportedVersion:
            return "recovery journal at " + fileName(url) + " has unsupported version " +
                   std::to_string(found);
        case Kind::truncated:
            return url ? "recovery journal truncated at " + fileName(url)
                       : "recovery journal truncated";
        case Kind::badPathEncoding:
            return "recovery journal at " + fileName(url) + " has invalid path encoding";
        case Kind::badDeviceNumber:
            return "recovery journal at " + fileName(url) + " has invalid device number";
    }
    return {};
}

std::string RecoveryJournalFailure::description() const {
    return std::visit([](const auto& e) { return e.description(); }, error);
}

namespace RecoveryJournal {

std::expected<fs::path, platform::SystemError> directoryURL() {
    return platform::applicationSupportSubdirectory("recovery");
}

fs::path temporaryURL(const fs::path& journalURL) {
    fs::path temporary = journalURL;
    temporary += kTemporaryExtension;
    return temporary;
}

std::vector<uint8_t> encode(const fs::path& targetURL, const storage::FileIdentity& identity,
                            double writtenAt, std::span<const Edit> edits) {
    const std::string& path = targetURL.native();
    size_t length = kFixedHeaderLength + path.size();
    for (const auto& edit : edits) {
        length += kMinimumRecordLength + edit.originalBytes.size() + edit.insertedBytes.size() +
                  edit.description.size();
    }
    std::vector<uint8_t> out(length);
    ByteWriter writer(out);
    writer.putRaw(asBytes(std::string_view(kMagic, sizeof kMagic)));
    writer.putUInt32(kVersion);
    writer.putBytes(asBytes(path));
    // The device number travels as its 32-bit pattern.
    writer.putUInt64(static_cast<uint32_t>(identity.dev));
    writer.putUInt64(identity.inode);
    writer.putUInt64(static_cast<uint64_t>(identity.size));
    writer.putUInt64(static_cast<uint64_t>(identity.mtimeSec));
    writer.putUInt64(static_cast<uint64_t>(identity.mtimeNsec));
    writer.putUInt64(static_cast<uint64_t>(wholeSeconds(writtenAt)));
    writer.putUInt32(static_cast<uint32_t>(edits.size()));
    for (const auto& edit : edits) {
        writer.putUInt64(edit.docOffsetAtEdit);
        writer.putBytes(edit.originalBytes);
        writer.putBytes(edit.insertedBytes);
        writer.putUInt64(edit.cursorBefore.anchor);
        writer.putUInt64(edit.cursorBefore.head);
        writer.putUInt64(edit.cursorAfter.anchor);
        writer.putUInt64(edit.cursorAfter.head);
        writer.putBytes(asBytes(edit.description));
        writer.putByte(edit.isBatch ? 1 : 0);
    }
    return out;
}

std::expected<void, RecoveryJournalError> writeAll(std::span<const uint8_t> bytes, int fd) {
    if (int error = persistence::writeAll(fd, bytes)) {
        return std::unexpected(RecoveryJournalError::writeFailed(error));
    }
    return {};
}

std::expected<void, RecoveryJournalError> write(const fs::path& journalURL,
                                                const fs::path& targetURL,
                                                const storage::FileIdentity& identity,
                                                double writtenAt, std::span<const Edit> edits) {
    std::vector<uint8_t> buffer = encode(targetURL, identity, writtenAt, edits);
    fs::path temporary = temporaryURL(journalURL);

    // The folder is not recreated here: a missing folder fails the open.
    int fd = createTruncatedFile(temporary.string());
    if (fd < 0) return std::unexpected(RecoveryJournalError::openFailed(errno, temporary.string()));
    // The journal holds document contents: private even when a leftover
    // temporary file of another mode was reused.
    (void)::fchmod(fd, 0600);

    // Until the rename the previous journal is untouched; a failed write
    // leaves no temporary file behind either.
    auto fail = [&](RecoveryJournalError error, bool open) {
        if (open) ::close(fd);
        removeFileAndSyncParent(temporary);
        return std::unexpected(std::move(error));
    };
    if (auto written = writeAll(buffer, fd); !written) return fail(written.error(), true);
    if (int error = fullSync(fd)) return fail(RecoveryJournalError::fsyncFailed(error), true);
    ::close(fd);
    if (int error = renameFile(temporary, journalURL)) {
        return fail(RecoveryJournalError::renameFailed(error), false);
    }
    // The new journal is in place; until its folder is synced the rename
    // may not survive a crash, which the caller must hear about.
    if (int error = syncFolder(journalURL.parent_path()))
        return std::unexpected(RecoveryJournalError::fsyncFailed(error));
    return {};
}

std::expected<ParsedJournal, RecoveryJournalError> parse(std::span<const uint8_t> bytes,
                                                         const fs::path& url) {
    if (bytes.size() < 4 || std::memcmp(bytes.data(), kMagic, 4) != 0) {
        return std::unexpected(RecoveryJournalError::badMagic(url));
    }
    size_t cursor = 4;
    auto version = readRecoveryUInt32(bytes, cursor);
    if (!version) return std::unexpected(version.error());
    if (*version != kVersion) {
        return std::unexpected(RecoveryJournalError::unsupportedVersion(*version, url));
    }

    ParsedJournal journal;
    journal.url = url;
    auto path = readRun(bytes, cursor, url);
    if (!path) return std::unexpected(path.error());
    if (!isValidUTF8(*path)) return std::unexpected(RecoveryJournalError::badPathEncoding(url));
    journal.targetPath.assign(path->begin(), path->end());

    uint64_t header[6];  // dev, inode, size, mtimeSec, mtimeNsec, writtenAt
    for (auto& field : header) {
        auto value = readRecoveryUInt64(bytes, cursor);
        if (!value) return std::unexpected(value.error());
        field = *value;
    }
    if (header[0] > kLargestStoredDevice) {
        return std::unexpected(RecoveryJournalError::badDeviceNumber(url));
    }
    journal.identityAtSync =
        storage::FileIdentity{static_cast<int32_t>(static_cast<uint32_t>(header[0])), header[1],
                              static_cast<int64_t>(header[2]), static_cast<int64_t>(header[3]),
                              static_cast<int64_t>(header[4])};
    journal.writtenAt = static_cast<int64_t>(header[5]);

    auto editCount = readRecoveryUInt32(bytes, cursor);
    if (!editCount) return std::unexpected(editCount.error());
    if (*editCount > (bytes.size() - cursor) / kMinimumRecordLength) {
        return std::unexpected(RecoveryJournalError::truncated(url));
    }
    journal.edits.reserve(*editCount);
    for (uint32_t i = 0; i < *editCount; ++i) {
        Edit edit;
        auto offset = readRecoveryUInt64(bytes, cursor);
        if (!offset) return std::unexpected(offset.error());
        edit.docOffsetAtEdit = *offset;
        auto original = readRun(bytes, cursor, url);
        if (!original) return std::unexpected(original.error());
        edit.originalBytes.assign(original->begin(), original->end());
        auto inserted = readRun(bytes, cursor, url);
        if (!inserted) return std::unexpected(inserted.error());
        edit.insertedBytes.assign(inserted->begin(), inserted->end());
        uint64_t cursors[4];
        for (auto& field : cursors) {
            auto value = readRecoveryUInt64(bytes, cursor);
            if (!value) return std::unexpected(value.error());
            field = *value;
        }
        edit.cursorBefore = {cursors[0], cursors[1]};
        edit.cursorAfter = {cursors[2], cursors[3]};
        auto description = readRun(bytes, cursor, url);
        if (!description) return std::unexpected(description.error());
        // A damaged action name is not worth losing the edits over.
        if (isValidUTF8(*description))
            edit.description.assign(description->begin(), description->end());
        if (cursor >= bytes.size()) return std::unexpected(RecoveryJournalError::truncated(url));
        edit.isBatch = bytes[cursor++] != 0;
        journal.edits.push_back(std::move(edit));
    }
    return journal;
}

std::expected<ParsedJournal, RecoveryJournalFailure> read(const fs::path& url) {
    auto bytes = readWholeFile(url, kMaxFileBytes);
    if (!bytes) return std::unexpected(RecoveryJournalFailure{bytes.error()});
    auto journal = parse(*bytes, url);
    if (!journal) return std::unexpected(RecoveryJournalFailure{journal.error()});
    return std::move(*journal);
}

void removeStale() {
    auto folder = directoryURL();
    if (!folder) return;
    std::error_code ec;
    fs::directory_iterator it(*folder, ec);
    if (ec) return;
    const double cutoff = platform::wallSeconds() - kStaleTemporaryAgeSeconds;
    for (const auto& entry : it) {
        const fs::path& path = entry.path();
        std::string name = path.filename().string();
        if (name.empty() || name[0] == '.') continue;
        if (path.extension() != kTemporaryExtension) continue;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        double modified =
            static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
        if (modified < cutoff) removeFileAndSyncParent(path);
    }
}

}  // namespace RecoveryJournal

}  // namespace tavrin::persistence
