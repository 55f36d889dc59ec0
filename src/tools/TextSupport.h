#pragma once
// Unicode helpers of the pickers and stores (ICU underneath): canonical
// equivalence, full lower-case mapping and user-perceived characters.

#include <string>
#include <string_view>
#include <vector>

namespace tavrin::tools {

// The canonically composed form (NFC); ASCII comes back as it is.
std::string canonical(std::string_view text);
// Whole texts, case-sensitive, canonically equivalent texts equal.
bool canonicallyEqual(std::string_view a, std::string_view b);
// The full Unicode lower-case mapping (root locale), so "İ" becomes two
// characters. Invalid UTF-8 reads as U+FFFD.
std::string lowercasedFull(std::string_view text);
// Splits UTF-8 text into extended grapheme clusters, each returned in its
// canonically composed form so that equal characters compare equal as bytes.
std::vector<std::string> graphemeClusters(std::string_view text);
// Removes Unicode white space and newline characters at both ends.
std::string trimmedWhitespaceAndNewlines(std::string_view text);

}  // namespace tavrin::tools
