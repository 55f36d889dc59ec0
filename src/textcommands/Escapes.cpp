// Escapes and encodings of the Text menu.

#include <array>
#include <cstdio>

#include "textcommands/TextOperations.h"
#include "textcommands/UnicodeText.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

namespace tavrin::textcommands::TextOperations {

namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

int hexValue(char32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

bool validUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const size_t at = i;
        const char32_t cp = unicode::nextCodePoint(s, i);
        // A decoded U+FFFD counts as an error unless the bytes consumed are that character's own
        // three-byte encoding, so text that really contains U+FFFD still passes.
        if (cp == U'\uFFFD' && s.substr(at, i - at) != "\xEF\xBF\xBD") return false;
    }
    return true;
}

// Gives the unescapers one array element per code point, so they can look ahead and search by
// index without landing inside a multi-byte sequence.
std::u32string scalars(std::string_view s) {
    std::u32string out;
    size_t i = 0;
    while (i < s.size()) out.push_back(unicode::nextCodePoint(s, i));
    return out;
}

void appendU4(std::string& out, uint32_t v) {
    // Four lowercase hexadecimal digits (values here are at most 0xFFFF).
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHexLower[(v >> shift) & 15]);
}

// Scans text while writing to a separate string, so replacements are never searched again. The
// from argument must not be empty: find would keep matching at the same position and the loop
// would not end.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    std::string out;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(from, start);
        if (at == std::string::npos) break;
        out.append(text, start, at - start);
        out.append(to);
        start = at + from.size();
    }
    out.append(text, start);
    return out;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16 |
                           static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8 |
                           static_cast<uint8_t>(bytes[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One or two bytes are left, placed at the top of the 24-bit group with zeros below. For
        // "M" (77) the top six bits are 19 and the next six are 16, which gives "TQ==".
        uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16;
        if (rest == 2) v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    // Outer white space trimmed; inside, characters outside the alphabet are skipped.
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    size_t padding = 0;
    size_t symbols = 0;
    for (char ch : text) {
        int v = -1;
        if (ch >= 'A' && ch <= 'Z')
            v = ch - 'A';
        else if (ch >= 'a' && ch <= 'z')
            v = ch - 'a' + 26;
        else if (ch >= '0' && ch <= '9')
            v = ch - '0' + 52;
        else if (ch == '+')
            v = 62;
        else if (ch == '/')
            v = 63;
        else if (ch == '=') {
            ++padding;
            continue;
        } else {
            continue;
        }
        if (padding > 0) return std::nullopt;  // data after padding
        ++symbols;
        // Old bits may run off the top of acc, as only the lowest bits still count. With "TWE=", T
        // (19) and W (22) make 1238 with 12 bits held; shifting right by 4 yields 77, "M". E (4)
        // raises the 4 remaining bits to 10, and the next byte is 97, "a". Bits left at the end
        // are dropped.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Padding is optional, but a lone symbol cannot hold a byte, and padding
    // must complete the last group.
    if (symbols % 4 == 1) return std::nullopt;
    if (padding > 0 && (symbols + padding) % 4 != 0) return std::nullopt;
    // Catches what the group check lets through: "QUJD====" has 4 symbols and 4 padding signs, a
    // multiple of four, yet a group can need at most two.
    if (padding > 2) return std::nullopt;
    if (!validUtf8(out)) return std::nullopt;
    return out;
}

std::string urlEncode(std::string_view text) {
    // Separators such as & = ? and / stay as they are, so the result suits a whole address rather
    // than a single query value. The percent sign is absent and becomes %25, which keeps urlDecode
    // able to reverse the result.
    static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@/?";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto b = static_cast<uint8_t>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
            kAllowed.find(c) != std::string_view::npos) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHexUpper[b >> 4]);
            out.push_back(kHexUpper[b & 15]);
        }
    }
    return out;
}

std::optional<std::string> urlDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must be present: "%4" has size 2 and fails at i = 0, while "%41" has size 3
        // and passes. A plus sign is not turned into a space.
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hexValue(static_cast<unsigned char>(text[i + 1]));
        const int lo = hexValue(static_cast<unsigned char>(text[i + 2]));
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    if (!validUtf8(out)) return std::nullopt;
    return out;
}

std::string htmlEncode(std::string_view text) {
    std::string s(text);
    // The ampersand has to go first; done later, it would also hit the ampersands of the new
    // entities and turn "&lt;" into "&amp;lt;".
    s = replaceAll(std::move(s), "&", "&amp;");
    s = replaceAll(std::move(s), "<", "&lt;");
    s = replaceAll(std::move(s), ">", "&gt;");
    s = replaceAll(std::move(s), "\"", "&quot;");
    return replaceAll(std::move(s), "'", "&#39;");
}

std::string xmlEscape(std::string_view text) {
    std::string s(text);
    s = replaceAll(std::move(s), "&", "&amp;");
    s = replaceAll(std::move(s), "<", "&lt;");
    s = replaceAll(std::move(s), ">", "&gt;");
    s = replaceAll(std::move(s), "\"", "&quot;");
    return replaceAll(std::move(s), "'", "&apos;");
}

std::string decodeEntities(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kNamed{
        {{"amp", "&"},
         {"lt", "<"},
         {"gt", ">"},
         {"quot", "\""},
         {"apos", "'"},
         {"#39", "'"},
         {"nbsp", "\u00a0"}}};
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const size_t amp = text.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, amp - i));
        const size_t semi = text.find(';', amp + 1);
        // The name is at most 9 characters (code points).
        if (semi == std::string_view::npos ||
            unicode::scalarCount(text.substr(amp + 1, semi - amp - 1)) > 9) {
            // Only the ampersand is emitted and scanning resumes right after it, so a real entity
            // further on is still found: "&&lt;" becomes "&<". Decoded output is not scanned
            // again, so "&amp;lt;" ends as "&lt;".
            out.push_back('&');
            i = amp + 1;
            continue;
        }
        const auto name = text.substr(amp + 1, semi - amp - 1);
        std::optional<std::string> replacement;
        for (const auto& [n, t] : kNamed)
            if (name == n) replacement = std::string(t);
        // Numeric references: "#x41" is read as hexadecimal, 4 and then 4 * 16 + 1 = 65, giving
        // "A"; without the x the digits are decimal.
        if (!replacement && name.size() >= 2 && name[0] == '#') {
            const bool hex = name[1] == 'x' || name[1] == 'X';
            const auto digits = name.substr(hex ? 2 : 1);
            uint64_t value = 0;
            bool ok = !digits.empty();
            for (char c : digits) {
                const int d = hex ? hexValue(static_cast<unsigned char>(c))
                                  : (c >= '0' && c <= '9' ? c - '0' : -1);
                if (d < 0) {
                    ok = false;
                    break;
                }
                value = value * (hex ? 16 : 10) + static_cast<uint64_t>(d);
                if (value > 0xFFFFFFFFull) {
                    ok = false;
                    break;
                }
            }
            // Surrogates and values above 0x10FFFF are not encodable characters, so such a
            // reference gets no replacement and stays in the text as written.
            if (ok && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF)) {
                std::string s;
                unicode::appendCodePoint(s, static_cast<char32_t>(value));
                replacement = s;
            }
        }
        if (!replacement) {
            out.push_back('&');
            i = amp + 1;
            continue;
        }
        out += *replacement;
        i = semi + 1;
    }
    return out;
}

std::string jsonEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto b = static_cast<uint8_t>(c);
        switch (c) {
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                // The test uses the unsigned b because char may be signed, in which case the UTF-8
                // bytes from 0x80 up would compare below 0x20 and be escaped one by one.
                if (b < 0x20)
                    appendU4(out, b);
                else
                    out.push_back(c);
        }
    }
    return out;
}

namespace {

// Four hexadecimal digits at s[i..]; advances i.
std::optional<uint32_t> hex4(const std::u32string& s, size_t& i) {
    // Every failure returns before i moves; only a complete group of four digits advances it.
    if (i + 4 > s.size()) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
        const int d = hexValue(s[i + k]);
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    i += 4;
    return v;
}

// After "\u" and a value: combines a surrogate pair or refuses a lone one.
std::optional<char32_t> completeSurrogate(const std::u32string& s, size_t& i, uint32_t v) {
    // A low surrogate is valid only as the second half of a pair, which is consumed below, so
    // meeting one first is an error. Values outside the surrogate range are complete as they are.
    if (v >= 0xDC00 && v <= 0xDFFF) return std::nullopt;
    if (v < 0xD800 || v > 0xDBFF) return static_cast<char32_t>(v);
    if (i + 2 > s.size() || s[i] != U'\\' || s[i + 1] != U'u') return std::nullopt;
    i += 2;
    const auto low = hex4(s, i);
    if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
    return static_cast<char32_t>(0x10000 + (v - 0xD800) * 0x400 + (*low - 0xDC00));
}

}  // namespace

std::optional<std::string> jsonUnescape(std::string_view text) {
    const auto s = scalars(text);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < s.size();) {
        if (s[i] != U'\\') {
            unicode::appendCodePoint(out, s[i++]);
            continue;
        }
        if (i + 1 >= s.size()) return std::nullopt;
        const char32_t e = s[i + 1];
        i += 2;
        switch (e) {
            case U'"':
                out += '"';
                break;
            case U'/':
                out += '/';
                break;
            case U'\\':
                out += '\\';
                break;
            case U'b':
                out += '\b';
                break;
            case U'f':
                out += '\f';
                break;
            case U'n':
                out += '\n';
                break;
            case U'r':
                out += '\r';
                break;
            case U't':
                out += '\t';
                break;
            case U'u': {
                const auto v = hex4(s, i);
                if (!v) return std::nullopt;
                const auto cp = completeSurrogate(s, i, *v);
                if (!cp) return std::nullopt;
                unicode::appendCodePoint(out, *cp);
                break;
            }
            default:
                // One unknown escape refuses the whole text, unlike unicodeUnescape, which copies
                // backslashes it does not recognise.
                return std::nullopt;
        }
    }
    return out;
}

std::string hexEncode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const auto b = static_cast<uint8_t>(c);
        out.push_back(kHexLower[b >> 4]);
        out.push_back(kHexLower[b & 15]);
    }
    return out;
}

std::optional<std::string> hexDecode(std::string_view text) {
    std::vector<int> digits;
    size_t i = 0;
    while (i < text.size()) {
        char32_t cp = unicode::nextCodePoint(text, i);
        // White space is dropped wherever it stands, even between the two digits of a byte, so "4
        // 1" and "41" both decode to "A".
        if (unicode::isWhiteSpace(cp)) continue;
        if (cp >= 0xFF10 && cp <= 0xFF19)
            cp = U'0' + (cp - 0xFF10);  // fullwidth digits
        else if (cp >= 0xFF21 && cp <= 0xFF26)
            cp = U'A' + (cp - 0xFF21);
        else if (cp >= 0xFF41 && cp <= 0xFF46)
            cp = U'a' + (cp - 0xFF41);
        const int d = hexValue(cp);
        if (d < 0) return std::nullopt;
        digits.push_back(d);
    }
    if (digits.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(digits.size() / 2);
    for (size_t k = 0; k < digits.size(); k += 2)
        out.push_back(static_cast<char>(digits[k] * 16 + digits[k + 1]));
    if (!validUtf8(out)) return std::nullopt;
    return out;
}

std::string unicodeEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    unicode::forEachCharacterInline(text, [&](std::string_view c) {
        if ((c.size() == 1 && static_cast<uint8_t>(c[0]) < 0x80) || c == "\r\n") {
            out.append(c);
            return;
        }
        size_t i = 0;
        while (i < c.size()) {
            const char32_t cp = unicode::nextCodePoint(c, i);
            if (cp > 0xFFFF) {
                // The reverse of completeSurrogate: U+1F600 leaves v = 0xF600, whose upper ten
                // bits give 0xD83D and lower ten 0xDE00.
                const uint32_t v = static_cast<uint32_t>(cp) - 0x10000;
                appendU4(out, 0xD800 + (v >> 10));
                appendU4(out, 0xDC00 + (v & 0x3FF));
            } else {
                appendU4(out, static_cast<uint32_t>(cp));
            }
        }
    });
    return out;
}

std::optional<std::string> unicodeUnescape(std::string_view text) {
    const auto s = scalars(text);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < s.size();) {
        if (s[i] != U'\\' || i + 1 >= s.size() || s[i + 1] != U'u') {
            unicode::appendCodePoint(out, s[i++]);
            continue;
        }
        i += 2;
        if (i < s.size() && s[i] == U'{') {
            const size_t close = s.find(U'}', i + 1);
            if (close == std::u32string::npos) return std::nullopt;
            const size_t n = close - i - 1;
            // At most six digits keeps v within 24 bits, so the accumulation below cannot
            // overflow.
            if (n < 1 || n > 6) return std::nullopt;
            uint32_t v = 0;
            for (size_t k = i + 1; k < close; ++k) {
                const int d = hexValue(s[k]);
                if (d < 0) return std::nullopt;
                v = v * 16 + static_cast<uint32_t>(d);
            }
            // The braced form must name a whole character, so surrogates are refused here even
            // when two would form a pair; only the four-digit form can combine them.
            if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
            unicode::appendCodePoint(out, static_cast<char32_t>(v));
            i = close + 1;
            continue;
        }
        const auto v = hex4(s, i);
        if (!v) return std::nullopt;
        const auto cp = completeSurrogate(s, i, *v);
        if (!cp) return std::nullopt;
        unicode::appendCodePoint(out, *cp);
    }
    return out;
}

char32_t rot13(char32_t scalar) {
    // Adding 13 modulo 26 is its own inverse: n is at 13 and wraps to a, and a goes back to n.
    if (scalar >= U'a' && scalar <= U'z') return U'a' + (scalar - U'a' + 13) % 26;
    if (scalar >= U'A' && scalar <= U'Z') return U'A' + (scalar - U'A' + 13) % 26;
    return scalar;
}

std::string rot13Text(std::string_view text) {
    std::string out(text);
    // Working byte by byte is enough, because every byte of a multi-byte UTF-8 character is 0x80
    // or higher and falls outside both letter ranges.
    for (auto& c : out) c = static_cast<char>(rot13(static_cast<unsigned char>(c)));
    return out;
}

std::optional<std::string> normalizeUnicode(std::string_view text, int form) {
    UErrorCode status = U_ZERO_ERROR;
    // Forms 0 to 3 select NFC, NFD, NFKC and NFKD; any other number leaves n null and is refused
    // below. ICU owns these shared instances, so they must not be deleted.
    const icu::Normalizer2* n = form == 0   ? icu::Normalizer2::getNFCInstance(status)
                                : form == 1 ? icu::Normalizer2::getNFDInstance(status)
                                : form == 2 ? icu::Normalizer2::getNFKCInstance(status)
                                : form == 3 ? icu::Normalizer2::getNFKDInstance(status)
                                            : nullptr;
    if (!n || U_FAILURE(status)) return std::nullopt;
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    n->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                     nullptr, status);
    if (U_FAILURE(status)) return std::nullopt;
    return out;
}

}  // namespace tavrin::textcommands::TextOperations
