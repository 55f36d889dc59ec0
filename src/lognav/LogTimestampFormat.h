#pragma once
// The timestamp formats of log lines and the scanner that reads one stamp of
// a given format from raw bytes into plain fields. The scanner allocates
// nothing and touches no locale, calendar or time zone service: it runs for
// every line of a time-window filter.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrin::lognav {

enum class LogTimestampFormat {
    iso8601,       // 2024-03-07T14:05:09.250Z, 2024-03-07 14:05:09 +01:00, 2024-03-07
    syslog,        // Mar  7 14:05:09
    apache,        // 07/Mar/2024:14:05:09 +0100 (bare, or after a "[" within 80 bytes)
    apacheError,   // Thu Mar  7 14:05:09.250 2024
    epochSeconds,  // ten digits, optionally a point and fraction digits
    epochMillis,   // thirteen digits
    mdySlash,      // 3/7/2024 14:05:09
    dmySlash,      // 7/3/2024 14:05:09
    ymdSlash,      // 2024/03/07 14:05:09
};

// Every format, in the order detection tries them.
inline constexpr std::array<LogTimestampFormat, 9> kAllLogTimestampFormats = {
    LogTimestampFormat::iso8601,      LogTimestampFormat::syslog,
    LogTimestampFormat::apache,       LogTimestampFormat::apacheError,
    LogTimestampFormat::epochSeconds, LogTimestampFormat::epochMillis,
    LogTimestampFormat::mdySlash,     LogTimestampFormat::dmySlash,
    LogTimestampFormat::ymdSlash};

std::string_view toRaw(LogTimestampFormat format);
std::optional<LogTimestampFormat> logTimestampFormatFromRaw(std::string_view raw);

// How far `apache` looks for the "[" that opens an access-log stamp.
inline constexpr size_t kApacheBracketSearchLimit = 80;

struct LogTimestampFields {
    int64_t year = 0;  // 0 for syslog
    int64_t month = 0;
    int64_t day = 0;
    int64_t hour = 0;
    int64_t minute = 0;
    int64_t second = 0;
    int64_t nanosecond = 0;
    // Seconds east of UTC, only when the stamp names its zone.
    std::optional<int64_t> zoneOffsetSeconds;
    // Seconds since 1970 for the epoch formats; alone defines the instant.
    std::optional<double> epochSeconds;
    bool operator==(const LogTimestampFields&) const = default;
};

// Scans one stamp of `format` that begins exactly at `from` (apache may find
// it after a "[" further on). Never reads at or beyond `count`.
std::optional<LogTimestampFields> scan(LogTimestampFormat format, const uint8_t* bytes,
                                       size_t count, size_t from);
inline std::optional<LogTimestampFields> scan(LogTimestampFormat format, std::string_view text,
                                              size_t from = 0) {
    return scan(format, reinterpret_cast<const uint8_t*>(text.data()), text.size(), from);
}

}  // namespace tavrin::lognav
