#pragma once
// Decides which encoding a text file uses, and how sure that is, from a
// sample of its head (at most 256 KiB); when that head is pure ASCII the
// window refinement looks at up to five 64 KiB windows further into the
// file, so that a log that turns legacy-encoded later is still recognised.
// Pure functions without state; they run on the caller's thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/DetectedEncoding.h"

namespace tavrin::storage {

struct EncodingDetectionResult {
    DetectedEncoding encoding = DetectedEncoding::utf8;
    double confidence = 1.0;
    bool viaBOM = false;
    // The head was valid UTF-8 without a complete multi-byte sequence and
    // with few NULs, and the file is known to be longer than the head.
    bool headWasASCIIOnly = false;
    // The file stays UTF-8 although some windows read better in this legacy
    // encoding: parts of it may be damaged.
    std::optional<DetectedEncoding> damageSuspect;

    bool operator==(const EncodingDetectionResult&) const = default;
};

// A positioned reader the window refinement reads through (tests count the
// reads through a subclass).
class DetectionReadHandle {
public:
    virtual ~DetectionReadHandle() = default;
    virtual bool seek(uint64_t offset) = 0;
    // Up to into.size() bytes; nullopt on a read error.
    virtual std::optional<size_t> read(std::span<uint8_t> into) = 0;
};

// Reads a file descriptor (not owned) with lseek and read.
class FileDetectionReadHandle : public DetectionReadHandle {
public:
    explicit FileDetectionReadHandle(int fd) : fd_(fd) {}
    bool seek(uint64_t offset) override;
    std::optional<size_t> read(std::span<uint8_t> into) override;

private:
    int fd_;
};

namespace EncodingDetector {

using Bytes = std::span<const uint8_t>;

// The head sample: at most 256 KiB are judged.
inline constexpr size_t kSampleLimit = 262'144;
// Window refinement: windows of 64 KiB, the first above 192 KiB.
inline constexpr size_t kWindowBytes = 65'536;
inline constexpr uint64_t kWindowMinimumOffset = 196'608;
inline constexpr int kWindowFractions = 5;
// A window counts against UTF-8 from this many ill-formed sequences on.
inline constexpr size_t kWindowInvalidSequenceLimit = 3;
// At most this many scalars are examined by shape().
inline constexpr size_t kShapeScalarLimit = 100'000;

// UTF-8 is judged first, and a sample that is UTF-8 apart from a few stray
// bytes stays UTF-8 (each stray byte shows as U+FFFD and is kept as it is):
// the legacy candidates decide only when UTF-8 plainly fails. A stretch of
// bytes that are not UTF-8 counts once; the sample stays UTF-8 when it holds
// at least this many complete multi-byte UTF-8 characters per stretch ...
inline constexpr size_t kValidCharactersPerStrayStretch = 2;
// ... or at most one stretch per this many bytes of the sample (a stray
// byte in a long ASCII log). Legacy text has neither: its non-ASCII bytes
// are all stretches of their own, and they are much denser than this.
inline constexpr size_t kSampleBytesPerStrayStretch = 65'536;
// The confidence of UTF-8 read despite stray bytes.
inline constexpr double kUTF8WithStraysConfidence = 0.8;

// The double-byte legacy encodings (Shift-JIS, EUC-JP, GB18030, Big5,
// EUC-KR) outweigh the single-byte ones, which lets them win on text they
// decode only by accident. Two shapes take that advantage away (their
// weight drops to kImplausibleDoubleByteWeight, below Windows-1252 and
// ISO-8859-1):
// - at least this share of the characters a double-byte encoding reads
//   from bytes 80–FF have an ASCII letter right before or after them:
//   accented letters inside ASCII words, each glued to the ASCII byte after
//   it (CJK characters come in runs, beside spaces and punctuation);
inline constexpr double kLatinLetterNeighbourShare = 0.5;
// - for GB18030 alone, more than this share of its two-byte characters end
//   in an ASCII byte: GB2312 characters, which make up nearly all GB18030
//   text, end in A1–FE, while a large share of Big5 and Shift-JIS
//   characters end in 40–7E.
inline constexpr double kGB18030ASCIITrailShare = 0.2;
inline constexpr double kImplausibleDoubleByteWeight = 0.6;

struct TextShape {
    double quality = 0;         // share of scalars that look like real text
    double printableRatio = 0;  // share of printable scalars
    // The share of the scalars from U+0080 up that look like real text (0
    // when there are none): a legacy candidate is kept only when it reads
    // the bytes that set the candidates apart as text, whatever the ASCII
    // around them (a candidate that could decode the sample only by cutting
    // all its bytes 80–FF off its end read none of them).
    double nonASCIIQuality = 0;
    // The share of the scalars from U+0080 up with an ASCII letter right
    // before or right after them (0 when there are none).
    double nonASCIIBesideLetters = 0;
    bool operator==(const TextShape&) const = default;
};

struct Detection {
    EncodingDetectionResult result;
    bool sawMultibyteUTF8 = false;  // a complete multi-byte UTF-8 sequence passed
    TextShape winnerShape;          // of the winning legacy candidate
};

struct LegacyCandidate {
    DetectedEncoding encoding;
    double weight;
};
// In tie-break order.
inline constexpr std::array<LegacyCandidate, 7> legacyCandidates = {{
    {DetectedEncoding::shiftJIS, 0.95},
    {DetectedEncoding::eucJP, 0.90},
    {DetectedEncoding::gb18030, 0.90},
    {DetectedEncoding::big5, 0.90},
    {DetectedEncoding::eucKR, 0.90},
    {DetectedEncoding::windows1252, 0.75},
    {DetectedEncoding::isoLatin1, 0.70},
}};

// How many bytes may be cut from the end of a run so that a character cut
// there does not make the whole run undecodable: 4 for UTF-16, UTF-32 and
// GB18030, 3 for the others.
size_t trailingTrimLimit(DetectedEncoding encoding);

// Judges a sample. `fileSize` absent: not known. Never fails.
Detection detect(Bytes sample, std::optional<uint64_t> fileSize, bool allowUTF16);

// Looks at windows further into the file when the head was pure ASCII; the
// result unchanged otherwise. Read errors only make windows drop out. Moves
// the handle's position.
EncodingDetectionResult refineASCIIHead(const EncodingDetectionResult& result, uint64_t fileSize,
                                        DetectionReadHandle& handle);

// The offsets of the refinement's windows for a file of this size.
std::vector<uint64_t> windowOffsets(uint64_t fileSize);

// Steps of detection, exposed for tests.
std::optional<DetectedEncoding> bomEncoding(Bytes firstBytes);
struct NulRatios {
    double total = 0, even = 0, odd = 0;
};
NulRatios nulRatios(Bytes sample);
struct UTF8Validation {
    bool valid = false;
    bool sawMultibyte = false;
};
// Strict UTF-8, except that a sequence cut by the end of the sample passes.
UTF8Validation validateUTF8(Bytes sample);
// The sample read as UTF-8 without stopping at its faults: the complete
// multi-byte characters, and the stretches of bytes that are not UTF-8
// (consecutive ill-formed sequences make one stretch; a sequence cut by the
// end of the sample is not one).
struct UTF8Census {
    size_t multibyteCharacters = 0;
    size_t strayStretches = 0;
    bool operator==(const UTF8Census&) const = default;
};
UTF8Census utf8Census(Bytes sample);
// Whether a sample of `sampleBytes` bytes with this census is read as UTF-8
// (see kValidCharactersPerStrayStretch).
bool readsAsUTF8(const UTF8Census& census, size_t sampleBytes);
// The share of the two-byte characters of the sample read as GB18030 whose
// second byte is ASCII; 0 when it has none.
double gb18030ASCIITrailShare(Bytes sample);
// Decodes the whole run, else the run without up to `trimLimit` trailing
// bytes; absent when none of that decodes.
std::optional<std::string> decode(Bytes bytes, DetectedEncoding encoding, size_t trimLimit);
// `text` is UTF-8.
TextShape shape(std::string_view text);
// Cuts a window to whole lines (or clean sequence boundaries).
Bytes trimWindow(Bytes window, bool atEnd);
// Ill-formed UTF-8 sequences (maximal subparts), counted up to `limit`.
size_t invalidUTF8Count(Bytes bytes, size_t limit);

}  // namespace EncodingDetector
}  // namespace tavrin::storage
