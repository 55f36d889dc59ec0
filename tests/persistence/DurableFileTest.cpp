#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestSupport.h"
#include "persistence/DurableFile.h"

namespace tavrin::persistence {
namespace {

namespace fs = std::filesystem;
using test::fileMode;
using test::readFile;
using test::writeFile;

class DurableFileTest : public ::testing::Test {
protected:
    void TearDown() override { clearDurableHooks(); }
    test::TempDir dir;
};

TEST_F(DurableFileTest, CreateTruncatedFileIsPrivateWhenNewAndEmptiesExisting) {
    auto fresh = dir / "fresh";
    int fd = createTruncatedFile(fresh.string());
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(fileMode(fresh), 0600u);

    auto existing = dir / "existing";
    writeFile(existing, "old contents");
    ::chmod(existing.c_str(), 0644);
    fd = createTruncatedFile(existing.string());
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(readFile(existing), "");
    EXPECT_EQ(fileMode(existing), 0644u);

    errno = 0;
    EXPECT_EQ(createTruncatedFile((dir / "missing" / "x").string()), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(DurableFileTest, WriteAllWritesEverythingAndReportsErrors) {
    auto path = dir / "data";
    int fd = createTruncatedFile(path.string());
    std::string big(3 * 1024 * 1024 + 17, 'q');
    EXPECT_EQ(writeAll(fd, big), 0);
    EXPECT_EQ(writeAll(fd, std::string_view{}), 0);
    EXPECT_EQ(fullSync(fd), 0);
    ::close(fd);
    EXPECT_EQ(readFile(path), big);

    int readOnly = ::open(path.c_str(), O_RDONLY);
    EXPECT_EQ(writeAll(readOnly, std::string_view("x")), EBADF);
    ::close(readOnly);
}

TEST_F(DurableFileTest, InjectedFaultsAreReported) {
    setDurableHooks({.beforeWrite = [](int, size_t) { return ENOSPC; },
                     .beforeSync = [](int) { return EIO; },
                     .beforeRename = [](const fs::path&, const fs::path&) { return EXDEV; }});
    int fd = createTruncatedFile((dir / "f").string());
    EXPECT_EQ(writeAll(fd, std::string_view("abc")), ENOSPC);
    EXPECT_EQ(fullSync(fd), EIO);
    ::close(fd);
    EXPECT_EQ(renameFile(dir / "f", dir / "g"), EXDEV);
    EXPECT_TRUE(fs::exists(dir / "f"));
}

TEST_F(DurableFileTest, RemoveSyncsTheFolderAfterRemovingEvenWhenMissing) {
    std::vector<std::pair<std::string, fs::path>> steps;
    setDurableHooks({.trace = [&](std::string_view step, const fs::path& p) {
        steps.emplace_back(std::string(step), p);
    }});
    auto file = dir / "journal";
    writeFile(file, "x");
    removeFileAndSyncParent(file);
    EXPECT_FALSE(fs::exists(file));
    removeFileAndSyncParent(dir / "never-existed");
    ASSERT_GE(steps.size(), 6u);
    EXPECT_EQ(steps[0], (std::pair<std::string, fs::path>{"remove", file}));
    EXPECT_EQ(steps[1], (std::pair<std::string, fs::path>{"syncFolder", dir.path()}));
    EXPECT_EQ(steps[2].first, "sync");
    EXPECT_EQ(steps[3].first, "remove");
    EXPECT_EQ(steps[4].first, "syncFolder");
    EXPECT_EQ(steps[5].first, "sync");
}

TEST_F(DurableFileTest, SyncFolderIgnoresMissingFolder) {
    syncFolder(dir / "no-such-folder");  // must not throw or crash
    SUCCEED();
}

}  // namespace
}  // namespace tavrin::persistence
