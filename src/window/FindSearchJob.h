#pragma once
// Lists the find's searches (the jobs of its controller's runner) among the
// window's jobs once one has run a tenth of a second: its progress (lines
// searched) and a Cancel that stops the search, leaving the query in place
// for the next Find Next. Searches that end sooner (most of them, typed
// letter by letter) are never listed, so the job strip does not flicker
// while the user types. Main thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Jobs.h"
#include "platform/OwnerToken.h"

namespace tavrin::findui {
class FindController;
}

namespace tavrin::window {

class FindSearchJob {
public:
    static constexpr double kListAfterSeconds = 0.1;
    using BeginJob = platform::JobRunner::BeginJob;

    // Installs itself as the controller's listing until it goes.
    FindSearchJob(findui::FindController& controller, BeginJob begin);
    ~FindSearchJob();
    FindSearchJob(const FindSearchJob&) = delete;
    FindSearchJob& operator=(const FindSearchJob&) = delete;

private:
    findui::FindController& controller_;
    BeginJob begin_;
    // The searches handed to the runner; those still running end with this.
    std::vector<std::weak_ptr<platform::ListedJob>> made_;
    platform::OwnerToken owner_;
};

}  // namespace tavrin::window
