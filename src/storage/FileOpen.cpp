#include "storage/FileOpen.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <system_error>

namespace tavrin::storage {

int openReadOnly(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

int openPath(const std::string& path, int /*flags*/, unsigned /*mode*/) {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

std::filesystem::path canonicalFileURL(const std::filesystem::path& url) {
    namespace fs = std::filesystem;
    fs::path current = url;
    for (int hop = 0; hop < kCanonicalLinkHops; ++hop) {
        std::error_code error;
        auto status = fs::symlink_status(current, error);
        if (error || status.type() != fs::file_type::symlink) return current;
        fs::path target = fs::read_symlink(current, error);
        if (error) return current;
        fs::path next =
            target.is_absolute() ? target : (current.parent_path() / target).lexically_normal();
        if (!fs::exists(next, error) || error) return current;
        current = next;
    }
    return current;
}

}  // namespace tavrin::storage
