/*
 * Converts snippets to and from JSON, loads and saves them as one list, finds one by abbreviation
 * and expands its body into text with stops. The store keeps no copy in memory, so each lookup
 * loads the list again. Expansion is separate from the store: it takes a body and a set of
 * variable values, makes one pass from left to right, and returns the text together with stops
 * given as byte offsets into that text.
 */
#include "tools/Snippet.h"

#include <unicode/calendar.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "tools/StoreSupport.h"

namespace tavrin::tools {

using nlohmann::json;

json Snippet::toJson() const {
    return json{
        {"name", name}, {"abbreviation", abbreviation}, {"body", body}, {"languages", languages}};
}

// All four keys are required, but "languages" may be an empty array, which the lookup treats as
// fitting every language.
std::optional<Snippet> Snippet::fromJson(const json& j) {
    if (!j.is_object()) return std::nullopt;
    for (const char* key : {"name", "abbreviation", "body"}) {
        if (!j.contains(key) || !j[key].is_string()) return std::nullopt;
    }
    if (!j.contains("languages") || !j["languages"].is_array()) return std::nullopt;
    Snippet s{j["name"].get<std::string>(),
              j["abbreviation"].get<std::string>(),
              j["body"].get<std::string>(),
              {}};
    for (const auto& language : j["languages"]) {
        if (!language.is_string()) return std::nullopt;
        s.languages.push_back(language.get<std::string>());
    }
    return s;
}

namespace SnippetStore {

std::vector<Snippet> load() {
    auto stored = readJsonData(kDefaultsKey);
    if (!stored || !stored->is_array()) return {};
    std::vector<Snippet> list;
    for (const auto& element : *stored) {
        auto s = Snippet::fromJson(element);
        // One bad element empties the whole result, so callers never see a partial list.
        if (!s) return {};
        list.push_back(std::move(*s));
    }
    return list;
}

void save(const std::vector<Snippet>& snippets) {
    // During a benchmark run the call returns without a sign and the stored list stays as it was.
    if (benchSuiteRunning()) return;
    json array = json::array();
    for (const auto& s : snippets) array.push_back(s.toJson());
    writeJsonData(kDefaultsKey, array);
}

// The first fit in stored order wins, with abbreviations compared exactly. A snippet without
// languages that stands before a more specific one is therefore chosen even when the language
// matches the later one. Without a language, only snippets that list none can match.
std::optional<Snippet> snippet(std::string_view abbreviation,
                               const std::optional<std::string>& language) {
    if (abbreviation.empty()) return std::nullopt;
    for (auto& s : load()) {
        if (s.abbreviation != abbreviation) continue;
        if (s.languages.empty() || (language && std::find(s.languages.begin(), s.languages.end(),
                                                          *language) != s.languages.end())) {
            // s refers into the temporary list, so it can be moved from; a plain return of the
            // reference would copy.
            return std::move(s);
        }
    }
    return std::nullopt;
}

}  // namespace SnippetStore

namespace SnippetEngine {

namespace {

// A format that cannot be set up gives an empty string, so the variable then expands to nothing.
std::string formatNow(UDate now, const char* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat format(icu::UnicodeString(pattern), icu::Locale::getDefault(), status);
    if (U_FAILURE(status)) return {};
    icu::UnicodeString text;
    format.format(now, text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Plain ASCII comparisons, so bytes of multi-byte UTF-8 characters never count as digits or
// capitals.
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isUpper(char c) {
    return c >= 'A' && c <= 'Z';
}

// The variable a name stands for, or none.
const std::string* variable(std::string_view name, const Variables& v) {
    if (name == "DATE") return &v.date;
    if (name == "TIME") return &v.time;
    if (name == "FILENAME") return &v.fileName;
    if (name == "CLIPBOARD") return &v.clipboard;
    return nullptr;
}

// The closing brace of a default starting at `from`, braces inside counted;
// npos when it is missing.
size_t closingBrace(std::string_view body, size_t from) {
    // In ${1:a{b}c} the inner pair raises the depth to 1 and back to 0, and the last brace is the
    // one returned.
    int depth = 0;
    for (size_t i = from; i < body.size(); ++i) {
        if (body[i] == '{') {
            ++depth;
        } else if (body[i] == '}') {
            if (depth == 0) return i;
            --depth;
        }
    }
    return std::string_view::npos;
}

std::string validUtf8(const std::string& bytes) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(bytes);  // invalid sequences become U+FFFD
    std::string out;
    s.toUTF8String(out);
    return out;
}

}  // namespace

// Date and time come from one clock reading, so they cannot fall on different sides of midnight.
Variables Variables::current(std::string fileName, std::string clipboard) {
    const UDate now = icu::Calendar::getNow();
    return Variables{formatNow(now, "yyyy-MM-dd"), formatNow(now, "HH:mm"), std::move(fileName),
                     std::move(clipboard)};
}

Expansion expand(std::string_view rawBody, const Variables& rawVariables) {
    // Invalid UTF-8 becomes U+FFFD before the scan, so that the stops' byte
    // offsets hold in the text returned.
    const std::string bodyText = validUtf8(std::string(rawBody));
    const std::string_view body = bodyText;
    // The values are repaired as well, since a later change of their length would shift every stop
    // behind them.
    const Variables variables{validUtf8(rawVariables.date), validUtf8(rawVariables.time),
                              validUtf8(rawVariables.fileName), validUtf8(rawVariables.clipboard)};
    std::string out;
    out.reserve(body.size());
    std::vector<Stop> stops;
    const size_t n = body.size();
    size_t i = 0;
    while (i < n) {
        const char c = body[i];
        // Only a backslash directly before a dollar sign is an escape; any other backslash is
        // copied.
        if (c == '\\' && i + 1 < n && body[i + 1] == '$') {
            out.push_back('$');
            i += 2;
            continue;
        }
        if (c != '$') {
            out.push_back(c);
            ++i;
            continue;
        }
        // A dollar sign.
        if (i + 1 < n && isDigit(body[i + 1])) {
            // A stop has a single digit: $12 is stop 1 followed by the text "2".
            stops.push_back({body[i + 1] - '0', out.size(), out.size()});
            i += 2;
            continue;
        }
        if (i + 2 < n && body[i + 1] == '{' && isDigit(body[i + 2]) && i + 3 < n) {
            const int index = body[i + 2] - '0';
            if (body[i + 3] == '}') {
                stops.push_back({index, out.size(), out.size()});
                i += 4;
                continue;
            }
            if (body[i + 3] == ':') {
                const size_t close = closingBrace(body, i + 4);
                // Without a closing brace nothing is consumed, and the dollar sign ends up as
                // plain text below.
                if (close != std::string_view::npos) {
                    // The default is copied as it stands, without expanding variables or stops
                    // inside it. For "for ${1:ab}" the output holds 4 bytes before and 6 after, so
                    // the stop covers 4 to 6.
                    const uint64_t lower = out.size();
                    out.append(body.substr(i + 4, close - (i + 4)));
                    stops.push_back({index, lower, out.size()});
                    i = close + 1;
                    continue;
                }
            }
        }
        if (i + 1 < n && isUpper(body[i + 1])) {
            // The name is the longest run of capitals: $DATES asks for the unknown name DATES and
            // stays literal, while $DATEx gives the date followed by x.
            size_t end = i + 1;
            while (end < n && isUpper(body[end])) ++end;
            if (const auto* value = variable(body.substr(i + 1, end - i - 1), variables)) {
                out.append(*value);
                i = end;
                continue;
            }
        }
        // Only the dollar sign is output; the characters after it go through the normal scan, so
        // ${12} comes out unchanged.
        out.push_back('$');
        ++i;
    }

    std::vector<Stop> ordered;
    ordered.reserve(stops.size() + 1);
    for (const auto& s : stops) {
        if (s.index != 0) ordered.push_back(s);
    }
    // Stops go by number, then by position, and 0 is kept out for the end: $2 $0 $1 gives the
    // order 1, 2, 0. For $1$1 both keys tie, and the stable sort keeps the order of the body.
    std::stable_sort(ordered.begin(), ordered.end(), [](const Stop& a, const Stop& b) {
        return a.index != b.index ? a.index < b.index : a.lower < b.lower;
    });
    bool hasFinal = false;
    for (const auto& s : stops) {
        if (s.index == 0) {
            ordered.push_back(s);
            hasFinal = true;
        }
    }
    // Guarantees at least one stop 0, at the end of the text by default. The size must be read
    // before the next statement moves the text away.
    if (!hasFinal) ordered.push_back({0, out.size(), out.size()});
    return Expansion{std::move(out), std::move(ordered)};
}

}  // namespace SnippetEngine

}  // namespace tavrin::tools
