#pragma once
// What the application lends other windows: the open documents for Find in
// Files and comparisons, a job handle for long searches, and a status line
// adapter over an editor window's status bar.

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/JobRegistry.h"
#include "compare/ui/CompareHost.h"
#include "tools/FindInFilesSession.h"
#include "tools/OpenDocumentsSearch.h"
#include "window/ApplicationJobs.h"
#include "window/StatusBarView.h"

namespace tavrin::app {

class AppDelegate;

// The documents of the open editor windows, oldest window first.
class AppOpenDocuments final : public tools::OpenDocumentList, public compare::ui::CompareHost {
public:
    explicit AppOpenDocuments(AppDelegate& delegate) : delegate_(delegate) {}
    std::vector<std::shared_ptr<document::TavrinDocument>> openDocuments() const override;
    std::shared_ptr<document::TavrinDocument> openDocument(
        const std::filesystem::path& url) override;
    void documentEdited(document::TavrinDocument& document) override;

private:
    AppDelegate& delegate_;
};

// A search's entry in the application's job list: the list's Cancel stops
// the search, and the search's end leaves its summary there.
class RegistryFindJob final : public tools::FindJob {
public:
    explicit RegistryFindJob(std::shared_ptr<JobToken> token) : token_(std::move(token)) {}
    bool isFinished() const override { return token_->isFinished(); }
    void finish(const std::string& summary) override { token_->finish(summary); }

private:
    std::shared_ptr<JobToken> token_;
};

// Window jobs (Fold All, the filter's entire-file scan) listed in the
// application's registry beside its own.
class RegistryWindowJobs final : public window::ApplicationJobs {
public:
    // The registry is looked up at each use (tests give the delegate their own).
    explicit RegistryWindowJobs(std::function<std::shared_ptr<JobRegistry>()> registry)
        : registry_(std::move(registry)) {}
    window::ApplicationJob begin(const std::string& title, std::function<void()> cancel) override {
        auto token = registry_()->begin(title, std::move(cancel));
        window::ApplicationJob job;
        job.report = [token](double fraction) { token->report(fraction); };
        job.finish = [token](const std::string& summary) {
            token->finish(summary.empty() ? std::nullopt : std::optional<std::string>(summary));
        };
        job.cancel = [token] { token->cancel(); };
        return job;
    }
    int runningCount() const override { return static_cast<int>(registry_()->jobs().size()); }

private:
    std::function<std::shared_ptr<JobRegistry>()> registry_;
};

}  // namespace tavrin::app
