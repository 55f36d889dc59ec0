// The instance channel's server lock decides which instance serves the
// socket: a channel that cannot take it leaves the other's socket alone, the
// lock's holder replaces a socket an ended instance left and removes only
// the socket it made, and a launch that finds the lock held waits for its
// holder to answer (or gives up after a bounded wait).

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "AppTestFixture.h"
#include "Eventually.h"
#include "app/InstanceChannel.h"
#include "platform/InstanceLock.h"

namespace tavrin::test {
namespace {

using Role = app::InstanceChannel::Arrival::Role;

class InstanceChannelTest : public AppHomeTest {
protected:
    void SetUp() override {
        AppHomeTest::SetUp();
        folder = home->path() / "channel";
        socket = app::InstanceChannel::socketPath(folder);
        socketFile = folder / "instance.sock";
    }
    // Hands `files` over from another thread, as a later launch does, while
    // this thread's loop serves the channel; true when they were taken.
    bool handedOver(const std::vector<fs::path>& files) {
        std::atomic<int> taken{-1};
        std::thread client([&] { taken = app::InstanceChannel::handOver(socket, files) ? 1 : 0; });
        const bool answered = eventually([&] { return taken.load() >= 0; }, 10'000);
        client.join();
        return answered && taken.load() == 1;
    }
    // A socket file bound at the socket's path by nobody who serves it now
    // (what an instance that was killed leaves); its inode.
    ino_t leaveSocketFile() {
        makeFolder();
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketFile.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
        return inodeOf(socketFile);
    }
    void makeFolder() {
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all);
    }
    static ino_t inodeOf(const fs::path& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    fs::path folder;
    QString socket;
    fs::path socketFile;
    std::vector<fs::path> received;
};

// Two launches with one profile: the second channel cannot take the lock,
// does not listen and leaves the first one's socket in place, which still
// takes the files.
TEST_F(InstanceChannelTest, OnlyTheLockHolderServesAndTheOtherSocketStays) {
    app::InstanceChannel first;
    first.onRequest = [&](std::vector<fs::path> files) { received = std::move(files); };
    ASSERT_TRUE(first.listen(socket));
    const ino_t served = inodeOf(socketFile);
    {
        app::InstanceChannel second;
        second.onRequest = [](std::vector<fs::path>) {
            ADD_FAILURE() << "the second channel served";
        };
        EXPECT_FALSE(second.listen(socket));
        EXPECT_FALSE(second.isListening());
    }
    EXPECT_EQ(inodeOf(socketFile), served);
    const fs::path a = file("a.log");
    ASSERT_TRUE(handedOver({a}));
    TRY_COMPARE(received, std::vector<fs::path>{a});
}

// A later launch hands over names longer than the system's path limit (one
// of megabytes, well inside the request limit): the instance takes the
// request, refuses those names with one log line of bounded length and
// opens the others; a request of refused names only opens nothing.
TEST_F(InstanceChannelTest, NamesLongerThanThePathLimitAreRefusedAndLogged) {
    app::InstanceChannel channel;
    std::vector<std::vector<fs::path>> requests;
    channel.onRequest = [&](std::vector<fs::path> files) { requests.push_back(std::move(files)); };
    ASSERT_TRUE(channel.listen(socket));
    const fs::path huge = "/" + std::string(3 * 1024 * 1024, 'n') + ".log";
    const fs::path longest = "/" + std::string(app::InstanceChannel::kLongestFileName - 1, 'k');
    ASSERT_EQ(longest.native().size(), app::InstanceChannel::kLongestFileName);
    const fs::path over = longest.native() + "x";
    const fs::path a = file("a.log");
    const fs::path b = file("b.log");
    LogCapture log;
    ASSERT_TRUE(handedOver({a, huge, longest, over}));
    TRY_COMPARE(requests.size(), size_t{1});
    EXPECT_EQ(requests[0], (std::vector<fs::path>{a, longest}));
    const auto refusals = [&] {
        std::vector<std::string> lines;
        for (const auto& line : log.lines()) {
            if (line.find("longer than the system's limit") != std::string::npos)
                lines.push_back(line);
        }
        return lines;
    };
    ASSERT_EQ(refusals().size(), 1u);
    EXPECT_LE(refusals()[0].size(), 512u);
    EXPECT_NE(refusals()[0].find("2 file names"), std::string::npos) << refusals()[0];

    // Only refused names: nothing opens (the next request is the next one).
    ASSERT_TRUE(handedOver({huge}));
    ASSERT_TRUE(handedOver({b}));
    TRY_COMPARE(requests.size(), size_t{2});
    EXPECT_EQ(requests[1], std::vector<fs::path>{b});
    EXPECT_EQ(refusals().size(), 2u);
}

// The lock free and a socket file left behind: the new holder replaces it
// and serves; when it goes it removes its own socket, but never one that
// is not the one it made.
TEST_F(InstanceChannelTest, TheHolderReplacesALeftSocketAndRemovesOnlyItsOwn) {
    const ino_t left = leaveSocketFile();
    ASSERT_NE(left, 0u);
    EXPECT_FALSE(app::InstanceChannel::handOver(socket, {file("x.log")}));
    {
        app::InstanceChannel channel;
        channel.onRequest = [&](std::vector<fs::path> files) { received = std::move(files); };
        ASSERT_TRUE(channel.listen(socket));
        const fs::path a = file("a.log");
        ASSERT_TRUE(handedOver({a}));
        TRY_COMPARE(received, std::vector<fs::path>{a});
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(socketFile)));  // its own went with it

    auto channel = std::make_unique<app::InstanceChannel>();
    ASSERT_TRUE(channel->listen(socket));
    // Someone else's socket took the path meanwhile: it stays.
    fs::remove(socketFile);
    const ino_t other = leaveSocketFile();
    channel.reset();
    EXPECT_EQ(inodeOf(socketFile), other);
}

// A launch that finds the lock held waits: when the holder starts serving,
// the files go to it; when it never answers, the launch gives up.
TEST_F(InstanceChannelTest, ALaunchWaitsForTheLockHolder) {
    makeFolder();
    auto held = platform::ServerLock::tryAcquire(app::InstanceChannel::lockPath(socket));
    ASSERT_TRUE(held && *held);
    // A stale socket is there too: nobody answers on it.
    leaveSocketFile();

    const auto unanswered = app::InstanceChannel::arrive(socket, {file("late.log")}, 100);
    EXPECT_EQ(unanswered.role, Role::unanswered);
    EXPECT_FALSE(unanswered.lock);

    const fs::path a = file("a.log");
    std::atomic<int> role{-1};
    std::thread later(
        [&] { role = static_cast<int>(app::InstanceChannel::arrive(socket, {a}).role); });
    // The holder comes up after the later launch began waiting.
    app::InstanceChannel holder;
    holder.onRequest = [&](std::vector<fs::path> files) { received = std::move(files); };
    ASSERT_TRUE(holder.listen(socket, std::move(*held)));
    const bool arrived = eventually([&] { return role.load() >= 0; }, 10'000);
    later.join();
    ASSERT_TRUE(arrived);
    EXPECT_EQ(role.load(), static_cast<int>(Role::handedOver));
    TRY_COMPARE(received, std::vector<fs::path>{a});
}

// With the lock free and nobody serving, a launch takes the lock and
// serves; one with nowhere to put the channel runs without it.
TEST_F(InstanceChannelTest, ALaunchWithNobodyServingTakesTheLock) {
    auto arrival = app::InstanceChannel::arrive(socket, {file("a.log")});
    EXPECT_EQ(arrival.role, Role::serve);
    ASSERT_TRUE(arrival.lock);
    // Held: nobody else takes it meanwhile.
    auto other = platform::ServerLock::tryAcquire(app::InstanceChannel::lockPath(socket));
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other);

    const fs::path notAFolder = file("plain");
    auto refused = app::InstanceChannel::arrive(
        app::InstanceChannel::socketPath(notAFolder / "run"), {file("b.log")}, 100);
    EXPECT_EQ(refused.role, Role::standalone);
}

}  // namespace
}  // namespace tavrin::test
