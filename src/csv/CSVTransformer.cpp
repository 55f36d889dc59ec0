/*
 * Rewrites a table row by row: one shared loop reads records in blocks, splits them into field
 * texts, calls the transform and appends the quoted result to a chunk. Full chunks go to a sink,
 * which either appends them to a vector or writes them to a descriptor; a sink that returns false
 * ends the loop. Counts and the read failure flag gather in an Outcome. A short read does not stop
 * the loop, so callers must look at readFailed before they use the output.
 */
#include "csv/CSVTransformer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "csv/CSVAnalysis.h"
#include "platform/WriteAll.h"

namespace tavrin::csv::CSVTransformer {

namespace {

constexpr int64_t kReadBlockBytes = 1 << 20;

// CSVField::quotedText written straight into the output, without a string of
// its own for the common case of an ASCII delimiter.
void appendQuoted(std::string_view text, uint8_t delimiter, bool force, std::vector<uint8_t>& out) {
    // Such a delimiter is written as two UTF-8 bytes, so the byte comparison below could not find
    // it in the text.
    if (delimiter >= 0x80) {
        const std::string q = CSVField::quotedText(text, delimiter, force);
        out.insert(out.end(), q.begin(), q.end());
        return;
    }
    bool needs = force;
    for (size_t i = 0; i < text.size() && !needs; ++i) {
        const char c = text[i];
        // Left unquoted, these characters would end the field or the record when the output is
        // read again.
        needs = c == static_cast<char>(delimiter) || c == '"' || c == '\n' || c == '\r';
    }
    if (!needs) {
        out.insert(out.end(), text.begin(), text.end());
        return;
    }
    out.push_back('"');
    for (char c : text) {
        // A quote inside the text is doubled: a"b becomes "a""b".
        if (c == '"') out.push_back('"');
        out.push_back(static_cast<uint8_t>(c));
    }
    out.push_back('"');
}

// Returns false when the sink failed (the run stops there).
template <typename Sink>
bool run(const CSVRecordIndex& index, const ByteSource& snapshot, const Options& options,
         const Transform& transform, Outcome& outcome, Sink&& handOn) {
    const CSVStructureStats stats = index.stats();
    const int64_t expected = stats.expectedColumns;
    const int64_t rows = stats.rowCount;
    const uint8_t sourceDelimiter = index.delimiter().byte;
    std::string delimiterText;
    if (options.outputDelimiter < 0x80) {
        delimiterText.push_back(static_cast<char>(options.outputDelimiter));
    } else {
        // The delimiter byte is taken as a code point and encoded as UTF-8: 0xA7 gives C2 A7.
        delimiterText.push_back(static_cast<char>(0xC0 | (options.outputDelimiter >> 6)));
        delimiterText.push_back(static_cast<char>(0x80 | (options.outputDelimiter & 0x3F)));
    }
    const std::string_view ending = storage::lineEndingBytes(options.lineEnding);
    std::vector<uint8_t> chunk;
    // The document's byte order mark stays in front of the rewritten rows.
    if (CSVAnalysis::documentHasByteOrderMark(snapshot))
        chunk.insert(chunk.end(), kByteOrderMark.begin(), kByteOrderMark.end());
    // A table without rows still hands on its byte order mark, if it has one.
    if (rows == 0) return chunk.empty() || handOn(chunk);
    chunk.reserve(CSVAnalysis::kChunkReserveBytes);
    // Rows are read a block at a time: one read per row costs more than the
    // row's own work on tables of short rows.
    std::vector<uint8_t> block;
    int64_t blockStart = 0;
    std::vector<CSVField> fields;
    std::vector<std::string> texts;
    auto flush = [&]() -> bool {
        if (chunk.size() < CSVAnalysis::kChunkFlushBytes) return true;
        const bool ok = handOn(chunk);
        chunk.clear();
        return ok;
    };
    for (int64_t i = 0; i < rows; ++i) {
        auto range = index.byteRange(i);
        if (!range) continue;
        const auto blockEnd = blockStart + static_cast<int64_t>(block.size());
        // The record must lie wholly in the block. With a block of 0 to 1,048,576, a record from
        // 1,048,000 to 1,049,000 starts a new block at 1,048,000, so its first 576 bytes are read
        // twice.
        if (range->start < blockStart || range->end > blockEnd) {
            blockStart = range->start;
            // A record longer than the block size is read in one piece.
            const int64_t want = std::max(range->end - range->start, kReadBlockBytes);
            snapshot.read(static_cast<uint64_t>(blockStart),
                          static_cast<uint64_t>(blockStart + want), block);
        }
        const auto offset = static_cast<size_t>(range->start - blockStart);
        // After a short read the offset can lie past the block; the inner min keeps the unsigned
        // subtraction from wrapping.
        const size_t length = std::min(static_cast<size_t>(range->end - range->start),
                                       block.size() - std::min(block.size(), offset));
        if (length < static_cast<size_t>(range->end - range->start)) outcome.readFailed = true;
        const ByteSpan bytes(block.data() + std::min(block.size(), offset), length);
        // The last row gets a line ending just when the source row had one, so a missing final
        // line break stays missing.
        const bool lineEnd =
            i + 1 < rows || (!bytes.empty() && (bytes.back() == kLF || bytes.back() == kCR));
        bool malformed = index.isAnomalous(i);
        if (!options.includeCountMismatched) {
            auto count = index.fieldCount(i);
            if (!count || static_cast<int64_t>(*count) != expected) malformed = true;
        }
        if (malformed) {
            ++outcome.skippedMalformed;
            // The copy keeps the source delimiter, quoting and terminator, even where the options
            // ask for others.
            chunk.insert(chunk.end(), bytes.begin(), bytes.end());
            if (!flush()) return false;
            continue;
        }
        CSVField::splitInto(bytes, sourceDelimiter, fields);
        texts.clear();
        // These strings are rebuilt for every row, so the transform is free to change them or move
        // them out.
        for (const auto& f : fields) texts.push_back(f.textIn(bytes));
        auto result = transform(i, texts);
        if (!result) {
            ++outcome.droppedRows;
            continue;
        }
        ++outcome.transformedRows;
        // The result may have more or fewer fields than the source row; an empty result writes a
        // blank line.
        for (size_t k = 0; k < result->size(); ++k) {
            if (k > 0) chunk.insert(chunk.end(), delimiterText.begin(), delimiterText.end());
            appendQuoted((*result)[k], options.outputDelimiter, options.forceQuotes, chunk);
        }
        if (lineEnd) chunk.insert(chunk.end(), ending.begin(), ending.end());
        if (!flush()) return false;
    }
    // Hands on what stayed below the flush threshold.
    if (!chunk.empty()) return handOn(chunk);
    return true;
}

}  // namespace

Outcome transform(const CSVRecordIndex& index, const ByteSource& snapshot, const Options& options,
                  const Transform& fn, std::vector<uint8_t>& output) {
    Outcome outcome;
    // Chunks are added behind whatever output already holds. This sink cannot fail, so the result
    // of run needs no check.
    run(index, snapshot, options, fn, outcome, [&](const std::vector<uint8_t>& chunk) {
        output.insert(output.end(), chunk.begin(), chunk.end());
        return true;
    });
    return outcome;
}

std::expected<Outcome, platform::SystemError> transformStreaming(const CSVRecordIndex& index,
                                                                 const ByteSource& snapshot,
                                                                 const Options& options,
                                                                 const Transform& fn, int fd) {
    Outcome outcome;
    int error = 0;
    const bool ok =
        run(index, snapshot, options, fn, outcome, [&](const std::vector<uint8_t>& chunk) {
            error = platform::writeAll(fd, chunk);
            return error == 0;
        });
    // Chunks written before the error stay in the descriptor's target.
    if (!ok) return std::unexpected(platform::SystemError{error, "Writing the rewritten table"});
    return outcome;
}

}  // namespace tavrin::csv::CSVTransformer
