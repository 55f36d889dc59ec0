/*
 * Checks the file primitives on which durable saving rests: creating, writing, syncing, copying,
 * renaming and removing. createTruncatedFile returns a descriptor, or -1 with errno set, while the
 * write, sync, copy and rename calls return 0 or the error number itself. Hooks set through
 * setDurableHooks can fail a step before it runs or trace the steps in order, and they stay in
 * force until they are replaced or cleared.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FolderSyncFault.h"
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
    // Several tests install hooks that capture their local variables by reference. Left in place,
    // these would refer to dead variables in the next test.
    void TearDown() override { clearDurableHooks(); }
    test::TempDir dir;
};

TEST_F(DurableFileTest, CreateTruncatedFileIsPrivateWhenNewAndEmptiesExisting) {
    auto fresh = dir / "fresh";
    int fd = createTruncatedFile(fresh.string());
    ASSERT_GE(fd, 0);
    ::close(fd);
    // A new file is readable and writable by its owner only.
    EXPECT_EQ(fileMode(fresh), 0600u);

    auto existing = dir / "existing";
    writeFile(existing, "old contents");
    ::chmod(existing.c_str(), 0644);
    fd = createTruncatedFile(existing.string());
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(readFile(existing), "");
    // An existing file loses its contents but keeps its permissions.
    EXPECT_EQ(fileMode(existing), 0644u);

    // Cleared so that the value checked below can only come from this call.
    errno = 0;
    EXPECT_EQ(createTruncatedFile((dir / "missing" / "x").string()), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(DurableFileTest, WriteAllWritesEverythingAndReportsErrors) {
    auto path = dir / "data";
    int fd = createTruncatedFile(path.string());
    // 3 MiB plus 17 bytes is 3,145,745, so a writer that works in round blocks still has a short
    // tail to handle.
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
    // A nonzero result from a hook becomes the result of the step. The file still being under its
    // old name at the end shows that the refused rename did not happen.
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

// The folder is synced after the removal, because only then does the sync cover the vanished
// entry.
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
    // Three steps for each of the two calls. The assertion also guards the indexes used below.
    ASSERT_GE(steps.size(), 6u);
    EXPECT_EQ(steps[0], (std::pair<std::string, fs::path>{"remove", file}));
    EXPECT_EQ(steps[1], (std::pair<std::string, fs::path>{"syncFolder", dir.path()}));
    EXPECT_EQ(steps[2].first, "sync");
    // The second call runs the same sequence although there is no file to remove.
    EXPECT_EQ(steps[3].first, "remove");
    EXPECT_EQ(steps[4].first, "syncFolder");
    EXPECT_EQ(steps[5].first, "sync");
}

TEST_F(DurableFileTest, SyncFolderOfAMissingFolderSyncsAndCreatesNothing) {
    int syncs = 0;
    std::vector<std::string> steps;
    setDurableHooks(
        {.beforeSync =
             [&](int) {
                 ++syncs;
                 return 0;
             },
         .trace = [&](std::string_view step, const fs::path&) { steps.emplace_back(step); }});
    EXPECT_EQ(syncFolder(dir / "no-such-folder"), ENOENT);
    // The trace reports the attempt before the folder turns out to be missing, so one step is seen
    // but no sync.
    EXPECT_EQ(steps, std::vector<std::string>{"syncFolder"});
    EXPECT_EQ(syncs, 0);
    EXPECT_FALSE(fs::exists(dir / "no-such-folder"));
    EXPECT_EQ(syncFolder(dir.path()), 0);
    EXPECT_EQ(syncs, 1) << "an existing folder is synced";
}

TEST_F(DurableFileTest, CreateTruncatedFileNeverFollowsALink) {
    writeFile(dir / "target", "precious");
    fs::create_symlink(dir / "target", dir / "journal.tmp");
    errno = 0;
    EXPECT_EQ(createTruncatedFile((dir / "journal.tmp").string()), -1);
    // ELOOP means that the open stopped at the link itself; following it would have emptied the
    // target.
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(readFile(dir / "target"), "precious");
}

TEST_F(DurableFileTest, CopyFileRangeCopiesAtTheFilePositionAndReportsItsEnds) {
    std::string source;
    for (int i = 0; i < 100'000; ++i) source += static_cast<char>('a' + i % 26);
    writeFile(dir / "source", source);
    int in = ::open((dir / "source").c_str(), O_RDONLY);
    int out = createTruncatedFile((dir / "copy").string());
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    std::vector<std::string> steps;
    setDurableHooks(
        {.trace = [&](std::string_view step, const fs::path&) { steps.emplace_back(step); }});
    // Moves the output position to 1, so the copy has to continue from there instead of starting
    // at offset 0.
    EXPECT_EQ(writeAll(out, std::string_view("<")), 0);
    uint64_t copied = 0;
    EXPECT_EQ(copyFileRange(in, 10, out, 50'000, copied), 0);
    EXPECT_EQ(copied, 50'000u);
    // Only 10,000 of the 20,000 bytes asked for lie beyond offset 90,000. They are copied and stay
    // in the output, and the count is for this call alone, not 60,000 in total.
    EXPECT_EQ(copyFileRange(in, 90'000, out, 20'000, copied), ENODATA) << "past the source's end";
    EXPECT_EQ(copied, 10'000u);
    EXPECT_EQ(readFile(dir / "copy"), "<" + source.substr(10, 50'000) + source.substr(90'000));
    EXPECT_EQ(steps.front(), "write");
    EXPECT_EQ(steps[1], "copy");

    // A refusal injected before the call copies nothing.
    setDurableHooks({.beforeCopy = [](int, int, size_t) { return EXDEV; }});
    EXPECT_EQ(copyFileRange(in, 0, out, 10, copied), EXDEV);
    EXPECT_EQ(copied, 0u);
    ::close(in);
    ::close(out);
    // Separates errors that refuse this way of copying from those that concern the disk or the
    // data. The ENODATA of the short copy above belongs to the second group.
    for (int error : {ENOSYS, EXDEV, EOPNOTSUPP, EINVAL, EBADF}) EXPECT_TRUE(isCopyRefusal(error));
    for (int error : {ENOSPC, EIO, EDQUOT, ENODATA}) EXPECT_FALSE(isCopyRefusal(error));
}

TEST_F(DurableFileTest, SyncFolderReportsAFailedOpenOrSync) {
    EXPECT_EQ(syncFolder(dir.path()), 0);
    EXPECT_EQ(syncFolder(dir / "no-such-folder"), ENOENT);
    // Fails the sync of directories only; the one on regular files would still pass.
    setDurableHooks(testing::failingFolderSyncs(EIO));
    EXPECT_EQ(syncFolder(dir.path()), EIO);
    // Removal stays best effort: the file is gone whatever the folder's sync did.
    writeFile(dir / "x", "x");
    removeFileAndSyncParent(dir / "x");
    EXPECT_FALSE(fs::exists(dir / "x"));
}

}  // namespace
}  // namespace tavrin::persistence
