#pragma once
// Byte-level CSV core: cutting one record into fields, turning a field's bytes
// into text, quoting text for output, the record state machine that decides
// where records end, and delimiter detection over a sample of a document.
// Pure computation over byte buffers; callable from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::csv {

inline constexpr uint8_t kQuote = 0x22;
inline constexpr uint8_t kLF = 0x0A;
inline constexpr uint8_t kCR = 0x0D;

using ByteSpan = std::span<const uint8_t>;

// A UTF-8 byte order mark belongs to the document, not to its first record:
// only one at offset 0 of the document is a mark (the record index starts the
// first record after it and rewrites put it back in front of their output);
// the same bytes anywhere else are ordinary field bytes.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
inline bool hasByteOrderMark(std::span<const uint8_t> b) {
    return b.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF;
}

inline ByteSpan asBytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

struct CSVField {
    int64_t offset = 0;  // relative to the record's first byte
    int64_t length = 0;  // a quoted field includes its quotes and any bytes after the closing quote
    bool quoted = false;

    bool operator==(const CSVField&) const = default;

    // The fields of one record (its terminator may still be attached). Never empty.
    static std::vector<CSVField> scan(const uint8_t* begin, const uint8_t* end, uint8_t delimiter);
    static std::vector<CSVField> split(ByteSpan record, uint8_t delimiter);
    // Same as split, reusing the caller's vector. With `maxFields` the split
    // stops once that many fields are known (their bounds do not depend on
    // the fields after them).
    static void splitInto(ByteSpan record, uint8_t delimiter, std::vector<CSVField>& out,
                          size_t maxFields = SIZE_MAX);

    // The bytes of this field within its record.
    ByteSpan bytes(ByteSpan record) const {
        return record.subspan(static_cast<size_t>(offset), static_cast<size_t>(length));
    }
    // The decoded text of a field's bytes: quotes removed and undoubled (quoted
    // fields only), invalid UTF-8 replaced by U+FFFD.
    static std::string text(ByteSpan fieldBytes, bool quoted);
    std::string textIn(ByteSpan record) const { return text(bytes(record), quoted); }

    // The text ready to stand between delimiters in output. (Named quotedText
    // because `quoted` is the member flag.)
    static std::string quotedText(std::string_view text, uint8_t delimiter, bool force);
};

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string repairUTF8(ByteSpan bytes);
// The same for a leading part of a longer sequence of bytes, in pieces:
// appends the repaired text of a prefix of `bytes` to `out` and returns how
// many bytes it used. Unless `final`, it stops before the last three bytes
// when they might begin a sequence that continues in the next piece, so that
// pieces repaired one after the other give the text of the whole.
size_t repairUTF8Prefix(ByteSpan bytes, bool final, std::string& out);
bool isValidUTF8(ByteSpan bytes);

struct CSVDelimiter {
    uint8_t byte = ',';
    std::string name = "Comma";

    bool operator==(const CSVDelimiter&) const = default;

    static CSVDelimiter comma() { return {0x2C, "Comma"}; }
    static CSVDelimiter tab() { return {0x09, "Tab"}; }
    static CSVDelimiter pipe() { return {0x7C, "Pipe"}; }
    static CSVDelimiter semicolon() { return {0x3B, "Semicolon"}; }
    // The built-in delimiters in detection and tie order.
    static const std::vector<CSVDelimiter>& builtIn();
    static CSVDelimiter custom(uint8_t byte);

    struct Analysis {
        int64_t records = 0;
        int64_t modalFieldCount = 0;
        double consistency = 0;
    };
    static std::optional<Analysis> analyze(ByteSpan sample, uint8_t delimiter, uint8_t newline);
    // Strict detection: decides whether a document of another kind is a table.
    static std::optional<CSVDelimiter> sniff(ByteSpan sample, uint8_t newline);
    // Lenient detection with an optional fallback for CSV file extensions.
    static std::optional<CSVDelimiter> detect(ByteSpan sample, uint8_t newline,
                                              const std::optional<CSVDelimiter>& fallback);
};

// Bytes examined for NUL before detection gives up on a sample.
inline constexpr size_t kDetectNulWindow = 8192;
// Records counted per candidate during detection.
inline constexpr size_t kDetectMaxRecords = 200;
// Bytes of a document handed to detection.
inline constexpr size_t kDetectSampleBytes = 102400;

struct CSVRecordScanState {
    uint8_t delimiter = ',';
    uint8_t newline = kLF;
    uint8_t state = 0;  // 0 unquoted, 1 in quotes, 2 quote seen in quotes, 3 CR after closing quote
    bool atFieldStart = true;
    int64_t fieldCount = 1;
    bool anomaly = false;
    int64_t bytesInRecord = 0;

    CSVRecordScanState() = default;
    CSVRecordScanState(uint8_t delimiter_, uint8_t newline_)
        : delimiter(delimiter_), newline(newline_) {}

    // Runs one byte; returns true when it ended a record (fieldCount and
    // anomaly then still describe the ended record; call endRecord()).
    bool step(uint8_t b) {
        ++bytesInRecord;
        switch (state) {
            case 0:
                if (b == kQuote) {
                    // A quote opens a quoted field only at its start; inside
                    // an unquoted field (12") it stays a byte of the field
                    // but breaks the quoting rules.
                    if (atFieldStart) {
                        state = 1;
                        atFieldStart = false;
                    } else {
                        anomaly = true;
                    }
                } else if (b == delimiter) {
                    ++fieldCount;
                    atFieldStart = true;
                } else if (b == newline) {
                    return true;
                } else if (b != kCR) {
                    atFieldStart = false;
                }
                return false;
            case 1:
                if (b == kQuote) state = 2;
                return false;
            case 2:
                if (b == kQuote) {
                    state = 1;
                } else if (b == delimiter) {
                    state = 0;
                    ++fieldCount;
                    atFieldStart = true;
                } else if (b == newline) {
                    state = 0;
                    return true;
                } else if (b == kCR) {
                    state = 3;
                } else {
                    state = 0;
                    anomaly = true;
                    atFieldStart = false;
                }
                return false;
            default:
                state = 0;
                if (b == newline) return true;
                anomaly = true;
                atFieldStart = false;
                return false;
        }
    }
    void endRecord() {
        state = 0;
        fieldCount = 1;
        anomaly = false;
        atFieldStart = true;
        bytesInRecord = 0;
    }

    // Appends the field count of every record ended by the terminator; stops
    // after kDetectMaxRecords counts; ignores a final unterminated record.
    // For delimiter detection: a quote right after any built-in delimiter
    // opens a quoted field too, so that what lies inside quoted fields
    // counts for no candidate.
    void countRecords(ByteSpan bytes, std::vector<int64_t>& into);
};

}  // namespace tavrin::csv
