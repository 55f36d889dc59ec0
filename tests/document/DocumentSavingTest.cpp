#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <tuple>

#include "TestSupport.h"
#include "document/DocumentSaving.h"
#include "persistence/AutoSaveCoordinator.h"
#include "persistence/SaveTestSupport.h"

namespace tavrin::document {
namespace {

using namespace persistence::testing;
namespace AutoSaveRecovery = persistence::AutoSaveRecovery;
namespace RecoveryJournal = persistence::RecoveryJournal;
namespace SaveCoordinator = persistence::SaveCoordinator;
using persistence::SaveStrategy;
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
    EXPECT_TRUE(doc.undoStore().isAtSavePoint());
    EXPECT_FALSE(doc.undoStore().undoStack.empty());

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
    doc.undoBatch();
    doc.undoBatch();
    doc.undoBatch();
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

        doc.undoBatch();
        ASSERT_TRUE(saveNow(saving));
        EXPECT_EQ(readFile(path), "a,one\nb,two\nc,six\n");
    }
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
        EXPECT_FALSE(doc.undoStore().isAtSavePoint());
        EXPECT_EQ(text(*saving), "Alpha beta\n");
        doc.tearDown();
        fs::remove(path);
    }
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

}  // namespace
}  // namespace tavrin::document
