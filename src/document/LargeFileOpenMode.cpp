/*
 * Decides which bytes of a large file are loaded for a given open mode, and converts modes to and
 * from their session record and display label. The kind selects which payload fields count: the
 * byte bounds for a slice, lastBytes for a tail, none for the other two. loadedRange() fits stored
 * values to the file's current length, so a mode restored through fromPersisted() needs no range
 * check beforehand.
 */
#include "document/LargeFileOpenMode.h"

#include <algorithm>
#include <limits>

#include "platform/ByteCountFormatter.h"

namespace tavrin::document {

// Payload fields that the kind does not use are ignored, so two tails with equal lastBytes match
// whatever their byte bounds hold.
bool LargeFileOpenMode::operator==(const LargeFileOpenMode& other) const {
    if (kind != other.kind) return false;
    switch (kind) {
        case Kind::windowedSlice:
            return byteStart == other.byteStart && byteEnd == other.byteEnd;
        case Kind::tail:
            return lastBytes == other.lastBytes;
        case Kind::wholeFileVirtual:
        case Kind::readOnlyInspect:
            return true;
    }
    return true;
}

LargeFileOpenMode::Persisted LargeFileOpenMode::persisted() const {
    switch (kind) {
        case Kind::windowedSlice:
            return {"slice", byteStart, byteEnd, std::nullopt};
        case Kind::tail:
            return {"tail", std::nullopt, std::nullopt, lastBytes};
        case Kind::wholeFileVirtual:
            return {"whole", std::nullopt, std::nullopt, std::nullopt};
        case Kind::readOnlyInspect:
            return {"readOnly", std::nullopt, std::nullopt, std::nullopt};
    }
    return {"whole", std::nullopt, std::nullopt, std::nullopt};
}

LargeFileOpenMode LargeFileOpenMode::fromPersisted(const std::string& code,
                                                   std::optional<uint64_t> modeByteStart,
                                                   std::optional<uint64_t> modeByteEnd,
                                                   std::optional<uint64_t> modeLastBytes) {
    // Missing fields get defaults: a tail takes kDefaultTailBytes, and a slice runs from 0 to the
    // largest uint64_t, which loadedRange() cuts to the file's length. An unknown code falls
    // through to the whole file.
    if (code == "tail") return tail(modeLastBytes.value_or(kDefaultTailBytes));
    if (code == "slice") {
        return windowedSlice(modeByteStart.value_or(0),
                             modeByteEnd.value_or(std::numeric_limits<uint64_t>::max()));
    }
    if (code == "readOnly") return readOnlyInspect();
    return wholeFileVirtual();
}

LargeFileOpenMode::LoadedRange LargeFileOpenMode::loadedRange(
    uint64_t totalLength, storage::LineEnding lineEnding,
    const std::function<std::vector<uint8_t>(uint64_t, uint64_t)>& readBytes) const {
    const uint64_t length = totalLength;
    switch (kind) {
        case Kind::windowedSlice: {
            uint64_t start = std::min(byteStart, length);
            // Raising the end to at least start keeps the range from running backwards: bounds 500
            // and 200 in a 1000-byte file give the empty range 500 to 500.
            uint64_t end = std::min(std::max(start, byteEnd), length);
            return {start, end};
        }
        case Kind::tail: {
            if (lastBytes >= length) return {0, std::nullopt};
            // The tail moves forward past the first terminator found, so it can load less than
            // lastBytes. With length 100,000,000 and lastBytes 10,485,760, start is 89,514,240; a
            // terminator 41 bytes in moves it to 89,514,282. For CRLF the search is for the line
            // feed, which puts start after both bytes.
            uint64_t start = length - lastBytes;
            uint64_t scanEnd = std::min(length, start + kTailAlignmentScanBytes);
            uint8_t terminator = lineEnding == storage::LineEnding::cr ? '\r' : '\n';
            if (readBytes) {
                auto bytes = readBytes(start, scanEnd);
                auto it = std::find(bytes.begin(), bytes.end(), terminator);
                // With no terminator in the scanned bytes, start stays where it is, possibly
                // inside a line.
                if (it != bytes.end()) {
                    start = std::min(length, start + static_cast<uint64_t>(it - bytes.begin()) + 1);
                }
            }
            return {start, std::nullopt};
        }
        case Kind::wholeFileVirtual:
        case Kind::readOnlyInspect:
            return {0, std::nullopt};
    }
    return {0, std::nullopt};
}

std::string openModeLabel(const LargeFileOpenMode& mode) {
    auto format = [](uint64_t bytes) {
        // The open end that fromPersisted() gives a slice exceeds the int64_t range, so sizes are
        // capped there before formatting.
        constexpr auto kLargest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        return platform::formatByteCount(std::min(bytes, kLargest), platform::kUnitsMBtoGB);
    };
    switch (mode.kind) {
        case LargeFileOpenMode::Kind::windowedSlice:
            return "Slice " + format(mode.byteStart) + "\u2026" + format(mode.byteEnd);
        case LargeFileOpenMode::Kind::tail:
            return "Tail " + format(mode.lastBytes);
        case LargeFileOpenMode::Kind::wholeFileVirtual:
            return "Whole-File";
        case LargeFileOpenMode::Kind::readOnlyInspect:
            return "Read-Only Inspect";
    }
    return {};
}

}  // namespace tavrin::document
