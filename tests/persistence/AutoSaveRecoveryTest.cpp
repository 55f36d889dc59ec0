/*
 * Drives the recovery of unsaved edits from journal files left on disk, from the offer to the
 * replay. offerRestore goes through the recovery folder, puts its questions to a scripted prompt
 * object and returns one request for each journal to be replayed. applyRecoveryRequest then hands
 * such a request to a document, and the counts it gets back decide which alert appears and whether
 * the old journal is deleted. The journals are real files in a folder that successive passes of a
 * loop share, so a pass has to remove what it leaves behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "SaveTestSupport.h"
#include "TestSupport.h"
#include "persistence/AutoSaveRecovery.h"
#include "platform/Paths.h"

namespace tavrin::persistence {
namespace {

using namespace testing;
using namespace AutoSaveRecovery;
using test::writeFile;

// Answers from preset fields and logs each question as a short string such as "changed t.txt" or
// "missing moved.txt". Comparing the whole log checks the number of questions, their kind and
// their target in one step.
struct ScriptedOffer : OfferPrompts {
    bool restore = false;
    MissingTargetChoice missing;
    std::vector<std::string> asked;
    bool confirmRestore(const RecoveryJournal::ParsedJournal& journal, bool changed) override {
        // Only the last path component is logged, since the temporary folder's path is not known
        // to the test tables.
        asked.push_back(std::string(changed ? "changed " : "unchanged ") +
                        fs::path(journal.targetPath).filename().string());
        return restore;
    }
    MissingTargetChoice promptForMissingTarget(
        const RecoveryJournal::ParsedJournal& journal) override {
        asked.push_back("missing " + fs::path(journal.targetPath).filename().string());
        return missing;
    }
};

class AutoSaveRecoveryTest : public test::ManualLoopTest {
protected:
    // Writes a journal for the target into the recovery folder under a fresh UUID name, so several
    // journals for one target can exist side by side.
    fs::path journalFor(const fs::path& target, size_t editCount,
                        std::optional<storage::FileIdentity> identity = std::nullopt) {
        // Without an explicit identity the journal records the target as it is at this moment. A
        // test that wants a changed target must therefore alter it after this call. A target that
        // can't be examined gets a default identity.
        if (!identity)
            identity =
                storage::FileIdentity::ofPath(target.string()).value_or(storage::FileIdentity{});
        std::vector<RecoveryJournal::Edit> edits;
        for (size_t i = 0; i < editCount; ++i)
            edits.push_back({i, bytesOf("a"), bytesOf("b"), {}, {}, "Replace", false});
        fs::path journal =
            RecoveryJournal::directoryURL().value() / (platform::uuidString() + ".recoveryjournal");
        // EXPECT rather than ASSERT, because ASSERT macros can't be used in a function that
        // returns a value.
        EXPECT_TRUE(RecoveryJournal::write(journal, target, *identity, 1'700'000'000.5, edits));
        return journal;
    }
    test::TempDir dir;
    ScriptedOffer prompts;
};

TEST_F(AutoSaveRecoveryTest, OffersEachJournalByTheStateOfItsTarget) {
    struct Case {
        const char* name;
        // Runs once the journal has recorded the target's identity, so whatever it does counts as
        // a change made later.
        std::function<void(const fs::path& target)> afterJournal;
        std::optional<storage::FileIdentity> identity;
        std::string asked;
    };
    const std::vector<Case> cases = {
        {"unchanged", {}, std::nullopt, "unchanged t.txt"},
        {"appended to", [](const fs::path& t) { writeFile(t, "aaaa more"); }, std::nullopt,
         "changed t.txt"},
        {"all-zero identity", {}, storage::FileIdentity{}, "changed t.txt"},
        {"only the device differs", {}, std::nullopt, "unchanged t.txt"},
    };
    for (const auto& c : cases) {
        for (bool restore : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (restore ? " restored" : " discarded"));
            fs::path target = dir / "t.txt";
            writeFile(target, "aaaa");
            auto identity = c.identity;
            // This identity can't stand in the table, because it derives from the file that was
            // written just above. Only the device number is altered, and the expected question is
            // still "unchanged", so that number alone does not mark a target as changed.
            if (std::string(c.name) == "only the device differs") {
                identity = storage::FileIdentity::ofPath(target.string());
                identity->dev += 1;
            }
            // The journal comes before the change. In the other order it would record the identity
            // of "aaaa more", and the case would be reported as unchanged.
            fs::path journal = journalFor(target, 2, identity);
            if (c.afterJournal) c.afterJournal(target);
            // Clears the log of the previous pass, which would otherwise add a second question to
            // the comparison.
            prompts = {};
            prompts.restore = restore;
            auto requests = offerRestore(prompts);
            EXPECT_EQ(prompts.asked, std::vector<std::string>{c.asked});
            EXPECT_EQ(requests.size(), restore ? 1u : 0u);
            // A declined offer deletes the journal at once. An accepted one leaves it in place,
            // because the edits have not been replayed yet at this point.
            EXPECT_EQ(fs::exists(journal), restore);
            if (restore) {
                EXPECT_EQ(requests[0].url, target);
                EXPECT_EQ(requests[0].journalURL, journal);
                EXPECT_EQ(requests[0].edits.size(), 2u);
                // The prefix test is exact enough: "unchanged t.txt" begins with "un", so it
                // yields false.
                EXPECT_EQ(requests[0].targetChanged, c.asked.starts_with("changed"));
                // A journal left here would be offered again in the next pass, giving two
                // questions where one is expected.
                fs::remove(journal);
            }
        }
    }
}

TEST_F(AutoSaveRecoveryTest, OldDamagedAndMissingTargets) {
    fs::path target = dir / "t.txt";
    writeFile(target, "aaaa");
    fs::path old = journalFor(target, 1);
    // Eight days is past the age limit and six days, set below, is within it. Both journals name
    // the same unchanged target, so age is the only thing that separates their fates.
    test::setModificationAge(old, 8 * 86'400);
    fs::path recent = journalFor(target, 1);
    test::setModificationAge(recent, 6 * 86'400);
    fs::path damaged = RecoveryJournal::directoryURL().value() / "BAD.recoveryjournal";
    // Four bytes that do not parse as a journal. The file is deleted without a question.
    writeFile(damaged, "TVRX");
    // Here the folder that would hold the target is absent too, not just the file. Such a journal
    // is kept and nothing is asked, unlike in MovedTargetChoices, where the folder exists and the
    // user is prompted.
    fs::path unmounted = journalFor(dir / "gone" / "x.txt", 1, storage::FileIdentity{});
    // With false, the recent journal would be discarded and the check that it still exists would
    // fail.
    prompts.restore = true;
    auto requests = offerRestore(prompts);
    EXPECT_EQ(prompts.asked, std::vector<std::string>{"unchanged t.txt"});
    EXPECT_EQ(requests.size(), 1u);
    EXPECT_FALSE(fs::exists(old));
    EXPECT_FALSE(fs::exists(damaged));
    EXPECT_TRUE(fs::exists(recent));
    EXPECT_TRUE(fs::exists(unmounted));
}

// Only regular files of the user are read as journals: a named pipe would
// block the launch, and a link would offer edits from outside the folder.
// Both are removed like any unreadable journal; what the link names stays.
TEST_F(AutoSaveRecoveryTest, APipeOrALinkInTheFolderIsNoJournal) {
    fs::path target = dir / "t.txt";
    writeFile(target, "aaaa");
    const fs::path folder = RecoveryJournal::directoryURL().value();
    const fs::path outside = dir / "outside.recoveryjournal";
    // Moves a well-formed journal out of the folder, so the link below leads to readable content.
    // Its refusal is then due to the link and not to damaged data.
    fs::rename(journalFor(target, 1), outside);
    const fs::path link = folder / "LINK.recoveryjournal";
    fs::create_symlink(outside, link);
    const fs::path pipe = folder / "PIPE.recoveryjournal";
    // Asserted because without a pipe the later check that it is gone would pass without testing
    // anything.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    prompts.restore = true;
    auto requests = offerRestore(prompts);
    EXPECT_TRUE(prompts.asked.empty());
    EXPECT_TRUE(requests.empty());
    // symlink_status looks at the entry itself. A plain exists would follow the link and report on
    // the file outside.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(pipe)));
    EXPECT_TRUE(fs::exists(outside));
}

TEST_F(AutoSaveRecoveryTest, MovedTargetChoices) {
    fs::path located = dir / "found.txt";
    writeFile(located, "aaaa");
    // The flag says whether the journal is still there after the offer. Locating keeps it because
    // the replay is still to come, and keeping leaves it for a later offer; only discarding
    // deletes it.
    const std::pair<MissingTargetChoice, bool> choices[] = {
        {{MissingTargetChoice::Kind::locate, located}, true},
        {{MissingTargetChoice::Kind::discard, {}}, false},
        {{MissingTargetChoice::Kind::keep, {}}, true},
    };
    for (const auto& [choice, journalStays] : choices) {
        // The target is never created but its folder exists, which is what leads to the
        // missing-target question.
        fs::path journal = journalFor(dir / "moved.txt", 1, storage::FileIdentity{});
        prompts = {};
        prompts.missing = choice;
        auto requests = offerRestore(prompts);
        EXPECT_EQ(prompts.asked, std::vector<std::string>{"missing moved.txt"});
        EXPECT_EQ(fs::exists(journal), journalStays);
        if (choice.kind == MissingTargetChoice::Kind::locate) {
            ASSERT_EQ(requests.size(), 1u);
            // The request carries the path the user chose, not the one recorded in the journal.
            EXPECT_EQ(requests[0].url, located);
            EXPECT_TRUE(requests[0].located);
        } else {
            EXPECT_TRUE(requests.empty());
        }
        // After a discard the file is already gone; fs::remove then just returns false.
        fs::remove(journal);
    }
}

// Needs no fixture: the text functions work on a journal built in memory, and the path in it does
// not have to exist.
TEST(AutoSaveRecoveryTexts, PromptsUseTheEditCountAndName) {
    RecoveryJournal::ParsedJournal journal;
    journal.targetPath = "/logs/app.log";
    // Only the number of edits reaches the text: one gives "1 unsaved edit", two give "2 unsaved
    // edits".
    journal.edits.resize(1);
    auto unchanged = restorePrompt(journal, false, "1/2/26, 10:00");
    EXPECT_EQ(unchanged.message, "Restore unsaved changes?");
    EXPECT_EQ(unchanged.informative,
              "Tavrin has 1 unsaved edit for \u201Capp.log\u201D from 1/2/26, 10:00. Open the file "
              "and replay them?");
    EXPECT_EQ(unchanged.buttons, (std::vector<std::string>{"Restore", "Discard"}));
    journal.edits.resize(2);
    auto changed = restorePrompt(journal, true, "D");
    EXPECT_EQ(changed.message, "Restore unsaved changes to a file that has changed?");
    EXPECT_TRUE(changed.informative.starts_with(
        "Tavrin has 2 unsaved edits for \u201Capp.log\u201D from D, but"));
    // The button order flips with the state of the file. Restore comes first for an unchanged
    // file, Discard for a changed one.
    EXPECT_EQ(changed.buttons, (std::vector<std::string>{"Discard", "Restore Anyway"}));
    auto moved = missingTargetPrompt(journal);
    EXPECT_EQ(
        moved.informative,
        "Tavrin has 2 unsaved edits for \u201Capp.log\u201D, but the file is no longer at "
        "/logs/app.log. If "
        "you moved or renamed it, locate it and the edits will be replayed there; any edit whose "
        "surrounding bytes no longer match will be skipped.");
    EXPECT_EQ(moved.buttons, (std::vector<std::string>{"Locate\u2026", "Discard", "Decide Later"}));
    EXPECT_EQ(locatePanelMessage(journal), "Choose the current location of \u201Capp.log\u201D");
}

// A document stand-in: replays by a script and writes its own journal.
struct ReplayDocument : ReplayTarget {
    // Written as applied, not applied, read-only: {2, 3, false} is a replay that stopped at the
    // third of five edits.
    ReplayCounts counts;
    // Left empty, it plays a document that can't write a journal of its own.
    std::optional<fs::path> ownJournal;
    bool journalWritten = false;
    ReplayCounts replayRecoveredEdits(const std::vector<storage::UndoEntry>&) override {
        return counts;
    }
    std::optional<fs::path> journalNow() override {
        // Set even when no path is returned, so a test can tell that the journal was requested
        // apart from whether one was written.
        journalWritten = true;
        if (ownJournal) writeFile(*ownJournal, "journal");
        return ownJournal;
    }
};

struct RecordedAlerts : AlertSink {
    std::vector<AlertText> shown;
    void showAlert(const AlertText& alert) override { shown.push_back(alert); }
};

TEST_F(AutoSaveRecoveryTest, ReplayOutcomesDecideTheAlertAndTheJournal) {
    struct Case {
        const char* name;
        ReplayCounts counts;
        bool changed, located, hasOwnJournal;
        std::string alert;  // message of the alert shown, empty for none
        bool oldJournalStays;
    };
    // The old journal survives in three situations: the document is read-only, edits were applied
    // but the document has no journal of its own to take over, or nothing fitted a file the user
    // located. When nothing fits at the original path it is deleted.
    const Case cases[] = {
        {"all applied", {5, 0, false}, false, false, true, "", false},
        {"all applied, no journal writer", {5, 0, false}, false, false, false, "", true},
        {"read-only", {0, 5, true}, false, false, true, "Recovered edits were not applied", true},
        {"third of five stops",
         {2, 3, false},
         false,
         false,
         true,
         "Some recovered edits couldn't be restored",
         false},
        {"first stops",
         {0, 5, false},
         false,
         false,
         true,
         "Some recovered edits couldn't be restored",
         false},
        {"into a changed file",
         {5, 0, false},
         true,
         false,
         true,
         "Review recovered edits before saving",
         false},
        {"into a located file",
         {5, 0, false},
         true,
         true,
         true,
         "Review recovered edits before saving",
         false},
        {"nothing fits the located file",
         {0, 5, false},
         true,
         true,
         true,
         "Some recovered edits couldn't be restored",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path journal = dir / "old.recoveryjournal";
        // Written anew in each pass, since several cases delete it.
        writeFile(journal, "old");
        RestoreRequest request{dir / "t.txt", std::vector<storage::UndoEntry>(5), journal,
                               c.changed, c.located};
        ReplayDocument document;
        document.counts = c.counts;
        if (c.hasOwnJournal) document.ownJournal = dir / "own.recoveryjournal";
        RecordedAlerts alerts;
        applyRecoveryRequest(request, document, alerts);
        if (c.alert.empty()) {
            EXPECT_TRUE(alerts.shown.empty());
        } else {
            ASSERT_EQ(alerts.shown.size(), 1u);
            EXPECT_EQ(alerts.shown[0].message, c.alert);
        }
        EXPECT_EQ(fs::exists(journal), c.oldJournalStays);
        // A journal of the document's own is requested exactly when at least one edit went in.
        EXPECT_EQ(document.journalWritten, c.counts.applied > 0);
    }
}

TEST_F(AutoSaveRecoveryTest, ReplayAlertTexts) {
    fs::path journal = dir / "old.recoveryjournal";
    writeFile(journal, "old");
    RestoreRequest request{dir / "t.txt", std::vector<storage::UndoEntry>(5), journal, false, true};
    ReplayDocument document;
    document.counts = {0, 5, false};
    RecordedAlerts alerts;
    applyRecoveryRequest(request, document, alerts);
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].informative,
              "0 of 5 recovered edits were replayed. The file's content no longer matches where "
              "the remaining 5 "
              "would apply \u2014 they were skipped to avoid corrupting the file. Nothing has been "
              "written to "
              "disk; review the document before saving. The recovery data is kept \u2014 Tavrin "
              "will offer to "
              "restore it again the next time it launches.");

    // One edit switches the text to the singular. The old journal is still on disk, because the
    // first call kept it, so it is not written again.
    request.edits.resize(1);
    document.counts = {0, 1, true};
    // Without this, at(0) below would read the alert from the first call.
    alerts.shown.clear();
    applyRecoveryRequest(request, document, alerts);
    EXPECT_EQ(alerts.shown.at(0).informative,
              "\u201Ct.txt\u201D opened read-only, so its 1 recovered edit couldn't be replayed. "
              "The recovery data "
              "is kept \u2014 Tavrin will offer to restore it again the next time it launches. "
              "Reopen the file "
              "writable to restore now.");
    EXPECT_EQ(postponedAlert(request).informative,
              "The unsaved edits for \u201Ct.txt\u201D are kept. Tavrin will offer to restore them "
              "the next time "
              "it launches.");
}

}  // namespace
}  // namespace tavrin::persistence
