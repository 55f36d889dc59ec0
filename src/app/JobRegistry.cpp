/*
 * Tracks running jobs and the summary lines of ended ones, and turns both into display text. The
 * registry begins a job and hands out a shared token; progress and the end come in through that
 * token, which holds the registry weakly and calls back while it still exists. Each change is
 * stored before the notification is posted, so an observer that reads the lists sees the new
 * state.
 */
#include "app/JobRegistry.h"

#include <cmath>

#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/ThreadChecks.h"

namespace tavrin::app {

JobToken::JobToken(std::string title, std::function<void()> cancel,
                   std::weak_ptr<JobRegistry> registry)
    : id(platform::uuidString()),
      title(std::move(title)),
      cancelAction(std::move(cancel)),
      registry_(std::move(registry)) {}

void JobToken::report(double fraction) {
    if (finished_) return;
    progress = fraction;
    if (auto registry = registry_.lock()) registry->postChanged();
}

void JobToken::finish(std::optional<std::string> summary) {
    if (finished_) return;
    // Set before the registry is told, so a nested end during the post returns at once and adds no
    // second summary.
    finished_ = true;
    if (auto registry = registry_.lock()) registry->finish(*this, summary);
}

void JobToken::cancel() {
    if (cancelAction) cancelAction();
    // Changes nothing if the action already ended the job; the summary given then stays.
    finish("cancelled");
}

const std::shared_ptr<JobRegistry>& JobRegistry::shared() {
    static const std::shared_ptr<JobRegistry> registry = make();
    return registry;
}

std::shared_ptr<JobRegistry> JobRegistry::make() {
    // The constructor is private, which make_shared cannot reach. Shared ownership is needed for
    // weak_from_this in begin.
    return std::shared_ptr<JobRegistry>(new JobRegistry());
}

std::shared_ptr<JobToken> JobRegistry::begin(const std::string& title,
                                             std::function<void()> cancel) {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto token = std::make_shared<JobToken>(title, std::move(cancel), weak_from_this());
    jobs_.push_back(token);
    postChanged();
    return token;
}

void JobRegistry::finish(const JobToken& token, const std::optional<std::string>& summary) {
    TAVRIN_ASSERT_MAIN_THREAD();
    std::erase_if(jobs_, [&](const auto& job) { return job.get() == &token; });
    recentSummaries_.insert(recentSummaries_.begin(),
                            token.title + " \u2014 " + summary.value_or("done"));
    // The newest line is at the front, so shrinking drops the oldest.
    if (recentSummaries_.size() > kMaximumSummaries) recentSummaries_.resize(kMaximumSummaries);
    postChanged();
}

std::string JobRegistry::rowText(const JobToken& token) {
    // A fraction that is not a number (a caller's division by zero) shows
    // no percentage rather than a nonsense one.
    if (!token.progress || !std::isfinite(*token.progress)) return token.title;
    // Truncated, not rounded: 0.999 shows as 99%.
    const double percent = std::trunc(*token.progress * 100.0);
    // Keeps the cast to int64_t in range.
    if (std::fabs(percent) > 1e9) return token.title;
    return token.title + " \u2014 " + std::to_string(static_cast<int64_t>(percent)) + "%";
}

std::string JobRegistry::summariesText() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (recentSummaries_.empty()) return {};
    std::string text = "Recent:";
    for (const auto& line : recentSummaries_) text += "\n" + line;
    return text;
}

void JobRegistry::postChanged() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    platform::NotificationCenter::defaultCenter().post(kJobsChanged);
}

}  // namespace tavrin::app
