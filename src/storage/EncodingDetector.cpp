/*
 * Guesses the text encoding of a byte sample and, for a file whose head is plain ASCII, looks
 * further into it. detect() tries the evidence in a fixed order and returns at the first that
 * settles it: a byte order mark, the placing of NUL bytes, a count of UTF-8 characters against
 * stray bytes, and last a contest in which each legacy candidate decodes the sample and is scored
 * by how much the result looks like text. refineASCIIHead() takes a result whose head was ASCII
 * only, reads windows deeper in the file through a DetectionReadHandle, runs detect() on each and
 * combines the verdicts. Nothing is kept between calls except the read position of the handle.
 */
#include "storage/EncodingDetector.h"
#include "text/Utf8Lead.h"

#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>

#include "storage/TranscoderCodec.h"

namespace tavrin::storage {

using text::nextScalar;
using text::utf8Lead;

// Moves the descriptor's own position, from which the next read() continues. A descriptor that
// cannot seek makes lseek return -1, which does not match the wanted offset.
bool FileDetectionReadHandle::seek(uint64_t offset) {
    return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

// May deliver fewer bytes than asked, and 0 at the end of the file, so a caller that wants a full
// buffer has to loop. A call interrupted by a signal is repeated; any other error gives an absent
// value.
std::optional<size_t> FileDetectionReadHandle::read(std::span<uint8_t> into) {
    for (;;) {
        ssize_t got = ::read(fd_, into.data(), into.size());
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) return std::nullopt;
    }
}

namespace EncodingDetector {

namespace {

// Confidences and thresholds of the head detection.
constexpr double kUTF16NulShare = 0.2;
// Measured between the NUL shares of the even and the odd positions: ASCII text in UTF-16 has NULs
// in one of them only, a difference of 1, while NULs scattered evenly come out near 0.
constexpr double kUTF16ParityDifference = 0.5;
constexpr double kUTF16BaseConfidence = 0.7;
constexpr double kUTF16MaximumConfidence = 0.95;
constexpr double kUTF8NulShare = 0.05;
constexpr double kUTF8WithNulsConfidence = 0.6;
constexpr double kUTF8MultibyteConfidence = 0.99;
constexpr double kUTF8ASCIIHeadConfidence = 0.85;
constexpr double kCandidateMinimumQuality = 0.5;
constexpr double kNoCandidateConfidence = 0.5;
constexpr double kLegacyMaximumConfidence = 0.85;
constexpr double kCloseRunnerUpMargin = 0.05;
constexpr double kCloseRunnerUpPenalty = 0.1;
constexpr double kMinimumConfidence = 0.5;
constexpr double kScoreTolerance = 1e-9;
// Window refinement.
constexpr double kStrongWindowQuality = 0.9;
// At most one scalar in 200 may be unprintable for a window to count as strong.
constexpr double kStrongWindowPrintable = 0.995;
constexpr double kRefinedSuspectConfidence = 0.85;
constexpr double kRefinedMultibyteConfidence = 0.99;
constexpr double kRefinedAllASCIIConfidence = 0.97;
// The longest sequence any of the encodings rejects at once.
constexpr size_t kLongestSequence = 4;

// One decoded legacy candidate. The score is its weight times the quality of its text; the shape
// is kept so that the winner's can be handed on to refineASCIIHead().
struct Candidate {
    DetectedEncoding encoding;
    double score;
    TextShape shape;
};

bool isDoubleByte(DetectedEncoding e) {
    switch (e) {
        case DetectedEncoding::shiftJIS:
        case DetectedEncoding::eucJP:
        case DetectedEncoding::gb18030:
        case DetectedEncoding::big5:
        case DetectedEncoding::eucKR:
            return true;
        default:
            return false;
    }
}

}  // namespace

// The most bytes decode() may drop from the end of a sample to get rid of a character cut there.
size_t trailingTrimLimit(DetectedEncoding e) {
    switch (e) {
        case DetectedEncoding::utf16LE:
        case DetectedEncoding::utf16BE:
        case DetectedEncoding::utf32LE:
        case DetectedEncoding::utf32BE:
        case DetectedEncoding::gb18030:
            return 4;
        default:
            return 3;
    }
}

std::optional<DetectedEncoding> bomEncoding(Bytes b) {
    const size_t n = b.size();
    if (n >= 4) {
        if (b[0] == 0x00 && b[1] == 0x00 && b[2] == 0xFE && b[3] == 0xFF)
            return DetectedEncoding::utf32BE;
        // Must come before the UTF-16LE test: FF FE 00 00 begins with the UTF-16LE mark FF FE, and
        // would be taken for it otherwise.
        if (b[0] == 0xFF && b[1] == 0xFE && b[2] == 0x00 && b[3] == 0x00)
            return DetectedEncoding::utf32LE;
        if (b[0] == 0xFF && b[1] == 0xFE) return DetectedEncoding::utf16LE;
        if (b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return DetectedEncoding::utf8WithBOM;
        if (b[0] == 0xFE && b[1] == 0xFF) return DetectedEncoding::utf16BE;
        return std::nullopt;
    }
    // With fewer than four bytes a UTF-32 mark cannot be complete, so FF FE can only be read as
    // UTF-16LE here.
    if (n == 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF)
        return DetectedEncoding::utf8WithBOM;
    if (n >= 2) {
        if (b[0] == 0xFE && b[1] == 0xFF) return DetectedEncoding::utf16BE;
        if (b[0] == 0xFF && b[1] == 0xFE) return DetectedEncoding::utf16LE;
    }
    return std::nullopt;
}

// Shares of NUL bytes: in the whole sample, and among the even and the odd positions separately.
// The bytes 41 00 42 00 give a total of 0.5, even 0 and odd 1.
NulRatios nulRatios(Bytes s) {
    const size_t n = s.size();
    if (n < 4) return {};
    size_t even = 0, odd = 0;
    for (size_t i = 0; i + 1 < n; i += 2) {
        even += s[i] == 0;
        odd += s[i + 1] == 0;
    }
    // The loop goes by pairs; the last byte of an odd length has an even index. The even share is
    // still divided by n / 2, so it can pass 1: five NULs give 3 / 2.5 = 1.2.
    if (n % 2) even += s[n - 1] == 0;
    const double half = static_cast<double>(n) / 2.0;
    return {static_cast<double>(even + odd) / static_cast<double>(n),
            static_cast<double>(even) / half, static_cast<double>(odd) / half};
}

// Strict check that stops at the first error. A sequence cut by the end is accepted even if the
// bytes present do not fit it, and does not set sawMultibyte: 41 E2 28 is valid, with no multibyte
// character seen.
UTF8Validation validateUTF8(Bytes s) {
    UTF8Validation v{true, false};
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        uint8_t b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        auto sequence = utf8Lead(b);
        if (!sequence) {
            v.valid = false;
            return v;
        }
        const size_t len = sequence->length;
        // Only the second byte has a range that depends on the lead, which is how overlong forms
        // and surrogates are kept out (after E0 it must be A0 to BF); the later ones need only be
        // continuation bytes.
        const uint8_t lo = sequence->low, hi = sequence->high;
        // A character cut by the end of the sample passes unchecked.
        if (i + len - 1 >= n) return v;
        if (s[i + 1] < lo || s[i + 1] > hi) {
            v.valid = false;
            return v;
        }
        for (size_t k = 2; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) {
                v.valid = false;
                return v;
            }
        }
        v.sawMultibyte = true;
        i += len;
    }
    return v;
}

// Counts whole multibyte characters and stretches of stray bytes. Adjacent bad bytes make one
// stretch, until ASCII or a whole character ends it: E9 E8 41 C3 A9 has one stretch (E9 E8) and
// one character (C3 A9).
UTF8Census utf8Census(Bytes s) {
    UTF8Census census;
    const size_t n = s.size();
    size_t i = 0;
    bool inStretch = false;
    while (i < n) {
        const uint8_t b = s[i];
        if (b < 0x80) {
            inStretch = false;
            ++i;
            continue;
        }
        // j: the end of the well-formed sequence, or of the maximal ill-formed
        // subpart, that starts at i.
        size_t j = i + 1;
        bool complete = false;
        if (auto sequence = utf8Lead(b)) {
            const size_t len = sequence->length;
            if (j < n && s[j] >= sequence->low && s[j] <= sequence->high) {
                ++j;
                while (j < i + len && j < n && (s[j] & 0xC0) == 0x80) ++j;
            }
            // A character cut by the end of the sample passes.
            if (j == n && j < i + len) break;
            complete = j == i + len;
        }
        if (complete) {
            ++census.multibyteCharacters;
            inStretch = false;
        } else if (!inStretch) {
            ++census.strayStretches;
            inStretch = true;
        }
        // After a broken sequence j stands on the byte that broke it, which is then examined as a
        // start of its own: in E2 82 41 the first two bytes are one stray and 41 is still seen as
        // ASCII. j is at least i + 1, so the loop advances.
        i = j;
    }
    return census;
}

// Either test is enough: strays that are few beside the multibyte characters, or few for the size
// of the sample. Without strays both hold, so pure ASCII passes too.
bool readsAsUTF8(const UTF8Census& census, size_t sampleBytes) {
    const size_t stretches = census.strayStretches;
    return stretches * kValidCharactersPerStrayStretch <= census.multibyteCharacters ||
           stretches * kSampleBytesPerStrayStretch <= sampleBytes;
}

// Of the two-byte characters the sample would have as GB18030, the share whose second byte is
// below 0x80. The bytes are paired off without checking that they form real characters. C4 E3 81
// 40 is two pairs, one with an ASCII trail: 0.5. Without pairs the share is 0.
double gb18030ASCIITrailShare(Bytes s) {
    const size_t n = s.size();
    size_t pairs = 0, asciiTrails = 0;
    for (size_t i = 0; i < n;) {
        const uint8_t b = s[i];
        // ASCII, and 80 and FF, which start no character, stand alone.
        if (b < 0x81 || b == 0xFF || i + 1 == n) {
            ++i;
            continue;
        }
        const uint8_t next = s[i + 1];
        if (next >= 0x30 && next <= 0x39) {  // a four-byte character
            // The third and fourth bytes are skipped unseen. This may carry i past n, which the
            // loop condition allows for.
            i += 4;
            continue;
        }
        ++pairs;
        asciiTrails += next < 0x80;
        i += 2;
    }
    return pairs == 0 ? 0 : static_cast<double>(asciiTrails) / static_cast<double>(pairs);
}

// Decodes the whole run or, failing that, the longest run that decodes after dropping up to
// trimLimit bytes from the end; at least one byte is kept. Absent when none of them decodes, which
// rules the encoding out for this sample.
std::optional<std::string> decode(Bytes bytes, DetectedEncoding e, size_t trimLimit) {
    const size_t n = bytes.size();
    std::string text;
    size_t stop = codec::decodePrefix(bytes, e, text);
    if (stop == n) return text;
    // With n = 100 and a limit of 3 the shortest run tried is 97 bytes. A first decode that
    // stopped at 93 or before gives up at once, since the rejected bytes end by 97; one that
    // stopped at 98 goes on to try 99, 98 and 97 bytes.
    const size_t maxCut = n == 0 ? 0 : std::min(n - 1, trimLimit);
    // A rejected sequence that lies wholly inside every shorter run fails
    // them all: no need to try.
    if (stop + kLongestSequence <= n - maxCut) return std::nullopt;
    for (size_t k = 1; k <= maxCut; ++k) {
        if (auto t = codec::decode(bytes.first(n - k), e)) return t;
    }
    return std::nullopt;
}

// Measures how much decoded text looks like writing, over its first kShapeScalarLimit scalars. A
// scalar is printable unless it is a control, U+FFFD or private use, and good only if it is also
// ASCII, alphabetic or from U+2000 up. In "é©" both are printable but only é is good, so the
// quality is 0.5 and the printable ratio 1.
TextShape shape(std::string_view text) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const auto* end = p + text.size();
    // Setting bit 0x20 folds A to Z onto a to z; it brings no scalar outside the ASCII letters
    // into that range.
    auto isASCIILetter = [](uint32_t s) { return (s | 0x20) >= 'a' && (s | 0x20) <= 'z'; };
    size_t examined = 0, good = 0, printable = 0;
    size_t nonASCII = 0, nonASCIIGood = 0, besideLetters = 0;
    uint32_t previous = 0;
    bool previousWasNonASCII = false;
    while (p < end && examined < kShapeScalarLimit) {
        uint32_t s = nextScalar(p);
        ++examined;
        // A non-ASCII scalar with an ASCII letter right after it.
        if (previousWasNonASCII && isASCIILetter(s)) ++besideLetters;
        // Read before `previous` is overwritten. In "aéb" é is counted for the a, and the b then
        // adds nothing, which keeps the share of nonASCIIBesideLetters at 1 or below.
        const bool beforeWasLetter = isASCIILetter(previous);
        previous = s;
        previousWasNonASCII = false;
        if ((s >= 0x20 && s <= 0x7E) || s == 0x09 || s == 0x0A || s == 0x0D) {
            ++good;
            ++printable;
            continue;
        }
        if (s >= 0x80) {
            ++nonASCII;
            // Counted once: before, or else after.
            if (beforeWasLetter) {
                ++besideLetters;
            } else {
                previousWasNonASCII = true;
            }
        }
        if (s < 0x20 || (s >= 0x7F && s <= 0x9F) || s == 0xFFFD ||
            u_charType(static_cast<UChar32>(s)) == U_PRIVATE_USE_CHAR) {
            // neither (a private-use character is what a converter gives
            // bytes that have no character of their own)
        } else {
            ++printable;
            // From U+2000 up, punctuation, symbols and ideographs are taken as text without a
            // lookup. Below it a sign such as © or × is printable but not good, which tells
            // against a wrong single-byte reading.
            if (s >= 0x2000 || u_hasBinaryProperty(static_cast<UChar32>(s), UCHAR_ALPHABETIC)) {
                ++good;
                nonASCIIGood += s >= 0x80;
            }
        }
    }
    if (examined == 0) return {};
    TextShape shape;
    shape.quality = static_cast<double>(good) / static_cast<double>(examined);
    shape.printableRatio = static_cast<double>(printable) / static_cast<double>(examined);
    if (nonASCII > 0) {
        const auto count = static_cast<double>(nonASCII);
        shape.nonASCIIQuality = static_cast<double>(nonASCIIGood) / count;
        shape.nonASCIIBesideLetters = static_cast<double>(besideLetters) / count;
    }
    return shape;
}

// Only the first kSampleLimit bytes are judged. fileSize serves to tell whether an ASCII sample is
// the whole file; when it is absent the sample is treated as complete. Empty input gives the
// default Detection.
Detection detect(Bytes input, std::optional<uint64_t> fileSize, bool allowUTF16) {
    Detection d;
    if (input.empty()) return d;

    if (auto bom = bomEncoding(input.first(std::min<size_t>(4, input.size())))) {
        d.result.encoding = *bom;
        d.result.confidence = 1.0;
        d.result.viaBOM = true;
        return d;
    }

    const Bytes sample = input.first(std::min(input.size(), kSampleLimit));
    const size_t n = sample.size();
    const NulRatios nuls = nulRatios(sample);

    // Has to precede the UTF-8 test, because NUL is valid UTF-8 and ASCII text stored as UTF-16
    // would pass there.
    if (allowUTF16 && nuls.total > kUTF16NulShare) {
        const double difference = std::fabs(nuls.odd - nuls.even);
        if (difference > kUTF16ParityDifference) {
            // The high byte of an ASCII character is the NUL one. In little-endian order it comes
            // second, at the odd positions, so more NULs there mean UTF-16LE.
            d.result.encoding =
                nuls.even < nuls.odd ? DetectedEncoding::utf16LE : DetectedEncoding::utf16BE;
            // A difference of 0.6 gives 0.7 + 0.18 = 0.88; one of 0.9 gives 0.97 and is cut to
            // 0.95.
            d.result.confidence =
                std::min(kUTF16BaseConfidence + 0.3 * difference, kUTF16MaximumConfidence);
            return d;
        }
    }

    // UTF-8 first: valid, or valid apart from a few stray bytes.
    const UTF8Census utf8 = utf8Census(sample);
    if (readsAsUTF8(utf8, n)) {
        const bool multibyte = utf8.multibyteCharacters > 0;
        const bool strays = utf8.strayStretches > 0;
        d.sawMultibyteUTF8 = multibyte;
        d.result.encoding = DetectedEncoding::utf8;
        const bool longer = fileSize && *fileSize > n;
        // Many NULs are valid UTF-8 but unlikely in text. This branch leaves headWasASCIIOnly at
        // its default, whatever the rest of the head holds.
        if (nuls.total > kUTF8NulShare) {
            d.result.confidence = kUTF8WithNulsConfidence;
        } else {
            // Strays are tested first, so they lower the confidence even when multibyte characters
            // were seen. ASCII reaches 1.0 only when no longer file is known of.
            d.result.confidence = strays      ? kUTF8WithStraysConfidence
                                  : multibyte ? kUTF8MultibyteConfidence
                                  : longer    ? kUTF8ASCIIHeadConfidence
                                              : 1.0;
            // A head with stray bytes keeps its lower confidence: the window
            // then says it was not sure and offers Reopen with Encoding.
            d.result.headWasASCIIOnly = !multibyte && !strays && longer;
        }
        return d;
    }

    // GB18030 characters that end in ASCII, and text whose characters sit
    // inside ASCII words, make the double-byte candidates lose their weight.
    std::optional<bool> gb18030Implausible;
    // Gives the weight a candidate competes with. The single-byte ones keep that of the table; a
    // double-byte one drops to kImplausibleDoubleByteWeight by either test, but stays in the
    // contest.
    auto weightOf = [&](const LegacyCandidate& candidate, const TextShape& read) {
        if (!isDoubleByte(candidate.encoding)) return candidate.weight;
        if (read.nonASCIIBesideLetters >= kLatinLetterNeighbourShare)
            return kImplausibleDoubleByteWeight;
        if (candidate.encoding == DetectedEncoding::gb18030) {
            // Needs a pass over the whole sample, so it is done only when the neighbour test has
            // not already decided, and the answer is kept.
            if (!gb18030Implausible)
                gb18030Implausible = gb18030ASCIITrailShare(sample) > kGB18030ASCIITrailShare;
            if (*gb18030Implausible) return kImplausibleDoubleByteWeight;
        }
        return candidate.weight;
    };

    std::vector<Candidate> kept;
    for (const auto& candidate : legacyCandidates) {
        auto text = decode(sample, candidate.encoding, trailingTrimLimit(candidate.encoding));
        if (!text) continue;
        TextShape s = shape(*text);
        // The ASCII around them reads alike in every candidate: the bytes
        // that tell the candidates apart must read as text too.
        if (s.quality > kCandidateMinimumQuality && s.nonASCIIQuality > kCandidateMinimumQuality) {
            kept.push_back({candidate.encoding, weightOf(candidate, s) * s.quality, s});
        }
    }
    // Stable, so that candidates with equal scores stay in table order and the earlier one wins.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score > b.score; });

    if (kept.empty()) {
        d.result.encoding = DetectedEncoding::windows1252;
        d.result.confidence = kNoCandidateConfidence;
        return d;
    }
    const Candidate& winner = kept.front();
    // The cap is applied before the penalty, so a close second always shows. A winner at 0.95 gets
    // 0.8775, cut to 0.85; a runner-up at 0.92 is above 0.90 and takes it down to 0.75. The result
    // is then held at 0.5 or above.
    double c = 0.45 + 0.45 * winner.score;
    if (c >= kLegacyMaximumConfidence) c = kLegacyMaximumConfidence;
    // Scores that differ by exactly the margin are not close: 0.95 − 0.05
    // computes to just below 0.9, so compare with a tolerance.
    if (kept.size() >= 2 && kept[1].score > winner.score - kCloseRunnerUpMargin + kScoreTolerance) {
        c -= kCloseRunnerUpPenalty;
    }
    c = std::max(c, kMinimumConfidence);
    d.result.encoding = winner.encoding;
    d.result.confidence = c;
    d.winnerShape = winner.shape;
    return d;
}

// Cuts a window read from the middle of a file down to whole lines, or at least away from
// characters cut at its edges. With atEnd the tail is kept, since the file really ends there. The
// result is a view into w and may be empty.
Bytes trimWindow(Bytes w, bool atEnd) {
    const size_t n = w.size();
    const auto* begin = w.data();
    const auto* firstLF = static_cast<const uint8_t*>(std::memchr(begin, 0x0A, n));
    auto skipContinuations = [&] {
        size_t s = 0;
        while (s < n && (w[s] & 0xC0) == 0x80) ++s;
        return s;
    };
    if (!atEnd) {
        const auto* lastLF = static_cast<const uint8_t*>(::memrchr(begin, 0x0A, n));
        if (firstLF && lastLF && firstLF < lastLF) {
            size_t i = static_cast<size_t>(firstLF - begin);
            size_t j = static_cast<size_t>(lastLF - begin);
            // Starts after the first line feed and includes the last: with line feeds at 10 and 50
            // it keeps bytes 11 to 50.
            return w.subspan(i + 1, j - i);
        }
        size_t s = skipContinuations();
        // Without two line feeds the last four bytes go, as they may hold a cut character. The
        // maximum with s keeps the length from going below zero in a short window.
        size_t e = std::max(s, n >= 4 ? n - 4 : 0);
        return w.subspan(s, e - s);
    }
    if (firstLF) {
        size_t i = static_cast<size_t>(firstLF - begin);
        // A line feed in the last place would leave nothing, so such a window falls through and is
        // kept from its first byte that is not a continuation byte.
        if (i + 1 < n) return w.subspan(i + 1);
    }
    return w.subspan(skipContinuations());
}

// Stricter than utf8Census(): each ill-formed subpart counts by itself, and so does a character
// cut by the end. E9 E8 41 counts 2 here but one stretch there. Counting stops at `limit`, so a
// result equal to it means "at least that many".
size_t invalidUTF8Count(Bytes b, size_t limit) {
    const size_t n = b.size();
    size_t count = 0;
    size_t i = 0;
    while (i < n && count < limit) {
        uint8_t lead = b[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        auto sequence = utf8Lead(lead);
        if (!sequence) {
            ++count;
            ++i;
            continue;
        }
        const size_t len = sequence->length;
        const uint8_t lo = sequence->low, hi = sequence->high;
        size_t j = i + 1;
        if (j < n && b[j] >= lo && b[j] <= hi) {
            ++j;
            while (j < i + len && j < n && (b[j] & 0xC0) == 0x80) ++j;
        }
        if (j != i + len) ++count;  // the maximal subpart [i, j) is one replacement
        i = j;
    }
    return count;
}

// Window starts in ascending order, at least kWindowBytes apart so that no two overlap. The list
// is never empty, as the tail window is added for every size.
std::vector<uint64_t> windowOffsets(uint64_t fileSize) {
    std::vector<uint64_t> offsets;
    // Splitting off the remainder keeps the product small: for size 1003 and k = 3 it is 200 * 3 +
    // 9 / 5 = 601, the same as 3009 / 5.
    for (uint64_t k = 1; k < static_cast<uint64_t>(kWindowFractions); ++k) {
        // floor(k × size / 5) without overflow for any 64-bit size.
        uint64_t offset = (fileSize / kWindowFractions) * k +
                          (fileSize % kWindowFractions) * k / kWindowFractions;
        if (offset > kWindowMinimumOffset &&
            (offsets.empty() || offset >= offsets.back() + kWindowBytes)) {
            offsets.push_back(offset);
        }
    }
    // The tail window has priority: starts whose window would reach into it are removed before it
    // is added.
    const uint64_t tail = fileSize < kWindowBytes ? 0 : fileSize - kWindowBytes;
    while (!offsets.empty() && tail < offsets.back() + kWindowBytes) offsets.pop_back();
    offsets.push_back(tail);
    return offsets;
}

// Revises a UTF-8 guess that rested on an ASCII head alone; other results, and files no longer
// than the sample, come back unchanged. Windows that cannot be read are passed over rather than
// reported. Moves the position of the handle.
EncodingDetectionResult refineASCIIHead(const EncodingDetectionResult& result, uint64_t fileSize,
                                        DetectionReadHandle& handle) {
    if (result.encoding != DetectedEncoding::utf8 || !result.headWasASCIIOnly || result.viaBOM ||
        fileSize <= kSampleLimit) {
        return result;
    }
    struct Verdict {
        DetectedEncoding encoding;
        double confidence;
    };
    std::vector<Verdict> strong;
    std::vector<DetectedEncoding> weak;
    bool sawUTF8 = false;
    std::vector<uint8_t> buffer(kWindowBytes);

    for (uint64_t offset : windowOffsets(fileSize)) {
        if (!handle.seek(offset)) continue;
        size_t got = 0;
        bool failed = false;
        // One read may return less than asked, so reading goes on until the buffer is full or the
        // file ends.
        while (got < buffer.size()) {
            auto r = handle.read(std::span(buffer).subspan(got));
            if (!r) {
                failed = true;
                break;
            }
            if (*r == 0) break;
            got += *r;
        }
        if (failed || got == 0) continue;
        const bool atEnd = offset + got >= fileSize;
        Bytes window = trimWindow(Bytes(buffer.data(), got), atEnd);
        if (std::none_of(window.begin(), window.end(), [](uint8_t b) { return b >= 0x80; }))
            continue;

        // UTF-16 is ruled out because a window can start at an odd byte, where the parity of the
        // NULs says nothing about the byte order.
        Detection r = detect(window, std::nullopt, false);
        if (r.result.encoding == DetectedEncoding::utf8) {
            // A window can pass as UTF-8 with a few strays and no multibyte character; that is no
            // evidence for UTF-8 and is not recorded.
            if (r.sawMultibyteUTF8) sawUTF8 = true;
            continue;
        }
        // Too few bad sequences to speak against UTF-8: the window counts for neither side.
        if (invalidUTF8Count(window, kWindowInvalidSequenceLimit) < kWindowInvalidSequenceLimit)
            continue;
        if (r.winnerShape.quality >= kStrongWindowQuality &&
            r.winnerShape.printableRatio >= kStrongWindowPrintable) {
            strong.push_back({r.result.encoding, r.result.confidence});
        } else {
            weak.push_back(r.result.encoding);
        }
    }

    // The most confident strong verdict; on a tie the one from the earlier window stays.
    std::optional<Verdict> best;
    for (const auto& v : strong) {
        if (!best || v.confidence > best->confidence) best = v;
    }
    EncodingDetectionResult out;
    out.viaBOM = false;
    out.headWasASCIIOnly = true;
    // Keeps UTF-8 as the answer but names, in damageSuspect, the encoding that some of the windows
    // seem to be in.
    auto suspect = [&](DetectedEncoding e) {
        out.encoding = DetectedEncoding::utf8;
        out.confidence = kRefinedSuspectConfidence;
        out.damageSuspect = e;
        return out;
    };

    // Real UTF-8 characters in one window outweigh legacy verdicts in others: the file stays
    // UTF-8, and such a verdict only becomes the suspect, a strong one before a weak one.
    if (sawUTF8) {
        if (best) return suspect(best->encoding);
        if (!weak.empty()) return suspect(weak.front());
        out.encoding = DetectedEncoding::utf8;
        out.confidence = kRefinedMultibyteConfidence;
        return out;
    }

    struct Vote {
        int64_t count = 0;
        double confidence = 0;
    };
    // Keyed by table position, so ties fall to the earlier candidate.
    std::map<int, Vote> votes;
    // Two strong windows must agree to elect an encoding. Shift_JIS at 0.85 and 0.75 against
    // windows-1252 at 0.85 elects Shift_JIS, two votes to one, with the higher confidence of 0.85.
    for (const auto& v : strong) {
        auto& vote = votes[static_cast<int>(v.encoding)];
        ++vote.count;
        vote.confidence = std::max(vote.confidence, v.confidence);
    }
    std::optional<std::pair<DetectedEncoding, Vote>> elected;
    for (const auto& [key, vote] : votes) {
        if (vote.count < 2) continue;
        if (!elected || vote.count > elected->second.count ||
            (vote.count == elected->second.count && vote.confidence > elected->second.confidence)) {
            elected = {static_cast<DetectedEncoding>(key), vote};
        }
    }
    if (elected) {
        out.encoding = elected->first;
        out.confidence = std::min(elected->second.confidence, kLegacyMaximumConfidence);
        return out;
    }
    // A single strong window is enough when no other strong one contradicts it; weak ones are not
    // asked.
    if (strong.size() == 1) {
        out.encoding = strong.front().encoding;
        out.confidence = std::min(strong.front().confidence, kLegacyMaximumConfidence);
        return out;
    }
    // Here the strong windows each name a different encoding, so none is trusted to replace UTF-8.
    // `best` is set, as `strong` is not empty.
    if (strong.size() >= 2) return suspect(best->encoding);
    if (!weak.empty()) return suspect(weak.front());
    // No window gave usable evidence against UTF-8, so the guess stands with more confidence than
    // the 0.85 of the head alone.
    out.encoding = DetectedEncoding::utf8;
    out.confidence = kRefinedAllASCIIConfidence;
    return out;
}

}  // namespace EncodingDetector
}  // namespace tavrin::storage
