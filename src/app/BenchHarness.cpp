/*
 * Reads one environment variable and turns its value into at most one callback on the main loop.
 * Each scheduler reads the variable for itself and returns at once when the value is not its own.
 * No value suits both, so the order in which they are called does not matter.
 */
#include "app/BenchHarness.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdlib>

#include "platform/MainLoop.h"
#include "platform/WriteAll.h"

namespace tavrin::app::BenchHarness {

namespace {

std::optional<std::string> variable() {
    const char* value = std::getenv(kVariable);
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::string reportLine(const std::vector<std::string>& paths) {
    nlohmann::json report = nlohmann::json::object();
    report["step"] = "session_restore_report";
    report["restored"] = paths.size();
    report["paths"] = paths;
    return report.dump() + "\n";
}

// The number must fill the rest of the value: "quit=2" gives 2, while "quit=2s" stops at the "s",
// short of the end, and gives none.
std::optional<double> quitDelay(const std::string& value) {
    if (!value.starts_with("quit=")) return std::nullopt;
    const std::string number = value.substr(5);
    if (number.empty()) return std::nullopt;
    char* end = nullptr;
    const double seconds = std::strtod(number.c_str(), &end);
    if (end != number.c_str() + number.size()) return std::nullopt;
    return seconds;
}

void scheduleSessionReport(std::function<std::vector<std::string>()> paths) {
    // An unset variable is nullopt, which also differs from "report".
    if (variable() != "report") return;
    platform::mainLoop().schedule(kReportDelaySeconds, [paths = std::move(paths)] {
        // The paths are asked for when the timer fires, not when it is set. An empty function
        // reports "restored":0.
        const std::string line = reportLine(paths ? paths() : std::vector<std::string>{});
        // The process ends here, not through the quit flow: nothing else of
        // the application runs.
        platform::writeAll(STDERR_FILENO, line);
        ::_exit(0);
    });
}

void scheduleQuitIfRequested(std::function<void()> terminate) {
    const auto value = variable();
    if (!value) return;
    const auto delay = quitDelay(*value);
    if (!delay) return;
    platform::mainLoop().schedule(*delay, [terminate = std::move(terminate)] {
        if (terminate) terminate();
    });
}

}  // namespace tavrin::app::BenchHarness
