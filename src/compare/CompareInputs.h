#pragma once
// What a comparison compares: an open document (the left side) against a
// file or another open document (the right side), each side as a list of
// line byte ranges over a byte source that stays valid as long as a copy of
// the inputs exists. Built once per comparison on a background thread from
// values captured on the main thread; never reads a document object.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/CancellationToken.h"
#include "storage/ByteRange.h"
#include "storage/DetectedEncoding.h"
#include "storage/LineIndexSnapshot.h"
#include "storage/MMapWrapper.h"
#include "storage/PieceTableSnapshot.h"

namespace tavrin::compare {

namespace fs = std::filesystem;
using storage::ByteRange;

// Each side compares at most this many bytes of lines.
inline constexpr uint64_t kSideByteBudget = 268'435'456;  // 256 MiB
// Encoding and line endings are judged from this many leading bytes.
inline constexpr size_t kSampleBytes = 262'144;
// A file side is split into lines this many bytes at a time.
inline constexpr uint64_t kScanChunkBytes = 4'194'304;  // 4 MiB
// Display text reads at most this many bytes of a line.
inline constexpr uint64_t kDisplayLineBytes = 4'096;

// The lines of one side: consecutive, ascending, non-empty byte ranges, each
// with its terminator. Stored as one offset per line (32 bits from the first
// start: every start lies within the side's budget), plus the last end,
// which may lie far beyond (one huge last line).
class LineRanges {
public:
    int64_t count() const { return static_cast<int64_t>(starts_.size()); }
    bool empty() const { return starts_.empty(); }
    uint64_t start(int64_t line) const { return origin_ + starts_[static_cast<size_t>(line)]; }
    uint64_t end(int64_t line) const {
        const auto next = static_cast<size_t>(line) + 1;
        return next < starts_.size() ? origin_ + starts_[next] : end_;
    }
    ByteRange range(int64_t line) const { return {start(line), end(line)}; }
    // The first line and one past the last, as bytes.
    uint64_t firstStart() const { return empty() ? 0 : origin_; }
    uint64_t lastEnd() const { return empty() ? 0 : end_; }
    // The first line whose range holds an offset at or after `offset`.
    int64_t lineAtOrAfter(uint64_t offset) const;

    // Appends start..<end; `start` is the previous end (or the first start).
    // False, and nothing appended, for a start other than the previous end or
    // more than 4 GiB past the first start.
    bool append(uint64_t start, uint64_t end);
    void reserve(size_t lines) { starts_.reserve(lines); }
    size_t memoryBytes() const { return starts_.capacity() * sizeof(uint32_t); }

    std::vector<ByteRange> toVector() const;
    bool operator==(const LineRanges&) const = default;

private:
    uint64_t origin_ = 0;
    uint64_t end_ = 0;
    std::vector<uint32_t> starts_;
};

struct BudgetedRanges {
    std::shared_ptr<const LineRanges> ranges;
    // The budget stopped the ranges before the last line.
    bool truncated = false;
};

// A file's identity for the disk re-check: equal when the sizes are equal and
// both modification times are absent or equal.
struct DiskIdentity {
    uint64_t size = 0;
    std::optional<timespec> mtime;

    bool operator==(const DiskIdentity& other) const;
    // Now, by stat of the path; absent when it fails.
    static std::optional<DiskIdentity> current(const fs::path& url);
};

// A UTF-8 working copy made for a right file in another encoding; removed
// when the last comparison that uses it goes away.
class ScratchCopy {
public:
    explicit ScratchCopy(fs::path url) : url(std::move(url)) {}
    ~ScratchCopy();
    ScratchCopy(const ScratchCopy&) = delete;
    ScratchCopy& operator=(const ScratchCopy&) = delete;
    const fs::path url;
};

// A version stamp of a document's bytes. The piece table's version restarts
// when a reload gives the document new storage, so the stamp also names the
// buffers the snapshot reads.
struct ContentStamp {
    const void* originalBuffer = nullptr;
    const void* appendBuffer = nullptr;
    uint64_t version = 0;

    bool operator==(const ContentStamp&) const = default;
    static ContentStamp of(const storage::PieceTableSnapshot& snapshot);
};

struct Inputs {
    std::string leftTitle;
    std::string rightTitle;
    std::shared_ptr<const LineRanges> leftLineRanges = std::make_shared<LineRanges>();
    std::shared_ptr<const LineRanges> rightLineRanges = std::make_shared<LineRanges>();
    storage::PieceTableSnapshot leftSnapshot;
    // The right document's bytes when the right file is open with a document.
    std::optional<storage::PieceTableSnapshot> rightSnapshot;
    // The mapping of the right file (or its working copy) read from disk.
    std::shared_ptr<storage::MMapWrapper> rightMMap;
    std::shared_ptr<const ScratchCopy> rightScratch;
    std::vector<std::string> notices;
    // The right file when it was read from disk (never the working copy).
    std::optional<fs::path> rightURL;
    std::optional<DiskIdentity> rightDiskIdentity;

    // Bytes of a side (clamped; short when a mapped file shrank).
    std::vector<uint8_t> leftBytes(ByteRange range) const;
    std::vector<uint8_t> rightBytes(ByteRange range) const;
    // Copies bytes of a side into `destination`; returns the count copied.
    size_t copyLeft(ByteRange range, uint8_t* destination) const;
    size_t copyRight(ByteRange range, uint8_t* destination) const;
    // The display text of a line: its first 4,096 bytes, decoded, without
    // its terminator. `line` lies in 0 ..< the side's range count.
    std::string leftLineText(int64_t line) const;
    std::string rightLineText(int64_t line) const;
};

// What the main thread captures of a document for a comparison.
struct DocumentCapture {
    std::string title;
    storage::PieceTableSnapshot pieces;
    storage::LineIndexSnapshot lines;
    // The loaded window: whole-document offsets; a slice ends early.
    uint64_t sliceStart = 0;
    uint64_t sliceEnd = 0;
    uint64_t documentLength = 0;
    bool hasUnsavedEdits = false;
};

struct CompareRequest {
    DocumentCapture left;
    fs::path rightURL;
    // The right file's document when it is open in another window.
    std::optional<DocumentCapture> rightDocument;
};

// Turns a request into inputs; absent when the right file cannot be read.
// Background thread.
// A set `cancel` ends the reading early; what it returns then is not used.
std::optional<Inputs> buildInputs(const CompareRequest& request,
                                  const platform::CancellationToken* cancel = nullptr);

// The ranges of a document's lines under the per-side budget: the lines the
// index knows, the last one running to the document's end while the index
// still builds; the line that crosses the budget stays whole.
BudgetedRanges lineByteRanges(const storage::LineIndexSnapshot& lines, uint64_t documentLength);

// Splits bytes 0 ..< limit of a mapped file at a terminator byte, reading
// 4 MiB at a time within the mapping's validated length; a last line without
// terminator runs to `limit`.
// A set `cancel` ends the scan early (the ranges then cover less).
std::shared_ptr<const LineRanges> scanFileLines(
    storage::MMapWrapper& mapping, uint64_t limit, uint8_t terminator,
    const platform::CancellationToken* cancel = nullptr);

// "LF", "CRLF" or "CR": no CR is LF; CR and LF is CRLF; CR alone is CR.
std::string_view classifyLineEnding(std::span<const uint8_t> sample);

// Removes every line feed and carriage return at the end of a text.
std::string stripLineTerminators(std::string text);

// The byte count as notices write it.
std::string noticeByteCount(uint64_t bytes);

// Notices, as the window shows them.
namespace Notice {
inline constexpr std::string_view kIndexBuilding =
    "Index still building — comparison covers the indexed portion only; re-run Compare once "
    "indexing finishes";
inline constexpr std::string_view kRightIndexBuilding =
    "right index still building — comparison covers its indexed portion";
inline constexpr std::string_view kRightUnsaved =
    "right side is the open document's text, unsaved edits included";
std::string leftTruncated();
std::string rightTruncated();
std::string rightTranscodedUpTo();
std::string slice(uint64_t sliceLength, uint64_t documentLength);
std::string lineEndingsDiffer(std::string_view left, std::string_view right);
std::string comparedAsUnicode(storage::DetectedEncoding encoding);
}  // namespace Notice

// The line texts of one side for drawing and the report, with the last 600
// texts cached (evicted in the order they were first asked for). Main thread.
class DiffPaneSource {
public:
    static constexpr size_t kCacheLimit = 600;

    DiffPaneSource(std::string title, int64_t lineCount,
                   std::function<std::string(int64_t)> provider)
        : title(std::move(title)), lineCount(lineCount), provider_(std::move(provider)) {}

    const std::string title;
    const int64_t lineCount;

    // `line` lies in 0 ..< lineCount.
    const std::string& line(int64_t line);
    bool isCached(int64_t line) const { return cache_.contains(line); }

    // The two sources of a comparison.
    static std::shared_ptr<DiffPaneSource> left(const Inputs& inputs);
    static std::shared_ptr<DiffPaneSource> right(const Inputs& inputs);

private:
    std::function<std::string(int64_t)> provider_;
    std::unordered_map<int64_t, std::string> cache_;
    std::deque<int64_t> cacheOrder_;
};

}  // namespace tavrin::compare
