#pragma once
// A document becomes a list of its records in a new order (a sort, the rows
// a dedupe keeps, moved rows): every record keeps its own line break and a
// record without one gains the document's. Built into one buffer for an
// in-place replacement, or streamed to a new file that is removed again when
// the write fails. Both read a frozen view of the record index, so edits
// patching the live index meanwhile cannot shift the rows under the walk.
// A last record whose quoted field never closes stays last (anywhere else
// its open quote would swallow the records after it).
// Any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "csv/ByteSource.h"
#include "csv/CSVRecordIndex.h"
#include "storage/DetectedEncoding.h"

namespace tavrin::csvcommands {

namespace fs = std::filesystem;

// Whether the index's last record is cut inside a quoted field (the file
// ends before the closing quote): a record written after it would become
// part of that field.
bool lastRecordQuoteUnclosed(const csv::CSVRecordIndex& index);

// The new text; none when a record could not be read completely or
// `cancel` was set meanwhile.
std::optional<std::vector<uint8_t>> buildRowOrderText(
    const std::vector<int64_t>& order, const csv::CSVRecordIndex& frozenIndex,
    const csv::ByteSource& snapshot, storage::LineEnding lineEnding,
    const platform::CancellationToken* cancel = nullptr);

// Writes the rows to a new file named `name` in `folder` (a reused name gets
// a number, nothing is replaced). Returns the file's path, or the reason it
// failed; a partly written file is removed, as is the file of a run whose
// `cancel` was set.
std::expected<fs::path, std::string> streamRowOrder(
    const std::vector<int64_t>& order, const csv::CSVRecordIndex& frozenIndex,
    const csv::ByteSource& snapshot, storage::LineEnding lineEnding, const fs::path& folder,
    const std::string& name, const platform::CancellationToken* cancel = nullptr);

}  // namespace tavrin::csvcommands
