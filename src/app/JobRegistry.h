#pragma once
// The application's registry of long jobs (transcoding on open, batch
// replace, find in files, …): the running jobs in the order they began and
// the last five one-line summaries of finished ones. Every change posts
// "TavrinJobsChanged"; workers report through their token on the main
// thread and never talk to the panel. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Jobs.h"

namespace tavrin::app {

class JobRegistry;

class JobToken final : public platform::ListedJob {
public:
    const std::string id;
    const std::string title;
    std::optional<double> progress;
    std::function<void()> cancelAction;

    // Stores the fraction done (as given) and announces it; ignored once
    // the job ended.
    void report(double fraction) override;
    // Ends the job once: later ends, and progress after it, change nothing.
    void finish(std::optional<std::string> summary = std::nullopt);
    // The list's end: an empty summary ends the job without one ("done").
    void finish(const std::string& summary) override {
        finish(summary.empty() ? std::nullopt : std::optional<std::string>(summary));
    }
    void finish(const char* summary) { finish(std::optional<std::string>(summary)); }
    // Runs the cancel action (when there is one), then ends the job as
    // "cancelled".
    void cancel() override;
    bool isFinished() const override { return finished_; }

    JobToken(std::string title, std::function<void()> cancel, std::weak_ptr<JobRegistry> registry);

private:
    std::weak_ptr<JobRegistry> registry_;
    bool finished_ = false;
};

class JobRegistry : public std::enable_shared_from_this<JobRegistry> {
public:
    static constexpr const char* kJobsChanged = "TavrinJobsChanged";
    static constexpr size_t kMaximumSummaries = 5;

    // The application's registry, made on first use.
    static const std::shared_ptr<JobRegistry>& shared();
    static std::shared_ptr<JobRegistry> make();

    std::shared_ptr<JobToken> begin(const std::string& title, std::function<void()> cancel = {});
    // Removes the token and keeps its summary line ("<title> — <summary>",
    // "— done" without one).
    void finish(const JobToken& token, const std::optional<std::string>& summary);
    const std::vector<std::shared_ptr<JobToken>>& jobs() const { return jobs_; }
    const std::vector<std::string>& recentSummaries() const { return recentSummaries_; }

    // The panel's row text: the title, then " — N%" when progress is known
    // and finite.
    static std::string rowText(const JobToken& token);
    // "Recent:\n" and the summaries, or empty.
    std::string summariesText() const;

    void postChanged() const;

private:
    JobRegistry() = default;
    std::vector<std::shared_ptr<JobToken>> jobs_;
    std::vector<std::string> recentSummaries_;
};

}  // namespace tavrin::app
