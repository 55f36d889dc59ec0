#include "window/FindSearchJob.h"

#include <algorithm>

#include "findui/FindController.h"

namespace tavrin::window {

FindSearchJob::FindSearchJob(findui::FindController& controller, BeginJob begin)
    : controller_(controller), begin_(std::move(begin)) {
    observer_ = controller_.onStateChanged.add(owner_.guard([this] { stateChanged(); }));
}

FindSearchJob::~FindSearchJob() {
    // The window is going: its job list ends the entry with it.
    if (listed_ && !listed_->isFinished()) listed_->finish("");
}

void FindSearchJob::stateChanged() {
    if (!controller_.isSearching || controller_.searchGeneration != generation_) {
        // The run ended, or another replaced it: its entry ends.
        listTimer_.cancel();
        if (listed_ && !listed_->isFinished()) listed_->finish("");
        listed_.reset();
    }
    if (!controller_.isSearching) return;
    if (controller_.searchGeneration != generation_) {
        generation_ = controller_.searchGeneration;
        listTimer_ =
            platform::Timer(platform::mainLoop().schedule(kListAfterSeconds, owner_.guard([this] {
                listTimer_.release();
                list();
            })));
        return;
    }
    if (listed_ && controller_.searchProgress && controller_.searchProgress->totalLines > 0) {
        const auto& progress = *controller_.searchProgress;
        listed_->report(std::min(1.0, static_cast<double>(progress.linesScanned) /
                                          static_cast<double>(progress.totalLines)));
    }
}

void FindSearchJob::list() {
    if (!begin_ || !controller_.isSearching || controller_.searchGeneration != generation_) return;
    listed_ = begin_("Find", owner_.guard([this] {
        // The list ends the entry as cancelled itself.
        listed_.reset();
        controller_.cancelSearch();
    }));
    stateChanged();
}

}  // namespace tavrin::window
