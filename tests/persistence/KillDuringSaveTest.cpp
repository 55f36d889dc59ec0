// A child process is killed with SIGKILL at a random step of a save; the file
// must then hold either the old or the new content, byte for byte, once the
// launch rollback has run. TAVRIN_KILL_RUNS sets the number of runs of each
// strategy (a few dozen by default, to keep the test binary quick).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "SaveTestSupport.h"
#include "TestSupport.h"
#include "persistence/AtomicRewrite.h"
#include "persistence/DurableFile.h"
#include "persistence/InPlacePatch.h"
#include "persistence/PatchJournalRecovery.h"

namespace tavrin::persistence {
namespace {

using namespace testing;
using test::readFile;
using test::writeFile;

int runCount() {
    const char* text = std::getenv("TAVRIN_KILL_RUNS");
    return text ? std::max(1, std::atoi(text)) : 20;
}

// Counts the file steps of a save and kills the process at step `killAt`.
// With `refuseCopies`, every file-to-file copy is refused (the save writes
// the bytes instead).
void installKillSwitch(int killAt, bool refuseCopies = false) {
    static int steps;
    static int target;
    steps = 0;
    target = killAt;
    auto step = [] {
        if (steps++ == target) ::raise(SIGKILL);
    };
    DurableHooks hooks;
    hooks.beforeWrite = [step](int, size_t) {
        step();
        return 0;
    };
    hooks.beforeSync = [step](int) {
        step();
        return 0;
    };
    hooks.beforeRename = [step](const fs::path&, const fs::path&) {
        step();
        return 0;
    };
    hooks.beforeCopy = [step, refuseCopies](int, int, size_t) {
        step();
        return refuseCopies ? EOPNOTSUPP : 0;
    };
    hooks.trace = [step](std::string_view what, const fs::path&) {
        if (what == "remove" || what == "syncFolder") step();
    };
    setDurableHooks(hooks);
    InPlacePatch::setPwriteHook(
        [step](int, std::span<const uint8_t>, uint64_t) -> std::optional<ssize_t> {
            step();
            return std::nullopt;
        });
}

// Runs `work` in a child killed at step `killAt`; true when it was killed.
bool runKilled(int killAt, const std::function<void()>& work, bool refuseCopies = false) {
    pid_t child = ::fork();
    if (child == 0) {
        installKillSwitch(killAt, refuseCopies);
        work();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

struct RestoreEverything : PatchJournalRecovery::Prompts {
    int changedSince = 0;
    bool confirmRestoreOverExternalChange(const fs::path&) override {
        ++changedSince;
        return false;
    }
    bool confirmRestorePartialSave(const fs::path&, size_t) override {
        ++partlyWritten;
        return true;
    }
    int partlyWritten = 0;
    void reportRestoreFailed(const fs::path&) override { ADD_FAILURE() << "rollback failed"; }
};

class KillDuringSaveTest : public test::ManualLoopTest {
protected:
    test::TempDir dir;
    std::mt19937 random{20261212};

    std::string randomText(size_t length) {
        std::uniform_int_distribution<int> letter('a', 'z');
        std::string text(length, ' ');
        for (auto& c : text) c = static_cast<char>(letter(random));
        return text;
    }
};

TEST_F(KillDuringSaveTest, InPlacePatchThenLaunchRollback) {
    const int runs = runCount();
    int killed = 0, endedOld = 0, endedNew = 0, rolledBack = 0;
    for (int run = 0; run < runs; ++run) {
        fs::path target = dir / "patched.txt";
        const std::string before = randomText(1 << 16);
        writeFile(target, before);
        // Up to 40 regions typed over, each with different bytes.
        std::string after = before;
        std::vector<storage::UndoEntry> entries;
        int regions = std::uniform_int_distribution<int>(1, 40)(random);
        for (int i = 0; i < regions; ++i) {
            size_t length = std::uniform_int_distribution<size_t>(1, 600)(random);
            size_t at = static_cast<size_t>(i) * 1600 +
                        std::uniform_int_distribution<size_t>(0, 900)(random);
            std::string replacement = before.substr(at, length);
            for (auto& c : replacement) c = static_cast<char>(c == 'Z' ? 'Y' : 'Z');
            after.replace(at, length, replacement);
            entries.push_back(entry(at, before.substr(at, length), replacement));
        }
        int killAt = std::uniform_int_distribution<int>(0, regions + 14)(random);
        killed += runKilled(killAt, [&] {
            auto file = LoadedFile::load(target);
            std::vector<const storage::UndoEntry*> leaves;
            for (const auto& e : entries) leaves.push_back(&e);
            InPlacePatch::Request request{target, InPlacePatch::patchEdits(leaves), 0,
                                          file.baseline()};
            InPlacePatch::State state;
            (void)InPlacePatch::patch(request, state);
        });
        RestoreEverything prompts;
        PatchJournalRecovery::scanAtLaunch(prompts);
        std::string now = readFile(target);
        ASSERT_TRUE(now == before || now == after) << "run " << run << " killed at step " << killAt;
        (now == before ? endedOld : endedNew) += 1;
        rolledBack += prompts.partlyWritten;
        EXPECT_EQ(prompts.changedSince, 0) << "run " << run;
        EXPECT_TRUE(patchJournalsInScratch().empty());
    }
    std::cout << "[kill] in-place patch: " << runs << " runs, " << killed << " killed mid-save, "
              << endedOld << " ended old (" << rolledBack << " rolled back), " << endedNew
              << " ended new\n";
    EXPECT_GT(killed, 0);
}

// The rewrite copies unchanged stretches file to file; where copies are
// refused it writes every byte. Both roads are killed at random steps.
TEST_F(KillDuringSaveTest, AtomicRewrite) {
    const int runs = runCount();
    for (bool refuseCopies : {false, true}) {
        int killed = 0, endedNew = 0;
        for (int run = 0; run < runs; ++run) {
            fs::path target = dir / "rewritten.txt";
            const std::string before =
                randomText(std::uniform_int_distribution<size_t>(0, 5 << 20)(random));
            writeFile(target, before);
            const std::string inserted = randomText(100);
            // Every copy, every write slice, the syncs and the rename are kill
            // points; a few past the end let the save complete.
            int steps =
                (refuseCopies ? static_cast<int>(before.size() / AtomicRewrite::kWriteSliceBytes)
                              : 3) +
                8;
            int killAt = std::uniform_int_distribution<int>(0, steps)(random);
            killed += runKilled(
                killAt,
                [&] {
                    auto file = LoadedFile::load(target);
                    file.table->insert(inserted, file.table->totalLength() / 2);
                    AtomicRewrite::Request request;
                    request.target = target;
                    request.snapshot = file.table->snapshot();
                    request.checkAgainst = file.baseline();
                    (void)AtomicRewrite::rewrite(request);
                },
                refuseCopies);
            std::string after = before;
            after.insert(before.size() / 2, inserted);
            std::string now = readFile(target);
            ASSERT_TRUE(now == before || now == after)
                << "run " << run << " killed at step " << killAt << " refused " << refuseCopies;
            endedNew += now == after && now != before;
            // What a killed rewrite leaves (a private folder beside the file,
            // up to a whole copy of it) goes at the next launch's sweep, at
            // once, and so does the note that led there.
            AtomicRewrite::removeLeftoversOfEndedProcesses();
            ASSERT_TRUE(leftoverReplacementFolders(dir.path()).empty())
                << "run " << run << " killed at step " << killAt;
            ASSERT_TRUE(replacementNotesInScratch().empty());
        }
        std::cout << "[kill] atomic rewrite (" << (refuseCopies ? "copies refused" : "copies")
                  << "): " << runs << " runs, " << killed << " killed mid-save, " << endedNew
                  << " ended new\n";
        EXPECT_GT(killed, 0);
    }
}

}  // namespace
}  // namespace tavrin::persistence
