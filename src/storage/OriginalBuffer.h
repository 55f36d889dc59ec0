#pragma once
// The mapped file as the piece table's source of unchanged bytes: its text
// encoding, its line terminator and where the text starts after a byte order
// mark. Immutable after construction.

#include <cstdint>
#include <memory>
#include <optional>

#include "storage/DetectedEncoding.h"
#include "storage/MMapWrapper.h"

namespace tavrin::storage {

class OriginalBuffer {
public:
    // With no encoding given the encoding comes from a byte order mark (UTF-8
    // when there is none).
    OriginalBuffer(std::shared_ptr<MMapWrapper> mmap, std::optional<DetectedEncoding> encoding);

    const std::shared_ptr<MMapWrapper> mmap;
    const DetectedEncoding encoding;
    const LineEnding lineEnding;
    const uint64_t contentStart;

    // The encoding named by the file's byte order mark, or utf8.
    static DetectedEncoding sniffBOM(MMapWrapper& mmap);
    // The terminator of the first line found in the 8,192 bytes from `from`.
    static LineEnding detectLineEnding(MMapWrapper& mmap, uint64_t from);

    // Bytes of the byte order mark of an encoding (empty when it has none).
    static std::span<const uint8_t> byteOrderMark(DetectedEncoding encoding);

    static constexpr uint64_t kLineEndingWindow = 8192;

private:
    struct Fixed {
        DetectedEncoding encoding;
        uint64_t contentStart;
    };
    OriginalBuffer(std::shared_ptr<MMapWrapper> mmap, Fixed fixed);
    static Fixed fix(MMapWrapper& mmap, std::optional<DetectedEncoding> encoding);
};

}  // namespace tavrin::storage
