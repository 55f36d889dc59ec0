#pragma once
// Unicode helpers of the pickers and stores (ICU underneath): canonical
// equivalence and user-perceived characters. Lower-casing, trimming and
// composition are in tools/FindText.h.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::tools {

// Whole texts, case-sensitive, canonically equivalent texts equal.
bool canonicallyEqual(std::string_view a, std::string_view b);
// A hash of the text's canonically composed form: canonically equal texts
// hash alike, so a list of long texts is searched for an equal one by
// comparing hashes first. One pass over a text already composed.
uint64_t canonicalHash(std::string_view text);
// Splits UTF-8 text into extended grapheme clusters, each returned in its
// canonically composed form so that equal characters compare equal as bytes.
std::vector<std::string> graphemeClusters(std::string_view text);
// The number of extended grapheme clusters of UTF-8 text.
size_t graphemeCount(std::string_view text);

}  // namespace tavrin::tools
