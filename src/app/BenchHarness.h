#pragma once
// Hooks for automated benchmark runs, driven by TAVRIN_BENCH_SESSION and
// called once at the end of the launch's session restore: "report" writes
// one JSON line about the restored documents to standard error 1.5 s later
// and ends the process; "quit=<seconds>" asks the application to quit (the
// full quit flow) after that many seconds. Any other value does nothing.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::app::BenchHarness {

inline constexpr const char* kVariable = "TAVRIN_BENCH_SESSION";
inline constexpr double kReportDelaySeconds = 1.5;

// {"step":"session_restore_report","restored":N,"paths":[…]} and a line end.
std::string reportLine(const std::vector<std::string>& paths);
// The delay of a "quit=" value; none when the value asks for no quit.
std::optional<double> quitDelay(const std::string& value);

void scheduleSessionReport(std::function<std::vector<std::string>()> paths);
void scheduleQuitIfRequested(std::function<void()> terminate);

}  // namespace tavrin::app::BenchHarness
