/*
 * Opens a regular file, maps it whole and serves byte ranges either from the mapping or, through
 * pread, from the descriptor. Reads are clamped to a validated length, which fstat checks lower
 * when the file has shrunk and which no path raises again. A read that comes back short forces
 * such a check at once, so later readers see the new end without waiting for the interval. The
 * descriptor stays open beside the mapping because both the checks and pread need it. One mutex
 * guards the validated length and the time of its last check.
 */
#include "storage/MMapWrapper.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/SystemError.h"
#include "storage/BackgroundRelease.h"
#include "storage/FileOpen.h"
#include "storage/GuardedMemory.h"

namespace tavrin::storage {

std::string MMapError::description() const {
    switch (kind) {
        case Kind::openFailed:
            return "open(" + platform::displayPath(path) +
                   ") failed: " + platform::errorText(errorNumber);
        case Kind::statFailed:
            return "fstat failed: " + platform::errorText(errorNumber);
        case Kind::mmapFailed:
            return "mmap failed: " + platform::errorText(errorNumber);
        case Kind::empty:
            return "file is empty";
        case Kind::notAFile:
            return notAFileMessage(path, fileKind);
    }
    return {};
}

std::expected<std::shared_ptr<MMapWrapper>, MMapError> MMapWrapper::open(
    const std::filesystem::path& url) {
    const std::string path = url.string();
    auto opened = openRegularFile(path);
    if (!opened) {
        const FileOpenError& error = opened.error();
        // A set kind means the path named something other than a regular file; otherwise the open
        // itself failed and errorNumber says why.
        if (error.kind)
            return std::unexpected(MMapError{MMapError::Kind::notAFile, path, 0, *error.kind});
        return std::unexpected(MMapError{MMapError::Kind::openFailed, path, error.errorNumber});
    }
    const int fd = *opened;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved before close(), which may overwrite errno.
        int error = errno;
        ::close(fd);
        return std::unexpected(MMapError{MMapError::Kind::statFailed, {}, error});
    }
    const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    void* base = nullptr;
    size_t len = 0;
    if (size > 0) {
        len = static_cast<size_t>(size);
        base = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
    } else {
        // mmap refuses a length of 0, so an empty file gets one anonymous byte to keep `base` a
        // valid pointer. `length` stays 0, so the clamping below keeps reads away from that byte.
        len = 1;
        base = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    if (base == MAP_FAILED || base == nullptr) {
        int error = errno;
        ::close(fd);
        return std::unexpected(MMapError{MMapError::Kind::mmapFailed, {}, error});
    }
    // From here the object owns the mapping and the descriptor, and its destructor gives up both
    // together. make_shared cannot reach the private constructor, hence the plain new.
    return std::shared_ptr<MMapWrapper>(new MMapWrapper(url, size, static_cast<uint64_t>(st.st_ino),
                                                        st.st_mtim, fd,
                                                        static_cast<const uint8_t*>(base), len));
}

MMapWrapper::MMapWrapper(std::filesystem::path u, uint64_t len, uint64_t ino, timespec mt, int f,
                         const uint8_t* b, size_t mapped)
    : url(std::move(u)),
      length(len),
      inode(ino),
      mtime(mt),
      fd(f),
      base(b),
      mappedLength(mapped),
      validatedLength_(len) {}

MMapWrapper::~MMapWrapper() {
    // Unmapping a large file's touched pages takes long enough to stall the
    // thread that dropped the last snapshot (often the main thread).
    releaseMapping(base, mappedLength, fd);
}

uint64_t MMapWrapper::validatedLength() {
    const uint64_t now = platform::uptimeNanoseconds();
    std::lock_guard lock(revalidationLock_);
    // `now` was read before the lock, so another thread may have stored a later time meanwhile;
    // that case also leads to a fresh check.
    if (now - lastValidationNs_ >= kRevalidationIntervalNs || now < lastValidationNs_) {
        lastValidationNs_ = now;
        struct stat st {};
        if (::fstat(fd, &st) == 0) {
            uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
            // Taking the minimum keeps the length from rising: a file of 1000 bytes cut to 400 and
            // grown back to 1000 stays at 400. A failed fstat leaves the old value.
            validatedLength_ = std::min(validatedLength_, size);
        }
    }
    return validatedLength_;
}

// Also restarts the interval, so validatedLength() relies on this result for the next 100 ms. It
// takes the lock itself, and the mutex is not recursive: never call it with the lock held.
uint64_t MMapWrapper::revalidateNow() {
    std::lock_guard lock(revalidationLock_);
    lastValidationNs_ = platform::uptimeNanoseconds();
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
        validatedLength_ = std::min(validatedLength_, size);
    }
    return validatedLength_;
}

std::span<const uint8_t> MMapWrapper::bytes(ByteRange range) {
    const uint64_t v = validatedLength();
    if (range.lower < v && range.upper > range.lower) {
        // With 100 valid bytes, the range 90..<120 gives a view of 10.
        return {base + range.lower, static_cast<size_t>(std::min(v, range.upper) - range.lower)};
    }
    return {};
}

size_t MMapWrapper::copyBytes(ByteRange range, uint8_t* destination) {
    return copyBytes(range, destination, validatedLength());
}

size_t MMapWrapper::copyBytes(ByteRange range, uint8_t* destination, uint64_t validated) {
    // The caller's value may be out of date or too large; capping it at `length` keeps the copy
    // inside the mapping.
    const uint64_t v = std::min(validated, length);
    if (range.lower >= v || range.upper <= range.lower) return 0;
    std::span<const uint8_t> view{base + range.lower,
                                  static_cast<size_t>(std::min(v, range.upper) - range.lower)};
    size_t copied = guardedCopy(destination, view.data(), view.size());
    if (copied < view.size()) {
        // The file lost pages under us: learn its new size now and keep only
        // what lies before it.
        uint64_t v = revalidateNow();
        // For the range 100..<300 with 150 bytes copied and a new size of 180, the limit is 80 and
        // 80 is returned. A new end at or before range.lower gives 0.
        uint64_t limit = v > range.lower ? v - range.lower : 0;
        copied = static_cast<size_t>(std::min<uint64_t>(copied, limit));
    }
    return copied;
}

size_t MMapWrapper::readBytes(ByteRange range, uint8_t* destination) {
    const uint64_t v = validatedLength();
    if (range.lower >= v || range.upper <= range.lower) return 0;
    const uint64_t upper = std::min(v, range.upper);
    size_t want = static_cast<size_t>(upper - range.lower);
    size_t done = 0;
    while (done < want) {
        // pread takes its own offset and leaves the descriptor's position alone, so threads can
        // share `fd`. It may return less than asked, hence the loop.
        ssize_t got =
            ::pread(fd, destination + done, want - done, static_cast<off_t>(range.lower + done));
        if (got < 0 && errno == EINTR) continue;
        // 0 is end of file and a negative count an error; both end the read with what has arrived.
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    if (done < want) revalidateNow();
    return done;
}

std::optional<uint8_t> MMapWrapper::byte(uint64_t offset) {
    uint8_t value = 0;
    if (copyBytes({offset, offset + 1}, &value) != 1) return std::nullopt;
    return value;
}

}  // namespace tavrin::storage
