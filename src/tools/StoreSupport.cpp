/*
 * Keeps JSON values in the user defaults as encoded bytes. Writing encodes first and touches the
 * defaults only when that has succeeded, so a failed write leaves the old value in place.
 */
#include "tools/StoreSupport.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "platform/OwnJsonFiles.h"
#include "platform/UserDefaults.h"

namespace tavrin::tools {

bool benchSuiteRunning() {
    return std::getenv(kBenchSuiteVariable) != nullptr;
}

std::optional<nlohmann::json> readJsonData(const std::string& key) {
    auto data = platform::UserDefaults::standard().dataValue(key);
    if (!data) return std::nullopt;
    auto json = platform::parseJsonText(*data);
    if (!json) return std::nullopt;
    // Moves the parsed tree out of the local optional, which spares a deep copy of a large
    // document.
    return std::move(*json);
}

std::optional<std::vector<uint8_t>> encodeJson(const nlohmann::json& value, bool pretty) {
    std::string text;
    try {
        text = pretty ? value.dump(2) : value.dump();
    } catch (const nlohmann::json::exception&) {
        // dump throws on text that is not UTF-8; that becomes an empty result here.
        return std::nullopt;
    }
    return std::vector<uint8_t>(text.begin(), text.end());
}

bool writeJsonData(const std::string& key, const nlohmann::json& value) {
    auto data = encodeJson(value);
    if (!data) return false;
    platform::UserDefaults::standard().setData(key, *data);
    return true;
}

}  // namespace tavrin::tools
