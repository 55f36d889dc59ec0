/*
 * Compiles a literal for matching on line text and tells whether a hit's invalid bytes are the
 * needle's own, by reducing both to the same list of values and comparing the lists.
 */
#include "search/LineText.h"

#include "text/DecodeLineBytes.h"
#include "text/Regex.h"
#include "text/SearchQuery.h"

namespace tavrin::search {

std::shared_ptr<const TextNeedle> TextNeedle::make(std::string_view needle, bool caseSensitive) {
    auto compiled = text::Regex::compile(
        needle, text::RegexOptions{.caseInsensitive = !caseSensitive, .literal = true});
    if (!compiled) return nullptr;
    auto made = std::make_shared<TextNeedle>();
    made->regex_ = std::move(*compiled);
    made->replacements_ = replacementsIn(needle);
    return made;
}

// Lists one value per invalid byte and per real U+FFFD, in order; other valid characters add
// nothing. For "a\xFF" it gives {0xFF}, which a hit on "a\xFE" ({0xFE}) fails to equal.
std::vector<uint16_t> TextNeedle::replacementsIn(std::string_view bytes) {
    std::vector<uint16_t> out;
    size_t i = 0;
    while (i < bytes.size()) {
        const size_t length = text::validSequenceLength(bytes, i);
        if (length == 0) {
            out.push_back(static_cast<uint8_t>(bytes[i]));
            ++i;
            continue;
        }
        // The marker 0x100 is above any byte value, so it can't equal an invalid byte.
        if (bytes.substr(i, length) == "\xEF\xBF\xBD") out.push_back(kReplacementCharacter);
        i += length;
    }
    return out;
}

bool TextNeedle::invalidBytesAgree(std::string_view line, size_t start, size_t end) const {
    if (replacements_.empty()) return true;  // then the hit holds no U+FFFD either
    return replacementsIn(line.substr(start, end - start)) == replacements_;
}

}  // namespace tavrin::search
