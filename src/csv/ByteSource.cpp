/*
 * Serves bytes by offset from memory, from a regular file, or through a wrapper that adds
 * cancelling and progress. read() returns the number of bytes copied, which may be fewer than
 * asked for. Zero can mean the end of the data, a failed read or a cancelled wrapper, so the count
 * alone does not tell these apart.
 */
#include "csv/ByteSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "storage/FileOpen.h"

namespace tavrin::csv {

size_t MemoryByteSource::read(uint64_t offset, std::span<uint8_t> out) const {
    if (offset >= bytes_.size()) return 0;
    // The offset is below the size here, so the subtraction cannot wrap: from offset 8 of 10
    // bytes, at most 2 are copied.
    const size_t count = std::min<uint64_t>(out.size(), bytes_.size() - offset);
    std::memcpy(out.data(), bytes_.data() + offset, count);
    return count;
}

size_t InterruptibleByteSource::read(uint64_t offset, std::span<uint8_t> out) const {
    if (cancelled()) return 0;
    const size_t count = source_.read(offset, out);
    const uint64_t total = source_.totalLength();
    if (progress_ && total > 0) {
        // Reaching byte 1500 of 2000 gives 750, reported as 0.75.
        const auto permille =
            static_cast<int>(std::min<uint64_t>(offset + count, total) * 1000 / total);
        int reported = reportedPermille_.load(std::memory_order_relaxed);
        // Reads may run on several threads. Only the one that raises the mark reports, so progress
        // never goes backwards.
        while (permille > reported) {
            if (reportedPermille_.compare_exchange_weak(reported, permille,
                                                        std::memory_order_relaxed)) {
                const std::lock_guard lock(progressLock_);
                // A later thousandth may have been reported meanwhile.
                if (reportedPermille_.load(std::memory_order_relaxed) == permille)
                    progress_(static_cast<double>(permille) / 1000);
                break;
            }
        }
    }
    return count;
}

std::unique_ptr<FileByteSource> FileByteSource::open(const std::string& path, std::string* error) {
    // Folders, pipes and devices are refused with what they are: a folder
    // would otherwise read as an empty table, a pipe would wait for a writer.
    auto opened = storage::openRegularFile(path);
    if (!opened) {
        if (error) {
            const storage::FileOpenError& failure = opened.error();
            *error = failure.kind ? failure.description() : std::strerror(failure.errorNumber);
        }
        return nullptr;
    }
    const int fd = *opened;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        if (error) *error = std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    // The new object owns the descriptor from here. The length stays as measured, so bytes
    // appended later are not read.
    return std::unique_ptr<FileByteSource>(
        new FileByteSource(fd, static_cast<uint64_t>(std::max<off_t>(st.st_size, 0))));
}

FileByteSource::~FileByteSource() {
    ::close(fd_);
}

size_t FileByteSource::read(uint64_t offset, std::span<uint8_t> out) const {
    if (offset >= length_) return 0;
    const size_t count = std::min<uint64_t>(out.size(), length_ - offset);
    uint8_t* destination = out.data();
    size_t done = 0;
    while (done < count) {
        const ssize_t got =
            ::pread(fd_, destination + done, count - done, static_cast<off_t>(offset + done));
        // An interrupted read is repeated and a short one continued; an error or early end returns
        // what has arrived so far.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

}  // namespace tavrin::csv
