/*
 * Checks how files are mapped read-only and read while they may shrink underneath, what happens to
 * a bus error, how links are followed, and how encoding and line ending are found from the first
 * bytes. Content can be borrowed with bytes, copied from the mapping with copyBytes or read with
 * readBytes, and each cuts the requested range to the part of the file still there. That limit is
 * the validated length, which is lowered by a periodic check, a short read or a caught fault, and
 * does not rise again. The length tests move a manual clock to decide when a check is due.
 */
#include "storage/MMapWrapper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "storage/FileOpen.h"
#include "storage/GuardedMemory.h"
#include "storage/OriginalBuffer.h"
#include "storage/StorageTestSupport.h"

namespace tavrin::storage {
namespace {

namespace fs = std::filesystem;
using testing::mapFile;

class MMapWrapperTest : public test::ManualLoopTest {
protected:
    // GoogleTest builds a new fixture for each test, so files of the same name in different tests
    // do not meet.
    test::TempDir dir;
};

TEST_F(MMapWrapperTest, EmptyFileMapsOneAnonymousByteAndReadsNothing) {
    auto m = mapFile(dir, "");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->length, 0u);
    // mmap refuses a length of zero, so an empty file still needs one mapped byte. The length
    // stays 0, which keeps that byte out of every read.
    EXPECT_EQ(m->mappedLength, 1u);
    EXPECT_EQ(m->validatedLength(), 0u);
    EXPECT_TRUE(m->bytes({0, 10}).empty());
    OriginalBuffer original(m, std::nullopt);
    // With no bytes to examine, the buffer falls back to UTF-8 without a mark and to LF.
    EXPECT_EQ(original.encoding, DetectedEncoding::utf8);
    EXPECT_EQ(original.contentStart, 0u);
    EXPECT_EQ(original.lineEnding, LineEnding::lf);
}

TEST_F(MMapWrapperTest, OpenFailuresCarryTheirDescriptions) {
    auto missing = MMapWrapper::open(dir / "missing.txt");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, MMapError::Kind::openFailed);
    EXPECT_EQ(missing.error().description(),
              "open(" + (dir / "missing.txt").string() + ") failed: No such file or directory");
    // Built by hand from a kind and an errno, so the wording can be checked without making the
    // system call fail.
    EXPECT_EQ((MMapError{MMapError::Kind::statFailed, {}, EBADF}).description(),
              "fstat failed: Bad file descriptor");
    EXPECT_EQ((MMapError{MMapError::Kind::mmapFailed, {}, ENOMEM}).description(),
              "mmap failed: Cannot allocate memory");
    EXPECT_EQ((MMapError{MMapError::Kind::empty}).description(), "file is empty");
}

// Folders, pipes, devices and sockets are refused with what they are, never
// waited on or read; regular and empty files map; nothing on disk changes.
TEST_F(MMapWrapperTest, OnlyRegularFilesMapAndOthersAreNamedForWhatTheyAre) {
    const auto cases = test::makeFileKindTable(dir.path());
    // Taken after the table's files exist and compared at the end, so any change made by opening
    // them would show.
    const auto before = test::folderState(dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto mapped = MMapWrapper::open(c.path);
        if (c.refusal.empty()) {
            ASSERT_TRUE(mapped) << mapped.error().description();
            std::string bytes((*mapped)->length, '\0');
            EXPECT_EQ((*mapped)->readBytes({0, (*mapped)->length},
                                           reinterpret_cast<uint8_t*>(bytes.data())),
                      bytes.size());
            EXPECT_EQ(bytes, c.contents);
        } else if (c.refusal == "Permission denied") {
            // This refusal comes from the open call itself, so it reads as a failed open rather
            // than as a statement of what the path is.
            ASSERT_FALSE(mapped);
            EXPECT_EQ(mapped.error().description(),
                      "open(" + c.path.string() + ") failed: Permission denied");
        } else {
            ASSERT_FALSE(mapped);
            EXPECT_EQ(mapped.error().kind, MMapError::Kind::notAFile);
            EXPECT_EQ(mapped.error().description(), c.path.string() + " " + c.refusal);
        }
        // The plain descriptor call refuses the same paths, with an errno.
        const int fd = openReadOnly(c.path.string());
        EXPECT_EQ(fd >= 0, c.refusal.empty());
        if (fd >= 0) {
            // Opening a pipe for reading waits for a writer unless O_NONBLOCK is given, but the
            // descriptor handed to the caller must not keep that flag.
            EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "O_NONBLOCK is cleared";
            // Close-on-exec keeps the descriptor from being inherited by a program started later.
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            ::close(fd);
        } else if (c.refusal == "is a folder") {
            EXPECT_EQ(errno, EISDIR);
        }
    }
    EXPECT_EQ(test::folderState(dir.path()), before);
}

TEST_F(MMapWrapperTest, RecordsIdentityAndBorrowsClampedViews) {
    auto m = mapFile(dir, "0123456789");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "file.txt").c_str(), &st), 0);
    EXPECT_EQ(m->inode, st.st_ino);
    EXPECT_EQ(m->mtime.tv_sec, st.st_mtim.tv_sec);
    EXPECT_EQ(m->mtime.tv_nsec, st.st_mtim.tv_nsec);
    // Ranges are half open and cut to the 10 bytes of the file, so 7 to 50 leaves bytes 7, 8 and
    // 9.
    auto view = m->bytes({7, 50});
    EXPECT_EQ(std::string(view.begin(), view.end()), "789");
    EXPECT_TRUE(m->bytes({10, 12}).empty());
    EXPECT_TRUE(m->bytes({5, 5}).empty());
    // A range that ends before it starts is empty; it must not wrap round to a huge unsigned
    // length.
    EXPECT_TRUE(m->bytes({6, 3}).empty());
}

TEST_F(MMapWrapperTest, ValidatedLengthFollowsShrinkingAtMostEvery100msAndNeverRises) {
    auto m = mapFile(dir, std::string(1000, 'a'));
    EXPECT_EQ(m->validatedLength(), 1000u);  // first call checks (last check at 0)
    ASSERT_EQ(::truncate((dir / "file.txt").c_str(), 400), 0);
    clock().advance(0.05);
    EXPECT_EQ(m->validatedLength(), 1000u) << "re-checked sooner than 100 ms";
    // Now 0.11 s have passed since the last check, so the file size is read again.
    clock().advance(0.06);
    EXPECT_EQ(m->validatedLength(), 400u);
    std::vector<uint8_t> out(300);
    // The validated length of 400 cuts the range 300 to 600 down to 100 bytes, the same for all
    // three ways of reading.
    EXPECT_EQ(m->bytes({300, 600}).size(), 100u);
    EXPECT_EQ(m->copyBytes({300, 600}, out.data()), 100u);
    EXPECT_EQ(m->readBytes({300, 600}, out.data()), 100u);
    ASSERT_EQ(::truncate((dir / "file.txt").c_str(), 1000), 0);
    // A full second makes another check due, so the 400 below is a limit that refuses to rise and
    // not just a value too fresh to be checked.
    clock().advance(1);
    EXPECT_EQ(m->validatedLength(), 400u);
}

TEST_F(MMapWrapperTest, PreadReadsReturnShortWhenTheFileShrankBeforeTheCheck) {
    auto m = mapFile(dir, std::string(100'000, 'p'));
    ASSERT_EQ(::truncate((dir / "file.txt").c_str(), 30'000), 0);
    std::vector<uint8_t> out(100'000);
    // Asks for 100,000 bytes and gets the 30,000 still in the file: a read at the end of a file
    // comes back short, where touching the mapping there could fault.
    EXPECT_EQ(m->readBytes({0, 100'000}, out.data()), 30'000u);
    EXPECT_EQ(m->validatedLength(), 30'000u) << "a short read lowers the validated length";
}

// A reader thread copies from the mapping while the main thread truncates the
// file: the reader must get short reads, not a bus error.
TEST_F(MMapWrapperTest, TruncationUnderAReaderThreadGivesShortReadsNotACrash) {
    // Large enough that the last 8192 bytes lie many pages beyond the 4096 bytes left later.
    // Touching a mapped page wholly past the end of its file raises SIGBUS.
    constexpr size_t kSize = 4 * 1024 * 1024;
    auto m = mapFile(dir, std::string(kSize, 'z'));
    std::mutex mutex;
    std::condition_variable changed;
    // Both flags are guarded by the mutex and serve as the wait conditions, so a notification sent
    // before the other thread waits is not lost.
    bool readerStarted = false;
    bool truncated = false;
    // No copy can return this value, so it tells a reader that never got that far from one that
    // copied 0 bytes.
    size_t afterTruncation = SIZE_MAX;
    std::vector<uint8_t> firstRead;

    std::thread reader([&] {
        std::vector<uint8_t> buffer(8192);
        // Reads the range once while the file is whole, which shows that the later short result
        // comes from the truncation.
        size_t n = m->copyBytes({kSize - 8192, kSize}, buffer.data());
        {
            std::lock_guard lock(mutex);
            firstRead.assign(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(n));
            readerStarted = true;
        }
        changed.notify_all();
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return truncated; });
        // The copy runs without the lock, so the fault is not taken while the mutex is held.
        lock.unlock();
        // The clock has not moved: only the fault tells the reader.
        size_t got = m->copyBytes({kSize - 8192, kSize}, buffer.data());
        lock.lock();
        afterTruncation = got;
        changed.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return readerStarted; });
    }
    EXPECT_EQ(firstRead.size(), 8192u);
    // Read before the truncation, so that only faults caught after this point can raise the count.
    size_t faultsBefore = caughtBusErrorCount();
    ASSERT_EQ(::truncate((dir / "file.txt").c_str(), 4096), 0);
    {
        std::lock_guard lock(mutex);
        truncated = true;
    }
    changed.notify_all();
    reader.join();
    // The whole range lies past the new end at 4096, so nothing of it can be copied.
    EXPECT_EQ(afterTruncation, 0u);
    EXPECT_GT(caughtBusErrorCount(), faultsBefore);
    EXPECT_EQ(m->validatedLength(), 4096u) << "the fault lowers the validated length";
    std::vector<uint8_t> head(4096);
    EXPECT_EQ(m->copyBytes({0, 8192}, head.data()), 4096u);
    EXPECT_FALSE(m->byte(5000).has_value());
}

// A bus error outside a guarded copy belongs to whoever handled SIGBUS
// before us; it must reach that handler.
TEST(GuardedMemoryDeathTest, BusErrorOutsideAGuardedCopyReachesThePreviousHandler) {
    // This style starts the test program again for the child and runs this test from its
    // beginning, so the folder and file below are made there as well.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempDir dir;
    auto path = dir / "victim.bin";
    test::writeFile(path, std::string(8192, 'v'));
    EXPECT_EXIT(
        {
            struct sigaction previous {};
            previous.sa_handler = [](int) { _exit(42); };
            sigemptyset(&previous.sa_mask);
            sigaction(SIGBUS, &previous, nullptr);
            installBusErrorHandler();
            int fd = ::open(path.c_str(), O_RDONLY);
            auto* p = static_cast<volatile const char*>(
                ::mmap(nullptr, 8192, PROT_READ, MAP_PRIVATE, fd, 0));
            if (::ftruncate(::open(path.c_str(), O_RDWR), 0) != 0) _exit(3);
            char sink = p[4096];
            (void)sink;
            _exit(1);
        },
        ::testing::ExitedWithCode(42), "");
}

// A runtime between the kernel and the handlers (a sanitizer's) may run our
// handler with every signal blocked; a jump out of it must leave the thread
// as it was, so that the next fault is caught again rather than ending the
// process.
TEST(GuardedMemoryDeathTest, FaultsAfterAFaultAreCaughtWhateverTheHandlerBlocked) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempDir dir;
    auto path = dir / "shrinking.bin";
    test::writeFile(path, std::string(16384, 's'));
    // Filling sa_mask and clearing SA_NODEFER makes the handler run with SIGBUS blocked. If the
    // jump out of it left the signal blocked, the next fault would end the process. Three rounds
    // read at offsets 4096, 8192 and 12288, all past the new end at 0, and each guarded copy must
    // report 0 bytes. Exit code 4 means a copy reported something else, and 5 that SIGBUS is not
    // blocked or open as it was before.
    EXPECT_EXIT(
        {
            installBusErrorHandler();
            struct sigaction ours {};
            sigaction(SIGBUS, nullptr, &ours);
            ours.sa_flags &= ~SA_NODEFER;
            sigfillset(&ours.sa_mask);
            sigaction(SIGBUS, &ours, nullptr);
            sigset_t before;
            pthread_sigmask(SIG_SETMASK, nullptr, &before);
            int fd = ::open(path.c_str(), O_RDONLY);
            const auto* p =
                static_cast<const char*>(::mmap(nullptr, 16384, PROT_READ, MAP_PRIVATE, fd, 0));
            if (::truncate(path.c_str(), 0) != 0) _exit(3);
            char sink[16];
            for (int round = 0; round < 3; ++round)
                if (guardedCopy(sink, p + 4096 * (round + 1), sizeof sink) != 0) _exit(4);
            sigset_t after;
            pthread_sigmask(SIG_SETMASK, nullptr, &after);
            _exit(sigismember(&after, SIGBUS) == sigismember(&before, SIGBUS) ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CanonicalFileURLTest, FollowsLinksAtTheLastComponentOnly) {
    test::TempDir dir;
    test::writeFile(dir / "target.txt", "t");
    // This target is relative and has to be resolved against the folder of the link, while link2
    // holds a full path.
    fs::create_symlink("target.txt", dir / "link1");
    fs::create_symlink(dir / "link1", dir / "link2");
    fs::create_symlink("nowhere.txt", dir / "dangling");
    EXPECT_EQ(canonicalFileURL(dir / "link2"), dir / "target.txt");
    // A link to nothing is returned as itself and not as the missing name it points to.
    EXPECT_EQ(canonicalFileURL(dir / "dangling"), dir / "dangling");
    EXPECT_EQ(canonicalFileURL(dir / "target.txt"), dir / "target.txt");

    // A chain of 34 links: 32 hops are followed and the rest left as is.
    fs::path previous = dir / "target.txt";
    for (int i = 0; i < 34; ++i) {
        fs::path link = dir / ("chain" + std::to_string(i));
        fs::create_symlink(previous, link);
        previous = link;
    }
    // Each hop lowers the number by one, so 32 hops from chain33 end at chain1, which is itself
    // still a link.
    EXPECT_EQ(canonicalFileURL(dir / "chain33"), dir / "chain1");
}

struct BomCase {
    std::string bytes;
    // The encoding named by the caller, or nullopt to have it detected. A named encoding is kept
    // whatever the bytes say.
    std::optional<DetectedEncoding> given;
    DetectedEncoding encoding;
    uint64_t contentStart;
};

TEST(OriginalBufferTest, EncodingAndContentStartFromTheByteOrderMark) {
    // The UTF-32LE mark begins with the two bytes of the UTF-16LE mark, so the longer one has to
    // win: 4 bytes to skip, not 2. With a named encoding only its own mark is skipped, so under
    // windows1252 the three UTF-8 mark bytes count as content and the start stays 0. Strings
    // holding zero bytes are given a length, as they would otherwise end early.
    const BomCase cases[] = {
        {"\xEF\xBB\xBF", std::nullopt, DetectedEncoding::utf8WithBOM, 3},
        {std::string("\xFF\xFE", 2), std::nullopt, DetectedEncoding::utf16LE, 2},
        {std::string("\xFF\xFE\x00\x00", 4), std::nullopt, DetectedEncoding::utf32LE, 4},
        {std::string("\x00\x00\xFE\xFF", 4), std::nullopt, DetectedEncoding::utf32BE, 4},
        {std::string("\xFE\xFF\x00\x41", 4), std::nullopt, DetectedEncoding::utf16BE, 2},
        {"a", std::nullopt, DetectedEncoding::utf8, 0},
        {"plain", std::nullopt, DetectedEncoding::utf8, 0},
        {std::string("A\x00", 2), DetectedEncoding::utf16LE, DetectedEncoding::utf16LE, 0},
        {std::string("\xFF\xFE"
                     "A\x00",
                     4),
         DetectedEncoding::utf16LE, DetectedEncoding::utf16LE, 2},
        {"\xEF\xBB\xBFx", DetectedEncoding::windows1252, DetectedEncoding::windows1252, 0},
    };
    test::TempDir dir;
    int n = 0;
    for (const auto& c : cases) {
        auto m = mapFile(dir, c.bytes, "bom" + std::to_string(n++));
        OriginalBuffer original(m, c.given);
        // n has already been advanced for the file name, so a failure prints the case's position
        // counted from one.
        EXPECT_EQ(original.encoding, c.encoding) << n;
        EXPECT_EQ(original.contentStart, c.contentStart) << n;
    }
}

TEST(OriginalBufferTest, LineEndingFromTheFirstTerminator) {
    // Only the first terminator within the first 8192 content bytes decides. After 8191 letters
    // the CR is the last byte looked at, so an LF behind it goes unseen and the answer is cr; the
    // byte order mark does not use up any of that window. After 8192 letters the CR falls outside,
    // and the default lf remains.
    const std::pair<std::string, LineEnding> cases[] = {
        {"abc\r\nd", LineEnding::crlf},
        {"abc\rd", LineEnding::cr},
        {"abc\nd\r\n", LineEnding::lf},
        {"no terminator", LineEnding::lf},
        {std::string(8191, 'x') + "\r", LineEnding::cr},
        {"\xEF\xBB\xBF" + std::string(8191, 'x') + "\r" + "\n", LineEnding::cr},
        {std::string(8192, 'x') + "\r\n", LineEnding::lf},
    };
    test::TempDir dir;
    int n = 0;
    for (const auto& [bytes, ending] : cases) {
        auto m = mapFile(dir, bytes, "le" + std::to_string(n++));
        EXPECT_EQ(OriginalBuffer(m, std::nullopt).lineEnding, ending) << n;
    }
}

}  // namespace
}  // namespace tavrin::storage
