/*
 * Saves documents to real files in a temporary folder and checks the bytes on disk, the error a
 * refused save reports and what is left beside the target. A test loads a file, edits its table,
 * builds a request from both and passes it to the rewrite. Durable hooks observe the steps of a
 * save or make them fail: returning 0 lets a step go on, an errno value fails it. They are
 * installed through free functions, not through the request, so a test sets them just before the
 * save and clears them right after. The later tests save a UTF-8 working copy back into another
 * encoding.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <utility>

#include "FolderSyncFault.h"
#include "SaveTestSupport.h"
#include "TestSupport.h"
#include "persistence/AtomicRewrite.h"
#include "persistence/DurableFile.h"
#include "persistence/InPlacePatch.h"

namespace tavrin::persistence {
namespace {

using namespace testing;
using storage::DetectedEncoding;
using test::readFile;
using test::writeFile;
using Kind = SaveError::Kind;

class AtomicRewriteTest : public test::ManualLoopTest {
protected:
    // An ASSERT that fails returns from the test at once and skips its own cleanup. The hooks and
    // the capacity provider are not tied to the fixture object, so they are reset here as well, or
    // they would act on the next test's saves.
    void TearDown() override {
        clearDurableHooks();
        AtomicRewrite::setAvailableCapacityProvider({});
        test::ManualLoopTest::TearDown();
    }
    // The snapshot is taken at the call, so edits have to be made before it; later ones are not
    // part of the save. The baseline describes the file as it was loaded: a request built after
    // someone else changed the target is still refused.
    AtomicRewrite::Request requestFor(const fs::path& target, const LoadedFile& file) {
        AtomicRewrite::Request request;
        request.target = target;
        request.snapshot = file.table->snapshot();
        request.bufferEncoding = file.buffer->encoding;
        request.checkAgainst = file.baseline();
        return request;
    }
    test::TempDir dir;
};

TEST_F(AtomicRewriteTest, WritesContentWithTheByteOrderMarkOfTheBuffer) {
    struct Case {
        const char* name;
        std::string onDisk;
        std::string typed;  // appended to the document
        std::string expected;
    };
    const std::string bom = "\xEF\xBB\xBF";
    // The mark is not part of the document's text but counts as written. In the third case 3 bytes
    // of mark, "abc" and "def" make 9 bytes on disk and a bytesWritten of 9. A document that is
    // empty apart from its mark still gets the mark back.
    const Case cases[] = {
        {"empty document", "", "", ""},
        {"only a mark", bom, "", bom},
        {"mark kept before edited content", bom + "abc", "def", bom + "abcdef"},
        {"plain UTF-8", "line\n", "more\n", "line\nmore\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path target = dir / (std::string(c.name) + ".txt");
        writeFile(target, c.onDisk);
        auto file = LoadedFile::load(target);
        // The offset is one within the text, without the mark, so the table's total length is the
        // append position for files with and without one.
        if (!c.typed.empty()) file.table->insert(c.typed, file.table->totalLength());
        auto result = AtomicRewrite::rewrite(requestFor(target, file));
        ASSERT_TRUE(result) << result.error().description();
        EXPECT_EQ(readFile(target), c.expected);
        EXPECT_EQ(result->bytesWritten, c.expected.size());
        EXPECT_TRUE(leftoverReplacementFolders(dir.path()).empty());
    }
}

// Where the kernel refuses to copy between the files, the bytes go through
// the chunked write: 4 MiB chunks in slices, the right bytes in the end.
TEST_F(AtomicRewriteTest, RefusedCopiesFallBackToFourMebibyteChunksInSlices) {
    const size_t slice = AtomicRewrite::kWriteSliceBytes;
    const size_t perChunk = AtomicRewrite::kWriteChunkBytes / slice;
    // A full chunk shows up as perChunk writes of one slice each. One byte more than a chunk adds
    // a single write of size 1, because the rest is not merged into the write before it.
    std::vector<size_t> oneChunk(perChunk, slice);
    std::vector<size_t> twoChunks = oneChunk;
    twoChunks.push_back(1);
    const std::pair<uint64_t, std::vector<size_t>> cases[] = {
        {AtomicRewrite::kWriteChunkBytes, oneChunk},
        {AtomicRewrite::kWriteChunkBytes + 1, twoChunks},
        {slice + 7, {slice, 7}},
    };
    for (const auto& [length, expected] : cases) {
        fs::path target = dir / "chunks.bin";
        writeFile(target, std::string(length, 'x'));
        auto file = LoadedFile::load(target);
        // Replacing the last byte leaves one long unchanged stretch and one typed byte. With a
        // length of slice + 7 the writes are still {slice, 7}: the last one holds 6 bytes of the
        // file and the typed "y", so pieces are gathered before they are written.
        file.overwrite(length - 1, "y");
        std::vector<size_t> writes;
        int refusals = 0;
        DurableHooks hooks;
        hooks.beforeWrite = [&](int, size_t size) {
            writes.push_back(size);
            return 0;
        };
        // EOPNOTSUPP counts as a refusal to copy, not as a failed save, so the rewrite goes on
        // with plain writes. ENOSPC from the same hook fails the save in a later test.
        hooks.beforeCopy = [&](int, int, size_t) {
            ++refusals;
            return EOPNOTSUPP;
        };
        setDurableHooks(hooks);
        ASSERT_TRUE(AtomicRewrite::rewrite(requestFor(target, file)));
        clearDurableHooks();
        EXPECT_EQ(refusals, 1) << "one refusal is enough for the whole save";
        // The order of the sizes is compared too, so a short write in the middle would fail even
        // if the total were right.
        EXPECT_EQ(writes, expected);
        EXPECT_EQ(readFile(target), std::string(length - 1, 'x') + "y");
    }
}

// Unchanged stretches of the file of at least 64 KiB that keep their offset
// within a page are copied file to file; edits, short stretches, stretches an
// edit shifted and the byte-order mark are written.
TEST_F(AtomicRewriteTest, LongUnchangedStretchesAreCopiedFileToFile) {
    std::string body;
    // The numbered lines differ from each other, so a stretch copied from or to a wrong offset
    // changes the content. A body of one repeated byte would hide that.
    for (int i = 0; body.size() < 1'000'000; ++i) body += "line " + std::to_string(i) + "\n";
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        const char* name;
        std::string onDisk;
        std::function<void(LoadedFile&)> edit;
        size_t copies;
        size_t writtenBytes;  // by write calls
        bool networkVolume = false;
    };
    // Offsets are compared within a page of 4,096 bytes. 500,000 lies 288 bytes into its page; a
    // whole page inserted there moves the rest to 504,096, again 288, so both stretches are copied
    // and 4,096 bytes written. "EDIT" moves the rest to 292, so it is written: 4 + body.size() -
    // 500,000 bytes, with one copy for the part before. With a mark, overwriting the first
    // character leaves the rest at file offset 4 and it is copied; inserting one moves it from 3
    // to 4 and it is written.
    const Case cases[] = {
        {"overwrite in the middle", body, [](LoadedFile& f) { f.overwrite(500'000, "E"); }, 2, 1},
        {"insertion of a whole page in the middle", body,
         [](LoadedFile& f) { f.table->insert(std::string(4'096, 'p'), 500'000); }, 2, 4'096},
        {"insertion that shifts the rest", body,
         [](LoadedFile& f) { f.table->insert("EDIT", 500'000); }, 1, 4 + body.size() - 500'000},
        // Its server may copy the shifted stretch without the bytes
        // crossing the network.
        {"insertion that shifts the rest, on a network volume", body,
         [](LoadedFile& f) { f.table->insert("EDIT", 500'000); }, 2, 4, true},
        {"edits at both ends", body,
         [&](LoadedFile& f) {
             // The two overwritten bytes enclose one stretch that keeps its offset: one copy, two
             // bytes written.
             f.overwrite(0, "A");
             f.overwrite(body.size() - 1, "Z");
         },
         1, 2},
        {"only short stretches", body.substr(0, 100'000),
         [](LoadedFile& f) {
             // Nine insertions, at 10,000 to 90,000, cut the text into ten stretches of about
             // 10,000 bytes. Each is below 64 KiB, so nothing is copied and 100,000 + 9 bytes are
             // written.
             for (uint64_t at = 10'000; at < 100'000; at += 10'000) f.table->insert("+", at);
         },
         0, 100'009},
        {"byte-order mark", bom + body, [](LoadedFile& f) { f.overwrite(0, "!"); }, 1, 3 + 1},
        {"byte-order mark and a shifting insertion", bom + body,
         [](LoadedFile& f) { f.table->insert("!", 0); }, 0, 3 + 1 + body.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path target = dir / "copied.txt";
        writeFile(target, c.onDisk);
        auto file = LoadedFile::load(target);
        c.edit(file);
        // The expected content is read from the document before the save replaces the file, and
        // does not depend on how the save moves the bytes.
        const auto snapshot = file.table->snapshot();
        const auto content = snapshot.bytes({0, snapshot.totalLength});
        // The snapshot holds the text without the mark, so the mark is put back in front for the
        // files that began with one.
        std::string expected =
            (c.onDisk.starts_with(bom) ? bom : "") + std::string(content.begin(), content.end());
        size_t copies = 0;
        size_t written = 0;
        DurableHooks hooks;
        hooks.beforeWrite = [&](int, size_t size) {
            written += size;
            return 0;
        };
        // The trace reports steps by name. The comparison adds 1 for a copy and 0 for another
        // step, so this counts copies and not their bytes.
        hooks.trace = [&](std::string_view step, const fs::path&) { copies += step == "copy"; };
        setDurableHooks(hooks);
        if (c.networkVolume)
            InPlacePatch::setLocalVolumeProvider([](const fs::path&) { return false; });
        auto result = AtomicRewrite::rewrite(requestFor(target, file));
        // Reset before the assertions: a failed ASSERT would leave the function early, and
        // TearDown above does not reset this provider. The following cases would then run as if on
        // a network volume.
        InPlacePatch::setLocalVolumeProvider({});
        clearDurableHooks();
        ASSERT_TRUE(result) << result.error().description();
        EXPECT_EQ(copies, c.copies);
        EXPECT_EQ(written, c.writtenBytes);
        EXPECT_EQ(readFile(target), expected);
        // bytesWritten is the size of the whole new file, copied stretches included, unlike the
        // count taken from the write hook.
        EXPECT_EQ(result->bytesWritten, expected.size());
    }
}

// The file shrank on disk after it was loaded (and the user chose to keep
// their version): the save must fail rather than write a short document, on
// the copying road and on the writing one, and say why (not as a failed
// write of the disk).
TEST_F(AtomicRewriteTest, AFileThatShrankUnderTheDocumentIsNeverSavedShort) {
    // Inserted at 500,000 the first stretch is copied (or, refused, read);
    // inserted at 100 the long stretch after it is shifted and read.
    for (const uint64_t insertAt : {500'000, 100})
        for (bool refuseCopies : {false, true}) {
            SCOPED_TRACE(::testing::Message() << (refuseCopies ? "copies refused" : "copies")
                                              << ", inserted at " << insertAt);
            fs::path target = dir / "shrunk.log";
            writeFile(target, std::string(1'000'000, 'l'));
            auto file = LoadedFile::load(target);
            file.table->insert("mine\n", insertAt);
            // The document still counts on 1,000,000 bytes of the file, of which 300,000 are left.
            // With the insertion at 500,000 the first stretch ends 200,000 bytes short; with the
            // insertion at 100 the stretch after it does.
            ASSERT_EQ(::truncate(target.c_str(), 300'000), 0);
            auto request = requestFor(target, file);
            // With the baseline in place the changed size would be refused as an external change,
            // and the save would not get as far as reading the missing bytes.
            request.checkAgainst.reset();
            if (refuseCopies)
                setDurableHooks({.beforeCopy = [](int, int, size_t) { return EXDEV; }});
            auto result = AtomicRewrite::rewrite(request);
            clearDurableHooks();
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, SaveError::Kind::sourceTruncated);
            EXPECT_TRUE(result.error().description().starts_with(
                "the file on disk was truncated since it was opened"))
                << result.error().description();
            // The target keeps its truncated content. A save that replaced it would have lost the
            // remaining 300,000 bytes as well.
            EXPECT_EQ(readFile(target), std::string(300'000, 'l'));
            EXPECT_TRUE(leftoverReplacementFolders(dir.path()).empty());
        }
}

// A copy that fails for another reason than a refusal (a full disk) fails
// the save like a failed write, and the target stays as it was.
TEST_F(AtomicRewriteTest, AFailedCopyLeavesTheTargetUntouched) {
    fs::path target = dir / "full.txt";
    // The insertion at 150,000 leaves two stretches of 150,000 bytes. The first keeps its offset
    // and is longer than 64 KiB, so a copy is tried and the hook is reached.
    const std::string original(300'000, 'o');
    writeFile(target, original);
    auto file = LoadedFile::load(target);
    file.table->insert("new", 150'000);
    // ENOSPC says that the disk is full, not that copying is unsupported. Falling back to writes
    // would only meet the same full disk, so the error ends the save.
    setDurableHooks({.beforeCopy = [](int, int, size_t) { return ENOSPC; }});
    auto result = AtomicRewrite::rewrite(requestFor(target, file));
    clearDurableHooks();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description(), "write failed during save: No space left on device");
    EXPECT_EQ(readFile(target), original);
    EXPECT_TRUE(leftoverReplacementFolders(dir.path()).empty());
}

// The document has 1,000,000 bytes, so 1,000,000 + 100,000 must be free. The limit is inclusive:
// 1,099,999 is refused and exactly 1,100,000 is enough.
TEST_F(AtomicRewriteTest, NeedsTenPercentMoreFreeSpaceThanTheDocument) {
    fs::path target = dir / "space.txt";
    writeFile(target, std::string(1'000'000, 'a'));
    auto file = LoadedFile::load(target);
    file.overwrite(0, "b");

    AtomicRewrite::setAvailableCapacityProvider(
        [](const fs::path&) { return uint64_t{1'099'999}; });
    auto refused = AtomicRewrite::rewrite(requestFor(target, file));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description(),
              "not enough disk space: need 1100000 bytes, 1099999 available");
    EXPECT_EQ(readFile(target)[0], 'a');
    // The check comes before anything lasting is made, so a refusal leaves neither a changed
    // target nor a folder.
    EXPECT_TRUE(leftoverReplacementFolders(dir.path()).empty());

    AtomicRewrite::setAvailableCapacityProvider(
        [](const fs::path&) { return uint64_t{1'100'000}; });
    // The same loaded file can be saved again because the refused attempt left the target as the
    // baseline describes it.
    EXPECT_TRUE(AtomicRewrite::rewrite(requestFor(target, file)));
    EXPECT_EQ(readFile(target)[0], 'b');
}

TEST_F(AtomicRewriteTest, RefusesATargetChangedSinceItWasMapped) {
    // The same change is reported under two kinds. The file grows from 4 to 11 bytes; in tail mode
    // that is a live file that grew, otherwise an external modification. Both refuse the save.
    for (bool tail : {false, true}) {
        fs::path target = dir / "changed.log";
        writeFile(target, "one\n");
        auto file = LoadedFile::load(target);
        file.table->insert("mine\n", 4);
        test::writeFile(target, "one\ntheirs\n");
        touchLater(target);
        auto request = requestFor(target, file);
        request.tailMode = tail;
        auto refused = AtomicRewrite::rewrite(request);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, tail ? Kind::liveFileGrew : Kind::externallyModified);
        EXPECT_EQ(readFile(target), "one\ntheirs\n");
        EXPECT_TRUE(leftoverReplacementFolders(dir.path()).empty());

        // Once the user chose to overwrite, the caller passes no baseline.
        request.checkAgainst.reset();
        // Without a baseline the other program's line is replaced: the result holds the document's
        // own text and nothing of "theirs".
        ASSERT_TRUE(AtomicRewrite::rewrite(request));
        EXPECT_EQ(readFile(target), "one\nmine\n");
    }
    EXPECT_EQ(SaveError::make(Kind::externallyModified).description(),
              "the file changed on disk since it was opened \u2014 resolve the external change "
              "(Reload or "
              "Keep Mine), then save again");
}

// A save writes a regular file in place of a regular file only: a pipe,
// device link or folder put at the target's path (before the save, or while
// it writes its temporary) is refused with what it is and left as it was.
TEST_F(AtomicRewriteTest, ATargetReplacedByAPipeDeviceOrFolderIsRefusedAndLeftAlone) {
    // The replace functions return void because ASSERT_EQ needs that. A failed ASSERT leaves only
    // the lambda, not the test around it.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> replace;
        const char* refusal;
    };
    // The device is reached through a symbolic link to /dev/null. Expecting "is a device" means
    // that the check looks at what the link leads to, not at the link.
    const Case cases[] = {
        {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "is a named pipe, not a file"},
        {"device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }, "is a device"},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, "is a folder"},
    };
    for (const auto& c : cases) {
        for (bool duringTheWrite : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (duringTheWrite ? " during the write" : " before"));
            test::TempDir folder;
            const fs::path target = folder / "target.txt";
            writeFile(target, "original\n");
            auto file = LoadedFile::load(target);
            file.overwrite(0, "O");
            auto request = requestFor(target, file);
            // With a baseline the swap could be refused as an external change, and the check of
            // the target's type would go untested.
            request.checkAgainst.reset();  // an overwrite the user allowed
            // What stands at the target after the swap, by type and inode.
            std::map<std::string, std::pair<unsigned, uint64_t>> replaced;
            auto swap = [&] {
                fs::remove(target);
                c.replace(target);
                replaced = test::folderState(folder.path());
                // During the write the save's own temporary folder stands beside the target. Only
                // the target's entry is kept, so comparing the whole folder with this afterwards
                // also proves that the temporary is gone.
                std::erase_if(replaced, [](const auto& entry) {
                    return !entry.first.starts_with("target.txt");
                });
            };
            // Lives as long as the hooks that read it, until clearDurableHooks().
            bool swapped = false;
            if (duringTheWrite) {
                DurableHooks hooks;
                hooks.beforeWrite = [&](int, size_t) {
                    // The hook may run for several writes. The exchange lets the swap happen at
                    // the first one only; a second swap would replace what was already recorded.
                    if (!std::exchange(swapped, true)) swap();
                    return 0;
                };
                setDurableHooks(hooks);
            } else {
                swap();
            }
            auto result = AtomicRewrite::rewrite(request);
            clearDurableHooks();
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().description(),
                      "save failed: " + target.string() + " " + c.refusal);
            EXPECT_EQ(test::folderState(folder.path()), replaced);

            // Saving as a new file onto the same path goes through a different entry point and has
            // to refuse the target too.
            auto savedAs = AtomicRewrite::saveSnapshotAs(file.table->snapshot(), {}, target);
            ASSERT_FALSE(savedAs);
            EXPECT_EQ(test::folderState(folder.path()), replaced);
        }
    }
}

TEST_F(AtomicRewriteTest, EveryInjectedFailureLeavesTheTargetUntouched) {
    struct Case {
        const char* name;
        DurableHooks hooks;
        Kind kind;
        std::string text;
    };
    // One hook for each step of the save: writing, syncing the file, renaming it into place. The
    // rename is the last step that can fail with the target still untouched.
    DurableHooks writeFails, diskFull, syncFails, renameFails;
    writeFails.beforeWrite = [](int, size_t) { return EIO; };
    diskFull.beforeWrite = [](int, size_t) { return ENOSPC; };
    syncFails.beforeSync = [](int) { return EIO; };
    // A failed rename has no kind of its own and comes back as underlying. Its text is left empty
    // in the table, which skips the comparison of the description.
    renameFails.beforeRename = [](const fs::path&, const fs::path&) { return EXDEV; };
    const Case cases[] = {
        {"write", writeFails, Kind::writeFailed, "write failed during save: Input/output error"},
        {"disk full", diskFull, Kind::writeFailed,
         "write failed during save: No space left on device"},
        {"fsync", syncFails, Kind::fsyncFailed, "fsync failed during save: Input/output error"},
        {"rename", renameFails, Kind::underlying, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path target = dir / "keep.txt";
        // Written anew for each case, so every load gets a baseline that matches the file on disk.
        writeFile(target, "original\n");
        auto file = LoadedFile::load(target);
        file.overwrite(0, "O");
        setDurableHooks(c.hooks);
        auto result = AtomicRewrite::rewrite(requestFor(target, file));
        clearDurableHooks();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.kind);
        if (!c.text.empty()) {
            EXPECT_EQ(result.error().description(), c.text);
        }
        EXPECT_EQ(readFile(target), "original\n");
        EXPECT_TRUE(leftoverReplacementFolders(dir.path()).empty());
    }
}

TEST_F(AtomicRewriteTest, AFailedFolderSyncAfterTheSwapIsReported) {
    // The new file is in place but its directory entry may not survive a
    // crash: the save must not report success.
    fs::path target = dir / "swap.txt";
    writeFile(target, "original\n");
    auto file = LoadedFile::load(target);
    file.overwrite(0, "O");
    setDurableHooks(testing::failingFolderSyncs());
    auto result = AtomicRewrite::rewrite(requestFor(target, file));
    clearDurableHooks();
    ASSERT_FALSE(result);
    // The kind and the text equal those of a failed sync of the file itself, yet here the target
    // already holds the new content. A caller must not conclude from fsyncFailed that the old file
    // is still in place.
    EXPECT_EQ(result.error().kind, Kind::fsyncFailed);
    EXPECT_EQ(result.error().description(), "fsync failed during save: Input/output error");
    EXPECT_EQ(readFile(target), "Original\n");
    EXPECT_TRUE(leftoverReplacementFolders(dir.path()).empty());
}

TEST_F(AtomicRewriteTest, TemporariesArePrivateAndTheSavedFileKeepsItsMetadata) {
    fs::path target = dir / "meta.txt";
    writeFile(target, "abc");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    // Not every file system takes user attributes. Where setting one fails, the check at the end
    // is skipped and the test still covers the modes.
    bool hasXattr = ::setxattr(target.c_str(), "user.tavrin.test", "v1", 2, 0) == 0;
    auto file = LoadedFile::load(target);
    file.overwrite(0, "A");

    unsigned temporaryMode = 0, folderMode = 0;
    DurableHooks hooks;
    // Just before the rename the temporary is complete and still has its own path, so this is the
    // moment to read its mode and that of the folder around it.
    hooks.beforeRename = [&](const fs::path& from, const fs::path&) {
        folderMode = test::fileMode(from.parent_path());
        temporaryMode = test::fileMode(from);
        return 0;
    };
    setDurableHooks(hooks);
    ASSERT_TRUE(AtomicRewrite::rewrite(requestFor(target, file)));
    clearDurableHooks();

    EXPECT_EQ(folderMode, 0700u);
    // The temporary was written 0600 and given the target's mode just before the swap.
    EXPECT_EQ(temporaryMode, 0640u);
    EXPECT_EQ(test::fileMode(target), 0640u);
    EXPECT_EQ(readFile(target), "Abc");
    if (hasXattr) {
        // The attribute is stored as two bytes without a terminator. The zeroed buffer supplies
        // one, which the string comparison needs.
        char value[8] = {};
        EXPECT_EQ(::getxattr(target.c_str(), "user.tavrin.test", value, sizeof value), 2);
        EXPECT_STREQ(value, "v1");
    }
}

// The id of a process that has ended (and been reaped).
pid_t endedProcess() {
    // The child is waited for so that it is reaped. As a zombie it would still hold its id, and a
    // check for a running process could find it.
    const pid_t child = ::fork();
    // _exit ends the child without running exit handlers or flushing output buffers, both of which
    // it inherited from the test process.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// Leftovers of killed saves: a folder carries the id of the process that
// made it, and goes as soon as that process has ended, whatever its age; a
// folder without an id (an earlier version's) goes after an hour; a folder
// of a process that still runs stays.
TEST_F(AtomicRewriteTest, ASaveRemovesTheLeftoversOfEndedProcesses) {
    fs::path target = dir / "leftovers.txt";
    writeFile(target, "abc");
    const std::string prefix = AtomicRewrite::kReplacementFolderPrefix;
    const pid_t ended = endedProcess();
    struct Case {
        const char* name;
        std::string folder;
        double ageSeconds;
        bool stays;
    };
    // The id stands between the prefix and a dash. "OLD123" and "NEW123" have no such part, so age
    // decides for them: 60 seconds past the limit goes, a new one stays. For the two folders with
    // an id, age plays no part.
    const Case cases[] = {
        {"an ended process's, just made", prefix + std::to_string(ended) + "-AbC123", 0, false},
        {"no process id, an hour old", prefix + "OLD123",
         AtomicRewrite::kLeftoverFolderAgeSeconds + 60, false},
        {"no process id, recent", prefix + "NEW123", 0, true},
        {"this process's", prefix + std::to_string(::getpid()) + "-XyZ789", 0, true},
    };
    for (const auto& c : cases) {
        fs::create_directory(dir / c.folder);
        writeFile(dir / c.folder / "leftovers.txt", "partial");
        // The age is set after the file was put inside, since creating an entry in a folder
        // updates the folder's modification time and would make it look new again.
        if (c.ageSeconds > 0) test::setModificationAge(dir / c.folder, c.ageSeconds);
    }
    auto file = LoadedFile::load(target);
    file.overwrite(0, "A");
    ASSERT_TRUE(AtomicRewrite::rewrite(requestFor(target, file)));
    for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.folder), c.stays) << c.name;
    // "12-x" gives process 12. A name without an id gives no value, which is what sends such a
    // folder to the age rule.
    EXPECT_EQ(AtomicRewrite::replacementFolderProcess(prefix + "12-x"), 12);
    EXPECT_FALSE(AtomicRewrite::replacementFolderProcess(prefix + "OLD123"));
    EXPECT_TRUE(replacementNotesInScratch().empty());  // the save's own note went with it
}

// The launch's sweep: a note left by an ended process leads to the folder it
// names, whose leftovers of ended processes go; notes of live processes stay.
TEST_F(AtomicRewriteTest, TheLaunchSweepFollowsTheNotesOfEndedProcesses) {
    auto scratch = storage::ScratchDirectory::url();
    ASSERT_TRUE(scratch);
    const std::string prefix = AtomicRewrite::kReplacementFolderPrefix;
    const pid_t ended = endedProcess();
    // The sweep is given no folder. It can find this one only through the notes in the scratch
    // directory, each of which holds a folder's path as its content.
    const fs::path elsewhere = dir / "other folder";
    fs::create_directory(elsewhere);
    const fs::path killed = elsewhere / (prefix + std::to_string(ended) + "-k1ll3d");
    const fs::path running = elsewhere / (prefix + std::to_string(::getpid()) + "-runn1n");
    for (const auto& folder : {killed, running}) {
        fs::create_directory(folder);
        writeFile(folder / "copy.log", std::string(4096, 'x'));
    }
    const fs::path endedNote = *scratch / ("A-pid" + std::to_string(ended) + "-savefolder");
    const fs::path liveNote = *scratch / ("B-pid" + std::to_string(::getpid()) + "-savefolder");
    writeFile(endedNote, elsewhere.string());
    writeFile(liveNote, elsewhere.string());

    // Both notes name the same folder, but it is visited because of the ended process's note and
    // returned once. Inside it the id in each folder's name decides, so the running process's
    // folder survives the visit.
    EXPECT_EQ(AtomicRewrite::removeLeftoversOfEndedProcesses(), std::vector<fs::path>{elsewhere});
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_TRUE(fs::exists(running));
    EXPECT_FALSE(fs::exists(endedNote));
    EXPECT_TRUE(fs::exists(liveNote));
}

TEST_F(AtomicRewriteTest, SnapshotTemporaryIsCreatedPrivate) {
    fs::path target = dir / "private.txt";
    writeFile(target, "abc");
    auto file = LoadedFile::load(target);
    fs::path temporary = dir / "tmp-out";
    ASSERT_TRUE(AtomicRewrite::writeSnapshot(file.table->snapshot(), temporary, {}));
    EXPECT_EQ(test::fileMode(temporary), 0600u);
    // The writer never follows or reuses an existing name.
    auto again = AtomicRewrite::writeSnapshot(file.table->snapshot(), temporary, {});
    ASSERT_FALSE(again);
    // An existing name is an error of opening, so a caller has to supply a path that is not yet
    // taken.
    EXPECT_EQ(again.error().kind, Kind::openFailed);
}

// Works with two files: the target holds the source encoding, and the document is loaded from the
// UTF-8 working copy but saved over the target.
class TranscodedRewriteTest : public AtomicRewriteTest {
protected:
    // A windows-1252 file and its UTF-8 working copy, as the document holds them.
    void SetUp() override {
        AtomicRewriteTest::SetUp();
        target = dir / "latin.txt";
        writeFile(target, "caf\xE9\n");
        workingCopy = dir / "working.txt";
        writeFile(workingCopy, "caf\xC3\xA9\n");
    }
    // The baseline from requestFor describes the working copy, while the file to be replaced is
    // the target, so it is exchanged for the target's identity. That is read at this call: a test
    // that changes the target from outside must build its request first.
    AtomicRewrite::Request transcodedRequest(const LoadedFile& file) {
        auto request = requestFor(target, file);
        request.transcodedFrom = DetectedEncoding::windows1252;
        auto source = storage::FileIdentity::ofPath(target.string()).value();
        request.checkAgainst = ExternalChangeBaseline::of(source);
        request.nextWorkingCopyFolder = storage::ScratchDirectory::url().value();
        return request;
    }
    fs::path target, workingCopy;
};

TEST_F(TranscodedRewriteTest, ConvertsBackAndKeepsTheUTF8FileAsTheNextWorkingCopy) {
    auto file = LoadedFile::load(workingCopy);
    file.table->insert("na\xC3\xAFve\n", file.table->totalLength());
    auto result = AtomicRewrite::rewrite(transcodedRequest(file));
    ASSERT_TRUE(result) << result.error().description();
    EXPECT_EQ(readFile(target), "caf\xE9\nna\xEFve\n");
    EXPECT_EQ(result->bytesWritten, 11u);  // the windows-1252 file's length, not the UTF-8 13
    ASSERT_TRUE(result->nextWorkingCopy);
    // The next working copy holds the complete edited text in UTF-8, so the document can go on
    // from it without decoding the target again.
    EXPECT_EQ(readFile(*result->nextWorkingCopy), "caf\xC3\xA9\nna\xC3\xAFve\n");
}

TEST_F(TranscodedRewriteTest, RefusesWhatTheSourceEncodingCannotHold) {
    auto file = LoadedFile::load(workingCopy);
    // Windows-1252 does have the euro sign, as byte 0x80, so the refusal has to come from the
    // second character. One such character fails the whole save.
    file.table->insert("\xE2\x82\xAC\xE4\xB8\xAD",
                       0);  // "€中": no windows-1252 form for the second
    auto result = AtomicRewrite::rewrite(transcodedRequest(file));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description(),
              "content contains characters that Windows-1252 cannot represent");
    EXPECT_EQ(readFile(target), "caf\xE9\n");
    EXPECT_TRUE(leftoverReplacementFolders(dir.path()).empty());
}

TEST_F(TranscodedRewriteTest, ChecksTheSourceFileForExternalChanges) {
    auto file = LoadedFile::load(workingCopy);
    file.table->insert("x", 0);
    // Built before the target is changed, so its baseline is the old file. Built afterwards it
    // would match the new content and the save would go through.
    auto request = transcodedRequest(file);
    writeFile(target, "changed by someone else\n");
    touchLater(target);
    auto result = AtomicRewrite::rewrite(request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::externallyModified);
    EXPECT_EQ(readFile(target), "changed by someone else\n");
}

TEST_F(TranscodedRewriteTest, ReplacementCharactersAreReportedBeforeAnythingIsReplaced) {
    // Two sequences of the source could not be decoded when the working copy
    // was made: saving would write U+FFFD in their place.
    writeFile(target, "original");
    // The literal is split because a hex escape takes as many hex digits as follow: "\xBDb" would
    // be read as one escape.
    writeFile(workingCopy,
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\n");
    auto file = LoadedFile::load(workingCopy);
    file.table->insert("c", 0);
    auto request = transcodedRequest(file);
    // The count comes from the decoding that made the working copy. The save refuses because of it
    // and passes it on in the error.
    request.workingCopyReplacementCount = 2;
    auto refused = AtomicRewrite::rewrite(request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::replacementCharacters);
    EXPECT_EQ(refused.error().replacementCount, 2u);
    EXPECT_EQ(
        refused.error().description(),
        "2 characters of the original file could not be read and would be saved as replacement "
        "characters (\uFFFD)");
    EXPECT_EQ(readFile(target), "original");
    EXPECT_TRUE(leftoverReplacementFolders(dir.path()).empty());

    // Once the user accepted, an encoding that can carry the character saves.
    request.transcodedFrom = DetectedEncoding::utf16LE;
    // Accepting the characters does not make an encoding able to hold them. U+FFFD has no byte in
    // Windows-1252, so the request also moves to UTF-16.
    request.allowReplacementCharacters = true;
    ASSERT_TRUE(AtomicRewrite::rewrite(request));
    EXPECT_EQ(fs::file_size(target), 2u + 2u * 6u);  // mark + six UTF-16 units
}

TEST_F(TranscodedRewriteTest, ReplacementCharactersTheSourceHeldAreSavedWithoutAsking) {
    // A UTF-16 file that itself contains U+FFFD decoded cleanly: the
    // characters are text like any other and go back as they came.
    const std::string utf16 = std::string("\xFF\xFE", 2) + std::string("a\0\xFD\xFF\n\0", 6);
    writeFile(target, utf16);
    writeFile(workingCopy, "a\xEF\xBF\xBD\n");
    auto file = LoadedFile::load(workingCopy);
    file.table->insert("\xEF\xBF\xBD", file.table->totalLength());  // one typed by the user
    // The replacement count is left unset although the text now holds two U+FFFD. The question to
    // the user depends on that count and not on a search of the text.
    auto request = transcodedRequest(file);
    request.transcodedFrom = DetectedEncoding::utf16LE;
    auto saved = AtomicRewrite::rewrite(request);
    ASSERT_TRUE(saved) << saved.error().description();
    EXPECT_EQ(readFile(target), utf16 + std::string("\xFD\xFF", 2));
}

TEST_F(AtomicRewriteTest, SaveAsCreatesOrReplacesTheDestination) {
    fs::path source = dir / "source.txt";
    writeFile(source, "\xEF\xBB\xBFhello");
    auto file = LoadedFile::load(source);
    file.table->insert("!", file.table->totalLength());
    auto bom = AtomicRewrite::byteOrderMark(file.buffer->encoding);

    fs::path fresh = dir / "fresh.txt";
    auto created = AtomicRewrite::saveSnapshotAs(file.table->snapshot(), bom, fresh);
    ASSERT_TRUE(created);
    // 3 bytes of mark and the 6 of "hello!".
    EXPECT_EQ(*created, 9u);
    EXPECT_EQ(readFile(fresh), "\xEF\xBB\xBFhello!");
    // Only the owner's read and write bits are checked for a new file; the others may depend on
    // the umask.
    EXPECT_EQ(test::fileMode(fresh) & 0600u, 0600u);

    fs::path existing = dir / "existing.txt";
    writeFile(existing, "old");
    ::chmod(existing.c_str(), 0604);
    // Passing no mark writes the bare text, whatever the source file began with. The existing
    // file's mode, 0604, is carried over to its replacement.
    ASSERT_TRUE(AtomicRewrite::saveSnapshotAs(file.table->snapshot(), {}, existing));
    EXPECT_EQ(readFile(existing), "hello!");
    EXPECT_EQ(test::fileMode(existing), 0604u);
    EXPECT_EQ(readFile(source), "\xEF\xBB\xBFhello");
    EXPECT_TRUE(leftoverReplacementFolders(dir.path()).empty());
}

}  // namespace
}  // namespace tavrin::persistence
