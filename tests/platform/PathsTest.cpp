#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "FullMatch.h"
#include "TestSupport.h"
#include "platform/Paths.h"
#include "platform/SystemError.h"

namespace tavrin::platform {
namespace {

using test::fileMode;
using test::readFile;
using test::writeFile;

class PathsTest : public test::ManualLoopTest {};

TEST_F(PathsTest, FoldersFollowXdgVariablesAndArePrivate) {
    auto support = applicationSupportDirectory();
    ASSERT_TRUE(support);
    EXPECT_EQ(*support, home() / "data" / "Tavrin");
    EXPECT_EQ(fileMode(*support), 0700u);
    auto bookmarks = applicationSupportSubdirectory("Bookmarks");
    ASSERT_TRUE(bookmarks);
    EXPECT_EQ(fileMode(*bookmarks), 0700u);
    EXPECT_EQ(*configDirectory(), home() / "config" / "Tavrin");
    EXPECT_EQ(cachesDirectory(), home() / "cache" / "Tavrin");
}

TEST_F(PathsTest, DefaultsBelowHomeWhenVariablesAreUnset) {
    const char* oldHome = std::getenv("HOME");
    std::string savedHome = oldHome ? oldHome : "";
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", home().c_str(), 1);
    EXPECT_EQ(dataHomeDirectory(), home() / ".local/share");
    ::setenv("XDG_DATA_HOME", "relative/is/ignored", 1);
    EXPECT_EQ(dataHomeDirectory(), home() / ".local/share");
    ::setenv("HOME", savedHome.c_str(), 1);
}

// The folders Tavrin keeps in the data folder are its own: a looser mode is
// tightened (and logged), and a symbolic link or another user's folder
// anywhere from the Tavrin folder down is refused without writing through it.
TEST_F(PathsTest, PrivateDataFoldersAreEnforcedWhenTheyAlreadyExist) {
    const fs::path data = dataHomeDirectory();
    const fs::path tavrin = data / "Tavrin";
    {
        SCOPED_TRACE("loose modes");
        fs::create_directories(tavrin / "recovery");
        ::chmod(tavrin.c_str(), 0777);
        ::chmod((tavrin / "recovery").c_str(), 0755);
        test::LogCapture log;
        auto recovery = applicationSupportSubdirectory("recovery");
        ASSERT_TRUE(recovery) << recovery.error().description();
        EXPECT_EQ(fileMode(tavrin), 0700u);
        EXPECT_EQ(fileMode(*recovery), 0700u);
        EXPECT_TRUE(log.contains("private folder " + tavrin.string() +
                                 " was open to others (mode 0777); now 0700"));
        EXPECT_EQ(log.lines().size(), 2u);
        fs::remove_all(tavrin);
    }
    const fs::path elsewhere = home() / "elsewhere";
    fs::create_directories(elsewhere);
    struct Case {
        const char* name;
        fs::path link;  // made a link to `elsewhere`
        std::string message;
    };
    const Case cases[] = {
        {"Tavrin folder", tavrin,
         "private folder " + tavrin.string() + " is a symbolic link; not followed"},
        {"subfolder", tavrin / "scratch",
         "private folder " + (tavrin / "scratch").string() + " is a symbolic link; not followed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(c.link.parent_path());
        fs::create_directory_symlink(elsewhere, c.link);
        auto scratch = applicationSupportSubdirectory("scratch");
        ASSERT_FALSE(scratch);
        EXPECT_EQ(scratch.error().errorNumber, ELOOP);
        EXPECT_EQ(scratch.error().description(), c.message + ": " + platform::errorText(ELOOP));
        EXPECT_TRUE(fs::is_empty(elsewhere)) << "something was written through the link";
        fs::remove_all(tavrin);
    }
    // The user's own data folder may well be a link.
    fs::remove_all(data);
    fs::create_directory_symlink(elsewhere, data);
    EXPECT_TRUE(applicationSupportDirectory());
    fs::remove(data);
    fs::create_directories(tavrin);
    if (::chown(tavrin.c_str(), 12'345, 12'345) == 0) {  // only root can hand it over
        auto refused = applicationSupportSubdirectory("Bookmarks");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().context,
                  "private folder " + tavrin.string() + " belongs to another user");
        EXPECT_FALSE(fs::exists(tavrin / "Bookmarks"));
    }
}

TEST_F(PathsTest, PrivateTemporaryFolder) {
    // On disk under Caches, whatever the runtime folder or TMPDIR say.
    ::setenv("TMPDIR", home().c_str(), 1);
    auto folder = privateTemporaryDirectory();
    ::unsetenv("TMPDIR");
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, home() / "cache" / "Tavrin" / "tmp");
    EXPECT_EQ(fileMode(*folder), 0700u);

    // A loosened mode is tightened again.
    ::chmod(folder->c_str(), 0755);
    ASSERT_TRUE(privateTemporaryDirectory());
    EXPECT_EQ(fileMode(*folder), 0700u);

    // A symbolic link from the Tavrin folder down is refused, and nothing is
    // made through it.
    const fs::path tavrin = home() / "cache" / "Tavrin";
    const fs::path elsewhere = home() / "elsewhere";
    for (const fs::path& link : {tavrin / "tmp", tavrin}) {
        SCOPED_TRACE(link.string());
        fs::remove_all(tavrin);
        fs::create_directories(link.parent_path());
        fs::create_directories(elsewhere);
        fs::create_directory_symlink(elsewhere, link);
        auto refused = privateTemporaryDirectory();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().errorNumber, ELOOP);
        EXPECT_TRUE(fs::is_empty(elsewhere)) << "something was made through the link";
    }
}

// Every folder the editor keeps (settings, data, caches, the runtime folder
// of the instance lock and socket) is held to the same rules: a folder open
// to others is tightened to 0700, and a symbolic link is refused with nothing
// made through it.
TEST_F(PathsTest, EveryTavrinFolderFollowsThePrivateFolderRules) {
    using Make = std::expected<fs::path, SystemError> (*)();
    struct Case {
        const char* name;
        fs::path tavrin;
        Make make;
    };
    const Case cases[] = {
        {"settings", home() / "config" / "Tavrin", [] { return configDirectory(); }},
        {"data", home() / "data" / "Tavrin", [] { return applicationSupportDirectory(); }},
        {"caches", home() / "cache" / "Tavrin", [] { return privateTemporaryDirectory(); }},
        {"runtime", home() / "runtime" / "Tavrin", [] { return runtimeDirectory(); }},
    };
    const fs::path elsewhere = home() / "elsewhere";
    fs::create_directories(elsewhere);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(c.tavrin);
        ::chmod(c.tavrin.c_str(), 0777);
        auto made = c.make();
        ASSERT_TRUE(made) << made.error().description();
        EXPECT_EQ(fileMode(c.tavrin), 0700u);
        EXPECT_EQ(fileMode(*made), 0700u);

        fs::remove_all(c.tavrin);
        fs::create_directory_symlink(elsewhere, c.tavrin);
        auto refused = c.make();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().errorNumber, ELOOP);
        EXPECT_TRUE(fs::is_empty(elsewhere)) << "something was made through the link";
        fs::remove(c.tavrin);

        fs::create_directories(c.tavrin);
        if (::chown(c.tavrin.c_str(), 12'345, 12'345) == 0) {  // only root can hand it over
            auto foreign = c.make();
            ASSERT_FALSE(foreign);
            EXPECT_EQ(foreign.error().context,
                      "private folder " + c.tavrin.string() + " belongs to another user");
        }
        fs::remove_all(c.tavrin);
    }
    // Without a runtime folder the lock and socket go to the private
    // temporary folder.
    const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
    ::unsetenv("XDG_RUNTIME_DIR");
    auto fallback = runtimeDirectory();
    const fs::path fallbackPath = runtimeDirectoryPath();
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(*fallback, home() / "cache" / "Tavrin" / "tmp" / "instances");
    EXPECT_EQ(fallbackPath, *fallback);
    EXPECT_EQ(fileMode(*fallback), 0700u);
}

// Paths kept as text keep their bytes: UTF-8 names as they are, any other
// name as an address that reads back to the same bytes.
TEST_F(PathsTest, StoredPathTextKeepsTheBytesOfEveryName) {
    struct Case {
        const char* name;
        std::string path;
        std::string text;  // empty: the path itself
    };
    const Case cases[] = {
        {"plain", "/home/u/server.log", ""},
        {"UTF-8", "/home/u/caf\xC3\xA9 50%.log", ""},
        {"invalid byte", "/home/u/x\xFF.log", "file:///home/u/x%FF.log"},
        {"Latin-1 name with a percent sign and a space", "/d/\xE9t\xE9 %.txt",
         "file:///d/%E9t%E9%20%25.txt"},
        {"overlong form", "/d/\xC0\xAF", "file:///d/%C0%AF"},
        {"surrogate", "/d/\xED\xA0\x80", "file:///d/%ED%A0%80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = storedPathText(fs::path(c.path));
        EXPECT_EQ(text, c.text.empty() ? c.path : c.text);
        EXPECT_TRUE(isValidUTF8(text));
        EXPECT_EQ(pathFromStoredText(text).native(), c.path);
    }
}

// Messages name a path in at most kDisplayPathBytes: a longer one keeps its
// start and its end (the file's name) around "…", never cutting a UTF-8
// character in two.
TEST_F(PathsTest, DisplayPathElidesTheMiddleOfALongPath) {
    const std::string shortPath = "/home/u/server.log";
    const std::string atLimit = "/" + std::string(kDisplayPathBytes - 1, 'a');
    const std::string deep = "/home/u/" + std::string(5'000, 'd') + "/the-end.log";
    // Two-byte characters throughout: every cut falls next to one.
    std::string accents = "/";
    while (accents.size() < 3 * kDisplayPathBytes) accents += "\xC3\xA9";
    accents += "/name.log";
    struct Case {
        const char* name;
        std::string path;
        bool elided;
    };
    const Case cases[] = {
        {"short", shortPath, false},
        {"at the limit", atLimit, false},
        {"a byte over", atLimit + "b", true},
        {"megabytes", "/" + std::string(3 * 1024 * 1024, 'n') + "/the-end.log", true},
        {"deep", deep, true},
        {"two-byte characters", accents, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string shown = displayPath(fs::path(c.path));
        EXPECT_EQ(shown, displayPath(std::string_view(c.path)));
        if (!c.elided) {
            EXPECT_EQ(shown, c.path);
            continue;
        }
        EXPECT_LE(shown.size(), kDisplayPathBytes);
        EXPECT_GE(shown.size(), kDisplayPathBytes - 4);
        EXPECT_TRUE(isValidUTF8(shown));
        const size_t ellipsis = shown.find("\u2026");
        ASSERT_NE(ellipsis, std::string::npos);
        // The start before it, the end after it (the longer part).
        EXPECT_TRUE(c.path.starts_with(shown.substr(0, ellipsis)));
        const std::string end = shown.substr(ellipsis + 3);
        EXPECT_TRUE(c.path.ends_with(end));
        EXPECT_GT(end.size(), ellipsis);
    }
    EXPECT_TRUE(displayPath(fs::path(deep)).ends_with("ddd/the-end.log"));
}

TEST_F(PathsTest, ExclusiveCreateNeverReplacesOrFollowsLinks) {
    test::TempDir dir;
    writeFile(dir / "report.txt", "keep me");
    fs::create_symlink(dir / "target", dir / "report 2.txt");
    auto created = createExclusiveFile(dir.path(), "report.txt");
    ASSERT_TRUE(created);
    ::close(created->fd);
    EXPECT_EQ(created->path, dir / "report 3.txt");
    EXPECT_EQ(fileMode(created->path), 0600u);
    EXPECT_EQ(readFile(dir / "report.txt"), "keep me");
    EXPECT_FALSE(fs::exists(dir / "target"));

    auto plain = createExclusiveFile(dir.path(), "noext");
    auto again = createExclusiveFile(dir.path(), "noext");
    ASSERT_TRUE(plain && again);
    ::close(plain->fd);
    ::close(again->fd);
    EXPECT_EQ(again->path, dir / "noext 2");

    EXPECT_FALSE(createExclusiveFile(dir / "missing", "x"));
}

TEST(UuidTest, UpperCaseVersion4AndUnique) {
    const std::string shape("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        auto id = uuidString();
        ASSERT_TRUE(test::fullMatch(id, shape)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace tavrin::platform
