/*
 * Classifies log lines by severity, reads ISO date stamps and tests for word characters, working
 * straight on raw bytes. A rule list is compiled once into a shared constant object;
 * classifySeverity then tries its substring rules in order and falls back on a table of built-in
 * level words. Names, range descriptions and gate titles come from constant tables that must agree
 * with the numeric severities. Timestamp reading is independent of severity and turns a stamp at a
 * given offset into seconds since 1970.
 */
#include "search/FilterSeams.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstring>

namespace tavrin::search {

namespace {

// displayName indexes this table with the numeric severity, so the order has to follow the enum's
// values from 0 to 7.
constexpr std::array<std::string_view, 8> kDisplayNames = {"None", "Trace", "Debug", "Info",
                                                           "Notice", "Warn", "Error", "Fatal"};

struct LevelWord {
    std::string_view word;
    LogSeverity level;
};
// Words must be upper-case ASCII and at most 8 bytes, the length of CRITICAL, because builtInLevel
// discards longer tokens before it looks here.
constexpr std::array<LevelWord, 20> kLevelWords = {{
    {"FATAL", LogSeverity::fatal},   {"CRITICAL", LogSeverity::fatal}, {"PANIC", LogSeverity::fatal},
    {"EMERG", LogSeverity::fatal},   {"ALERT", LogSeverity::fatal},    {"ERROR", LogSeverity::error},
    {"ERR", LogSeverity::error},     {"SEVERE", LogSeverity::error},   {"FAIL", LogSeverity::error},
    {"FAILED", LogSeverity::error},  {"WARN", LogSeverity::warn},      {"WARNING", LogSeverity::warn},
    {"NOTICE", LogSeverity::notice}, {"INFO", LogSeverity::info},      {"DEBUG", LogSeverity::debug},
    {"VERBOSE", LogSeverity::debug}, {"FINE", LogSeverity::debug},     {"FINER", LogSeverity::debug},
    {"FINEST", LogSeverity::debug},  {"TRACE", LogSeverity::trace},
}};

struct GatePreset {
    std::string_view title;
    LogSeverityRange range;
};
// Matched by exact equality of both ends. "Debug and below" starts at trace, so lines without a
// severity stay outside it.
constexpr std::array<GatePreset, 6> kGatePresets = {{
    {"Warn and above", {LogSeverity::warn, LogSeverity::fatal}},
    {"Error and above", {LogSeverity::error, LogSeverity::fatal}},
    {"Fatal only", {LogSeverity::fatal, LogSeverity::fatal}},
    {"Info and above", {LogSeverity::info, LogSeverity::fatal}},
    {"Debug and below", {LogSeverity::trace, LogSeverity::debug}},
    {"No severity", {LogSeverity::none, LogSeverity::none}},
}};

// Digits and underscore join a word, so ERROR_CODE and ERR2 are single tokens and do not count as
// ERROR or ERR.
bool isWordByte(uint8_t b) {
    return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_';
}

// Bounds the work on very long lines, for the substring rules as well as the built-in words.
constexpr size_t kClassifyLimit = 4096;

// The first known word decides, not the gravest one: "INFO retry after ERROR" gives info.
LogSeverity builtInLevel(const uint8_t* bytes, size_t count) {
    const size_t limit = std::min(count, kClassifyLimit);
    size_t i = 0;
    while (i < limit) {
        if (!isWordByte(bytes[i])) {
            ++i;
            continue;
        }
        const size_t start = i;
        while (i < limit && isWordByte(bytes[i])) ++i;
        // The limit cut this token in two. Its visible part could pass for a level, such as ERR
        // from a longer word, so give up instead of matching it. The read of bytes[limit] is in
        // range because count exceeds limit.
        if (i == limit && count > limit && isWordByte(bytes[limit])) return LogSeverity::none;
        const size_t length = i - start;
        if (length > 8) continue;
        bool upper = true;
        // One lower-case letter, digit or underscore disqualifies the token, which keeps "error"
        // in ordinary prose from setting a level.
        for (size_t k = start; k < i; ++k) upper = upper && bytes[k] >= 'A' && bytes[k] <= 'Z';
        if (!upper) continue;
        const std::string_view word(reinterpret_cast<const char*>(bytes + start), length);
        for (const auto& entry : kLevelWords)
            if (entry.word == word) return entry.level;
    }
    return LogSeverity::none;
}

// Reads exactly n digits. The position moves on only after success, but out may hold a partial
// value after a failure.
bool readDigits(const uint8_t* b, size_t count, size_t& at, size_t n, int64_t& out) {
    if (at + n > count) return false;
    out = 0;
    for (size_t k = 0; k < n; ++k) {
        const uint8_t c = b[at + k];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    at += n;
    return true;
}

// Days from 1970-01-01 in the Gregorian calendar. Years are counted from March, so the leap day
// falls at the end. For 1970-01-01: y is 1969, era 4, yoe 369, doy 306 and doe 135080, and 584388
// + 135080 - 719468 gives 0.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are shifted first to get the floor: -1
    // lands in era -1 with yoe 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * ((m + 9) % 12) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

// Keeps its own copy of the rules. The first matching rule in list order wins, ahead of any
// built-in word.
class CompiledLogSeverityRules {
public:
    explicit CompiledLogSeverityRules(LogSeverityRules rules) : rules_(std::move(rules)) {}
    LogSeverity classify(const uint8_t* bytes, size_t count) const {
        for (const auto& p : rules_.patterns) {
            // An empty pattern would be found at position 0 of every line, so it must be passed
            // by.
            if (p.pattern.empty() || p.regex) continue;
            const std::string_view line(reinterpret_cast<const char*>(bytes), std::min(count, kClassifyLimit));
            if (p.caseSensitive) {
                if (line.find(p.pattern) != std::string_view::npos) return p.level;
            } else {
                std::string folded(line), needle(p.pattern);
                // tolower is undefined for negative values, hence the cast to unsigned char for
                // bytes above 127.
                for (auto& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                for (auto& c : needle) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (folded.find(needle) != std::string::npos) return p.level;
            }
        }
        return builtInLevel(bytes, count);
    }

private:
    LogSeverityRules rules_;
};

// The range check comes before the cast so that displayName can index its eight entries with the
// result.
std::optional<LogSeverity> logSeverityFromRaw(int64_t raw) {
    if (raw < 0 || raw > 7) return std::nullopt;
    return static_cast<LogSeverity>(raw);
}

std::string_view displayName(LogSeverity level) { return kDisplayNames[static_cast<size_t>(level)]; }

std::string LogSeverityRange::description() const {
    // Tested first so that fatal to fatal reads "Fatal" and not "Fatal and above".
    if (minimum == maximum) return std::string(displayName(minimum));
    if (maximum == LogSeverity::fatal) return std::string(displayName(minimum)) + " and above";
    return std::string(displayName(minimum)) + " to " + std::string(displayName(maximum));
}

std::optional<std::string_view> gateTitle(const LogSeverityRange& range) {
    for (const auto& preset : kGatePresets)
        if (preset.range == range) return preset.title;
    return std::nullopt;
}

SharedSeverityRules compileSeverityRules(const LogSeverityRules& rules) {
    return std::make_shared<const CompiledLogSeverityRules>(rules);
}

const SharedSeverityRules& emptySeverityRules() {
    // Built on first use and kept for the life of the process, so callers may hold the reference.
    static const SharedSeverityRules empty = compileSeverityRules({});
    return empty;
}

LogSeverity classifySeverity(const CompiledLogSeverityRules& rules, const uint8_t* bytes, size_t count) {
    if (bytes == nullptr || count == 0) return LogSeverity::none;
    return rules.classify(bytes, count);
}

std::optional<LogDate> scanTimestamp(const LogTimestampSettings& settings, const uint8_t* b, size_t count,
                                     size_t from) {
    // ISO-8601 dates "yyyy-MM-dd[ T]HH:mm:ss[.fff][Z]", read as UTC.
    if (settings.format != LogTimestampFormat::iso8601) return std::nullopt;
    size_t at = from;
    int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // The bounds test precedes b[at++], so a stamp cut off after the digits fails without reading
    // past the end.
    if (!readDigits(b, count, at, 4, y) || at >= count || b[at++] != '-') return std::nullopt;
    if (!readDigits(b, count, at, 2, mo) || at >= count || b[at++] != '-') return std::nullopt;
    if (!readDigits(b, count, at, 2, d)) return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
    double frac = 0;
    if (at < count && (b[at] == ' ' || b[at] == 'T')) {
        // The time is parsed with its own position, since a date with no complete time after it is
        // still accepted.
        size_t t = at + 1;
        if (readDigits(b, count, t, 2, h) && t < count && b[t] == ':' && (++t, readDigits(b, count, t, 2, mi)) &&
            t < count && b[t] == ':' && (++t, readDigits(b, count, t, 2, s))) {
            if (t < count && b[t] == '.') {
                double scale = 0.1;
                ++t;
                while (t < count && b[t] >= '0' && b[t] <= '9') {
                    frac += (b[t] - '0') * scale;
                    scale /= 10;
                    ++t;
                }
            }
        } else {
            // A broken time such as "12:3x" has already stored hours, so clear all three and let
            // the date stand for midnight.
            h = mi = s = 0;
        }
    }
    // 1970-01-02T00:00:01.5 gives 1 * 86400 + 1 + 0.5 = 86401.5.
    return static_cast<double>(daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s) + frac;
}

// Judges the first code point only. Empty input and malformed UTF-8, for which U8_NEXT yields a
// negative value, both count as word characters.
bool isWordScalar(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return true;
    int32_t i = 0;
    UChar32 c = 0;
    U8_NEXT(bytes.data(), i, static_cast<int32_t>(bytes.size()), c);
    if (c < 0) return true;
    if (c == '_') return true;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    // The numeric type also covers digits and number signs outside ASCII, such as fractions.
    return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

}  // namespace tavrin::search
