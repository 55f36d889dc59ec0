#pragma once
// How a large file is opened: a slice, a tail, the whole file, or read-only.
// The mode also travels in a window's session record as a code and optional
// byte fields.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/DetectedEncoding.h"

namespace tavrin::document {

struct LargeFileOpenMode {
    enum class Kind { windowedSlice, tail, wholeFileVirtual, readOnlyInspect };

    Kind kind = Kind::wholeFileVirtual;
    uint64_t byteStart = 0;  // windowedSlice
    uint64_t byteEnd = 0;    // windowedSlice
    uint64_t lastBytes = 0;  // tail

    static LargeFileOpenMode windowedSlice(uint64_t byteStart, uint64_t byteEnd) {
        return {Kind::windowedSlice, byteStart, byteEnd, 0};
    }
    static LargeFileOpenMode tail(uint64_t lastBytes) { return {Kind::tail, 0, 0, lastBytes}; }
    static LargeFileOpenMode wholeFileVirtual() { return {Kind::wholeFileVirtual, 0, 0, 0}; }
    static LargeFileOpenMode readOnlyInspect() { return {Kind::readOnlyInspect, 0, 0, 0}; }

    // Same case with equal payloads.
    bool operator==(const LargeFileOpenMode& other) const;

    // Files of this size or more are offered the large-file chooser.
    static constexpr uint64_t kChooserThresholdBytes = 314'572'800;
    static constexpr uint64_t kDefaultTailBytes = 10'485'760;  // 10 MiB
    // How far past the tail's start a line terminator is looked for.
    static constexpr uint64_t kTailAlignmentScanBytes = 8'388'608;

    // Whether the open pipeline asks for a mode (size >> 22 >= 75).
    static bool needsChooser(uint64_t fileSize) { return (fileSize >> 22) >= 75; }
    // The mode of a large document the application wrote itself (an export,
    // a streamed result) from a document opened in `source`: read-only stays
    // read-only; a slice or a tail of the source opens whole, since the new
    // file holds what was taken from that part and nothing of the byte range.
    static LargeFileOpenMode forDerivedDocument(const LargeFileOpenMode& source) {
        return source.kind == Kind::readOnlyInspect ? readOnlyInspect() : wholeFileVirtual();
    }

    // Session record form.
    struct Persisted {
        std::string code;  // "slice", "tail", "whole", "readOnly"
        std::optional<uint64_t> modeByteStart;
        std::optional<uint64_t> modeByteEnd;
        std::optional<uint64_t> modeLastBytes;
    };
    Persisted persisted() const;
    static LargeFileOpenMode fromPersisted(const std::string& code,
                                           std::optional<uint64_t> modeByteStart,
                                           std::optional<uint64_t> modeByteEnd,
                                           std::optional<uint64_t> modeLastBytes);

    // The byte range a document of `totalLength` bytes loads in this mode.
    // `end` is absent when the range stays open and follows the file's growth.
    struct LoadedRange {
        uint64_t start = 0;
        std::optional<uint64_t> end;
        bool operator==(const LoadedRange&) const = default;
    };
    // `readBytes(start, end)` returns document bytes (possibly fewer when the
    // file shrank); it is used only by the tail mode to start on a line.
    LoadedRange loadedRange(
        uint64_t totalLength, storage::LineEnding lineEnding,
        const std::function<std::vector<uint8_t>(uint64_t, uint64_t)>& readBytes) const;
};

// The mode as the status bar and the diagnostics name it ("Tail 10 MB").
std::string openModeLabel(const LargeFileOpenMode& mode);

}  // namespace tavrin::document
