// Search through the real storage layer: a mapped file, its piece table and
// its line index, as the editor opens a document.

#include <gtest/gtest.h>

#include <filesystem>

#include "search/SearchEngine.h"
#include "storage/InMemoryLineIndex.h"
#include "storage/SnapshotReader.h"
#include "storage/StorageTestSupport.h"

namespace tavrin::search {
namespace {

// Each test calls open() before search(), because table_ and index_ are null until then. Index
// progress and search results come back through callbacks, and loop().runUntil waits for them.
class SnapshotSearchTest : public tavrin::test::ManualLoopTest {
protected:
    void open(std::string_view bytes) {
        table_ = storage::testing::tableOver(dir_, bytes);
        index_ = storage::InMemoryLineIndex::make(table_);
        build();
    }
    void build() {
        // Holds the flag of the latest snapshot reported, so a report of partial progress leaves
        // the wait below going.
        bool complete = false;
        auto progress = [&complete](const storage::LineIndexSnapshot& s) {
            complete = s.isComplete;
        };
        index_->startBuild(progress);
        ASSERT_TRUE(loop().runUntil([&] { return complete; }));
    }
    // Pairs the table's current snapshot with whichever line snapshot the caller passes, so a test
    // can search with one taken earlier.
    SearchResult search(const SearchOptions& options, const storage::LineIndexSnapshot& lines) {
        std::optional<SearchResult> result;
        SearchEngine::search(SearchEngine::kMatchCap, options,
                             std::make_shared<storage::DocumentSnapshot>(table_->snapshot(), lines),
                             std::make_shared<platform::CancellationToken>(), {},
                             [&](const SearchResult& r) { result = r; });
        EXPECT_TRUE(loop().runUntil([&] { return result.has_value(); }));
        // ASSERT_TRUE cannot be used in a function that returns a value, so a run that never
        // reports fails the expectation above and yields a default result here.
        return result.value_or(SearchResult{});
    }
    SearchResult search(const SearchOptions& options) {
        return search(options, index_->snapshot());
    }

    // Members are destroyed in reverse order, so index_ and table_ drop their references before
    // dir_ goes.
    tavrin::test::TempDir dir_;
    std::shared_ptr<storage::PieceTable> table_;
    std::shared_ptr<storage::InMemoryLineIndex> index_;
};

TEST_F(SnapshotSearchTest, FindsMatchesWithLineNumbersOfTheIndex) {
    open("alpha hit\r\nbeta\r\nhit gamma hit\r\nlast hit");
    const std::vector<SearchMatch> expected = {
        {0, 0, 6, 3}, {2, 17, 17, 3}, {2, 17, 27, 3}, {3, 32, 37, 3}};
    EXPECT_EQ(search({.query = "hit", .caseSensitive = true}).matches, expected);
    EXPECT_EQ(search({.query = "h[aeiou]t", .caseSensitive = true, .regex = true}).matches,
              expected);
    EXPECT_EQ(search({.query = "HIT", .wholeWord = true}).matches, expected);
    const auto lineBreak = search({.query = "\\r\\nhit", .escapes = true});
    EXPECT_EQ(lineBreak.matches, (std::vector<SearchMatch>{{1, 11, 15, 5}}));
    EXPECT_FALSE(lineBreak.incomplete);
    // Each line is matched without its CR LF: "$" once per line, before it;
    // a pattern that names the CR sees it.
    const auto ends = search({.query = "$", .caseSensitive = true, .regex = true});
    EXPECT_EQ(ends.matches, (std::vector<SearchMatch>{
                                {0, 0, 9, 0}, {1, 11, 15, 0}, {2, 17, 30, 0}, {3, 32, 40, 0}}));
    const auto returns = search({.query = "\\r$", .caseSensitive = true, .regex = true});
    // The last line ends at 40 without a terminator, so there is no CR to match and no fourth
    // entry.
    EXPECT_EQ(returns.matches,
              (std::vector<SearchMatch>{{0, 0, 9, 1}, {1, 11, 15, 1}, {2, 17, 30, 1}}));
}

TEST_F(SnapshotSearchTest, AnIndexRebuiltDuringTheRunMakesTheResultStale) {
    open("one hit\ntwo hit\n");
    // Taken before the restart, so it keeps the old epoch. The table is not edited, which leaves
    // the line snapshot as the only outdated half.
    const storage::LineIndexSnapshot before = index_->snapshot();
    bool rebuilt = false;
    index_->restart([&rebuilt](const storage::LineIndexSnapshot& s) { rebuilt = s.isComplete; });
    ASSERT_TRUE(loop().runUntil([&] { return rebuilt; }));  // a rebuild raises the epoch
    const auto stale = search({.query = "hit"}, before);
    EXPECT_TRUE(stale.stale);
    EXPECT_TRUE(stale.matches.empty());
    const auto fresh = search({.query = "hit"});
    EXPECT_FALSE(fresh.stale);
    EXPECT_EQ(fresh.totalMatchCount, 2);
}

TEST_F(SnapshotSearchTest, AFileTruncatedOnDiskIsSearchedUpToWhatRemainsAndSaysSo) {
    std::string text;
    while (text.size() < 2 * 1024 * 1024) text += "some key here\n";
    open(text);
    const SearchOptions queries[] = {
        {.query = "key", .caseSensitive = true},
        {.query = "k.y", .caseSensitive = true, .regex = true},
        {.query = "\xC5\xBFOME"},  // text mode: U+017F folds to s
        {.query = "here\\nsome", .caseSensitive = true, .escapes = true},
    };
    // The same queries must run complete on the whole file first, so that incomplete below can be
    // put down to the truncation.
    for (const auto& options : queries) EXPECT_FALSE(search(options).incomplete) << options.query;
    std::filesystem::resize_file(dir_ / "file.txt", 1024 * 1024);
    for (const auto& options : queries) {
        const auto result = search(options);
        // 1,048,576 bytes hold 74,898 whole lines of 14 bytes and 4 bytes more, which spell
        // "some". That tail can give the folded query one match beyond the whole lines, hence the
        // + 1.
        EXPECT_LE(result.totalMatchCount, 1024 * 1024 / 14 + 1) << options.query;
        EXPECT_FALSE(result.cancelled);
        EXPECT_TRUE(result.incomplete) << options.query;
        EXPECT_NE(result.incompleteReason.find("truncated on disk"), std::string::npos)
            << result.incompleteReason;
    }
}

}  // namespace
}  // namespace tavrin::search
