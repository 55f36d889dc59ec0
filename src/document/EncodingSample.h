#pragma once
// The memory an open reads a file's head into to detect its encoding: one
// buffer for the process, kept between opens, which an open finding it in
// use by another thread does without (it reads into memory of its own).

namespace tavrin::document {

// Makes the buffer and readies it for reads (platform/ReadBuffer.h) ahead of
// the first open, from any thread; later calls do nothing.
void prepareEncodingSample();

}  // namespace tavrin::document
