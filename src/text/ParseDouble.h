#pragma once
// Reading a whole text as a floating-point number in the C locale.

#include <optional>
#include <string_view>

namespace tavrin::text {

// Whole-text number parse in the C locale; fails unless every byte is used.
std::optional<double> parseDouble(std::string_view text);

}  // namespace tavrin::text
