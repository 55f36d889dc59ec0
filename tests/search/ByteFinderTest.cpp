// The vectorised literal finder against memmem: every needle position around
// the 32- and 64-byte steps of the vector loop and its tail, false starts
// (first and last byte agree, the middle does not) and needles of one to
// many bytes; and the case-blind finder against the same search over folded
// copies.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "search/ByteFinder.h"

namespace tavrin::search {
namespace {

const uint8_t* bytesOf(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

TEST(ByteFinderTest, FindsWhatMemmemFindsAtEveryPosition) {
    for (const std::string needle : {"E", "ER", "ERR", "ERROR", "a needle of some length!"}) {
        for (size_t length : {size_t{31}, size_t{64}, size_t{95}, size_t{130}, size_t{200}}) {
            // False starts everywhere: the needle's first and last byte with
            // something else between them.
            std::string base(length, '.');
            if (needle.size() > 2)
                for (size_t i = 0; i + needle.size() <= length; i += needle.size() + 3) {
                    base[i] = needle.front();
                    base[i + needle.size() - 1] = needle.back();
                }
            for (size_t at = 0; at + needle.size() <= length; ++at) {
                std::string hay = base;
                hay.replace(at, needle.size(), needle);
                SCOPED_TRACE("needle " + needle + ", length " + std::to_string(length) + ", at " +
                             std::to_string(at));
                const void* expected = memmem(hay.data(), hay.size(), needle.data(), needle.size());
                EXPECT_EQ(findBytes(bytesOf(hay), hay.size(), bytesOf(needle), needle.size()),
                          expected);
            }
            // Not there at all.
            EXPECT_EQ(findBytes(bytesOf(base), base.size(), bytesOf(needle), needle.size()),
                      memmem(base.data(), base.size(), needle.data(), needle.size()));
        }
    }
    // A haystack shorter than the needle, and an empty needle.
    const std::string shortHay = "ERR";
    EXPECT_EQ(findBytes(bytesOf(shortHay), shortHay.size(), bytesOf(std::string("ERROR")), 5),
              nullptr);
    EXPECT_EQ(findBytes(bytesOf(shortHay), shortHay.size(), bytesOf(shortHay), 0),
              bytesOf(shortHay));
}

// The reference: fold both, then memmem.
const uint8_t* foldedReference(const std::string& hay, const std::string& loweredNeedle) {
    std::string folded = hay;
    asciiLowercaseBytes(reinterpret_cast<uint8_t*>(folded.data()), folded.size());
    const void* hit =
        memmem(folded.data(), folded.size(), loweredNeedle.data(), loweredNeedle.size());
    return hit == nullptr ? nullptr
                          : bytesOf(hay) + (static_cast<const char*>(hit) - folded.data());
}

TEST(ByteFinderTest, FoldedFinderFindsEitherCaseOfLettersOnly) {
    struct Case {
        std::string needle;                // folded
        std::vector<std::string> written;  // how the haystack spells it
    };
    const std::vector<Case> cases = {
        {"e", {"e", "E"}},
        {"error", {"ERROR", "Error", "eRrOr"}},
        {"status=500", {"STATUS=500", "Status=500"}},
        // Bytes that are no letters match only themselves, whatever their
        // 0x20 bit: '@' is not '`', '[' is not '{', and bytes of 0x80 or more
        // are never folded.
        {"`x", {"`X"}},
        {"a{", {"A{"}},
        {"\xe5z", {"\xe5Z"}},
    };
    for (const Case& c : cases) {
        for (const std::string& written : c.written) {
            for (size_t length : {size_t{31}, size_t{64}, size_t{97}, size_t{140}}) {
                for (size_t at = 0; at + written.size() <= length; at += 3) {
                    // Near misses around it: the needle with its last byte
                    // changed, and bytes that differ from letters by 0x20 only.
                    std::string hay(length, '@');
                    for (size_t i = 0; i < length; i += 7) hay[i] = '[';
                    hay.replace(at, written.size(), written);
                    SCOPED_TRACE("needle " + c.needle + ", written " + written + ", length " +
                                 std::to_string(length) + ", at " + std::to_string(at));
                    EXPECT_EQ(findBytesFolded(bytesOf(hay), hay.size(), bytesOf(c.needle),
                                              c.needle.size()),
                              foldedReference(hay, c.needle));
                    EXPECT_NE(findBytesFolded(bytesOf(hay), hay.size(), bytesOf(c.needle),
                                              c.needle.size()),
                              nullptr);
                }
            }
        }
    }
    // Look-alikes that must not match.
    for (const auto& [needle, hay] : std::vector<std::pair<std::string, std::string>>{
             {"`x", std::string(70, '.') + "@X"},
             {"a{", std::string(70, '.') + "A["},
             {"\xe5z", std::string(70, '.') + "\xc5z"},
             {"error", std::string(70, '.') + "ERRO"},
         }) {
        EXPECT_EQ(findBytesFolded(bytesOf(hay), hay.size(), bytesOf(needle), needle.size()),
                  nullptr)
            << needle;
    }
}

}  // namespace
}  // namespace tavrin::search
