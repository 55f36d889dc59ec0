/*
 * Watches real files in a temporary folder and checks which event bits each kind of change
 * produces. A test starts a source on a file, changes the file through system calls, and blocks on
 * an EventLog until the expected bits have arrived or ten seconds have passed. The log is declared
 * before the source, so the source and its handler are gone before the log is destroyed.
 */
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "TestSupport.h"
#include "platform/FileEvents.h"

namespace tavrin::platform {
namespace {

using test::writeFile;

// Collects event masks from the watcher thread; waits on a condition
// variable, never by sleeping.
class EventLog {
public:
    // The handler keeps a bare pointer to this log, so the log must outlive the source it is given
    // to.
    FileEventSource::Handler handler() {
        return [this](unsigned events) {
            std::lock_guard lock(mutex_);
            // Bits are only ever added, so changes reported in separate calls still satisfy one
            // wait and an early event is not missed.
            seen_ |= events;
            cv_.notify_all();
        };
    }
    // Returns once all bits of the mask have been seen, at once if they already were, and false
    // after ten seconds.
    bool waitFor(unsigned mask) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return (seen_ & mask) == mask; });
    }
    unsigned seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    unsigned seen_ = 0;
};

void append(const fs::path& path, std::string_view bytes) {
    // Without O_CREAT a wrong path fails here instead of creating a file that nobody watches. A
    // failed ASSERT leaves only this helper, not the test that called it.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

TEST(FileEventsTest, AppendIsAWriteThatExtends) {
    test::TempDir dir;
    writeFile(dir / "log", "one\n");
    EventLog log;
    auto source = FileEventSource::start(dir / "log", log.handler());
    ASSERT_TRUE(source) << source.error().description();
    // The first line was written before the source started, so the bits can only come from this
    // append.
    append(dir / "log", "two\n");
    EXPECT_TRUE(log.waitFor(kFileWrite | kFileExtend));
}

TEST(FileEventsTest, OverwriteInPlaceIsAWriteWithoutExtend) {
    test::TempDir dir;
    writeFile(dir / "f", "abcdef");
    EventLog log;
    auto source = FileEventSource::start(dir / "f", log.handler());
    ASSERT_TRUE(source);
    int fd = ::open((dir / "f").c_str(), O_WRONLY);
    // Replacing one byte at offset 2 gives abXdef: the content changes but the length stays 6.
    ASSERT_EQ(::pwrite(fd, "X", 1, 2), 1);
    ::close(fd);
    EXPECT_TRUE(log.waitFor(kFileWrite));
    // Read only after the write has arrived; before that the missing bit would prove nothing.
    EXPECT_EQ(log.seen() & kFileExtend, 0u);
}

TEST(FileEventsTest, RenameIsReported) {
    test::TempDir dir;
    writeFile(dir / "a.log", "x");
    EventLog log;
    auto source = FileEventSource::start(dir / "a.log", log.handler());
    ASSERT_TRUE(source);
    fs::rename(dir / "a.log", dir / "a.log.1");
    EXPECT_TRUE(log.waitFor(kFileRename));
}

TEST(FileEventsTest, DeleteIsReportedThroughTheLinkCount) {
    test::TempDir dir;
    writeFile(dir / "gone", "x");
    EventLog log;
    auto source = FileEventSource::start(dir / "gone", log.handler());
    ASSERT_TRUE(source);
    // This is the file's only name, so removing it takes the link count to zero.
    fs::remove(dir / "gone");
    EXPECT_TRUE(log.waitFor(kFileDelete));
}

TEST(FileEventsTest, MissingFileFailsWithThePathInTheText) {
    test::TempDir dir;
    // The handler is never needed, as starting on a missing path has to fail outright.
    auto source = FileEventSource::start(dir / "absent", [](unsigned) {});
    ASSERT_FALSE(source);
    EXPECT_NE(source.error().description().find("absent"), std::string::npos);
    EXPECT_EQ(source.error().errorNumber, ENOENT);
}

TEST(FileEventsTest, NoHandlerRunsAfterDestruction) {
    test::TempDir dir;
    writeFile(dir / "f", "x");
    std::atomic<int> calls{0};
    {
        auto source = FileEventSource::start(dir / "f", [&](unsigned) { ++calls; });
        ASSERT_TRUE(source);
    }
    // The source was destroyed at the end of the block above, so from here the count must stand
    // still, even though the file changes again.
    int before = calls;
    append(dir / "f", "more");
    EXPECT_EQ(calls, before);
}

}  // namespace
}  // namespace tavrin::platform

namespace tavrin::platform {
namespace {

TEST(FileEventsTest, DescriptorWatchFollowsTheInodeNotTheName) {
    test::TempDir dir;
    writeFile(dir / "app.log", "old\n");
    int fd = ::open((dir / "app.log").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EventLog log;
    auto source = FileEventSource::startOnDescriptor(fd, log.handler());
    ASSERT_TRUE(source) << source.error().description();
    ::close(fd);  // the source keeps its own duplicate
    // Rotation: the old inode is renamed away and a new file takes the name.
    fs::rename(dir / "app.log", dir / "app.log.1");
    // This new file has the watched name but another inode, so writing it must not count for the
    // source.
    writeFile(dir / "app.log", "new\n");
    EXPECT_TRUE(log.waitFor(kFileRename));
    append(dir / "app.log.1", "late line\n");
    // Nothing else has written to the old inode since the watch began, so these bits show that the
    // watch followed it to its new name.
    EXPECT_TRUE(log.waitFor(kFileWrite | kFileExtend));
}

}  // namespace
}  // namespace tavrin::platform
