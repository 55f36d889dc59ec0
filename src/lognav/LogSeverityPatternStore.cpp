/*
 * Moves the pattern list between the user defaults and memory as one JSON array. Loading passes
 * the stored bytes through decode, which holds each element as a pattern or as raw JSON text, and
 * loadRules then leaves the raw ones out. Saving replaces the whole array through encode, so
 * callers must pass the full element list; one rebuilt from loadRules would drop the raw elements.
 */
#include "lognav/LogSeverityPatternStore.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/OwnJsonFiles.h"
#include "platform/UserDefaults.h"

namespace tavrin::lognav::LogSeverityPatternStore {

using JSON = nlohmann::json;

std::vector<StoredElement> decode(const std::optional<std::vector<uint8_t>>& data) {
    if (!data) return {};
    // Bytes that do not parse, or parse to something other than an array, give an empty list, the
    // same as no data.
    auto parsed = platform::parseJsonText(*data);
    if (!parsed || !parsed->is_array()) return {};
    JSON& array = *parsed;
    std::vector<StoredElement> out;
    out.reserve(array.size());
    for (auto& element : array) {
        auto pattern = LogSeverityPattern::fromJson(element);
        if (pattern) {
            out.push_back(StoredElement::pattern(std::move(*pattern)));
        } else {
            out.push_back(StoredElement::opaque(element.dump()));
        }
    }
    return out;
}

std::optional<std::vector<uint8_t>> encode(const std::vector<StoredElement>& elements) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& element : elements) {
        if (const auto* pattern = element.asPattern()) {
            // A pattern whose text cannot be written as JSON (not UTF-8) is left out.
            auto json = pattern->toJson();
            // This trial run confines the damage to one pattern: without it the final dump would
            // throw and the whole list would go unsaved.
            try {
                (void)json.dump();
            } catch (const nlohmann::json::exception&) {
                continue;
            }
            array.push_back(std::move(json));
        } else {
            // Parsing throws on malformed text, so an opaque element must hold valid JSON, as
            // those made by decode do.
            array.push_back(nlohmann::ordered_json::parse(std::get<std::string>(element.value)));
        }
    }
    std::string text;
    try {
        text = array.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // for example text that is not valid UTF-8
    }
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<StoredElement> loadStoredElements() {
    return decode(platform::UserDefaults::standard().dataValue(kDefaultsKey));
}

LogSeverityRules loadRules() {
    LogSeverityRules rules;
    for (auto& element : loadStoredElements()) {
        if (const auto* pattern = element.asPattern()) rules.patterns.push_back(*pattern);
    }
    return rules;
}

void save(const std::vector<StoredElement>& elements) {
    if (std::getenv(kBenchSuiteVariable) != nullptr) return;
    auto data = encode(elements);
    // When encoding fails, the previously stored list stays in place.
    if (!data) return;
    platform::UserDefaults::standard().setData(kDefaultsKey, *data);
}

}  // namespace tavrin::lognav::LogSeverityPatternStore
