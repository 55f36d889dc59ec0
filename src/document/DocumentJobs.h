#pragma once
// Long work on a document, through the platform's job runner
// (platform/Jobs.h), with the document's own stale check:
//
//   jobs.runJob("Sort",
//               [inputs](const storage::DocumentSnapshot& snapshot,
//                        const platform::CancellationToken& cancel,
//                        platform::JobProgress& progress) { ... return result; },
//               [this](Result result) { ... });
//
// runJob takes the document's snapshot and content version on the main
// thread and hands the snapshot to `work`; the result reaches `apply` only
// when the document still has the content the snapshot was taken of (see
// JobOptions for the exceptions). A result computed for content that has
// changed since is dropped with platform::documentChangedMessage(title).
// Everything else (listing, progress, Cancel, close) is the runner's.
//
// Main thread only, except what `work` is given.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/Jobs.h"
#include "storage/SnapshotReader.h"

namespace tavrin::document {

class TavrinDocument;

// Whether line numbers taken at an edit generation, length and content
// version no longer name the same lines: after any edit, a reload of the same
// length, a shrink, or growth that did not follow a line break. A followed
// file that grew after a line break keeps every earlier line where it was.
bool lineStampIsStale(const TavrinDocument& document, uint64_t generation, uint64_t length,
                      uint64_t version);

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
    // job was cancelled or its document changed (not after the runner
    // closed): to take back what the start showed ("Extracting…").
    std::function<void()> dropped;
    // The user waits for the answer: the work runs at the process's weight
    // (platform::JobRunOptions::waited).
    bool waited = false;
};

class DocumentJobs {
public:
    DocumentJobs(std::shared_ptr<TavrinDocument> document, platform::JobRunner::BeginJob begin,
                 platform::JobRunner::ShowMessage message)
        : document_(std::move(document)), runner_(std::move(begin), std::move(message)) {}

    template <class Work, class Apply>
    void runJob(std::string title, Work work, Apply apply, JobOptions options = {});

    // The stale check of a job that reads `snapshot` (taken now, or earlier
    // when `options.from` names it): true once the document's content moved
    // on from it. For work that runs through the runner itself.
    std::function<bool()> staleCheck(const JobOptions& options) const;

    // The document's window closed: every running job is cancelled and ended
    // in the list, and no result applies any more.
    void close() { runner_.close(); }
    void cancelAll() { runner_.cancelAll(); }
    int runningCount() const { return runner_.runningCount(); }
    platform::JobRunner& runner() { return runner_; }
    const std::shared_ptr<TavrinDocument>& document() const { return document_; }

private:
    storage::DocumentSnapshot snapshotFor(const JobOptions& options) const;

    std::shared_ptr<TavrinDocument> document_;
    platform::JobRunner runner_;
};

template <class Work, class Apply>
void DocumentJobs::runJob(std::string title, Work work, Apply apply, JobOptions options) {
    if (runner_.isClosed()) return;
    using SharedToken = std::shared_ptr<platform::CancellationToken>;
    platform::JobRunOptions run;
    if (!options.keepsAfterChanges) run.isStale = staleCheck(options);
    run.dropped = std::move(options.dropped);
    run.waited = options.waited;
    auto snapshot = snapshotFor(options);
    if constexpr (std::is_invocable_v<Work&, const storage::DocumentSnapshot&, const SharedToken&,
                                      platform::JobProgress&>) {
        runner_.run(
            std::move(title),
            [snapshot = std::move(snapshot), work = std::move(work)](
                const SharedToken& cancel, platform::JobProgress& progress) mutable {
                return work(std::as_const(snapshot), cancel, progress);
            },
            std::move(apply), std::move(run));
    } else {
        runner_.run(
            std::move(title),
            [snapshot = std::move(snapshot), work = std::move(work)](
                const platform::CancellationToken& cancel,
                platform::JobProgress& progress) mutable {
                return work(std::as_const(snapshot), cancel, progress);
            },
            std::move(apply), std::move(run));
    }
}

}  // namespace tavrin::document
