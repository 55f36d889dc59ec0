/*
 * Tests the saving of same-length edits by overwriting bytes inside the existing file. Unsaved
 * undo entries are flattened to leaves and turned into patch edits, and patch compares the file
 * with its state at opening and with the bytes each edit expects. It then writes a journal,
 * overwrites the regions, syncs the file and deletes the journal. A refusal before the first write
 * leaves the file untouched, while a failure after it leaves the journal behind. The State object
 * carries that leftover journal and the new file identity from one patch to the next.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include "SaveTestSupport.h"
#include "TestSupport.h"

#include "persistence/DurableFile.h"
#include "persistence/InPlacePatch.h"
#include "persistence/PatchJournal.h"

namespace tavrin::persistence {
namespace {

using namespace testing;
using storage::UndoEntry;
using test::readFile;
using test::writeFile;
using Rejection = InPlaceRejection::Kind;

class InPlacePatchTest : public test::ManualLoopTest {
protected:
    // Empty functions put the default behaviour back. The durable hooks are not reset here, so
    // tests that set them clear them themselves.
    void TearDown() override {
        InPlacePatch::setPwriteHook({});
        InPlacePatch::setLocalVolumeProvider({});
        test::ManualLoopTest::TearDown();
    }
    // Loads the file and returns a request for the given unsaved entries.
    InPlacePatch::Request requestFor(const fs::path& target,
                                     const std::vector<UndoEntry>& unsaved) {
        // The baseline is taken at this load, so anything done to the file between this call and
        // patch counts as an outside change.
        file = LoadedFile::load(target);
        // Kept in the fixture because the request refers to these bytes without owning them.
        // Another call replaces them, so only the latest request may be used.
        entries = unsaved;
        leaves.clear();
        for (const auto& e : entries) leaves.push_back(&e);
        InPlacePatch::Request request;
        request.target = target;
        request.edits = InPlacePatch::patchEdits(leaves);
        request.contentStart = file.buffer->contentStart;
        request.baseline = file.baseline();
        return request;
    }
    test::TempDir dir;
    LoadedFile file;
    std::vector<UndoEntry> entries;  // the request's spans point into these
    std::vector<const UndoEntry*> leaves;
    InPlacePatch::State state;
};

TEST_F(InPlacePatchTest, LeafEditsFlattenBatchesAndMergeTypingOver) {
    storage::UndoStore store(1 << 20, 1 << 30, 0.25);
    UndoEntry batch;
    batch.isBatch = true;
    UndoEntry inner;
    inner.isBatch = true;
    // A batch within a batch, so flattening has to go down more than one level.
    inner.batchSubEdits = std::vector<UndoEntry>{entry(9, "i", "I")};
    batch.batchSubEdits = std::vector<UndoEntry>{entry(1, "a", "A"), inner};
    UndoEntry emptyBatch;
    emptyBatch.batchSubEdits = std::vector<UndoEntry>{};
    // Recorded before the save point, so it must not show up among the unsaved edits.
    store.record(entry(0, "x", ""));  // saved
    store.markSavePoint();
    store.record(batch);
    store.record(emptyBatch);
    // Deleting "q" and inserting "Q" at offset 5 becomes one replacement. Taken singly, each half
    // changes the length and could not be patched in place.
    store.record(entry(5, "q", ""));  // typing over: deletion then insertion
    store.record(entry(5, "", "Q"));
    store.record(entry(7, "", "n"));  // an insertion followed by a deletion does not merge
    store.record(entry(7, "n", ""));

    auto leafEdits = InPlacePatch::unsavedLeafEdits(store.entriesSinceSavePoint());
    // One leaf comes from the batch, one from its inner batch, none from the empty batch and four
    // from the single entries. Merging the pair at offset 5 then leaves five edits.
    ASSERT_EQ(leafEdits.size(), 6u);
    auto edits = InPlacePatch::patchEdits(leafEdits);
    std::vector<std::tuple<uint64_t, std::string, std::string>> seen;
    for (const auto& e : edits)
        seen.emplace_back(e.docOffsetAtEdit,
                          std::string(e.originalBytes.begin(), e.originalBytes.end()),
                          std::string(e.insertedBytes.begin(), e.insertedBytes.end()));
    std::vector<std::tuple<uint64_t, std::string, std::string>> expected = {
        {1, "a", "A"}, {9, "i", "I"}, {5, "q", "Q"}, {7, "", "n"}, {7, "n", ""}};
    EXPECT_EQ(seen, expected);
}

TEST_F(InPlacePatchTest, TypingOverCharactersPatchesOnlyThoseBytes) {
    fs::path target = dir / "plain.txt";
    writeFile(target, "hello world\n");
    std::vector<UndoEntry> unsaved = {entry(0, "h", ""), entry(0, "", "H"), entry(6, "w", "W")};
    auto patched = InPlacePatch::patch(requestFor(target, unsaved), state);
    ASSERT_TRUE(patched) << patched.error().description();
    // Three entries but two regions, because the first two merge into "h" to "H".
    EXPECT_EQ(*patched, 2u);
    EXPECT_EQ(readFile(target), "Hello World\n");
    EXPECT_TRUE(patchJournalsInScratch().empty());
    EXPECT_FALSE(state.pendingJournal);
    // The same inode as at opening shows that the file was overwritten and not replaced by a new
    // one.
    EXPECT_EQ(storage::FileIdentity::ofPath(target.string())->inode, file.mmap->inode);
}

TEST_F(InPlacePatchTest, ByteOrderMarkShiftsFileOffsets) {
    fs::path target = dir / "bom.txt";
    writeFile(target,
              "\xEF\xBB\xBF"
              "abc");
    // Offsets in edits count from the start of the text. With three bytes of mark in front, offset
    // 1 is byte 4 of the file, where "b" stands.
    auto patched = InPlacePatch::patch(requestFor(target, {entry(1, "b", "B")}), state);
    ASSERT_TRUE(patched);
    EXPECT_EQ(readFile(target),
              "\xEF\xBB\xBF"
              "aBc");
}

TEST_F(InPlacePatchTest, EditListsOutsideTheLimitsAreRefused) {
    fs::path target = dir / "limits.bin";
    // Two bytes larger than the region cap, so the edit of 8 MiB + 1 still fits the file and is
    // refused for its size alone.
    writeFile(target, std::string(InPlacePatch::kMaxRegionBytes + 2, 'a'));
    struct Case {
        const char* name;
        std::vector<UndoEntry> edits;
        bool accepted;
        std::string text;
    };
    auto regions = [](size_t count) {
        std::vector<UndoEntry> edits;
        // Every other byte, so a gap of one byte keeps neighbouring regions apart.
        for (size_t i = 0; i < count; ++i) edits.push_back(entry(i * 2, "a", "b"));
        return edits;
    };
    std::string eightMiB(InPlacePatch::kMaxRegionBytes, 'a');
    std::vector<Case> cases;
    cases.push_back({"999 regions", regions(999), true, ""});
    // The region count must stay below 1,000, whereas a region may be exactly as large as the cap:
    // 8,388,608 bytes pass and 8,388,609 do not.
    cases.push_back(
        {"1,000 regions", regions(1000), false, "too many edited regions (1000 \u2265 1000)"});
    cases.push_back(
        {"region of 8 MiB", {entry(0, eightMiB, std::string(eightMiB.size(), 'c'))}, true, ""});
    cases.push_back({"region of 8 MiB + 1",
                     {entry(0, eightMiB + "a", std::string(eightMiB.size() + 1, 'c'))},
                     false,
                     "edit #0 is 8388609B \u2014 over the in-place region cap"});
    // One unsuitable edit refuses the whole list, although edit #0 could be patched. The numbering
    // in the message starts at 0.
    cases.push_back({"a typed character",
                     {entry(3, "a", "b"), entry(4, "", "x")},
                     false,
                     "edit #1 is not length-preserving (original 0B, inserted 1B)"});
    cases.push_back({"nothing unsaved", {}, false, "no unsaved edits"});
    // An entry that keeps no copy of its bytes is refused by its sizes.
    UndoEntry unheld;
    unheld.unheld = UndoEntry::UnheldBytes{4, 4};
    cases.push_back(
        {"bytes not held", {unheld}, false, "edit #0 is 4B \u2014 over the in-place region cap"});
    // The case above holds its own copy of the entry, so it keeps the sizes 4 and 4. With 4 and 5
    // the length is reported and not the cap, so the length is checked first.
    unheld.unheld->inserted = 5;
    cases.push_back({"bytes not held, length changed",
                     {unheld},
                     false,
                     "edit #0 is not length-preserving (original 4B, inserted 5B)"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each accepted case changes the file; put back what the edits expect.
        writeFile(target, std::string(InPlacePatch::kMaxRegionBytes + 2, 'a'));
        // requestFor loads the file again for each case, so rewriting it above does not count as
        // an outside change.
        auto result = InPlacePatch::patch(requestFor(target, c.edits), state);
        EXPECT_EQ(result.has_value(), c.accepted);
        if (!result) {
            EXPECT_EQ(result.error().description(), c.text);
        }
    }
}

TEST_F(InPlacePatchTest, TheFileMustStillBeTheOneThatWasOpened) {
    fs::path target = dir / "identity.txt";
    writeFile(target, "abc");
    {
        auto request = requestFor(target, {entry(0, "a", "A")});
        // Alters the modification time only. The bytes still match the edit, yet the patch is
        // refused.
        touchLater(target);
        auto refused = InPlacePatch::patch(request, state);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, Rejection::identityMismatch);
        // Read after the touch, because the message quotes the file's present time next to the one
        // from opening.
        auto now = storage::FileIdentity::ofPath(target.string()).value();
        EXPECT_EQ(
            refused.error().description(),
            fmt::format(
                "file identity changed since open: mtime {}.{} != opened {}.{} (file modified "
                "externally)",
                now.mtimeSec, now.mtimeNsec, request.baseline.mtimeSec,
                request.baseline.mtimeNsec));
    }
    {
        auto request = requestFor(target, {entry(0, "a", "A")});
        fs::path other = dir / "other.txt";
        writeFile(other, "abc");
        // The content is the same but the inode is another. The numbers in the message vary from
        // run to run, so only its beginning and end are compared.
        fs::rename(other, target);
        auto refused = InPlacePatch::patch(request, state);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().description().ends_with("(file replaced or rotated)"));
        EXPECT_TRUE(
            refused.error().description().starts_with("file identity changed since open: inode "));
    }
    EXPECT_EQ(readFile(target), "abc");
    EXPECT_TRUE(patchJournalsInScratch().empty());
}

TEST_F(InPlacePatchTest, RefusalsBeforeWritingLeaveTheFileAlone) {
    fs::path target = dir / "refusals.txt";
    writeFile(target, "abc");
    {
        InPlacePatch::setLocalVolumeProvider([](const fs::path&) { return false; });
        auto refused = InPlacePatch::patch(requestFor(target, {entry(0, "a", "A")}), state);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().description(), "file is not on a local volume");
        // Put back at once, or the cases below would all be refused for their volume.
        InPlacePatch::setLocalVolumeProvider({});
    }
    {
        auto request = requestFor(target, {entry(0, "a", "A")});
        int other = ::open(target.c_str(), O_RDONLY);
        // A flock belongs to the open file description, so this second descriptor conflicts with
        // the one patch opens even within the same process.
        ASSERT_EQ(::flock(other, LOCK_EX), 0);
        auto refused = InPlacePatch::patch(request, state);
        ::close(other);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, Rejection::flockFailed);
        // The lock is tried without waiting; a waiting attempt would hang here, since the holder
        // is closed only after patch returns.
        EXPECT_EQ(refused.error().errorNumber, EWOULDBLOCK);
    }
    {
        // Offset 1 holds "b" but the edit expects "x", so overwriting it would destroy unknown
        // content.
        auto refused = InPlacePatch::patch(requestFor(target, {entry(1, "x", "y")}), state);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().description(),
                  "on-disk bytes at offset 1 don't match the edit's pre-image");
    }
    {
        // The file has three bytes, so reading two at offset 2 yields only "c".
        auto refused = InPlacePatch::patch(requestFor(target, {entry(2, "cd", "CD")}), state);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().description(), "pre-read at offset 2 returned 1 of 2 bytes");
    }
    EXPECT_EQ(readFile(target), "abc");
    EXPECT_TRUE(patchJournalsInScratch().empty());
    EXPECT_FALSE(state.wroteToDisk);
}

TEST_F(InPlacePatchTest, AFailedWriteKeepsItsJournalUntilTheNextPatchReplacesIt) {
    fs::path target = dir / "partial.txt";
    writeFile(target, "abcdef");
    int calls = 0;
    InPlacePatch::setPwriteHook(
        [&](int fd, std::span<const uint8_t> bytes, uint64_t offset) -> std::optional<ssize_t> {
            // The second region really gets one byte, "C" without "D", and the short count is
            // returned to patch. An empty result, as for the other calls, leaves the write to the
            // normal path.
            if (++calls == 2) return ::pwrite(fd, bytes.data(), 1, static_cast<off_t>(offset));
            return std::nullopt;
        });
    auto refused =
        InPlacePatch::patch(requestFor(target, {entry(0, "a", "A"), entry(2, "cd", "CD")}), state);
    InPlacePatch::setPwriteHook({});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description(), "partial pwrite at offset 2: 1 of 2 bytes");
    EXPECT_EQ(readFile(target), "AbCdef");
    // The file now holds half of the patch, so the journal with the original bytes has to survive.
    ASSERT_TRUE(state.pendingJournal);
    EXPECT_EQ(patchJournalsInScratch(), std::vector<fs::path>{*state.pendingJournal});
    EXPECT_TRUE(state.wroteToDisk);
    // The file's identity after the write is the new baseline.
    ASSERT_TRUE(state.identityAfterWrite);
    EXPECT_EQ(*state.identityAfterWrite, storage::FileIdentity::ofPath(target.string()));

    // A later patch against that baseline removes the older journal first.
    auto request = requestFor(target, {entry(4, "e", "E")});
    // Uses the identity stored by the failed patch, showing that the program's own partial write
    // is not taken for an outside change.
    request.baseline = ExternalChangeBaseline::of(*state.identityAfterWrite);
    auto patched = InPlacePatch::patch(request, state);
    ASSERT_TRUE(patched) << patched.error().description();
    // The "d" stays in lower case: the new patch writes its own edit and does not finish the
    // earlier one.
    EXPECT_EQ(readFile(target), "AbCdEf");
    EXPECT_TRUE(patchJournalsInScratch().empty());
    EXPECT_FALSE(state.pendingJournal);
}

TEST_F(InPlacePatchTest, TheJournalAndItsMarkAreOnDiskBeforeTheFirstByteAndTheFileBeforeItGoes) {
    fs::path target = dir / "order.txt";
    writeFile(target, "abcdef");
    // Lets the sync hook tell the target from the journal, as it sees only descriptors.
    const auto targetInode = storage::FileIdentity::ofPath(target.string())->inode;
    std::vector<std::string> steps;
    DurableHooks hooks;
    hooks.beforeSync = [&](int fd) {
        struct stat st {};
        ::fstat(fd, &st);
        if (S_ISDIR(st.st_mode)) {
            steps.push_back("sync folder");
        } else {
            steps.push_back(st.st_ino == targetInode ? "sync file" : "sync journal");
        }
        return 0;
    };
    hooks.trace = [&](std::string_view step, const fs::path&) {
        // Only removals are taken from the trace, since the syncs are already recorded by the
        // other hook.
        if (step == "remove") steps.push_back("remove journal");
    };
    setDurableHooks(hooks);
    double markAhead = 0;
    InPlacePatch::setPwriteHook(
        [&](int, std::span<const uint8_t>, uint64_t) -> std::optional<ssize_t> {
            steps.push_back("write region");
            auto journals = patchJournalsInScratch();
            if (journals.size() == 1) {
                struct stat st {};
                ::stat(journals[0].c_str(), &st);
                // How many seconds the journal's modification time lies in the future while
                // regions are being written.
                markAhead = static_cast<double>(st.st_mtim.tv_sec - ::time(nullptr));
            }
            return std::nullopt;
        });
    auto patched =
        InPlacePatch::patch(requestFor(target, {entry(0, "a", "A"), entry(3, "d", "D")}), state);
    InPlacePatch::setPwriteHook({});
    // Cleared before the first assertion that can end the test, because the hooks refer to its
    // local variables.
    clearDurableHooks();
    ASSERT_TRUE(patched) << patched.error().description();
    EXPECT_EQ(readFile(target), "AbcDef");
    // One flush of each thing the design needs, in the order that lets a
    // crash at any point be rolled back or left alone.
    EXPECT_EQ(steps, (std::vector<std::string>{"sync journal", "sync folder", "write region",
                                               "write region", "sync file", "remove journal",
                                               "sync folder"}));
    // The first byte finds the journal marked as active for the patch.
    EXPECT_GE(markAhead, InPlacePatch::kJournalActivityBaseSeconds - 2);
}

TEST_F(InPlacePatchTest, AFailedSyncKeepsTheJournal) {
    fs::path target = dir / "sync.txt";
    writeFile(target, "abc");
    const auto targetInode = storage::FileIdentity::ofPath(target.string())->inode;
    DurableHooks hooks;
    // The journal and its folder sync; the file's sync fails.
    hooks.beforeSync = [&](int fd) {
        struct stat st {};
        ::fstat(fd, &st);
        // Only the target fails. The bytes have been written by then, but whether they reached the
        // disk is unknown, so the patch counts as failed.
        return st.st_ino == targetInode ? EIO : 0;
    };
    setDurableHooks(hooks);
    auto refused = InPlacePatch::patch(requestFor(target, {entry(0, "a", "A")}), state);
    clearDurableHooks();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description(), "fsync failed: Input/output error");
    ASSERT_TRUE(state.pendingJournal);
    // Read back from disk to show that the kept journal is complete: it names the target and holds
    // the bytes from before and after the edit.
    auto journal = PatchJournal::read(*state.pendingJournal);
    ASSERT_TRUE(journal);
    ASSERT_EQ(journal->entries.size(), 1u);
    EXPECT_EQ(journal->entries[0].originalBytes, bytesOf("a"));
    EXPECT_EQ(journal->entries[0].insertedBytes, bytesOf("A"));
    EXPECT_EQ(journal->targetPath, target.string());
}

}  // namespace
}  // namespace tavrin::persistence
