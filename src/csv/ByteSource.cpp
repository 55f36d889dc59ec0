#include "csv/ByteSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tavrin::csv {

bool ByteSource::read(int64_t start, int64_t end, std::vector<uint8_t>& out) const {
    const int64_t n = totalLength();
    start = std::clamp<int64_t>(start, 0, n);
    end = std::clamp<int64_t>(end, 0, n);
    if (end <= start) {
        out.clear();
        return true;
    }
    const auto want = static_cast<size_t>(end - start);
    out.resize(want);
    const size_t got = copy(start, want, out.data());
    out.resize(got);
    return got == want;
}

size_t MemoryByteSource::copy(int64_t start, size_t count, uint8_t* destination) const {
    std::memcpy(destination, bytes_.data() + start, count);
    return count;
}

std::unique_ptr<FileByteSource> FileByteSource::open(const std::string& path, std::string* error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        if (error) *error = std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<FileByteSource>(
        new FileByteSource(fd, static_cast<int64_t>(st.st_size)));
}

FileByteSource::~FileByteSource() {
    ::close(fd_);
}

size_t FileByteSource::copy(int64_t start, size_t count, uint8_t* destination) const {
    size_t done = 0;
    while (done < count) {
        const ssize_t got =
            ::pread(fd_, destination + done, count - done, start + static_cast<int64_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

}  // namespace tavrin::csv
