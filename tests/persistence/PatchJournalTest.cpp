/*
 * Pins the byte layout of the patch journal and the way it reaches the disk. The format tests work
 * in memory: they compare encoded data with exact bytes, parse it back, and cut it at chosen
 * points to see which error comes out. The file tests write real journals into the scratch folder,
 * with durable hooks that record the steps or inject errors. Those hooks are state outside the
 * fixture, so they have to be cleared before the next test.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include "FolderSyncFault.h"
#include "FullMatch.h"
#include "JournalBytes.h"
#include "TestSupport.h"
#include "persistence/DurableFile.h"
#include "persistence/PatchJournal.h"
#include "platform/Paths.h"
#include "storage/ScratchDirectory.h"

namespace tavrin::persistence {
namespace {

namespace fs = std::filesystem;
using storage::FileIdentity;
using test::fileMode;
using Entry = PatchJournal::Entry;

using testing::journalBytes;
using testing::journalHex;

const fs::path kPatchJournalURL = "/journals/ABC-patchjournal";

// Accepted data gives "parsed", so an error that fails to appear shows up as a plain text
// difference.
std::string patchParseError(std::span<const uint8_t> data) {
    auto parsed = PatchJournal::parse(data, kPatchJournalURL);
    return parsed ? "parsed" : parsed.error().description();
}

// One region of 5 bytes, path "/t", identity 1…5, offset 0x0102030405060708.
constexpr std::string_view kOneEntryHex =
    "5456504A 02000000 02000000 2F74"
    " 0100000000000000 0200000000000000 0300000000000000 0400000000000000 0500000000000000"
    " 01000000"
    " 0807060504030201 05000000 6162636465 05000000 4142434445";

TEST(PatchJournalFormat, EncodesEveryFieldLittleEndian) {
    std::vector<Entry> entries{
        {0x0102030405060708ull, journalBytes("abcde"), journalBytes("ABCDE")}};
    auto encoded = PatchJournal::encode("/t", FileIdentity{1, 2, 3, 4, 5}, entries);
    EXPECT_EQ(encoded, journalHex(kOneEntryHex));
    // 56 bytes of header, the path, and 8 + 4 + 5 + 4 + 5 for the region.
    EXPECT_EQ(encoded.size(), 56u + 2u + 26u);
}

TEST(PatchJournalFormat, RoundTripsExactly) {
    struct Case {
        const char* name;
        std::string target;
        FileIdentity identity;
        std::vector<Entry> entries;
    };
    // Negative values and the largest inode must come back unchanged from their eight bytes, and
    // the parser takes an offset of UINT64_MAX as it stands. Empty runs are stored with a length
    // of zero, not left out.
    const Case cases[] = {
        {"no entries", "/var/log/app.log", {66306, 1234567, 4096, 1'700'000'000, 999'999'999}, {}},
        {"one region", "/t", {1, 2, 3, 4, 5}, {{17, journalBytes("abcde"), journalBytes("ABCDE")}}},
        {"non-ASCII path",
         "/home/zoë/日本語 ✓.txt",
         {7, 8, 9, 10, 11},
         {{0, journalBytes("x"), journalBytes("y")}}},
        {"extreme identity values",
         "/x",
         {-2, UINT64_MAX, -1, INT64_MIN, -1},
         {{UINT64_MAX, journalBytes("old"), journalBytes("new")}}},
        {"unequal lengths and empty runs",
         "/x",
         {},
         {{3, {}, journalBytes("inserted")}, {9, journalBytes("removed"), {}}, {11, {}, {}}}},
        {"binary bytes", "/x", {}, {{0, {0, 0xFF, 0x80, '\n'}, {0xC3, 0x28, 0, 1}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto encoded = PatchJournal::encode(c.target, c.identity, c.entries);
        size_t runs = 0;
        // 16 is the fixed part of a region: 8 bytes of offset and two 4-byte lengths. For "one
        // region" the total is 56 + 2 + 16 + 10 = 84 bytes.
        for (const auto& e : c.entries)
            runs += 16 + e.originalBytes.size() + e.insertedBytes.size();
        EXPECT_EQ(encoded.size(), PatchJournal::kFixedHeaderLength + c.target.size() + runs);
        auto parsed = PatchJournal::parse(encoded, kPatchJournalURL);
        ASSERT_TRUE(parsed) << parsed.error().description();
        EXPECT_EQ(parsed->url, kPatchJournalURL);
        EXPECT_EQ(parsed->targetPath, c.target);
        EXPECT_EQ(parsed->identity, c.identity);
        EXPECT_EQ(parsed->entries, c.entries);
    }
}

TEST(PatchJournalFormat, VersionOneHasNoPostImages) {
    // In version 1 a region ends after its original bytes, with no second length. The first is
    // offset 0x0A = 10 with 3 bytes. The second, offset 0x14 = 20 with length 0, is found only if
    // the parser does not look for inserted bytes after the first.
    auto v1 = journalHex(
        "5456504A 01000000 02000000 2F74"
        " 0100000000000000 0200000000000000 0300000000000000 0400000000000000 0500000000000000"
        " 02000000"
        " 0A00000000000000 03000000 616263"
        " 1400000000000000 00000000");
    auto parsed = PatchJournal::parse(v1, kPatchJournalURL);
    ASSERT_TRUE(parsed) << parsed.error().description();
    EXPECT_EQ(parsed->entries, (std::vector<Entry>{{10, journalBytes("abc"), {}}, {20, {}, {}}}));
}

// The header's fields are cut in the framing's own test.
TEST(PatchJournalFormat, TruncationInsideEachRecordField) {
    // "/t", then a region of 10 + 10 bytes and one of 5 + 5 bytes:
    //   0 magic  4 version  8 pathLength  12 path  14 dev  22 inode  30 size
    //   38 mtimeSec  46 mtimeNsec  54 entryCount
    //   58 offset  66 originalLength  70 original  80 insertedLength  84 inserted
    //   94 offset  102 originalLength  106 original  111 insertedLength  115 inserted  120 end
    std::vector<Entry> entries{{1, journalBytes("0123456789"), journalBytes("abcdefghij")},
                               {2, journalBytes("klmno"), journalBytes("pqrst")}};
    auto full = PatchJournal::encode("/t", FileIdentity{1, 2, 3, 4, 5}, entries);
    ASSERT_EQ(full.size(), 120u);
    const std::string bare = "patch journal truncated";
    const std::string named = "patch journal truncated at ABC-patchjournal";
    struct Case {
        const char* field;
        size_t cut;
        std::string expected;
    };
    // The message depends on where the data runs out. A fixed-width number cut short gives the
    // bare text, a byte run shorter than its stated length the one with the file name. The count
    // check comes first and asks for 12 bytes per region: at cut 75 only 17 bytes follow the
    // header, fewer than 24, while at cut 82 exactly 24 do, so parsing goes on and stops inside
    // `insertedLength`.
    const Case cases[] = {
        // Fewer than 24 bytes left for two entries fails the count check.
        {"first offset (count check)", 60, named},
        {"first original (count check)", 75, named},
        {"first insertedLength", 82, bare},
        {"first inserted", 90, named},
        {"second offset", 94, bare},
        {"second originalLength", 105, bare},
        {"second original", 108, named},
        {"second insertedLength", 111, bare},
        {"second inserted", 119, named},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(patchParseError(std::span(full).first(c.cut)), c.expected);
    }
    // Tries each shorter length from 0 to 119, so that no prefix passes for a journal with fewer
    // regions.
    for (size_t cut = 0; cut < full.size(); ++cut) {
        EXPECT_FALSE(PatchJournal::parse(std::span(full).first(cut), kPatchJournalURL)) << cut;
    }
}

class PatchJournalFileTest : public test::ManualLoopTest {
protected:
    void TearDown() override {
        // A trace callback may refer to locals of the test body, which are gone by now, so the
        // hooks go before the base class tears down.
        clearDurableHooks();
        ManualLoopTest::TearDown();
    }
    fs::path scratch() const { return platform::dataHomeDirectory() / "Tavrin" / "scratch"; }
    std::vector<std::string> scratchNames() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(scratch(), ec)) {
            names.push_back(e.path().filename().string());
        }
        return names;
    }
    const std::vector<Entry> entries{{4, journalBytes("abcde"), journalBytes("ABCDE")},
                                     {100, journalBytes("z"), journalBytes("Z")}};
    const FileIdentity identity{2049, 77, 4096, 1'700'000'000, 5};
};

TEST_F(PatchJournalFileTest, WritesAPrivateSyncedJournalThatReadsBack) {
    std::vector<std::string> steps;
    // The trace stays on for the rest of the test, so the steps have to be compared before the
    // second write adds its own.
    setDurableHooks(
        {.trace = [&](std::string_view step, const fs::path&) { steps.emplace_back(step); }});
    auto url = PatchJournal::write("/data/big log.txt", identity, entries);
    ASSERT_TRUE(url) << url.error().description();
    EXPECT_EQ(url->parent_path(), scratch());
    EXPECT_TRUE(test::fullMatch(url->filename().string(),
                                "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                                "[0-9A-F]{12}-patchjournal"))
        << *url;
    EXPECT_EQ(fileMode(*url), 0600u);
    EXPECT_EQ(fileMode(scratch()), 0700u);
    EXPECT_EQ(fileMode(scratch().parent_path()), 0700u);
    // The journal is created under its final name, with no rename. The first sync is for its
    // content, `syncFolder` and the sync after it for the folder entry.
    EXPECT_EQ(steps, (std::vector<std::string>{"create", "write", "sync", "syncFolder", "sync"}));

    auto parsed = PatchJournal::read(*url);
    ASSERT_TRUE(parsed) << parsed.error().description();
    EXPECT_EQ(*parsed, (PatchJournal::ParsedJournal{*url, "/data/big log.txt", identity, entries}));

    // The same target and entries get a fresh name, so the second journal does not replace the
    // first.
    auto second = PatchJournal::write("/data/big log.txt", identity, entries);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *url);
}

TEST_F(PatchJournalFileTest, AFailedWriteLeavesNothingBehind) {
    struct Case {
        const char* name;
        DurableHooks hooks;
        std::string expected;
    };
    const Case cases[] = {
        {"write",
         {.beforeWrite = [](int, size_t) { return ENOSPC; }},
         "write failed for patch journal: " + platform::errorText(ENOSPC)},
        {"fsync",
         {.beforeSync = [](int) { return EIO; }},
         "fsync failed for patch journal: " + platform::errorText(EIO)},
        // The journal's entry in its folder must be durable before a patch
        // relies on it.
        {"folder sync", testing::failingFolderSyncs(),
         "fsync failed for patch journal: " + platform::errorText(EIO)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setDurableHooks(c.hooks);
        auto url = PatchJournal::write("/t", identity, entries);
        // The hooks go before the checks, because a failing ASSERT leaves the test body at once.
        clearDurableHooks();
        ASSERT_FALSE(url);
        EXPECT_EQ(url.error().description(), c.expected);
        ASSERT_NE(url.error().journalError(), nullptr);
        EXPECT_TRUE(scratchNames().empty()) << scratchNames().front();
    }
}

TEST_F(PatchJournalFileTest, OpenAndFolderFailuresAreReported) {
    // No descriptor can be had: the open fails with EMFILE.
    ASSERT_TRUE(storage::ScratchDirectory::url());
    struct rlimit saved {};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    struct rlimit none = saved;
    // Lowers only the soft limit, because an unprivileged process cannot raise a hard limit again.
    // Descriptors already open go on working.
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_NOFILE, &none);
    auto url = PatchJournal::write("/t", identity, entries);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // The limit is restored before the checks. Listing a folder needs a descriptor too, and
    // without one `scratchNames()` would swallow the error, return an empty list and prove
    // nothing.
    ASSERT_FALSE(url);
    ASSERT_NE(url.error().journalError(), nullptr);
    EXPECT_EQ(url.error().journalError()->kind, PatchJournalError::Kind::openFailed);
    EXPECT_TRUE(url.error().description().starts_with("open(" + scratch().string() + "/"));
    EXPECT_TRUE(url.error().description().ends_with("-patchjournal) failed for patch journal: " +
                                                    platform::errorText(EMFILE)));
    EXPECT_TRUE(scratchNames().empty());

    // A scratch folder that cannot be made passes its own error on unchanged.
    fs::remove_all(scratch());
    // A plain file in the folder's place gives ENOTDIR. The failure comes before any journal is
    // opened, so the error holds a SystemError and `journalError()` is null.
    test::writeFile(scratch(), "not a folder");
    url = PatchJournal::write("/t", identity, entries);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().journalError(), nullptr);
    EXPECT_EQ(std::get<platform::SystemError>(url.error().error).errorNumber, ENOTDIR);
}

}  // namespace
}  // namespace tavrin::persistence
