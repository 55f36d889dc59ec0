/*
 * Reads one timestamp of a requested format from raw bytes, and maps format values to their stored
 * names and back. scan() wraps the bytes in a Scanner and hands it by value to the reader for that
 * format, which gives an empty result when a required part does not match. The readers share small
 * helpers that move the cursor over digits, month names and times. Calendar ranges are checked
 * here, but only the epoch formats yield an instant; the others leave that to the caller.
 */
#include "lognav/LogTimestampFormat.h"

namespace tavrin::lognav {

std::string_view toRaw(LogTimestampFormat format) {
    switch (format) {
        case LogTimestampFormat::iso8601:
            return "iso8601";
        case LogTimestampFormat::syslog:
            return "syslog";
        case LogTimestampFormat::apache:
            return "apache";
        case LogTimestampFormat::apacheError:
            return "apacheError";
        case LogTimestampFormat::epochSeconds:
            return "epochSeconds";
        case LogTimestampFormat::epochMillis:
            return "epochMillis";
        case LogTimestampFormat::mdySlash:
            return "mdySlash";
        case LogTimestampFormat::dmySlash:
            return "dmySlash";
        case LogTimestampFormat::ymdSlash:
            return "ymdSlash";
    }
    return "iso8601";
}

// Compares against toRaw() for each format, so the two directions cannot drift apart; the match is
// case-sensitive and an unknown name gives none.
std::optional<LogTimestampFormat> logTimestampFormatFromRaw(std::string_view raw) {
    for (auto format : kAllLogTimestampFormats) {
        if (toRaw(format) == raw) return format;
    }
    return std::nullopt;
}

namespace {

// Epoch stamps must fall in [2000-01-01, 2100-01-01).
constexpr double kEpochMinimum = 946'684'800.0;
constexpr double kEpochLimit = 4'102'444'800.0;
// Bounds the hours alone, so +14:59 still passes while +15:00 does not.
constexpr int64_t kMaximumZoneHours = 14;

// A cursor over bytes[0 ..< count].
struct Scanner {
    const uint8_t* bytes;
    size_t count;
    size_t pos;

    bool atEnd() const { return pos >= count; }
    // Returns -1 past the end, which matches no byte, digit or letter, so callers can look ahead
    // without checking bounds first.
    int peek(size_t ahead = 0) const { return pos + ahead < count ? bytes[pos + ahead] : -1; }
    bool consume(uint8_t byte) {
        if (peek() != byte) return false;
        ++pos;
        return true;
    }
};

inline bool isDigit(int c) {
    return c >= '0' && c <= '9';
}
inline bool isLetter(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool isWordByte(int c) {
    return isDigit(c) || isLetter(c) || c == '_';
}
inline int lower(int c) {
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

// Exactly `n` digits.
bool fixedDigits(Scanner& s, int n, int64_t& value) {
    // Builds the number aside, so cursor and output stay untouched on failure. A further digit is
    // not rejected here: reading 4 digits from 20245 succeeds and leaves the 5 for the caller to
    // judge.
    int64_t v = 0;
    for (int i = 0; i < n; ++i) {
        int c = s.peek(i);
        if (!isDigit(c)) return false;
        v = v * 10 + (c - '0');
    }
    s.pos += n;
    value = v;
    return true;
}

// One digit, and a second one only when one follows.
bool oneOrTwoDigits(Scanner& s, int64_t& value, int* taken = nullptr) {
    int c = s.peek();
    if (!isDigit(c)) return false;
    value = c - '0';
    ++s.pos;
    int n = 1;
    // A third digit stays unread, so 123/ yields 12 and then fails on the caller's test for the
    // slash.
    if (isDigit(s.peek())) {
        value = value * 10 + (s.peek() - '0');
        ++s.pos;
        n = 2;
    }
    if (taken) *taken = n;
    return true;
}

bool monthName(Scanner& s, int64_t& month) {
    static constexpr const char* kMonths[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                "jul", "aug", "sep", "oct", "nov", "dec"};
    int a = lower(s.peek()), b = lower(s.peek(1)), c = lower(s.peek(2));
    if (c < 0) return false;
    for (int i = 0; i < 12; ++i) {
        if (kMonths[i][0] == a && kMonths[i][1] == b && kMonths[i][2] == c) {
            month = i + 1;
            s.pos += 3;
            return true;
        }
    }
    return false;
}

bool isLeapYear(int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Gives 0 for a month outside 1 to 12, so validDay() rejects a bad month without a check of its
// own: 13/7/2024 read month-first fails this way.
int64_t daysInMonth(int64_t month, int64_t year) {
    switch (month) {
        case 1:
        case 3:
        case 5:
        case 7:
        case 8:
        case 10:
        case 12:
            return 31;
        case 4:
        case 6:
        case 9:
        case 11:
            return 30;
        case 2:
            return isLeapYear(year) ? 29 : 28;
        default:
            return 0;
    }
}

// Allows 29 February in any case, because a syslog stamp carries no year to test for a leap year.
int64_t syslogDaysInMonth(int64_t month) {
    static constexpr int64_t kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month >= 1 && month <= 12 ? kDays[month - 1] : 0;
}

bool validDay(int64_t day, int64_t month, int64_t year) {
    return day >= 1 && day <= daysInMonth(month, year);
}

// HH:MM:SS with an optional fraction after "." or ",".
bool timeOfDay(Scanner& s, LogTimestampFields& f) {
    // Works on a copy and stores the fields only at the end, so a failed time leaves both cursor
    // and fields as they were and scanIso8601() can still return the bare date.
    Scanner t = s;
    int64_t hour, minute, second;
    if (!fixedDigits(t, 2, hour) || hour > 23) return false;
    if (!t.consume(':')) return false;
    if (!fixedDigits(t, 2, minute) || minute > 59) return false;
    if (!t.consume(':')) return false;
    if (!fixedDigits(t, 2, second) || second > 60) return false;
    int64_t nanos = 0;
    int sep = t.peek();
    // A separator opens a fraction only when a digit follows; in "14:05:09, started" the comma
    // stays unread.
    if ((sep == '.' || sep == ',') && t.pos + 1 < t.count && isDigit(t.peek(1))) {
        ++t.pos;
        // The first digit is worth 100,000,000 ns, so .25 gives 200,000,000 + 50,000,000. Digits
        // past the ninth are consumed but dropped.
        int64_t weight = 100'000'000;
        int digits = 0;
        while (isDigit(t.peek())) {
            if (digits < 9) {
                nanos += (t.peek() - '0') * weight;
                weight /= 10;
            }
            ++digits;
            ++t.pos;
        }
    }
    f.hour = hour;
    f.minute = minute;
    f.second = second;
    f.nanosecond = nanos;
    s = t;
    return true;
}

// Sign, hours of one or two digits (at most 14 when two), optional minutes
// with or without ":", then no word byte.
std::optional<int64_t> gmtNumericOffset(Scanner s) {
    // This offset follows GMT or UTC, where the hours may be a single digit: +5:30 and +0530 both
    // give 19800, while +530 reads the hours as 53 and is refused.
    int sign = s.peek();
    if (sign != '+' && sign != '-') return std::nullopt;
    ++s.pos;
    int64_t hours;
    int taken = 0;
    if (!oneOrTwoDigits(s, hours, &taken)) return std::nullopt;
    if (taken == 2 && hours > kMaximumZoneHours) return std::nullopt;
    int64_t minutes = 0;
    if (s.peek() == ':') {
        ++s.pos;
        if (!fixedDigits(s, 2, minutes)) return std::nullopt;
    } else if (isDigit(s.peek())) {
        if (!fixedDigits(s, 2, minutes)) return std::nullopt;
    }
    if (minutes >= 60) return std::nullopt;
    if (isWordByte(s.peek())) return std::nullopt;
    int64_t offset = hours * 3600 + minutes * 60;
    return sign == '-' ? -offset : offset;
}

// The zone after a time; absent when none is recognised.
std::optional<int64_t> zone(Scanner s) {
    s.consume(' ');
    if (s.atEnd()) return std::nullopt;
    int c = s.peek();
    // The byte after Z must not continue a word, so a message starting with "Zone" is not taken as
    // UTC.
    if ((c == 'Z' || c == 'z') && !isWordByte(s.peek(1))) return 0;
    int a = lower(c), b = lower(s.peek(1)), d = lower(s.peek(2));
    if ((a == 'g' && b == 'm' && d == 't') || (a == 'u' && b == 't' && d == 'c')) {
        Scanner after = s;
        after.pos += 3;
        if (auto offset = gmtNumericOffset(after)) return offset;
        if (!isWordByte(after.peek())) return 0;
        return std::nullopt;
    }
    if (c != '+' && c != '-') return std::nullopt;
    ++s.pos;
    int64_t hours;
    if (!fixedDigits(s, 2, hours) || hours > kMaximumZoneHours) return std::nullopt;
    int64_t minutes = 0;
    // Minutes are tried on a second cursor, so that when there are none s still stands right after
    // the hours.
    Scanner m = s;
    bool haveMinutes = false;
    if (m.consume(':')) {
        haveMinutes = fixedDigits(m, 2, minutes);
    } else {
        haveMinutes = fixedDigits(m, 2, minutes);
    }
    if (haveMinutes) {
        if (minutes > 59 || isDigit(m.peek())) return std::nullopt;
    } else {
        minutes = 0;
        // An hours-only offset counts only before the end of the text, a line break or "]". In
        // "14:05:09 -05 retries" the -05 is therefore not a zone.
        int next = s.peek();
        if (next != -1 && next != '\n' && next != '\r' && next != ']') return std::nullopt;
    }
    int64_t offset = hours * 3600 + minutes * 60;
    return c == '-' ? -offset : offset;
}

std::optional<LogTimestampFields> scanIso8601(Scanner s) {
    LogTimestampFields f;
    if (!fixedDigits(s, 4, f.year) || !s.consume('-')) return std::nullopt;
    if (!fixedDigits(s, 2, f.month) || !s.consume('-')) return std::nullopt;
    if (!fixedDigits(s, 2, f.day) || !validDay(f.day, f.month, f.year)) return std::nullopt;
    // A date alone is a valid stamp; the time fields keep their zeros, which means midnight.
    if (s.atEnd()) return f;
    int sep = s.peek();
    if (sep == ' ' || sep == 't' || sep == 'T') {
        Scanner t = s;
        ++t.pos;
        if (timeOfDay(t, f)) {
            f.zoneOffsetSeconds = zone(t);
            return f;
        }
    }
    // Reached when no time follows. "2024-03-07 started" passes as a date, while "2024-03-07Today"
    // and "2024-03-071" are refused because the date runs on into a word.
    if (isWordByte(sep)) return std::nullopt;
    return f;
}

// The year stays 0 and is filled in during conversion. A time is required here, unlike for ISO
// dates, and extra spaces before a one-digit day are skipped.
std::optional<LogTimestampFields> scanSyslog(Scanner s) {
    LogTimestampFields f;
    if (!monthName(s, f.month) || !s.consume(' ')) return std::nullopt;
    while (s.peek() == ' ') ++s.pos;
    if (!oneOrTwoDigits(s, f.day)) return std::nullopt;
    if (f.day < 1 || f.day > syslogDaysInMonth(f.month)) return std::nullopt;
    if (!s.consume(' ')) return std::nullopt;
    if (!timeOfDay(s, f)) return std::nullopt;
    return f;
}

std::optional<LogTimestampFields> scanApacheAt(Scanner s) {
    LogTimestampFields f;
    if (!fixedDigits(s, 2, f.day) || !s.consume('/')) return std::nullopt;
    if (!monthName(s, f.month) || !s.consume('/')) return std::nullopt;
    if (!fixedDigits(s, 4, f.year) || !s.consume(':')) return std::nullopt;
    if (!timeOfDay(s, f)) return std::nullopt;
    // Has to wait until the year is read, since 29/Feb is valid in 2024 but not in 2023.
    if (!validDay(f.day, f.month, f.year)) return std::nullopt;
    f.zoneOffsetSeconds = zone(s);
    return f;
}

std::optional<LogTimestampFields> scanApache(Scanner s) {
    if (auto bare = scanApacheAt(s)) return bare;
    // Covers access-log lines that put other fields before the stamp. The search stops at the
    // first "[" within the limit, and a later bracket is not tried if that one holds no stamp.
    size_t end =
        s.pos + kApacheBracketSearchLimit < s.count ? s.pos + kApacheBracketSearchLimit : s.count;
    for (size_t i = s.pos; i < end; ++i) {
        if (s.bytes[i] != '[') continue;
        if (i + 1 >= s.count) return std::nullopt;
        Scanner after = s;
        after.pos = i + 1;
        return scanApacheAt(after);
    }
    return std::nullopt;
}

std::optional<LogTimestampFields> scanApacheError(Scanner s) {
    LogTimestampFields f;
    // Any three letters pass as the weekday; it is not compared with the date.
    if (!isLetter(s.peek()) || !isLetter(s.peek(1)) || !isLetter(s.peek(2))) return std::nullopt;
    s.pos += 3;
    if (!s.consume(' ')) return std::nullopt;
    if (!monthName(s, f.month) || !s.consume(' ')) return std::nullopt;
    while (s.peek() == ' ') ++s.pos;
    if (!oneOrTwoDigits(s, f.day) || !s.consume(' ')) return std::nullopt;
    if (!timeOfDay(s, f) || !s.consume(' ')) return std::nullopt;
    // The year comes after the time, so the day can be validated only after this; a fifth digit is
    // refused.
    if (!fixedDigits(s, 4, f.year) || isDigit(s.peek())) return std::nullopt;
    if (!validDay(f.day, f.month, f.year)) return std::nullopt;
    return f;
}

std::optional<LogTimestampFields> epochResult(double seconds) {
    if (!(seconds >= kEpochMinimum && seconds < kEpochLimit)) return std::nullopt;
    LogTimestampFields f;
    f.epochSeconds = seconds;
    return f;
}

std::optional<LogTimestampFields> scanEpochSeconds(Scanner s) {
    int64_t whole;
    // Takes ten digits, and an eleventh is refused below: 1709820309 is 2024-03-07 14:05:09 UTC,
    // while a 13-digit value is left to scanEpochMillis().
    if (!fixedDigits(s, 10, whole)) return std::nullopt;
    double value = static_cast<double>(whole);
    if (s.peek() == '.') {
        ++s.pos;
        double weight = 0.1;
        while (isDigit(s.peek())) {
            value += (s.peek() - '0') * weight;
            weight /= 10;
            ++s.pos;
        }
    }
    if (isDigit(s.peek())) return std::nullopt;
    return epochResult(value);
}

std::optional<LogTimestampFields> scanEpochMillis(Scanner s) {
    int64_t millis;
    if (!fixedDigits(s, 13, millis) || isDigit(s.peek())) return std::nullopt;
    return epochResult(static_cast<double>(millis) / 1000.0);
}

std::optional<LogTimestampFields> scanSlashDate(Scanner s, bool monthFirst) {
    LogTimestampFields f;
    int64_t first, second;
    if (!oneOrTwoDigits(s, first) || !s.consume('/')) return std::nullopt;
    if (!oneOrTwoDigits(s, second) || !s.consume('/')) return std::nullopt;
    if (!fixedDigits(s, 4, f.year)) return std::nullopt;
    // The same text gives different days: 3/7/2024 is 7 March month-first and 3 July day-first.
    f.month = monthFirst ? first : second;
    f.day = monthFirst ? second : first;
    if (!validDay(f.day, f.month, f.year)) return std::nullopt;
    if (s.atEnd()) return f;
    int sep = s.peek();
    if (sep == 'T' || sep == ' ') {
        Scanner t = s;
        ++t.pos;
        // No zone is read for slash dates, so conversion uses the configured or current zone.
        if (timeOfDay(t, f)) return f;
    }
    if (isWordByte(sep)) return std::nullopt;
    return f;
}

std::optional<LogTimestampFields> scanYmdSlash(Scanner s) {
    LogTimestampFields f;
    if (!fixedDigits(s, 4, f.year) || !s.consume('/')) return std::nullopt;
    if (!fixedDigits(s, 2, f.month) || !s.consume('/')) return std::nullopt;
    if (!fixedDigits(s, 2, f.day) || !validDay(f.day, f.month, f.year)) return std::nullopt;
    // Unlike in the ISO and other slash forms, a bare date is not enough: at the end peek() gives
    // -1 and the stamp is refused.
    int sep = s.peek();
    if (sep != 'T' && sep != ' ') return std::nullopt;
    ++s.pos;
    if (!timeOfDay(s, f)) return std::nullopt;
    f.zoneOffsetSeconds = zone(s);
    return f;
}

}  // namespace

std::optional<LogTimestampFields> scan(LogTimestampFormat format, const uint8_t* bytes,
                                       size_t count, size_t from) {
    if (bytes == nullptr || from >= count) return std::nullopt;
    Scanner s{bytes, count, from};
    switch (format) {
        case LogTimestampFormat::iso8601:
            return scanIso8601(s);
        case LogTimestampFormat::syslog:
            return scanSyslog(s);
        case LogTimestampFormat::apache:
            return scanApache(s);
        case LogTimestampFormat::apacheError:
            return scanApacheError(s);
        case LogTimestampFormat::epochSeconds:
            return scanEpochSeconds(s);
        case LogTimestampFormat::epochMillis:
            return scanEpochMillis(s);
        case LogTimestampFormat::mdySlash:
            return scanSlashDate(s, true);
        case LogTimestampFormat::dmySlash:
            return scanSlashDate(s, false);
        case LogTimestampFormat::ymdSlash:
            return scanYmdSlash(s);
    }
    return std::nullopt;
}

}  // namespace tavrin::lognav
