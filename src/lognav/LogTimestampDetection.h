#pragma once
// Chooses a document's timestamp format from sampled first lines: which
// format the lines start with, whether enough of them agree, and which zone
// offset their stamps carry. Pure: no state between runs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lognav/LogTimestampFormat.h"

namespace tavrin::lognav {

// The document samples at most this many first lines, each cut to this many bytes.
inline constexpr size_t kTimestampDetectionSampleLines = 256;
inline constexpr size_t kTimestampDetectionSampleBytes = 128;

struct LogTimestampDetection {
    LogTimestampFormat format = LogTimestampFormat::iso8601;
    int64_t stampedLines = 0;                  // samples carrying a stamp of any format
    int64_t sampledLines = 0;                  // samples that were not blank
    std::optional<int64_t> zoneOffsetSeconds;  // the one offset of the winner's lines
    bool mixedZoneOffsets = false;
    bool operator==(const LogTimestampDetection&) const = default;
};

// Absent when no format is recognised.
std::optional<LogTimestampDetection> detectTimestampFormat(
    std::span<const std::vector<uint8_t>> samples);
std::optional<LogTimestampDetection> detectTimestampFormat(std::span<const std::string> samples);

}  // namespace tavrin::lognav
