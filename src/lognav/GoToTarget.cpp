/*
 * Reads the short text a user types to go somewhere in a log and answers a typed target or a
 * failure. The last byte (percent) and then the first (byte, record, offset) choose a branch, and
 * a chosen branch gives the final answer, success or failure. Only text without such a mark is
 * tried as a line number and, after that, as a time. The whole-number helpers take nothing but
 * digits after an optional sign, which is what lets one form fall through to the next.
 */
#include "lognav/GoToTarget.h"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

#include "text/ParseDouble.h"

namespace tavrin::lognav {

namespace {

using Failure = GoToTarget::ParseFailure;
using FailureKind = GoToTarget::ParseFailure::Kind;

Failure failure(FailureKind kind, std::string message = {}) {
    return Failure{kind, std::move(message)};
}

// Optional sign, then ASCII digits only; absent on overflow.
std::optional<int64_t> wholeSigned(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    // Parse the magnitude as unsigned so that the lowest value fits too.
    uint64_t magnitude = 0;
    // Only digits are left here, so from_chars can fail only by overflow. Magnitudes from 2^63 up
    // still fit and are sorted out below.
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
    constexpr auto maxValue = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (negative) {
        // The negative range reaches one further than the positive. A magnitude of
        // 9223372036854775808 is the lowest int64_t and is returned as a constant, because its
        // positive counterpart does not exist in that type.
        if (magnitude > maxValue + 1) return std::nullopt;
        return magnitude == maxValue + 1 ? std::numeric_limits<int64_t>::min()
                                         : -static_cast<int64_t>(magnitude);
    }
    if (magnitude > maxValue) return std::nullopt;
    return static_cast<int64_t>(magnitude);
}

// Covers the full uint64_t range after an optional sign. A minus passes only before zero: "-0"
// gives 0, "-5" gives nothing.
std::optional<uint64_t> wholeUnsigned(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
    if (negative && value != 0) return std::nullopt;
    return value;
}

// The root locale keeps the user's language out of the result; Turkish rules, for one, turn "I"
// into a dotless letter.
std::string lowercased(std::string_view text) {
    auto unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

// February follows the Gregorian rule: 29 days in 2024 and 2000, 28 in 1900. The caller checks the
// month first, since a number outside 1 to 12 would get 31 here.
int64_t monthLength(int64_t year, int64_t month) {
    switch (month) {
        case 4:
        case 6:
        case 9:
        case 11:
            return 30;
        case 2: {
            bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
            return leap ? 29 : 28;
        }
        default:
            return 31;
    }
}

constexpr std::string_view kPercentMessage = "Percent must be a number from 0 to 100: 50%";
constexpr std::string_view kByteMessage = "Byte offset needs a whole number: b1234";
constexpr std::string_view kRecordMessage = "Record needs a whole number from 1: r1234";

}  // namespace

// Works inwards by whole code points, so a multi-byte space such as U+3000 goes as one unit. The
// answer is a view into the caller's text and must not outlive it.
std::string_view trimHorizontalSpace(std::string_view text) {
    // Tests the code point that starts at `index`, or the one that ends there, and leaves its far
    // side in `next`, which becomes the new boundary when it is blank.
    auto blankAt = [&](int32_t index, bool forward, int32_t& next) {
        UChar32 c = 0;
        const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
        auto length = static_cast<int32_t>(text.size());
        next = index;
        if (forward)
            U8_NEXT(bytes, next, length, c);
        else
            U8_PREV(bytes, 0, next, c);
        // Ill-formed UTF-8 yields a negative code point, which ends the trimming.
        return c >= 0 && u_isblank(c);
    };
    int32_t start = 0;
    auto end = static_cast<int32_t>(text.size());
    int32_t next = 0;
    while (start < end && blankAt(start, true, next)) start = next;
    while (end > start && blankAt(end, false, next)) end = next;
    return text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

std::string goToFailureMessage(const GoToTarget::ParseFailure& f) {
    switch (f.kind) {
        case FailureKind::empty:
            return std::string(kGoToEmptyMessage);
        case FailureKind::notRecognized:
            return std::string(kGoToNotRecognizedMessage);
        default:
            return f.message;
    }
}

GoToTarget::Result GoToTarget::parse(std::string_view text) {
    const std::string t = lowercased(trimHorizontalSpace(text));
    if (t.empty()) return failure(FailureKind::empty);
    // Checked before the sign, so "+5%" is read as a percentage and never as an offset.
    if (t.back() == '%') {
        auto number = trimHorizontalSpace(std::string_view(t).substr(0, t.size() - 1));
        auto v = text::parseDouble(number);
        if (v && std::isfinite(*v) && *v >= 0 && *v <= 100) return makePercent(*v);
        return failure(FailureKind::targetInvalid, std::string(kPercentMessage));
    }
    if (t.front() == 'b') {
        auto body = trimHorizontalSpace(std::string_view(t).substr(1));
        // No upper bound applies here, as the file's length is unknown; planByteTarget brings the
        // offset into the file.
        if (auto n = wholeUnsigned(body)) return makeByte(*n);
        return failure(FailureKind::targetInvalid, std::string(kByteMessage));
    }
    if (t.front() == 'r') {
        auto body = trimHorizontalSpace(std::string_view(t).substr(1));
        // "r 12" gives record 12. "r0" and "r-3" parse as numbers but fail the check from 1.
        if (auto n = wholeSigned(body); n && *n >= 1) return makeRecord(*n);
        return failure(FailureKind::targetInvalid, std::string(kRecordMessage));
    }
    if (t.front() == '+' || t.front() == '-') return parseOffset(t);
    // Digits too large for int64_t come back absent and go on to parseTime, whose pattern refuses
    // them, so they end as notRecognized.
    if (auto n = wholeSigned(t)) {
        if (*n < 1) return failure(FailureKind::targetInvalid, "Line numbers start at 1");
        return makeLine(*n);
    }
    return parseTime(t);
}

// The result is in seconds: "-1.5h" becomes 3600 * -1 * 1.5 = -5400. Upper-case units are accepted
// because a direct call has not been lowercased.
GoToTarget::Result GoToTarget::parseOffset(std::string_view text) {
    constexpr std::string_view kUnitHint = ": +5m, -30s, +2h, +1d";
    const double sign = !text.empty() && text[0] == '-' ? -1.0 : 1.0;
    // The first byte is dropped without a check, so the text must start with its sign: "5m" would
    // lose its 5 and fail for want of a number.
    auto body = trimHorizontalSpace(text.empty() ? text : text.substr(1));
    if (body.empty())
        return failure(FailureKind::offsetInvalid,
                       "Offset needs a number and a unit" + std::string(kUnitHint));
    double unit = 0;
    switch (body.back()) {
        case 's':
        case 'S':
            unit = 1;
            break;
        case 'm':
        case 'M':
            unit = 60;
            break;
        case 'h':
        case 'H':
            unit = 3600;
            break;
        case 'd':
        case 'D':
            // A day is a fixed 24 hours here, not a step in the calendar.
            unit = 86400;
            break;
        default:
            return failure(FailureKind::offsetInvalid,
                           "Offset unit must be s, m, h or d" + std::string(kUnitHint));
    }
    auto number = trimHorizontalSpace(body.substr(0, body.size() - 1));
    auto plainNumberFailure = [] {
        return failure(FailureKind::offsetInvalid,
                       "Offset needs a plain number before the unit: +5m, +1.5h");
    };
    // A lone point has no digit but would pass the loop below, so it is refused here.
    if (number.empty() || number == ".") return plainNumberFailure();
    int points = 0;
    // Letting only digits and points through keeps exponents, a second sign and words such as
    // "inf" away from parseDouble.
    for (char c : number) {
        if (c == '.')
            ++points;
        else if (c < '0' || c > '9')
            return plainNumberFailure();
    }
    if (points > 1) return plainNumberFailure();
    auto value = text::parseDouble(number);
    if (!value || !std::isfinite(*value)) return plainNumberFailure();
    return makeTimeOffset(unit * sign * *value);
}

// Accepts a date, a time of day or both; "2026-09-04" alone means midnight, and missing seconds
// are 0.
GoToTarget::Result GoToTarget::parseTime(std::string_view text) {
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) return parseOffset(text);
    UErrorCode status = U_ZERO_ERROR;
    // Both "t" and "T" may stand before the time, since parse lowercases but a direct caller may
    // not.
    static constexpr char16_t kPattern[] =
        u"^(?:(\\d{4})-(\\d{1,2})-(\\d{1,2}))?(?:[ tT]?(\\d{1,2}):(\\d{1,2})(?::(\\d{1,2}))?)?$";
    std::unique_ptr<icu::RegexPattern> pattern(
        icu::RegexPattern::compile(icu::UnicodeString(kPattern), 0, status));
    if (U_FAILURE(status) || !pattern) return failure(FailureKind::notRecognized);
    auto input = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
    if (U_FAILURE(status) || !matcher || !matcher->find(status) || U_FAILURE(status))
        return failure(FailureKind::notRecognized);

    auto part = [&](int32_t group) -> std::optional<int64_t> {
        UErrorCode groupStatus = U_ZERO_ERROR;
        // ICU gives a negative start for a group that took no part in the match, which is how a
        // missing date, time or second is told apart.
        if (matcher->start(group, groupStatus) < 0 || U_FAILURE(groupStatus)) return std::nullopt;
        auto captured = matcher->group(group, groupStatus);
        if (U_FAILURE(groupStatus) || captured.isEmpty()) return std::nullopt;
        std::string utf8;
        captured.toUTF8String(utf8);
        return wholeSigned(utf8);
    };
    auto year = part(1), month = part(2), day = part(3);
    auto hour = part(4), minute = part(5), second = part(6);
    // The pattern has year, month and day only together, and likewise hour and minute, so one of
    // each stands for its half. Both halves are optional there, so empty text matches and is
    // turned away here.
    if (!year && !hour) return failure(FailureKind::notRecognized);

    // The pattern lets two digits through, up to 99, so the upper limits are checked here. It
    // allows no sign, so these parts cannot be negative.
    if (hour && *hour >= 24) return failure(FailureKind::timeOutOfRange, "Hour must be 0 to 23");
    if (minute && *minute >= 60)
        return failure(FailureKind::timeOutOfRange, "Minute must be 0 to 59");
    if (second && *second >= 60)
        return failure(FailureKind::timeOutOfRange, "Second must be 0 to 59");
    const bool hasDate = year && month && day;
    if (hasDate) {
        if (*month < 1 || *month > 12)
            return failure(FailureKind::timeOutOfRange, "Month must be 1 to 12");
        // Safe to ask only after the month check. For 2026-02-29 it gives 28, and the message
        // names that limit.
        const int64_t length = monthLength(*year, *month);
        if (*day < 1 || *day > length)
            return failure(FailureKind::timeOutOfRange,
                           "Day must be 1 to " + std::to_string(length) + " for that month");
    }
    // The date parts stay absent for a time of day; instantOfTimeTarget then takes the day from
    // its reference.
    TimeTarget target;
    target.year = year;
    target.month = month;
    target.day = day;
    target.hour = hour.value_or(0);
    target.minute = minute.value_or(0);
    target.second = second.value_or(0);
    return makeTime(target);
}

}  // namespace tavrin::lognav
