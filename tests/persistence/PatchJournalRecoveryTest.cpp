/*
 * Drives the launch-time scan that settles patch journals left behind by an interrupted in-place
 * save. Most tests put a target on disk, write a real journal for its regions and run the scan
 * with scripted answers. They then check which questions came up, what the target holds and
 * whether the journal is still there. The scan is given no path and finds its journals in the
 * shared scratch folder, so one that a round leaves behind would show up in the next. The last
 * test pins the wording and button order of the alerts.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "SaveTestSupport.h"
#include "TestSupport.h"
#include "persistence/InPlacePatch.h"
#include "persistence/PatchJournal.h"
#include "persistence/PatchJournalRecovery.h"

namespace tavrin::persistence {
namespace {

using namespace testing;
using PatchJournal::Entry;
using test::readFile;
using test::writeFile;

// Answers the questions from a script and records what was asked.
struct ScriptedPrompts : PatchJournalRecovery::Prompts {
    bool answer = false;
    // One string per callback in call order, so a single comparison catches a missing, extra or
    // misplaced question.
    std::vector<std::string> asked;
    bool confirmRestoreOverExternalChange(const fs::path& target) override {
        asked.push_back("changed " + target.filename().string());
        return answer;
    }
    bool confirmRestorePartialSave(const fs::path& target, size_t regionCount) override {
        // The count covers the regions in the journal, not those already written: "Abcdef" with
        // three regions, of which only the first is new, gives 3.
        asked.push_back("partial " + target.filename().string() + " " +
                        std::to_string(regionCount));
        return answer;
    }
    void reportRestoreFailed(const fs::path& target) override {
        asked.push_back("failed " + target.filename().string());
    }
};

class PatchJournalRecoveryTest : public test::ManualLoopTest {
protected:
    // Writes `onDisk` to the target and a journal of the given regions.
    fs::path journalFor(const fs::path& target, std::string_view onDisk,
                        std::vector<Entry> entries) {
        writeFile(target, onDisk);
        // Taken after the content is written, because the identity covers size and modification
        // time; a later write could make the target look changed to the scan.
        auto identity = storage::FileIdentity::ofPath(target.string()).value();
        auto journal = PatchJournal::write(target, identity, entries);
        EXPECT_TRUE(journal);
        // As a patch does: the journal marks the time its writes may take.
        InPlacePatch::markJournalActivity(*journal, InPlacePatch::kJournalActivityBaseSeconds);
        return *journal;
    }
    // An empty `post` gives the entry that a version 1 journal parses to, one without a
    // post-image.
    static Entry region(uint64_t offset, std::string_view pre, std::string_view post) {
        return {offset, bytesOf(pre), bytesOf(post)};
    }
    test::TempDir dir;
    ScriptedPrompts prompts;
};

TEST_F(PatchJournalRecoveryTest, DecidesFromTheBytesOfEachRegion) {
    struct Case {
        const char* name;
        std::string onDisk;
        std::vector<Entry> entries;
        bool answer;
        std::vector<std::string> asked;
        std::string after;
    };
    // The scan compares the bytes of each region with the old and the new image. All new or all
    // old leaves nothing to settle, so no question is asked. A mixture counts as a partial write,
    // while one byte of neither image makes the target count as changed: in "WXQd" against "abcd"
    // and "WXYZ", W, X and d fit but Q does not. A region past the end, such as two bytes at
    // offset 1 of "ab", counts as changed too.
    const std::vector<Case> cases = {
        {"patch completed", "ABC", {region(0, "a", "A"), region(2, "c", "C")}, true, {}, "ABC"},
        {"patch never wrote", "abc", {region(0, "a", "A"), region(2, "c", "C")}, true, {}, "abc"},
        {"no regions", "abc", {}, true, {}, "abc"},
        {"partly written, restored",
         "Abcdef",
         {region(0, "a", "A"), region(2, "c", "C"), region(4, "e", "E")},
         true,
         {"partial t.txt 3"},
         "abcdef"},
        {"partly written, kept",
         "Abcdef",
         {region(0, "a", "A"), region(2, "c", "C")},
         false,
         {"partial t.txt 2"},
         "Abcdef"},
        // A write cut inside a region leaves new bytes up to a point (or new
        // pages among old ones): the patch's own doing, rolled back by default.
        {"a write cut inside a region, restored",
         "WXcd-EF",
         {region(0, "abcd", "WXYZ"), region(5, "ef", "EF")},
         true,
         {"partial t.txt 2"},
         "abcd-ef"},
        {"new bytes among old ones, kept",
         "aXcZ",
         {region(0, "abcd", "WXYZ")},
         false,
         {"partial t.txt 1"},
         "aXcZ"},
        {"a byte of neither image in a region",
         "WXQd",
         {region(0, "abcd", "WXYZ")},
         false,
         {"changed t.txt"},
         "WXQd"},
        {"changed since, skipped", "xbc", {region(0, "a", "A")}, false, {"changed t.txt"}, "xbc"},
        {"changed since, restored anyway",
         "xbc",
         {region(0, "a", "A")},
         true,
         {"changed t.txt"},
         "abc"},
        {"old journal without post-images",
         "Abc",
         {region(0, "a", ""), region(1, "b", "")},
         false,
         {"changed t.txt"},
         "Abc"},
        {"region past the end", "ab", {region(1, "bc", "BC")}, false, {"changed t.txt"}, "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path target = dir / "t.txt";
        fs::path journal = journalFor(target, c.onDisk, c.entries);
        // Clears the questions of the previous round. The answer is reset as well, so it has to be
        // set after this.
        prompts = {};
        prompts.answer = c.answer;
        PatchJournalRecovery::scanAtLaunch(prompts);
        EXPECT_EQ(prompts.asked, c.asked);
        EXPECT_EQ(readFile(target), c.after);
        // The journal goes whatever the answer was: declining is final, and the question does not
        // return at the next launch.
        EXPECT_FALSE(fs::exists(journal));
    }
}

TEST_F(PatchJournalRecoveryTest, ATargetChangedAfterThePatchIsNeverRolledBackByDefault) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
    };
    // The target holds a new `A` beside an old `b`, which by its bytes alone would be a partial
    // write. The identity turns the question into "changed": the renamed copy has the same bytes
    // but another inode, the second case a modification time later than the mark allows, the third
    // a larger size.
    const Case cases[] = {
        {"saved over by another file",
         [](const fs::path& target) {
             fs::path copy = target.string() + ".new";
             writeFile(copy, readFile(target));
             fs::rename(copy, target);
         }},
        {"modified after the journal's mark",
         [](const fs::path& target) {
             touchLater(target, static_cast<int>(InPlacePatch::kJournalActivityBaseSeconds) + 5);
         }},
        // A patch keeps the size; within the mark's time only the size tells.
        {"grown by another program",
         [](const fs::path& target) { writeFile(target, readFile(target) + "appended\n"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path target = dir / "t.txt";
        fs::path journal = journalFor(target, "Abc", {region(0, "a", "A"), region(1, "b", "B")});
        c.change(target);
        prompts = {};
        prompts.answer = false;  // the default button
        const std::string changed = readFile(target);
        PatchJournalRecovery::scanAtLaunch(prompts);
        EXPECT_EQ(prompts.asked, std::vector<std::string>{"changed t.txt"});
        EXPECT_EQ(readFile(target), changed);
        EXPECT_FALSE(fs::exists(journal));
    }
}

TEST_F(PatchJournalRecoveryTest, MissingTargetsAndDamagedJournals) {
    // Folder gone too (an unmounted volume): the journal waits.
    fs::path gone = dir / "volume" / "t.txt";
    // The folder must exist while the journal is made, since the target is written and its
    // identity taken there.
    fs::create_directories(gone.parent_path());
    fs::path kept = journalFor(gone, "Abc", {region(0, "a", "A"), region(1, "b", "B")});
    fs::remove_all(gone.parent_path());
    // Deleted from a folder that exists: nothing to roll back.
    fs::path deleted = dir / "deleted.txt";
    fs::path removed = journalFor(deleted, "Abc", {region(0, "a", "A"), region(1, "b", "B")});
    fs::remove(deleted);
    // A damaged header.
    fs::path damaged = storage::ScratchDirectory::url().value() / "DAMAGED-patchjournal";
    // Four bytes are too few for a header. The name ends like a real journal's, so the scan picks
    // the file up, and deletes it without a question.
    writeFile(damaged, "TVPX");

    PatchJournalRecovery::scanAtLaunch(prompts);
    EXPECT_TRUE(prompts.asked.empty());
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_FALSE(fs::exists(removed));
    EXPECT_FALSE(fs::exists(damaged));
}

TEST_F(PatchJournalRecoveryTest, AFailedRollbackKeepsTheJournalForTheNextLaunch) {
    fs::path target = dir / "ro.txt";
    fs::path journal = journalFor(target, "Abc", {region(0, "a", "A"), region(1, "b", "B")});
    // Taking away write permission changes neither size nor modification time, so the target still
    // passes for the one in the journal and the first question is the partial one.
    std::vector<std::string> expected = {"partial ro.txt 2", "failed ro.txt"};
    if (::geteuid() == 0) {
        // Root writes read-only files: a folder in the file's place cannot be
        // written either (and matches neither image).
        fs::remove(target);
        fs::create_directory(target);
        expected = {"changed ro.txt", "failed ro.txt"};
    } else {
        ::chmod(target.c_str(), 0444);
    }
    prompts.answer = true;
    PatchJournalRecovery::scanAtLaunch(prompts);
    EXPECT_EQ(prompts.asked, expected);
    EXPECT_TRUE(fs::exists(journal));
    // Clears the record only, so the second scan still answers true, tries again and fails in the
    // same way.
    prompts.asked.clear();
    PatchJournalRecovery::scanAtLaunch(prompts);
    EXPECT_EQ(prompts.asked, expected);
}

TEST(PatchJournalRecoveryAlerts, Texts) {
    auto one = PatchJournalRecovery::partlyWrittenAlert("a.log", 1);
    EXPECT_EQ(one.message, "A save of \u201Ca.log\u201D was interrupted");
    EXPECT_EQ(one.informative,
              "The file was left partially written (1 region affected) \u2014 its content "
              "currently matches "
              "neither the previous save nor the interrupted one. Restore rolls it back to the "
              "last fully "
              "saved content.");
    // Restore stands first here, but Skip Restore in the alert for a changed file: a partial save
    // is rolled back by default, an outside change is not.
    EXPECT_EQ(one.buttons, (std::vector<std::string>{"Restore", "Keep As-Is"}));
    EXPECT_NE(PatchJournalRecovery::partlyWrittenAlert("a.log", 3)
                  .informative.find("(3 regions affected)"),
              std::string::npos);
    auto changed = PatchJournalRecovery::changedSinceAlert("a.log");
    EXPECT_EQ(changed.buttons, (std::vector<std::string>{"Skip Restore", "Restore Anyway"}));
    auto failed = PatchJournalRecovery::rollbackFailedAlert("a.log");
    EXPECT_EQ(failed.style, PatchJournalRecovery::AlertText::Style::critical);
    EXPECT_EQ(failed.message, "Couldn't restore \u201Ca.log\u201D");
}

}  // namespace
}  // namespace tavrin::persistence
