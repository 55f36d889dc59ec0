/*
 * Converts filters and their rows to and from JSON, gives rows a short text, and rewrites
 * excluding filters into equivalent negated ones. Reading runs from the outside in: text is
 * parsed, the filter object is walked key by key, and each row goes to the condition reader; the
 * first error ends the read and is returned as a message, so a partly read filter never comes out.
 * Writing follows the same nesting with ordered objects, which keep keys in the order they are
 * added. The small helpers at the top decide between missing, mistyped and present keys for both
 * readers.
 */
#include "search/FilterOptions.h"

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <memory>

#include "platform/Clock.h"

namespace tavrin::search {

namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// A key is treated as missing when absent or null.
const Json* find(const Json& object, const char* key) {
    // The pointer refers into the object passed in, so it is valid only while that object lives
    // unchanged.
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string typeError(const char* key, const char* expected) {
    return std::string("Expected ") + expected + " for key \"" + key + "\"";
}

// Keeps three results apart: an error for a value of another type (0 and 1 are not accepted as
// Booleans), an empty optional for a missing key, and the value itself. Callers choose their own
// default for the empty case.
std::expected<std::optional<bool>, std::string> optionalBool(const Json& object, const char* key) {
    const Json* value = find(object, key);
    if (value == nullptr) return std::optional<bool>{};
    if (!value->is_boolean()) return std::unexpected(typeError(key, "a Boolean"));
    return std::optional<bool>{value->get<bool>()};
}

std::expected<bool, std::string> requiredBool(const Json& object, const char* key) {
    auto value = optionalBool(object, key);
    if (!value) return std::unexpected(value.error());
    if (!*value) return std::unexpected(std::string("Missing key \"") + key + "\"");
    // The outer layer is the expected and the inner one the optional; both were checked above.
    return **value;
}

std::expected<FilterCombinator, std::string> combinatorFromJson(const Json& value,
                                                                const char* key) {
    if (!value.is_string()) return std::unexpected(typeError(key, "a string"));
    const auto c = filterCombinatorFromRaw(value.get_ref<const std::string&>());
    if (!c) return std::unexpected("Unknown combinator \"" + value.get<std::string>() + "\"");
    return *c;
}

std::string formatDate(LogDate date, const std::optional<std::string>& timeZone) {
    UErrorCode status = U_ZERO_ERROR;
    // The fixed pattern and POSIX locale keep the text the same whatever the user's regional
    // settings are.
    icu::SimpleDateFormat formatter(icu::UnicodeString("yyyy-MM-dd HH:mm:ss"),
                                    icu::Locale("en_US_POSIX"), status);
    // Without a formatter the date becomes empty text, and the caller still builds its summary
    // around it.
    if (U_FAILURE(status)) return {};
    // Both ICU factories hand over ownership, and setTimeZone copies the zone, so it is freed
    // here. An identifier ICU does not know yields a zone that behaves like GMT, not null.
    std::unique_ptr<icu::TimeZone> zone(
        timeZone ? icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(*timeZone))
                 : icu::TimeZone::createDefault());
    formatter.setTimeZone(*zone);
    icu::UnicodeString text;
    formatter.format(date * 1000.0, text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

std::string_view toRaw(FilterCombinator combinator) {
    return combinator == FilterCombinator::and_ ? "and" : "or";
}

// The match is exact: "AND" or an empty string gives no value, which the JSON reader turns into an
// error.
std::optional<FilterCombinator> filterCombinatorFromRaw(std::string_view raw) {
    if (raw == "and") return FilterCombinator::and_;
    if (raw == "or") return FilterCombinator::or_;
    return std::nullopt;
}

// Written in field order (minimum, then maximum), as every stored filter has it.
Ordered severityRangeToJson(const LogSeverityRange& range) {
    Ordered json = Ordered::object();
    json["minimum"] = static_cast<int>(range.minimum);
    json["maximum"] = static_cast<int>(range.maximum);
    return json;
}

std::expected<LogSeverityRange, std::string> severityRangeFromJson(const Json& json) {
    return LogSeverityRange::fromJson(json);
}

Ordered timeWindowToJson(const LogTimeWindow& window) {
    return window.toJson();
}

std::expected<LogTimeWindow, std::string> timeWindowFromJson(const Json& json) {
    return LogTimeWindow::fromJson(json);
}

std::string FilterCondition::windowSummary(const LogTimeWindow& window,
                                           const std::optional<std::string>& timeZone) {
    if (window.from && window.to)
        return formatDate(*window.from, timeZone) + " to " + formatDate(*window.to, timeZone);
    if (window.from) return "from " + formatDate(*window.from, timeZone);
    if (window.to) return "until " + formatDate(*window.to, timeZone);
    return "any time";
}

// Severity comes before time and time before the query, so a row holding several shows only the
// first. Negation is not part of the text.
std::string FilterCondition::label(const std::optional<std::string>& timeZone) const {
    if (severity) {
        const auto title = LogSeverityRange::gateTitle(*severity);
        return "Severity " + (title ? std::string(*title) : severity->description());
    }
    if (timeWindow) return "Time " + windowSummary(*timeWindow, timeZone);
    return query;
}

Ordered FilterCondition::toJson() const {
    Ordered json = Ordered::object();
    json["query"] = query;
    json["caseSensitive"] = caseSensitive;
    json["wholeWord"] = wholeWord;
    json["regex"] = regex;
    json["negate"] = negate;
    // The signal keys are written only when set; their absence is what the reader takes as a row
    // without that signal.
    if (severity) json["severity"] = severityRangeToJson(*severity);
    if (timeWindow) json["timeWindow"] = timeWindowToJson(*timeWindow);
    return json;
}

// The query and the two matching flags must be present, though the query may be empty; regex and
// negate default to false. Keys not looked up here are ignored.
std::expected<FilterCondition, std::string> FilterCondition::fromJson(const Json& json) {
    if (!json.is_object()) return std::unexpected(std::string("Expected a condition object"));
    FilterCondition c;
    const Json* query = find(json, "query");
    if (query == nullptr) return std::unexpected(std::string("Missing key \"query\""));
    if (!query->is_string()) return std::unexpected(typeError("query", "a string"));
    c.query = query->get<std::string>();
    auto caseSensitive = requiredBool(json, "caseSensitive");
    if (!caseSensitive) return std::unexpected(caseSensitive.error());
    c.caseSensitive = *caseSensitive;
    auto wholeWord = requiredBool(json, "wholeWord");
    if (!wholeWord) return std::unexpected(wholeWord.error());
    c.wholeWord = *wholeWord;
    auto regex = optionalBool(json, "regex");
    if (!regex) return std::unexpected(regex.error());
    c.regex = regex->value_or(false);
    auto negate = optionalBool(json, "negate");
    if (!negate) return std::unexpected(negate.error());
    c.negate = negate->value_or(false);
    if (const Json* severity = find(json, "severity")) {
        auto range = severityRangeFromJson(*severity);
        if (!range) return std::unexpected(range.error());
        c.severity = *range;
    }
    if (const Json* window = find(json, "timeWindow")) {
        auto w = timeWindowFromJson(*window);
        if (!w) return std::unexpected(w.error());
        c.timeWindow = *w;
    }
    return c;
}

const FilterOptions& FilterOptions::empty() {
    // Built on first use and shared from then on, so the returned reference stays valid for
    // callers that keep it.
    static const FilterOptions value{};
    return value;
}

bool FilterOptions::hasSignalConditions() const {
    for (const auto& c : conditions)
        if (c.isSignal()) return true;
    return false;
}

std::optional<FilterCombinator> FilterOptions::uniformJoiner() const {
    // With fewer than two rows nothing is joined, so the combinator stands in as the answer.
    if (conditions.size() < 2) return combinator;
    const FilterCombinator first = effectiveJoiner(0);
    // Rows number one more than joiners, hence i + 1. Three rows with joiners {and} and combinator
    // or compare and with or, the second being the fallback, and give no value.
    for (size_t i = 1; i + 1 < conditions.size(); ++i)
        if (effectiveJoiner(i) != first) return std::nullopt;
    return first;
}

bool FilterOptions::hasActiveNegation() const {
    // A negated row without content constrains nothing and so does not count.
    for (const auto& c : conditions)
        if (c.negate && !c.isEmpty()) return true;
    return false;
}

// Applies De Morgan's law: excluding "A or B" becomes "not A and not B" with exclude off. With
// mixed joiners there is no single joiner to swap, so the copy keeps exclude on and callers must
// still honour it.
FilterOptions FilterOptions::normalized() const {
    FilterOptions out = *this;
    const auto uniform = uniformJoiner();
    if (exclude && !conditions.empty() && uniform) {
        for (auto& c : out.conditions) c.negate = !c.negate;
        out.combinator = opposite(*uniform);
        // The list is rebuilt to exactly one joiner per gap: three rows give two, one row gives
        // none. The check for empty conditions above keeps the subtraction from wrapping around.
        out.joiners.assign(conditions.size() - 1, out.combinator);
        out.exclude = false;
    } else if (conditions.empty()) {
        out.exclude = false;
    }
    return out;
}

Ordered FilterOptions::toJson() const {
    Ordered json = Ordered::object();
    Ordered rows = Ordered::array();
    for (const auto& c : conditions) rows.push_back(c.toJson());
    json["conditions"] = std::move(rows);
    json["combinator"] = std::string(toRaw(combinator));
    // Joiners are written as held, without filling gaps from the combinator, so the list reads
    // back equal.
    Ordered joinerArray = Ordered::array();
    for (const auto j : joiners) joinerArray.push_back(std::string(toRaw(j)));
    json["joiners"] = std::move(joinerArray);
    json["exclude"] = exclude;
    if (severityGate) json["severityGate"] = severityRangeToJson(*severityGate);
    json["recordScopedSignals"] = recordScopedSignals;
    return json;
}

std::expected<FilterOptions, std::string> FilterOptions::fromJson(const Json& json) {
    if (!json.is_object()) return std::unexpected(std::string("Expected a filter object"));
    FilterOptions options;
    const Json* rows = find(json, "conditions");
    if (rows == nullptr) return std::unexpected(std::string("Missing key \"conditions\""));
    if (!rows->is_array()) return std::unexpected(typeError("conditions", "an array"));
    for (const auto& row : *rows) {
        auto c = FilterCondition::fromJson(row);
        if (!c) return std::unexpected(c.error());
        options.conditions.push_back(std::move(*c));
    }
    // Must be read before the joiners, whose fallback below copies it.
    if (const Json* combinator = find(json, "combinator")) {
        auto c = combinatorFromJson(*combinator, "combinator");
        if (!c) return std::unexpected(c.error());
        options.combinator = *c;
    }
    auto exclude = optionalBool(json, "exclude");
    if (!exclude) return std::unexpected(exclude.error());
    options.exclude = exclude->value_or(false);
    // A list that is present is taken at its own length, even when empty; effectiveJoiner supplies
    // the combinator for gaps it does not cover.
    if (const Json* joiners = find(json, "joiners")) {
        if (!joiners->is_array()) return std::unexpected(typeError("joiners", "an array"));
        for (const auto& j : *joiners) {
            auto c = combinatorFromJson(j, "joiners");
            if (!c) return std::unexpected(c.error());
            options.joiners.push_back(*c);
        }
    } else if (options.conditions.size() > 1) {
        // Without a stored list every gap gets the combinator: three rows with and become {and,
        // and}.
        options.joiners.assign(options.conditions.size() - 1, options.combinator);
    }
    if (const Json* gate = find(json, "severityGate")) {
        auto range = severityRangeFromJson(*gate);
        if (!range) return std::unexpected(range.error());
        options.severityGate = *range;
    }
    auto scoped = optionalBool(json, "recordScopedSignals");
    if (!scoped) return std::unexpected(scoped.error());
    // Unlike the other flags, a missing key here means true, matching the field's default.
    options.recordScopedSignals = scoped->value_or(true);
    return options;
}

std::expected<FilterOptions, std::string> FilterOptions::fromJsonText(std::string_view text) {
    // The last argument turns parse exceptions off; malformed text comes back as a discarded value
    // instead.
    Json json = Json::parse(text, nullptr, false);
    if (json.is_discarded()) return std::unexpected(std::string("The data is not valid JSON"));
    return fromJson(json);
}

}  // namespace tavrin::search
