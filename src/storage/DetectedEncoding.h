#pragma once
// The text encodings the editor detects and reads, and line endings.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::storage {

enum class DetectedEncoding {
    utf8,
    utf8WithBOM,
    utf16LE,
    utf16BE,
    utf32LE,
    utf32BE,
    shiftJIS,
    eucJP,
    gb18030,
    big5,
    eucKR,
    windows1252,
    isoLatin1,
};

inline constexpr std::array<DetectedEncoding, 13> kAllDetectedEncodings = {
    DetectedEncoding::utf8,      DetectedEncoding::utf8WithBOM, DetectedEncoding::utf16LE,
    DetectedEncoding::utf16BE,   DetectedEncoding::utf32LE,     DetectedEncoding::utf32BE,
    DetectedEncoding::shiftJIS,  DetectedEncoding::eucJP,       DetectedEncoding::gb18030,
    DetectedEncoding::big5,      DetectedEncoding::eucKR,       DetectedEncoding::windows1252,
    DetectedEncoding::isoLatin1,
};

// Raw value: the case's name ("utf8", "utf8WithBOM", "utf16LE", …).
std::string_view toRaw(DetectedEncoding encoding);
std::optional<DetectedEncoding> detectedEncodingFromRaw(std::string_view raw);
// User-facing name: "UTF-8", "UTF-8 (BOM)", "UTF-16 LE", … "ISO-8859-1".
std::string_view displayName(DetectedEncoding encoding);
// ICU converter name: "UTF-8", "UTF-16LE", … "windows-1252", "ISO-8859-1".
std::string_view icuConverterName(DetectedEncoding encoding);
// utf8 and utf8WithBOM are read without transcoding.
inline bool isUTF8(DetectedEncoding e) {
    return e == DetectedEncoding::utf8 || e == DetectedEncoding::utf8WithBOM;
}

enum class LineEnding { lf, crlf, cr };
std::string_view toRaw(LineEnding ending);
// The bytes that end a line: "\n", "\r\n" or "\r".
std::string_view lineEndingBytes(LineEnding ending);
std::optional<LineEnding> lineEndingFromRaw(std::string_view raw);

}  // namespace tavrin::storage
