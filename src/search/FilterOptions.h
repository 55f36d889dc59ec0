#pragma once
// A line filter as one value: ordered conditions, the joiners between them,
// the exclude switch, an optional severity gate, record scoping of log
// signals and the log context a run classifies lines with. Stored as JSON
// with explicit keys inside saved filters.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "search/FilterSeams.h"

namespace tavrin::search {

// `and` and `or` are reserved words in C++, hence the trailing underscore.
enum class FilterCombinator { and_, or_ };

std::string_view toRaw(FilterCombinator combinator);
std::optional<FilterCombinator> filterCombinatorFromRaw(std::string_view raw);
inline FilterCombinator opposite(FilterCombinator c) {
    return c == FilterCombinator::and_ ? FilterCombinator::or_ : FilterCombinator::and_;
}

struct FilterCondition {
    std::string query;
    bool caseSensitive = false;
    bool wholeWord = false;
    bool regex = false;
    bool negate = false;
    std::optional<LogSeverityRange> severity;
    std::optional<LogTimeWindow> timeWindow;

    // No query, no severity, no time window: the row constrains nothing.
    bool isEmpty() const { return query.empty() && !severity && !timeWindow; }
    // A severity row or a time row.
    bool isSignal() const { return severity || timeWindow; }

    // The short text of the row in the filter bar's summary. `timeZone` is an
    // ICU zone identifier; none means the current zone.
    std::string label(const std::optional<std::string>& timeZone) const;
    static std::string windowSummary(const LogTimeWindow& window,
                                     const std::optional<std::string>& timeZone);

    bool operator==(const FilterCondition&) const = default;

    nlohmann::ordered_json toJson() const;
    static std::expected<FilterCondition, std::string> fromJson(const nlohmann::json& json);
};

struct FilterOptions {
    std::vector<FilterCondition> conditions;
    FilterCombinator combinator = FilterCombinator::or_;
    std::vector<FilterCombinator> joiners;
    bool exclude = false;
    std::optional<LogSeverityRange> severityGate;
    bool recordScopedSignals = true;
    std::optional<LogFilterContext> logContext;  // never stored, never compared

    // No rows, combinator or, no joiners, no gate, record scoping on.
    static const FilterOptions& empty();

    // The joiner between row i and row i + 1.
    FilterCombinator effectiveJoiner(size_t i) const {
        return i < joiners.size() ? joiners[i] : combinator;
    }
    bool hasSignalConditions() const;
    std::optional<FilterCombinator> uniformJoiner() const;
    bool hasActiveNegation() const;
    FilterOptions normalized() const;

    // Compares everything but the log context.
    bool operator==(const FilterOptions& other) const {
        return conditions == other.conditions && combinator == other.combinator &&
               joiners == other.joiners && exclude == other.exclude &&
               severityGate == other.severityGate &&
               recordScopedSignals == other.recordScopedSignals;
    }

    nlohmann::ordered_json toJson() const;
    static std::expected<FilterOptions, std::string> fromJson(const nlohmann::json& json);
    // Parses JSON text first; malformed text is an error like any other.
    static std::expected<FilterOptions, std::string> fromJsonText(std::string_view text);
};

// JSON forms of the nested log values, as stored inside filters. Dates are
// seconds since 2001-01-01 00:00:00 UTC.
nlohmann::ordered_json severityRangeToJson(const LogSeverityRange& range);
std::expected<LogSeverityRange, std::string> severityRangeFromJson(const nlohmann::json& json);
nlohmann::ordered_json timeWindowToJson(const LogTimeWindow& window);
std::expected<LogTimeWindow, std::string> timeWindowFromJson(const nlohmann::json& json);

}  // namespace tavrin::search
