#pragma once
// Filling a fresh buffer of many megabytes faults it in page by page, which
// costs more than the copy itself on some machines; huge pages cut the
// faults by 512 where the system allows them.

#include <cstddef>

namespace tavrin::storage {

// Asks for huge pages for the whole 2 MiB pages inside a buffer that is
// about to be filled; nothing for buffers under 4 MiB.
void adviseHugePages(void* data, size_t bytes);

}  // namespace tavrin::storage
