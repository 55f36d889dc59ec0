/*
 * Checks how snippet bodies expand and how stored snippets are found. Expansion takes a body and a
 * set of variable values and returns the final text with its cursor stops. The store tests save a
 * list to user defaults and look entries up by abbreviation and language, including after a
 * relaunch and with an unreadable list.
 */
#include <gtest/gtest.h>

#include <regex>

#include "StoreTestSupport.h"
#include "tools/Snippet.h"

namespace tavrin::tools {
namespace {

using SnippetEngine::Stop;

struct ExpandCase {
    const char* body;
    const char* text;
    // Each stop is a number with start and end byte offsets into the expanded text, end exclusive.
    // They are listed by rising number with 0 last; equal numbers stay in text order.
    std::vector<Stop> stops;
};

TEST(SnippetEngine, ExpandsBodies) {
    const SnippetEngine::Variables vars{"2024-05-01", "09:30", "a.txt", "clip"};
    // In the first case the placeholder "i" covers bytes 4 to 5, the empty $2 sits at 9 and $0 at
    // 11, between the braces. A body without $0 gets a final stop at its end. Stop numbers have
    // one digit, so $12 is stop 1 followed by a "2". Placeholders may nest braces, but variables
    // inside them stay literal, and malformed markers are kept as text.
    const ExpandCase cases[] = {
        {"for ${1:i} in $2 {$0}", "for i in  {}", {{1, 4, 5}, {2, 9, 9}, {0, 11, 11}}},
        {"plain", "plain", {{0, 5, 5}}},
        {"${1:a}-$1", "a-", {{1, 0, 1}, {1, 2, 2}, {0, 2, 2}}},
        {"$2 $1", " ", {{1, 1, 1}, {2, 0, 0}, {0, 1, 1}}},
        {"\\$1", "$1", {{0, 2, 2}}},
        {"\\n", "\\n", {{0, 2, 2}}},
        {"$DATE", "2024-05-01", {{0, 10, 10}}},
        {"$TIME|$FILENAME|$CLIPBOARD", "09:30|a.txt|clip", {{0, 16, 16}}},
        {"$DATES", "$DATES", {{0, 6, 6}}},
        {"$date", "$date", {{0, 5, 5}}},
        {"${1:a{b}c}", "a{b}c", {{1, 0, 5}, {0, 5, 5}}},
        {"${1:a{b}c", "${1:a{b}c", {{0, 9, 9}}},
        {"${1:$DATE}", "$DATE", {{1, 0, 5}, {0, 5, 5}}},
        {"$12", "2", {{1, 0, 0}, {0, 1, 1}}},
        {"${12}", "${12}", {{0, 5, 5}}},
        {"${1}x${}", "x${}", {{1, 0, 0}, {0, 4, 4}}},
        {"${1:}", "", {{1, 0, 0}, {0, 0, 0}}},
        {"a$", "a$", {{0, 2, 2}}},
        {"$ $x", "$ $x", {{0, 4, 4}}},
        {"\xC3\xA9$1", "\xC3\xA9", {{1, 2, 2}, {0, 2, 2}}},
        {"$0a$0", "a", {{0, 0, 0}, {0, 1, 1}}},
        {"$3$1$3", "", {{1, 0, 0}, {3, 0, 0}, {3, 0, 0}, {0, 0, 0}}},
        // Invalid bytes become U+FFFD before the stops are placed.
        {"\xFF$1", "\xEF\xBF\xBD", {{1, 3, 3}, {0, 3, 3}}},
    };
    for (const auto& c : cases) {
        auto result = SnippetEngine::expand(c.body, vars);
        EXPECT_EQ(result.text, c.text) << c.body;
        EXPECT_EQ(result.stops, c.stops) << c.body;
    }
}

TEST(SnippetEngine, CurrentVariablesUseFixedPatterns) {
    auto vars = SnippetEngine::Variables::current("f.txt", "clip");
    // The clock moves between runs, so only the shape of date and time can be checked.
    EXPECT_TRUE(std::regex_match(vars.date, std::regex(R"(\d{4}-\d{2}-\d{2})"))) << vars.date;
    EXPECT_TRUE(std::regex_match(vars.time, std::regex(R"(\d{2}:\d{2})"))) << vars.time;
    EXPECT_EQ(vars.fileName, "f.txt");
    EXPECT_EQ(vars.clipboard, "clip");
}

class SnippetStoreTest : public test::StoreTest {};

TEST_F(SnippetStoreTest, LookupByAbbreviationAndLanguage) {
    // An empty language list means that the snippet applies everywhere.
    const std::vector<Snippet> list = {
        {"swift for", "for", "for $1 in $2 {}", {"swift"}},
        {"any for", "for", "for (;;) {}", {}},
        {"py def", "def", "def $1():", {"python"}},
    };
    SnippetStore::save(list);
    // Both "for" entries fit Swift, and the language-bound one, which is also first in the list,
    // is returned.
    EXPECT_EQ(SnippetStore::snippet("for", "swift")->name, "swift for");
    EXPECT_EQ(SnippetStore::snippet("for", "python")->name, "any for");
    EXPECT_EQ(SnippetStore::snippet("for", std::nullopt)->name, "any for");
    EXPECT_EQ(SnippetStore::snippet("def", "python")->name, "py def");
    // A snippet bound to a language is not offered when the language is unknown. Language names
    // and abbreviations must also match in letter case.
    EXPECT_FALSE(SnippetStore::snippet("def", std::nullopt));
    EXPECT_FALSE(SnippetStore::snippet("def", "Python"));
    EXPECT_FALSE(SnippetStore::snippet("FOR", "swift"));
    EXPECT_FALSE(SnippetStore::snippet("", std::nullopt));

    // Read afresh: a saved change is found by the next lookup.
    SnippetStore::save({{"new", "for", "x", {}}});
    EXPECT_EQ(SnippetStore::snippet("for", "swift")->name, "new");
    relaunch();
    EXPECT_EQ(SnippetStore::load(), (std::vector<Snippet>{{"new", "for", "x", {}}}));
}

TEST_F(SnippetStoreTest, UnreadableListAndBenchRuns) {
    // The second entry lacks "languages", which makes the whole list unreadable, so even the
    // well-formed "a" cannot be found.
    storeText(
        SnippetStore::kDefaultsKey,
        R"([{"name":"a","abbreviation":"a","body":"x","languages":[]},{"name":"b","abbreviation":"b","body":"x"}])");
    EXPECT_TRUE(SnippetStore::load().empty());
    EXPECT_FALSE(SnippetStore::snippet("a", std::nullopt));

    // With the benchmark variable set, a list passed to save does not come back from load.
    setBenchSuite();
    SnippetStore::save({{"n", "n", "b", {}}});
    EXPECT_TRUE(SnippetStore::load().empty());
}

}  // namespace
}  // namespace tavrin::tools
