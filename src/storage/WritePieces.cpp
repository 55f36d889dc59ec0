#include "storage/WritePieces.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace tavrin::storage {

int writePieces(int fd, std::vector<iovec>& pieces) {
    size_t first = 0;
    while (first < pieces.size()) {
        const auto count = static_cast<int>(std::min<size_t>(pieces.size() - first, IOV_MAX));
        const ssize_t wrote = ::writev(fd, pieces.data() + first, count);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        auto left = static_cast<size_t>(wrote);
        while (first < pieces.size() && left >= pieces[first].iov_len)
            left -= pieces[first++].iov_len;
        if (left > 0) {
            pieces[first].iov_base = static_cast<uint8_t*>(pieces[first].iov_base) + left;
            pieces[first].iov_len -= left;
        }
    }
    return 0;
}

}  // namespace tavrin::storage
