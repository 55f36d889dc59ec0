#pragma once
// Whole-document record rewrite: each well-formed record is split into field
// texts, handed to a transform, and written again with an output delimiter,
// quoting policy and line ending. Malformed records are copied unchanged. The
// document's byte order mark, when it has one, stays in front of the output.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "csv/ByteSource.h"
#include "csv/CSVRecordIndex.h"
#include "platform/SystemError.h"
#include "storage/DetectedEncoding.h"

namespace tavrin::csv {

namespace CSVTransformer {

struct Outcome {
    int64_t transformedRows = 0;
    int64_t skippedMalformed = 0;
    int64_t droppedRows = 0;
    // A record could not be read completely (the file shrank under the
    // snapshot); the output is incomplete and must not replace the document.
    bool readFailed = false;
    bool operator==(const Outcome&) const = default;
};

using Transform = std::function<std::optional<std::vector<std::string>>(
    int64_t row, std::vector<std::string>& fields)>;

struct Options {
    uint8_t outputDelimiter = ',';
    storage::LineEnding lineEnding = storage::LineEnding::lf;
    bool forceQuotes = false;
    bool includeCountMismatched = false;
};

Outcome transform(const CSVRecordIndex& index, const ByteSource& snapshot, const Options& options,
                  const Transform& transform, std::vector<uint8_t>& output);

// Writes to an open file descriptor; fails with the first write error.
std::expected<Outcome, platform::SystemError> transformStreaming(const CSVRecordIndex& index,
                                                                 const ByteSource& snapshot,
                                                                 const Options& options,
                                                                 const Transform& transform,
                                                                 int fd);

}  // namespace CSVTransformer
}  // namespace tavrin::csv
