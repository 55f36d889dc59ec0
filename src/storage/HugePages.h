#pragma once
// Filling a fresh buffer of many megabytes faults it in page by page, which
// costs more than the copy itself on some machines; huge pages cut the
// faults by 512 where the system allows them.

#include <cstddef>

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

}  // namespace tavrin::storage
