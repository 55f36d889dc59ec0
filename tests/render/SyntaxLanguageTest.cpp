/*
 * Checks the language table and the two tokenizers, which depend on nothing but their arguments.
 * The general tokenizer takes a line and the state it starts in, and returns tokens and the state
 * for the next line; chaining these end states is what carries comments and long strings across
 * lines. The log tokenizer takes the line alone. Most tests are tables of input and expected
 * output, with tokens written as start, length and class, counted in bytes from the line's start.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoreTestSupport.h"
#include "render/SyntaxLanguage.h"

namespace tavrin::render {
namespace {

using K = SyntaxTokenClass;
using State = SyntaxScanState;

// The id has to be that of a built-in language. EXPECT is used because gtest's ASSERT macros need
// a function that returns void.
SyntaxLanguage lang(const char* id) {
    auto language = SyntaxLanguage::builtIn(id);
    EXPECT_TRUE(language) << id;
    return *language;
}

TEST(SyntaxLanguageTest, ExtensionTable) {
    // Case doesn't matter in the lookup, but the extension has to come without its dot: "LOG" is
    // found and ".log" is not. An empty or unknown extension gives no language.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"log", "log"},
        {"LOG", "log"},
        {"Log", "log"},
        {"out", "log"},
        {"err", "log"},
        {"trace", "log"},
        {"swift", "swift"},
        {"py", "python"},
        {"pyw", "python"},
        {"js", "javascript"},
        {"jsx", "javascript"},
        {"mjs", "javascript"},
        {"cjs", "javascript"},
        {"ts", "typescript"},
        {"tsx", "typescript"},
        {"json", "json"},
        {"html", "html"},
        {"htm", "html"},
        {"xml", "html"},
        {"xhtml", "html"},
        {"c", "c"},
        {"h", "c"},
        {"cpp", "c"},
        {"hpp", "c"},
        {"cc", "c"},
        {"hh", "c"},
        {"cxx", "c"},
        {"m", "c"},
        {"mm", "c"},
        {"md", "markdown"},
        {"markdown", "markdown"},
        {"yml", "yaml"},
        {"yaml", "yaml"},
        {"sh", "shell"},
        {"bash", "shell"},
        {"zsh", "shell"},
        {"command", "shell"},
        {"css", "css"},
        {"scss", "css"},
        {"less", "css"},
        {"txt", std::nullopt},
        {"csv", std::nullopt},
        {"", std::nullopt},
        {".log", std::nullopt},
    };
    for (const auto& [extension, id] : cases) {
        const auto language = SyntaxLanguage::forFileExtension(extension);
        // Stops the test on a mismatch, so past this point both values are present or both are
        // missing, and checking id alone is enough.
        ASSERT_EQ(language.has_value(), id.has_value()) << extension;
        if (id) {
            EXPECT_EQ(language->id, *id) << extension;
        }
    }
}

TEST(SyntaxLanguageTest, KeywordSetsAndFlags) {
    // The counts are exact, so adding or removing a keyword means changing the number here as
    // well.
    const std::vector<std::pair<const char*, size_t>> sizes = {
        {"log", 0},         {"swift", 62}, {"python", 37}, {"javascript", 43},
        {"typescript", 66}, {"json", 3},   {"html", 0},    {"c", 66},
        {"markdown", 0},    {"yaml", 7},   {"shell", 28},  {"css", 8},
    };
    for (const auto& [id, size] : sizes) EXPECT_EQ(lang(id).keywords.size(), size) << id;
    // TypeScript must hold every JavaScript word; with 66 against 43 it adds 23 of its own.
    for (const auto& word : lang("javascript").keywords) {
        EXPECT_TRUE(lang("typescript").keywords.contains(word)) << word;
    }
    // The Objective-C words share the set of C and are stored without their "@".
    for (const char* word : {"id", "nil", "YES", "NO", "interface", "implementation", "property",
                             "synthesize", "protocol", "end", "selector"}) {
        EXPECT_TRUE(lang("c").keywords.contains(word)) << word;
    }
    // Markdown uses the block comment state for fenced code, which is coloured as a string.
    EXPECT_EQ(lang("markdown").blockCommentClass, K::string);
    EXPECT_EQ(lang("c").blockCommentClass, K::comment);
    EXPECT_TRUE(lang("log").isLog);
    EXPECT_FALSE(lang("html").highlightNumbers);
    EXPECT_TRUE(lang("css").lineCommentPrefixes.empty());  // "//" is no comment in scss/less
    EXPECT_EQ(httpMethodWords().size(), 8u);
}

// One line with the state it starts in, the tokens it must give and the state it must leave for
// the next line.
struct Case {
    const char* language;
    std::string line;
    State start;
    std::vector<SyntaxToken> tokens;
    State end;
};

// Covers where tokens begin and end and what survives the end of a line. Block comments and
// triple-quoted strings carry over, while a plain string left open ends with its line. A state the
// language can't have, such as string index 7 or a block comment in Python, is read as code. An
// empty line hands its start state on unchanged.
TEST(SyntaxLanguageTest, LineTokenizerRules) {
    // In the first case the escaped quote doesn't close the string, so it runs from 8 for 6 bytes
    // and the comment takes the last 4. YAML has no such escape: the string closes at byte 3, and
    // the quote at 5 opens another that runs to the end. Among the numbers, "1.2.3" is a single
    // token, "1ms" gives only its digit, and "x86" gives nothing because the digits belong to a
    // word.
    const std::vector<Case> cases = {
        // Keyword, escaped string, line comment to the end.
        {"swift",
         "let s = \"a\\\"b\" // c",
         State::code(),
         {{0, 3, K::keyword}, {8, 6, K::string}, {15, 4, K::comment}},
         State::code()},
        // A multi-line string opens, then closes on the next line.
        {"python", "x = \"\"\"abc", State::code(), {{4, 6, K::string}}, State::multiString(0)},
        {"python", "def\"\"\"", State::multiString(0), {{0, 6, K::string}}, State::code()},
        // A single-line string left open does not carry over.
        {"python", "'abc", State::code(), {{0, 4, K::string}}, State::code()},
        // Directive at the line's start only; "<" is no tag in c.
        {"c", "  #include <stdio.h>", State::code(), {{2, 8, K::keyword}}, State::code()},
        {"c", "x = 1 # 2", State::code(), {{4, 1, K::number}, {8, 1, K::number}}, State::code()},
        {"c", "#", State::code(), {{0, 1, K::keyword}}, State::code()},
        // Block comments across lines.
        {"c", "a /* b", State::code(), {{2, 4, K::comment}}, State::blockComment()},
        {"c",
         "b */ int",
         State::blockComment(),
         {{0, 4, K::comment}, {5, 3, K::keyword}},
         State::code()},
        {"c", "/**/x", State::code(), {{0, 4, K::comment}}, State::code()},
        // Tags and plain attribute strings; no numbers in html.
        {"html",
         "</div class=\"a\"> 42",
         State::code(),
         {{0, 5, K::keyword}, {12, 3, K::string}},
         State::code()},
        {"html", "<!-- x", State::code(), {{0, 6, K::comment}}, State::blockComment()},
        {"html", "< b", State::code(), {}, State::code()},
        // Headings; a fence turns the heading into string text.
        {"markdown", "   # Title", State::code(), {{0, 10, K::keyword}}, State::code()},
        {"markdown",
         "   # Title",
         State::blockComment(),
         {{0, 10, K::string}},
         State::blockComment()},
        {"markdown", "``` x ```", State::code(), {{0, 9, K::string}}, State::code()},
        {"markdown", "\t# no heading", State::code(), {}, State::code()},
        // A single quote without escapes closes at the inner quote.
        {"yaml", "'a\\'b'", State::code(), {{0, 4, K::string}, {5, 1, K::string}}, State::code()},
        // Numbers and words.
        {"swift",
         "0x1F 0o17 1_000 3.14 1.2.3 1e5 1ms x86",
         State::code(),
         {{0, 4, K::number},
          {5, 4, K::number},
          {10, 5, K::number},
          {16, 4, K::number},
          {21, 5, K::number},
          {27, 3, K::number},
          {31, 1, K::number}},
         State::code()},
        {"css", "@media a", State::code(), {{1, 5, K::keyword}}, State::code()},
        // An invalid string index falls back to code; empty lines pass the state.
        {"python", "True", State::multiString(7), {{0, 4, K::keyword}}, State::code()},
        {"python", "", State::multiString(1), {}, State::multiString(1)},
        {"c", "", State::blockComment(), {}, State::blockComment()},
        // A block comment state in a language without block comments.
        {"python", "pass", State::blockComment(), {{0, 4, K::keyword}}, State::code()},
    };
    // EXPECT lets the loop go on after a mismatch, so one run reports every failing case with its
    // language and line.
    for (const auto& c : cases) {
        const auto result = lang(c.language).tokenize(c.line, c.start, false);
        EXPECT_EQ(result.tokens, c.tokens) << c.language << ": " << c.line;
        EXPECT_EQ(result.endState, c.end) << c.language << ": " << c.line;
        // endState reaches the same answer from raw bytes without returning tokens. The two must
        // agree, or stored line states would not fit the tokens shown.
        EXPECT_EQ(
            lang(c.language)
                .endState(std::span(reinterpret_cast<const uint8_t*>(c.line.data()), c.line.size()),
                          c.start),
            c.end)
            << c.language << ": " << c.line;
    }
}

TEST(SyntaxLanguageTest, KeywordOnlyIgnoresCommentsAndStrings) {
    // Both the start state and the delimiters are ignored: "return" at 10 and "if" at 21 are found
    // inside a comment and a string, and the line ends in code although it began in a comment.
    const auto result =
        lang("c").tokenize("int x; /* return */ \"if\"", State::blockComment(), true);
    EXPECT_EQ(result.tokens, (std::vector<SyntaxToken>{
                                 {0, 3, K::keyword}, {10, 6, K::keyword}, {21, 2, K::keyword}}));
    EXPECT_EQ(result.endState, State::code());
}

// Code is 0, a block comment is 1 and a string is its index plus 2, so index 3 gives 5 and byte 7
// decodes to index 5. An index too large for the byte is capped: 900 is stored as 252.
TEST(SyntaxLanguageTest, StateBytes) {
    EXPECT_EQ(State::code().encoded(), 0);
    EXPECT_EQ(State::blockComment().encoded(), 1);
    EXPECT_EQ(State::multiString(3).encoded(), 5);
    EXPECT_EQ(State::multiString(900).encoded(), 252);
    EXPECT_EQ(State::decode(0), State::code());
    EXPECT_EQ(State::decode(1), State::blockComment());
    EXPECT_EQ(State::decode(7), State::multiString(5));
    // Raw value 12 belongs to no class and gives an empty result rather than a wrong class.
    EXPECT_FALSE(syntaxTokenClassFromRaw(12));
    EXPECT_EQ(syntaxTokenClassFromRaw(11), K::logKV);
}

// No states here, as each log line is tokenized by itself.
struct LogCase {
    std::string line;
    std::vector<SyntaxToken> tokens;
};

TEST(SyntaxLanguageTest, LogLineTokenizer) {
    // Levels count only as whole words in capitals, so "Warning" and "CRITICALS" give nothing. A
    // number keeps its unit, unlike in the general tokenizer: "15ms" is 4 bytes. Brackets belong
    // to a timestamp they enclose, which makes 21 bytes out of 19. A slash inside a word, alone or
    // at the very start of the line makes no path. An unclosed quote gives no string. A comma ends
    // a value, so "k=v,w=z" is two pairs, and "status=" counts with its value empty.
    const std::vector<LogCase> cases = {
        {"2024-01-02 03:04:05 ERROR GET /api/items took 15ms user=bob",
         {{0, 19, K::logTimestamp},
          {20, 5, K::logError},
          {26, 3, K::logMethod},
          {30, 10, K::logPath},
          {46, 4, K::number},
          {51, 8, K::logKV}}},
        {"[main] INFO x", {{7, 4, K::logInfo}}},
        {"[2024-01-02 03:04:05] WARN", {{0, 21, K::logTimestamp}, {22, 4, K::logWarn}}},
        {"2026-01-01T00:00:00.130Z INFO  [w] ok", {{0, 24, K::logTimestamp}, {25, 4, K::logInfo}}},
        {"2024-01-02 done", {{0, 10, K::logTimestamp}}},
        {"a/b / /x", {{6, 2, K::logPath}}},
        {"/root x", {}},
        {"x CRITICALS Warning Error warn", {}},
        {"x FATAL PANIC NOTICE DEBUG TRACE VERBOSE",
         {{2, 5, K::logError},
          {8, 5, K::logError},
          {14, 6, K::logInfo},
          {21, 5, K::logDebug},
          {27, 5, K::logDebug},
          {33, 7, K::logDebug}}},
        {"n 10ms 1.5s 5MB 0x1F 192.168.0.1",
         {{2, 4, K::number},
          {7, 4, K::number},
          {12, 3, K::number},
          {16, 4, K::number},
          {21, 11, K::number}}},
        {"say \"hi there\" status= ok", {{4, 10, K::string}, {15, 7, K::logKV}}},
        {"a1 b2", {}},
        {"x \"open", {}},
        {"   \t", {}},
        {"k=v,w=z", {{0, 3, K::logKV}, {4, 3, K::logKV}}},
    };
    for (const auto& c : cases) EXPECT_EQ(tokenizeLogLine(c.line), c.tokens) << c.line;
}

}  // namespace
}  // namespace tavrin::render
