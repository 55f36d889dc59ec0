// Untitled documents, the diagnostics snapshot and teardown.

#include "DocumentTestSupport.h"
#include "FixedMemory.h"
#include "document/TailFollower.h"
#include "document/TavrinDocumentTesting.h"
#include "document/UntitledDocuments.h"
#include "lognav/BookmarkSidecar.h"
#include "lognav/MarkerStore.h"
#include "platform/Paths.h"

namespace tavrin::document {
namespace {

// Exercises documents that have no user file yet, what tearing a document down writes and deletes,
// and the snapshot of figures a document gives about itself. The counter behind the untitled names
// is reset before each test, so numbering starts afresh whatever ran earlier. Documents go into
// the `opened` list, which comes from the base fixture. The tests act on a document and then
// compare what it reports with the files actually on disk.
class DocumentUntitledTest : public testing::DocumentTest {
protected:
    void SetUp() override {
        testing::DocumentTest::SetUp();
        TavrinDocumentTesting::resetUntitledCounter();
    }
    // On failure this records the error text and returns null, so a caller that goes on to use the
    // document has to check the pointer first.
    std::shared_ptr<TavrinDocument> makeUntitled() {
        auto made = UntitledDocuments::make();
        EXPECT_TRUE(made) << (made ? "" : made.error().description());
        if (!made) return nullptr;
        opened.push_back(*made);
        return *made;
    }
};

TEST_F(DocumentUntitledTest, UntitledDocumentsAreNumberedAndBackedByPrivateFiles) {
    auto first = makeUntitled();
    auto second = makeUntitled();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->displayName(), "Untitled");
    EXPECT_EQ(second->displayName(), "Untitled 2");
    EXPECT_TRUE(first->isUntitled());
    EXPECT_EQ(first->openMode(), LargeFileOpenMode::wholeFileVirtual());
    buildIndex(*first);
    // A new untitled document holds a single newline. That counts as one line, because a newline
    // at the very end does not open another.
    EXPECT_EQ(text(*first), "\n");
    EXPECT_EQ(first->snapshot().lines().lineCount(), 1);

    auto folder = UntitledDocuments::directory();
    ASSERT_TRUE(folder);
    EXPECT_EQ(first->url().parent_path(), *folder);
    EXPECT_TRUE(first->url().filename().string().starts_with("tavrin-untitled-"));
    EXPECT_EQ(first->url().extension(), ".txt");
    // Folder and file are open to their owner alone, since unsaved text lies in them.
    EXPECT_EQ(test::fileMode(*folder), 0700u);
    EXPECT_EQ(test::fileMode(first->url()), 0600u);
    EXPECT_TRUE(isUntitledScratchURL(first->url()));

    // A request that fails still uses up a number.
    fs::remove_all(*folder);
    // A plain file where the folder belongs makes the next request fail. Once it is removed again,
    // the request after that has to recreate the folder by itself.
    test::writeFile(*folder, "in the way");
    EXPECT_FALSE(UntitledDocuments::make());
    fs::remove(*folder);
    // Numbers 1 and 2 went to the documents above and 3 to the failed request, which leaves 4.
    EXPECT_EQ(makeUntitled()->displayName(), "Untitled 4");
}

// Both the folder and the name decide: the file must sit directly in one of the two folders, and
// its name needs the prefix up to and including the second hyphen, which "tavrin-untitled.txt"
// lacks. A "." in the path changes nothing. The test creates none of these files, so the answer
// has to come from the path.
TEST_F(DocumentUntitledTest, UntitledFilesAreRecognisedOnlyInTheirFolders) {
    auto temporary = platform::privateTemporaryDirectory();
    auto untitled = UntitledDocuments::directory();
    ASSERT_TRUE(temporary && untitled);
    const std::string name = "tavrin-untitled-1.txt";
    struct Case {
        fs::path path;
        bool expected;
    } cases[] = {
        {*temporary / name, true},
        {*untitled / name, true},
        {*untitled / "." / name, true},
        {dir / name, false},
        // A folder whose name merely starts like the temporary folder's.
        {fs::path(temporary->string() + "x") / name, false},
        {*temporary / "sub" / name, false},
        {*untitled / "notes.txt", false},
        {*temporary / "tavrin-untitled.txt", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isUntitledScratchURL(c.path), c.expected) << c.path;
}

TEST_F(DocumentUntitledTest, TeardownWritesBookmarksAndMarkersThenRemovesScratchFiles) {
    auto doc = makeUntitled();
    buildIndex(*doc);
    ASSERT_TRUE(doc->isAutoSaving() && doc->recoveryJournalURL());
    const fs::path journal = *doc->recoveryJournalURL();
    // Written by hand so that there is a journal on disk whose removal can be seen below.
    test::writeFile(journal, "journal");
    const std::string path = doc->url().string();
    doc->bookmarkStore().toggle(0);
    // Arms the delayed write and leaves it pending. Teardown must not wait for that timer, yet the
    // bookmark still has to reach the disk.
    doc->bookmarks().schedulePersist(DocumentBookmarks::kPersistDelay);
    doc->markerStore().add({"ERROR", true, false, 0});
    doc->tearDown();
    EXPECT_TRUE(doc->isTornDown());
    EXPECT_FALSE(TavrinDocumentTesting::bookmarkWriteState(*doc).scheduled);
    // The sidecar is looked for only after this flush, so the test does not require the write to
    // be finished when tearDown returns.
    DocumentBookmarks::flushSidecarWrites();
    // Bookmarks and markers are found by the document's path, and both outlast the untitled file
    // itself, which teardown deletes.
    EXPECT_TRUE(lognav::BookmarkSidecar::exists(path));
    EXPECT_TRUE(lognav::MarkerPersistence::read(path));
    EXPECT_FALSE(doc->isAutoSaving());
    EXPECT_FALSE(doc->hasIdleCompaction());
    EXPECT_FALSE(doc->externalChanges().isWatchingFile());
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_FALSE(fs::exists(doc->url()));
    // This counts the timers of the whole loop, so a leftover from any part of the document would
    // show here.
    EXPECT_EQ(loop().pendingTimerCount(), 0u);
}

TEST_F(DocumentUntitledTest, TeardownDuringASaveKeepsTheJournalAndBackingFileUntilItEnds) {
    auto doc = makeUntitled();
    const fs::path journal = *doc->recoveryJournalURL();
    test::writeFile(journal, "journal");
    fs::path copy = dir / "post-save-utf8.txt";
    test::writeFile(copy, "left by the save");
    // A working copy handed over by a save's reload waits to be discarded.
    ASSERT_TRUE(doc->reloadFromDisk(true, copy));
    doc->tail().setFollowing(true);  // not a tail document: nothing
    EXPECT_FALSE(doc->tail().follower());
    // With a save open, teardown has to leave the files alone, as the save may still need them.
    // The endSave below then discards the waiting working copy, while the journal and the untitled
    // file stay.
    doc->beginSave();
    doc->tearDown();
    EXPECT_TRUE(fs::exists(journal));
    EXPECT_TRUE(fs::exists(copy));
    doc->endSave();
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_TRUE(fs::exists(journal));
    EXPECT_TRUE(fs::exists(doc->url()));
}

TEST_F(DocumentUntitledTest, TeardownRemovesTheWorkingCopyOfALegacyFile) {
    fs::path path = dir / "latin.txt";
    // The byte E9 is an accented e in Windows-1252, but followed by a newline it is not valid
    // UTF-8. The document therefore reads the file through a UTF-8 working copy.
    test::writeFile(path, "caf\xe9\n");
    auto made = TavrinDocument::open(path, LargeFileOpenMode::tail(100),
                                     storage::DetectedEncoding::windows1252);
    ASSERT_TRUE(made);
    auto doc = *made;
    opened.push_back(doc);
    // The path is copied out now because teardown clears the document's own record of it.
    const fs::path copy = *doc->transcodeScratchURL();
    doc->tail().setFollowing(true);
    doc->tearDown();
    // The follower object still exists after teardown; it has only stopped following.
    EXPECT_FALSE(doc->tail().follower()->isFollowing());
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(doc->transcodeScratchURL());
    EXPECT_TRUE(fs::exists(path));  // not an untitled file
}

// The size the diagnostics give is the file's as the document stands: the
// file's own size while the text is unchanged, a byte-order mark the text
// leaves out included, and a text read through a UTF-8 working copy counted
// in its source's bytes; an edit moves it by the bytes it adds.
TEST_F(DocumentUntitledTest, DiagnosticsSizeIsTheFilesAsTheDocumentStands) {
    using namespace std::string_literals;
    // The text is 8 bytes in UTF-8, and the files are 8, 11 (3 for the mark) and 18 bytes (2 for
    // the mark, 2 for each of 8 characters). The wide bytes need the s suffix: a plain literal
    // turned into a string would end at its first zero byte.
    struct Case {
        const char* name;
        std::string bytes;
        storage::DetectedEncoding encoding;
    } cases[] = {
        {"plain.txt", "one\ntwo\n", storage::DetectedEncoding::utf8},
        {"mark.txt", "\xEF\xBB\xBFone\ntwo\n", storage::DetectedEncoding::utf8WithBOM},
        {"wide.txt", "\xFF\xFEo\0n\0e\0\n\0t\0w\0o\0\n\0"s, storage::DetectedEncoding::utf16LE},
    };
    for (const auto& c : cases) {
        const fs::path path = dir / c.name;
        test::writeFile(path, c.bytes);
        // No encoding is passed, so the one checked below is what opening the file detected.
        auto made = TavrinDocument::open(path, LargeFileOpenMode::wholeFileVirtual());
        ASSERT_TRUE(made) << c.name;
        auto doc = *made;
        opened.push_back(doc);
        buildIndex(*doc);
        EXPECT_EQ(doc->sourceEncoding(), c.encoding) << c.name;
        EXPECT_EQ(text(*doc), "one\ntwo\n") << c.name;
        EXPECT_EQ(doc->makeDiagnostics().fileSize, fs::file_size(path)) << c.name;
        ASSERT_TRUE(doc->applyEdit({0, 0}, "xy", {0, 0}).applied);
        // The edit is not saved, so the file on disk keeps its size. "xy" adds 2 in each case, so
        // the wide file goes from 18 to 20: the insertion is counted in UTF-8 bytes.
        EXPECT_EQ(doc->makeDiagnostics().fileSize, fs::file_size(path) + 2) << c.name;
    }
}

TEST_F(DocumentUntitledTest, DiagnosticsDescribeTheDocument) {
    auto doc = openText("one\ntwo\n");
    // The cap summary is read twice below: the free-memory figure it comes
    // from must not move in between.
    TavrinDocumentTesting::setUndoMemoryProvider(
        *doc, std::make_shared<test::FixedMemory>(uint64_t{8} << 30));
    ASSERT_TRUE(doc->applyEdit({0, 0}, "x", {0, 0}).applied);
    clock().advance(3.0);
    auto d = doc->makeDiagnostics();
    EXPECT_EQ(d.url, doc->url());
    // The 8 bytes of the file plus the inserted "x".
    EXPECT_EQ(d.fileSize, 9u);
    EXPECT_EQ(d.encoding, "UTF-8");
    EXPECT_EQ(d.lineEnding, "lf");
    EXPECT_EQ(d.indexedLines, 2);
    EXPECT_TRUE(d.indexComplete);
    EXPECT_EQ(d.indexProgressFraction, 1.0);
    EXPECT_EQ(d.indexTierName, "1 (in-memory)");
    EXPECT_EQ(d.deltaCount, 1);
    // Inserting at the very front splits nothing: one piece for the "x" and one for the whole
    // original text.
    EXPECT_EQ(d.pieceCount, 2);
    EXPECT_EQ(d.appendBufferBytes, 1u);
    EXPECT_EQ(d.documentLength, 9u);
    EXPECT_EQ(d.undoDepth, 1);
    EXPECT_EQ(d.redoDepth, 0);
    // Compared with the store's own summary rather than a fixed string, so the wording can change
    // without breaking this test.
    EXPECT_EQ(d.undoCapSummary, doc->history().store().capSummary());
    EXPECT_FALSE(d.isReadOnly);
    EXPECT_EQ(d.openModeLabel, "Whole-File");
    EXPECT_FALSE(d.isDegraded);
    EXPECT_FALSE(d.minimapSuppressed);
    EXPECT_FALSE(d.isTailFollowing);
    EXPECT_EQ(d.tailLagBytes, 0u);
    EXPECT_EQ(d.secondsSinceOpen, 3.0);

    // A doubtful encoding carries its confidence (documents opened on a
    // working copy made beforehand, with the detection that chose it).
    for (const auto& [confidence, shown] :
         {std::pair{0.625, "Windows-1252 (62%)"}, std::pair{0.9, "Windows-1252"}}) {
        const fs::path source = dir / "legacy.txt";
        // Both documents stay open, so each round needs a working copy of its own: the confidence
        // in the name keeps them apart.
        const fs::path working = dir / ("working-" + std::to_string(confidence) + ".txt");
        test::writeFile(source, "abc\n");
        test::writeFile(working, "abc\n");
        storage::EncodingDetectionResult detection;
        detection.encoding = storage::DetectedEncoding::windows1252;
        detection.confidence = confidence;
        auto legacy = TavrinDocument::open(
            source, LargeFileOpenMode::wholeFileVirtual(), std::nullopt, false, std::nullopt,
            TavrinDocument::PretranscodedWorkingCopy{detection, working, uint64_t{4}});
        ASSERT_TRUE(legacy);
        opened.push_back(*legacy);
        // A confidence of 0.625 is 62.5 percent and shows as 62, while 0.9 is high enough to show
        // no figure at all.
        EXPECT_EQ((*legacy)->makeDiagnostics().encoding, shown);
    }

    auto empty = openText("");
    // An empty text has nothing to scan, and its progress must read as finished, not as 0 or an
    // undefined 0/0.
    EXPECT_EQ(empty->makeDiagnostics().indexProgressFraction, 1.0);
}

TEST_F(DocumentUntitledTest, OpenModeLabels) {
    // Sizes are shown in decimal units: 67,108,864 bytes are 67.1 MB, although they are exactly 64
    // times 1024 squared. A whole figure drops its decimal, as in 2 GB, and zero is still given in
    // MB.
    struct Case {
        LargeFileOpenMode mode;
        std::string label;
    } cases[] = {
        {LargeFileOpenMode::wholeFileVirtual(), "Whole-File"},
        {LargeFileOpenMode::readOnlyInspect(), "Read-Only Inspect"},
        {LargeFileOpenMode::tail(67'108'864), "Tail 67.1 MB"},
        {LargeFileOpenMode::windowedSlice(0, 2'000'000'000), "Slice 0 MB\u20262 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(openModeLabel(c.mode), c.label);
    // Sizes beyond the signed range are clamped, not wrapped.
    EXPECT_EQ(openModeLabel(LargeFileOpenMode::tail(UINT64_MAX)),
              openModeLabel(LargeFileOpenMode::tail(INT64_MAX)));
}

}  // namespace
}  // namespace tavrin::document
