#pragma once
// A log document's timestamp settings: which format its lines use, how
// stamps without a zone are placed in time, and which year a syslog line
// belongs to. Also the two small values that carry log semantics into
// filters: the time window of a condition and the filter's log context.

#include <unicode/uversion.h>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lognav/LogSeverity.h"
#include "lognav/LogTimestampFormat.h"

// The zone is only named here; the files that resolve or use one include
// <unicode/timezone.h> (it brings in most of ICU's string classes).
U_NAMESPACE_BEGIN
class TimeZone;
U_NAMESPACE_END

namespace tavrin::lognav {

// An instant: seconds since 1970-01-01T00:00:00Z.
using LogInstant = double;

// How many bytes of a line time navigation and the filter's stamp reader look at.
inline constexpr size_t kTimestampLinePrefixLimit = 160;

// The identifier of the fixed zone at `offsetSeconds` east of GMT, in the
// form "GMT+0100"; absent when the offset is beyond what zones accept.
std::optional<std::string> fixedOffsetZoneIdentifier(int64_t offsetSeconds);
// The fixed zone of that identifier, made without parsing it; null when the
// offset is beyond what zones accept.
std::unique_ptr<icu::TimeZone> fixedOffsetZone(int64_t offsetSeconds);

struct LogTimestampSettings {
    LogTimestampFormat format = LogTimestampFormat::iso8601;
    std::optional<std::string> timeZoneIdentifier;  // absent: the current zone
    int64_t syslogYear = 1970;
    std::optional<int64_t> syslogReferenceMonth;  // 1...12
    std::optional<int64_t> detectedZoneOffsetSeconds;

    bool operator==(const LogTimestampSettings&) const = default;

    // The named zone when known; else the fixed zone at the detected offset;
    // else the current zone. Never null.
    std::unique_ptr<icu::TimeZone> resolvedTimeZone() const;

    // The stamp at the start of a line (after a byte order mark, blanks and
    // one "["), converted to an instant.
    std::optional<LogInstant> timestamp(std::span<const uint8_t> line) const;
    std::optional<LogInstant> timestamp(std::string_view line) const {
        return timestamp(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
    }
    // The instant of scanned fields. For many lines use LogTimestampConverter,
    // which resolves the zone once.
    LogInstant date(const LogTimestampFields& fields) const;

    // Year and month of `date` (now when absent) in `zone`, Gregorian.
    static std::pair<int64_t, int64_t> syslogReference(std::optional<LogInstant> date,
                                                       const icu::TimeZone& zone);

    nlohmann::ordered_json toJson() const;
    static std::expected<LogTimestampSettings, std::string> fromJson(const nlohmann::json& json);
};

// Where a stamp starts in a line: past a UTF-8 byte order mark, spaces and
// tabs, and one "["; absent when nothing remains.
std::optional<size_t> timestampStartOffset(const uint8_t* bytes, size_t count);

// Converts scanned fields to instants under one settings value. Resolves the
// zone once; const and safe to share between threads.
class LogTimestampConverter {
public:
    explicit LogTimestampConverter(LogTimestampSettings settings);
    ~LogTimestampConverter();
    LogTimestampConverter(LogTimestampConverter&&) noexcept;
    LogTimestampConverter& operator=(LogTimestampConverter&&) noexcept;

    const LogTimestampSettings& settings() const { return settings_; }
    LogInstant date(const LogTimestampFields& fields) const;
    std::optional<LogInstant> timestamp(const uint8_t* bytes, size_t count) const;
    std::optional<LogInstant> timestamp(std::string_view line) const {
        return timestamp(reinterpret_cast<const uint8_t*>(line.data()), line.size());
    }

private:
    LogTimestampSettings settings_;
    std::unique_ptr<icu::TimeZone> zone_;  // for stamps without a zone
};

// Local calendar seconds (as if UTC) of a civil date and time.
int64_t daysFromCivil(int64_t year, int64_t month, int64_t day);

// The time range of a filter condition.
struct LogTimeWindow {
    std::optional<LogInstant> from;
    std::optional<LogInstant> to;
    // The upper edge includes every fraction of its second.
    bool toCoversWholeSecond = false;

    bool operator==(const LogTimeWindow&) const = default;
    bool contains(LogInstant instant) const;

    // Instants are stored as seconds since 2001-01-01T00:00:00Z.
    nlohmann::ordered_json toJson() const;
    static std::expected<LogTimeWindow, std::string> fromJson(const nlohmann::json& json);
};

// The severity rules and optional timestamp settings handed to the filter
// engine with a filter.
struct LogFilterContext {
    LogSeverityRules rules;
    std::optional<LogTimestampSettings> timestamp;
    bool operator==(const LogFilterContext&) const = default;
    static const LogFilterContext& empty();
};

}  // namespace tavrin::lognav
