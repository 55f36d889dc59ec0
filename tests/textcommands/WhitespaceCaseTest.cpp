/*
 * Checks the pure text operations with tables of input and expected output, without a document or
 * a view. Whitespace operations and identifier styles take and return lists of lines without
 * terminators, while the other case conversions work on one whole string. Indentation is checked
 * in two steps: a scan gathers counts and line indexes, and a report turns them into the sentence
 * shown to the user.
 */
#include <gtest/gtest.h>

#include <string>

#include "textcommands/TextOperations.h"

namespace tavrin::textcommands {
namespace {

namespace ops = TextOperations;
using Lines = ops::Lines;

TEST(Whitespace, LineTransforms) {
    struct Case {
        const char* name;
        std::function<Lines(Lines)> op;
        Lines input;
        Lines expected;
    };
    // Tab stops are counted in columns, not bytes: with width 4, "ab" and a tab need 2 spaces,
    // while e with a combining accent fills one column and needs 3. Only leading white space is
    // converted back to tabs, so 6 spaces become a tab and 2 spaces. Trimming the end removes a
    // CR, but trimming both ends keeps it. U+00A0 and U+202F turn into plain spaces; U+2007 and
    // U+FEFF stay.
    const Case cases[] = {
        {"indent skips blank lines",
         [](Lines l) { return ops::indentLines(l, "\t"); },
         {"a", "", " \u00a0"},
         {"\ta", "", " \u00a0"}},
        {"outdent removes one tab only",
         [](Lines l) { return ops::outdentLines(l, 4); },
         {"\t    x", "  y", "      z", "w"},
         {"    x", "y", "  z", "w"}},
        {"outdent width 0", [](Lines l) { return ops::outdentLines(l, 0); }, {"  y"}, {"  y"}},
        {"trim trailing white space",
         [](Lines l) { return ops::trimTrailingWhitespace(l); },
         {"a \u00a0", "b\r", "c\f\v", " d"},
         {"a", "b", "c", " d"}},
        {"trim both ends keeps CR",
         [](Lines l) { return ops::trimWhitespace(l); },
         {"\u00a0a\t", "b\r", "\u3000c\u2009"},
         {"a", "b\r", "c"}},
        {"collapse spaces",
         [](Lines l) { return ops::collapseRepeatedSpaces(l); },
         {"    a  b", "\t  c", " \t d"},
         {" a b", "\t c", " \t d"}},
        {"non-breaking spaces",
         [](Lines l) { return ops::convertNonbreakingSpaces(l); },
         {"a\u00a0b\u202fc\u2007d\ufeff"},
         {"a b c\u2007d\ufeff"}},
        {"tabs to spaces",
         [](Lines l) { return ops::tabsToSpaces(l, 4); },
         {"ab\tc", "\tx", "e\u0301\tz"},
         {"ab  c", "    x", "e\u0301   z"}},
        {"spaces to tabs",
         [](Lines l) { return ops::spacesToTabs(l, 4); },
         {"      x  y", " \tz", "   "},
         {"\t  x  y", "\tz", "   "}},
        {"normalize to spaces",
         [](Lines l) {
             // The leading tab and 2 spaces make 6 columns, so 6 spaces; the tab behind the x is
             // not indentation and stays.
             return ops::normalizeIndentation(l, {ops::IndentStyleKind::spaces, 4}, 4);
         },
         {"\t  x\ty"},
         {"      x\ty"}},
        {"normalize to tabs",
         [](Lines l) {
             // 10 columns at width 4 give two tabs and 2 spaces left over.
             return ops::normalizeIndentation(l, {ops::IndentStyleKind::tabs, 4}, 4);
         },
         {"          x"},
         {"\t\t  x"}},
        {"tab width below 1 counts as 1",
         [](Lines l) { return ops::tabsToSpaces(l, 0); },
         {"a\tb"},
         {"a b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.op(c.input), c.expected) << c.name;
}

TEST(Whitespace, IndentationScanAndReport) {
    auto scan = ops::scanIndentation({"\ta", " b", "\t c", "d", "", "\u00a0 e"});
    EXPECT_EQ(scan, (ops::IndentationScan{1, 1, {2}}));
    EXPECT_EQ(ops::indentationReport(scan), "1 lines mix tabs and spaces (lines 3)");

    // Seven mixed lines: the total stays exact, while the list stops after five and ends with an
    // ellipsis.
    Lines seven(7, " \tx");
    EXPECT_EQ(ops::indentationReport(ops::scanIndentation(seven)),
              "7 lines mix tabs and spaces (lines 1, 2, 3, 4, 5, …)");
    EXPECT_EQ(ops::indentationReport(ops::scanIndentation({"a", ""})), "No indented lines");
    EXPECT_EQ(ops::indentationReport(ops::scanIndentation({" a"})),
              "Consistent: 1 space-indented lines");
    EXPECT_EQ(ops::indentationReport(ops::scanIndentation({"\ta", "\tb"})),
              "Consistent: 2 tab-indented lines");
    EXPECT_EQ(ops::indentationReport(ops::scanIndentation({"\ta", " b"})),
              "Mixed styles: 1 tab-indented, 1 space-indented lines — no line mixes both");
}

TEST(CaseConversions, WholeText) {
    struct Case {
        const char* name;
        std::string (*op)(std::string_view);
        std::string input;
        std::string expected;
    };
    // Full mapping can lengthen the text, as ß becomes SS. A full stop between digits does not end
    // a sentence, but one followed by a closing bracket does.
    const Case cases[] = {
        {"upper, full mapping", ops::uppercase, "stra\u00dfe", "STRASSE"},
        {"lower", ops::lowercase, "\u00c9COLE", "\u00e9cole"},
        {"title", ops::titleCase, "hELLO wORLD\tnew\nline", "Hello World\tNew\nLine"},
        {"sentence", ops::sentenceCase, "hello WORLD. this is NASA! ok",
         "Hello world. This is nasa! Ok"},
        {"sentence after digits", ops::sentenceCase, "version 3.14 is out", "Version 3.14 is out"},
        {"sentence brackets", ops::sentenceCase, "(see above.) next", "(See above.) next"},
        {"sentence ellipsis and line break", ops::sentenceCase, "wait\u2026\nthen",
         "Wait\u2026\nThen"},
        {"toggle", ops::toggleCase, "Stra\u00dfe", "sTRASSE"},
        {"toggle with combining marks", ops::toggleCase, "E\u0301e\u0301", "e\u0301E\u0301"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.op(c.input), c.expected) << c.name;
}

TEST(CaseConversions, IdentifierCase) {
    using S = ops::IdentifierCase;
    struct Case {
        std::string input;
        S style;
        std::string expected;
    };
    // A run of capitals gives its last letter to the next word, so XMLDocument splits into XML and
    // Document. Digits stay with the word before them, and only a capital after them starts a new
    // one: user2Name splits, abc123def does not. Outer spaces and blank lines are kept, but a line
    // of separators alone becomes empty.
    const Case cases[] = {
        {"parseXMLDocument", S::snake, "parse_xml_document"},
        {"  my-var.name_x  ", S::camel, "  myVarNameX  "},
        {"user2Name", S::kebab, "user2-name"},
        {"v2Beta", S::dot, "v2.beta"},
        {"abc123def", S::pascal, "Abc123def"},
        {"ABC", S::snake, "abc"},
        {"a__b", S::space, "a b"},
        {"   ", S::constant, "   "},
        {"---", S::camel, ""},
        {"maxRetryCount", S::constant, "MAX_RETRY_COUNT"},
        {"hello world", S::pascal, "HelloWorld"},
        {"\u00e9t\u00e9Chaud", S::snake, "\u00e9t\u00e9_chaud"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ops::convertIdentifierCase({c.input}, c.style), Lines{c.expected}) << c.input;
    EXPECT_EQ(ops::identifierCaseFromTag(4), S::constant);
    // An unknown tag gives no value instead of a default style.
    EXPECT_FALSE(ops::identifierCaseFromTag(7));
    EXPECT_EQ(ops::identifierCaseTitle(S::constant), "CONSTANT_CASE");
}

}  // namespace
}  // namespace tavrin::textcommands
