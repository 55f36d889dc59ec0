/*
 * Maps encodings and line endings to their raw strings, display names, converter names and
 * line-end bytes, and raw strings back to values. Encoding lookups index one table by the enum
 * value, and the reverse lookup scans the list of cases through the same table, so both directions
 * agree.
 */
#include "storage/DetectedEncoding.h"

namespace tavrin::storage {

namespace {
struct EncodingNames {
    std::string_view raw;
    std::string_view display;
    std::string_view icu;
};
// Rows must stand in the order of the DetectedEncoding cases: utf16LE has value 2 and reads the
// third row. A row out of place gives its encoding another's names.
constexpr EncodingNames kNames[] = {
    {"utf8", "UTF-8", "UTF-8"},
    {"utf8WithBOM", "UTF-8 (BOM)", "UTF-8"},
    {"utf16LE", "UTF-16 LE", "UTF-16LE"},
    {"utf16BE", "UTF-16 BE", "UTF-16BE"},
    {"utf32LE", "UTF-32 LE", "UTF-32LE"},
    {"utf32BE", "UTF-32 BE", "UTF-32BE"},
    {"shiftJIS", "Shift-JIS", "Shift_JIS"},
    {"eucJP", "EUC-JP", "EUC-JP"},
    {"gb18030", "GB18030", "GB18030"},
    {"big5", "Big5", "Big5"},
    {"eucKR", "EUC-KR", "EUC-KR"},
    {"windows1252", "Windows-1252", "windows-1252"},
    {"isoLatin1", "ISO-8859-1", "ISO-8859-1"},
};
}  // namespace

std::string_view toRaw(DetectedEncoding encoding) {
    return kNames[static_cast<int>(encoding)].raw;
}

// The match is exact, so "UTF8" yields nullopt.
std::optional<DetectedEncoding> detectedEncodingFromRaw(std::string_view raw) {
    for (auto e : kAllDetectedEncodings) {
        if (toRaw(e) == raw) return e;
    }
    return std::nullopt;
}

std::string_view displayName(DetectedEncoding encoding) {
    return kNames[static_cast<int>(encoding)].display;
}

std::string_view icuConverterName(DetectedEncoding encoding) {
    return kNames[static_cast<int>(encoding)].icu;
}

std::string_view toRaw(LineEnding ending) {
    switch (ending) {
        case LineEnding::lf:
            return "lf";
        case LineEnding::crlf:
            return "crlf";
        case LineEnding::cr:
            return "cr";
    }
    // Reached only by a value outside the enum.
    return "lf";
}

std::string_view lineEndingBytes(LineEnding ending) {
    switch (ending) {
        case LineEnding::crlf:
            return "\r\n";
        case LineEnding::cr:
            return "\r";
        case LineEnding::lf:
            break;
    }
    return "\n";
}

std::optional<LineEnding> lineEndingFromRaw(std::string_view raw) {
    if (raw == "lf") return LineEnding::lf;
    if (raw == "crlf") return LineEnding::crlf;
    if (raw == "cr") return LineEnding::cr;
    return std::nullopt;
}

}  // namespace tavrin::storage
