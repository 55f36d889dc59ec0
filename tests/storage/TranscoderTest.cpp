/*
 * Checks the conversion of encoded files to UTF-8 working copies and back, from single chunks in
 * memory up to whole files on disk. The chunk tests pin down which bytes become U+FFFD and which
 * are carried over to the next chunk. The file tests then place characters across chunk ends and
 * compare text, consumed bytes and replacement offsets, which count source bytes on the way in and
 * UTF-8 bytes on the way back. Failed or cancelled runs must leave neither a working copy nor a
 * changed destination.
 */
#include "FullMatch.h"
#include "storage/Transcoder.h"

#include <sys/stat.h>

#include <vector>

#include "EncodingTestFixtures.h"
#include "TestSupport.h"
#include "storage/ScratchDirectory.h"

namespace tavrin::storage {
namespace {

namespace fs = std::filesystem;
using test::bytesOf;
using test::encodeText;
using test::readFile;
using test::repeatText;
using test::writeFile;
using E = DetectedEncoding;

// Inputs are sized from this constant so that a chosen character falls exactly on a chunk end. One
// expected message below spells the value out as 4194304, so a new chunk size needs that text
// changed too.
constexpr size_t kTranscodeChunk = Transcoder::kChunkBytes;

// Takes ints so that values such as 0xFF need no cast at the call, and appends them one by one so
// that NUL bytes survive; building from a C string would stop at the first NUL.
std::string rawBytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

// Fixture for the tests that touch the disk; those that work on bytes in memory use plain TEST.
class TranscoderTest : public test::ManualLoopTest {
protected:
    std::vector<fs::path> scratchFiles() {
        std::vector<fs::path> files;
        auto scratch = ScratchDirectory::url();
        EXPECT_TRUE(scratch);
        // This process's owner lock (see ScratchDirectory::ownedURL) stays.
        for (const auto& entry : fs::directory_iterator(*scratch)) {
            if (!ScratchDirectory::isOwnerLockName(entry.path().filename().string()))
                files.push_back(entry.path());
        }
        return files;
    }
    // Sorted because directory iteration has no fixed order, and two listings of an unchanged
    // folder must compare equal.
    std::vector<std::string> folderNames(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Makes a working copy and returns its text.
    std::string copyText(const fs::path& source, E encoding,
                         Transcoder::WorkingCopy* info = nullptr) {
        auto copy = Transcoder::makeUTF8WorkingCopy(source, encoding);
        EXPECT_TRUE(copy) << (copy ? "" : copy.error().description());
        // After a failed conversion info keeps its old values, so a test that reuses one
        // WorkingCopy would then compare the numbers of the previous call.
        if (!copy) return {};
        if (info) *info = *copy;
        return readFile(copy->url);
    }
    // gtest builds a new fixture object for each test, so file names such as source.txt can repeat
    // between tests.
    test::TempDir dir;
};

// The UTF-32LE mark begins with the two bytes of the UTF-16LE mark, so the length has to follow
// from the encoding and not from the first bytes alone.
TEST(TranscoderTablesTest, MarksAndCarryLengths) {
    struct Mark {
        E encoding;
        std::string mark;
    };
    const Mark marks[] = {
        {E::utf8, ""},
        {E::utf8WithBOM, rawBytes({0xEF, 0xBB, 0xBF})},
        {E::utf16LE, rawBytes({0xFF, 0xFE})},
        {E::utf16BE, rawBytes({0xFE, 0xFF})},
        {E::utf32LE, rawBytes({0xFF, 0xFE, 0, 0})},
        {E::utf32BE, rawBytes({0, 0, 0xFE, 0xFF})},
        {E::shiftJIS, ""},
        {E::isoLatin1, ""},
    };
    for (const auto& m : marks) {
        EXPECT_EQ(Transcoder::byteOrderMark(m.encoding), m.mark) << toRaw(m.encoding);
        EXPECT_EQ(Transcoder::bomLength(m.encoding), m.mark.size()) << toRaw(m.encoding);
    }

    struct Carry {
        std::string bytes;
        E encoding;
        // No value and 0 differ: Shift_JIS gives no value even for plain "abc", while 0 says that
        // UTF-16 or UTF-32 input needs nothing held back. Partial units and a high surrogate add
        // up: 'a' 0 3D D8 00 has one odd byte after the two of the surrogate, so 3 are carried.
        // For UTF-32 it is the length modulo 4, as in 5 bytes giving 1.
        std::optional<size_t> carry;
    };
    const Carry carries[] = {
        {"abc", E::shiftJIS, std::nullopt},
        {"", E::utf16LE, 0},
        {"a", E::utf16LE, 1},
        {rawBytes({'a', 0, 0x3D, 0xD8}), E::utf16LE, 2},  // dangling high surrogate
        {rawBytes({'a', 0, 0x3D, 0xD8, 0x00}), E::utf16LE, 3},
        {rawBytes({'a', 0, 0x00, 0xDE}), E::utf16LE, 0},  // low surrogate: no wait
        {rawBytes({0, 'a', 0xD8, 0x3D}), E::utf16BE, 2},
        {rawBytes({0x3D, 0xD8}), E::utf16LE, 2},
        {rawBytes({'a', 0, 0, 0, 'b'}), E::utf32LE, 1},
        {rawBytes({0, 0, 0, 'a', 0, 0}), E::utf32BE, 2},
    };
    for (const auto& c : carries) {
        EXPECT_EQ(Transcoder::trailingCarryLength(bytesOf(c.bytes), c.encoding), c.carry)
            << ::testing::PrintToString(c.bytes);
    }
}

// The unit decode treats its input as complete, so a leftover is replaced instead of carried. In
// the last case D800 is a surrogate and not a valid UTF-32 value, 'b' decodes, and the ninth byte
// is left over: two replacements, the first at 0.
TEST(TranscoderChunkTest, UnitDecodeReplacesBrokenUnitsAndLeftovers) {
    struct Case {
        std::string bytes;
        E encoding;
        std::string text;
        uint64_t replacements;
        // An offset into the source bytes, not into the text: for 'a' followed by a lone low
        // surrogate it is 2, although U+FFFD stands at index 1 of the result.
        std::optional<size_t> first;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {rawBytes({'h', 0, 'i', 0}), E::utf16LE, "hi", 0, std::nullopt},
        {rawBytes({0x3D, 0xD8, 0x00, 0xDE}), E::utf16LE, "\xF0\x9F\x98\x80", 0, std::nullopt},  // 😀
        {rawBytes({0x3D, 0xD8, 'a', 0}), E::utf16LE, fffd + "a", 1, 0},  // lone high
        {rawBytes({'a', 0, 0x00, 0xDE}), E::utf16LE, "a" + fffd, 1, 2},  // lone low
        {rawBytes({0, 'a', 0}), E::utf16BE, "a" + fffd, 1, 2},           // odd leftover byte
        {rawBytes({'a', 0, 0, 0, 0, 0, 0x11, 0}), E::utf32LE, "a" + fffd, 1, 4},  // above U+10FFFF
        {rawBytes({0, 0, 0xD8, 0, 0, 0, 0, 'b', 0}), E::utf32BE, fffd + "b" + fffd, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        auto r = Transcoder::transcodeChunkToUTF8(bytesOf(c.bytes), c.encoding);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.replacements, c.replacements);
        EXPECT_EQ(r.firstReplacementIndex, c.first);
    }
}

TEST(TranscoderChunkTest, RepairingDecodeReplacesOnlyTheRejectedByteAndCarriesACutTail) {
    std::string sjis = encodeText("ログ行テキスト", "Shift_JIS");
    // One byte the converter rejects, in the middle.
    std::string broken = sjis.substr(0, 4) + "\xFF" + sjis.substr(4);
    // Each of the seven characters takes two bytes, so FF sits at index 4, right after ログ.
    // Decoding has to pick up again at the very next byte, or 行 and all that follows would be
    // paired wrongly.
    auto r = Transcoder::decodeChunk(bytesOf(broken), E::shiftJIS);
    EXPECT_EQ(r.text, "ログ\xEF\xBF\xBD行テキスト");
    EXPECT_EQ(r.replacements, 1u);
    EXPECT_EQ(r.firstReplacementIndex, 4u);
    EXPECT_EQ(r.carry, 0u);

    // A two-byte character cut at the end waits for the next chunk.
    auto cut = Transcoder::decodeChunk(bytesOf(sjis).first(sjis.size() - 1), E::shiftJIS);
    // The input is 13 of the 14 bytes; the lead byte of ト is reported as carry and not as a
    // replacement, since the next chunk may complete it.
    EXPECT_EQ(cut.text, "ログ行テキス");
    EXPECT_EQ(cut.carry, 1u);
    EXPECT_EQ(cut.replacements, 0u);

    // Complete bytes given to the unit decode lose nothing at the end.
    auto whole =
        Transcoder::transcodeChunkToUTF8(bytesOf(sjis).first(sjis.size() - 1), E::shiftJIS);
    // The same 13 bytes as above, but here no further chunk is expected, so the lone lead byte
    // becomes U+FFFD and is counted.
    EXPECT_EQ(whole.text, "ログ行テキス\xEF\xBF\xBD");
    EXPECT_EQ(whole.replacements, 1u);
}

// The working copy drops the mark and the write back puts it on again, so the saved file must
// equal the original byte for byte.
TEST_F(TranscoderTest, RoundTripThroughAWorkingCopyForEveryEncoding) {
    // The emoji lies outside the basic plane, which forces surrogate pairs in UTF-16. The legacy
    // encodings get text of their own language instead, because a character they lack would make
    // the save fail.
    const std::string unicodeText = repeatText(
        std::string(test::kJapaneseLine) + std::string(test::kFrenchLine) + "emoji 😀\n", 20);
    struct Case {
        E encoding;
        const char* icuName;
        std::string text;
        std::string mark;
    };
    const Case cases[] = {
        {E::utf16LE, "UTF-16LE", unicodeText, rawBytes({0xFF, 0xFE})},
        {E::utf16BE, "UTF-16BE", unicodeText, rawBytes({0xFE, 0xFF})},
        {E::utf32LE, "UTF-32LE", unicodeText, rawBytes({0xFF, 0xFE, 0, 0})},
        {E::utf32BE, "UTF-32BE", unicodeText, rawBytes({0, 0, 0xFE, 0xFF})},
        {E::shiftJIS, "Shift_JIS", repeatText(test::kJapaneseLine, 20), ""},
        {E::eucJP, "EUC-JP", repeatText(test::kJapaneseLine, 20), ""},
        {E::gb18030, "GB18030", repeatText(std::string(test::kSimplifiedChineseLine) + "😀\n", 20),
         ""},
        {E::big5, "Big5", repeatText(test::kTraditionalChineseLine, 20), ""},
        {E::eucKR, "EUC-KR", repeatText(test::kKoreanLine, 20), ""},
        {E::windows1252, "windows-1252", repeatText(test::kFrenchLine, 20), ""},
        {E::isoLatin1, "ISO-8859-1", repeatText(test::kPortugueseLine, 20), ""},
    };
    // Named for this process, whose crash the next launch collects it after.
    const std::string uuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    // Two UUIDs, the second after "-owner-". The dot is escaped so that only a real .txt ending
    // matches.
    const std::string name(uuid + "-owner-" + uuid + "-utf8-working\\.txt");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.icuName);
        const std::string original = c.mark + encodeText(c.text, c.icuName);
        writeFile(dir / "source.txt", original);

        auto copy = Transcoder::makeUTF8WorkingCopy(dir / "source.txt", c.encoding);
        ASSERT_TRUE(copy) << copy.error().description();
        EXPECT_EQ(readFile(copy->url), c.text);
        // The mark counts as consumed although it does not appear in the text.
        EXPECT_EQ(copy->consumed, original.size());
        EXPECT_EQ(copy->replacementCount, 0u);
        EXPECT_FALSE(copy->firstReplacementOffset);
        EXPECT_EQ(copy->url.parent_path(), *ScratchDirectory::url());
        EXPECT_TRUE(test::fullMatch(copy->url.filename().string(), name)) << copy->url;
        // The copy holds the document's text, so only its owner may read or write it.
        EXPECT_EQ(test::fileMode(copy->url), 0600u);

        auto report = Transcoder::writeBack(copy->url, dir / "saved.txt", c.encoding);
        ASSERT_TRUE(report) << report.error().description();
        EXPECT_TRUE(report->isLossless());
        EXPECT_EQ(readFile(dir / "saved.txt"), original);
        // Writing back leaves the working copy on disk, so each round removes its own.
        fs::remove(copy->url);
    }
}

TEST_F(TranscoderTest, AMarkIsSkippedOnlyWhenTheFileHasOne) {
    // UTF-16 recognised by its NULs has no mark: nothing may be skipped.
    writeFile(dir / "nomark.txt", encodeText("AB", "UTF-16LE"));
    Transcoder::WorkingCopy info;
    // Both characters must come through: skipping two bytes for an assumed mark would lose the A
    // and give 2 bytes of text too few in the source count.
    EXPECT_EQ(copyText(dir / "nomark.txt", E::utf16LE, &info), "AB");
    EXPECT_EQ(info.consumed, 4u);

    writeFile(dir / "markonly.txt", rawBytes({0xFF, 0xFE}));
    EXPECT_EQ(copyText(dir / "markonly.txt", E::utf16LE, &info), "");
    EXPECT_EQ(info.consumed, 2u);

    writeFile(dir / "empty.txt", "");
    // An empty source is no error; it gives an empty copy with nothing consumed.
    EXPECT_EQ(copyText(dir / "empty.txt", E::shiftJIS, &info), "");
    EXPECT_EQ(info.consumed, 0u);
}

TEST_F(TranscoderTest, UndecodableBytesAreCountedWithTheFirstOffset) {
    struct Case {
        std::string content;
        E encoding;
        std::string text;
        uint64_t replacements;
        // Counted from the start of the file, mark included: two mark bytes plus two each for o
        // and k put the odd '!' at 6.
        uint64_t firstOffset;
    };
    const std::string sjis = encodeText("テスト", "Shift_JIS");
    const std::string gb = encodeText("中文日志", "GB18030");
    // "ab" stands in a literal of its own because a hex escape takes in every hex digit after it,
    // so \xBD followed directly by ab would be read as one escape. In the last case the FF bytes
    // are at 4 and 9, and the first offset is the one reported.
    const Case cases[] = {
        // A UTF-16 file ending in an odd byte.
        {rawBytes({0xFF, 0xFE, 'o', 0, 'k', 0, '!'}), E::utf16LE, "ok\xEF\xBF\xBD", 1, 6},
        // Shift_JIS ending in the lead byte of a two-byte character.
        {sjis + "\x83", E::shiftJIS, "テスト\xEF\xBF\xBD", 1, 6},
        // A rejected byte among the last few keeps the valid bytes after it.
        {sjis + "\xFF" + "ab", E::shiftJIS,
         "テスト\xEF\xBF\xBD"
         "ab",
         1, 6},
        // One rejected byte in the middle of a chunk.
        {gb.substr(0, 4) + "\xFF" + gb.substr(4) + "\xFF", E::gb18030,
         "中文\xEF\xBF\xBD日志\xEF\xBF\xBD", 2, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toRaw(c.encoding));
        writeFile(dir / "broken.txt", c.content);
        Transcoder::WorkingCopy info;
        EXPECT_EQ(copyText(dir / "broken.txt", c.encoding, &info), c.text);
        EXPECT_EQ(info.replacementCount, c.replacements);
        EXPECT_EQ(info.firstReplacementOffset, c.firstOffset);
        // Replaced bytes count as consumed, including a cut character at the very end of the file.
        EXPECT_EQ(info.consumed, c.content.size());
    }
}

TEST_F(TranscoderTest, ChunkBoundaryInsideASurrogatePairIsCarried) {
    // Mark, then units up to the 4 MiB chunk end, the high surrogate last.
    std::string content = rawBytes({0xFF, 0xFE});
    std::string units;
    // One unit short of a full chunk: these take the chunk size minus 2 bytes, and the high
    // surrogate fills the rest. The chunk is counted from after the mark, so it ends at 2 +
    // kTranscodeChunk and the low surrogate opens the next one.
    for (size_t i = 0; i < kTranscodeChunk / 2 - 1; ++i) units += "a";
    content += encodeText(units, "UTF-16LE");
    content += rawBytes({0x3D, 0xD8, 0x00, 0xDE, '\n', 0});  // 😀 across the boundary
    ASSERT_EQ(content.size(), 2 + kTranscodeChunk + 4);
    writeFile(dir / "wide.txt", content);

    std::vector<double> fractions;
    auto copy = Transcoder::makeUTF8WorkingCopy(dir / "wide.txt", E::utf16LE,
                                                [&](double f) { fractions.push_back(f); });
    ASSERT_TRUE(copy) << copy.error().description();
    EXPECT_EQ(readFile(copy->url), units + "😀\n");
    EXPECT_EQ(copy->replacementCount, 0u);
    EXPECT_EQ(copy->consumed, content.size());
    // One call for each chunk read: the full first one and the 4 bytes left over.
    ASSERT_EQ(fractions.size(), 2u);
    // Progress counts the bytes read, so the two carried bytes of the high surrogate are already
    // included here.
    EXPECT_DOUBLE_EQ(fractions[0], static_cast<double>(2 + kTranscodeChunk) /
                                       static_cast<double>(content.size()));
    EXPECT_DOUBLE_EQ(fractions[1], 1.0);
}

TEST_F(TranscoderTest, ChunkBoundaryInsideALegacyCharacterAndTheOutputLimit) {
    // One byte short of a chunk, so that the lead byte of テ is the last byte of the first chunk
    // and its second byte the first of the next.
    std::string head(kTranscodeChunk - 1, 'a');
    std::string content = head + encodeText("テスト\n", "Shift_JIS");  // テ straddles the boundary
    writeFile(dir / "sjis.txt", content);
    EXPECT_EQ(copyText(dir / "sjis.txt", E::shiftJIS), head + "テスト\n");

    // Stops after the first chunk's output reaches the limit; the carried
    // lead byte is not counted as consumed.
    auto limited = Transcoder::makeUTF8WorkingCopy(dir / "sjis.txt", E::shiftJIS, {}, {}, 1);
    ASSERT_TRUE(limited);
    // The limit is 1 byte, yet the whole first chunk is written: the limit is compared after a
    // chunk and does not cut inside it.
    EXPECT_EQ(readFile(limited->url), head);
    // The offset points at the lead byte of テ, so the consumed part ends on a whole character and
    // matches the text written.
    EXPECT_EQ(limited->consumed, kTranscodeChunk - 1);
}

TEST_F(TranscoderTest, FailuresAndCancellationLeaveNoWorkingCopy) {
    writeFile(dir / "source.txt", encodeText("テスト", "Shift_JIS"));
    platform::CancellationToken token;
    // Cancelled before the call, so the outcome does not depend on timing.
    token.cancel();
    auto cancelled = Transcoder::makeUTF8WorkingCopy(dir / "source.txt", E::shiftJIS, {}, &token);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, TranscodeError::Kind::cancelled);
    EXPECT_EQ(cancelled.error().description(), "cancelled");
    // Compares with an empty listing, not with one taken earlier, so the scratch folder must hold
    // no working copies when this test begins.
    EXPECT_TRUE(scratchFiles().empty());

    auto missing = Transcoder::makeUTF8WorkingCopy(dir / "missing.txt", E::shiftJIS);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, TranscodeError::Kind::io);
    EXPECT_TRUE(missing.error().description().starts_with("I/O error: "))
        << missing.error().description();
    EXPECT_TRUE(scratchFiles().empty());
}

TEST(TranscodeErrorTest, DescriptionTexts) {
    // Twice 4 MiB, the start of a third chunk; the message says "near" because the write back
    // names the chunk and not the exact byte.
    EXPECT_EQ(TranscodeError::decodeFailed(8'388'608).description(),
              "could not decode source near byte 8388608");
    EXPECT_EQ(TranscodeError::encodeIncompatible().description(),
              "content contains characters the target encoding cannot represent");
    EXPECT_EQ(TranscodeError::cancelled().description(), "cancelled");
    // The number is an errno value; 2 is ENOENT, whose system text ends the message after the
    // given context.
    EXPECT_EQ(TranscodeError::io({2, "open failed"}).description(),
              "I/O error: open failed: No such file or directory");
}

// Each case fails at a different point: a character missing from the target encoding, a bad byte
// inside a chunk, and a bad byte found only at the end of the input. The kinds differ accordingly,
// even though the last two both start from a stray FF.
TEST_F(TranscoderTest, RefusedWriteBackLeavesTheDestinationUntouched) {
    struct Case {
        std::string utf8;
        E encoding;
        TranscodeError::Kind kind;
        std::string description;
    };
    const Case cases[] = {
        {"price: 10 €\n", E::isoLatin1, TranscodeError::Kind::encodeIncompatible,
         "content contains characters the target encoding cannot represent"},
        {"bad \xFF byte in the middle of the text\n", E::windows1252,
         TranscodeError::Kind::decodeFailed, "could not decode source near byte 0"},
        // A stray byte among the last three is carried to the end.
        {"text then stray \xFF\n", E::utf16LE, TranscodeError::Kind::encodeIncompatible,
         "content contains characters the target encoding cannot represent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        writeFile(dir / "edited.txt", c.utf8);
        writeFile(dir / "original.txt", "the original bytes");
        // Taken after both files are written, so any extra name later can only come from the write
        // back.
        auto before = folderNames(dir.path());
        auto result = Transcoder::writeBack(dir / "edited.txt", dir / "original.txt", c.encoding);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.kind);
        EXPECT_EQ(result.error().description(), c.description);
        EXPECT_EQ(readFile(dir / "original.txt"), "the original bytes");
        EXPECT_EQ(folderNames(dir.path()), before) << "no temporary file left behind";
    }
}

TEST_F(TranscoderTest, WriteBackChunkBoundaries) {
    // A character cut by the chunk boundary is carried and written whole.
    std::string text = std::string(kTranscodeChunk - 1, 'a') + "€ end\n";
    writeFile(dir / "edited.txt", text);
    auto ok = Transcoder::writeBack(dir / "edited.txt", dir / "out.txt", E::utf16BE);
    ASSERT_TRUE(ok) << ok.error().description();
    // The three UTF-8 bytes of € are split one and two across the boundary. Text carried wrongly
    // would show up here as a changed or missing unit, and the mark must appear once, at the
    // front.
    EXPECT_EQ(readFile(dir / "out.txt"), rawBytes({0xFE, 0xFF}) + encodeText(text, "UTF-16BE"));

    // A stray byte in the second chunk names that chunk's start.
    writeFile(dir / "edited.txt", std::string(kTranscodeChunk + 10, 'a') + "\xFF" + "tail\n");
    auto bad = Transcoder::writeBack(dir / "edited.txt", dir / "out.txt", E::utf16BE);
    ASSERT_FALSE(bad);
    // The stray byte is at 4194314, ten bytes into the second chunk, while the message gives that
    // chunk's start. Five bytes follow it, so it is not held back as a possible cut character.
    EXPECT_EQ(bad.error().description(), "could not decode source near byte 4194304");
}

TEST_F(TranscoderTest, WriteBackReportsReplacementsFromTheWorkingCopy) {
    const std::string gb = encodeText("中文日志", "GB18030");
    writeFile(dir / "source.txt", gb.substr(0, 4) + "\xFF" + gb.substr(4));
    auto copy = Transcoder::makeUTF8WorkingCopy(dir / "source.txt", E::gb18030);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->replacementCount, 1u);
    // An offset in the GB18030 source, after two 2-byte characters; the report below gives the
    // place of the same U+FFFD in the UTF-8 copy, which is 6.
    EXPECT_EQ(copy->firstReplacementOffset, 4u);

    // Saved back, the byte FF is gone for good: the save is not lossless.
    auto report = Transcoder::writeBack(copy->url, dir / "source.txt", E::gb18030);
    ASSERT_TRUE(report);
    // The save succeeds because GB18030 can encode U+FFFD, so the loss shows only in the report
    // and a caller has to look there.
    EXPECT_FALSE(report->isLossless());
    EXPECT_EQ(report->replacementCount, 1u);
    EXPECT_EQ(report->firstReplacementOffset, 6u);  // after two 3-byte characters

    // An encoding without U+FFFD refuses the text instead.
    auto sjis = Transcoder::writeBack(copy->url, dir / "sjis.txt", E::shiftJIS);
    ASSERT_FALSE(sjis);
    EXPECT_EQ(sjis.error().kind, TranscodeError::Kind::encodeIncompatible);
    // The refusal must come before the destination appears, even when no file of that name
    // existed.
    EXPECT_FALSE(fs::exists(dir / "sjis.txt"));
}

TEST_F(TranscoderTest, WriteBackKeepsModeAndWritesThroughSymbolicLinks) {
    writeFile(dir / "edited.txt", "café\n");
    writeFile(dir / "target.txt", "old");
    ::chmod((dir / "target.txt").c_str(), 0640);
    // The relative target is resolved against the link's own folder, not the working directory.
    fs::create_symlink("target.txt", dir / "link.txt");

    auto report = Transcoder::writeBack(dir / "edited.txt", dir / "link.txt", E::windows1252);
    ASSERT_TRUE(report) << report.error().description();
    // Renaming a new file onto the link's path would replace the link itself, so this checks that
    // it is still one, and the next lines that the target got the bytes and kept its mode.
    EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
    EXPECT_EQ(readFile(dir / "target.txt"), "caf\xE9\n");
    EXPECT_EQ(test::fileMode(dir / "target.txt"), 0640u);

    auto noFolder =
        Transcoder::writeBack(dir / "edited.txt", dir / "missing" / "x.txt", E::windows1252);
    ASSERT_FALSE(noFolder);
    // A missing parent folder is reported as an I/O error.
    EXPECT_EQ(noFolder.error().kind, TranscodeError::Kind::io);
}

}  // namespace
}  // namespace tavrin::storage
