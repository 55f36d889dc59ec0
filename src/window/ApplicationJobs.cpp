/*
 * Holds one process-wide pointer, null until setShared() fills it and created on first use, so
 * static initialisation order does not matter.
 */
#include "window/ApplicationJobs.h"

namespace tavrin::window {

namespace {
std::shared_ptr<ApplicationJobs>& installed() {
    static std::shared_ptr<ApplicationJobs> jobs;
    return jobs;
}
}  // namespace

std::shared_ptr<ApplicationJobs> ApplicationJobs::shared() {
    return installed();
}

void ApplicationJobs::setShared(std::shared_ptr<ApplicationJobs> jobs) {
    installed() = std::move(jobs);
}

}  // namespace tavrin::window
