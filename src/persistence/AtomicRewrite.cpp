#include "persistence/AtomicRewrite.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <signal.h>
#include <time.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "persistence/DurableFile.h"
#include "persistence/InPlacePatch.h"
#include "platform/Log.h"
#include "platform/OwnFiles.h"
#include "platform/Paths.h"
#include "storage/FileOpen.h"
#include "storage/OriginalBuffer.h"
#include "storage/ScratchDirectory.h"
#include "storage/Transcoder.h"

namespace tavrin::persistence::AtomicRewrite {

namespace {

std::mutex providerMutex;
std::function<std::optional<uint64_t>(const fs::path&)>& capacityProvider() {
    static std::function<std::optional<uint64_t>(const fs::path&)> provider;
    return provider;
}

mode_t currentUmask() {
    // Read without changing it (umask(2) would race other threads).
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    return 022;
}

std::optional<struct stat> statPath(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

// A save never replaces a folder, pipe, device or socket with a regular file:
// the target is looked at again right before the write and the rename (it
// may have been swapped since the document was opened). A missing target is
// fine (Save As to a new name, or a deleted file written back).
std::expected<void, SaveError> refuseSpecialTarget(const fs::path& target) {
    if (auto checked = storage::checkNotSpecialFile(target.string()); !checked)
        return std::unexpected(SaveError::underlyingError(checked.error().description()));
    return {};
}

// The target changed when its inode or modification time differs from the
// baseline. A target that cannot be stat'ed does not stop the save.
bool targetChangedSinceBaseline(const fs::path& target, const ExternalChangeBaseline& baseline) {
    auto identity = storage::FileIdentity::ofPath(target.string());
    if (!identity) return false;
    return identity->inode != baseline.inode || identity->mtimeSec != baseline.mtimeSec ||
           identity->mtimeNsec != baseline.mtimeNsec;
}

SaveError changedError(bool tailMode) {
    return SaveError::make(tailMode ? SaveError::Kind::liveFileGrew
                                    : SaveError::Kind::externallyModified);
}

SaveError replacementError(uint64_t count) {
    SaveError error = SaveError::make(SaveError::Kind::replacementCharacters);
    error.replacementCount = count;
    return error;
}

}  // namespace

std::span<const uint8_t> byteOrderMark(storage::DetectedEncoding encoding) {
    return storage::OriginalBuffer::byteOrderMark(encoding);
}

uint64_t requiredFreeSpace(uint64_t length) {
    return static_cast<uint64_t>(static_cast<double>(length) * kFreeSpaceMargin);
}

void setAvailableCapacityProvider(
    std::function<std::optional<uint64_t>(const fs::path&)> provider) {
    std::lock_guard lock(providerMutex);
    capacityProvider() = std::move(provider);
}

std::optional<uint64_t> availableCapacity(const fs::path& folder) {
    {
        std::lock_guard lock(providerMutex);
        if (capacityProvider()) return capacityProvider()(folder);
    }
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
    uint64_t available = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
    if (available == 0) return std::nullopt;
    return available;
}

std::expected<void, SaveError> writeAll(std::span<const uint8_t> bytes, int fd) {
    if (int error = persistence::writeAll(fd, bytes))
        return std::unexpected(SaveError::withErrno(SaveError::Kind::writeFailed, error));
    return {};
}

std::expected<void, SaveError> writeSnapshot(const storage::PieceTableSnapshot& snapshot,
                                             const fs::path& to, std::span<const uint8_t> prefix) {
    int fd =
        ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kTemporaryMode);
    if (fd < 0) {
        SaveError error = SaveError::withErrno(SaveError::Kind::openFailed, errno);
        error.path = to.string();
        return std::unexpected(error);
    }
    auto fail = [fd](SaveError error) {
        ::close(fd);
        return std::unexpected(std::move(error));
    };
    const uint64_t length = snapshot.totalLength;
    // The file's blocks are taken before anything is written (measured: the
    // copy and its writeback then ran a quarter faster than into a file
    // that grows as it goes). Beyond the end, so the size is only what is
    // written; a refusal (a file system without it, no room) changes
    // nothing here: the writes report a full disk themselves.
    if (prefix.size() + length > 0)
        (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(prefix.size() + length));
    if (auto written = writeAll(prefix, fd); !written) return fail(written.error());

    // The file's writeback is started every kWritebackBytes instead of all at
    // the final sync, so that the disk writes while the rest is copied. Only
    // a head start: the full sync at the end is what makes the file durable.
    uint64_t output = prefix.size();
    uint64_t started = 0;
    auto startWriteback = [&] {
        if (output - started < kWritebackBytes) return;
        (void)::sync_file_range(fd, static_cast<off_t>(started),
                                static_cast<off_t>(output - started), SYNC_FILE_RANGE_WRITE);
        started = output;
    };

    // Bytes that are not copied file to file gather in one chunk and go out
    // in slices. The chunk's memory is taken at its first byte and left
    // uninitialised: a save that copies nearly everything file to file (a
    // few edits in a large file) touches a page of it instead of faulting
    // in all of it (tens of milliseconds on a busy virtual machine).
    const auto chunkBytes = static_cast<size_t>(std::min<uint64_t>(length, kWriteChunkBytes));
    std::unique_ptr<uint8_t[]> chunk;
    size_t filled = 0;
    auto flush = [&]() -> std::expected<void, SaveError> {
        for (size_t slice = 0; slice < filled; slice += kWriteSliceBytes) {
            size_t count = std::min<size_t>(kWriteSliceBytes, filled - slice);
            if (auto written = writeAll(std::span(chunk.get() + slice, count), fd); !written)
                return written;
        }
        output += filled;
        filled = 0;
        startWriteback();
        return {};
    };
    // The document range [from, to) through the chunk.
    auto buffer = [&](uint64_t from, uint64_t to) -> std::expected<void, SaveError> {
        if (from < to && !chunk) chunk.reset(new uint8_t[chunkBytes]);
        while (from < to) {
            if (filled == chunkBytes) {
                if (auto flushed = flush(); !flushed) return flushed;
            }
            const uint64_t count = std::min<uint64_t>(to - from, chunkBytes - filled);
            const size_t copied = snapshot.copyBytes({from, from + count}, chunk.get() + filled);
            if (copied != count) {
                // The mapped file lost bytes under us: never write a short document.
                return std::unexpected(SaveError::make(SaveError::Kind::sourceTruncated));
            }
            filled += copied;
            from += count;
        }
        return {};
    };

    // Long unchanged stretches of the original file are copied file to file;
    // the first refusal sends the rest of the save through the chunk.
    const int source = snapshot.originalBuffer ? snapshot.originalBuffer->mmap->fd : -1;
    const bool localVolume =
        InPlacePatch::isOnLocalVolume(to.parent_path().empty() ? fs::path(".") : to.parent_path());
    // A long stretch of the original file [fileOffset, fileOffset + count)
    // through the chunk, read from the file rather than the mapping (no page
    // faults); a file that ends early was cut short.
    auto bufferOriginal = [&](uint64_t fileOffset,
                              uint64_t count) -> std::expected<void, SaveError> {
        if (fileOffset + count > snapshot.originalBuffer->mmap->validatedLength())
            return std::unexpected(SaveError::make(SaveError::Kind::sourceTruncated));
        if (count > 0 && !chunk) chunk.reset(new uint8_t[chunkBytes]);
        while (count > 0) {
            if (filled == chunkBytes) {
                if (auto flushed = flush(); !flushed) return flushed;
            }
            const auto wanted = static_cast<size_t>(std::min<uint64_t>(count, chunkBytes - filled));
            const ssize_t got =
                ::pread(source, chunk.get() + filled, wanted, static_cast<off_t>(fileOffset));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                return std::unexpected(SaveError::underlyingError(
                    "could not read the original file: " + platform::errorText(errno)));
            }
            if (got == 0) return std::unexpected(SaveError::make(SaveError::Kind::sourceTruncated));
            filled += static_cast<size_t>(got);
            fileOffset += static_cast<uint64_t>(got);
            count -= static_cast<uint64_t>(got);
        }
        return {};
    };
    bool copyRefused = source < 0;
    std::optional<SaveError> failure;
    uint64_t at = 0;  // document offset of the next byte to write
    if (snapshot.list) {
        snapshot.list->forEachPart(
            0, length, [&](const storage::Piece& piece, uint64_t start, uint64_t count) {
                const uint64_t end = at + count;
                // On a local volume only a stretch that keeps its place
                // within a page is left to the kernel: one shifted by an
                // edit before it can share no block, and its copy ran slower
                // than writing it. (A network volume's server may copy it
                // without the bytes crossing the network.)
                const bool keepsPageOffset =
                    start % kCopyAlignmentBytes == (prefix.size() + at) % kCopyAlignmentBytes;
                if (!copyRefused && piece.source == storage::PieceSource::original &&
                    count >= kCopyMinimumBytes && (keepsPageOffset || !localVolume)) {
                    if (auto flushed = flush(); !flushed) {
                        failure = flushed.error();
                        return false;
                    }
                    // The same bound as a read of the mapping: bytes past a
                    // shrunken file are never taken.
                    if (start + count > snapshot.originalBuffer->mmap->validatedLength()) {
                        failure = SaveError::make(SaveError::Kind::sourceTruncated);
                        return false;
                    }
                    while (at < end) {
                        const uint64_t slice = std::min(end - at, kCopySliceBytes);
                        uint64_t copied = 0;
                        const int error =
                            copyFileRange(source, start + (count - (end - at)), fd, slice, copied);
                        at += copied;
                        output += copied;
                        if (error == 0) {
                            startWriteback();
                            continue;
                        }
                        if (error == ENODATA) {
                            // The original file ended early: it was cut short.
                            failure = SaveError::make(SaveError::Kind::sourceTruncated);
                            return false;
                        }
                        if (!isCopyRefusal(error)) {
                            failure = SaveError::withErrno(SaveError::Kind::writeFailed, error);
                            return false;
                        }
                        copyRefused = true;
                        break;
                    }
                    if (at == end) return true;
                }
                const bool longOriginal = source >= 0 &&
                                          piece.source == storage::PieceSource::original &&
                                          count >= kCopyMinimumBytes;
                auto buffered = longOriginal
                                    ? bufferOriginal(start + (count - (end - at)), end - at)
                                    : buffer(at, end);
                if (!buffered) {
                    failure = buffered.error();
                    return false;
                }
                at = end;
                return true;
            });
    }
    if (failure) return fail(*failure);
    if (auto flushed = flush(); !flushed) return fail(flushed.error());
    if (at != length) return fail(SaveError::make(SaveError::Kind::sourceTruncated));
    if (int error = fullSync(fd))
        return fail(SaveError::withErrno(SaveError::Kind::fsyncFailed, error));
    ::close(fd);
    return {};
}

namespace {

// Whether the process is gone (EPERM: it runs, under another user).
bool processEnded(pid_t pid) {
    return pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH);
}

// The process id written from `from` in `name`; it must be followed by `end`.
std::optional<pid_t> processAfter(const std::string& name, size_t from, char end) {
    size_t at = from;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9') ++at;
    if (at == from || (end != '\0' && (at >= name.size() || name[at] != end))) return std::nullopt;
    pid_t value = 0;
    auto [ptr, error] = std::from_chars(name.data() + from, name.data() + at, value);
    if (error != std::errc() || ptr != name.data() + at) return std::nullopt;
    return value;
}

// Writes a note of the folder a rewrite works in; empty when none could be made.
fs::path writeReplacementNote(const fs::path& folder) {
    auto note = storage::ScratchDirectory::uniqueURL(kReplacementNoteSuffix);
    if (!note) return {};
    const int fd =
        ::open(note->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kTemporaryMode);
    if (fd < 0) return {};
    const std::string& bytes = folder.native();
    const bool written =
        ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    if (!written) {
        ::unlink(note->c_str());
        return {};
    }
    return *note;
}

}  // namespace

std::optional<pid_t> replacementFolderProcess(const std::string& name) {
    const std::string_view prefix = kReplacementFolderPrefix;
    if (!name.starts_with(prefix)) return std::nullopt;
    return processAfter(name, prefix.size(), '-');
}

std::expected<ReplacementFolder, SaveError> ReplacementFolder::beside(const fs::path& target) {
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    // The note comes first: a kill at any moment after the folder exists
    // leaves a note that leads the next launch to it.
    fs::path note = writeReplacementNote(fs::absolute(folder));
    std::string pattern =
        (folder / (std::string(kReplacementFolderPrefix) + std::to_string(::getpid()) + "-XXXXXX"))
            .string();
    // mkdtemp creates the folder 0700.
    if (::mkdtemp(pattern.data()) == nullptr) {
        int error = errno;
        if (!note.empty()) ::unlink(note.c_str());
        return std::unexpected(SaveError::underlyingError(
            "could not create a temporary folder beside " + platform::displayPath(target) + ": " +
            platform::errorText(error)));
    }
    return ReplacementFolder(fs::path(pattern), std::move(note));
}

void removeLeftoverReplacementFolders(const fs::path& folder) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        if (!name.starts_with(kReplacementFolderPrefix)) continue;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        if (auto process = replacementFolderProcess(name)) {
            if (!processEnded(*process)) continue;
        } else if (static_cast<double>(now.tv_sec - st.st_mtim.tv_sec) <
                   kLeftoverFolderAgeSeconds) {
            continue;
        }
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
}

std::vector<fs::path> removeLeftoversOfEndedProcesses(std::optional<fs::path> scratch) {
    std::vector<fs::path> swept;
    if (!scratch) {
        auto folder = storage::ScratchDirectory::url();
        if (!folder) return swept;
        scratch = *folder;
    }
    const std::string suffix = std::string("-") + kReplacementNoteSuffix;
    std::error_code ec;
    for (fs::directory_iterator it(*scratch, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path note = it->path();
        const std::string name = note.filename().string();
        if (!name.ends_with(suffix)) continue;
        const auto marker = name.find("-pid");
        const auto process =
            marker == std::string::npos ? std::nullopt : processAfter(name, marker + 4, '-');
        if (process && !processEnded(*process)) continue;
        // The note holds one path: anything that is not a small regular
        // file of this user is refused and removed.
        auto read = platform::readOwnFile(note, kMaxReplacementNoteBytes);
        if (!read && read.error().kind != platform::FileReadRefusal::Kind::missing)
            platform::logf("Tavrin: save folder note not read: {}", read.error().description());
        const std::string folder = read.value_or(std::string());
        if (!folder.empty() && folder.front() == '/') {
            removeLeftoverReplacementFolders(fs::path(folder));
            swept.emplace_back(folder);
        }
        std::error_code ignored;
        fs::remove(note, ignored);
    }
    return swept;
}

ReplacementFolder::~ReplacementFolder() {
    if (!path_.empty()) {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    if (!note_.empty()) ::unlink(note_.c_str());
}

void carryMetadata(const fs::path& file, const std::optional<struct stat>& model) {
    if (!model) {
        (void)::chmod(file.c_str(), kNewFileMode & ~currentUmask());
        return;
    }
    // Owner first: chown may clear set-id bits, which chmod then puts back.
    if (::chown(file.c_str(), model->st_uid, model->st_gid) != 0)
        (void)::chown(file.c_str(), static_cast<uid_t>(-1), model->st_gid);
    (void)::chmod(file.c_str(), model->st_mode & 07777);
}

namespace {

void carryExtendedAttributes(const fs::path& from, const fs::path& to) {
    ssize_t size = ::listxattr(from.c_str(), nullptr, 0);
    if (size <= 0) return;
    std::vector<char> names(static_cast<size_t>(size));
    size = ::listxattr(from.c_str(), names.data(), names.size());
    if (size <= 0) return;
    for (size_t at = 0; at < static_cast<size_t>(size);) {
        const char* name = names.data() + at;
        size_t nameLength = std::char_traits<char>::length(name);
        at += nameLength + 1;
        ssize_t valueSize = ::getxattr(from.c_str(), name, nullptr, 0);
        if (valueSize < 0) continue;
        std::vector<char> value(static_cast<size_t>(valueSize));
        valueSize = ::getxattr(from.c_str(), name, value.data(), value.size());
        if (valueSize < 0) continue;
        (void)::setxattr(to.c_str(), name, value.data(), static_cast<size_t>(valueSize), 0);
    }
}

void carryAll(const fs::path& file, const fs::path& target,
              const std::optional<struct stat>& model) {
    carryMetadata(file, model);
    if (model) carryExtendedAttributes(target, file);
}

// Renames `from` over `to` and syncs the folder; underlying on a failed
// rename, fsyncFailed when the folder could not be synced (the new file is
// in place but its entry may not survive a crash).
std::expected<void, SaveError> swapIn(const fs::path& from, const fs::path& to) {
    if (int error = renameFile(from, to)) {
        return std::unexpected(SaveError::underlyingError(
            "could not replace " + platform::displayPath(to) + ": " + platform::errorText(error)));
    }
    fs::path folder = to.parent_path();
    if (int error = syncFolder(folder.empty() ? fs::path(".") : folder))
        return std::unexpected(SaveError::withErrno(SaveError::Kind::fsyncFailed, error));
    return {};
}

}  // namespace

std::expected<Result, SaveError> rewrite(const Request& request) {
    const fs::path& target = request.target;
    const uint64_t length = request.snapshot.totalLength;
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";

    const uint64_t needed = requiredFreeSpace(length);
    if (auto available = availableCapacity(folder); available && *available < needed) {
        SaveError error = SaveError::make(SaveError::Kind::insufficientSpace);
        error.needed = needed;
        error.available = *available;
        return std::unexpected(error);
    }

    if (request.transcodedFrom && request.workingCopyReplacementCount > 0 &&
        !request.allowReplacementCharacters)
        return std::unexpected(replacementError(request.workingCopyReplacementCount));

    if (auto regular = refuseSpecialTarget(target); !regular)
        return std::unexpected(regular.error());
    auto replacement = ReplacementFolder::beside(target);
    if (!replacement) return std::unexpected(replacement.error());

    if (request.checkAgainst && targetChangedSinceBaseline(target, *request.checkAgainst))
        return std::unexpected(changedError(request.tailMode));

    std::span<const uint8_t> prefix;
    if (!request.transcodedFrom && request.byteOrderMark)
        prefix = byteOrderMark(request.bufferEncoding);

    const fs::path temporary = replacement->path() / target.filename();
    if (auto written = writeSnapshot(request.snapshot, temporary, prefix); !written)
        return std::unexpected(written.error());

    // The metadata of the file being replaced, read just before the swap.
    fs::path swapped = temporary;
    // What reaches the disk: the document's bytes and the mark before them,
    // or, for a file kept in another encoding, the converted file's length.
    uint64_t bytesOnDisk = length + prefix.size();
    if (request.transcodedFrom) {
        fs::path encoded = replacement->path() / (target.filename().string() + kEncodedSuffix);
        auto report = storage::Transcoder::writeBack(temporary, encoded, *request.transcodedFrom,
                                                     request.byteOrderMark);
        if (!report) {
            if (report.error().kind == storage::TranscodeError::Kind::encodeIncompatible) {
                SaveError error = SaveError::make(SaveError::Kind::encodingIncompatible);
                error.text = std::string(storage::displayName(*request.transcodedFrom));
                return std::unexpected(error);
            }
            return std::unexpected(SaveError::underlyingError(report.error().description()));
        }
        // U+FFFD characters met by the conversion back are not counted
        // against the save: the source's undecodable sequences were counted
        // when the working copy was made (checked above), so any others are
        // real characters of the text, which this encoding writes as they are.
        // The conversion wrote through its own temporary: flush the result.
        int fd = ::open(encoded.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return std::unexpected(SaveError::withErrno(SaveError::Kind::openFailed, errno));
        int syncError = fullSync(fd);
        struct stat encodedStat {};
        if (!syncError && ::fstat(fd, &encodedStat) == 0)
            bytesOnDisk = static_cast<uint64_t>(encodedStat.st_size);
        ::close(fd);
        if (syncError)
            return std::unexpected(SaveError::withErrno(SaveError::Kind::fsyncFailed, syncError));
        swapped = encoded;
    }

    if (request.checkAgainst && targetChangedSinceBaseline(target, *request.checkAgainst))
        return std::unexpected(changedError(request.tailMode));
    if (auto regular = refuseSpecialTarget(target); !regular)
        return std::unexpected(regular.error());
    carryAll(swapped, target, statPath(target));
    // The rename keeps the inode and modification time: this is the file the
    // target becomes, whatever happens to the path after the swap.
    const auto written = storage::FileIdentity::ofPath(swapped.string());
    if (auto swappedIn = swapIn(swapped, target); !swappedIn)
        return std::unexpected(swappedIn.error());

    removeLeftoverReplacementFolders(folder);

    Result result;
    result.bytesWritten = bytesOnDisk;
    result.identityAfter = written ? written : storage::FileIdentity::ofPath(target.string());
    if (request.transcodedFrom && request.nextWorkingCopyFolder) {
        fs::path next = storage::Transcoder::newWorkingCopyURL(*request.nextWorkingCopyFolder);
        if (renameFile(temporary, next) == 0) result.nextWorkingCopy = next;
    }
    return result;
}

std::expected<uint64_t, SaveError> saveSnapshotAs(const storage::PieceTableSnapshot& snapshot,
                                                  std::span<const uint8_t> prefix,
                                                  const fs::path& destination) {
    if (auto regular = refuseSpecialTarget(destination); !regular)
        return std::unexpected(regular.error());
    auto replacement = ReplacementFolder::beside(destination);
    if (!replacement) return std::unexpected(replacement.error());
    const fs::path temporary = replacement->path() / destination.filename();
    if (auto written = writeSnapshot(snapshot, temporary, prefix); !written)
        return std::unexpected(written.error());
    if (auto regular = refuseSpecialTarget(destination); !regular)
        return std::unexpected(regular.error());
    carryAll(temporary, destination, statPath(destination));
    if (auto swappedIn = swapIn(temporary, destination); !swappedIn)
        return std::unexpected(swappedIn.error());
    return snapshot.totalLength + prefix.size();
}

}  // namespace tavrin::persistence::AtomicRewrite
