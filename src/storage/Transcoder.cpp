/*
 * Converts files chunk by chunk between a source encoding and UTF-8. One direction builds a UTF-8
 * working copy in the scratch directory and replaces what cannot be decoded with U+FFFD, counting
 * the replacements; the other encodes UTF-8 into a temporary file that then takes the
 * destination's name. Both loops read behind bytes carried from the previous chunk, convert up to
 * the last complete character, and move the unfinished tail to the front of the buffer before
 * reading again. Failures remove the partial output and come back as a TranscodeError.
 */
#include "storage/Transcoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/Paths.h"
#include "platform/WriteAll.h"
#include "storage/EncodingDetector.h"
#include "storage/FileOpen.h"
#include "storage/ScratchDirectory.h"
#include "storage/TranscoderCodec.h"

namespace tavrin::storage {

std::string TranscodeError::description() const {
    switch (kind) {
        case Kind::decodeFailed:
            // The position is approximate: writeBack passes the number of bytes read before the
            // failing chunk, not the index of the rejected byte.
            return "could not decode source near byte " + std::to_string(offset);
        case Kind::io:
            return "I/O error: " + underlying.description();
        case Kind::encodeIncompatible:
            return "content contains characters the target encoding cannot represent";
        case Kind::cancelled:
            return "cancelled";
    }
    return "cancelled";
}

namespace Transcoder {

namespace {

// Room in front of a chunk for the bytes carried from the previous one.
constexpr size_t kCarryRoom = 16;
// The longest sequence a converter rejects at once.
constexpr size_t kLongestEncodedSequence = 4;
// Context of the generic error when a file cannot be opened.
constexpr const char* kOpenFailedContext = "The file couldn't be opened";

// These encodings have units of fixed size, so a cut at the end of a chunk can be worked out from
// the length and the last unit. For the others the cut is found by trying to decode.
bool isUnitEncoding(DetectedEncoding e) {
    return e == DetectedEncoding::utf16LE || e == DetectedEncoding::utf16BE ||
           e == DetectedEncoding::utf32LE || e == DetectedEncoding::utf32BE;
}

// Reads until `into` is full or the end of the file; nullopt with errno on
// a read error.
std::optional<size_t> readFully(int fd, std::span<uint8_t> into) {
    // A single read may return less than asked, so the loop goes on until the span is full. A
    // result shorter than the span therefore means the end of the file, and 0 for a non-empty span
    // ends the callers' loops.
    size_t got = 0;
    while (got < into.size()) {
        ssize_t r = ::read(fd, into.data() + got, into.size() - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

// The view shares the bytes of the buffer, so it must be used before the buffer is moved or
// refilled.
std::string_view asText(Bytes b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The repairing decode, appending to `out`; returns the carry. With
// `complete` the bytes are the last of the source: nothing is carried, and
// a rejected byte near the end is replaced like any other.
size_t decodeChunkInto(Bytes b, DetectedEncoding e, std::string& out, uint64_t& replacements,
                       std::optional<size_t>& firstReplacement, bool complete = false) {
    const size_t n = b.size();
    const size_t trim = EncodingDetector::trailingTrimLimit(e);
    // Each round decodes from `pos` to the first rejected byte. For the UTF-8 bytes 41 FF 42 with
    // `complete` set, the first round stops at 1, appends "A" and U+FFFD and sets `pos` to 2; the
    // second appends "B" and returns 0, with the first replacement at index 1.
    size_t pos = 0;
    while (pos < n) {
        const size_t rem = n - pos;
        const size_t mark = out.size();
        size_t stop = pos + codec::decodePrefix(b.subspan(pos), e, out);
        if (stop == n) return 0;
        const size_t maxCut = std::min(rem, trim);
        // A rejected sequence close to the end may only be a character cut
        // by the end of the run: try the run without its last bytes.
        if (!complete && stop + kLongestEncodedSequence > n - maxCut) {
            // The text this round appended is taken back, because the attempts below decode the
            // same bytes from `pos` again and would otherwise duplicate it. They also count on a
            // failed decodeAppend leaving `out` as it was.
            out.resize(mark);
            // Cuts grow from one byte, so the shortest tail that leaves a decodable run is
            // carried. For 41 E2 82 and a trim limit of at least 2, cutting one byte leaves 41 E2,
            // which fails; cutting two leaves 41, so 2 is returned and the character is completed
            // by the next chunk.
            for (size_t k = 1; k <= maxCut; ++k) {
                // Here the cut would take everything from `pos` on, so the whole rest is carried
                // and nothing of it stays in `out`.
                if (n - k <= pos) return rem;
                if (codec::decodeAppend(b.subspan(pos, rem - k), e, out)) return k;
            }
            // No cut helped, so the byte is really invalid and not just unfinished. The valid text
            // before it, dropped above, is decoded once more.
            stop = pos + codec::decodePrefix(b.subspan(pos), e, out);
        }
        // The text before the first rejected byte stays; that byte becomes
        // U+FFFD and decoding resumes right after it.
        out.append(codec::kReplacementUTF8);
        ++replacements;
        // The index counts from the start of `b`; callers add the source offset of that byte.
        if (!firstReplacement) firstReplacement = stop;
        pos = stop + 1;
    }
    return 0;
}

// Converts bytes left at the end of the source on their own. UTF-16/32:
// one U+FFFD per byte (they are a cut unit or a dangling surrogate). Other
// encodings: decoded, each rejected byte becoming U+FFFD, so that valid
// bytes carried behind a rejected one are kept.
void convertFinalCarry(Bytes carry, DetectedEncoding e, std::string& out, uint64_t& replacements,
                       std::optional<size_t>& firstReplacement) {
    if (carry.empty()) return;
    if (!isUnitEncoding(e)) {
        decodeChunkInto(carry, e, out, replacements, firstReplacement, true);
        return;
    }
    for (size_t i = 0; i < carry.size(); ++i) out.append(codec::kReplacementUTF8);
    replacements += carry.size();
    if (!firstReplacement) firstReplacement = 0;
}

// The process's file-creation mask, read without changing it.
mode_t currentUmask() {
    // The umask call returns the mask only by setting a new one, which would briefly apply to
    // files created by other threads. If the status file gives no mask, the common 022 is assumed,
    // which makes a new file 0666 & ~022 = 0644.
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (std::fgets(line, sizeof line, f)) {
            if (std::sscanf(line, "Umask: %o", &mask) == 1) {
                found = true;
                break;
            }
        }
        std::fclose(f);
        if (found) return static_cast<mode_t>(mask);
    }
    return 022;
}

platform::SystemError openError(int errorNumber) {
    return {errorNumber, kOpenFailedContext};
}

}  // namespace

size_t bomLength(DetectedEncoding e) {
    return byteOrderMark(e).size();
}

// The sv suffix keeps the zero bytes: as plain C strings, the UTF-32 LE mark would end after two
// bytes and the UTF-32 BE mark would be empty. Encodings without a mark give an empty view, so
// bomLength is 0 for them.
std::string_view byteOrderMark(DetectedEncoding e) {
    using namespace std::string_view_literals;
    switch (e) {
        case DetectedEncoding::utf8WithBOM:
            return "\xEF\xBB\xBF"sv;
        case DetectedEncoding::utf16LE:
            return "\xFF\xFE"sv;
        case DetectedEncoding::utf16BE:
            return "\xFE\xFF"sv;
        case DetectedEncoding::utf32LE:
            return "\xFF\xFE\x00\x00"sv;
        case DetectedEncoding::utf32BE:
            return "\x00\x00\xFE\xFF"sv;
        default:
            return {};
    }
}

// Tells how many bytes at the end of `b` must wait for the next chunk; nullopt means that the
// length alone cannot tell and decodeChunkInto has to find the cut.
std::optional<size_t> trailingCarryLength(Bytes b, DetectedEncoding e) {
    const size_t n = b.size();
    switch (e) {
        case DetectedEncoding::utf32LE:
        case DetectedEncoding::utf32BE:
            return n % 4;
        case DetectedEncoding::utf16LE:
        case DetectedEncoding::utf16BE: {
            // An odd last byte is carried, and so is a high surrogate (D800 to DBFF) before it,
            // since its partner is in the next chunk. With 7 bytes r is 1 and the last whole unit
            // starts at 4; if that is a high surrogate, 1 + 2 = 3 bytes are carried.
            const size_t r = n % 2;
            if (n - r < 2) return r;
            const size_t unit = n - r - 2;
            const uint8_t high = e == DetectedEncoding::utf16LE ? b[unit + 1] : b[unit];
            return (high >= 0xD8 && high <= 0xDB) ? r + 2 : r;
        }
        default:
            return std::nullopt;
    }
}

// The last `carry` bytes are not in the text; the caller has to put them in front of the bytes
// that follow.
DecodedChunk decodeChunk(Bytes bytes, DetectedEncoding encoding) {
    DecodedChunk chunk;
    chunk.carry = decodeChunkInto(bytes, encoding, chunk.text, chunk.replacements,
                                  chunk.firstReplacementIndex);
    return chunk;
}

TranscodedChunk transcodeChunkToUTF8(Bytes bytes, DetectedEncoding encoding) {
    TranscodedChunk chunk;
    if (!isUnitEncoding(encoding)) {
        // The bytes are complete: a tail the repairing decode would carry is
        // converted here rather than dropped.
        decodeChunkInto(bytes, encoding, chunk.text, chunk.replacements,
                        chunk.firstReplacementIndex, true);
        return chunk;
    }
    chunk.replacements =
        codec::decodeUnitsLenient(bytes, encoding, chunk.text, &chunk.firstReplacementIndex);
    return chunk;
}

void closeQuietly(int readFd, int writeFd) {
    if (readFd >= 0) ::close(readFd);
    if (writeFd >= 0) ::close(writeFd);
}

int syncAndClose(int readFd, int writeFd) {
    int result = 0;
    // The fsync error is saved before the descriptors are closed, because close may overwrite
    // errno. Both descriptors are closed whatever the result.
    if (writeFd >= 0 && ::fsync(writeFd) != 0) result = errno;
    closeQuietly(readFd, writeFd);
    return result;
}

fs::path newWorkingCopyURL(const fs::path& folder) {
    constexpr std::string_view suffix = kWorkingCopySuffix;
    if (auto owned = ScratchDirectory::ownedURL(folder, std::string(suffix.substr(1)))) {
        return *owned;
    }
    return folder / (platform::uuidString() + kWorkingCopySuffix);
}

std::expected<WorkingCopy, TranscodeError> makeUTF8WorkingCopy(
    const fs::path& source, DetectedEncoding encoding, const ProgressCallback& progress,
    const platform::CancellationToken* cancellation, std::optional<int64_t> outputLimit) {
    auto scratch = ScratchDirectory::url();
    if (!scratch) return std::unexpected(TranscodeError::io(scratch.error()));
    WorkingCopy copy;
    copy.url = newWorkingCopyURL(*scratch);
    const std::string copyPath = copy.url.string();

    int out = ::open(copyPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Each errno is saved right after its own open, before the cleanup below can change it. The
    // source is not opened when the copy cannot be created.
    int openErrno = out < 0 ? errno : 0;
    int in = out < 0 ? -1 : openReadOnly(source.string());
    if (in < 0 && out >= 0) openErrno = errno;
    if (in < 0 || out < 0) {
        closeQuietly(in, out);
        ::unlink(copyPath.c_str());
        return std::unexpected(TranscodeError::io(openError(openErrno)));
    }
    auto fail = [&](TranscodeError error) {
        closeQuietly(in, out);
        ::unlink(copyPath.c_str());
        return std::unexpected(std::move(error));
    };
    // Taken from the open descriptor, so it describes the file being read even if the path is
    // later given to another one.
    copy.sourceIdentity = FileIdentity::of(in);

    // The size serves progress alone; reading goes on to the end of the file. A failed seek counts
    // as size 0 and turns progress off.
    off_t end = ::lseek(in, 0, SEEK_END);
    const uint64_t size = end > 0 ? static_cast<uint64_t>(end) : 0;
    // The byte-order mark is skipped only when the file starts with it: a
    // UTF-16/32 file recognised without a mark keeps its first character.
    size_t mark = 0;
    if (const auto expected = byteOrderMark(encoding); !expected.empty()) {
        char head[4] = {};
        if (::pread(in, head, expected.size(), 0) == static_cast<ssize_t>(expected.size()) &&
            std::string_view(head, expected.size()) == expected) {
            mark = expected.size();
        }
    }
    ::lseek(in, static_cast<off_t>(mark), SEEK_SET);
    copy.sourceHadByteOrderMark = mark > 0;

    uint64_t consumed = mark;
    int64_t output = 0;
    const bool reportProgress = progress && size > 0;

    // New bytes are read right behind the carry, so a carry must never exceed kCarryRoom, or the
    // subspan in readChunk would run past the buffer.
    std::vector<uint8_t> buffer(kCarryRoom + kChunkBytes);
    size_t carryLength = 0;
    std::string text;
    text.reserve(kChunkBytes * 2);

    auto readChunk = [&]() -> std::optional<size_t> {
        return readFully(in, std::span(buffer).subspan(carryLength, kChunkBytes));
    };
    auto noteReplacements = [&](uint64_t count, std::optional<size_t> index, uint64_t base) {
        if (count == 0) return;
        copy.replacementCount += count;
        if (!copy.firstReplacementOffset && index) copy.firstReplacementOffset = base + *index;
    };

    std::optional<size_t> got = readChunk();
    if (!got) return fail(TranscodeError::io(platform::SystemError::fromErrno("read failed")));
    while (*got > 0) {
        if (cancellation && cancellation->isCancelled()) return fail(TranscodeError::cancelled());
        const Bytes combined(buffer.data(), carryLength + *got);
        // `consumed` already includes the carried bytes. With 1000 consumed and 3 carried,
        // combined[0] is source byte 997, and a replacement at index 5 is reported at 1002.
        const uint64_t combinedStart = consumed - carryLength;  // source offset of combined[0]
        text.clear();
        uint64_t replacements = 0;
        std::optional<size_t> firstIndex;
        size_t newCarry;
        if (auto c = trailingCarryLength(combined, encoding)) {
            newCarry = *c;
            replacements = codec::decodeUnitsLenient(combined.first(combined.size() - newCarry),
                                                     encoding, text, &firstIndex);
        } else {
            newCarry = decodeChunkInto(combined, encoding, text, replacements, firstIndex);
        }
        noteReplacements(replacements, firstIndex, combinedStart);
        if (int err = platform::writeAll(out, text)) {
            return fail(TranscodeError::io({err, "write failed"}));
        }
        output += static_cast<int64_t>(text.size());
        // The limit is checked after a whole chunk is written, so the copy can be longer than the
        // limit. It holds the beginning of the document and is returned as a success.
        if (outputLimit && output >= *outputLimit) {
            // Bytes left for a next chunk were not converted and are not counted: 1000 consumed,
            // 500 read and a new carry of 3 give 1497.
            consumed += *got > newCarry ? *got - newCarry : 0;
            closeQuietly(in, out);
            copy.consumed = consumed;
            return copy;
        }
        // The ranges may overlap when the last chunk is short: with 5 bytes and a carry of 3,
        // bytes 2 to 4 move to 0 to 2.
        std::memmove(buffer.data(), combined.data() + combined.size() - newCarry, newCarry);
        carryLength = newCarry;
        consumed += *got;
        if (reportProgress) progress(static_cast<double>(consumed) / static_cast<double>(size));
        got = readChunk();
        if (!got) return fail(TranscodeError::io(platform::SystemError::fromErrno("read failed")));
    }

    // The source ended inside a character, so these bytes will never be completed and are
    // converted as they are.
    if (carryLength > 0) {
        text.clear();
        uint64_t replacements = 0;
        std::optional<size_t> firstIndex;
        convertFinalCarry(Bytes(buffer.data(), carryLength), encoding, text, replacements,
                          firstIndex);
        noteReplacements(replacements, firstIndex, consumed - carryLength);
        if (int err = platform::writeAll(out, text)) {
            return fail(TranscodeError::io({err, "write failed"}));
        }
    }
    closeQuietly(in, out);
    copy.consumed = consumed;
    return copy;
}

std::expected<WriteBackReport, TranscodeError> writeBack(const fs::path& from,
                                                         const fs::path& destination,
                                                         DetectedEncoding encoding,
                                                         bool byteOrderMark) {
    // Writing through a symbolic link keeps the link: the file it points to
    // is the one replaced.
    fs::path target = destination;
    std::error_code ec;
    if (fs::is_symlink(destination, ec)) {
        // A link that points to nothing makes canonical fail, and the write ends here before any
        // file is created.
        target = fs::canonical(destination, ec);
        if (ec) return std::unexpected(TranscodeError::io(openError(ec.value())));
    }
    fs::path folder = target.parent_path();
    // A bare file name has no parent path. The temporary file must be in the target's own folder,
    // since rename cannot cross file systems.
    if (folder.empty()) folder = ".";
    const fs::path temporary =
        folder / ("." + target.filename().string() + "." + platform::uuidString() + ".tmp");
    const std::string temporaryPath = temporary.string();

    int in = openReadOnly(from.string());
    if (in < 0) return std::unexpected(TranscodeError::io(openError(errno)));
    int out =
        ::open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        int err = errno;
        closeQuietly(in, -1);
        return std::unexpected(TranscodeError::io(openError(err)));
    }
    auto fail = [&](TranscodeError error) {
        closeQuietly(in, out);
        ::unlink(temporaryPath.c_str());
        return std::unexpected(std::move(error));
    };

    // The parameter hides the function of the same name, hence the qualified call.
    if (auto mark = Transcoder::byteOrderMark(encoding); byteOrderMark && !mark.empty()) {
        if (int err = platform::writeAll(out, mark))
            return fail(TranscodeError::io({err, "write failed"}));
    }

    WriteBackReport report;
    // Counts the U+FFFD characters already present in the UTF-8 text, whatever put them there.
    // Offsets are positions in that text, not in the encoded output. None is missed between
    // chunks, because each text passed here ends on a whole character.
    auto countReplacements = [&](std::string_view text, uint64_t base) {
        size_t at = 0;
        while ((at = text.find(codec::kReplacementUTF8, at)) != std::string_view::npos) {
            ++report.replacementCount;
            if (!report.firstReplacementOffset) report.firstReplacementOffset = base + at;
            at += codec::kReplacementUTF8.size();
        }
    };
    const bool passThrough = isUTF8(encoding);
    std::vector<uint8_t> buffer(kCarryRoom + kChunkBytes);
    size_t carryLength = 0;
    uint64_t offset = 0;  // UTF-8 bytes read before the current chunk
    std::string encoded;
    for (;;) {
        auto got = readFully(in, std::span(buffer).subspan(carryLength, kChunkBytes));
        if (!got) return fail(TranscodeError::io(platform::SystemError::fromErrno("read failed")));
        if (*got == 0) break;
        const Bytes combined(buffer.data(), carryLength + *got);
        const size_t n = combined.size();
        // Every prefix that ends after the first invalid position is invalid
        // too, so the only candidate cut ends exactly there.
        const size_t valid = codec::firstInvalidUTF8(combined);
        const size_t cut = n - valid;
        // Only a short tail may be an unfinished character; a longer one means invalid UTF-8
        // inside the chunk. The n - 1 bound also fails a chunk with no valid beginning at all, so
        // each round writes at least one byte of text.
        if (cut > std::min<size_t>(n - 1, kUTF8TrimLimit)) {
            return fail(TranscodeError::decodeFailed(offset));
        }
        const std::string_view text = asText(combined.first(valid));
        countReplacements(text, offset - carryLength);
        int err;
        if (passThrough) {
            err = platform::writeAll(out, text);
        } else {
            encoded.clear();
            if (!codec::encode(text, encoding, encoded))
                return fail(TranscodeError::encodeIncompatible());
            err = platform::writeAll(out, encoded);
        }
        if (err) return fail(TranscodeError::io({err, "write failed"}));
        std::memmove(buffer.data(), combined.data() + valid, cut);
        carryLength = cut;
        offset += *got;
    }
    // What is left must be valid UTF-8 on its own. Otherwise the write fails and the destination
    // keeps its old content.
    if (carryLength > 0) {
        const Bytes carry(buffer.data(), carryLength);
        encoded.clear();
        if (codec::firstInvalidUTF8(carry) != carry.size() ||
            !codec::encode(asText(carry), encoding, encoded)) {
            return fail(TranscodeError::encodeIncompatible());
        }
        if (int err = platform::writeAll(out, encoded))
            return fail(TranscodeError::io({err, "write failed"}));
    }

    // The new file takes the place of the old one with its permission bits
    // (and owner, where allowed); a new file gets the usual creation mode.
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0) {
        ::fchmod(out, existing.st_mode & 07777);
        if (::fchown(out, existing.st_uid, existing.st_gid) != 0) {
            // Another owner can only be kept by a privileged process.
        }
    } else {
        ::fchmod(out, 0666 & ~currentUmask());
    }
    // The content must reach the disk before the rename; otherwise a crash could leave the
    // target's name on a file whose data was never stored.
    int syncError = syncAndClose(in, out);
    in = out = -1;
    if (syncError) {
        ::unlink(temporaryPath.c_str());
        return std::unexpected(TranscodeError::io({syncError, "fsync failed"}));
    }
    // The rename replaces the target in one step, so a reader opening the path finds the old file
    // or the complete new one.
    if (::rename(temporaryPath.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(temporaryPath.c_str());
        return std::unexpected(TranscodeError::io({err, "rename failed"}));
    }
    // Syncing the folder makes the new name itself durable. The target is already replaced by now,
    // so a failure here is not reported.
    int dir = openPath(folder.string());
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return report;
}

}  // namespace Transcoder
}  // namespace tavrin::storage
