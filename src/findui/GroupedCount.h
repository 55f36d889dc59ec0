#pragma once
// Counts shown to users, with commas between groups of three digits
// ("25,000"), the same whatever the process locale.

#include <cstdint>
#include <string>

namespace tavrin::findui {

std::string groupedCount(int64_t value);

}  // namespace tavrin::findui
