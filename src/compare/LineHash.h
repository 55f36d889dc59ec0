#pragma once
// The 64-bit value a compared line stands for: FNV-1a of its bytes after the
// comparison options have filtered them. Two lines are the same line for
// Compare exactly when their values are equal. The hash is incremental, so a
// line of any length is fed in bounded pieces with the same result.

#include <cstdint>
#include <span>
#include <string_view>

namespace tavrin::compare {

struct HashOptions {
    // Leading and trailing spaces and tabs (and trailing CR and LF) drop out
    // and every inner run of spaces and tabs counts as one space.
    bool ignoreWhitespace = false;
    // ASCII capitals count as their small letters.
    bool ignoreCase = false;

    bool operator==(const HashOptions&) const = default;
};

class LineHasher {
public:
    static constexpr uint64_t kOffsetBasis = 0xcbf29ce484222325ull;
    static constexpr uint64_t kPrime = 0x100000001b3ull;

    explicit LineHasher(HashOptions options = {}) : options_(options) {}

    // Feeds the next bytes of the line.
    void add(std::span<const uint8_t> bytes);
    // The value of the bytes fed so far (the hasher stays usable).
    uint64_t value() const { return options_.ignoreWhitespace ? committed_ : hash_; }
    // Starts a new line.
    void reset();

private:
    HashOptions options_;
    uint64_t hash_ = kOffsetBasis;
    // Ignoring whitespace: the value up to the last byte that is not a space,
    // tab, CR or LF (a trailing run drops out), and whether a line's leading
    // blanks are still being skipped and a blank run has been mixed.
    uint64_t committed_ = kOffsetBasis;
    bool leading_ = true;
    bool inBlankRun_ = false;
};

// The values of whole lines lying back to back in one block, whitespace
// counted (the values lineHash() gives them): line i is bytes
// bounds[i] ..< bounds[i + 1] of `bytes`, so `bounds` holds one entry more
// than there are lines. Several lines are hashed side by side: their hash
// chains are independent, so the processor runs them together.
void lineHashesOfBlock(const uint8_t* bytes, std::span<const uint32_t> bounds, bool ignoreCase,
                       uint64_t* out);

// The value of one whole line.
uint64_t lineHash(std::span<const uint8_t> bytes, HashOptions options = {});
inline uint64_t lineHash(std::string_view text, HashOptions options = {}) {
    return lineHash(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), options);
}

}  // namespace tavrin::compare
