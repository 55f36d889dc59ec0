// Crash recovery at launch through the real application: a killed run left
// a patch journal over a partly written file and a recovery journal of
// unsaved edits; the launch asks about the rollback first, then reopens the
// edited file with the edits replayed and unsaved.

#include <QTest>

#include "Eventually.h"
#include "SessionTestSupport.h"
#include "app/StartWindowController.h"
#include "document/TavrinDocument.h"
#include "persistence/InPlacePatch.h"
#include "persistence/PatchJournal.h"
#include "persistence/RecoveryJournal.h"
#include "storage/FileIdentity.h"

namespace tavrin::test {
namespace {

std::vector<uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

class LaunchRecoveryTest : public ScriptedAppTest {
protected:
    // A patch of two regions cut short: the first holds its new bytes, the
    // second still its old ones.
    fs::path interruptedPatch(const fs::path& target) {
        writeFile(target, "NEW1 old2 tail\n");
        const auto identity = storage::FileIdentity::ofPath(target.string()).value();
        const std::vector<persistence::PatchJournal::Entry> entries = {
            {0, bytes("old1"), bytes("NEW1")}, {5, bytes("old2"), bytes("NEW2")}};
        auto journal = persistence::PatchJournal::write(target, identity, entries);
        EXPECT_TRUE(journal);
        persistence::InPlacePatch::markJournalActivity(
            *journal, persistence::InPlacePatch::kJournalActivityBaseSeconds);
        return *journal;
    }
    // The journal of one unsaved edit, as the auto-save left it.
    fs::path unsavedEdit(const fs::path& target, uint64_t offset, std::string_view removed,
                         std::string_view inserted) {
        const auto identity = storage::FileIdentity::ofPath(target.string()).value();
        const fs::path journal = persistence::RecoveryJournal::directoryURL().value() /
                                 "0F4C1A52-8B7E-4D2A-9C3E-1B2D3E4F5A6B.recoveryjournal";
        persistence::RecoveryJournal::Edit edit;
        edit.docOffsetAtEdit = offset;
        edit.originalBytes = bytes(removed);
        edit.insertedBytes = bytes(inserted);
        edit.cursorAfter = {offset + inserted.size(), offset + inserted.size()};
        edit.description = "Replace";
        const std::vector<persistence::RecoveryJournal::Edit> edits = {edit};
        EXPECT_TRUE(persistence::RecoveryJournal::write(
            journal, target, identity, static_cast<double>(::time(nullptr)), edits));
        return journal;
    }
};

TEST_F(LaunchRecoveryTest, RollbackFirstThenTheEditsReplayIntoTheReopenedFile) {
    const fs::path patched = file("patched.log");
    const fs::path patchJournal = interruptedPatch(patched);
    const fs::path edited = file("edited.log", "hello world\n");
    const fs::path oldJournal = unsavedEdit(edited, 6, "world", "there");

    delegate->applicationWillFinishLaunching();
    delegate->applicationDidFinishLaunching();
    // Both questions came during the launch itself, the rollback first.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], "A save of \u201Cpatched.log\u201D was interrupted");
    EXPECT_EQ(asked[1], "Restore unsaved changes?");
    EXPECT_EQ(readFile(patched), "old1 old2 tail\n");
    EXPECT_FALSE(fs::exists(patchJournal));

    // The queued restore opens the file with the edit replayed, unsaved.
    TRY_VERIFY(delegate->windows().size() == 1u);
    auto* controller = delegate->windows().front();
    auto document = controller->tavrinDocument();
    EXPECT_EQ(document->url().filename(), "edited.log");
    const auto snapshot = document->snapshot();
    EXPECT_EQ(snapshot.pieces().bytes({0, snapshot.totalLength()}), bytes("hello there\n"));
    EXPECT_TRUE(document->isDirty());
    EXPECT_EQ(readFile(edited), "hello world\n");
    // The document's own journal took over from the old one.
    const auto ownJournal = document->recoveryJournalURL();
    ASSERT_TRUE(ownJournal);
    EXPECT_TRUE(fs::exists(*ownJournal));
    EXPECT_NE(*ownJournal, oldJournal);
    EXPECT_FALSE(fs::exists(oldJournal));
    // No start window while a restored document is open.
    EXPECT_TRUE(!delegate->startWindow() || !delegate->startWindow()->isVisible());

    ASSERT_TRUE(delegate->perform("saveDocument"));
    TRY_VERIFY_WITH_TIMEOUT(!document->isDirty() && !document->isSaveInProgress(), 30000);
    EXPECT_EQ(readFile(edited), "hello there\n");
}

TEST_F(LaunchRecoveryTest, DiscardedEditsOpenNothingAndTheStartWindowComes) {
    const fs::path edited = file("edited.log", "hello world\n");
    const fs::path journal = unsavedEdit(edited, 6, "world", "there");
    answers = {{"Restore unsaved changes?", 1}};  // Discard
    delegate->applicationDidFinishLaunching();
    EXPECT_EQ(asked, std::vector<std::string>{"Restore unsaved changes?"});
    EXPECT_FALSE(fs::exists(journal));
    TRY_VERIFY(delegate->startWindow() && delegate->startWindow()->isVisible());
    EXPECT_TRUE(delegate->windows().empty());
}

}  // namespace
}  // namespace tavrin::test
