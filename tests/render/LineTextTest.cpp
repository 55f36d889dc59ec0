/*
 * These tests cover the steps from stored bytes to displayable line text: finding a line's span
 * without its terminator, cutting long lines into chunks, and decoding bytes while keeping offsets
 * convertible. Decoding replaces each invalid byte on its own, so text offsets and byte offsets
 * drift apart and must be mapped both ways, also in UTF-16 units. The span and chunk tests open a
 * document, take snapshots of it and ask about those. Chunk ends may move to avoid splitting a
 * character, but chunks must still join without gaps.
 */
#include <gtest/gtest.h>

#include "CoreTestSupport.h"
#include "render/LineText.h"
#include "text/DecodeLineBytes.h"

namespace tavrin::render {
namespace {

using testing::CoreDocumentTest;

TEST(DecodedTextTest, InvalidBytesKeepTheirOffsets) {
    struct Case {
        std::string bytes;
        std::string text;
        std::vector<size_t> invalid;
    };
    // Each invalid byte becomes its own three-byte replacement character, even where several
    // belong to one broken sequence, as in the cut-off E2 82 or the encoded surrogate ED A0 80.
    // The literals are split before "b" because a hex escape would otherwise take it in as another
    // digit.
    const std::vector<Case> cases = {
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b",
         {1}},
        {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD", {0, 1}},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", {0, 1}},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", {0, 1, 2}},
        {"ok", "ok", {}},
        {"", "", {}},
    };
    for (const auto& c : cases) {
        const DecodedText decoded(c.bytes);
        EXPECT_EQ(decoded.text(), c.text);
        EXPECT_EQ(decoded.invalidByteOffsets(), c.invalid);
    }
    const DecodedText abc(
        "a\xFF"
        "b");
    // The "b" at byte 2 follows one byte of "a" and three of the replacement, hence text offset 4.
    EXPECT_EQ(abc.textOffset(2), 4u);
    EXPECT_EQ(abc.byteOffset(4), 2u);
    EXPECT_EQ(abc.textOffset(1), 1u);
    EXPECT_EQ(abc.byteOffset(1), 1u);
}

TEST(DecodedTextTest, Utf16OffsetsRoundDownToCharacterStarts) {
    // a (1 byte), é (2), 😀 (4, a surrogate pair), b (1).
    const DecodedText text(
        "a\xC3\xA9\xF0\x9F\x98\x80"
        "b");
    // Bytes 4 to 6 lie inside the emoji and give its start, unit 2; byte 7 is past its surrogate
    // pair, at 4. Offsets beyond the end stop at the full length, 1 + 1 + 2 + 1 = 5.
    const std::vector<std::pair<uint64_t, uint64_t>> byteToUtf16 = {
        {0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 2}, {6, 2}, {7, 4}, {8, 5}, {99, 5}};
    for (auto [byte, utf16] : byteToUtf16) EXPECT_EQ(text.utf16Offset(byte), utf16) << byte;
    // Unit 3 is the second half of the surrogate pair, so it goes back to byte 3, where the emoji
    // starts.
    const std::vector<std::pair<uint64_t, uint64_t>> utf16ToByte = {{0, 0}, {1, 1}, {2, 3}, {3, 3},
                                                                    {4, 7}, {5, 8}, {50, 8}};
    for (auto [utf16, byte] : utf16ToByte) EXPECT_EQ(text.byteOffsetForUtf16(utf16), byte) << utf16;

    // An invalid byte counts as one UTF-16 unit and maps back to its byte.
    const DecodedText broken("a\xFF\xC3\xA9");
    EXPECT_EQ(broken.utf16Offset(2), 2u);
    EXPECT_EQ(broken.byteOffsetForUtf16(2), 2u);
    EXPECT_EQ(broken.utf16Length(), 3u);
}

class LineSpanTest : public CoreDocumentTest {};

TEST_F(LineSpanTest, TerminatorsAreStrippedByKind) {
    auto doc = openText("ab\r\ncd\n\nlast");
    const auto s = snapshotsOf(*doc);
    struct Case {
        int64_t line;
        uint64_t start, end, contentEnd;
    };
    // The end includes the terminator and contentEnd leaves it out: two bytes for CR LF, one for
    // LF. The last line has none, so both are 12.
    for (const auto& c :
         std::vector<Case>{{0, 0, 4, 2}, {1, 4, 7, 6}, {2, 7, 8, 7}, {3, 8, 12, 12}}) {
        const auto span = lineSpan(c.line, s.lines, s.pieces);
        ASSERT_TRUE(span) << c.line;
        EXPECT_EQ(span->start, c.start) << c.line;
        EXPECT_EQ(span->end, c.end) << c.line;
        EXPECT_EQ(span->contentEnd, c.contentEnd) << c.line;
    }
    EXPECT_FALSE(lineSpan(9, s.lines, s.pieces));
    EXPECT_EQ(displayLineCount(s.lines), 4);

    auto cr = openText("one\rtwo\r");
    const auto c = snapshotsOf(*cr);
    // With CR as the only terminator, the line still has to end there: "one" is three bytes and
    // the CR makes four.
    EXPECT_EQ(terminatorByte(c.pieces), 0x0D);
    const auto first = lineSpan(0, c.lines, c.pieces);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->contentEnd, 3u);
    EXPECT_EQ(first->end, 4u);
}

TEST_F(LineSpanTest, LastKnownLineWhileIndexingEndsAtItsOwnTerminator) {
    // Before the index is built only the first line start is known; its row
    // must not run on into the lines after it.
    auto doc = openText("first line\nsecond\nthird\n",
                        document::LargeFileOpenMode::wholeFileVirtual(), false);
    const auto s = snapshotsOf(*doc);
    // Both conditions are asserted first, because a finished index would let this test pass
    // without reaching the case it is for.
    ASSERT_FALSE(s.lines.isComplete);
    ASSERT_EQ(s.lines.lineCount(), 1);
    const auto span = lineSpan(0, s.lines, s.pieces);
    ASSERT_TRUE(span);
    EXPECT_EQ(span->end, 11u);
    EXPECT_EQ(span->contentEnd, 10u);
}

class ChunkTest : public CoreDocumentTest {};

TEST_F(ChunkTest, ChunksEndAtCharacterStarts) {
    // Two-, three- and four-byte characters placed so that the nominal
    // 4,096-byte boundary falls inside one of them.
    for (const std::string& character :
         {std::string("\xC3\xA9"), std::string("\xE2\x82\xAC"), std::string("\xF0\x9F\x98\x80")}) {
        // The leading "a" shifts the characters. Two-byte ones start at odd offsets and four-byte
        // ones at 1 + 4n, so 4,096 splits both. Three-byte ones start at 1 + 3n, which hits 4,096
        // exactly but not 8,192, so there the second boundary does the splitting.
        std::string line = "a";
        while (line.size() < 9000) line += character;
        auto doc = openText(line + "\n");
        const auto s = snapshotsOf(*doc);
        const uint64_t end = line.size();
        uint64_t previousEnd = 0;
        for (uint64_t k = 0; k * kChunkBytes < end; ++k) {
            const auto range = chunkRange(0, end, k, s.pieces);
            // Each chunk starts where the last one ended, so a boundary moved for one chunk must
            // be moved alike for its neighbour. With the check after the loop, this proves that
            // the whole line is covered once.
            EXPECT_EQ(range.start, previousEnd);
            const auto bytes = s.pieces.bytes({range.start, range.end});
            const auto decoded = text::decodeLineBytes(
                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            // A character cut by a boundary would show up as invalid bytes in the chunks on both
            // sides.
            EXPECT_TRUE(decoded.invalidOffsets.empty())
                << character.size() << "-byte characters, chunk " << k;
            previousEnd = range.end;
        }
        EXPECT_EQ(previousEnd, end);
    }
}

TEST_F(ChunkTest, InvalidBytesAtABoundaryStayWhereTheyAre) {
    // The stray bytes sit at 4,095 and 4,096. The second looks like the inside of a character but
    // has no lead byte before it, so the boundary must not move past it.
    std::string line(4095, 'x');
    line += "\x80\x80";  // stray continuation bytes across the boundary
    line += "tail";
    auto doc = openText(line);
    const auto s = snapshotsOf(*doc);
    const auto first = chunkRange(0, line.size(), 0, s.pieces);
    EXPECT_EQ(first.end, kChunkBytes);
    EXPECT_EQ(characterBoundaryAtOrAfter(kChunkBytes, line.size(), s.pieces), kChunkBytes);
}

}  // namespace
}  // namespace tavrin::render
