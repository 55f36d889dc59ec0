#include "text/ByteRegex.h"

#include <unicode/regex.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/usetiter.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>

#include "text/DecodeLineBytes.h"
#include "text/Regex.h"

namespace tavrin::text::bytes_regex {
namespace {

constexpr uint32_t kUnbounded = UINT32_MAX;
// Counted loops are written out: bounds above this, or programs longer than
// kMaxInstructions, stay with ICU.
constexpr uint32_t kMaxCount = 1000;
constexpr size_t kMaxInstructions = 4096;
// Texts the byte matcher takes: at most this long (a line, not a whole
// document: its backtracking stack grows with the text), and the visited
// bits of one text (program length times text length) within this many
// (32 MiB, taken only while such a line is matched). Logs have lines of a
// megabyte or more (a dumped payload); left to ICU, whose find tries each
// start again, one such line took seconds for a pattern that begins with a
// loop, and a search of the whole file ran into its time limit.
constexpr size_t kMaxTextBytes = size_t{4} << 20;
constexpr size_t kMaxVisitedBits = size_t{1} << 28;
// Steps between two calls of the stop check.
constexpr uint32_t kStepsPerPoll = 1u << 16;

enum class Op : uint8_t { item, literal, repeat, split, jump, save, lineStart, lineEnd, match };

struct Inst {
    Op op = Op::match;
    bool greedy = true;
    uint32_t a =
        0;  // item, repeat: class; literal: offset; split: first choice; jump: target; save: slot
    uint32_t b = 0;  // literal: length; split: second choice; repeat: least count
    uint32_t c = 0;  // repeat: most count
    uint32_t d = 0;  // repeat: its byte table (see LoopByte)
};

// What a byte means to a loop on one character: an ASCII member of its
// class, a byte its continuation may start with, a byte of a longer
// character. A loop sweeps over bytes that are only members.
enum LoopByte : uint8_t { kMember = 1, kFirstOfNext = 2, kHigh = 4 };

// The bytes a match from an instruction may start with, and whether it
// may match at a position without reading a byte (empty, or at the end).
struct First {
    std::array<uint64_t, 4> bits{};
    bool nullable = false;
    void add(uint8_t b) { bits[b >> 6] |= uint64_t{1} << (b & 63); }
    bool has(uint8_t b) const { return (bits[b >> 6] >> (b & 63)) & 1; }
    void merge(const First& other) {
        for (size_t k = 0; k < 4; ++k) bits[k] |= other.bits[k];
        nullable = nullable || other.nullable;
    }
};

// A few ASCII bytes a sweep stops at, besides every byte of 0x80 or more.
constexpr size_t kStopBytes = 3;
struct StopBytes {
    std::array<uint8_t, kStopBytes> bytes{};
    size_t count = kStopBytes + 1;  // above kStopBytes: too many to list
};

// The first position from p on (below end) whose byte is listed in
// `stops` or is 0x80 or more, sixteen bytes at a time; `end` when the
// bytes are too many to list, or up to the last sixteen bytes.
size_t sweepTo(const uint8_t* text, size_t p, size_t end, const StopBytes& stops) {
#if defined(__SSE2__)
    if (stops.count > kStopBytes) return p;
    const __m128i s0 = _mm_set1_epi8(static_cast<char>(stops.bytes[0]));
    const __m128i s1 = _mm_set1_epi8(static_cast<char>(stops.bytes[1]));
    const __m128i s2 = _mm_set1_epi8(static_cast<char>(stops.bytes[2]));
    while (p + 16 <= end) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + p));
        __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, s0), _mm_cmpeq_epi8(v, s1));
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, s2));
        const int mask = _mm_movemask_epi8(hit) | _mm_movemask_epi8(v);
        if (mask) return p + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        p += 16;
    }
#else
    (void)text;
    (void)end;
    (void)stops;
#endif
    return p;
}

// Whether n bytes at a and b are the same (literals are short: no call).
inline bool sameBytes(const uint8_t* a, const uint8_t* b, size_t n) {
    for (size_t k = 0; k < n; ++k)
        if (a[k] != b[k]) return false;
    return true;
}

// The first place of needle (m bytes, at least one) in [text, text + n),
// or none: for two bytes or more, sixteen places at a time are checked for
// the needle's first and last bytes, and only those are compared whole.
const uint8_t* findLiteral(const uint8_t* text, size_t n, const uint8_t* needle, size_t m) {
    if (m > n) return nullptr;
    if (m == 1) return static_cast<const uint8_t*>(std::memchr(text, needle[0], n));
    const size_t last = n - m;  // the last place
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(static_cast<char>(needle[0]));
    const __m128i final = _mm_set1_epi8(static_cast<char>(needle[m - 1]));
    for (; i + 16 <= last + 1; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + m - 1));
        auto mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, final))));
        while (mask) {
            const size_t k = i + static_cast<size_t>(__builtin_ctz(mask));
            if (sameBytes(text + k + 1, needle + 1, m - 2)) return text + k;
            mask &= mask - 1;
        }
    }
#endif
    for (; i <= last; ++i)
        if (text[i] == needle[0] && text[i + m - 1] == needle[m - 1] &&
            sameBytes(text + i + 1, needle + 1, m - 2))
            return text + i;
    return nullptr;
}

struct Class {
    std::string source;
    std::unique_ptr<icu::RegexPattern> pattern;
    std::array<uint64_t, 2> ascii{};
    bool asciiHas(uint8_t b) const { return (ascii[b >> 6] >> (b & 63)) & 1; }
};

bool probeMatches(icu::RegexMatcher& matcher, char32_t c) {
    const icu::UnicodeString text(static_cast<UChar32>(c));
    matcher.reset(text);
    UErrorCode status = U_ZERO_ERROR;
    const bool found = matcher.matches(status);
    return U_SUCCESS(status) && found;
}

size_t sequenceLength(uint8_t lead) {
    return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// The scalar of the well-formed sequence at p.
char32_t decodeAt(const uint8_t* p, size_t length) {
    switch (length) {
        case 1:
            return p[0];
        case 2:
            return (char32_t{p[0] & 0x1Fu} << 6) | (p[1] & 0x3Fu);
        case 3:
            return (char32_t{p[0] & 0x0Fu} << 12) | (char32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
        default:
            return (char32_t{p[0] & 0x07u} << 18) | (char32_t{p[1] & 0x3Fu} << 12) |
                   (char32_t{p[2] & 0x3Fu} << 6) | (p[3] & 0x3Fu);
    }
}

// The characters whose full case folding is two or more ASCII characters
// ("ß" is "ss", the ligature U+FB06 is "st"), with that folding.
const std::vector<std::pair<char32_t, std::string>>& asciiExpansions() {
    static const std::vector<std::pair<char32_t, std::string>> expansions = [] {
        std::vector<std::pair<char32_t, std::string>> out;
        UErrorCode status = U_ZERO_ERROR;
        icu::UnicodeSet changing;
        changing.applyIntPropertyValue(UCHAR_CHANGES_WHEN_CASEFOLDED, 1, status);
        if (U_FAILURE(status)) changing.set(0x80, 0x10FFFF);
        changing.remove(0, 0x7F);
        icu::UnicodeSetIterator each(changing);
        while (each.next()) {
            const UChar32 c = each.getCodepoint();
            UChar source[2];
            int32_t length = 0;
            U16_APPEND_UNSAFE(source, length, c);
            UChar folded[8];
            UErrorCode foldStatus = U_ZERO_ERROR;
            const int32_t count =
                u_strFoldCase(folded, 8, source, length, U_FOLD_CASE_DEFAULT, &foldStatus);
            if (U_FAILURE(foldStatus) || count < 2 || count > 8) continue;
            std::string text;
            for (int32_t k = 0; k < count && folded[k] < 0x80; ++k)
                text.push_back(static_cast<char>(folded[k]));
            if (static_cast<int32_t>(text.size()) == count)
                out.emplace_back(static_cast<char32_t>(c), std::move(text));
        }
        return out;
    }();
    return expansions;
}

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isAsciiAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

struct Node {
    enum class Kind {
        empty,
        item,
        literal,
        concat,
        alternation,
        group,
        repeat,
        lineStart,
        lineEnd
    };
    Kind kind = Kind::empty;
    uint32_t cls = 0;            // item
    std::string bytes;           // literal: one character
    std::vector<Node> children;  // concat, alternation; group and repeat: one
    int32_t group = -1;          // group: capture number, -1 when it captures nothing
    uint32_t min = 0;            // repeat
    uint32_t max = 0;            // repeat
    bool greedy = true;          // repeat
};

size_t minimumLength(const Node& node) {
    switch (node.kind) {
        case Node::Kind::item:
        case Node::Kind::literal:
            return 1;
        case Node::Kind::concat: {
            size_t sum = 0;
            for (const auto& child : node.children) sum += minimumLength(child);
            return sum;
        }
        case Node::Kind::alternation: {
            size_t least = SIZE_MAX;
            for (const auto& child : node.children) least = std::min(least, minimumLength(child));
            return least == SIZE_MAX ? 0 : least;
        }
        case Node::Kind::group:
            return minimumLength(node.children[0]);
        case Node::Kind::repeat:
            return node.min * minimumLength(node.children[0]);
        default:
            return 0;
    }
}

}  // namespace

// The instructions of a pattern, with what the matcher knows of them.
struct Code {
    std::vector<Inst> code;
    std::vector<First> first;                         // per instruction
    std::vector<std::array<uint8_t, 256>> loopBytes;  // per loop on one character
    // Per loop: the ASCII bytes a lazy sweep stops at (not members, or
    // where the continuation may start) and those a greedy sweep stops at
    // (not members), when there are at most kStopBytes of them.
    std::vector<StopBytes> lazyStops;
    std::vector<StopBytes> greedyStops;
    // The instruction of an unbounded loop of at least one character that
    // starts every match (after group starts only): when no match starts
    // at a position, none starts inside the run of characters it took.
    uint32_t leadLoop = UINT32_MAX;
    int startByte = -1;  // the only byte a match can start with, if there is one
};

// A pattern that is a chain of literal-led pieces joined by lazy loops of
// ".", where "." is every character but the line feed:
//   [.+?] P0 .+? P1 … .+? Pk [.+?]   (each loop ".+?" or ".*?")
// Each piece starts with literal characters and goes on with literal
// characters, single classes and greedy loops of a class, where a greedy
// loop ends the pattern or is followed by a literal byte it cannot take:
// a piece matches at a position in at most one way. Its matches are found
// by looking for each piece's literal (memchr, or a scan for its first and
// last bytes) instead of running the program: the backtracking order
// takes the earliest place of each piece that lets the rest match, and when the rest fails from one
// place it fails from every later place on the same line (a lazy loop of "." reaches from the
// earlier one every place it reaches from the later), so no place is tried twice. Groups change
// nothing here: when asked for, they come from the capturing code run from the match's start.
struct ChainAtom {
    enum class Kind : uint8_t { literal, item, greedy };
    Kind kind = Kind::literal;
    uint32_t a = 0;  // literal: offset in `literals`; item, greedy: class
    uint32_t b = 0;  // literal: length; greedy: least count
};

struct ChainPiece {
    bool loopBefore = false;       // a lazy loop of "." comes before the piece
    uint32_t loopLeast = 0;        // the characters that loop takes at least
    std::vector<ChainAtom> atoms;  // the first a literal
};

struct Chain {
    std::vector<ChainPiece> pieces;  // empty: the pattern is no chain
    bool loopAfter = false;          // a lazy loop of "." ends the pattern
    uint32_t loopAfterLeast = 0;
};

struct Program {
    // Finds run without recording groups; the groups of a match, when
    // asked, come from running the capturing code once more from its start.
    Code bare;
    Code capturing;
    Chain chain;
    std::string literals;
    std::vector<Class> classes;
    int32_t groups = 0;
    bool caseInsensitive = false;
    bool multiline = false;
    // Ignoring case: the characters whose folding some run of literal
    // characters holds (ascending).
    std::vector<char32_t> foldsIntoLiterals;
};

namespace {

class Parser {
public:
    Parser(std::string_view pattern, const RegexOptions& options, Program& program)
        : p_(pattern), options_(options), program_(program) {}

    std::optional<Node> parse() {
        auto node = alternation();
        if (!node || i_ != p_.size()) return std::nullopt;
        return node;
    }
    int32_t groups() const { return groups_; }
    // Runs of neighbouring literal characters, lowercased (ignoring case).
    const std::vector<std::string>& literalRuns() {
        endRun();
        return runs_;
    }

private:
    std::optional<Node> alternation() {
        Node alt;
        alt.kind = Node::Kind::alternation;
        for (;;) {
            auto branch = concat();
            if (!branch) return std::nullopt;
            alt.children.push_back(std::move(*branch));
            if (i_ < p_.size() && p_[i_] == '|') {
                ++i_;
                continue;
            }
            break;
        }
        if (alt.children.size() == 1) return std::move(alt.children[0]);
        return alt;
    }

    std::optional<Node> concat() {
        Node seq;
        seq.kind = Node::Kind::concat;
        while (i_ < p_.size() && p_[i_] != '|' && p_[i_] != ')') {
            const size_t before = seq.children.size();
            if (!atom(seq.children)) return std::nullopt;
            if (seq.children.size() == before) {  // an empty \Q\E
                quoted_ = false;
                continue;
            }
            if (quoted_) {
                // A quantifier after quoted text: left to ICU.
                quoted_ = false;
                if (i_ < p_.size() &&
                    std::string_view("*+?{").find(p_[i_]) != std::string_view::npos)
                    return std::nullopt;
                continue;
            }
            if (!quantifier(seq.children.back())) return std::nullopt;
            lastLiteral_ = false;
        }
        return seq;
    }

    // A class item for `source` (one character's worth of pattern text).
    std::optional<uint32_t> classFor(std::string source) {
        for (uint32_t k = 0; k < program_.classes.size(); ++k)
            if (program_.classes[k].source == source) return k;
        UErrorCode status = U_ZERO_ERROR;
        UParseError error{};
        const icu::UnicodeString text = icu::UnicodeString::fromUTF8(source);
        std::unique_ptr<icu::RegexPattern> pattern(
            icu::RegexPattern::compile(text, icuRegexFlags(options_), error, status));
        if (U_FAILURE(status) || !pattern) return std::nullopt;
        std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(status));
        if (U_FAILURE(status) || !matcher) return std::nullopt;
        Class cls;
        for (char32_t c = 0; c < 0x80; ++c)
            if (probeMatches(*matcher, c)) cls.ascii[c >> 6] |= uint64_t{1} << (c & 63);
        cls.source = std::move(source);
        cls.pattern = std::move(pattern);
        program_.classes.push_back(std::move(cls));
        return static_cast<uint32_t>(program_.classes.size() - 1);
    }

    bool addItem(std::vector<Node>& out, std::string source) {
        const auto cls = classFor(std::move(source));
        if (!cls) return false;
        Node node;
        node.kind = Node::Kind::item;
        node.cls = *cls;
        out.push_back(std::move(node));
        return true;
    }

    // One literal character (its UTF-8 bytes). Ignoring case it is an item
    // (ICU says which characters it matches), and must be ASCII.
    bool addLiteral(std::vector<Node>& out, std::string_view bytes) {
        if (options_.caseInsensitive) {
            if (static_cast<uint8_t>(bytes[0]) >= 0x80) return false;
            char lower = bytes[0];
            if (lower >= 'A' && lower <= 'Z') lower = static_cast<char>(lower + 0x20);
            run_.push_back(lower);
            lastLiteral_ = true;
            char escaped[16];
            std::snprintf(escaped, sizeof escaped, "\\x{%X}", static_cast<unsigned>(bytes[0]));
            return addItem(out, escaped);
        }
        Node node;
        node.kind = Node::Kind::literal;
        node.bytes = std::string(bytes);
        out.push_back(std::move(node));
        return true;
    }

    // Length of the pattern character at i_.
    size_t charLength() const { return sequenceLength(static_cast<uint8_t>(p_[i_])); }

    bool atom(std::vector<Node>& out) {
        const char c = p_[i_];
        lastLiteral_ = false;
        // What cannot be part of ICU's literal strings ends a run of literal
        // characters (groups and alternatives are taken as part of a run:
        // longer runs only send more texts to ICU).
        if (c == '.' || c == '[' || c == '^' || c == '$') endRun();
        switch (c) {
            case '\\':
                return escape(out);
            case '.': {
                // Dot-all reads CR LF as one character: ICU alone then.
                if (options_.dotMatchesLineSeparators) return false;
                ++i_;
                return addItem(out, ".");
            }
            case '[':
                return bracket(out);
            case '(':
                return group(out);
            case '^':
            case '$': {
                // Only where the line feed alone ends a line.
                if (!options_.unixLines) return false;
                ++i_;
                Node node;
                node.kind = c == '^' ? Node::Kind::lineStart : Node::Kind::lineEnd;
                out.push_back(std::move(node));
                return true;
            }
            case '*':
            case '+':
            case '?':
            case '{':
            case '}':
            case ']':
                return false;
            default: {
                const size_t length = charLength();
                if (i_ + length > p_.size()) return false;
                const std::string_view bytes = p_.substr(i_, length);
                i_ += length;
                return addLiteral(out, bytes);
            }
        }
    }

    bool escape(std::vector<Node>& out) {
        const size_t start = i_;
        if (i_ + 1 >= p_.size()) return false;
        const char d = p_[i_ + 1];
        i_ += 2;
        // Ignoring case, an escape that may stand for a letter could join
        // the literal characters around it in ICU's eyes: ICU alone then.
        if (options_.caseInsensitive &&
            std::string_view("xuUN0c").find(d) != std::string_view::npos)
            return false;
        auto takeHex = [&](size_t most) {
            size_t k = 0;
            while (i_ < p_.size() && k < most && isHex(p_[i_])) ++i_, ++k;
            return k;
        };
        auto takeBraced = [&]() {
            if (i_ >= p_.size() || p_[i_] != '{') return false;
            const size_t close = p_.find('}', i_);
            if (close == std::string_view::npos) return false;
            i_ = close + 1;
            return true;
        };
        switch (d) {
            case 'Q': {
                size_t end = p_.find("\\E", i_);
                const size_t stop = end == std::string_view::npos ? p_.size() : end;
                while (i_ < stop) {
                    const size_t length = charLength();
                    if (i_ + length > stop) return false;
                    if (!addLiteral(out, p_.substr(i_, length))) return false;
                    i_ += length;
                }
                i_ = end == std::string_view::npos ? p_.size() : end + 2;
                quoted_ = true;
                return true;
            }
            case 'd':
            case 'D':
            case 's':
            case 'S':
            case 'w':
            case 'W':
            case 'h':
            case 'H':
            case 't':
            case 'n':
            case 'r':
            case 'f':
            case 'a':
            case 'e':
                break;
            case 'x':
                if (i_ < p_.size() && p_[i_] == '{') {
                    if (!takeBraced()) return false;
                } else if (takeHex(2) == 0) {
                    return false;
                }
                break;
            case 'u':
                if (takeHex(4) != 4) return false;
                break;
            case 'U':
                if (takeHex(8) != 8) return false;
                break;
            case 'N':
                if (!takeBraced()) return false;
                break;
            case 'p':
            case 'P':
                if (i_ < p_.size() && p_[i_] == '{') {
                    if (!takeBraced()) return false;
                } else {
                    if (i_ >= p_.size() || !isAsciiAlnum(p_[i_])) return false;
                    ++i_;
                }
                break;
            case 'c':
                if (i_ >= p_.size() || static_cast<uint8_t>(p_[i_]) >= 0x80) return false;
                ++i_;
                break;
            case '0': {
                size_t k = 0;
                while (i_ < p_.size() && k < 3 && p_[i_] >= '0' && p_[i_] <= '7') ++i_, ++k;
                break;
            }
            default:
                // An escaped ASCII character that is no letter or digit is
                // that character; anything else (\b, \1, \k, \G, \X, \R,
                // escaped non-ASCII, …) stays with ICU.
                if (static_cast<uint8_t>(d) < 0x80 && !isAsciiAlnum(d) && d >= 0x20)
                    return addLiteral(out, p_.substr(start + 1, 1));
                return false;
        }
        endRun();
        return addItem(out, std::string(p_.substr(start, i_ - start)));
    }

    // A bracket class: only the simple forms (no nested classes but
    // [:name:], no set operations, no strings, no "]" first).
    bool bracket(std::vector<Node>& out) {
        const size_t start = i_;
        size_t k = i_ + 1;
        if (k < p_.size() && p_[k] == '^') ++k;
        if (k >= p_.size() || p_[k] == ']') return false;
        for (;;) {
            if (k >= p_.size()) return false;
            const char c = p_[k];
            if (c == ']') {
                ++k;
                break;
            }
            if (c == '\\') {
                if (k + 1 >= p_.size()) return false;
                const char d = p_[k + 1];
                if (d == 'Q' || d == 'E' || d == 'N') return false;
                k += 2;
                if (d == 'x' || d == 'p' || d == 'P') {
                    if (k < p_.size() && p_[k] == '{') {
                        const size_t close = p_.find('}', k);
                        if (close == std::string_view::npos) return false;
                        k = close + 1;
                    } else if (d == 'x') {
                        size_t n = 0;
                        while (k < p_.size() && n < 2 && isHex(p_[k])) ++k, ++n;
                    } else {
                        ++k;
                    }
                } else if (d == 'u' || d == 'U') {
                    const size_t n = d == 'u' ? 4 : 8;
                    for (size_t m = 0; m < n; ++m, ++k)
                        if (k >= p_.size() || !isHex(p_[k])) return false;
                } else if (d == 'c') {
                    ++k;
                } else if (d == '0') {
                    size_t n = 0;
                    while (k < p_.size() && n < 3 && p_[k] >= '0' && p_[k] <= '7') ++k, ++n;
                } else if (static_cast<uint8_t>(d) >= 0x80) {
                    return false;
                }
                continue;
            }
            if (c == '[') {
                if (k + 1 < p_.size() && p_[k + 1] == ':') {
                    const size_t close = p_.find(":]", k + 2);
                    if (close == std::string_view::npos) return false;
                    k = close + 2;
                    continue;
                }
                return false;
            }
            if (c == '&' && k + 1 < p_.size() && p_[k + 1] == '&') return false;
            if (c == '-' && k + 1 < p_.size() && p_[k + 1] == '-') return false;
            if (c == '{' || c == '}') return false;
            k += sequenceLength(static_cast<uint8_t>(c));
        }
        i_ = k;
        return addItem(out, std::string(p_.substr(start, k - start)));
    }

    bool group(std::vector<Node>& out) {
        ++i_;
        Node node;
        node.kind = Node::Kind::group;
        if (i_ < p_.size() && p_[i_] == '?') {
            if (i_ + 1 < p_.size() && p_[i_ + 1] == ':') {
                i_ += 2;
            } else if (i_ + 2 < p_.size() && p_[i_ + 1] == '<' && isAsciiAlnum(p_[i_ + 2])) {
                const size_t close = p_.find('>', i_);
                if (close == std::string_view::npos) return false;
                i_ = close + 1;
                node.group = ++groups_;
            } else {
                return false;  // look-around, atomic group, inline options, comment
            }
        } else {
            node.group = ++groups_;
        }
        auto body = alternation();
        if (!body || i_ >= p_.size() || p_[i_] != ')') return false;
        ++i_;
        node.children.push_back(std::move(*body));
        out.push_back(std::move(node));
        return true;
    }

    std::optional<uint32_t> number() {
        uint32_t value = 0;
        size_t digits = 0;
        while (i_ < p_.size() && p_[i_] >= '0' && p_[i_] <= '9') {
            value = value * 10 + static_cast<uint32_t>(p_[i_] - '0');
            if (value > kMaxCount) return std::nullopt;
            ++i_;
            ++digits;
        }
        if (digits == 0) return std::nullopt;
        return value;
    }

    bool quantifier(Node& target) {
        if (i_ >= p_.size()) return true;
        uint32_t min = 0;
        uint32_t max = 0;
        switch (p_[i_]) {
            case '*':
                min = 0, max = kUnbounded;
                ++i_;
                break;
            case '+':
                min = 1, max = kUnbounded;
                ++i_;
                break;
            case '?':
                min = 0, max = 1;
                ++i_;
                break;
            case '{': {
                ++i_;
                const auto low = number();
                if (!low) return false;
                min = *low;
                max = min;
                if (i_ < p_.size() && p_[i_] == ',') {
                    ++i_;
                    if (i_ < p_.size() && p_[i_] == '}') {
                        max = kUnbounded;
                    } else {
                        const auto high = number();
                        if (!high || *high < min) return false;
                        max = *high;
                    }
                }
                if (i_ >= p_.size() || p_[i_] != '}') return false;
                ++i_;
                break;
            }
            default:
                return true;
        }
        if (lastLiteral_) {
            // A quantified character is a loop of its own, out of the run.
            if (!run_.empty()) run_.pop_back();
            endRun();
        }
        bool greedy = true;
        if (i_ < p_.size() && p_[i_] == '?') {
            greedy = false;
            ++i_;
        } else if (i_ < p_.size() && p_[i_] == '+') {
            return false;  // possessive
        }
        if (i_ < p_.size() && (p_[i_] == '*' || p_[i_] == '+' || p_[i_] == '?' || p_[i_] == '{'))
            return false;
        if (target.kind == Node::Kind::lineStart || target.kind == Node::Kind::lineEnd)
            return false;
        if (target.kind == Node::Kind::literal) {
            // A quantified character is an item of its own.
            char escaped[16];
            const auto* b = reinterpret_cast<const uint8_t*>(target.bytes.data());
            std::snprintf(escaped, sizeof escaped, "\\x{%X}",
                          static_cast<unsigned>(decodeAt(b, target.bytes.size())));
            const auto cls = classFor(escaped);
            if (!cls) return false;
            target.kind = Node::Kind::item;
            target.cls = *cls;
            target.bytes.clear();
        }
        // A loop whose body can match empty is left to ICU (its rules for
        // such loops are its own).
        if (target.kind != Node::Kind::item && minimumLength(target) == 0) return false;
        Node repeat;
        repeat.kind = Node::Kind::repeat;
        repeat.min = min;
        repeat.max = max;
        repeat.greedy = greedy;
        repeat.children.push_back(std::move(target));
        target = std::move(repeat);
        return true;
    }

    std::string_view p_;
    size_t i_ = 0;
    const RegexOptions& options_;
    Program& program_;
    int32_t groups_ = 0;
    bool quoted_ = false;  // the last atom was \Q…\E
    std::string run_;
    std::vector<std::string> runs_;
    bool lastLiteral_ = false;  // the last atom was a literal character

    void endRun() {
        if (!run_.empty()) runs_.push_back(std::move(run_));
        run_.clear();
    }
};

class Emitter {
public:
    Emitter(Program& program, Code& code, bool captures)
        : program_(program), code_(code), captures_(captures) {}
    bool failed() const { return failed_; }

    void emit(const Node& node) {
        if (failed_) return;
        auto& code = code_.code;
        if (code.size() > kMaxInstructions) {
            failed_ = true;
            return;
        }
        switch (node.kind) {
            case Node::Kind::empty:
                return;
            case Node::Kind::item:
                code.push_back({.op = Op::item, .a = node.cls});
                return;
            case Node::Kind::literal:
                appendLiteral(node.bytes);
                return;
            case Node::Kind::concat:
                for (const auto& child : node.children) {
                    if (child.kind != Node::Kind::literal) pending_ = SIZE_MAX;
                    emit(child);
                }
                pending_ = SIZE_MAX;
                return;
            case Node::Kind::alternation: {
                std::vector<size_t> jumps;
                for (size_t k = 0; k < node.children.size(); ++k) {
                    pending_ = SIZE_MAX;
                    size_t split = SIZE_MAX;
                    if (k + 1 < node.children.size()) {
                        split = code.size();
                        code.push_back({.op = Op::split, .a = here() + 1});
                    }
                    emit(node.children[k]);
                    pending_ = SIZE_MAX;
                    if (split != SIZE_MAX) {
                        jumps.push_back(code.size());
                        code.push_back({.op = Op::jump});
                        code[split].b = here();
                    }
                }
                for (const size_t jump : jumps) code[jump].a = here();
                return;
            }
            case Node::Kind::group:
                pending_ = SIZE_MAX;
                if (captures_ && node.group >= 0)
                    code.push_back({.op = Op::save, .a = static_cast<uint32_t>(2 * node.group)});
                emit(node.children[0]);
                pending_ = SIZE_MAX;
                if (captures_ && node.group >= 0)
                    code.push_back(
                        {.op = Op::save, .a = static_cast<uint32_t>(2 * node.group + 1)});
                return;
            case Node::Kind::repeat:
                pending_ = SIZE_MAX;
                emitRepeat(node);
                pending_ = SIZE_MAX;
                return;
            case Node::Kind::lineStart:
                code.push_back({.op = Op::lineStart});
                return;
            case Node::Kind::lineEnd:
                code.push_back({.op = Op::lineEnd});
                return;
        }
    }

private:
    uint32_t here() const { return static_cast<uint32_t>(code_.code.size()); }

    // Neighbouring literal characters become one literal instruction.
    void appendLiteral(const std::string& bytes) {
        auto& code = code_.code;
        if (pending_ != SIZE_MAX && pending_ + 1 == code.size()) {
            code[pending_].b += static_cast<uint32_t>(bytes.size());
            program_.literals += bytes;
            return;
        }
        pending_ = code.size();
        code.push_back({.op = Op::literal,
                        .a = static_cast<uint32_t>(program_.literals.size()),
                        .b = static_cast<uint32_t>(bytes.size())});
        program_.literals += bytes;
    }

    void emitRepeat(const Node& node) {
        auto& code = code_.code;
        const Node& body = node.children[0];
        if (body.kind == Node::Kind::item) {
            code.push_back({.op = Op::repeat,
                            .greedy = node.greedy,
                            .a = body.cls,
                            .b = node.min,
                            .c = node.max});
            return;
        }
        for (uint32_t k = 0; k < node.min && !failed_; ++k) {
            emit(body);
            pending_ = SIZE_MAX;
        }
        if (node.max == kUnbounded) {
            const uint32_t head = here();
            code.push_back({.op = Op::split});
            emit(body);
            pending_ = SIZE_MAX;
            code.push_back({.op = Op::jump, .a = head});
            const uint32_t exit = here();
            code[head].a = node.greedy ? head + 1 : exit;
            code[head].b = node.greedy ? exit : head + 1;
            return;
        }
        std::vector<uint32_t> splits;
        for (uint32_t k = node.min; k < node.max && !failed_; ++k) {
            splits.push_back(here());
            code.push_back({.op = Op::split});
            emit(body);
            pending_ = SIZE_MAX;
        }
        const uint32_t exit = here();
        for (const uint32_t split : splits) {
            code[split].a = node.greedy ? split + 1 : exit;
            code[split].b = node.greedy ? exit : split + 1;
        }
    }

    Program& program_;
    Code& code_;
    bool captures_;
    size_t pending_ = SIZE_MAX;  // the literal instruction that the next character may extend
    bool failed_ = false;
};

void addLeadBytes(First& first) {
    for (unsigned b = 0xC2; b <= 0xF4; ++b) first.add(static_cast<uint8_t>(b));
}

// First sets of every instruction, following the empty steps.
void computeFirst(const Program& program, Code& code) {
    const size_t n = code.code.size();
    code.first.assign(n, First{});
    std::vector<uint8_t> state(n, 0);  // 0 not done, 1 in progress, 2 done
    std::function<const First&(uint32_t)> firstAt = [&](uint32_t pc) -> const First& {
        First& out = code.first[pc];
        if (state[pc] == 2) return out;
        if (state[pc] == 1) {
            // An empty cycle (never built): be safe.
            out.nullable = true;
            for (auto& word : out.bits) word = ~uint64_t{0};
            return out;
        }
        state[pc] = 1;
        const Inst& in = code.code[pc];
        First result;
        switch (in.op) {
            case Op::item:
            case Op::repeat: {
                const Class& cls = program.classes[in.a];
                for (unsigned b = 0; b < 0x80; ++b)
                    if (cls.asciiHas(static_cast<uint8_t>(b))) result.add(static_cast<uint8_t>(b));
                addLeadBytes(result);
                if (in.op == Op::repeat && in.b == 0) result.merge(firstAt(pc + 1));
                break;
            }
            case Op::literal:
                result.add(static_cast<uint8_t>(program.literals[in.a]));
                break;
            case Op::split:
                result.merge(firstAt(in.a));
                result.merge(firstAt(in.b));
                break;
            case Op::jump:
                result.merge(firstAt(in.a));
                break;
            case Op::save:
            case Op::lineStart:
            case Op::lineEnd:
                result = firstAt(pc + 1);
                break;
            case Op::match:
                result.nullable = true;
                break;
        }
        code.first[pc] = result;
        state[pc] = 2;
        return code.first[pc];
    };
    for (uint32_t pc = 0; pc < n; ++pc) firstAt(pc);
}

// First sets, the loops' byte tables, the leading loop and the start byte.
void finish(const Program& program, Code& code) {
    computeFirst(program, code);
    for (uint32_t pc = 0; pc < code.code.size(); ++pc) {
        Inst& in = code.code[pc];
        if (in.op != Op::repeat) continue;
        std::array<uint8_t, 256> table{};
        const Class& cls = program.classes[in.a];
        const First& next = code.first[pc + 1];
        for (unsigned b = 0; b < 256; ++b) {
            const auto byte = static_cast<uint8_t>(b);
            uint8_t v = 0;
            if (b < 0x80 && cls.asciiHas(byte)) v |= kMember;
            if (next.has(byte)) v |= kFirstOfNext;
            if (b >= 0x80) v |= kHigh;
            table[b] = v;
        }
        in.d = static_cast<uint32_t>(code.loopBytes.size());
        code.loopBytes.push_back(table);
        StopBytes lazy;
        StopBytes greedy;
        lazy.count = 0;
        greedy.count = 0;
        for (unsigned b = 0; b < 0x80; ++b) {
            const auto byte = static_cast<uint8_t>(b);
            for (auto [stops, stop] : {std::pair{&lazy, table[b] != kMember},
                                       std::pair{&greedy, (table[b] & kMember) == 0}}) {
                if (!stop) continue;
                if (stops->count < kStopBytes) stops->bytes[stops->count] = byte;
                ++stops->count;
            }
        }
        // Unused places repeat the first byte (a listed byte is a stop anyway).
        for (StopBytes* stops : {&lazy, &greedy})
            for (size_t k = stops->count; k > 0 && k < kStopBytes; ++k)
                stops->bytes[k] = stops->bytes[0];
        if (lazy.count == 0) lazy.bytes.fill(0x80);
        if (greedy.count == 0) greedy.bytes.fill(0x80);
        code.lazyStops.push_back(lazy);
        code.greedyStops.push_back(greedy);
    }
    uint32_t lead = 0;
    while (code.code[lead].op == Op::save) ++lead;
    const Inst& first = code.code[lead];
    if (first.op == Op::repeat && first.b >= 1 && first.c == kUnbounded) code.leadLoop = lead;
    const First& start = code.first[0];
    if (!start.nullable) {
        int only = -1;
        for (unsigned b = 0; b < 256; ++b) {
            if (!start.has(static_cast<uint8_t>(b))) continue;
            if (only >= 0) {
                only = -2;
                break;
            }
            only = static_cast<int>(b);
        }
        if (only >= 0) code.startByte = only;
    }
}

}  // namespace

namespace {

// The elements of a pattern read as a chain (see Chain), in order.
struct ChainElement {
    enum class Kind : uint8_t { literal, item, lazyDot, greedy };
    Kind kind;
    std::string bytes;   // literal
    uint32_t cls = 0;    // item, greedy
    uint32_t least = 0;  // lazyDot, greedy
};

bool chainElements(const Node& node, const Program& program, std::vector<ChainElement>& out) {
    switch (node.kind) {
        case Node::Kind::empty:
            return true;
        case Node::Kind::literal:
            if (!out.empty() && out.back().kind == ChainElement::Kind::literal)
                out.back().bytes += node.bytes;
            else
                out.push_back({.kind = ChainElement::Kind::literal, .bytes = node.bytes});
            return true;
        case Node::Kind::item:
            out.push_back({.kind = ChainElement::Kind::item, .cls = node.cls});
            return true;
        case Node::Kind::concat:
            for (const auto& child : node.children)
                if (!chainElements(child, program, out)) return false;
            return true;
        case Node::Kind::group:
            return chainElements(node.children[0], program, out);
        case Node::Kind::repeat: {
            const Node& body = node.children[0];
            if (body.kind != Node::Kind::item || node.max != kUnbounded) return false;
            if (!node.greedy) {
                if (program.classes[body.cls].source != "." || node.min > 1) return false;
                out.push_back({.kind = ChainElement::Kind::lazyDot, .least = node.min});
                return true;
            }
            out.push_back({.kind = ChainElement::Kind::greedy, .cls = body.cls, .least = node.min});
            return true;
        }
        default:  // alternatives, line anchors
            return false;
    }
}

// The chain a pattern is, if it is one: "." must stop at the line feed
// alone, and literals must be matched as they are (not ignoring case).
Chain makeChain(const Node& tree, Program& program, const RegexOptions& options) {
    Chain chain;
    if (options.caseInsensitive || !options.unixLines || options.dotMatchesLineSeparators)
        return chain;
    std::vector<ChainElement> elements;
    if (!chainElements(tree, program, elements)) return chain;
    std::vector<ChainPiece> pieces;
    bool loop = false;
    uint32_t loopLeast = 0;
    for (size_t k = 0; k < elements.size(); ++k) {
        const ChainElement& element = elements[k];
        using Kind = ChainElement::Kind;
        if (element.kind == Kind::lazyDot) {
            if (loop) return chain;  // two loops in a row
            loop = true;
            loopLeast = element.least;
            continue;
        }
        if (loop || pieces.empty()) {
            // A piece starts: with a literal.
            if (element.kind != Kind::literal) return chain;
            pieces.push_back({.loopBefore = loop, .loopLeast = loopLeast, .atoms = {}});
            loop = false;
            loopLeast = 0;
        }
        ChainPiece& piece = pieces.back();
        switch (element.kind) {
            case Kind::literal:
                piece.atoms.push_back({.kind = ChainAtom::Kind::literal,
                                       .a = static_cast<uint32_t>(program.literals.size()),
                                       .b = static_cast<uint32_t>(element.bytes.size())});
                program.literals += element.bytes;
                break;
            case Kind::item:
                piece.atoms.push_back({.kind = ChainAtom::Kind::item, .a = element.cls});
                break;
            case Kind::greedy: {
                // It gives nothing back: what follows starts with a byte
                // it cannot take, or nothing follows.
                if (k + 1 < elements.size()) {
                    const ChainElement& next = elements[k + 1];
                    if (next.kind != Kind::literal) return chain;
                    const auto first = static_cast<uint8_t>(next.bytes[0]);
                    if (first >= 0x80 || program.classes[element.cls].asciiHas(first)) return chain;
                }
                piece.atoms.push_back(
                    {.kind = ChainAtom::Kind::greedy, .a = element.cls, .b = element.least});
                break;
            }
            case Kind::lazyDot:
                break;
        }
    }
    if (pieces.empty()) return chain;
    chain.loopAfter = loop;
    chain.loopAfterLeast = loopLeast;
    chain.pieces = std::move(pieces);
    return chain;
}

}  // namespace

bool findsByLiterals(const Program& program) {
    return !program.chain.pieces.empty();
}

bool findsLinesAlike(const Program& program) {
    if (program.chain.pieces.empty()) return false;
    for (const ChainPiece& piece : program.chain.pieces) {
        for (const ChainAtom& atom : piece.atoms) {
            if (atom.kind == ChainAtom::Kind::literal) {
                const std::string_view bytes(program.literals.data() + atom.a, atom.b);
                if (bytes.find_first_of("\r\n") != std::string_view::npos) return false;
            } else {
                const Class& cls = program.classes[atom.a];
                if (cls.asciiHas('\n') || cls.asciiHas('\r')) return false;
            }
        }
    }
    return true;
}

std::shared_ptr<const Program> compile(std::string_view pattern, const RegexOptions& options,
                                       int32_t groupCount) {
    if (options.literal || pattern.empty() || !isValidUtf8(pattern)) return nullptr;
    auto program = std::make_shared<Program>();
    Parser parser(pattern, options, *program);
    const auto tree = parser.parse();
    if (!tree || parser.groups() != groupCount) return nullptr;
    if (options.caseInsensitive) {
        for (const auto& [c, folding] : asciiExpansions())
            for (const auto& run : parser.literalRuns())
                if (run.find(folding) != std::string::npos) {
                    program->foldsIntoLiterals.push_back(c);
                    break;
                }
        std::sort(program->foldsIntoLiterals.begin(), program->foldsIntoLiterals.end());
    }
    for (const bool captures : {false, true}) {
        Code& code = captures ? program->capturing : program->bare;
        Emitter emitter(*program, code, captures);
        emitter.emit(*tree);
        if (emitter.failed() || code.code.size() > kMaxInstructions) return nullptr;
        code.code.push_back({.op = Op::match});
        finish(*program, code);
    }
    program->groups = groupCount;
    program->caseInsensitive = options.caseInsensitive;
    program->multiline = options.anchorsMatchLines;
    program->chain = makeChain(*tree, *program, options);
    return program;
}

struct Matcher::ClassCache {
    std::unique_ptr<icu::RegexMatcher> prober;
    std::unordered_map<char32_t, bool> known;
};

struct Matcher::Job {
    enum class Kind : uint8_t { branch, restore, greedyBack, lazyOn };
    Kind kind;
    uint32_t pc;
    size_t pos;
    int64_t aux;  // greedyBack: lowest position; lazyOn: count; restore: old value
};

Matcher::Matcher(std::shared_ptr<const Program> program)
    : program_(std::move(program)), code_(&program_->bare) {
    caches_.resize(program_->classes.size());
    slots_.assign(static_cast<size_t>(2 * (program_->groups + 1)), -1);
    matchSlots_ = slots_;
    stack_.resize(64);
    failFrom_.assign(program_->chain.pieces.size(), SIZE_MAX);
    failTo_.assign(program_->chain.pieces.size(), 0);
}

Matcher::~Matcher() = default;

bool Matcher::takes(std::string_view text, bool wellFormed) const {
    if (text.size() > kMaxTextBytes) return false;
    const size_t bits = (text.size() + 1) * program_->capturing.code.size();
    if (bits > kMaxVisitedBits) return false;
    if (!program_->caseInsensitive) return wellFormed || isValidUtf8(text);
    if (isAscii(text)) return true;
    // Ignoring case, a character whose case folding is several characters
    // ("ß" is "ss", a ligature "st") may match a run of literal
    // characters holding them: texts with such a character go to ICU.
    if (!wellFormed && !isValidUtf8(text)) return false;
    const auto& folding = program_->foldsIntoLiterals;
    if (folding.empty()) return true;
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    for (size_t i = 0; i < text.size();) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const size_t length = sequenceLength(p[i]);
        if (std::binary_search(folding.begin(), folding.end(), decodeAt(p + i, length)))
            return false;
        i += length;
    }
    return true;
}

void Matcher::reset(std::string_view text) {
    clearVisited();
    text_ = reinterpret_cast<const uint8_t*>(text.data());
    length_ = text.size();
    const size_t words = ((length_ + 1) * program_->capturing.code.size() + 63) / 64;
    constexpr size_t kRetainedWords = 4096;
    if (visited_.size() < words || (visited_.size() > kRetainedWords && words <= kRetainedWords))
        visited_.assign(std::max(words, std::min(kRetainedWords, size_t{256})), 0);
    std::fill(matchSlots_.begin(), matchSlots_.end(), -1);
    stopped_ = false;
    // What the chain finds learned is about the last text.
    std::fill(failFrom_.begin(), failFrom_.end(), SIZE_MAX);
    std::fill(failTo_.begin(), failTo_.end(), 0);
    lineLow_ = SIZE_MAX;
    lineEnd_ = 0;
}

void Matcher::clearVisited() {
    if (touchedLow_ > touchedHigh_) return;
    const size_t n = program_->capturing.code.size();
    const size_t from = touchedLow_ * n / 64;
    const size_t to = std::min(((touchedHigh_ + 1) * n + 63) / 64, visited_.size());
    if (from < to) std::memset(visited_.data() + from, 0, (to - from) * sizeof(uint64_t));
    touchedLow_ = SIZE_MAX;
    touchedHigh_ = 0;
}

[[gnu::always_inline]] inline bool Matcher::visit(uint32_t pc, size_t pos) {
    // Rows as wide as the longer (capturing) code, whichever code runs.
    const size_t index = pos * program_->capturing.code.size() + pc;
    uint64_t& word = visited_[index >> 6];
    const uint64_t bit = uint64_t{1} << (index & 63);
    if (word & bit) return false;
    word |= bit;
    touchedLow_ = std::min(touchedLow_, pos);
    touchedHigh_ = std::max(touchedHigh_, pos);
    return true;
}

// Whether to go on at instruction pc from pos: it may match there, and
// nothing has tried it yet.
[[gnu::always_inline]] inline bool Matcher::candidate(uint32_t pc, size_t pos) {
    const First& first = code_->first[pc];
    if (!first.nullable && (pos >= length_ || !first.has(text_[pos]))) return false;
    return visit(pc, pos);
}

bool Matcher::probe(uint32_t cls, char32_t c) {
    ClassCache& cache = caches_[cls];
    if (const auto it = cache.known.find(c); it != cache.known.end()) return it->second;
    if (!cache.prober) {
        UErrorCode status = U_ZERO_ERROR;
        cache.prober.reset(program_->classes[cls].pattern->matcher(status));
        if (U_FAILURE(status)) cache.prober.reset();
    }
    const bool member = cache.prober && probeMatches(*cache.prober, c);
    cache.known.emplace(c, member);
    return member;
}

[[gnu::always_inline]] inline bool Matcher::inClass(uint32_t cls, size_t pos, size_t& next) {
    if (pos >= length_) return false;
    const uint8_t b = text_[pos];
    if (b < 0x80) {
        next = pos + 1;
        return program_->classes[cls].asciiHas(b);
    }
    const size_t length = sequenceLength(b);
    next = pos + length;
    return probe(cls, decodeAt(text_ + pos, length));
}

// Takes more characters for the lazy loop at pc (at p after `count` of
// them) until its continuation may match after one of them: then p is that
// position, marked visited, and the answer true. False when the loop can
// take no more.
bool Matcher::lazyStep(uint32_t pc, size_t& p, uint64_t& count) {
    const Code& program = *code_;
    const Inst& in = program.code[pc];
    const auto& table = program.loopBytes[in.d];
    const bool sweep = !program.first[pc + 1].nullable && in.c == kUnbounded;
    size_t next = 0;
    for (;;) {
        if (count >= in.c) return false;
        if (++steps_ >= kStepsPerPoll) {
            steps_ = 0;
            if (pollStop()) return false;
        }
        if (!inClass(in.a, p, next)) {
            if (pc == program.leadLoop) leadRunEnd_ = p;
            return false;
        }
        p = next;
        ++count;
        if (sweep) {
            // Members after which the continuation cannot start: taken at once.
            p = sweepTo(text_, p, length_, program.lazyStops[in.d]);
            while (p < length_ && table[text_[p]] == kMember) ++p;
        }
        if (candidate(pc + 1, p)) return true;
    }
}

[[gnu::always_inline]] inline void Matcher::push(const Job& job) {
    if (top_ == stack_.size()) stack_.resize(stack_.size() * 2);
    stack_[top_++] = job;
}

bool Matcher::pollStop() {
    if (shouldStop_ && shouldStop_()) stopped_ = true;
    return stopped_;
}

bool Matcher::attempt(size_t start, bool whole) {
    const Code& program = *code_;
    const bool multiline = program_->multiline;
    const Inst* code = program.code.data();
    top_ = 0;
    std::fill(slots_.begin(), slots_.end(), -1);
    uint32_t pc = 0;
    size_t pos = start;
    size_t next = 0;
    bool running = true;  // a thread is running at (pc, pos)
    for (;;) {
        if (!running) {
            if (top_ == 0) return false;
            if (++steps_ >= kStepsPerPoll) {
                steps_ = 0;
                if (pollStop()) return false;
            }
            const Job job = stack_[--top_];
            switch (job.kind) {
                case Job::Kind::restore:
                    slots_[job.pc] = job.aux;
                    continue;
                case Job::Kind::branch:
                    if (!candidate(job.pc, job.pos)) continue;
                    pc = job.pc;
                    pos = job.pos;
                    break;
                case Job::Kind::greedyBack: {
                    // The loop's next shorter take whose continuation may match.
                    const auto low = static_cast<size_t>(job.aux);
                    size_t p = job.pos;
                    bool found = false;
                    const auto& table = program.loopBytes[code[job.pc].d];
                    const bool skip = !program.first[job.pc + 1].nullable;
                    for (;;) {
                        if (skip && p < length_) {
                            // Back over bytes the continuation cannot start
                            // with (continuation bytes are never such a start).
                            while (p > low && !(table[text_[p]] & kFirstOfNext)) --p;
                        }
                        if (candidate(job.pc + 1, p)) {
                            found = true;
                            break;
                        }
                        if (p <= low) break;
                        do --p;
                        while (p > low && (text_[p] & 0xC0) == 0x80);
                    }
                    if (!found) continue;
                    if (p > low) {
                        size_t q = p;
                        do --q;
                        while (q > low && (text_[q] & 0xC0) == 0x80);
                        push({Job::Kind::greedyBack, job.pc, q, job.aux});
                    }
                    pc = job.pc + 1;
                    pos = p;
                    break;
                }
                case Job::Kind::lazyOn: {
                    // One character more for the lazy loop, then its
                    // continuation, where that may match.
                    auto count = static_cast<uint64_t>(job.aux);
                    size_t p = job.pos;
                    if (!lazyStep(job.pc, p, count)) {
                        if (stopped_) return false;
                        continue;
                    }
                    push({Job::Kind::lazyOn, job.pc, p, static_cast<int64_t>(count)});
                    pc = job.pc + 1;
                    pos = p;
                    break;
                }
            }
            running = true;
        }
        // Run the thread until it fails or matches.
        const Inst& in = code[pc];
        switch (in.op) {
            case Op::item:
                if (!inClass(in.a, pos, next)) {
                    running = false;
                    break;
                }
                pos = next;
                ++pc;
                break;
            case Op::literal:
                if (length_ - pos < in.b ||
                    std::memcmp(text_ + pos, program_->literals.data() + in.a, in.b) != 0) {
                    running = false;
                    break;
                }
                pos += in.b;
                ++pc;
                break;
            case Op::save:
                push({Job::Kind::restore, in.a, 0, slots_[in.a]});
                slots_[in.a] = static_cast<int64_t>(pos);
                ++pc;
                break;
            case Op::split:
                push({Job::Kind::branch, in.b, pos, 0});
                if (!candidate(in.a, pos)) {
                    running = false;
                    break;
                }
                pc = in.a;
                break;
            case Op::jump:
                pc = in.a;
                break;
            case Op::lineStart: {
                bool ok;
                if (multiline)
                    ok = pos == 0 || text_[pos - 1] == '\n';
                else
                    ok = pos == 0;
                if (!ok) {
                    running = false;
                    break;
                }
                ++pc;
                break;
            }
            case Op::lineEnd: {
                bool ok;
                if (multiline)
                    ok = pos == length_ || text_[pos] == '\n';
                else
                    ok = pos == length_ || (pos + 1 == length_ && text_[pos] == '\n');
                if (!ok) {
                    running = false;
                    break;
                }
                ++pc;
                break;
            }
            case Op::repeat: {
                size_t p = pos;
                uint64_t count = 0;
                while (count < in.b) {
                    if (!inClass(in.a, p, next)) break;
                    p = next;
                    ++count;
                }
                if (count < in.b) {
                    if (pc == program.leadLoop) leadRunEnd_ = p;
                    running = false;
                    break;
                }
                if (!in.greedy) {
                    if (candidate(pc + 1, p)) {
                        push({Job::Kind::lazyOn, pc, p, static_cast<int64_t>(count)});
                        pos = p;
                        ++pc;
                    } else {
                        push({Job::Kind::lazyOn, pc, p, static_cast<int64_t>(count)});
                        running = false;
                    }
                    break;
                }
                const size_t low = p;
                const auto& table = program.loopBytes[in.d];
                while (count < in.c) {
                    if (in.c == kUnbounded) {
                        // ASCII members at once.
                        const size_t from = p;
                        p = sweepTo(text_, p, length_, program.greedyStops[in.d]);
                        while (p < length_ && (table[text_[p]] & (kMember | kHigh)) == kMember) ++p;
                        count += p - from;
                    }
                    if (!inClass(in.a, p, next)) break;
                    p = next;
                    ++count;
                    if (++steps_ >= kStepsPerPoll) {
                        steps_ = 0;
                        if (pollStop()) return false;
                    }
                }
                if (pc == program.leadLoop) leadRunEnd_ = p;
                // Try the longest take first: hand the rest to a back-off job.
                push({Job::Kind::greedyBack, pc, p, static_cast<int64_t>(low)});
                running = false;
                break;
            }
            case Op::match:
                if (whole && pos != length_) {
                    running = false;
                    break;
                }
                matchSlots_ = slots_;
                matchSlots_[0] = static_cast<int64_t>(start);
                matchSlots_[1] = static_cast<int64_t>(pos);
                return true;
        }
    }
}

size_t Matcher::lineEndFrom(size_t pos) {
    if (pos >= lineLow_ && pos <= lineEnd_) return lineEnd_;
    const void* hit = pos < length_ ? std::memchr(text_ + pos, '\n', length_ - pos) : nullptr;
    lineLow_ = pos;
    lineEnd_ = hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - text_) : length_;
    return lineEnd_;
}

// The `least` characters a lazy loop of "." takes first, from pos on.
bool Matcher::chainLoop(uint32_t least, size_t& pos) {
    for (uint32_t k = 0; k < least; ++k) {
        if (pos >= length_ || text_[pos] == '\n') return false;
        pos += sequenceLength(text_[pos]);
    }
    return true;
}

// Whether the chain's piece matches at pos (in its one way), and where;
// its leading literal is known to be there.
bool Matcher::chainPieceAt(size_t piece, size_t pos, size_t& end) {
    size_t next = 0;
    const auto& atoms = program_->chain.pieces[piece].atoms;
    pos += atoms.front().b;
    for (size_t k = 1; k < atoms.size(); ++k) {
        const ChainAtom& atom = atoms[k];
        switch (atom.kind) {
            case ChainAtom::Kind::literal:
                if (length_ - pos < atom.b ||
                    !sameBytes(text_ + pos,
                               reinterpret_cast<const uint8_t*>(program_->literals.data()) + atom.a,
                               atom.b))
                    return false;
                pos += atom.b;
                break;
            case ChainAtom::Kind::item:
                if (!inClass(atom.a, pos, next)) return false;
                pos = next;
                break;
            case ChainAtom::Kind::greedy: {
                uint32_t count = 0;
                while (inClass(atom.a, pos, next)) {
                    pos = next;
                    if (count < atom.b) ++count;
                }
                if (count < atom.b) return false;
                break;
            }
        }
    }
    end = pos;
    return true;
}

// Whether the chain from piece `piece` on (with the loop before it)
// matches from `from`, and where the match ends: the backtracking order's
// answer, each piece at its earliest place that lets the rest match.
bool Matcher::chainRest(size_t piece, size_t from, size_t& end) {
    const Chain& chain = program_->chain;
    if (piece == chain.pieces.size()) {
        size_t p = from;
        if (chain.loopAfter && !chainLoop(chain.loopAfterLeast, p)) return false;
        end = p;
        return true;
    }
    if (from >= failFrom_[piece] && from <= failTo_[piece]) return false;
    const ChainPiece& current = chain.pieces[piece];
    const ChainAtom& lead = current.atoms.front();
    const uint8_t* literal = reinterpret_cast<const uint8_t*>(program_->literals.data()) + lead.a;
    // With a loop before it, the piece may start anywhere on this line
    // after the loop's least characters; without, only at `from`.
    size_t p = from;
    size_t last = from;
    if (current.loopBefore) {
        last = lineEndFrom(from);
        if (!chainLoop(current.loopLeast, p)) {
            failFrom_[piece] = from;
            failTo_[piece] = last;
            return false;
        }
    }
    while (p <= last) {
        if (++steps_ >= kStepsPerPoll) {
            steps_ = 0;
            if (pollStop()) return false;
        }
        // The next place of the piece's literal that starts at most at `last`.
        const size_t stop = std::min(length_, last + lead.b);
        if (stop < p + lead.b) break;
        const uint8_t* hit = findLiteral(text_ + p, stop - p, literal, lead.b);
        if (!hit) break;
        const auto q = static_cast<size_t>(hit - text_);
        size_t pieceEnd = 0;
        if (chainPieceAt(piece, q, pieceEnd) && chainRest(piece + 1, pieceEnd, end)) return true;
        if (stopped_) return false;
        p = q + 1;
    }
    if (current.loopBefore) {
        // The rest fails from every later place on this line too.
        failFrom_[piece] = from;
        failTo_[piece] = last;
    }
    return false;
}

bool Matcher::chainFind(size_t from) {
    const Chain& chain = program_->chain;
    size_t end = 0;
    if (chain.pieces.front().loopBefore) {
        // A match starts where the find does, or after a line feed: when
        // none starts at s, none starts later on its line.
        for (size_t s = from; s <= length_;) {
            if (chainRest(0, s, end)) {
                matchSlots_[0] = static_cast<int64_t>(s);
                matchSlots_[1] = static_cast<int64_t>(end);
                return true;
            }
            if (stopped_) return false;
            const size_t lineEnd = lineEndFrom(s);
            if (lineEnd >= length_) break;
            s = lineEnd + 1;
        }
        return false;
    }
    // A match starts at a place of the first literal.
    const ChainAtom& lead = chain.pieces.front().atoms.front();
    const uint8_t* literal = reinterpret_cast<const uint8_t*>(program_->literals.data()) + lead.a;
    for (size_t s = from; s + lead.b <= length_;) {
        const uint8_t* hit = findLiteral(text_ + s, length_ - s, literal, lead.b);
        if (!hit) break;
        const auto q = static_cast<size_t>(hit - text_);
        size_t pieceEnd = 0;
        if (chainPieceAt(0, q, pieceEnd) && chainRest(1, pieceEnd, end)) {
            matchSlots_[0] = static_cast<int64_t>(q);
            matchSlots_[1] = static_cast<int64_t>(end);
            return true;
        }
        if (stopped_) return false;
        if (++steps_ >= kStepsPerPoll) {
            steps_ = 0;
            if (pollStop()) return false;
        }
        s = q + 1;
    }
    return false;
}

bool Matcher::find(size_t from) {
    stopped_ = false;
    clearVisited();
    std::fill(matchSlots_.begin(), matchSlots_.end(), -1);
    code_ = &program_->bare;
    captured_ = program_->groups == 0;
    whole_ = false;
    if (!program_->chain.pieces.empty()) return chainFind(from);
    const Code& program = *code_;
    const First& start = program.first[0];
    size_t s = from;
    while (s <= length_) {
        if (!start.nullable) {
            if (program.startByte >= 0) {
                if (s >= length_) return false;
                const void* hit = std::memchr(text_ + s, program.startByte, length_ - s);
                if (!hit) return false;
                s = static_cast<size_t>(static_cast<const uint8_t*>(hit) - text_);
            } else {
                while (s < length_ && !start.has(text_[s])) ++s;
                if (s >= length_) return false;
            }
        }
        leadRunEnd_ = 0;
        if (attempt(s, false)) return true;
        if (stopped_) return false;
        if (s >= length_) break;
        size_t next = s + sequenceLength(text_[s]);
        if (program.leadLoop != UINT32_MAX && leadRunEnd_ > next) next = leadRunEnd_;
        s = next;
    }
    return false;
}

bool Matcher::matchesWhole() {
    stopped_ = false;
    clearVisited();
    std::fill(matchSlots_.begin(), matchSlots_.end(), -1);
    code_ = &program_->bare;
    captured_ = program_->groups == 0;
    whole_ = true;
    return attempt(0, true);
}

bool Matcher::group(int32_t n, size_t& start, size_t& end) {
    if (n < 0 || n > program_->groups) return false;
    if (n > 0 && !captured_ && matchSlots_[0] >= 0) {
        // The match again from its start, recording groups: the same
        // choices lead to the same match.
        const auto from = static_cast<size_t>(matchSlots_[0]);
        clearVisited();
        code_ = &program_->capturing;
        const bool found = attempt(from, whole_);
        code_ = &program_->bare;
        captured_ = true;
        if (!found) std::fill(matchSlots_.begin(), matchSlots_.end(), -1);
    }
    const int64_t from = matchSlots_[static_cast<size_t>(2 * n)];
    const int64_t to = matchSlots_[static_cast<size_t>(2 * n + 1)];
    if (from < 0 || to < from) return false;
    start = static_cast<size_t>(from);
    end = static_cast<size_t>(to);
    return true;
}

int32_t Matcher::groupCount() const {
    return program_->groups;
}

}  // namespace tavrin::text::bytes_regex
