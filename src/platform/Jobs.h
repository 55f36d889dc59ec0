#pragma once
// The one way to run long work off the main thread.
//
//   runner.run("Sort",
//              [inputs](const platform::CancellationToken& cancel,
//                       JobProgress& progress) { ... return result; },
//              [this](Result result) { ... });
//
// run lists the job (its title, progress and a Cancel) through the runner's
// listing, and runs `work` on the global queue. `work` polls the token and
// reports the fraction done through the progress sink. Its result reaches
// `apply`, on the main thread, only when
//   - the runner is still open (its owner has not closed it),
//   - the job was not cancelled, and
//   - the options' stale check, asked on the main thread once the work is
//     done, says the result still holds;
// a stale result is dropped with documentChangedMessage(title), the one
// message for that case.
//
// Cancel sets the token and ends the listed job at once; what `work` returns
// afterwards is dropped without a message. `apply` may return a std::string:
// the summary the list keeps for the job ("done" without one).
//
// `work` may take the token as a std::shared_ptr<CancellationToken> instead,
// for engines that want it so; an engine that sets the token itself (a search
// that timed out) does not make its result a cancelled one: only a Cancel or
// the runner's close does.
//
// A result that holds a file the work wrote (an extract) keeps it in a
// JobOutputFile: a result that is dropped (cancelled, stale, runner closed)
// removes its file with it.
//
// Work that runs elsewhere (an engine with threads of its own that calls
// back on the main thread: the find's search) goes through start() instead:
// the runner lists it, and its StartedJob reports, steps and hands the
// result over, which then applies as run()'s would. Jobs of one lane
// (JobRunOptions::lane) replace each other: a newer search of a query takes
// the place of the one running, whose entry ends without "cancelled".
//
// Main thread only, except what `work` is given: the token and the progress
// sink belong to the worker.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/CancellationToken.h"
#include "platform/MainLoop.h"
#include "platform/OwnerToken.h"
#include "platform/Queues.h"
#include "platform/SystemError.h"

namespace tavrin::platform {

// "<operation> cancelled — document changed": the message of a result that
// no longer applies because its document changed while it was computed.
std::string documentChangedMessage(std::string_view operation);

// A job as a list shows it (a window's job strip, the application's Jobs
// panel). Main thread only.
class ListedJob {
public:
    virtual ~ListedJob() = default;
    virtual bool isFinished() const = 0;
    // The fraction done, 0…1; ignored once the job ended.
    virtual void report(double fraction) = 0;
    // Ends the job once; an empty summary ends it without one ("done").
    virtual void finish(const std::string& summary) = 0;
    // Runs the job's cancel action and ends it as "cancelled".
    virtual void cancel() = 0;
};

// Where jobs are listed: begins a job with a title and the action its Cancel
// runs. Main thread only.
class JobList {
public:
    virtual ~JobList() = default;
    virtual std::shared_ptr<ListedJob> begin(const std::string& title,
                                             std::function<void()> cancel) = 0;
    // Jobs running in the whole list.
    virtual int runningCount() const = 0;

    // The application's list (its Jobs panel), or null when none is
    // installed (tests, tools).
    static std::shared_ptr<JobList> installed();
    static void install(std::shared_ptr<JobList> list);
};

// The worker's progress: fractions 0…1, passed on only when they move by a
// tenth of a percent or more, and steps of a result handed over as it comes
// (a search's rows). One worker thread.
class JobProgress {
public:
    using Step = std::function<void()>;
    JobProgress() = default;
    explicit JobProgress(std::function<void(double)> post, std::function<void(Step)> postStep = {})
        : post_(std::move(post)), postStep_(std::move(postStep)) {}
    void report(double fraction);
    // Runs `step` on the main thread, after what was posted before it,
    // while the job is neither cancelled (unless its result applies when
    // cancelled) nor its runner closed.
    void partial(Step step) {
        if (postStep_) postStep_(std::move(step));
    }

    // Tests only: called on the worker after each fraction is passed on
    // (a test holds the worker there to act while the job is running).
    // Set and cleared while no job runs.
    static void setReportHookForTesting(std::function<void(double)> hook);

private:
    std::function<void(double)> post_;
    std::function<void(Step)> postStep_;
    int lastPermille_ = -1;
};

// A file a job's work wrote for its apply step to hand on (a new document's
// file): removed when the result holding it is destroyed unless `release()`
// took it. Move only.
class JobOutputFile {
public:
    JobOutputFile() = default;
    explicit JobOutputFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~JobOutputFile();
    JobOutputFile(JobOutputFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    JobOutputFile& operator=(JobOutputFile&& other) noexcept;
    JobOutputFile(const JobOutputFile&) = delete;
    JobOutputFile& operator=(const JobOutputFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Whether there is a file (a failed or empty job holds none).
    explicit operator bool() const { return !path_.empty(); }
    // The file is kept: the caller owns it from now on.
    std::filesystem::path release() { return std::exchange(path_, {}); }

private:
    std::filesystem::path path_;
};

// A new private file in the temporary folder that a job wrote, and its byte
// count (what `write` returned).
struct WrittenJobFile {
    JobOutputFile file;
    uint64_t bytes = 0;
};
// Writes a new file named `name` in the private temporary folder with
// writeNewPrivateTemporaryFile (no file is left on a failure); `write` polls
// the job's token and fails with ECANCELED when it is set.
std::expected<WrittenJobFile, SystemError> writeJobFile(
    const std::string& name,
    const std::function<std::expected<uint64_t, SystemError>(int fd)>& write);

struct JobRunOptions {
    // Asked on the main thread once the work is done: true drops the result
    // with documentChangedMessage(title). None: the result always holds.
    std::function<bool()> isStale;
    // Called on the main thread when the result does not apply because the
    // job was cancelled or went stale (not after the runner closed): to take
    // back what the start showed ("Extracting…").
    std::function<void()> dropped;
    // A cancelled job's result still applies (its work saw the token and
    // ended early, and what it found so far stands: a folder scan's rows).
    // Its list entry ends as "cancelled" at the Cancel, as any other's.
    bool appliesWhenCancelled = false;
    // Work that cannot stop part-way (a replacement writing files) is not
    // listed: no entry offers a Cancel that could not stop it. It still
    // ends with its runner.
    bool unlisted = false;
    // The user waits for the answer (a scan of the whole document they
    // asked for): the work runs on the scan pool, at the process's weight,
    // instead of the background pool (Queues.h).
    bool waited = false;
    // Jobs of one lane replace each other (the searches of one query after
    // another): a run in a lane first ends the lane's running job as
    // JobRunner::endLane does.
    std::string lane;
};

// What work that runs elsewhere (JobRunner::start: an engine with threads
// of its own that calls back on the main thread) hands its job. Copies
// share the job. Main thread only.
template <class Result>
class StartedJob {
public:
    using Step = JobProgress::Step;
    StartedJob(std::function<void(double)> report, std::function<void(const Step&)> step,
               std::function<void(const std::shared_ptr<Result>&)> deliver)
        : report_(std::move(report)), step_(std::move(step)), deliver_(std::move(deliver)) {}

    // The fraction done, 0…1.
    void report(double fraction) const { report_(fraction); }
    // Runs `step` now while the job is neither cancelled (unless its result
    // applies when cancelled), replaced, nor its runner closed.
    void partial(const Step& step) const { step_(step); }
    // Hands the result over: it reaches `apply` as the result of run()'s
    // work does (the first one only).
    void finish(Result result) const { deliver_(std::make_shared<Result>(std::move(result))); }

private:
    std::function<void(double)> report_;
    std::function<void(const Step&)> step_;
    std::function<void(const std::shared_ptr<Result>&)> deliver_;
};

class JobRunner {
public:
    // Lists a job under its title with the action its Cancel runs (null:
    // the job is not listed).
    using BeginJob = std::function<std::shared_ptr<ListedJob>(const std::string& title,
                                                              std::function<void()> cancel)>;
    using ShowMessage = std::function<void(const std::string& text)>;

    // Without a `begin`, jobs are listed in the installed application list.
    explicit JobRunner(BeginJob begin = {}, ShowMessage message = {});
    ~JobRunner();
    JobRunner(const JobRunner&) = delete;
    JobRunner& operator=(const JobRunner&) = delete;

    template <class Work, class Apply>
    void run(std::string title, Work work, Apply apply, JobRunOptions options = {});
    // The same for work that runs elsewhere: `launch` is called now, on the
    // main thread, with the job's token and its StartedJob<Result>, and
    // starts the work; the work reports and ends through the StartedJob.
    template <class Result, class Launch, class Apply>
    void start(std::string title, Launch launch, Apply apply, JobRunOptions options = {});

    // The lane's running job, if any, ends without a summary: its token is
    // set, and its steps, its result and its `dropped` are skipped.
    void endLane(const std::string& lane);

    // The owner is going away: every running job is cancelled and ended in
    // the list, and no result applies any more (later runs do nothing).
    void close();
    bool isClosed() const { return closed_; }
    // Cancels every running job, as their Cancel buttons would.
    void cancelAll();
    // Jobs whose worker has not handed its result back yet (cancelled ones
    // included).
    int runningCount() const { return static_cast<int>(runs_.size()); }

    // Tests only: the work of later runs is handed to `execute` instead of
    // a pool (a test keeps it and runs it when it chooses); none: the pools
    // again.
    void setExecutorForTesting(std::function<void(Task)> execute) {
        executeForTesting_ = std::move(execute);
    }

private:
    struct Run {
        std::string title;
        std::shared_ptr<CancellationToken> cancellation = std::make_shared<CancellationToken>();
        // A Cancel or the runner's close; the work's engine may also set the
        // token (a time-out) without the result being a cancelled one.
        bool cancelled = false;
        // Ended by a newer job of its lane (or endLane).
        bool replaced = false;
        JobRunOptions options;
        std::shared_ptr<ListedJob> listed;
    };
    std::shared_ptr<Run> begin(std::string title, JobRunOptions options);
    template <class Work>
    static decltype(auto) invokeWork(Work& work, const std::shared_ptr<CancellationToken>& token,
                                     JobProgress& progress) {
        if constexpr (std::is_invocable_v<Work&, const std::shared_ptr<CancellationToken>&,
                                          JobProgress&>)
            return work(token, progress);
        else
            return work(std::as_const(*token), progress);
    }
    void report(Run& run, double fraction);
    // The main thread's ends of a run: its result's delivery to `apply`,
    // its progress and the steps of its result.
    template <class Result, class Apply>
    std::function<void(const std::shared_ptr<Result>&)> deliverer(const std::shared_ptr<Run>& run,
                                                                  Apply apply);
    std::function<void(double)> reporter(const std::shared_ptr<Run>& run);
    std::function<void(const JobProgress::Step&)> stepper(const std::shared_ptr<Run>& run);
    // Main thread, when the worker is done: whether its result applies. A
    // result that does not has its job ended (with the stale message when
    // it went stale).
    bool admit(const std::shared_ptr<Run>& run);
    void end(Run& run, const std::string& summary);
    static void cancel(Run& run);

    BeginJob begin_;
    ShowMessage message_;
    std::function<void(Task)> executeForTesting_;
    std::vector<std::shared_ptr<Run>> runs_;
    bool closed_ = false;
    OwnerToken alive_;
};

template <class Result, class Apply>
std::function<void(const std::shared_ptr<Result>&)> JobRunner::deliverer(
    const std::shared_ptr<Run>& run, Apply apply) {
    // The runner's list holds the run; what the work carries names it
    // weakly, so that the run (its stale check, its list entry) lives and
    // dies on the main thread.
    std::weak_ptr<Run> weak = run;
    return alive_.guard([this, weak, apply = std::make_shared<Apply>(std::move(apply))](
                            const std::shared_ptr<Result>& result) {
        auto run = weak.lock();
        if (!run || !admit(run)) return;
        using Returned = std::invoke_result_t<Apply&, Result&&>;
        if constexpr (std::is_convertible_v<Returned, std::string>) {
            std::string summary = (*apply)(std::move(*result));
            end(*run, summary);
        } else {
            (*apply)(std::move(*result));
            end(*run, {});
        }
    });
}

template <class Work, class Apply>
void JobRunner::run(std::string title, Work work, Apply apply, JobRunOptions options) {
    using Result = std::decay_t<decltype(invokeWork(
        work, std::declval<const std::shared_ptr<CancellationToken>&>(),
        std::declval<JobProgress&>()))>;
    if (closed_) return;
    auto run = begin(std::move(title), std::move(options));
    auto deliver = deliverer<Result>(run, std::move(apply));
    auto progress = reporter(run);
    auto step = stepper(run);
    Task task = [token = run->cancellation, work = std::make_shared<Work>(std::move(work)), deliver,
                 progress, step]() mutable {
        JobProgress sink(
            [progress](double fraction) {
                postToMainLoop([progress, fraction]() mutable { progress(fraction); });
            },
            [step](JobProgress::Step partial) {
                postToMainLoop([step, partial = std::move(partial)]() mutable { step(partial); });
            });
        auto result = std::make_shared<Result>(invokeWork(*work, token, sink));
        // The main thread holds the only references: a dropped result (and a
        // file it holds) and the apply step go there, not whenever this
        // thread lets go.
        postToMainLoop([deliver = std::move(deliver), result = std::move(result)]() mutable {
            deliver(result);
        });
    };
    if (executeForTesting_)
        executeForTesting_(std::move(task));
    else
        (run->options.waited ? scanQueue() : globalQueue()).async(std::move(task));
}

template <class Result, class Launch, class Apply>
void JobRunner::start(std::string title, Launch launch, Apply apply, JobRunOptions options) {
    if (closed_) return;
    auto run = begin(std::move(title), std::move(options));
    StartedJob<Result> job(reporter(run), stepper(run), deliverer<Result>(run, std::move(apply)));
    launch(std::as_const(run->cancellation), job);
}

}  // namespace tavrin::platform
