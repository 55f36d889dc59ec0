// What the bookmark and marker sidecars share: the JSON frame and its
// reasons for rejecting a file, a damaged file kept aside when a new one
// replaces it, and reading only a regular file within the limits. Each
// sidecar's own fields are tested with it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "lognav/BookmarkSidecar.h"
#include "lognav/MarkerStore.h"
#include "platform/Paths.h"
#include "support/TestSupport.h"

namespace tavrin::lognav {
namespace {

namespace fs = std::filesystem;

std::span<const uint8_t> sidecarText(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

struct BookmarkSidecars {
    static constexpr std::string_view kListKey = "bookmarks";
    static constexpr std::string_view kNoun = "bookmark";
    // One record with a member no version of the sidecar knows.
    static constexpr std::string_view kRecord =
        R"({"line":1,"contentHash":"","byteOffset":0,"x":1})";
    // The frame is sound, a record lacks its fields.
    static constexpr std::string_view kDamaged =
        R"({"filePath":"/logs/app.log","bookmarks":[{"line":1,"note":"precious"}]})";

    // The file path and the records, or the reason.
    static std::expected<std::pair<std::string, size_t>, std::string> decode(
        std::string_view text) {
        auto decoded = BookmarkSidecar::decode(sidecarText(text));
        if (!decoded) return std::unexpected(decoded.error());
        return std::pair(decoded->filePath, decoded->bookmarks.size());
    }
    static fs::path url(const std::string& path) { return *BookmarkSidecar::url(path); }
    // Writes `records` records (none removes the sidecar).
    static void write(const std::string& path, size_t records) {
        std::vector<BookmarkAnchor> anchors;
        for (size_t i = 0; i < records; ++i)
            anchors.push_back({static_cast<int64_t>(i) + 2, "", 0, std::nullopt});
        BookmarkSidecar::write(anchors, path);
    }
    // The records read back; absent when the sidecar is not read.
    static std::optional<size_t> read(const std::string& path) {
        auto stored = BookmarkSidecar::read(path);
        return stored ? std::optional(stored->size()) : std::nullopt;
    }
};

struct MarkerSidecars {
    static constexpr std::string_view kListKey = "markers";
    static constexpr std::string_view kNoun = "marker";
    static constexpr std::string_view kRecord =
        R"({"pattern":"x","caseSensitive":true,"regex":false,"colorIndex":7,"extra":1})";
    static constexpr std::string_view kDamaged =
        R"({"filePath":"/logs/app.log","markers":[{"pattern":"x"}]})";

    static std::expected<std::pair<std::string, size_t>, std::string> decode(
        std::string_view text) {
        auto decoded = MarkerPersistence::Sidecar::decode(sidecarText(text));
        if (!decoded) return std::unexpected(decoded.error());
        return std::pair(decoded->filePath, decoded->markers.size());
    }
    static fs::path url(const std::string& path) { return *MarkerPersistence::sidecarURL(path); }
    static void write(const std::string& path, size_t records) {
        std::vector<Marker> markers;
        for (size_t i = 0; i < records; ++i)
            markers.push_back({"y" + std::to_string(i), true, false, 0});
        MarkerPersistence::save(markers, path);
    }
    static std::optional<size_t> read(const std::string& path) {
        auto stored = MarkerPersistence::read(path);
        return stored ? std::optional(stored->size()) : std::nullopt;
    }
};

template <typename Sidecars>
class SidecarJsonTest : public test::ManualLoopTest {};

struct SidecarNames {
    template <typename Sidecars>
    static std::string GetName(int) {
        return std::is_same_v<Sidecars, BookmarkSidecars> ? "Bookmarks" : "Markers";
    }
};

using SidecarKinds = ::testing::Types<BookmarkSidecars, MarkerSidecars>;
TYPED_TEST_SUITE(SidecarJsonTest, SidecarKinds, SidecarNames);

TYPED_TEST(SidecarJsonTest, AFileIsTakenWholeOrRejectedWithItsReason) {
    using Sidecars = TypeParam;
    const std::string key = "\"" + std::string(Sidecars::kListKey) + "\"";
    const std::string record(Sidecars::kRecord);
    struct Case {
        const char* name;
        std::string text;
        std::string reason;  // empty: decodes
    };
    const Case cases[] = {
        {"not JSON", "garbage", "not valid JSON"},
        {"cut short", R"({"filePath":"/a",)" + key + ":[", "not valid JSON"},
        {"an array", "[]", "not a JSON object"},
        {"no path", "{" + key + ":[]}", R"("filePath" missing or not a string)"},
        {"a path that is a number", R"({"filePath":1,)" + key + ":[]}",
         R"("filePath" missing or not a string)"},
        {"no list", R"({"filePath":"/a"})", key + " missing or not an array"},
        {"a list that is an object", R"({"filePath":"/a",)" + key + ":{}}",
         key + " missing or not an array"},
        {"a record that is a number", R"({"filePath":"/a",)" + key + ":[" + record + ",1]}",
         "a " + std::string(Sidecars::kNoun) + " is not an object"},
        {"members of other names", R"({"filePath":"\/a","version":2,)" + key + ":[" + record + "]}",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = Sidecars::decode(c.text);
        if (c.reason.empty()) {
            ASSERT_TRUE(decoded) << decoded.error();
            EXPECT_EQ(*decoded, std::pair(std::string("/a"), size_t{1}));
        } else {
            ASSERT_FALSE(decoded);
            EXPECT_EQ(decoded.error(), c.reason);
        }
    }
    // A record without its fields rejects the whole file.
    EXPECT_FALSE(Sidecars::decode(Sidecars::kDamaged));
}

// A sidecar that does not decode reads as none and stays as it is; the
// write that replaces it keeps it beside the new one, under a name no
// earlier one took, and says so in one log line. A readable one is simply
// replaced.
TYPED_TEST(SidecarJsonTest, AnUnreadableSidecarIsKeptBesideTheNewOne) {
    using Sidecars = TypeParam;
    const std::string path = "/logs/app.log";
    const auto url = Sidecars::url(path);
    ASSERT_TRUE(platform::createPrivateDirectory(url.parent_path()));
    const std::string damaged(Sidecars::kDamaged);
    test::writeFile(url, damaged);
    EXPECT_EQ(Sidecars::read(path), std::nullopt);
    EXPECT_EQ(test::readFile(url), damaged);

    test::LogCapture log;
    Sidecars::write(path, 1);
    auto kept = url;
    kept += ".unreadable";
    EXPECT_EQ(test::readFile(kept), damaged);
    EXPECT_EQ(Sidecars::read(path), 1u);
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.contains(kept.string()));

    // A second damaged file is kept under another name; an empty list keeps it too.
    test::writeFile(url, "{broken");
    Sidecars::write(path, 0);
    auto second = url;
    second += ".unreadable 2";
    EXPECT_EQ(test::readFile(second), "{broken");
    EXPECT_EQ(test::readFile(kept), damaged);
    EXPECT_FALSE(fs::exists(url));

    // A readable sidecar is simply replaced, with nothing kept aside.
    Sidecars::write(path, 1);
    Sidecars::write(path, 2);
    EXPECT_EQ(Sidecars::read(path), 2u);
    EXPECT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(std::distance(fs::directory_iterator(url.parent_path()), {}), 3);
}

// A sidecar is read only when it is a regular file of the user within the
// limits: a named pipe reads as none at once instead of blocking the window
// that opens the document, and one nested too deep does not decode and is
// kept aside when the next write replaces it.
TYPED_TEST(SidecarJsonTest, OnlyARegularFileWithinTheLimitsIsRead) {
    using Sidecars = TypeParam;
    const std::string path = "/logs/app.log";
    const auto url = Sidecars::url(path);
    ASSERT_TRUE(platform::createPrivateDirectory(url.parent_path()));
    const std::string deep = R"({"filePath":"/logs/app.log",")" + std::string(Sidecars::kListKey) +
                             R"(":[],"x":)" + std::string(100'000, '[') +
                             std::string(100'000, ']') + "}";
    const struct Case {
        const char* name;
        std::optional<std::string> text;  // none: a named pipe
        const char* logged;
    } cases[] = {
        {"named pipe", std::nullopt, "is a named pipe, not a file"},
        {"nested 100,000 deep", deep, "could not be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.text) {
            test::writeFile(url, *c.text);
        } else {
            ASSERT_EQ(::mkfifo(url.c_str(), 0600), 0);
        }
        test::LogCapture log;
        EXPECT_EQ(Sidecars::read(path), std::nullopt);
        Sidecars::write(path, 1);
        EXPECT_TRUE(log.contains(c.logged));
        EXPECT_EQ(Sidecars::read(path), 1u);
        for (const auto& entry : fs::directory_iterator(url.parent_path()))
            fs::remove(entry.path());
    }
}

}  // namespace
}  // namespace tavrin::lognav
