#pragma once
// Reading seed texts as dates and times against a fixed list of 25 patterns,
// keeping the pattern that matched and the text's offset from UTC, and
// writing later instants back in exactly that form.
//
// Independent of the user's locale and time zone: month names are English,
// the calendar is the proleptic Gregorian one with fixed offsets (no
// daylight-saving time), and a text without an explicit offset is read at
// UTC. Instants are whole seconds since 2001-01-01 00:00:00 UTC (a Monday);
// a time without a date is dated 2001-01-01.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::csv {

inline constexpr int64_t kSecondsPerDay = 86'400;

// A fixed offset from UTC.
struct FillTimeZone {
    int32_t secondsFromGMT = 0;
    bool operator==(const FillTimeZone&) const = default;
};

// Calendar fields of an instant; each may be missing.
struct FillDateComponents {
    std::optional<int64_t> year;
    std::optional<int64_t> month;
    std::optional<int64_t> day;
    std::optional<int64_t> hour;
    std::optional<int64_t> minute;
    std::optional<int64_t> second;
    bool operator==(const FillDateComponents&) const = default;
};

// The Gregorian calendar in one fixed-offset zone.
struct FillCalendar {
    FillTimeZone zone;

    bool operator==(const FillCalendar&) const = default;

    // Every field of the instant in this zone.
    FillDateComponents components(int64_t instant) const;
    // The instant of the fields (missing hour, minute and second count 0,
    // a missing day counts 1); none without a year and month or for a field
    // out of its range (month 13, 30 February, hour 24, …).
    std::optional<int64_t> date(const FillDateComponents& components) const;
    // Days of a month of the proleptic Gregorian calendar; 28 for a month
    // outside 1…12.
    static int64_t daysInMonth(int64_t year, int64_t month);
};

// Compiled date pattern that writes components back as text.
struct FillTemplateRenderer {
    struct Segment {
        enum class Kind {
            literal,
            year4,
            month2,
            month1,
            monthAbbr,
            monthFull,
            day2,
            day1,
            hour24Pad,
            hour24,
            hour12Pad,
            hour12,
            minute2,
            second2,
            amPM,
            isoOffset,
        };
        Kind kind = Kind::literal;
        std::string text;  // literal segments only
        bool operator==(const Segment&) const = default;
    };

    std::vector<Segment> segments;
    int32_t offsetSeconds = 0;  // the zone's offset east of UTC

    FillTemplateRenderer() = default;
    // Compiles a pattern: quoted and plain literals, and runs of the letters
    // "yMdHhmsaZ".
    FillTemplateRenderer(std::string_view pattern, FillTimeZone zone);

    std::string render(const FillDateComponents& components) const;
    void renderTo(std::string& out, const FillDateComponents& components) const;

    bool operator==(const FillTemplateRenderer&) const = default;
};

// A strict reader of one pattern, driven by the pattern's compiled
// segments: numbers of at most the field's width, English month names and
// "AM"/"PM" as written, "Z" or ±hh:mm for an offset. A text without an
// offset is read in the formatter's zone.
class FillDateFormatter {
public:
    FillDateFormatter(std::string_view pattern, FillTimeZone zone);

    // The instant the whole text denotes, or none.
    std::optional<int64_t> date(std::string_view text) const;

    const std::string& pattern() const { return pattern_; }
    FillTimeZone zone() const { return zone_; }
    // The same pattern compiled for writing, in the formatter's zone.
    const FillTemplateRenderer& renderer() const { return renderer_; }

private:
    std::string pattern_;
    FillTimeZone zone_;
    FillTemplateRenderer renderer_;
};

// The shared formatter of a pattern and zone: compiled once per pattern and
// offset and kept for the rest of the process, under one process-wide lock
// held only while looking up or inserting.
std::shared_ptr<const FillDateFormatter> fillDateFormatter(std::string_view pattern,
                                                           FillTimeZone zone);

struct FillDatePattern {
    std::string_view pattern;
    bool hasDate = false;
    bool hasTime = false;
};
// The 25 patterns in the order they are tried.
const std::array<FillDatePattern, 25>& fillDatePatterns();

struct FillParsedDateTime {
    int64_t date = 0;       // the instant
    std::string template_;  // the pattern that matched
    FillTimeZone zone;      // the text's explicit offset, else UTC
    bool hasDate = false;
    bool hasTime = false;
    int64_t dayOfMonth = 1;  // in `zone`
    bool isEndOfMonth = false;
    int64_t secondsOfDay = 0;  // hour × 3600 + minute × 60 + second in `zone`

    bool operator==(const FillParsedDateTime&) const = default;

    // A seed trimmed of white space, read against the 25 patterns in order.
    // A pattern is accepted only when writing the value back with it gives
    // the text exactly; years outside 1…9999 are refused.
    static std::optional<FillParsedDateTime> parse(std::string_view text);
    // One pattern against an already trimmed text.
    static std::optional<FillParsedDateTime> parse(std::string_view trimmed,
                                                   std::string_view pattern, bool hasDate,
                                                   bool hasTime);
    // The offset at the end of a text: "Z", or ±hh:mm / ±hhmm (hours at most
    // 14, minutes at most 59).
    static std::optional<FillTimeZone> explicitZone(std::string_view text);

    // True when this seed's day of month equals the smaller of the month's
    // length (for the components' year and month) and `anchorDay`.
    bool matchesClampedDay(const FillDateComponents& components, const FillCalendar& calendar,
                           int64_t anchorDay) const;
};

// The year, month and day of an instant in a calendar.
FillDateComponents fillYearMonthDay(int64_t instant, const FillCalendar& calendar);
// The days of a month; 28 when the month cannot be made.
int64_t fillDaysInMonth(const FillCalendar& calendar, int64_t year, int64_t month);

// Floor division and the matching non-negative remainder, for a positive
// divisor: both are defined for every dividend (the remainder is taken
// from a % b, never as a - q * b, which overflows at the ends of the range).
inline int64_t fillFloorDiv(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}
inline int64_t fillFloorMod(int64_t a, int64_t b) {
    const int64_t r = a % b;
    return r < 0 ? r + b : r;
}

}  // namespace tavrin::csv
