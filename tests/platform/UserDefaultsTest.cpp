/*
 * Exercises the typed settings store through the JSON file behind it. Changes go into memory at
 * once and reach the file later, in a timed background write, on synchronize(), or when an
 * instance is destroyed or another one opens the same path. The tests therefore drive a manual
 * loop and wait for background writes before looking at the disk. They cover round trips, files
 * that must be set aside or refused, the limits shared by reader and writer, and failed writes.
 * The standard instance outlives a test's inner scopes, so tests that need a fresh one call
 * resetStandard().
 */
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "TestSupport.h"
#include "platform/OwnJsonFiles.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"

namespace tavrin::platform {
namespace {

using test::readFile;
using test::writeFile;

class UserDefaultsTest : public test::ManualLoopTest {
protected:
    // The path UserDefaults::standard() is expected to use, so an instance built on file() shares
    // its file with the standard one.
    fs::path file() const { return home() / "config" / "Tavrin" / "defaults.json"; }
};

TEST_F(UserDefaultsTest, TypedValuesSurviveAReload) {
    {
        auto& d = UserDefaults::standard();
        EXPECT_EQ(d.file(), file());
        d.setBool("TavrinShowInvisibles", true);
        d.setInteger("TavrinTabWidth", 4);
        d.setDouble("ratio", 0.25);
        d.setString("tavrin.editorTheme", "dark");
        d.setStringArray("TavrinFindQueryHistory", {"b", "a"});
        d.setData("blob", {0, 1, 2, 0xFF, 0x10});
        d.setJson("TavrinNamedSearches", nlohmann::json::array({{{"name", "x"}}}));
    }
    // Nothing has called synchronize() and the loop has not advanced, so opening a second instance
    // on the path must itself bring the pending changes to disk. The mode check below relies on
    // that too, since it needs the file to exist.
    UserDefaults reloaded(file());
    EXPECT_EQ(reloaded.boolValue("TavrinShowInvisibles"), true);
    EXPECT_EQ(reloaded.integerValue("TavrinTabWidth"), 4);
    EXPECT_EQ(reloaded.doubleValue("ratio"), 0.25);
    EXPECT_EQ(reloaded.stringValue("tavrin.editorTheme"), "dark");
    EXPECT_EQ(reloaded.stringArrayValue("TavrinFindQueryHistory"),
              (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(reloaded.dataValue("blob"), (std::vector<uint8_t>{0, 1, 2, 0xFF, 0x10}));
    EXPECT_EQ(reloaded.jsonValue("TavrinNamedSearches")->at(0).at("name"), "x");
    EXPECT_EQ(test::fileMode(file()), 0600u);
}

// Getters return an empty optional both for a missing key and for a value of another type, while
// integerForKey turns the missing case into 0.
TEST_F(UserDefaultsTest, MissingAndMistypedValuesGiveNothing) {
    UserDefaults d(file());
    d.setString("s", "text");
    EXPECT_FALSE(d.integerValue("s"));
    EXPECT_FALSE(d.boolValue("missing"));
    EXPECT_FALSE(d.stringArrayValue("s"));
    EXPECT_FALSE(d.dataValue("s"));
    EXPECT_EQ(d.integerForKey("missing"), 0);
    d.remove("s");
    EXPECT_FALSE(d.contains("s"));
    EXPECT_FALSE(UserDefaults(file()).contains("s"));
}

TEST_F(UserDefaultsTest, ObserversHearChangesUntilRemoved) {
    UserDefaults d(file());
    std::vector<std::string> heard;
    auto id = d.addObserver([&](const std::string& key) { heard.push_back(key); });
    d.setInteger("a", 1);
    d.remove("a");
    d.removeObserver(id);
    d.setInteger("b", 2);
    // One "a" comes from the set and one from the remove; "b" came after removeObserver. The loop
    // is not advanced, so observers must be called during the change itself.
    EXPECT_EQ(heard, (std::vector<std::string>{"a", "a"}));
}

TEST_F(UserDefaultsTest, CorruptFileIsSetAsideNotOverwritten) {
    fs::create_directories(file().parent_path());
    writeFile(file(), "{ \"TavrinTabWidth\": 4, broken");
    test::LogCapture log;
    UserDefaults d(file());
    EXPECT_FALSE(d.contains("TavrinTabWidth"));
    EXPECT_TRUE(log.contains("could not be read"));
    const auto aside = d.damagedFileSetAside();
    ASSERT_TRUE(aside);
    EXPECT_TRUE(aside->filename().string().starts_with("defaults.json.corrupt"));
    // This write goes to the original name, which is free again, so the damaged text must still be
    // there byte for byte afterwards.
    d.setInteger("TavrinTabWidth", 8);
    EXPECT_EQ(readFile(*aside), "{ \"TavrinTabWidth\": 4, broken");
    UserDefaults reread(file());
    EXPECT_EQ(reread.integerValue("TavrinTabWidth"), 8);
    EXPECT_FALSE(reread.damagedFileSetAside());
}

// Builds empty arrays inside each other: nested(3) is "[[[]]]", three levels in six bytes.
std::string nested(size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// A file nested too deep to print (or too large) is set aside like a garbled
// one: it is not read again at every launch, and what is written next is the
// size of what the settings hold, not of the file.
TEST_F(UserDefaultsTest, AFileOverALimitIsSetAsideAndTheRewriteStaysSmall) {
    // The enclosing object counts as a level, so nested(kMaxJsonDepth) inside it is one too deep.
    // In the last case {"x":" and "} take 8 bytes, and 8 + (kMaxSettingsFileBytes - 7) is the
    // limit plus one.
    const struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"nested 100,000 deep", "{\"x\":" + nested(100'000) + "}"},
        {"nested one level too deep", "{\"x\":" + nested(kMaxJsonDepth) + "}"},
        {"one byte too large", "{\"x\":\"" + std::string(kMaxSettingsFileBytes - 7, 'y') + "\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(file().parent_path());
        writeFile(file(), c.text);
        // Makes sure the whole text reached the disk; a file cut short would be rejected as
        // garbled and the case would pass without testing its limit.
        ASSERT_EQ(fs::file_size(file()), c.text.size());
        test::LogCapture log;
        {
            UserDefaults d(file());
            EXPECT_FALSE(d.contains("x"));
            EXPECT_TRUE(log.contains("could not be read"));
            const auto aside = d.damagedFileSetAside();
            ASSERT_TRUE(aside);
            d.setInteger("TavrinTabWidth", 8);
            d.synchronize();
            EXPECT_EQ(fs::file_size(*aside), c.text.size());
            // The copy and, below, the rewritten file are removed so that the next case finds
            // nothing left from this one.
            fs::remove(*aside);
        }
        EXPECT_LT(fs::file_size(file()), 100u);
        EXPECT_EQ(UserDefaults(file()).integerValue("TavrinTabWidth"), 8);
        fs::remove(file());
    }
    // Nested as deep as allowed still reads.
    writeFile(file(), "{\"x\":" + nested(kMaxJsonDepth - 1) + "}");
    UserDefaults d(file());
    EXPECT_TRUE(d.contains("x"));
    EXPECT_FALSE(d.damagedFileSetAside());
}

// A named pipe, a link or another user's file in place of the settings file
// is not read (a pipe would block the launch for good); the first write
// replaces the name with a file of the user's and leaves what a link points
// to alone.
TEST_F(UserDefaultsTest, ANameThatIsNotAFileOfTheUserIsNotRead) {
    const fs::path elsewhere = home() / "elsewhere.json";
    writeFile(elsewhere, R"({"planted": true})");
    const struct Case {
        const char* name;
        // Returns false when the entry could not be created, and the loop then skips the case.
        std::function<bool()> make;
        const char* logged;
    } cases[] = {
        {"named pipe", [&] { return ::mkfifo(file().c_str(), 0600) == 0; },
         "is a named pipe, not a file"},
        {"link", [&] { return ::symlink(elsewhere.c_str(), file().c_str()) == 0; },
         "is a symbolic link"},
        {"another user's file",
         [&] {
             writeFile(file(), R"({"planted": true})");
             return ::chown(file().c_str(), 65534, 65534) == 0;
         },
         "belongs to another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(file().parent_path());
        std::error_code ignored;
        // Removes a link itself, not its target, so elsewhere.json survives the clean-up between
        // cases. The error code keeps a failure here from throwing.
        fs::remove(file(), ignored);
        if (!c.make()) continue;  // only root can give a file away
        test::LogCapture log;
        {
            UserDefaults d(file());
            EXPECT_FALSE(d.contains("planted"));
            EXPECT_TRUE(log.contains(c.logged));
            // A refused name is not a damaged file: nothing is moved aside, and the first write
            // simply takes the name over.
            EXPECT_FALSE(d.damagedFileSetAside());
            d.setInteger("k", 1);
        }
        // There was no synchronize(), so destroying d has to write the change. symlink_status
        // looks at the name itself; plain status would follow a surviving link and report its
        // regular target.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file())));
        EXPECT_EQ(UserDefaults(file()).integerValue("k"), 1);
        EXPECT_EQ(readFile(elsewhere), R"({"planted": true})");
    }
}

// Values handed in by callers are bounded on the way out: one nested deeper
// than a file may be is left out (printing it would recurse without bound),
// and settings whose pretty form would pass the size limit are written
// compact, so the file never grows past what the reader accepts.
TEST_F(UserDefaultsTest, WhatIsWrittenStaysWithinTheReadersLimits) {
    test::LogCapture log;
    {
        UserDefaults d(file());
        // The settings object adds one level around each value, so this one would sit at
        // kMaxJsonDepth + 1 in the file and the next exactly at kMaxJsonDepth. Only the first is
        // dropped, and the other keys are still saved.
        d.setJson("deep", nlohmann::json::parse(nested(kMaxJsonDepth)));
        d.setJson("deepest allowed", nlohmann::json::parse(nested(kMaxJsonDepth - 1)));
        d.setInteger("k", 1);
        d.synchronize();
    }
    EXPECT_TRUE(log.contains("setting deep not saved"));
    {
        UserDefaults reread(file());
        EXPECT_FALSE(reread.contains("deep"));
        EXPECT_TRUE(reread.contains("deepest allowed"));
        EXPECT_EQ(reread.integerValue("k"), 1);
    }
    fs::remove(file());

    // Indenting 80 arrays nested 500 deep takes about 40 MB; compact, 80 KB.
    const auto deep = nlohmann::json::parse(nested(500));
    // Parentheses matter: they make an array of 80 copies of deep, whereas braces would make a
    // two-element array holding 80 and deep.
    const nlohmann::json wide(80, deep);
    {
        UserDefaults d(file());
        d.setJson("wide", wide);
        d.synchronize();
        EXPECT_EQ(d.lastWriteError(), "");
    }
    // Each nested array takes 1,000 bytes compact, so 80 of them with their commas and the key
    // stay a little above 80,000.
    EXPECT_LT(fs::file_size(file()), 100'000u);
    EXPECT_EQ(UserDefaults(file()).jsonValue("wide"), wide);
}

TEST_F(UserDefaultsTest, NoTemporaryFilesAreLeftBehind) {
    UserDefaults d(file());
    for (int i = 0; i < 5; ++i) {
        d.setInteger("k", i);
        d.synchronize();
    }
    int count = 0;
    // Counts every entry in the folder, so a leftover is caught whatever its name; the single one
    // expected is defaults.json.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(file().parent_path())) ++count;
    EXPECT_EQ(count, 1);
}

// Reads the file directly, because opening a UserDefaults on it would flush pending changes and
// hide whether the delayed write has happened. A missing file gives a null value, which fails a
// comparison instead of throwing.
nlohmann::json onDisk(const fs::path& file) {
    return fs::exists(file) ? nlohmann::json::parse(readFile(file)) : nlohmann::json();
}

TEST_F(UserDefaultsTest, ChangesReachTheFileInOneWriteAfterTheDelay) {
    UserDefaults d(file());
    for (int i = 0; i < 50; ++i) d.setInteger("k", i);
    d.setString("s", "text");
    EXPECT_EQ(d.integerValue("k"), 49);  // the process reads its own changes at once
    EXPECT_TRUE(d.hasPendingChanges());
    EXPECT_EQ(loop().pendingTimerCount(), 1u);  // one write carries them all

    loop().advance(UserDefaults::kWriteDelaySeconds / 2);
    // Waiting first makes the absence check meaningful: a write started too early would have
    // finished by now instead of slipping past it.
    UserDefaults::waitForBackgroundWrites();
    EXPECT_FALSE(fs::exists(file()));

    loop().advance(UserDefaults::kWriteDelaySeconds / 2);
    UserDefaults::waitForBackgroundWrites();
    EXPECT_EQ(onDisk(file()), (nlohmann::json{{"k", 49}, {"s", "text"}}));
    EXPECT_FALSE(d.hasPendingChanges());
    EXPECT_EQ(loop().pendingTimerCount(), 0u);

    d.remove("s");  // the next change schedules the next write
    EXPECT_EQ(loop().pendingTimerCount(), 1u);
    loop().advance(UserDefaults::kWriteDelaySeconds);
    UserDefaults::waitForBackgroundWrites();
    EXPECT_EQ(onDisk(file()), (nlohmann::json{{"k", 49}}));
}

// A loop that has ended (the application's after quitting) runs no timer.
class EndedLoop final : public MainLoop {
public:
    void post(Task) override {}
    // The task is dropped, so a change made under this loop can reach the file only if
    // UserDefaults writes it without a timer.
    TimerId schedule(double, Task) override { return 0; }
    TimerId scheduleRepeating(double, Task) override { return 0; }
    void cancel(TimerId) override {}
    bool isMainThread() const override { return false; }
};

TEST_F(UserDefaultsTest, PendingChangesAreWrittenBeforeAnythingReadsTheFileAgain) {
    struct Case {
        std::string name;
        std::function<void()> before;  // runs before the change
        std::function<void()> flush;   // runs after it, before the file is read
    };
    // The last two cases have an empty flush: with no usable loop the change itself must put the
    // values on disk.
    const std::vector<Case> cases = {
        {"synchronize", [] {}, [] { UserDefaults::standard().synchronize(); }},
        {"application exit", [] {}, [] { UserDefaults::synchronizeStandard(); }},
        {"relaunch", [] {}, [] { UserDefaults::resetStandard(); }},
        {"second instance", [] {},
         [this] { EXPECT_EQ(UserDefaults(file()).integerValue("k"), 7); }},
        {"no main loop", [] { setMainLoop(nullptr); }, [] {}},
        {"ended main loop", [] { setMainLoop(std::make_shared<EndedLoop>()); }, [] {}},
    };
    int value = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to come before the file is removed, since resetting writes the old instance's
        // pending changes and would bring the file back.
        UserDefaults::resetStandard();
        std::error_code ignored;
        fs::remove(file(), ignored);
        c.before();
        UserDefaults::standard().setInteger("k", 7);
        // A different number for each case, so contents written by an earlier case cannot satisfy
        // the checks.
        UserDefaults::standard().setInteger("case", ++value);
        c.flush();
        // Two cases replace the main loop; the fixture's own is put back before its clock is
        // advanced below.
        setMainLoop(loop_);
        EXPECT_EQ(onDisk(file()), (nlohmann::json{{"k", 7}, {"case", value}}));
        loop().advance(UserDefaults::kWriteDelaySeconds);  // a cancelled timer writes nothing
        UserDefaults::waitForBackgroundWrites();
        EXPECT_EQ(onDisk(file()), (nlohmann::json{{"k", 7}, {"case", value}}));
    }
}

TEST_F(UserDefaultsTest, AnInstanceThatChangesNothingLeavesTheFileAlone) {
    fs::create_directories(file().parent_path());
    // Written without spaces on purpose: small settings are saved indented, so even a rewrite of
    // the same values would change these bytes.
    const std::string original = "{\"TavrinTabWidth\":4,\"zeta\":[1,2]}";
    writeFile(file(), original);
    {
        UserDefaults d(file());
        EXPECT_EQ(d.integerValue("TavrinTabWidth"), 4);
        d.synchronize();
        loop().advance(UserDefaults::kWriteDelaySeconds);
    }
    UserDefaults::waitForBackgroundWrites();
    EXPECT_EQ(readFile(file()), original);
}

TEST_F(UserDefaultsTest, TheNewestValuesWinOverABackgroundWriteStillUnderWay) {
    UserDefaults d(file());
    d.setString("k", "old");
    loop().advance(UserDefaults::kWriteDelaySeconds);  // hands "old" to the writer
    d.setString("k", "new");
    d.synchronize();
    EXPECT_EQ(onDisk(file())["k"], "new");
    // Lets the write of "old" finish if it is still under way, then runs whatever timer is left;
    // neither may put the older value back over "new".
    UserDefaults::waitForBackgroundWrites();
    loop().advance(UserDefaults::kWriteDelaySeconds);
    UserDefaults::waitForBackgroundWrites();
    EXPECT_EQ(onDisk(file())["k"], "new");
}

TEST_F(UserDefaultsTest, AFailedWriteIsReportedAndTheValuesStayInMemory) {
    // A regular file in the folder's place makes the write fail for every user, root included,
    // which removed permissions would not.
    writeFile(home() / "blocker", "a file where the folder should be");
    test::LogCapture log;
    UserDefaults d(home() / "blocker" / "defaults.json");
    d.setInteger("k", 1);
    d.synchronize();
    EXPECT_FALSE(d.lastWriteError().empty());
    EXPECT_TRUE(log.contains("settings not saved"));
    EXPECT_EQ(d.integerValue("k"), 1);
}

// A settings folder that is a symbolic link (or another user's) is neither
// read nor written through: the settings of the run stay in memory.
TEST_F(UserDefaultsTest, ARefusedSettingsFolderKeepsTheSettingsInMemory) {
    const fs::path elsewhere = home() / "elsewhere";
    fs::create_directories(elsewhere);
    writeFile(elsewhere / "defaults.json", R"({"planted": true})");
    fs::create_directories(home() / "config");
    fs::create_directory_symlink(elsewhere, home() / "config" / "Tavrin");
    // Drops any standard instance opened earlier, so the next call to standard() meets the linked
    // folder.
    UserDefaults::resetStandard();
    test::LogCapture log;
    auto& d = UserDefaults::standard();
    EXPECT_FALSE(d.contains("planted"));
    d.setString("k", "v");
    d.synchronize();
    EXPECT_EQ(d.stringValue("k"), "v");
    EXPECT_EQ(readFile(elsewhere / "defaults.json"), R"({"planted": true})");
    // The one entry is the planted file, so nothing, not even a temporary file, was written
    // through the link.
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
    EXPECT_TRUE(log.contains("settings kept in memory only"));
    UserDefaults::resetStandard();
}

}  // namespace
}  // namespace tavrin::platform
