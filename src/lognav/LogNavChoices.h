#pragma once
// The choices behind the log commands' dialogs, without any widget: the
// timestamp format titles and zone entries of Timestamp Format…, the
// settings an Apply builds, and the Before/After values and line windows of
// Extract Incident Window.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lognav/IncidentNotes.h"
#include "lognav/LogTimestampSettings.h"
#include "lognav/MarkerStore.h"

namespace tavrin::lognav {

// "ISO 8601 (2026-09-04 12:34:56)" and the other format titles.
std::string_view logTimestampFormatTitle(LogTimestampFormat format);

struct TimestampZoneEntry {
    std::string title;
    std::optional<std::string> identifier;  // none for entry 0
    bool operator==(const TimestampZoneEntry&) const = default;
};

// The zone menu: entry 0 (the log's own zone or this computer's) and the
// nine named zones.
std::vector<TimestampZoneEntry> timestampZoneEntries(
    const std::optional<LogTimestampSettings>& current, std::string_view computerZoneIdentifier);
// The entry whose identifier is the current one; 0 otherwise.
int selectedTimestampZoneEntry(const std::vector<TimestampZoneEntry>& entries,
                               const std::optional<LogTimestampSettings>& current);
std::string timestampFormatInformative(const std::optional<LogTimestampSettings>& current);

// The settings an Apply of a chosen format stores (before the document
// turns a detected offset into its fixed zone).
LogTimestampSettings timestampOverride(const std::optional<LogTimestampSettings>& current,
                                       LogTimestampFormat format,
                                       const std::vector<TimestampZoneEntry>& entries,
                                       int zoneIndex, std::string_view yearText,
                                       int64_t currentYear);

// A Before or After value: a whole number 0...100,000,000 after trimming
// spaces and tabs (an optional sign; "-0" is 0).
std::optional<int64_t> parseIncidentSpan(std::string_view text);
inline constexpr int64_t kMaxIncidentSpan = 100'000'000;

std::string incidentWindowInformative(int64_t eventCount, bool storeHasBookmarks);

// Line windows of `before` and `after` lines around each event, merged.
std::vector<IncidentNotes::Window> incidentLineWindows(std::span<const int64_t> events,
                                                       int64_t before, int64_t after,
                                                       int64_t lineCount);

// The Options cell of a marker: ".*" (or "invalid regex → literal") for a
// regular expression, "Aa" when case-sensitive, else "literal".
std::string markerOptionsText(const Marker& marker);

}  // namespace tavrin::lognav
