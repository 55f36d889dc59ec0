// JSON and XML re-indenting. The parsers only validate; a small scanner of
// our own copies every token unchanged and rewrites only the whitespace
// between tokens. The scanners walk code points (the structural characters
// are all ASCII, so a quote followed by a combining mark still opens a
// string).

#include <libxml/parser.h>

#include <memory>
#include <nlohmann/json.hpp>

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

void newline(std::string& out, std::string_view indent, size_t depth) {
    out.push_back('\n');
    for (size_t d = 0; d < depth; ++d) out.append(indent);
}

}  // namespace

std::optional<std::string> formatJSON(std::string_view text, std::string_view indent) {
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
                    newline(out, indent, depth);
                    i = j;
                }
                continue;
            }
            case '}':
            case ']':
                if (depth > 0) --depth;
                newline(out, indent, depth);
                out.push_back(c);
                ++i;
                continue;
            case ',':
                out.push_back(',');
                newline(out, indent, depth);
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

}  // namespace

std::optional<std::string> formatXML(std::string_view text, std::string_view indent) {
    if (!isWellFormedXML(text)) return std::nullopt;
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    size_t depth = 0;
    std::string_view pending;
    size_t pendingStart = std::string_view::npos;

    const auto addPending = [&](size_t from, size_t to) {
        if (to <= from) return;
        if (pendingStart == std::string_view::npos) pendingStart = from;
        pending = text.substr(pendingStart, to - pendingStart);
    };
    const auto flush = [&] {
        const auto t = trimWhite(pending);
        if (!t.empty()) {
            newline(out, indent, depth);
            out.append(t);
        }
        pending = {};
        pendingStart = std::string_view::npos;
    };

    size_t pos = 0;
    while (pos < text.size()) {
        const size_t lt = text.find('<', pos);
        if (lt == std::string_view::npos) {
            addPending(pos, text.size());
            break;
        }
        addPending(pos, lt);
        size_t end = std::string_view::npos;  // index of the tag's last character
        const auto rest = text.substr(lt);
        struct Special {
            std::string_view opener, closer;
        };
        static constexpr Special kSpecials[] = {
            {"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}};
        bool special = false;
        for (const auto& s : kSpecials) {
            if (rest.starts_with(s.opener)) {
                special = true;
                const size_t at = text.find(s.closer, lt + s.opener.size());
                if (at != std::string_view::npos) end = at + s.closer.size() - 1;
                break;
            }
        }
        if (!special) {
            char quote = 0;
            for (size_t k = lt + 1; k < text.size(); ++k) {
                const char c = text[k];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    end = k;
                    break;
                }
            }
        }
        if (end == std::string_view::npos) {
            addPending(lt, text.size());
            break;
        }
        flush();
        const auto tag = text.substr(lt, end - lt + 1);
        const bool closing = tag.starts_with("</");
        const bool leaf = tag.ends_with("/>") || tag.starts_with("<?") || tag.starts_with("<!");
        if (closing && depth > 0) --depth;
        if (!out.empty()) out.push_back('\n');
        for (size_t d = 0; d < depth; ++d) out.append(indent);
        out.append(tag);
        if (!closing && !leaf) ++depth;
        pos = end + 1;
    }
    flush();
    return out;
}

}  // namespace tavrin::textcommands::TextOperations
