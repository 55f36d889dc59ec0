#pragma once
// The sort key of a row as one byte string whose unsigned byte order is the
// wanted order of rows: the keys of the sort specs one after the other.
//
//   text, textBinary, natural: the key text (lower-cased, as stored, or the
//     natural key), every 0x00 byte written as 0x00 0xFF, then 0x00 0x00;
//   numeric, currency: 16 bytes; date: 8 bytes (as the fixed key slots);
//   descending specs: every byte of their part inverted.
//
// No key is a proper prefix of another, so the first K bytes of two keys
// decide their order unless they are equal and both keys go on; then the rest
// decides. Long texts are lower-cased in pieces cut where no character's case
// mapping depends on text across the cut, so a key is the same whether it is
// built at once or piece by piece.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "csv/ByteSource.h"
#include "csv/CSVAnalysis.h"
#include "csv/CSVField.h"
#include "csv/LargeValues.h"

namespace tavrin::csv::CSVAnalysis {

struct KeyCounters {
    int64_t nonNumericNonEmpty = 0;
    int64_t numericChecked = 0;
};

// Texts are lower-cased in pieces of at least kLowerCaseMinPiece bytes, cut
// after an ASCII character that is neither cased nor case-ignorable (no case
// mapping looks across it), or at a character boundary after
// kLowerCaseMaxPiece bytes when there is none.
inline constexpr size_t kLowerCaseMinPiece = 16 * 1024;
inline constexpr size_t kLowerCaseMaxPiece = 64 * 1024;

// Turns the text of one value, given in pieces, into its key part.
class TextKeyEncoder {
public:
    TextKeyEncoder(CSVColumnSortType type, bool ascending) : type_(type), ascending_(ascending) {}
    void feed(std::string_view text, std::string& out);
    // Ends the value: the rest of its key and the terminator.
    void finish(std::string& out);
    // The whole value at once.
    void encode(std::string_view text, std::string& out);

private:
    void lowerCaseReady(bool final, std::string& out);
    void keyText(std::string_view text, std::string& out);
    void naturalText(std::string_view lower, std::string& out);
    void endDigitRun(std::string& out);
    void emit(std::string_view bytes, std::string& out);

    CSVColumnSortType type_;
    bool ascending_;
    std::string pending_;  // text not lower-cased yet
    size_t searched_ = 0;  // bytes of pending_ known to hold no cut
    std::string lower_;
    std::string keyBytes_;
    // Natural keys: the digit run being read.
    bool inRun_ = false;
    bool runHeaderWritten_ = false;
    std::string runDigits_;
};

// The typed part (16 or 8 bytes) of a value; a value whose stored bytes are
// longer than kFieldWindowBytes does not parse.
void appendTypedKey(const CSVSortSpec& spec, std::string_view value, bool tooLong, std::string& out,
                    KeyCounters* counters);

// Builds whole keys of records held in memory.
class HeldKeyBuilder {
public:
    HeldKeyBuilder(const std::vector<CSVSortSpec>& specs, uint8_t delimiter);
    // The key of a record (an empty record has no fields); counts typed
    // values when `counters` is given.
    void build(ByteSpan record, std::string& key, KeyCounters* counters);

private:
    const std::vector<CSVSortSpec>& specs_;
    uint8_t delimiter_;
    size_t fieldsNeeded_ = 0;
    std::vector<CSVField> fields_;
    std::string text_;
};

// Produces the key of a record of the document piece by piece, holding
// neither the record nor the key.
class StreamedKey {
public:
    StreamedKey(const std::vector<CSVSortSpec>& specs, uint8_t delimiter,
                const ByteSource& snapshot, int64_t start, int64_t end);
    // Appends up to `n` more key bytes to `out`; fewer only at the key's end.
    size_t read(std::string& out, size_t n);
    // Passes over `n` key bytes (fewer at the key's end).
    void skip(int64_t n);
    // Counts the typed values of the record (as HeldKeyBuilder does).
    void countTypedValues(KeyCounters& counters);
    bool readFailed() const { return readFailed_; }

private:
    bool locateFields();
    bool produce();
    std::string_view typedValue(const CSVField* field, bool& tooLong);

    const std::vector<CSVSortSpec>& specs_;
    uint8_t delimiter_;
    const ByteSource& snapshot_;
    int64_t start_;
    int64_t end_;
    bool located_ = false;
    bool readFailed_ = false;
    std::vector<CSVField> fields_;
    size_t spec_ = 0;
    std::unique_ptr<FieldTextReader> text_;
    std::unique_ptr<TextKeyEncoder> encoder_;
    std::string piece_;
    std::string value_;
    std::string pending_;
    size_t position_ = 0;
};

}  // namespace tavrin::csv::CSVAnalysis
