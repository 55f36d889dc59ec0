#pragma once
// Small helpers shared by the stores of this folder: the benchmark switch and
// the JSON round trip of a data value in the user defaults.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::tools {

// While set (any value, the empty one included), the stores that honour it
// write nothing: benchmark runs must not change the user's settings.
inline constexpr const char* kBenchSuiteVariable = "TAVRIN_BENCH_SUITE";
bool benchSuiteRunning();

// The JSON document held as a data value under `key`; none when there is no
// data or it does not parse within platform::kMaxJsonDepth.
std::optional<nlohmann::json> readJsonData(const std::string& key);
// Writes `value` as compact JSON under `key`. Returns false and writes
// nothing when the value cannot be encoded (text that is not UTF-8).
bool writeJsonData(const std::string& key, const nlohmann::json& value);
// Compact or pretty (indent 2) encoding; none when the value holds text that
// is not UTF-8.
std::optional<std::vector<uint8_t>> encodeJson(const nlohmann::json& value, bool pretty = false);

}  // namespace tavrin::tools
