// Whole-table rewrites into a buffer or a new file, their row transforms and
// the texts of the rewrite commands.

#include "csvcommands/Rewrites.h"

#include <unistd.h>

#include <system_error>

#include "csv/CSVAnalysis.h"
#include "csvcommands/CSVCommandFrame.h"
#include "platform/ByteCountFormatter.h"

namespace tavrin::csvcommands {

// ---------------------------------------------------------------------------
// The walk

std::optional<InPlaceRewrite> rewriteToBuffer(const FrozenIndex& frozenIndex,
                                              const csv::ByteSource& snapshot,
                                              const csv::CSVTransformer::Options& options,
                                              const csv::CSVTransformer::Transform& transform,
                                              const platform::CancellationToken* cancel,
                                              std::function<void(double)> progress) {
    // The transformer is given neither the token nor the callback. Cancellation and progress reach
    // it only through this wrapper, which stands between it and the snapshot while it reads.
    const csv::InterruptibleByteSource source(snapshot, cancel, std::move(progress));
    InPlaceRewrite result;
    // A starting size only, not a limit: added quotes or padded cells can make the output longer
    // than the snapshot, and the vector then grows as usual.
    result.text.reserve(static_cast<size_t>(snapshot.totalLength()));
    result.outcome =
        csv::CSVTransformer::transform(*frozenIndex, source, options, transform, result.text);
    // After a failed read or a cancel the buffer may hold just the first part of the table, and
    // using it as the new document would lose the rest. Both cases give the same empty result, so
    // a caller that must tell them apart has to look at its own token.
    if (result.outcome.readFailed || source.cancelled()) return std::nullopt;
    return result;
}

std::expected<StreamedRewrite, std::string> rewriteToNewFile(
    const FrozenIndex& frozenIndex, const csv::ByteSource& snapshot,
    const csv::CSVTransformer::Options& options, const csv::CSVTransformer::Transform& transform,
    const fs::path& folder, const std::string& name, const platform::CancellationToken* cancel,
    std::function<void(double)> progress) {
    // The file exists from here on, before a single row is read. This function owns both the open
    // descriptor and the file, so each later exit must close the one and, on failure, remove the
    // other.
    auto created = createDerivedFile(folder, name);
    if (!created) return std::unexpected(created.error());
    const csv::InterruptibleByteSource source(snapshot, cancel, std::move(progress));
    auto outcome = csv::CSVTransformer::transformStreaming(*frozenIndex, source, options, transform,
                                                           created->fd);
    // Closed before the outcome is judged, and in a statement of its own, so that no short-circuit
    // in the test below can skip it and leak the descriptor. Its result counts as well, because a
    // file system may report a delayed write error only at close.
    const bool closed = ::close(created->fd) == 0;
    if (!outcome || outcome->readFailed || !closed || source.cancelled()) {
        // The overload taking an error code doesn't throw, and its result is dropped, so a failed
        // removal cannot hide the error that led here.
        std::error_code ignored;
        fs::remove(created->path, ignored);
        // Just the transformer's own error carries a description. An incomplete read, a failed
        // close and a cancel share the sentence below, so the text alone doesn't tell a cancel
        // from a failure.
        if (!outcome) return std::unexpected(outcome.error().description());
        return std::unexpected("couldn't write " + created->path.string());
    }
    return StreamedRewrite{created->path, *outcome};
}

std::string inPlaceRewriteSummary(std::string_view title,
                                  const csv::CSVTransformer::Outcome& outcome, bool undoable) {
    std::string text = std::string(title) + ": " +
                       platform::formatGroupedInteger(outcome.transformedRows) + " rows";
    if (outcome.skippedMalformed > 0)
        text += " \u00b7 " + std::to_string(outcome.skippedMalformed) + " malformed left unchanged";
    return text + std::string(undoSuffix(undoable));
}

// Carries no undo suffix, unlike the in-place summary: the rows went to a new file and the source
// document was not edited.
std::string streamedRewriteSummary(std::string_view title,
                                   const csv::CSVTransformer::Outcome& outcome) {
    std::string text = std::string(title) + ": " +
                       platform::formatGroupedInteger(outcome.transformedRows) +
                       " rows \u2192 new document";
    if (outcome.skippedMalformed > 0)
        text += " \u00b7 " + std::to_string(outcome.skippedMalformed) + " malformed copied as-is";
    return text;
}

std::string rewriteProgress(std::string_view title, bool streaming) {
    return std::string(title) + (streaming ? " (streaming)\u2026" : "\u2026");
}

std::string rewriteFailed(std::string_view title) {
    return std::string(title) + " failed";
}

// ---------------------------------------------------------------------------
// Row transforms

csv::CSVTransformer::Transform identityTransform() {
    // The row passes through unchanged, so any difference in the output comes from the options
    // given to the walk, such as another delimiter. The fields are moved out, not copied, and the
    // caller's vector must not be read for its old content afterwards.
    return [](int64_t, std::vector<std::string>& fields) {
        return std::optional<std::vector<std::string>>(std::move(fields));
    };
}

csv::CSVTransformer::Transform normalizeTransform(int64_t columns, bool trim) {
    // The floor of 1 has to come before the cast: a negative count would turn into a huge size and
    // the resize would try to allocate it, while 0 with trimming would empty each row.
    const auto n = static_cast<size_t>(std::max<int64_t>(columns, 1));
    return [n, trim](int64_t, std::vector<std::string>& fields) {
        // Padding happens with or without `trim`. With n = 3 the row a,b becomes a,b and an empty
        // field; a,b,c,d becomes a,b,c when trimming and keeps its four fields otherwise.
        if (fields.size() < n)
            fields.resize(n);
        else if (trim && fields.size() > n)
            fields.resize(n);
        return std::optional<std::vector<std::string>>(std::move(fields));
    };
}

csv::CSVTransformer::Transform extractColumnTransform(int64_t column) {
    return [column](int64_t,
                    std::vector<std::string>& fields) -> std::optional<std::vector<std::string>> {
        // Testing for a negative column first keeps the cast below in range. For column 2, a row
        // of two fields meets 2 >= 2 and is dropped, so later output rows move up and no longer
        // share their source row's number.
        if (column < 0 || column >= static_cast<int64_t>(fields.size())) return std::nullopt;
        return std::vector<std::string>{std::move(fields[static_cast<size_t>(column)])};
    };
}

// ---------------------------------------------------------------------------
// Convert Delimiter

std::optional<csv::CSVDelimiter> delimiterForTag(int tag) {
    // Each tag is the ASCII code of its delimiter. Other values give none instead of a delimiter
    // made from the number.
    switch (tag) {
        case 44:
            return csv::CSVDelimiter::comma();
        case 59:
            return csv::CSVDelimiter::semicolon();
        case 9:
            return csv::CSVDelimiter::tab();
        case 124:
            return csv::CSVDelimiter::pipe();
        default:
            return std::nullopt;
    }
}

std::optional<csv::CSVDelimiter> customDelimiter(std::string_view entry) {
    // One ASCII character is one byte; anything longer is more than one
    // character or not ASCII.
    if (entry.size() != 1) return std::nullopt;
    // Where char is signed, a byte from 0x80 up would be negative and slip past the range test
    // below, hence the unsigned copy.
    const auto byte = static_cast<uint8_t>(entry[0]);
    // Line breaks end records and the double quote opens quoted fields, so none of them could also
    // separate fields without making the text ambiguous.
    if (byte >= 0x80 || byte == '\n' || byte == '\r' || byte == '"') return std::nullopt;
    return csv::CSVDelimiter::custom(byte);
}

std::string alreadyDelimitedMessage(const csv::CSVDelimiter& delimiter) {
    return "Already " + delimiter.name + "-delimited";
}

std::string convertTitle(const csv::CSVDelimiter& delimiter) {
    return "Convert to " + delimiter.name;
}

// ---------------------------------------------------------------------------
// Normalize and Extract

std::string normalizeInformative(int64_t columns) {
    return "Pads short rows with empty cells so every row has " + std::to_string(columns) +
           " columns. Rows with quoting problems are left byte-for-byte untouched. Quoting "
           "elsewhere normalizes to RFC 4180.";
}

std::string extractLabel(int64_t column) {
    return "column " + std::to_string(column + 1);
}

std::string extractSummary(int64_t column, const csv::CSVTransformer::Outcome& outcome) {
    std::string text = "Extracted " + extractLabel(column) + " (" +
                       platform::formatGroupedInteger(outcome.transformedRows) + " rows)";
    if (outcome.skippedMalformed > 0)
        text +=
            " \u00b7 " + std::to_string(outcome.skippedMalformed) + " malformed rows copied as-is";
    return text;
}

// ---------------------------------------------------------------------------
// Transpose

std::optional<std::string> transposeRefusal(const csv::CSVStructureStats& stats) {
    // Size is tested first, so a table failing both tests gets the size message. The limit itself
    // is refused: 100 columns by 1,000 rows make 100,000 cells and are turned away, while 99 by
    // 1,000 pass.
    if (stats.expectedColumns * stats.rowCount >= kTransposeCellLimit)
        return "Transpose unavailable \u2014 file exceeds " +
               platform::formatGroupedInteger(kTransposeCellLimit) + " cells";
    // transposedTable splits each record without asking whether it is malformed, so such tables
    // have to be stopped here.
    if (stats.malformedRowCount != 0)
        return "Transpose requires clean structure \u2014 " +
               std::to_string(stats.malformedRowCount) + " malformed rows";
    return std::nullopt;
}

// Holds all field texts in memory before writing, because each output line needs one field from
// every row. It doesn't check the cell limit itself; transposeRefusal does that.
std::optional<TransposedTable> transposedTable(const FrozenIndex& frozenIndex,
                                               const csv::ByteSource& snapshot, uint8_t delimiter,
                                               storage::LineEnding lineEnding,
                                               const platform::CancellationToken* cancel) {
    const auto& index = *frozenIndex;
    const csv::CSVStructureStats stats = index.stats();
    const int64_t columns = stats.expectedColumns;
    // Two delimiters are in play: this one splits the source records, while the `delimiter`
    // argument separates the output.
    const uint8_t inputDelimiter = index.delimiter().byte;
    std::vector<std::vector<std::string>> table;
    table.reserve(static_cast<size_t>(stats.rowCount));
    std::vector<uint8_t> bytes;
    std::vector<csv::CSVField> fields;
    for (int64_t i = 0; i < stats.rowCount; ++i) {
        if (cancel && cancel->isCancelled()) return std::nullopt;
        const auto range = index.byteRange(i);
        if (!range) continue;
        if (!snapshot.read(range->start, range->end, bytes)) return std::nullopt;
        csv::CSVField::splitInto(bytes, inputDelimiter, fields);
        auto& row = table.emplace_back();
        row.reserve(fields.size());
        // Each text becomes a string of its own at once, since `bytes` and `fields` are reused and
        // the next read overwrites what the fields refer to.
        for (const auto& f : fields) row.push_back(f.textIn(bytes));
    }
    TransposedTable result;
    // Counts the rows actually collected, which is less than the index's row count when a record
    // had no byte range and was skipped.
    result.rows = static_cast<int64_t>(table.size());
    result.columns = columns;
    std::string delimiterText(1, static_cast<char>(delimiter));
    // A delimiter byte from 0x80 up is written as the two-byte UTF-8 form of that code point. For
    // 0xA7, 0xC0 | 2 gives 0xC2 and 0x80 | 0x27 gives 0xA7, so the text receives C2 A7.
    if (delimiter >= 0x80) {
        delimiterText = {static_cast<char>(0xC0 | (delimiter >> 6)),
                         static_cast<char>(0x80 | (delimiter & 0x3F))};
    }
    const std::string_view ending = storage::lineEndingBytes(lineEnding);
    // Has to be added before any cell, as a byte order mark counts as one only at the very start
    // of the text.
    if (csv::CSVAnalysis::documentHasByteOrderMark(snapshot)) result.text += csv::kByteOrderMark;
    for (int64_t c = 0; c < columns; ++c) {
        for (size_t r = 0; r < table.size(); ++r) {
            // The separator is written even when the row has no field here, which keeps later rows
            // in their positions: the rows a,b and c become the lines "a,c" and "b,".
            if (r > 0) result.text += delimiterText;
            const auto& row = table[r];
            if (c < static_cast<int64_t>(row.size()))
                result.text +=
                    csv::CSVField::quotedText(row[static_cast<size_t>(c)], delimiter, false);
        }
        result.text += ending;
    }
    return result;
}

std::string transposedMessage(int64_t rows, int64_t columns, bool undoable) {
    return "Transposed " + platform::formatGroupedInteger(rows) + " \u00d7 " +
           std::to_string(columns) +
           (undoable ? " \u2014 Ctrl+Z restores" : std::string(undoSuffix(false)));
}

}  // namespace tavrin::csvcommands
