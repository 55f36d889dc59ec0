#pragma once
// What tests reach of the application delegate beyond its public entries:
// the launch's restore run on its own, states they wait for (opens still on
// their way, the tab a panel holds back), the panels it made, the hidden-tab
// warm-up they tune, and opens in a given encoding. Only tests include this
// header.

#include <filesystem>
#include <utility>
#include <vector>

#include "app/AppDelegate.h"

namespace tavrin::app {

struct AppDelegateTesting {
    using Controller = AppDelegate::Controller;

    // The launch's restore: the accepted restores, the session's windows,
    // then the handed-over files.
    static void restoreSessionAtLaunch(AppDelegate& delegate,
                                       std::vector<AppDelegate::RestoreRequest> recovery) {
        delegate.restoreSessionAtLaunch(std::move(recovery));
    }
    // Whether an open is still on its way: a chooser up or waiting, files
    // handed over and not yet opened, or a transcode running.
    static bool hasOpensPending(const AppDelegate& delegate) { return delegate.hasOpensPending(); }
    // Opens the file in that mode and encoding (no chooser, rules or detection).
    static Controller* openForcingEncoding(AppDelegate& delegate, const std::filesystem::path& url,
                                           const document::LargeFileOpenMode& mode,
                                           storage::DetectedEncoding encoding) {
        return delegate.openForcingEncoding(url, mode, encoding);
    }
    // The tab that comes forward once a panel closes.
    static Controller* tabWaitingForPanel(const AppDelegate& delegate) {
        return delegate.tabWaitingForPanel();
    }
    static HiddenTabWarmUp& hiddenTabWarmUp(AppDelegate& delegate) {
        return *delegate.hiddenTabWarmUp_;
    }
    // The Jobs panel and the Find in Files window, none before first use.
    static JobsPanelController* jobsPanel(const AppDelegate& delegate) {
        return delegate.jobsPanel_.get();
    }
    static tools::ui::FindInFilesWindow* findInFilesWindow(const AppDelegate& delegate) {
        return delegate.findInFiles_.data();
    }
};

}  // namespace tavrin::app
