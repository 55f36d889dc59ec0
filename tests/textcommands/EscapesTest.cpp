/*
 * Runs the text encoders and decoders of TextOperations over one table of inputs and results, then
 * checks the numbered Unicode normalization forms. Encoders return a plain string and decoders an
 * optional one, so a small adapter gives both the same signature. An empty optional means that the
 * input was refused as a whole.
 */
#include <gtest/gtest.h>

#include <string>

#include "textcommands/TextOperations.h"

namespace tavrin::textcommands {
namespace {

namespace ops = TextOperations;
using Opt = std::optional<std::string>;

TEST(Escapes, EncodersAndDecoders) {
    struct Case {
        const char* name;
        std::function<Opt(std::string_view)> op;
        std::string input;
        Opt expected;
    };
    // Wraps a function that cannot report failure so that its string becomes a filled optional.
    // Operations that already return an optional go into the table directly.
    const auto plain = [](std::string (*f)(std::string_view)) {
        return [f](std::string_view t) -> Opt { return f(t); };
    };
    // Strictness differs between decoders. jsonUnescape refuses an unknown escape or a final
    // backslash, while unicodeUnescape keeps both as typed; unknown entities also stay. Entities
    // are decoded in one pass, so "&amp;amp;" gives "&amp;" and not "&". The pair d83d, de00 joins
    // to U+1F600: 0x10000 + 0x3D * 0x400 + 0x200. unicodeEscape also escapes a plain "e" when a
    // combining accent follows it.
    const Case cases[] = {
        {"base64 encode", plain(ops::base64Encode), "h\u00e9llo!", "aMOpbGxvIQ=="},
        {"base64 one byte", plain(ops::base64Encode), "a", "YQ=="},
        {"base64 decode, skipping breaks", ops::base64Decode, "  aMOp\nbGxvIQ==\n", "h\u00e9llo!"},
        {"base64 padding optional", ops::base64Decode, "YQ", "a"},
        {"base64 decode not UTF-8", ops::base64Decode, "/w==", std::nullopt},
        {"base64 lone symbol", ops::base64Decode, "YQ=Y", std::nullopt},
        {"url encode", plain(ops::urlEncode), "a b%&=\u00e9/?", "a%20b%25&=%C3%A9/?"},
        {"url decode", ops::urlDecode, "a%20b+%C3%A9", "a b+\u00e9"},
        {"url decode short escape", ops::urlDecode, "a%2", std::nullopt},
        {"url decode not hex", ops::urlDecode, "%zz", std::nullopt},
        {"url decode not UTF-8", ops::urlDecode, "%FF", std::nullopt},
        {"html encode", plain(ops::htmlEncode), "<a href=\"x\">'&'</a>",
         "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;"},
        {"xml escape", plain(ops::xmlEscape), "'&'", "&apos;&amp;&apos;"},
        {"entities", plain(ops::decodeEntities),
         "&lt;&amp;amp;&#39;&#x1F600;&#65;&nbsp;&bogus;&#xD800;&toolongname;&",
         "<&amp;'\U0001F600A\u00a0&bogus;&#xD800;&toolongname;&"},
        {"entity name of nine characters", plain(ops::decodeEntities), "&#00000065;", "A"},
        {"json escape", plain(ops::jsonEscape), "a\"\\/\b\f\n\r\t\x01\x7f\u00e9",
         "a\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\x7f\u00e9"},
        {"json unescape", ops::jsonUnescape, "a\\\"\\/\\u00e9\\ud83d\\ude00\"raw",
         "a\"/\u00e9\U0001F600\"raw"},
        {"json unescape lone low surrogate", ops::jsonUnescape, "\\udc00", std::nullopt},
        {"json unescape broken pair", ops::jsonUnescape, "\\ud83dx", std::nullopt},
        {"json unescape short", ops::jsonUnescape, "\\u12", std::nullopt},
        {"json unescape unknown escape", ops::jsonUnescape, "\\x", std::nullopt},
        {"json unescape final backslash", ops::jsonUnescape, "a\\", std::nullopt},
        {"hex encode", plain(ops::hexEncode), "A\u00e9", "41c3a9"},
        {"hex decode with spaces and fullwidth", ops::hexDecode, "41 c3\nA9 \uff14\uff11",
         "A\u00e9A"},
        {"hex decode odd", ops::hexDecode, "414", std::nullopt},
        {"hex decode 0x", ops::hexDecode, "0x41", std::nullopt},
        {"hex decode not UTF-8", ops::hexDecode, "ff", std::nullopt},
        {"hex decode nothing", ops::hexDecode, " \n", ""},
        {"unicode escape", plain(ops::unicodeEscape), "a\r\n\u00e9e\u0301\U0001F600",
         "a\r\n\\u00e9\\u0065\\u0301\\ud83d\\ude00"},
        {"unicode unescape", ops::unicodeUnescape, "\\u00e9\\u{1F600}\\x\\ud83d\\ude00\\",
         "\u00e9\U0001F600\\x\U0001F600\\"},
        {"unicode unescape braces too long", ops::unicodeUnescape, "\\u{0000041}", std::nullopt},
        {"unicode unescape surrogate in braces", ops::unicodeUnescape, "\\u{D800}", std::nullopt},
        {"unicode unescape lone low", ops::unicodeUnescape, "\\uDC00", std::nullopt},
        {"unicode unescape unclosed", ops::unicodeUnescape, "\\u{41", std::nullopt},
        {"rot13", plain(ops::rot13Text), "Hello, \u00e9 Zz", "Uryyb, \u00e9 Mm"},
    };
    // An empty string and an empty optional compare as different, so decoding only blanks as hex
    // must succeed with "" and not fail.
    for (const auto& c : cases) EXPECT_EQ(c.op(c.input), c.expected) << c.name;
}

TEST(Escapes, NormalizationForms) {
    const std::string text = "e\u0301\ufb01";  // e + combining acute, the fi ligature
    // Forms 0 and 2 compose, 1 and 3 decompose. Only 2 and 3 apply compatibility mappings, so the
    // ligature survives form 0 but becomes "fi" in form 2.
    EXPECT_EQ(ops::normalizeUnicode(text, 0), "\u00e9\ufb01");
    EXPECT_EQ(ops::normalizeUnicode("\u00e9", 1), "e\u0301");
    EXPECT_EQ(ops::normalizeUnicode(text, 2), "\u00e9fi");
    EXPECT_EQ(ops::normalizeUnicode(text, 3), "e\u0301fi");
    // The valid form numbers end at 3; a number beyond them gives no result instead of falling
    // back to some form.
    EXPECT_FALSE(ops::normalizeUnicode(text, 4));
}

}  // namespace
}  // namespace tavrin::textcommands
