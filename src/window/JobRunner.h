#pragma once
// The window's one way to run long work off the main thread.
//
//   jobs.runJob("Sort",
//               [inputs](const storage::DocumentSnapshot& snapshot,
//                        const platform::CancellationToken& cancel,
//                        JobProgress& progress) { ... return result; },
//               [this](Result result) { ... });
//
// runJob takes the document's snapshot and content version on the main
// thread, lists the job (its title, progress and a Cancel) in the window's job
// strip and so in the application's Jobs panel, and runs `work` on the global
// queue. `work` polls the token and reports the fraction done through the
// progress sink. Its result reaches `apply`, on the main thread, only when
//   - the runner is still open (its window has not closed),
//   - the job was not cancelled, and
//   - the document still has the content the snapshot was taken of;
// a result computed for content that has changed since is dropped with
// staleMessage(title), the one message for that case.
//
// Cancel sets the token and ends the listed job at once; what `work` returns
// afterwards is dropped without a message. `apply` may return a std::string:
// the summary the Jobs panel keeps for the job ("done" without one).
//
// `work` may take the token as a std::shared_ptr<platform::CancellationToken>
// instead, for engines that want it so; an engine that sets the token itself
// (a search that timed out) does not make its result a cancelled one: only a
// Cancel or the window's close does.
//
// A result that holds a file the work wrote (an extract) keeps it in a
// JobOutputFile: a result that is dropped (cancelled, stale, window closed)
// removes its file with it.
//
// Main thread only, except what `work` is given: the snapshot, the token and
// the progress sink belong to the worker.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/CancellationToken.h"
#include "platform/MainLoop.h"
#include "platform/OwnerToken.h"
#include "platform/Queues.h"
#include "platform/SystemError.h"
#include "storage/SnapshotReader.h"

namespace tavrin::document {
class TavrinDocument;
}
namespace tavrin::findui {
class FilterJob;
}

namespace tavrin::window {

// Whether line numbers taken at an edit generation, length and content
// version no longer name the same lines: after any edit, a reload of the same
// length, a shrink, or growth that did not follow a line break. A followed
// file that grew after a line break keeps every earlier line where it was.
bool lineStampIsStale(const document::TavrinDocument& document, uint64_t generation,
                      uint64_t length, uint64_t version);

// The worker's progress: fractions 0…1, passed to the main thread only when
// they move by a tenth of a percent or more. One worker thread.
class JobProgress {
public:
    explicit JobProgress(std::function<void(double)> post) : post_(std::move(post)) {}
    void report(double fraction);

private:
    std::function<void(double)> post_;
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
// platform::writeNewPrivateTemporaryFile (no file is left on a failure);
// `write` polls the job's token and fails with ECANCELED when it is set.
std::expected<WrittenJobFile, platform::SystemError> writeJobFile(
    const std::string& name,
    const std::function<std::expected<uint64_t, platform::SystemError>(int fd)>& write);

struct JobOptions {
    // Keep the result when the document has only grown by whole lines
    // appended after the snapshot (see lineStampIsStale); otherwise any
    // change of content drops it.
    bool appendsKeepResult = false;
    // The snapshot the job's inputs were taken from, when an earlier step
    // took them (the second stage of a command): the work gets it, and the
    // result applies only while the document still has its content.
    std::shared_ptr<const storage::DocumentSnapshot> from;
    // The result applies whatever the document did meanwhile: it describes
    // its own snapshot (an extract to a new file), or `apply` checks the
    // document itself and says what changed in its own words.
    bool keepsAfterChanges = false;
    // Called on the main thread when the result does not apply because the
    // job was cancelled or its document changed (not after the window
    // closed): to take back what the start showed ("Extracting…").
    std::function<void()> dropped;
};

class JobRunner {
public:
    // Lists a job under its title with the action its Cancel runs; the
    // handle takes progress and the end.
    using BeginJob = std::function<std::shared_ptr<findui::FilterJob>(
        const std::string& title, std::function<void()> cancel)>;
    using ShowMessage = std::function<void(const std::string& text)>;

    JobRunner(std::shared_ptr<document::TavrinDocument> document, BeginJob begin,
              ShowMessage message);
    ~JobRunner();
    JobRunner(const JobRunner&) = delete;
    JobRunner& operator=(const JobRunner&) = delete;

    // "<title> cancelled — document changed".
    static std::string staleMessage(const std::string& title);

    template <class Work, class Apply>
    void runJob(std::string title, Work work, Apply apply, JobOptions options = {});

    // The window closed: every running job is cancelled and ended in the
    // list, and no result applies any more (later runJob calls do nothing).
    void close();
    // Cancels every running job, as their Cancel buttons would.
    void cancelAll();
    // Jobs whose worker has not handed its result back yet (cancelled ones
    // included).
    int runningCount() const { return static_cast<int>(runs_.size()); }

private:
    struct Run {
        std::string title;
        std::shared_ptr<platform::CancellationToken> cancellation =
            std::make_shared<platform::CancellationToken>();
        // A Cancel or the window's close; the work's engine may also set the
        // token (a time-out) without the result being a cancelled one.
        bool cancelled = false;
        storage::DocumentSnapshot snapshot;
        JobOptions options;
        uint64_t generation = 0;
        uint64_t length = 0;
        uint64_t version = 0;
        std::shared_ptr<findui::FilterJob> listed;
    };
    std::shared_ptr<Run> begin(std::string title, JobOptions options);
    template <class Work>
    static decltype(auto) invokeWork(Work& work, Run& run, JobProgress& progress) {
        using SharedToken = std::shared_ptr<platform::CancellationToken>;
        if constexpr (std::is_invocable_v<Work&, const storage::DocumentSnapshot&,
                                          const SharedToken&, JobProgress&>)
            return work(run.snapshot, std::as_const(run.cancellation), progress);
        else
            return work(run.snapshot, std::as_const(*run.cancellation), progress);
    }
    void report(Run& run, double fraction);
    // Main thread, when the worker is done: whether its result applies. A
    // result that does not has its job ended (with the stale message when
    // the document changed).
    bool admit(const std::shared_ptr<Run>& run);
    void end(Run& run, const std::string& summary);
    static void cancel(Run& run);

    std::shared_ptr<document::TavrinDocument> document_;
    BeginJob begin_;
    ShowMessage message_;
    std::vector<std::shared_ptr<Run>> runs_;
    bool closed_ = false;
    platform::OwnerToken alive_;
};

template <class Work, class Apply>
void JobRunner::runJob(std::string title, Work work, Apply apply, JobOptions options) {
    using Result = std::decay_t<decltype(invokeWork(work, std::declval<Run&>(),
                                                    std::declval<JobProgress&>()))>;
    if (closed_) return;
    auto run = begin(std::move(title), options);
    auto deliver = alive_.guard([this, run, apply = std::make_shared<Apply>(std::move(apply))](
                                    const std::shared_ptr<Result>& result) {
        if (!admit(run)) return;
        using Returned = std::invoke_result_t<Apply&, Result&&>;
        if constexpr (std::is_convertible_v<Returned, std::string>) {
            std::string summary = (*apply)(std::move(*result));
            end(*run, summary);
        } else {
            (*apply)(std::move(*result));
            end(*run, {});
        }
    });
    auto progress = alive_.guard([this, run](double fraction) { report(*run, fraction); });
    platform::globalQueue().async(
        [run, work = std::make_shared<Work>(std::move(work)), deliver, progress] {
            JobProgress sink([progress](double fraction) {
                platform::postToMainLoop([progress, fraction]() mutable { progress(fraction); });
            });
            auto result = std::make_shared<Result>(invokeWork(*work, *run, sink));
            // The main thread holds the only reference: a dropped result (and
            // a file it holds) goes there, not whenever this thread lets go.
            platform::postToMainLoop(
                [deliver, result = std::move(result)]() mutable { deliver(result); });
        });
}

}  // namespace tavrin::window
