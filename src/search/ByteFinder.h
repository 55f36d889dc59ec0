#pragma once
// Fast literal byte search and ASCII folding over buffers: vectorised where
// the processor allows (checked once at run time), memchr/memmem otherwise.

#include <cstddef>
#include <cstdint>

namespace tavrin::search {

// First occurrence of `needle` in `haystack`, or nullptr. An empty needle
// is found at the start.
const uint8_t* findBytes(const uint8_t* haystack, size_t haystackLength, const uint8_t* needle,
                         size_t needleLength);

// Bytes 0x41..0x5A become 0x61..0x7A; every other byte is unchanged.
void asciiLowercaseBytes(uint8_t* bytes, size_t length);

}  // namespace tavrin::search
