#pragma once
// What tests reach of the application delegate beyond its public entries:
// the launch's restore run on its own, the panels it made and the hidden-tab
// warm-up they tune. Only tests include this header.

#include <utility>
#include <vector>

#include "app/AppDelegate.h"

namespace tavrin::app {

struct AppDelegateTesting {
    // The launch's restore: the accepted restores, the session's windows,
    // then the handed-over files.
    static void restoreSessionAtLaunch(AppDelegate& delegate,
                                       std::vector<AppDelegate::RestoreRequest> recovery) {
        delegate.restoreSessionAtLaunch(std::move(recovery));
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
