#include "window/FindSearchJob.h"

#include <optional>
#include <vector>

#include "findui/FindController.h"
#include "platform/MainLoop.h"

namespace tavrin::window {

namespace {

// A search as the runner sees it listed: it enters the window's list only
// once it has run kListAfterSeconds, with the progress it reached. A search
// ends there without a summary unless the user cancelled it: one the
// document changed under runs again, one a newer request replaced gives way
// to it.
class LaterListedJob final : public platform::ListedJob {
public:
    LaterListedJob(FindSearchJob::BeginJob begin, std::string title, std::function<void()> cancel)
        : begin_(std::move(begin)), title_(std::move(title)), cancel_(std::move(cancel)) {
        timer_ = platform::Timer(
            platform::mainLoop().schedule(FindSearchJob::kListAfterSeconds, owner_.guard([this] {
                timer_.release();
                list();
            })));
    }
    ~LaterListedJob() override { end(""); }

    bool isFinished() const override { return finished_; }
    void report(double fraction) override {
        if (finished_) return;
        fraction_ = fraction;
        if (listed_) listed_->report(fraction);
    }
    void finish(const std::string& summary) override {
        if (finished_) return;
        finished_ = true;
        end(summary == "cancelled" ? summary : "");
    }
    void cancel() override {
        if (finished_) return;
        cancel_();
        finish("cancelled");
    }

private:
    void list() {
        if (finished_ || !begin_) return;
        listed_ = begin_(title_, cancel_);
        if (listed_ && fraction_) listed_->report(*fraction_);
    }
    void end(const std::string& summary) {
        timer_.cancel();
        if (listed_ && !listed_->isFinished()) listed_->finish(summary);
        listed_.reset();
    }

    FindSearchJob::BeginJob begin_;
    std::string title_;
    std::function<void()> cancel_;
    platform::Timer timer_;
    std::shared_ptr<platform::ListedJob> listed_;
    std::optional<double> fraction_;
    bool finished_ = false;
    platform::OwnerToken owner_;
};

}  // namespace

FindSearchJob::FindSearchJob(findui::FindController& controller, BeginJob begin)
    : controller_(controller), begin_(std::move(begin)) {
    controller_.listJob = [this](const std::string& title, std::function<void()> cancel) {
        // The list's Cancel stops the run and the search with it: its
        // matches go, the query stays, and what waited for it does not run.
        auto stop = owner_.guard([this, cancel = std::move(cancel)] {
            cancel();
            controller_.cancelSearch();
        });
        auto job = std::make_shared<LaterListedJob>(
            owner_.guardOr(std::shared_ptr<platform::ListedJob>(), begin_), title, std::move(stop));
        std::erase_if(made_, [](const auto& made) { return made.expired(); });
        made_.push_back(job);
        return job;
    };
}

FindSearchJob::~FindSearchJob() {
    controller_.listJob = {};
    // The window is going: its job list ends the entries with it.
    for (const auto& made : made_) {
        if (auto job = made.lock()) job->finish("");
    }
}

}  // namespace tavrin::window
