#pragma once
// Diagnostic lines: one line to standard error and to the system log.

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace tavrin::platform {

void log(std::string_view line);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
    log(fmt::format(format, std::forward<Args>(args)...));
}

// Replaces where log lines go (tests capture them). Returns the previous
// sink; an empty function restores standard error and syslog.
using LogSink = std::function<void(std::string_view)>;
LogSink setLogSink(LogSink sink);

}  // namespace tavrin::platform
