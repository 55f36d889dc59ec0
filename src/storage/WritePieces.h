#pragma once
// Writes a list of byte pieces to a file descriptor with writev, or at a
// given offset with pwritev.

#include <sys/uio.h>

#include <cstdint>
#include <vector>

namespace tavrin::storage {

// Writes every piece in order: short writes go on with the rest, EINTR
// repeats. Returns 0 or the error number. The pieces are consumed: their
// bases and lengths are advanced as bytes are written.
int writePieces(int fd, std::vector<iovec>& pieces);

// The same at `offset` in the file, leaving the file offset alone: threads
// may write their parts of one file at once.
int writePiecesAt(int fd, std::vector<iovec>& pieces, uint64_t offset);

}  // namespace tavrin::storage
