/*
 * Reads and writes the outer JSON object that sidecars share and leaves the records to the caller.
 * decodeFrame checks from the outside in and stops at the first failure, so a caller must drop the
 * records it accepted before the error.
 */
#include "lognav/SidecarJson.h"

#include "platform/OwnJsonFiles.h"

namespace tavrin::lognav::sidecar {

std::expected<std::string, std::string> decodeFrame(
    std::span<const uint8_t> bytes, std::string_view listKey, std::string_view recordNoun,
    const std::function<std::optional<std::string>(const nlohmann::json& record)>& addRecord) {
    auto parsed = platform::parseJsonText(bytes);
    if (!parsed) return std::unexpected(platform::description(parsed.error()));
    const auto& root = *parsed;
    if (!root.is_object()) return std::unexpected("not a JSON object");
    auto path = root.find("filePath");
    if (path == root.end() || !path->is_string())
        return std::unexpected("\"filePath\" missing or not a string");
    auto list = root.find(std::string(listKey));
    if (list == root.end() || !list->is_array())
        return std::unexpected("\"" + std::string(listKey) + "\" missing or not an array");
    for (const auto& record : *list) {
        if (!record.is_object())
            return std::unexpected("a " + std::string(recordNoun) + " is not an object");
        if (auto rejected = addRecord(record)) return std::unexpected(std::move(*rejected));
    }
    return path->get<std::string>();
}

std::string encodeFrame(std::string_view filePath, std::string_view listKey,
                        nlohmann::ordered_json records) {
    nlohmann::ordered_json root;
    root["filePath"] = std::string(filePath);
    root[std::string(listKey)] = std::move(records);
    // dump() throws a JSON exception on text that is not UTF-8; writeEncoded catches it.
    return root.dump();
}

bool isInt64(const nlohmann::json& value) {
    // The parser stores non-negative integers as unsigned, so 9223372036854775807 passes, while
    // 9223372036854775808 is an integer too but would not fit. Fractions fail the first test.
    return value.is_number_integer() && !(value.is_number_unsigned() &&
                                          value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX));
}

}  // namespace tavrin::lognav::sidecar
