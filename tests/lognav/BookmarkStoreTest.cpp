/*
 * Checks a store of bookmarked lines with optional notes, a dirty flag and a change signal. The
 * fixture's observer counts notifications, so a test can tell a real change from a call that did
 * nothing. Lines come back sorted and without repeats, and a note lives only on a bookmarked line.
 * Starting states go through given(), which clears the dirty flag and the count before the calls
 * under test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lognav/BookmarkStore.h"

namespace tavrin::lognav {
namespace {

class BookmarkStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The lambda captures the fixture. The token is declared after the store, so it is
        // destroyed before it.
        observer = store.onChanged.add([this] { ++notifications; });
    }
    // Sets up lines and notes without counting it as a change under test.
    void given(std::vector<int64_t> lines, BookmarkStore::Notes notes = {}) {
        store.replace(lines, notes, false);
        store.setDirty(false);
        // Reset last, because the calls above can notify too.
        notifications = 0;
    }
    BookmarkStore store;
    int notifications = 0;
    platform::ObserverToken observer;
};

TEST_F(BookmarkStoreTest, ToggleAndRemoveAll) {
    store.removeAll();
    EXPECT_EQ(notifications, 0);
    EXPECT_FALSE(store.isDirty());

    EXPECT_TRUE(store.toggle(7));
    EXPECT_EQ(store.lines(), (std::vector<int64_t>{7}));
    store.setNote("why", 7, false);
    EXPECT_FALSE(store.toggle(7));
    EXPECT_TRUE(store.lines().empty());
    EXPECT_TRUE(store.notes().empty());
    // Toggling on, adding the note and toggling off count once each; dropping the note along with
    // its bookmark adds no fourth.
    EXPECT_EQ(notifications, 3);
    EXPECT_TRUE(store.isDirty());

    EXPECT_TRUE(store.toggle(9));
    EXPECT_TRUE(store.toggle(2));
    EXPECT_EQ(store.lines(), (std::vector<int64_t>{2, 9}));
    store.removeAll();
    EXPECT_TRUE(store.lines().empty());
}

TEST_F(BookmarkStoreTest, SetLinesAndReplace) {
    given({3, 4}, {{3, "a"}, {4, "b"}});
    store.setLines({9, 3, 9, 5}, false);
    EXPECT_EQ(store.lines(), (std::vector<int64_t>{3, 5, 9}));
    EXPECT_EQ(store.notes(), (BookmarkStore::Notes{{3, "a"}}));
    EXPECT_FALSE(store.isDirty());
    EXPECT_EQ(notifications, 1);
    store.setLines(store.lines(), false);  // notifies even without a change
    EXPECT_EQ(notifications, 2);

    store.replace({3, 5, 9}, {{3, "a"}}, true);  // identical: nothing at all
    EXPECT_EQ(notifications, 2);
    EXPECT_FALSE(store.isDirty());
    store.replace({5, 3}, {{3, ""}, {5, "c"}, {8, "stray"}}, true);
    EXPECT_EQ(store.lines(), (std::vector<int64_t>{3, 5}));
    EXPECT_EQ(store.notes(), (BookmarkStore::Notes{{5, "c"}}));
    EXPECT_TRUE(store.isDirty());
}

TEST_F(BookmarkStoreTest, SetNote) {
    given({4}, {{4, "old"}});
    store.setNote(std::string("  old \n"), 4, false);  // same text after trimming
    EXPECT_EQ(notifications, 0);
    EXPECT_FALSE(store.isDirty());

    store.setNote(std::string("   "), 4, false);  // blanks remove the note
    EXPECT_TRUE(store.notes().empty());
    EXPECT_EQ(notifications, 1);
    store.setNote(std::nullopt, 4, false);  // no note to remove
    EXPECT_EQ(notifications, 1);

    store.setNote(std::string("x"), 6, false);  // not bookmarked, no creation
    EXPECT_EQ(store.lines(), (std::vector<int64_t>{4}));
    EXPECT_EQ(notifications, 1);

    // Cleared so that the dirty check below can only pass through the creation itself.
    store.setDirty(false);
    store.setNote(std::string("\xC2\xA0 "), 6, true);  // creates the bookmark without a note
    EXPECT_EQ(store.lines(), (std::vector<int64_t>{4, 6}));
    EXPECT_TRUE(store.notes().empty());
    EXPECT_TRUE(store.isDirty());
    EXPECT_EQ(notifications, 2);

    store.setNote(std::string("\tcheck this\n"), 6, false);
    EXPECT_EQ(store.notes().at(6), "check this");
}

TEST_F(BookmarkStoreTest, MergeNotesAndRemap) {
    given({1, 2}, {{1, "keep"}});
    store.mergeNotes({{1, "other"}, {2, "new"}, {3, "unbookmarked"}});
    EXPECT_EQ(store.notes(), (BookmarkStore::Notes{{1, "keep"}, {2, "new"}}));
    EXPECT_FALSE(store.isDirty());
    EXPECT_EQ(notifications, 1);
    store.mergeNotes({{1, "other"}});
    EXPECT_EQ(notifications, 1);

    auto remapped =
        BookmarkStore::remapNotes({{10, "a"}, {11, ""}, {12, "c"}}, {10, 11, 12}, {3, 4});
    EXPECT_EQ(remapped, (BookmarkStore::Notes{{3, "a"}}));
}

TEST_F(BookmarkStoreTest, MoveLinesCarriesPassedBookmarks) {
    given({4, 5}, {{4, "a"}, {5, "b"}});
    store.moveLines({5, 5}, -1);
    EXPECT_EQ(store.lines(), (std::vector<int64_t>{4, 5}));
    EXPECT_EQ(store.notes(), (BookmarkStore::Notes{{4, "b"}, {5, "a"}}));
    EXPECT_EQ(notifications, 1);

    given({2, 3, 4, 9}, {{2, "block"}, {4, "below"}});
    store.moveLines({2, 3}, 1);  // lines 2-3 move down past line 4
    EXPECT_EQ(store.lines(), (std::vector<int64_t>{2, 3, 4, 9}));
    EXPECT_EQ(store.notes(), (BookmarkStore::Notes{{2, "below"}, {3, "block"}}));

    given({20});
    store.moveLines({2, 3}, 1);
    EXPECT_EQ(notifications, 0);
    EXPECT_FALSE(store.isDirty());
}

TEST_F(BookmarkStoreTest, InsertionIndexIsALowerBound) {
    EXPECT_EQ(store.insertionIndex(5), (BookmarkStore::InsertionIndex{0, false}));
    given({3, 8, 12});
    EXPECT_EQ(store.insertionIndex(1), (BookmarkStore::InsertionIndex{0, false}));
    EXPECT_EQ(store.insertionIndex(8), (BookmarkStore::InsertionIndex{1, true}));
    // The index is that of the first bookmark not below the line: for 9 in 3, 8, 12 that is 12, at
    // index 2. The flag tells whether the line itself is bookmarked.
    EXPECT_EQ(store.insertionIndex(9), (BookmarkStore::InsertionIndex{2, false}));
    EXPECT_EQ(store.insertionIndex(13), (BookmarkStore::InsertionIndex{3, false}));
}

}  // namespace
}  // namespace tavrin::lognav
