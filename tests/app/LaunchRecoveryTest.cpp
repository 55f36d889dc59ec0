// Crash recovery at launch through the real application: a killed run left
// a patch journal over a partly written file and a recovery journal of
// unsaved edits; the launch asks about the rollback first, then reopens the
// edited file with the edits replayed and unsaved.

#include <QTest>

#include "Eventually.h"
#include "SessionTestSupport.h"
#include "app/Application.h"
#include "app/InstanceChannel.h"
#include "app/SessionRecords.h"
#include "app/StartWindowController.h"
#include "document/TavrinDocument.h"
#include "persistence/InPlacePatch.h"
#include "persistence/PatchJournal.h"
#include "persistence/RecoveryJournal.h"
#include "platform/UserDefaults.h"
#include "storage/FileIdentity.h"

namespace tavrin::test {
namespace {

std::vector<uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// The leftovers of a killed run, as the launch finds them.
struct KilledRunLeftovers {
    // A patch of two regions cut short: the first holds its new bytes, the
    // second still its old ones.
    static fs::path interruptedPatch(const fs::path& target) {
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
    static fs::path unsavedEdit(const fs::path& target, uint64_t offset, std::string_view removed,
                                std::string_view inserted,
                                const std::string& uuid = "0F4C1A52-8B7E-4D2A-9C3E-1B2D3E4F5A6B") {
        const auto identity = storage::FileIdentity::ofPath(target.string()).value();
        const fs::path journal =
            persistence::RecoveryJournal::directoryURL().value() / (uuid + ".recoveryjournal");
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

class LaunchRecoveryTest : public ScriptedAppTest, protected KilledRunLeftovers {};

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

// TAVRIN_QUIT_AFTER_MS through the application object, on the manual main
// loop: the timed quit, armed before the launch, comes while a launch
// question is up (time passes while it waits for its answer), dismisses it
// and ends the application. What was not decided stays for the next launch:
// the interrupted save, the unsaved edits, the stored session; nothing more
// is asked and nothing opens.
class TimedQuitTest : public ManualLoopTest, protected KilledRunLeftovers {
protected:
    void SetUp() override {
        ManualLoopTest::SetUp();
        uiApplication();
        platform::UserDefaults::resetStandard();
        persistence::ui::setAlertResponder([this](QMessageBox& box) {
            asked.push_back(box.text().toStdString());
            // The question is up: time passes while it waits.
            loop().advance(kQuitAfterMilliseconds / 1000.0);
            quitWhileAsked.push_back(instance->timedQuitCame());
            // Dismissed by the quit; else the first button.
            return instance->timedQuitCame() ? -1 : 0;
        });
    }
    void TearDown() override {
        instance.reset();
        persistence::ui::setAlertResponder(nullptr);
        ManualLoopTest::TearDown();
        platform::UserDefaults::resetStandard();
    }
    fs::path file(const std::string& name, std::string_view text) {
        const fs::path path = home() / name;
        writeFile(path, text);
        return path;
    }
    static constexpr int kQuitAfterMilliseconds = 300;
    std::unique_ptr<app::ApplicationInstance> instance;
    std::vector<std::string> asked;
    std::vector<bool> quitWhileAsked;
};

TEST_F(TimedQuitTest, TheTimedQuitEndsTheApplicationWhileALaunchQuestionIsUp) {
    struct Case {
        const char* name;
        bool interruptedSave;
        std::string firstQuestion;
    };
    const std::vector<Case> cases = {
        {"during the rollback question", true, "A save of \u201Cpatched.log\u201D was interrupted"},
        {"during the first restore question", false, "Restore unsaved changes?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asked.clear();
        quitWhileAsked.clear();
        fs::remove_all(home() / "data");
        const fs::path session = home() / "session.log";
        const std::string patchedBytes = "NEW1 old2 tail\n";
        const fs::path patched = home() / "patched.log";
        std::optional<fs::path> patchJournal;
        if (c.interruptedSave) patchJournal = interruptedPatch(patched);
        const fs::path first = file("first.log", "hello world\n");
        const fs::path second = file("second.log", "good morning\n");
        const std::vector<fs::path> journals = {
            unsavedEdit(first, 6, "world", "there", "0F4C1A52-8B7E-4D2A-9C3E-1B2D3E4F5A6B"),
            unsavedEdit(second, 5, "morning", "evening", "1A2B3C4D-8B7E-4D2A-9C3E-1B2D3E4F5A6B")};
        app::SessionStore::save(app::SessionSnapshot{
            {window::SessionWindowState{.path = file("session.log", "s\n").string()}}, 1234.0});

        instance = std::make_unique<app::ApplicationInstance>();
        int quits = 0;
        int loopsEnded = 0;
        instance->delegate().quitApplication = [&] { ++quits; };
        instance->endEventLoops = [&] { ++loopsEnded; };
        instance->quitAfter(kQuitAfterMilliseconds);
        instance->launch(app::InstanceChannel::defaultSocketPath(), {});
        loop().runPending();

        // One question, up when the quit came; it ended the application.
        EXPECT_EQ(asked, std::vector<std::string>{c.firstQuestion});
        EXPECT_EQ(quitWhileAsked, std::vector<bool>{true});
        EXPECT_TRUE(instance->timedQuitCame());
        EXPECT_EQ(quits, 1);
        EXPECT_EQ(loopsEnded, 1);
        EXPECT_TRUE(instance->delegate().windows().empty());
        // Nothing was decided: everything is there for the next launch.
        if (patchJournal) {
            EXPECT_TRUE(fs::exists(*patchJournal));
            EXPECT_EQ(readFile(patched), patchedBytes);
        }
        for (const auto& journal : journals) EXPECT_TRUE(fs::exists(journal)) << journal;
        EXPECT_EQ(readFile(first), "hello world\n");
        const auto stored = app::SessionStore::load();
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->savedAt, 1234.0);
        ASSERT_EQ(stored->windows.size(), 1u);
        EXPECT_EQ(stored->windows.front().path, session.string());
        instance.reset();
    }
}

}  // namespace
}  // namespace tavrin::test
