/*
 * Turns one search match into its replacement text. For a regular expression, expand() has
 * evaluateLine() read and decode the match's line, run the pattern over it and store each result's
 * group ranges under the byte offset where the result starts. It then finds the match by that
 * offset and lets expandTemplate() cut the groups out of the cached text. Two offset systems meet
 * here: keys count bytes of the raw line, while group ranges count bytes of the decoded text.
 */
#include "search/SearchReplacement.h"

#include <charconv>

namespace tavrin::search::SearchReplacement {

namespace {

// Writes UTF-8 without checking cp; unicodeEscape() has already refused surrogates and values
// above 0x10FFFF. U+20AC, for example, takes the three-byte branch and gives E2 82 AC.
void appendCodePoint(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isAsciiAlnum(char c) {
    return isAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// "\uhhhh" or "\Uhhhhhhhh" at template[i] (i at the letter): the character
// and the number of bytes read after the backslash; none when malformed.
std::optional<std::pair<uint32_t, size_t>> unicodeEscape(std::string_view t, size_t i) {
    const size_t digits = t[i] == 'u' ? 4 : 8;
    if (i + 1 + digits > t.size()) return std::nullopt;
    uint32_t value = 0;
    const char* first = t.data() + i + 1;
    const auto [end, error] = std::from_chars(first, first + digits, value, 16);
    if (error != std::errc() || end != first + digits) return std::nullopt;
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    // The count includes the letter: 5 for "u", 9 for "U". The caller adds one for the backslash.
    return std::pair{value, 1 + digits};
}

}  // namespace

DecodedLineText decodeLineText(std::string_view bytes) {
    DecodedLineText out;
    // Without a map, text offsets and line offsets are the same.
    if (text::isValidUtf8(bytes)) {
        out.text.assign(bytes);
        return out;
    }
    std::vector<uint64_t> map;
    map.reserve(bytes.size() + 4);
    out.text.reserve(bytes.size() + 16);
    size_t i = 0;
    while (i < bytes.size()) {
        const size_t length = text::validSequenceLength(bytes, i);
        if (length > 0) {
            out.text.append(bytes.substr(i, length));
            for (size_t k = 0; k < length; ++k) map.push_back(i + k);
            i += length;
        } else {
            // One U+FFFD per invalid byte, as the search engine reads the
            // line: otherwise a cut-off sequence (E2 82) would be one
            // character here and two there, and a match the search found
            // after it would start nowhere in this scan.
            out.text.append("\xEF\xBF\xBD");
            // U+FFFD takes three bytes, so three entries point at the one invalid byte. The bytes
            // 61 FF 62 become five bytes of text with the map 0, 1, 1, 1, 2, 3.
            map.insert(map.end(), 3, i);
            ++i;
        }
    }
    // Lets an empty match at the very end of the text map back too.
    map.push_back(bytes.size());
    out.offsetMap = std::move(map);
    return out;
}

std::string expandTemplate(std::string_view t, std::string_view text,
                           const std::vector<std::optional<text::ByteRange>>& groups,
                           const text::Regex& regex) {
    std::string out;
    out.reserve(t.size() + 16);
    const auto appendGroup = [&](size_t n) {
        if (n < groups.size() && groups[n] && groups[n]->end <= text.size())
            out.append(text.substr(groups[n]->start, groups[n]->length()));
    };
    // A negative count must not reach the cast: as a huge size_t it would let the digit loop below
    // accept any number.
    const size_t groupCount = static_cast<size_t>(std::max(regex.groupCount(), 0));
    size_t i = 0;
    while (i < t.size()) {
        const char c = t[i];
        if (c == '\\') {
            if (i + 1 >= t.size()) break;  // a trailing backslash stands for nothing
            if (t[i + 1] == 'u' || t[i + 1] == 'U') {
                if (auto escape = unicodeEscape(t, i + 1)) {
                    appendCodePoint(out, escape->first);
                    i += 1 + escape->second;
                    continue;
                }
            }
            // The next character (all of its bytes) as it stands.
            const size_t length = std::max<size_t>(text::validSequenceLength(t, i + 1), 1);
            // A byte that starts no valid sequence counts as length one, so the loop still moves
            // on.
            out.append(t.substr(i + 1, length));
            i += 1 + length;
            continue;
        }
        if (c != '$' || i + 1 >= t.size()) {
            out += c;
            ++i;
            continue;
        }
        if (t[i + 1] == '{') {
            size_t end = i + 2;
            while (end < t.size() && isAsciiAlnum(t[end])) ++end;
            // Needs at least one letter or digit and the closing brace; "${}" therefore comes out
            // unchanged.
            if (end < t.size() && t[end] == '}' && end > i + 2) {
                if (auto number = regex.groupNumber(t.substr(i + 2, end - i - 2)))
                    appendGroup(static_cast<size_t>(*number));
                i = end + 1;
                continue;
            }
            out += c;  // not a group name: the "$" as it stands
            ++i;
            continue;
        }
        if (isAsciiDigit(t[i + 1])) {
            // The first digit always belongs to the reference; further
            // digits only while the number still names a group.
            size_t number = static_cast<size_t>(t[i + 1] - '0');
            size_t next = i + 2;
            while (next < t.size() && isAsciiDigit(t[next])) {
                const size_t longer = number * 10 + static_cast<size_t>(t[next] - '0');
                // With three groups, "$12" is group 1 followed by the text "2"; with twelve it is
                // group 12.
                if (longer > groupCount) break;
                number = longer;
                ++next;
            }
            appendGroup(number);
            i = next;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

std::shared_ptr<const text::Regex> compileSearchPattern(const SearchOptions& options) {
    if (!options.regex) return nullptr;
    text::RegexOptions regexOptions;
    // expand() finds results by their start offset, so options that differ from those of the
    // search could make it miss matches.
    regexOptions.unicodeWordBoundaries = true;
    regexOptions.caseInsensitive = !options.caseSensitive;
    auto compiled = text::Regex::compile(options.query, regexOptions);
    if (!compiled) return nullptr;
    return *compiled;
}

Expander::Expander(std::string replacementTemplate, SearchOptions options,
                   storage::PieceTableSnapshot pieceSnapshot,
                   storage::LineIndexSnapshot lineSnapshot,
                   std::shared_ptr<const text::Regex> regex)
    : template_(std::move(replacementTemplate)),
      options_(std::move(options)),
      ownReader_(std::make_shared<const storage::DocumentSnapshot>(std::move(pieceSnapshot),
                                                                   std::move(lineSnapshot))),
      reader_(ownReader_.get()),
      regex_(std::move(regex)) {}

Expander::Expander(std::string replacementTemplate, SearchOptions options,
                   const storage::SnapshotReader& reader, std::shared_ptr<const text::Regex> regex)
    : template_(std::move(replacementTemplate)),
      options_(std::move(options)),
      reader_(&reader),
      regex_(std::move(regex)) {}

std::optional<std::string> Expander::expand(const SearchMatch& match) {
    // Literal searches return the template untouched, so "$1" stays text and the reader is never
    // used.
    if (!options_.regex) return template_;
    if (!regex_) return std::nullopt;
    // The cache holds one line and is keyed by line number alone. Matches taken in document order
    // scan each line once; jumping between lines scans again at every change.
    if (match.line != cachedLine_) evaluateLine(match);
    // Keeps the unsigned subtraction below from wrapping around.
    if (match.matchByteStart < match.lineByteStart) return std::nullopt;
    const auto found = cachedResults_.find(match.matchByteStart - match.lineByteStart);
    if (found == cachedResults_.end()) return std::nullopt;
    return expandTemplate(template_, cachedText_, found->second, *regex_);
}

void Expander::evaluateLine(const SearchMatch& match) {
    ++linesEvaluated_;
    // The last line has no following line start, so it ends at the document's length.
    const uint64_t end = reader_->lineStart(match.line + 1).value_or(reader_->totalLength());
    const uint64_t start = std::min(match.lineByteStart, end);
    // The raw bytes: invalid sequences must reach the decoder as they are
    // so that its offset map keeps byte offsets exact.
    const std::vector<uint8_t> bytes = reader_->bytes(start, end);
    DecodedLineText decoded =
        decodeLineText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));

    std::map<uint64_t, std::vector<std::optional<text::ByteRange>>> results;
    // Made on first use and then kept for later lines; expand() has already ruled out a null
    // regex_.
    if (!matcher_) matcher_ = regex_->makeMatcher();
    matcher_->reset(decoded.text);
    const int32_t groups = matcher_->groupCount();
    while (auto found = matcher_->findNext()) {
        uint64_t key = found->start;
        if (decoded.offsetMap && key < decoded.offsetMap->size()) key = (*decoded.offsetMap)[key];
        std::vector<std::optional<text::ByteRange>> ranges;
        ranges.reserve(static_cast<size_t>(groups) + 1);
        // Index 0 holds the whole match, hence the inclusive bound; the ranges stay in decoded
        // offsets because expandTemplate() cuts from that text.
        for (int32_t g = 0; g <= groups; ++g) ranges.push_back(matcher_->group(g));
        results[key] = std::move(ranges);
    }
    // Detaches the matcher before the text is moved away, so that no view of the local string can
    // outlast this call.
    matcher_->reset({});
    // The cache changes only after the scan is done, so an exception before this point leaves the
    // previous line's results usable.
    cachedLine_ = match.line;
    cachedText_ = std::move(decoded.text);
    cachedResults_ = std::move(results);
}

}  // namespace tavrin::search::SearchReplacement
