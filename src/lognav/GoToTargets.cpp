/*
 * Works out where a go-to target lands in a snapshot of the document: a byte or a percentage
 * becomes a line, and a time becomes an instant in a given zone. Both planners limit the byte to
 * the content and look its line up only within the indexed bytes; past those they settle for the
 * last indexed line, the frontier, and say so in a message. An empty document gives no plan.
 * Instants turn back into text through a formatter that is cached until the zone changes.
 */
#include "lognav/GoToTargets.h"

#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>

#include <cmath>
#include <cstdio>

#include "platform/ByteCountFormatter.h"

namespace tavrin::lognav {

// Steps back over UTF-8 continuation bytes (10xxxxxx) to the first byte of a character. In "a€",
// bytes 61 E2 82 AC, offset 3 moves to 2 and then to 1, where E2 ends the walk.
uint64_t characterStart(uint64_t offset, const storage::PieceTableSnapshot& pieces) {
    if (offset == 0) return 0;
    // A UTF-8 character has at most four bytes, so three steps are enough; taking the smaller
    // value also keeps the offset from going below 0.
    const uint64_t steps = std::min<uint64_t>(offset, 3);
    for (uint64_t i = 0; i < steps; ++i) {
        if (offset >= pieces.totalLength) break;
        auto byte = pieces.byte(offset);
        if (!byte || (*byte & 0xC0) != 0x80) break;
        offset -= 1;
    }
    return offset;
}

// bytesScanned() itself is the first offset beyond. With a complete index no offset is.
bool beyondIndexedRegion(uint64_t offset, const storage::LineIndexSnapshot& lines) {
    return !lines.isComplete && offset >= lines.bytesScanned();
}

std::string formatGroupedUnsigned(uint64_t value) {
    std::string digits = std::to_string(value);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before a digit when the digits left, that one included, are a multiple of
        // three: in 1234567 at 6 and 3 left, giving "1,234,567".
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// Keeps up to three decimals without trailing zeros: 1234.5 gives "1,234.5" and 12.3456 gives
// "12.346".
std::string formatUserNumber(double value) {
    if (!std::isfinite(value)) return std::to_string(value);
    const bool negative = value < 0;
    const double rounded = std::round(std::fabs(value) * 1000.0) / 1000.0;
    const double whole = std::floor(rounded);
    // The subtraction can land just under the wanted thousandth, and cutting it off would lose
    // one, so it is rounded.
    auto fraction = static_cast<int>(std::lround((rounded - whole) * 1000.0));
    // A value that rounds to zero, such as -0.0001, shows no minus.
    std::string out = negative && rounded != 0 ? "-" : "";
    out += formatGroupedUnsigned(static_cast<uint64_t>(whole));
    if (fraction > 0) {
        char buffer[16];
        // The padding keeps leading zeros: 5 thousandths must read ".005", not ".5".
        std::snprintf(buffer, sizeof buffer, "%03d", fraction);
        std::string decimals(buffer);
        while (!decimals.empty() && decimals.back() == '0') decimals.pop_back();
        out += "." + decimals;
    }
    return out;
}

std::optional<ByteTargetPlan> planByteTarget(uint64_t byte,
                                             const storage::PieceTableSnapshot& pieces,
                                             const storage::LineIndexSnapshot& lines) {
    const uint64_t length = pieces.totalLength;
    if (length == 0) return std::nullopt;
    ByteTargetPlan plan;
    // The check for an empty document comes first because length - 1 would wrap at 0. The messages
    // name the byte as it was asked for, not the limited one.
    if (byte > length - 1)
        plan.messages.push_back("Byte " + formatGroupedUnsigned(byte) +
                                " is past the end — jumped to the last byte");
    plan.offset = characterStart(std::min(byte, length - 1), pieces);
    // The line lookup answers the last indexed line for any offset past
    // the indexed bytes, so those offsets are caught before it.
    std::optional<int64_t> line;
    if (!beyondIndexedRegion(plan.offset, lines)) line = lines.line(plan.offset);
    if (line) {
        plan.line = line;
        return plan;
    }
    const int64_t count = lines.lineCount();
    if (count < 1) return std::nullopt;
    plan.messages.push_back("Byte " + formatGroupedUnsigned(byte) +
                            " is beyond the indexed region — jumped to the frontier");
    // `line` is set only on the early return above, which tells an exact hit from this fallback.
    plan.frontierLine = count - 1;
    return plan;
}

std::optional<PercentTargetPlan> planPercentTarget(double percent,
                                                   const storage::PieceTableSnapshot& pieces,
                                                   const storage::LineIndexSnapshot& lines) {
    const uint64_t length = pieces.totalLength;
    if (length == 0) return std::nullopt;
    const double exact = percent * static_cast<double>(length) / 100.0;
    const double rounded = std::round(exact);  // halves away from zero
    // 75% of 10 bytes is 7.5 and rounds to byte 8; 100% gives 10, which is brought back to the
    // last byte, 9. No step to a character start is needed, as the plan carries only a line.
    const uint64_t byte =
        rounded <= 0 ? 0 : std::min<uint64_t>(length - 1, static_cast<uint64_t>(rounded));
    std::optional<int64_t> line;
    if (!beyondIndexedRegion(byte, lines)) line = lines.line(byte);
    if (line) return PercentTargetPlan{std::nullopt, *line};
    const int64_t count = lines.lineCount();
    if (count <= 0) return std::nullopt;
    return PercentTargetPlan{
        formatUserNumber(percent) + "% is beyond the indexed region — jumped to the frontier",
        count - 1};
}

std::optional<LogInstant> instantOfTimeTarget(const GoToTarget::TimeTarget& target,
                                              const icu::TimeZone& zone,
                                              std::optional<LogInstant> dayReference) {
    UErrorCode status = U_ZERO_ERROR;
    icu::GregorianCalendar calendar(zone.clone(), icu::Locale::getRoot(), status);
    if (U_FAILURE(status)) return std::nullopt;
    int64_t year = 0, month = 0, day = 0;
    if (target.year && target.month && target.day) {
        year = *target.year;
        month = *target.month;
        day = *target.day;
    } else {
        if (!dayReference) return std::nullopt;
        // LogInstant counts seconds and ICU milliseconds. The reference is read in `zone`, so the
        // same instant can fall on different days in different zones.
        calendar.setTime(*dayReference * 1000.0, status);
        year = calendar.get(UCAL_EXTENDED_YEAR, status);
        month = calendar.get(UCAL_MONTH, status) + 1;
        day = calendar.get(UCAL_DATE, status);
        if (U_FAILURE(status)) return std::nullopt;
    }
    // A new calendar holds the current time; without clearing, its milliseconds would stay in the
    // result.
    calendar.clear();
    calendar.set(UCAL_EXTENDED_YEAR, static_cast<int32_t>(year));
    calendar.set(UCAL_MONTH, static_cast<int32_t>(month - 1));
    calendar.set(UCAL_DATE, static_cast<int32_t>(day));
    calendar.set(UCAL_HOUR_OF_DAY, static_cast<int32_t>(target.hour));
    calendar.set(UCAL_MINUTE, static_cast<int32_t>(target.minute));
    calendar.set(UCAL_SECOND, static_cast<int32_t>(target.second));
    // The fields are resolved only here. ICU calendars are lenient by default, so a time skipped
    // by a clock change still gives an instant.
    const UDate millis = calendar.getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return millis / 1000.0;
}

// Keeps its own clone of the zone, so the caller's may go away. The fixed locale gives the same
// digits and layout on every system, and if ICU fails, format answers an empty string.
LogTimeFormatter::LogTimeFormatter(const icu::TimeZone& zone) : zone_(zone.clone()) {
    UErrorCode status = U_ZERO_ERROR;
    format_ = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString(u"yyyy-MM-dd HH:mm:ss"),
                                                      icu::Locale("en_US_POSIX"), status);
    if (U_FAILURE(status)) {
        format_.reset();
        return;
    }
    format_->setTimeZone(*zone_);
}

LogTimeFormatter::~LogTimeFormatter() = default;

std::string LogTimeFormatter::format(LogInstant instant) const {
    if (!format_) return {};
    icu::UnicodeString text;
    format_->format(instant * 1000.0, text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::shared_ptr<const LogTimeFormatter> LogTimeFormatterCache::formatter(
    const icu::TimeZone& zone) {
    // An equal zone is enough; it need not be the same object. Formatters handed out earlier stay
    // valid after a change, since their holders share ownership.
    if (cached_ && cached_->zone() == zone) return cached_;
    cached_ = std::make_shared<const LogTimeFormatter>(zone);
    return cached_;
}

}  // namespace tavrin::lognav
