// The framing the patch journal and the recovery journal share: the header,
// the record count check, the byte runs, the fixed-width reads, the error
// texts and the reading of a file, checked on both formats.

#include "JournalBytes.h"
#include "TestSupport.h"
#include "persistence/PatchJournal.h"
#include "persistence/RecoveryJournal.h"

namespace tavrin::persistence {
namespace {

namespace fs = std::filesystem;
using storage::FileIdentity;
using testing::journalBytes;
using testing::journalPatched;

// Where the two formats differ in what the shared cases see.
struct PatchFraming {
    using Error = PatchJournalError;
    static constexpr std::string_view kName = "patch journal";
    static constexpr std::string_view kMagic = "TVPJ";
    static constexpr std::string_view kOtherMagic = "TVRJ";
    // Each of these is written over the four version bytes at offset 4, and its number has to come
    // back in the error text. RecoveryFraming holds its own list because the two formats refuse
    // different numbers.
    static constexpr uint32_t kRejectedVersions[] = {0, 3};
    // The header ends with the record count here: nothing of its own
    // between the identity and the count.
    static constexpr size_t kCountAt = 54;
    // Divisor for the record count check: the header test divides the bytes left after the count
    // by this to find a count that cannot fit.
    static constexpr size_t kMinimumRecordLength = PatchJournal::kMinimumEntryLength;
    // Parsing works on bytes in memory, so this path only feeds the error texts, which show its
    // last component alone.
    static inline const fs::path kURL = "/journals/ABC-patchjournal";

    // Path "/t", identity 1…5 and one region of 5 + 5 bytes.
    static std::vector<uint8_t> oneRecord() {
        const PatchJournal::Entry entries[] = {
            {0x0102030405060708ull, journalBytes("abcde"), journalBytes("ABCDE")}};
        return PatchJournal::encode("/t", FileIdentity{1, 2, 3, 4, 5}, entries);
    }
    // Turns success and failure alike into one string, so a table row can expect either "parsed"
    // or an exact error text with the same comparison.
    static std::string parseError(std::span<const uint8_t> data) {
        auto parsed = PatchJournal::parse(data, kURL);
        return parsed ? "parsed" : parsed.error().description();
    }
    static auto read(const fs::path& url) { return PatchJournal::read(url); }
    // The cursor goes through by reference, so the caller sees how far a read moved it. The test
    // of fixed-width reads depends on that.
    static auto readUInt32(std::span<const uint8_t> bytes, size_t& cursor) {
        return PatchJournal::readUInt32(bytes, cursor);
    }
    static auto readUInt64(std::span<const uint8_t> bytes, size_t& cursor) {
        return PatchJournal::readUInt64(bytes, cursor);
    }
};

// Offers the same names as PatchFraming, which is what lets one typed test body compile for both
// formats. A member that a shared test uses has to be added to both structs.
struct RecoveryFraming {
    using Error = RecoveryJournalError;
    static constexpr std::string_view kName = "recovery journal";
    static constexpr std::string_view kMagic = "TVRJ";
    static constexpr std::string_view kOtherMagic = "TVPJ";
    static constexpr uint32_t kRejectedVersions[] = {0, 2};
    // After the identity: writtenAt (8 bytes), then the edit count.
    static constexpr size_t kCountAt = 62;
    static constexpr size_t kMinimumRecordLength = RecoveryJournal::kMinimumRecordLength;
    static inline const fs::path kURL = "/recovery/ABC.recoveryjournal";

    // Path "/t", identity 1…5 and one edit of 2 + 3 bytes.
    static std::vector<uint8_t> oneRecord() {
        const RecoveryJournal::Edit edits[] = {{0x0102030405060708ull,
                                                journalBytes("ab"),
                                                journalBytes("XYZ"),
                                                {0x11, 0x12},
                                                {0x21, 0x22},
                                                "Typing",
                                                true}};
        return RecoveryJournal::encode("/t", FileIdentity{1, 2, 3, 4, 5}, 1'700'000'000.75, edits);
    }
    static std::string parseError(std::span<const uint8_t> data) {
        auto parsed = RecoveryJournal::parse(data, kURL);
        return parsed ? "parsed" : parsed.error().description();
    }
    static auto read(const fs::path& url) { return RecoveryJournal::read(url); }
    static auto readUInt32(std::span<const uint8_t> bytes, size_t& cursor) {
        // The shared reader is a template on the error type. Passing this format's Error makes a
        // short read fail with the recovery journal's own truncation error.
        return journal::readUInt32<Error>(bytes, cursor);
    }
    static auto readUInt64(std::span<const uint8_t> bytes, size_t& cursor) {
        return journal::readUInt64<Error>(bytes, cursor);
    }
};

// The base class of each typed test depends on the template argument, so the test bodies reach
// these helpers, and home(), through `this->`.
template <typename Framing>
class JournalFramingTest : public test::ManualLoopTest {
protected:
    using Error = typename Framing::Error;
    // "<name> at ABC… has <what>".
    static std::string at(std::string_view what) {
        return std::string(Framing::kName) + " at " + Framing::kURL.filename().string() + " " +
               std::string(what);
    }
    // The two truncation texts: bare() is expected when a fixed-width field is cut short, named()
    // when a length or count promises more bytes than are left.
    static std::string bare() { return std::string(Framing::kName) + " truncated"; }
    static std::string named() { return bare() + " at " + Framing::kURL.filename().string(); }
};

struct FramingNames {
    template <typename Framing>
    static std::string GetName(int) {
        // The index is ignored and the choice is two-way: a third framing added to the type list
        // would also be called "Recovery" until it gets a branch here.
        return std::is_same_v<Framing, PatchFraming> ? "Patch" : "Recovery";
    }
};

using JournalFramings = ::testing::Types<PatchFraming, RecoveryFraming>;
TYPED_TEST_SUITE(JournalFramingTest, JournalFramings, FramingNames);

TYPED_TEST(JournalFramingTest, RejectsDamagedHeadersAndCounts) {
    using Framing = TypeParam;
    const auto good = Framing::oneRecord();
    auto patched = [&](size_t at, std::string_view hex) { return journalPatched(good, at, hex); };
    auto otherMagic = good;
    // Only the first four bytes change; the rest stays a valid record of this format, so the magic
    // alone must cause the refusal.
    std::copy(Framing::kOtherMagic.begin(), Framing::kOtherMagic.end(), otherMagic.begin());
    auto withUInt32 = [&](size_t at, uint32_t value) {
        auto copy = good;
        // Stores the value lowest byte first, as the format does: 3 becomes 03 00 00 00. The four
        // bytes are overwritten in place, so all later offsets stay valid.
        for (size_t k = 0; k < 4; ++k) copy[at + k] = static_cast<uint8_t>(value >> (8 * k));
        return copy;
    };
    auto extended = good;
    extended.insert(extended.end(), {1, 2, 3});
    // One record more than the bytes after the count could hold.
    const auto tooMany = static_cast<uint32_t>(
        (good.size() - Framing::kCountAt - 4) / Framing::kMinimumRecordLength + 1);
    // The first byte run: its length follows the first record's offset.
    const size_t firstRun = Framing::kCountAt + 4 + 8;
    struct Case {
        std::string name;
        std::vector<uint8_t> data;
        std::string expected;
    };
    // The path "/t" fills bytes 12 and 13, so two-byte replacements leave its length alone. The
    // surrogate needs three bytes: its row also sets the length at 8 to 3 and overwrites the first
    // device byte, and the path error must still be the one reported. The device row reads, lowest
    // byte first, as 2^32, one more than 32 bits can hold. Bytes after the last record are
    // accepted.
    std::vector<Case> cases = {
        {"empty file", {}, this->at("has bad magic")},
        {"three bytes", journalBytes(Framing::kMagic.substr(0, 3)), this->at("has bad magic")},
        {"the other journal's magic", otherMagic, this->at("has bad magic")},
        {"path not UTF-8", patched(12, "C328"), this->at("has invalid path encoding")},
        {"path with a stray byte", patched(12, "FF74"), this->at("has invalid path encoding")},
        {"path with an overlong slash", patched(12, "C0AF"), this->at("has invalid path encoding")},
        {"path with a lone surrogate", patched(8, "03000000 EDA080"),
         this->at("has invalid path encoding")},
        {"device wider than 32 bits", patched(14, "0000000001000000"),
         this->at("has invalid device number")},
        {"count above the bytes left / the shortest record", withUInt32(Framing::kCountAt, tooMany),
         this->named()},
        {"huge count", withUInt32(Framing::kCountAt, UINT32_MAX), this->named()},
        {"huge path length", withUInt32(8, UINT32_MAX), this->named()},
        {"huge first byte run", withUInt32(firstRun, UINT32_MAX), this->named()},
        {"bytes after the last record", extended, "parsed"},
    };
    for (uint32_t version : Framing::kRejectedVersions) {
        cases.push_back({"version " + std::to_string(version), withUInt32(4, version),
                         this->at("has unsupported version " + std::to_string(version))});
    }
    // The undamaged record must parse first; otherwise a row below could fail for a reason other
    // than its own damage.
    ASSERT_EQ(Framing::parseError(good), "parsed");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Framing::parseError(c.data), c.expected);
    }
}

// A fixed-width field cut short fails without naming the journal; the path,
// a byte run, fails naming it.
TYPED_TEST(JournalFramingTest, TruncationInsideEachHeaderField) {
    using Framing = TypeParam;
    const auto full = Framing::oneRecord();
    const std::string bare = this->bare();
    const std::string named = this->named();
    // `cut` is the number of bytes kept, so a cut equal to a field's offset leaves none of that
    // field: 8 ends just before pathLength, while 13 keeps one of the two path bytes.
    struct Case {
        const char* field;
        size_t cut;
        std::string expected;
    };
    //   0 magic  4 version  8 pathLength  12 path ("/t")  14 dev  22 inode  30 size
    //   38 mtimeSec  46 mtimeNsec  54 … the count
    const Case cases[] = {
        {"magic", 2, this->at("has bad magic")},
        {"magic, one byte short", 3, this->at("has bad magic")},
        {"version", 6, bare},
        {"pathLength, none of it", 8, bare},
        {"pathLength", 9, bare},
        {"path", 13, named},
        {"dev, none of it", 14, bare},
        {"dev", 20, bare},
        {"inode", 22, bare},
        {"inode, part", 25, bare},
        {"size", 31, bare},
        {"size, most", 37, bare},
        {"mtimeSec", 38, bare},
        {"mtimeSec, part", 40, bare},
        {"mtimeNsec", 50, bare},
        {"mtimeNsec, most", 53, bare},
        {"count", Framing::kCountAt + 1, bare},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(Framing::parseError(std::span(full).first(c.cut)), c.expected);
    }
    // Tries every shorter length, including cuts inside the record itself, which the table does
    // not reach. Only the refusal is checked here, since the text depends on the field that was
    // cut.
    for (size_t cut = 0; cut < full.size(); ++cut) {
        EXPECT_NE(Framing::parseError(std::span(full).first(cut)), "parsed") << cut;
    }
}

TYPED_TEST(JournalFramingTest, FixedWidthReadsAdvanceAndStopAtTheEnd) {
    using Framing = TypeParam;
    using Error = typename Framing::Error;
    // Twelve bytes, all different, so a wrong byte order or a wrong starting point changes the
    // value: 01 to 08 read as 0x0807060504030201, and the second read has to begin at byte 8.
    auto data = testing::journalHex("0102030405060708 AABBCCDD");
    size_t cursor = 0;
    EXPECT_EQ(Framing::readUInt64(data, cursor), 0x0807060504030201ull);
    EXPECT_EQ(Framing::readUInt32(data, cursor), 0xDDCCBBAAu);
    EXPECT_EQ(cursor, 12u);
    // From 9 only three of the twelve bytes are left, too few for either width. A failed read must
    // leave the cursor where it was, so the second call starts from 9 as well.
    cursor = 9;
    EXPECT_EQ(Framing::readUInt32(data, cursor), std::unexpected(Error::truncated()));
    EXPECT_EQ(Framing::readUInt64(data, cursor), std::unexpected(Error::truncated()));
    EXPECT_EQ(cursor, 9u);
}

TYPED_TEST(JournalFramingTest, ErrorTextsCarryTheJournalsName) {
    using Framing = TypeParam;
    using Error = typename Framing::Error;
    const std::string name(Framing::kName);
    const fs::path url = "/somewhere/J1";
    // Opening names the full path it was given, the other system failures name no file, and the
    // parse errors show just the last component of the url, J1. truncated() exists both with and
    // without a url.
    const std::pair<Error, std::string> cases[] = {
        {Error::openFailed(ENOENT, "/a/b.tmp"),
         "open(/a/b.tmp) failed for " + name + ": " + platform::errorText(ENOENT)},
        {Error::writeFailed(ENOSPC),
         "write failed for " + name + ": " + platform::errorText(ENOSPC)},
        {Error::fsyncFailed(EIO), "fsync failed for " + name + ": " + platform::errorText(EIO)},
        {Error::renameFailed(EXDEV),
         "rename failed for " + name + ": " + platform::errorText(EXDEV)},
        {Error::badMagic(url), name + " at J1 has bad magic"},
        {Error::unsupportedVersion(7, url), name + " at J1 has unsupported version 7"},
        {Error::truncated(), name + " truncated"},
        {Error::truncated(url), name + " truncated at J1"},
        {Error::badPathEncoding(url), name + " at J1 has invalid path encoding"},
        {Error::badDeviceNumber(url), name + " at J1 has invalid device number"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.description(), text);
}

TYPED_TEST(JournalFramingTest, ReadReportsAnUnreadableFileAsThePlatformError) {
    using Framing = TypeParam;
    auto missing = Framing::read(this->home() / "gone");
    ASSERT_FALSE(missing);
    // A null journalError() means that the error holds the platform's failure instead. This has to
    // be settled before the std::get below, which throws when the variant holds another type.
    ASSERT_EQ(missing.error().journalError(), nullptr);
    EXPECT_EQ(std::get<platform::SystemError>(missing.error().error).errorNumber, ENOENT);

    const auto damaged = this->home() / "damaged";
    // Five bytes: a valid magic and one byte of the four-byte version. The file opens and passes
    // the magic check, so the failure comes from parsing, with the truncation text that names no
    // file.
    test::writeFile(damaged, std::string(Framing::kMagic) + "\x01");
    auto parsed = Framing::read(damaged);
    ASSERT_FALSE(parsed);
    ASSERT_NE(parsed.error().journalError(), nullptr);
    EXPECT_EQ(parsed.error().description(), this->bare());
}

}  // namespace
}  // namespace tavrin::persistence
