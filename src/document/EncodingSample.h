#pragma once
// The memory an open reads a file's head into to detect its encoding: one
// buffer for the process, kept between opens, which an open finding it in
// use by another thread does without (it reads into memory of its own).

#include <cstddef>

namespace tavrin::document {

// The bytes of a file's head that its encoding is detected from.
inline constexpr size_t kEncodingSampleBytes = 262'144;

// Makes the buffer and readies it for reads (platform/ReadBuffer.h) ahead of
// the first open, from any thread; later calls do nothing.
void prepareEncodingSample();

}  // namespace tavrin::document
