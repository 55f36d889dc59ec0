#pragma once
// The user's ordered severity patterns, one application-wide list in the
// user defaults. Elements that do not read as a pattern are kept as they
// were, at their place, and written back unchanged, so that other versions
// of the editor sharing the same defaults lose nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lognav/LogSeverity.h"

namespace tavrin::lognav {

namespace LogSeverityPatternStore {

inline constexpr const char* kDefaultsKey = "TavrinLogSeverityPatterns";
// When set (any value), save() writes nothing.
inline constexpr const char* kBenchSuiteVariable = "TAVRIN_BENCH_SUITE";

// One stored element: a decoded pattern, or any other JSON value kept as read
// (its JSON text).
struct StoredElement {
    std::variant<LogSeverityPattern, std::string> value;

    static StoredElement pattern(LogSeverityPattern p) { return {std::move(p)}; }
    static StoredElement opaque(std::string jsonText) { return {std::move(jsonText)}; }
    bool isPattern() const { return std::holds_alternative<LogSeverityPattern>(value); }
    const LogSeverityPattern* asPattern() const { return std::get_if<LogSeverityPattern>(&value); }
    bool operator==(const StoredElement&) const = default;
};

std::vector<StoredElement> loadStoredElements();
LogSeverityRules loadRules();
void save(const std::vector<StoredElement>& elements);

std::vector<StoredElement> decode(const std::optional<std::vector<uint8_t>>& data);
std::optional<std::vector<uint8_t>> encode(const std::vector<StoredElement>& elements);

}  // namespace LogSeverityPatternStore

}  // namespace tavrin::lognav
