/*
 * Turns a comparison request into line byte ranges for two sides and reads those ranges back as
 * bytes or display text. buildInputs splits the left side from a captured snapshot through
 * lineByteRanges. The right side goes the same way when its document is open; otherwise a sample
 * of the file decides the encoding and split byte, a file in another encoding is converted to a
 * working copy, and scanFileLines splits the mapping. The readers clamp to what the source holds,
 * so a side can read short. Pane sources hold their own copy of the inputs and fetch texts on
 * demand.
 */
#include "compare/CompareInputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "compare/PartBuffers.h"
#include "platform/ByteCountFormatter.h"
#include "platform/Queues.h"
#include "storage/EncodingDetector.h"
#include "storage/FileOpen.h"
#include "storage/TerminatorScanner.h"
#include "storage/Transcoder.h"
#include "storage/Utf8Validator.h"

namespace tavrin::compare {

// ---- LineRanges ----

bool LineRanges::append(uint64_t start, uint64_t end) {
    // The first append fixes the origin, and later starts are stored relative to it. The caller
    // must pass an end beyond the start, since only the start is checked here.
    if (starts_.empty()) {
        origin_ = start;
        starts_.push_back(0);
        end_ = end;
        return true;
    }
    // Lines follow each other, and every start lies within a side's budget
    // of the first one.
    if (start != end_ || start - origin_ > std::numeric_limits<uint32_t>::max()) return false;
    // The cast loses nothing: start equals end_, which is not below origin_, and the check above
    // limits the distance to 32 bits.
    starts_.push_back(static_cast<uint32_t>(start - origin_));
    end_ = end;
    return true;
}

int64_t LineRanges::lineAtOrAfter(uint64_t offset) const {
    if (empty() || offset < origin_) return 0;
    if (offset >= end_) return count();
    const uint64_t relative = offset - origin_;
    // The last line starting at or before the offset holds it.
    auto it = std::upper_bound(starts_.begin(), starts_.end(), relative,
                               [](uint64_t r, uint32_t s) { return r < s; });
    return static_cast<int64_t>(it - starts_.begin()) - 1;
}

std::vector<ByteRange> LineRanges::toVector() const {
    std::vector<ByteRange> out;
    out.reserve(starts_.size());
    for (int64_t i = 0; i < count(); ++i) out.push_back(range(i));
    return out;
}

// ---- Identity, scratch copy, stamp ----

bool DiskIdentity::operator==(const DiskIdentity& other) const {
    if (size != other.size || mtime.has_value() != other.mtime.has_value()) return false;
    // The sizes already match and both times are present or both absent here, so testing one side
    // is enough before reading both.
    return !mtime ||
           (mtime->tv_sec == other.mtime->tv_sec && mtime->tv_nsec == other.mtime->tv_nsec);
}

std::optional<DiskIdentity> DiskIdentity::current(const fs::path& url) {
    struct stat st {};
    if (::stat(url.c_str(), &st) != 0) return std::nullopt;
    return DiskIdentity{static_cast<uint64_t>(st.st_size), st.st_mtim};
}

ScratchCopy::~ScratchCopy() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ignored;
    fs::remove(url, ignored);
}

ContentStamp ContentStamp::of(const storage::PieceTableSnapshot& snapshot) {
    // The raw addresses serve only for comparing stamps; a stamp keeps no buffer alive.
    return {snapshot.originalBuffer.get(), snapshot.appendBuffer.get(), snapshot.version};
}

// ---- Reading the sides ----

size_t Inputs::copyLeft(ByteRange range, uint8_t* destination) const {
    range.upper = std::min(range.upper, leftSnapshot.totalLength);
    if (range.isEmpty()) return 0;
    return leftSnapshot.copyBytes(range, destination);
}

size_t Inputs::copyRight(ByteRange range, uint8_t* destination) const {
    // A snapshot takes precedence over a mapping. With neither set, as in default inputs, the
    // right side reads as empty.
    if (rightSnapshot) {
        range.upper = std::min(range.upper, rightSnapshot->totalLength);
        if (range.isEmpty()) return 0;
        return rightSnapshot->copyBytes(range, destination);
    }
    if (rightMMap) {
        // A file truncated under the comparison reads short: only the bytes
        // below the validated length are read, and pread stops at the end.
        const uint64_t validated = rightMMap->validatedLength();
        range.upper = std::min(range.upper, validated);
        if (range.isEmpty()) return 0;
        return rightMMap->readBytes(range, destination);
    }
    return 0;
}

std::vector<uint8_t> Inputs::leftBytes(ByteRange range) const {
    // The buffer is sized for the range as asked, before any clamping, then cut to the count
    // copied: 10 bytes asked with 6 left gives 6. Callers should keep ranges bounded, because the
    // full size is allocated first.
    std::vector<uint8_t> out(range.count());
    out.resize(copyLeft(range, out.data()));
    return out;
}

std::vector<uint8_t> Inputs::rightBytes(ByteRange range) const {
    std::vector<uint8_t> out(range.count());
    out.resize(copyRight(range, out.data()));
    return out;
}

std::string stripLineTerminators(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Only the tail is touched: "a\r\n" becomes "a", while a carriage return inside the text
    // stays.
    return text;
}

std::string Inputs::leftLineText(int64_t line) const {
    const ByteRange range = leftLineRanges->range(line);
    // Capping the window before decoding keeps a huge line cheap to show. The cut can fall inside
    // a multi-byte character, and beyond 4,096 bytes the terminator is not in the window at all.
    const ByteRange window{range.lower, std::min(range.lower + kDisplayLineBytes, range.upper)};
    return stripLineTerminators(leftSnapshot.string(window));
}

std::string Inputs::rightLineText(int64_t line) const {
    const ByteRange range = rightLineRanges->range(line);
    const ByteRange window{range.lower, std::min(range.lower + kDisplayLineBytes, range.upper)};
    // The right bytes go through rightBytes, so a mapped file that shrank gives a shorter or empty
    // text here.
    return stripLineTerminators(storage::repairUTF8(rightBytes(window)));
}

// ---- Notices ----

std::string noticeByteCount(uint64_t bytes) {
    return platform::formatByteCount(bytes, platform::kUnitsKBtoGB);
}

namespace Notice {
std::string leftTruncated() {
    return "left side truncated at " + noticeByteCount(kSideByteBudget);
}
std::string rightTruncated() {
    return "right side truncated at " + noticeByteCount(kSideByteBudget);
}
std::string rightTranscodedUpTo() {
    return "right side transcoded up to " + noticeByteCount(kSideByteBudget);
}
std::string slice(uint64_t sliceLength, uint64_t documentLength) {
    return "Comparison covers loaded slice only (" + noticeByteCount(sliceLength) + " of " +
           noticeByteCount(documentLength) + ")";
}
std::string lineEndingsDiffer(std::string_view left, std::string_view right) {
    return "line endings differ (left " + std::string(left) + ", right " + std::string(right) +
           ") and are not compared";
}
std::string comparedAsUnicode(storage::DetectedEncoding encoding) {
    return std::string(storage::displayName(encoding)) + " source compared as Unicode";
}
}  // namespace Notice

// Looks for the two bytes anywhere in the sample, not for adjacent pairs, so "a\nb\rc" also counts
// as CRLF. An empty sample is LF.
std::string_view classifyLineEnding(std::span<const uint8_t> sample) {
    const bool cr = std::find(sample.begin(), sample.end(), uint8_t{13}) != sample.end();
    if (!cr) return "LF";
    const bool lf = std::find(sample.begin(), sample.end(), uint8_t{10}) != sample.end();
    return lf ? "CRLF" : "CR";
}

// ---- Line ranges ----

BudgetedRanges lineByteRanges(const storage::LineIndexSnapshot& lines, uint64_t documentLength) {
    auto ranges = std::make_shared<LineRanges>();
    BudgetedRanges result;
    const int64_t n = std::max<int64_t>(0, lines.lineCount());
    uint64_t total = 0;
    // Starts are asked for in batches (one walk of the pending changes per
    // batch instead of one per line); a batch the index cannot answer is
    // read line by line.
    constexpr int64_t kBatch = 65'536;
    std::vector<uint64_t> starts;
    for (int64_t lower = 0; lower < n;) {
        const int64_t upper = std::min(n, lower + kBatch);
        auto batch = lines.lineStarts({lower, upper});
        if (batch) {
            starts = std::move(*batch);
        } else {
            // Collects starts up to the first unknown one. The list is then shorter than the
            // batch, which ends the outer loop after these lines are added.
            starts.clear();
            for (int64_t i = lower; i < upper; ++i) {
                auto start = lines.lineStart(i);
                if (!start) break;
                starts.push_back(*start);
            }
        }
        for (size_t j = 0; j < starts.size(); ++j) {
            const int64_t i = lower + static_cast<int64_t>(j);
            const uint64_t start = starts[j];
            uint64_t end;
            // A line ends where the next begins, so the index is asked for an end only at the last
            // start of a batch; if it has none, the line runs to the document's end.
            if (j + 1 < starts.size()) {
                end = starts[j + 1];
            } else {
                end = lines.lineEnd(i).value_or(documentLength);
            }
            // Skipping keeps the ranges non-empty, as LineRanges requires, and leaves the previous
            // end in place for the next append.
            if (end <= start) continue;  // the empty line after a final terminator
            // Starts out of order (an index that moved on) end the ranges.
            if (!ranges->append(start, end)) {
                result.ranges = std::move(ranges);
                return result;
            }
            total += end - start;
            // Checked after the append, so the line that crosses the budget is kept whole. A total
            // exactly at the budget goes on.
            if (total > kSideByteBudget) {
                result.truncated = true;
                result.ranges = std::move(ranges);
                return result;
            }
        }
        if (starts.size() < static_cast<size_t>(upper - lower)) break;  // a start is unknown
        lower = upper;
    }
    result.ranges = std::move(ranges);
    return result;
}

std::shared_ptr<const LineRanges> scanFileLines(storage::MMapWrapper& mapping, uint64_t limit,
                                                uint8_t terminator,
                                                const platform::CancellationToken* cancel) {
    auto ranges = std::make_shared<LineRanges>();
    // Parts of whole chunks scanned side by side, each keeping its line ends
    // (as offsets from the part's start); joined in order afterwards. A part
    // that found the bytes ending early ends the lines there.
    constexpr uint64_t kPartChunks = 4;
    const uint64_t chunks = (limit + kScanChunkBytes - 1) / kScanChunkBytes;
    // Both divisions round up: a limit of 40 MiB gives 10 chunks and 3 parts of 4, 4 and 2 chunks.
    // A limit of 0 still gets one part, whose loop does not run.
    const uint64_t partCount = std::max<uint64_t>(1, (chunks + kPartChunks - 1) / kPartChunks);
    struct Part {
        std::vector<uint32_t> ends;
        bool cutShort = false;
    };
    std::vector<Part> parts(static_cast<size_t>(partCount));
    PartBuffers buffers(static_cast<size_t>(std::min(kScanChunkBytes, limit)));
    platform::concurrentPerform(parts.size(), [&](size_t index) {
        // Each call writes only its own part, so the results need no lock.
        Part& part = parts[index];
        const uint64_t first = index * kPartChunks * kScanChunkBytes;
        const uint64_t last = std::min(limit, first + kPartChunks * kScanChunkBytes);
        auto chunk = buffers.take();
        std::vector<uint64_t> ends;
        for (uint64_t offset = first; offset < last; offset += kScanChunkBytes) {
            // Asked again for each chunk, so a file that shrinks during the scan is noticed before
            // the next read.
            const uint64_t readable = std::min(limit, mapping.validatedLength());
            if (offset >= readable || (cancel && cancel->isCancelled())) {
                part.cutShort = true;
                break;
            }
            const uint64_t upper = std::min({offset + kScanChunkBytes, last, readable});
            const size_t got = mapping.readBytes({offset, upper}, chunk.data());
            ends.clear();
            // The base offset - first makes the ends relative to the part. A part spans at most 16
            // MiB, so they fit the 32-bit list they are added to.
            storage::scanTerminators(chunk.data(), got, terminator, offset - first, ends);
            part.ends.insert(part.ends.end(), ends.begin(), ends.end());
            if (got < upper - offset) {  // the file shrank under the scan
                part.cutShort = true;
                break;
            }
        }
        buffers.give(std::move(chunk));
    });
    // One more than the terminators found, for a last line without one.
    size_t lines = 1;
    for (const Part& part : parts) lines += part.ends.size();
    ranges->reserve(lines);
    // Carried from part to part, so a line that crosses a part boundary becomes one range. An end
    // of 10 in the second part is byte 16,777,226 of the file.
    uint64_t runningStart = 0;
    for (size_t index = 0; index < parts.size(); ++index) {
        const uint64_t first = index * kPartChunks * kScanChunkBytes;
        for (const uint32_t end : parts[index].ends) {
            ranges->append(runningStart, first + end);
            runningStart = first + end;
        }
        // Ends found by later parts are dropped, since joining them over the unread gap would make
        // false lines.
        if (parts[index].cutShort) break;
    }
    // When a terminator is the last byte before the limit, nothing is left and no empty line is
    // added.
    if (runningStart < limit) ranges->append(runningStart, limit);
    return ranges;
}

// ---- Building the inputs ----

namespace {

std::vector<uint8_t> sampleFile(const fs::path& url, bool& opened) {
    std::vector<uint8_t> sample;
    const int fd = storage::openReadOnly(url.string());
    // Lets the caller tell a file that cannot be opened from an empty one, as both give an empty
    // sample.
    opened = fd >= 0;
    if (!opened) return sample;
    sample.resize(kSampleBytes);
    size_t have = 0;
    // A single read may return fewer bytes than asked, so it repeats until the sample is full or
    // the file ends.
    while (have < sample.size()) {
        const ssize_t got = ::read(fd, sample.data() + have, sample.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            have = 0;  // a failing read gives an empty sample
            break;
        }
        if (got == 0) break;
        have += static_cast<size_t>(got);
    }
    sample.resize(have);
    ::close(fd);
    return sample;
}

}  // namespace

std::optional<Inputs> buildInputs(const CompareRequest& request,
                                  const platform::CancellationToken* cancel) {
    Inputs inputs;
    const DocumentCapture& left = request.left;
    inputs.leftTitle = left.title;
    inputs.rightTitle = request.rightURL.filename().string();
    inputs.leftSnapshot = left.pieces;

    if (!left.lines.isComplete) inputs.notices.emplace_back(Notice::kIndexBuilding);
    auto leftRanges = lineByteRanges(left.lines, left.pieces.totalLength);
    inputs.leftLineRanges = leftRanges.ranges;
    if (leftRanges.truncated) inputs.notices.push_back(Notice::leftTruncated());
    // The lengths are unsigned: without the max, an end below the start would wrap to a huge slice
    // length. With it the length is 0.
    const uint64_t sliceEnd = std::max(left.sliceStart, left.sliceEnd);
    const uint64_t sliceLength = sliceEnd - left.sliceStart;
    if (sliceLength < left.documentLength)
        inputs.notices.push_back(Notice::slice(sliceLength, left.documentLength));

    // An open right document is compared from its capture, and the function returns without
    // setting a mapping, URL or disk identity.
    if (request.rightDocument) {
        const DocumentCapture& right = *request.rightDocument;
        if (right.hasUnsavedEdits) inputs.notices.emplace_back(Notice::kRightUnsaved);
        if (!right.lines.isComplete) inputs.notices.emplace_back(Notice::kRightIndexBuilding);
        auto rightRanges = lineByteRanges(right.lines, right.pieces.totalLength);
        inputs.rightLineRanges = rightRanges.ranges;
        if (rightRanges.truncated) inputs.notices.push_back(Notice::rightTruncated());
        inputs.rightSnapshot = right.pieces;
        return inputs;
    }

    // The right side from disk.
    const auto leftHead =
        left.pieces.bytes({0, std::min<uint64_t>(left.pieces.totalLength, kSampleBytes)});
    const std::string_view leftEnding = classifyLineEnding(leftHead);
    bool opened = false;
    const auto sample = sampleFile(request.rightURL, opened);
    // Line feed also serves CRLF files, whose carriage return stays in the range until display
    // strips it, and converted copies. Only a UTF-8 sample with carriage returns alone changes it.
    uint8_t splitByte = 10;
    fs::path mapped = request.rightURL;
    // A failed open is not an error yet: the defaults stay, and the mapping below decides whether
    // the file can be read.
    if (opened) {
        const auto encoding =
            storage::EncodingDetector::detect(sample, std::nullopt, true).result.encoding;
        if (encoding == storage::DetectedEncoding::utf8 ||
            encoding == storage::DetectedEncoding::utf8WithBOM) {
            const std::string_view rightEnding = classifyLineEnding(sample);
            if (rightEnding == "CR") splitByte = 13;
            if (rightEnding != leftEnding)
                inputs.notices.push_back(Notice::lineEndingsDiffer(leftEnding, rightEnding));
        } else {
            auto copy = storage::Transcoder::makeUTF8WorkingCopy(
                request.rightURL, encoding, {}, cancel, static_cast<int64_t>(kSideByteBudget));
            if (!copy) return std::nullopt;
            // Owned by the inputs at once, so that any later return without a result removes the
            // copy from disk.
            inputs.rightScratch = std::make_shared<const ScratchCopy>(copy->url);
            mapped = copy->url;
            inputs.notices.push_back(Notice::comparedAsUnicode(encoding));
            std::error_code error;
            const auto size = fs::file_size(copy->url, error);
            if (!error && size >= kSideByteBudget)
                inputs.notices.push_back(Notice::rightTranscodedUpTo());
        }
    }
    auto mapping = storage::MMapWrapper::open(mapped);
    if (!mapping) return std::nullopt;  // a working copy goes with inputs.rightScratch
    inputs.rightMMap = *mapping;
    uint64_t limit = inputs.rightMMap->length;
    if (limit > kSideByteBudget) {
        inputs.notices.push_back(Notice::rightTruncated());
        limit = kSideByteBudget;
    }
    inputs.rightLineRanges = scanFileLines(*inputs.rightMMap, limit, splitByte, cancel);
    // Taken from the requested path, even when the mapping is of the working copy, because that is
    // the file a later check looks at.
    inputs.rightDiskIdentity = DiskIdentity::current(request.rightURL);
    inputs.rightURL = request.rightURL;
    return inputs;
}

// ---- Pane sources ----

const std::string& DiffPaneSource::line(int64_t line) {
    if (auto it = cache_.find(line); it != cache_.end()) return it->second;
    // Evicting before adding keeps the map and the order queue at 600 entries or fewer, both
    // naming the same lines.
    if (cacheOrder_.size() >= kCacheLimit) {
        cache_.erase(cacheOrder_.front());
        cacheOrder_.pop_front();
    }
    cacheOrder_.push_back(line);
    return cache_.emplace(line, provider_(line)).first->second;
}

std::shared_ptr<DiffPaneSource> DiffPaneSource::left(const Inputs& inputs) {
    // The lambda captures a copy of the inputs, so the shared ranges, mapping and working copy
    // live as long as the source does.
    return std::make_shared<DiffPaneSource>(
        inputs.leftTitle, inputs.leftLineRanges->count(),
        [copy = inputs](int64_t line) { return copy.leftLineText(line); });
}

std::shared_ptr<DiffPaneSource> DiffPaneSource::right(const Inputs& inputs) {
    return std::make_shared<DiffPaneSource>(
        inputs.rightTitle, inputs.rightLineRanges->count(),
        [copy = inputs](int64_t line) { return copy.rightLineText(line); });
}

}  // namespace tavrin::compare
