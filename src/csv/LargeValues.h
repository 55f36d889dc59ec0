#pragma once
// Reading records and values of any size with bounded memory. A record longer
// than kRecordHoldBytes is never read whole: its fields are found by running
// the field splitter over it piece by piece, a value's text is decoded piece
// by piece, and the counts and filters read only the first kFieldWindowBytes
// of a value. Everything here gives the same fields and texts as the
// whole-record functions of CSVField.

#include <cstdint>
#include <string>
#include <vector>

#include "csv/ByteSource.h"
#include "csv/CSVAnalysis.h"
#include "csv/CSVField.h"

namespace tavrin::csv {

// Bytes read from the snapshot at a time by the piecewise readers.
inline constexpr int64_t kValuePieceBytes = 64 * 1024;

// The fields of the record [start, end) of the document, as
// CSVField::splitInto gives them for the record's bytes (offsets relative to
// `start`), at most `maxFields` of them. Returns false when the snapshot
// could not deliver the bytes.
bool splitRecordInPieces(const ByteSource& snapshot, int64_t start, int64_t end, uint8_t delimiter,
                         std::vector<CSVField>& out, size_t maxFields = SIZE_MAX);

// Decodes the text of one field (CSVField::text) piece by piece.
class FieldTextReader {
public:
    // The field's bytes are [start, start + length) of the document.
    FieldTextReader(const ByteSource& snapshot, int64_t start, int64_t length, bool quoted);

    // Appends the next piece of the text to `out` (replacing nothing);
    // returns false when the text is complete (nothing was appended).
    bool next(std::string& out);
    bool readFailed() const { return readFailed_; }

private:
    const ByteSource& snapshot_;
    int64_t at_ = 0;
    int64_t end_ = 0;
    bool quoted_ = false;
    bool afterQuote_ = false;  // the last text byte was a quote (doubled quotes)
    bool readFailed_ = false;
    std::vector<uint8_t> raw_;  // the carried bytes of an incomplete sequence, then a piece
    size_t carried_ = 0;
    std::string decoded_;
};

// A value as the counts and filters see it: the field's text, or the text of
// its first kFieldWindowBytes when the field is longer (then `cut`).
struct WindowedValue {
    std::string text;
    bool cut = false;
};

// The windowed value of a field held in memory.
WindowedValue windowedValue(ByteSpan fieldBytes, bool quoted);
// The windowed value of a field of a record that is not held.
WindowedValue windowedValue(const ByteSource& snapshot, int64_t recordStart, const CSVField& field,
                            bool* readFailed = nullptr);
// The whole-line text of a record (trailing LF and CR bytes removed, UTF-8
// repaired), cut to its first kFieldWindowBytes.
WindowedValue windowedLine(ByteSpan recordBytes);
WindowedValue windowedLine(const ByteSource& snapshot, int64_t start, int64_t end,
                           bool* readFailed = nullptr);

}  // namespace tavrin::csv
