/*
 * Sends each line to a replaceable sink, or, while none is set, to standard error and syslog; a
 * mutex guards the sink shared by both functions.
 */
#include "platform/Log.h"

#include <syslog.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace tavrin::platform {

namespace {
std::mutex sinkMutex;
LogSink& currentSink() {
    static LogSink sink;
    return sink;
}
}  // namespace

void log(std::string_view line) {
    LogSink sink;
    {
        std::lock_guard lock(sinkMutex);
        // Copied so that the call below runs unlocked: a sink may itself log or replace the sink
        // without deadlocking.
        sink = currentSink();
    }
    if (sink) {
        sink(line);
        return;
    }
    std::string text(line);
    // Joined with its newline first, so that a single write carries the whole line.
    text.push_back('\n');
    ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
    ::syslog(LOG_USER | LOG_NOTICE, "%.*s", static_cast<int>(line.size()), line.data());
}

LogSink setLogSink(LogSink sink) {
    std::lock_guard lock(sinkMutex);
    LogSink previous = std::move(currentSink());
    currentSink() = std::move(sink);
    return previous;
}

}  // namespace tavrin::platform
