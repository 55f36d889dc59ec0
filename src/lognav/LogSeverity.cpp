/*
 * Turns severity levels, ranges and user patterns into JSON and back, names them for display, and
 * looks up built-in level words. Reading works from the outside in: the rules reader hands each
 * array element to the pattern reader, which checks its level number through the same helper as
 * the range reader. Each reader returns at its first problem, and that error text travels up to
 * the caller unchanged. The gate lookups search one shared preset table, so titles and indices
 * agree with each other.
 */
#include "lognav/LogSeverity.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <nlohmann/json.hpp>

#include <cstring>

namespace tavrin::lognav {

// The range check has to precede the cast: the enum is stored in a uint8_t, so 256 would wrap to 0
// and come back as none.
std::optional<LogSeverity> logSeverityFromRaw(int64_t raw) {
    if (raw < 0 || raw > 7) return std::nullopt;
    return static_cast<LogSeverity>(raw);
}

std::string_view displayName(LogSeverity level) {
    switch (level) {
        case LogSeverity::none:
            return "None";
        case LogSeverity::trace:
            return "Trace";
        case LogSeverity::debug:
            return "Debug";
        case LogSeverity::info:
            return "Info";
        case LogSeverity::notice:
            return "Notice";
        case LogSeverity::warn:
            return "Warn";
        case LogSeverity::error:
            return "Error";
        case LogSeverity::fatal:
            return "Fatal";
    }
    // Reached only by a value outside the eight enumerators, which a cast can still produce;
    // without this return the function would run off its end.
    return "None";
}

std::optional<LogSeverity> levelForLevelWord(const uint8_t* bytes, size_t start, size_t length) {
    // The shortest table word is ERR (3) and the longest is CRITICAL (8), so other lengths are
    // refused before any byte is read. A longer word added to the table would never match until
    // kLongestLevelWord is raised.
    if (length < 3 || length > kLongestLevelWord) return std::nullopt;
    const uint8_t* word = bytes + start;
    for (const auto& entry : kLevelWords) {
        // Lengths are compared first, so ERRO matches neither ERR nor ERROR and memcmp stays
        // inside both buffers.
        if (entry.word.size() == length && std::memcmp(entry.word.data(), word, length) == 0)
            return entry.level;
    }
    return std::nullopt;
}

std::string LogSeverityRange::description() const {
    // Equality is tested before the fatal test, so fatal to fatal reads "Fatal" and not "Fatal and
    // above".
    if (minimum == maximum) return std::string(displayName(minimum));
    if (maximum == LogSeverity::fatal) return std::string(displayName(minimum)) + " and above";
    return std::string(displayName(minimum)) + " to " + std::string(displayName(maximum));
}

nlohmann::json LogSeverityRange::toJson() const {
    nlohmann::ordered_json out;
    out["minimum"] = toRaw(minimum);
    out["maximum"] = toRaw(maximum);
    // The text round trip converts ordered_json to the declared return type. That type sorts its
    // keys, so maximum is written before minimum whatever the order of the assignments above.
    return nlohmann::json::parse(out.dump());
}

namespace {
std::expected<LogSeverity, std::string> levelMember(const nlohmann::json& json, const char* key) {
    auto it = json.find(key);
    if (it == json.end()) return std::unexpected(std::string("missing \"") + key + "\"");
    if (!it->is_number_integer())
        return std::unexpected(std::string("\"") + key + "\" is not an integer");
    // An unsigned value above 7 is replaced by 8, which logSeverityFromRaw refuses, so a number
    // too large for int64_t is never converted. A value of 3000000000 becomes 8, while -1 is
    // stored as signed, passes through as it is and is refused there.
    auto level = logSeverityFromRaw(
        it->is_number_unsigned() && it->get<uint64_t>() > 7 ? 8 : it->get<int64_t>());
    if (!level) return std::unexpected(std::string("\"") + key + "\" is not a severity level");
    return *level;
}
}  // namespace

std::expected<LogSeverityRange, std::string> LogSeverityRange::fromJson(
    const nlohmann::json& json) {
    // Keys other than the two levels are ignored here, unlike in LogSeverityPattern, which keeps
    // them.
    if (!json.is_object()) return std::unexpected("not an object");
    auto minimum = levelMember(json, "minimum");
    if (!minimum) return std::unexpected(minimum.error());
    auto maximum = levelMember(json, "maximum");
    if (!maximum) return std::unexpected(maximum.error());
    return LogSeverityRange{*minimum, *maximum};
}

const std::array<LogSeverityGatePreset, 7>& LogSeverityRange::gatePresets() {
    // Built once on the first call, so the returned reference stays valid. Positions matter to
    // callers of gatePresetIndex: moving an entry changes the index that a gate maps to.
    static const std::array<LogSeverityGatePreset, 7> presets = {{
        {"Severity: Any", std::nullopt},
        {"Warn and above", LogSeverityRange{LogSeverity::warn, LogSeverity::fatal}},
        {"Error and above", LogSeverityRange{LogSeverity::error, LogSeverity::fatal}},
        {"Fatal only", LogSeverityRange{LogSeverity::fatal, LogSeverity::fatal}},
        {"Info and above", LogSeverityRange{LogSeverity::info, LogSeverity::fatal}},
        {"Debug and below", LogSeverityRange{LogSeverity::trace, LogSeverity::debug}},
        {"No severity", LogSeverityRange{LogSeverity::none, LogSeverity::none}},
    }};
    return presets;
}

std::optional<std::string_view> LogSeverityRange::gateTitle(const LogSeverityRange& range) {
    for (const auto& preset : gatePresets()) {
        // An entry without a range equals no range, so "Severity: Any" is never returned here. A
        // range of none to fatal passes every level but matches no preset and gives nullopt.
        if (preset.range == range) return preset.title;
    }
    return std::nullopt;
}

std::optional<size_t> LogSeverityRange::gatePresetIndex(
    const std::optional<LogSeverityRange>& gate) {
    const auto& presets = gatePresets();
    for (size_t i = 0; i < presets.size(); ++i) {
        // Two empty optionals compare equal, which is how an absent gate finds entry 0. Warn to
        // fatal gives 1, and warn to error gives nullopt.
        if (presets[i].range == gate) return i;
    }
    return std::nullopt;
}

UnknownJsonFields::UnknownJsonFields() = default;
UnknownJsonFields::UnknownJsonFields(const UnknownJsonFields&) = default;
UnknownJsonFields::UnknownJsonFields(UnknownJsonFields&&) noexcept = default;
UnknownJsonFields& UnknownJsonFields::operator=(const UnknownJsonFields&) = default;
UnknownJsonFields& UnknownJsonFields::operator=(UnknownJsonFields&&) noexcept = default;
UnknownJsonFields::~UnknownJsonFields() = default;
bool UnknownJsonFields::operator==(const UnknownJsonFields& other) const {
    // Binding to the base type selects the map's own comparison; writing *this == other would call
    // this operator again without end.
    const std::map<std::string, nlohmann::json>& mine = *this;
    return mine == other;
}

// Being alphabetic is the test, not having two cases: "café" and "中" give true, while "→ done"
// gives false because the arrow is no letter.
bool LogSeverityPattern::requiresExactCase() const {
    if (regex || caseSensitive || pattern.empty()) return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(pattern.data());
    int32_t length = static_cast<int32_t>(pattern.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        // U8_NEXT moves i past the whole sequence, which is what ends the loop. Ill-formed bytes
        // yield a negative c, fail the test below and are skipped.
        U8_NEXT(bytes, i, length, c);
        if (c > 0x7F && u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    }
    return false;
}

namespace {
// Both directions rely on this list. If a new member were coded but not listed, fromJson would
// also file it under unknownFields, and toJson would then overwrite the current value with that
// old copy.
constexpr std::array<const char*, 4> kPatternKeys = {"pattern", "regex", "caseSensitive", "level"};
bool isKnownPatternKey(const std::string& key) {
    for (const char* known : kPatternKeys) {
        if (key == known) return true;
    }
    return false;
}
}  // namespace

nlohmann::ordered_json LogSeverityPattern::toJson() const {
    nlohmann::ordered_json out;
    out["pattern"] = pattern;
    out["regex"] = regex;
    out["caseSensitive"] = caseSensitive;
    out["level"] = toRaw(level);
    for (const auto& [key, value] : unknownFields) {
        // An entry named like a known key never overrides it.
        if (isKnownPatternKey(key)) continue;
        out[key] = nlohmann::ordered_json::parse(value.dump());
    }
    return out;
}

std::expected<LogSeverityPattern, std::string> LogSeverityPattern::fromJson(
    const nlohmann::json& json) {
    if (!json.is_object()) return std::unexpected("not an object");
    LogSeverityPattern out;
    auto text = json.find("pattern");
    if (text == json.end() || !text->is_string())
        return std::unexpected("\"pattern\" missing or not a string");
    out.pattern = text->get<std::string>();
    auto regex = json.find("regex");
    if (regex == json.end() || !regex->is_boolean())
        return std::unexpected("\"regex\" missing or not a boolean");
    out.regex = regex->get<bool>();
    auto caseSensitive = json.find("caseSensitive");
    if (caseSensitive == json.end() || !caseSensitive->is_boolean()) {
        return std::unexpected("\"caseSensitive\" missing or not a boolean");
    }
    out.caseSensitive = caseSensitive->get<bool>();
    auto level = levelMember(json, "level");
    if (!level) return std::unexpected(level.error());
    out.level = *level;
    // Whatever is not a known key is copied as it stands, so toJson can write it back after the
    // four known ones.
    for (auto it = json.begin(); it != json.end(); ++it) {
        if (!isKnownPatternKey(it.key())) out.unknownFields[it.key()] = it.value();
    }
    return out;
}

nlohmann::ordered_json LogSeverityRules::toJson() const {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& pattern : patterns) list.push_back(pattern.toJson());
    nlohmann::ordered_json out;
    out["patterns"] = std::move(list);
    return out;
}

std::expected<LogSeverityRules, std::string> LogSeverityRules::fromJson(
    const nlohmann::json& json) {
    if (!json.is_object()) return std::unexpected("not an object");
    auto list = json.find("patterns");
    if (list == json.end() || !list->is_array())
        return std::unexpected("\"patterns\" missing or not an array");
    LogSeverityRules out;
    for (const auto& element : *list) {
        auto pattern = LogSeverityPattern::fromJson(element);
        // One bad element fails the whole list, whereas LogSeverityPatternStore::decode keeps such
        // an element and goes on.
        if (!pattern) return std::unexpected(pattern.error());
        out.patterns.push_back(std::move(*pattern));
    }
    return out;
}

}  // namespace tavrin::lognav
