#pragma once
// Finds every occurrence of one byte in a block with vector compares (32 or
// 16 bytes at a time, walking the bits of the match mask) and emits the
// offset after each one: the line starts that the terminators create.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrin::storage {

// Appends base + j + 1 to `starts` for every j with data[j] == terminator,
// in order, stopping after `limit` starts. Returns the number of bytes
// consumed: up to and including the terminator of the last start emitted
// when the limit was reached, otherwise `count`.
size_t scanTerminators(const uint8_t* data, size_t count, uint8_t terminator, uint64_t base,
                       std::vector<uint64_t>& starts, size_t limit = SIZE_MAX);

// Counts the terminators in a block (no output).
size_t countTerminators(const uint8_t* data, size_t count, uint8_t terminator);

// The starts scanTerminators appends (base 0, no limit), in an array sized
// once after counting: for a block of many megabytes, an array grown by
// doubling copies itself and faults in fresh pages at each step.
std::vector<uint64_t> terminatorStarts(const uint8_t* data, size_t count, uint8_t terminator);

}  // namespace tavrin::storage
