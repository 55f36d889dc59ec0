#pragma once
// Fixed-width text to delimited columns: every line is cut at the given
// widths, counted in user-perceived characters (extended grapheme clusters),
// whatever follows the last width becomes a final column, and the cells are
// written with RFC 4180 quoting to a new file. Also the dialog's width parser
// and preview. Any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "csv/ByteSource.h"
#include "storage/DetectedEncoding.h"

namespace tavrin::csvcommands {

namespace fs = std::filesystem;

// The dialog's delimiter pop-up: "Comma (CSV)", "Tab (TSV)", "Semicolon".
const std::vector<std::string>& fixedWidthDelimiterTitles();
// The byte of a pop-up index (clamped into the three items).
uint8_t fixedWidthDelimiter(int popupIndex);

// Widths typed as "10, 8, 12", "10 8 12" or "10,,8, ,12": pieces between
// commas and spaces, each a decimal integer of at least 1 (a leading plus is
// accepted). None for an empty entry or any other piece.
std::optional<std::vector<int64_t>> parseFixedWidths(std::string_view text);

// widths.size() + 1 pieces of the line, the last holding the rest (empty
// pieces once the line is used up); with `trim`, horizontal white space is
// removed from both ends of each piece.
std::vector<std::string> splitFixedWidth(std::string_view line, const std::vector<int64_t>& widths,
                                         bool trim);

// The first line of a document for the preview: at most 4,096 bytes,
// invalid UTF-8 replaced, trailing line breaks removed.
inline constexpr size_t kFixedWidthSampleBytes = 4096;
std::string fixedWidthSample(const std::vector<uint8_t>& firstLineBytes);

// "First line: " and the sample cut at the widths (trimmed, joined by " │ ",
// 60 characters), or the raw sample (48 characters) while the widths do not
// parse; empty for an empty sample.
std::string fixedWidthPreview(std::string_view sample, std::string_view widthsText);

struct FixedWidthOptions {
    std::vector<int64_t> widths;
    uint8_t delimiter = ',';
    bool trim = true;
    storage::LineEnding lineEnding = storage::LineEnding::lf;
};

// The lines of a document as the conversion walks them.
struct FixedWidthLines {
    int64_t count = 0;
    std::function<std::optional<uint64_t>(int64_t)> start;
};

// Writes every line's cells to a new file named `name` in `folder` (a reused
// name gets a number). Returns the file, or why it failed; a partial file
// is removed, as is the file of a run whose `cancel` was set. `progress`
// hears the fraction of the lines done.
std::expected<fs::path, std::string> streamFixedWidth(
    const FixedWidthLines& lines, const csv::ByteSource& snapshot, const FixedWidthOptions& options,
    const fs::path& folder, const std::string& name,
    const platform::CancellationToken* cancel = nullptr,
    const std::function<void(double)>& progress = {});

// "Fixed-width → <N> columns → new document"
std::string fixedWidthSummary(size_t widthCount);
inline constexpr std::string_view kFixedWidthNeedsIndex =
    "Fixed-width conversion needs the line index \u2014 try again shortly";
inline constexpr std::string_view kFixedWidthBadWidths =
    "Widths must be positive numbers, e.g. \u201c10, 8, 12\u201d";
inline constexpr std::string_view kFixedWidthFailed = "Fixed-width conversion failed";

}  // namespace tavrin::csvcommands
