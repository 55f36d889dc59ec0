#include "csv/fill/FillPlanner.h"

#include <algorithm>

#include "csv/CSVAnalysis.h"
#include "csv/fill/FillCharacters.h"
#include "csv/fill/FillGenerators.h"

namespace tavrin::csv {

namespace {

const std::string kOpenQuote = "\u201C";
const std::string kCloseQuote = "\u201D";

FillLanePlan makePlan(FillMode mode, std::shared_ptr<const FillGenerator> generator,
                      std::string explanation, size_t seeds) {
    FillLanePlan plan;
    plan.mode = std::move(mode);
    plan.generator = std::move(generator);
    plan.explanation = std::move(explanation);
    plan.seedCount = static_cast<int64_t>(seeds);
    return plan;
}

std::shared_ptr<const FillGenerator> repeating(const std::vector<std::string>& seeds) {
    return std::make_shared<RepeatPatternGenerator>(seeds);
}

std::string magnitudeText(int64_t value) {
    const uint64_t m = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    return std::to_string(m);
}

// The one value all neighbouring differences (later minus earlier) share, or
// none when a subtraction fails or two differences differ.
std::optional<Decimal> commonDifference(const std::vector<Decimal>& values) {
    std::optional<Decimal> common;
    for (size_t i = 1; i < values.size(); ++i) {
        const auto d = Decimal::subtract(values[i], values[i - 1]);
        if (!d.ok()) return std::nullopt;
        if (common && *common != d.value) return std::nullopt;
        common = d.value;
    }
    return common;
}

}  // namespace

// ---- explicit plans

std::expected<FillLanePlan, FillError> FillLanePlan::plan(const std::vector<std::string>& seeds,
                                                          const FillMode& mode,
                                                          const std::vector<FillList>& lists) {
    if (seeds.empty()) return std::unexpected(FillError::emptySource());
    const std::string& s = seeds.front();
    const size_t n = seeds.size();
    switch (mode.kind()) {
        case FillMode::Kind::linear: {
            const Decimal step = mode.get<FillMode::Linear>()->step;
            const auto number = FillParsedNumber::parse(s);
            if (!number) return std::unexpected(FillError::parseFailure(s, "Number"));
            return makePlan(
                mode, std::make_shared<LinearDecimalGenerator>(number->value, step, number->format),
                "Linear series, step " + step.toString(), n);
        }
        case FillMode::Kind::growth: {
            const Decimal multiplier = mode.get<FillMode::Growth>()->multiplier;
            const auto number = FillParsedNumber::parse(s);
            if (!number) return std::unexpected(FillError::parseFailure(s, "Number"));
            return makePlan(
                mode,
                std::make_shared<GrowthDecimalGenerator>(number->value, multiplier, number->format),
                "Growth series, multiplier " + multiplier.toString(), n);
        }
        case FillMode::Kind::dateTime: {
            const auto& m = *mode.get<FillMode::DateTime>();
            const auto date = FillParsedDateTime::parse(s);
            if (!date) return std::unexpected(FillError::parseFailure(s, "Date"));
            const bool endOfMonth = date->isEndOfMonth && (m.unit == DateTimeFillUnit::month ||
                                                           m.unit == DateTimeFillUnit::quarter);
            return dateTime(*date, m.unit, m.step, endOfMonth, date->dayOfMonth,
                            displayName(m.unit) + " series, step " + std::to_string(m.step),
                            static_cast<int64_t>(n));
        }
        case FillMode::Kind::customList: {
            const auto& m = *mode.get<FillMode::CustomList>();
            const auto list = std::find_if(lists.begin(), lists.end(),
                                           [&](const FillList& l) { return l.id == m.listID; });
            if (list == lists.end())
                return std::unexpected(FillError::parseFailure(m.listID, "Custom list"));
            const auto index = FillPlanner::listIndex(s, list->items);
            if (!index) return std::unexpected(FillError::parseFailure(s, "List item"));
            const FillListCasing casing =
                FillPlanner::detectCasing(s, list->items[static_cast<size_t>(*index)]);
            return makePlan(mode,
                            std::make_shared<CustomListGenerator>(*list, *index, m.stride, casing),
                            "List continuation, stride " + std::to_string(m.stride), n);
        }
        case FillMode::Kind::textNumber: {
            const auto& m = *mode.get<FillMode::TextNumber>();
            const auto tokens = FillTextNumberTokens::parse(s);
            if (!tokens) return std::unexpected(FillError::parseFailure(s, "Text + number"));
            const auto numeric = tokens->numericRunIndexes();
            if (m.tokenIndex < 0 || m.tokenIndex >= static_cast<int64_t>(numeric.size()))
                return std::unexpected(FillError::parseFailure(s, "Numeric token"));
            const int64_t position = numeric[static_cast<size_t>(m.tokenIndex)];
            const std::string& runText = tokens->runs[static_cast<size_t>(position)].text;
            const auto value = Decimal::parse(runText);
            if (!value) return std::unexpected(FillError::parseFailure(runText, "Number"));
            const int64_t width = m.minimumWidth.value_or(
                runText.front() == '0' ? static_cast<int64_t>(runText.size()) : 1);
            return makePlan(mode,
                            std::make_shared<TextNumberGenerator>(tokens->runs, position, *value,
                                                                  m.step, width, false),
                            "Text + number, step " + m.step.toString(), n);
        }
        case FillMode::Kind::auto_:
            return FillPlanner::autoPlan(seeds, lists);
        case FillMode::Kind::copy:
            return makePlan(mode, repeating(seeds), "Copy cells", n);
        case FillMode::Kind::repeatPattern:
            return makePlan(mode, repeating(seeds), "Repeat pattern", n);
    }
    return std::unexpected(FillError::emptySource());
}

namespace FillPlanner {

// ---- automatic planning

FillLanePlan autoPlan(const std::vector<std::string>& seeds, const std::vector<FillList>& lists) {
    const size_t n = seeds.size();
    auto fallback = [&] {
        return makePlan(FillMode::repeatPattern(), repeating(seeds),
                        n == 1 ? "Copy " + kOpenQuote + seeds.front() + kCloseQuote
                               : "Repeat the " + std::to_string(n) + "-cell pattern",
                        n);
    };
    if (n == 0 || n > kMaxInferredSeeds) return fallback();
    if (std::any_of(seeds.begin(), seeds.end(), [](const std::string& s) { return s.empty(); }))
        return fallback();
    if (auto plan = inferListContinuation(seeds, lists)) return std::move(*plan);
    if (auto plan = inferDateContinuation(seeds)) return std::move(*plan);
    if (auto plan = inferNumberSeries(seeds)) return std::move(*plan);
    if (auto plan = inferTextNumberSeries(seeds)) return std::move(*plan);
    return fallback();
}

// ---- lists

std::optional<int64_t> listIndex(std::string_view seed, const std::vector<std::string>& items) {
    const std::string key = lowercased(trimWhiteSpace(seed));
    for (size_t i = 0; i < items.size(); ++i) {
        if (lowercased(items[i]) == key) return static_cast<int64_t>(i);
    }
    return std::nullopt;
}

FillListCasing detectCasing(std::string_view seed, std::string_view item) {
    const std::string_view t = trimWhiteSpace(seed);
    if (t == item) return FillListCasing::canonical;
    if (t == fillchars::uppercased(item)) return FillListCasing::uppercase;
    if (t == lowercased(item)) return FillListCasing::lowercase;
    return FillListCasing::canonical;
}

std::optional<FillLanePlan> inferListContinuation(const std::vector<std::string>& seeds,
                                                  const std::vector<FillList>& lists) {
    if (seeds.empty()) return std::nullopt;
    std::vector<std::string> keys;
    keys.reserve(seeds.size());
    for (const auto& seed : seeds) keys.push_back(lowercased(trimWhiteSpace(seed)));
    std::vector<std::string> itemKeys;
    std::vector<int64_t> indexes(seeds.size());
    for (const FillList& list : lists) {
        if (list.items.empty()) continue;
        itemKeys.clear();
        for (const auto& item : list.items) itemKeys.push_back(lowercased(item));
        bool all = true;
        for (size_t i = 0; i < keys.size() && all; ++i) {
            const auto it = std::find(itemKeys.begin(), itemKeys.end(), keys[i]);
            all = it != itemKeys.end();
            if (all) indexes[i] = it - itemKeys.begin();
        }
        if (!all) continue;
        const auto count = static_cast<int64_t>(list.items.size());
        int64_t stride = 1;
        if (seeds.size() > 1) {
            stride = fillFloorMod(indexes[1] - indexes[0], count);
            bool stable = stride != 0;
            for (size_t i = 2; i < indexes.size() && stable; ++i)
                stable = fillFloorMod(indexes[i] - indexes[i - 1], count) == stride;
            if (!stable) continue;
        }
        const FillListCasing casing =
            detectCasing(seeds.front(), list.items[static_cast<size_t>(indexes[0])]);
        return makePlan(FillMode::customList(list.id, stride),
                        std::make_shared<CustomListGenerator>(list, indexes[0], stride, casing),
                        "List continuation, stride " + std::to_string(stride), seeds.size());
    }
    return std::nullopt;
}

// ---- dates and times

FillLanePlan timeStepPlan(int64_t seconds, const DatePlanBuilder& build) {
    if (seconds % 3600 == 0)
        return build(DateTimeFillUnit::hour, seconds / 3600,
                     "Every " + magnitudeText(seconds / 3600) + " hour(s)");
    if (seconds % 60 == 0)
        return build(DateTimeFillUnit::minute, seconds / 60,
                     "Every " + magnitudeText(seconds / 60) + " minute(s)");
    return build(DateTimeFillUnit::second, seconds,
                 "Every " + magnitudeText(seconds) + " second(s)");
}

std::optional<int64_t> weekdayStep(const std::vector<FillParsedDateTime>& dates) {
    std::vector<int64_t> numbers;
    numbers.reserve(dates.size());
    for (const auto& d : dates) {
        const auto business = fillBusinessDayNumber(fillLocalDayNumber(d.date, d.zone));
        if (!business) return std::nullopt;
        numbers.push_back(*business);
    }
    if (numbers.size() < 2) return std::nullopt;
    const int64_t step = numbers[1] - numbers[0];
    if (step == 0) return std::nullopt;
    for (size_t i = 2; i < numbers.size(); ++i) {
        if (numbers[i] - numbers[i - 1] != step) return std::nullopt;
    }
    return step;
}

std::optional<FillLanePlan> inferDateContinuation(const std::vector<std::string>& seeds) {
    if (seeds.empty()) return std::nullopt;
    std::vector<FillParsedDateTime> dates;
    dates.reserve(seeds.size());
    for (const auto& seed : seeds) {
        auto parsed = FillParsedDateTime::parse(seed);
        if (!parsed) return std::nullopt;
        dates.push_back(std::move(*parsed));
    }
    const FillParsedDateTime& a = dates.front();
    for (const auto& d : dates) {
        if (d.hasDate != a.hasDate || d.hasTime != a.hasTime) return std::nullopt;
    }
    const int64_t n = static_cast<int64_t>(dates.size());
    const DatePlanBuilder timeStep = [&](DateTimeFillUnit unit, int64_t step,
                                         std::string explanation) {
        return FillLanePlan::dateTime(a, unit, step, false, std::nullopt, std::move(explanation),
                                      n);
    };
    if (n == 1) {
        if (!a.hasDate) return std::nullopt;
        return FillLanePlan::dateTime(a, DateTimeFillUnit::day, 1, false, a.dayOfMonth,
                                      "Daily continuation", 1);
    }
    if (!a.hasDate) {
        // Times only: the shortest way round the clock between neighbours.
        std::optional<int64_t> common;
        for (size_t i = 1; i < dates.size(); ++i) {
            int64_t d =
                fillFloorMod(dates[i].secondsOfDay - dates[i - 1].secondsOfDay, kSecondsPerDay);
            if (d >= 43'201) d -= kSecondsPerDay;
            if (common && *common != d) return std::nullopt;
            common = d;
        }
        if (!common || *common == 0) return std::nullopt;
        return timeStepPlan(*common, timeStep);
    }

    const FillCalendar calendar{a.zone};
    std::vector<FillDateComponents> days;
    days.reserve(dates.size());
    for (const auto& d : dates) days.push_back(fillYearMonthDay(d.date, calendar));

    // Same time of day: a monthly or yearly series.
    const bool sameTime = std::all_of(dates.begin(), dates.end(), [&](const FillParsedDateTime& d) {
        return d.secondsOfDay == a.secondsOfDay;
    });
    if (sameTime) {
        int64_t anchorDay = 0;
        for (const auto& d : dates) anchorDay = std::max(anchorDay, d.dayOfMonth);
        std::optional<int64_t> monthStep;
        bool stable = true;
        for (size_t i = 1; i < days.size() && stable; ++i) {
            const int64_t diff = (*days[i].year * 12 + *days[i].month - 1) -
                                 (*days[i - 1].year * 12 + *days[i - 1].month - 1);
            stable = !monthStep || *monthStep == diff;
            monthStep = diff;
        }
        bool daysFit = true, allEnds = true, sameMonthOfYear = true;
        for (size_t i = 0; i < dates.size(); ++i) {
            daysFit = daysFit && dates[i].matchesClampedDay(days[i], calendar, anchorDay);
            allEnds = allEnds && dates[i].isEndOfMonth;
            sameMonthOfYear = sameMonthOfYear && days[i].month == days[0].month;
        }
        if (stable && monthStep && *monthStep != 0) {
            const int64_t d = *monthStep;
            if (sameMonthOfYear && daysFit && d % 12 == 0)
                return FillLanePlan::dateTime(a, DateTimeFillUnit::year, d / 12, false, anchorDay,
                                              "Yearly continuation", n);
            if (allEnds || daysFit)
                return FillLanePlan::dateTime(a, DateTimeFillUnit::month, d, allEnds && !daysFit,
                                              anchorDay, "Monthly continuation", n);
        }
    }

    // A fixed interval.
    std::optional<int64_t> interval;
    bool fixed = true;
    for (size_t i = 1; i < dates.size() && fixed; ++i) {
        const int64_t t = dates[i].date - dates[i - 1].date;
        fixed = !interval || *interval == t;
        interval = t;
    }
    if (fixed && interval && *interval != 0) {
        const int64_t t = *interval;
        if (t % kSecondsPerDay == 0) {
            const int64_t step = t / kSecondsPerDay;
            return FillLanePlan::dateTime(a, DateTimeFillUnit::day, step, false, a.dayOfMonth,
                                          "Every " + magnitudeText(step) + " day(s)", n);
        }
        if (a.hasTime) return timeStepPlan(t, timeStep);
    }

    // Business days.
    if (const auto step = weekdayStep(dates))
        return FillLanePlan::dateTime(a, DateTimeFillUnit::weekday, *step, false, a.dayOfMonth,
                                      "Weekday continuation", n);
    return std::nullopt;
}

// ---- numbers

std::optional<FillLanePlan> inferNumberSeries(const std::vector<std::string>& seeds) {
    if (seeds.empty()) return std::nullopt;
    std::vector<Decimal> values;
    std::vector<FillNumberFormat> formats;
    values.reserve(seeds.size());
    formats.reserve(seeds.size());
    size_t percents = 0;
    for (const auto& seed : seeds) {
        auto number = FillParsedNumber::parse(seed);
        if (!number) return std::nullopt;
        percents += number->format.isPercent ? 1 : 0;
        values.push_back(number->value);
        formats.push_back(std::move(number->format));
    }
    if (percents != 0 && percents != seeds.size()) return std::nullopt;
    const FillNumberFormat format = FillNumberFormat::merged(formats);
    const size_t n = seeds.size();
    if (n == 1)
        return makePlan(FillMode::copy(), repeating(seeds),
                        "Copy " + kOpenQuote + seeds.front() + kCloseQuote, 1);

    if (const auto step = commonDifference(values)) {
        return makePlan(FillMode::linear(*step),
                        std::make_shared<LinearDecimalGenerator>(values[0], *step, format),
                        "Linear series, step " + step->toString(), n);
    }

    if (n >= 3 &&
        std::none_of(values.begin(), values.end(), [](const Decimal& v) { return v.isZero(); })) {
        bool geometric = true;
        for (size_t i = 2; i < n && geometric; ++i) {
            const auto square = Decimal::multiply(values[i - 1], values[i - 1]);
            const auto outer = Decimal::multiply(values[i], values[i - 2]);
            geometric = square.ok() && outer.ok() && square.value == outer.value;
        }
        // The ratio must be exact: a rounded multiplier could not give back
        // even the seeds without a loss of precision.
        const auto ratio = Decimal::divide(values[1], values[0]);
        if (geometric && ratio.ok() && ratio.value != Decimal(1)) {
            return makePlan(
                FillMode::growth(ratio.value),
                std::make_shared<GrowthDecimalGenerator>(values[0], ratio.value, format),
                "Growth series, multiplier " + ratio.value.toString(), n);
        }
    }
    return makePlan(FillMode::repeatPattern(), repeating(seeds),
                    "No stable step \u2014 repeating the source pattern", n);
}

// ---- text with a number

bool sameTokenShape(const std::vector<FillTextNumberTokens>& tokens) {
    if (tokens.empty()) return true;
    const auto& first = tokens.front().runs;
    for (const auto& t : tokens) {
        if (t.runs.size() != first.size()) return false;
        for (size_t i = 0; i < first.size(); ++i) {
            if (t.runs[i].isNumeric != first[i].isNumeric) return false;
            if (!first[i].isNumeric && t.runs[i].text != first[i].text) return false;
        }
    }
    return true;
}

std::optional<std::vector<Decimal>> tokenValues(int64_t runIndex, bool negated,
                                                const std::vector<FillTextNumberTokens>& tokens) {
    std::vector<Decimal> values;
    values.reserve(tokens.size());
    for (const auto& t : tokens) {
        if (runIndex < 0 || runIndex >= static_cast<int64_t>(t.runs.size())) return std::nullopt;
        const auto value = Decimal::parse(t.runs[static_cast<size_t>(runIndex)].text);
        if (!value) return std::nullopt;
        values.push_back(negated ? value->negated() : *value);
    }
    return values;
}

bool hasSignPrefix(int64_t runIndex, const std::vector<FillTextNumberTokens::Run>& runs) {
    if (runIndex < 1 || runIndex > static_cast<int64_t>(runs.size())) return false;
    const std::string& before = runs[static_cast<size_t>(runIndex - 1)].text;
    if (before.empty() || before.back() != '-') return false;
    return before.size() == 1 || before[before.size() - 2] == ' ';
}

std::optional<FillLanePlan> inferTextNumberSeries(const std::vector<std::string>& seeds) {
    if (seeds.empty()) return std::nullopt;
    std::vector<FillTextNumberTokens> tokens;
    tokens.reserve(seeds.size());
    for (const auto& seed : seeds) {
        auto parsed = FillTextNumberTokens::parse(seed);
        if (!parsed) return std::nullopt;
        tokens.push_back(std::move(*parsed));
    }
    if (!sameTokenShape(tokens)) return std::nullopt;
    const auto& first = tokens.front();
    const auto numeric = first.numericRunIndexes();
    const size_t n = seeds.size();

    if (n == 1) {
        if (numeric.size() != 1) return std::nullopt;
        const std::string& text = first.runs[static_cast<size_t>(numeric[0])].text;
        const auto value = Decimal::parse(text);
        if (!value) return std::nullopt;
        const int64_t width = text.front() == '0' ? static_cast<int64_t>(text.size()) : 1;
        return makePlan(FillMode::textNumber(0, Decimal(1), width),
                        std::make_shared<TextNumberGenerator>(first.runs, numeric[0], *value,
                                                              Decimal(1), width, false),
                        "Text + number, step 1", 1);
    }

    struct Stepping {
        size_t tokenIndex;
        int64_t runIndex;
        Decimal step;
        bool isSigned;
    };
    std::optional<Stepping> stepping;
    for (size_t k = 0; k < numeric.size(); ++k) {
        const int64_t r = numeric[k];
        const auto values = tokenValues(r, false, tokens);
        if (!values) continue;
        if (std::all_of(values->begin(), values->end(),
                        [&](const Decimal& v) { return v == values->front(); }))
            continue;
        const auto d = commonDifference(*values);
        if (!d) return std::nullopt;        // this number changes without a stable step
        if (stepping) return std::nullopt;  // two numbers change
        const bool isSigned = hasSignPrefix(r, first.runs) && d->isNegative();
        stepping = Stepping{k, r, isSigned ? d->negated() : *d, isSigned};
    }
    if (!stepping) return std::nullopt;

    const size_t r = static_cast<size_t>(stepping->runIndex);
    bool padded = false;
    int64_t widest = 0;
    for (const auto& t : tokens) {
        const std::string& text = t.runs[r].text;
        padded = padded || (text.front() == '0' && text.size() >= 2);
        widest = std::max(widest, static_cast<int64_t>(text.size()));
    }
    const int64_t width = padded ? widest : 1;
    auto start = Decimal::parse(first.runs[r].text);
    if (!start) return std::nullopt;
    if (stepping->isSigned) start = start->negated();
    return makePlan(
        FillMode::textNumber(static_cast<int64_t>(stepping->tokenIndex), stepping->step, width),
        std::make_shared<TextNumberGenerator>(first.runs, stepping->runIndex, *start,
                                              stepping->step, width, stepping->isSigned),
        "Text + number, step " + stepping->step.toString(), n);
}

}  // namespace FillPlanner
}  // namespace tavrin::csv
