#pragma once
// Planning one lane of a fill: from the seed texts (first seed first) and a
// mode to a plan with a generator, a one-line explanation and the seed count.
// An explicit mode reads the first seed and fails with a FillError when it
// does not fit; the automatic mode infers a list, date/time, number or
// text-with-number series from all seeds and otherwise repeats them, and
// never fails. All arithmetic is exact: a step counts as stable only when
// every difference is exactly equal, and a calculation error (overflow, loss
// of precision) never becomes a step or ratio.
//
// FillLanePlan::plan (declared with the model) is the entry for every mode.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "csv/fill/FillDateTime.h"
#include "csv/fill/FillModel.h"
#include "csv/fill/FillNumber.h"

namespace tavrin::csv::FillPlanner {

// Larger lanes repeat their seeds without any parsing.
inline constexpr size_t kMaxInferredSeeds = 1000;

FillLanePlan autoPlan(const std::vector<std::string>& seeds, const std::vector<FillList>& lists);

std::optional<FillLanePlan> inferListContinuation(const std::vector<std::string>& seeds,
                                                  const std::vector<FillList>& lists);
std::optional<FillLanePlan> inferDateContinuation(const std::vector<std::string>& seeds);
std::optional<FillLanePlan> inferNumberSeries(const std::vector<std::string>& seeds);
std::optional<FillLanePlan> inferTextNumberSeries(const std::vector<std::string>& seeds);

// The first item equal to the trimmed seed, ignoring case.
std::optional<int64_t> listIndex(std::string_view seed, const std::vector<std::string>& items);
// How the trimmed seed writes the item it matched: exactly, in upper case or
// in lower case (anything else counts as exactly).
FillListCasing detectCasing(std::string_view seed, std::string_view item);

// Builds a plan from a unit, a step in that unit and an explanation.
using DatePlanBuilder =
    std::function<FillLanePlan(DateTimeFillUnit unit, int64_t step, std::string explanation)>;
// A step of `seconds` as whole hours, else whole minutes, else seconds.
FillLanePlan timeStepPlan(int64_t seconds, const DatePlanBuilder& build);
// The common step of the seeds in business days, or none (a weekend seed,
// one seed, unequal or zero steps). Days are the calendar days each seed
// shows in its own offset, counted with floor division.
std::optional<int64_t> weekdayStep(const std::vector<FillParsedDateTime>& dates);

// Same number of runs, the same numeric flags and identical non-numeric texts.
bool sameTokenShape(const std::vector<FillTextNumberTokens>& tokens);
// Run `runIndex` of every seed read as a decimal (negated when asked), or
// none when one does not read.
std::optional<std::vector<Decimal>> tokenValues(int64_t runIndex, bool negated,
                                                const std::vector<FillTextNumberTokens>& tokens);
// The run before `runIndex` ends with a "-" that stands alone or after a space.
bool hasSignPrefix(int64_t runIndex, const std::vector<FillTextNumberTokens::Run>& runs);

}  // namespace tavrin::csv::FillPlanner
