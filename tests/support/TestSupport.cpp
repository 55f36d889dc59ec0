/*
 * Gives the test binaries their temporary folders, file helpers, captured log, controlled clock
 * and loop, and their main(). main() points the XDG variables below the process's root before the
 * tests run and removes that root at the end, so folders made by TempDir vanish even if one was
 * left behind. ManualLoopTest swaps in its own home, clock and loop for a test, then leaves a loop
 * that drops posts and the default home in place. LogCapture and HeldPool share state with code on
 * other threads through shared pointers and a shared future, which keeps it alive until the last
 * user is done.
 */
#include "TestSupport.h"

#include "FullMatch.h"

#include <fcntl.h>
#include <regex.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <latch>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/Log.h"
#include "platform/MainLoop.h"
#include "platform/Queues.h"
#include "platform/UserDefaults.h"

namespace tavrin::test {

namespace {

// The main loop between tests: background work a test started may still
// finish after it (a save's rewrite, an index step, a syntax build) and post
// its completion. The post is dropped, as the application drops posts after
// its own loop ended, instead of aborting on a missing loop or landing in the
// next test's loop. The thread that ran the test stays the main thread.
class BetweenTestsMainLoop final : public platform::MainLoop {
public:
    void post(platform::Task) override {}
    // The task is discarded and 0 stands for a timer that never fires, so cancel has nothing to
    // undo.
    platform::TimerId schedule(double, platform::Task) override { return 0; }
    platform::TimerId scheduleRepeating(double, platform::Task) override { return 0; }
    void cancel(platform::TimerId) override {}
    bool isMainThread() const override { return std::this_thread::get_id() == mainThread_; }

private:
    // Taken at construction, so the loop has to be created on the thread that counts as the main
    // one; TearDown does that.
    std::thread::id mainThread_ = std::this_thread::get_id();
};

fs::path makeRoot() {
    std::string tmpl = (fs::temp_directory_path() / "tavrin-test-XXXXXX").string();
    // mkdtemp overwrites the six X's in the buffer it is given, hence the writable string.
    if (!mkdtemp(tmpl.data())) std::abort();
    return tmpl;
}
// Atomic, so folders made on several threads at once still get different names.
std::atomic<int> tempCounter{0};
}  // namespace

const fs::path& testRoot() {
    // Made at the first call and once per process; the reference stays valid for later callers.
    static const fs::path root = makeRoot();
    return root;
}

TempDir::TempDir() {
    // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict on
    // `"t" + std::to_string(...)` (GCC bug 105651).
    std::string name = "t";
    name += std::to_string(::getpid());
    name += '-';
    // The third folder of process 4711 is named t4711-2.
    name += std::to_string(tempCounter++);
    path_ = testRoot() / name;
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    // With an error code the removal reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void writeFile(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream failed and turns the write into a no-op, so this one test
    // catches it too.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// `folder` must exist and hold none of these names yet: making the pipe, the socket or a link
// fails on an existing entry.
std::vector<FileKindCase> makeFileKindTable(const fs::path& folder) {
    std::vector<FileKindCase> cases;
    const std::string text = "alpha\nbeta\n";
    writeFile(folder / "text", text);
    cases.push_back({"regular file", folder / "text", "", text});
    writeFile(folder / "empty", "");
    cases.push_back({"empty file", folder / "empty", "", ""});
    fs::create_directory(folder / "folder");
    cases.push_back({"folder", folder / "folder", "is a folder", ""});
    if (::mkfifo((folder / "pipe").c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    cases.push_back({"named pipe", folder / "pipe", "is a named pipe, not a file", ""});

    const fs::path socketPath = folder / "socket";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equality is refused too, because one byte must remain for the terminating zero; the zeroed
    // address supplies it, as the copy below leaves it out.
    if (socketPath.string().size() >= sizeof(address.sun_path))
        throw std::runtime_error("socket path too long");
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.string().size());
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        throw std::runtime_error("cannot bind a socket");
    ::close(sock);  // the socket file stays
    cases.push_back({"socket", socketPath, "is a socket, not a file", ""});

    cases.push_back({"/dev/null", "/dev/null", "is a device", ""});
    cases.push_back({"/dev/zero", "/dev/zero", "is a device", ""});

    // Fixed before the loop, which appends to the same vector: the seven entries so far get link-0
    // to link-6, and links are not linked again.
    const size_t named = cases.size();
    for (size_t i = 0; i < named; ++i) {
        // A copy, since push_back may reallocate the vector and leave a reference dangling. The
        // link keeps its target's refusal and contents.
        FileKindCase link = cases[i];
        link.name = "link to " + cases[i].name;
        link.path = folder / ("link-" + std::to_string(i));
        fs::create_symlink(cases[i].path, link.path);
        cases.push_back(link);
    }

    if (::geteuid() != 0) {
        writeFile(folder / "unreadable", text);
        // Replaces the whole mode with 0200. Added after the links, so this case has no link of
        // its own.
        fs::permissions(folder / "unreadable", fs::perms::owner_write);
        cases.push_back({"no read permission", folder / "unreadable", "Permission denied", ""});
    }
    return cases;
}

std::map<std::string, std::pair<unsigned, uint64_t>> folderState(const fs::path& folder) {
    std::map<std::string, std::pair<unsigned, uint64_t>> state;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat st {};
        // An entry that disappears between the listing and this call is left out.
        if (::lstat(entry.path().c_str(), &st) != 0) continue;
        // Only the type bits are kept, so a permission change does not count as a difference,
        // while a file replaced by renaming another over it shows a new inode.
        state[entry.path().lexically_relative(folder).string()] = {st.st_mode & S_IFMT, st.st_ino};
    }
    return state;
}

bool fullMatch(const std::string& text, const std::string& pattern) {
    regex_t compiled;
    // The parentheses make the anchors hold for the whole pattern: "a|b" becomes "^(a|b)$",
    // whereas "^a|b$" would also match "ax".
    if (::regcomp(&compiled, ("^(" + pattern + ")$").c_str(), REG_EXTENDED | REG_NOSUB) != 0)
        throw std::runtime_error("bad expression " + pattern);
    const bool matched = ::regexec(&compiled, text.c_str(), 0, nullptr, 0) == 0;
    ::regfree(&compiled);
    return matched;
}

std::string fromHex(std::string_view hex) {
    std::string bytes;
    // The first digit of a pair waiting for its second, or -1 when none is. The input may hold
    // only hexadecimal digits and spaces.
    int high = -1;
    for (char c : hex) {
        if (c == ' ') continue;
        const int digit =
            std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (high < 0) {
            high = digit;
        } else {
            // "fe" gives 15 × 16 + 14 = 254.
            bytes.push_back(static_cast<char>(high * 16 + digit));
            high = -1;
        }
    }
    return bytes;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A file that cannot be opened adds nothing, so it reads as an empty string, like an empty
    // file.
    s << in.rdbuf();
    return s.str();
}

unsigned fileMode(const fs::path& path) {
    struct stat st {};
    // A link is described itself, not its target; 0 also stands for a path that does not exist.
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

void setModificationAge(const fs::path& path, double secondsAgo) {
    auto now = std::chrono::system_clock::now();
    auto then = now - std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::duration<double>(secondsAgo));
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(then.time_since_epoch()).count();
    struct timespec times[2];
    // 1,500,000,000 ns splits into 1 s and 500,000,000 ns. The access time gets the same value as
    // the modification time.
    times[0].tv_sec = ns / 1'000'000'000;
    times[0].tv_nsec = ns % 1'000'000'000;
    times[1] = times[0];
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

void pointXdgFoldersAt(const fs::path& root) {
    // The first element spells out std::pair because the list's type is deduced from it; the bare
    // braces after it follow.
    for (auto [var, sub] : {std::pair{"XDG_DATA_HOME", "data"},
                            {"XDG_CONFIG_HOME", "config"},
                            {"XDG_CACHE_HOME", "cache"},
                            {"XDG_RUNTIME_DIR", "runtime"}}) {
        fs::create_directories(root / sub);
        ::chmod((root / sub).c_str(), 0700);
        ::setenv(var, (root / sub).c_str(), 1);
    }
    platform::UserDefaults::resetStandard();
}

// A derived fixture that overrides this must call it before using clock(), loop() or home(), which
// dereference pointers set here.
void ManualLoopTest::SetUp() {
    home_ = std::make_unique<TempDir>();
    pointXdgFoldersAt(home_->path());
    // Uptime is the manual clock's own; wall time starts at the real time so
    // that it agrees with the modification times of the files tests write.
    clock_ = std::make_shared<platform::ManualClock>(1'000'000'000ULL,
                                                     platform::SystemClock().wallSeconds());
    platform::setClock(clock_);
    loop_ = std::make_shared<platform::ManualMainLoop>(clock_);
    platform::setMainLoop(loop_);
}

void ManualLoopTest::TearDown() {
    // Work already posted runs while the test's clock, loop and home are still installed.
    loop_->runPending();
    platform::setMainLoop(std::make_shared<BetweenTestsMainLoop>());
    platform::setClock(nullptr);
    // home_ is deleted later, with the fixture, so the variables have left that folder by then.
    pointXdgFoldersAt(testRoot() / "default-home");
}

// Owned by the capture and by the sink, so a log call still running on another thread as the
// capture ends finds a live mutex.
struct LogCapture::State {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
    platform::LogSink previous;
};

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
    auto state = state_;
    state_->previous = platform::setLogSink([state](std::string_view line) {
        std::lock_guard lock(state->mutex);
        state->lines.emplace_back(line);
    });
}

LogCapture::~LogCapture() {
    // Puts back the sink found at construction, so nested captures must end in reverse order.
    platform::setLogSink(state_->previous);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
}

bool LogCapture::contains(std::string_view text) const {
    // Looks within single lines; text that spans two logged lines is not found.
    std::lock_guard lock(state_->mutex);
    for (const auto& l : state_->lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

HeldPool::HeldPool() {
    platform::ThreadPool* pools[] = {&platform::globalQueue(), &platform::scanQueue()};
    size_t workers = 0;
    for (auto* pool : pools) workers += pool->threadCount();
    // Shared: a worker may still be inside count_down when the wait returns.
    auto arrived = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(workers));
    const std::shared_future<void> go = release_.get_future().share();
    for (auto* pool : pools) {
        for (size_t i = 0; i < pool->threadCount(); ++i) {
            // One task per worker is enough: a held worker cannot take a second, so pools of 4 and
            // 2 threads bring a latch of 6 to zero only when all six are held. A second HeldPool
            // made before the release would wait forever.
            pool->async([arrived, go] {
                arrived->count_down();
                go.wait();
            });
        }
    }
    // Every worker is inside one of the waits before the constructor returns.
    arrived->wait();
}

HeldPool::~HeldPool() {
    release();
}

void HeldPool::release() {
    // A promise accepts its value once and throws on a second, so the destructor's call after an
    // explicit release must stop here.
    if (released_) return;
    released_ = true;
    release_.set_value();
}

}  // namespace tavrin::test

int main(int argc, char** argv) {
    using namespace tavrin::test;
    pointXdgFoldersAt(testRoot() / "default-home");
    ::testing::InitGoogleTest(&argc, argv);
    // Kept until the cleanup is over, so that the exit status is still the tests' result.
    int rc = RUN_ALL_TESTS();
    // Pending settings are written before their folder goes, not by the
    // instance's destructor at exit into a folder made again.
    tavrin::platform::UserDefaults::resetStandard();
    std::error_code ec;
    std::filesystem::remove_all(testRoot(), ec);
    return rc;
}
