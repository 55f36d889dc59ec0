#include "render/DocumentLanguage.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "CoreTestSupport.h"

namespace tavrin::render {
namespace {

TEST(DocumentLanguageTest, LowercasedExtension) {
    EXPECT_EQ(lowercasedExtension("/a/B.LOG"), "log");
    EXPECT_EQ(lowercasedExtension("data.Csv"), "csv");
    EXPECT_EQ(lowercasedExtension("archive.tar.GZ"), "gz");
    EXPECT_EQ(lowercasedExtension("README"), "");
    EXPECT_EQ(lowercasedExtension(".profile"), "");
    // Only A-Z change: the bytes of a UTF-8 É stay as they are.
    EXPECT_EQ(lowercasedExtension("x.\xC3\x89T"), "\xC3\x89t");
}

TEST(DocumentLanguageTest, LogSniffLevelWordsAndBracketedDates) {
    EXPECT_TRUE(looksLikeLog("12:00 WARN disk"));
    EXPECT_TRUE(looksLikeLog("x [2024-01-15 10:00] y"));
    EXPECT_FALSE(looksLikeLog("warn: lower case"));
    EXPECT_FALSE(looksLikeLog("plain prose"));
}

class DocumentLanguageDocumentTest : public testing::CoreDocumentTest {};

TEST_F(DocumentLanguageDocumentTest, ByExtensionElseALogSniffedFromPlainText) {
    const std::string log = "10:00 ERROR disk full\n";
    const std::string prose = "plain prose\n";
    struct Case {
        const char* extension;
        const std::string& text;
        std::optional<std::string> language;
    };
    const Case cases[] = {
        {"py", log, "python"},  // the extension wins over the text
        {"txt", log, "log"},    // plain text that looks like a log
        {"", log, "log"},       // no extension
        {"text", log, "log"},   //
        {"txt", prose, std::nullopt},
        {"md", log, "markdown"},     // another known extension: no sniff
        {"xyz", log, std::nullopt},  // an unknown one: no sniff either
    };
    for (const auto& c : cases) {
        const auto doc = openText(c.text);
        const auto language = documentLanguage(c.extension, doc->snapshot().pieces());
        EXPECT_EQ(language ? std::optional(language->id) : std::nullopt, c.language)
            << c.extension << " " << c.text;
    }
    // The sniff reads the first 4,096 bytes only.
    const auto late = openText(std::string(kLogSniffBytes, 'x') + log);
    EXPECT_FALSE(documentLanguage("txt", late->snapshot().pieces()));
}

}  // namespace
}  // namespace tavrin::render
