// Feeds arbitrary bytes to the filter JSON decoder. Whatever decodes must
// encode again and decode to an equal value.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "search/FilterOptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using tavrin::search::FilterOptions;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto decoded = FilterOptions::fromJsonText(text);
    if (!decoded) return 0;
    const std::string encoded =
        decoded->toJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const auto again = FilterOptions::fromJsonText(encoded);
    if (!again || !(*again == *decoded)) std::abort();
    (void)decoded->normalized();
    (void)decoded->uniformJoiner();
    for (const auto& condition : decoded->conditions) (void)condition.label(std::string("UTC"));
    return 0;
}
