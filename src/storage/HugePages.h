#pragma once
// Filling a fresh buffer of many megabytes faults it in page by page, which
// costs more than the copy itself on some machines; huge pages cut the
// faults by 512 where the system allows them. Large fills and other bulk
// work run on several threads, always leaving one processor to the main
// thread so that the window keeps painting its frames meanwhile.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace tavrin::storage {

// Asks for huge pages for the whole 2 MiB pages inside a buffer that is
// about to be filled; nothing for buffers under 4 MiB.
void adviseHugePages(void* data, size_t bytes);

// Faults in the pages of a buffer about to be filled, on several threads
// (writable, without touching their bytes); nothing for buffers under
// 16 MiB or where the system cannot. The first touch of fresh pages, one at
// a time on the filling thread, can cost more than the fill; call after
// adviseHugePages.
void populatePages(void* data, size_t bytes);

// How many threads bulk work may take at once: one fewer than the
// processors this process may run on, at least one.
size_t bulkThreadCount();

// Runs `part(0)` … `part(parts - 1)`, on at most bulkThreadCount() threads,
// and returns when all have run. The calling thread is one of them; the
// others are helpers that run below the main thread's priority. The calling
// thread claims parts itself, so the call finishes even while every helper
// is busy with another caller's parts.
void forEachPartInParallel(size_t parts, const std::function<void(size_t)>& part);

// Fills a fresh buffer of `size` bytes in 8 MiB parts on several threads,
// after asking for huge pages: `fill(data, from, to)` fills bytes
// [from, to) and returns how many of them it filled. Returns how many bytes
// from the start were filled without a gap: less than `size` when a part
// came short (a read of bytes the file lost on disk), the bytes past that
// point then hold whatever the parts left there.
size_t fillInParts(uint8_t* data, size_t size,
                   const std::function<size_t(uint8_t* data, size_t from, size_t to)>& fill);

}  // namespace tavrin::storage
