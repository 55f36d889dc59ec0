#pragma once
// Memory that file reads will fill and the program will then read, made
// ready ahead: written once by the kernel (a read of /dev/zero) and read once
// by the program, a byte of every page. On a virtual machine each page's
// first write by the kernel and its first access by the program can each
// cost as much as the read that needs it (measured: a 2 MiB read into fresh
// memory 11-16 ms and its first scan 16-24 ms; 0.4 and 2.5 ms once ready).
// Readied memory stays ready for any thread of the process.

#include <cstddef>

namespace tavrin::platform {

// Readies `size` bytes at `bytes`, which it zeroes.
void readyForReads(void* bytes, size_t size);

}  // namespace tavrin::platform
