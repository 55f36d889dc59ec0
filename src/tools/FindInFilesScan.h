#pragma once
// The folder scan of find in files: the file-name patterns, the walk over a
// folder tree on one background thread, the scan of one file (sniff, UTF-16,
// chunked line splitting, very long lines, previews) and the batches of
// results handed to whoever shows them. Reads files straight from disk.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CancellationToken.h"
#include "text/Regex.h"
#include "tools/FindInFilesTypes.h"

namespace tavrin::tools {

inline constexpr int64_t kScanMatchCap = 10'000;
inline constexpr int64_t kScanSizeCap = 52'428'800;
inline constexpr size_t kSniffBytes = 4096;
inline constexpr size_t kReadBytes = 4 * 1024 * 1024;
inline constexpr size_t kLongLineBytes = 1024 * 1024;
inline constexpr size_t kPreviewCharacters = 200;
inline constexpr size_t kBatchMatches = 50;
inline constexpr int64_t kBatchFiles = 200;
inline constexpr const char* kLongLinePreview = "(match on a very long line)";

namespace reasons {
// "over the <kScanSizeCap> scan cap": a file too large to search.
std::string overCap();
}  // namespace reasons

// "*.log; *.csv" → {"*.log", "*.csv"}: split at ";" and at spaces, empty
// pieces dropped, nothing else trimmed. Empty means every file.
std::vector<std::string> filePatterns(std::string_view field);
// Whether a file name matches one of the patterns (fnmatch, no flags); an
// empty list matches every name.
bool nameMatchesPatterns(const std::string& name, const std::vector<std::string>& patterns);

// The one set of regular-expression options of find in files: Unicode word
// boundaries, anchors matching at line boundaries, case-insensitive when
// match case is off.
std::expected<std::shared_ptr<const text::Regex>, text::RegexError> compileFindRegex(
    std::string_view query, bool caseSensitive);

// Whether `haystack` holds `needle` (already lowercased when case is
// ignored); the haystack is lowercased (full mapping) first when it is.
bool dataContainsNeedle(std::string_view haystack, std::string_view needle, bool caseSensitive);

// What is looked for. The regex, when present, was compiled with
// compileFindRegex from `query`.
struct ScanQuery {
    std::string query;  // never empty
    bool caseSensitive = false;
    std::shared_ptr<const text::Regex> regex;
};

struct FileScanResult {
    std::vector<FileMatch> matches;  // in line order
    std::optional<SkipNote> note;
};

// Scans one file; at most `remaining` matches (1 … 10,000).
FileScanResult scanFile(const fs::path& file, const ScanQuery& query,
                        const platform::CancellationToken& cancellation, int64_t remaining);

// Fault injection for tests: when set, runs before every read of a file
// scan with the read's index within that file (0 is the sniff); a non-zero
// error number makes the read fail with it. Not for concurrent scans.
void setScanReadHook(std::function<int(size_t readIndex)> hook);

// One hand-off of the walk. Batches of one walk come in order; the last one
// has `done` set and comes exactly once.
struct ScanBatch {
    std::vector<FileMatch> matches;
    std::vector<SkipNote> skips;
    std::map<fs::path, FileStamp> stamps;  // of the files that produced matches
    bool done = false;
    int64_t totalMatches = 0;
    int64_t scannedFiles = 0;
    int64_t matchedFiles = 0;  // files with at least one match
};

// Walks `root` and scans every eligible file, calling `post` (on the walking
// thread) at the batch points and once with `done` at the end. The walk
// goes depth first through each folder's entries in name order (bytewise),
// so the matches come grouped by file, in path order, each file's in line
// order.
void scanFolder(const fs::path& root, const std::vector<std::string>& patterns,
                const ScanQuery& query, const platform::CancellationToken& cancellation,
                const std::function<void(ScanBatch)>& post);

// The status line of a folder scan after a batch: "Searching… <total>
// matches, <searched> files searched" while running, "<total> matches in
// <files with matches> files[ (capped)]" at the end; " · <n> skipped" and
// " — stopped" follow.
std::string scanStatus(const ScanBatch& batch, size_t skipCount, bool stopped);

}  // namespace tavrin::tools
