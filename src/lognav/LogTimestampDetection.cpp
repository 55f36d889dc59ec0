/*
 * Tallies which timestamp format each sample line starts with, then settles on one winner or on
 * none when too few lines agree. Both public overloads feed their samples through a Tally and ask
 * it to decide, so byte vectors and strings follow the same path. For each line the first format
 * that scans gets the hit, so the order of kAllLogTimestampFormats matters.
 */
#include "lognav/LogTimestampDetection.h"

#include <algorithm>
#include <array>
#include <map>

namespace tavrin::lognav {

namespace {

constexpr size_t kFormatCount = kAllLogTimestampFormats.size();

// Acceptance thresholds by the number of non-blank samples.
constexpr int64_t kLargeSampleLines = 16;
constexpr int64_t kLargeSampleMinimumStamped = 8;
constexpr int64_t kSmallSampleLines = 3;
constexpr int64_t kSmallSampleMinimumStamped = 3;

// Tally arrays are indexed by enum value and decide() maps an index back through
// kAllLogTimestampFormats, so both must keep the same order.
size_t indexOf(LogTimestampFormat format) {
    return static_cast<size_t>(format);
}

struct Tally {
    std::array<int64_t, kFormatCount> hits{};
    std::array<std::map<int64_t, int64_t>, kFormatCount> offsets;
    int64_t stamped = 0;
    int64_t sampled = 0;
    int64_t dmyOnlyLines = 0;
    int64_t mdyOnlyLines = 0;

    void add(const uint8_t* bytes, size_t count) {
        count = std::min(count, kTimestampDetectionSampleBytes);
        size_t pos = 0;
        if (count >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) pos = 3;
        while (pos < count && (bytes[pos] == ' ' || bytes[pos] == '\t')) ++pos;
        if (pos < count && bytes[pos] == '[') ++pos;
        if (pos >= count) return;  // blank
        ++sampled;
        for (auto format : kAllLogTimestampFormats) {
            auto fields = scan(format, bytes, count, pos);
            if (!fields) continue;
            ++stamped;
            ++hits[indexOf(format)];
            if (fields->zoneOffsetSeconds) ++offsets[indexOf(format)][*fields->zoneOffsetSeconds];
            // Month-first is tried earlier, so this is reached only by dates such as 13/7/2024
            // that cannot be month-first.
            if (format == LogTimestampFormat::dmySlash) ++dmyOnlyLines;
            if (format == LogTimestampFormat::mdySlash &&
                !scan(LogTimestampFormat::dmySlash, bytes, count, pos)) {
                ++mdyOnlyLines;
            }
            break;
        }
    }

    std::optional<LogTimestampDetection> decide() {
        if (stamped == 0) return std::nullopt;
        // One day-first-only date and no month-first-only one, as with 13/7/2024 beside 3/7/2024,
        // turns the ambiguous lines into day-first hits.
        if (dmyOnlyLines >= 1 && mdyOnlyLines == 0) {
            hits[indexOf(LogTimestampFormat::dmySlash)] +=
                hits[indexOf(LogTimestampFormat::mdySlash)];
            hits[indexOf(LogTimestampFormat::mdySlash)] = 0;
        }
        // With 40 samples 8 stamps suffice, with 3 to 15 samples 3 are needed, and with 1 or 2 all
        // must be stamped.
        bool accepted = sampled >= kLargeSampleLines   ? stamped >= kLargeSampleMinimumStamped
                        : sampled >= kSmallSampleLines ? stamped >= kSmallSampleMinimumStamped
                                                       : stamped == sampled;
        if (!accepted) return std::nullopt;
        size_t best = 0;
        for (size_t i = 1; i < kFormatCount; ++i) {
            if (hits[i] > hits[best]) best = i;
        }
        // The winner needs a strict majority of the stamped lines: 5 of 10 is rejected, 6 of 10
        // passes.
        if (2 * hits[best] <= stamped) return std::nullopt;
        LogTimestampDetection result;
        result.format = kAllLogTimestampFormats[best];
        result.stampedLines = stamped;
        result.sampledLines = sampled;
        const auto& tally = offsets[best];
        // Stamps without a zone add no entry, so they neither set an offset nor make it mixed.
        if (tally.size() == 1) {
            result.zoneOffsetSeconds = tally.begin()->first;
        } else if (tally.size() > 1) {
            result.mixedZoneOffsets = true;
        }
        return result;
    }
};

}  // namespace

std::optional<LogTimestampDetection> detectTimestampFormat(
    std::span<const std::vector<uint8_t>> samples) {
    Tally tally;
    for (const auto& sample : samples) tally.add(sample.data(), sample.size());
    return tally.decide();
}

std::optional<LogTimestampDetection> detectTimestampFormat(std::span<const std::string> samples) {
    Tally tally;
    for (const auto& sample : samples) {
        tally.add(reinterpret_cast<const uint8_t*>(sample.data()), sample.size());
    }
    return tally.decide();
}

}  // namespace tavrin::lognav
