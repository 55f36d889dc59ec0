/*
 * Checks that scanning a snapshot for invalid UTF-8 gives the offset of the first bad sequence, or
 * nothing, however the text is divided into pieces and chunks. Repair is tested apart, directly on
 * bytes, for how many replacement characters a bad stretch yields.
 */
#include "storage/StorageTestSupport.h"
#include "storage/Utf8Validator.h"

namespace tavrin::storage {
namespace {

using testing::tableOver;

TEST(Utf8ScanTest, FindsTheFirstInvalidSequence) {
    const std::pair<std::string, std::optional<uint64_t>> cases[] = {
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"x\xC3\xA9y", std::nullopt},
        {"\xF0\x9F\x98\x80", std::nullopt},
        {"ab\xC0\x80", 2},
        {"\xE0\x80\x80", 0},
        {"a\xED\xA0\x80", 1},
        {"\xF4\x90\x80\x80", 0},
        {"zz\xF5", 2},
        {"abc\xE2\x82", 3},
        {"abc\x80", 3},
        {"\xE2\x82x", 0},
    };
    test::TempDir dir;
    int n = 0;
    for (const auto& [bytes, expected] : cases) {
        // All tables share one directory, so each case needs a file name of its own. The counter
        // has already moved on when a failure prints it, so the first case shows as 1.
        auto table = tableOver(dir, bytes, DetectedEncoding::utf8, "u" + std::to_string(n++));
        auto s = table->snapshot();
        EXPECT_EQ(s.scanBytes({0, s.totalLength}), expected) << n;
    }
}

TEST(Utf8ScanTest, SequencesSplitAcrossPiecesAndChunksAreJudgedWhole) {
    test::TempDir dir;
    // A four-byte character straddling the 4 MiB chunk boundary.
    std::string text(PieceTableSnapshot::kValidityScanChunk - 2, 'a');
    text += "\xF0\x9F\x98\x80tail";
    auto table = tableOver(dir, text);
    auto s = table->snapshot();
    EXPECT_EQ(s.scanBytes({0, s.totalLength}), std::nullopt);
    // Ending inside it: truncated, reported at its start.
    EXPECT_EQ(s.scanBytes({0, PieceTableSnapshot::kValidityScanChunk}), text.size() - 8);
    EXPECT_EQ(s.scanBytes({10, 5}), std::nullopt);

    auto split = tableOver(dir, "ab", std::nullopt, "split.txt");
    split->insert("\xC3", 1);
    split->insert("\xA9", 2);
    auto ss = split->snapshot();
    EXPECT_EQ(ss.scanBytes({0, ss.totalLength}), std::nullopt) << "a character over two pieces";
}

TEST(Utf8ScanTest, RepairReplacesEachMaximalInvalidSubpart) {
    auto repair = [](std::string_view s) {
        return repairUTF8(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    };
    // A truncated sequence becomes one replacement character however many bytes it has; stray
    // continuation bytes get one each.
    const std::string r = "\xEF\xBF\xBD";
    EXPECT_EQ(repair("ok \xC3\xA9"), "ok \xC3\xA9");
    EXPECT_EQ(repair("\xE2\x82x"), r + "x");
    EXPECT_EQ(repair("\x80\x80"), r + r);
    EXPECT_EQ(repair("a\xF0\x9F\x98"), "a" + r);
    EXPECT_EQ(repair("\xC0\xAF"), r + r);
}

}  // namespace
}  // namespace tavrin::storage
