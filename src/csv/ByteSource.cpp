#include "csv/ByteSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tavrin::csv {

bool MemoryByteSource::read(int64_t start, int64_t end, std::vector<uint8_t>& out) const {
    const int64_t n = totalLength();
    start = std::clamp<int64_t>(start, 0, n);
    end = std::clamp<int64_t>(end, 0, n);
    if (end <= start) {
        out.clear();
        return true;
    }
    out.resize(static_cast<size_t>(end - start));
    std::memcpy(out.data(), bytes_.data() + start, out.size());
    return true;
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
    return std::unique_ptr<FileByteSource>(new FileByteSource(fd, static_cast<int64_t>(st.st_size)));
}

FileByteSource::~FileByteSource() { ::close(fd_); }

bool FileByteSource::read(int64_t start, int64_t end, std::vector<uint8_t>& out) const {
    start = std::clamp<int64_t>(start, 0, length_);
    end = std::clamp<int64_t>(end, 0, length_);
    if (end <= start) {
        out.clear();
        return true;
    }
    out.resize(static_cast<size_t>(end - start));
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = ::pread(fd_, out.data() + done, out.size() - done, start + static_cast<int64_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            out.resize(done);
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace tavrin::csv
