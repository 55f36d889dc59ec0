#include "TestSupport.h"
#include "platform/RecentDocuments.h"
#include "platform/UserDefaults.h"

namespace tavrin::platform {
namespace {

class RecentDocumentsTest : public test::ManualLoopTest {};

TEST_F(RecentDocumentsTest, NewestFirstWithoutDuplicatesAndCapped) {
    RecentDocuments recents(UserDefaults::standard());
    EXPECT_TRUE(recents.paths().empty());
    recents.note("/a");
    recents.note("/b");
    recents.note("/a");  // moves to the front, once
    EXPECT_EQ(recents.paths(), (std::vector<fs::path>{"/a", "/b"}));

    for (int i = 0; i < 30; ++i) recents.note("/f" + std::to_string(i));
    const auto paths = recents.paths();
    ASSERT_EQ(paths.size(), RecentDocuments::kMaximumCount);
    EXPECT_EQ(paths.front(), "/f29");

    // Kept in the defaults file, so a later launch reads the same list.
    UserDefaults reloaded(UserDefaults::standard().file());
    EXPECT_EQ(RecentDocuments(reloaded).paths(), paths);
    recents.clear();
    EXPECT_TRUE(recents.paths().empty());
}

// A file name that is not UTF-8 stays the same bytes in the list, and the
// settings file that keeps the list is still written.
TEST_F(RecentDocumentsTest, NamesThatAreNotUTF8KeepTheirBytes) {
    const fs::path odd("/logs/x\xFF.log");
    test::LogCapture log;
    {
        RecentDocuments recents(UserDefaults::standard());
        recents.note("/logs/plain.log");
        recents.note(odd);
        recents.note(odd);
        EXPECT_EQ(recents.paths(), (std::vector<fs::path>{odd, "/logs/plain.log"}));
        UserDefaults::standard().synchronize();
    }
    EXPECT_FALSE(log.contains("settings not saved"));
    UserDefaults reloaded(UserDefaults::standard().file());
    EXPECT_EQ(RecentDocuments(reloaded).paths(), (std::vector<fs::path>{odd, "/logs/plain.log"}));
}

}  // namespace
}  // namespace tavrin::platform
