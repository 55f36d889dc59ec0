#pragma once
// The texts the window shows for the find controller's state: the find
// bar's counter and the longer summary line of the advanced find panel.
// Pure functions of the state; the window maps the tone to a colour.

#include <string>

#include "findui/FindController.h"

namespace tavrin::findui {

enum class CounterTone { secondary, red, orange };

struct CounterText {
    std::string text;
    CounterTone tone = CounterTone::secondary;
    bool operator==(const CounterText&) const = default;
};

// Percent of lines scanned, rounded half away from zero; 0 without lines.
int64_t searchPercent(const search::SearchProgress& progress);

// The find bar's counter. `queryFieldHasText`: the bar's field is not empty.
CounterText findBarCounterText(const FindController& controller, bool queryFieldHasText);
// The advanced find panel's summary.
CounterText advancedFindSummaryText(const FindController& controller);

}  // namespace tavrin::findui
