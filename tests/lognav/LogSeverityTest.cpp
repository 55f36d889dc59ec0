/*
 * Checks how a log line gets its severity and how the user's patterns are kept. Classification
 * tries the patterns in their order, then falls back to built-in level words, and looks only at
 * the first 4,096 bytes of a line. The early tests compile rules from literal() and regex() and
 * classify sample lines; the later ones cover severity ranges, the JSON form of a pattern and its
 * storage in the user defaults. The storage tests share process-wide state, which their fixture
 * resets around each test.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lognav/CompiledLogSeverityRules.h"
#include "lognav/LogSeverity.h"
#include "lognav/LogSeverityPatternStore.h"
#include "platform/UserDefaults.h"
#include "support/TestSupport.h"

namespace tavrin::lognav {
namespace {

// The fields are filled by position, and the two adjacent booleans (regex, then case sensitivity)
// would compile just as well if swapped.
LogSeverityPattern literal(std::string text, LogSeverity level, bool caseSensitive = false) {
    return {std::move(text), false, caseSensitive, level, {}};
}
// Nothing is compiled here, so an invalid expression such as "(" can be built and handed to the
// rules.
LogSeverityPattern regex(std::string text, LogSeverity level, bool caseSensitive = false) {
    return {std::move(text), true, caseSensitive, level, {}};
}

TEST(LogSeverityTest, BuiltInWordsNeedWholeUpperCaseWords) {
    // Letters, digits and underscores extend a word, so "INFO123" and "ERROR_CODE" are not level
    // words, while brackets, spaces and bytes above ASCII end one.
    struct Case {
        std::string line;
        LogSeverity expected;
    } cases[] = {
        {"2024-03-07 14:05:09 ERROR disk full", LogSeverity::error},
        {"[WARN] low memory", LogSeverity::warn},
        {"E 12:00:00 FATAL boom", LogSeverity::fatal},  // one-letter word is no level word
        {"fatal error in module", LogSeverity::none},
        {"Warning: deprecated", LogSeverity::none},
        {"ERRORS were found", LogSeverity::none},
        {"ERROR_CODE=5", LogSeverity::none},
        {"INFO123 started", LogSeverity::none},
        {"xINFO started", LogSeverity::none},
        {"CRITICALS only", LogSeverity::none},     // nine bytes
        {"DEBUG then ERROR", LogSeverity::debug},  // first level word wins
        {"caf\xC3\xA9INFO x", LogSeverity::info},  // non-ASCII bytes separate words
        {"ERR", LogSeverity::error},
        {"TRACE", LogSeverity::trace},
        {"", LogSeverity::none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CompiledLogSeverityRules::builtInLevel(c.line), c.expected) << c.line;
        // Without patterns, classify() has only the built-in words to go by, so both calls must
        // agree.
        EXPECT_EQ(CompiledLogSeverityRules::empty()->classify(c.line), c.expected) << c.line;
    }
}

TEST(LogSeverityTest, WordCutAtThePrefixLimitIsNotJudged) {
    std::string line(kSeverityLinePrefixLimit - 1, ' ');
    line += "ERROR";
    // The padding puts a space after "ERROR", so the word is whole in the line and only the limit
    // can keep it from being judged.
    line.resize(5000, ' ');
    // "ERROR" starts at 4,095: the byte at 4,096 is a letter, so the scan stops.
    EXPECT_EQ(CompiledLogSeverityRules::builtInLevel(line), LogSeverity::none);
    // A word that ends exactly at the limit is judged.
    std::string fits(kSeverityLinePrefixLimit - 4, ' ');
    // "WARN" fills bytes 4,092 to 4,095. The space at 4,096 shows that the word ended there and
    // was not cut.
    fits += "WARN  more text";
    EXPECT_EQ(CompiledLogSeverityRules::builtInLevel(fits), LogSeverity::warn);
}

TEST(LogSeverityTest, PatternsComeFirstAndFirstMatchWins) {
    CompiledLogSeverityRules rules(LogSeverityRules{{
        literal("error", LogSeverity::warn),
        regex("time(out)?", LogSeverity::notice),
        literal("Timeout", LogSeverity::fatal, /*caseSensitive=*/true),
    }});
    // The matchers hold all three patterns in their given order, while the other two lists split
    // them by kind. Precedence has to follow the common order: below, a regex beats a literal that
    // comes after it.
    EXPECT_EQ(rules.matchers().size(), 3u);
    EXPECT_EQ(rules.literals().size(), 2u);
    EXPECT_EQ(rules.regexes().size(), 1u);
    EXPECT_EQ(rules.classify("ERROR and more"),
              LogSeverity::warn);  // patterns before built-in words
    // Three things match here: the regex, which ignores case, the exact literal "Timeout" and the
    // built-in word FATAL. The regex stands first among them and decides.
    EXPECT_EQ(rules.classify("connection Timeout FATAL"),
              LogSeverity::notice);  // earlier pattern wins
    EXPECT_EQ(rules.classify("plain INFO line"),
              LogSeverity::info);  // falls back to built-in words
    EXPECT_EQ(rules.classify("plain line"), LogSeverity::none);
}

// Bounded classification: a regular expression stopped by its check or the
// time limit counts as no match, is reported, and later rules still decide;
// the matchers keep no bound afterwards.
TEST(LogSeverityTest, BoundedClassificationReportsStoppedExpressions) {
    CompiledLogSeverityRules rules(LogSeverityRules{{
        regex("(a|aa)+$", LogSeverity::fatal, true),
        literal("careful", LogSeverity::warn),
    }});
    // The 40 letters can be split into "a" and "aa" in about 165 million ways, and each fails at
    // "!" because $ needs the end of the line. Backtracking through them takes long enough for a
    // bound to strike.
    const std::string slow = std::string(40, 'a') + "! careful";
    const auto* bytes = reinterpret_cast<const uint8_t*>(slow.data());
    int checks = 0;
    // The limit argument is 0 here, so the stop is left to the callback, which returns true from
    // its fourth call on. The stopped rule then counts as no match and "careful" decides.
    auto stopped = rules.classifyBounded(bytes, slow.size(), 0, [&] { return ++checks > 3; });
    EXPECT_TRUE(stopped.stopped);
    EXPECT_EQ(stopped.level, LogSeverity::warn);
    // ICU's own limit stops it too when the check never fires.
    stopped = rules.classifyBounded(bytes, slow.size(), 20, [] { return false; });
    EXPECT_TRUE(stopped.stopped);
    // A fast line is not stopped and matches as without bounds.
    const std::string fast = "aaaa";
    const auto quick = rules.classifyBounded(reinterpret_cast<const uint8_t*>(fast.data()),
                                             fast.size(), 20, [] { return false; });
    EXPECT_FALSE(quick.stopped);
    EXPECT_EQ(quick.level, LogSeverity::fatal);
    EXPECT_EQ(rules.classify(fast), LogSeverity::fatal);
}

// A regex whose required bytes are missing from a line is skipped; the
// skip must never change a verdict.
TEST(LogSeverityTest, RequiredLiteralPrefilterKeepsEveryVerdict) {
    CompiledLogSeverityRules rules(LogSeverityRules{{
        regex("status=5\\d\\d", LogSeverity::error, /*caseSensitive=*/true),
        regex("time(d)? ?out", LogSeverity::warn),
        regex("kelvin", LogSeverity::notice),
        regex("(?i)panic", LogSeverity::fatal, /*caseSensitive=*/true),
    }});
    // The literal ends before \d, because it may hold only bytes that are present in every
    // possible match.
    EXPECT_EQ(rules.regexes()[0].requiredLiteral,
              std::vector<uint8_t>({'s', 't', 'a', 't', 'u', 's', '=', '5'}));
    // The optional "d" and space cannot belong to the literal: "Timeout" matches without them.
    EXPECT_EQ(rules.regexes()[1].requiredLiteral, std::vector<uint8_t>({'t', 'i', 'm', 'e'}));
    // The rule is marked case-sensitive but (?i) overrides that inside the expression. Searching
    // for the bytes "panic" would wrongly skip the line "PANIC in worker" below.
    EXPECT_TRUE(rules.regexes()[3].requiredLiteral.empty());  // inline flags: no literal
    // The cases aim at lines that a plain byte search would lose. "TIMED OUT" needs a search that
    // ignores ASCII case, and the Kelvin sign is three bytes that match "k" only through Unicode
    // case folding, so "kelvin" is not found there byte for byte.
    struct Case {
        const char* line;
        LogSeverity expected;
    } cases[] = {
        {"GET /x status=503 took=3ms", LogSeverity::error},
        {"GET /x status=200 took=3ms", LogSeverity::none},
        {"GET /x Status=503", LogSeverity::none},  // case-sensitive rule
        {"upstream TIMED OUT after 3s", LogSeverity::warn},
        {"upstream Timeout", LogSeverity::warn},
        {"upstream tim", LogSeverity::none},
        {"\xE2\x84\xAA"
         "elvin probe",
         LogSeverity::notice},  // Kelvin sign folds to "k"
        {"kelvin probe", LogSeverity::notice},
        {"PANIC in worker", LogSeverity::fatal},
        {"plain INFO line", LogSeverity::info},
    };
    for (const auto& c : cases) EXPECT_EQ(rules.classify(c.line), c.expected) << c.line;
}

TEST(LogSeverityTest, LiteralCaseFoldingIsAsciiOnly) {
    // Neither literal is case-sensitive, yet only A to Z fold. The small é is C3 A9 and the
    // capital C3 89, so "ÉTÉ" does not match "été".
    CompiledLogSeverityRules rules(LogSeverityRules{{
        literal("timeout", LogSeverity::warn),
        literal("\xC3\xA9t\xC3\xA9", LogSeverity::error),  // "été"
    }});
    EXPECT_EQ(rules.classify("TimeOut after 5s"), LogSeverity::warn);
    EXPECT_EQ(rules.classify("TIMEOUT"), LogSeverity::warn);
    EXPECT_EQ(rules.classify("\xC3\xA9t\xC3\xA9 x"), LogSeverity::error);
    EXPECT_EQ(rules.classify("\xC3\x89T\xC3\x89 x"), LogSeverity::none);  // "ÉTÉ"

    // True for a literal that is not marked case-sensitive but contains a non-ASCII letter, since
    // that letter matches only as typed. The false cases each lack one condition: only ASCII
    // letters, already case-sensitive, a regex, or a sign that is no letter.
    EXPECT_TRUE(literal("\xC3\xA9t\xC3\xA9", LogSeverity::error).requiresExactCase());
    EXPECT_FALSE(literal("timeout", LogSeverity::warn).requiresExactCase());
    EXPECT_FALSE(literal("\xC3\xA9", LogSeverity::warn, true).requiresExactCase());
    EXPECT_FALSE(regex("\xC3\xA9", LogSeverity::warn).requiresExactCase());
    EXPECT_FALSE(
        literal("\xE2\x82\xAC", LogSeverity::warn).requiresExactCase());  // € is not alphabetic
}

TEST(LogSeverityTest, MatchingSeesOnlyTheFirst4096Bytes) {
    CompiledLogSeverityRules literalRules(
        LogSeverityRules{{literal("XXXXX", LogSeverity::error, true)}});
    CompiledLogSeverityRules regexRules(
        LogSeverityRules{{regex("XXXXX", LogSeverity::error, true)}});
    // At 4,091 the five bytes end exactly at the limit (4,091 + 5 = 4,096) and match. At 4,094
    // only two of them lie inside, so neither kind of matcher may find the text.
    for (size_t at : {size_t{4091}, size_t{4094}}) {
        std::string line(6000, '.');
        line.replace(at, 5, "XXXXX");
        LogSeverity expected = at == 4091 ? LogSeverity::error : LogSeverity::none;
        EXPECT_EQ(literalRules.classify(line), expected) << at;
        EXPECT_EQ(regexRules.classify(line), expected) << at;
    }
}

TEST(LogSeverityTest, BadRegexIsReportedAndSkipped) {
    CompiledLogSeverityRules rules(LogSeverityRules{{
        regex("(", LogSeverity::fatal),
        literal("", LogSeverity::fatal),
        literal("disk", LogSeverity::warn),
    }});
    // Only "(" is reported. The empty literal is dropped without an error; if kept, it would match
    // every line and make "disk full" fatal.
    ASSERT_EQ(rules.compileErrors().size(), 1u);
    EXPECT_EQ(rules.compileErrors()[0].first, "(");
    EXPECT_FALSE(rules.compileErrors()[0].second.empty());
    EXPECT_EQ(rules.matchers().size(), 1u);
    EXPECT_EQ(rules.classify("disk full"), LogSeverity::warn);
    EXPECT_EQ(rules.classify(""), LogSeverity::none);

    // An empty line is still given to the regexes, so an expression that matches nothing but
    // emptiness can classify it.
    CompiledLogSeverityRules emptyMatch(LogSeverityRules{{regex("^$", LogSeverity::notice)}});
    EXPECT_EQ(emptyMatch.classify(""), LogSeverity::notice);
    EXPECT_EQ(emptyMatch.classify("x"), LogSeverity::none);
}

// One const rule set is shared by four threads. An ICU matcher carries the state of its current
// match and must not be used by two threads at once, so classify() has to keep such state apart.
TEST(LogSeverityTest, RegexRulesClassifyConcurrently) {
    auto rules = std::make_shared<const CompiledLogSeverityRules>(LogSeverityRules{{
        regex("\\bdisk\\b", LogSeverity::error),
        regex("slow", LogSeverity::warn),
    }});
    std::vector<std::thread> threads;
    // Mismatches are counted atomically across the threads and checked once after the join.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                // This line matches both rules and the first decides. "diskette" below fails the
                // word boundary after "disk", so that line falls through to the built-in INFO.
                if (rules->classify("the disk is slow") != LogSeverity::error) ++wrong;
                if (rules->classify("a slow query") != LogSeverity::warn) ++wrong;
                if (rules->classify("diskette INFO") != LogSeverity::info) ++wrong;
            }
        });
    }
    // The threads use the rules and the counter by reference, so they must end before these go out
    // of scope. Destroying a thread that is still joinable would also terminate the program.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(LogSeverityTest, RangesPresetsAndDescriptions) {
    using R = LogSeverityRange;
    // No range at all is preset 0. A range that equals no preset, such as warn to error, has
    // neither an index nor a title.
    EXPECT_EQ(R::gatePresetIndex(std::nullopt), 0u);
    EXPECT_EQ(R::gatePresetIndex(R{LogSeverity::trace, LogSeverity::debug}), 5u);
    EXPECT_EQ(R::gatePresetIndex(R{LogSeverity::warn, LogSeverity::error}), std::nullopt);
    EXPECT_EQ(R::gateTitle(R{LogSeverity::warn, LogSeverity::error}), std::nullopt);
    EXPECT_EQ(R::gateTitle(R{LogSeverity::none, LogSeverity::none}), "No severity");
    // Equal edges give a single name, and an upper edge of fatal reads "and above". Fatal to fatal
    // meets both conditions, and the single name wins.
    EXPECT_EQ((R{LogSeverity::warn, LogSeverity::error}.description()), "Warn to Error");
    EXPECT_EQ((R{LogSeverity::info, LogSeverity::fatal}.description()), "Info and above");
    EXPECT_EQ((R{LogSeverity::fatal, LogSeverity::fatal}.description()), "Fatal");

    // Levels are stored as numbers: 6 is error and 3 is info, so this range is upside down and
    // still decodes. A number that is no level, such as 8, or a missing edge makes decoding fail.
    auto decoded = R::fromJson(nlohmann::json::parse(R"({"minimum":6,"maximum":3})"));
    ASSERT_TRUE(decoded);  // the order of the edges is not checked
    EXPECT_EQ(*decoded, (R{LogSeverity::error, LogSeverity::info}));
    EXPECT_EQ(R::fromJson(decoded->toJson()), decoded);
    EXPECT_FALSE(R::fromJson(nlohmann::json::parse(R"({"minimum":8,"maximum":3})")));
    EXPECT_FALSE(R::fromJson(nlohmann::json::parse(R"({"minimum":1})")));
}

TEST(LogSeverityTest, PatternCodingKeepsUnknownKeys) {
    auto json = nlohmann::json::parse(
        R"({"pattern":"oops","regex":false,"caseSensitive":true,"level":6,"color":"red","extra":{"a":[1,2.5,null]}})");
    auto pattern = LogSeverityPattern::fromJson(json);
    ASSERT_TRUE(pattern);
    EXPECT_EQ(pattern->level, LogSeverity::error);
    EXPECT_EQ(pattern->unknownFields.size(), 2u);
    // Both sides are compared as parsed values, so the order of keys in the text does not matter.
    EXPECT_EQ(nlohmann::json::parse(pattern->toJson().dump()), json);

    // An unknown field named like a known key never overrides it.
    LogSeverityPattern shadow = *pattern;
    shadow.unknownFields["level"] = 1;
    EXPECT_EQ(shadow.toJson()["level"], 6);

    // In turn: a missing level, a level out of range, a string for a boolean, a number for the
    // pattern, and a value that is no object. Each must give an empty result.
    for (const char* bad : {R"({"pattern":"x","regex":false,"caseSensitive":true})",
                            R"({"pattern":"x","regex":false,"caseSensitive":true,"level":9})",
                            R"({"pattern":"x","regex":"no","caseSensitive":true,"level":1})",
                            R"({"pattern":1,"regex":false,"caseSensitive":true,"level":1})", "5"}) {
        EXPECT_FALSE(LogSeverityPattern::fromJson(nlohmann::json::parse(bad))) << bad;
    }
}

class SeverityPatternStoreTest : public test::ManualLoopTest {
protected:
    void SetUp() override {
        ManualLoopTest::SetUp();
        platform::UserDefaults::resetStandard();
    }
    void TearDown() override {
        // The variable outlives a test because it belongs to the process. Left set, it would keep
        // save() from writing in the tests that follow.
        unsetenv(LogSeverityPatternStore::kBenchSuiteVariable);
        platform::UserDefaults::resetStandard();
        ManualLoopTest::TearDown();
    }
    // Writes raw bytes under the store's own key without going through save(), so a test can plant
    // data that save() would not produce.
    static void store(const std::string& text) {
        platform::UserDefaults::standard().setData(LogSeverityPatternStore::kDefaultsKey,
                                                   std::vector<uint8_t>(text.begin(), text.end()));
    }
};

TEST_F(SeverityPatternStoreTest, OpaqueElementsSurviveLoadAndSave) {
    EXPECT_TRUE(LogSeverityPatternStore::loadStoredElements().empty());
    EXPECT_TRUE(LogSeverityPatternStore::loadRules().patterns.empty());

    // The second element lacks "caseSensitive" and the third is a bare number. Neither decodes as
    // a pattern, but both must keep their place and content.
    const std::string stored =
        R"([{"pattern":"a","regex":false,"caseSensitive":false,"level":5},)"
        R"({"pattern":"b","regex":false,"level":6},)"
        R"(5,)"
        R"({"pattern":"c","regex":true,"caseSensitive":true,"level":7,"future":true}])";
    store(stored);
    auto elements = LogSeverityPatternStore::loadStoredElements();
    ASSERT_EQ(elements.size(), 4u);
    EXPECT_TRUE(elements[0].isPattern());
    EXPECT_FALSE(elements[1].isPattern());
    EXPECT_FALSE(elements[2].isPattern());
    ASSERT_TRUE(elements[3].isPattern());
    EXPECT_EQ(elements[3].asPattern()->unknownFields.at("future"), true);

    // Rules are built from the decodable elements only, so four stored elements yield two
    // patterns, still in order.
    auto rules = LogSeverityPatternStore::loadRules();
    ASSERT_EQ(rules.patterns.size(), 2u);
    EXPECT_EQ(rules.patterns[0].pattern, "a");
    EXPECT_EQ(rules.patterns[1].pattern, "c");

    // Saving what was loaded must reproduce the stored array, including the opaque elements and
    // the unknown key "future".
    LogSeverityPatternStore::save(elements);
    auto data = platform::UserDefaults::standard().dataValue(LogSeverityPatternStore::kDefaultsKey);
    ASSERT_TRUE(data);
    EXPECT_EQ(nlohmann::json::parse(data->begin(), data->end()), nlohmann::json::parse(stored));
    EXPECT_EQ(LogSeverityPatternStore::loadStoredElements(), elements);
}

TEST_F(SeverityPatternStoreTest, UnreadableDataLoadsEmptyAndBenchSuiteWritesNothing) {
    store("not json");
    EXPECT_TRUE(LogSeverityPatternStore::loadStoredElements().empty());
    // Valid JSON, but an object where an array is expected, so it loads as empty just like text
    // that is no JSON.
    store(R"({"pattern":"a"})");
    EXPECT_TRUE(LogSeverityPatternStore::loadStoredElements().empty());

    // A readable empty array is stored first, so the final check can tell a skipped write from a
    // successful one: had save() written, one element would load.
    store("[]");
    setenv(LogSeverityPatternStore::kBenchSuiteVariable, "", 1);
    LogSeverityPatternStore::save(
        {LogSeverityPatternStore::StoredElement::pattern(literal("x", LogSeverity::warn))});
    EXPECT_TRUE(LogSeverityPatternStore::loadStoredElements().empty());
}

}  // namespace
}  // namespace tavrin::lognav
