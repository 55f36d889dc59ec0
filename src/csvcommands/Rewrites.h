#pragma once
// Commands that re-emit every row of a table: each clean record is split into
// its field texts, handed to a row transform and written again with the
// output delimiter, RFC 4180 quoting and the document's line ending; records
// with structural problems are copied byte for byte. The result is built in
// one buffer (a whole-document replacement) or streamed to a new file. Both
// walks read a frozen view of the record index taken with the snapshot, so
// edits patching the live index meanwhile cannot cut old bytes at new
// offsets. Also the row transforms and texts of the rewrite commands
// (delimiter conversion, quoting, normalise, extract, transpose). Any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "csv/ByteSource.h"
#include "csv/CSVField.h"
#include "csv/CSVRecordIndex.h"
#include "csv/CSVTransformer.h"
#include "storage/DetectedEncoding.h"

namespace tavrin::csvcommands {

namespace fs = std::filesystem;

using FrozenIndex = std::shared_ptr<const csv::CSVRecordIndex>;

// ---- The walk

struct InPlaceRewrite {
    std::vector<uint8_t> text;
    csv::CSVTransformer::Outcome outcome;
};

// The new text of the whole document, in a buffer reserved at the
// snapshot's length; none when a record could not be read completely or
// `cancel` was set meanwhile. `progress` hears the fraction of the snapshot
// read.
std::optional<InPlaceRewrite> rewriteToBuffer(const FrozenIndex& frozenIndex,
                                              const csv::ByteSource& snapshot,
                                              const csv::CSVTransformer::Options& options,
                                              const csv::CSVTransformer::Transform& transform,
                                              const platform::CancellationToken* cancel = nullptr,
                                              std::function<void(double)> progress = {});

struct StreamedRewrite {
    fs::path path;
    csv::CSVTransformer::Outcome outcome;
};

// Writes the rewritten table to a new file named `name` in `folder` (a
// reused name gets a number; nothing is replaced). A failed write, a record
// that could not be read or a set `cancel` removes the partial file.
std::expected<StreamedRewrite, std::string> rewriteToNewFile(
    const FrozenIndex& frozenIndex, const csv::ByteSource& snapshot,
    const csv::CSVTransformer::Options& options, const csv::CSVTransformer::Transform& transform,
    const fs::path& folder, const std::string& name,
    const platform::CancellationToken* cancel = nullptr, std::function<void(double)> progress = {});

// "<title>: <N> rows[ · <M> malformed left unchanged]<undo suffix>"
std::string inPlaceRewriteSummary(std::string_view title,
                                  const csv::CSVTransformer::Outcome& outcome, bool undoable);
// "<title>: <N> rows → new document[ · <M> malformed copied as-is]"
std::string streamedRewriteSummary(std::string_view title,
                                   const csv::CSVTransformer::Outcome& outcome);
// "<title>…", "<title> (streaming)…", "<title> failed"
std::string rewriteProgress(std::string_view title, bool streaming);
std::string rewriteFailed(std::string_view title);

// ---- Row transforms

csv::CSVTransformer::Transform identityTransform();
// Short rows gain empty fields up to `columns`; with `trim`, longer rows
// keep their first `columns` fields.
csv::CSVTransformer::Transform normalizeTransform(int64_t columns, bool trim);
// The one field at `column`; a row without it is dropped.
csv::CSVTransformer::Transform extractColumnTransform(int64_t column);

// ---- Convert Delimiter

// The delimiter a menu tag names (44 comma, 59 semicolon, 9 tab, 124 pipe);
// none for the custom entry.
std::optional<csv::CSVDelimiter> delimiterForTag(int tag);
// A custom entry: exactly one character, ASCII, not LF, CR or the double
// quote (tab and space are accepted).
std::optional<csv::CSVDelimiter> customDelimiter(std::string_view entry);
inline constexpr std::string_view kCustomDelimiterRefusal =
    "Delimiter must be one ASCII character (not a quote or newline)";
// "Already <name>-delimited"
std::string alreadyDelimitedMessage(const csv::CSVDelimiter& delimiter);
// "Convert to <name>"
std::string convertTitle(const csv::CSVDelimiter& delimiter);

// ---- Normalize Column Count

std::string normalizeInformative(int64_t columns);
inline constexpr std::string_view kNormalizeTrimBox =
    "Also trim rows with EXTRA columns (deletes their surplus cells)";

// ---- Extract Column

// "column <n>" for the zero-based column.
std::string extractLabel(int64_t column);
// "Extracted column <n> (<N> rows)[ · <M> malformed rows copied as-is]"
std::string extractSummary(int64_t column, const csv::CSVTransformer::Outcome& outcome);

// ---- Transpose

inline constexpr int64_t kTransposeCellLimit = 100'000;

// The refusal for a table of these stats, or none when it may be transposed.
std::optional<std::string> transposeRefusal(const csv::CSVStructureStats& stats);

struct TransposedTable {
    std::string text;
    int64_t rows = 0;     // rows of the source table
    int64_t columns = 0;  // columns of the source table (lines written)
};

// Column c of every row becomes line c (a short row gives an empty text),
// each text quoted by need for `delimiter`, every line ending with the line
// ending. None when a record could not be read completely or `cancel` was
// set meanwhile.
std::optional<TransposedTable> transposedTable(const FrozenIndex& frozenIndex,
                                               const csv::ByteSource& snapshot, uint8_t delimiter,
                                               storage::LineEnding lineEnding,
                                               const platform::CancellationToken* cancel = nullptr);
// "Transposed <R> × <C> — Ctrl+Z restores", or the too-large sentence when
// the edit kept no undo entry.
std::string transposedMessage(int64_t rows, int64_t columns, bool undoable);

}  // namespace tavrin::csvcommands
