/*
 * Hashes a byte range with OpenSSL's one-shot digest call and writes each byte as two hex digits,
 * high half first; a failed digest gives an empty string.
 */
#include "lognav/Sha256.h"

#include <openssl/evp.h>

#include <array>

namespace tavrin::lognav {

std::string sha256Hex(std::span<const uint8_t> bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    static const uint8_t kNothing = 0;
    // An empty span may carry a null pointer, so a valid address goes with length zero.
    const uint8_t* data = bytes.empty() ? &kNothing : bytes.data();
    if (EVP_Digest(data, bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0x0F]);
    }
    return out;
}

}  // namespace tavrin::lognav
