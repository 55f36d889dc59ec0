#pragma once
// Complete Word's engine: the words of the 2 MiB around the caret that begin
// with the typed fragment, most frequent first. Pure: reads only a snapshot.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/ByteRange.h"
#include "storage/PieceTableSnapshot.h"

namespace tavrin::tools::WordCompletion {

// Bytes read on either side of the caret.
inline constexpr uint64_t kWindowRadius = 1'048'576;
inline constexpr size_t kMaxCandidates = 50;
inline constexpr size_t kMinWordBytes = 3;

// ASCII letters and digits, "_" and every byte of 0x80 or above.
bool isWordByte(uint8_t byte);

// At most 50 words: those that begin with the prefix case included, then
// those that match only ignoring ASCII case; each group by count, then text.
std::vector<std::string> candidates(std::string_view prefix, uint64_t caret,
                                    const storage::PieceTableSnapshot& snapshot);
// The same over bytes in memory that start at document offset `base`
// (the window already cut).
std::vector<std::string> candidates(std::string_view prefix, uint64_t caret,
                                    std::string_view window, uint64_t base);

// Readies the calling thread's buffer for the bytes around the caret at
// its full size, so that the first request does not fault its pages in. The
// buffer is kept for the thread's lifetime, whether made here or by a
// request.
void prepare();

// Whether a chosen word may still replace `range`: the bytes there are still
// the prefix the popup was opened for. A document that changed under the
// popup (an edit, followed growth, a reload) must not have other text
// overwritten at the old offsets.
bool rangeStillHolds(const storage::PieceTableSnapshot& snapshot, storage::ByteRange range,
                     std::string_view prefix);

}  // namespace tavrin::tools::WordCompletion
