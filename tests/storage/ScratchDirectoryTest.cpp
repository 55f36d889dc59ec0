#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "FullMatch.h"
#include "TestSupport.h"
#include "platform/Paths.h"
#include "storage/BackgroundRelease.h"
#include "storage/DiskBackedLineOffsets.h"
#include "storage/ScratchDirectory.h"

namespace tavrin::storage {
namespace {

namespace fs = std::filesystem;
using test::fileMode;
using test::setModificationAge;
using test::writeFile;
namespace Scratch = ScratchDirectory;

class ScratchDirectoryTest : public test::ManualLoopTest {
protected:
    void SetUp() override {
        ManualLoopTest::SetUp();
        // Age rules compare with the wall clock; use the real one.
        platform::setClock(nullptr);
    }
};

TEST_F(ScratchDirectoryTest, UrlCreatesBothLevelsPrivatelyAndIsStable) {
    auto support = platform::dataHomeDirectory() / "Tavrin";
    ASSERT_FALSE(fs::exists(support));
    auto first = Scratch::url();
    ASSERT_TRUE(first) << first.error().description();
    EXPECT_EQ(*first, support / "scratch");
    EXPECT_TRUE(fs::is_directory(*first));
    EXPECT_EQ(fileMode(support), 0700u);
    EXPECT_EQ(fileMode(*first), 0700u);
    auto second = Scratch::url();
    ASSERT_TRUE(second);
    EXPECT_EQ(*first, *second);
}

TEST_F(ScratchDirectoryTest, UniqueNamesCarryUuidAndProcessId) {
    auto a = Scratch::uniqueURL("lineindex.bin");
    auto b = Scratch::uniqueURL("lineindex.bin");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    const std::string shape("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}-pid" +
                            std::to_string(::getpid()) + "-lineindex\\.bin");
    EXPECT_TRUE(test::fullMatch(a->filename().string(), shape)) << a->filename();
}

TEST_F(ScratchDirectoryTest, UrlFailsWhenApplicationSupportIsAFile) {
    fs::create_directories(platform::dataHomeDirectory());
    writeFile(platform::dataHomeDirectory() / "Tavrin", "not a folder");
    auto result = Scratch::url();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().description().find("Tavrin"), std::string::npos);
}

TEST_F(ScratchDirectoryTest, MigrationKeepsOnlyPatchJournals) {
    auto legacyScratch = Scratch::legacyRoot() / "scratch";
    fs::create_directories(legacyScratch);
    writeFile(legacyScratch / "A-patchjournal", "a");
    writeFile(legacyScratch / "B.patchjournal", "b");
    writeFile(legacyScratch / "C-pid12-lineindex.bin", "c");
    Scratch::migrateLegacyDirectory();
    auto folder = *Scratch::url();
    EXPECT_EQ(test::readFile(folder / "A-patchjournal"), "a");
    EXPECT_EQ(test::readFile(folder / "B.patchjournal"), "b");
    EXPECT_FALSE(fs::exists(folder / "C-pid12-lineindex.bin"));
    EXPECT_FALSE(fs::exists(Scratch::legacyRoot()));
}

TEST_F(ScratchDirectoryTest, MigrationWithoutLegacyFolderDoesNothing) {
    Scratch::migrateLegacyDirectory();
    EXPECT_FALSE(fs::exists(Scratch::legacyRoot()));
}

TEST_F(ScratchDirectoryTest, AgeCleanupSparesPatchJournalsAndYoungFiles) {
    auto folder = *Scratch::url();
    struct Case {
        const char* name;
        double ageHours;
        bool survives;
    } cases[] = {
        {"old.txt", 25, false},
        {"young.txt", 23, true},
        {"old-patchjournal", 25, true},
        {"old.patchjournal", 25, true},
        {"lineindex.bin.tmp", 25, false},
        // An owner's lock lives as long as its owner, however long it runs.
        {"owner-0A1B2C3D-0000-4000-8000-000000000001.lock", 25, true},
    };
    for (const auto& c : cases) {
        writeFile(folder / c.name, "x");
        setModificationAge(folder / c.name, c.ageHours * 3600);
    }
    Scratch::removeStaleFiles(Scratch::kStaleFileAgeSeconds);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(folder / c.name), c.survives) << c.name;
}

TEST_F(ScratchDirectoryTest, DeadProcessCleanupFollowsOwnerRules) {
    auto folder = *Scratch::url();
    std::string own = "X-pid" + std::to_string(::getpid()) + "-lineindex.bin";
    struct Case {
        std::string name;
        bool removedWhenSole;
        bool removedWithOthers;
    } cases[] = {
        {"X-pid999999-lineindex.bin", true, true},
        {"X-pid0-lineindex.bin", true, true},
        {"Y-lineindex.bin", true, false},
        {"Y-pidabc-lineindex.bin", true, false},
        {own, false, false},
        {"Z-pid999999-other.bin", false, false},
        {"X-pid1-lineindex.bin", false, false},  // init is alive (EPERM or success)
    };
    for (bool sole : {false, true}) {
        for (const auto& c : cases) writeFile(folder / c.name, "x");
        auto removed = Scratch::removeStaleLineIndexFiles(sole);
        for (const auto& c : cases) {
            bool expectedRemoved = sole ? c.removedWhenSole : c.removedWithOthers;
            EXPECT_EQ(!fs::exists(folder / c.name), expectedRemoved) << c.name << " sole=" << sole;
            bool listed = std::find(removed.begin(), removed.end(), c.name) != removed.end();
            EXPECT_EQ(listed, expectedRemoved) << c.name;
        }
    }
}

// Files named for their owner (working copies of transcoded files) go at the
// launch once their owner ended: a process that made them and ended, an
// owner whose lock nobody holds or whose lock file is gone. A live owner's
// files stay, and so do files that carry no owner (left to the age rule).
TEST_F(ScratchDirectoryTest, FilesOfEndedOwnersGoAtOnce) {
    const fs::path folder = *Scratch::url();
    // A process that made a copy and ended.
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        auto url = Scratch::ownedURL(folder, "utf8-working.txt");
        if (!url) ::_exit(1);
        const int fd = ::open(url->c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        const std::string name = url->filename().string();
        const bool told = fd >= 0 && ::write(pipe[1], name.data(), name.size()) ==
                                         static_cast<ssize_t>(name.size());
        ::_exit(told ? 0 : 2);  // see RegisteredFilesOfThisProcessGoAtExit
    }
    ::close(pipe[1]);
    std::string ofEndedProcess(200, '\0');
    const ssize_t length = ::read(pipe[0], ofEndedProcess.data(), ofEndedProcess.size());
    ::close(pipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_GT(length, 0);
    ofEndedProcess.resize(static_cast<size_t>(length));

    // This process's own copy.
    const fs::path own = Scratch::ownedURL(folder, "utf8-working.txt").value();
    writeFile(own, "x");
    const std::string uuid = "[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}";
    EXPECT_TRUE(
        test::fullMatch(own.filename().string(), uuid + "-owner-" + uuid + "-utf8-working\\.txt"))
        << own.filename();
    // Another owner that runs (its lock held through a description of its
    // own), one whose lock nobody holds, one whose lock file went.
    const std::string live = "11111111-2222-4333-8444-555555555555";
    const std::string unlocked = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";
    const std::string gone = "0F0F0F0F-1E1E-4D2D-8C3C-4B4B4B4B4B4B";
    writeFile(folder / ("owner-" + live + ".lock"), "");
    writeFile(folder / ("owner-" + unlocked + ".lock"), "");
    const int held = ::open((folder / ("owner-" + live + ".lock")).c_str(), O_RDONLY);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    struct Case {
        std::string name;
        bool removed;
    } cases[] = {
        {ofEndedProcess, true},
        {"C1-owner-" + live + "-utf8-working.txt", false},
        {"C2-owner-" + unlocked + "-utf8-working.txt", true},
        {"C3-owner-" + gone + "-utf8-working.txt", true},
        {"C4-utf8-working.txt", false},  // an earlier version's copy
        {"C5-owner-123-utf8-working.txt", false},
        {"owner-" + unlocked + ".lock", true},
        {"owner-" + live + ".lock", false},
        {own.filename().string(), false},
    };
    for (const auto& c : cases) {
        if (!fs::exists(folder / c.name)) writeFile(folder / c.name, "x");
    }
    const auto removed = Scratch::removeFilesOfEndedOwners();
    for (const auto& c : cases) {
        EXPECT_EQ(!fs::exists(folder / c.name), c.removed) << c.name;
        EXPECT_EQ(std::ranges::count(removed, c.name), c.removed ? 1 : 0) << c.name;
    }
    ::close(held);
    // Let go, the other owner's files follow at the next sweep.
    Scratch::removeFilesOfEndedOwners();
    EXPECT_FALSE(fs::exists(folder / cases[1].name));
    EXPECT_TRUE(fs::exists(own));

    // A folder removed with this process's lock in it gets a new lock.
    fs::remove_all(folder);
    const fs::path again = Scratch::ownedURL(*Scratch::url(), "utf8-working.txt").value();
    writeFile(again, "x");
    Scratch::removeFilesOfEndedOwners();
    EXPECT_TRUE(fs::exists(again));
}

// An owner's lock file lives as long as its process: while it runs, a sweep
// leaves its files and its lock alone; a normal exit (its file closed and
// removed as a document's close does, then the exit handler) leaves nothing
// in the folder; a crash leaves the lock and the file to the next sweep.
TEST_F(ScratchDirectoryTest, TheOwnerLockGoesAtANormalExitAndAfterACrash) {
    const fs::path folder = *Scratch::url();
    for (const bool crash : {false, true}) {
        SCOPED_TRACE(crash ? "crash" : "normal exit");
        int told[2];
        int go[2];
        ASSERT_EQ(::pipe(told), 0);
        ASSERT_EQ(::pipe(go), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(told[0]);
            ::close(go[1]);
            auto url = Scratch::ownedURL(folder, "utf8-working.txt");
            if (!url) ::_exit(1);
            const int fd = ::open(url->c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            const std::string name = url->filename().string();
            if (fd < 0 ||
                ::write(told[1], name.data(), name.size()) != static_cast<ssize_t>(name.size()))
                ::_exit(2);
            ::close(told[1]);
            char byte = 0;
            if (::read(go[0], &byte, 1) != 1) ::_exit(3);
            if (!crash) {
                ::close(fd);
                ::unlink(url->c_str());
                // What a normal exit runs (see RegisteredFilesOfThisProcessGoAtExit).
                Scratch::removeFilesOfThisProcess();
            }
            ::_exit(0);
        }
        ::close(told[1]);
        ::close(go[0]);
        std::string owned(200, '\0');
        const ssize_t length = ::read(told[0], owned.data(), owned.size());
        ::close(told[0]);
        ASSERT_GT(length, 0);
        owned.resize(static_cast<size_t>(length));
        const std::string lock = "owner-" + Scratch::ownerOfName(owned).value() + ".lock";
        // Running: the sweep finds the owner alive.
        EXPECT_TRUE(Scratch::removeFilesOfEndedOwners().empty());
        EXPECT_TRUE(fs::exists(folder / lock));
        EXPECT_TRUE(fs::exists(folder / owned));
        ASSERT_EQ(::write(go[1], "x", 1), 1);
        ::close(go[1]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        if (crash) {
            EXPECT_TRUE(fs::exists(folder / lock));
            const auto removed = Scratch::removeFilesOfEndedOwners();
            EXPECT_EQ(std::ranges::count(removed, owned), 1);
            EXPECT_EQ(std::ranges::count(removed, lock), 1);
        }
        EXPECT_TRUE(fs::is_empty(folder)) << fs::directory_iterator(folder)->path();
    }
}

// Waits (up to a minute) for the file `name` of a watched folder to be
// removed: another process removes it.
class RemovalWatch {
public:
    explicit RemovalWatch(const fs::path& folder) : fd_(::inotify_init1(IN_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_DELETE), 0);
    }
    ~RemovalWatch() { ::close(fd_); }
    bool waitFor(const std::string& name) {
        alignas(inotify_event) char buffer[4096];
        for (int rounds = 0; rounds < 600; ++rounds) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) continue;
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && name == event->name) return true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return false;
    }

private:
    int fd_;
};

// A scratch file of gigabytes takes seconds to remove: its name is freed at
// once, and another process removes it, keeping its name's process marker
// meanwhile (a crash leaves it to the launch's cleanup).
TEST_F(ScratchDirectoryTest, SetAsideFilesGoInAnotherProcess) {
    auto folder = Scratch::url();
    ASSERT_TRUE(folder);
    const fs::path file = *folder / ("X-pid" + std::to_string(::getpid()) + "-lineindex.bin");
    writeFile(file, "x");
    const fs::path aside = Scratch::setAside(file);
    EXPECT_FALSE(fs::exists(file));
    ASSERT_TRUE(fs::exists(aside));
    EXPECT_EQ(aside.parent_path(), *folder);
    EXPECT_TRUE(
        aside.filename().string().ends_with("-pid" + std::to_string(::getpid()) + "-lineindex.bin"))
        << aside;
    EXPECT_TRUE(Scratch::removeStaleLineIndexFiles(true).empty()) << "this process is alive";
    RemovalWatch watch(*folder);
    Scratch::removeInOtherProcess(aside);
    EXPECT_TRUE(watch.waitFor(aside.filename().string()));
    EXPECT_FALSE(fs::exists(aside));
    // A file that cannot be renamed keeps its name.
    EXPECT_EQ(Scratch::setAside(*folder / "missing"), *folder / "missing");
}

// The line index's scratch file: a large one is out of its name when the
// storage is gone and is removed in another process; a small one at once.
TEST_F(ScratchDirectoryTest, LargeLineIndexFilesAreRemovedInAnotherProcess) {
    for (const int64_t entries : {int64_t{1'024}, int64_t{8} << 20}) {
        SCOPED_TRACE(entries);
        auto url = Scratch::uniqueURL(Scratch::kLineIndexSuffix);
        ASSERT_TRUE(url);
        auto storage = DiskBackedLineOffsets::create(*url, entries);
        ASSERT_TRUE(storage.has_value());
        const std::vector<uint64_t> starts{0, 10, 20};
        ASSERT_TRUE((*storage)->append(starts));
        RemovalWatch watch(url->parent_path());
        storage->reset();
        EXPECT_FALSE(fs::exists(*url));
        const bool large = entries * 8 >= static_cast<int64_t>(kBackgroundReleaseBytes);
        const std::string removed =
            large ? "removing-" + url->filename().string() : url->filename().string();
        EXPECT_TRUE(watch.waitFor(removed));
        EXPECT_TRUE(fs::is_empty(url->parent_path()));
    }
}

TEST_F(ScratchDirectoryTest, DeadProcessCleanupInMissingFolderReturnsNothing) {
    EXPECT_TRUE(Scratch::removeStaleLineIndexFiles(true, home() / "missing").empty());
}

// A normal exit removes the files this process registered and did not
// forget; a forked child's exit handler leaves its parent's files alone.
TEST_F(ScratchDirectoryTest, RegisteredFilesOfThisProcessGoAtExit) {
    auto folder = Scratch::url();
    ASSERT_TRUE(folder);
    const fs::path kept = *folder / "kept", forgotten = *folder / "forgotten";
    for (const auto& file : {kept, forgotten}) {
        writeFile(file, "x");
        Scratch::removeAtExit(file);
    }
    Scratch::forgetAtExit(forgotten);
    pid_t child = ::fork();
    if (child == 0) {
        // The exit handler, then _exit: a full exit of a fork of this
        // threaded process would also run the leak checker of a sanitizer
        // build, which cannot see the pool threads (and the buffers they
        // hold) that the child did not inherit.
        Scratch::removeFilesOfThisProcess();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_TRUE(fs::exists(kept)) << "a child removed its parent's file";
    Scratch::removeFilesOfThisProcess();
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_TRUE(fs::exists(forgotten));
}

}  // namespace
}  // namespace tavrin::storage
