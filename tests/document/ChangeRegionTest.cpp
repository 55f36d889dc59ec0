/*
 * Checks how a piece table snapshot is compared with the original text to give a list of changed
 * regions, and flags for a byte range such as a row. Each test loads a small file through open(),
 * edits the table, then reads regions() or flags(), which take a new snapshot of the fixture's
 * table on each call. open() therefore has to come first.
 */
#include "TestSupport.h"
#include "document/ChangeRegion.h"
#include "storage/PieceTable.h"

namespace tavrin::document {
namespace {

using storage::ByteRange;
using K = ChangeRegion::Kind;

class ChangeRegionTest : public ::testing::Test {
protected:
    // Builds a new table over the file and drops the one before, so a reference from an earlier
    // call must not be used after the next open().
    storage::PieceTable& open(std::string_view contents) {
        test::writeFile(dir / "f.txt", contents);
        auto mapped = storage::MMapWrapper::open(dir / "f.txt");
        EXPECT_TRUE(mapped);
        auto original = std::make_shared<storage::OriginalBuffer>(*mapped, std::nullopt);
        table = std::make_unique<storage::PieceTable>(original,
                                                      std::make_shared<storage::AppendBuffer>());
        return *table;
    }
    std::vector<ChangeRegion> regions() { return ChangeRegion::regions(table->snapshot()); }
    // The result is a bit set: 1 for edited bytes, 2 for a deletion point, 3 for both.
    int flags(uint64_t lo, uint64_t hi) { return ChangeRegion::flags({lo, hi}, table->snapshot()); }

    test::TempDir dir;
    std::unique_ptr<storage::PieceTable> table;
};

TEST_F(ChangeRegionTest, UneditedDocumentHasNoRegionsAndNoFlags) {
    open("0123456789\nabcdefghij\n");
    EXPECT_TRUE(regions().empty());
    EXPECT_EQ(flags(0, 11), 0);
    EXPECT_EQ(flags(11, 22), 0);
}

TEST_F(ChangeRegionTest, InsertionReplacementDeletionAndEnds) {
    struct Case {
        const char* name;
        std::function<void(storage::PieceTable&)> edit;
        // A region holds its range in the current text, its kind and the original range it stands
        // for. A deletion has an empty current range, an insertion an empty original one.
        std::vector<ChangeRegion> expected;
    } cases[] = {
        {"typed in the middle", [](auto& t) { t.insert("abc", 5); }, {{{5, 8}, K::edited, {5, 5}}}},
        {"10 bytes replaced by 4",
         [](auto& t) {
             t.deleteRange({2, 12});
             t.insert("WXYZ", 2);
         },
         {{{2, 6}, K::edited, {2, 12}}}},
        {"10 bytes deleted",
         [](auto& t) {
             t.deleteRange({3, 13});
         },
         {{{3, 3}, K::deleted, {3, 13}}}},
        {"last bytes deleted",
         [](auto& t) {
             t.deleteRange({18, 20});
         },
         {{{18, 18}, K::deleted, {18, 20}}}},
        {"typed at the end",
         [](auto& t) { t.insert("!!", 20); },
         {{{20, 22}, K::edited, {20, 20}}}},
        {"two runs of typing",
         [](auto& t) {
             t.insert("a", 1);
             // Offset 5 counts the "a" typed before it, so the original position is 4.
             t.insert("b", 5);
         },
         {{{1, 2}, K::edited, {1, 1}}, {{5, 6}, K::edited, {4, 4}}}},
    };
    for (const auto& c : cases) {
        auto& t = open("0123456789abcdefghij");
        c.edit(t);
        EXPECT_EQ(regions(), c.expected) << c.name;
    }
}

TEST_F(ChangeRegionTest, ByteOrderMarkIsNotADeletion) {
    open("\xEF\xBB\xBFhello\n");
    EXPECT_TRUE(regions().empty());
    table->insert("X", 0);
    // Original offsets count the three mark bytes and table offsets do not, so typing at 0 maps to
    // original 3.
    EXPECT_EQ(regions(), (std::vector<ChangeRegion>{{{0, 1}, K::edited, {3, 3}}}));
}

TEST_F(ChangeRegionTest, MovedOriginalTextIsEditedWithoutOriginalRange) {
    auto& t = open("AAAA\nBBBB\n");
    // Move the second line before the first: cut "BBBB\n" and paste the same
    // original bytes at the start through a bulk of pieces.
    auto snap = t.snapshot();
    // A piece is source, start and length. Reading jumps to original byte 5, which leaves 0 to 5
    // as deleted; going back to 0 then counts as edited.
    auto pieces = std::vector<storage::Piece>{{storage::PieceSource::original, 5, 5},
                                              {storage::PieceSource::original, 0, 5}};
    storage::PieceTableSnapshot moved = snap;
    moved.list = storage::PieceList::make(pieces);
    auto regionsOfMoved = ChangeRegion::regions(moved);
    EXPECT_EQ(regionsOfMoved, (std::vector<ChangeRegion>{{{0, 0}, K::deleted, {0, 5}},
                                                         {{5, 10}, K::edited, {0, 0}}}));
}

TEST_F(ChangeRegionTest, FlagsPerRow) {
    auto& t = open("row one\nrow two\nrow three\n");
    t.insert("x", 1);
    t.insert("y", 5);
    EXPECT_EQ(flags(0, 10), 1);  // two insertions in one row
    EXPECT_EQ(flags(10, 18), 0);

    auto& u = open("row one\nrow two\nrow three\n");
    u.insert("x", 1);
    u.deleteRange({5, 6});  // a deletion between two original pieces
    // The row is 8 bytes, plus one typed, less one deleted.
    EXPECT_EQ(flags(0, 8), 3);
    EXPECT_EQ(flags(5, 6), 2);

    auto& v = open("abcdef\n");
    v.deleteRange({2, 3});
    v.insert("Z", 2);  // the deletion touches typed text on one side
    EXPECT_EQ(flags(0, 7), 1);

    EXPECT_EQ(flags(100, 200), 0);  // past the end
    auto& w = open("abcdef\n");
    w.deleteRange({3, 4});
    EXPECT_EQ(flags(3, 4), 2);
    EXPECT_EQ(flags(3, 3), 0);  // an empty range holds no deletion point
    EXPECT_EQ(flags(4, 4), 0);
}

}  // namespace
}  // namespace tavrin::document
