#pragma once
// The application's job list as a recording fake, for tests of what a
// command lists: titles, reports, the summary each job ended with, and
// cancels that run the job's own action. InstalledRecordingJobs installs one
// as the application's list for the life of a test.

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Jobs.h"

namespace tavrin::test {

struct RecordingJobs final : platform::JobList {
    struct Entry final : platform::ListedJob {
        Entry(std::string title, std::function<void()> cancel)
            : title(std::move(title)), cancelAction(std::move(cancel)) {}
        std::string title;
        std::function<void()> cancelAction;
        std::vector<double> reports;
        std::optional<std::string> summary;
        bool isFinished() const override { return summary.has_value(); }
        void report(double fraction) override { reports.push_back(fraction); }
        void finish(const std::string& text) override {
            if (!summary) summary = text;
        }
        void cancel() override {
            if (cancelAction) cancelAction();
            if (!summary) summary = "cancelled";
        }
    };
    std::shared_ptr<platform::ListedJob> begin(const std::string& title,
                                               std::function<void()> cancel) override {
        auto entry = std::make_shared<Entry>(title, std::move(cancel));
        entries.push_back(entry);
        return entry;
    }
    int runningCount() const override {
        return static_cast<int>(std::ranges::count_if(
            entries, [](const auto& entry) { return !entry->summary.has_value(); }));
    }
    std::vector<std::shared_ptr<Entry>> entries;
};

struct InstalledRecordingJobs {
    std::shared_ptr<RecordingJobs> jobs = std::make_shared<RecordingJobs>();
    InstalledRecordingJobs() { platform::JobList::install(jobs); }
    ~InstalledRecordingJobs() { platform::JobList::install(nullptr); }
    InstalledRecordingJobs(const InstalledRecordingJobs&) = delete;
    InstalledRecordingJobs& operator=(const InstalledRecordingJobs&) = delete;
};

}  // namespace tavrin::test
