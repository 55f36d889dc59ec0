#include "storage/EncodingDetector.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <vector>

#include "EncodingTestFixtures.h"
#include "TestSupport.h"
#include "storage/TranscoderCodec.h"

namespace tavrin::storage {
namespace {

namespace ED = EncodingDetector;
using test::bytesOf;
using test::encodeText;
using test::repeatText;

constexpr uint64_t kMiB = 1024 * 1024;

std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

ED::Detection detect(std::string_view sample, std::optional<uint64_t> size = std::nullopt,
                     bool allowUTF16 = true) {
    return ED::detect(bytesOf(sample), size, allowUTF16);
}

TEST(EncodingDetectorTest, EmptySampleIsCertainUTF8) {
    auto d = detect("");
    EXPECT_EQ(d.result, EncodingDetectionResult{});
    EXPECT_EQ(d.result.encoding, DetectedEncoding::utf8);
    EXPECT_EQ(d.result.confidence, 1.0);
}

TEST(EncodingDetectorTest, ByteOrderMarksWithUTF32BeforeUTF16) {
    struct Case {
        std::string sample;
        std::optional<DetectedEncoding> expected;
    };
    const Case cases[] = {
        {bytes({0xEF, 0xBB, 0xBF}), DetectedEncoding::utf8WithBOM},
        {bytes({0xEF, 0xBB, 0xBF, 'a'}), DetectedEncoding::utf8WithBOM},
        {bytes({0xFF, 0xFE, 0x00, 0x00}), DetectedEncoding::utf32LE},
        {bytes({0x00, 0x00, 0xFE, 0xFF}), DetectedEncoding::utf32BE},
        {bytes({0xFF, 0xFE, 0x41, 0x00}), DetectedEncoding::utf16LE},
        {bytes({0xFE, 0xFF, 0x00, 0x41}), DetectedEncoding::utf16BE},
        {bytes({0xFF, 0xFE, 0x41}), DetectedEncoding::utf16LE},
        {bytes({0xFE, 0xFF}), DetectedEncoding::utf16BE},
        {bytes({0xFF, 0xFE}), DetectedEncoding::utf16LE},
        {bytes({0xFF}), std::nullopt},
        {bytes({0xEF, 0xBB}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.sample));
        EXPECT_EQ(ED::bomEncoding(bytesOf(c.sample).first(std::min<size_t>(4, c.sample.size()))),
                  c.expected);
        auto d = detect(c.sample);
        if (c.expected) {
            EXPECT_EQ(d.result.encoding, *c.expected);
            EXPECT_EQ(d.result.confidence, 1.0);
            EXPECT_TRUE(d.result.viaBOM);
        } else {
            EXPECT_FALSE(d.result.viaBOM);
        }
    }
}

TEST(EncodingDetectorTest, UTF16WithoutMarkFromNulParity) {
    std::string text = repeatText("plain ASCII log line\n", 50);
    std::string le = encodeText(text, "UTF-16LE");
    std::string be = encodeText(text, "UTF-16BE");

    auto d = detect(le);
    EXPECT_EQ(d.result.encoding, DetectedEncoding::utf16LE);
    EXPECT_DOUBLE_EQ(d.result.confidence, 0.95);
    EXPECT_FALSE(d.result.viaBOM);
    EXPECT_EQ(detect(be).result.encoding, DetectedEncoding::utf16BE);

    // Without the UTF-16 test the bytes are valid UTF-8 full of NULs.
    auto noUTF16 = detect(le, std::nullopt, false);
    EXPECT_EQ(noUTF16.result.encoding, DetectedEncoding::utf8);
    EXPECT_DOUBLE_EQ(noUTF16.result.confidence, 0.6);

    // UTF-32 has a parity difference of exactly 0.5, which is not enough.
    auto utf32 = detect(encodeText(text, "UTF-32LE"));
    EXPECT_EQ(utf32.result.encoding, DetectedEncoding::utf8);
    EXPECT_DOUBLE_EQ(utf32.result.confidence, 0.6);

    auto ratios = ED::nulRatios(bytesOf(le));
    EXPECT_DOUBLE_EQ(ratios.total, 0.5);
    EXPECT_DOUBLE_EQ(ratios.even, 0.0);
    EXPECT_DOUBLE_EQ(ratios.odd, 1.0);
}

TEST(EncodingDetectorTest, UTF8ConfidenceDependsOnMultibyteAndKnownSize) {
    std::string ascii(100, 'a');
    auto small = detect(ascii, 100);
    EXPECT_EQ(small.result.encoding, DetectedEncoding::utf8);
    EXPECT_EQ(small.result.confidence, 1.0);
    EXPECT_FALSE(small.result.headWasASCIIOnly);

    auto head = detect(ascii, 10 * kMiB);
    EXPECT_DOUBLE_EQ(head.result.confidence, 0.85);
    EXPECT_TRUE(head.result.headWasASCIIOnly);
    EXPECT_FALSE(head.sawMultibyteUTF8);

    auto multibyte = detect("caf\xC3\xA9 \xE2\x82\xAC", 10 * kMiB);
    EXPECT_DOUBLE_EQ(multibyte.result.confidence, 0.99);
    EXPECT_TRUE(multibyte.sawMultibyteUTF8);
    EXPECT_FALSE(multibyte.result.headWasASCIIOnly);

    // A character cut by the 256 KiB sample limit does not spoil the sample.
    std::string cut(ED::kSampleLimit - 1, 'x');
    cut += "\xE2\x82\xAC tail";
    auto cutResult = detect(cut);
    EXPECT_EQ(cutResult.result.encoding, DetectedEncoding::utf8);
    EXPECT_EQ(cutResult.result.confidence, 1.0);
}

TEST(EncodingDetectorTest, StrictUTF8RejectsOverlongSurrogateAndOutOfRangeForms) {
    const std::string invalid[] = {
        bytes({0xC0, 0x80, 'a'}),
        bytes({0xE0, 0x80, 0x80, 'a'}),
        bytes({0xED, 0xA0, 0x80, 'a'}),
        bytes({0xF4, 0x90, 0x80, 0x80, 'a'}),
        bytes({0x80, 'a'}),
        bytes({0xC3, 'a', 'b'}),
    };
    for (const auto& s : invalid) {
        EXPECT_FALSE(ED::validateUTF8(bytesOf(s)).valid) << ::testing::PrintToString(s);
    }
    auto cutAtEnd = ED::validateUTF8(bytesOf(bytes({'a', 0xE2, 0x82})));
    EXPECT_TRUE(cutAtEnd.valid);
    EXPECT_FALSE(cutAtEnd.sawMultibyte);
}

TEST(EncodingDetectorTest, LegacyEncodingsFromTextMadeWithICU) {
    struct Case {
        std::string_view line;
        const char* icuName;
        DetectedEncoding expected;
        double confidence;
    };
    // Shift_JIS (weight 0.95) is exactly 0.05 ahead of a runner-up of weight
    // 0.9 with full quality: not close, so 0.85. The others tie with such a
    // runner-up and drop to 0.75. Big5 text decodes just as cleanly in
    // GB18030, but many of its characters end in an ASCII byte, which GB2312
    // characters never do: GB18030 loses its weight and Big5 stands alone.
    // EUC-KR text decodes just as cleanly in EUC-JP, which comes first in
    // the candidate table: the tie goes to it.
    const Case cases[] = {
        {test::kJapaneseLine, "Shift_JIS", DetectedEncoding::shiftJIS, 0.85},
        {test::kJapaneseLine, "EUC-JP", DetectedEncoding::eucJP, 0.75},
        {test::kSimplifiedChineseLine, "GB18030", DetectedEncoding::gb18030, 0.75},
        {test::kTraditionalChineseLine, "Big5", DetectedEncoding::big5, 0.85},
        {test::kKoreanLine, "EUC-KR", DetectedEncoding::eucJP, 0.75},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.icuName);
        std::string sample = encodeText(repeatText(c.line, 40), c.icuName);
        auto d = detect(sample, sample.size());
        EXPECT_EQ(d.result.encoding, c.expected);
        EXPECT_NEAR(d.result.confidence, c.confidence, 1e-9);
        EXPECT_FALSE(d.result.viaBOM);
        EXPECT_FALSE(d.result.headWasASCIIOnly);
        EXPECT_DOUBLE_EQ(d.winnerShape.quality, 1.0);
        // The text's own encoding decodes it back exactly.
        auto own =
            detectedEncodingFromRaw(std::string_view(c.icuName) == "Big5"     ? "big5"
                                    : std::string_view(c.icuName) == "EUC-KR" ? "eucKR"
                                                                              : toRaw(c.expected));
        ASSERT_TRUE(own);
        auto text = ED::decode(bytesOf(sample), *own, ED::trailingTrimLimit(*own));
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, repeatText(c.line, 40));
    }
}

TEST(EncodingDetectorTest, WesternTextAndTypographicQuotes) {
    std::string french = encodeText(repeatText(test::kFrenchLine, 30), "windows-1252");
    auto d = detect(french);
    EXPECT_EQ(d.result.encoding, DetectedEncoding::windows1252);
    // Read as ISO Latin-1 the quotes are C1 controls: a clearly lower score,
    // so there is no close-runner-up penalty.
    auto latin = ED::decode(bytesOf(french), DetectedEncoding::isoLatin1, 3);
    auto cp1252 = ED::decode(bytesOf(french), DetectedEncoding::windows1252, 3);
    ASSERT_TRUE(latin && cp1252);
    double q1252 = ED::shape(*cp1252).quality;
    EXPECT_GT(q1252, ED::shape(*latin).quality);
    EXPECT_NEAR(d.result.confidence, 0.45 + 0.45 * 0.75 * q1252, 1e-9);

    // ISO-8859-1 text (a control byte on each line keeps the quality below
    // 1): both Western candidates decode it alike, their scores lie within
    // 0.05, and the confidence drops by 0.1.
    std::string portuguese =
        encodeText(repeatText(std::string(test::kPortugueseLine) + "\x01", 30), "ISO-8859-1");
    auto p = detect(portuguese);
    double q = ED::shape(*ED::decode(bytesOf(portuguese), DetectedEncoding::isoLatin1, 3)).quality;
    ASSERT_LT(q, 1.0);
    EXPECT_EQ(p.result.encoding, DetectedEncoding::windows1252);
    EXPECT_NEAR(p.result.confidence, 0.45 + 0.45 * 0.75 * q - 0.1, 1e-9);
}

// UTF-8 is read first: a sample that is UTF-8 apart from a few stray bytes
// stays UTF-8 (at 0.8), and the legacy candidates decide only when UTF-8
// plainly fails. A legacy text is not taken for UTF-8, and the double-byte
// candidates no longer win on Western text they decode only by accident:
// each sample of a few lines and of 1 MB comes out in its own encoding.
// (ISO-8859-1 text without C1 controls reads as Windows-1252, which decodes
// it to the same characters and writes back the same bytes.)
TEST(EncodingDetectorTest, StrayBytesStayUTF8AndLegacyTextStillDecides) {
    const std::string asciiLine = "2024-05-01 12:00:01 INFO request served in 3 ms\n";
    // A log of `lines` ASCII lines with `legacy` after every fourth one.
    auto log = [&](size_t lines, std::string_view legacy = {}) {
        std::string text;
        for (size_t i = 0; i < lines; ++i) {
            text += asciiLine;
            if (i % 4 == 3) text += legacy;
        }
        return text;
    };
    auto mebibyte = [&](std::string_view legacy) {
        std::string text = log(4, legacy);
        while (text.size() < kMiB) text += text;
        return text.substr(0, kMiB);
    };
    auto inserted = [](std::string text, size_t at, std::string_view bytes) {
        return text.insert(at, bytes);
    };
    const std::string greek = repeatText(
        "\u0397 \u03B3\u03C1\u03AE\u03B3\u03BF\u03C1\u03B7 \u03B1\u03BB\u03B5"
        "\u03C0\u03BF\u03CD \u03C0\u03B7\u03B4\u03AC.\n",
        5);
    const std::string french = repeatText(test::kFrenchLine, 3);
    // Short Western texts whose accented letters a double-byte encoding
    // glues to the next ASCII letter: read as Shift-JIS and GB18030 before.
    const std::string spanish = "El a\u00F1o peque\u00F1o.\nMa\u00F1ana ser\u00E1 otro d\u00EDa.\n";
    const std::string german =
        "Gr\u00FC\u00DFe aus M\u00FCnchen.\nDie Stra\u00DFe ist sch\u00F6n.\n";
    const std::string japanese = repeatText(test::kJapaneseLine, 3);
    const std::string traditional = repeatText(test::kTraditionalChineseLine, 3);
    const std::string simplified = repeatText(test::kSimplifiedChineseLine, 3);
    struct Case {
        const char* name;
        std::string file;
        DetectedEncoding expected;
    };
    const Case cases[] = {
        {"one FF in a log of 12,350 ASCII lines",
         inserted(log(12'350), 100 * asciiLine.size(), "\xFF"), DetectedEncoding::utf8},
        {"one FF in Greek text", inserted(greek, 30, "\xFF"), DetectedEncoding::utf8},
        {"FF as the last byte of the sample", inserted(log(12'350), ED::kSampleLimit - 1, "\xFF"),
         DetectedEncoding::utf8},
        {"a character cut off", inserted(french, 20, "\xE2\x82"), DetectedEncoding::utf8},
        {"an overlong sequence", inserted(french, 20, "\xE0\x80\x80"), DetectedEncoding::utf8},
        {"an encoded surrogate", inserted(french, 20, "\xED\xA0\x80"), DetectedEncoding::utf8},
        {"Latin-1, Spanish", encodeText(spanish, "ISO-8859-1"), DetectedEncoding::windows1252},
        {"Latin-1, German", encodeText(german, "ISO-8859-1"), DetectedEncoding::windows1252},
        {"Latin-1, 1 MB", mebibyte(encodeText(german, "ISO-8859-1")),
         DetectedEncoding::windows1252},
        {"Windows-1252", encodeText(french, "windows-1252"), DetectedEncoding::windows1252},
        {"Windows-1252, 1 MB", mebibyte(encodeText(test::kFrenchLine, "windows-1252")),
         DetectedEncoding::windows1252},
        {"Shift-JIS", encodeText(japanese, "Shift_JIS"), DetectedEncoding::shiftJIS},
        {"Shift-JIS, 1 MB", mebibyte(encodeText(test::kJapaneseLine, "Shift_JIS")),
         DetectedEncoding::shiftJIS},
        {"Big5", encodeText(traditional, "Big5"), DetectedEncoding::big5},
        {"Big5, 1 MB", mebibyte(encodeText(test::kTraditionalChineseLine, "Big5")),
         DetectedEncoding::big5},
        {"GB18030", encodeText(simplified, "GB18030"), DetectedEncoding::gb18030},
        {"GB18030, 1 MB", mebibyte(encodeText(test::kSimplifiedChineseLine, "GB18030")),
         DetectedEncoding::gb18030},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = detect(c.file, c.file.size());
        EXPECT_EQ(d.result.encoding, c.expected);
        if (c.expected == DetectedEncoding::utf8) {
            EXPECT_DOUBLE_EQ(d.result.confidence, ED::kUTF8WithStraysConfidence);
        } else {
            // The text's own encoding reads it back without a replacement.
            EXPECT_TRUE(ED::decode(bytesOf(c.file).first(std::min(c.file.size(), ED::kSampleLimit)),
                                   c.expected, ED::trailingTrimLimit(c.expected)));
        }
    }
    // A head with a stray byte is not an ASCII head: it keeps its lower
    // confidence, which the window reports, instead of being looked at
    // again further in.
    auto strayHead = detect(inserted(log(12'350), 100, "\xFF"), 10 * kMiB);
    EXPECT_FALSE(strayHead.result.headWasASCIIOnly);
    EXPECT_FALSE(strayHead.sawMultibyteUTF8);
}

// The stray-byte rule: a stretch of bytes that are not UTF-8 counts once;
// the sample stays UTF-8 with at least two UTF-8 characters per stretch or
// at most one stretch per 64 KiB.
TEST(EncodingDetectorTest, CensusCountsStretchesAndCharacters) {
    struct Case {
        std::string sample;
        ED::UTF8Census census;
    };
    const Case cases[] = {
        {"plain", {0, 0}},
        {bytes({'a', 0xFF, 'b'}), {0, 1}},
        {bytes({0xE0, 0x80, 0x80, 'a'}), {0, 1}},  // three subparts, one stretch
        {bytes({0xC3, 0xA9, 0xFF, 0xFE, 0xC3, 0xA9}), {2, 1}},
        {bytes({0xE9, 'a', 0xE8, 'b'}), {0, 2}},
        {bytes({'a', 0xE2, 0x82}), {0, 0}},  // cut by the end: passes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ED::utf8Census(bytesOf(c.sample)), c.census)
            << ::testing::PrintToString(c.sample);
    }
    EXPECT_TRUE(ED::readsAsUTF8({2, 1}, 10));
    EXPECT_FALSE(ED::readsAsUTF8({1, 1}, 10));
    EXPECT_TRUE(ED::readsAsUTF8({0, 1}, 65'536));
    EXPECT_FALSE(ED::readsAsUTF8({0, 1}, 65'535));
    EXPECT_TRUE(ED::readsAsUTF8({0, 4}, ED::kSampleLimit));
    EXPECT_FALSE(ED::readsAsUTF8({0, 5}, ED::kSampleLimit));
}

TEST(EncodingDetectorTest, BinaryLookingBytesFallBackToWindows1252AtHalfConfidence) {
    auto d = detect(
        repeatText(bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x7F, 0x81, 0x90, 0x9D, 0xFF}), 50));
    EXPECT_EQ(d.result.encoding, DetectedEncoding::windows1252);
    EXPECT_DOUBLE_EQ(d.result.confidence, 0.5);
    EXPECT_EQ(d.winnerShape, ED::TextShape{});
}

TEST(EncodingDetectorTest, ShapeCountsGoodAndPrintableScalars) {
    struct Case {
        std::string text;
        double quality, printable;
    };
    const Case cases[] = {
        {"", 0, 0},
        {"ab\t\n", 1, 1},
        {"a\x01", 0.5, 0.5},
        {"\xC2\x93\xC3\xA9", 0.5, 0.5},      // C1 control, é
        {"\xE2\x80\x9C\xC2\xA7", 0.5, 1.0},  // “ (≥ U+2000) good; § printable only
        {"\xEF\xBF\xBD"
         "a",
         0.5, 0.5},  // U+FFFD is neither
        {"\xEE\x80\x80"
         "a",
         0.5, 0.5},  // so is a private-use character (U+E000)
    };
    for (const auto& c : cases) {
        auto s = ED::shape(c.text);
        EXPECT_DOUBLE_EQ(s.quality, c.quality) << ::testing::PrintToString(c.text);
        EXPECT_DOUBLE_EQ(s.printableRatio, c.printable) << ::testing::PrintToString(c.text);
    }
    // At most 100,000 scalars are examined.
    auto s = ED::shape(std::string(100'000, 'a') + std::string(50'000, '\x01'));
    EXPECT_DOUBLE_EQ(s.quality, 1.0);

    // The non-ASCII scalars on their own: how many read as text, and how
    // many sit right beside an ASCII letter (before or after).
    struct NonASCII {
        std::string text;
        double quality, besideLetters;
    };
    const NonASCII nonASCII[] = {
        {"plain", 0, 0},
        {"M\xC3\xBC"
         "nchen caf\xC3\xA9",
         1, 1},                                             // ü, é inside words
        {"\xE6\x97\xA5\xE6\x9C\xAC 1 \xE8\xAA\x9E", 1, 0},  // 日本 1 語
        {"ID\xE7\x95\xAA\xE5\x8F\xB7: 1", 1, 0.5},          // 番 after D
        {"x\xEE\x80\x80 \xC3\xA9", 0.5, 0.5},               // U+E000 after x, é
    };
    for (const auto& c : nonASCII) {
        auto shape = ED::shape(c.text);
        EXPECT_DOUBLE_EQ(shape.nonASCIIQuality, c.quality) << ::testing::PrintToString(c.text);
        EXPECT_DOUBLE_EQ(shape.nonASCIIBesideLetters, c.besideLetters)
            << ::testing::PrintToString(c.text);
    }
}

TEST(EncodingDetectorTest, DecodeTrimsACharacterCutAtTheEnd) {
    std::string sjis = encodeText("テキスト", "Shift_JIS");
    auto cut = bytesOf(sjis).first(sjis.size() - 1);
    EXPECT_FALSE(ED::decode(cut, DetectedEncoding::shiftJIS, 0));
    auto trimmed = ED::decode(cut, DetectedEncoding::shiftJIS, 3);
    ASSERT_TRUE(trimmed);
    EXPECT_EQ(*trimmed, "テキス");
    EXPECT_EQ(ED::trailingTrimLimit(DetectedEncoding::gb18030), 4u);
    EXPECT_EQ(ED::trailingTrimLimit(DetectedEncoding::utf16BE), 4u);
    EXPECT_EQ(ED::trailingTrimLimit(DetectedEncoding::big5), 3u);
}

TEST(EncodingDetectorTest, TrimWindowKeepsWholeLinesOrCleanBoundaries) {
    struct Case {
        std::string window;
        bool atEnd;
        std::string kept;
    };
    const Case cases[] = {
        {"tail\nline one\nline two\npartial", false, "line one\nline two\n"},
        {bytes({0x80, 0x81, 'a', 'b', 'c', 'd', 'e', 'f'}), false, "ab"},
        {"tail\nlast line", true, "last line"},
        {bytes({0xBF, 'x', 'y'}), true, "xy"},
        {"only\n", true, "only\n"},
    };
    for (const auto& c : cases) {
        auto kept = ED::trimWindow(bytesOf(c.window), c.atEnd);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(kept.data()), kept.size()), c.kept)
            << ::testing::PrintToString(c.window);
    }
}

TEST(EncodingDetectorTest, InvalidCountUsesMaximalSubpartsAndStopsAtTheLimit) {
    struct Case {
        std::string bytes;
        size_t count;
    };
    const Case cases[] = {
        {"plain", 0},
        {bytes({0xE2, 0x82, 'a'}), 1},  // one cut sequence
        {bytes({0x80, 0x80, 0x80}), 3},
        {bytes({0xF0, 0x80, 0x80}), 3},              // F0 needs 90..BF second
        {bytes({0xE2, 0x82, 0xAC, 0xFF, 0xC3}), 2},  // € valid, FF, cut C3
        {std::string(10, '\xFF'), 5},                // capped
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ED::invalidUTF8Count(bytesOf(c.bytes), 5), c.count)
            << ::testing::PrintToString(c.bytes);
    }
}

TEST(EncodingDetectorTest, WindowOffsetsAreSpacedAndEndWithTheTail) {
    struct Case {
        uint64_t size;
        std::vector<uint64_t> offsets;
    };
    const Case cases[] = {
        {262'145, {196'609}},
        {10 * kMiB, {2 * kMiB, 4 * kMiB, 6 * kMiB, 8 * kMiB, 10 * kMiB - 65'536}},
        {400'000, {240'000, 334'464}},
        {50'000, {0}},
    };
    for (const auto& c : cases) EXPECT_EQ(ED::windowOffsets(c.size), c.offsets) << c.size;
}

// A file of ASCII log lines, with some stretches replaced by other bytes;
// records every read the refinement makes.
class VirtualFile final : public DetectionReadHandle {
public:
    explicit VirtualFile(uint64_t size) : size_(size) {}
    void place(uint64_t offset, std::string bytes) { patches_[offset] = std::move(bytes); }

    bool seek(uint64_t offset) override {
        position_ = offset;
        seeks.push_back(offset);
        return true;
    }
    std::optional<size_t> read(std::span<uint8_t> into) override {
        static constexpr std::string_view kLine =
            "2024-05-01 12:00:00 INFO request served in 12 ms\n";
        size_t n = static_cast<size_t>(
            std::min<uint64_t>(into.size(), size_ - std::min(size_, position_)));
        for (size_t i = 0; i < n; ++i) into[i] = kLine[(position_ + i) % kLine.size()];
        for (const auto& [at, patch] : patches_) {
            for (size_t i = 0; i < patch.size(); ++i) {
                uint64_t pos = at + i;
                if (pos >= position_ && pos < position_ + n) into[pos - position_] = patch[i];
            }
        }
        position_ += n;
        bytesRead += n;
        return n;
    }

    std::vector<uint64_t> seeks;
    uint64_t bytesRead = 0;

private:
    uint64_t size_;
    uint64_t position_ = 0;
    std::map<uint64_t, std::string> patches_;
};

EncodingDetectionResult asciiHead(uint64_t size) {
    auto d = ED::detect(bytesOf(std::string(ED::kSampleLimit, 'a')), size, true);
    EXPECT_TRUE(d.result.headWasASCIIOnly);
    return d.result;
}

TEST(EncodingDetectorTest, RefinementOfAnAllASCIIFileReadsOnlyItsWindows) {
    VirtualFile file(10 * kMiB);
    auto refined = ED::refineASCIIHead(asciiHead(10 * kMiB), 10 * kMiB, file);
    EXPECT_EQ(refined.encoding, DetectedEncoding::utf8);
    EXPECT_DOUBLE_EQ(refined.confidence, 0.97);
    EXPECT_TRUE(refined.headWasASCIIOnly);
    EXPECT_FALSE(refined.damageSuspect);
    EXPECT_EQ(file.seeks, ED::windowOffsets(10 * kMiB));
    EXPECT_EQ(file.bytesRead, 5u * ED::kWindowBytes);
}

TEST(EncodingDetectorTest, RefinementRunsOnlyForLongASCIIHeads) {
    VirtualFile file(10 * kMiB);
    EncodingDetectionResult multibyte{DetectedEncoding::utf8, 0.99, false, false, std::nullopt};
    EXPECT_EQ(ED::refineASCIIHead(multibyte, 10 * kMiB, file), multibyte);
    EncodingDetectionResult small = asciiHead(300'000);
    EXPECT_EQ(ED::refineASCIIHead(small, ED::kSampleLimit, file), small);
    EXPECT_TRUE(file.seeks.empty());
}

std::string sjisBlock() {
    return encodeText(repeatText(test::kJapaneseLine, 200), "Shift_JIS").substr(0, 40'000);
}

TEST(EncodingDetectorTest, RefinementVotesForALegacyEncodingSeenInTwoWindows) {
    VirtualFile file(10 * kMiB);
    file.place(2 * kMiB + 1'000, sjisBlock());
    file.place(6 * kMiB + 1'000, sjisBlock());
    auto refined = ED::refineASCIIHead(asciiHead(10 * kMiB), 10 * kMiB, file);
    EXPECT_EQ(refined.encoding, DetectedEncoding::shiftJIS);
    EXPECT_LE(refined.confidence, 0.85);
    EXPECT_FALSE(refined.damageSuspect);
    EXPECT_TRUE(refined.headWasASCIIOnly);
}

TEST(EncodingDetectorTest, RefinementWithUTF8ElsewhereKeepsUTF8AndNamesTheSuspect) {
    VirtualFile file(10 * kMiB);
    file.place(2 * kMiB + 1'000, sjisBlock());
    file.place(6 * kMiB + 1'000, repeatText(test::kJapaneseLine, 100));  // real UTF-8
    auto refined = ED::refineASCIIHead(asciiHead(10 * kMiB), 10 * kMiB, file);
    EXPECT_EQ(refined.encoding, DetectedEncoding::utf8);
    EXPECT_DOUBLE_EQ(refined.confidence, 0.85);
    EXPECT_EQ(refined.damageSuspect, DetectedEncoding::shiftJIS);
}

TEST(EncodingDetectorTest, RefinementIgnoresAWindowWithFewIllFormedSequences) {
    VirtualFile file(10 * kMiB);
    file.place(4 * kMiB + 500, bytes({0xE9, ' ', 'x', 0xE8, ' '}));  // two stray Latin-1 bytes
    auto refined = ED::refineASCIIHead(asciiHead(10 * kMiB), 10 * kMiB, file);
    EXPECT_EQ(refined.encoding, DetectedEncoding::utf8);
    EXPECT_DOUBLE_EQ(refined.confidence, 0.97);
    EXPECT_FALSE(refined.damageSuspect);
}

// Counts the reads made through a real file descriptor.
class CountingFileHandle final : public FileDetectionReadHandle {
public:
    using FileDetectionReadHandle::FileDetectionReadHandle;
    bool seek(uint64_t offset) override {
        seeks.push_back(offset);
        return FileDetectionReadHandle::seek(offset);
    }
    std::optional<size_t> read(std::span<uint8_t> into) override {
        auto n = FileDetectionReadHandle::read(into);
        if (n) bytesRead += *n;
        return n;
    }
    std::vector<uint64_t> seeks;
    uint64_t bytesRead = 0;
};

TEST(EncodingDetectorTest, FileJustOverTheSampleReadsOnlyTheTailWindow) {
    test::TempDir dir;
    std::string content(262'145, 'a');
    test::writeFile(dir / "log.txt", content);
    int fd = ::open((dir / "log.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    CountingFileHandle handle(fd);
    auto refined = ED::refineASCIIHead(asciiHead(content.size()), content.size(), handle);
    ::close(fd);
    EXPECT_EQ(handle.seeks, std::vector<uint64_t>{196'609});
    EXPECT_EQ(handle.bytesRead, 65'536u);
    EXPECT_DOUBLE_EQ(refined.confidence, 0.97);
}

}  // namespace
}  // namespace tavrin::storage
