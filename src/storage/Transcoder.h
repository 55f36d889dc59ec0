#pragma once
// Conversion of non-UTF-8 files into UTF-8 working copies in the scratch
// folder, and of edited UTF-8 text back into the file's own encoding. Both
// stream in 4 MiB chunks, so memory stays near one chunk whatever the size.
// Functions without state; they run on the calling thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/CancellationToken.h"
#include "platform/SystemError.h"
#include "storage/DetectedEncoding.h"
#include "storage/FileIdentity.h"

namespace tavrin::storage {

struct TranscodeError {
    enum class Kind { decodeFailed, io, encodeIncompatible, cancelled };
    Kind kind = Kind::io;
    uint64_t offset = 0;               // decodeFailed: where the failing chunk starts
    platform::SystemError underlying;  // io

    static TranscodeError decodeFailed(uint64_t offset) { return {Kind::decodeFailed, offset, {}}; }
    static TranscodeError io(platform::SystemError error) {
        return {Kind::io, 0, std::move(error)};
    }
    static TranscodeError encodeIncompatible() { return {Kind::encodeIncompatible, 0, {}}; }
    static TranscodeError cancelled() { return {Kind::cancelled, 0, {}}; }

    std::string description() const;
};

namespace Transcoder {

namespace fs = std::filesystem;
using Bytes = std::span<const uint8_t>;

// Source chunks and write-back chunks.
inline constexpr size_t kChunkBytes = 4'194'304;
// Bytes of UTF-8 that may be cut off the end of a write-back chunk (a
// character split by the chunk boundary waits for the next chunk).
inline constexpr size_t kUTF8TrimLimit = 3;
inline constexpr const char* kWorkingCopySuffix = "-utf8-working.txt";

// A new working copy's path in `folder` (the scratch folder):
// "<UUID>-owner-<OWNER>-utf8-working.txt", owned by this process (see
// ScratchDirectory::ownedURL), so that the launch after a crash removes it
// at once; "<UUID>-utf8-working.txt" (left to the age rule) when the
// owner's lock file cannot be made.
fs::path newWorkingCopyURL(const fs::path& folder);

// Length of the byte-order mark skipped at the source's start.
size_t bomLength(DetectedEncoding encoding);
// The mark written first by write-back (empty for none).
std::string_view byteOrderMark(DetectedEncoding encoding);

// UTF-16/32: how many trailing bytes must wait for the next chunk (a cut
// unit, a dangling high surrogate); absent for every other encoding.
std::optional<size_t> trailingCarryLength(Bytes bytes, DetectedEncoding encoding);

struct DecodedChunk {
    std::string text;  // UTF-8
    size_t carry = 0;  // trailing bytes left undecoded for the next chunk
    uint64_t replacements = 0;
    std::optional<size_t> firstReplacementIndex;  // input index of the first replaced byte
};
// Decodes bytes of an encoding; every byte the converter rejects becomes one
// U+FFFD. Never fails.
DecodedChunk decodeChunk(Bytes bytes, DetectedEncoding encoding);

struct TranscodedChunk {
    std::string text;
    uint64_t replacements = 0;
    std::optional<size_t> firstReplacementIndex;
};
// Bytes of whole code units → UTF-8; for UTF-16/32 each unpaired surrogate,
// invalid unit and leftover byte becomes U+FFFD. Never fails.
TranscodedChunk transcodeChunkToUTF8(Bytes bytes, DetectedEncoding encoding);

using ProgressCallback = std::function<void(double fractionDone)>;

struct WorkingCopy {
    fs::path url;
    // Source bytes represented, from the start of the file (mark included).
    uint64_t consumed = 0;
    // Source sequences that did not decode and were written as U+FFFD: a
    // later write-back cannot restore their original bytes.
    uint64_t replacementCount = 0;
    std::optional<uint64_t> firstReplacementOffset;  // source file offset
    // The source as it was opened, before its first byte was read: a change
    // made while or after it was read no longer matches.
    std::optional<FileIdentity> sourceIdentity;
    // The source starts with its encoding's byte-order mark (skipped): a
    // write-back writes one exactly when the source had it.
    bool sourceHadByteOrderMark = false;
};

// Converts the source into a new working copy (0600) in the scratch folder
// (see newWorkingCopyURL). Progress and cancellation are checked once per chunk on
// this thread. With an output limit, stops after the chunk whose output
// reaches it. On any failure the copy is removed.
std::expected<WorkingCopy, TranscodeError> makeUTF8WorkingCopy(
    const fs::path& source, DetectedEncoding encoding, const ProgressCallback& progress = {},
    const platform::CancellationToken* cancellation = nullptr,
    std::optional<int64_t> outputLimit = std::nullopt);

struct WriteBackReport {
    // U+FFFD characters written: places where the original bytes of a
    // source that did not decode are now replaced.
    uint64_t replacementCount = 0;
    std::optional<uint64_t> firstReplacementOffset;  // offset in the UTF-8 file
    bool isLossless() const { return replacementCount == 0; }
};

// Converts a UTF-8 file into `encoding` at `destination`, with the
// encoding's byte-order mark first when `byteOrderMark` is set (a file read
// without one is written without one). The result goes to a temporary
// sibling first and replaces the destination only once the whole conversion
// succeeded; on any failure the destination is untouched. A replaced file
// keeps its permission bits.
std::expected<WriteBackReport, TranscodeError> writeBack(const fs::path& from,
                                                         const fs::path& destination,
                                                         DetectedEncoding encoding,
                                                         bool byteOrderMark = true);

// Closes both descriptors (-1 is skipped), ignoring errors.
void closeQuietly(int readFd, int writeFd);
// Flushes the write descriptor's file to the device, then closes both.
// Returns 0 or the error number of the flush.
int syncAndClose(int readFd, int writeFd);

}  // namespace Transcoder
}  // namespace tavrin::storage
