#pragma once
// SHA-256 digests written as 64 lowercase hexadecimal digits.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavrin::lognav {

std::string sha256Hex(std::span<const uint8_t> bytes);
inline std::string sha256Hex(std::string_view text) {
    return sha256Hex(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace tavrin::lognav
