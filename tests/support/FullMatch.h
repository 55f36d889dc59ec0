#pragma once
// Whole-text matching of file names against an expression in the tests.

#include <string>

namespace tavrin::test {

// Whether all of `text` matches the POSIX extended expression `pattern`
// (used instead of std::regex, whose code g++ 12 warns about under the
// address sanitizer).
bool fullMatch(const std::string& text, const std::string& pattern);

}  // namespace tavrin::test
