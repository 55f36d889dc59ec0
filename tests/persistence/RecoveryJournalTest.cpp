/*
 * Checks how the recovery journal, a list of edits for one target, is encoded, parsed, saved and
 * cleaned up. The format tests compare exact bytes and cut or damage them in memory. In the file
 * tests a write goes to a temporary file beside the journal and takes its place by rename: a
 * failure before that leaves the old journal whole, one after it leaves the new journal in place.
 * Durable hooks record the steps or inject errors and must be cleared after use. Leftover
 * temporary files are removed by name and age.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>

#include "FolderSyncFault.h"
#include "JournalBytes.h"
#include "TestSupport.h"
#include "persistence/DurableFile.h"
#include "persistence/RecoveryJournal.h"
#include "platform/Paths.h"

namespace tavrin::persistence {
namespace {

namespace fs = std::filesystem;
using storage::FileIdentity;
using test::fileMode;
using test::readFile;
using test::writeFile;
using Edit = RecoveryJournal::Edit;

using testing::journalBytes;
using testing::journalHex;

const fs::path kJournalURL = "/recovery/ABC.recoveryjournal";

std::string parseError(std::span<const uint8_t> data) {
    auto parsed = RecoveryJournal::parse(data, kJournalURL);
    return parsed ? "parsed" : parsed.error().description();
}

// Each number differs, so swapped fields would show in the bytes. The two pairs are the cursor
// before and after the edit, each as anchor and head, and the last field is the batch flag.
Edit typing() {
    return {0x0102030405060708ull,
            journalBytes("ab"),
            journalBytes("XYZ"),
            {0x11, 0x12},
            {0x21, 0x22},
            "Typing",
            true};
}

// Path "/t", identity 1…5, written at 1,700,000,000.75 and one edit.
constexpr std::string_view kOneEditHex =
    "5456524A 01000000 02000000 2F74"
    " 0100000000000000 0200000000000000 0300000000000000 0400000000000000 0500000000000000"
    " 00F1536500000000 01000000"
    " 0807060504030201 02000000 6162 03000000 58595A"
    " 1100000000000000 1200000000000000 2100000000000000 2200000000000000"
    " 06000000 547970696E67 01";

TEST(RecoveryJournalFormat, EncodesEveryFieldLittleEndian) {
    Edit edits[] = {typing()};
    // The time loses its fraction: 1,700,000,000.75 is stored as the whole number 0x6553F100,
    // which is 1,700,000,000, in eight bytes.
    auto encoded =
        RecoveryJournal::encode("/t", FileIdentity{1, 2, 3, 4, 5}, 1'700'000'000.75, edits);
    EXPECT_EQ(encoded, journalHex(kOneEditHex));
    // 64 bytes of header, 2 of path, then 53 fixed bytes for the edit: 8 for the offset, 4 + 4 for
    // the run lengths, 32 for the cursors, 4 for the description's length and 1 for the flag. The
    // runs and the text add 2 + 3 + 6, which makes 130.
    EXPECT_EQ(encoded.size(), 64u + 2u + 53u + 2u + 3u + 6u);
}

TEST(RecoveryJournalFormat, RoundTripsExactly) {
    struct Case {
        const char* name;
        std::string target;
        FileIdentity identity;
        double writtenAt;
        int64_t storedAt;
        std::vector<Edit> edits;
    };
    // `storedAt` is the time that parsing gives back. The fraction is cut off towards zero, so
    // 12.999 becomes 12 and -1.5 becomes -1, not -2. In the last case the second edit removes "st"
    // at offset 3 of the "first" that the edit before it inserted, so it fits only in that order.
    const Case cases[] = {
        {"no edits",
         "/var/log/app.log",
         {66306, 1234567, 4096, 1'700'000'000, 999'999'999},
         1'700'000'000.0,
         1'700'000'000,
         {}},
        {"one edit", "/t", {1, 2, 3, 4, 5}, 1'700'000'000.75, 1'700'000'000, {typing()}},
        {"all-zero identity", "/untrusted", {}, 5.0, 5, {typing()}},
        {"non-ASCII path and description",
         "/home/zoë/日本語 ✓.csv",
         {7, 8, 9, 10, 11},
         12.999,
         12,
         {{5, journalBytes("é"), journalBytes("ü"), {5, 5}, {7, 7}, "Tippen – Ä", false}}},
        {"extreme values",
         "/x",
         {-2, UINT64_MAX, -1, INT64_MIN, -1},
         -1.5,
         -1,
         {{UINT64_MAX, {}, {}, {UINT64_MAX, 0}, {0, UINT64_MAX}, "", false}}},
        {"several edits keep their order",
         "/x",
         {},
         0.0,
         0,
         {{0, {}, journalBytes("first"), {0, 0}, {5, 5}, "Typing", false},
          {3, journalBytes("st"), {}, {5, 5}, {3, 3}, "Delete", false},
          {0, {0, 0xFF, '\n'}, journalBytes("\r\n"), {0, 3}, {2, 2}, "Replace All", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto encoded = RecoveryJournal::encode(c.target, c.identity, c.writtenAt, c.edits);
        auto parsed = RecoveryJournal::parse(encoded, kJournalURL);
        ASSERT_TRUE(parsed) << parsed.error().description();
        EXPECT_EQ(*parsed, (RecoveryJournal::ParsedJournal{kJournalURL, c.target, c.identity,
                                                           c.storedAt, c.edits}));
    }
}

// The header, the count and the byte runs both journals share are checked
// in the framing's own test; the edit record's own fields here.
TEST(RecoveryJournalFormat, ReadsDamagedEditFieldsOrRejectsThem) {
    const auto good = journalHex(kOneEditHex);
    // Offset 119 is the description's length: 66 bytes up to the edit, then 8 + 4 + 2 + 4 + 3 +
    // 32. A length of 0xFFFFFFFF is far more than the data left and has to be refused before any
    // text is read.
    EXPECT_EQ(parseError(testing::journalPatched(good, 119, "FFFFFFFF")),
              "recovery journal truncated at ABC.recoveryjournal")
        << "huge description";

    // Neither a damaged action name nor an odd flag byte loses the edit.
    auto odd = testing::journalPatched(good, 123, "C328A9FFFE47 02");
    auto parsed = RecoveryJournal::parse(odd, kJournalURL);
    ASSERT_TRUE(parsed) << parsed.error().description();
    ASSERT_EQ(parsed->edits.size(), 1u);
    EXPECT_EQ(parsed->edits[0].description, "");
    EXPECT_TRUE(parsed->edits[0].isBatch);
    EXPECT_EQ(parsed->edits[0].insertedBytes, journalBytes("XYZ"));
}

// The header's shared fields are cut in the framing's own test.
TEST(RecoveryJournalFormat, TruncationInsideEachRecordField) {
    // "/t", then an edit with 120 + 10 bytes and "First", one with 2 + 3 and "Two":
    //   0 magic  4 version  8 pathLength  12 path  14 dev  22 inode  30 size
    //   38 mtimeSec  46 mtimeNsec  54 writtenAt  62 editCount
    //   66 offset  74 originalLength  78 original  198 insertedLength  202 inserted
    //   212 220 228 236 cursors  244 descriptionLength  248 description  253 isBatch
    //   254 offset  262 originalLength  266 original  268 insertedLength  272 inserted
    //   275 283 291 299 cursors  307 descriptionLength  311 description  314 isBatch  315 end
    std::vector<Edit> edits{
        {1,
         std::vector<uint8_t>(120, 'a'),
         journalBytes("abcdefghij"),
         {1, 2},
         {3, 4},
         "First",
         false},
        {2, journalBytes("kl"), journalBytes("mno"), {5, 6}, {7, 8}, "Two", true}};
    // The count check asks for 2 x 53 bytes after offset 66, so parsing reaches the records only
    // from a cut of 172 on. The 120-byte original runs from 78 to 198, which lets the cut at 180
    // pass that check and still fall inside the first original.
    auto full = RecoveryJournal::encode("/t", FileIdentity{1, 2, 3, 4, 5}, 9.0, edits);
    ASSERT_EQ(full.size(), 315u);
    const std::string bare = "recovery journal truncated";
    const std::string named = "recovery journal truncated at ABC.recoveryjournal";
    struct Case {
        const char* field;
        size_t cut;
        std::string expected;
    };
    // Numbers cut short give the bare message, byte runs the one with the file name. The flag
    // differs from the other fixed-width fields: with no byte left for it, at 253 and 314, the
    // message has the file name too. A cut exactly at a field's start, such as 212, counts as that
    // field's failure.
    const Case cases[] = {
        {"writtenAt", 61, bare},
        {"editCount", 63, bare},
        // Fewer than 106 bytes left for two records fails the count check.
        {"first offset (count check)", 70, named},
        {"first original (count check)", 100, named},
        {"first original", 180, named},
        {"first insertedLength", 199, bare},
        {"first inserted", 205, named},
        {"first cursorBefore.anchor", 212, bare},
        {"first cursorBefore.head", 225, bare},
        {"first cursorAfter.anchor", 230, bare},
        {"first cursorAfter.head", 240, bare},
        {"first descriptionLength", 246, bare},
        {"first description", 250, named},
        {"first isBatch", 253, named},
        {"second offset", 258, bare},
        {"second originalLength", 263, bare},
        {"second original", 267, named},
        {"second insertedLength", 270, bare},
        {"second inserted", 274, named},
        {"second cursorBefore.anchor", 280, bare},
        {"second cursorBefore.head", 283, bare},
        {"second cursorAfter.anchor", 295, bare},
        {"second cursorAfter.head", 306, bare},
        {"second descriptionLength", 308, bare},
        {"second description", 312, named},
        {"second isBatch", 314, named},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(parseError(std::span(full).first(c.cut)), c.expected);
    }
    // Also covers the lengths that the table leaves out. A cut at 254, right after the first edit,
    // must not pass for a journal of one edit.
    for (size_t cut = 0; cut < full.size(); ++cut) {
        EXPECT_FALSE(RecoveryJournal::parse(std::span(full).first(cut), kJournalURL)) << cut;
    }
}

class RecoveryJournalFileTest : public test::ManualLoopTest {
protected:
    void SetUp() override {
        ManualLoopTest::SetUp();
        auto dir = RecoveryJournal::directoryURL();
        ASSERT_TRUE(dir) << dir.error().description();
        folder = *dir;
        journal = folder / "0A1B2C3D-0000-4000-8000-000000000001.recoveryjournal";
    }
    void TearDown() override {
        clearDurableHooks();
        ManualLoopTest::TearDown();
    }
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(folder))
            found.push_back(e.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    }
    // `edits` is the whole new content of the journal, not an addition to it. The time reads back
    // as 1,800,000,000, without the half second.
    std::expected<void, RecoveryJournalError> writeEdits(std::vector<Edit> edits) {
        return RecoveryJournal::write(journal, "/docs/notes.txt", identity, 1'800'000'000.5, edits);
    }

    fs::path folder;
    fs::path journal;
    const FileIdentity identity{2049, 77, 4096, 1'700'000'000, 5};
};

TEST_F(RecoveryJournalFileTest, WritesThroughAPrivateTemporaryAndRenames) {
    EXPECT_EQ(folder, platform::dataHomeDirectory() / "Tavrin" / "recovery");
    EXPECT_EQ(fileMode(folder), 0700u);
    EXPECT_EQ(fileMode(folder.parent_path()), 0700u);

    std::vector<std::pair<std::string, fs::path>> steps;
    setDurableHooks({.trace = [&](std::string_view step, const fs::path& p) {
        steps.emplace_back(std::string(step), p);
    }});
    ASSERT_TRUE(writeEdits({typing()}));
    clearDurableHooks();
    auto temporary = journal.string() + ".tmp";
    // The content is synced before the rename, so the final name does not come to stand for
    // unsynced bytes; the folder is synced after it to make the new entry durable. Write and sync
    // are traced without a path.
    EXPECT_EQ(steps, (std::vector<std::pair<std::string, fs::path>>{{"create", temporary},
                                                                    {"write", {}},
                                                                    {"sync", {}},
                                                                    {"rename", journal},
                                                                    {"syncFolder", folder},
                                                                    {"sync", {}}}));
    EXPECT_EQ(names(), std::vector<std::string>{journal.filename().string()});
    EXPECT_EQ(fileMode(journal), 0600u);
    auto parsed = RecoveryJournal::read(journal);
    ASSERT_TRUE(parsed) << parsed.error().description();
    EXPECT_EQ(*parsed, (RecoveryJournal::ParsedJournal{
                           journal, "/docs/notes.txt", identity, 1'800'000'000, {typing()}}));

    // A later write replaces the journal whole, also over a leftover
    // temporary file that was readable by others.
    writeFile(temporary, "leftover from a crash, longer than the new journal will be ........");
    ::chmod(temporary.c_str(), 0644);
    // An empty list still writes a journal, one without edits, instead of removing the file. The
    // leftover does not stand in the way, and its mode of 0644 does not carry over.
    ASSERT_TRUE(writeEdits({}));
    EXPECT_EQ(names(), std::vector<std::string>{journal.filename().string()});
    EXPECT_EQ(fileMode(journal), 0600u);
    parsed = RecoveryJournal::read(journal);
    ASSERT_TRUE(parsed) << parsed.error().description();
    EXPECT_TRUE(parsed->edits.empty());
}

TEST_F(RecoveryJournalFileTest, AFailedWriteKeepsThePreviousJournal) {
    ASSERT_TRUE(writeEdits({typing()}));
    const std::string previous = readFile(journal);
    struct Case {
        const char* name;
        DurableHooks hooks;
        std::string expected;
    };
    // These errors strike before the new file has taken the journal's name, so each round starts
    // from the same `previous`. The check on `names()` also demands that the temporary file is
    // gone.
    const Case cases[] = {
        {"write",
         {.beforeWrite = [](int, size_t) { return ENOSPC; }},
         "write failed for recovery journal: " + platform::errorText(ENOSPC)},
        {"fsync",
         {.beforeSync = [](int) { return EIO; }},
         "fsync failed for recovery journal: " + platform::errorText(EIO)},
        {"rename",
         {.beforeRename = [](const fs::path&, const fs::path&) { return EXDEV; }},
         "rename failed for recovery journal: " + platform::errorText(EXDEV)},
    };
    Edit bigger = typing();
    bigger.insertedBytes.assign(100'000, 'n');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setDurableHooks(c.hooks);
        auto written = writeEdits({bigger, typing()});
        clearDurableHooks();
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().description(), c.expected);
        EXPECT_EQ(names(), std::vector<std::string>{journal.filename().string()});
        EXPECT_EQ(readFile(journal), previous);
        auto parsed = RecoveryJournal::read(journal);
        ASSERT_TRUE(parsed) << parsed.error().description();
        EXPECT_EQ(parsed->edits, std::vector<Edit>{typing()});
    }
}

TEST_F(RecoveryJournalFileTest, AFailedFolderSyncAfterTheRenameIsReported) {
    ASSERT_TRUE(writeEdits({typing()}));
    setDurableHooks(testing::failingFolderSyncs());
    auto written = writeEdits({typing(), typing()});
    clearDurableHooks();
    // A failed write does not prove that the old journal is still there. This error comes after
    // the rename, when the file already holds both edits, so a caller must not read it as "nothing
    // changed".
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().description(),
              "fsync failed for recovery journal: " + platform::errorText(EIO));
    // The rename itself happened: the new journal is the one in place.
    EXPECT_EQ(names(), std::vector<std::string>{journal.filename().string()});
    auto parsed = RecoveryJournal::read(journal);
    ASSERT_TRUE(parsed) << parsed.error().description();
    EXPECT_EQ(parsed->edits.size(), 2u);
}

TEST_F(RecoveryJournalFileTest, AMissingFolderFailsTheOpenAndIsNotRecreated) {
    // SetUp got the folder from `directoryURL()`. The write itself does not make one, so it fails
    // on opening the temporary file, and the error names that path and not the journal's.
    fs::remove_all(folder);
    auto written = writeEdits({typing()});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), RecoveryJournalError::openFailed(ENOENT, journal.string() + ".tmp"));
    EXPECT_EQ(written.error().description(),
              "open(" + journal.string() +
                  ".tmp) failed for recovery journal: " + platform::errorText(ENOENT));
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(RecoveryJournalFileTest, RemoveStaleTakesOnlyTemporaryFilesOlderThanAnHour) {
    auto setAge = [&](const fs::path& path, double secondsAgo) {
        double when = clock().wallSeconds() - secondsAgo;
        struct timespec times[2];
        // Rounds down, so the remainder is not negative and fits the nanosecond field that
        // `utimensat` takes.
        times[0].tv_sec = static_cast<time_t>(std::floor(when));
        times[0].tv_nsec = static_cast<long>((when - std::floor(when)) * 1e9);
        times[1] = times[0];
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    struct Case {
        const char* name;
        double ageSeconds;
        bool survives;
    };
    // 59 and 61 minutes bracket the limit of an hour. A date in the future gives a negative age
    // and counts as fresh. Age alone is not enough: the name must end in .tmp and not begin with a
    // dot, so the finished journal stays after 30 days, and so does the file with .tmp in the
    // middle of its name.
    const Case cases[] = {
        {"A.recoveryjournal.tmp", 59 * 60, true},
        {"B.recoveryjournal.tmp", 61 * 60, false},
        {"C.recoveryjournal.tmp", -3600, true},  // dated in the future
        {"D.tmp", 10 * 86'400, false},
        {"E.recoveryjournal", 30 * 86'400, true},
        {"F.recoveryjournal.tmp.bak", 30 * 86'400, true},
        {".G.tmp", 30 * 86'400, true},  // hidden
    };
    for (const auto& c : cases) {
        writeFile(folder / c.name, "x");
        setAge(folder / c.name, c.ageSeconds);
    }
    RecoveryJournal::removeStale();
    for (const auto& c : cases) {
        EXPECT_EQ(fs::exists(folder / c.name), c.survives) << c.name;
    }
    // The age is measured against the injected clock, not the file system's.
    clock().advance(2 * 60);
    RecoveryJournal::removeStale();
    EXPECT_FALSE(fs::exists(folder / "A.recoveryjournal.tmp"));
    EXPECT_TRUE(fs::exists(folder / "E.recoveryjournal"));
}

}  // namespace
}  // namespace tavrin::persistence
