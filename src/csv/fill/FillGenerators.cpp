/*
 * Computes the text of a filled cell directly from its index, for repeated cycles, linear and
 * growth numbers, dates and times, lists, and text holding a number. Each value is worked out from
 * the starting data rather than from the neighbouring cell, so indexes can be asked for in
 * whatever order and rounding or month clamping does not build up. An empty result means there is
 * no value for that index, for instance after an overflow or outside years 1…9999. Dates are moved
 * as instants or calendar fields and then rendered with the anchor's own pattern and offset.
 */
#include "csv/fill/FillGenerators.h"

#include <algorithm>

#include "csv/CSVAnalysis.h"
#include "csv/fill/FillCharacters.h"

namespace tavrin::csv {

namespace {

// The year is judged in the calendar's zone, the one that is rendered, so an instant close to New
// Year may pass in one offset and fail in another.
bool yearInRange(int64_t instant, const FillCalendar& calendar) {
    const auto year = calendar.components(instant).year;
    return year && *year >= 1 && *year <= 9999;
}

// anchor + n × seconds, when it fits and stays in years 1…9999.
std::optional<int64_t> shifted(int64_t anchor, int64_t n, int64_t seconds,
                               const FillCalendar& calendar) {
    int64_t delta = 0, instant = 0;
    if (__builtin_mul_overflow(n, seconds, &delta) ||
        __builtin_add_overflow(anchor, delta, &instant))
        return std::nullopt;
    if (!yearInRange(instant, calendar)) return std::nullopt;
    return instant;
}

// Prepares the integer shortcut for LinearDecimalGenerator::value. It exists only when start and
// step both become whole after scaling by the format's minimum fraction digits: 1.25 and 0.5 with
// two digits become 125 and 50, but with one digit 1.25 would be 12.5 and the decimal path is
// used.
std::optional<LinearDecimalGenerator::Scaled> deriveScaled(const Decimal& start,
                                                           const Decimal& step,
                                                           const FillNumberFormat& format) {
    if (format.scientific || format.minFractionDigits < 0 ||
        format.minFractionDigits > LinearDecimalGenerator::kMaxScaledFractionDigits)
        return std::nullopt;
    const auto factor = fillDecimalPower(Decimal(10), format.minFractionDigits);
    if (!factor) return std::nullopt;
    const auto scaledStart = fillScaledInt64(start, *factor);
    const auto scaledStep = fillScaledInt64(step, *factor);
    if (!scaledStart || !scaledStep) return std::nullopt;
    return LinearDecimalGenerator::Scaled{*scaledStart, *scaledStep, format.minFractionDigits};
}

}  // namespace

// ---- repeat

std::optional<std::string> RepeatPatternGenerator::value(int64_t index) const {
    if (cycle.empty()) return std::nullopt;
    // The floor remainder stays in range for negative indexes: with a cycle of three, index -1
    // picks entry 2.
    return cycle[static_cast<size_t>(fillFloorMod(index, static_cast<int64_t>(cycle.size())))];
}

// ---- linear

std::optional<int64_t> fillScaledInt64(const Decimal& value, const Decimal& factor) {
    const auto product = Decimal::multiply(value, factor);
    if (!product.ok()) return std::nullopt;
    const auto whole = product.value.rounded(0);
    // A product that changes when rounded to a whole number still has a fraction, and an integer
    // would lose it.
    if (!whole.ok() || whole.value != product.value) return std::nullopt;
    const auto integer = product.value.toInt64();
    if (!integer || *integer >= LinearDecimalGenerator::kScaledLimit ||
        *integer <= -LinearDecimalGenerator::kScaledLimit)
        return std::nullopt;
    return integer;
}

// `scaled` is derived from this->format because the parameter has just been moved from. Members
// are initialised in declaration order, so `scaled` has to stay declared after `format`.
LinearDecimalGenerator::LinearDecimalGenerator(Decimal start, Decimal step, FillNumberFormat format)
    : start(start),
      step(step),
      format(std::move(format)),
      scaled(deriveScaled(start, step, this->format)) {}

std::optional<std::string> LinearDecimalGenerator::value(int64_t index) const {
    if (scaled) {
        // With start 125, step 50 and index 3 the sum is 275, rendered with two fraction digits.
        // An overflow here is not a failure: control falls through to decimalValue.
        int64_t product = 0, sum = 0;
        if (!__builtin_mul_overflow(scaled->step, index, &product) &&
            !__builtin_add_overflow(scaled->start, product, &sum)) {
            std::string text;
            format.renderTo(text, sum, scaled->fracDigits);
            return text;
        }
    }
    return decimalValue(index);
}

std::optional<std::string> LinearDecimalGenerator::decimalValue(int64_t index) const {
    const auto product = Decimal::multiply(step, Decimal(index));
    if (!product.ok()) return std::nullopt;
    const auto sum = Decimal::add(start, product.value);
    if (!sum.ok()) return std::nullopt;
    return format.render(sum.value);
}

// ---- growth

std::optional<std::string> GrowthDecimalGenerator::value(int64_t index) const {
    // A zero start stays zero whatever the power, so the answer does not depend on the power being
    // computable.
    if (start.isZero()) return format.render(Decimal());
    const auto power = fillDecimalPower(multiplier, index);
    if (!power) return std::nullopt;
    const auto product = Decimal::multiply(start, *power);
    if (!product.ok()) return std::nullopt;
    return format.render(product.value);
}

// ---- dates and times

int64_t fillLocalDayNumber(int64_t instant, FillTimeZone zone) {
    // Day 0 is Monday 2001-01-01, which fillBusinessDayNumber relies on. The floor puts instants
    // before it on negative days.
    return fillFloorDiv(instant + zone.secondsFromGMT, kSecondsPerDay);
}

// Numbers Monday to Friday without gaps: Friday, day 4, is 4 and the next Monday, day 7, is 5.
// Saturdays and Sundays have no number.
std::optional<int64_t> fillBusinessDayNumber(int64_t dayNumber) {
    const int64_t weekday = fillFloorMod(dayNumber, 7);  // 0 is Monday
    if (weekday > 4) return std::nullopt;
    return fillFloorDiv(dayNumber, 7) * 5 + weekday;
}

// The calendar and the renderer read the member `anchor`, not the moved-from parameter, so
// `anchor` must stay declared before both.
DateTimeGenerator::DateTimeGenerator(FillParsedDateTime anchor_, DateTimeFillUnit unit,
                                     int64_t step, bool endOfMonthAnchor, int64_t anchorDay)
    : anchor(std::move(anchor_)),
      unit(unit),
      step(step),
      endOfMonthAnchor(endOfMonthAnchor),
      anchorDay(anchorDay),
      calendar{anchor.zone},
      renderer(anchor.template_, anchor.zone) {}

std::optional<int64_t> DateTimeGenerator::date(int64_t index) const {
    int64_t n = 0;
    if (__builtin_mul_overflow(step, index, &n)) return std::nullopt;
    auto months = [&](int64_t perUnit) -> std::optional<int64_t> {
        const FillDateComponents c = calendar.components(anchor.date);
        if (!c.year || !c.month) return std::nullopt;
        int64_t moved = 0, total = 0;
        // Months are counted from year 0 so that a single floor division carries across years.
        // From 2024-01-31, one month on is 24289, which is year 2024, remainder 1, hence February.
        if (__builtin_mul_overflow(n, perUnit, &moved) ||
            __builtin_add_overflow(*c.year * 12 + (*c.month - 1), moved, &total))
            return std::nullopt;
        const int64_t year = fillFloorDiv(total, 12);
        const int64_t month = fillFloorMod(total, 12) + 1;
        if (year < 1 || year > 9999) return std::nullopt;
        const int64_t last = fillDaysInMonth(calendar, year, month);
        // The day is clamped afresh from anchorDay, so 31 January gives 29 February 2024 and then
        // 31 March again. With endOfMonthAnchor, 30 April is followed by 31 May instead of 30 May.
        const int64_t day = endOfMonthAnchor ? last : std::min(last, anchorDay);
        if (day < 1) return std::nullopt;
        return calendar.date({year, month, day, c.hour, c.minute, c.second});
    };
    auto timeOfDay = [&](int64_t perUnit) -> std::optional<int64_t> {
        // With a date, hours and smaller units carry into the neighbouring days.
        if (anchor.hasDate) return shifted(anchor.date, n, perUnit, calendar);
        // A time without a date wraps around midnight.
        using platform::Int128;
        // The 128-bit total cannot overflow for a 64-bit n and these unit sizes. From 23:30, one
        // hour on is 84600 + 3600 = 88200, which wraps to 1800, or 00:30.
        const Int128 total =
            static_cast<Int128>(anchor.secondsOfDay) + static_cast<Int128>(n) * perUnit;
        Int128 s = total % kSecondsPerDay;
        if (s < 0) s += kSecondsPerDay;
        const int64_t seconds = static_cast<int64_t>(s);
        return calendar.date({2001, 1, 1, seconds / 3600, seconds % 3600 / 60, seconds % 60});
    };
    switch (unit) {
        case DateTimeFillUnit::day:
            return shifted(anchor.date, n, kSecondsPerDay, calendar);
        case DateTimeFillUnit::week:
            return shifted(anchor.date, n, 7 * kSecondsPerDay, calendar);
        case DateTimeFillUnit::weekday: {
            // Days are the calendar days the anchor shows in its own offset.
            const int64_t day = fillLocalDayNumber(anchor.date, anchor.zone);
            // An anchor on a weekend gives no values. From Friday, day 4, a step of 1 moves
            // business day 4 to 5, which is week 1, weekday 0, so the target is day 7 and the
            // shift is 3 days.
            const auto business = fillBusinessDayNumber(day);
            if (!business) return std::nullopt;
            int64_t moved = 0, weeks = 0, target = 0, days = 0;
            if (__builtin_add_overflow(*business, n, &moved) ||
                __builtin_mul_overflow(fillFloorDiv(moved, 5), 7, &weeks) ||
                __builtin_add_overflow(weeks, fillFloorMod(moved, 5), &target) ||
                __builtin_sub_overflow(target, day, &days))
                return std::nullopt;
            // Shifting by whole days keeps the anchor's time of day.
            return shifted(anchor.date, days, kSecondsPerDay, calendar);
        }
        case DateTimeFillUnit::month:
            return months(1);
        case DateTimeFillUnit::quarter:
            return months(3);
        case DateTimeFillUnit::year:
            return months(12);
        case DateTimeFillUnit::hour:
            return timeOfDay(3600);
        case DateTimeFillUnit::minute:
            return timeOfDay(60);
        case DateTimeFillUnit::second:
            return timeOfDay(1);
    }
    return std::nullopt;
}

std::optional<std::string> DateTimeGenerator::value(int64_t index) const {
    const auto instant = date(index);
    if (!instant) return std::nullopt;
    std::string text;
    renderer.renderTo(text, calendar.components(*instant));
    return text;
}

// ---- lists

std::optional<std::string> CustomListGenerator::value(int64_t index) const {
    if (list.items.empty()) return std::nullopt;
    int64_t moved = 0, position = 0;
    if (__builtin_mul_overflow(stride, index, &moved) ||
        __builtin_add_overflow(startIndex, moved, &position))
        return std::nullopt;
    // Positions wrap at both ends: in a list of seven, position 7 is the first item and -1 the
    // last.
    const std::string& item = list.items[static_cast<size_t>(
        fillFloorMod(position, static_cast<int64_t>(list.items.size())))];
    switch (casing) {
        case FillListCasing::canonical:
            return item;
        case FillListCasing::uppercase:
            return fillchars::uppercased(item);
        case FillListCasing::lowercase:
            return lowercased(item);
    }
    return item;
}

// ---- text with a counting number

std::optional<std::string> TextNumberGenerator::value(int64_t index) const {
    const auto product = Decimal::multiply(step, Decimal(index));
    if (!product.ok()) return std::nullopt;
    const auto sum = Decimal::add(start, product.value);
    if (!sum.ok()) return std::nullopt;
    std::string number;
    sum.value.appendTo(number);
    std::string_view digits = number;
    // The sign is split off so that padding goes between it and the digits: -5 at width 3 gives
    // "-005".
    const bool negative = !digits.empty() && digits.front() == '-';
    if (negative) digits.remove_prefix(1);
    std::string out;
    for (size_t i = 0; i < runs.size(); ++i) {
        if (static_cast<int64_t>(i) == tokenRunIndex) {
            if (negative) out.push_back('-');
            if (minimumWidth > static_cast<int64_t>(digits.size()))
                out.append(static_cast<size_t>(minimumWidth) - digits.size(), '0');
            out.append(digits);
            continue;
        }
        // With a signed token, runs "T-" and "5" stand for -5: the "-" is dropped from the text
        // and comes back only while the number is negative, so counting up by 3 gives "T-5",
        // "T-2", "T1".
        std::string_view text = runs[i].text;
        // The number's own sign takes the place of a signed token's "-".
        if (signedToken && static_cast<int64_t>(i) + 1 == tokenRunIndex && !text.empty() &&
            text.back() == '-')
            text.remove_suffix(1);
        out.append(text);
    }
    return out;
}

}  // namespace tavrin::csv

namespace tavrin::csv {

FillLanePlan FillLanePlan::dateTime(const FillParsedDateTime& anchor, DateTimeFillUnit unit,
                                    int64_t step, bool endOfMonthAnchor,
                                    std::optional<int64_t> anchorDay, std::string explanation,
                                    int64_t seeds) {
    FillLanePlan plan;
    plan.mode = FillMode::dateTime(unit, step);
    // Without an explicit anchor day, the anchor's own day of month is the one later months are
    // clamped from.
    plan.generator = std::make_shared<DateTimeGenerator>(anchor, unit, step, endOfMonthAnchor,
                                                         anchorDay.value_or(anchor.dayOfMonth));
    plan.explanation = std::move(explanation);
    plan.seedCount = seeds;
    return plan;
}

}  // namespace tavrin::csv
