/*
 * Exercises the formatting, digest and date functions of TextOperations, mostly through tables of
 * inputs with literal expected results. The functions return an optional, so one equality check
 * covers both a result and a refusal. XML formatting is tested twice: once on its exact output,
 * and once on what a parser reads from it, where elementTexts turns the input, the formatted text
 * and a stored xmllint output into lists that must agree. The second test allows for differences
 * in layout and quoting that the first one would reject.
 */
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <string>
#include <vector>

#include "textcommands/TextOperations.h"

namespace tavrin::textcommands {
namespace {

namespace ops = TextOperations;

// Whitespace outside strings is discarded and rebuilt, so the spaces in the empty object vanish
// and four-space input comes out with two. Characters inside strings must not steer the layout:
// the comma, colon and braces there add no line breaks. The refused rows hold input that strict
// JSON does not permit.
TEST(FormatJSON, Cases) {
    struct Case {
        const char* name;
        std::string input;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"nested", R"({"a":1,"b":[true,null],"c":{ }})",
         "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    null\n  ],\n  \"c\": {}\n}"},
        {"bare number", "  42  ", "42"},
        {"string structure untouched", R"("a\"b, {c}")", R"("a\"b, {c}")"},
        {"four spaces re-indented", "{\n    \"k\": [\n        1\n    ]\n}",
         "{\n  \"k\": [\n    1\n  ]\n}"},
        {"quote then combining mark still opens the string", "[\"\u0301a, b : c\", 1]",
         "[\n  \"\u0301a, b : c\",\n  1\n]"},
        {"escaped backslash before the closing quote", R"(["a\\", {"x" : "y"}])",
         "[\n  \"a\\\\\",\n  {\n    \"x\": \"y\"\n  }\n]"},
        {"non-ASCII inside strings kept", "{\"\u00e9\":\"\U0001F600\"}",
         "{\n  \"\u00e9\": \"\U0001F600\"\n}"},
        {"trailing comma refused", "[1,]", std::nullopt},
        {"comment refused", "[1] // c", std::nullopt},
        {"empty refused", "", std::nullopt},
    };
    // Both sides are optionals, so a refused row matches only nullopt; an empty string returned in
    // its place would fail.
    for (const auto& c : cases) EXPECT_EQ(ops::formatJSON(c.input, "  "), c.expected) << c.name;
}

// An element whose children are all markup gets one line per child, while an element with text of
// its own is copied as it stands, inner tags included. That is why the b element inside the "Hi
// there" paragraph is not moved to a new line.
TEST(FormatXML, Cases) {
    struct Case {
        const char* name;
        std::string input;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"declaration, attributes, leaf and comment",
         R"(<?xml version="1.0"?><root><a x="1">text</a><b/><!-- c --></root>)",
         "<?xml version=\"1.0\"?>\n<root>\n  <a x=\"1\">text</a>\n  <b/>\n  <!-- c -->\n</root>"},
        {"text-only elements stay on one line",
         R"(<root><item id="1"><name>One</name></item></root>)",
         "<root>\n  <item id=\"1\">\n    <name>One</name>\n  </item>\n</root>"},
        {"mixed content as written", "<p>Hi <b>there</b></p>", "<p>Hi <b>there</b></p>"},
        {"quoted > does not end a tag", "<r><a t='x>y'>v</a></r>", "<r>\n  <a t='x>y'>v</a>\n</r>"},
        {"comment whole, CDATA with the text", "<a><!-- <x>\n --><b><![CDATA[ < > ]]></b></a>",
         "<a>\n  <!-- <x>\n -->\n  <b><![CDATA[ < > ]]></b>\n</a>"},
        {"four spaces re-indented, text untouched",
         "<r>\n    <a>\n        <b> x </b>\n    </a>\n</r>",
         "<r>\n  <a>\n    <b> x </b>\n  </a>\n</r>"},
        {"the rest of an internal subset on its own line", "<!DOCTYPE r [<!ENTITY e \"v\">]><r/>",
         "<!DOCTYPE r [<!ENTITY e \"v\">\n]>\n<r/>"},
        {"byte-order mark stays in front", "\xEF\xBB\xBF<?xml version=\"1.0\"?><r><a/></r>",
         "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<r>\n  <a/>\n</r>"},
        {"unclosed refused", "<a>unclosed", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ops::formatXML(c.input, "  "), c.expected) << c.name;
}

// The lines a formatter makes are separated by the line break it is given;
// breaks inside XML text and comments stay as written.
TEST(FormatJSONAndXML, LinesFollowTheGivenLineBreak) {
    // The third argument is the line break to insert. The tables above leave it out and get LF.
    EXPECT_EQ(ops::formatJSON("{\"a\":[1]}", "  ", "\r\n"), "{\r\n  \"a\": [\r\n    1\r\n  ]\r\n}");
    // The CR LF pairs after x and inside the comment come from the input; the others are made by
    // the formatter.
    EXPECT_EQ(ops::formatXML("<a><b>x\r\ny</b><!-- c\r\n --></a>", "  ", "\r\n"),
              "<a>\r\n  <b>x\r\ny</b>\r\n  <!-- c\r\n -->\r\n</a>");
    EXPECT_EQ(ops::formatXML("<a><b/></a>", "  ", "\r"), "<a>\r  <b/>\r</a>");
}

// The text of every element of a document, in document order, as a parser
// reads it: the element's name, then its text and CDATA children (entity
// references as written). Whitespace-only text beside child markup in an
// element that holds no other text is indentation and left out. Nothing
// when the document does not parse.
std::optional<std::vector<std::string>> elementTexts(const std::string& xml) {
    // xmlFreeDoc releases the whole tree, so the raw node pointers used below are valid only while
    // doc lives. The returned strings are copies and outlive it.
    struct Free {
        void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
    };
    // Neither entity substitution nor CDATA merging is requested, so references and CDATA sections
    // arrive as nodes of their own and can be told apart from plain text. The error and warning
    // options keep refused input from printing to the test output.
    std::unique_ptr<xmlDoc, Free> doc(
        xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc) return std::nullopt;
    // The type check matters because xmlIsBlankNode also accepts CDATA sections. Whitespace in a
    // CDATA section is content and must never count as indentation.
    const auto isBlank = [](const xmlNode* n) {
        return n->type == XML_TEXT_NODE && xmlIsBlankNode(const_cast<xmlNode*>(n));
    };
    std::vector<std::string> texts;
    // An explicit stack takes the place of recursion; the element on top is visited next.
    std::vector<const xmlNode*> pending{xmlDocGetRootElement(doc.get())};
    while (!pending.empty()) {
        const xmlNode* element = pending.back();
        pending.pop_back();
        // Whether whitespace is indentation depends on all the children, later ones too, so a
        // first pass sets these flags before a second one builds the text.
        bool markup = false;
        bool text = false;
        for (auto* child = element->children; child; child = child->next) {
            // An entity reference is never blank, so it counts as text. CDATA falls to the other
            // branch: a c element holding a line break, the CDATA "only" and another line break
            // has markup but no text, and yields "c:only".
            if (child->type == XML_TEXT_NODE || child->type == XML_ENTITY_REF_NODE)
                text = text || !isBlank(child);
            else
                markup = true;
        }
        // The name goes in front so that the same text found in a different element does not
        // compare equal.
        std::string joined = reinterpret_cast<const char*>(element->name);
        joined += ":";
        std::vector<const xmlNode*> children;
        for (auto* child = element->children; child; child = child->next) {
            if (child->type == XML_ELEMENT_NODE) children.push_back(child);
            if (child->type == XML_ENTITY_REF_NODE)
                joined += "&" + std::string(reinterpret_cast<const char*>(child->name)) + ";";
            // Comments and processing instructions add nothing to the text, but the first pass has
            // already counted them as markup.
            if (child->type != XML_TEXT_NODE && child->type != XML_CDATA_SECTION_NODE) continue;
            // Both flags are needed. An element holding just two spaces has no markup and keeps
            // them, and blanks beside real text in mixed content stay as well.
            if (markup && !text && isBlank(child)) continue;
            joined += reinterpret_cast<const char*>(child->content);
        }
        texts.push_back(joined);
        // Children are pushed in reverse so that the first one ends on top. A root with children a
        // and c, where a contains b, is listed as root, a, b, c.
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
    return texts;
}

// Formatting changes no element's text: the text of every element equals
// what it is after `xmllint --format` (outputs made with libxml2's xmllint
// and kept here); only the indentation may differ.
TEST(FormatXML, ElementTextEqualsXmllintFormat) {
    struct Case {
        const char* name;
        std::string input;
        std::optional<std::string> xmllint;
    };
    const Case cases[] = {
        {"text-only and empty elements",
         R"(<root><item id="1"><name>One</name><empty></empty><blank>  </blank></item></root>)",
         "<?xml version=\"1.0\"?>\n<root>\n  <item id=\"1\">\n    <name>One</name>\n    "
         "<empty/>\n    <blank>  </blank>\n  </item>\n</root>\n"},
        {"mixed content",
         "<doc><p>Hi <b>there</b>, <i>you</i> </p><q>  lead <e/> trail  </q></doc>",
         "<?xml version=\"1.0\"?>\n<doc>\n  <p>Hi <b>there</b>, <i>you</i> </p>\n  <q>  lead <e/> "
         "trail  </q>\n</doc>\n"},
        {"CDATA",
         "<r><a><![CDATA[ <x> & y ]]></a><b>t<![CDATA[c]]>u</b><c>\n  <![CDATA[only]]>\n</c></r>",
         "<?xml version=\"1.0\"?>\n<r>\n  <a><![CDATA[ <x> & y ]]></a>\n  "
         "<b>t<![CDATA[c]]>u</b>\n  <c><![CDATA[only]]></c>\n</r>\n"},
        {"comments", "<r><!-- first --><a>x<!-- inside --></a>  <!-- <b>not markup</b> --></r>",
         "<?xml version=\"1.0\"?>\n<r>\n  <!-- first -->\n  <a>x<!-- inside --></a>\n  <!-- "
         "<b>not markup</b> -->\n</r>\n"},
        {"processing instructions",
         R"(<?xml version="1.0"?><?style href="a.css"?><r><?pi data?><a>x</a></r>)",
         "<?xml version=\"1.0\"?>\n<?style href=\"a.css\"?>\n<r>\n  <?pi data?>\n  "
         "<a>x</a>\n</r>\n"},
        {"entities",
         R"(<!DOCTYPE r [<!ENTITY e "val">]><r><a>&e; &amp; &#65; &lt;</a><b>&e;</b></r>)",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE r [\n<!ENTITY e \"val\">\n]>\n<r>\n  <a>&e; &amp; A "
         "&lt;</a>\n  <b>&e;</b>\n</r>\n"},
        {"attributes with > in quotes", R"(<r><a t="x>y" u='p>q'>v</a><b k="1>0"/></r>)",
         "<?xml version=\"1.0\"?>\n<r>\n  <a t=\"x&gt;y\" u=\"p&gt;q\">v</a>\n  <b "
         "k=\"1&gt;0\"/>\n</r>\n"},
        {"indented text stays as written", "<r>\n    <a>\n       text  here\n    </a>\n</r>",
         "<?xml version=\"1.0\"?>\n<r>\n  <a>\n       text  here\n    </a>\n</r>\n"},
        {"whitespace kept where xml:space says so",
         R"(<r xml:space="preserve"><a> x </a>  <b/></r>)",
         "<?xml version=\"1.0\"?>\n<r xml:space=\"preserve\"><a> x </a>  <b/></r>\n"},
        {"markup-only content re-indented", "<a>\n<b>\n<c>1</c>\n</b>\n        <d/></a>",
         "<?xml version=\"1.0\"?>\n<a>\n  <b>\n    <c>1</c>\n  </b>\n  <d/>\n</a>\n"},
        {"empty document", "", std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?><r><a>x</a></r>",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r>\n  <a>x</a>\n</r>\n"},
    };
    for (const auto& c : cases) {
        // The checks in this loop do not print the row's name themselves, so the trace adds it to
        // their failures.
        SCOPED_TRACE(c.name);
        const auto formatted = ops::formatXML(c.input, "  ");
        // The two must agree on refusal. After this, a missing formatted text means the stored
        // output is missing too, and both can be dereferenced past the next line.
        ASSERT_EQ(formatted.has_value(), c.xmllint.has_value());
        if (!formatted) continue;
        const auto expected = elementTexts(*c.xmllint);
        // Without this check, a stored output that fails to parse would equal a formatted text
        // that also fails, and the row would pass without comparing anything.
        ASSERT_TRUE(expected);
        EXPECT_EQ(elementTexts(*formatted), expected) << *formatted;
        // The input's own element text, read the same way, is what both keep.
        EXPECT_EQ(elementTexts(c.input), expected);
    }
}

TEST(FormatXML, NoExternalEntitiesAreLoaded) {
    // An external entity is neither fetched nor substituted: the text stays as written.
    const std::string xml = "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>";
    auto out = ops::formatXML(xml, "  ");
    ASSERT_TRUE(out);
    EXPECT_NE(out->find("&e;"), std::string::npos);
    // Entries in a Unix passwd file have this form for the root account, so finding it would mean
    // the file's content had reached the output.
    EXPECT_EQ(out->find("root:"), std::string::npos);
}

TEST(Digests, PublishedVectorsOfAbc) {
    struct Case {
        ops::HashAlgorithm algorithm;
        std::string hex;
    };
    const Case cases[] = {
        {ops::HashAlgorithm::sha256,
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {ops::HashAlgorithm::sha512,
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c2"
         "3a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {ops::HashAlgorithm::sha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {ops::HashAlgorithm::md5, "900150983cd24fb0d6963f7d28e17f72"},
    };
    for (const auto& c : cases) {
        auto d = ops::digest("abc", c.algorithm);
        // Only MD5 may be unavailable. A missing digest of another algorithm goes on to the
        // comparison and fails there.
        if (!d && c.algorithm == ops::HashAlgorithm::md5) continue;  // FIPS mode
        EXPECT_EQ(d, c.hex) << ops::hashAlgorithmName(c.algorithm);
    }
    // The stored bytes are hashed as they are, also when they are not UTF-8.
    EXPECT_NE(ops::digest("\xFF", ops::HashAlgorithm::sha256),
              ops::digest("\xEF\xBF\xBD", ops::HashAlgorithm::sha256));
    // Tag 3 is the last one accepted here; 4 must give nothing and not fall back to some
    // algorithm.
    EXPECT_EQ(ops::hashAlgorithmFromTag(3), ops::HashAlgorithm::md5);
    EXPECT_FALSE(ops::hashAlgorithmFromTag(4));
}

TEST(DateTime, AllStylesAtAFixedDate) {
    // 2024-03-05 17:05:09.75 UTC.
    const double when = 1709658309.75;
    struct Case {
        int style;
        std::string zone;
        std::string expected;
    };
    // Styles 0 to 3 follow the zone: 17:05:09 UTC is 18:05:09 in Berlin and 19:05:09 with +02:00
    // in Cairo. Style 4 gives UTC even when New York is named, and style 5 gives whole seconds
    // since the epoch, dropping the .75.
    const Case cases[] = {
        {0, "Europe/Berlin", "2024-03-05"}, {1, "Europe/Berlin", "18:05:09"},
        {2, "UTC", "2024-03-05 17:05:09"},  {3, "Africa/Cairo", "2024-03-05T19:05:09+02:00"},
        {3, "UTC", "2024-03-05T17:05:09Z"}, {4, "America/New_York", "2024-03-05T17:05:09Z"},
        {5, "Asia/Tokyo", "1709658309"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ops::dateTimeString(c.style, when, false, c.zone), c.expected) << c.style;
    // The true flag selects UTC and overrides the zone; Tokyo time would be 02:05:09 on the next
    // day.
    EXPECT_EQ(ops::dateTimeString(1, when, true, "Asia/Tokyo"), "17:05:09");
    EXPECT_FALSE(ops::dateTimeString(6, when, false));
    // The fraction is cut toward zero; rounding down would give -2.
    EXPECT_EQ(ops::dateTimeString(5, -1.5, false), "-1");
}

}  // namespace
}  // namespace tavrin::textcommands
