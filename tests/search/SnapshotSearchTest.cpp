// Search through the real storage layer: a mapped file, its piece table and
// its line index, as the editor opens a document.

#include <gtest/gtest.h>

#include <filesystem>

#include "search/SearchEngine.h"
#include "search/SnapshotSearchSources.h"
#include "storage/InMemoryLineIndex.h"
#include "storage/StorageTestSupport.h"

namespace tavrin::search {
namespace {

class SnapshotSearchTest : public tavrin::test::ManualLoopTest {
protected:
    void open(std::string_view bytes) {
        table_ = storage::testing::tableOver(dir_, bytes);
        index_ = storage::InMemoryLineIndex::make(table_);
        build();
    }
    void build() {
        bool complete = false;
        auto progress = [&complete](const storage::LineIndexSnapshot& s) {
            complete = s.isComplete;
        };
        index_->startBuild(progress);
        ASSERT_TRUE(loop().runUntil([&] { return complete; }));
    }
    SearchResult search(const SearchOptions& options, const storage::LineIndexSnapshot& lines) {
        std::optional<SearchResult> result;
        SearchEngine::search(SearchEngine::kMatchCap, options, table_->snapshot(), lines,
                             std::make_shared<SearchCancellation>(), {},
                             [&](const SearchResult& r) { result = r; });
        loop().runPending();
        EXPECT_TRUE(result.has_value());
        return result.value_or(SearchResult{});
    }
    SearchResult search(const SearchOptions& options) {
        return search(options, index_->snapshot());
    }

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
}

TEST_F(SnapshotSearchTest, AnIndexRebuiltDuringTheRunMakesTheResultStale) {
    open("one hit\ntwo hit\n");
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

TEST_F(SnapshotSearchTest, AFileTruncatedOnDiskIsSearchedUpToWhatRemains) {
    std::string text;
    while (text.size() < 2 * 1024 * 1024) text += "some key here\n";
    open(text);
    std::filesystem::resize_file(dir_ / "file.txt", 1024 * 1024);
    for (const auto& options :
         {SearchOptions{.query = "key", .caseSensitive = true},
          SearchOptions{.query = "k.y", .caseSensitive = true, .regex = true},
          SearchOptions{.query = "here\\nsome", .caseSensitive = true, .escapes = true}}) {
        const auto result = search(options);
        EXPECT_GT(result.totalMatchCount, 0) << options.query;
        EXPECT_LE(result.totalMatchCount, 1024 * 1024 / 14 + 1) << options.query;
        EXPECT_FALSE(result.cancelled);
    }
}

}  // namespace
}  // namespace tavrin::search
