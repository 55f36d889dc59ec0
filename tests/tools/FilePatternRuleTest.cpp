/*
 * Checks how a list of pattern rules turns a path into settings, and how that list is saved and
 * read back. resolve fills each setting separately from the first matching rule that sets it, and
 * a setting no rule sets stays empty. loadAll and saveAll share one stored text under
 * kDefaultsKey, so the storage tests write raw JSON there, load it, save it again and compare the
 * text. The fixture supplies the store; the resolve tests need none.
 */
#include <gtest/gtest.h>

#include "StoreTestSupport.h"
#include "tools/FilePatternRule.h"

namespace tavrin::tools {
namespace {

class FilePatternRuleTest : public test::StoreTest {};

using Resolved = FilePatternRule::Resolved;

TEST(FilePatternResolve, FirstRuleThatSetsASettingDecides) {
    // app.log matches both rules: the first gives true, and 8 comes from the second because the
    // first leaves it unset. app.txt matches only "*".
    const std::vector<FilePatternRule> rules = {
        {"*.log", true},
        {"*", false, 8},
    };
    EXPECT_EQ(FilePatternRule::resolve("/var/log/app.log", rules), (Resolved{true, 8}));
    EXPECT_EQ(FilePatternRule::resolve("/var/log/app.txt", rules), (Resolved{false, 8}));

    // The first rule fixes the encoding, so utf16LE loses, yet the second rule still supplies true
    // and "tsv".
    const std::vector<FilePatternRule> encodings = {
        {"*.csv", std::nullopt, std::nullopt, "windows1252"},
        {"*.csv", true, std::nullopt, "utf16LE", "tsv"},
        {"", false, 2},  // empty pattern: never matches
    };
    EXPECT_EQ(FilePatternRule::resolve("/d/a.csv", encodings),
              (Resolved{true, std::nullopt, "windows1252", "tsv"}));
    EXPECT_EQ(FilePatternRule::resolve("/d/a.txt", encodings), Resolved{});
}

TEST(FilePatternResolve, GlobSubjects) {
    struct Case {
        const char* pattern;
        const char* path;
        bool matches;
    };
    const Case cases[] = {
        {"*.log", "/x/APP.LOG", false},  // case-sensitive
        {"logs/*.txt", "/home/u/logs/a.txt", false},
        {"*/logs/*.txt", "/home/u/logs/a.txt", true},
        {"*.txt", "/home/u/logs/a.txt", true},
        {"*", "/home/u/.bashrc", true},
        {"a*", "/x/abc/def", false},  // only the file name is tested
        {"[ab]?.c", "/src/b1.c", true},
        {"\\*.c", "/src/*.c", true},
        {"", "/x/a", false},
    };
    for (const auto& c : cases) {
        FilePatternRule rule{c.pattern, true};
        EXPECT_EQ(rule.matches(c.path), c.matches) << c.pattern << " " << c.path;
    }
}

TEST_F(FilePatternRuleTest, StoredFormOmitsUnsetSettings) {
    storeText(FilePatternRule::kDefaultsKey,
              R"([{"pattern":"*.md"},{"pattern":"*.c","wrap":null,"tabWidth":4}])");
    auto rules = FilePatternRule::loadAll();
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0], FilePatternRule{"*.md"});
    EXPECT_EQ(rules[1], (FilePatternRule{"*.c", std::nullopt, 4}));

    FilePatternRule::saveAll(rules);
    EXPECT_EQ(storedText(FilePatternRule::kDefaultsKey),
              R"([{"pattern":"*.md"},{"pattern":"*.c","tabWidth":4}])");

    const std::vector<FilePatternRule> full = {{"*.log", false, 3, "UTF-8", "json"}};
    FilePatternRule::saveAll(full);
    test::StoreTest::relaunch();
    EXPECT_EQ(FilePatternRule::loadAll(), full);  // encodings are not validated
}

TEST_F(FilePatternRuleTest, UnreadableListsAndBenchRuns) {
    // A missing pattern, a setting of the wrong JSON type, a top-level object and text that is not
    // JSON each load as an empty list.
    for (const char* stored : {R"([{"wrap":true}])", R"([{"pattern":"*","tabWidth":"4"}])",
                               R"([{"pattern":"*","wrap":1}])", R"({"pattern":"*"})", "nope"}) {
        storeText(FilePatternRule::kDefaultsKey, stored);
        EXPECT_TRUE(FilePatternRule::loadAll().empty()) << stored;
    }
    // The loop's last pass left "nope" stored, so a save that wrote anything would show here.
    setBenchSuite();
    FilePatternRule::saveAll({{"*"}});
    EXPECT_EQ(storedText(FilePatternRule::kDefaultsKey), "nope");
}

}  // namespace
}  // namespace tavrin::tools
