#pragma once
// The bytes glibc's iconv makes of UTF-8 text: what a file written by
// `iconv -f UTF-8 -t <to>` holds, to compare saved files with.

#include <iconv.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tavrin::test {

inline std::string iconvBytes(std::string_view utf8, const char* to) {
    iconv_t cd = ::iconv_open(to, "UTF-8");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << to;
    if (cd == reinterpret_cast<iconv_t>(-1)) return {};
    std::string in(utf8);
    std::string out(in.size() * 4 + 16, '\0');
    char* inAt = in.data();
    size_t inLeft = in.size();
    char* outAt = out.data();
    size_t outLeft = out.size();
    EXPECT_NE(::iconv(cd, &inAt, &inLeft, &outAt, &outLeft), static_cast<size_t>(-1)) << to;
    ::iconv_close(cd);
    out.resize(out.size() - outLeft);
    return out;
}

}  // namespace tavrin::test
