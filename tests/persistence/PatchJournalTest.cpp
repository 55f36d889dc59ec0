#include <sys/resource.h>
#include <sys/stat.h>

#include "FolderSyncFault.h"
#include "FullMatch.h"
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

std::vector<uint8_t> patchBytes(std::string_view text) {
    return {text.begin(), text.end()};
}

std::vector<uint8_t> patchFromHex(std::string_view hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < hex.size();) {
        if (hex[i] == ' ' || hex[i] == '\n') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

const fs::path kPatchJournalURL = "/journals/ABC-patchjournal";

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
    std::vector<Entry> entries{{0x0102030405060708ull, patchBytes("abcde"), patchBytes("ABCDE")}};
    auto encoded = PatchJournal::encode("/t", FileIdentity{1, 2, 3, 4, 5}, entries);
    EXPECT_EQ(encoded, patchFromHex(kOneEntryHex));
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
    const Case cases[] = {
        {"no entries", "/var/log/app.log", {66306, 1234567, 4096, 1'700'000'000, 999'999'999}, {}},
        {"one region", "/t", {1, 2, 3, 4, 5}, {{17, patchBytes("abcde"), patchBytes("ABCDE")}}},
        {"non-ASCII path",
         "/home/zoë/日本語 ✓.txt",
         {7, 8, 9, 10, 11},
         {{0, patchBytes("x"), patchBytes("y")}}},
        {"extreme identity values",
         "/x",
         {-2, UINT64_MAX, -1, INT64_MIN, -1},
         {{UINT64_MAX, patchBytes("old"), patchBytes("new")}}},
        {"unequal lengths and empty runs",
         "/x",
         {},
         {{3, {}, patchBytes("inserted")}, {9, patchBytes("removed"), {}}, {11, {}, {}}}},
        {"binary bytes", "/x", {}, {{0, {0, 0xFF, 0x80, '\n'}, {0xC3, 0x28, 0, 1}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto encoded = PatchJournal::encode(c.target, c.identity, c.entries);
        size_t runs = 0;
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
    auto v1 = patchFromHex(
        "5456504A 01000000 02000000 2F74"
        " 0100000000000000 0200000000000000 0300000000000000 0400000000000000 0500000000000000"
        " 02000000"
        " 0A00000000000000 03000000 616263"
        " 1400000000000000 00000000");
    auto parsed = PatchJournal::parse(v1, kPatchJournalURL);
    ASSERT_TRUE(parsed) << parsed.error().description();
    EXPECT_EQ(parsed->entries, (std::vector<Entry>{{10, patchBytes("abc"), {}}, {20, {}, {}}}));
}

TEST(PatchJournalFormat, RejectsDamagedHeadersAndCounts) {
    const auto good = patchFromHex(kOneEntryHex);
    auto patched = [&](size_t at, std::string_view hex) {
        auto copy = good;
        auto replacement = patchFromHex(hex);
        std::copy(replacement.begin(), replacement.end(), copy.begin() + static_cast<long>(at));
        return copy;
    };
    auto extended = good;
    extended.insert(extended.end(), {1, 2, 3});
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        std::string expected;
    };
    const Case cases[] = {
        {"empty file", {}, "patch journal at ABC-patchjournal has bad magic"},
        {"three bytes", patchBytes("TVP"), "patch journal at ABC-patchjournal has bad magic"},
        {"other letters", patched(0, "54565250"),
         "patch journal at ABC-patchjournal has bad magic"},
        {"version 0", patched(4, "00000000"),
         "patch journal at ABC-patchjournal has unsupported version 0"},
        {"version 3", patched(4, "03000000"),
         "patch journal at ABC-patchjournal has unsupported version 3"},
        {"path not UTF-8", patched(12, "C328"),
         "patch journal at ABC-patchjournal has invalid path encoding"},
        {"path with a lone surrogate", patched(4, "02000000 03000000 EDA080"),
         "patch journal at ABC-patchjournal has invalid path encoding"},
        {"device wider than 32 bits", patched(14, "0000000001000000"),
         "patch journal at ABC-patchjournal has invalid device number"},
        {"entry count above a twelfth of the rest", patched(54, "03000000"),
         "patch journal truncated at ABC-patchjournal"},
        {"huge entry count", patched(54, "FFFFFFFF"),
         "patch journal truncated at ABC-patchjournal"},
        {"huge region length", patched(66, "FFFFFFFF"),
         "patch journal truncated at ABC-patchjournal"},
        {"huge path length", patched(8, "FFFFFFFF"), "patch journal truncated at ABC-patchjournal"},
        {"bytes after the last record", extended, "parsed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(patchParseError(c.data), c.expected);
    }
}

TEST(PatchJournalFormat, TruncationInsideEachField) {
    // "/t", then a region of 10 + 10 bytes and one of 5 + 5 bytes:
    //   0 magic  4 version  8 pathLength  12 path  14 dev  22 inode  30 size
    //   38 mtimeSec  46 mtimeNsec  54 entryCount
    //   58 offset  66 originalLength  70 original  80 insertedLength  84 inserted
    //   94 offset  102 originalLength  106 original  111 insertedLength  115 inserted  120 end
    std::vector<Entry> entries{{1, patchBytes("0123456789"), patchBytes("abcdefghij")},
                               {2, patchBytes("klmno"), patchBytes("pqrst")}};
    auto full = PatchJournal::encode("/t", FileIdentity{1, 2, 3, 4, 5}, entries);
    ASSERT_EQ(full.size(), 120u);
    const std::string bare = "patch journal truncated";
    const std::string named = "patch journal truncated at ABC-patchjournal";
    struct Case {
        const char* field;
        size_t cut;
        std::string expected;
    };
    const Case cases[] = {
        {"magic", 2, "patch journal at ABC-patchjournal has bad magic"},
        {"version", 6, bare},
        {"pathLength", 8, bare},
        {"path", 13, named},
        {"dev", 14, bare},
        {"inode", 25, bare},
        {"size", 37, bare},
        {"mtimeSec", 38, bare},
        {"mtimeNsec", 53, bare},
        {"entryCount", 55, bare},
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
    for (size_t cut = 0; cut < full.size(); ++cut) {
        EXPECT_FALSE(PatchJournal::parse(std::span(full).first(cut), kPatchJournalURL)) << cut;
    }
}

TEST(PatchJournalFormat, FixedWidthReadsAdvanceAndStopAtTheEnd) {
    auto data = patchFromHex("0102030405060708 AABBCCDD");
    size_t cursor = 0;
    EXPECT_EQ(PatchJournal::readUInt64(data, cursor), 0x0807060504030201ull);
    EXPECT_EQ(PatchJournal::readUInt32(data, cursor), 0xDDCCBBAAu);
    EXPECT_EQ(cursor, 12u);
    cursor = 9;
    EXPECT_EQ(PatchJournal::readUInt32(data, cursor),
              std::unexpected(PatchJournalError::truncated()));
    EXPECT_EQ(PatchJournal::readUInt64(data, cursor),
              std::unexpected(PatchJournalError::truncated()));
    EXPECT_EQ(cursor, 9u);
}

class PatchJournalFileTest : public test::ManualLoopTest {
protected:
    void TearDown() override {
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
    const std::vector<Entry> entries{{4, patchBytes("abcde"), patchBytes("ABCDE")},
                                     {100, patchBytes("z"), patchBytes("Z")}};
    const FileIdentity identity{2049, 77, 4096, 1'700'000'000, 5};
};

TEST_F(PatchJournalFileTest, WritesAPrivateSyncedJournalThatReadsBack) {
    std::vector<std::string> steps;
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
    EXPECT_EQ(steps, (std::vector<std::string>{"create", "write", "sync", "syncFolder", "sync"}));

    auto parsed = PatchJournal::read(*url);
    ASSERT_TRUE(parsed) << parsed.error().description();
    EXPECT_EQ(*parsed, (PatchJournal::ParsedJournal{*url, "/data/big log.txt", identity, entries}));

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
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_NOFILE, &none);
    auto url = PatchJournal::write("/t", identity, entries);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_FALSE(url);
    ASSERT_NE(url.error().journalError(), nullptr);
    EXPECT_EQ(url.error().journalError()->kind, PatchJournalError::Kind::openFailed);
    EXPECT_TRUE(url.error().description().starts_with("open(" + scratch().string() + "/"));
    EXPECT_TRUE(url.error().description().ends_with("-patchjournal) failed for patch journal: " +
                                                    platform::errorText(EMFILE)));
    EXPECT_TRUE(scratchNames().empty());

    // A scratch folder that cannot be made passes its own error on unchanged.
    fs::remove_all(scratch());
    test::writeFile(scratch(), "not a folder");
    url = PatchJournal::write("/t", identity, entries);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().journalError(), nullptr);
    EXPECT_EQ(std::get<platform::SystemError>(url.error().error).errorNumber, ENOTDIR);
}

TEST_F(PatchJournalFileTest, ReadReportsAnUnreadableFileAsThePlatformError) {
    auto missing = PatchJournal::read(home() / "gone-patchjournal");
    ASSERT_FALSE(missing);
    ASSERT_EQ(missing.error().journalError(), nullptr);
    EXPECT_EQ(std::get<platform::SystemError>(missing.error().error).errorNumber, ENOENT);

    auto damaged = home() / "damaged-patchjournal";
    test::writeFile(damaged, "TVPJ\x09");
    auto parsed = PatchJournal::read(damaged);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().description(), "patch journal truncated");
}

}  // namespace
}  // namespace tavrin::persistence
