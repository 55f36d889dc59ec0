#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <tuple>

#include "IconvBytes.h"
#include "TestSupport.h"
#include "document/DocumentSaving.h"
#include "document/FileWatcher.h"
#include "document/TavrinDocument.h"
#include "document/UntitledDocuments.h"
#include "persistence/AutoSaveCoordinator.h"
#include "persistence/SaveTestSupport.h"

namespace tavrin::document {
namespace {

using namespace persistence::testing;
namespace AutoSaveRecovery = persistence::AutoSaveRecovery;
namespace RecoveryJournal = persistence::RecoveryJournal;
namespace SaveCoordinator = persistence::SaveCoordinator;
using persistence::SaveStrategy;
using test::fromHex;
using test::iconvBytes;
using test::readFile;
using test::writeFile;

class DocumentSavingTest : public test::ManualLoopTest {
protected:
    std::shared_ptr<DocumentSaving> open(std::string_view content) {
        path = dir / "doc.txt";
        writeFile(path, content);
        auto opened = TavrinDocument::open(path, LargeFileOpenMode::wholeFileVirtual());
        EXPECT_TRUE(opened);
        return std::make_shared<DocumentSaving>(*opened);
    }
    static std::string text(const DocumentSaving& saving) {
        auto snapshot = saving.document()->snapshot().pieces();
        auto bytes = snapshot.bytes({0, snapshot.totalLength});
        return {bytes.begin(), bytes.end()};
    }
    SaveCoordinator::SaveResult saveNow(const std::shared_ptr<DocumentSaving>& saving) {
        std::optional<SaveCoordinator::SaveResult> result;
        SaveCoordinator::save(saving,
                              [&](SaveCoordinator::SaveResult r) { result = std::move(r); });
        EXPECT_TRUE(loop().runUntil([&] { return result.has_value(); }));
        return *result;
    }
    SaveCoordinator::SaveAsResult saveAsNow(const std::shared_ptr<DocumentSaving>& saving,
                                            const fs::path& to) {
        std::optional<SaveCoordinator::SaveAsResult> result;
        SaveCoordinator::saveAs(saving, to,
                                [&](SaveCoordinator::SaveAsResult r) { result = std::move(r); });
        EXPECT_TRUE(loop().runUntil([&] { return result.has_value(); }));
        return *result;
    }
    test::TempDir dir;
    fs::path path;
};

TEST_F(DocumentSavingTest, SavesAnOpenDocumentInPlaceThenByRewriteAndUndoStaysRight) {
    auto saving = open("alpha beta\n");
    auto& doc = *saving->document();
    doc.applyEdit({0, 1}, "A", {});
    auto inPlace = saveNow(saving);
    ASSERT_TRUE(inPlace) << inPlace.error().description();
    EXPECT_EQ(inPlace->strategy, SaveStrategy::inPlacePatch);
    EXPECT_EQ(readFile(path), "Alpha beta\n");
    EXPECT_TRUE(patchJournalsInScratch().empty());
    EXPECT_TRUE(doc.history().store().isAtSavePoint());
    EXPECT_FALSE(doc.history().store().undoStack.empty());

    doc.applyEdit({5, 5}, ",", {});
    auto rewrite = saveNow(saving);
    ASSERT_TRUE(rewrite) << rewrite.error().description();
    EXPECT_EQ(rewrite->strategy, SaveStrategy::atomicRewrite);
    EXPECT_EQ(readFile(path), "Alpha, beta\n");

    // The next in-place save is checked against the file the rewrite made.
    doc.applyEdit({7, 8}, "B", {});
    auto again = saveNow(saving);
    ASSERT_TRUE(again) << again.error().description();
    EXPECT_EQ(again->strategy, SaveStrategy::inPlacePatch);
    EXPECT_EQ(readFile(path), "Alpha, Beta\n");

    // Undoing across the saves brings back the earlier bytes, not the file's.
    doc.history().undoBatch();
    doc.history().undoBatch();
    doc.history().undoBatch();
    EXPECT_EQ(text(*saving), "alpha beta\n");
    ASSERT_TRUE(saveNow(saving));
    EXPECT_EQ(readFile(path), "alpha beta\n");
}

// A many-site edit kept compactly reaches the file site by site: patched in
// place when no site changes its length, else rewritten; undoing it and
// saving again writes the first bytes back.
TEST_F(DocumentSavingTest, CompactSiteEditsSaveTheRightBytes) {
    struct Case {
        const char* name;
        std::vector<std::tuple<uint64_t, uint64_t, std::string>> sites;
        SaveStrategy strategy;
        const char* expected;
    };
    const Case cases[] = {
        {"same lengths",
         {{0, 1, "A"}, {6, 1, "B"}, {12, 1, "C"}},
         SaveStrategy::inPlacePatch,
         "A,one\nB,two\nC,six\n"},
        {"column inserted",
         {{1, 0, ","}, {7, 0, ","}, {13, 0, ","}},
         SaveStrategy::atomicRewrite,
         "a,,one\nb,,two\nc,,six\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto saving = open("a,one\nb,two\nc,six\n");
        auto& doc = *saving->document();
        storage::CompactSites sites;
        for (const auto& [start, removed, inserted] : c.sites)
            sites.add(
                start, removed,
                std::span(reinterpret_cast<const uint8_t*>(inserted.data()), inserted.size()));
        ASSERT_TRUE(doc.applyCompactEdits(sites, c.name, {}).undoable);
        auto saved = saveNow(saving);
        ASSERT_TRUE(saved) << saved.error().description();
        EXPECT_EQ(saved->strategy, c.strategy);
        EXPECT_EQ(readFile(path), c.expected);

        doc.history().undoBatch();
        ASSERT_TRUE(saveNow(saving));
        EXPECT_EQ(readFile(path), "a,one\nb,two\nc,six\n");
    }
}

// A whole-text replacement keeps no bytes in its undo step, so the history
// cannot be patched into the file: even at the same length the save must
// rewrite it. Undo and redo swap the texts, before the save and after it
// (when the document maps the file the save wrote).
TEST_F(DocumentSavingTest, AWholeTextReplacementSavesByRewrite) {
    const std::string before = "alpha\nbeta\n";
    const std::string after = "ALPHA\nBETA\n";
    auto saving = open(before);
    auto& doc = *saving->document();
    const storage::ByteRange stored = doc.snapshot().pieces().appendBuffer->append(after);
    const std::vector<storage::Piece> pieces{
        {storage::PieceSource::append, stored.lower, stored.count()}};
    EXPECT_EQ(doc.replaceTextWithStored(pieces, doc.contentVersion() + 1, "Replace", {}).status,
              EditStatus::refusedDocumentChanged);
    EXPECT_EQ(text(*saving), before);

    const EditOutcome outcome =
        doc.replaceTextWithStored(pieces, doc.contentVersion(), "Replace", {});
    ASSERT_EQ(outcome.status, EditStatus::applied);
    EXPECT_TRUE(outcome.undoable);
    EXPECT_EQ(text(*saving), after);
    ASSERT_TRUE(doc.history().undoBatch());
    EXPECT_EQ(text(*saving), before);
    ASSERT_TRUE(doc.history().redoBatch());
    EXPECT_EQ(text(*saving), after);

    auto saved = saveNow(saving);
    ASSERT_TRUE(saved) << saved.error().description();
    EXPECT_EQ(saved->strategy, SaveStrategy::atomicRewrite);
    EXPECT_EQ(readFile(path), after);
    ASSERT_TRUE(doc.history().undoBatch());
    EXPECT_EQ(text(*saving), before);
    ASSERT_TRUE(saveNow(saving));
    EXPECT_EQ(readFile(path), before);
    ASSERT_TRUE(doc.history().redoBatch());
    EXPECT_EQ(text(*saving), after);
}

// What the menus ask of the history: whether undo and redo have a step, the
// step's name and whether the content is the saved one, through an edit,
// undo, redo, a save, and a whole-text replacement. An undo below the saved
// state gives that state up (a redo back to it still counts as unsaved).
TEST_F(DocumentSavingTest, TheHistoryQueriesFollowEditsSavesAndAWholeTextSwap) {
    auto saving = open("alpha\nbeta\n");
    auto& doc = *saving->document();
    struct State {
        bool canUndo;
        bool canRedo;
        std::string undoName;
        std::string redoName;
        bool dirty;
        bool operator==(const State&) const = default;
    };
    auto state = [&] {
        EXPECT_EQ(doc.history().canUndo(), doc.history().nextUndoStep() != nullptr);
        EXPECT_EQ(doc.history().canRedo(), doc.history().nextRedoStep() != nullptr);
        return State{doc.history().canUndo(), doc.history().canRedo(), doc.history().nextUndoName(),
                     doc.history().nextRedoName(), doc.isDirty()};
    };
    EXPECT_EQ(state(), (State{false, false, "", "", false}));

    doc.applyEdit({0, 0}, ">", {});
    EXPECT_EQ(state(), (State{true, false, "Insert", "", true}));
    ASSERT_TRUE(doc.history().undoBatch());
    EXPECT_EQ(state(), (State{false, true, "", "Insert", false}));
    ASSERT_TRUE(doc.history().redoBatch());
    EXPECT_EQ(state(), (State{true, false, "Insert", "", true}));

    ASSERT_TRUE(saveNow(saving));
    EXPECT_EQ(state(), (State{true, false, "Insert", "", false}));
    ASSERT_TRUE(doc.history().undoBatch());
    EXPECT_EQ(state(), (State{false, true, "", "Insert", true}));
    ASSERT_TRUE(doc.history().redoBatch());
    EXPECT_EQ(state(), (State{true, false, "Insert", "", true}));

    const storage::ByteRange stored = doc.snapshot().pieces().appendBuffer->append("ALPHA\n");
    const std::vector<storage::Piece> pieces{
        {storage::PieceSource::append, stored.lower, stored.count()}};
    ASSERT_EQ(doc.replaceTextWithStored(pieces, doc.contentVersion(), "Uppercase", {}).status,
              EditStatus::applied);
    EXPECT_EQ(state(), (State{true, false, "Uppercase", "", true}));
    ASSERT_TRUE(doc.history().undoBatch());
    EXPECT_EQ(state(), (State{true, true, "Insert", "Uppercase", true}));
    EXPECT_EQ(text(*saving), ">alpha\nbeta\n");

    // Saving again makes the present the saved state; the swap stays undoable.
    ASSERT_TRUE(doc.history().redoBatch());
    ASSERT_TRUE(saveNow(saving));
    EXPECT_EQ(state(), (State{true, false, "Uppercase", "", false}));
    ASSERT_TRUE(doc.history().undoBatch());
    EXPECT_EQ(state(), (State{true, true, "Insert", "Uppercase", true}));
}

// The file swapped for a pipe or a device after the document opened: the save
// says what stands there now and leaves it alone (neither written into nor
// replaced by a regular file); the edits stay unsaved.
TEST_F(DocumentSavingTest, ASaveOntoAPipeOrDeviceIsRefusedAndTheTargetIsUntouched) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> replace;
        const char* refusal;
    };
    const Case cases[] = {
        {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "is a named pipe, not a file"},
        {"device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }, "is a device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto saving = open("alpha beta\n");
        auto& doc = *saving->document();
        doc.applyEdit({0, 1}, "A", {});
        fs::remove(path);
        c.replace(path);
        struct stat replaced {};
        ASSERT_EQ(::lstat(path.c_str(), &replaced), 0);
        loop().runPending();

        auto result = saveNow(saving);
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().description().find(path.string() + " " + c.refusal),
                  std::string::npos)
            << result.error().description();
        struct stat after {};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, replaced.st_ino);
        EXPECT_EQ(after.st_mode, replaced.st_mode);
        EXPECT_FALSE(doc.history().store().isAtSavePoint());
        EXPECT_EQ(text(*saving), "Alpha beta\n");
        doc.tearDown();
        fs::remove(path);
    }
}

// A document converted from another encoding saves again and again. Each
// save replaces the file; while it runs the watcher sees the old file go,
// and afterwards that is recognised as the save's own write: the document
// keeps its history and the next save finds the file it wrote, not an
// external change. The bytes on disk are what iconv makes of the text.
TEST_F(DocumentSavingTest, ALegacyEncodedDocumentSavesAgainAndAgain) {
    using storage::DetectedEncoding;
    // The texts, and each as `iconv -f UTF-8 -t <encoding>` writes it (for
    // UTF-16 BE the mark FE FF, then iconv's UTF-16BE).
    const std::string texts[] = {"caf\u00e9\nna\u00efve\n", "\u00dcber caf\u00e9\nna\u00efve\n",
                                 "\u00dcber caf\u00e9\nna\u00efve\nse\u00f1or\n",
                                 "caf\u00e9\nna\u00efve\nse\u00f1or\n"};
    struct Case {
        const char* name;
        DetectedEncoding encoding;
        std::vector<std::string> files;  // before the edits, then after each save
    };
    const Case cases[] = {
        {"UTF-16 LE",
         DetectedEncoding::utf16LE,
         {"fffe 6300 6100 6600 e900 0a00 6e00 6100 ef00 7600 6500 0a00",
          "fffe dc00 6200 6500 7200 2000 6300 6100 6600 e900 0a00 6e00 6100 ef00 7600 6500 0a00",
          "fffe dc00 6200 6500 7200 2000 6300 6100 6600 e900 0a00 6e00 6100 ef00 7600 6500 0a00 "
          "7300 6500 f100 6f00 7200 0a00",
          "fffe 6300 6100 6600 e900 0a00 6e00 6100 ef00 7600 6500 0a00 7300 6500 f100 6f00 7200 "
          "0a00"}},
        {"UTF-16 BE with its mark",
         DetectedEncoding::utf16BE,
         {"feff 0063 0061 0066 00e9 000a 006e 0061 00ef 0076 0065 000a",
          "feff 00dc 0062 0065 0072 0020 0063 0061 0066 00e9 000a 006e 0061 00ef 0076 0065 000a",
          "feff 00dc 0062 0065 0072 0020 0063 0061 0066 00e9 000a 006e 0061 00ef 0076 0065 000a "
          "0073 0065 00f1 006f 0072 000a",
          "feff 0063 0061 0066 00e9 000a 006e 0061 00ef 0076 0065 000a 0073 0065 00f1 006f 0072 "
          "000a"}},
        {"Windows-1252",
         DetectedEncoding::windows1252,
         {"63 61 66 e9 0a 6e 61 ef 76 65 0a", "dc 62 65 72 20 63 61 66 e9 0a 6e 61 ef 76 65 0a",
          "dc 62 65 72 20 63 61 66 e9 0a 6e 61 ef 76 65 0a 73 65 f1 6f 72 0a",
          "63 61 66 e9 0a 6e 61 ef 76 65 0a 73 65 f1 6f 72 0a"}},
        {"Latin-1",
         DetectedEncoding::isoLatin1,
         {"63 61 66 e9 0a 6e 61 ef 76 65 0a", "dc 62 65 72 20 63 61 66 e9 0a 6e 61 ef 76 65 0a",
          "dc 62 65 72 20 63 61 66 e9 0a 6e 61 ef 76 65 0a 73 65 f1 6f 72 0a",
          "63 61 66 e9 0a 6e 61 ef 76 65 0a 73 65 f1 6f 72 0a"}},
    };
    const std::string prefix = "\u00dcber ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        path = dir / "legacy.txt";
        writeFile(path, fromHex(c.files[0]));
        auto opened = TavrinDocument::open(path, LargeFileOpenMode::wholeFileVirtual(), c.encoding);
        ASSERT_TRUE(opened);
        auto saving = std::make_shared<DocumentSaving>(*opened);
        auto& doc = *saving->document();
        ASSERT_EQ(text(*saving), texts[0]);
        int reloads = 0;
        auto observer = doc.events().onDidReload.add([&] { ++reloads; });
        const std::function<void()> edits[] = {
            [&] {
                doc.applyEdit({0, 0}, prefix, {});
            },
            [&] {
                doc.applyEdit({doc.length(), doc.length()}, "se\u00f1or\n", {});
            },
            [&] {
                doc.applyEdit({0, prefix.size()}, "", {});
            },
        };
        for (size_t step = 0; step < 3; ++step) {
            SCOPED_TRACE(step);
            edits[step]();
            ASSERT_EQ(text(*saving), texts[step + 1]);
            std::optional<SaveCoordinator::SaveResult> result;
            SaveCoordinator::save(saving,
                                  [&](SaveCoordinator::SaveResult r) { result = std::move(r); });
            doc.externalChanges().handleWatcherEvent(FileWatcher::Event::deleted);
            ASSERT_TRUE(loop().runUntil([&] { return result.has_value(); }));
            loop().runPending();  // the held event is looked at
            ASSERT_TRUE(*result) << result->error().description();
            EXPECT_EQ(readFile(path), fromHex(c.files[step + 1]));
            EXPECT_EQ(reloads, static_cast<int>(step) + 1);  // the save's own reload only
            EXPECT_EQ(doc.history().store().undoStack.size(), step + 1);
            EXPECT_TRUE(doc.isClean());
            EXPECT_FALSE(doc.externalChanges().pendingWatcherEventDuringSave());
        }
        // Undo reaches the file too, through the same road.
        doc.history().undoBatch();
        ASSERT_TRUE(saveNow(saving));
        EXPECT_EQ(readFile(path), fromHex(c.files[2]));
        doc.tearDown();
    }
}

// "Keep Mine" lets a save replace a file that changed on disk, but only the
// file the user decided about: a change made after that decision is not
// overwritten.
TEST_F(DocumentSavingTest, KeepMineCoversOnlyTheChangeTheUserSaw) {
    auto saving = open("mine\n");
    auto& doc = *saving->document();
    doc.applyEdit({0, 0}, "my ", {});
    writeFile(dir / "theirs.tmp", "theirs\n");
    fs::rename(dir / "theirs.tmp", path);
    auto refused = saveNow(saving);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, persistence::SaveError::Kind::externallyModified);

    doc.externalChanges().keepThisVersionOverExternalChange();
    writeFile(dir / "later.tmp", "later\n");
    fs::rename(dir / "later.tmp", path);
    auto again = saveNow(saving);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, persistence::SaveError::Kind::externallyModified);
    EXPECT_EQ(readFile(path), "later\n");

    doc.externalChanges().keepThisVersionOverExternalChange();
    auto kept = saveNow(saving);
    ASSERT_TRUE(kept) << kept.error().description();
    EXPECT_EQ(readFile(path), "my mine\n");
}

TEST_F(DocumentSavingTest, EditsAreRefusedWhileTheRewriteRuns) {
    auto saving = open("abc");
    auto& doc = *saving->document();
    doc.applyEdit({3, 3}, "d", {});
    std::optional<SaveCoordinator::SaveResult> result;
    SaveCoordinator::save(saving, [&](SaveCoordinator::SaveResult r) { result = std::move(r); });
    auto blocked = doc.applyEdit({0, 0}, "x", {});
    EXPECT_FALSE(blocked.applied);
    ASSERT_TRUE(loop().runUntil([&] { return result.has_value(); }));
    ASSERT_TRUE(*result);
    EXPECT_EQ(readFile(path), "abcd");
    EXPECT_FALSE(doc.isSaveInProgress());
}

TEST_F(DocumentSavingTest, RecoveredEditsReplayIntoTheDocumentAndMoveToItsOwnJournal) {
    auto saving = open("one two three\n");
    fs::path old = RecoveryJournal::directoryURL().value() / "OLD.recoveryjournal";
    writeFile(old, "old journal");
    AutoSaveRecovery::RestoreRequest request{
        path, {entry(4, "two", "TWO"), entry(8, "three", "THREE")}, old};
    struct NoAlerts : AutoSaveRecovery::AlertSink {
        void showAlert(const AutoSaveRecovery::AlertText& alert) override {
            ADD_FAILURE() << alert.message;
        }
    } alerts;
    AutoSaveRecovery::applyRecoveryRequest(request, *saving, alerts);
    EXPECT_EQ(text(*saving), "one TWO THREE\n");
    EXPECT_EQ(readFile(path), "one two three\n");  // nothing written to the file
    ASSERT_TRUE(saving->document()->isAutoSaving());
    auto own = saving->document()->recoveryJournalURL();
    ASSERT_TRUE(own);
    EXPECT_TRUE(fs::exists(*own));
    EXPECT_FALSE(fs::exists(old));
}

// A save writes a byte-order mark exactly when the file had one: a Save, a
// Save after an undo and a Save As, in each Unicode encoding with and
// without a mark (UTF-32 without one, which detection cannot tell from
// UTF-8, and UTF-8 (BOM) for a file without one are chosen the way Reopen
// with Encoding chooses them). The bytes are the mark, then what iconv
// makes of the text.
TEST_F(DocumentSavingTest, AByteOrderMarkIsWrittenExactlyWhenTheFileHadOne) {
    using storage::DetectedEncoding;
    const std::string before = "caf\u00e9 au lait\nna\u00efve \u2014 ok\n";
    const std::string prefix = "\u00dcber ";
    const std::string after = prefix + before;
    const std::string u8 = "\xEF\xBB\xBF", le16 = "\xFF\xFE", be16 = "\xFE\xFF";
    const std::string le32("\xFF\xFE\0\0", 4), be32("\0\0\xFE\xFF", 4);
    struct Case {
        const char* name;
        const char* iconvName;
        std::string mark;  // the file's, and every save's
        std::optional<DetectedEncoding> chosen;
        DetectedEncoding read;
    };
    const Case cases[] = {
        {"UTF-8 with a mark", "UTF-8", u8, std::nullopt, DetectedEncoding::utf8WithBOM},
        {"UTF-8 without one", "UTF-8", "", std::nullopt, DetectedEncoding::utf8},
        {"UTF-8 (BOM) chosen for a file without one", "UTF-8", "", DetectedEncoding::utf8WithBOM,
         DetectedEncoding::utf8WithBOM},
        {"UTF-16 LE with a mark", "UTF-16LE", le16, std::nullopt, DetectedEncoding::utf16LE},
        {"UTF-16 LE without one", "UTF-16LE", "", std::nullopt, DetectedEncoding::utf16LE},
        {"UTF-16 BE with a mark", "UTF-16BE", be16, std::nullopt, DetectedEncoding::utf16BE},
        {"UTF-16 BE without one", "UTF-16BE", "", std::nullopt, DetectedEncoding::utf16BE},
        {"UTF-32 LE with a mark", "UTF-32LE", le32, std::nullopt, DetectedEncoding::utf32LE},
        {"UTF-32 LE without one", "UTF-32LE", "", DetectedEncoding::utf32LE,
         DetectedEncoding::utf32LE},
        {"UTF-32 BE with a mark", "UTF-32BE", be32, std::nullopt, DetectedEncoding::utf32BE},
        {"UTF-32 BE without one", "UTF-32BE", "", DetectedEncoding::utf32BE,
         DetectedEncoding::utf32BE},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = [&](const std::string& text) { return c.mark + iconvBytes(text, c.iconvName); };
        path = dir / ("marked" + std::to_string(n) + ".txt");
        const fs::path copy = dir / ("copy" + std::to_string(n++) + ".txt");
        writeFile(path, file(before));
        auto opened = TavrinDocument::open(path, LargeFileOpenMode::wholeFileVirtual(), c.chosen);
        ASSERT_TRUE(opened);
        auto saving = std::make_shared<DocumentSaving>(*opened);
        auto& doc = *saving->document();
        ASSERT_EQ(doc.sourceEncoding(), c.read);
        ASSERT_EQ(text(*saving), before);

        doc.applyEdit({0, 0}, prefix, {});
        auto saved = saveNow(saving);
        ASSERT_TRUE(saved) << saved.error().description();
        EXPECT_EQ(readFile(path), file(after));

        doc.history().undoBatch();
        ASSERT_TRUE(saveNow(saving));
        EXPECT_EQ(readFile(path), file(before));

        // Save As, then saves of the new file, before and after an undo.
        doc.history().redoBatch();
        auto savedAs = saveAsNow(saving, copy);
        ASSERT_TRUE(savedAs) << savedAs.error().description();
        EXPECT_EQ(readFile(copy), file(after));
        EXPECT_EQ(readFile(path), file(before));
        doc.applyEdit({doc.length(), doc.length()}, "fin\n", {});
        ASSERT_TRUE(saveNow(saving));
        EXPECT_EQ(readFile(copy), file(after + "fin\n"));
        doc.history().undoBatch();
        doc.history().undoBatch();
        ASSERT_TRUE(saveNow(saving));
        EXPECT_EQ(readFile(copy), file(before));
        doc.tearDown();
    }
}

// Save As gives the document the new file and keeps the rest: its text,
// history (undo reaches back past the Save As, and saves go to the new
// file), bookmarks and their sidecar. An untitled document and a streamed
// result (an untitled document on a file of its own) become titled after
// the file and their backing file goes; a transcoded one reads the copy
// the save made. The old file stays as it was.
TEST_F(DocumentSavingTest, SaveAsMakesTheNewFileTheDocumentsOwnAndKeepsItsHistory) {
    using storage::DetectedEncoding;
    struct Case {
        const char* name;
        std::string bytes;  // the file's before the edit
        bool untitled;
        std::optional<std::string> title;
        std::optional<DetectedEncoding> encoding;
        std::string saved;  // the new file's bytes
    };
    const Case cases[] = {
        {"a file", "one\ntwo\nthree\n", false, std::nullopt, std::nullopt, "one\nTWO two\nthree\n"},
        {"an untitled document", "one\ntwo\nthree\n", true, "Untitled 9", std::nullopt,
         "one\nTWO two\nthree\n"},
        {"a streamed result", "one\ntwo\nthree\n", true, "log (Filter)", std::nullopt,
         "one\nTWO two\nthree\n"},
        {"a Windows-1252 file", "caf\xE9\ntwo\nthree\n", false, std::nullopt,
         DetectedEncoding::windows1252, "caf\xE9\nTWO two\nthree\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path original = dir / ((c.untitled ? UntitledDocuments::kPrefix : "original ") +
                                         std::to_string(n) + ".txt");
        const fs::path target = dir / ("saved " + std::to_string(n++) + ".txt");
        writeFile(original, c.bytes);
        auto opened = TavrinDocument::open(original, LargeFileOpenMode::wholeFileVirtual(),
                                           c.encoding, c.untitled, c.title);
        ASSERT_TRUE(opened);
        auto saving = std::make_shared<DocumentSaving>(*opened);
        auto& doc = *saving->document();
        const std::string textBefore = text(*saving);
        const uint64_t line1 = textBefore.find('\n') + 1;
        doc.applyEdit({line1, line1}, "TWO ", {});
        doc.bookmarkStore().toggle(2);
        const auto undoDepth = doc.history().store().undoStack.size();

        auto written = saveAsNow(saving, target);
        ASSERT_TRUE(written) << written.error().description();
        EXPECT_EQ(*written, c.saved.size());
        EXPECT_EQ(readFile(target), c.saved);
        EXPECT_EQ(doc.url(), target);
        EXPECT_EQ(doc.displayName(), target.filename().string());
        EXPECT_FALSE(doc.isUntitled());
        EXPECT_TRUE(doc.isClean());
        EXPECT_FALSE(doc.isSaveInProgress());
        EXPECT_EQ(doc.history().store().undoStack.size(), undoDepth);
        EXPECT_EQ(doc.bookmarkStore().lines(), std::vector<int64_t>{2});
        EXPECT_TRUE(lognav::BookmarkSidecar::exists(target.string()));
        // The old file: kept, or gone with the untitled document.
        EXPECT_EQ(fs::exists(original), !c.untitled);
        if (!c.untitled) {
            EXPECT_EQ(readFile(original), c.bytes);
        }

        doc.history().undoBatch();
        EXPECT_EQ(text(*saving), textBefore);
        EXPECT_FALSE(doc.isClean());
        auto saved = saveNow(saving);
        ASSERT_TRUE(saved) << saved.error().description();
        EXPECT_EQ(readFile(target), c.bytes);
        doc.tearDown();
    }
}

}  // namespace
}  // namespace tavrin::document
