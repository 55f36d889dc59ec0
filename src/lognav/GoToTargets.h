#pragma once
// What the Go To command does with a parsed target before the window moves
// anything: where a byte offset or a percentage lands (with the past-the-end
// and frontier messages), the instant a typed time stands for in the log's
// zone, and the formatter that prints log times. Pure over snapshots; no Qt.

#include <unicode/timezone.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lognav/GoToTarget.h"
#include "lognav/LogTimestampSettings.h"
#include "storage/LineIndexSnapshot.h"
#include "storage/PieceTableSnapshot.h"

#include <unicode/smpdtfmt.h>

namespace tavrin::lognav {

// The first byte of the UTF-8 character that holds `offset` (steps back over
// at most three continuation bytes).
uint64_t characterStart(uint64_t offset, const storage::PieceTableSnapshot& pieces);

// Whether the line lookup cannot know which line holds `offset` yet: the
// index is still building and has not scanned that far.
bool beyondIndexedRegion(uint64_t offset, const storage::LineIndexSnapshot& lines);

struct ByteTargetPlan {
    std::vector<std::string> messages;  // shown in order, each for 4 seconds
    uint64_t offset = 0;                // caret offset (a character start)
    std::optional<int64_t> line;        // the line holding `offset`
    // Set instead of `line` when the offset lies beyond the indexed lines:
    // the last indexed line, to select.
    std::optional<int64_t> frontierLine;
};
// Absent when nothing happens (empty document, no line indexed).
std::optional<ByteTargetPlan> planByteTarget(uint64_t byte,
                                             const storage::PieceTableSnapshot& pieces,
                                             const storage::LineIndexSnapshot& lines);

struct PercentTargetPlan {
    std::optional<std::string> message;
    int64_t line = 0;  // 0-based line to select
};
std::optional<PercentTargetPlan> planPercentTarget(double percent,
                                                   const storage::PieceTableSnapshot& pieces,
                                                   const storage::LineIndexSnapshot& lines);

// A number as users read it: grouped integer part, at most three decimals
// without trailing zeros ("12.5", "1,234").
std::string formatUserNumber(double value);
std::string formatGroupedUnsigned(uint64_t value);

// The instant of a typed time in `zone`; a time of day takes its day from
// `dayReference` (whose calendar day in `zone` is used). Absent when the
// target has no date and there is no reference, or the calendar fails.
std::optional<LogInstant> instantOfTimeTarget(const GoToTarget::TimeTarget& target,
                                              const icu::TimeZone& zone,
                                              std::optional<LogInstant> dayReference);

// "yyyy-MM-dd HH:mm:ss" in one zone (en_US_POSIX).
class LogTimeFormatter {
public:
    explicit LogTimeFormatter(const icu::TimeZone& zone);
    ~LogTimeFormatter();
    LogTimeFormatter(const LogTimeFormatter&) = delete;
    LogTimeFormatter& operator=(const LogTimeFormatter&) = delete;

    const icu::TimeZone& zone() const { return *zone_; }
    std::string format(LogInstant instant) const;

private:
    std::unique_ptr<icu::TimeZone> zone_;
    std::unique_ptr<icu::SimpleDateFormat> format_;
};

// Keeps the last formatter; asking for another zone replaces it.
class LogTimeFormatterCache {
public:
    std::shared_ptr<const LogTimeFormatter> formatter(const icu::TimeZone& zone);

private:
    std::shared_ptr<const LogTimeFormatter> cached_;
};

}  // namespace tavrin::lognav
