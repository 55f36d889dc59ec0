#pragma once
// Byte buffers for the journal tests: text as its bytes, hexadecimal pairs
// (spaces ignored) as bytes, and a copy of a buffer with some bytes replaced.

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "TestSupport.h"

namespace tavrin::persistence::testing {

inline std::vector<uint8_t> journalBytes(std::string_view text) {
    return {text.begin(), text.end()};
}

inline std::vector<uint8_t> journalHex(std::string_view hex) {
    return journalBytes(test::fromHex(hex));
}

// `bytes` with the bytes from `at` on replaced by `hex`.
inline std::vector<uint8_t> journalPatched(std::vector<uint8_t> bytes, size_t at,
                                           std::string_view hex) {
    const auto replacement = journalHex(hex);
    std::copy(replacement.begin(), replacement.end(), bytes.begin() + static_cast<long>(at));
    return bytes;
}

}  // namespace tavrin::persistence::testing
