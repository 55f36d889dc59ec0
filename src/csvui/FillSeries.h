#pragma once
// What the grid tells the fill-series panel about a selection (the seeds,
// lane length, room to grow and lane count of each direction), and what the
// panel answers: the series to write.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "csv/fill/FillModel.h"

namespace tavrin::csvui {

struct FillSeriesContext {
    std::function<std::vector<std::vector<std::string>>(csv::FillDirection)> seeds;
    std::function<int64_t(csv::FillDirection)> selectionLaneLength;
    std::function<int64_t(csv::FillDirection)> availableExtension;
    std::function<int64_t(csv::FillDirection)> laneCount;
    csv::FillDirection defaultDirection = csv::FillDirection::down;
};

struct FillSeriesConfig {
    csv::FillDirection direction = csv::FillDirection::down;
    csv::FillMode mode;
    int64_t seedCount = 1;
    int64_t destinationCount = 1;
    csv::FillDestinationPolicy policy = csv::FillDestinationPolicy::replace;
    bool operator==(const FillSeriesConfig&) const = default;
};

}  // namespace tavrin::csvui
