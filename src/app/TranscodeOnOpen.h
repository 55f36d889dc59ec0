#pragma once
// The transcode step of the open road: a file in a legacy encoding converts
// to a UTF-8 working copy in the background, shown as a cancellable job; the
// road goes on from the step's end with the copy (OpenPipeline). Owned by
// the open road. Main thread only.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Jobs.h"
#include "platform/OwnerToken.h"
#include "storage/DetectedEncoding.h"
#include "storage/Transcoder.h"

namespace tavrin::app {

class TranscodeOnOpen {
public:
    // A transcode's end: the working copy or why there is none (cancelled
    // included). A working copy nobody takes (the road went another way, or
    // the application went first) is removed with the outcome.
    class Outcome {
    public:
        using Made = std::expected<storage::Transcoder::WorkingCopy, storage::TranscodeError>;

        explicit Outcome(Made made) : result(std::move(made)) {}
        Outcome(Outcome&& other) noexcept;
        Outcome& operator=(Outcome&&) = delete;
        ~Outcome();
        bool cancelled() const {
            return !result && result.error().kind == storage::TranscodeError::Kind::cancelled;
        }
        // The copy is opened: it is the document's from now on.
        void release() { owned_ = false; }

        Made result;

    private:
        bool owned_ = true;
    };
    // Lists a job in the application's registry.
    using ListJob = std::function<std::shared_ptr<platform::ListedJob>(
        const std::string& title, std::function<void()> cancel)>;

    // `idle`: the main thread has nothing to do until the copy is made (it
    // readies what the window's first frame will need).
    TranscodeOnOpen(ListJob listJob, std::function<void()> idle);
    TranscodeOnOpen(const TranscodeOnOpen&) = delete;
    TranscodeOnOpen& operator=(const TranscodeOnOpen&) = delete;

    // False when the file needs no transcode (it is UTF-8). Otherwise the
    // copy is made in the background and `done` gets its outcome on the
    // main thread (also when the job was cancelled); when a transcode of the
    // file runs already, that one opens it: this request adds nothing and
    // `done` is dropped.
    bool transcodeIfNeeded(const std::filesystem::path& canonical,
                           storage::DetectedEncoding encoding, std::function<void(Outcome)> done);
    bool isTranscoding(const std::filesystem::path& canonical) const;
    bool hasTranscodesRunning() const { return !inFlight_.empty(); }

private:
    std::vector<std::filesystem::path> inFlight_;
    std::function<void()> idle_;
    // Answers that come after this has gone are dropped.
    platform::OwnerToken alive_;
    // The transcodes, listed in the application's registry. Declared last:
    // they end before the rest goes.
    platform::JobRunner transcodes_;
};

}  // namespace tavrin::app
