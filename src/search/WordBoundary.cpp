/*
 * Sorts a UTF-8 scalar into word, joiner or other, and judges hits in in-memory text through the
 * header's templates, which call back into the classifier for non-ASCII bytes.
 */
#include "search/WordBoundary.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "text/DecodeLineBytes.h"
#include "text/Regex.h"
#include "text/SearchQuery.h"

namespace tavrin::search {

ScalarClass classifyScalar(std::string_view bytes) {
    if (bytes.empty()) return ScalarClass::word;
    const size_t length = text::validSequenceLength(bytes, 0);
    if (length == 0) return ScalarClass::word;
    UChar32 c = 0;
    int32_t i = 0;
    // The unchecked decode relies on the nonzero length above.
    U8_NEXT_UNSAFE(reinterpret_cast<const uint8_t*>(bytes.data()), i, c);
    // Joiners are tested first because some combining marks, such as U+093E, are also Alphabetic.
    switch (u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK)) {
        case U_GCB_EXTEND:
        case U_GCB_SPACING_MARK:
        case U_GCB_ZWJ:
            return ScalarClass::joiner;
        default:
            break;
    }
    return text::isWordScalar(bytes.substr(0, length)) ? ScalarClass::word : ScalarClass::other;
}

bool isWholeWordHit(std::string_view text, size_t start, size_t end) {
    const auto byteAt = [text](uint64_t offset) -> std::optional<uint8_t> {
        if (offset >= text.size()) return std::nullopt;
        return static_cast<uint8_t>(text[offset]);
    };
    // In "foo bar", hit [4, 7) passes: byte 3 is a space, offset 7 yields none.
    return !wordCharacterBefore(start, byteAt) && !wordCharacterAt(end, byteAt);
}

}  // namespace tavrin::search
