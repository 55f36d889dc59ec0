/*
 * Keeps account of jobs that read a document and decides, when one is done, whether its result
 * still applies. begin stamps a run with the snapshot, edit generation, length and version it
 * starts from, and admit compares that stamp with the document as it is then. A true from admit
 * leaves the run's list entry open, to be closed through end; a refusal closes it there.
 */
#include "window/JobRunner.h"

#include <algorithm>
#include <cmath>

#include "csvcommands/CSVCommandFrame.h"
#include "document/TavrinDocument.h"
#include "findui/FilterController.h"
#include "platform/Paths.h"

namespace tavrin::window {

// Text appended since the stamp is harmless only if the stamped text ended in a line terminator.
// With a stamp of length 10 and a document now 15 long, byte 9 decides: a terminator means the old
// lines are whole, anything else, or an unreadable byte, that the last line may have grown. An
// empty start has no line to extend.
bool lineStampIsStale(const document::TavrinDocument& document, uint64_t generation,
                      uint64_t length, uint64_t version) {
    if (document.localEditGeneration() != generation) return true;
    const uint64_t now = document.length();
    if (now == length) return document.contentVersion() != version;
    if (length == 0) return false;
    if (now < length) return true;
    const auto last = document.snapshot().pieces().byte(length - 1);
    const uint8_t terminator = document.lineEnding() == storage::LineEnding::cr ? '\r' : '\n';
    return !last || *last != terminator;
}

void JobProgress::report(double fraction) {
    // A NaN would pass through clamp, and converting it to int is undefined.
    if (!std::isfinite(fraction)) return;
    const int permille = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 1000);
    // Posts only on a change of a whole thousandth: after 0.1234 has posted 0.123, 0.1238 posts
    // nothing.
    if (permille == lastPermille_) return;
    lastPermille_ = permille;
    if (post_) post_(static_cast<double>(permille) / 1000);
}

JobOutputFile::~JobOutputFile() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

JobOutputFile& JobOutputFile::operator=(JobOutputFile&& other) noexcept {
    if (this != &other) {
        // Takes over the old file, which is deleted when this scope ends.
        JobOutputFile dropped(std::move(*this));
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

std::expected<WrittenJobFile, platform::SystemError> writeJobFile(
    const std::string& name,
    const std::function<std::expected<uint64_t, platform::SystemError>(int fd)>& write) {
    auto written = platform::writeNewPrivateTemporaryFile(name, write);
    if (!written) return std::unexpected(written.error());
    return WrittenJobFile{JobOutputFile(std::move(written->first)), written->second};
}

JobRunner::JobRunner(std::shared_ptr<document::TavrinDocument> document, BeginJob begin,
                     ShowMessage message)
    : document_(std::move(document)), begin_(std::move(begin)), message_(std::move(message)) {}

JobRunner::~JobRunner() {
    close();
}

std::string JobRunner::staleMessage(const std::string& title) {
    return csvcommands::cancelledDocumentChanged(title);
}

std::shared_ptr<JobRunner::Run> JobRunner::begin(std::string title, JobOptions options) {
    auto run = std::make_shared<Run>();
    run->title = std::move(title);
    run->options = options;
    run->snapshot = options.from ? *options.from : document_->snapshot();
    run->generation = document_->localEditGeneration();
    run->length = document_->length();
    run->version = options.from ? options.from->version() : document_->contentVersion();
    if (begin_) {
        // Weak, so that the list entry's cancel callback cannot keep alive the run that holds the
        // entry.
        std::weak_ptr<Run> weak = run;
        run->listed = begin_(run->title, [weak] {
            if (auto running = weak.lock()) cancel(*running);
        });
    }
    runs_.push_back(run);
    return run;
}

void JobRunner::cancel(Run& run) {
    run.cancelled = true;
    run.cancellation->cancel();
    if (run.listed) run.listed->finish("cancelled");
}

void JobRunner::report(Run& run, double fraction) {
    if (run.listed) run.listed->report(fraction);
}

bool JobRunner::admit(const std::shared_ptr<Run>& run) {
    // Cancellation is tested before keepsAfterChanges, so a cancelled run is dropped even if it
    // tolerates edits.
    std::erase(runs_, run);
    if (run->cancelled) {
        end(*run, "cancelled");
        if (run->options.dropped) run->options.dropped();
        return false;
    }
    if (run->options.keepsAfterChanges) return true;
    const auto& document = *document_;
    // With options.from, generation and length were taken at begin, not at that snapshot, so only
    // the exact version can be compared.
    const bool stale = run->options.appendsKeepResult && !run->options.from
                           ? lineStampIsStale(document, run->generation, run->length, run->version)
                           : document.contentVersion() != run->version;
    if (stale) {
        end(*run, "document changed");
        if (run->options.dropped) run->options.dropped();
        if (message_) message_(staleMessage(run->title));
        return false;
    }
    return true;
}

void JobRunner::end(Run& run, const std::string& summary) {
    if (run.listed) run.listed->finish(summary);
}

void JobRunner::cancelAll() {
    // Copied: a job's list entry may end others' as it goes.
    const auto running = runs_;
    for (const auto& run : running) cancel(*run);
}

void JobRunner::close() {
    if (closed_) return;
    // Set before cancelling, so that a nested call returns at once.
    closed_ = true;
    alive_.invalidate();
    cancelAll();
    runs_.clear();
}

}  // namespace tavrin::window
