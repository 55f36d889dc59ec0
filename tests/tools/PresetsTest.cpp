/*
 * Exercises the saved presets and histories, which live as JSON text under separate user-defaults
 * keys. Most tests save through a store, load again and compare order and content, or plant raw
 * text under a key to see what a load makes of it. Lists run newest first, and an unreadable value
 * counts as empty until the next write replaces it. The last test checks the JSON decoding of a
 * single replace pair without touching the defaults.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "StoreTestSupport.h"
#include "tools/Presets.h"

namespace tavrin::tools {
namespace {

class PresetsTest : public test::StoreTest {};

// Only name and query vary; the mixed flags and the non-empty replacement are the same for each
// preset built here.
NamedSearch search(std::string name, std::string query = "q") {
    return NamedSearch{std::move(name), std::move(query), true, false, true, false, "r"};
}

// Reduces a list to its names, so that order can be compared without spelling out whole records.
std::vector<std::string> names(const std::vector<NamedSearch>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.name);
    return out;
}

TEST_F(PresetsTest, SaveUpsertsByNameNewestFirst) {
    // Each save puts its preset at the front, so saving from "e" down to "a" leaves the list in
    // alphabetical order.
    for (const char* name : {"e", "d", "c", "b", "a"}) NamedSearchStore::save(search(name));
    EXPECT_EQ(names(NamedSearchStore::load()), (std::vector<std::string>{"a", "b", "c", "d", "e"}));

    // Saving an existing name moves it to the front and takes the new query; the other four keep
    // their relative order.
    NamedSearchStore::save(search("c", "new"));
    auto list = NamedSearchStore::load();
    EXPECT_EQ(names(list), (std::vector<std::string>{"c", "a", "b", "d", "e"}));
    EXPECT_EQ(list[0].query, "new");

    NamedSearchStore::save(search("f"));
    EXPECT_EQ(names(NamedSearchStore::load()).front(), "f");
    EXPECT_EQ(NamedSearchStore::load().size(), 6u);

    // A canonically equivalent name (e + combining acute) replaces "é".
    NamedSearchStore::save(search("\xC3\xA9"));
    NamedSearchStore::save(search("e\xCC\x81", "decomposed"));
    // Six presets plus one for both spellings of the accented name make seven. The query shows
    // that the later save won.
    list = NamedSearchStore::load();
    EXPECT_EQ(list.size(), 7u);
    EXPECT_EQ(list[0].query, "decomposed");
}

TEST_F(PresetsTest, DeleteWritesBackEvenWhenAbsent) {
    NamedSearchStore::save(search("b"));
    NamedSearchStore::save(search("a"));
    // An unknown name leaves the entries and their order alone.
    NamedSearchStore::deleteNamed("zz");
    EXPECT_EQ(names(NamedSearchStore::load()), (std::vector<std::string>{"a", "b"}));
    NamedSearchStore::deleteNamed("a");
    EXPECT_EQ(names(NamedSearchStore::load()), (std::vector<std::string>{"b"}));

    // Deleting on an unreadable value writes a readable empty list.
    storeText(NamedSearch::kDefaultsKey, "{broken");
    NamedSearchStore::deleteNamed("x");
    // The raw text is compared because a load would return an empty list for the broken value as
    // well.
    EXPECT_EQ(storedText(NamedSearch::kDefaultsKey), "[]");
}

TEST_F(PresetsTest, UnreadableValueLoadsEmptyAndStaysUntilNextWrite) {
    // In turn: text that is not JSON, an object instead of an array, an entry without "escapes",
    // and a string where a boolean belongs. One bad entry makes the whole list unreadable.
    for (
        const char* stored :
        {"not json", R"({"name":"a"})",
         R"([{"name":"a","query":"q","caseSensitive":true,"wholeWord":false,"regex":false,"replacement":""}])",
         R"([{"name":"a","query":"q","caseSensitive":"yes","wholeWord":false,"regex":false,"escapes":false,"replacement":""}])"}) {
        storeText(NamedSearch::kDefaultsKey, stored);
        EXPECT_TRUE(NamedSearchStore::load().empty()) << stored;
        // Loading must not repair or erase the stored text.
        EXPECT_EQ(storedText(NamedSearch::kDefaultsKey), stored);
    }
    // The save starts from an empty list here, since the last malformed value is still stored.
    NamedSearchStore::save(search("a"));
    EXPECT_EQ(NamedSearchStore::load().size(), 1u);
}

TEST_F(PresetsTest, ImportMergesAtTheEnd) {
    struct Case {
        std::vector<std::string> stored;  // newest first
        std::string file;
        // The number of presets read from the file, or nullopt when the file is rejected.
        // Duplicates count separately: the second case reports 2 although only one "a" remains.
        std::optional<int64_t> result;
        std::vector<std::string> after;
        std::vector<std::string> queries;  // of `after`, when checked
    };
    // Pastes name and query into the JSON unescaped, so they must not contain quotes or
    // backslashes.
    auto preset = [](const char* name, const char* query) {
        return std::string(R"({"name":")") + name + R"(","query":")" + query +
               R"(","caseSensitive":false,"wholeWord":false,"regex":false,"escapes":true,"replacement":""})";
    };
    // An imported name removes the stored preset of that name and goes to the end: stored b, c
    // with imported a, b gives c, a, b. Within one file the later duplicate wins, so "a" ends with
    // query "2" while "z" keeps the helper's "q". A rejected file leaves the stored list as it
    // was.
    const std::vector<Case> cases = {
        {{"b", "c"}, "[" + preset("a", "1") + "," + preset("b", "2") + "]", 2, {"c", "a", "b"}, {}},
        {{"a", "z"},
         "[" + preset("a", "1") + "," + preset("a", "2") + "]",
         2,
         {"z", "a"},
         {"q", "2"}},
        {{"a", "z"}, "[]", 0, {"a", "z"}, {}},
        {{"a"}, preset("x", "1"), std::nullopt, {"a"}, {}},
        {{"a"},
         R"([{"name":"x","query":"q","caseSensitive":false,"wholeWord":false,"regex":false,"replacement":""}])",
         std::nullopt,
         {"a"},
         {}},
        {{"a"}, "garbage", std::nullopt, {"a"}, {}},
    };
    for (const auto& c : cases) {
        // All cases share one fixture, so what the previous case stored has to go first.
        defaults().remove(NamedSearch::kDefaultsKey);
        // Saves run from oldest to newest because each one goes to the front; that reproduces the
        // order written in the case.
        for (auto it = c.stored.rbegin(); it != c.stored.rend(); ++it)
            NamedSearchStore::save(search(*it));
        EXPECT_EQ(NamedSearchStore::importJSON(std::vector<uint8_t>(c.file.begin(), c.file.end())),
                  c.result)
            << c.file;
        auto list = NamedSearchStore::load();
        EXPECT_EQ(names(list), c.after) << c.file;
        if (!c.queries.empty()) {
            // Stops the test on a size mismatch, before the loop indexes both lists.
            ASSERT_EQ(list.size(), c.queries.size());
            for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].query, c.queries[i]);
        }
    }
}

TEST_F(PresetsTest, ExportIsPrettyWithSortedKeysAndImportsBack) {
    // The quote inside the query has to be escaped on export and restored on import.
    NamedSearchStore::save(NamedSearch{"n", "a\"b", true, true, false, true, "x"});
    auto bytes = NamedSearchStore::exportJSON();
    ASSERT_TRUE(bytes);
    const std::string text(bytes->begin(), bytes->end());
    EXPECT_NE(text.find('\n'), std::string::npos);
    std::vector<size_t> positions;
    for (const char* key :
         {"caseSensitive", "escapes", "name", "query", "regex", "replacement", "wholeWord"}) {
        // Looks for the key with its quotes, so a bare word inside a value cannot match. Rising
        // positions then prove that the keys are written in alphabetical order.
        positions.push_back(text.find(std::string("\"") + key + "\""));
        ASSERT_NE(positions.back(), std::string::npos) << key;
    }
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));

    // Emptying the store first ensures that the preset loaded below can only come from the
    // exported bytes.
    defaults().remove(NamedSearch::kDefaultsKey);
    EXPECT_EQ(NamedSearchStore::importJSON(*bytes), 1);
    EXPECT_EQ(NamedSearchStore::load()[0],
              (NamedSearch{"n", "a\"b", true, true, false, true, "x"}));
}

TEST_F(PresetsTest, OtherRecordsRoundTripThroughTheirKeys) {
    // The flags differ between the two pairs and one replacement is empty, so swapped or dropped
    // fields would show up in the comparison.
    NamedPairList pairs{"p",
                        {{"a", "b", true, false, true, false}, {"c", "", false, true, false, true}},
                        "sequential"};
    NamedPairListStore::save(pairs);
    EXPECT_EQ(NamedPairListStore::load(), std::vector<NamedPairList>{pairs});

    NamedCSVSort sort{
        "s",
        {{2, csv::CSVColumnSortType::numeric, false}, {0, csv::CSVColumnSortType::date, true}},
        true};
    NamedCSVSortStore::save(sort);
    EXPECT_EQ(NamedCSVSortStore::load(), std::vector<NamedCSVSort>{sort});
    // Reads the raw JSON because a round trip alone would not reveal how the sort type is written:
    // it is stored as a word.
    auto stored = nlohmann::json::parse(storedText(NamedCSVSort::kDefaultsKey));
    EXPECT_EQ(stored[0]["specs"][0]["type"], "numeric");

    search::FilterOptions options;
    options.conditions.push_back({"error", true, false, false, true});
    options.exclude = true;
    NamedFilterStore::save(NamedFilter{"f", options});
    ASSERT_EQ(NamedFilterStore::load().size(), 1u);
    EXPECT_EQ(NamedFilterStore::load()[0].options, options);

    // Each key is its own list; a missing nested key spoils only that list.
    EXPECT_EQ(NamedPairListStore::load().size(), 1u);
    // The nested pair has no "regex" key. That makes the pair list load as empty, while the CSV
    // sorts under their own key still load.
    storeText(
        NamedPairList::kDefaultsKey,
        R"([{"name":"p","modeRaw":"simultaneous","pairs":[{"find":"a","replace":"b","enabled":true,"caseSensitive":false,"wholeWord":false}]}])");
    EXPECT_TRUE(NamedPairListStore::load().empty());
    EXPECT_EQ(NamedCSVSortStore::load().size(), 1u);
}

TEST_F(PresetsTest, HistoriesKeepTwentyNewestFirst) {
    // Leaves q19 at the front and q0 at the back, exactly at the limit, so the next new entry
    // pushes q0 out and q1 becomes the last.
    for (int i = 0; i < 20; ++i) recordHistory("q" + std::to_string(i), kFindQueryHistoryKey);
    recordHistory("new", kFindQueryHistoryKey);
    auto h = history(kFindQueryHistoryKey);
    ASSERT_EQ(h.size(), 20u);
    EXPECT_EQ(h.front(), "new");
    EXPECT_EQ(h.back(), "q1");

    // Repeating an entry moves it rather than adding it again, so the size stays at 20 and nothing
    // drops off the end.
    recordHistory("q17", kFindQueryHistoryKey);  // third: moves to the front
    h = history(kFindQueryHistoryKey);
    EXPECT_EQ(h.size(), 20u);
    EXPECT_EQ(h[0], "q17");
    EXPECT_EQ(h[1], "new");

    // Empty text is not recorded; otherwise it would stand between " q17" and "q17" below.
    recordHistory("", kFindQueryHistoryKey);
    recordHistory(" q17", kFindQueryHistoryKey);  // not trimmed: a different entry
    EXPECT_EQ(history(kFindQueryHistoryKey)[0], " q17");
    EXPECT_EQ(history(kFindQueryHistoryKey)[1], "q17");

    // Text that is not UTF-8 cannot be stored: the history stays.
    recordHistory("\xFF", kFindReplaceHistoryKey);
    EXPECT_TRUE(history(kFindReplaceHistoryKey).empty());
}

TEST_F(PresetsTest, FilterQueriesAreTrimmedAndRecordedDuringBenchmarks) {
    // Surrounding white space, including the line break, is removed before recording, and text
    // that is blank after trimming is dropped.
    recordFilterQuery("  word\n");
    recordFilterQuery("   ");
    EXPECT_EQ(history(kFilterQueryHistoryKey), std::vector<std::string>{"word"});

    // From here on the benchmark variable is set. General history recording then writes nothing,
    // not even an empty list under the key, while filter queries are still recorded.
    setBenchSuite();
    recordHistory("x", kFindQueryHistoryKey);
    EXPECT_FALSE(defaults().contains(kFindQueryHistoryKey));
    recordFilterQuery("other");
    EXPECT_EQ(history(kFilterQueryHistoryKey), (std::vector<std::string>{"other", "word"}));
    NamedSearchStore::save(search("a"));  // presets are written as usual
    EXPECT_EQ(NamedSearchStore::load().size(), 1u);
}

}  // namespace
}  // namespace tavrin::tools

namespace tavrin::tools {
namespace {

// Decoding is all or nothing: a value that lacks a key or holds one of the wrong type yields
// nullopt rather than a pair with defaults filled in.
TEST(ReplacePairJson, DecodesOnlyObjectsWithEverySixKeysOfTheirTypes) {
    const ReplacePair pair{"a\"b", "c", false, true, false, true};
    EXPECT_EQ(replacePairFromJson(toJson(pair)), pair);
    const nlohmann::json full = toJson(pair);
    // Collects two broken variants for each of the six keys, plus a numeric flag and an empty
    // array, which makes 14 values.
    std::vector<nlohmann::json> broken;
    for (const char* key : {"find", "replace", "enabled", "caseSensitive", "wholeWord", "regex"}) {
        nlohmann::json missing = full;
        missing.erase(key);
        broken.push_back(missing);
        nlohmann::json wrongType = full;
        // String fields receive a number and boolean fields receive the string "true", so neither
        // kind may be converted silently.
        wrongType[key] = wrongType[key].is_string() ? nlohmann::json(1) : nlohmann::json("true");
        broken.push_back(wrongType);
    }
    // The number 1 does not pass for true either.
    nlohmann::json numericFlag = full;
    numericFlag["enabled"] = 1;
    broken.push_back(numericFlag);
    broken.push_back(nlohmann::json::array());
    for (const nlohmann::json& json : broken)
        EXPECT_EQ(replacePairFromJson(json), std::nullopt) << json.dump();
}

}  // namespace
}  // namespace tavrin::tools
