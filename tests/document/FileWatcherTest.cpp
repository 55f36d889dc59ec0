/*
 * Checks what a FileWatcher reports when a real file in a temporary folder is written, renamed or
 * deleted, and what it remembers of the file's identity and path. Usually a test starts a watcher,
 * changes the file and runs the manual loop until the shared `events` list grows. Two tests pass a
 * mask straight to handle() instead, which makes them independent of what the system delivers and
 * when.
 */
#include <fcntl.h>
#include <unistd.h>

#include "TestSupport.h"
#include "document/FileWatcher.h"
#include "platform/FileEvents.h"

namespace tavrin::document {
namespace {

using test::writeFile;
using Event = FileWatcher::Event;

class FileWatcherTest : public test::ManualLoopTest {
protected:
    // The file must exist already, since making a watcher opens it. The observer is added before
    // start, so no event can come too early to be recorded.
    std::shared_ptr<FileWatcher> watch(const fs::path& path) {
        auto made = FileWatcher::make(path);
        EXPECT_TRUE(made) << (made ? "" : made.error().description());
        auto watcher = *made;
        tokens.push_back(watcher->onEvent.add([this](Event e) { events.push_back(e); }));
        watcher->start();
        return watcher;
    }
    // The count is taken on entry, so an event delivered before the call does not satisfy it; only
    // a new one does.
    bool waitForEvent() {
        size_t before = events.size();
        return loop().runUntil([&] { return events.size() > before; }, 10);
    }
    // Appending keeps the inode, unlike a save that replaces the file. Without O_CREAT, a missing
    // file fails the test instead of being made.
    static void append(const fs::path& path, std::string_view bytes) {
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    std::vector<Event> events;
    // Declared after `events` and so destroyed before it, because the observers behind these
    // tokens push into that list.
    platform::ObserverTokens tokens;
    test::TempDir dir;
};

TEST_F(FileWatcherTest, AppendDeliversWriteAndRefreshesIdentity) {
    writeFile(dir / "a.log", "one\n");
    auto watcher = watch(dir / "a.log");
    auto before = watcher->initialIdentity();
    append(dir / "a.log", "two\n");
    ASSERT_TRUE(waitForEvent());
    EXPECT_EQ(events.front(), Event::write);
    EXPECT_EQ(watcher->lastIdentity().inode, before.inode);
    // Four bytes from the start and four appended. The last identity follows the file, while the
    // initial one stays as it was when the watcher was made.
    EXPECT_EQ(watcher->lastIdentity().size, 8);
    EXPECT_EQ(watcher->initialIdentity(), before);
}

TEST_F(FileWatcherTest, ReplacingSaveFinishesTheWatcherAndRecordsWhereTheInodeWent) {
    writeFile(dir / "doc.txt", "old");
    auto watcher = watch(dir / "doc.txt");
    // The watcher stays with the inode it opened, which now lies under the .bak name. The new
    // doc.txt is another inode, so this watcher cannot follow it.
    fs::rename(dir / "doc.txt", dir / "doc.txt.bak");
    writeFile(dir / "doc.txt", "new");
    ASSERT_TRUE(waitForEvent());
    EXPECT_EQ(events.back(), Event::rename);
    EXPECT_EQ(watcher->pathAtLastEvent(), (dir / "doc.txt.bak").string());
    EXPECT_FALSE(watcher->isStarted());
    EXPECT_TRUE(watcher->descriptorClosing());
    watcher->start();  // a finished watcher never restarts
    EXPECT_FALSE(watcher->isStarted());
}

TEST_F(FileWatcherTest, DeleteRecordsNoPath) {
    writeFile(dir / "gone.txt", "x");
    auto watcher = watch(dir / "gone.txt");
    fs::remove(dir / "gone.txt");
    ASSERT_TRUE(waitForEvent());
    EXPECT_EQ(events.back(), Event::deleted);
    // A deleted file has no name left, so the path is empty rather than the old one.
    EXPECT_EQ(watcher->pathAtLastEvent(), std::nullopt);
}

TEST_F(FileWatcherTest, MergedMaskYieldsOneEventByPriority) {
    // Each pair of bits sets neighbours in the order against each other: revoke beats delete,
    // delete beats rename, rename beats write. Growth of the file alone counts as a write, and an
    // empty mask gives no event.
    struct Case {
        unsigned mask;
        std::optional<Event> expected;
    } cases[] = {
        {platform::kFileWrite | platform::kFileRename, Event::rename},
        {platform::kFileRename | platform::kFileDelete, Event::deleted},
        {platform::kFileDelete | platform::kFileRevoke, Event::revoke},
        {platform::kFileExtend, Event::write},
        {0, std::nullopt},
    };
    // Every mask gets a fresh watcher, because a rename finishes one for good.
    for (const auto& c : cases) {
        writeFile(dir / "m", "x");
        auto watcher = *FileWatcher::make(dir / "m");
        std::vector<Event> seen;
        const auto seenToken = watcher->onEvent.add([&](Event e) { seen.push_back(e); });
        watcher->handle(c.mask);
        if (c.expected) {
            EXPECT_EQ(seen, std::vector<Event>{*c.expected}) << c.mask;
        } else {
            EXPECT_TRUE(seen.empty());
        }
    }
}

TEST_F(FileWatcherTest, WriteAfterStopIsIgnored) {
    writeFile(dir / "s", "x");
    auto watcher = watch(dir / "s");
    watcher->stop();
    // Stands for an event that was already on its way when the watcher was stopped.
    watcher->handle(platform::kFileWrite);
    EXPECT_TRUE(events.empty());
    watcher->stop();  // second stop is harmless
}

TEST_F(FileWatcherTest, StopBeforeStartKeepsTheDescriptor) {
    writeFile(dir / "k", "x");
    auto watcher = *FileWatcher::make(dir / "k");
    // Nothing has been started, so this stop has nothing to end and must not give up the open
    // descriptor.
    watcher->stop();
    EXPECT_GE(watcher->fd(), 0);
    EXPECT_FALSE(watcher->descriptorClosing());
}

TEST_F(FileWatcherTest, SymlinkWatchesItsTarget) {
    writeFile(dir / "target.log", "x");
    fs::create_symlink(dir / "target.log", dir / "link.log");
    auto watcher = watch(dir / "link.log");
    EXPECT_EQ(watcher->url(), dir / "link.log");
    // The watcher keeps the link's path as it was given and the target's separately. The write
    // below goes through the target's own path.
    EXPECT_EQ(watcher->resolvedURL(), fs::canonical(dir / "target.log"));
    append(dir / "target.log", "more");
    ASSERT_TRUE(waitForEvent());
    EXPECT_EQ(events.front(), Event::write);
}

TEST_F(FileWatcherTest, MissingFileFailsWithTheOpenText) {
    auto made = FileWatcher::make(dir / "missing.txt");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind, FileWatcherError::Kind::openFailed);
    // Only the text up to the colon is fixed; the system's reason follows it and is left open.
    EXPECT_TRUE(made.error().description().starts_with("open(" + (dir / "missing.txt").string() +
                                                       ", O_EVTONLY) failed: "))
        << made.error().description();
}

TEST_F(FileWatcherTest, ReleasedWatcherDeliversNothing) {
    writeFile(dir / "r", "x");
    {
        // The end of this block drops the test's reference while the event for "y" may still be
        // queued. That one write may or may not arrive, but the later "z" must add nothing.
        auto watcher = watch(dir / "r");
        append(dir / "r", "y");
    }
    loop().runPending();
    append(dir / "r", "z");
    loop().runPending();
    // Whatever was posted before release finds no watcher.
    EXPECT_TRUE(events.empty() || events == std::vector<Event>{Event::write});
}

}  // namespace
}  // namespace tavrin::document
