#pragma once
// Severity of log lines: the level scale, the built-in level words, the
// severity gates that filters use, and the user's ordered severity patterns
// with their JSON coding.

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::lognav {

// Ordered by raw value; `none` is a real level (the line has no severity).
enum class LogSeverity : uint8_t { none = 0, trace, debug, info, notice, warn, error, fatal };

inline constexpr std::array<LogSeverity, 8> kAllLogSeverities = {
    LogSeverity::none,   LogSeverity::trace, LogSeverity::debug, LogSeverity::info,
    LogSeverity::notice, LogSeverity::warn,  LogSeverity::error, LogSeverity::fatal};

inline constexpr uint8_t toRaw(LogSeverity level) {
    return static_cast<uint8_t>(level);
}
std::optional<LogSeverity> logSeverityFromRaw(int64_t raw);
std::string_view displayName(LogSeverity level);

struct LevelWord {
    std::string_view word;
    LogSeverity level;
};

// The built-in level words, upper-case ASCII, in table order.
inline constexpr std::array<LevelWord, 20> kLevelWords = {{
    {"FATAL", LogSeverity::fatal},   {"CRITICAL", LogSeverity::fatal},
    {"PANIC", LogSeverity::fatal},   {"EMERG", LogSeverity::fatal},
    {"ALERT", LogSeverity::fatal},   {"ERROR", LogSeverity::error},
    {"ERR", LogSeverity::error},     {"SEVERE", LogSeverity::error},
    {"FAIL", LogSeverity::error},    {"FAILED", LogSeverity::error},
    {"WARN", LogSeverity::warn},     {"WARNING", LogSeverity::warn},
    {"NOTICE", LogSeverity::notice}, {"INFO", LogSeverity::info},
    {"DEBUG", LogSeverity::debug},   {"VERBOSE", LogSeverity::debug},
    {"FINE", LogSeverity::debug},    {"FINER", LogSeverity::debug},
    {"FINEST", LogSeverity::debug},  {"TRACE", LogSeverity::trace},
}};
inline constexpr size_t kLongestLevelWord = 8;

// The level of the upper-case word `bytes[start ..< start + length]`; none
// for any word that is not in the table (exact, case-sensitive).
std::optional<LogSeverity> levelForLevelWord(const uint8_t* bytes, size_t start, size_t length);
inline std::optional<LogSeverity> levelForLevelWord(std::string_view word) {
    return levelForLevelWord(reinterpret_cast<const uint8_t*>(word.data()), 0, word.size());
}

struct LogSeverityGatePreset;

// A severity gate: lines whose level lies in minimum...maximum pass.
struct LogSeverityRange {
    LogSeverity minimum = LogSeverity::none;
    LogSeverity maximum = LogSeverity::fatal;
    bool operator==(const LogSeverityRange&) const = default;

    // "Warn", "Info and above", "Warn to Error".
    std::string description() const;

    // The seven gate presets in menu order.
    static const std::array<LogSeverityGatePreset, 7>& gatePresets();
    // Title of the first preset whose range equals `range`.
    static std::optional<std::string_view> gateTitle(const LogSeverityRange& range);
    // Index of the first preset whose optional range equals `gate` (absent → 0).
    static std::optional<size_t> gatePresetIndex(const std::optional<LogSeverityRange>& gate);

    nlohmann::json toJson() const;
    static std::expected<LogSeverityRange, std::string> fromJson(const nlohmann::json& json);
};

struct LogSeverityGatePreset {
    std::string_view title;
    std::optional<LogSeverityRange> range;  // absent: no gate
};

// Keys of a stored object that this version does not read, kept to be written
// back unchanged. Its special members are defined where the JSON type is
// complete, so that this header needs only the JSON declarations.
struct UnknownJsonFields : std::map<std::string, nlohmann::json> {
    UnknownJsonFields();
    UnknownJsonFields(const UnknownJsonFields&);
    UnknownJsonFields(UnknownJsonFields&&) noexcept;
    UnknownJsonFields& operator=(const UnknownJsonFields&);
    UnknownJsonFields& operator=(UnknownJsonFields&&) noexcept;
    ~UnknownJsonFields();
    bool operator==(const UnknownJsonFields&) const;
};

// One user pattern. Keys of the stored object other than the four known ones
// are kept in `unknownFields` and written back unchanged.
struct LogSeverityPattern {
    std::string pattern;
    bool regex = false;
    bool caseSensitive = false;
    LogSeverity level = LogSeverity::none;
    UnknownJsonFields unknownFields;

    bool operator==(const LogSeverityPattern&) const = default;

    // True for a non-empty, case-insensitive literal holding a non-ASCII
    // alphabetic character: the literal matcher folds ASCII letters only.
    bool requiresExactCase() const;

    nlohmann::ordered_json toJson() const;
    // Fails when one of the four known keys is missing or mistyped, or the
    // level is outside 0...7.
    static std::expected<LogSeverityPattern, std::string> fromJson(const nlohmann::json& json);
};

// The ordered user patterns; the first match wins.
struct LogSeverityRules {
    std::vector<LogSeverityPattern> patterns;
    bool operator==(const LogSeverityRules&) const = default;

    nlohmann::ordered_json toJson() const;
    static std::expected<LogSeverityRules, std::string> fromJson(const nlohmann::json& json);
};

}  // namespace tavrin::lognav
