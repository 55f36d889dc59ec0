// Replacement expansion over real snapshots: matches found by the search
// engine in a mapped file, expanded line by line.

#include "search/SearchReplacement.h"

#include <gtest/gtest.h>

#include "search/SearchEngine.h"
#include "storage/InMemoryLineIndex.h"
#include "storage/SnapshotReader.h"
#include "storage/StorageTestSupport.h"

namespace tavrin::search::SearchReplacement {
namespace {

// The fixture drives the index build and the search on the test's own loop. open() has to come
// first, since search() and expander() both take snapshots of the table and index it sets up. As
// both read the same table, the byte offsets in a match point at the bytes the expander reads.
class ExpanderTest : public tavrin::test::ManualLoopTest {
protected:
    void open(std::string_view bytes) {
        table_ = storage::testing::tableOver(dir_, bytes);
        index_ = storage::InMemoryLineIndex::make(table_);
        bool complete = false;
        index_->startBuild([&](const storage::LineIndexSnapshot& s) { complete = s.isComplete; });
        // A failed ASSERT leaves only open(), not the test that called it.
        ASSERT_TRUE(loop().runUntil([&] { return complete; }));
    }
    std::vector<SearchMatch> search(const SearchOptions& options) {
        std::optional<SearchResult> result;
        SearchEngine::search(
            SearchEngine::kMatchCap, options,
            std::make_shared<storage::DocumentSnapshot>(table_->snapshot(), index_->snapshot()),
            std::make_shared<platform::CancellationToken>(), {},
            [&](const SearchResult& r) { result = r; });
        // EXPECT, because ASSERT returns without a value and this function has to return one. On a
        // timeout the caller gets an empty list.
        EXPECT_TRUE(loop().runUntil([&] { return result.has_value(); }));
        return result ? result->matches : std::vector<SearchMatch>{};
    }
    // Pass the options given to search(): matches are expanded by scanning their line again with
    // the pattern compiled from these.
    Expander expander(const SearchOptions& options, std::string replacement) {
        return Expander(std::move(replacement), options, table_->snapshot(), index_->snapshot(),
                        compileSearchPattern(options));
    }
    // The expansion of every match of the search, "-" for none.
    std::vector<std::string> expandAll(const SearchOptions& options, std::string replacement) {
        // One expander serves all matches. A refused expansion becomes "-", so the result keeps
        // one entry per match.
        Expander e = expander(options, std::move(replacement));
        std::vector<std::string> out;
        for (const SearchMatch& m : search(options)) out.push_back(e.expand(m).value_or("-"));
        return out;
    }

    tavrin::test::TempDir dir_;
    std::shared_ptr<storage::PieceTable> table_;
    std::shared_ptr<storage::InMemoryLineIndex> index_;
};

using Strings = std::vector<std::string>;

TEST_F(ExpanderTest, LiteralSearchUsesTheTextAsItStands) {
    open("a=b x a=b\n");
    EXPECT_EQ(expandAll({.query = "a=b"}, "$1\\n"), (Strings{"$1\\n", "$1\\n"}));
}

TEST_F(ExpanderTest, GroupsOfEachMatchOnceScanPerLine) {
    open("a=b c=d\nkey=value\nlast=one");
    const SearchOptions options{.query = "(\\w+)=(\\w+)", .regex = true};
    Expander e = expander(options, "$2=$1");
    Strings out;
    for (const SearchMatch& m : search(options)) out.push_back(e.expand(m).value_or("-"));
    // The last line has no line break: its bytes end at the document's end.
    EXPECT_EQ(out, (Strings{"b=a", "d=c", "value=key", "one=last"}));
    // Four matches on three lines: c=d reuses the scan that a=b caused on the first line.
    EXPECT_EQ(e.linesEvaluated(), 3);
}

TEST_F(ExpanderTest, InvalidBytesBeforeTheMatchKeepItsOffset) {
    open("x\xFF\xE2\x82 k=v \xC3\xA9=z\n");
    // Each of the three invalid bytes grows to three bytes when decoded, so k=v starts at byte 5
    // of the line but at 11 of the decoded text. The second match starts at 9 and 15.
    EXPECT_EQ(expandAll({.query = "(\\w)=(\\w)", .regex = true}, "[$2$1]"),
              (Strings{"[vk]", "[z\xC3\xA9]"}));
}

TEST_F(ExpanderTest, CutOffSequencesReadAsTheSearchReadsThem) {
    // The search reads E2 82 as two U+FFFD: its match starts at the second.
    open("a\xE2\x82x b\xF0\x9F\x98y\n");
    // The matches start at bytes 2 and 8, the last invalid byte of each cut-off sequence.
    EXPECT_EQ(expandAll({.query = "\\x{FFFD}(\\w)", .regex = true}, "[$1]"),
              (Strings{"[x]", "[y]"}));
}

TEST_F(ExpanderTest, MatchWithoutResultOfItsOwnScanYieldsNothing) {
    open("abc abd\n");
    const SearchOptions options{.query = "ab(.)", .regex = true};
    Expander e = expander(options, "<$1>");
    std::vector<SearchMatch> matches = search(options);
    ASSERT_EQ(matches.size(), 2u);
    SearchMatch shifted = matches[0];
    // The scan finds matches at bytes 0 and 4, so a start of 1 belongs to none.
    shifted.matchByteStart += 1;
    EXPECT_EQ(e.expand(shifted), std::nullopt);
    // Asked for in reverse order, and after a refusal, both matches still get their own groups.
    EXPECT_EQ(e.expand(matches[1]), "<d>");
    EXPECT_EQ(e.expand(matches[0]), "<c>");
}

TEST_F(ExpanderTest, PatternThatDoesNotCompileYieldsNothing) {
    open("a(b\n");
    const SearchOptions options{.query = "a(b", .regex = true};
    EXPECT_EQ(compileSearchPattern(options), nullptr);
    Expander e = expander(options, "x");
    // The span covers a(b and lies within the line, so only the null pattern can be the reason for
    // nullopt.
    EXPECT_EQ(e.expand({0, 0, 0, 3}), std::nullopt);
}

TEST(ExpandTemplate, IcuReplacementRules) {
    // Eleven groups make two-digit references possible. The text has no b, so group 2 takes no
    // part, while group 9 is i and group 11 is k.
    auto regex = *text::Regex::compile("(?<first>a)(b)?(c)(d)(e)(f)(g)(h)(i)(j)(k)");
    auto matcher = regex->makeMatcher();
    const std::string text = "acdefghijk";
    matcher->reset(text);
    ASSERT_TRUE(matcher->findNext());
    std::vector<std::optional<text::ByteRange>> groups;
    // groupCount() leaves out group 0, the whole match, hence <=. Groups that took no part keep
    // their place as nullopt, so the index equals the number after the $.
    for (int g = 0; g <= matcher->groupCount(); ++g) groups.push_back(matcher->group(g));
    struct Case {
        const char* replacement;
        const char* expected;
    };
    const Case cases[] = {
        {"$0", "acdefghijk"},
        {"$1-$3", "a-c"},
        {"$2|", "|"},         // a group that did not take part
        {"$11", "k"},         // two digits while they name a group
        {"$12", "a2"},        // 12 names none: $1 then "2"
        {"$99", "i9"},        // $9 then "9"
        {"${first}!", "a!"},  // named group
        {"${none}x", "x"},    // unknown name
        {"${}x", "${}x"},     // not a name at all
        {"\\$1 \\\\", "$1 \\"},
        {"cost $", "cost $"},
        {"$x", "$x"},
        {"\\u00e9\\U0001F600", "\xC3\xA9\xF0\x9F\x98\x80"},
        {"\\uZZ", "uZZ"},
        {"end\\", "end"},
        {"\\\xC3\xA9", "\xC3\xA9"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(expandTemplate(c.replacement, text, groups, *regex), c.expected) << c.replacement;
}

TEST(DecodeLineText, EachInvalidByteBecomesOneReplacement) {
    struct Case {
        std::string bytes;
        std::string text;
        // One entry per byte of the decoded text, giving its offset in the original, plus a last
        // one for the end. For a FF b the three bytes of the replacement all map to 1, b maps to 2
        // and the end to 3.
        std::vector<uint64_t> map;  // empty: no map expected
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"ok\xC3\xA9", "ok\xC3\xA9", {}},
        {"a\xFF"
         "b",
         "a" + fffd + "b",
         {0, 1, 1, 1, 2, 3}},
        // E2 82 is the start of a three-byte sequence cut short: two
        // invalid bytes, as the search engine reads them.
        {"\xE2\x82x", fffd + fffd + "x", {0, 0, 0, 1, 1, 1, 2, 3}},
        {"\xE0\x80", fffd + fffd, {0, 0, 0, 1, 1, 1, 2}},
        {"\xF0\x9F\x98", fffd + fffd + fffd, {0, 0, 0, 1, 1, 1, 2, 2, 2, 3}},
    };
    for (const Case& c : cases) {
        const DecodedLineText decoded = decodeLineText(c.bytes);
        EXPECT_EQ(decoded.text, c.text);
        // A real map has at least its end entry, so an empty vector can stand for no map.
        if (c.map.empty())
            EXPECT_FALSE(decoded.offsetMap.has_value());
        else
            EXPECT_EQ(decoded.offsetMap, c.map);
    }
}

}  // namespace
}  // namespace tavrin::search::SearchReplacement
