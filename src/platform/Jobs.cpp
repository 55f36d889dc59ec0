/*
 * Follows background jobs from begin to admit, which decides on the main thread whether a finished
 * job's result may be applied. begin first ends running jobs of the same lane, then opens a list
 * entry and stores the run in runs_. cancel and endLane set a flag on the run and trigger its
 * cancellation, but leave it in runs_ until admit or close removes it. JobProgress thins out
 * progress reports, and JobOutputFile deletes its file unless ownership has moved on.
 */
#include "platform/Jobs.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "platform/Paths.h"
#include "platform/ThreadChecks.h"

namespace tavrin::platform {

std::string documentChangedMessage(std::string_view operation) {
    return std::string(operation) + " cancelled \u2014 document changed";
}

namespace {
std::shared_ptr<JobList>& installedList() {
    static std::shared_ptr<JobList> list;
    return list;
}

using ReportHook = std::function<void(double)>;
// Atomic, so the hook can be swapped while another thread reports; the loaded shared_ptr keeps a
// hook alive during its call.
std::atomic<std::shared_ptr<const ReportHook>> reportHook;
}  // namespace

void JobProgress::setReportHookForTesting(std::function<void(double)> hook) {
    reportHook.store(hook ? std::make_shared<const ReportHook>(std::move(hook)) : nullptr);
}

std::shared_ptr<JobList> JobList::installed() {
    return installedList();
}

void JobList::install(std::shared_ptr<JobList> list) {
    installedList() = std::move(list);
}

void JobProgress::report(double fraction) {
    // A NaN would pass through clamp, and its conversion to int is undefined. Infinities are
    // dropped too, not clamped.
    if (!std::isfinite(fraction)) return;
    // Progress counts in whole thousandths, cut off: 0.1239 becomes 123 and is posted as 0.123, a
    // following 0.1235 is also 123 and is skipped, and 1.7 is clamped to 1000.
    const int permille = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 1000);
    if (permille == lastPermille_) return;
    lastPermille_ = permille;
    if (post_) post_(static_cast<double>(permille) / 1000);
    if (auto hook = reportHook.load()) (*hook)(static_cast<double>(permille) / 1000);
}

JobOutputFile::~JobOutputFile() {
    // An empty path means there is no file to remove, as after a move assignment took it.
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

JobOutputFile& JobOutputFile::operator=(JobOutputFile&& other) noexcept {
    if (this != &other) {
        // The old path moves into dropped, whose destructor deletes that file at the end of this
        // block. Without the self test, assigning an object to itself would delete its own file.
        JobOutputFile dropped(std::move(*this));
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

std::expected<WrittenJobFile, SystemError> writeJobFile(
    const std::string& name,
    const std::function<std::expected<uint64_t, SystemError>(int fd)>& write) {
    auto written = writeNewPrivateTemporaryFile(name, write);
    if (!written) return std::unexpected(written.error());
    // Ownership passes to JobOutputFile at once, so a result that nobody uses takes its file with
    // it.
    return WrittenJobFile{JobOutputFile(std::move(written->first)), written->second};
}

JobRunner::JobRunner(BeginJob begin, ShowMessage message)
    : begin_(std::move(begin)), message_(std::move(message)) {}

JobRunner::~JobRunner() {
    // A runner its owner closed has nothing left to end (its owner may be
    // deleted later, from wherever the toolkit deletes it).
    if (!closed_) close();
}

std::shared_ptr<JobRunner::Run> JobRunner::begin(std::string title, JobRunOptions options) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Done before the new run joins runs_, or the run would end itself. An empty lane excludes
    // nothing.
    if (!options.lane.empty()) endLane(options.lane);
    auto run = std::make_shared<Run>();
    run->title = std::move(title);
    run->options = std::move(options);
    // The run owns its list entry, which is given cancelAction; a strong reference there could
    // keep the run alive in a cycle.
    std::weak_ptr<Run> weak = run;
    auto cancelAction = [weak] {
        if (auto running = weak.lock()) cancel(*running);
    };
    // An unlisted run keeps listed empty, which is why each use of it is tested first. Otherwise
    // begin_ takes precedence over the installed list.
    if (run->options.unlisted) {
    } else if (begin_) {
        run->listed = begin_(run->title, std::move(cancelAction));
    } else if (auto list = JobList::installed()) {
        run->listed = list->begin(run->title, std::move(cancelAction));
    }
    runs_.push_back(run);
    return run;
}

void JobRunner::cancel(Run& run) {
    // A second Cancel (the list's after the owner's Stop) changes nothing,
    // nor does one of a job its lane replaced.
    if (run.cancelled || run.replaced) return;
    run.cancelled = true;
    run.cancellation->cancel();
    if (run.listed) run.listed->finish("cancelled");
}

void JobRunner::endLane(const std::string& lane) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Copied: a job's list entry may end others' as it goes.
    const auto running = runs_;
    for (const auto& run : running) {
        // A cancelled run is passed over because its entry already says "cancelled".
        if (run->options.lane != lane || run->replaced || run->cancelled) continue;
        run->replaced = true;
        run->cancellation->cancel();
        end(*run, {});
    }
}

void JobRunner::report(Run& run, double fraction) {
    if (run.listed) run.listed->report(fraction);
}

std::function<void(double)> JobRunner::reporter(const std::shared_ptr<Run>& run) {
    std::weak_ptr<Run> weak = run;
    return alive_.guard([this, weak](double fraction) {
        if (auto run = weak.lock()) report(*run, fraction);
    });
}

std::function<void(const JobProgress::Step&)> JobRunner::stepper(const std::shared_ptr<Run>& run) {
    std::weak_ptr<Run> weak = run;
    return alive_.guard([weak](const JobProgress::Step& step) {
        auto run = weak.lock();
        // A step of a replaced job is not applied; one of a cancelled job is applied only if its
        // options ask for that.
        if (run && !run->replaced && (!run->cancelled || run->options.appliesWhenCancelled)) step();
    });
}

bool JobRunner::admit(const std::shared_ptr<Run>& run) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Whatever the verdict, the run is no longer tracked, so a later cancelAll or endLane does not
    // touch it.
    std::erase(runs_, run);
    if (run->replaced) return false;
    // This comes before the staleness check, so such a job is admitted without asking isStale.
    if (run->cancelled && run->options.appliesWhenCancelled) return true;
    if (run->cancelled) {
        end(*run, "cancelled");
        // dropped is called for cancelled and stale results, but not for replaced ones, which
        // returned above.
        if (run->options.dropped) run->options.dropped();
        return false;
    }
    if (run->options.isStale && run->options.isStale()) {
        end(*run, "document changed");
        if (run->options.dropped) run->options.dropped();
        if (message_) message_(documentChangedMessage(run->title));
        return false;
    }
    return true;
}

void JobRunner::end(Run& run, const std::string& summary) {
    // A job cancelled before its result came keeps its "cancelled".
    if (run.listed && !run.listed->isFinished()) run.listed->finish(summary);
}

void JobRunner::cancelAll() {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Copied: a job's list entry may end others' as it goes.
    const auto running = runs_;
    for (const auto& run : running) cancel(*run);
}

void JobRunner::close() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (closed_) return;
    closed_ = true;
    // Invalidated before cancelAll, so the guard behind reporter and stepper has ended by the time
    // cancellations go out.
    alive_.invalidate();
    cancelAll();
    // Runs are let go here without waiting for admit, and their dropped callbacks are not called.
    runs_.clear();
}

}  // namespace tavrin::platform
