#pragma once
// Writes a list of byte pieces to a file descriptor with writev.

#include <sys/uio.h>

#include <vector>

namespace tavrin::storage {

// Writes every piece in order: short writes go on with the rest, EINTR
// repeats. Returns 0 or the error number. The pieces are consumed: their
// bases and lengths are advanced as bytes are written.
int writePieces(int fd, std::vector<iovec>& pieces);

}  // namespace tavrin::storage
