#pragma once
// Fast literal byte search and ASCII folding over buffers, and memory advice
// for large scan buffers: vectorised where
// the processor allows (checked once at run time), memchr/memmem otherwise.

#include <cstddef>
#include <cstdint>

namespace tavrin::search {

// First occurrence of `needle` in `haystack`, or nullptr. An empty needle
// is found at the start.
const uint8_t* findBytes(const uint8_t* haystack, size_t haystackLength, const uint8_t* needle,
                         size_t needleLength);

// The same with the haystack's ASCII letters taken in either case:
// `needle` is already folded (asciiLowercaseBytes); the haystack is read as
// it is, so that a case-blind scan needs no folded copy of its bytes.
const uint8_t* findBytesFolded(const uint8_t* haystack, size_t haystackLength,
                               const uint8_t* needle, size_t needleLength);

// Bytes 0x41..0x5A become 0x61..0x7A; every other byte is unchanged.
void asciiLowercaseBytes(uint8_t* bytes, size_t length);

// Asks the kernel to back the whole huge pages inside [data, data + size)
// with huge pages: first touches of fresh memory are costly, and large
// buffers and match lists are touched once, front to back. Only advice.
void adviseHugePages(void* data, size_t size);

}  // namespace tavrin::search
