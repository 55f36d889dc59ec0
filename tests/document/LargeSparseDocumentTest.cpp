#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "DocumentTestSupport.h"
#include "platform/Paths.h"
#include "storage/InMemoryLineIndex.h"
#include "storage/ScratchDirectory.h"

namespace tavrin::document {
namespace {

using testing::DocumentTest;

constexpr uint64_t kFourGiB = 4'294'967'296;

// A new line index chooses its tier by the bytes its window covers; these
// tests open short windows of long files to reach the disk tier (its scratch
// files, their removal, a build that grows one) without scanning gigabytes,
// so every index they make takes the disk tier.
class LargeSparseDocumentTest : public DocumentTest {
protected:
    void SetUp() override {
        DocumentTest::SetUp();
        storage::setLineIndexTierBytesHook([](uint64_t covered) {
            return std::max<uint64_t>(covered,
                                      storage::InMemoryLineIndex::kDiskTierLineThreshold *
                                          storage::InMemoryLineIndex::kBytesPerLineEstimate);
        });
    }
    void TearDown() override {
        DocumentTest::TearDown();
        storage::setLineIndexTierBytesHook(nullptr);
    }
};

void writeAt(int fd, uint64_t at, std::string_view bytes) {
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(bytes.size()));
}

// A file past 4 GiB, mostly a hole, with a few lines at its start, middle and end.
TEST_F(LargeSparseDocumentTest, EditsPastFourGiBUndoBackToTheFile) {
    const fs::path path = dir / "huge.log";
    const uint64_t size = kFourGiB + 65'536;
    const uint64_t middle = kFourGiB / 2;
    const uint64_t endLine = size - 16;
    {
        int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        writeAt(fd, 0, "first line\n");
        writeAt(fd, middle, "\nmiddle line\n");
        writeAt(fd, endLine, "\nthe last line\n");
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
    }
    // Offsets are whole-file offsets in every mode; a slice only bounds what
    // the line index scans, which keeps this test off the 4 GiB hole.
    auto openSlice = [&](uint64_t start, uint64_t end) {
        auto made = TavrinDocument::open(path, LargeFileOpenMode::windowedSlice(start, end),
                                         storage::DetectedEncoding::utf8);
        EXPECT_TRUE(made) << (made ? "" : made.error().description());
        auto doc = *made;
        opened.push_back(doc);
        buildIndex(*doc);
        return doc;
    };

    // Start, middle and end, undone again.
    auto doc = openSlice(0, 4096);
    EXPECT_TRUE(doc->degradedPolicy().isDegraded);
    EXPECT_FALSE(doc->degradedPolicy().minimapEnabled);
    std::vector<std::pair<uint64_t, int64_t>> applied;
    observers.push_back(
        doc->events().onEditApplied.add([&](uint64_t start, uint64_t, uint64_t, int64_t change) {
            applied.push_back({start, change});
        }));
    const uint64_t farEnd = endLine + 5;  // "last" in "the last line", past 4 GiB
    auto atEnd = doc->applyEdit({farEnd, farEnd + 4}, "LAST\n", {farEnd, farEnd});
    EXPECT_EQ(atEnd.caret, farEnd + 5);
    EXPECT_EQ(atEnd.netByteDelta, 1);
    EXPECT_TRUE(
        doc->applyEdit({middle + 1, middle + 7}, "MIDDLE", {middle + 1, middle + 1}).applied);
    EXPECT_TRUE(doc->applyEdit({0, 5}, "1st\n", {0, 0}).applied);
    ASSERT_EQ(applied.size(), 3u);
    EXPECT_EQ(applied[0], (std::pair<uint64_t, int64_t>{farEnd, 1}));
    EXPECT_GT(applied[0].first, kFourGiB);

    auto snap = doc->snapshot().pieces();
    EXPECT_EQ(snap.totalLength, size);  // -1 at the start, +1 at the end
    auto readString = [&](uint64_t from, uint64_t count) {
        auto got = snap.bytes({from, from + count});
        return std::string(got.begin(), got.end());
    };
    EXPECT_EQ(readString(0, 10), "1st\n line\n");
    EXPECT_EQ(readString(middle - 1, 13), "\nMIDDLE line\n");
    EXPECT_EQ(readString(endLine - 1, 16), "\nthe LAST\n line\n");

    while (doc->history().undoBatch()) {
    }
    snap = doc->snapshot().pieces();
    ASSERT_EQ(snap.totalLength, size);
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (uint64_t at : {uint64_t{0}, middle - 8, endLine - 8, size - 16}) {
        std::vector<uint8_t> fromFile(16);
        ASSERT_EQ(::pread(fd, fromFile.data(), 16, static_cast<off_t>(at)), 16);
        EXPECT_EQ(snap.bytes({at, at + 16}), fromFile) << "at " << at;
    }
    ::close(fd);

    // Line starts past 4 GiB: a slice over the file's end.
    auto end = openSlice(endLine - 100, size);
    auto index = end->snapshot().lines();
    ASSERT_EQ(index.lineCount(), 3);  // inside the hole, "the last line", the final NUL
    EXPECT_EQ(index.lineStart(1), endLine + 1);
    end->applyEdit({farEnd, farEnd + 4}, "LAST\n", {farEnd, farEnd});
    index = end->snapshot().lines();
    ASSERT_EQ(index.lineCount(), 4);
    EXPECT_EQ(index.lineStart(2), farEnd + 5);
    EXPECT_EQ(index.line(farEnd + 6), 2);
    EXPECT_GT(*index.lineStart(3), kFourGiB + 65'000);
    EXPECT_TRUE(end->history().undoBatch());
    EXPECT_EQ(lineStarts(*end).size(), 3u);
    EXPECT_EQ(end->snapshot().lines().lineStart(2), endLine + 15);
}

// A long sparse file with `lines` lines of 100 bytes at its start: a slice
// over them indexes quickly.
fs::path sparseLog(const fs::path& path, int lines) {
    std::string head;
    for (int i = 0; i < lines; ++i) head += std::string(99, static_cast<char>('a' + i % 26)) + "\n";
    test::writeFile(path, head);
    EXPECT_EQ(::truncate(path.c_str(), 1'600'000'000), 0);
    return path;
}

// Line-index scratch files named with a process id.
std::vector<std::string> lineIndexFilesOf(pid_t pid) {
    std::vector<std::string> found;
    auto folder = storage::ScratchDirectory::url();
    if (!folder) return found;
    const std::string marker = "-pid" + std::to_string(pid) + "-";
    for (const auto& entry : fs::directory_iterator(*folder)) {
        const std::string name = entry.path().filename().string();
        if (name.find(marker) != std::string::npos) found.push_back(name);
    }
    return found;
}

// Opening, indexing and closing a long document many times over leaves no
// scratch file behind: once completion is reported nothing in the background
// holds the index, so releasing the document removes its file at once.
TEST_F(LargeSparseDocumentTest, ReleasingADocumentOnCompletionLeavesNoScratchFile) {
    const fs::path path = sparseLog(dir / "long.log", 30'000);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        auto made = TavrinDocument::open(path, LargeFileOpenMode::windowedSlice(0, 3'000'000),
                                         storage::DetectedEncoding::utf8);
        ASSERT_TRUE(made);
        auto doc = std::move(*made);
        EXPECT_EQ(doc->makeDiagnostics().indexTierName, "2 (mmap'd)");
        ASSERT_EQ(lineIndexFilesOf(::getpid()).size(), 1u);
        buildIndex(*doc);
        doc->tearDown();
        std::weak_ptr<TavrinDocument> released = doc;
        doc.reset();
        ASSERT_TRUE(released.expired());
        EXPECT_TRUE(lineIndexFilesOf(::getpid()).empty());
    }
}

// The child half of the next test: run in a process of its own (the test
// binary again), it opens the document and exits as soon as the index is
// complete, without releasing anything.
TEST_F(LargeSparseDocumentTest, ChildExitsRightAfterIndexCompletion) {
    const char* file = std::getenv("TAVRIN_TEST_CHILD_FILE");
    const char* data = std::getenv("TAVRIN_TEST_CHILD_DATA");
    if (!file || !data) GTEST_SKIP() << "runs only as the child of ExitRightAfterCompletion...";
    ::setenv("XDG_DATA_HOME", data, 1);
    auto made = TavrinDocument::open(file, LargeFileOpenMode::windowedSlice(0, 3'000'000),
                                     storage::DetectedEncoding::utf8);
    if (!made || (*made)->makeDiagnostics().indexTierName != "2 (mmap'd)") std::exit(3);
    auto doc = *made;
    doc->indexUpkeep().startBuild([](const storage::LineIndexSnapshot& s) {
        if (s.isComplete) std::exit(0);
    });
    loop().runUntil([] { return false; }, 60);
    std::exit(4);
}

TEST_F(LargeSparseDocumentTest, ExitRightAfterCompletionLeavesNoScratchFile) {
    const fs::path path = sparseLog(dir / "exit.log", 30'000);
    const fs::path data = platform::dataHomeDirectory();
    const fs::path childTemp = dir / "child-tmp";
    fs::create_directories(childTemp);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        pid_t child = ::fork();
        if (child == 0) {
            ::setenv("TAVRIN_TEST_CHILD_FILE", path.c_str(), 1);
            ::setenv("TAVRIN_TEST_CHILD_DATA", data.c_str(), 1);
            ::setenv("TMPDIR", childTemp.c_str(), 1);
            // The child's own test report would only repeat its exit status.
            if (int quiet = ::open("/dev/null", O_WRONLY); quiet >= 0) ::dup2(quiet, 1);
            ::execl("/proc/self/exe", "test_document",
                    "--gtest_filter=LargeSparseDocumentTest.ChildExitsRightAfterIndexCompletion",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
        EXPECT_TRUE(lineIndexFilesOf(child).empty());
    }
}

// The file is truncated while its index builds (when the scratch file grows
// after the first step): the build stops with its reason, and the document
// takes the road of a file changed on disk: a clean document reloads the
// shorter file, one with unsaved edits asks.
TEST_F(LargeSparseDocumentTest, TruncationWhileIndexingTakesTheExternalChangeRoad) {
    for (bool edited : {false, true}) {
        SCOPED_TRACE(edited ? "edited" : "clean");
        const fs::path path = sparseLog(dir / (edited ? "edited.log" : "clean.log"), 30'000);
        auto made = TavrinDocument::open(path, LargeFileOpenMode::windowedSlice(0, 3'000'000),
                                         storage::DetectedEncoding::utf8);
        ASSERT_TRUE(made);
        auto doc = *made;
        opened.push_back(doc);
        ASSERT_EQ(doc->makeDiagnostics().indexTierName, "2 (mmap'd)");
        // The watcher would see the truncation too; without it the stopped
        // build alone must lead the document there ("Keep Mine" stops it).
        doc->externalChanges().keepThisVersionOverExternalChange();
        ASSERT_FALSE(doc->externalChanges().isWatchingFile());
        // The observers and the build's progress callback outlive this pass
        // of the loop (the document stays open): they count into shared state.
        struct Seen {
            int reloads = 0, prompts = 0;
            std::optional<std::string> failure;
        };
        auto seen = std::make_shared<Seen>();
        int& reloads = seen->reloads;
        int& prompts = seen->prompts;
        std::optional<std::string>& failure = seen->failure;
        observers.push_back(doc->events().onDidReload.add([seen] { ++seen->reloads; }));
        observers.push_back(
            doc->events().onExternalChangeNeedsPrompt.add([seen] { ++seen->prompts; }));
        auto truncated = std::make_shared<bool>(false);
        storage::setDiskBackedLineOffsetsHooks(
            {.preallocate = [truncated, path](int fd, off_t at, off_t length) {
                if (!*truncated) *truncated = ::truncate(path.c_str(), 1'048'576) == 0;
                return ::posix_fallocate(fd, at, length) == 0 ? 0 : -1;
            }});
        // An edit while the index is incomplete starts a build of its own.
        if (edited) {
            ASSERT_TRUE(doc->applyEdit({0, 1}, "A", {0, 0}).applied);
        }
        doc->indexUpkeep().startBuild([seen](const storage::LineIndexSnapshot& s) {
            if (s.buildFailure) seen->failure = s.buildFailure;
        });
        ASSERT_TRUE(loop().runUntil([&] { return failure && (reloads > 0 || prompts > 0); }));
        storage::clearDiskBackedLineOffsetsHooks();
        loop().runPending();
        EXPECT_EQ(*failure,
                  "the file was truncated on disk to 1048576 of 1600000000 bytes while "
                  "its lines were indexed");
        if (edited) {
            EXPECT_EQ(reloads, 0);
            EXPECT_GE(prompts, 1);
        } else {
            EXPECT_GE(reloads, 1);
            EXPECT_EQ(doc->length(), 1'048'576u);
            buildIndex(*doc);
            EXPECT_TRUE(doc->snapshot().lines().isComplete);
            EXPECT_EQ(doc->snapshot().lines().lineCount(), 10'486);
        }
    }
}

// The private data folders are enforced when a document first needs them:
// loose ones are tightened, and a planted link at the Tavrin folder keeps
// the line index in memory (saying why) with nothing written through it.
TEST_F(LargeSparseDocumentTest, OpenEnforcesThePrivateDataFolders) {
    const fs::path path = sparseLog(dir / "folders.log", 100);
    const fs::path tavrin = platform::dataHomeDirectory() / "Tavrin";
    fs::create_directories(tavrin / "scratch");
    ::chmod(tavrin.c_str(), 0777);
    ::chmod((tavrin / "scratch").c_str(), 0777);
    auto open = [&] {
        auto made = TavrinDocument::open(path, LargeFileOpenMode::windowedSlice(0, 10'000),
                                         storage::DetectedEncoding::utf8);
        EXPECT_TRUE(made);
        opened.push_back(*made);
        return *made;
    };
    EXPECT_EQ(open()->makeDiagnostics().indexTierName, "2 (mmap'd)");
    EXPECT_EQ(test::fileMode(tavrin), 0700u);
    EXPECT_EQ(test::fileMode(tavrin / "scratch"), 0700u);

    for (auto& doc : opened) doc->tearDown();
    opened.clear();
    fs::remove_all(tavrin);
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, tavrin);
    test::LogCapture log;
    EXPECT_EQ(open()->makeDiagnostics().indexTierName, "1 (in-memory)");
    EXPECT_TRUE(log.contains("line index kept in memory: no scratch folder: private folder " +
                             tavrin.string() + " is a symbolic link; not followed"));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    fs::remove(tavrin);
}

}  // namespace
}  // namespace tavrin::document
