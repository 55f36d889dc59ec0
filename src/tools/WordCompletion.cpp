/*
 * Offers completions by scanning the bytes around the caret for runs of word bytes, counting those
 * that extend the prefix, and ranking the counts. A request against a snapshot copies its window
 * into a per-thread buffer and hands it to the in-memory overload, which does the matching. The
 * counting works on views into that buffer, and words become owned strings only after the scan.
 * Nothing here edits the document, so whoever applies a choice can first ask whether the range
 * still holds the prefix.
 */
#include "tools/WordCompletion.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <unordered_map>

#include "platform/ReadBuffer.h"
#include "tools/FindText.h"
#include "tools/TextSupport.h"

namespace tavrin::tools::WordCompletion {

namespace {

// Bytes from 0x80 up count as word bytes, so the scan needs no decoding and never splits a
// multi-byte UTF-8 character.
constexpr std::array<bool, 256> makeWordTable() {
    std::array<bool, 256> table{};
    for (int b = 0; b < 256; ++b) {
        table[static_cast<size_t>(b)] = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') ||
                                        (b >= 'a' && b <= 'z') || b == '_' || b >= 0x80;
    }
    return table;
}
constexpr std::array<bool, 256> kWordTable = makeWordTable();

bool isAsciiLetter(uint8_t b) {
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
}

// The word's first bytes equal the prefix, ASCII letters of the prefix
// matching either case.
bool startsWithFolded(std::string_view word, std::string_view prefix) {
    // Reads word[i] without a bounds check, so the word must be at least as long as the prefix;
    // the caller's minimum length ensures it.
    for (size_t i = 0; i < prefix.size(); ++i) {
        const auto w = static_cast<uint8_t>(word[i]);
        const auto p = static_cast<uint8_t>(prefix[i]);
        if (w == p) continue;
        // Upper and lower case differ only in bit 0x20: 'A' is 0x41, 'a' is 0x61. The letter test
        // is still needed because other word bytes, such as 0xC3 and 0xE3, differ by that bit too.
        if ((w ^ p) == 0x20 && isAsciiLetter(p)) continue;
        return false;
    }
    return true;
}

std::string decoded(std::string_view bytes) {
    for (unsigned char c : bytes) {
        if (c >= 0x80) {
            std::string out;
            icu::UnicodeString::fromUTF8(
                icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())))
                .toUTF8String(out);
            return out;
        }
    }
    return std::string(bytes);
}

// One buffer per thread, kept between requests: a fresh 2 MiB block is
// zeroed and faulted in page by page at every request, which cost more than
// reading and scanning the window.
std::string& windowBuffer() {
    thread_local std::string buffer;
    return buffer;
}

struct Counted {
    std::string text;
    std::string key;  // canonical form, the order among equal counts
    int64_t count;
};

}  // namespace

bool isWordByte(uint8_t byte) {
    return kWordTable[byte];
}

std::vector<std::string> candidates(std::string_view prefix, uint64_t caret,
                                    std::string_view window, uint64_t base) {
    if (prefix.empty() || window.empty()) return {};
    // One byte more than the prefix, so the prefix itself is never offered: a prefix of 2 bytes
    // asks for 3, one of 5 asks for 6.
    const size_t minLength = std::max(kMinWordBytes, prefix.size() + 1);
    // The keys are views into the window, which must stay unchanged until they are decoded below.
    std::unordered_map<std::string_view, int64_t> counts;
    const auto* bytes = reinterpret_cast<const uint8_t*>(window.data());
    const size_t n = window.size();
    size_t i = 0;
    while (i < n) {
        if (!kWordTable[bytes[i]]) {
            ++i;
            continue;
        }
        const size_t start = i;
        while (i < n && kWordTable[bytes[i]]) ++i;
        const size_t length = i - start;
        if (length < minLength) continue;
        const uint64_t wordStart = base + start;
        const uint64_t wordEnd = base + i;
        // Skips the word being typed, whether the caret is at its end or inside it. With a word at
        // 105 to 108, carets 106 to 108 skip it, while at 105 it still counts.
        if (wordEnd == caret || (wordStart < caret && caret < wordEnd)) continue;
        const std::string_view word = window.substr(start, length);
        if (!startsWithFolded(word, prefix)) continue;
        ++counts[word];
    }

    // Words that differ only in invalid bytes decode to the same text.
    std::unordered_map<std::string, int64_t> byText;
    for (const auto& [word, count] : counts) byText[decoded(word)] += count;

    std::vector<Counted> exact;
    std::vector<Counted> folded;
    for (auto& [text, count] : byText) {
        Counted c{text, composedUtf8(text), count};
        (std::string_view(text).starts_with(prefix) ? exact : folded).push_back(std::move(c));
    }
    // The key settles equal counts, as the hash map yields words in no fixed order.
    auto order = [](const Counted& a, const Counted& b) {
        return a.count != b.count ? a.count > b.count : a.key < b.key;
    };
    std::sort(exact.begin(), exact.end(), order);
    std::sort(folded.begin(), folded.end(), order);

    std::vector<std::string> out;
    for (auto* group : {&exact, &folded}) {
        for (auto& c : *group) {
            if (out.size() == kMaxCandidates) return out;
            out.push_back(std::move(c.text));
        }
    }
    return out;
}

std::vector<std::string> candidates(std::string_view prefix, uint64_t caret,
                                    const storage::PieceTableSnapshot& snapshot) {
    if (prefix.empty() || snapshot.totalLength == 0) return {};
    const uint64_t lower = caret > kWindowRadius ? caret - kWindowRadius : 0;
    const uint64_t upper = std::min(caret + kWindowRadius, snapshot.totalLength);
    // Empty when the caret lies more than the radius past the end: length 500 and caret 2,000,000
    // give lower 951,424 and upper 500.
    if (upper <= lower) return {};
    std::string& window = windowBuffer();
    // The callback's return value becomes the string's length, so a short copy leaves no stale
    // bytes to scan.
    window.resize_and_overwrite(upper - lower, [&](char* bytes, size_t) {
        // Short when the file shrank on disk.
        return snapshot.copyBytes({lower, upper}, reinterpret_cast<uint8_t*>(bytes));
    });
    return candidates(prefix, caret, window, lower);
}

void prepare() {
    std::string& buffer = windowBuffer();
    const size_t full = 2 * kWindowRadius;
    if (buffer.capacity() >= full) return;
    // Filled by a read and then read, as every request uses it.
    buffer.resize_and_overwrite(full, [](char* bytes, size_t size) {
        platform::readyForReads(bytes, size);
        return size;
    });
    buffer.clear();
}

bool rangeStillHolds(const storage::PieceTableSnapshot& snapshot, storage::ByteRange range,
                     std::string_view prefix) {
    // Length and bounds are checked before any byte is read; the size is compared again afterwards
    // because a read may come back short.
    if (range.count() != prefix.size() || range.upper > snapshot.totalLength) return false;
    const auto bytes = snapshot.bytes(range);
    return bytes.size() == prefix.size() &&
           std::equal(bytes.begin(), bytes.end(), prefix.begin(),
                      [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
}

}  // namespace tavrin::tools::WordCompletion
