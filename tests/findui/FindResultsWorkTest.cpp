/*
 * Tests the work behind the results list without a panel: grouping matches by what they captured,
 * writing the matched lines to a file, and naming that file. The matches come from real searches
 * over documents opened from text, and the functions under test get them together with the pieces
 * and lines of a snapshot of the same document.
 */
#include "findui/FindResultsWork.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "FindTestSupport.h"
#include "search/SearchEngine.h"

namespace tavrin::findui {
namespace {

using search::SearchMatch;
using search::SearchOptions;

class FindResultsWorkTest : public test::DocumentTest {
protected:
    std::vector<SearchMatch> search(const document::TavrinDocument& doc,
                                    const SearchOptions& options) {
        storage::DocumentSnapshot snapshot = doc.snapshot();
        platform::CancellationToken cancellation;
        return search::SearchEngine::run(search::SearchEngine::kMatchCap, options, snapshot,
                                         cancellation)
            .matches;
    }
    std::vector<ResultGroup> group(std::string_view text, const SearchOptions& options) {
        auto doc = openText(text);
        const auto snapshot = doc->snapshot();
        // search() takes a snapshot of its own. Its offsets fit this one because nothing edits the
        // document in between.
        return groupMatchesByCapture(options, search(*doc, options), snapshot.pieces(),
                                     snapshot.lines());
    }
};

TEST_F(FindResultsWorkTest, GroupsByFirstCaptureLargestFirst) {
    const std::string log = "user=bob a\nuser=amy b\nuser=bob c\nuser=cid d\nuser=amy e\n";
    // The numbers index the match list. Groups of equal size are ordered by their text, so "amy"
    // precedes "bob" although "bob" occurs first.
    EXPECT_EQ(group(log, {.query = "user=(\\w+)", .regex = true}),
              (std::vector<ResultGroup>{{"amy", {1, 4}}, {"bob", {0, 2}}, {"cid", {3}}}));
    // Without groups: the whole match.
    EXPECT_EQ(group("ab ab ac\n", {.query = "a\\w", .regex = true}),
              (std::vector<ResultGroup>{{"ab", {0, 1}}, {"ac", {2}}}));
    // A group that did not take part, and a literal search.
    EXPECT_EQ(group("x1 y\n", {.query = "(x)?\\d|y", .regex = true}),
              (std::vector<ResultGroup>{{kNoCapture, {1}}, {"x", {0}}}));
    EXPECT_TRUE(group("abc\n", {.query = "abc"}).empty());
    EXPECT_TRUE(group("abc\n", {.query = "(", .regex = true}).empty());
}

TEST_F(FindResultsWorkTest, ExportWritesEachMatchedLineOnceWithoutTerminators) {
    auto doc = openText("zero\r\none hit hit\ntwo\nthree\nfour hit\r\r\nfive\nsix hit");
    const auto snapshot = doc->snapshot();
    auto matches = search(*doc, {.query = "hit"});
    // A match whose line start lies past its line end is skipped.
    SearchMatch broken = matches.back();
    broken.lineByteStart = snapshot.pieces().totalLength + 5;
    matches.push_back(broken);
    const fs::path folder = dir / "out";
    fs::create_directory(folder);
    const auto path = exportMatches(folder, "doc (matches) 2026-01-02 03.04.05.txt", matches,
                                    snapshot.pieces(), snapshot.lines());
    ASSERT_TRUE(path);
    EXPECT_EQ(tavrin::test::readFile(*path), "2: one hit hit\n5: four hit\n7: six hit\n");
    EXPECT_EQ(tavrin::test::fileMode(*path), 0600u);

    // The same name again makes a second file instead of replacing the first,
    // and a planted link is not followed.
    fs::create_symlink(dir / "victim", folder / "x.txt");
    const auto second =
        exportMatches(folder, "x.txt", matches, snapshot.pieces(), snapshot.lines());
    ASSERT_TRUE(second);
    EXPECT_NE(*second, folder / "x.txt");
    // The link's target did not exist, so a write through the link would have created it.
    EXPECT_FALSE(fs::exists(dir / "victim"));

    // A folder that cannot be written leaves nothing.
    EXPECT_FALSE(
        exportMatches(dir / "missing", "y.txt", matches, snapshot.pieces(), snapshot.lines()));
}

TEST(FindResultsWorkNames, FileNameAndTitle) {
    // Folder and extension are dropped, then "(matches)" and the given time stamp follow.
    EXPECT_EQ(exportFileName("/logs/app.log", "2026-12-13 06.00.00"),
              "app (matches) 2026-12-13 06.00.00.txt");
    EXPECT_EQ(exportTitle("/logs/app.log"), "app (matches)");
}

}  // namespace
}  // namespace tavrin::findui
