/*
 * Turns scanned timestamp fields into instants in Unix seconds, and carries the settings and the
 * time window to and from JSON. A line goes through timestampStartOffset(), scan() and convert():
 * epoch stamps are already instants, a stamp with its own offset uses that, and others are read in
 * the zone chosen by conversionZone(). LogTimestampConverter resolves that zone once and keeps it
 * for many lines. Day counts are plain integer arithmetic; ICU supplies the zones and the syslog
 * reference year and month.
 */
#include "lognav/LogTimestampSettings.h"

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/simpletz.h>
#include <unicode/unistr.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>

#include "platform/Clock.h"

namespace tavrin::lognav {

namespace {

// Fixed zones are accepted up to 18 hours either side of GMT.
constexpr int64_t kMaximumFixedZoneOffset = 18 * 3600;

std::unique_ptr<icu::TimeZone> knownZone(const std::string& identifier) {
    std::unique_ptr<icu::TimeZone> zone(
        icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(identifier)));
    // ICU answers an unrecognised identifier with its special unknown zone instead of null, so the
    // comparison is what detects a bad name.
    if (!zone || *zone == icu::TimeZone::getUnknown()) return nullptr;
    return zone;
}

// The zone for stamps that name none: the identifier's zone when known, else
// the current zone (the detected offset plays no part here).
std::unique_ptr<icu::TimeZone> conversionZone(const LogTimestampSettings& settings) {
    if (settings.timeZoneIdentifier) {
        if (auto zone = knownZone(*settings.timeZoneIdentifier)) return zone;
    }
    return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createDefault());
}

int64_t zoneOffsetSeconds(const icu::TimeZone& zone, double unixSeconds) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t raw = 0, dst = 0;
    // The false argument says the time is UTC, not local. ICU works in milliseconds and reports
    // daylight saving apart from the raw offset, so the two are added.
    zone.getOffset(unixSeconds * 1000.0, false, raw, dst, status);
    if (U_FAILURE(status)) return 0;
    return (static_cast<int64_t>(raw) + dst) / 1000;
}

LogInstant convert(const LogTimestampSettings& settings, const icu::TimeZone& zone,
                   const LogTimestampFields& f) {
    if (f.epochSeconds) return *f.epochSeconds;
    int64_t year = f.year;
    if (settings.format == LogTimestampFormat::syslog) {
        year = settings.syslogYear;
        // Syslog stamps name no year. With syslogYear 2024 and reference month 1, a December stamp
        // belongs to 2023, while a January one stays in 2024.
        if (settings.syslogReferenceMonth && f.month > *settings.syslogReferenceMonth) year -= 1;
    }
    const int64_t wholeSeconds =
        daysFromCivil(year, f.month, f.day) * 86'400 + f.hour * 3'600 + f.minute * 60 + f.second;
    const double local =
        static_cast<double>(wholeSeconds) + static_cast<double>(f.nanosecond) / 1e9;
    if (f.zoneOffsetSeconds) return local - static_cast<double>(*f.zoneOffsetSeconds);
    // The offset depends on the instant being sought, so it is looked up twice: first with the
    // local time taken as UTC, then at the instant that guess gives. For New York on 2024-03-10 at
    // 05:00 the first lookup still finds -18000, the second finds -14400, and the result is 09:00
    // UTC.
    const int64_t first = zoneOffsetSeconds(zone, local);
    const int64_t second = zoneOffsetSeconds(zone, local - static_cast<double>(first));
    return local - static_cast<double>(second);
}

}  // namespace

std::optional<std::string> fixedOffsetZoneIdentifier(int64_t offsetSeconds) {
    if (offsetSeconds < -kMaximumFixedZoneOffset || offsetSeconds > kMaximumFixedZoneOffset)
        return std::nullopt;
    // Only whole hours and minutes enter the name: -12600 gives GMT-0330. The sign is written
    // apart so that the divisions work on a positive number.
    int64_t magnitude = std::llabs(offsetSeconds);
    char text[16];
    std::snprintf(text, sizeof text, "GMT%c%02lld%02lld", offsetSeconds < 0 ? '-' : '+',
                  static_cast<long long>(magnitude / 3600),
                  static_cast<long long>((magnitude % 3600) / 60));
    return std::string(text);
}

std::unique_ptr<icu::TimeZone> fixedOffsetZone(int64_t offsetSeconds) {
    auto identifier = fixedOffsetZoneIdentifier(offsetSeconds);
    if (!identifier) return nullptr;
    // The range check in fixedOffsetZoneIdentifier() also keeps the product within int32_t: 64,800
    // seconds is 64,800,000 ms.
    return std::make_unique<icu::SimpleTimeZone>(static_cast<int32_t>(offsetSeconds * 1000),
                                                 icu::UnicodeString::fromUTF8(*identifier));
}

int64_t daysFromCivil(int64_t year, int64_t month, int64_t day) {
    // Years are counted from March so that the leap day falls last. For 2024-03-07 that gives era
    // 5, year 24 of the era, day 6 of the year and day 8772 of the era; 730485 + 8772 - 719468 =
    // 19789 days after 1970-01-01.
    const int64_t y = month <= 2 ? year - 1 : year;
    // Subtracting 399 rounds negative years down, because integer division truncates toward zero.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * ((month + 9) % 12) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146'097 + doe - 719'468;
}

std::optional<size_t> timestampStartOffset(const uint8_t* bytes, size_t count) {
    // Skips a UTF-8 byte order mark, leading blanks and one "[", the same prefix Tally::add()
    // skips, so detection and conversion scan from the same byte. A blank line, or one ending at
    // the bracket, gives none.
    size_t pos = 0;
    if (count >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB) pos = bytes[2] == 0xBF ? 3 : 0;
    while (pos < count && (bytes[pos] == ' ' || bytes[pos] == '\t')) ++pos;
    if (pos >= count) return std::nullopt;
    if (bytes[pos] == '[') ++pos;
    if (pos >= count) return std::nullopt;
    return pos;
}

std::unique_ptr<icu::TimeZone> LogTimestampSettings::resolvedTimeZone() const {
    // Unlike conversionZone(), this tries the detected offset before the current zone. An unknown
    // identifier is passed over, not reported.
    if (timeZoneIdentifier) {
        if (auto zone = knownZone(*timeZoneIdentifier)) return zone;
    }
    if (detectedZoneOffsetSeconds) {
        if (auto zone = fixedOffsetZone(*detectedZoneOffsetSeconds)) return zone;
    }
    return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createDefault());
}

std::optional<LogInstant> LogTimestampSettings::timestamp(std::span<const uint8_t> line) const {
    // Builds a converter, and so resolves the zone, on each call; keeping one
    // LogTimestampConverter avoids that for many lines.
    return LogTimestampConverter(*this).timestamp(line.data(), line.size());
}

LogInstant LogTimestampSettings::date(const LogTimestampFields& fields) const {
    if (fields.epochSeconds) return *fields.epochSeconds;
    auto zone = conversionZone(*this);
    return convert(*this, *zone, fields);
}

std::pair<int64_t, int64_t> LogTimestampSettings::syslogReference(std::optional<LogInstant> date,
                                                                  const icu::TimeZone& zone) {
    UErrorCode status = U_ZERO_ERROR;
    icu::GregorianCalendar calendar(zone.clone(), icu::Locale("en_US_POSIX"), status);
    if (U_FAILURE(status)) return {1970, 1};
    const double seconds = date ? *date : platform::wallSeconds();
    calendar.setTime(seconds * 1000.0, status);
    int32_t year = calendar.get(UCAL_YEAR, status);
    int32_t month = calendar.get(UCAL_MONTH, status);
    if (U_FAILURE(status)) return {1970, 1};
    // ICU months start at 0, while the months in this code start at 1.
    return {year, month + 1};
}

nlohmann::ordered_json LogTimestampSettings::toJson() const {
    nlohmann::ordered_json out;
    out["format"] = std::string(toRaw(format));
    if (timeZoneIdentifier) out["timeZoneIdentifier"] = *timeZoneIdentifier;
    out["syslogYear"] = syslogYear;
    if (syslogReferenceMonth) out["syslogReferenceMonth"] = *syslogReferenceMonth;
    if (detectedZoneOffsetSeconds) out["detectedZoneOffsetSeconds"] = *detectedZoneOffsetSeconds;
    return out;
}

namespace {
// An optional integer member: absent or null gives none; any other type fails.
bool optionalInteger(const nlohmann::json& json, const char* key, std::optional<int64_t>& out) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) return true;
    // A floating-point number, even 3.0, is not an integer here; out is left as it was unless a
    // value is read.
    if (!it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
}
}  // namespace

std::expected<LogTimestampSettings, std::string> LogTimestampSettings::fromJson(
    const nlohmann::json& json) {
    if (!json.is_object()) return std::unexpected("not an object");
    LogTimestampSettings out;
    auto format = json.find("format");
    if (format == json.end() || !format->is_string())
        return std::unexpected("\"format\" missing or not a string");
    auto parsed = logTimestampFormatFromRaw(format->get<std::string>());
    if (!parsed) return std::unexpected("unknown timestamp format");
    out.format = *parsed;
    auto zone = json.find("timeZoneIdentifier");
    if (zone != json.end() && !zone->is_null()) {
        if (!zone->is_string()) return std::unexpected("\"timeZoneIdentifier\" is not a string");
        // The identifier is not checked here: an unknown one loads and is passed over later, when
        // the zone is resolved.
        out.timeZoneIdentifier = zone->get<std::string>();
    }
    auto year = json.find("syslogYear");
    if (year == json.end() || !year->is_number_integer()) {
        return std::unexpected("\"syslogYear\" missing or not an integer");
    }
    out.syslogYear = year->get<int64_t>();
    if (!optionalInteger(json, "syslogReferenceMonth", out.syslogReferenceMonth)) {
        return std::unexpected("\"syslogReferenceMonth\" is not an integer");
    }
    if (!optionalInteger(json, "detectedZoneOffsetSeconds", out.detectedZoneOffsetSeconds)) {
        return std::unexpected("\"detectedZoneOffsetSeconds\" is not an integer");
    }
    return out;
}

// zone_ is built from settings_, not from the moved-from parameter, so settings_ has to be
// declared before zone_ in the class.
LogTimestampConverter::LogTimestampConverter(LogTimestampSettings settings)
    : settings_(std::move(settings)), zone_(conversionZone(settings_)) {}
LogTimestampConverter::~LogTimestampConverter() = default;
LogTimestampConverter::LogTimestampConverter(LogTimestampConverter&&) noexcept = default;
LogTimestampConverter& LogTimestampConverter::operator=(LogTimestampConverter&&) noexcept = default;

LogInstant LogTimestampConverter::date(const LogTimestampFields& fields) const {
    return convert(settings_, *zone_, fields);
}

std::optional<LogInstant> LogTimestampConverter::timestamp(const uint8_t* bytes,
                                                           size_t count) const {
    auto start = timestampStartOffset(bytes, count);
    if (!start) return std::nullopt;
    auto fields = scan(settings_.format, bytes, count, *start);
    if (!fields) return std::nullopt;
    return date(*fields);
}

bool LogTimeWindow::contains(LogInstant instant) const {
    if (from && instant < *from) return false;
    if (to) {
        // With to at 100, 100.9 is inside and 101.0 is not; without the flag 100.0 is the last
        // instant inside.
        if (toCoversWholeSecond) return instant < *to + 1.0;
        return instant <= *to;
    }
    return true;
}

nlohmann::ordered_json LogTimeWindow::toJson() const {
    nlohmann::ordered_json out;
    // Stored times are shifted by kReferenceDateOffset, which fromJson() adds back, so both must
    // use the same offset.
    if (from) out["from"] = *from - platform::kReferenceDateOffset;
    if (to) out["to"] = *to - platform::kReferenceDateOffset;
    out["toCoversWholeSecond"] = toCoversWholeSecond;
    return out;
}

std::expected<LogTimeWindow, std::string> LogTimeWindow::fromJson(const nlohmann::json& json) {
    if (!json.is_object()) return std::unexpected("not an object");
    LogTimeWindow out;
    // Pairs each key with the member it fills; a missing or null key leaves that end of the window
    // open.
    for (auto [key, target] : {std::pair{"from", &out.from}, std::pair{"to", &out.to}}) {
        auto it = json.find(key);
        if (it == json.end() || it->is_null()) continue;
        if (!it->is_number())
            return std::unexpected(std::string("\"") + key + "\" is not a number");
        *target = it->get<double>() + platform::kReferenceDateOffset;
    }
    auto flag = json.find("toCoversWholeSecond");
    if (flag != json.end() && !flag->is_null()) {
        if (!flag->is_boolean()) return std::unexpected("\"toCoversWholeSecond\" is not a boolean");
        out.toCoversWholeSecond = flag->get<bool>();
    }
    return out;
}

const LogFilterContext& LogFilterContext::empty() {
    // Created on first use and shared by all callers, so the returned reference outlives the call.
    static const LogFilterContext instance;
    return instance;
}

}  // namespace tavrin::lognav
