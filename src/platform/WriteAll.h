#pragma once
// Writing a whole buffer to a file descriptor with write(2).

#include <cstdint>
#include <span>
#include <string_view>

namespace tavrin::platform {

// Writes the whole buffer from its first unwritten byte: short writes go on
// with the rest, EINTR repeats, any other failure stops, and a write that
// takes no byte fails with EIO. Returns 0 or the error number. An empty
// buffer writes nothing.
int writeAll(int fd, std::span<const uint8_t> bytes);
inline int writeAll(int fd, std::string_view bytes) {
    return writeAll(fd, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace tavrin::platform
