/*
 * Supplies the labels, zone entries and parsed values behind the log dialogs, and the line windows
 * for an extraction by lines. The zone functions are tied together by position: the entry list
 * starts with one that has no identifier, the selection is an index into that list, and
 * timestampOverride turns an index back into an identifier, so all of them need the same list.
 * Typed numbers go through one strict parser that rejects anything but a whole number. Line
 * windows are clipped to the document and then joined by IncidentNotes::mergeWindows.
 */
#include "lognav/LogNavChoices.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "lognav/GoToTarget.h"
#include "lognav/GoToTargets.h"
#include "text/Regex.h"

namespace tavrin::lognav {

namespace {

// The result is a view into the caller's text. Other white space stays and makes signedWhole
// refuse the value.
std::string_view trimSpacesAndTabs(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Optional sign, then ASCII digits only, within 64 bits.
std::optional<int64_t> signedWhole(std::string_view text) {
    bool negative = false;
    // The sign is taken off by hand because from_chars does not accept a plus.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // from_chars would itself accept a minus, so without this check "--5" would pass and come out
    // as 5.
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Overflow is refused, not clamped.
    if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
    // The value is not negative here, so negating it cannot overflow. The most negative 64-bit
    // number is refused, as its digits alone are too large.
    return negative ? -value : value;
}

// The order here is the order in the menu, one place further down because entry 0 comes first.
constexpr std::array<const char*, 9> kNamedZones = {
    "UTC",           "America/New_York", "America/Chicago", "America/Los_Angeles", "Europe/London",
    "Europe/Berlin", "Asia/Tokyo",       "Asia/Kolkata",    "Australia/Sydney"};

}  // namespace

std::string_view logTimestampFormatTitle(LogTimestampFormat format) {
    switch (format) {
        case LogTimestampFormat::iso8601:
            return "ISO 8601 (2026-09-04 12:34:56)";
        case LogTimestampFormat::syslog:
            return "syslog (Sep  4 12:34:56)";
        case LogTimestampFormat::apache:
            return "Apache / nginx access (04/Sep/2026:12:34:56 +0000)";
        case LogTimestampFormat::apacheError:
            return "Apache error log ([Fri Sep 04 12:34:56 2026])";
        case LogTimestampFormat::epochSeconds:
            return "Unix epoch, seconds";
        case LogTimestampFormat::epochMillis:
            return "Unix epoch, milliseconds";
        case LogTimestampFormat::mdySlash:
            return "Month/day/year (09/04/2026 12:34:56)";
        case LogTimestampFormat::dmySlash:
            return "Day/month/year (04/09/2026 12:34:56)";
        case LogTimestampFormat::ymdSlash:
            return "Year/month/day (2026/09/04 12:34:56, nginx error, Go)";
    }
    // Reached only for a value outside the enumerators. The switch has no default, which lets
    // compilers warn when a new format lacks a title.
    return "";
}

std::vector<TimestampZoneEntry> timestampZoneEntries(
    const std::optional<LogTimestampSettings>& current, std::string_view computerZoneIdentifier) {
    constexpr std::string_view kPrefix = "Zone for typed times and lines without one: ";
    std::vector<TimestampZoneEntry> entries;
    // Both forms of entry 0 carry no identifier; only the title tells which zone applies when none
    // is chosen.
    if (current && current->detectedZoneOffsetSeconds)
        entries.push_back({std::string(kPrefix) + "the log's own (detected)", std::nullopt});
    else
        entries.push_back(
            {std::string(kPrefix) + "this computer (" + std::string(computerZoneIdentifier) + ")",
             std::nullopt});
    for (const char* zone : kNamedZones) entries.push_back({zone, std::string(zone)});
    return entries;
}

int selectedTimestampZoneEntry(const std::vector<TimestampZoneEntry>& entries,
                               const std::optional<LogTimestampSettings>& current) {
    if (!current || !current->timeZoneIdentifier) return 0;
    // Starts at 1 because entry 0 has no identifier to match and is already the fallback.
    for (size_t i = 1; i < entries.size(); ++i)
        if (entries[i].identifier == current->timeZoneIdentifier) return static_cast<int>(i);
    return 0;
}

std::string timestampFormatInformative(const std::optional<LogTimestampSettings>& current) {
    if (!current)
        return "No timestamp format was recognized in the first lines. Choose the one this log "
               "uses.";
    return "Detected: " + std::string(logTimestampFormatTitle(current->format)) +
           ". Choose a format to override detection, or Auto-detect to return to it.";
}

LogTimestampSettings timestampOverride(const std::optional<LogTimestampSettings>& current,
                                       LogTimestampFormat format,
                                       const std::vector<TimestampZoneEntry>& entries,
                                       int zoneIndex, std::string_view yearText,
                                       int64_t currentYear) {
    LogTimestampSettings settings;
    settings.format = format;
    if (!entries.empty()) {
        const auto index =
            static_cast<size_t>(std::clamp(zoneIndex, 0, static_cast<int>(entries.size()) - 1));
        settings.timeZoneIdentifier = entries[index].identifier;
    }
    const int64_t keptYear = current ? current->syslogYear : currentYear;
    const auto typed = signedWhole(trimHorizontalSpace(yearText));
    // Blank or unreadable year text keeps the previous year, or the current year when there are no
    // settings yet.
    settings.syslogYear = typed.value_or(keptYear);
    const bool yearUnchanged = !typed || *typed == keptYear;
    // The reference month belongs to the year it was stored with. With 2025 stored, typing 2025 or
    // nothing keeps the month, while typing 2026 leaves it at its default.
    if (current && yearUnchanged) settings.syslogReferenceMonth = current->syslogReferenceMonth;
    // Carried over so that timestampZoneEntries can still offer the log's own zone after an
    // override.
    if (current) settings.detectedZoneOffsetSeconds = current->detectedZoneOffsetSeconds;
    return settings;
}

std::optional<int64_t> parseIncidentSpan(std::string_view text) {
    auto value = signedWhole(trimSpacesAndTabs(text));
    // "-0" passes as 0, whereas "-5" and "100000001" are refused rather than brought into range.
    if (!value || *value < 0 || *value > kMaxIncidentSpan) return std::nullopt;
    return value;
}

std::string incidentWindowInformative(int64_t eventCount, bool storeHasBookmarks) {
    // A single bookmarked event takes the second wording, so the count alone does not decide.
    if (eventCount == 1 && !storeHasBookmarks)
        return "Around the caret line (bookmark lines to extract around several events at once).";
    return "Around " +
           formatGroupedUnsigned(static_cast<uint64_t>(std::max<int64_t>(eventCount, 0))) +
           " bookmarked event" + (eventCount == 1 ? "" : "s") + "; overlapping windows merge.";
}

std::vector<IncidentNotes::Window> incidentLineWindows(std::span<const int64_t> events,
                                                       int64_t before, int64_t after,
                                                       int64_t lineCount) {
    // Limiting the spans to the line count changes no result, since a longer span reaches the edge
    // of the document anyway, and it keeps the addition below from overflowing.
    const int64_t b = std::clamp<int64_t>(before, 0, std::max<int64_t>(lineCount, 0));
    const int64_t a = std::clamp<int64_t>(after, 0, std::max<int64_t>(lineCount, 0));
    std::vector<IncidentNotes::Window> windows;
    for (int64_t event : events) {
        // Events outside the document are dropped, not moved to the nearest line; with no lines at
        // all the result is empty.
        if (event < 0 || event >= lineCount) continue;
        // In a log of 10 lines, event 8 with 3 before and 5 after gives (5, 9).
        windows.emplace_back(std::max<int64_t>(0, event - b), std::min(event + a, lineCount - 1));
    }
    return IncidentNotes::mergeWindows(std::move(windows));
}

std::string markerOptionsText(const Marker& marker) {
    std::vector<std::string> words;
    if (marker.regex) {
        text::RegexOptions options;
        options.caseInsensitive = !marker.caseSensitive;
        options.unicodeWordBoundaries = true;
        // The pattern is compiled only to learn whether it is valid; the compiled expression is
        // discarded.
        words.push_back(text::Regex::compile(marker.pattern, options).has_value()
                            ? ".*"
                            : "invalid regex \u2192 literal");
    }
    // Comes after the regex word, so a case-sensitive regular expression reads ".* Aa".
    if (marker.caseSensitive) words.push_back("Aa");
    // Only a plain marker that ignores case gets here with no words.
    if (words.empty()) return "literal";
    std::string out = words.front();
    for (size_t i = 1; i < words.size(); ++i) out += " " + words[i];
    return out;
}

}  // namespace tavrin::lognav
