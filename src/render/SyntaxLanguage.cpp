/*
 * Turns the bytes of one line into coloured tokens, with one scanner driven by a language's rules
 * and a separate one for log lines that keeps no state. Languages come from a table built on first
 * use and are looked up by id or by file extension. The rule-driven scanner takes the state a line
 * starts in and returns the state the next line starts in, so lines are read in order or resumed
 * from a stored state. Tokens are byte ranges in ascending order that do not overlap; bytes
 * between them have no class.
 */
#include "render/SyntaxLanguage.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "lognav/LogSeverity.h"
#include "text/AsciiCase.h"

namespace tavrin::render {

std::optional<SyntaxTokenClass> syntaxTokenClassFromRaw(int64_t raw) {
    // The range test comes before the cast, so a number outside 0 to 11 becomes nullopt instead of
    // an enum value that no colour mapping expects.
    if (raw < 0 || raw > 11) return std::nullopt;
    return static_cast<SyntaxTokenClass>(raw);
}

// Packs the state into one byte so that a document needs one byte per line start. 0 is code, 1 is
// a block comment, and 2 upwards is an open multi-line string plus its position in
// stringDelimiters. In Python an open ''' is delimiter 1, so it is stored as 3. The byte means
// something only together with the language that produced it.
uint8_t SyntaxScanState::encoded() const {
    switch (kind) {
        case Kind::code:
            return 0;
        case Kind::blockComment:
            return 1;
        case Kind::multiString:
            // The clamp keeps the result between 2 and 252, so it fits the byte and cannot collide
            // with the values for code and block comment. Delimiter positions above 250 would all
            // share 252.
            return static_cast<uint8_t>(2 + std::clamp<int64_t>(stringIndex, 0, 250));
    }
    return 0;
}

// The inverse of encoded() for positions 0 to 250. It accepts any byte and does not know the
// language, so the position may lie beyond that language's delimiters; scan() checks for this and
// falls back to code.
SyntaxScanState SyntaxScanState::decode(uint8_t byte) {
    if (byte == 0) return code();
    if (byte == 1) return blockComment();
    return multiString(byte - 2);
}

namespace {

using Delimiter = SyntaxLanguage::StringDelimiter;

KeywordSet words(std::initializer_list<const char*> list) {
    KeywordSet set;
    for (const char* word : list) set.emplace(word);
    return set;
}

// The opener and closer are the same text in all three helpers; the two flags are multiline, then
// allowsEscape. Multiline lets an unclosed string carry over to the next line, and allowsEscape
// makes a backslash hide the byte after it.
Delimiter multiEsc(const char* text) {
    return {text, text, true, true};
}
Delimiter esc(const char* text) {
    return {text, text, false, true};
}
// Without escapes a backslash is ordinary text, so in a single-quoted shell string 'a\' the second
// quote closes it.
Delimiter plain(const char* text) {
    return {text, text, false, false};
}

const KeywordSet& javascriptKeywords() {
    static const KeywordSet set = words(
        {"function",  "var",    "let",      "const",   "if",         "else",    "for",    "while",
         "do",        "return", "class",    "extends", "new",        "this",    "super",  "import",
         "export",    "from",   "default",  "try",     "catch",      "finally", "throw",  "switch",
         "case",      "break",  "continue", "typeof",  "instanceof", "in",      "of",     "null",
         "undefined", "true",   "false",    "async",   "await",      "yield",   "static", "get",
         "set",       "delete", "void"});
    return set;
}

// Builds the language list. Each id must be distinct, since builtIn() returns the first match, and
// must equal the name used in extensionTable(). Within a language the order of stringDelimiters
// matters twice: the scanner takes the first opener that matches, and the position is what a
// stored line state records.
std::vector<SyntaxLanguage> makeBuiltIns() {
    std::vector<SyntaxLanguage> all;
    const SyntaxLanguage::BlockComment cBlock{"/*", "*/"};

    SyntaxLanguage log;
    log.id = "log";
    log.highlightNumbers = true;
    // This entry has no keywords, comments or strings, because log lines get their classes from
    // tokenizeLogLine(). The highlighter also tests isLog to decide that no line states are
    // needed.
    log.isLog = true;
    all.push_back(log);

    SyntaxLanguage swift;
    swift.id = "swift";
    swift.keywords =
        words({"func",        "let",         "var",      "if",      "else",      "guard",
               "return",      "class",       "struct",   "enum",    "protocol",  "extension",
               "import",      "for",         "while",    "repeat",  "switch",    "case",
               "default",     "break",       "continue", "in",      "init",      "deinit",
               "self",        "Self",        "super",    "nil",     "true",      "false",
               "throw",       "throws",      "rethrows", "try",     "catch",     "do",
               "defer",       "as",          "is",       "where",   "static",    "final",
               "private",     "fileprivate", "internal", "public",  "open",      "override",
               "mutating",    "lazy",        "weak",     "unowned", "typealias", "associatedtype",
               "inout",       "some",        "any",      "async",   "await",     "actor",
               "nonisolated", "subscript"});
    swift.lineCommentPrefixes = {"//"};
    swift.blockComment = cBlock;
    // The triple quote has to come before the single one. In the other order """ would be read as
    // an empty string "" followed by a new opening quote, and a multi-line string would never
    // start.
    swift.stringDelimiters = {multiEsc("\"\"\""), esc("\"")};
    swift.highlightNumbers = true;
    all.push_back(swift);

    SyntaxLanguage python;
    python.id = "python";
    python.keywords =
        words({"def",    "class", "if",       "elif",   "else",  "for",    "while",    "return",
               "import", "from",  "as",       "with",   "try",   "except", "finally",  "raise",
               "pass",   "break", "continue", "lambda", "yield", "global", "nonlocal", "assert",
               "del",    "in",    "is",       "not",    "and",   "or",     "None",     "True",
               "False",  "self",  "async",    "await",  "match"});
    python.lineCommentPrefixes = {"#"};
    python.stringDelimiters = {multiEsc("\"\"\""), multiEsc("'''"), esc("\""), esc("'")};
    python.highlightNumbers = true;
    all.push_back(python);

    SyntaxLanguage javascript;
    javascript.id = "javascript";
    javascript.keywords = javascriptKeywords();
    javascript.lineCommentPrefixes = {"//"};
    javascript.blockComment = cBlock;
    javascript.stringDelimiters = {multiEsc("`"), esc("\""), esc("'")};
    javascript.highlightNumbers = true;
    all.push_back(javascript);

    // Copied only after javascript is complete, so it takes over the comment, string and number
    // rules as well as the keywords. A rule added to javascript below this line would not reach
    // typescript.
    SyntaxLanguage typescript = javascript;
    typescript.id = "typescript";
    for (const char* word :
         {"interface", "type",    "enum",    "namespace", "declare",  "implements",
          "readonly",  "public",  "private", "protected", "abstract", "as",
          "keyof",     "infer",   "never",   "unknown",   "any",      "string",
          "number",    "boolean", "object",  "symbol",    "bigint"}) {
        typescript.keywords.emplace(word);
    }
    all.push_back(typescript);

    SyntaxLanguage json;
    json.id = "json";
    json.keywords = words({"true", "false", "null"});
    json.stringDelimiters = {esc("\"")};
    json.highlightNumbers = true;
    all.push_back(json);

    SyntaxLanguage html;
    html.id = "html";
    // An HTML comment can span lines through the block comment state. The scanner tests for it
    // before it looks for tags.
    html.blockComment = SyntaxLanguage::BlockComment{"<!--", "-->"};
    html.stringDelimiters = {plain("\""), plain("'")};
    html.htmlTagMode = true;
    all.push_back(html);

    SyntaxLanguage c;
    c.id = "c";
    c.keywords = words({"int",
                        "char",
                        "long",
                        "short",
                        "float",
                        "double",
                        "void",
                        "unsigned",
                        "signed",
                        "const",
                        "static",
                        "extern",
                        "struct",
                        "union",
                        "enum",
                        "typedef",
                        "sizeof",
                        "if",
                        "else",
                        "for",
                        "while",
                        "do",
                        "switch",
                        "case",
                        "default",
                        "break",
                        "continue",
                        "return",
                        "goto",
                        "inline",
                        "volatile",
                        "register",
                        "auto",
                        "bool",
                        "true",
                        "false",
                        "class",
                        "namespace",
                        "template",
                        "typename",
                        "public",
                        "private",
                        "protected",
                        "virtual",
                        "override",
                        "new",
                        "delete",
                        "this",
                        "nullptr",
                        "using",
                        "try",
                        "catch",
                        "throw",
                        "constexpr",
                        "noexcept",
                        "id",
                        "nil",
                        "YES",
                        "NO",
                        "interface",
                        "implementation",
                        "property",
                        "synthesize",
                        "protocol",
                        "end",
                        "selector"});
    c.lineCommentPrefixes = {"//"};
    c.blockComment = cBlock;
    c.stringDelimiters = {esc("\""), esc("'")};
    c.highlightNumbers = true;
    c.hashPreprocessor = true;
    all.push_back(c);

    SyntaxLanguage markdown;
    markdown.id = "markdown";
    // A code fence is treated as a block comment whose opener and closer are equal, which lets it
    // span lines. Block comments are tested before strings, so ``` is not mistaken for an empty ``
    // string and a third backtick.
    markdown.blockComment = SyntaxLanguage::BlockComment{"```", "```"};
    // Gives fenced code the same class as inline code between single backticks.
    markdown.blockCommentClass = SyntaxTokenClass::string;
    markdown.stringDelimiters = {plain("`")};
    markdown.markdownHeadings = true;
    all.push_back(markdown);

    SyntaxLanguage yaml;
    yaml.id = "yaml";
    yaml.keywords = words({"true", "false", "null", "yes", "no", "on", "off"});
    yaml.lineCommentPrefixes = {"#"};
    yaml.stringDelimiters = {esc("\""), plain("'")};
    yaml.highlightNumbers = true;
    all.push_back(yaml);

    SyntaxLanguage shell;
    shell.id = "shell";
    shell.keywords =
        words({"if",     "then",   "else",     "elif",    "fi",   "for",      "while",
               "until",  "do",     "done",     "case",    "esac", "function", "return",
               "local",  "export", "readonly", "declare", "echo", "exit",     "shift",
               "source", "alias",  "set",      "unset",   "trap", "break",    "continue"});
    shell.lineCommentPrefixes = {"#"};
    shell.stringDelimiters = {esc("\""), plain("'")};
    shell.highlightNumbers = true;
    all.push_back(shell);

    SyntaxLanguage css;
    css.id = "css";
    css.keywords = words(
        {"important", "media", "import", "supports", "keyframes", "charset", "page", "namespace"});
    css.blockComment = cBlock;
    css.stringDelimiters = {esc("\""), esc("'")};
    css.highlightNumbers = true;
    all.push_back(css);

    return all;
}

// The initializer_list only points at its elements. They stay alive because the entries are
// brace-initialised directly inside the static table; an entry that outlived its own braces would
// dangle.
struct ExtensionEntry {
    std::initializer_list<const char*> extensions;
    const char* language;
};

// Extensions are written in lower case without a dot, since the lookup lowercases its input and
// compares it whole. The array size must follow the number of rows: too small does not compile,
// too large leaves rows with no extensions that the lookup passes over.
const std::array<ExtensionEntry, 12>& extensionTable() {
    static const std::array<ExtensionEntry, 12> table = {{
        {{"log", "out", "err", "trace"}, "log"},
        {{"swift"}, "swift"},
        {{"py", "pyw"}, "python"},
        {{"js", "jsx", "mjs", "cjs"}, "javascript"},
        {{"ts", "tsx"}, "typescript"},
        {{"json"}, "json"},
        {{"html", "htm", "xml", "xhtml"}, "html"},
        {{"c", "h", "cpp", "hpp", "cc", "hh", "cxx", "m", "mm"}, "c"},
        {{"md", "markdown"}, "markdown"},
        {{"yml", "yaml"}, "yaml"},
        {{"sh", "bash", "zsh", "command"}, "shell"},
        {{"css", "scss", "less"}, "css"},
    }};
    return table;
}

inline bool isDigit(uint8_t c) {
    return c >= '0' && c <= '9';
}
inline bool isLetter(uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// Only ASCII counts. Every byte of a multi-byte UTF-8 character is 0x80 or higher and therefore
// ends a word, and the result does not depend on the locale.
inline bool isWordByte(uint8_t c) {
    return isLetter(c) || isDigit(c) || c == '_';
}
inline bool isBlank(uint8_t c) {
    return c == ' ' || c == '\t';
}

// Whether `text` occurs in the line at `pos`.
bool matchesAt(std::span<const uint8_t> line, size_t pos, std::string_view text) {
    // Empty text never matches; otherwise an empty comment prefix would match at every position.
    // The length test must come before memcmp, which would otherwise read past the end of the
    // line.
    if (text.empty() || pos + text.size() > line.size()) return false;
    return std::memcmp(line.data() + pos, text.data(), text.size()) == 0;
}

// The first index k ≥ from where `text` fits and matches, or npos.
size_t findFrom(std::span<const uint8_t> line, size_t from, std::string_view text) {
    if (text.empty()) return std::string_view::npos;
    // A start beyond the end of the line is allowed: the condition fails at once and the result is
    // npos. Comparing the first byte before calling matchesAt() saves a call at most positions.
    for (size_t k = from; k + text.size() <= line.size(); ++k) {
        if (line[k] == static_cast<uint8_t>(text[0]) && matchesAt(line, k, text)) return k;
    }
    return std::string_view::npos;
}

// End of a string closed by `d` when searched from j, or npos when not closed.
size_t closeString(std::span<const uint8_t> line, size_t j, const Delimiter& d) {
    const size_t n = line.size();
    const size_t m = d.close.size();
    if (m == 0) return std::string_view::npos;
    while (j + m <= n) {
        // An escape skips two bytes, so the byte after the backslash cannot close the string. In
        // "a\"b" the search goes from 1 to 2, jumps to 4, then closes at 5 and returns 6. A
        // backslash at the very end moves j past n and gives npos; it has no effect on the next
        // line.
        if (d.allowsEscape && line[j] == '\\') {
            j += 2;
        } else if (matchesAt(line, j, d.close)) {
            return j + m;
        } else {
            j += 1;
        }
    }
    return std::string_view::npos;
}

// Returns `from` itself when no word byte stands there, which callers use to detect an empty word.
size_t wordEnd(std::span<const uint8_t> line, size_t from) {
    size_t e = from;
    while (e < line.size() && isWordByte(line[e])) ++e;
    return e;
}

// The view borrows the line's bytes, so it is good for a lookup but must not outlive the line.
std::string_view asText(std::span<const uint8_t> line, size_t from, size_t to) {
    return {reinterpret_cast<const char*>(line.data()) + from, to - from};
}

// Callers work with a half-open range while tokens store start and length, both in bytes and not
// in characters.
void addToken(std::vector<SyntaxToken>& tokens, size_t from, size_t to, SyntaxTokenClass kind) {
    tokens.push_back({static_cast<int64_t>(from), static_cast<int64_t>(to - from), kind});
}
// A null list means that only the end state is wanted, so scan() can use the same code for both
// purposes.
void addToken(std::vector<SyntaxToken>* tokens, size_t from, size_t to, SyntaxTokenClass kind) {
    if (tokens) addToken(*tokens, from, to, kind);
}

}  // namespace

const std::vector<SyntaxLanguage>& SyntaxLanguage::builtIns() {
    // Initialisation of a local static runs once even when several threads arrive together, so the
    // background builds and the main thread can share this list.
    static const std::vector<SyntaxLanguage> all = makeBuiltIns();
    return all;
}

// Returns a copy, so a caller can change its language without touching the shared list. An unknown
// id gives nullopt.
std::optional<SyntaxLanguage> SyntaxLanguage::builtIn(std::string_view id) {
    for (const auto& language : builtIns()) {
        if (language.id == id) return language;
    }
    return std::nullopt;
}

std::optional<SyntaxLanguage> SyntaxLanguage::forFileExtension(std::string_view extension) {
    if (extension.empty()) return std::nullopt;
    const std::string lower = text::asciiLowercased(extension);
    for (const auto& entry : extensionTable()) {
        for (const char* candidate : entry.extensions) {
            // Goes through the id, so "TSX" is lowered to "tsx", found in the typescript row and
            // returned as that language. A row that names an id the list lacks would end in
            // nullopt.
            if (lower == candidate) return builtIn(entry.language);
        }
    }
    return std::nullopt;
}

const KeywordSet& httpMethodWords() {
    // Upper case only, and none is longer than seven letters, which fits the eight-letter limit
    // tokenizeLogLine() sets before it looks here.
    static const KeywordSet set =
        words({"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS", "CONNECT"});
    return set;
}

SyntaxTokenizeResult SyntaxLanguage::tokenize(std::span<const uint8_t> line, SyntaxScanState start,
                                              bool keywordOnly) const {
    SyntaxTokenizeResult result;
    // This mode ignores the start state and always ends in code, so lines can be read in any
    // order. Strings and comments are not recognised, so keywords inside them are marked too.
    if (keywordOnly) {
        const size_t n = line.size();
        size_t pos = 0;
        while (pos < n) {
            const uint8_t c = line[pos];
            if (isLetter(c) || c == '_') {
                const size_t e = wordEnd(line, pos);
                if (keywords.contains(asText(line, pos, e))) {
                    addToken(result.tokens, pos, e, SyntaxTokenClass::keyword);
                }
                // The whole word is consumed even when it is no keyword; stepping one byte at a
                // time would find "in" inside "main".
                pos = e;
            } else {
                ++pos;
            }
        }
        result.endState = SyntaxScanState::code();
        return result;
    }
    result.endState = scan(line, start, &result.tokens);
    return result;
}

SyntaxScanState SyntaxLanguage::endState(std::span<const uint8_t> line,
                                         SyntaxScanState start) const {
    // Uses the same scan as tokenize() so that the two cannot disagree about where a string or
    // comment ends. A separate, simpler scan could give stored states that do not match the drawn
    // tokens.
    return scan(line, start, nullptr);
}

// Each turn of the loop first finishes a string or comment left open, then tries the rules for
// code in a fixed order, and each rule either moves pos forward or returns. Apart from the keyword
// lookup, nothing may depend on whether `tokens` is null, or endState() would differ from
// tokenize().
SyntaxScanState SyntaxLanguage::scan(std::span<const uint8_t> line, SyntaxScanState start,
                                     std::vector<SyntaxToken>* tokens) const {
    const size_t n = line.size();
    // Markdown heading: the whole line is one keyword token.
    if (markdownHeadings && start.kind == SyntaxScanState::Kind::code && n > 0) {
        size_t k = 0;
        while (k < n && line[k] == ' ') ++k;
        // Only leading spaces are skipped, and one # is enough. The test applies only in the code
        // state, so a # line inside a code fence is not taken as a heading.
        if (k < n && line[k] == '#') {
            addToken(tokens, 0, n, SyntaxTokenClass::keyword);
            return SyntaxScanState::code();
        }
    }
    // An empty line passes its start state on unchanged; returning code here would end a block
    // comment or multi-line string at the first empty line inside it.
    if (n == 0) {
        return start;
    }

    SyntaxScanState state = start;
    size_t pos = 0;
    while (pos < n) {
        if (state.kind == SyntaxScanState::Kind::multiString) {
            const int64_t i = state.stringIndex;
            // A decoded state can hold a position this language does not have. The scan then
            // starts again as code at the same pos, which also keeps the vector access below in
            // range.
            if (i < 0 || i >= static_cast<int64_t>(stringDelimiters.size())) {
                state = SyntaxScanState::code();
                continue;
            }
            // Searches from pos without skipping an opener, because the opener was on an earlier
            // line. Text after the closer is read as code in the next turn.
            const size_t e = closeString(line, pos, stringDelimiters[static_cast<size_t>(i)]);
            if (e != std::string_view::npos) {
                addToken(tokens, pos, e, SyntaxTokenClass::string);
                pos = e;
                state = SyntaxScanState::code();
                continue;
            }
            addToken(tokens, pos, n, SyntaxTokenClass::string);
            return state;
        }
        if (state.kind == SyntaxScanState::Kind::blockComment) {
            // Covers a stored comment state used with a language that has no block comments;
            // blockComment must not be dereferenced below in that case.
            if (!blockComment) {
                state = SyntaxScanState::code();
                continue;
            }
            // The first closer wins, so block comments do not nest.
            const size_t k = findFrom(line, pos, blockComment->close);
            if (k != std::string_view::npos) {
                const size_t e = k + blockComment->close.size();
                addToken(tokens, pos, e, blockCommentClass);
                pos = e;
                state = SyntaxScanState::code();
                continue;
            }
            addToken(tokens, pos, n, blockCommentClass);
            return state;
        }

        const uint8_t c = line[pos];
        // 1. Line comment.
        bool lineComment = false;
        // Tested only in the code state. A // inside a string is not seen here, because the string
        // rule has already consumed it whole.
        for (const auto& prefix : lineCommentPrefixes) {
            if (matchesAt(line, pos, prefix)) {
                lineComment = true;
                break;
            }
        }
        if (lineComment) {
            addToken(tokens, pos, n, SyntaxTokenClass::comment);
            return SyntaxScanState::code();
        }
        // 2. Block comment.
        if (blockComment && matchesAt(line, pos, blockComment->open)) {
            const size_t k = findFrom(line, pos + blockComment->open.size(), blockComment->close);
            if (k != std::string_view::npos) {
                const size_t e = k + blockComment->close.size();
                addToken(tokens, pos, e, blockCommentClass);
                pos = e;
                continue;
            }
            addToken(tokens, pos, n, blockCommentClass);
            return SyntaxScanState::blockComment();
        }
        // 3. String.
        bool handled = false;
        // The first opener that matches decides; later delimiters are not tried even when this one
        // has no closer on the line.
        for (size_t t = 0; t < stringDelimiters.size(); ++t) {
            const auto& d = stringDelimiters[t];
            if (!matchesAt(line, pos, d.open)) continue;
            const size_t e = closeString(line, pos + d.open.size(), d);
            if (e != std::string_view::npos) {
                addToken(tokens, pos, e, SyntaxTokenClass::string);
                pos = e;
                handled = true;
                break;
            }
            addToken(tokens, pos, n, SyntaxTokenClass::string);
            // An unclosed string takes the rest of the line either way. Only a multiline one is
            // passed on, with its position t; a stray " in C affects its own line and the next
            // starts in code.
            return d.multiline ? SyntaxScanState::multiString(static_cast<int64_t>(t))
                               : SyntaxScanState::code();
        }
        if (handled) continue;
        // 4. HTML tag.
        if (htmlTagMode && c == '<') {
            size_t k = pos + 1;
            if (k < n && line[k] == '/') ++k;
            const size_t e = wordEnd(line, k);
            // Needs a name after < or </, so the < in "a < b" gets no token. For </div> the name
            // runs from 2 to 5 and the token covers bytes 0 to 5, leaving > without a class.
            if (e > k) {
                addToken(tokens, pos, e, SyntaxTokenClass::keyword);
                pos = e;
                continue;
            }
        }
        // 5. Directive.
        if (hashPreprocessor && c == '#') {
            bool leading = true;
            // Only blanks may stand before the #, and bytes already consumed count too, so a #
            // after a closed block comment is not a directive.
            for (size_t k = 0; k < pos; ++k) {
                if (!isBlank(line[k])) {
                    leading = false;
                    break;
                }
            }
            if (leading) {
                // The token includes the #, as in #include. In "# include" the word is empty and
                // only the # is marked; starting at pos + 1 makes sure that pos still moves
                // forward.
                const size_t e = wordEnd(line, pos + 1);
                addToken(tokens, pos, e, SyntaxTokenClass::keyword);
                pos = e;
                continue;
            }
        }
        // 6. Word.
        if (isLetter(c) || c == '_') {
            // Words come before numbers so that the digit in x2 belongs to the word and is not
            // marked as a number.
            const size_t e = wordEnd(line, pos);
            // The lookup is skipped when only the end state is wanted, as a keyword cannot change
            // it.
            if (tokens && keywords.contains(asText(line, pos, e))) {
                addToken(tokens, pos, e, SyntaxTokenClass::keyword);
            }
            pos = e;
            continue;
        }
        // 7. Number.
        if (highlightNumbers && isDigit(c)) {
            size_t e = pos + 1;
            while (e < n) {
                const uint8_t d = line[e];
                // A loose test that accepts hexadecimal digits, so 0x1F and 1_000 are one token
                // each, and 0b101 passes because b is such a digit. Signs are not included: 1e-5
                // gives two tokens, 1e and 5.
                if (isDigit(d) || d == '.' || (d >= 'A' && d <= 'F') || (d >= 'a' && d <= 'f') ||
                    d == 'X' || d == 'x' || d == 'o' || d == '_') {
                    ++e;
                } else {
                    break;
                }
            }
            addToken(tokens, pos, e, SyntaxTokenClass::number);
            pos = e;
            continue;
        }
        // 8. Anything else.
        ++pos;
    }
    return SyntaxScanState::code();
}

// Reads a log line by itself, with no state from the line before. It first looks for one timestamp
// at the first non-blank byte, then goes over the rest from where that ended. A line of blanks
// gives no tokens.
std::vector<SyntaxToken> tokenizeLogLine(std::span<const uint8_t> line) {
    std::vector<SyntaxToken> tokens;
    const size_t n = line.size();
    size_t s = 0;
    while (s < n && isBlank(line[s])) ++s;
    if (s >= n) return tokens;

    size_t pos = s;
    if (line[s] == '[') {
        // The closing bracket is looked for no further than 64 bytes after the opening one, which
        // bounds the search on a long line.
        const size_t last = std::min(n, s + 65);
        for (size_t c = s + 1; c < last; ++c) {
            if (line[c] == ']') {
                // At least seven bytes must stand between the brackets. [12:34:56] closes at s + 9
                // and is a timestamp; [INFO] closes at s + 5, so pos stays at s and the loop below
                // can still mark INFO as a level.
                if (c >= s + 8) {
                    addToken(tokens, s, c + 1, SyntaxTokenClass::logTimestamp);
                    pos = c + 1;
                }
                break;
            }
        }
    } else if (n >= s + 10 && isDigit(line[s]) && isDigit(line[s + 1]) && isDigit(line[s + 2]) &&
               isDigit(line[s + 3]) && line[s + 4] == '-') {
        size_t t = s;
        while (t < n && !isBlank(line[t])) ++t;
        // Looks at one more run after a single blank and joins it if it contains a colon. For
        // "YYYY-MM-DD 12:00:00 INFO" with digits in the date, t moves from 10 to 19. If a second
        // blank follows, the run is empty and the date stands alone.
        if (t + 1 < n) {
            size_t runEnd = t + 1;
            while (runEnd < n && !isBlank(line[runEnd])) ++runEnd;
            if (std::find(line.begin() + static_cast<ptrdiff_t>(t + 1),
                          line.begin() + static_cast<ptrdiff_t>(runEnd),
                          ':') != line.begin() + static_cast<ptrdiff_t>(runEnd)) {
                t = runEnd;
            }
        }
        addToken(tokens, s, t, SyntaxTokenClass::logTimestamp);
        pos = t;
    }

    while (pos < n) {
        const uint8_t c = line[pos];
        // Path after a blank.
        if (c == '/' && pos >= 1 && isBlank(line[pos - 1])) {
            size_t e = pos;
            while (e < n && !isBlank(line[e]) && line[e] != '"') ++e;
            // A slash alone is not a path; it is stepped over without a token.
            if (e - pos >= 2) {
                addToken(tokens, pos, e, SyntaxTokenClass::logPath);
                pos = e;
            } else {
                ++pos;
            }
            continue;
        }
        // Quoted string (no escapes).
        if (c == '"') {
            size_t q = pos + 1;
            while (q < n && line[q] != '"') ++q;
            // An unclosed quote costs only its own byte, so the rest of the line still gets its
            // classes. This differs from scan(), which gives the whole remainder to the string.
            if (q < n) {
                addToken(tokens, pos, q + 1, SyntaxTokenClass::string);
                pos = q + 1;
            } else {
                ++pos;
            }
            continue;
        }
        if (isLetter(c)) {
            const size_t e = wordEnd(line, pos);
            // Tested before level words, so ERROR=3 is one key and value token. The value runs to
            // the next blank or comma and may be empty, as in "a=".
            if (e < n && line[e] == '=') {
                size_t v = e + 1;
                while (v < n && !isBlank(line[v]) && line[v] != ',') ++v;
                addToken(tokens, pos, v, SyntaxTokenClass::logKV);
                pos = v;
                continue;
            }
            // A letter can follow a word byte here when an underscore was stepped over as plain
            // text. Skipping the word keeps _ERROR from counting as a level.
            if (pos > 0 && isWordByte(line[pos - 1])) {
                pos = e;
                continue;
            }
            const size_t length = e - pos;
            // Level and method words count only when all their bytes are A to Z and there are at
            // most eight, so "error" in running text stays plain. The length test also avoids
            // lookups for long words.
            bool upper = length <= 8;
            for (size_t k = pos; upper && k < e; ++k) upper = line[k] >= 'A' && line[k] <= 'Z';
            if (upper) {
                std::optional<SyntaxTokenClass> kind;
                if (auto level = lognav::levelForLevelWord(line.data(), pos, length)) {
                    // Folds the severities into four classes: fatal joins error, notice joins info
                    // and trace joins debug. With none, kind stays empty and the word can still
                    // match an HTTP method.
                    switch (*level) {
                        case lognav::LogSeverity::fatal:
                        case lognav::LogSeverity::error:
                            kind = SyntaxTokenClass::logError;
                            break;
                        case lognav::LogSeverity::warn:
                            kind = SyntaxTokenClass::logWarn;
                            break;
                        case lognav::LogSeverity::notice:
                        case lognav::LogSeverity::info:
                            kind = SyntaxTokenClass::logInfo;
                            break;
                        case lognav::LogSeverity::debug:
                        case lognav::LogSeverity::trace:
                            kind = SyntaxTokenClass::logDebug;
                            break;
                        case lognav::LogSeverity::none:
                            break;
                    }
                }
                if (!kind && httpMethodWords().contains(asText(line, pos, e))) {
                    kind = SyntaxTokenClass::logMethod;
                }
                if (kind) addToken(tokens, pos, e, *kind);
            }
            pos = e;
            continue;
        }
        if (isDigit(c)) {
            // The same guard as for letters: the digits of _42 are passed over one at a time and
            // get no token.
            if (pos > 0 && isWordByte(line[pos - 1])) {
                ++pos;
                continue;
            }
            size_t e = pos;
            while (e < n && (isDigit(line[e]) || line[e] == '.')) ++e;
            while (e < n && isWordByte(line[e])) ++e;
            addToken(tokens, pos, e, SyntaxTokenClass::number);
            pos = e;
            continue;
        }
        ++pos;
    }
    return tokens;
}

}  // namespace tavrin::render
