#pragma once
// ASCII case mapping: A-Z become a-z and every other byte, UTF-8 lead and
// continuation bytes included, stays as it is. Independent of the process
// locale (std::tolower under a single-byte locale would change bytes above
// 0x7F).

#include <string>
#include <string_view>

namespace tavrin::text {

constexpr char asciiLowercase(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = asciiLowercase(c);
    return out;
}

}  // namespace tavrin::text
