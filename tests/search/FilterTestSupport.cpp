/*
 * Works out, line by line, which lines a set of filter options should leave visible, as a plain
 * reference for test results. Timestamps for all lines are gathered first, because a line without
 * its own may take its signals from an earlier line. Each line then has its condition rows
 * evaluated and joined, followed by the severity gate and the exclude switch. Timestamp scanning,
 * severity classification, regex matching and non-ASCII case folding are borrowed from the search
 * code, so the reference is independent only in how it combines them.
 */
#include "FilterTestSupport.h"

#include <algorithm>

namespace tavrin::search::filtertest {

namespace {

// Taking uint8_t keeps the value in the range std::isalnum accepts; a negative char would be
// undefined behaviour.
bool asciiWord(uint8_t b) {
    return std::isalnum(b) != 0 || b == '_';
}

// True when a word character touches either side of the n bytes at hit. The start and end of the
// string count as borders.
bool wordNeighbour(const std::string& s, size_t hit, size_t n) {
    if (hit > 0) {
        const auto b = static_cast<uint8_t>(s[hit - 1]);
        if (b < 0x80 ? asciiWord(b) : [&] {
                size_t p = hit - 1;
                // Steps back over at most three continuation bytes to reach the lead byte of a
                // UTF-8 character. For C3 A9 just before hit = 2, p goes from 1 to 0 and both
                // bytes are tested.
                for (int k = 0; k < 3 && p > 0 && (static_cast<uint8_t>(s[p]) & 0xC0) == 0x80; ++k)
                    --p;
                return isWordScalar({reinterpret_cast<const uint8_t*>(s.data()) + p, hit - p});
            }())
            return true;
    }
    if (hit + n < s.size()) {
        const size_t e = hit + n;
        const auto b = static_cast<uint8_t>(s[e]);
        if (b < 0x80) return asciiWord(b);
        size_t q = e + 1;
        while (q < s.size() && q - e < 4 && (static_cast<uint8_t>(s[q]) & 0xC0) == 0x80) ++q;
        return isWordScalar({reinterpret_cast<const uint8_t*>(s.data()) + e, q - e});
    }
    return false;
}

// Changes A to Z only, byte for byte, so offsets stay the same and UTF-8 sequences are left
// intact.
std::string lowerAscii(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

bool literalHolds(const std::string& line, const FilterCondition& c) {
    const bool nonAscii = std::any_of(c.query.begin(), c.query.end(),
                                      [](char ch) { return static_cast<uint8_t>(ch) >= 0x80; });
    // lowerAscii cannot fold letters outside ASCII, so such a query goes to the engine's fallback
    // matcher. With case sensitivity on, the bytes are compared directly.
    if (!c.caseSensitive && nonAscii)
        return FilterEngine::fallbackMatches(std::string_view(line), c, nullptr);
    const std::string hay = c.caseSensitive ? line : lowerAscii(line);
    const std::string needle = c.caseSensitive ? c.query : lowerAscii(c.query);
    // Advances by one byte, not by the needle length, so overlapping hits are tried. With whole
    // word on, "a-a" in "xa-a-a" fails at 1 because of the x but holds at 3.
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        if (!c.wholeWord || !wordNeighbour(hay, at, needle.size())) return true;
    return false;
}

std::optional<LogDate> timestampOfLine(const std::string& line,
                                       const LogTimestampConverter& settings) {
    // Only the first 160 bytes are scanned for a timestamp.
    const size_t n = std::min<size_t>(line.size(), 160);
    const auto* b = reinterpret_cast<const uint8_t*>(line.data());
    const size_t off = FilterEngine::timestampScanOffset(b, n);
    if (off >= n) return std::nullopt;
    return scanTimestamp(settings, b, n, off);
}

}  // namespace

std::vector<bool> referenceVisibility(const MemoryDocument& document,
                                      const FilterOptions& options) {
    const int64_t lines = document.lineCount();
    const LogFilterContext context = options.logContext.value_or(LogFilterContext{});
    const auto rules = compileSeverityRules(context.rules);
    const auto& settings = context.timestamp;
    // Without timestamp settings no line has a stamp, so there is no record head to inherit from.
    const bool scoped = options.recordScopedSignals && settings.has_value();
    std::vector<std::optional<LogDate>> stamps(static_cast<size_t>(lines));
    std::optional<LogTimestampConverter> converter;
    if (settings) converter.emplace(*settings);
    if (settings)
        for (int64_t l = 0; l < lines; ++l)
            stamps[static_cast<size_t>(l)] = timestampOfLine(document.lineText(l), *converter);
    std::vector<uint64_t> starts = *document.lineStarts(0, lines);

    const auto headOf = [&](int64_t l) -> std::optional<int64_t> {
        if (!scoped || stamps[static_cast<size_t>(l)]) return std::nullopt;
        for (int64_t k = l - 1; k >= std::max<int64_t>(l - 4096, 0); --k) {
            if (starts[static_cast<size_t>(l)] - starts[static_cast<size_t>(k)] > 1'048'576)
                return std::nullopt;
            if (stamps[static_cast<size_t>(k)]) return k;
        }
        return std::nullopt;
    };
    const auto severityOf = [&](int64_t l) {
        const std::string line = document.lineText(l);
        const auto own = classifySeverity(*rules, reinterpret_cast<const uint8_t*>(line.data()),
                                          std::min<size_t>(line.size(), 4097));
        // The line's own severity wins; the head is asked only when the line has none.
        if (own != LogSeverity::none) return own;
        const auto head = headOf(l);
        if (!head) return LogSeverity::none;
        const std::string h = document.lineText(*head);
        return classifySeverity(*rules, reinterpret_cast<const uint8_t*>(h.data()),
                                std::min<size_t>(h.size(), 4097));
    };
    const auto timestampOf = [&](int64_t l) -> std::optional<LogDate> {
        if (stamps[static_cast<size_t>(l)]) return stamps[static_cast<size_t>(l)];
        const auto head = headOf(l);
        return head ? stamps[static_cast<size_t>(*head)] : std::nullopt;
    };

    // Holds one entry per condition, null for rows without a regex, so index i fits both lists.
    // Patterns passed in must compile.
    std::vector<std::shared_ptr<const text::Regex>> regexes;
    for (const auto& c : options.conditions) {
        if (!c.regex || c.query.empty()) {
            regexes.push_back(nullptr);
            continue;
        }
        text::RegexOptions ro;
        ro.caseInsensitive = !c.caseSensitive;
        regexes.push_back(*text::Regex::compile(c.query, ro));
    }

    // Rows joined by "or" alone, without active negation or signal rows, are
    // decided by their text rows only: an empty row among them counts only
    // when every other row is a byte-matched literal (then every line passes).
    const bool hasSignal = options.hasSignalConditions();
    const bool textRowsOnly = options.uniformJoiner() == FilterCombinator::or_ &&
                              !options.hasActiveNegation() && !hasSignal;
    // Uses the same non-ASCII test as literalHolds, plus any regex row with a query.
    const bool anyFallback = std::any_of(
        options.conditions.begin(), options.conditions.end(), [](const FilterCondition& c) {
            return (c.regex && !c.query.empty()) ||
                   (!c.caseSensitive && std::any_of(c.query.begin(), c.query.end(), [](char ch) {
                       return static_cast<uint8_t>(ch) >= 0x80;
                   }));
        });
    const bool emptyRowsIgnored = textRowsOnly && anyFallback;

    std::vector<bool> visible(static_cast<size_t>(lines));
    for (int64_t l = 0; l < lines; ++l) {
        const std::string line = document.lineText(l);
        bool mark = false;
        // An empty line never matches, not even a negated row or an empty condition list, so it is
        // visible only when exclude is set.
        if (!line.empty()) {
            bool text = options.conditions.empty();
            bool group = true;
            for (size_t i = 0; i < options.conditions.size(); ++i) {
                const FilterCondition& c = options.conditions[i];
                // Value of an empty row, which negate does not touch: true normally, false when
                // empty rows are ignored so that it cannot satisfy an "or" by itself.
                bool row = !emptyRowsIgnored;
                if (!(c.isEmpty() && !regexes[i])) {
                    if (c.severity)
                        row = severityInRange(*c.severity, severityOf(l));
                    else if (c.timeWindow)
                        row = timestampOf(l) && c.timeWindow->contains(*timestampOf(l));
                    else if (regexes[i])
                        row = regexes[i]->firstMatch(line).has_value();
                    else
                        row = literalHolds(line, c);
                    if (c.negate) row = !row;
                }
                group = group && row;
                // "and" binds tighter than "or": for A and B or C, the group closes after B and
                // again after C, giving (A and B) or C.
                const bool groupEnds = i + 1 == options.conditions.size() ||
                                       options.effectiveJoiner(i) == FilterCombinator::or_;
                if (groupEnds) {
                    text = text || group;
                    group = true;
                }
            }
            mark = text;
            // The gate can only hide lines. It is consulted when the text result would show the
            // line, and setting mark to exclude makes the final comparison false in either mode.
            if (options.severityGate && text != options.exclude &&
                !severityInRange(*options.severityGate, severityOf(l)))
                mark = options.exclude;
        }
        visible[static_cast<size_t>(l)] = mark != options.exclude;
    }
    return visible;
}

}  // namespace tavrin::search::filtertest
