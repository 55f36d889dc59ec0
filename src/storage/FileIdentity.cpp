/*
 * Builds identities from a descriptor or a path through one shared conversion, so both routes cut
 * the stat fields down the same way.
 */
#include "storage/FileIdentity.h"

#include <sys/stat.h>

namespace tavrin::storage {

namespace {
// st_dev is narrowed to 32 bits, so compare only identities made here, not raw stat values.
FileIdentity fromStat(const struct stat& st) {
    return FileIdentity{static_cast<int32_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                        static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                        static_cast<int64_t>(st.st_mtim.tv_nsec)};
}
}  // namespace

std::optional<FileIdentity> FileIdentity::of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return fromStat(st);
}

std::optional<FileIdentity> FileIdentity::ofPath(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return fromStat(st);
}

}  // namespace tavrin::storage
