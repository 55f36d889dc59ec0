/*
 * Runs SaveCoordinator against real files in a temporary folder and checks what a save leaves on
 * disk, in the undo history and in the log. SavedDocument holds a loaded file, its piece table and
 * its undo store, and counts some of the coordinator's calls so that tests can see which steps
 * ran. A test edits the document, may change the file behind its back or make writes fail through
 * hooks, then saves. The fixture's helpers start the save and turn the main loop until the
 * callback has answered.
 */
#include <gtest/gtest.h>

#include "SaveTestSupport.h"
#include "TestSupport.h"
#include "persistence/DurableFile.h"
#include "persistence/SaveCoordinator.h"

namespace tavrin::persistence {
namespace {

using namespace testing;
using storage::DetectedEncoding;
using test::readFile;
using test::writeFile;
using Kind = SaveError::Kind;

// A document stand-in over a real file: piece table, undo history and a
// reload that remaps the file.
struct SavedDocument : SaveableDocument {
    // `path` has to stay declared before `file`: members are built in declaration order, and the
    // load reads the member `path`, because the parameter, itself called `file`, has been moved
    // from by then.
    explicit SavedDocument(fs::path file) : path(std::move(file)), file(LoadedFile::load(path)) {}

    // Types over `text` at `at` (a deletion and an insertion in the history).
    void typeOver(uint64_t at, std::string_view text) {
        // Read the old bytes before overwriting them, since the recorded deletion needs them.
        // Typing "H" over "h" at 0 records a removal of "h" and then an insertion of "H", so one
        // call adds two history entries.
        auto removed = file.table->snapshot().bytes({at, at + text.size()});
        file.overwrite(at, text);
        undo.record(entry(at, std::string(removed.begin(), removed.end()), ""));
        undo.record(entry(at, "", text));
    }
    void insert(uint64_t at, std::string_view text) {
        file.table->insert(text, at);
        undo.record(entry(at, "", text));
    }

    bool isReadOnly() const override { return readOnly; }
    bool isSaveInProgress() const override { return inProgress; }
    void beginSave() override {
        inProgress = true;
        ++brackets;
    }
    void endSave() override { inProgress = false; }
    storage::UndoStore& undoStore() override { return undo; }
    storage::PieceTableSnapshot snapshot() const override { return file.table->snapshot(); }
    fs::path url() const override { return path; }
    DetectedEncoding bufferEncoding() const override { return file.buffer->encoding; }
    uint64_t contentStart() const override { return file.buffer->contentStart; }
    std::optional<TranscodedSource> transcodedSource() const override { return transcoded; }
    ExternalChangeBaseline mappingBaseline() const override { return baseline; }
    bool isExternalOverwriteAuthorized() override { return authorized; }
    bool isTailMode() const override { return tail; }
    bool isTornDown() const override { return false; }
    // Loads `next` when one is passed, such as the new working copy of a transcoded document, and
    // the document's own path otherwise. A reload after a save keeps the undo history, so edits
    // from before the save can still be undone; any other reload clears it.
    bool reloadFromDisk(bool afterSave, const std::optional<fs::path>& next) override {
        if (!reloadWorks) return false;
        file = LoadedFile::load(next ? *next : path);
        // The saved file has a new modification time or inode. With the old baseline, the next
        // save could take this save's own write for an outside change.
        baseline = file.baseline();
        // `path` names the source file, while `next` names the working copy. Outside changes are
        // looked for in the source, so its identity is the one to refresh.
        if (transcoded)
            transcoded->identityAtLoad = storage::FileIdentity::ofPath(path.string()).value();
        if (!afterSave) undo.removeAll();
        ++reloads;
        return true;
    }
    bool adoptsNextWorkingCopy() const override { return true; }
    std::optional<fs::path> recoveryJournalURL() const override { return journal; }
    void adoptSavedAsFile(const fs::path& destination) override {
        path = destination;
        ++adoptions;
    }

    fs::path path;
    LoadedFile file;
    ExternalChangeBaseline baseline = file.baseline();
    storage::UndoStore undo{1 << 24, 1 << 30, 0.25};
    std::optional<TranscodedSource> transcoded;
    std::optional<fs::path> journal;
    bool readOnly = false, inProgress = false, authorized = false, tail = false, reloadWorks = true;
    int brackets = 0, reloads = 0, adoptions = 0;
};

class SaveCoordinatorTest : public test::ManualLoopTest {
protected:
    void TearDown() override {
        // The hooks are not part of the fixture and would carry over into later tests. A failed
        // ASSERT returns from a test early, so the clean-up cannot be left to the test bodies.
        clearDurableHooks();
        InPlacePatch::setPwriteHook({});
        test::ManualLoopTest::TearDown();
    }
    // Writes the file before loading it and puts a placeholder recovery journal beside it. The
    // journal's text does not matter: tests look at whether the file still exists to see if a save
    // removed it.
    std::shared_ptr<SavedDocument> open(std::string_view content, const char* name = "doc.txt") {
        fs::path path = dir / name;
        writeFile(path, content);
        auto document = std::make_shared<SavedDocument>(path);
        document->journal = dir / "doc.recoveryjournal";
        writeFile(*document->journal, "journal");
        return document;
    }
    // Saves and runs the main loop until the answer arrives.
    SaveCoordinator::SaveResult saveNow(const std::shared_ptr<SavedDocument>& document) {
        // The answer may come inside the call, as for a coalesced save, or from a later turn of
        // the loop, as after a background rewrite. Waiting on the optional covers both.
        std::optional<SaveCoordinator::SaveResult> result;
        SaveCoordinator::save(document,
                              [&](SaveCoordinator::SaveResult r) { result = std::move(r); });
        EXPECT_TRUE(loop().runUntil([&] { return result.has_value(); }));
        return *result;
    }
    SaveCoordinator::SaveAsResult saveAsNow(const std::shared_ptr<SavedDocument>& document,
                                            const fs::path& to) {
        std::optional<SaveCoordinator::SaveAsResult> result;
        SaveCoordinator::saveAs(document, to,
                                [&](SaveCoordinator::SaveAsResult r) { result = std::move(r); });
        EXPECT_TRUE(loop().runUntil([&] { return result.has_value(); }));
        return *result;
    }
    test::TempDir dir;
};

TEST_F(SaveCoordinatorTest, OverwritingBytesSavesInPlaceAndKeepsTheHistory) {
    auto document = open("hello world\n");
    const auto inode = document->file.mmap->inode;
    document->typeOver(0, "H");
    test::LogCapture log;
    auto result = saveNow(document);
    ASSERT_TRUE(result) << result.error().description();
    EXPECT_EQ(*result, SaveOutcome::wrote(SaveStrategy::inPlacePatch, 1));
    EXPECT_EQ(readFile(document->path), "Hello world\n");
    // An equal inode shows that the bytes went into the existing file; swapping in a new file
    // would change it.
    EXPECT_EQ(storage::FileIdentity::ofPath(document->path.string())->inode, inode);
    EXPECT_TRUE(patchJournalsInScratch().empty());
    EXPECT_EQ(document->undo.undoStack.size(), 2u);
    EXPECT_TRUE(document->undo.isAtSavePoint());
    EXPECT_FALSE(fs::exists(*document->journal));
    EXPECT_FALSE(document->inProgress);
    EXPECT_TRUE(log.lines().empty());

    // The next in-place save compares against the reloaded file.
    document->typeOver(6, "W");
    EXPECT_EQ(*saveNow(document), SaveOutcome::wrote(SaveStrategy::inPlacePatch, 1));
    EXPECT_EQ(readFile(document->path), "Hello World\n");
}

// The log says why the patch was refused: after an undo past the last save
// there were edits, but none the patch can write.
TEST_F(SaveCoordinatorTest, FallsBackToTheRewriteAndLogsWhy) {
    const std::string kUnreachable =
        "the undo history holds no edits from the saved file to this text (undone past the last "
        "save, or dropped)";
    struct Case {
        const char* name;
        std::function<void(SavedDocument&)> change;
        std::string reason;
        std::string after;
    };
    // A lone insertion has no deletion to pair with, so the patch refuses it: 0 bytes out, 1 byte
    // in. typeOver's deletion and insertion share an offset and a length, which the patch accepts.
    // The other two cases have an empty history that is still not at its save point, so there is
    // no edit to write as a patch.
    const Case cases[] = {
        {"inserted character", [](SavedDocument& d) { d.insert(5, "!"); },
         "edit #0 is not length-preserving (original 0B, inserted 1B)", "hello! world\n"},
        {"undo below the save point",
         [](SavedDocument& d) {
             // The saved state had one more edit than the document now has.
             d.undo.savePointDepth = 1;
         },
         kUnreachable, "hello world\n"},
        {"save point invalidated", [](SavedDocument& d) { d.undo.savePointInvalidated = true; },
         kUnreachable, "hello world\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto document = open("hello world\n");
        c.change(*document);
        test::LogCapture log;
        auto result = saveNow(document);
        ASSERT_TRUE(result) << result.error().description();
        EXPECT_EQ(result->strategy, SaveStrategy::atomicRewrite);
        ASSERT_TRUE(result->inPlaceRejection);
        EXPECT_EQ(result->inPlaceRejection->description(), c.reason);
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"[Tavrin] in-place patch rejected: " + c.reason +
                                           "; falling back to atomic rewrite"});
        EXPECT_EQ(readFile(document->path), c.after);
        EXPECT_TRUE(document->undo.isAtSavePoint());
        EXPECT_FALSE(fs::exists(*document->journal));
        EXPECT_EQ(document->reloads, 1);
    }
}

TEST_F(SaveCoordinatorTest, AnswersWithoutWritingWhenItCannotOrNeedNot) {
    auto document = open("abc");
    EXPECT_EQ(*saveNow(document), SaveOutcome::noChanges());
    document->readOnly = true;
    document->typeOver(0, "A");
    auto refused = saveNow(document);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description(), "document is read-only \u2014 cannot save");
    EXPECT_EQ(document->brackets, 0);
    EXPECT_EQ(readFile(document->path), "abc");
}

TEST_F(SaveCoordinatorTest, AnUneditedDocumentWhoseFileWasDeletedIsWrittenBack) {
    auto document = open("one\ntwo\n");
    // The history is at its save point, so the missing file is the reason to write here, not an
    // edit. The text can still be read because the mapping keeps the removed file's bytes
    // available.
    fs::remove(document->path);
    auto result = saveNow(document);
    ASSERT_TRUE(result) << result.error().description();
    EXPECT_EQ(result->strategy, SaveStrategy::atomicRewrite);
    EXPECT_EQ(readFile(document->path), "one\ntwo\n");
    EXPECT_TRUE(document->undo.isAtSavePoint());
    // Once it is back, the next Save has nothing to do.
    EXPECT_EQ(*saveNow(document), SaveOutcome::noChanges());
}

TEST_F(SaveCoordinatorTest, SaveDuringASaveCoalescesAndSaveAsIsRefused) {
    auto document = open("abc");
    // Adding a character rules out the in-place patch, so this save takes the background rewrite
    // and is still running when the calls below arrive.
    document->insert(3, "d");
    std::vector<SaveCoordinator::SaveResult> answers;
    SaveCoordinator::save(document,
                          [&](SaveCoordinator::SaveResult r) { answers.push_back(std::move(r)); });
    ASSERT_TRUE(document->inProgress);  // the rewrite runs in the background
    SaveCoordinator::save(document,
                          [&](SaveCoordinator::SaveResult r) { answers.push_back(std::move(r)); });
    // The loop has not turned yet, so this first answer belongs to the second call. The first
    // call's answer arrives later, as answers[1].
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(*answers[0], SaveOutcome::coalesced());
    std::optional<SaveCoordinator::SaveAsResult> saveAs;
    SaveCoordinator::saveAs(document, dir / "copy.txt", [&](auto r) { saveAs = r; });
    ASSERT_TRUE(saveAs && !*saveAs);
    EXPECT_EQ(saveAs->error().description(),
              "a save is already in progress \u2014 try again when it finishes");

    // Capture starts only now, after the first call has logged why it refused the patch, so a line
    // caught from here on would point to a second pass.
    test::LogCapture log;
    ASSERT_TRUE(loop().runUntil([&] { return answers.size() == 2; }));
    ASSERT_TRUE(answers[1]);
    EXPECT_EQ(answers[1]->strategy, SaveStrategy::atomicRewrite);
    // The edits were saved by the running pass: no second pass.
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(document->saveState.coalescedSaveRequested);
    EXPECT_EQ(document->brackets, 1);
    EXPECT_FALSE(fs::exists(dir / "copy.txt"));
}

TEST_F(SaveCoordinatorTest, ExternalChangesStopTheSaveUnlessTheUserAcceptedThem) {
    for (bool tail : {false, true}) {
        auto document = open("one\n");
        document->tail = tail;
        document->insert(4, "two\n");
        writeFile(document->path, "one\nother\n");
        // The baseline taken at load holds the inode and the modification time, not the content.
        // Moving the time forward makes the change show even if the write above fell within the
        // clock's resolution.
        touchLater(document->path);
        auto refused = saveNow(document);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, tail ? Kind::liveFileGrew : Kind::externallyModified);
        EXPECT_FALSE(document->undo.isAtSavePoint());
        EXPECT_TRUE(fs::exists(*document->journal));
        EXPECT_FALSE(document->inProgress);

        // The refused save left the edits and the journal in place, so the same text can now go
        // out. It replaces the whole file, and the outside line "other" is lost.
        document->authorized = true;
        ASSERT_TRUE(saveNow(document));
        EXPECT_EQ(readFile(document->path), "one\ntwo\n");
    }
}

TEST_F(SaveCoordinatorTest, AfterAPartialPatchWhoseFallbackFailedLaterSavesStillCheckTheFile) {
    for (bool changedOutside : {false, true}) {
        SCOPED_TRACE(changedOutside ? "changed outside" : "unchanged");
        auto document = open("abcdef");
        document->typeOver(0, "A");
        document->typeOver(4, "E");
        // Offsets 0 and 4 do not touch, so the patch writes two regions. Returning nullopt from
        // the hook lets the real write go ahead, which is how the first region lands; -1 stands
        // for a failed write.
        int writes = 0;
        // The second region fails, and from then on the disk is full.
        InPlacePatch::setPwriteHook(
            [&](int, std::span<const uint8_t>, uint64_t) -> std::optional<ssize_t> {
                if (++writes < 2) return std::nullopt;
                // Filling the disk from inside the second write, and not earlier, leaves room for
                // the patch journal to be written and then makes the fallback rewrite fail too.
                DurableHooks diskFull;
                diskFull.beforeWrite = [](int, size_t) { return ENOSPC; };
                setDurableHooks(diskFull);
                return -1;
            });
        auto failed = saveNow(document);
        clearDurableHooks();
        // The hook refers to `writes`, a local of this pass, so it has to be removed before the
        // pass ends.
        InPlacePatch::setPwriteHook({});
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind, Kind::writeFailed);
        EXPECT_EQ(readFile(document->path), "Abcdef");  // the first region reached the file
        // The file now mixes old and new regions, so the journal with the old bytes is kept and
        // the document remembers it for the next save.
        ASSERT_TRUE(document->saveState.patch.pendingJournal);
        EXPECT_EQ(patchJournalsInScratch().size(), 1u);

        if (changedOutside) {
            writeFile(document->path, "Abcdef and more");
            touchLater(document->path);
        }
        // In the unchanged case the file differs from the loaded one just by the region that the
        // failed save wrote itself. The retry has to accept that state and still tell it apart
        // from an outside change.
        auto again = saveNow(document);
        if (changedOutside) {
            ASSERT_FALSE(again);
            EXPECT_EQ(again.error().kind, Kind::externallyModified);
            EXPECT_EQ(readFile(document->path), "Abcdef and more");
        } else {
            ASSERT_TRUE(again) << again.error().description();
            EXPECT_EQ(readFile(document->path), "AbcdEf");
        }
        // Either way the stale pre-images can no longer be rolled back over the file.
        EXPECT_TRUE(patchJournalsInScratch().empty());
        EXPECT_FALSE(document->saveState.patch.pendingJournal);
    }
}

TEST_F(SaveCoordinatorTest, TranscodedDocumentsAreRewrittenInTheirEncoding) {
    fs::path source = dir / "latin.txt";
    writeFile(source, "caf\xE9\n");
    auto document = open("caf\xC3\xA9\n", "working.txt");
    document->path = source;  // the document's file is the source; it edits the working copy
    document->transcoded = TranscodedSource{DetectedEncoding::windows1252, 0, false,
                                            storage::FileIdentity::ofPath(source.string()).value()};
    // The replacement has the same length, so a plain UTF-8 document could be patched; the
    // encoding is what rules it out here. The accented letter is one byte, E9, in the source and
    // two, C3 A9, in the working copy, so offsets after it differ between the files.
    document->typeOver(0, "C");
    test::LogCapture log;
    auto result = saveNow(document);
    ASSERT_TRUE(result) << result.error().description();
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "[Tavrin] in-place patch rejected: document is a transcoded "
                               "working copy (non-UTF-8 source); falling back to atomic rewrite"});
    EXPECT_EQ(readFile(source), "Caf\xE9\n");
    EXPECT_EQ(readFile(document->file.mmap->url),
              "Caf\xC3\xA9\n");  // the adopted next working copy

    // The source file is checked for changes like any other file.
    document->typeOver(1, "A");
    writeFile(source, "changed\n");
    touchLater(source);
    auto refused = saveNow(document);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::externallyModified);
    EXPECT_EQ(readFile(source), "changed\n");

    // Save As writes the text in the document's encoding too, and the new
    // file becomes the document's.
    auto bytes = saveAsNow(document, dir / "copy.txt");
    ASSERT_TRUE(bytes) << bytes.error().description();
    // "C", "A", "f", E9 and the newline make 5 bytes, where the UTF-8 working copy has 6: the
    // count is of bytes in the written file. The "A" is the edit that the refused save left
    // pending.
    EXPECT_EQ(*bytes, 5u);
    EXPECT_EQ(readFile(dir / "copy.txt"), "CAf\xE9\n");
    EXPECT_EQ(document->path, dir / "copy.txt");
    EXPECT_EQ(readFile(document->file.mmap->url), "CAf\xC3\xA9\n");
    EXPECT_TRUE(document->undo.isAtSavePoint());
}

// Save As writes the whole document (with the byte-order mark its file
// has) and makes the new file the document's own: the document maps it, its
// history stays with the save point there, and the recovery journal goes.
// The old file stays as it was. A Save As that fails changes nothing.
TEST_F(SaveCoordinatorTest, SaveAsMakesTheNewFileTheDocumentsOwn) {
    // The last hex escape ends at "t" because that is not a hex digit. A text starting with a
    // digit or a letter from a to f would be swallowed by the escape.
    auto document = open("\xEF\xBB\xBFtext");
    // Document offsets leave out the three-byte mark, so 4 is the end of "text" although the file
    // is 7 bytes long.
    document->insert(4, "!");
    auto failed = saveAsNow(document, dir / "missing" / "new.txt");
    ASSERT_FALSE(failed);
    EXPECT_EQ(document->path, dir / "doc.txt");
    EXPECT_FALSE(document->undo.isAtSavePoint());
    EXPECT_TRUE(fs::exists(*document->journal));
    EXPECT_EQ(document->adoptions, 0);
    EXPECT_FALSE(document->inProgress);

    writeFile(dir / "existing.txt", "old");
    for (const char* name : {"new.txt", "existing.txt"}) {
        SCOPED_TRACE(name);
        document->insert(document->file.table->totalLength(), "!");
        auto bytes = saveAsNow(document, dir / name);
        ASSERT_TRUE(bytes) << bytes.error().description();
        // 7 is the 3 bytes of the mark plus the 4 of "text"; what remains must be exclamation
        // marks. The first pass writes 9 bytes, since the insertion from before the failed Save As
        // is still there, and the second writes 10.
        EXPECT_EQ(readFile(dir / name), "\xEF\xBB\xBFtext" + std::string(*bytes - 7, '!'));
        EXPECT_EQ(document->path, dir / name);
        EXPECT_EQ(document->file.mmap->url, dir / name);
        EXPECT_TRUE(document->undo.isAtSavePoint());
        EXPECT_FALSE(fs::exists(*document->journal));
        EXPECT_FALSE(document->inProgress);
        // Put the journal back so that the next pass can see it being removed again.
        writeFile(*document->journal, "journal");
    }
    EXPECT_EQ(document->undo.undoStack.size(), 3u);
    EXPECT_EQ(readFile(dir / "doc.txt"), "\xEF\xBB\xBFtext");
    // The failed Save As opened a bracket as well, but it adopted no file, so the two counts
    // differ by one.
    EXPECT_EQ(document->brackets, 3);
    EXPECT_EQ(document->adoptions, 2);

    // The next save goes to the new file.
    document->insert(4, "s");
    ASSERT_TRUE(saveNow(document));
    EXPECT_EQ(readFile(dir / "existing.txt"), "\xEF\xBB\xBFtexts!!!");
    EXPECT_EQ(readFile(dir / "new.txt"), "\xEF\xBB\xBFtext!!");
}

}  // namespace
}  // namespace tavrin::persistence
