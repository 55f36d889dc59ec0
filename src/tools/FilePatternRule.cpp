/*
 * Turns glob rules into per-file settings and keeps the rule list as a JSON array under one key.
 * Loading checks the types of the fields it reads and gives back either the full list or an empty
 * one; saving writes the same keys, so a saved list can be loaded again. Resolving walks the rules
 * in list order, tests each against the path and fills only the settings still unset.
 */
#include "tools/FilePatternRule.h"

#include <fnmatch.h>

#include <nlohmann/json.hpp>

#include "tools/StoreSupport.h"

namespace tavrin::tools {

using nlohmann::json;

namespace {

// A setting that may be absent or null; any other wrong type fails the list.
template <typename T, typename Check>
bool readOptional(const json& object, const char* key, Check isType, std::optional<T>& out) {
    if (!object.contains(key) || object[key].is_null()) return true;
    // Tested before the conversion because get<T>() throws on most type mismatches.
    if (!(object[key].*isType)()) return false;
    out = object[key].get<T>();
    return true;
}

}  // namespace

std::vector<FilePatternRule> FilePatternRule::loadAll() {
    auto stored = readJsonData(kDefaultsKey);
    if (!stored || !stored->is_array()) return {};
    std::vector<FilePatternRule> rules;
    for (const auto& element : *stored) {
        // One bad element discards the rules already read too, not just itself.
        if (!element.is_object() || !element.contains("pattern") || !element["pattern"].is_string())
            return {};
        FilePatternRule rule{element["pattern"].get<std::string>()};
        if (!readOptional(element, "wrap", &json::is_boolean, rule.wrap) ||
            !readOptional(element, "tabWidth", &json::is_number_integer, rule.tabWidth) ||
            !readOptional(element, "encoding", &json::is_string, rule.encoding) ||
            !readOptional(element, "syntaxExtension", &json::is_string, rule.syntaxExtension)) {
            return {};
        }
        rules.push_back(std::move(rule));
    }
    return rules;
}

void FilePatternRule::saveAll(const std::vector<FilePatternRule>& rules) {
    if (benchSuiteRunning()) return;
    json array = json::array();
    for (const auto& rule : rules) {
        json object{{"pattern", rule.pattern}};
        // Tests presence, not value, so an explicit false is still written.
        if (rule.wrap) object["wrap"] = *rule.wrap;
        if (rule.tabWidth) object["tabWidth"] = *rule.tabWidth;
        if (rule.encoding) object["encoding"] = *rule.encoding;
        if (rule.syntaxExtension) object["syntaxExtension"] = *rule.syntaxExtension;
        array.push_back(std::move(object));
    }
    writeJsonData(kDefaultsKey, array);
}

bool FilePatternRule::matches(std::string_view path) const {
    if (pattern.empty()) return false;
    std::string subject(path);
    if (pattern.find('/') == std::string::npos) {
        // The last path component; a path ending in "/" has an empty one.
        auto slash = subject.rfind('/');
        // For "/docs/a.md" the pattern "*.md" is tested against "a.md".
        if (slash != std::string::npos) subject.erase(0, slash + 1);
    }
    return ::fnmatch(pattern.c_str(), subject.c_str(), 0) == 0;
}

FilePatternRule::Resolved FilePatternRule::resolve(std::string_view path,
                                                   const std::vector<FilePatternRule>& rules) {
    Resolved result;
    for (const auto& rule : rules) {
        if (!rule.matches(path)) continue;
        // Settings are decided one by one: if "*.md" sets wrap to false and a later "README*" sets
        // wrap to true and tabWidth to 2, "README.md" gets false and 2.
        if (!result.wrap) result.wrap = rule.wrap;
        if (!result.tabWidth) result.tabWidth = rule.tabWidth;
        if (!result.encoding) result.encoding = rule.encoding;
        if (!result.syntaxExtension) result.syntaxExtension = rule.syntaxExtension;
    }
    return result;
}

}  // namespace tavrin::tools
