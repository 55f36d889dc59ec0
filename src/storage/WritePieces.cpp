/*
 * Writes lists of byte pieces completely, calling the system again after each partial write. Both
 * entry points share one loop and differ in the system call and in whether a file offset is
 * tracked. Progress is kept in the caller's list, so after an error it is left partly consumed.
 */
#include "storage/WritePieces.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>

namespace tavrin::storage {

namespace {

// Writes through `write(first, count, at)` (writev or pwritev) until every
// piece is written; `at` is the offset of the next byte, when given.
template <class Write>
int writeAll(std::vector<iovec>& pieces, std::optional<uint64_t> at, Write write) {
    size_t first = 0;
    while (first < pieces.size()) {
        // The system rejects more than IOV_MAX pieces in one call, so longer lists go out in
        // several.
        const auto count = static_cast<int>(std::min<size_t>(pieces.size() - first, IOV_MAX));
        const ssize_t wrote = write(pieces.data() + first, count, at);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        auto left = static_cast<size_t>(wrote);
        if (at) *at += left;
        // With lengths 10, 0, 5 and 12 bytes written, the first two are passed and the third
        // advances by 2, leaving 3. Using >= also steps over empty pieces.
        while (first < pieces.size() && left >= pieces[first].iov_len)
            left -= pieces[first++].iov_len;
        if (left > 0) {
            pieces[first].iov_base = static_cast<uint8_t*>(pieces[first].iov_base) + left;
            pieces[first].iov_len -= left;
        }
    }
    return 0;
}

}  // namespace

int writePieces(int fd, std::vector<iovec>& pieces) {
    return writeAll(pieces, std::nullopt, [fd](const iovec* v, int n, std::optional<uint64_t>) {
        return ::writev(fd, v, n);
    });
}

int writePiecesAt(int fd, std::vector<iovec>& pieces, uint64_t offset) {
    return writeAll(pieces, offset, [fd](const iovec* v, int n, std::optional<uint64_t> at) {
        return ::pwritev(fd, v, n, static_cast<off_t>(*at));
    });
}

}  // namespace tavrin::storage
