#include <gtest/gtest.h>

#include <string>

#include "textcommands/TextOperations.h"

namespace tavrin::textcommands {
namespace {

namespace ops = TextOperations;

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
    for (const auto& c : cases) EXPECT_EQ(ops::formatJSON(c.input, "  "), c.expected) << c.name;
}

TEST(FormatXML, Cases) {
    struct Case {
        const char* name;
        std::string input;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"declaration, attributes, leaf and comment",
         R"(<?xml version="1.0"?><root><a x="1">text</a><b/><!-- c --></root>)",
         "<?xml version=\"1.0\"?>\n<root>\n  <a x=\"1\">\n    text\n  </a>\n  <b/>\n  <!-- c "
         "-->\n</root>"},
        {"mixed content", "<p>Hi <b>there</b></p>", "<p>\n  Hi\n  <b>\n    there\n  </b>\n</p>"},
        {"quoted > does not end a tag", "<a t='x>y'>v</a>", "<a t='x>y'>\n  v\n</a>"},
        {"comment and CDATA whole", "<a><!-- <x>\n --><![CDATA[ < > ]]></a>",
         "<a>\n  <!-- <x>\n -->\n  <![CDATA[ < > ]]>\n</a>"},
        {"text with a combining mark after a quote", "<a>\"\u0301 x</a>",
         "<a>\n  \"\u0301 x\n</a>"},
        {"unclosed refused", "<a>unclosed", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ops::formatXML(c.input, "  "), c.expected) << c.name;
}

TEST(FormatXML, NoExternalEntitiesAreLoaded) {
    // An external entity is neither fetched nor substituted: the text stays as written.
    const std::string xml = "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>";
    auto out = ops::formatXML(xml, "  ");
    ASSERT_TRUE(out);
    EXPECT_NE(out->find("&e;"), std::string::npos);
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
        if (!d && c.algorithm == ops::HashAlgorithm::md5) continue;  // FIPS mode
        EXPECT_EQ(d, c.hex) << ops::hashAlgorithmName(c.algorithm);
    }
    // The stored bytes are hashed as they are, also when they are not UTF-8.
    EXPECT_NE(ops::digest("\xFF", ops::HashAlgorithm::sha256),
              ops::digest("\xEF\xBF\xBD", ops::HashAlgorithm::sha256));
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
    const Case cases[] = {
        {0, "Europe/Berlin", "2024-03-05"}, {1, "Europe/Berlin", "18:05:09"},
        {2, "UTC", "2024-03-05 17:05:09"},  {3, "Africa/Cairo", "2024-03-05T19:05:09+02:00"},
        {3, "UTC", "2024-03-05T17:05:09Z"}, {4, "America/New_York", "2024-03-05T17:05:09Z"},
        {5, "Asia/Tokyo", "1709658309"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ops::dateTimeString(c.style, when, false, c.zone), c.expected) << c.style;
    EXPECT_EQ(ops::dateTimeString(1, when, true, "Asia/Tokyo"), "17:05:09");
    EXPECT_FALSE(ops::dateTimeString(6, when, false));
    EXPECT_EQ(ops::dateTimeString(5, -1.5, false), "-1");
}

}  // namespace
}  // namespace tavrin::textcommands
