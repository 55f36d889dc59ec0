/*
 * Turns fill units and fill errors into text and supplies the named lists that list series walk
 * through. Unit lookup runs backward through the same switch that writes the names, so the two
 * directions cannot disagree. Built-in lists come from a constant table; user lists are read from
 * the user defaults, checked in two stages and appended after the built-in ones. No state is kept
 * between calls except that table.
 */
#include "csv/fill/FillModel.h"

#include <nlohmann/json.hpp>

#include <unordered_set>

#include "csv/CSVAnalysis.h"
#include "platform/UserDefaults.h"

namespace tavrin::csv {

namespace {
// Parsing a raw name searches this array, so a new unit needs an entry here as well as a case in
// toRaw, or its name is not recognised.
constexpr std::array<DateTimeFillUnit, 9> kAllUnits = {
    DateTimeFillUnit::day,   DateTimeFillUnit::weekday, DateTimeFillUnit::week,
    DateTimeFillUnit::month, DateTimeFillUnit::quarter, DateTimeFillUnit::year,
    DateTimeFillUnit::hour,  DateTimeFillUnit::minute,  DateTimeFillUnit::second,
};
}  // namespace

std::string_view toRaw(DateTimeFillUnit unit) {
    switch (unit) {
        case DateTimeFillUnit::day:
            return "day";
        case DateTimeFillUnit::weekday:
            return "weekday";
        case DateTimeFillUnit::week:
            return "week";
        case DateTimeFillUnit::month:
            return "month";
        case DateTimeFillUnit::quarter:
            return "quarter";
        case DateTimeFillUnit::year:
            return "year";
        case DateTimeFillUnit::hour:
            return "hour";
        case DateTimeFillUnit::minute:
            return "minute";
        case DateTimeFillUnit::second:
            return "second";
    }
    // Reached just for a value outside the enumerators; the switch has no default.
    return "day";
}

std::optional<DateTimeFillUnit> dateTimeFillUnitFromRaw(std::string_view raw) {
    for (DateTimeFillUnit unit : kAllUnits) {
        if (toRaw(unit) == raw) return unit;
    }
    return std::nullopt;
}

std::string displayName(DateTimeFillUnit unit) {
    std::string name(toRaw(unit));
    // Plain ASCII arithmetic: 'm' - 'a' + 'A' is 'M'. It relies on raw names being non-empty and
    // starting with a lower-case letter.
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

const std::array<DateTimeFillUnit, 9>& allDateTimeFillUnits() {
    return kAllUnits;
}

std::string FillError::message() const {
    if (const auto* p = std::get_if<ParseFailure>(&value)) {
        return "Cannot create a " + p->kind + " series because \u201C" + p->text +
               "\u201D is not a valid " + lowercased(p->kind) + ".";
    }
    if (const auto* s = std::get_if<InvalidStop>(&value)) return s->message;
    if (std::holds_alternative<Overflow>(value)) return "The series overflows the supported range.";
    return "The source selection is empty.";
}

// Built on the first call and kept for the rest of the program, so the reference stays valid. Item
// order is the cyclic order: weekdays start with Sunday at index 0.
const std::vector<FillList>& FillList::builtIn() {
    static const std::vector<FillList> lists = {
        {"weekdays.full",
         {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"}},
        {"weekdays.abbr", {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"}},
        {"months.full",
         {"January", "February", "March", "April", "May", "June", "July", "August", "September",
          "October", "November", "December"}},
        {"months.abbr",
         {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"}},
    };
    return lists;
}

std::vector<FillList> FillList::userLists(const platform::UserDefaults& defaults) {
    const auto stored = defaults.jsonValue(std::string(kCustomFillListsKey));
    if (!stored || !stored->is_array()) return {};
    // Every element must be a list of texts, or the user has no lists at all.
    std::vector<std::vector<std::string>> candidates;
    // The shape of the whole value is checked before any list is built: one non-text item discards
    // everything, while a short or repeating list below drops just itself.
    candidates.reserve(stored->size());
    for (const auto& inner : *stored) {
        if (!inner.is_array()) return {};
        std::vector<std::string> items;
        items.reserve(inner.size());
        for (const auto& item : inner) {
            if (!item.is_string()) return {};
            items.push_back(item.get<std::string>());
        }
        candidates.push_back(std::move(items));
    }
    std::vector<FillList> lists;
    for (size_t i = 0; i < candidates.size(); ++i) {
        // A skipped list keeps its position: ids may have gaps.
        if (candidates[i].size() < 2 || hasCaseInsensitiveDuplicates(candidates[i])) continue;
        // The id uses the stored position, not the count of accepted lists: if the second of three
        // lists is rejected, the others are "user.0" and "user.2".
        lists.push_back({"user." + std::to_string(i), std::move(candidates[i])});
    }
    return lists;
}

std::vector<FillList> FillList::allLists() {
    std::vector<FillList> lists = builtIn();
    auto user = userLists(platform::UserDefaults::standard());
    lists.insert(lists.end(), std::make_move_iterator(user.begin()),
                 std::make_move_iterator(user.end()));
    return lists;
}

bool FillList::hasCaseInsensitiveDuplicates(const std::vector<std::string>& items) {
    std::unordered_set<std::string> seen;
    for (const auto& item : items) {
        // insert reports false when the lower-cased text is already in the set, so "Mon" and "MON"
        // count as duplicates.
        if (!seen.insert(lowercased(item)).second) return true;
    }
    return false;
}

}  // namespace tavrin::csv
