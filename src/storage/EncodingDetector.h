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

struct TextShape {
    double quality = 0;         // share of scalars that look like real text
    double printableRatio = 0;  // share of printable scalars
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
