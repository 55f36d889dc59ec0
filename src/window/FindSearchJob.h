#pragma once
// Lists the find's search among the window's jobs once it has run a tenth
// of a second: its progress (lines searched) and a Cancel that stops the
// search, leaving the query in place for the next Find Next. Searches that
// end sooner (most of them, typed letter by letter) are never listed, so
// the job strip does not flicker while the user types. Main thread only.

#include <functional>
#include <memory>
#include <string>

#include "platform/Jobs.h"
#include "platform/MainLoop.h"
#include "platform/ObserverList.h"

namespace tavrin::findui {
class FindController;
}

namespace tavrin::window {

class FindSearchJob {
public:
    static constexpr double kListAfterSeconds = 0.1;
    using BeginJob = platform::JobRunner::BeginJob;

    FindSearchJob(findui::FindController& controller, BeginJob begin);
    ~FindSearchJob();
    FindSearchJob(const FindSearchJob&) = delete;
    FindSearchJob& operator=(const FindSearchJob&) = delete;

private:
    void stateChanged();
    void list();

    findui::FindController& controller_;
    BeginJob begin_;
    platform::ObserverToken observer_;
    platform::Timer listTimer_;
    // The run the timer or the listed job is for.
    uint64_t generation_ = 0;
    std::shared_ptr<platform::ListedJob> listed_;
    platform::OwnerToken owner_;
};

}  // namespace tavrin::window
