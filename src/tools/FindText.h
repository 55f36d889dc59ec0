#pragma once
// Text helpers of find in files: lower-casing (full Unicode mapping, ASCII
// fast path), previews cut at a number of extended grapheme clusters, the
// trims the previews use, and canonical composition for the UTF-16 path.
// Inputs are UTF-8; invalid bytes read as U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin::tools {

// The text decoded as UTF-8 (invalid bytes become U+FFFD), mapped to lower
// case with the full Unicode mapping of the root locale, encoded as UTF-8.
// Text that is all ASCII is lowered byte by byte.
std::string lowercaseUtf8(std::string_view bytes);

// The first `count` extended grapheme clusters of a well-formed UTF-8 text.
std::string_view firstGraphemes(std::string_view text, size_t count);

// Strips U+0020 and U+0009 from both ends.
std::string_view trimSpacesAndTabs(std::string_view text);
// Strips the Unicode space separators (Zs) and U+0009 from both ends.
std::string trimUnicodeSpacesAndTabs(std::string_view text);
// Strips white space and line breaks from both ends: Zs, tab, LF, VT, FF,
// CR, NEL, U+2028 and U+2029.
std::string trimWhitespaceAndLineBreaks(std::string_view text);

// Canonical composition (NFC) of a well-formed UTF-8 text.
std::string composedUtf8(std::string_view text);

}  // namespace tavrin::tools
