#pragma once
// The application's list of long jobs as a window sees it. A window's own
// jobs (Fold All, the filter's entire-file scan) show in its job strip and,
// when the application has installed this service, in the application's
// jobs panel too, where they can be cancelled like any other job. A bare
// window (tests, tools) runs without it. Main thread only.

#include <functional>
#include <memory>
#include <string>

namespace tavrin::window {

// One job in the application's list.
struct ApplicationJob {
    std::function<void(double fraction)> report;
    // Ends the job once; an empty summary ends it without one.
    std::function<void(const std::string& summary)> finish;
    // Runs the job's cancel action and ends it as cancelled.
    std::function<void()> cancel;
};

class ApplicationJobs {
public:
    virtual ~ApplicationJobs() = default;
    virtual ApplicationJob begin(const std::string& title, std::function<void()> cancel) = 0;
    // Jobs running in the whole application (for the status bar).
    virtual int runningCount() const = 0;

    // The installed service, or null.
    static std::shared_ptr<ApplicationJobs> shared();
    static void setShared(std::shared_ptr<ApplicationJobs> jobs);
};

}  // namespace tavrin::window
