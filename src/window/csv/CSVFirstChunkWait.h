#pragma once
// How long entering CSV mode waits for the record index's first chunk, so
// that the grid's first frame already shows the head of the table. The
// first chunk of even a huge file is scanned in a few milliseconds; a scan
// slower than this is drawn as "Parsing CSV…" until its rows arrive.

#include <chrono>

namespace tavrin::window {

inline constexpr std::chrono::milliseconds kCSVFirstChunkWait{40};

// The wait in force (tests lengthen it to make a slow machine's scan wait).
std::chrono::milliseconds& csvFirstChunkWait();

}  // namespace tavrin::window
