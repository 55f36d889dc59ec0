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
#include "platform/Jobs.h"
#include "tools/FindInFilesSession.h"
#include "tools/OpenDocumentsSearch.h"
#include "window/StatusBarView.h"

namespace tavrin::app {

class AppWindows;

// The documents of the open editor windows, oldest window first.
class AppOpenDocuments final : public tools::OpenDocumentList, public compare::ui::CompareHost {
public:
    explicit AppOpenDocuments(AppWindows& windows) : windows_(windows) {}
    std::vector<std::shared_ptr<document::TavrinDocument>> openDocuments() const override;
    std::shared_ptr<document::TavrinDocument> openDocument(
        const std::filesystem::path& url) override;
    void documentEdited(document::TavrinDocument& document) override;

private:
    AppWindows& windows_;
};

// The application's job list: every runner's jobs (a window's Fold All,
// Text-menu commands, find, …) listed in the registry beside its own.
class RegistryWindowJobs final : public platform::JobList {
public:
    // The registry is looked up at each use (tests give the delegate their own).
    explicit RegistryWindowJobs(std::function<std::shared_ptr<JobRegistry>()> registry)
        : registry_(std::move(registry)) {}
    std::shared_ptr<platform::ListedJob> begin(const std::string& title,
                                               std::function<void()> cancel) override {
        return registry_()->begin(title, std::move(cancel));
    }
    int runningCount() const override { return static_cast<int>(registry_()->jobs().size()); }

private:
    std::function<std::shared_ptr<JobRegistry>()> registry_;
};

}  // namespace tavrin::app
