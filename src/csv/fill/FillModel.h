#pragma once
// The vocabulary of fills. A fill extends a lane of the CSV grid (the cells
// of one column going down or up, or of one row going right or left) from the
// seed cells the user selected: the planner turns the seeds' texts into a
// plan, and the plan's generator writes the text of any cell of the lane.
//
// Everything here is a plain value without locks; the only outside input is
// the user default from which the user's own fill lists are read.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/Decimal.h"

namespace tavrin::platform {
class UserDefaults;
}

namespace tavrin::csv {

using platform::Decimal;

// ---- calendar units of date and time series

enum class DateTimeFillUnit { day, weekday, week, month, quarter, year, hour, minute, second };

std::string_view toRaw(DateTimeFillUnit unit);
// Exact, case-sensitive match of a raw value ("month"); anything else is none.
std::optional<DateTimeFillUnit> dateTimeFillUnitFromRaw(std::string_view raw);
// The raw value with its first letter in upper case ("Month").
std::string displayName(DateTimeFillUnit unit);
const std::array<DateTimeFillUnit, 9>& allDateTimeFillUnits();

// How list items are written: as the list stores them, or in upper or lower case.
enum class FillListCasing { canonical, uppercase, lowercase };

// The direction a fill extends its lanes: down and up fill along columns,
// right and left along rows; down and right write the cells after the seeds.
enum class FillDirection { down, up, right, left };

// Which destination cells a fill may write.
enum class FillDestinationPolicy { replace, emptyOnly };

// ---- the kind of series a lane continues

struct FillMode {
    // Each further cell adds `step` to the first seed's value.
    struct Linear {
        Decimal step;
        bool operator==(const Linear&) const = default;
    };
    // Each further cell multiplies by `multiplier`.
    struct Growth {
        Decimal multiplier;
        bool operator==(const Growth&) const = default;
    };
    // Each further cell moves `step` units of the calendar.
    struct DateTime {
        DateTimeFillUnit unit = DateTimeFillUnit::day;
        int64_t step = 1;
        bool operator==(const DateTime&) const = default;
    };
    // Each further cell moves `stride` items through the list `listID`,
    // wrapping around.
    struct CustomList {
        std::string listID;
        int64_t stride = 1;
        bool operator==(const CustomList&) const = default;
    };
    // The numeric run `tokenIndex` (among the first seed's digit runs) steps
    // by `step`; the other runs stay. An absent width is taken from the seed.
    struct TextNumber {
        int64_t tokenIndex = 0;
        Decimal step;
        std::optional<int64_t> minimumWidth;
        bool operator==(const TextNumber&) const = default;
    };
    // The planner detects the series from the seeds.
    struct Auto {
        bool operator==(const Auto&) const = default;
    };
    // The seeds are copied.
    struct Copy {
        bool operator==(const Copy&) const = default;
    };
    // The seeds repeat as a cycle.
    struct RepeatPattern {
        bool operator==(const RepeatPattern&) const = default;
    };

    enum class Kind {
        linear,
        growth,
        dateTime,
        customList,
        textNumber,
        auto_,
        copy,
        repeatPattern
    };

    std::variant<Linear, Growth, DateTime, CustomList, TextNumber, Auto, Copy, RepeatPattern>
        value = Auto{};

    static FillMode linear(Decimal step) { return {Linear{step}}; }
    static FillMode growth(Decimal multiplier) { return {Growth{multiplier}}; }
    static FillMode dateTime(DateTimeFillUnit unit, int64_t step) { return {DateTime{unit, step}}; }
    static FillMode customList(std::string listID, int64_t stride) {
        return {CustomList{std::move(listID), stride}};
    }
    static FillMode textNumber(int64_t tokenIndex, Decimal step,
                               std::optional<int64_t> minimumWidth) {
        return {TextNumber{tokenIndex, step, minimumWidth}};
    }
    static FillMode automatic() { return {Auto{}}; }
    static FillMode copy() { return {Copy{}}; }
    static FillMode repeatPattern() { return {RepeatPattern{}}; }

    Kind kind() const { return static_cast<Kind>(value.index()); }
    template <class T>
    const T* get() const {
        return std::get_if<T>(&value);
    }

    // Same case and equal payloads; decimals compare by value (1 == 1.0).
    bool operator==(const FillMode&) const = default;
};

// ---- failures of planning and filling

struct FillError {
    // `text` (a seed, list identifier or token) is not a valid `kind`.
    struct ParseFailure {
        std::string text;
        std::string kind;
        bool operator==(const ParseFailure&) const = default;
    };
    // A complete sentence built by whoever raises it.
    struct InvalidStop {
        std::string message;
        bool operator==(const InvalidStop&) const = default;
    };
    struct Overflow {
        bool operator==(const Overflow&) const = default;
    };
    struct EmptySource {
        bool operator==(const EmptySource&) const = default;
    };

    std::variant<ParseFailure, InvalidStop, Overflow, EmptySource> value = EmptySource{};

    static FillError parseFailure(std::string text, std::string kind) {
        return {ParseFailure{std::move(text), std::move(kind)}};
    }
    static FillError invalidStop(std::string message) { return {InvalidStop{std::move(message)}}; }
    static FillError overflow() { return {Overflow{}}; }
    static FillError emptySource() { return {EmptySource{}}; }

    // The user text.
    std::string message() const;

    bool operator==(const FillError&) const = default;
};

// ---- named lists that list series walk through

// The user default that holds the user's lists: an array of arrays of texts.
inline constexpr std::string_view kCustomFillListsKey = "TavrinCustomFillLists";

struct FillList {
    std::string id;
    std::vector<std::string> items;  // in their cyclic order

    bool operator==(const FillList&) const = default;

    // The four built-in lists: weekdays and months, full and abbreviated.
    static const std::vector<FillList>& builtIn();
    // The user's lists that pass validation ("user.<position>"); a missing
    // or malformed value gives none. Read afresh on every call.
    static std::vector<FillList> userLists(const platform::UserDefaults& defaults);
    // builtIn() followed by the user lists of the standard user defaults.
    static std::vector<FillList> allLists();
    // True when two items are equal after lower-casing.
    static bool hasCaseInsensitiveDuplicates(const std::vector<std::string>& items);
};

// ---- value generators

// Writes the text of the cell at a step index: index 0 is the first seed's
// cell, negative indexes step backward. A pure function of the index, so
// callers may ask for any index in any order; none when the value cannot be
// produced (an arithmetic failure or a date the calendar cannot represent).
class FillGenerator {
public:
    virtual ~FillGenerator() = default;
    virtual std::optional<std::string> value(int64_t index) const = 0;
};

struct FillParsedDateTime;

// The outcome of planning one lane.
struct FillLanePlan {
    // The series realised; never `auto` (an automatic plan records the mode
    // it detected).
    FillMode mode;
    std::shared_ptr<const FillGenerator> generator;
    // One line for the user that says what the fill will do.
    std::string explanation;
    int64_t seedCount = 0;

    // Plans a lane from its seeds (first seed first) in the given mode.
    static std::expected<FillLanePlan, FillError> plan(const std::vector<std::string>& seeds,
                                                       const FillMode& mode,
                                                       const std::vector<FillList>& lists);

    // A date/time plan anchored at `anchor`: the generator's calendar and
    // renderer follow the anchor's zone and pattern; an absent anchor day is
    // the anchor's day of month.
    static FillLanePlan dateTime(const FillParsedDateTime& anchor, DateTimeFillUnit unit,
                                 int64_t step, bool endOfMonthAnchor,
                                 std::optional<int64_t> anchorDay, std::string explanation,
                                 int64_t seeds);
};

}  // namespace tavrin::csv
