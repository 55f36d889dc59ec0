// Costs of fill planning: automatic planning of 1,000 seeds of each kind (the
// fill handle re-plans on every mouse move, within one 8 ms frame) and
// reading one seed as a date (the first pattern, the last one, and a text
// that passes the cheap gates but is no date).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "csv/fill/FillPlanner.h"

namespace {

using namespace tavrin::csv;

constexpr int kSeeds = 1000;

std::vector<std::string> seedsOf(const std::string& kind) {
    std::vector<std::string> seeds;
    static const char* const days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char* const months[] = {"January",   "February", "March",    "April",
                                         "May",       "June",     "July",     "August",
                                         "September", "October",  "November", "December"};
    const FillCalendar utc{};
    for (int i = 0; i < kSeeds; ++i) {
        if (kind == "list") {
            seeds.push_back(days[i % 7]);
        } else if (kind == "isoDate") {
            const auto c = utc.components(int64_t{8400 + i} * kSecondsPerDay);
            seeds.push_back(FillTemplateRenderer("yyyy-MM-dd", {}).render(c));
        } else if (kind == "longDate") {
            // "MMMM d, yyyy", the 16th pattern, monthly on the 10th.
            seeds.push_back(std::string(months[i % 12]) + " 10, " + std::to_string(2000 + i / 12));
        } else if (kind == "time") {
            // "h:mm:ss a", the last pattern, every 7 seconds.
            const int s = 7 * i;
            const int h = s / 3600 % 24;
            char text[32];
            std::snprintf(text, sizeof text, "%d:%02d:%02d %s", h % 12 == 0 ? 12 : h % 12,
                          s / 60 % 60, s % 60, h < 12 ? "AM" : "PM");
            seeds.push_back(text);
        } else if (kind == "number") {
            seeds.push_back(std::to_string(1000 + 25 * i) + ".50");
        } else if (kind == "textNumber") {
            seeds.push_back("INV-2024-" + std::to_string(100000 + i));
        } else {
            // Fits none: every seed has digits, so it passes the date gates,
            // reads as no number and its digits change without a step.
            seeds.push_back("note " + std::to_string((i * 7919) % 1000) + "b");
        }
    }
    return seeds;
}

void BM_AutoPlan1000(benchmark::State& state, const std::string& kind) {
    const auto seeds = seedsOf(kind);
    const auto lists = FillList::builtIn();
    std::string explanation;
    for (auto _ : state) {
        auto plan = FillPlanner::autoPlan(seeds, lists);
        explanation = plan.explanation;
        benchmark::DoNotOptimize(plan);
    }
    state.SetLabel(explanation);
}
BENCHMARK_CAPTURE(BM_AutoPlan1000, list, std::string("list"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AutoPlan1000, isoDate, std::string("isoDate"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AutoPlan1000, longDate, std::string("longDate"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AutoPlan1000, time, std::string("time"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AutoPlan1000, number, std::string("number"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AutoPlan1000, textNumber, std::string("textNumber"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AutoPlan1000, none, std::string("none"))->Unit(benchmark::kMillisecond);

void BM_ParseDate(benchmark::State& state, const std::string& text) {
    bool parsed = false;
    for (auto _ : state) {
        auto d = FillParsedDateTime::parse(text);
        parsed = d.has_value();
        benchmark::DoNotOptimize(d);
    }
    state.SetLabel(parsed ? "date" : "not a date");
}
BENCHMARK_CAPTURE(BM_ParseDate, firstPatternUTC, std::string("2024-01-15T10:30:00Z"));
BENCHMARK_CAPTURE(BM_ParseDate, firstPatternOffset, std::string("2024-01-15T10:30:00+05:30"));
BENCHMARK_CAPTURE(BM_ParseDate, lastPattern, std::string("9:05:07 AM"));
BENCHMARK_CAPTURE(BM_ParseDate, notADate, std::string("note 17b"));

}  // namespace

BENCHMARK_MAIN();
