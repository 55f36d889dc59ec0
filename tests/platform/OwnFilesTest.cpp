// Reading the editor's own files: only a regular file of the user within the
// size limit is read (a named pipe never hangs the reader, a link is never
// followed), and JSON is parsed only within the depth limit.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "platform/OwnFiles.h"
#include "platform/OwnJsonFiles.h"

namespace tavrin::platform {
namespace {

using Kind = FileReadRefusal::Kind;

// Gives as many opening brackets as closing ones, so nested(3) is "[[[]]]": valid JSON, 2 * depth
// bytes long, whose innermost array is empty. Depth 0 gives an empty text, which is not valid
// JSON.
std::string nested(size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

class OwnFilesTest : public ::testing::Test {
protected:
    // googletest builds a new fixture object for each test, so no test sees the files of another.
    test::TempDir dir;
};

TEST_F(OwnFilesTest, OnlyARegularFileOfTheUserWithinTheLimitIsRead) {
    const fs::path fine = dir / "fine.json";
    test::writeFile(fine, "{\"a\":1}");
    const fs::path empty = dir / "empty";
    test::writeFile(empty, "");
    const fs::path pipe = dir / "pipe";
    // Nothing ever opens the write end, so a reader using a plain blocking open would wait here
    // forever and the test would hang rather than fail.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const fs::path link = dir / "link";
    fs::create_symlink(fine, link);
    const fs::path folder = dir / "folder";
    fs::create_directory(folder);
    const fs::path large = dir / "large";
    // One byte more than the limit of 100 used in the loop below; the same file is read again
    // later with a limit of 101.
    test::writeFile(large, std::string(101, 'x'));
    const fs::path socket = dir / "socket";
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path is cut to what sun_path can hold, so the temporary folder's path has to be
        // short enough for the socket to appear under the expected name.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
        // It is bind that creates the entry in the folder, and the entry stays after the
        // descriptor is closed.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    // Root can give a file away; anyone else cannot make one of another user.
    const fs::path foreign = dir / "foreign";
    test::writeFile(foreign, "{}");
    const bool haveForeign = ::chown(foreign.c_str(), 65534, 65534) == 0;

    // The two readers differ in two rows only: a link and another user's file are refused by
    // readOwnFile but read by readChosenFile. Hence a row can hold both contents and a refusal
    // text.
    const struct Case {
        const char* name;
        fs::path path;
        std::optional<Kind> own;     // refusal of readOwnFile; none: read
        std::optional<Kind> chosen;  // refusal of readChosenFile
        std::string contents;
        std::string description;  // part of the refusal's text
    } cases[] = {
        {"fine", fine, {}, {}, "{\"a\":1}", ""},
        {"empty", empty, {}, {}, "", ""},
        {"over the limit", large, Kind::tooLarge, Kind::tooLarge, "",
         "larger than the limit of 100 bytes"},
        {"missing", dir / "missing", Kind::missing, Kind::missing, "", "No such file"},
        {"named pipe", pipe, Kind::notRegularFile, Kind::notRegularFile, "",
         "is a named pipe, not a file"},
        {"link", link, Kind::symbolicLink, {}, "{\"a\":1}", "is a symbolic link; not followed"},
        {"folder", folder, Kind::notRegularFile, Kind::notRegularFile, "", "is a folder"},
        {"socket", socket, Kind::notRegularFile, Kind::notRegularFile, "", "is a socket"},
        {"another user's", foreign, Kind::otherOwner, {}, "{}", "belongs to another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without the change of owner the file still belongs to the user, and the expected
        // otherOwner refusal could not occur.
        if (c.path == foreign && !haveForeign) continue;
        const auto own = readOwnFile(c.path, 100);
        const auto chosen = readChosenFile(c.path, 100);
        if (c.own) {
            // This has to stop the test, since error() may only be called on a result that holds
            // no value.
            ASSERT_FALSE(own);
            EXPECT_EQ(own.error().kind, *c.own);
            EXPECT_NE(own.error().description().find(c.description), std::string::npos)
                << own.error().description();
        } else {
            ASSERT_TRUE(own) << own.error().description();
            EXPECT_EQ(*own, c.contents);
        }
        if (c.chosen) {
            ASSERT_FALSE(chosen);
            EXPECT_EQ(chosen.error().kind, *c.chosen);
        } else {
            ASSERT_TRUE(chosen) << chosen.error().description();
            EXPECT_EQ(*chosen, c.contents);
        }
    }
    // The bytes variant reads the same.
    EXPECT_EQ(readOwnFileBytes(fine, 100).value(),
              (std::vector<uint8_t>{'{', '"', 'a', '"', ':', '1', '}'}));
    // The limit is inclusive: 101 bytes pass a limit of 101, though they were refused at 100.
    EXPECT_EQ(readOwnFile(large, 101).value(), std::string(101, 'x'));
    // The refusal as a system error keeps the error number where there is one.
    EXPECT_EQ(readOwnFile(dir / "missing", 1).error().systemError().errorNumber, ENOENT);
    EXPECT_EQ(readOwnFile(pipe, 1).error().systemError().description(),
              pipe.string() + " is a named pipe, not a file");
}

TEST(OwnJsonTextTest, NestingIsCountedOutsideStrings) {
    // Each depth is tested as exact: the text must pass at that limit and fail at one less. For
    // "[{\"a\":[1]}]" the outer array counts 1, the object 2 and the inner array 3.
    const struct Case {
        const char* name;
        std::string text;
        size_t depth;  // the deepest nesting
    } cases[] = {
        {"scalar", "12", 0},
        {"empty array", "[]", 1},
        {"object in array", "[{\"a\":[1]}]", 3},
        {"siblings do not add up", "[[1],[2],[3]]", 2},
        {"brackets in strings", "[\"[[[[{{{{\"]", 1},
        {"escaped quote in a string", "[\"\\\"[[[[\"]", 1},
        {"escaped backslash ends before the quote", "[\"\\\\\",[[]]]", 3},
        {"deep", nested(513), 513},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(jsonNestingWithin(c.text, c.depth));
        // The depth is unsigned, so 0 - 1 would wrap round to the largest size_t and the check
        // would pass.
        if (c.depth > 0) {
            EXPECT_FALSE(jsonNestingWithin(c.text, c.depth - 1));
        }
        auto parsed = parseJsonText(c.text, c.depth);
        ASSERT_TRUE(parsed);
        // The depth counted in the raw text must agree with the one measured on the parsed value.
        EXPECT_EQ(jsonDepth(*parsed), c.depth);
    }
    // Without a second argument the limit is kMaxJsonDepth, which itself is still accepted.
    EXPECT_EQ(parseJsonText(nested(kMaxJsonDepth)).value(),
              nlohmann::json::parse(nested(kMaxJsonDepth)));
    EXPECT_EQ(parseJsonText(nested(kMaxJsonDepth + 1)).error(), JsonTextProblem::tooDeep);
    EXPECT_EQ(parseJsonText(nested(100'000)).error(), JsonTextProblem::tooDeep);
    EXPECT_EQ(parseOrderedJsonText(nested(100'000)).error(), JsonTextProblem::tooDeep);
    // One level deep and so within the limit; the missing end is what makes it fail.
    EXPECT_EQ(parseJsonText("[1,").error(), JsonTextProblem::malformed);
    // Given a cap, jsonDepth reports one past it instead of the full depth: 11 for 300 levels and
    // a cap of 10.
    EXPECT_EQ(jsonDepth(parseJsonText(nested(300)).value(), 10), 11u);
}

TEST(OwnJsonTextTest, PrintingStopsAtTheLimit) {
    const auto value = nlohmann::json::parse(R"({"a":[1,2,{"b":"c"}]})");
    // An indent of 0 means the compact form here, whereas the library's own dump(0) would put in
    // line breaks.
    EXPECT_EQ(dumpJsonWithin(value, 0, 1000), value.dump());
    EXPECT_EQ(dumpJsonWithin(value, 2, 1000), value.dump(2));
    // The limit counts bytes of output and is inclusive: the exact size succeeds, one byte less
    // gives no text at all.
    EXPECT_EQ(dumpJsonWithin(value, 2, value.dump(2).size()), value.dump(2));
    EXPECT_FALSE(dumpJsonWithin(value, 2, value.dump(2).size() - 1));
    EXPECT_FALSE(dumpJsonWithin(value, 0, 3));
    // Text that is not UTF-8 fails as dump() does.
    EXPECT_THROW(dumpJsonWithin(nlohmann::json("\xFF"), 0, 100), nlohmann::json::type_error);
}

class OwnJsonFileTest : public ::testing::Test {
protected:
    test::TempDir dir;
};

TEST_F(OwnJsonFileTest, FailuresAreSortedAndOnlyTheDamagedAreSetAside) {
    using Failure = JsonFileFailure::Kind;
    const fs::path pipe = dir / "pipe.json";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const struct Case {
        const char* name;
        std::string text;  // written to the file unless it is the pipe
        bool isPipe;
        Failure kind;
        // Decides only the malformed rows: files over the limit are set aside despite leave, and
        // the refused pipe stays despite setAside.
        MalformedFile malformed;
        bool setAside;
    } cases[] = {
        {"deep", nested(100'000), false, Failure::overLimit, MalformedFile::leave, true},
        {"large", "[" + std::string(200, ' ') + "]", false, Failure::overLimit,
         MalformedFile::leave, true},
        {"garbled, left", "[1,", false, Failure::malformed, MalformedFile::leave, false},
        {"garbled, set aside", "[1,", false, Failure::malformed, MalformedFile::setAside, true},
        {"named pipe", "", true, Failure::refused, MalformedFile::setAside, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row but the pipe's reuses one name, so a file left by one row is overwritten by
        // the next.
        const fs::path file = c.isPipe ? pipe : dir / "file.json";
        if (!c.isPipe) test::writeFile(file, c.text);
        // Made anew for each row and before the read, so the count below covers both reading and
        // settling.
        test::LogCapture log;
        auto read = readOwnJsonFile(file, 100);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind, c.kind);
        const auto aside = settleUnreadableFile(read.error(), "test file", c.malformed);
        EXPECT_EQ(aside.has_value(), c.setAside);
        EXPECT_EQ(fs::exists(fs::symlink_status(file)), !c.setAside);
        if (aside) {
            EXPECT_TRUE(
                aside->filename().string().starts_with(file.filename().string() + ".corrupt-"));
            // Setting aside keeps the contents byte for byte, so nothing the user had is lost.
            EXPECT_EQ(test::readFile(*aside), c.text);
            fs::remove(*aside);
        }
        // A malformed file that is left in place is the one silent outcome; a refusal or a file
        // set aside logs exactly one line.
        EXPECT_EQ(log.lines().size(), c.kind == Failure::malformed && !c.setAside ? 0u : 1u);
    }
    EXPECT_EQ(readOwnJsonFile(dir / "none.json", 100).error().kind, Failure::missing);
    test::writeFile(dir / "fine.json", "{\"a\":[1]}");
    EXPECT_EQ(readOwnJsonFile(dir / "fine.json", 100).value()["a"][0], 1);
}

}  // namespace
}  // namespace tavrin::platform
