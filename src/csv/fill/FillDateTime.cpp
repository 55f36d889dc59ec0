/*
 * Turns seed texts into instants and writes instants back in the pattern that matched. A pattern
 * is compiled into segments, and the same segments drive both the strict reader and the renderer,
 * so the two directions stay in step. Parsing trims the text, passes over patterns whose
 * punctuation cannot fit, and keeps the first remaining pattern whose rendering equals the text.
 * Formatters are shared through a mutex-guarded cache keyed by pattern and offset. The calendar
 * arithmetic underneath works on whole days, adding the zone offset on the way to fields and
 * subtracting it on the way back.
 */
#include "csv/fill/FillDateTime.h"

#include <charconv>
#include <map>
#include <mutex>

#include "csv/CSVAnalysis.h"
#include "csv/fill/FillCharacters.h"

namespace tavrin::csv {

using fillchars::isDigit;
using Kind = FillTemplateRenderer::Segment::Kind;

namespace {

// Indexed by month - 1, so the order is part of the meaning: readName in FillDateFormatter::date
// turns a position back into a month number by adding 1.
constexpr std::array<std::string_view, 12> kMonthAbbr = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 12> kMonthFull = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

// Order decides ambiguous texts. "03/04/2024" is taken by MM/dd/yyyy as 4 March, while
// "25/12/2024" has no month 25 and falls through to dd/MM/yyyy. Padded forms stand beside unpadded
// ones because the read-back check tells them apart: "3/4/2024" fails MM/dd/yyyy, which would
// write "03/04/2024", and is kept by M/d/yyyy. The formatter and mark tables below use the same
// indexes.
constexpr std::array<FillDatePattern, 25> kPatterns = {{
    {"yyyy-MM-dd'T'HH:mm:ssZZZZZ", true, true},
    {"yyyy-MM-dd'T'HH:mmZZZZZ", true, true},
    {"yyyy-MM-dd'T'HH:mm:ss", true, true},
    {"yyyy-MM-dd'T'HH:mm", true, true},
    {"yyyy-MM-dd HH:mm:ss", true, true},
    {"yyyy-MM-dd HH:mm", true, true},
    {"MM/dd/yyyy HH:mm", true, true},
    {"M/d/yyyy H:mm", true, true},
    {"MM/dd/yyyy h:mm a", true, true},
    {"yyyy-MM-dd", true, false},
    {"yyyy/MM/dd", true, false},
    {"MM/dd/yyyy", true, false},
    {"M/d/yyyy", true, false},
    {"dd/MM/yyyy", true, false},
    {"MMM d, yyyy", true, false},
    {"MMMM d, yyyy", true, false},
    {"d-MMM-yyyy", true, false},
    {"dd-MMM-yyyy", true, false},
    {"HH:mm:ss", false, true},
    {"H:mm:ss", false, true},
    {"HH:mm", false, true},
    {"H:mm", false, true},
    {"h:mm a", false, true},
    {"hh:mm a", false, true},
    {"h:mm:ss a", false, true},
}};

// Days from 1970-01-01 to a civil date and back (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
    // Years are counted from March, which puts the leap day at the very end of a year; January and
    // February therefore belong to the year before.
    y -= m <= 2 ? 1 : 0;
    // An era is 400 years, or 146097 days. Division truncates toward zero, so negative years are
    // first lowered by 399 to get the floor: year -1 lies in era -1, as its year 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // March to July has 153 days, and the pattern of month lengths repeats every five months; (153
    // * mp + 2) / 5 gives the days before month mp, for example 31 for April (mp = 1).
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the distance from 0000-03-01, day 0 of era 0, to 1970-01-01. For 2001-01-01 the
    // year becomes 2000, so era is 5, yoe 0 and doe 306, and 730485 + 306 - 719468 = 11323, the
    // value of kReferenceDay.
    return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil, undoing its steps in reverse order; the two must use the same
// epoch shift and March-based year, or dates no longer survive the trip to an instant and back.
void civilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. Day 1460 is the leap day that ends the
    // fourth year: (1460 - 1) / 365 gives year 3, where a plain division would give 4.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March, so 0 to 9 are March to December, while 10 and 11 are January
    // and February, which the next line moves into the following civil year.
    m = mp < 10 ? mp + 3 : mp - 9;
    y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

// 2001-01-01 counted from 1970-01-01.
constexpr int64_t kReferenceDay = 11'323;
// Years far outside any calendar use; keeps the day arithmetic in range.
constexpr int64_t kYearLimit = 1'000'000'000'000;

// Writes at least `width` digits and never cuts a longer number. The sign is not counted in the
// width, so -5 at width 4 becomes "-0005".
void appendNumber(std::string& out, int64_t value, size_t width) {
    char buffer[24];
    const bool negative = value < 0;
    // Negating in unsigned arithmetic is defined even for the smallest int64_t, whose magnitude
    // does not fit in the signed type.
    const uint64_t magnitude =
        negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    char* end = std::to_chars(buffer, buffer + sizeof buffer, magnitude).ptr;
    const size_t length = static_cast<size_t>(end - buffer);
    if (negative) out.push_back('-');
    if (width > length) out.append(width - length, '0');
    out.append(buffer, length);
}

// This set must agree with the switch in the FillTemplateRenderer constructor. A letter added here
// without a case there would land in its default branch and be compiled as a zone offset.
bool isPatternLetter(char c) {
    switch (c) {
        case 'y':
        case 'M':
        case 'd':
        case 'H':
        case 'h':
        case 'm':
        case 's':
        case 'a':
        case 'Z':
            return true;
        default:
            return false;
    }
}

}  // namespace

// ---- calendar

FillDateComponents FillCalendar::components(int64_t instant) const {
    // Shifting by the offset first makes the day split fall at local midnight.
    const int64_t local = instant + zone.secondsFromGMT;
    // Floor division keeps instants before 2001 on the right day. At UTC, instant -1 gives day -1
    // and second 86399, which is 2000-12-31 23:59:59; truncating would give day 0.
    const int64_t days = fillFloorDiv(local, kSecondsPerDay) + kReferenceDay;
    const int64_t seconds = fillFloorMod(local, kSecondsPerDay);
    int64_t y = 0, m = 0, d = 0;
    civilFromDays(days, y, m, d);
    return {y, m, d, seconds / 3600, seconds % 3600 / 60, seconds % 60};
}

std::optional<int64_t> FillCalendar::date(const FillDateComponents& c) const {
    if (!c.year || !c.month) return std::nullopt;
    const int64_t year = *c.year, month = *c.month;
    const int64_t day = c.day.value_or(1), hour = c.hour.value_or(0);
    const int64_t minute = c.minute.value_or(0), second = c.second.value_or(0);
    // The month must be checked before the day, because daysInMonth answers 28 for an impossible
    // month rather than failing.
    if (year <= -kYearLimit || year >= kYearLimit || month < 1 || month > 12) return std::nullopt;
    if (day < 1 || day > daysInMonth(year, month)) return std::nullopt;
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        return std::nullopt;
    const int64_t days = daysFromCivil(year, month, day) - kReferenceDay;
    // The fields are local time, so the offset is subtracted to reach UTC, the reverse of the
    // shift in components.
    return days * kSecondsPerDay + hour * 3600 + minute * 60 + second - zone.secondsFromGMT;
}

int64_t FillCalendar::daysInMonth(int64_t year, int64_t month) {
    static constexpr int64_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 28;
    if (month != 2) return kDays[month - 1];
    // Century years are leap only when divisible by 400: 2000 has 29 February days, 1900 has 28.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
}

// The time fields are left empty, so two instants on the same local day give results that compare
// equal.
FillDateComponents fillYearMonthDay(int64_t instant, const FillCalendar& calendar) {
    FillDateComponents all = calendar.components(instant);
    return {all.year, all.month, all.day, std::nullopt, std::nullopt, std::nullopt};
}

// The calendar is not consulted, since a fixed offset does not change the length of a month.
int64_t fillDaysInMonth(const FillCalendar&, int64_t year, int64_t month) {
    return FillCalendar::daysInMonth(year, month);
}

// ---- pattern compilation and rendering

FillTemplateRenderer::FillTemplateRenderer(std::string_view pattern, FillTimeZone zone)
    : offsetSeconds(zone.secondsFromGMT) {
    // Each pass consumes one quoted literal, one plain literal or one run of a single letter, and
    // moves i past it, so the segments end up in text order.
    size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i];
        if (c == '\'') {
            // A quote protects letters that would otherwise be fields. The quotes themselves are
            // dropped, and a missing closing quote makes the rest of the pattern literal.
            const size_t close = pattern.find('\'', i + 1);
            const size_t end = close == std::string_view::npos ? pattern.size() : close;
            segments.push_back({Kind::literal, std::string(pattern.substr(i + 1, end - i - 1))});
            i = close == std::string_view::npos ? pattern.size() : close + 1;
            continue;
        }
        if (!isPatternLetter(c)) {
            size_t end = i + 1;
            // The plain literal stops before a pattern letter or a quote so that the next pass can
            // handle it. In "MMM d, yyyy" this yields the literals " " and ", ".
            while (end < pattern.size() && !isPatternLetter(pattern[end]) && pattern[end] != '\'')
                ++end;
            segments.push_back({Kind::literal, std::string(pattern.substr(i, end - i))});
            i = end;
            continue;
        }
        size_t end = i + 1;
        while (end < pattern.size() && pattern[end] == c) ++end;
        const size_t n = end - i;
        Kind kind = Kind::literal;
        switch (c) {
            case 'y':
                kind = Kind::year4;
                break;
            case 'M':
                // Run length picks the form: MM is padded, MMM abbreviated, MMMM the full name,
                // and other lengths fall back to the unpadded number. Days and hours work the same
                // way with two letters against any other count, while year, minute, second and
                // offset ignore the length.
                kind = n == 2   ? Kind::month2
                       : n == 3 ? Kind::monthAbbr
                       : n == 4 ? Kind::monthFull
                                : Kind::month1;
                break;
            case 'd':
                kind = n == 2 ? Kind::day2 : Kind::day1;
                break;
            case 'H':
                kind = n == 2 ? Kind::hour24Pad : Kind::hour24;
                break;
            case 'h':
                kind = n == 2 ? Kind::hour12Pad : Kind::hour12;
                break;
            case 'm':
                kind = Kind::minute2;
                break;
            case 's':
                kind = Kind::second2;
                break;
            case 'a':
                kind = Kind::amPM;
                break;
            default:
                kind = Kind::isoOffset;
                break;
        }
        segments.push_back({kind, {}});
        i = end;
    }
}

// Appends to `out` without clearing it, so a caller that reuses a buffer has to empty it first.
// Missing fields are written with defaults: year 0, month and day 1, time 0.
void FillTemplateRenderer::renderTo(std::string& out, const FillDateComponents& c) const {
    const int64_t month = c.month.value_or(1);
    const int64_t hour = c.hour.value_or(0);
    // A 12-hour clock has no hour 0: hours 0 and 12 both show as 12, and 13 shows as 1.
    const int64_t hour12 = hour % 12 == 0 ? 12 : hour % 12;
    for (const Segment& s : segments) {
        switch (s.kind) {
            case Kind::literal:
                out.append(s.text);
                break;
            case Kind::year4:
                appendNumber(out, c.year.value_or(0), 4);
                break;
            case Kind::month2:
                appendNumber(out, month, 2);
                break;
            case Kind::month1:
                appendNumber(out, month, 1);
                break;
            case Kind::monthAbbr:
            case Kind::monthFull:
                // The range check protects the table lookup; a month outside 1…12 adds no name,
                // whereas the numeric forms write it as it is.
                if (month >= 1 && month <= 12) {
                    out.append(s.kind == Kind::monthAbbr ? kMonthAbbr[month - 1]
                                                         : kMonthFull[month - 1]);
                }
                break;
            case Kind::day2:
                appendNumber(out, c.day.value_or(1), 2);
                break;
            case Kind::day1:
                appendNumber(out, c.day.value_or(1), 1);
                break;
            case Kind::hour24Pad:
                appendNumber(out, hour, 2);
                break;
            case Kind::hour24:
                appendNumber(out, hour, 1);
                break;
            case Kind::hour12Pad:
                appendNumber(out, hour12, 2);
                break;
            case Kind::hour12:
                appendNumber(out, hour12, 1);
                break;
            case Kind::minute2:
                appendNumber(out, c.minute.value_or(0), 2);
                break;
            case Kind::second2:
                appendNumber(out, c.second.value_or(0), 2);
                break;
            case Kind::amPM:
                out.append(hour < 12 ? "AM" : "PM");
                break;
            case Kind::isoOffset:
                // A zero offset is written as "Z", never as "+00:00". Since parsing compares the
                // rendering with the text, this also decides which spelling of UTC is accepted.
                if (offsetSeconds == 0) {
                    out.push_back('Z');
                } else {
                    // Hours and minutes are taken from the magnitude so that the sign is written
                    // once. For -12600 this gives "-", 3 and 30, hence "-03:30".
                    const int64_t magnitude =
                        offsetSeconds < 0 ? -int64_t{offsetSeconds} : offsetSeconds;
                    out.push_back(offsetSeconds < 0 ? '-' : '+');
                    appendNumber(out, magnitude / 3600, 2);
                    out.push_back(':');
                    appendNumber(out, magnitude % 3600 / 60, 2);
                }
                break;
        }
    }
}

std::string FillTemplateRenderer::render(const FillDateComponents& components) const {
    std::string out;
    renderTo(out, components);
    return out;
}

// ---- strict reading

FillDateFormatter::FillDateFormatter(std::string_view pattern, FillTimeZone zone)
    : pattern_(pattern), zone_(zone), renderer_(pattern, zone) {}

// Walks the segments with one cursor, `pos`, which moves only past characters that matched and so
// stays at or below the text's length, as substr requires. It is lenient about padding, reading
// "3" for MM; parseWith settles that by rendering the value again.
std::optional<int64_t> FillDateFormatter::date(std::string_view text) const {
    size_t pos = 0;
    const size_t n = text.size();
    // Reads greedily from one digit up to maxDigits and fails on none. The small limits used here,
    // 2 and 4, keep the value far from overflow.
    auto readNumber = [&](size_t maxDigits, int64_t& value) {
        const size_t start = pos;
        value = 0;
        while (pos < n && pos - start < maxDigits && isDigit(text[pos]))
            value = value * 10 + (text[pos++] - '0');
        return pos > start;
    };
    // Takes the first name that is a prefix at the cursor. With abbreviations "March 5, 2024"
    // matches "Mar" and then fails on the following literal, which leaves the text to the MMMM
    // pattern.
    auto readName = [&](const std::array<std::string_view, 12>& names, int64_t& month) {
        for (size_t i = 0; i < names.size(); ++i) {
            if (text.substr(pos, names[i].size()) == names[i]) {
                month = static_cast<int64_t>(i) + 1;
                pos += names[i].size();
                return true;
            }
        }
        return false;
    };
    std::optional<int64_t> year, month, day, hour24, hour12, minute, second, offset;
    std::optional<bool> pm;
    for (const auto& s : renderer_.segments) {
        int64_t v = 0;
        switch (s.kind) {
            case Kind::literal:
                if (text.substr(pos, s.text.size()) != s.text) return std::nullopt;
                pos += s.text.size();
                // Inside the switch, continue goes on to the next segment of the loop.
                continue;
            case Kind::year4:
                if (!readNumber(4, v)) return std::nullopt;
                year = v;
                continue;
            case Kind::month2:
            case Kind::month1:
                if (!readNumber(2, v)) return std::nullopt;
                month = v;
                continue;
            case Kind::monthAbbr:
            case Kind::monthFull:
                if (!readName(s.kind == Kind::monthAbbr ? kMonthAbbr : kMonthFull, v))
                    return std::nullopt;
                month = v;
                continue;
            case Kind::day2:
            case Kind::day1:
                if (!readNumber(2, v)) return std::nullopt;
                day = v;
                continue;
            case Kind::hour24Pad:
            case Kind::hour24:
                if (!readNumber(2, v)) return std::nullopt;
                hour24 = v;
                continue;
            case Kind::hour12Pad:
            case Kind::hour12:
                // Checked here because the conversion below uses hour12 % 12, which would turn 0
                // or 13 into a valid hour. The other fields keep their raw value and are
                // range-checked by FillCalendar::date.
                if (!readNumber(2, v) || v < 1 || v > 12) return std::nullopt;
                hour12 = v;
                continue;
            case Kind::minute2:
                if (!readNumber(2, v)) return std::nullopt;
                minute = v;
                continue;
            case Kind::second2:
                if (!readNumber(2, v)) return std::nullopt;
                second = v;
                continue;
            case Kind::amPM: {
                const std::string_view marker = text.substr(pos, 2);
                if (marker != "AM" && marker != "PM") return std::nullopt;
                pm = marker == "PM";
                pos += 2;
                continue;
            }
            case Kind::isoOffset: {
                if (pos < n && text[pos] == 'Z') {
                    offset = 0;
                    ++pos;
                    continue;
                }
                if (pos >= n || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
                const bool negative = text[pos++] == '-';
                int64_t h = 0, m = 0;
                if (!readNumber(2, h) || pos >= n || text[pos++] != ':' || !readNumber(2, m))
                    return std::nullopt;
                if (h > 14 || m > 59) return std::nullopt;
                // The sign applies to hours and minutes together: "-03:30" gives -(3 * 3600 + 30 *
                // 60) = -12600.
                offset = (negative ? -1 : 1) * (h * 3600 + m * 60);
                continue;
            }
        }
    }
    // Text left over after the last segment means the pattern does not describe the whole text.
    if (pos != n) return std::nullopt;
    FillDateComponents c;
    // A time without a date is dated 2001-01-01.
    c.year = year.value_or(2001);
    c.month = month.value_or(1);
    c.day = day.value_or(1);
    // A 24-hour field wins over a 12-hour one. The remainder maps 12 AM to 0 and 12 PM to 0 + 12 =
    // 12, and a 12-hour value without a marker counts as AM.
    c.hour = hour24 ? *hour24 : hour12 ? (*hour12 % 12) + (pm.value_or(false) ? 12 : 0) : 0;
    c.minute = minute.value_or(0);
    c.second = second.value_or(0);
    // An offset read from the text overrides the formatter's zone for this reading.
    const FillCalendar calendar{offset ? FillTimeZone{static_cast<int32_t>(*offset)} : zone_};
    return calendar.date(c);
}

namespace {

struct FormatterKey {
    std::string pattern;
    int32_t offset = 0;
};
// Orders by pattern, then by offset. Being transparent, it lets the map compare a FormatterKeyView
// with stored keys, so a lookup needs no std::string; both key types must keep the member names
// `pattern` and `offset`.
struct FormatterKeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        const int order = std::string_view(a.pattern).compare(std::string_view(b.pattern));
        return order != 0 ? order < 0 : a.offset < b.offset;
    }
};
struct FormatterKeyView {
    std::string_view pattern;
    int32_t offset = 0;
};

std::mutex& formatterCacheMutex() {
    static std::mutex mutex;
    return mutex;
}
std::map<FormatterKey, std::shared_ptr<const FillDateFormatter>, FormatterKeyLess>&
formatterCache() {
    static std::map<FormatterKey, std::shared_ptr<const FillDateFormatter>, FormatterKeyLess> cache;
    return cache;
}

// The 25 patterns' formatters at UTC, looked up once: most seeds carry no
// offset, and a seed may be tried against every pattern.
const std::array<std::shared_ptr<const FillDateFormatter>, 25>& utcFormatters() {
    // The first call goes through fillDateFormatter, which takes the cache mutex. That mutex is
    // not recursive, so code already holding it must not call this function.
    static const std::array<std::shared_ptr<const FillDateFormatter>, 25> formatters = [] {
        std::array<std::shared_ptr<const FillDateFormatter>, 25> f;
        for (size_t i = 0; i < kPatterns.size(); ++i)
            f[i] = fillDateFormatter(kPatterns[i].pattern, {});
        return f;
    }();
    return formatters;
}

// The fields are computed in the formatter's zone, not the zone found in the text. If the two
// differ, the rendering shows another offset and the text is refused, so callers pick a formatter
// that has the text's own offset.
std::optional<FillParsedDateTime> parseWith(std::string_view text,
                                            const FillDateFormatter& formatter, bool hasDate,
                                            bool hasTime) {
    const auto instant = formatter.date(text);
    if (!instant) return std::nullopt;
    const FillCalendar calendar{formatter.zone()};
    const FillDateComponents c = calendar.components(*instant);
    // Accept the pattern only when it writes the value back as the text.
    thread_local std::string rendered;
    // The buffer is kept per thread to reuse its storage, so it still holds the previous rendering
    // at this point.
    rendered.clear();
    formatter.renderer().renderTo(rendered, c);
    if (rendered != text) return std::nullopt;
    if (!c.year || *c.year < 1 || *c.year > 9999) return std::nullopt;
    FillParsedDateTime parsed;
    parsed.date = *instant;
    parsed.template_ = formatter.pattern();
    parsed.zone = formatter.zone();
    parsed.hasDate = hasDate;
    parsed.hasTime = hasTime;
    parsed.dayOfMonth = c.day.value_or(1);
    parsed.isEndOfMonth =
        parsed.dayOfMonth == FillCalendar::daysInMonth(*c.year, c.month.value_or(1));
    parsed.secondsOfDay =
        c.hour.value_or(0) * 3600 + c.minute.value_or(0) * 60 + c.second.value_or(0);
    return parsed;
}

bool hasZone(std::string_view pattern) {
    return pattern.find('Z') != std::string_view::npos;
}

bool isAsciiLetterOrDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The characters other than ASCII letters and digits in `text`, in order.
// Every field of the patterns writes letters and digits only (numbers, month
// names, AM and PM), so a pattern's text holds exactly the marks of its
// literals, followed, for a zone field (always last), by the offset's sign
// and colon.
std::string marksOf(std::string_view text, bool isPattern) {
    std::string marks;
    bool quoted = false;
    for (const char c : text) {
        // Quotes are syntax in a pattern and never reach the rendered text, so they are not marks
        // there; in a seed an apostrophe is an ordinary mark.
        if (isPattern && c == '\'') {
            quoted = !quoted;
            continue;
        }
        if (!isAsciiLetterOrDigit(c)) marks.push_back(c);
    }
    return marks;
}

// The marks each pattern writes itself.
const std::array<std::string, 25>& patternMarks() {
    static const std::array<std::string, 25> marks = [] {
        std::array<std::string, 25> m;
        for (size_t i = 0; i < kPatterns.size(); ++i) m[i] = marksOf(kPatterns[i].pattern, true);
        return m;
    }();
    return marks;
}

}  // namespace

std::shared_ptr<const FillDateFormatter> fillDateFormatter(std::string_view pattern,
                                                           FillTimeZone zone) {
    // The lock spans lookup, compilation and insertion, so two threads asking for the same new key
    // cannot both compile it.
    std::lock_guard lock(formatterCacheMutex());
    auto& cache = formatterCache();
    const FormatterKeyView key{pattern, zone.secondsFromGMT};
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    auto formatter = std::make_shared<const FillDateFormatter>(pattern, zone);
    cache.emplace(FormatterKey{std::string(pattern), zone.secondsFromGMT}, formatter);
    return formatter;
}

const std::array<FillDatePattern, 25>& fillDatePatterns() {
    return kPatterns;
}

// Looks only at the end of the text and does not check what comes before the offset; whether the
// text as a whole fits a pattern is left to the formatter.
std::optional<FillTimeZone> FillParsedDateTime::explicitZone(std::string_view text) {
    if (!text.empty() && text.back() == 'Z') return FillTimeZone{0};
    const std::string view = fillchars::characterView(text);
    const size_t count = view.size();
    if (count < 6) return std::nullopt;
    // The sign stands six characters from the end for ±hh:mm and five for ±hhmm. "+05:30" leaves
    // the digits 0530 and gives 5 * 3600 + 30 * 60 = 19800.
    for (size_t signAt : {count - 6, count - 5}) {
        if (signAt == 0 || (view[signAt] != '+' && view[signAt] != '-')) continue;
        std::string digits;
        for (size_t i = signAt + 1; i < count; ++i) {
            if (view[i] != ':') digits.push_back(view[i]);
        }
        if (digits.size() != 4 || !isDigit(digits[0]) || !isDigit(digits[1]) ||
            !isDigit(digits[2]) || !isDigit(digits[3]))
            continue;
        const int32_t hours = (digits[0] - '0') * 10 + (digits[1] - '0');
        const int32_t minutes = (digits[2] - '0') * 10 + (digits[3] - '0');
        // The limits also turn away some date endings: in "15-2024" the tail "-2024" would mean 20
        // hours.
        if (hours > 14 || minutes > 59) continue;
        const int32_t offset = hours * 3600 + minutes * 60;
        return FillTimeZone{view[signAt] == '-' ? -offset : offset};
    }
    return std::nullopt;
}

std::optional<FillParsedDateTime> FillParsedDateTime::parse(std::string_view trimmed,
                                                            std::string_view pattern, bool hasDate,
                                                            bool hasTime) {
    // A zone pattern needs the formatter of the text's own offset. When no offset can be read, UTC
    // is used and the formatter then refuses the text at its offset field.
    const FillTimeZone zone =
        hasZone(pattern) ? explicitZone(trimmed).value_or(FillTimeZone{}) : FillTimeZone{};
    return parseWith(trimmed, *fillDateFormatter(pattern, zone), hasDate, hasTime);
}

std::optional<FillParsedDateTime> FillParsedDateTime::parse(std::string_view text) {
    const std::string_view t = trimWhiteSpace(text);
    // Cheap gates first: length, a digit, a separator or letter. Every
    // pattern writes ASCII only, so other texts can never read back.
    if (t.size() < 3 || t.size() > 40 || !fillchars::isASCII(t)) return std::nullopt;
    bool digit = false, separator = false;
    for (char c : t) {
        digit = digit || isDigit(c);
        separator = separator || c == '-' || c == '/' || c == ':' || c == ',' || c == ' ' ||
                    (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }
    if (!digit || !separator) return std::nullopt;
    const auto& utc = utcFormatters();
    // A pattern can only read the text back when the text holds its marks:
    // the others are passed over without reading the text.
    const std::string marks = marksOf(t, false);
    const auto& expected = patternMarks();
    std::optional<FillTimeZone> textZone;
    for (size_t i = 0; i < kPatterns.size(); ++i) {
        const FillDatePattern& p = kPatterns[i];
        // A zone field adds marks of its own at the end, so the pattern's marks need only be a
        // prefix there. "2024-03-05T10:00+05:30" has the marks "--:+:", which begin with the "--:"
        // of the minute pattern but not with the "--::" of the one with seconds.
        if (hasZone(p.pattern) ? !marks.starts_with(expected[i]) : marks != expected[i]) continue;
        const FillDateFormatter* formatter = utc[i].get();
        // Holds a reference to the zoned formatter while the raw pointer `formatter` is used
        // below.
        std::shared_ptr<const FillDateFormatter> zoned;
        if (hasZone(p.pattern)) {
            // Read at most once per text, on the first zone pattern whose marks fit, and reused
            // for the next.
            if (!textZone) textZone = explicitZone(t).value_or(FillTimeZone{});
            if (textZone->secondsFromGMT != 0) {
                zoned = fillDateFormatter(p.pattern, *textZone);
                formatter = zoned.get();
            }
        }
        if (auto parsed = parseWith(t, *formatter, p.hasDate, p.hasTime)) return parsed;
    }
    return std::nullopt;
}

// With anchorDay 31, a seed on 30 April matches because April's length caps the expected day at
// 30; a seed on 30 May does not, since May reaches 31.
bool FillParsedDateTime::matchesClampedDay(const FillDateComponents& components,
                                           const FillCalendar& calendar, int64_t anchorDay) const {
    const int64_t length =
        fillDaysInMonth(calendar, components.year.value_or(1), components.month.value_or(1));
    return dayOfMonth == std::min(length, anchorDay);
}

}  // namespace tavrin::csv
