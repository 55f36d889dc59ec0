#pragma once
// The six value generators of fill plans. Each is an immutable value that
// computes the text of any step index directly from its fields, in constant
// time and in the shape of the seeds; none when the value cannot be produced.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "csv/fill/FillDateTime.h"
#include "csv/fill/FillModel.h"
#include "csv/fill/FillNumber.h"

namespace tavrin::csv {

// The seeds as a cycle: index i gives cycle[i mod count] (index -1 the last).
class RepeatPatternGenerator final : public FillGenerator {
public:
    explicit RepeatPatternGenerator(std::vector<std::string> cycle) : cycle(std::move(cycle)) {}
    std::optional<std::string> value(int64_t index) const override;

    const std::vector<std::string> cycle;
};

// start + step × i in the seed's format. When start and step are exact at
// the seed's fraction digits (and the seed has no exponent), the values are
// computed as scaled 64-bit integers; near the 64-bit limit, and otherwise,
// with exact decimal arithmetic. Both paths write the same text.
class LinearDecimalGenerator final : public FillGenerator {
public:
    struct Scaled {
        int64_t start = 0;
        int64_t step = 0;
        int64_t fracDigits = 0;
        bool operator==(const Scaled&) const = default;
    };
    // Scaled integers stay below 2^61 - 1 in magnitude.
    static constexpr int64_t kScaledLimit = (int64_t{1} << 61) - 1;
    static constexpr int64_t kMaxScaledFractionDigits = 12;

    LinearDecimalGenerator(Decimal start, Decimal step, FillNumberFormat format);
    std::optional<std::string> value(int64_t index) const override;
    // The decimal path alone (the fast path must agree with it).
    std::optional<std::string> decimalValue(int64_t index) const;

    const Decimal start;
    const Decimal step;
    const FillNumberFormat format;
    const std::optional<Scaled> scaled;
};

// value × factor as an exact integer below 2^61 - 1 in magnitude, or none.
std::optional<int64_t> fillScaledInt64(const Decimal& value, const Decimal& factor);

// start × multiplier^i in the seed's format.
class GrowthDecimalGenerator final : public FillGenerator {
public:
    GrowthDecimalGenerator(Decimal start, Decimal multiplier, FillNumberFormat format)
        : start(start), multiplier(multiplier), format(std::move(format)) {}
    std::optional<std::string> value(int64_t index) const override;

    const Decimal start;
    const Decimal multiplier;
    const FillNumberFormat format;
};

// The anchor moved by step × i units of the calendar, written with the
// anchor's pattern and offset.
class DateTimeGenerator final : public FillGenerator {
public:
    DateTimeGenerator(FillParsedDateTime anchor, DateTimeFillUnit unit, int64_t step,
                      bool endOfMonthAnchor, int64_t anchorDay);
    std::optional<std::string> value(int64_t index) const override;
    // The instant of index i, or none (outside years 1…9999, a business-day
    // series from a weekend, an overflow).
    std::optional<int64_t> date(int64_t index) const;

    const FillParsedDateTime anchor;
    const DateTimeFillUnit unit;
    const int64_t step;
    const bool endOfMonthAnchor;
    const int64_t anchorDay;
    const FillCalendar calendar;
    const FillTemplateRenderer renderer;
};

// The business-day number of a civil day number (days since 2001-01-01, a
// Monday): five numbers per week, none for Saturday and Sunday.
std::optional<int64_t> fillBusinessDayNumber(int64_t dayNumber);
// The civil day number of an instant in its own offset (the calendar day the
// text shows), counted from 2001-01-01.
int64_t fillLocalDayNumber(int64_t instant, FillTimeZone zone);

// The item (startIndex + stride × i) mod count of a list, in the seed's casing.
class CustomListGenerator final : public FillGenerator {
public:
    CustomListGenerator(FillList list, int64_t startIndex, int64_t stride, FillListCasing casing)
        : list(std::move(list)), startIndex(startIndex), stride(stride), casing(casing) {}
    std::optional<std::string> value(int64_t index) const override;

    const FillList list;
    const int64_t startIndex;
    const int64_t stride;
    const FillListCasing casing;
};

// The first seed's runs with one numeric run replaced by start + step × i.
class TextNumberGenerator final : public FillGenerator {
public:
    TextNumberGenerator(std::vector<FillTextNumberTokens::Run> runs, int64_t tokenRunIndex,
                        Decimal start, Decimal step, int64_t minimumWidth, bool signedToken)
        : runs(std::move(runs)),
          tokenRunIndex(tokenRunIndex),
          start(start),
          step(step),
          minimumWidth(minimumWidth),
          signedToken(signedToken) {}
    std::optional<std::string> value(int64_t index) const override;

    const std::vector<FillTextNumberTokens::Run> runs;
    const int64_t tokenRunIndex;
    const Decimal start;
    const Decimal step;
    const int64_t minimumWidth;
    const bool signedToken;
};

}  // namespace tavrin::csv
