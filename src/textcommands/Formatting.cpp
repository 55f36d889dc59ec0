// JSON and XML re-indenting. The parsers only validate; a small scanner of
// our own copies every token unchanged and rewrites only the whitespace
// between tokens. The scanners walk code points (the structural characters
// are all ASCII, so a quote followed by a combining mark still opens a
// string). XML text is data: an element that holds any text keeps its
// content exactly as written, on the line of its start tag; only elements
// whose content is markup alone are spread over indented lines.

#include <libxml/parser.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "textcommands/TextOperations.h"
#include "textcommands/UnicodeText.h"

namespace tavrin::textcommands::TextOperations {

namespace {

bool isWhiteSpaceAt(std::string_view s, size_t i, size_t& next) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
        next = i + 1;
        return b == ' ' || (b >= 0x09 && b <= 0x0D);
    }
    next = i;
    return unicode::isWhiteSpace(unicode::nextCodePoint(s, next));
}

void newline(std::string& out, std::string_view lineBreak, std::string_view indent, size_t depth) {
    out.append(lineBreak);
    for (size_t d = 0; d < depth; ++d) out.append(indent);
}

}  // namespace

std::optional<std::string> formatJSON(std::string_view text, std::string_view indent,
                                      std::string_view lineBreak) {
    if (!nlohmann::json::accept(text)) return std::nullopt;
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    size_t depth = 0;
    bool inString = false;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (inString) {
            if (c == '\\' && i + 1 < text.size()) {
                out.push_back(c);
                // The escaped code point, whole.
                size_t next = i + 1;
                unicode::nextCodePoint(text, next);
                out.append(text.substr(i + 1, next - i - 1));
                i = next;
                continue;
            }
            if (c == '"') inString = false;
            out.push_back(c);
            ++i;
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                out.push_back(c);
                ++i;
                continue;
            case '{':
            case '[': {
                out.push_back(c);
                size_t j = i + 1;
                size_t next = j;
                while (j < text.size() && isWhiteSpaceAt(text, j, next)) j = next;
                const char closer = c == '{' ? '}' : ']';
                if (j < text.size() && text[j] == closer) {
                    out.push_back(closer);
                    i = j + 1;
                } else {
                    ++depth;
                    newline(out, lineBreak, indent, depth);
                    i = j;
                }
                continue;
            }
            case '}':
            case ']':
                if (depth > 0) --depth;
                newline(out, lineBreak, indent, depth);
                out.push_back(c);
                ++i;
                continue;
            case ',':
                out.push_back(',');
                newline(out, lineBreak, indent, depth);
                ++i;
                continue;
            case ':':
                out.append(": ");
                ++i;
                continue;
            default:
                break;
        }
        size_t next = i;
        if (isWhiteSpaceAt(text, i, next)) {
            i = next;
            continue;
        }
        out.append(text.substr(i, next - i));
        i = next;
    }
    return out;
}

namespace {

struct XmlDocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

bool isWellFormedXML(std::string_view text) {
    if (text.size() > static_cast<size_t>(INT32_MAX)) return false;
    // No network, no DTD loading, no entity substitution; errors are not printed.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE;
    std::unique_ptr<xmlDoc, XmlDocFree> doc(
        xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, options));
    return doc != nullptr;
}

std::string_view trimWhite(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        size_t next = begin;
        if (!isWhiteSpaceAt(s, begin, next)) break;
        begin = next;
    }
    size_t end = s.size();
    while (end > begin) {
        size_t k = end - 1;
        while (k > begin && (static_cast<uint8_t>(s[k]) & 0xC0) == 0x80) --k;
        size_t next = k;
        if (!isWhiteSpaceAt(s, k, next) || next != end) break;
        end = k;
    }
    return s.substr(begin, end - begin);
}

// One piece of an XML text as the re-indenting scanner sees it: a run of
// text up to the next "<", a tag, or one of the constructs taken whole
// from opener to closer (comment, CDATA section, declaration or
// processing instruction).
struct XmlToken {
    enum class Kind { text, start, end, empty, cdata, other };
    Kind kind = Kind::text;
    size_t begin = 0;
    size_t end = 0;  // one past the last character
};

XmlToken nextXmlToken(std::string_view text, size_t pos) {
    using Kind = XmlToken::Kind;
    if (text[pos] != '<') {
        const size_t lt = text.find('<', pos);
        return {Kind::text, pos, lt == std::string_view::npos ? text.size() : lt};
    }
    struct Special {
        std::string_view opener, closer;
        Kind kind;
    };
    static constexpr Special kSpecials[] = {
        {"<!--", "-->", Kind::other}, {"<![CDATA[", "]]>", Kind::cdata}, {"<?", "?>", Kind::other}};
    const auto rest = text.substr(pos);
    for (const auto& s : kSpecials) {
        if (!rest.starts_with(s.opener)) continue;
        const size_t at = text.find(s.closer, pos + s.opener.size());
        if (at == std::string_view::npos) return {Kind::text, pos, text.size()};
        return {s.kind, pos, at + s.closer.size()};
    }
    // A tag ends at the first ">" outside quotes.
    char quote = 0;
    for (size_t k = pos + 1; k < text.size(); ++k) {
        const char c = text[k];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            const auto tag = text.substr(pos, k + 1 - pos);
            const Kind kind = tag.starts_with("</")                            ? Kind::end
                              : tag.starts_with("<!") || tag.starts_with("<?") ? Kind::other
                              : tag.ends_with("/>")                            ? Kind::empty
                                                                               : Kind::start;
            return {kind, pos, k + 1};
        }
    }
    return {Kind::text, pos, text.size()};
}

bool isXMLSpaceOnly(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// Whether a start tag sets xml:space="preserve" (its content's whitespace
// is meaningful).
bool preservesSpace(std::string_view tag) {
    static constexpr std::string_view kName = "xml:space";
    const auto skipSpace = [&](size_t k) {
        while (k < tag.size() && std::isspace(static_cast<unsigned char>(tag[k]))) ++k;
        return k;
    };
    for (size_t at = tag.find(kName); at != std::string_view::npos; at = tag.find(kName, at + 1)) {
        size_t k = skipSpace(at + kName.size());
        if (k >= tag.size() || tag[k] != '=') continue;
        k = skipSpace(k + 1);
        if (k >= tag.size() || (tag[k] != '"' && tag[k] != '\'')) continue;
        const char quote = tag[k];
        if (tag.substr(k + 1).starts_with("preserve") && k + 9 < tag.size() && tag[k + 9] == quote)
            return true;
    }
    return false;
}

// For each element, in the order of the start tags: whether its content is
// markup only (child elements, comments, processing instructions, with
// nothing but whitespace between them). Only such content is re-indented;
// an element holding text, a CDATA section or preserved whitespace keeps
// its whole content as written.
std::vector<bool> elementsWithMarkupOnly(std::string_view text, size_t from) {
    using Kind = XmlToken::Kind;
    struct Open {
        size_t ordinal;
        bool markup;
        bool text;
    };
    std::vector<bool> markupOnly;
    std::vector<Open> open;
    for (size_t pos = from; pos < text.size();) {
        const XmlToken token = nextXmlToken(text, pos);
        pos = token.end;
        Open* parent = open.empty() ? nullptr : &open.back();
        switch (token.kind) {
            case Kind::text:
                if (parent && !isXMLSpaceOnly(text.substr(token.begin, token.end - token.begin)))
                    parent->text = true;
                break;
            case Kind::cdata:
                if (parent) parent->text = true;
                break;
            case Kind::empty:
            case Kind::other:
                if (parent) parent->markup = true;
                break;
            case Kind::start:
                if (parent) parent->markup = true;
                open.push_back({markupOnly.size(), false,
                                preservesSpace(text.substr(token.begin, token.end - token.begin))});
                markupOnly.push_back(false);
                break;
            case Kind::end:
                if (parent) {
                    markupOnly[parent->ordinal] = parent->markup && !parent->text;
                    open.pop_back();
                }
                break;
        }
    }
    return markupOnly;
}

}  // namespace

std::optional<std::string> formatXML(std::string_view text, std::string_view indent,
                                     std::string_view lineBreak) {
    using Kind = XmlToken::Kind;
    if (!isWellFormedXML(text)) return std::nullopt;
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    // A byte-order mark stays in front of the first token.
    static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    const size_t from = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
    out.append(text.substr(0, from));
    const std::vector<bool> markupOnly = elementsWithMarkupOnly(text, from);

    size_t depth = 0;
    size_t ordinal = 0;  // of the next start tag
    bool firstLine = true;
    const auto line = [&](std::string_view piece) {
        if (!firstLine) out.append(lineBreak);
        firstLine = false;
        for (size_t d = 0; d < depth; ++d) out.append(indent);
        out.append(piece);
    };
    for (size_t pos = from; pos < text.size();) {
        const XmlToken token = nextXmlToken(text, pos);
        pos = token.end;
        const auto piece = text.substr(token.begin, token.end - token.begin);
        switch (token.kind) {
            case Kind::text:
                // Whitespace between markup goes; text outside the root
                // element (the rest of a declaration with an internal
                // subset) stands trimmed on a line of its own.
                if (const auto trimmed = trimWhite(piece); !trimmed.empty()) line(trimmed);
                break;
            case Kind::end:
                if (depth > 0) --depth;
                line(piece);
                break;
            case Kind::start: {
                if (markupOnly[ordinal++]) {
                    line(piece);
                    ++depth;
                    break;
                }
                // The element as written, through its end tag.
                for (size_t nesting = 1; nesting > 0 && pos < text.size();) {
                    const XmlToken inner = nextXmlToken(text, pos);
                    pos = inner.end;
                    if (inner.kind == Kind::start) {
                        ++nesting;
                        ++ordinal;
                    } else if (inner.kind == Kind::end) {
                        --nesting;
                    }
                }
                line(text.substr(token.begin, pos - token.begin));
                break;
            }
            case Kind::empty:
            case Kind::cdata:
            case Kind::other:
                line(piece);
                break;
        }
    }
    return out;
}

}  // namespace tavrin::textcommands::TextOperations
