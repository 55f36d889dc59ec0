/*
 * Checks the list of text markers kept for a log and the JSON sidecar file that stores it. The
 * store holds the list in memory, and each real change raises its version and notifies observers.
 * The persistence functions work apart from the store: they write, read, delete and copy one file
 * per log, found through the log's path. The file tests therefore use plain marker lists and never
 * need a store.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lognav/MarkerStore.h"
#include "lognav/Sha256.h"
#include "platform/Paths.h"
#include "support/TestSupport.h"

namespace tavrin::lognav {
namespace {

TEST(MarkerStoreTest, ChangesBumpTheVersionAndNotify) {
    MarkerStore store;
    int notifications = 0;
    auto observer = store.onChanged.add([&] { ++notifications; });
    // The fields are the pattern, case sensitivity, whether it is an expression, and the colour
    // index. Equal patterns are not merged, so three markers exist after these calls.
    store.add({"timeout", true, false, 0});
    store.add({"timeout", true, false, 3});
    store.add({"timeout", false, true, 1});
    EXPECT_EQ(store.version(), 3);
    EXPECT_TRUE(store.isDirty());

    // Unmarking removes every literal with that text, not the expression.
    EXPECT_TRUE(store.remove("timeout"));
    // One call removed both literals but counts as one change, so the version goes from 3 to 4.
    // The second call finds nothing, returns false and leaves the version alone.
    ASSERT_EQ(store.markers().size(), 1u);
    EXPECT_TRUE(store.markers()[0].regex);
    EXPECT_FALSE(store.remove("timeout"));
    EXPECT_EQ(store.version(), 4);

    // An index past the end is ignored, with no new version and no notification.
    store.removeAt(5);
    EXPECT_EQ(store.version(), 4);
    store.removeAt(0);
    EXPECT_TRUE(store.markers().empty());
    EXPECT_EQ(store.version(), 5);
    // Three additions, one removal by text and one by index; the calls that changed nothing sent
    // no notification.
    EXPECT_EQ(notifications, 5);

    // A load bumps the version and notifies without making the store dirty.
    MarkerStore loaded;
    // Loading an empty list into an empty store changes nothing, so the version stays at 0.
    loaded.loadFromSidecar({});
    EXPECT_EQ(loaded.version(), 0);
    loaded.loadFromSidecar({{"x", true, false, 2}});
    EXPECT_EQ(loaded.version(), 1);
    EXPECT_FALSE(loaded.isDirty());
}

// Indexes wrap in both directions over six colours: 7 becomes 1, and -7 becomes -7 + 12 = 5. The %
// operator alone would give -1 for -7, which is not a valid position. INT64_MIN is included
// because it cannot be negated without overflow.
TEST(MarkerStoreTest, ColourIndexWrapsIntoThePalette) {
    struct Case {
        int64_t index;
        std::string_view name;
    } cases[] = {{0, "Yellow"},
                 {5, "Purple"},
                 {6, "Yellow"},
                 {7, "Green"},
                 {-1, "Purple"},
                 {-6, "Yellow"},
                 {-7, "Purple"},
                 {INT64_MIN, MarkerStore::palette()[MarkerStore::paletteIndex(INT64_MIN)].name}};
    for (const auto& c : cases)
        EXPECT_EQ(MarkerStore::paletteEntry(c.index).name, c.name) << c.index;
    // The last row takes its expected name from paletteIndex itself, so it shows only that the two
    // lookups agree. This check keeps the index inside the palette.
    EXPECT_LT(MarkerStore::paletteIndex(INT64_MIN), kMarkerColorCount);
}

class MarkerSidecarTest : public test::ManualLoopTest {
protected:
    static std::string text(const char* json) { return json; }
    // Puts arbitrary content where the reader will look, bypassing save, which could not produce
    // malformed files. The folder has to be made first, since otherwise only saving markers
    // creates it.
    static std::optional<std::vector<Marker>> readWritten(const std::string& path,
                                                          const std::string& content) {
        auto url = *MarkerPersistence::sidecarURL(path);
        (void)platform::createPrivateDirectory(url.parent_path());
        test::writeFile(url, content);
        return MarkerPersistence::read(path);
    }
};

TEST_F(MarkerSidecarTest, SaveReadAndRemove) {
    // The path holds two non-ASCII characters as UTF-8. The file name is a hash of the whole path,
    // so neither these nor the slashes reach the file system.
    const std::string path = "/srv/logs/\xE6\x97\xA5\xE6\x9C\xAC.log";
    auto url = MarkerPersistence::sidecarURL(path);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->filename().string(), sha256Hex(path) + ".json");
    EXPECT_EQ(url->parent_path(), platform::dataHomeDirectory() / "Tavrin" / "Markers");

    // An empty list removes nothing that is not there and creates no folder.
    MarkerPersistence::save({}, path);
    EXPECT_FALSE(std::filesystem::exists(url->parent_path()));

    std::vector<Marker> markers = {{"a/b", true, false, 2}, {"err.*", false, true, -1}};
    MarkerPersistence::save(markers, path);
    const std::string written = test::readFile(*url);
    // The exact bytes are part of the format: slashes are escaped, non-ASCII text is not, and the
    // keys keep this order.
    EXPECT_EQ(written,
              R"({"filePath":"\/srv\/logs\/)"
              "\xE6\x97\xA5\xE6\x9C\xAC"
              R"(.log","markers":[)"
              R"({"pattern":"a\/b","caseSensitive":true,"regex":false,"colorIndex":2},)"
              R"({"pattern":"err.*","caseSensitive":false,"regex":true,"colorIndex":-1}]})");
    // Only the owner may read or write the file, which contains the log's path and the search
    // patterns.
    EXPECT_EQ(test::fileMode(*url), 0600u);
    // The colour index -1 comes back unchanged; wrapping happens when a colour is looked up, not
    // when it is stored.
    EXPECT_EQ(MarkerPersistence::read(path), markers);

    // Saving an empty list deletes the sidecar, so no file with an empty list is left behind.
    MarkerPersistence::save({}, path);
    EXPECT_FALSE(std::filesystem::exists(*url));
}

TEST_F(MarkerSidecarTest, ReaderRejectsWholeFiles) {
    // The reader does not compare the stored filePath with the path asked for, ignores unknown
    // keys, and keeps a colour index beyond the palette.
    EXPECT_EQ(
        readWritten(
            "/a",
            R"({"filePath":"/other","markers":[{"pattern":"x","caseSensitive":true,"regex":false,"colorIndex":7,"extra":1}]})"),
        (std::vector<Marker>{{"x", true, false, 7}}));
    // An empty list is a valid result, distinct from the absent one that means unreadable or
    // missing.
    EXPECT_EQ(readWritten("/a", R"({"filePath":"/a","markers":[]})"), std::vector<Marker>{});
    // One bad marker rejects the file, including the good marker before it. A number is not taken
    // for a boolean, nor 1.5 for a colour index.
    for (
        const char* bad : {
            R"({"filePath":"/a","markers":[{"pattern":"x","caseSensitive":true,"regex":false,"colorIndex":1},{"pattern":"y","caseSensitive":true,"colorIndex":1}]})",
            R"({"filePath":"/a","markers":[{"pattern":"x","caseSensitive":1,"regex":false,"colorIndex":1}]})",
            R"({"filePath":"/a","markers":[{"pattern":"x","caseSensitive":true,"regex":false,"colorIndex":1.5}]})",
        }) {
        EXPECT_EQ(readWritten("/a", bad), std::nullopt) << bad;
    }
    EXPECT_EQ(MarkerPersistence::read("/never/written"), std::nullopt);
}

TEST_F(MarkerSidecarTest, CopyOnSaveAs) {
    const std::vector<Marker> oldMarkers = {{"old", true, false, 0}};
    const std::vector<Marker> newMarkers = {{"new", true, false, 1}};
    MarkerPersistence::save(oldMarkers, "/old.log");
    MarkerPersistence::save(newMarkers, "/new.log");

    // Copying a path onto itself must leave its sidecar intact.
    MarkerPersistence::copySidecar("/old.log", "/old.log");
    EXPECT_EQ(MarkerPersistence::read("/old.log"), oldMarkers);

    // When the source has no sidecar, the target keeps the markers it had.
    MarkerPersistence::copySidecar("/none.log", "/new.log");
    EXPECT_EQ(MarkerPersistence::read("/new.log"), newMarkers);

    // The copy replaces the target's markers and does not merge them, and the source keeps its
    // own.
    MarkerPersistence::copySidecar("/old.log", "/new.log");
    EXPECT_EQ(MarkerPersistence::read("/new.log"), oldMarkers);
    EXPECT_EQ(MarkerPersistence::read("/old.log"), oldMarkers);
}

}  // namespace
}  // namespace tavrin::lognav
