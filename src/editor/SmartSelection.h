#pragma once
// The levels of Expand Selection as pure functions over a window of bytes:
// word, joined token (paths, dotted names, versions), quoted text, bracketed
// text, line, paragraph, whole document. `lo` and `hi` are the selection's
// ends and `base` the document offset of the window's first byte; results
// are document offsets. Bytes from 0x80 count as letters.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "storage/ByteRange.h"

namespace tavrin::editor {

using storage::ByteRange;

// The first level, in the fixed order, whose range contains the selection,
// differs from it and is not empty.
std::optional<ByteRange> nextSmartSelection(uint64_t lo, uint64_t hi, uint64_t base,
                                            std::span<const uint8_t> bytes, uint64_t documentStart,
                                            uint64_t documentEnd);

std::optional<ByteRange> smartWordCandidate(uint64_t lo, uint64_t hi, uint64_t base,
                                            std::span<const uint8_t> bytes);
std::optional<ByteRange> smartTokenCandidate(uint64_t lo, uint64_t hi, uint64_t base,
                                             std::span<const uint8_t> bytes);
std::optional<ByteRange> smartQuoteCandidate(uint64_t lo, uint64_t hi, uint64_t base,
                                             std::span<const uint8_t> bytes);
std::optional<ByteRange> smartBracketCandidate(uint64_t lo, uint64_t hi, uint64_t base,
                                               std::span<const uint8_t> bytes);
std::optional<ByteRange> smartLineCandidate(uint64_t lo, uint64_t hi, uint64_t base,
                                            std::span<const uint8_t> bytes);
std::optional<ByteRange> smartParagraphCandidate(uint64_t lo, uint64_t hi, uint64_t base,
                                                 std::span<const uint8_t> bytes);

// A joiner ("-", ".", "/") just before index i with a word byte before it.
bool hasJoinerBefore(size_t index, std::span<const uint8_t> in);
// A joiner at index i with a word byte after it.
bool hasJoinerAfter(size_t index, std::span<const uint8_t> in);

}  // namespace tavrin::editor
