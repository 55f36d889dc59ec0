/*
 * Turns a document's unsaved edits into the bytes of a recovery journal and back, and replaces the
 * journal on disk. Going out, write has encode build the complete file in memory, stores it under
 * the temporary name and renames it into place; coming in, read passes the file's bytes to parse.
 * encode and parse must agree field for field, because the format has no tags to find the way back
 * after a mismatch. removeStale clears old temporary files that an interrupted write left behind.
 */
#include "persistence/RecoveryJournal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "persistence/DurableFile.h"
#include "platform/Clock.h"
#include "platform/Paths.h"

namespace tavrin::persistence {

namespace {

// The magic has no terminating zero, so its length of 4 must be given.
const journal::HeaderFormat kRecoveryHeader{std::string_view(RecoveryJournal::kMagic, 4),
                                            RecoveryJournal::kVersion, RecoveryJournal::kVersion};

// A view, not a copy: the text must outlive the span.
std::span<const uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Whole seconds, the fraction cut toward zero; out-of-range times are clamped.
int64_t wholeSeconds(double seconds) {
    // NaN fails both range tests below and would reach the integer cast, where its result is
    // undefined.
    if (std::isnan(seconds)) return 0;
    // 12.9 becomes 12 and -12.9 becomes -12.
    double whole = std::trunc(seconds);
    if (whole <= static_cast<double>(std::numeric_limits<int64_t>::min())) {
        return std::numeric_limits<int64_t>::min();
    }
    // The largest int64 has no exact double and rounds up to 2^63, one more than fits. With >
    // instead of >=, exactly 2^63 would slip through to an undefined cast.
    if (whole >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
        return std::numeric_limits<int64_t>::max();
    }
    return static_cast<int64_t>(whole);
}

}  // namespace

namespace RecoveryJournal {

std::expected<fs::path, platform::SystemError> directoryURL() {
    return platform::applicationSupportSubdirectory("recovery");
}

// The suffix is appended rather than swapped for the extension, and the result stays in the
// journal's folder, so the later rename does not cross file systems. The last extension becomes
// ".tmp", which is what removeStale looks for.
fs::path temporaryURL(const fs::path& journalURL) {
    fs::path temporary = journalURL;
    temporary += kTemporaryExtension;
    return temporary;
}

// Works in two passes: the first adds up the exact length, the second fills a buffer of that size.
// A field added to the format has to be counted in the length constants, written here and read in
// parse at the same position.
std::vector<uint8_t> encode(const fs::path& targetURL, const storage::FileIdentity& identity,
                            double writtenAt, std::span<const Edit> edits) {
    const std::string& path = targetURL.native();
    size_t length = kFixedHeaderLength + path.size();
    for (const auto& edit : edits) {
        // The fixed part of a record is 53 bytes. An edit that removes 3 bytes, inserts 5 and has
        // a 6-byte description takes 53 + 3 + 5 + 6 = 67.
        length += kMinimumRecordLength + edit.originalBytes.size() + edit.insertedBytes.size() +
                  edit.description.size();
    }
    std::vector<uint8_t> out(length);
    journal::ByteWriter writer(out);
    journal::putHeader(writer, kRecoveryHeader, path, identity);
    // The signed time is stored as its 64-bit pattern and cast back in parse, so times before 1970
    // survive the round trip.
    writer.putUInt64(static_cast<uint64_t>(wholeSeconds(writtenAt)));
    writer.putUInt32(static_cast<uint32_t>(edits.size()));
    for (const auto& edit : edits) {
        journal::putRegion(writer, edit.docOffsetAtEdit, edit.originalBytes, edit.insertedBytes);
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
    return journal::writeAll<RecoveryJournalError>(bytes, fd);
}

std::expected<void, RecoveryJournalError> write(const fs::path& journalURL,
                                                const fs::path& targetURL,
                                                const storage::FileIdentity& identity,
                                                double writtenAt, std::span<const Edit> edits) {
    // Encoding finishes before any file is touched, so running out of memory here leaves the disk
    // as it was.
    std::vector<uint8_t> buffer = encode(targetURL, identity, writtenAt, edits);
    fs::path temporary = temporaryURL(journalURL);

    // The folder is not recreated here: a missing folder fails the open.
    // Until the rename the previous journal is untouched; a failed write
    // leaves no temporary file behind either.
    auto fd = journal::createSynced<RecoveryJournalError>(temporary, buffer);
    if (!fd) return std::unexpected(fd.error());
    ::close(*fd);
    // The temporary file is already complete and synced at this point, so the journal's name
    // refers to the whole old or the whole new content.
    if (int error = renameFile(temporary, journalURL)) {
        removeFileAndSyncParent(temporary);
        return std::unexpected(RecoveryJournalError::renameFailed(error));
    }
    // The new journal is in place; until its folder is synced the rename
    // may not survive a crash, which the caller must hear about.
    if (int error = syncFolder(journalURL.parent_path()))
        return std::unexpected(RecoveryJournalError::fsyncFailed(error));
    return {};
}

// Reads the fields in the order encode writes them, with one cursor that each helper moves
// forward. The first failure ends the parse and no partial list of edits is returned. Bytes after
// the last edit are not looked at.
std::expected<ParsedJournal, RecoveryJournalError> parse(std::span<const uint8_t> bytes,
                                                         const fs::path& url) {
    using Error = RecoveryJournalError;
    size_t cursor = 0;
    auto header = journal::readHeader<Error>(bytes, cursor, url, kRecoveryHeader);
    if (!header) return std::unexpected(header.error());
    ParsedJournal parsed{url, std::move(header->targetPath), header->identity, 0, {}};
    auto writtenAt = journal::readUInt64<Error>(bytes, cursor);
    if (!writtenAt) return std::unexpected(writtenAt.error());
    parsed.writtenAt = static_cast<int64_t>(*writtenAt);

    // The count comes from the file and must be checked before reserve relies on it. With 100
    // bytes left there is room for one 53-byte record, so a count of 2 is refused instead of being
    // allocated for.
    auto editCount = journal::readRecordCount<Error>(bytes, cursor, url, kMinimumRecordLength);
    if (!editCount) return std::unexpected(editCount.error());
    parsed.edits.reserve(*editCount);
    for (uint32_t i = 0; i < *editCount; ++i) {
        auto region = journal::readRegion<Error>(bytes, cursor, url);
        if (!region) return std::unexpected(region.error());
        Edit edit;
        edit.docOffsetAtEdit = region->offset;
        // The bytes are copied into the edit, so the parsed journal stays valid after the input
        // buffer is gone.
        edit.originalBytes.assign(region->original.begin(), region->original.end());
        edit.insertedBytes.assign(region->inserted.begin(), region->inserted.end());
        // Stored as anchor and head before the edit, then anchor and head after it; the two
        // assignments below depend on that order.
        uint64_t cursors[4];
        for (auto& field : cursors) {
            auto value = journal::readUInt64<Error>(bytes, cursor);
            if (!value) return std::unexpected(value.error());
            field = *value;
        }
        edit.cursorBefore = {cursors[0], cursors[1]};
        edit.cursorAfter = {cursors[2], cursors[3]};
        // The run is consumed whether or not its text is valid, so the cursor stands at the batch
        // flag either way; an invalid name just leaves the description empty.
        auto description = journal::readRun<Error>(bytes, cursor, url);
        if (!description) return std::unexpected(description.error());
        // A damaged action name is not worth losing the edits over.
        if (journal::isValidUTF8(*description))
            edit.description.assign(description->begin(), description->end());
        // The flag is read straight from the buffer rather than through a helper, so its bound has
        // to be checked here.
        if (cursor >= bytes.size()) return std::unexpected(Error::truncated(url));
        // encode writes 0 or 1, but any other non-zero value also reads as true.
        edit.isBatch = bytes[cursor++] != 0;
        parsed.edits.push_back(std::move(edit));
    }
    return parsed;
}

std::expected<ParsedJournal, RecoveryJournalFailure> read(const fs::path& url) {
    return journal::readFile(url, kMaxFileBytes, &parse);
}

// Works on a best-effort basis: without a folder or a listing it returns, and an entry that cannot
// be examined is skipped.
void removeStale() {
    auto folder = directoryURL();
    if (!folder) return;
    std::error_code ec;
    fs::directory_iterator it(*folder, ec);
    if (ec) return;
    // At time 10000 the cutoff is 6400: a file modified at 6399 goes, one at exactly 6400 stays.
    // The margin spares a temporary file whose write may still be under way.
    const double cutoff = platform::wallSeconds() - kStaleTemporaryAgeSeconds;
    for (const auto& entry : it) {
        const fs::path& path = entry.path();
        std::string name = path.filename().string();
        if (name.empty() || name[0] == '.') continue;
        // Only the last extension counts, so "a.recoveryjournal.tmp" passes and
        // "a.recoveryjournal" is left alone.
        if (path.extension() != kTemporaryExtension) continue;
        struct stat st {};
        // lstat looks at a symbolic link itself, so the age tested belongs to the entry in this
        // folder and not to a file it points to.
        if (::lstat(path.c_str(), &st) != 0) continue;
        double modified =
            static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
        if (modified < cutoff) removeFileAndSyncParent(path);
    }
}

}  // namespace RecoveryJournal

}  // namespace tavrin::persistence
