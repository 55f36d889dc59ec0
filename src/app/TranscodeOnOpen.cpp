#include "app/TranscodeOnOpen.h"

#include <algorithm>
#include <utility>

#include "platform/CancellationToken.h"
#include "platform/Paths.h"
#include "platform/ThreadChecks.h"
#include "storage/ScratchDirectory.h"

namespace tavrin::app {

namespace fs = std::filesystem;

TranscodeOnOpen::Outcome::Outcome(Outcome&& other) noexcept
    : result(std::move(other.result)), owned_(std::exchange(other.owned_, false)) {}

TranscodeOnOpen::Outcome::~Outcome() {
    if (owned_ && result) storage::ScratchDirectory::removeItem(result->url);
}

TranscodeOnOpen::TranscodeOnOpen(ListJob listJob, std::function<void()> idle)
    : idle_(std::move(idle)), transcodes_(std::move(listJob)) {}

bool TranscodeOnOpen::isTranscoding(const fs::path& canonical) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return std::ranges::find(inFlight_, canonical) != inFlight_.end();
}

bool TranscodeOnOpen::transcodeIfNeeded(const fs::path& canonical,
                                        storage::DetectedEncoding encoding,
                                        std::function<void(Outcome)> done) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (storage::isUTF8(encoding)) return false;
    // The running transcode opens the file; this request adds nothing.
    if (isTranscoding(canonical)) return true;
    inFlight_.push_back(canonical);
    const std::string title = "Transcoding " + platform::displayPath(canonical.filename()) +
                              " from " + std::string(storage::displayName(encoding));
    // The window opens when the copy is made; meanwhile the main thread has
    // nothing to do and readies what that window's first frame will need
    // (its fonts and glyphs, the heap its image comes from), a step per idle
    // moment, instead of paying for them in the turn that opens it.
    if (idle_) idle_();
    auto finish = std::make_shared<std::function<void(Outcome)>>(
        alive_.guard([this, canonical, done = std::move(done)](Outcome outcome) {
            std::erase(inFlight_, canonical);
            done(std::move(outcome));
        }));
    platform::JobRunOptions options;
    options.dropped = [finish] {
        (*finish)(Outcome(std::unexpected(storage::TranscodeError::cancelled())));
    };
    transcodes_.run(
        title,
        [url = canonical, encoding](const platform::CancellationToken& cancellation,
                                    platform::JobProgress& progress) {
            return Outcome(storage::Transcoder::makeUTF8WorkingCopy(
                url, encoding, [&progress](double fraction) { progress.report(fraction); },
                &cancellation));
        },
        [finish](Outcome outcome) {
            const bool made = outcome.result.has_value();
            (*finish)(std::move(outcome));
            return std::string(made ? "transcoded" : "failed");
        },
        std::move(options));
    return true;
}

}  // namespace tavrin::app
