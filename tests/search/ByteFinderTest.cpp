// The vectorised literal finder against memmem: every needle position around
// the 32- and 64-byte steps of the vector loop and its tail, false starts
// (first and last byte agree, the middle does not) and needles of one to
// many bytes.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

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

}  // namespace
}  // namespace tavrin::search
