#include "persistence/JournalCodec.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrin::persistence::journal {

namespace fs = std::filesystem;

std::string fileName(const std::optional<fs::path>& url) {
    return url ? url->filename().string() : std::string();
}

// The whole file, or the platform's error.
std::expected<std::vector<uint8_t>, platform::SystemError> readWholeFile(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(
            platform::SystemError::fromErrno("open(" + path.string() + ") failed"));
    std::vector<uint8_t> bytes;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
    uint8_t chunk[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            auto error = platform::SystemError::fromErrno("read(" + path.string() + ") failed");
            ::close(fd);
            return std::unexpected(error);
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    return bytes;
}

}  // namespace tavrin::persistence::journal
